// Whole-file copies with the relay between two processes (a sending node
// here, an `rsyncpeer` receiver, one bucket folder), failed installs and
// the "move" rules: the relay threshold, a relay that carries the tail, one
// whose chunk is missing or damaged, refused relay ends, a resume whose
// offset is the end of the file, an install that fails, and a source that
// goes only after the receiver's confirmation.
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "easyrsync/receiver.h"
#include "easyrsync/relay.h"
#include "easyrsync/wire.h"
#include "easyrsync/whole.h"
#include "tests/rsyncpeer/testing_util_test.h"
#include "utils/filehash.h"

namespace quillora::tests::rsyncpeer {
namespace {

using easyrsync::kFinishMarker;
using easyrsync::kRelayChunkSize;
using easyrsync::kRelayThreshold;

std::string FastHashOf(const std::string& path) {
  auto f = easyrsync::LocalFs()->Open(path);
  if (!f) return "";
  easyrsync::FileReadSeeker rs(**f);
  auto h = utils::FastHashFile(rs, 0);
  (void)(*f)->Close();
  return h ? *h : "";
}

class RelayPushTest : public TwoProcessTest {
 protected:
  // The sender looks at the receiver as over a remote link, so that a relay
  // is offered for files above the threshold.
  void Remote() { sender_->hooks.peerType = 1; }
  int64_t RelayDown() { return receiver_->Call({{"cmd", "records"}}).value("relayDown", int64_t{0}); }
};

// 8,388,608 bytes never go by relay; one byte more is offered one and the
// receiver chooses it. Either way the file arrives whole.
TEST_F(RelayPushTest, ThresholdOfTheOffer) {
  Remote();
  struct Case {
    int64_t size;
    bool relay;
  } cases[] = {{kRelayThreshold, false}, {kRelayThreshold + 1, true}};
  for (const auto& c : cases) {
    Clear();
    std::string name = "t" + std::to_string(c.size);
    std::string data = RandomBytes(static_cast<size_t>(c.size), 61);
    WriteFile(Src(name), data);
    auto r = Push(Src(name), Dst(name));
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.err, "") << c.size;
    EXPECT_TRUE(ReadFile(Dst(name)) == data) << c.size;
    auto f = FileRequests(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].req.Relay.has_value(), c.relay) << c.size;
    EXPECT_EQ(f[0].resp.Directly, 1);
    EXPECT_EQ(f[0].resp.Relay.has_value() && f[0].resp.Relay->Choose, c.relay) << c.size;
  }
}

// A slow stream: the relay carries the tail from the top down, the stream
// stops where the relay took over, and the receiver installs and confirms
// the file.
TEST_F(RelayPushTest, RelayCarriesTheTail) {
  Remote();
  sender_->hooks.writeDelayUs = 20000;
  const int64_t size = 32 * kMiB;
  std::string data = RandomBytes(static_cast<size_t>(size), 62);
  WriteFile(Src("r"), data);
  auto r = Push(Src("r"), Dst("r"));
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(ReadFile(Dst("r")) == data);
  // The receiver's request has ended once it is recorded.
  auto f = FileRequests(1);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_GE(RelayDown(), kRelayChunkSize) << "at least one chunk came by relay";
  EXPECT_LT(f[0].in, size) << "the stream did not carry everything";
  EXPECT_FALSE(Exists(easyrsync::SynPath(Dst("r"))));
  EXPECT_FALSE(Exists(easyrsync::OpsPath(Dst("r"))));
}

// Relay faults that only cost the relay: a chunk the sender never uploads,
// a receiver or a sender refused by the factory. The stream brings the rest.
TEST_F(RelayPushTest, FailingRelayEndsLeaveTheStream) {
  Remote();
  const int64_t size = 20 * kMiB;
  std::string data = RandomBytes(static_cast<size_t>(size), 63);
  WriteFile(Src("f"), data);
  struct Case {
    std::string name;
    std::function<void()> set, reset;
  } cases[] = {
      {"missing chunk", [&] { sender_->Relay()->faults.missingChunk = 3; },
       [&] { sender_->Relay()->faults.missingChunk = -1; }},
      {"refused receiver", [&] { Set({{"refuseReceiver", true}}); }, [&] { Set({{"refuseReceiver", false}}); }},
      {"refused sender", [&] { sender_->Relay()->faults.refuseSender = true; },
       [&] { sender_->Relay()->faults.refuseSender = false; }},
  };
  for (const auto& c : cases) {
    Clear();
    std::filesystem::remove(Dst("f"));
    c.set();
    sender_->hooks.writeDelayUs = 5000;
    auto r = Push(Src("f"), Dst("f"));
    c.reset();
    ASSERT_TRUE(r.done) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_TRUE(ReadFile(Dst("f")) == data) << c.name;
  }
}

// A chunk uploaded damaged: the assembled file's fast hash is not the
// source's, nothing is installed or confirmed, the "move" keeps its source
// and the sidecars go; the next push installs the right file.
TEST_F(RelayPushTest, DamagedChunkInstallsNothing) {
  Remote();
  const int64_t size = 20 * kMiB;
  std::string data = RandomBytes(static_cast<size_t>(size), 64);
  WriteFile(Src("d"), data);
  WriteFile(Dst("d"), "old");
  // The top chunk goes first, before the slowed stream gets there.
  sender_->Relay()->faults.corruptChunk = 4;
  sender_->hooks.writeDelayUs = 50000;
  auto r = Push(Src("d"), Dst("d"), "move");
  ASSERT_TRUE(r.done);
  EXPECT_NE(r.err, "");
  auto f = FileRequests(1);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(ReadFile(Dst("d")), "old");
  EXPECT_TRUE(Exists(Src("d"))) << "an unconfirmed move keeps its source";
  EXPECT_FALSE(Exists(easyrsync::SynPath(Dst("d"))));
  EXPECT_FALSE(Exists(easyrsync::OpsPath(Dst("d"))));
  EXPECT_TRUE(f[0].resp.Relay.has_value() && f[0].resp.Relay->Choose);
  EXPECT_EQ(f[0].err, "relay data mismatch");

  Clear();
  sender_->Relay()->faults.corruptChunk = -1;
  sender_->hooks.writeDelayUs = 0;
  r = Push(Src("d"), Dst("d"), "move");
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(ReadFile(Dst("d")) == data);
  EXPECT_FALSE(Exists(Src("d")));
}

// Offers never share an object-name prefix, within a process and across a
// restart of it (a new factory for the same device).
TEST(FakeRelay, PrefixesNeverRepeat) {
  TempDir bucket;
  std::set<std::string> seen;
  for (int restart = 0; restart < 3; restart++) {
    FakeRelayFactory f(bucket.path(), "RP000001");
    for (int i = 0; i < 20; i++) {
      auto o = f.CreateRelayReq();
      ASSERT_TRUE(o);
      EXPECT_TRUE(seen.insert(o->PathPrefix).second) << o->PathPrefix;
    }
  }
}

// Sidecars of an attempt that received everything but did not install: the
// response is the finish marker at once, nothing travels and the file is
// installed.
TEST_F(RelayPushTest, ResumeOffsetAtTheEnd) {
  std::string now = RandomBytes(3 * kMiB, 65);
  WriteFile(Src("end"), now);
  std::string dest = Dst("end");
  WriteFile(dest, "");
  {
    easyrsync::rsyncHeader h{std::string(easyrsync::kRsyncMagic), dest, FastHashOf(dest), FastHashOf(Src("end"))};
    std::string json = base::ToJson(h);
    std::string ops(4, '\0');
    easyrsync::PutU32(ops.data(), static_cast<uint32_t>(json.size()));
    ops += json;
    char rec[16];
    easyrsync::PutI64(rec, static_cast<int64_t>(now.size()));
    easyrsync::PutI64(rec + 8, static_cast<int64_t>(now.size()));
    ops.append(rec, 16);
    WriteFile(easyrsync::OpsPath(dest), ops);
    WriteFile(easyrsync::SynPath(dest), now);
  }
  auto r = Push(Src("end"), dest);
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.writeTotal, 0u);
  EXPECT_TRUE(ReadFile(dest) == now);
  auto f = FileRequests(1);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].resp.Err, kFinishMarker);
  EXPECT_FALSE(Exists(easyrsync::SynPath(dest)));
}

// An install that fails (the destination became a folder meanwhile) is
// never confirmed: the job fails and a "move" keeps its source, for a whole
// copy and for a delta.
TEST_F(RelayPushTest, FailedInstallIsNotConfirmed) {
  struct Case {
    std::string name;
    bool delta;
  } cases[] = {{"whole", false}, {"delta", true}};
  for (const auto& c : cases) {
    Clear();
    std::string data = RandomBytes(6 * kMiB, 66);
    WriteFile(Src(c.name), data);
    if (c.delta) WriteFile(Dst(c.name), Edited(data, 67, 20));
    Set({{"blockInstall", Dst(c.name)}});
    auto r = Push(Src(c.name), Dst(c.name), "move");
    ASSERT_TRUE(r.done) << c.name;
    EXPECT_NE(r.err, "") << c.name;
    EXPECT_TRUE(Exists(Src(c.name))) << c.name << ": the source stays";
    EXPECT_TRUE(std::filesystem::is_directory(Dst(c.name))) << c.name;
    auto f = FileRequests(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].resp.Directly, c.delta ? 2 : 1) << c.name;
    EXPECT_EQ(f[0].resp.Err, "") << c.name;
    EXPECT_NE(f[0].err, "") << c.name << ": the install failed";
  }
}

// A "move" removes its source only once the receiver's marker came: while
// the receiver holds it back the source stays, then it goes.
TEST_F(RelayPushTest, MoveRemovesTheSourceAfterTheMarker) {
  std::string data = RandomBytes(4 * kMiB, 68);
  WriteFile(Src("m"), data);
  Set({{"holdMarker", true}});
  PushResult r;
  std::thread push([&] { r = Push(Src("m"), Dst("m"), "move"); });
  auto until = std::chrono::steady_clock::now() + kBound;
  while (sender_->WireOut() < static_cast<int64_t>(data.size()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(sender_->WireOut(), static_cast<int64_t>(data.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(Exists(Src("m"))) << "removed before the confirmation";
  receiver_->Call({{"cmd", "releaseMarker"}});
  push.join();
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(Exists(Src("m")));
  EXPECT_TRUE(ReadFile(Dst("m")) == data);
}

// A source that grows while it is sent: the receiver installs the size it
// was told, the sender fails, and a "move" keeps its source.
TEST_F(RelayPushTest, GrowingSourceFailsThePush) {
  std::string data = RandomBytes(6 * kMiB, 69);
  WriteFile(Src("g"), data);
  std::atomic<bool> grown{false};
  std::string src = Src("g");
  sender_->hooks.onWrite = [&](int64_t total) {
    if (total > kMiB && !grown.exchange(true)) {
      std::ofstream(src, std::ios::binary | std::ios::app) << "grown while sent";
    }
  };
  auto r = Push(src, Dst("g"), "move");
  sender_->hooks.onWrite = nullptr;
  ASSERT_TRUE(r.done);
  EXPECT_TRUE(grown.load());
  EXPECT_NE(r.err, "");
  EXPECT_TRUE(Exists(src));
  // The sender fails as soon as it reads past the size; the receiver's
  // request ends after it.
  auto f = FileRequests(1);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].err, "");
  EXPECT_TRUE(ReadFile(Dst("g")) == data) << "the announced size";
}

// A send cancelled midway ends the job at once; the next push resumes from
// what the receiver recorded.
TEST_F(RelayPushTest, CancelledSendResumesNextTime) {
  const int64_t size = 16 * kMiB;
  std::string data = RandomBytes(static_cast<size_t>(size), 70);
  WriteFile(Src("c"), data);
  sender_->hooks.writeDelayUs = 20000;
  PushResult r;
  std::thread push([&] { r = Push(Src("c"), Dst("c"), "move"); });
  auto until = std::chrono::steady_clock::now() + kBound;
  while (sender_->WireOut() < 2 * kMiB && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(sender_->Manager().CancelJob("rsync:/" + std::string(kReceiverId) + Dst("c"), false));
  push.join();
  sender_->hooks.writeDelayUs = 0;
  ASSERT_TRUE(r.done);
  EXPECT_NE(r.err, "");
  EXPECT_TRUE(Exists(Src("c")));
  EXPECT_FALSE(ReadFile(Dst("c")) == data);

  // The receiver may still be winding the cut request up for a moment.
  PushResult again;
  for (int t = 0; t < 5; t++) {
    Clear();
    again = Push(Src("c"), Dst("c"), "move");
    if (again.err.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(again.err, "");
  EXPECT_TRUE(ReadFile(Dst("c")) == data);
  EXPECT_FALSE(Exists(Src("c")));
  auto f = FileRequests(1);
  ASSERT_FALSE(f.empty());
  EXPECT_GT(f.back().resp.OpOffset, 0) << "resumed from the sidecars";
}

}  // namespace
}  // namespace quillora::tests::rsyncpeer
