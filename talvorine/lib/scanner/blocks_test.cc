/*
 * Tests block cutting, file hashing, block validation, block size choice and the worker pool
 * against real files in temporary folders. Strong hashes are compared with the openssl command, so
 * that step needs openssl on the path. A hooking filesystem layer makes a file grow during a read
 * or an open fail. The pool test feeds its queues from extra threads while the test thread reads
 * results, with a time limit on each receive so that a stuck pool shows up as a failure.
 */
#include "talvorine/lib/scanner/blocks.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <random>

#include "talvorine/lib/protocol/fileinfo.h"
#include "talvorine/lib/scanner/testutil_test.h"
#include "talvorine/lib/sha256/sha256.h"
#include "talvorine/lib/weakhash/adler32.h"

namespace talvorine::scanner {
namespace {

using namespace testing;
constexpr int64_t KiB = 1024, MiB = 1024 * 1024;

// The same seed gives the same bytes on every run, so a failure can be repeated.
std::string Random(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(g());
  return s;
}

// The digest the openssl command gives for a file, as raw bytes.
std::string OpensslDigest(const std::string& path) {
  // With -r the hex digest comes first on the line, so the first 64 characters are all that is
  // needed.
  std::string cmd = "openssl dgst -sha256 -r '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  // One byte more than the digest, so the text stays zero-terminated.
  char hex[65] = {};
  size_t n = std::fread(hex, 1, 64, p);
  ::pclose(p);
  // A missing or failing command gives too little output. The empty string returned then equals no
  // 32-byte hash, so the comparison fails instead of passing unnoticed.
  if (n != 64) return "";
  std::string raw;
  // Two hex digits make one byte: "ff" becomes 255.
  for (int i = 0; i < 64; i += 2) raw.push_back(char(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return raw;
}

class CountingCounter final : public Counter {
 public:
  void Update(int64_t n) override { total += n; }
  // Atomic because the Counter interface allows calls from several workers at once.
  std::atomic<int64_t> total{0};
};

TEST(Blocks, AgainstOpensslDigests) {
  TempDir d;
  constexpr int64_t kBlock = 128 * KiB;
  // One byte longer than a block, so every case can take its content as a prefix.
  std::string data = Random(size_t(kBlock) + 1, 1);
  struct Case {
    const char* what;
    int64_t size;
    std::vector<int64_t> block_sizes;
  } cases[] = {
      {"empty file", 0, {0}},
      {"one block", kBlock, {kBlock}},
      {"one byte more", kBlock + 1, {kBlock, 1}},
      {"less than a block", 1000, {1000}},
  };
  for (const auto& c : cases) {
    std::string content = data.substr(0, size_t(c.size));
    d.Write("f", content);
    CountingCounter counter;
    auto blocks = HashFile(base::Background(), *d.FS(), "f", kBlock, &counter, true);
    ASSERT_TRUE(blocks) << c.what << ": " << blocks.error().Text();
    ASSERT_EQ(blocks->size(), c.block_sizes.size()) << c.what;
    // The counter is told once per non-empty block, and the sum must be the file size; for the
    // empty file it stays 0.
    EXPECT_EQ(counter.total.load(), c.size) << c.what;
    int64_t off = 0;
    for (size_t i = 0; i < blocks->size(); ++i) {
      const auto& b = (*blocks)[i];
      EXPECT_EQ(b.Size, c.block_sizes[i]) << c.what;
      EXPECT_EQ(b.Offset, off) << c.what;
      // Each block's bytes go into a file of their own, so openssl hashes exactly what the block
      // should cover.
      std::string part = content.substr(size_t(off), size_t(b.Size));
      d.Write("part", part);
      EXPECT_EQ(b.Hash, OpensslDigest(d.Abs("part"))) << c.what << " block " << i;
      // The empty block carries no weak hash; others carry Adler-32.
      EXPECT_EQ(b.WeakHash, b.Size == 0 ? 0u : weakhash::Adler32(part)) << c.what;
      off += b.Size;
    }
  }
}

TEST(Blocks, WeakHashesOffSizeHintAndCancel) {
  std::string data = Random(300 * KiB, 2);
  base::StringReader r(data);
  auto blocks = Blocks(base::Background(), r, 128 * KiB, -1, nullptr, false);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 3u);
  for (const auto& b : *blocks) EXPECT_EQ(b.WeakHash, 0u);
  // Two full blocks take 256 KiB, which leaves 44 KiB for the last.
  EXPECT_EQ((*blocks)[2].Size, 300 * KiB - 256 * KiB);

  // The hint caps what is read.
  base::StringReader r2(data);
  auto capped = Blocks(base::Background(), r2, 128 * KiB, 1000, nullptr, true);
  ASSERT_TRUE(capped);
  ASSERT_EQ(capped->size(), 1u);
  EXPECT_EQ((*capped)[0].Size, 1000);

  // Cancelled before the call, so Blocks fails at its first check and returns the context's error
  // rather than a partial list.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  base::StringReader r3(data);
  auto c = Blocks(ctx, r3, 128 * KiB, -1, nullptr, true);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::ErrCanceled()));
}

TEST(HashFile, FileChangedDuringHashing) {
  TempDir d;
  // Large enough for several reads, as Blocks asks for at most 32 KiB at a time; the change then
  // falls in the middle of the hashing.
  d.Write("f", Random(300 * KiB, 3));
  auto hook = std::make_shared<HookFS>(d.FS());
  int reads = 0;
  // The second read finds the file grown.
  hook->on_read = [&](const std::string&) {
    if (++reads == 2) std::ofstream(d.Abs("f"), std::ios::app) << "more";
  };
  auto r = HashFile(base::Background(), *hook, "f", 128 * KiB, nullptr, true);
  ASSERT_FALSE(r);
  // The four added bytes lie past the size hint and are never hashed. Only the Stat after reading
  // reveals them.
  EXPECT_TRUE(r.error().Is(ErrFileChanged()));
  EXPECT_EQ(r.error().Text(), "file changed during hashing");

  // The open itself fails here, so the read hook does not run, and the filesystem's error must
  // come through still recognisable.
  auto missing = HashFile(base::Background(), *hook, "nope", 128 * KiB, nullptr, true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fs::IsNotExist(missing.error()));
}

TEST(Validate, Table) {
  std::string data = "some block data";
  auto sha = sha256::SumSHA256(data);
  std::string hash(reinterpret_cast<const char*>(sha.data()), sha.size());
  uint32_t weak = weakhash::Adler32(data);
  std::string wrong = hash;
  // Flipping one bit keeps the length at 32, so a rejection comes from comparing digests and not
  // from the length check.
  wrong[0] ^= 1;
  struct Case {
    const char* what;
    std::string hash;
    uint32_t weak;
    bool want;
  } cases[] = {
      {"no hashes", "", 0, true},
      {"strong matches", hash, 0, true},
      {"strong differs", wrong, 0, false},
      {"weak matches, strong differs", wrong, weak, true},
      {"weak differs, strong matches", hash, weak + 1, true},
      {"weak differs, strong differs", wrong, weak + 1, false},
      {"31 bytes", hash.substr(0, 31), 0, false},
      {"33 bytes", hash + "x", 0, false},
      {"33 bytes, weak matches", hash + "x", weak, true},
  };
  for (const auto& c : cases) EXPECT_EQ(Validate(data, c.hash, c.weak), c.want) << c.what;
}

TEST(BlockSize, TableAndHysteresis) {
  auto rec = [](int64_t raw) {
    protocol::FileInfo f;
    f.RawBlockSize = raw;
    return f;
  };
  // Cases without a current size test the plain choice, the others whether a known file keeps its
  // size. At 2000 x 16 MiB no standard size passes the test any more, so the largest is the
  // answer, as it is for 1 << 50.
  struct Case {
    int64_t size;
    std::optional<int64_t> current;  // block size of the known record
    int64_t want;
  } cases[] = {
      {0, std::nullopt, 128 * KiB},
      {250 * MiB - 1, std::nullopt, 128 * KiB},
      {250 * MiB, std::nullopt, 256 * KiB},  // 2000 x 128 KiB is not greater
      {500 * MiB, std::nullopt, 512 * KiB},
      {int64_t(2000) * 16 * MiB, std::nullopt, 16 * MiB},
      {int64_t(1) << 50, std::nullopt, 16 * MiB},
      {300 * MiB, 0, 128 * KiB},           // 0 means 128 KiB: 256 KiB is under 3x
      {300 * MiB, 128 * KiB, 128 * KiB},   // grew from 100 MiB: keeps its blocks
      {600 * MiB, 128 * KiB, 512 * KiB},   // 4x: changes
      {300 * MiB, 512 * KiB, 512 * KiB},   // shrank to want 256 KiB: keeps 512
      {100 * MiB, 512 * KiB, 128 * KiB},   // 4x smaller: changes
      {300 * MiB, 256 * KiB, 256 * KiB},
  };
  for (const auto& c : cases) {
    // No current size means a null record, which is not the same as a record whose raw size is 0.
    auto f = c.current ? std::optional(rec(*c.current)) : std::nullopt;
    EXPECT_EQ(BlockSizeFor(c.size, f ? &*f : nullptr), c.want) << c.size << " " << c.current.value_or(-1);
  }
}

TEST(ParallelHasher, HashesReportsErrorsAndDrainsAfterCancel) {
  TempDir d;
  d.Write("a", Random(200 * KiB, 4));
  d.Write("b", "");
  auto hook = std::make_shared<HookFS>(d.FS());
  base::Error boom("disk on fire");
  hook->open_error = [&](const std::string& n) -> std::optional<base::Error> {
    if (n == "bad") return boom;
    return std::nullopt;
  };
  // Queues without room hand each item directly to a receiver, so feeding and reading must happen
  // on different threads.
  auto out = std::make_shared<ResultQueue>(0);
  auto in = std::make_shared<base::Queue<protocol::FileInfo>>(0);
  auto done = std::make_shared<base::StopSignal>();
  base::TaskGroup tasks;
  StartParallelHasher(base::Background(), hook, 3, out, in, nullptr, done, tasks);
  std::thread feeder([&] {
    for (const char* n : {"a", "bad", "b"}) {
      protocol::FileInfo f;
      f.Name = n;
      f.Size = 12345;  // replaced by the sum of the blocks
      in->Send(std::move(f));
    }
    in->Close();
  });
  // Three workers finish in no fixed order, so results are looked up by name.
  std::map<std::string, ScanResult> got;
  for (;;) {
    auto r = out->ReceiveFor(kBound);
    if (!r) {
      // A closed queue is the proper end; any other error means the time limit ran out.
      ASSERT_TRUE(r.error().Is(base::ErrClosed())) << "hasher did not finish";
      break;
    }
    // Error results carry an empty file record, so their Path serves as the key.
    got[r->File.Name.empty() ? r->Path : r->File.Name] = std::move(*r);
  }
  feeder.join();
  // Needs no wait: the closing task closes this signal before the output.
  EXPECT_TRUE(done->Closed());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got["a"].File.Size, 200 * KiB);
  // 200 KiB make one block of 128 KiB and one of 72 KiB.
  EXPECT_EQ(got["a"].File.Blocks.size(), 2u);
  auto h = protocol::BlocksHash(got["a"].File.Blocks);
  EXPECT_EQ(got["a"].File.BlocksHash, std::string(reinterpret_cast<const char*>(h.data()), h.size()));
  EXPECT_EQ(got["b"].File.Size, 0);
  ASSERT_TRUE(got["bad"].Err);
  EXPECT_EQ(got["bad"].Err->Text(), "hashing: disk on fire");
  // The "hashing" prefix wraps the error, and the original cause must still be found inside it.
  EXPECT_TRUE(got["bad"].Err->Is(boom));
  EXPECT_EQ(got["bad"].Path, "bad");

  // With the context gone the workers stop; whatever is still sent is taken
  // and dropped, so no sender is left waiting, and the output closes.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the pool starts, so its workers end without taking a record.
  cancel();
  auto out2 = std::make_shared<ResultQueue>(0);
  auto in2 = std::make_shared<base::Queue<protocol::FileInfo>>(0);
  StartParallelHasher(ctx, hook, 2, out2, in2, nullptr, nullptr, tasks);
  std::thread sender([&] {
    // Each send needs a receiver, and only the closing task's draining loop is there to take these
    // five.
    for (int i = 0; i < 5; ++i) {
      protocol::FileInfo f;
      f.Name = "a";
      in2->Send(std::move(f));
    }
    in2->Close();
  });
  auto r = out2->ReceiveFor(kBound);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrClosed()));
  sender.join();
  // Both runs put their tasks in this group, so this waits for all of them.
  tasks.Wait();
}

}  // namespace
}  // namespace talvorine::scanner
