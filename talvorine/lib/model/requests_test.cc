/*
 * Exercises the model's answering of block requests against real files on disk, and once the
 * opposite direction, the model asking a connected peer. A test writes its files and folder
 * settings into raw first, calls Start to bring the model up from them, and then connects peers.
 * Most requests call the model directly and are compared as plain strings, where a refusal appears
 * as its error text. Responses draw on byte budgets, per connection and global, until they are
 * closed. The count of held bytes and its peak are reached through free functions rather than the
 * model, so the tests that read them need earlier responses to be closed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>

#include "talvorine/lib/model/peers_test.h"
#include "talvorine/lib/sha256/sha256.h"

namespace talvorine::model::testing {
namespace {

void writeBytes(const std::string& path, const std::string& data) {
  // Parent directories are created first because opening an ofstream does not create them. The
  // stream is a temporary, so it is flushed and closed by the end of the statement and the data
  // can be read right after the call.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Returns the raw digest bytes, not hex, the form in which block hashes are stored and passed to
// Request.
std::string sha(std::string_view data) {
  auto d = sha256::SumSHA256(data);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Bytes step by 7 modulo 256, so the text repeats every 256 bytes, and slices whose offsets differ
// by a multiple of 256 are equal. Two patterns with different seeds differ at every index, so one
// can't pass for the other.
std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

class RequestTest : public PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    static std::once_flag once;
    // SetUp runs before each test, but the registration outlives a test, so it is done once per
    // process. Receive-encrypted folders get the send-receive runner here; the lookup is
    // dereferenced, so that type must already be registered.
    std::call_once(once, [] {
      registerFolderFactory(config::FolderTypeReceiveEncrypted, *lookupFolderFactory(config::FolderTypeSendReceive));
    });
  }
  // The response's bytes, or the error's text.
  std::string Ask(uint8_t dev, const std::string& folder, const std::string& name, int32_t size, int64_t offset,
                  const std::string& hash = "", bool fromTemporary = false) {
    auto r = m->Request(TestDev(dev), folder, name, 0, size, offset, hash, 0, fromTemporary);
    if (!r) return "error: " + r.error().Text();
    // The bytes are copied out before Close, which ends the response and returns its budget.
    std::string data((*r)->Data());
    (*r)->Close();
    return data;
  }
};

TEST_F(RequestTest, RefusalsAndAnswers) {
  const std::string contents = pattern(1000, 'a');
  auto f = Folder("f", {2});
  writeBytes(f.Path + "/data", contents);
  writeBytes(f.Path + "/.tvignore", "secret*\n");
  writeBytes(f.Path + "/secret.txt", "hidden");
  writeBytes(f.Path + "/.tvfolder/x", "marker");
  writeBytes(tmp.Join("outside/out.txt"), "outside bytes");
  std::filesystem::create_directories(f.Path);
  // Both links point at a file that really exists outside the folder, so the "no such file"
  // answers below come from refusing to follow links, not from a missing target.
  std::filesystem::create_directory_symlink(tmp.Join("outside"), f.Path + "/linkdir");
  std::filesystem::create_symlink(tmp.Join("outside/out.txt"), f.Path + "/linkfile");
  raw.Folders.push_back(f);
  auto paused = Folder("paused", {2});
  paused.Paused = true;
  raw.Folders.push_back(paused);
  raw.Folders.push_back(Folder("other", {3}));
  Start();
  auto p = Connect(2);
  struct Case {
    std::string name;
    int32_t size;
    int64_t offset;
    std::string want;
    std::string folder = "f";
    uint8_t dev = 2;
    bool temp = false;
  };
  // Bad ranges, internal files and ignored names give "file is invalid"; an unknown, unshared or
  // paused folder and a name that escapes it give "generic error". One leading slash is accepted
  // while two are refused. Offset 5 with size 10 returns bytes 5 to 14.
  const std::vector<Case> cases{
      {"data", -1, 0, "error: file is invalid"},
      {"data", 10, -1, "error: file is invalid"},
      {"data", 10, 0, "error: generic error", "nope"},
      {"data", 10, 0, "error: generic error", "other"},
      {"data", 10, 0, "error: generic error", "paused"},
      {"data", 10, 0, "error: generic error", "f", 3},
      {"../f/data", 10, 0, "error: generic error"},
      {"//data", 10, 0, "error: generic error"},
      {".tvfolder/x", 6, 0, "error: file is invalid"},
      {".tvignore", 6, 0, "error: file is invalid"},
      {"secret.txt", 6, 0, "error: file is invalid"},
      {"linkdir/out.txt", 7, 0, "error: no such file"},
      {"linkfile", 7, 0, "error: no such file"},
      {"missing", 7, 0, "error: no such file"},
      {".", 7, 0, "error: no such file"},
      // The temporary file is missing: the real one is not tried.
      {"data", 10, 0, "error: no such file", "f", 2, true},
      {"data", 10, 5, contents.substr(5, 10)},
      {"/data", 10, 0, contents.substr(0, 10)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ask(c.dev, c.folder, c.name, c.size, c.offset, "", c.temp), c.want)
        << c.folder << "/" << c.name << " o=" << c.offset << " s=" << c.size;
  }
  // Every refusal gave its budget back.
  EXPECT_EQ(requestResponseBytes().first, 0);
  EXPECT_EQ(m->connRequestLimiter(TestDev(2))->available(), 32 << 20);
}

TEST_F(RequestTest, TemporaryFileServesWhatItHolds) {
  const std::string real = pattern(300, 'r');
  const std::string temp = pattern(300, 't');
  auto f = Folder("f", {2});
  writeBytes(f.Path + "/dir/file", real);
  writeBytes(f.Path + "/dir/.zidov.file.tmp", temp);
  raw.Folders.push_back(f);
  Start();
  auto p = Connect(2);
  // The hash is that of the temporary file's first 100 bytes, so the temporary file answers
  // although the real one exists too.
  EXPECT_EQ(Ask(2, "f", "dir/file", 100, 0, sha(temp.substr(0, 100)), true), temp.substr(0, 100));
  // Not what was asked for there: the real file answers.
  EXPECT_EQ(Ask(2, "f", "dir/file", 100, 0, sha(real.substr(0, 100)), true), real.substr(0, 100));
}

TEST_F(RequestTest, ReceiveEncryptedAnswersZerosPastTheEnd) {
  auto f = Folder("enc", {2});
  f.Type = config::FolderTypeReceiveEncrypted;
  writeBytes(f.Path + "/blob", "0123456789");
  raw.Folders.push_back(f);
  Start();
  auto p = Connect(2);
  // The blob has 10 bytes: from offset 4 six remain, and ten zeros fill the answer up to 16. The
  // hash given matches nothing, yet the request succeeds.
  EXPECT_EQ(Ask(2, "enc", "blob", 16, 4, "not checked here"), std::string("456789") + std::string(10, '\0'));
  EXPECT_EQ(Ask(2, "enc", "blob", 4, 20), std::string(4, '\0'));
}

TEST_F(RequestTest, DataThatNoLongerMatchesSchedulesARescan) {
  auto f = Folder("f", {2});
  const std::string before = pattern(1000, 'b');
  const std::string after = pattern(1000, 'z');
  writeBytes(f.Path + "/data", before);
  raw.Folders.push_back(f);
  Start();
  ASSERT_TRUE(m->ScanFolder("f"));
  auto [rec, found, err] = m->CurrentFolderFile("f", "data");
  ASSERT_TRUE(found);
  // 1000 bytes fit in one block, so that block's hash equals the hash of the whole file.
  ASSERT_EQ(rec.Blocks.size(), 1u);
  ASSERT_EQ(rec.Blocks[0].Hash, sha(before));
  // Changed behind the database's back: same size and time.
  struct stat st;
  ASSERT_EQ(::stat((f.Path + "/data").c_str(), &st), 0);
  writeBytes(f.Path + "/data", after);
  // Writing changed the modification time, which would let a scan notice the change by itself.
  // timeval counts microseconds, hence the division: 123456789 ns becomes 123456.
  struct timeval times[2] = {{st.st_atim.tv_sec, st.st_atim.tv_nsec / 1000},
                             {st.st_mtim.tv_sec, st.st_mtim.tv_nsec / 1000}};
  ASSERT_EQ(::utimes((f.Path + "/data").c_str(), times), 0);
  // Nothing scans on its own here (no interval, no watcher).
  ASSERT_EQ(std::get<0>(m->CurrentFolderFile("f", "data")).Blocks[0].Hash, sha(before));

  auto p = Connect(2);
  EXPECT_EQ(Ask(2, "f", "data", 1000, 0, sha(before)), "error: no such file");
  // The record is marked for a rescan (without blocks), then rescanned.
  EXPECT_TRUE(WaitFor([&] {
    // The size is tested before Blocks[0] is read, because the record has no blocks between the
    // marking and the rescan.
    auto cur = std::get<0>(m->CurrentFolderFile("f", "data"));
    return cur.Blocks.size() == 1 && cur.Blocks[0].Hash == sha(after);
  })) << "no forced rescan";
}

TEST_F(RequestTest, PerConnectionBudgetSerialisesRequests) {
  for (auto& d : raw.Devices) {
    // 1024 KiB is exactly one of the 1 MiB requests below, so a single open response uses up the
    // connection's budget.
    if (d.DeviceID == TestDev(2)) d.MaxRequestKiB = 1024;
  }
  auto f = Folder("f", {2});
  writeBytes(f.Path + "/big", pattern(2 << 20, 'x'));
  raw.Folders.push_back(f);
  Start();
  auto p = Connect(2);
  auto first = m->Request(TestDev(2), "f", "big", 0, 1 << 20, 0, "", 0, false);
  ASSERT_TRUE(first);
  // Request blocks its caller while the budget is spent, so it needs its own thread; called here
  // it would never reach the Close that frees it.
  auto second = std::async(std::launch::async, [&] { return m->Request(TestDev(2), "f", "big", 1, 1 << 20, 1 << 20, "", 0, false); });
  // Must not be a fatal assertion: returning before the Close would leave the future's destructor
  // waiting for a request that can't finish.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the second request did not wait for the first";
  (*first)->Close();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the second request never ran";
  auto r = second.get();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Data().size(), 1u << 20);
  (*r)->Close();
}

TEST_F(RequestTest, ManyPeersNeverHoldMoreThanTheGlobalBudget) {
  // 16 peers with 8 tasks each keep up to 128 requests of 1 MiB going, four times what the 32 MiB
  // budget admits at once. Each task makes 64 / 8 = 8 requests, 1024 in all.
  constexpr int kPeers = 16, kEach = 64, kTasks = 8;
  constexpr int32_t kSize = 1 << 20;
  raw.Options.RawMaxCIRequestKiB = 32768;  // 32 MiB for everyone together
  std::vector<uint8_t> devs;
  for (int i = 0; i < kPeers; i++) {
    devs.push_back(static_cast<uint8_t>(20 + i));
    raw.Devices.push_back(Device(devs.back()));
  }
  auto f = Folder("f", devs);
  const std::string contents = pattern(4 << 20, 'q');
  writeBytes(f.Path + "/big", contents);
  raw.Folders.push_back(f);
  Start();
  ASSERT_EQ(m->globalRequestLimiterCapacity(), 32 << 20);
  std::vector<std::shared_ptr<Peer>> peers;
  for (auto d : devs) peers.push_back(Connect(d));
  // Drops the peak left by earlier tests, so the bounds below measure this load alone.
  resetRequestResponsePeak();
  std::atomic<int> failures{0}, wrong{0};
  {
    std::vector<std::future<void>> tasks;
    for (auto& p : peers) {
      for (int t = 0; t < kTasks; t++) {
        // p and t are copied since the loops move on while the task runs; the rest is captured by
        // reference, which holds because the tasks are joined before this scope ends.
        tasks.push_back(std::async(std::launch::async, [&, p, t] {
          for (int i = 0; i < kEach / kTasks; i++) {
            auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
            // Spreads the tasks over the four 1 MiB blocks: t = 3, i = 2 gives 5 % 4 = 1, so
            // offset 1 MiB and block number 1.
            const int64_t off = int64_t((t + i) % 4) << 20;
            auto r = p->theirs->Request(ctx, "f", "big", off >> 20, off, kSize, "", 0, false);
            cancel();
            if (!r) {
              failures++;
            } else if (*r != std::string_view(contents).substr(off, kSize)) {
              wrong++;
            }
          }
        }));
      }
    }
    for (auto& t : tasks) t.get();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  auto [held, peak] = requestResponseBytes();
  EXPECT_LE(peak, int64_t(32) << 20);
  // The lower bound shows that the counter saw at least one whole response; a peak of zero would
  // satisfy the upper bound too.
  EXPECT_GE(peak, int64_t(kSize));
  EXPECT_TRUE(WaitFor([] { return requestResponseBytes().first == 0; })) << "responses still held";
}

TEST_F(RequestTest, RequestGlobalReachesTheConnectedPeer) {
  raw.Folders.push_back(Folder("f", {2}));
  Start();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  // The device is configured but not yet connected, and that is reported as an unknown device.
  auto none = m->requestGlobal(ctx, TestDev(2), "f", "file", 0, 0, 4, "", 0, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "requestGlobal: no such device: " + TestDev(2).String());
  auto p = Connect(2);
  ASSERT_TRUE(p->fm->Store("f", "file", 0, "abcdefgh"));
  auto got = m->requestGlobal(ctx, TestDev(2), "f", "file", 0, 2, 4, "", 0, false);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "cdef");
  auto rec = p->fm->CallsOf(Call::kRequest);
  // Exactly one call was recorded, so the attempt before the connection never reached the peer.
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].offset, 2);
  EXPECT_EQ(rec[0].size, 4);
  cancel();
}

}  // namespace
}  // namespace talvorine::model::testing
