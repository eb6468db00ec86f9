// The storage B as a file system of the client A, between two processes
// over the real peer transport: the remote device file system made at
// sign-in, its requests answered by B's file router on B's disk, and a
// read that B's death interrupts ending with an error within the idle
// limit.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/api/user.h"
#include "app/remotefs.h"
#include "tests/appnode/pair.h"

namespace quillora::tests::appnode {
namespace {

namespace api = app::api;
namespace fsys = std::filesystem;
using namespace std::chrono_literals;

// Fills the string by xorshift from a fixed non-zero seed, so equal sizes give equal bytes and a
// failed comparison can be repeated. Only whole 8-byte words are written: Pattern(12) sets bytes 0
// to 7 and leaves 8 to 11 zero.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint64_t x = 0x2545f4914f6cdd1dull;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(s.data() + i, &x, 8);
  }
  return s;
}

// Each test gets its own pair of instances and talks to B only through fs_, the file system of the
// remote device that A's user service hands out. A fatal failure in SetUp skips the test body, but
// TearDown still runs, so it has to cope with members that were never set.
class RemoteFsPair : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = StartPair();
    ASSERT_TRUE(p) << p.error().Text();
    pair_ = std::move(*p);
    auto d = pair_->a->app->GetUserService()->GetRemoteDevice(kPairSession, kPairStorage);
    ASSERT_TRUE(d) << d.error().Text();
    ASSERT_NE(*d, nullptr) << "sign-in made no remote device for B";
    dev_ = *d;
    fs_ = dev_->NetFileSystem();
    ASSERT_NE(fs_, nullptr);
    // B's roots of the user lie below its own folder.
    root_ = pair_->b->dir + "/" + kPairUser + "/private";
  }
  void TearDown() override {
    // The file system and its device were obtained from A's app, so both references are dropped
    // before the pair that owns the app goes.
    fs_.reset();
    dev_.reset();
    pair_.reset();
  }
  std::string B(const std::string& rel) { return root_ + "/" + rel; }

  std::unique_ptr<Pair> pair_;
  api::UserVirtualDevicePtr dev_;
  std::shared_ptr<netfs::NetFileSystem> fs_;
  std::string root_;
};

TEST_F(RemoteFsPair, TheFileApiOfBAsAFileSystem) {
  const auto ctx = base::Background();
  EXPECT_EQ(dev_->DeviceId(), "VIRTUAL_REMOTE_" + kPairStorage);
  auto roots = fs_->ListNetFile(ctx, "");
  ASSERT_TRUE(roots) << roots.error().Text();
  bool hasPrivate = false;
  // Other roots may be listed too, hence the search instead of a check on the count.
  for (auto& e : *roots) hasPrivate |= e->Name() == "private";
  ASSERT_TRUE(hasPrivate);

  ASSERT_TRUE(fs_->MakeNetDir(ctx, "private/rfs", 0755, {}));
  const std::string data = Pattern(6 << 20);
  auto info = std::make_shared<netfs::SourceFile>();
  info->FileSize = static_cast<int64_t>(data.size());
  info->FileTime = 1600000000000;
  base::StringReader r(data);
  // The leading slash is deliberate variety: the stat below finds the same file without it.
  auto up = fs_->UploadNetFile(ctx, "/private/rfs/f.bin", false, nullptr, info, r);
  ASSERT_TRUE(up) << up.error().Text();

  auto st = fs_->StatNetFile(ctx, "private/rfs/f.bin");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ((*st)->Size(), static_cast<int64_t>(data.size()));
  auto list = fs_->ListNetFile(ctx, "private/rfs");
  ASSERT_TRUE(list) << list.error().Text();
  // Exactly one entry also shows that the upload left no partial or temporary file beside the
  // target.
  ASSERT_EQ(list->size(), 1u);

  auto f = fs_->OpenNetFile(ctx, "private/rfs/f.bin");
  ASSERT_TRUE(f) << f.error().Text();
  std::string got;
  char buf[1 << 16];
  // A read may return fewer bytes than the buffer holds, so only the returned count is appended.
  // Zero means end of file and a failure comes as an error; 6 MiB takes at least 96 reads of 64
  // KiB.
  for (;;) {
    auto n = (*f)->Read(std::span<char>(buf, sizeof buf));
    ASSERT_TRUE(n) << n.error().Text();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_TRUE(got == data) << "read " << got.size() << " of " << data.size();
  (void)(*f)->Close();

  auto h = fs_->HashNetFile(ctx, "private/rfs/f.bin", netfs::kHashMD5);
  ASSERT_TRUE(h) << h.error().Text();
  // 16 bytes of MD5 as hex make 32 characters; only the length is checked, not the digest.
  EXPECT_EQ(h->size(), 32u);

  ASSERT_TRUE(fs_->Rename(ctx, "private/rfs/f.bin", "private/rfs/g.bin"));
  EXPECT_TRUE(fs_->StatNetFile(ctx, "private/rfs/g.bin"));
  ASSERT_TRUE(fs_->RemoveNetFile(ctx, "private/rfs/g.bin"));
  EXPECT_FALSE(fs_->StatNetFile(ctx, "private/rfs/g.bin"));

  // Climbing out of a root is refused here, before B sees anything.
  auto out = fs_->StatNetFile(ctx, "private/../../" + kPairClient);
  ASSERT_FALSE(out);
  // The exact error matters: a mere "not found" would also fail the stat, without showing that the
  // path was refused.
  EXPECT_TRUE(out.error().Is(app::ErrInvalidPath()));
}

TEST_F(RemoteFsPair, BKilledInTheMiddleOfAReadEndsItWithAnError) {
  const auto ctx = base::Background();
  const std::string data = Pattern(64 << 20);
  auto info = std::make_shared<netfs::SourceFile>();
  info->FileSize = static_cast<int64_t>(data.size());
  base::StringReader r(data);
  ASSERT_TRUE(fs_->UploadNetFile(ctx, "private/kill.bin", false, nullptr, info, r));
  auto f = fs_->OpenNetFile(ctx, "private/kill.bin");
  ASSERT_TRUE(f) << f.error().Text();
  char buf[1 << 16];
  // One read succeeds before B is stopped, so the later error comes from an open read that had
  // already delivered data.
  auto n = (*f)->Read(std::span<char>(buf, sizeof buf));
  ASSERT_TRUE(n) << n.error().Text();

  // From here until get() returns, buf and the file belong to this thread. It yields the bytes
  // read, counting the first read, and the reason it ended.
  auto done = std::async(std::launch::async, [&] {
    size_t total = *n;
    for (;;) {
      auto m = (*f)->Read(std::span<char>(buf, sizeof buf));
      if (!m) return std::make_pair(total, m.error().Text());
      // The explicit std::string keeps both returns the same pair type, which the lambda's deduced
      // return type requires.
      if (*m == 0) return std::make_pair(total, std::string("end of file"));
      total += *m;
    }
  });
  const auto start = std::chrono::steady_clock::now();
  pair_->b->program->Stop(0ms);
  // The idle limit is 16 s; generous room for a loaded machine, never a hang.
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the read hangs after B died";
  auto [total, why] = done.get();
  // Fewer bytes than the file holds proves B went before the transfer was complete.
  EXPECT_LT(total, data.size()) << why;
  // A cut stream reported as a normal end would pass for a shorter file, so a short count alone is
  // not enough.
  EXPECT_NE(why, "end of file");
  // The time is only recorded; the one limit enforced is the 60 s wait above.
  RecordProperty("seconds_to_error",
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count()));
  (void)(*f)->Close();
}

}  // namespace
}  // namespace quillora::tests::appnode
