// Pushes cut by SIGKILL: the sender and the receiver are each an
// `rsyncpeer` process; one of them kills itself once a chosen number of
// bytes has moved (on its streams and its relay), during a delta, a whole
// and a relayed push of a 32 MiB file, the relay through the shared folder
// or through a real bucket (our S3 stand-in over TLS, in this process, so
// that it outlives the kills). The destination must then hold its
// old content, nothing or an empty file (a new file), or the complete new
// file; after a restart the push is made again and must end with the new
// file, resuming from the sidecars the cut attempt left.
//
// Every other pair of cases is a "move": after a cut, the source may be gone
// only when the destination is complete.
//
// At least 50 random kill points in all, spread over the kinds and sides
// (500 with QUILLORA_LONG=1).
#include <signal.h>

#include <random>

#include "easyrsync/receiver.h"
#include "tests/durable/kills.h"
#include "tests/rsyncpeer/testing_util_test.h"

namespace quillora::tests::rsyncpeer {
namespace {

enum class Kind { Delta, Whole, Relayed, Bucket };

class KillTest : public ::testing::TestWithParam<Kind> {
 protected:
  static constexpr const char* kA = "RP000011";
  static constexpr const char* kB = "RP000012";
  static constexpr int64_t kSize = 32 * kMiB;

  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    if (GetParam() == Kind::Bucket) {
      auto b = TestBucket::New();
      ASSERT_TRUE(b) << b.error().Text();
      s3_ = std::move(*b);
    }
    std::filesystem::create_directories(src_ / "root");
    std::filesystem::create_directories(dst_ / "root");
  }

  // Bucket mode: the real bucket's settings instead of the folder.
  nlohmann::json WithRelay(nlohmann::json cfg) {
    if (s3_) cfg["relayFile"] = s3_->SettingsFile();
    return cfg;
  }
  void StartA() {
    auto p = PeerProcess::Start(WithRelay({{"id", kA}, {"bucket", bucket_.path()}, {"relayFirstWaitMs", 50}}));
    ASSERT_TRUE(p) << p.error().Text();
    a_ = std::move(*p);
  }
  void StartB() {
    auto p = PeerProcess::Start(WithRelay({{"id", kB},
                                           {"roots", {{kUser, {dst_ / "root"}}}},
                                           {"bucket", bucket_.path()},
                                           {"relayFirstWaitMs", 50}}));
    ASSERT_TRUE(p) << p.error().Text();
    b_ = std::move(*p);
  }
  // Both know each other and the sender's link looks as the kind needs.
  void Link() {
    a_->Call({{"cmd", "peer"}, {"id", kB}, {"cloud", b_->Cloud()}});
    b_->Call({{"cmd", "peer"}, {"id", kA}, {"cloud", a_->Cloud()}});
    if (GetParam() == Kind::Relayed || GetParam() == Kind::Bucket) a_->Call({{"cmd", "set"}, {"peerType", 1}, {"writeDelayUs", 10000}});
  }
  void StartBoth() {
    ASSERT_NO_FATAL_FAILURE(StartA());
    ASSERT_NO_FATAL_FAILURE(StartB());
    Link();
  }

  nlohmann::json PushOnce(const std::string& name, const std::string& action = "copy") {
    return a_->Call({{"cmd", "push"},
                     {"source", src_ / ("root/" + name)},
                     {"dest", dst_ / ("root/" + name)},
                     {"action", action},
                     {"to", kB},
                     {"boundMs", 60000}},
                    std::chrono::seconds(90));
  }

  // Writes the source (and the old destination of a delta) of case name.
  void Prepare(const std::string& name) {
    WriteFile(src_ / ("root/" + name), now_);
    if (GetParam() == Kind::Delta) WriteFile(dst_ / ("root/" + name), old_);
  }

  void SetUpData() {
    old_ = RandomBytes(kSize, 71);
    // 100 runs of 100 bytes overwritten.
    now_ = Edited(old_, 72, 100);
  }

  TempDir src_, dst_, bucket_;
  std::unique_ptr<TestBucket> s3_;
  std::unique_ptr<PeerProcess> a_, b_;
  std::string old_, now_;
};

TEST_P(KillTest, DestinationIsOldAbsentOrComplete) {
  SetUpData();
  // The bytes each side moves in an uncut push of this kind.
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  Prepare("calibrate");
  auto c = PushOnce("calibrate");
  ASSERT_EQ(c.value("err", "?"), "") << c.dump();
  ASSERT_TRUE(ReadFile(dst_ / "root/calibrate") == now_);
  const int64_t movedA = a_->Call({{"cmd", "records"}}).value("moved", int64_t{0});
  const int64_t movedB = b_->Call({{"cmd", "records"}}).value("moved", int64_t{0});
  ASSERT_GT(movedA, 0);
  ASSERT_GT(movedB, 0);

  const int perSide = (tests::durable::KillCount() + 5) / 6;
  std::mt19937_64 rng(1000 + static_cast<int>(GetParam()));
  int resumed = 0, cut = 0;
  for (int i = 0; i < 2 * perSide; i++) {
    const bool killSender = i % 2 == 0;
    const int64_t moved = killSender ? movedA : movedB;
    const int64_t at = 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(moved));
    const std::string name = "case" + std::to_string(i);
    const std::string action = i % 4 >= 2 ? "move" : "copy";
    SCOPED_TRACE(name + " (" + action + ")" + (killSender ? ": sender" : ": receiver") + " killed at " +
                 std::to_string(at) + " of " + std::to_string(moved));
    Prepare(name);
    // Fresh processes, so that the count starts at zero.
    a_.reset();
    b_.reset();
    ASSERT_NO_FATAL_FAILURE(StartBoth());
    PeerProcess& victim = killSender ? *a_ : *b_;
    victim.Call({{"cmd", "set"}, {"killAt", at}});
    auto r = PushOnce(name, action);
    ASSERT_FALSE(r.contains("timeout")) << r.dump();
    const std::string dest = dst_ / ("root/" + name);
    const std::string source = src_ / ("root/" + name);
    bool died = false;
    for (int k = 0; k < 1000 && !(died = victim.Dead()); k++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (died) {
      cut++;
      std::string got = Exists(dest) ? ReadFile(dest) : "";
      bool ok = GetParam() == Kind::Delta ? (got == old_ || got == now_) : (got.empty() || got == now_);
      EXPECT_TRUE(ok) << "destination holds " << got.size() << " bytes of neither version";
      if (Exists(source)) {
        EXPECT_TRUE(ReadFile(source) == now_) << "the source changed";
      } else {
        EXPECT_TRUE(got == now_) << "the source went before its copy was complete";
      }
      if (killSender) {
        ASSERT_NO_FATAL_FAILURE(StartA());
      } else {
        ASSERT_NO_FATAL_FAILURE(StartB());
      }
      Link();
    } else {
      // The count was not reached: an uncut push.
      EXPECT_EQ(r.value("err", "?"), "") << r.dump();
    }
    // A move that went through before the cut has nothing left to push.
    if (!Exists(source)) {
      EXPECT_TRUE(ReadFile(dest) == now_);
      continue;
    }
    b_->Call({{"cmd", "clear"}});
    // Pushed again; a request the cut attempt still held may be refused
    // for a moment.
    nlohmann::json again;
    for (int t = 0; t < 5; t++) {
      again = PushOnce(name, action);
      if (again.value("err", "?") == "") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(again.value("err", "?"), "") << again.dump();
    // The receiver's file request has ended once it is recorded.
    nlohmann::json recs;
    for (int k = 0; k < 2000; k++) {
      recs = b_->Call({{"cmd", "records"}});
      bool ended = false;
      for (auto& s : recs["served"]) {
        auto req = base::FromJson<easyrsync::rsyncReq>(s["req"].get<std::string>());
        ended = ended || (req && req->Command == "Rsync" && s.value("err", "?") == "");
      }
      if (ended) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(ReadFile(dest) == now_);
    EXPECT_FALSE(Exists(easyrsync::SynPath(dest)));
    EXPECT_FALSE(Exists(easyrsync::OpsPath(dest)));
    for (auto& s : recs["served"]) {
      auto resp = base::FromJson<easyrsync::rsyncResp>(s["resp"].get<std::string>());
      // In order from OpOffset on, or a relayed tail held below the end.
      if (resp && (resp->OpOffset > 0 || (resp->Relay && resp->Relay->DoneOffset < kSize))) {
        resumed++;
        break;
      }
    }
  }
  std::printf("%d of %d pushes cut, %d retries resumed from the sidecars\n", cut, 2 * perSide, resumed);
  // A whole copy records its progress every MiB: a receiver cut after its
  // first MiB resumes. (Where the relay carried part, the split and
  // so the resume point depend on timing; the count is only shown.)
  if (GetParam() == Kind::Whole && cut > 0) {
    EXPECT_GT(resumed, 0) << "no retry resumed";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, KillTest, ::testing::Values(Kind::Delta, Kind::Whole, Kind::Relayed, Kind::Bucket),
                         [](const auto& info) {
                           switch (info.param) {
                             case Kind::Delta: return std::string("Delta");
                             case Kind::Whole: return std::string("Whole");
                             case Kind::Relayed: return std::string("Relayed");
                             default: return std::string("Bucket");
                           }
                         });

}  // namespace
}  // namespace quillora::tests::rsyncpeer
