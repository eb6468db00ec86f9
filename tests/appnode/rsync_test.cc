// Copies and moves through Rsync between two processes: the client A (this
// process) pushes into the storage B's root (an `appnode` process), both
// with the relay bucket an S3 stand on loopback over TLS. A big file and a
// tree arrive whole, the bucket ends empty, a key already taken is refused, a push over a link that breaks twice is tried three times
// under one key, a move never loses its source before B has the file, and
// what must not be pushed (a link, a source on another device) is refused.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/relaystand_test.h"
#include "easyrsync/extjob.h"
#include "lib/base/stop.h"
#include "lib/netfs/failure.h"
#include "tests/appnode/pair.h"
#include "tests/testdevice/transportdouble.h"
#include "transport/transport.h"

namespace quillora::tests::appnode::rsync_e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
namespace api = app::api;
namespace msg = sdkbase::message;
namespace relaystand = app::relaystand;

constexpr base::Duration kBound = 180s;

template <class F>
bool WaitFor(F&& ok, base::Duration bound = kBound) {
  for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
    if (ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ok();
}

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "<missing>";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Put(const std::string& p, const std::string& data) {
  stdfs::create_directories(stdfs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string Sha256(std::string_view d) {
  unsigned char out[32];
  unsigned len = 0;
  EVP_Digest(d.data(), d.size(), out, &len, EVP_sha256(), nullptr);
  static const char x[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) s += {x[out[i] >> 4], x[out[i] & 15]};
  return s;
}

std::string RandomBytes(size_t size, uint64_t seed) {
  std::string s(size, '\0');
  std::mt19937_64 g(seed);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = g();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

// A's peer transport with its next `fail` stream openings failing as a
// broken link does.
class BreakingTransport final : public testdevice::ForwardingTransport {
 public:
  BreakingTransport(std::shared_ptr<api::Transport> inner, std::atomic<int>& fail)
      : ForwardingTransport(std::move(inner)), fail_(fail) {}
  base::Result<api::PeerStream> OpenGroupStream(const base::ContextPtr& ctx, std::string_view u, std::string_view d,
                                                api::DeviceType t, api::GroupConnDirection dir,
                                                api::TransportControl c) override {
    if (testdevice::TakeFailure(fail_)) return base::Fail("write: connection reset by peer");
    return ForwardingTransport::OpenGroupStream(ctx, u, d, t, dir, c);
  }
  base::Result<api::PeerStream> OpenStream2(const base::ContextPtr& ctx, std::string_view u, std::string_view d,
                                            api::DeviceType t, api::AccessType a, api::TransportControl c) override {
    if (testdevice::TakeFailure(fail_)) return base::Fail("write: connection reset by peer");
    return ForwardingTransport::OpenStream2(ctx, u, d, t, a, c);
  }

 private:
  std::atomic<int>& fail_;
};

class RsyncPair : public ::testing::Test {
 protected:
  void SetUp() override {
    stand_ = relaystand::NewStand();
    const app::RelayBucketSettings relay = relaystand::Settings(stand_->Port());
    pair_ = std::make_unique<Pair>();
    std::string t = "/tmp/appnode-rsync-XXXXXX";
    ASSERT_TRUE(mkdtemp(t.data()));
    pair_->dir = t;
    root_ = pair_->dir + "/broot";
    stdfs::create_directories(root_);
    auto id = fakecloud::MakeIdentity(pair_->dir + "/cloud");
    ASSERT_TRUE(id) << id.error().Text();
    auto device_dir = UseDeviceIdentity(*id);
    ASSERT_TRUE(device_dir) << device_dir.error().Text();
    json seed = PairSeed();
    for (auto& d : seed["devices"]) {
      if (d["deviceId"] == kPairStorage) d["rootPaths"] = {{"private", {{"name", "private"}, {"absPath", root_}}}};
    }
    auto cloud = fakecloud::FakeCloud::Start({.identity = *id, .seed = seed});
    ASSERT_TRUE(cloud) << cloud.error().Text();
    pair_->cloud = std::move(*cloud);

    // B takes the same bucket from a file.
    const std::string relay_file = pair_->dir + "/relay.json";
    std::ofstream(relay_file) << json{{"bucket", relay.bucket},     {"account", relay.account},
                                      {"keyId", relay.key_id},      {"secret", relay.secret},
                                      {"domain", relay.endpoint_domain}, {"port", relay.port},
                                      {"rootsPem", relay.roots_pem}, {"pin", relay.pin_ip}}
                                     .dump();
    auto b = StartNodeProcess({"-id", kPairStorage, "-type", "0", "-server", pair_->cloud->Addrs().ApiUrl(),
                               "-identity", *device_dir, "-relay", relay_file});
    ASSERT_TRUE(b) << b.error().Text();
    pair_->b = std::move(*b);
    ASSERT_NE(pair_->b->program->Output().find("\"peer\":\"ok\""), std::string::npos) << pair_->b->program->Output();

    std::atomic<int>* fail = &fail_;
    auto a = Node::Start({.device_id = kPairClient,
                          .server = pair_->cloud->Addrs().ApiUrl(),
                          .relay = relay,
                          .adjust = [fail](app::AppBaseOptions& o) {
                            o.new_transport = [fail](api::TransportApp& app) -> std::shared_ptr<api::Transport> {
                              return std::make_shared<BreakingTransport>(transport::NewTransport(app), *fail);
                            };
                          }});
    ASSERT_TRUE(a) << a.error().Text();
    pair_->a = std::move(*a);
    ASSERT_TRUE(pair_->a->app->GetRelayFactory()) << "A has no relay";
    auto login = pair_->a->app->GetUserService()->SessionLogin(kPairUser, kPairSession, true);
    ASSERT_TRUE(login) << login.error().Text();
    ASSERT_TRUE(WaitFor([&] {
      auto ex = pair_->a->app->GetDeviceService()->GetExplorer(kPairUser);
      if (!ex || !*ex) return false;
      auto roots = (*ex)->RootPaths();
      auto it = roots.find("dl");
      if (it == roots.end() || it->second.AbsPath.empty()) return false;
      dl_ = it->second.AbsPath;
      return true;
    })) << "A never set up its roots";
    stdfs::create_directories(dl_);
  }
  void TearDown() override {
    pair_.reset();
    stand_.reset();
  }

  base::Result<api::FileJobKeys> Rsync(std::vector<std::string> sources, const std::string& to,
                                       const std::string& name = "", const std::string& action = "copy",
                                       bool wait = true) {
    return pair_->a->app->Rsync(base::Background(), sources, to, name, action, kPairUser, wait);
  }
  static std::string Src(const std::string& rel) { return "/" + kPairClient + "/dl/" + rel; }
  static std::string Dst(const std::string& rel) {
    return "/" + kPairStorage + "/private" + (rel.empty() ? "" : "/" + rel);
  }
  size_t Objects() {
    std::lock_guard g(stand_->mu);
    return stand_->objects.size();
  }
  // The closed jobs of A under key, gathered from its ring until n came:
  // how many failed and how many succeeded.
  std::pair<int, int> ClosedJobs(const std::string& key, int n) {
    int failed = 0, ok = 0;
    WaitFor([&] {
      for (const auto& t : pair_->a->app->TaskRing().Take().TaskList) {
        if (t.Key == key) (t.Err.empty() ? ok : failed)++;
      }
      return failed + ok >= n;
    });
    return {failed, ok};
  }

  std::unique_ptr<chunkrelay::r2::testing::S3Stand> stand_;
  std::unique_ptr<Pair> pair_;
  std::atomic<int> fail_{0};
  std::string root_, dl_;
};

TEST_F(RsyncPair, BigFileThroughTheBucketATreeAndAKeyAlreadyTaken) {
  // 64 MiB with a new name, waited for: no keys; installed whole when the
  // call returns; chunks of it went through the bucket, which empties.
  const std::string big = RandomBytes(64 << 20, 7);
  const std::string want = Sha256(big);
  Put(dl_ + "/big.bin", big);
  auto k = Rsync({Src("big.bin")}, Dst("in"), "renamed.bin");
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_TRUE(k->empty());
  // A waited push returns once the storage confirmed the install.
  EXPECT_EQ(Sha256(ReadFile(root_ + "/in/renamed.bin")), want) << "the call returned before the file was whole";
  EXPECT_FALSE(stdfs::exists(root_ + "/in/big.bin"));
  // Whatever went through the bucket is gone from it.
  EXPECT_TRUE(WaitFor([&] { return Objects() == 0; })) << Objects() << " objects stayed in the bucket";

  // A tree without waiting: one key, named after the target, run by A.
  Put(dl_ + "/tree/a.txt", "alpha");
  Put(dl_ + "/tree/sub/b.txt", "beta");
  Put(dl_ + "/tree/sub/deeper/c.bin", RandomBytes(1 << 20, 3));
  k = Rsync({Src("tree")}, Dst(""), "", "copy", false);
  ASSERT_TRUE(k) << k.error().Text();
  ASSERT_EQ(k->size(), 1u);
  EXPECT_EQ((*k)[0].DeviceID, kPairClient);
  EXPECT_EQ((*k)[0].JobKey, "rsync:/" + kPairStorage + "/private/tree");
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(root_ + "/tree/a.txt") == "alpha" && ReadFile(root_ + "/tree/sub/b.txt") == "beta" &&
           Sha256(ReadFile(root_ + "/tree/sub/deeper/c.bin")) == Sha256(RandomBytes(1 << 20, 3));
  })) << "the tree never arrived whole";

  // Two sources and a new name: each keeps its base name, one key each.
  Put(dl_ + "/x.txt", "x");
  Put(dl_ + "/y.txt", "y");
  k = Rsync({Src("x.txt"), Src("y.txt")}, Dst("two"), "ignored", "copy", false);
  ASSERT_TRUE(k) << k.error().Text();
  ASSERT_EQ(k->size(), 2u);
  EXPECT_EQ((*k)[0].JobKey, "rsync:/" + kPairStorage + "/private/two/x.txt");
  EXPECT_EQ((*k)[1].JobKey, "rsync:/" + kPairStorage + "/private/two/y.txt");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(root_ + "/two/x.txt") == "x" && ReadFile(root_ + "/two/y.txt") == "y"; }));
  EXPECT_FALSE(stdfs::exists(root_ + "/two/ignored"));

  // A job holding the key: the push is refused until it lets go.
  Put(dl_ + "/held/f.txt", "f");
  auto mgr = pair_->a->app->RsyncManager();
  ASSERT_TRUE(mgr);
  base::StopSignal release;
  easyrsync::JobInfo ji;
  ji.Key = "rsync:/" + kPairStorage + "/private/held";
  ji.BasicInfo = std::make_shared<easyrsync::JobBasicInfo>();
  auto holder = easyrsync::NewExtandJob(
      "copy", ji,
      std::make_shared<easyrsync::ExtandJobCallbackInput>(
          [&](const base::ContextPtr&, easyrsync::ExtandJob&, easyrsync::RsyncTaskManager&) -> base::Status {
            release.WaitFor(kBound);
            return base::Ok();
          }));
  ASSERT_TRUE(mgr->AddJob(holder->Job()));
  k = Rsync({Src("held")}, Dst(""), "", "copy", false);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Text(), "task already exist");
  EXPECT_FALSE(stdfs::exists(root_ + "/held"));
  release.Close();
  ASSERT_TRUE(WaitFor([&] { return holder->Job()->Closed().Closed(); })) << "the holder never closed";
  mgr.reset();
  k = Rsync({Src("held")}, Dst(""));
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_TRUE(WaitFor([&] { return ReadFile(root_ + "/held/f.txt") == "f"; }));
}

// Two broken links, then a good one: three jobs under one key, success. A
// third break ends it with the network's error.
TEST_F(RsyncPair, FilePushTriesThreeTimesUnderOneKey) {
  Put(dl_ + "/f.bin", RandomBytes(3 << 20, 11));
  fail_ = 2;
  auto k = Rsync({Src("f.bin")}, Dst("flaky"));
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_EQ(fail_.load(), 0);
  const std::string want = Sha256(RandomBytes(3 << 20, 11));
  EXPECT_EQ(Sha256(ReadFile(root_ + "/flaky/f.bin")), want) << "the call returned before the file was whole";
  auto [failed, ok] = ClosedJobs("rsync:/" + kPairStorage + "/private/flaky/f.bin", 3);
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(ok, 1);

  fail_ = 3;
  k = Rsync({Src("f.bin")}, Dst("flaky2"));
  ASSERT_FALSE(k);
  EXPECT_TRUE(netfs::IsNetworkFailed(k.error())) << k.error().Text();
  EXPECT_EQ(fail_.load(), 0);
  EXPECT_FALSE(stdfs::exists(root_ + "/flaky2/f.bin"));
  std::tie(failed, ok) = ClosedJobs("rsync:/" + kPairStorage + "/private/flaky2/f.bin", 3);
  EXPECT_EQ(failed, 3);
  EXPECT_EQ(ok, 0);
}

// A move removes its source only once B has the whole file: whenever the
// source is seen gone, the target is already complete; a move that never
// gets through keeps its source.
TEST_F(RsyncPair, MoveKeepsItsSourceUntilTheStorageHasTheFile) {
  const std::string data = RandomBytes(24 << 20, 5);
  Put(dl_ + "/m.bin", data);
  fail_ = 3;
  auto k = Rsync({Src("m.bin")}, Dst("moved"), "", "move");
  ASSERT_FALSE(k);
  EXPECT_EQ(Sha256(ReadFile(dl_ + "/m.bin")), Sha256(data)) << "a failed move lost its source";
  EXPECT_FALSE(stdfs::exists(root_ + "/moved/m.bin"));

  // Waited for: at its return the file is installed on B and the source
  // is gone.
  Put(dl_ + "/w.bin", data);
  k = Rsync({Src("w.bin")}, Dst("waited"), "", "move");
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_EQ(Sha256(ReadFile(root_ + "/waited/w.bin")), Sha256(data)) << "the call returned before the file was whole";
  EXPECT_FALSE(stdfs::exists(dl_ + "/w.bin")) << "a waited move kept its source";

  k = Rsync({Src("m.bin")}, Dst("moved"), "", "move", false);
  ASSERT_TRUE(k) << k.error().Text();
  ASSERT_EQ(k->size(), 1u);
  bool gone = false;
  ASSERT_TRUE(WaitFor([&] {
    if (stdfs::exists(dl_ + "/m.bin")) return false;
    gone = true;
    return true;
  })) << "the moved source stayed";
  EXPECT_TRUE(gone);
  EXPECT_EQ(Sha256(ReadFile(root_ + "/moved/m.bin")), Sha256(data)) << "the source went before the file was there";
}

// Refusals: nothing is written on B for any of them.
TEST_F(RsyncPair, RefusesLinksAndSourcesOfOtherDevices) {
  Put(dl_ + "/x.txt", "mine");
  stdfs::create_symlink(dl_ + "/x.txt", dl_ + "/link.txt");
  stdfs::create_directories(dl_ + "/dir");
  stdfs::create_symlink(dl_ + "/dir", dl_ + "/dirlink");
  struct Case {
    std::string source, to, want;
  } cases[] = {
      {Src("link.txt"), Dst("refused"), "not support symlink for rsync"},
      {Src("dirlink"), Dst("refused"), "not support symlink for rsync"},
      // B has no "dl" root; A has one with a file of that name, which must
      // not be taken for B's.
      {"/" + kPairStorage + "/dl/x.txt", Dst("refused"), "path not allowed"},
      {Src("missing.txt"), Dst("refused"), ""},
      {"/" + kPairClient + "/nosuchroot/x.txt", Dst("refused"), "root path not found"},
      {Src("x.txt"), "/" + kPairStorage + "/nosuchroot", "target root not found"},
  };
  for (const auto& c : cases) {
    for (bool wait : {true, false}) {
      auto k = Rsync({c.source}, c.to, "", "copy", wait);
      ASSERT_FALSE(k) << c.source;
      if (!c.want.empty()) {
        EXPECT_EQ(k.error().Text(), c.want) << c.source;
      }
    }
  }
  EXPECT_FALSE(stdfs::exists(root_ + "/refused"));
  EXPECT_EQ(ReadFile(dl_ + "/x.txt"), "mine");
}

}  // namespace
}  // namespace quillora::tests::appnode::rsync_e2e
