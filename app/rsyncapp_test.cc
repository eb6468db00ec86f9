// Copies and moves between two instances on the fake cloud through Rsync:
// a file and a tree pushed into the storage's root, the refusals (paths,
// links, a key already taken), the tries of a push over a flaky link, and
// index runs as jobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <functional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/appbase.h"
#include "app/drivepath.h"
#include "app/forward.h"
#include "app/e2e_util_test.h"
#include "app/relaydownloader.h"
#include "app/relaystand_test.h"
#include "app/relaytexts.h"
#include "app/testing_util_test.h"
#include "app/virtualdevice.h"
#include "app/wrappers.h"
#include "device/mirror_listing_test.h"
#include "conn/pack.h"
#include "easyrsync/extjob.h"
#include "easyrsync/peer.h"
#include "easyrsync/wiretest.h"
#include "httpcache/diskcache.h"
#include "httpcache/httpcache.h"
#include "httpcache/imagecache.h"
#include "httpcache/picture.h"
#include "lib/base/origin.h"
#include "lib/netfs/failure.h"
#include "lib/httpserver/recorder.h"
#include "pictorn/image/image.h"
#include "sdkbase/message/target.h"
#include "sftp/sftpfs.h"
#include "sftp/testsshd_test.h"
#include "tests/memnetfs/drivetable.h"
#include "tests/memnetfs/memnetfs.h"
#include "tests/testdevice/transportdouble.h"
#include "transport/transport.h"

namespace quillora::app {

bool insideRoots(const std::string& abs, const std::vector<std::string>& roots);

namespace rsyncapp_t {

namespace stdfs = std::filesystem;
namespace msg = sdkbase::message;
namespace dt = device::testing;
using e2e::WaitUntil;
using easyrsync::wiretest::ReadFile;

void Put(const std::string& p, const std::string& data) {
  stdfs::create_directories(stdfs::path(p).parent_path());
  easyrsync::wiretest::WriteFile(p, data);
}

// A stream whose reads go no faster than rate bytes a second (0: no limit).
class PacedConn final : public base::Conn {
 public:
  PacedConn(base::ConnPtr inner, const std::atomic<int64_t>& rate) : inner_(std::move(inner)), rate_(rate) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    const int64_t rate = rate_.load();
    if (rate > 0 && buf.size() > 16384) buf = buf.first(16384);
    auto n = inner_->Read(buf);
    if (n && rate > 0 && *n > 0) {
      auto now = std::chrono::steady_clock::now();
      if (next_ < now) next_ = now;
      next_ += std::chrono::nanoseconds(static_cast<int64_t>(*n) * 1000000000 / rate);
      std::this_thread::sleep_until(next_);
    }
    return n;
  }
  base::Result<size_t> Write(std::string_view d) override { return inner_->Write(d); }
  base::Status Close() override { return inner_->Close(); }
  base::Status CloseWrite() override { return inner_->CloseWrite(); }
  base::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  base::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  base::Status SetReadDeadline(base::TimePoint t) override { return inner_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return inner_->SetWriteDeadline(t); }

 private:
  base::ConnPtr inner_;
  const std::atomic<int64_t>& rate_;
  std::chrono::steady_clock::time_point next_{};
};

// The peer transport with its first `fail` stream openings failing as a
// broken link does, and the replies on its normal streams read at `pace`
// bytes a second (0: as they come).
class FlakyTransport final : public tests::testdevice::ForwardingTransport {
 public:
  FlakyTransport(std::shared_ptr<api::Transport> inner, std::atomic<int>& fail, const std::atomic<int64_t>& pace)
      : ForwardingTransport(std::move(inner)), fail_(fail), pace_(pace) {}
  base::Result<api::PeerStream> OpenGroupStream(const base::ContextPtr& ctx, std::string_view u, std::string_view d,
                                                api::DeviceType t, api::GroupConnDirection dir,
                                                api::TransportControl c) override {
    if (tests::testdevice::TakeFailure(fail_)) return base::Fail("write: connection reset by peer");
    return ForwardingTransport::OpenGroupStream(ctx, u, d, t, dir, c);
  }
  base::Result<base::ConnPtr> OpenStream(const base::ContextPtr& ctx, std::string_view u, std::string_view d,
                                         api::DeviceType t, api::AccessType a) override {
    auto c = ForwardingTransport::OpenStream(ctx, u, d, t, a);
    if (!c || pace_.load() == 0) return c;
    return base::ConnPtr(std::make_shared<PacedConn>(*c, pace_));
  }
  base::Result<api::PeerStream> OpenStream2(const base::ContextPtr& ctx, std::string_view u, std::string_view d,
                                            api::DeviceType t, api::AccessType a, api::TransportControl c) override {
    if (tests::testdevice::TakeFailure(fail_)) return base::Fail("write: connection reset by peer");
    return ForwardingTransport::OpenStream2(ctx, u, d, t, a, c);
  }

 private:
  std::atomic<int>& fail_;
  const std::atomic<int64_t>& pace_;
};

// An instance whose folder is known before the cloud starts (the storage's
// root goes into the seed).
struct Node {
  std::string dir;
  tests::testdevice::PathResolverDouble resolver;
  std::unique_ptr<AppBase> app;
  explicit Node(std::string d) : dir(std::move(d)), resolver(dir) {}
  void Start(const dt::fc::FakeCloud& cloud, std::string id, api::DeviceType type, std::atomic<int>* fail = nullptr,
             const std::function<void(AppBaseOptions&)>& adjust = nullptr,
             const std::atomic<int64_t>* pace = nullptr) {
    AppBaseOptions o = e2e::LocalOptions(dir, &resolver, std::move(id), type);
    if (adjust) adjust(o);
    o.server = cloud.Addrs().ApiUrl();
    o.channel.Channel = type == api::DeviceType::DeviceTypeShare ? "official-storage" : "official-pc";
    o.channel.Platform = "darwin";
    o.channel.VersionName = std::string(api::kVersion);
    if (fail) {
      o.new_transport = [fail, pace](api::TransportApp& a) -> std::shared_ptr<api::Transport> {
        return std::make_shared<FlakyTransport>(transport::NewTransport(a), *fail, *pace);
      };
    }
    auto a = NewAppBase(std::move(o));
    ASSERT_TRUE(a) << a.error().Text();
    app = std::move(*a);
  }
  ~Node() {
    if (app) (void)app->Close();
    stdfs::remove_all(dir);
  }
};

struct Pair {
  // Declared first: the client's transport reads them until it is closed.
  std::atomic<int> fail{0};
  std::atomic<int64_t> pace{0};  // the client's normal streams: bytes read a second
  Node storage{dt::TempDir("rsyncapp-nas")};
  Node client{dt::TempDir("rsyncapp-pc")};
  std::string root = storage.dir + "/" + dt::kUser + "/private";  // the storage's "private" root
  std::string dl;                                                 // the client's "dl" root
  std::unique_ptr<dt::fc::FakeCloud> cloud;
  std::function<void(AppBaseOptions&)> options;  // applied to both instances

  void Start(bool relay_feature = false) {
    auto seed = e2e::Seed();
    for (auto& d : seed["devices"]) {
      if (d["deviceId"] == dt::kStorage) {
        d["rootPaths"] = {{"private", {{"name", "private"}, {"absPath", root}}}};
        if (relay_feature) d["feature"] = {{"relay", true}};
      }
    }
    cloud = dt::StartCloud(seed);
    ASSERT_TRUE(cloud);
    storage.Start(*cloud, dt::kStorage, api::DeviceType::DeviceTypeShare, nullptr, options);
    client.Start(*cloud, dt::kClient, api::DeviceType::DeviceTypeUser, &fail, options, &pace);
    ASSERT_TRUE(storage.app->GetServerPeer(10));
    auto login = client.app->GetUserService()->SessionLogin(dt::kUser, dt::kSession, true);
    ASSERT_TRUE(login) << login.error().Text();
    ASSERT_TRUE(client.app->GetServerPeer(10));
    ASSERT_TRUE(WaitUntil([&] {
      auto ex = client.app->GetDeviceService()->GetExplorer(dt::kUser);
      if (!ex || !*ex) return false;
      auto roots = (*ex)->RootPaths();
      auto it = roots.find("dl");
      if (it == roots.end() || it->second.AbsPath.empty()) return false;
      dl = it->second.AbsPath;
      return true;
    })) << "the client never set up its roots";
    ASSERT_TRUE(WaitUntil([&] {
      auto ex = storage.app->GetDeviceService()->GetExplorer(dt::kUser);
      return ex && *ex && (*ex)->RootPaths().contains("private");
    })) << "the storage never set up the user's roots";
    stdfs::create_directories(dl);
    stdfs::create_directories(root);
  }

  base::Result<api::FileJobKeys> Rsync(std::vector<std::string> sources, std::string to, std::string name = "",
                                       std::string action = "copy", bool wait = true) {
    return client.app->Rsync(base::Background(), sources, to, name, action, dt::kUser, wait);
  }
};

std::string Src(const std::string& rel) { return "/" + dt::kClient + "/dl/" + rel; }
std::string Dst(const std::string& rel) { return "/" + dt::kStorage + "/private" + (rel.empty() ? "" : "/" + rel); }

TEST(RsyncApp, PushesFilesAndTreesAndRefusesWhatLeavesTheRoots) {
  LogCapture::Install();
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.Start());

  // A 64 MiB file with a new name, waited for: no keys, and the file is
  // installed whole when the call returns (the storage confirmed it).
  std::string big(64 << 20, '\0');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  Put(p.dl + "/big.bin", big);
  auto k = p.Rsync({Src("big.bin")}, Dst("in"), "renamed.bin");
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_TRUE(k->empty());
  EXPECT_TRUE(ReadFile(p.root + "/in/renamed.bin") == big) << "the call returned before the file was installed";
  // A waited move: installed and its source gone at the return.
  Put(p.dl + "/moved.bin", big);
  k = p.Rsync({Src("moved.bin")}, Dst("in"), "", "move");
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_TRUE(ReadFile(p.root + "/in/moved.bin") == big) << "the move returned before the file was installed";
  EXPECT_FALSE(stdfs::exists(p.dl + "/moved.bin")) << "a waited move kept its source";
  big.clear();

  // A tree without waiting: one key, named after the target.
  Put(p.dl + "/tree/a.txt", "alpha");
  Put(p.dl + "/tree/sub/b.txt", "beta");
  k = p.Rsync({Src("tree")}, Dst(""), "", "copy", false);
  ASSERT_TRUE(k) << k.error().Text();
  ASSERT_EQ(k->size(), 1u);
  EXPECT_EQ((*k)[0].DeviceID, dt::kClient);
  EXPECT_EQ((*k)[0].JobKey, "rsync:/" + dt::kStorage + "/private/tree");
  // The files of a tree arrive in no set order.
  EXPECT_TRUE(WaitUntil([&] {
    return ReadFile(p.root + "/tree/sub/b.txt") == "beta" && ReadFile(p.root + "/tree/a.txt") == "alpha";
  })) << "the tree never arrived";

  // Two sources with a new name keep their base names.
  Put(p.dl + "/x.txt", "x");
  Put(p.dl + "/y.txt", "y");
  k = p.Rsync({Src("x.txt"), Src("y.txt")}, Dst("two"), "ignored");
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(p.root + "/two/x.txt") == "x" && ReadFile(p.root + "/two/y.txt") == "y"; }));

  // A move keeps its source until the storage confirmed the file.
  Put(p.dl + "/move.txt", "moving");
  k = p.Rsync({Src("move.txt")}, Dst("moved"), "", "move");
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(p.root + "/moved/move.txt") == "moving"; }));
  EXPECT_TRUE(WaitUntil([&] { return !stdfs::exists(p.dl + "/move.txt"); })) << "the moved source stayed";

  // Refusals: nothing is written for any of them.
  Put(stdfs::path(p.client.dir).string() + "/outside/secret.txt", "secret");
  stdfs::create_symlink(p.client.dir + "/outside", p.dl + "/out");
  stdfs::create_symlink(p.dl + "/x.txt", p.dl + "/link.txt");
  struct Case {
    std::vector<std::string> sources;
    std::string to;
    std::string want;
  } cases[] = {
      {{}, Dst(""), "empty paths"},
      {{Src("x.txt")}, "relative/path", ""},
      {{"/" + dt::kClient + "/nosuchroot/x.txt"}, Dst(""), "root path not found"},
      {{Src("x.txt")}, "/" + dt::kStorage + "/nosuchroot", "target root not found"},
      {{Src("link.txt")}, Dst("refused"), "not support symlink for rsync"},
      {{Src("out/secret.txt")}, Dst("refused"), "path not allowed"},
      // A source on another device, while this one has a root and a file
      // of the same name: never read from here.
      {{"/" + dt::kStorage + "/dl/x.txt"}, Dst("refused"), "path not allowed"},
      {{"/OTHER1/dl/x.txt"}, Dst("refused"), "path not allowed"},
  };
  for (const auto& c : cases) {
    auto r = p.Rsync(c.sources, c.to);
    ASSERT_FALSE(r) << c.to;
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().Text(), c.want) << c.to;
    }
  }
  EXPECT_FALSE(stdfs::exists(p.root + "/refused"));

  // ".." in a source stays below its root.
  auto r = p.Rsync({Src("../../../outside/secret.txt")}, Dst("refused"));
  EXPECT_FALSE(r);
  EXPECT_FALSE(stdfs::exists(p.root + "/refused/secret.txt"));
}

TEST(RsyncApp, KeyAlreadyTakenIsRefused) {
  LogCapture::Install();
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.Start());
  Put(p.dl + "/dir/f.txt", "f");
  // A job holds the key the push would take until the test lets it go.
  auto mgr = p.client.app->RsyncManager();
  ASSERT_TRUE(mgr);
  base::StopSignal release;
  easyrsync::JobInfo ji;
  ji.Key = "rsync:/" + dt::kStorage + "/private/dir";
  ji.BasicInfo = std::make_shared<easyrsync::JobBasicInfo>();
  auto holder = easyrsync::NewExtandJob("copy", ji,
                                        std::make_shared<easyrsync::ExtandJobCallbackInput>(
                                            [&](const base::ContextPtr&, easyrsync::ExtandJob&,
                                                easyrsync::RsyncTaskManager&) -> base::Status {
                                              release.WaitFor(std::chrono::seconds(60));
                                              return base::Ok();
                                            }));
  ASSERT_TRUE(mgr->AddJob(holder->Job()));
  auto k = p.Rsync({Src("dir")}, Dst(""), "", "copy", false);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Text(), "task already exist");
  release.Close();
  ASSERT_TRUE(WaitUntil([&] { return holder->Job()->Closed().Closed(); }));
  // Free again: the push goes through.
  k = p.Rsync({Src("dir")}, Dst(""));
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(p.root + "/dir/f.txt") == "f"; }));
}

// Two broken links, then a good one: three jobs under one key, success.
// A failure that is not the network's is not tried again.
TEST(RsyncApp, FilePushTriesThreeTimesOnNetworkFailures) {
  LogCapture::Install();
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.Start());
  Put(p.dl + "/f.txt", "payload");
  p.fail = 2;
  auto k = p.Rsync({Src("f.txt")}, Dst("flaky"));
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_EQ(ReadFile(p.root + "/flaky/f.txt"), "payload") << "the call returned before the file was installed";
  EXPECT_EQ(p.fail.load(), 0);
  const std::string key = "rsync:/" + dt::kStorage + "/private/flaky/f.txt";
  std::vector<msg::TaskInfo> seen;
  int failed = 0, ok = 0;
  WaitUntil([&] {
    for (auto& t : p.client.app->TaskRing().Take().TaskList) seen.push_back(std::move(t));
    failed = ok = 0;
    for (const auto& t : seen) {
      if (t.Key != key) continue;
      (t.Err.empty() ? ok : failed)++;
    }
    return failed + ok >= 3;
  });
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(ok, 1);

  // Three failures: the third error is the answer.
  p.fail = 3;
  k = p.Rsync({Src("f.txt")}, Dst("flaky2"));
  ASSERT_FALSE(k);
  EXPECT_TRUE(netfs::IsNetworkFailed(k.error())) << k.error().Text();
  EXPECT_EQ(p.fail.load(), 0);
}

// The big-file route's answers before any relay: small files, bad paths,
// sessions, devices it does not serve, devices without the relay, and (no
// relay download service) the redirect that keeps the query.
TEST(FileDownloadRoute, Table) {
  LogCapture::Install();
  for (bool relay : {false, true}) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.Start(relay));
    auto get = [&](const std::string& path, const std::string& query, const std::string& session) {
      httpserver::Request r;
      r.method = "GET";
      r.path = path;
      r.raw_path = path;
      r.raw_query = query;
      r.target = query.empty() ? path : path + "?" + query;
      r.host = "127.0.0.1";
      r.ctx = base::Background();
      if (!session.empty()) r.header.Set("SESSIONID", session);
      httpserver::ResponseRecorder w;
      p.client.app->GetHttpRouter().AsHandler()(w, r);
      return std::tuple(w.Status(), w.Header().Get("Location"), w.Body());
    };
    const std::string nas = "/filedownload/" + dt::kStorage + "/private/big.bin";
    struct Case {
      std::string path, query, session;
      int status;
      std::string location, body;
    } cases[] = {
        {nas, "size=12582911&b=2", "", 307,
         "/fileserve/" + dt::kStorage + "/private/big.bin?b=2&deviceId=" + dt::kStorage + "&size=12582911", ""},
        // A device the query names already stays as it is.
        {nas, "size=1&deviceId=X", "", 307, "/fileserve/" + dt::kStorage + "/private/big.bin?deviceId=X&size=1", ""},
        {nas, "size=12582912", "", 403, "", "sessionID not found"},
        {nas, "", "not-a-session", 403, "", "verifySession"},
        {"/filedownload/" + dt::kClient + "/dl/x", "", dt::kSession, 500, "", "lfs not support"},
        {"/filedownload/VIRTUAL_SMB_" + dt::kClient + "_1/share/x", "", dt::kSession, 500, "", "vfs not support"},
    };
    for (const auto& c : cases) {
      auto [status, location, body] = get(c.path, c.query, c.session);
      EXPECT_EQ(status, c.status) << c.path << "?" << c.query;
      EXPECT_EQ(location, c.location) << c.path << "?" << c.query;
      EXPECT_NE(body.find(c.body), std::string::npos) << body;
    }
    // Without relay settings there is no relay download service: both relay
    // routes answer with the error envelope.
    for (std::string_view route : {kRelayFromDownloaderPath, kRelayFromUploaderPath}) {
      httpserver::Request r;
      r.method = "POST";
      r.path = r.raw_path = r.target = std::string(route);
      r.host = "127.0.0.1";
      r.ctx = base::Background();
      r.header.Set("SESSIONID", dt::kSession);
      const std::string text = R"({"fromClientID":"PC","path":{"remotePath":"/NAS/private/a","objectName":")" +
                               std::string(32, 'a') + R"("},"unique":{},"data":{}})";
      r.content_length = static_cast<int64_t>(text.size());
      r.body = httpserver::BodyFromString(text);
      httpserver::ResponseRecorder w;
      p.client.app->GetHttpRouter().AsHandler()(w, r);
      EXPECT_NE(w.Body().find("Failed to get relay downloader"), std::string::npos) << route << ": " << w.Body();
      EXPECT_NE(w.Body().find("-10000"), std::string::npos) << w.Body();
    }
    auto [status, location, body] = get(nas, "size=12582912&modifiedTick=x", dt::kSession);
    if (relay) {
      EXPECT_EQ(status, 307);
      EXPECT_EQ(location, "/fileserve/" + dt::kStorage + "/private/big.bin?deviceId=" + dt::kStorage +
                              "&modifiedTick=x&size=12582912");
    } else {
      EXPECT_NE(body.find("not supported"), std::string::npos) << status << " " << body;
      EXPECT_NE(body.find("1005"), std::string::npos) << body;
    }
  }
}

// A GET of the big-file route on the client for a file of the storage,
// given at most two minutes.
std::tuple<int, std::string, std::string> BigFileGet(AppBase& app, const std::string& path, const std::string& range,
                                                     const std::string& query = "") {
  httpserver::Request r;
  r.method = "GET";
  r.path = r.raw_path = path;
  r.raw_query = query;
  r.target = query.empty() ? path : path + "?" + query;
  r.host = "127.0.0.1";
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::minutes(2));
  r.ctx = ctx;
  r.header.Set("SESSIONID", dt::kSession);
  if (!range.empty()) r.header.Set("Range", range);
  httpserver::ResponseRecorder w;
  app.GetHttpRouter().AsHandler()(w, r);
  cancel();
  return {w.Status(), w.Header().Get("Location"), w.Body()};
}

// A big file of the storage downloaded on the client: its ranges come over
// the peer link and its chunks through the bucket, sealed; the whole file
// and a range of it arrive intact, also when every object in the bucket is
// tampered with.
TEST(RelayDownload, BigFileThroughTheBucketArrivesIntact) {
  LogCapture::Install();
  auto stand = relaystand::NewStand();
  // Every object is searched for plain text as it lands; once tamper is
  // set, every object is changed as it lands.
  std::atomic<bool> plain{false}, tamper{false};
  std::set<std::string> seen;  // guarded by stand->mu
  stand->afterServe = [&](const httpserver::Request& r) {
    if (r.method != "PUT") return;
    std::lock_guard lk(stand->mu);
    for (auto& [k, v] : stand->objects) {
      if (!seen.insert(k).second) continue;
      if (v.find("plaintext-marker") != std::string::npos) plain = true;
      if (tamper.load() && !v.empty()) v[v.size() / 2] ^= 1;
    }
  };
  Pair p;
  p.options = [&](AppBaseOptions& o) { o.relay = relaystand::Settings(stand->Port()); };
  ASSERT_NO_FATAL_FAILURE(p.Start(true));
  ASSERT_NE(p.client.app->GetRelayDownloader(), nullptr);
  std::string data;
  for (int i = 0; data.size() < 5 * kRelayChunk + 12345; ++i) data += "plaintext-marker-" + std::to_string(i) + "\n";
  Put(p.root + "/big.bin", data);
  const std::string url = "/filedownload/" + dt::kStorage + "/private/big.bin";
  // The peer link carries 4 MiB a second, the bucket what loopback gives:
  // the relay has reason to use the bucket.
  p.pace = 4 << 20;

  auto count = [&](std::string_view method) {
    std::lock_guard lk(stand->mu);
    return std::count_if(stand->requests.begin(), stand->requests.end(),
                         [&](const std::string& r) { return r.starts_with(method); });
  };
  auto puts = [&] { return count("PUT "); };
  auto [status, location, body] = BigFileGet(*p.client.app, url, "");
  ASSERT_EQ(status, 200) << location << " " << body.substr(0, 200);
  EXPECT_TRUE(body == data) << "the file differs: " << body.size() << " of " << data.size() << " bytes";
  EXPECT_GT(puts(), 0) << "nothing went through the bucket";
  EXPECT_GT(count("GET "), 0) << "no chunk was fetched from the bucket";
  EXPECT_FALSE(plain.load()) << "an object held plain text";
  // Objects taken are removed.
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lk(stand->mu);
    return stand->objects.empty();
  })) << "objects stayed in the bucket";

  // A range past the first chunks.
  const int64_t a = 3 * kRelayChunk + 77, b = 4 * kRelayChunk + 5000;
  std::tie(status, location, body) =
      BigFileGet(*p.client.app, url, "bytes=" + std::to_string(a) + "-" + std::to_string(b));
  ASSERT_EQ(status, 206) << location;
  EXPECT_TRUE(body == data.substr(a, b - a + 1)) << "the range differs";

  // 12 MiB exactly, its size given, is served here through the relay. A
  // file the relay refuses (below 12 MiB, whatever the query claims) goes
  // to the plain route with its query, which names the storage when it did
  // not (the plain route picks its device by deviceId).
  const std::string twelve(12 << 20, 'z');
  Put(p.root + "/twelve.bin", twelve);
  Put(p.root + "/small.bin", "small");
  const std::string dir = "/filedownload/" + dt::kStorage + "/private/";
  std::tie(status, location, body) = BigFileGet(*p.client.app, dir + "twelve.bin", "", "size=12582912");
  ASSERT_EQ(status, 200) << location;
  EXPECT_TRUE(body == twelve) << "the 12 MiB file differs";
  // A time that is not a number: the size and time come from the storage,
  // and the relay serves the file.
  std::tie(status, location, body) = BigFileGet(*p.client.app, dir + "twelve.bin", "", "size=12582912&modifiedTick=x");
  ASSERT_EQ(status, 200) << location;
  EXPECT_TRUE(body == twelve) << "the 12 MiB file differs when its time is not a number";
  std::tie(status, location, body) = BigFileGet(*p.client.app, dir + "small.bin", "", "size=12582912&x=1");
  EXPECT_EQ(status, 307);
  EXPECT_EQ(location, "/fileserve/" + dt::kStorage + "/private/small.bin?deviceId=" + dt::kStorage + "&size=12582912&x=1");
  std::tie(status, location, body) =
      BigFileGet(*p.client.app, dir + "small.bin", "", "size=12582912&deviceId=" + dt::kStorage);
  EXPECT_EQ(status, 307);
  EXPECT_EQ(location, "/fileserve/" + dt::kStorage + "/private/small.bin?deviceId=" + dt::kStorage + "&size=12582912");

  // Every object tampered with as it lands: none opens, the link carries
  // the bytes.
  const auto before = puts();
  tamper = true;
  std::tie(status, location, body) = BigFileGet(*p.client.app, url, "");
  ASSERT_EQ(status, 200) << location;
  EXPECT_TRUE(body == data) << "a tampered object reached the file";
  EXPECT_GT(puts(), before) << "nothing went through the bucket the second time";
}

// The storage's side of the relay reads whole chunks of files under the
// user's roots only.
TEST(RelayDownload, LocalChunksStayInsideTheRoots) {
  LogCapture::Install();
  auto stand = relaystand::NewStand();
  Pair p;
  p.options = [&](AppBaseOptions& o) { o.relay = relaystand::Settings(stand->Port()); };
  ASSERT_NO_FATAL_FAILURE(p.Start(true));
  r2RelayDownloader* rd = p.storage.app->GetRelayDownloader();
  ASSERT_NE(rd, nullptr);
  std::string data(2 * kRelayChunk + 10, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 65536);
  Put(p.root + "/f.bin", data);
  const std::string outside = p.storage.dir + "/outside.bin";
  Put(outside, data);
  stdfs::create_symlink(outside, p.root + "/out.bin");
  stdfs::create_symlink("f.bin", p.root + "/in.bin");
  auto pathOf = [](const std::string& remote) {
    auto r = std::make_shared<r2RelayPath>();
    r->RemotePath = remote;
    r->UserToken = dt::kUser;
    r->DeviceType = 1;
    r->AccessType = 511;
    r->ObjectName = std::string(32, 'a');
    r->Fill();
    return r;
  };
  const std::string nas = "/" + dt::kStorage;
  struct Case {
    std::string path;
    int64_t chunk;
    std::string err;  // "" : the chunk, reversed
  } cases[] = {
      {nas + "/private/f.bin", 1, ""},
      {nas + "/private/in.bin", 0, ""},                  // a link that stays inside
      {nas + "/private/f.bin", 2, "EOF"},                // the last, partial chunk
      {nas + "/private/out.bin", 0, "path not allowed"},  // a link out of the root
      {nas + "/private/../outside.bin", 0, "root not found"},
      {nas + "/private/../../" + dt::kStorage + "/x", 0, "root not found"},
      {nas + "/nope/f.bin", 0, "root not found"},
      {"/" + dt::kClient + "/dl/f.bin", 0, "Invalid device ID"},
  };
  for (const auto& c : cases) {
    auto got = rd->ChunkFromLocalFile(base::Background(), *pathOf(c.path), c.chunk);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_NE(got.error().Text().find(c.err), std::string::npos) << c.path << ": " << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << c.path << ": " << got.error().Text();
    EXPECT_EQ(got->info.TotalSize, static_cast<int64_t>(data.size()));
    std::string rev(kRelayChunk, '\0');
    size_t done = 0;
    while (done < rev.size()) {
      auto n = got->reader->Read(std::span<char>(rev.data() + done, rev.size() - done));
      ASSERT_TRUE(n && *n > 0) << c.path;
      done += *n;
    }
    (void)got->reader->Close();
    // The last 64 KiB block of the chunk comes first.
    const size_t start = static_cast<size_t>(c.chunk) * kRelayChunk;
    EXPECT_TRUE(rev.substr(0, 65536) == data.substr(start + kRelayChunk - 65536, 65536)) << c.path;
    EXPECT_TRUE(rev.substr(kRelayChunk - 65536) == data.substr(start, 65536)) << c.path;
  }
}

// A relay path of the storage's file as the client makes it.
std::shared_ptr<r2RelayPath> StoragePath(const std::string& rest, const std::string& user) {
  auto r = std::make_shared<r2RelayPath>();
  r->RemotePath = "/" + dt::kStorage + "/private/" + rest;
  r->UserToken = user;
  r->SessionID = dt::kSession;
  r->DeviceType = static_cast<int>(api::DeviceType::DeviceTypeShare);
  r->AccessType = static_cast<int>(api::kAllPaths);
  r->ObjectName = std::string(32, 'a');
  r->Fill();
  return r;
}

// The first message of a downloader of a file of size bytes, asking for
// the given chunks.
chunkrelay::types::DataFromDownloader FirstMessage(int64_t size, std::vector<int64_t> chunks) {
  chunkrelay::types::DataFromDownloader d;
  d.RequestID = 1;
  d.NewCreated = true;
  d.PendingChunks = std::move(chunks);
  d.SealKey = std::string(64, 'c');
  d.FileInfo = {size, base::TimePoint(std::chrono::seconds(1700000000)), "abcdef0123"};
  return d;
}

// Records what the relay of downloads asks of its factory; each address
// it hands out is a new one.
class RecordingIPs final : public relayIPGetter {
 public:
  void AddNewIP(const std::string& ip) override {
    std::lock_guard g(mu);
    added.push_back(ip);
  }
  std::string GetOneIP() override {
    std::lock_guard g(mu);
    return "127.0.0." + std::to_string(9 + gets++);
  }
  std::mutex mu;
  std::vector<std::string> added;  // guarded by mu
  int gets = 0;                    // guarded by mu
};

// Edge addresses of the bucket travel with a downloader's first message
// only: the downloader sends the one it uses and the uploader offers it to
// its factory; the uploader answers with its own, which the downloader
// offers to its factory in turn. A message that starts no downloader
// carries none either way.
TEST(RelayDownload, EdgeAddressesTravelWithTheFirstMessageOnly) {
  LogCapture::Install();
  auto stand = relaystand::NewStand();
  Pair p;
  p.options = [&](AppBaseOptions& o) {
    o.relay = relaystand::Settings(stand->Port());
    o.relay.pin_ip.clear();  // no address in use: an offer is measured at once
  };
  ASSERT_NO_FATAL_FAILURE(p.Start(true));
  auto nas = p.storage.app->GetRelayFactory();
  ASSERT_TRUE(nas);
  std::mutex mu;
  std::vector<std::string> measured;  // guarded by mu
  nas->SetMeasureDial([&](const std::string& address, base::Duration) -> base::Result<base::ConnPtr> {
    std::lock_guard g(mu);
    measured.push_back(address);
    return base::Fail("refused");
  });
  auto measuredNow = [&] {
    std::lock_guard g(mu);
    return measured;
  };
  auto pc = p.client.app->GetRelayFactory();
  ASSERT_TRUE(pc);
  RecordingIPs ips;
  r2RelayDownloader rd(*p.client.app, ips, pc->StoragePtr(), p.client.dir + "/testpool", base::RealClock());
  rd.Start(base::Background());
  auto ask = [&](uint32_t downloader, bool first) {
    chunkrelay::types::DownloaderUnique u{1, downloader, 1};
    auto data = FirstMessage(16 << 20, {});
    data.NewCreated = first;
    return rd.RequestToUploader(base::Background(), dt::kStorage, *StoragePath("big.bin", dt::kUser), u, data);
  };
  auto gets = [&] {
    std::lock_guard g(ips.mu);
    return ips.gets;
  };
  auto added = [&] {
    std::lock_guard g(ips.mu);
    return ips.added;
  };

  // The storage has no address of its own yet: it measures the client's
  // and answers none.
  auto a = ask(1, true);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->RelayIP, "");
  EXPECT_EQ(gets(), 1);
  EXPECT_TRUE(added().empty());
  EXPECT_TRUE(WaitUntil([&] {
    auto m = measuredNow();
    return !m.empty() && std::all_of(m.begin(), m.end(), [](const std::string& a) { return a == "127.0.0.9:443"; });
  })) << "the storage never measured the client's address";

  // Once it has probed, it answers with its address.
  nas->SetProbe([]() -> base::Result<std::vector<std::string>> { return std::vector<std::string>{"127.0.0.7"}; });
  nas->check();
  ASSERT_TRUE(WaitUntil([&] { return nas->GetOneIP() == "127.0.0.7"; })) << "the storage's probe never ended";
  auto b = ask(2, true);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->RelayIP, "127.0.0.7");
  EXPECT_EQ(added(), std::vector<std::string>{"127.0.0.7"});
  EXPECT_EQ(gets(), 2);

  // No new downloader: no address asked, sent or answered.
  auto c = ask(3, false);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->RelayIP, "");
  EXPECT_EQ(gets(), 2);
  EXPECT_EQ(added().size(), 1u);
  ASSERT_TRUE(rd.Close());
}

// A relay message that names another user's token is served with the
// rights of the user the session check found: the chunk of a file under
// that user's root is read and put into the bucket, although the user the
// body names has no roots on the storage at all.
TEST(RelayDownload, MessageIsServedWithTheRightsOfTheCheckedUser) {
  LogCapture::Install();
  auto stand = relaystand::NewStand();
  Pair p;
  p.options = [&](AppBaseOptions& o) { o.relay = relaystand::Settings(stand->Port()); };
  ASSERT_NO_FATAL_FAILURE(p.Start(true));
  const int64_t size = 16 << 20;
  Put(p.root + "/big.bin", std::string(static_cast<size_t>(size), 'q'));
  auto token = genDeviceToken(*p.client.app, dt::kSession, dt::kStorage);
  ASSERT_TRUE(token) << token.error().Text();

  auto path = StoragePath("big.bin", "someone-else");
  path->SessionID.clear();
  path->FromDeviceToken = *token;
  path->Fill();
  chunkrelay::types::DownloaderUnique u{1, 1, 1};
  // A downloader no one can reach: the storage's reports to it fail for a
  // while, and the upload is not cut short by an answer.
  const nlohmann::json body = {{"fromClientID", "PC-gone"},
                               {"path", nlohmann::json::parse(relayPathJson(*path))},
                               {"unique", nlohmann::json::parse(chunkrelay::types::ToJson(u))},
                               {"data", nlohmann::json::parse(chunkrelay::types::ToJson(FirstMessage(size, {1})))}};
  const std::string text = body.dump();
  httpserver::Request r;
  r.method = "POST";
  r.path = r.raw_path = std::string(kRelayFromDownloaderPath);
  r.raw_query = "deviceId=" + dt::kStorage;
  r.target = r.path + "?" + r.raw_query;
  r.host = "127.0.0.1";
  r.ctx = base::Background();
  r.header.Set(std::string(kDeviceTokenHeader), *token);
  r.header.Set(std::string(kRequestDeviceHeader), dt::kClient);
  r.content_length = static_cast<int64_t>(text.size());
  r.body = httpserver::BodyFromString(text);
  httpserver::ResponseRecorder w;
  p.storage.app->GetHttpRouter().AsHandler()(w, r);
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.Body().find("-10000"), std::string::npos) << w.Body();
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lk(stand->mu);
    return std::any_of(stand->requests.begin(), stand->requests.end(),
                       [](const std::string& q) { return q.starts_with("PUT ") && q.ends_with("/1_1_1"); });
  })) << "the chunk was never put: the file was read with the rights the body named";
  // The reports to the downloader fail; their line names the file and the
  // error, never the tokens the path carries.
  const std::string line = LogCapture::WaitFor({"path= /" + dt::kStorage + "/private/big.bin", "err="});
  EXPECT_NE(line, "") << "no failed report was logged";
  EXPECT_EQ(LogCapture::Count(*token), 0u) << "a log line holds the device token";
  EXPECT_EQ(LogCapture::Count(dt::kSession), 0u) << "a log line holds the session";
  EXPECT_EQ(line.find(dt::kUser), std::string::npos) << line;
}

// An 8-bit pattern picture of w by h as a JPEG; seed changes every pixel.
std::string PatternJpeg(int w, int h, int seed) {
  pictorn::image::RGBA p{w, h, std::string(static_cast<size_t>(w) * h * 4, '\xff')};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      char* px = p.Pix.data() + (static_cast<size_t>(y) * w + x) * 4;
      px[0] = static_cast<char>(x + seed);
      px[1] = static_cast<char>(y * 2 + seed);
      px[2] = static_cast<char>((x ^ y) + seed);
    }
  }
  auto j = pictorn::image::EncodeJPEG(p);
  return j ? *j : std::string();
}

// The small thumbnail of another device's picture, as mirror listings ask
// it: the first ask goes through the user's HTTP cache (kept file,
// revalidated by hash) over a peer stream to the storage, which makes the
// thumbnail; the answer is kept under the storage's key and later asks are
// answered from it without asking the storage, even once the picture is gone
// there. A missing picture keeps nothing.
TEST(MirrorThumbnail, FetchedOverAPeerStreamThroughTheHttpCacheAndKept) {
  LogCapture::Install();
  Pair p;
  p.options = [](AppBaseOptions& o) {
    o.device.factories.disk_cache = [](const std::string& dir) { return httpcache::NewDiskCache(dir); };
    o.device.factories.level_cache = [](const std::string& dir) { return httpcache::NewLevelCache(dir); };
    o.device.factories.http_cache = [](std::shared_ptr<api::Cache> c) { return httpcache::NewHttpCache(std::move(c)); };
    o.device.factories.http_none_cache = [](std::shared_ptr<api::HttpCache> inner) -> std::shared_ptr<api::HttpCache> {
      return std::make_shared<httpcache::HttpNoneCache>(std::move(inner));
    };
    o.device.factories.image_cache = [](const std::string& ffmpeg, const std::string& heic,
                                        std::shared_ptr<api::Cache> c, bool images, bool videos) {
      return httpcache::NewImageCache(ffmpeg, heic, std::move(c), images, videos);
    };
    o.feature.ImageThumbnail = true;
  };
  ASSERT_NO_FATAL_FAILURE(p.Start());
  const std::string picture = PatternJpeg(800, 600, 0);
  ASSERT_FALSE(picture.empty());
  Put(p.root + "/p.jpg", picture);
  auto ctx = base::Background();
  auto cache = p.client.app->GetDeviceService()->GetCache(dt::kSession);
  ASSERT_NE(cache, nullptr);
  const std::string url = "/imageonline/small/" + dt::kStorage + "/private/p.jpg";
  const std::string key = dt::kStorage + url;
  ASSERT_FALSE(cache->GetForPath(key)) << "kept before any ask";

  auto first = p.client.app->CacheForImageOnlineSmall(ctx, dt::kSession, dt::kStorage, url, true);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->second) << "a new file is a change";
  const std::string kept = ReadFile(first->first);
  auto small = httpcache::DecodePicture(kept);
  ASSERT_TRUE(small) << small.error().Text();
  EXPECT_EQ(small->Width, 120);
  EXPECT_EQ(small->Height, 120);
  auto held = cache->GetForPath(key);
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_EQ(*held, first->first);

  // Gone on the storage: a fetch would now find nothing and remove the kept
  // copy, so these answers come from the client alone.
  stdfs::remove(p.root + "/p.jpg");
  EXPECT_TRUE(p.client.app->FetchMirrorThumbnail(ctx, dt::kSession, dt::kStorage, "private/p.jpg"));
  auto again = p.client.app->CacheForImageOnlineSmall(ctx, dt::kSession, dt::kStorage, url, true);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE(again->second);
  EXPECT_EQ(ReadFile(again->first), kept);

  // A picture the storage does not have: its 404 is relayed, never kept.
  const std::string none = "/imageonline/small/" + dt::kStorage + "/private/none.jpg";
  EXPECT_FALSE(p.client.app->CacheForImageOnlineSmall(ctx, dt::kSession, dt::kStorage, none, false));
  EXPECT_FALSE(cache->GetForPath(dt::kStorage + none));
  // The device's own pictures are never asked this way.
  auto own = p.client.app->FetchMirrorThumbnail(ctx, dt::kSession, dt::kClient, "dl/x.jpg");
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().Text(), "cannot request local device with this request");
}

// URL paths of cached thumbnails: the prefix, the device id, a slash and a
// rest that is not empty.
TEST(MirrorThumbnail, UrlPathsOfTheSmallForm) {
  struct Case {
    std::string device, url, want;
  } cases[] = {
      {"NAS1", "/imageonline/small/NAS1/private/a.jpg", "private/a.jpg"},
      {"NAS1", "/imageonline/small/NAS1/x", "x"},
      {"NAS1", "/imageonline/small/NAS1/", ""},  // nothing after the slash
      {"NAS1", "/imageonline/small/NAS1", ""},
      {"NAS1", "/imageonline/small/NAS2/private/a.jpg", ""},
      {"NAS1", "/imageonline/small/NAS1x/private/a.jpg", ""},
      {"NAS1", "/imageonline/big/NAS1/private/a.jpg", ""},
      {"NAS1", "imageonline/small/NAS1/private/a.jpg", ""},
      {"NAS1", "", ""},
  };
  for (const auto& c : cases) {
    auto r = smallThumbnailRest(c.device, c.url);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.url << " -> " << *r;
      EXPECT_EQ(r.error().Text(), "invalid path") << c.url;
    } else {
      ASSERT_TRUE(r) << c.url;
      EXPECT_EQ(*r, c.want);
    }
  }
}

// A listing asked of the storage over a peer stream: the storage closes
// the stream after the listing; an error of its device service comes back
// with the storage's text.
TEST(MirrorListing, ListingEndsWithTheStreamAndPeerErrorsComeBack) {
  LogCapture::Install();
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.Start());
  Put(p.root + "/m/a.jpg", "a");
  Put(p.root + "/m/sub/b.jpg", "b");
  auto request = [](const std::string& root, const std::string& target) {
    msg::MirrorPath mp;
    mp.DeviceId = dt::kStorage;
    mp.Root = root;
    mp.TargetPath = target;
    mp.IconVal = 0x7f;  // the kinds of file listed
    msg::MirrorPathRequest req;
    req.MirrorPath = sdkbase::protowire::Box<msg::MirrorPath>(mp);
    return req;
  };
  auto ctx = base::Background();
  auto ok = p.client.app->FetchMirrorPath(ctx, dt::kUser, request("private", "m"));
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_TRUE(ok->stream);
  auto listing = device::mirrortest::ReadListing(ok->stream, kBound);
  EXPECT_TRUE(listing.sync) << listing.sync.error().Text();
  std::set<std::string> names;
  for (const auto& f : listing.files) names.insert(f.Path);
  EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.ends_with("a.jpg"); }))
      << names.size() << " names";
  // The storage's end is closed: the next read ends the stream rather than
  // waiting out the read deadline.
  (void)ok->stream->SetReadDeadline(std::chrono::system_clock::now() + kBound);
  char b;
  auto n = ok->stream->Read(std::span<char>(&b, 1));
  EXPECT_TRUE(!n ? n.error().Is(base::ErrEOF()) : *n == 0) << (n ? "a byte more" : n.error().Text());
  (void)ok->stream->Close();

  // The storage's refusals come back with its text.
  struct Case {
    std::string root, target, want;
  } cases[] = {
      {"nosuchroot", "", base::ErrNotExist().Text()},
      {"private", "/m", api::ErrForbidden().Text()},
      {"private", "../m", api::ErrForbidden().Text()},
  };
  for (const auto& c : cases) {
    auto bad = p.client.app->FetchMirrorPath(ctx, dt::kUser, request(c.root, c.target));
    ASSERT_FALSE(bad) << c.root << " " << c.target;
    EXPECT_EQ(bad.error().Text(), c.want) << c.root << " " << c.target;
  }
}

// A stream of the transport below that records its write deadlines and
// whether it was closed; its writes fail when asked to.
class DeadlineConn final : public base::ConnWrapper {
 public:
  DeadlineConn(base::ConnPtr inner, bool fail) : base::ConnWrapper(std::move(inner)), fail_(fail) {}
  base::Result<size_t> Write(std::string_view d) override {
    if (fail_) return base::Fail("write: broken pipe");
    return conn_->Write(d);
  }
  base::Status SetWriteDeadline(base::TimePoint t) override {
    std::lock_guard g(mu);
    deadlines.push_back(t);
    return conn_->SetWriteDeadline(t);
  }
  base::Status Close() override {
    closed = true;
    return conn_->Close();
  }
  std::mutex mu;
  std::vector<base::TimePoint> deadlines;  // guarded by mu
  std::atomic<bool> closed{false};

 private:
  bool fail_;
};

// Normal streams to one far end the test reads; group streams are not
// made yet.
class StreamTransport final : public tests::testdevice::TransportDouble {
 public:
  base::Result<api::PeerStream> OpenStream2(const base::ContextPtr&, std::string_view, std::string_view device,
                                            api::DeviceType, api::AccessType access, api::TransportControl) override {
    std::lock_guard g(mu);
    devices.push_back(std::string(device));
    accesses.push_back(access);
    auto [near, far] = base::ConnPair();
    last = std::make_shared<DeadlineConn>(near, failWrites);
    lastFar = far;
    return api::PeerStream{last};
  }
  std::mutex mu;  // guards everything below
  bool failWrites = false;
  std::vector<std::string> devices;
  std::vector<api::AccessType> accesses;
  std::shared_ptr<DeadlineConn> last;
  base::ConnPtr lastFar;
};

// Streams for transfers: the request header goes first, under a write
// deadline that is cleared before the stream is handed over; a stream whose
// header cannot be written is closed and not handed over.
TEST(RsyncTransport, HeaderFirstNoDeadlineLeftFailedStreamClosed) {
  LogCapture::Install();
  const std::string dir = dt::TempDir("rsyncapp-transport");
  tests::testdevice::PathResolverDouble resolver{dir};
  auto transport = std::make_shared<StreamTransport>();
  auto o = e2e::LocalOptions(dir, &resolver, "PC1", api::DeviceType::DeviceTypeUser);
  o.new_transport = [transport](api::TransportApp&) -> std::shared_ptr<api::Transport> { return transport; };
  auto made = NewAppBase(std::move(o));
  ASSERT_TRUE(made) << made.error().Text();
  std::unique_ptr<AppBase> app = std::move(*made);
  ASSERT_EQ(app->GetTransport(), transport.get());
  easyrsync::rsyncTransport t(*app, nullptr);
  EXPECT_EQ(t.GetRelayFactory(), nullptr);

  for (bool big : {false, true}) {
    auto s = t.OpenStream(base::Background(), "u-1", "NAS1", api::DeviceType::DeviceTypeShare, 0, big);
    ASSERT_TRUE(s) << s.error().Text();
    std::lock_guard g(transport->mu);
    EXPECT_EQ(transport->devices.back(), "NAS1");
    EXPECT_EQ(transport->accesses.back(), 511u);
    msg::Message m;
    ASSERT_TRUE(conn::UnpackConnMessage(*transport->lastFar, m));
    EXPECT_EQ(m.Path, "/rsync/request");
    EXPECT_EQ(m.Action, "POST");
    EXPECT_EQ(m.Version, "1.7.5");
    EXPECT_EQ(m.FromUser, "u-1");
    std::lock_guard d(transport->last->mu);
    ASSERT_EQ(transport->last->deadlines.size(), 2u);
    EXPECT_NE(transport->last->deadlines[0], base::TimePoint{}) << "the header went without a deadline";
    EXPECT_EQ(transport->last->deadlines[1], base::TimePoint{}) << "the stream kept a write deadline";
    EXPECT_FALSE(transport->last->closed);
    (void)transport->lastFar->Close();
  }

  {
    std::lock_guard g(transport->mu);
    transport->failWrites = true;
  }
  auto s = t.OpenStream(base::Background(), "u-1", "NAS1", api::DeviceType::DeviceTypeShare, 0, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "write: broken pipe");
  std::lock_guard g(transport->mu);
  EXPECT_TRUE(transport->last->closed) << "a stream whose header failed stayed open";
  (void)app->Close();
  stdfs::remove_all(dir);
}

TEST(RsyncApp, InsideRootsFollowsLinks) {
  auto dir = dt::TempDir("rsyncapp-roots");
  Put(dir + "/root/a.txt", "a");
  Put(dir + "/other/b.txt", "b");
  stdfs::create_symlink(dir + "/other", dir + "/root/link");
  stdfs::create_symlink("/etc", dir + "/root/etc");
  std::vector<std::string> roots = {dir + "/root"};
  EXPECT_TRUE(insideRoots(dir + "/root/a.txt", roots));
  EXPECT_FALSE(insideRoots(dir + "/root/link/b.txt", roots));
  EXPECT_FALSE(insideRoots(dir + "/root/etc/hostname", roots));
  EXPECT_FALSE(insideRoots(dir + "/rootx", roots));
  EXPECT_FALSE(insideRoots(dir + "/root/missing", roots));
  roots.push_back(dir + "/other");
  EXPECT_TRUE(insideRoots(dir + "/root/link/b.txt", roots));
  stdfs::remove_all(dir);
}

}  // namespace rsyncapp_t
}  // namespace quillora::app

namespace quillora::app {
namespace rsyncapp_t {

// A search root whose builds the test drives through their progress record.
class StandInRoot final : public api::SearchRoot {
 public:
  void AddUserRoot(std::string_view, std::string_view) override {}
  base::Status Close() override { return base::Ok(); }
  std::string DataDir() override { return ""; }
  api::IconStatMap IconStats() override { return {}; }
  void IndexFs(api::IndexProgress p) override {
    std::lock_guard g(mu);
    progress = std::move(p);
    started.Close();
  }
  void IndexRefresh() override {}
  void RemoveUserRoot(std::string_view, std::string_view) override {}
  base::Result<api::SearchPage> Search(std::string_view, std::string_view, std::string_view, std::string_view,
                                       std::string_view, int64_t) override {
    return base::Fail("unused");
  }
  base::Result<api::SearchPage> SearchFileType(std::string_view, std::string_view, int64_t) override {
    return base::Fail("unused");
  }
  sdkbase::models::RootSearchStatus SearchStatus() override { return {}; }

  std::mutex mu;
  api::IndexProgress progress;  // guarded by mu
  base::StopSignal started;
};

struct IndexFixture {
  std::string dir = dt::TempDir("rsyncapp-index");
  tests::testdevice::PathResolverDouble resolver{dir};
  base::ManualClock clock;
  std::unique_ptr<AppBase> app;
  IndexFixture() {
    auto o = e2e::LocalOptions(dir, &resolver, "NAS1", api::DeviceType::DeviceTypeShare);
    o.clock = &clock;
    auto a = NewAppBase(std::move(o));
    EXPECT_TRUE(a) << (a ? "" : a.error().Text());
    if (a) app = std::move(*a);
  }
  ~IndexFixture() {
    if (app) (void)app->Close();
    stdfs::remove_all(dir);
  }
  // Starts an index run and waits for its build to start.
  std::shared_ptr<StandInRoot> Start(const std::string& root) {
    auto s = std::make_shared<StandInRoot>();
    EXPECT_TRUE(app->IndexFsJob(base::Background(), root, "label", s));
    EXPECT_TRUE(s->started.WaitFor(kBound)) << "the build never started";
    return s;
  }
  easyrsync::JobError Ended(const std::string& root) {
    std::optional<msg::TaskInfo> got;
    std::vector<msg::TaskInfo> seen;
    WaitUntil([&] {
      for (auto& t : app->TaskRing().Take().TaskList) seen.push_back(std::move(t));
      for (const auto& t : seen) {
        if (t.Key == "rsync:/NAS1/" + root) got = t;
      }
      return got.has_value();
    });
    EXPECT_TRUE(got) << "the index job never closed";
    if (!got || got->Err.empty()) return std::nullopt;
    return base::Error(got->Err);
  }
};

TEST(RsyncAppIndex, CountsErrorsClosedChannelAndCancel) {
  LogCapture::Install();
  IndexFixture f;
  ASSERT_TRUE(f.app);
  auto mgr = f.app->RsyncManager();

  // Counts show as the job's dirTransfer; an error value ends the job.
  auto s = f.Start("r1");
  s->progress.TotalCount->Send(7);
  EXPECT_TRUE(WaitUntil([&] {
    auto j = mgr->GetJobByKey("rsync:/NAS1/r1");
    return j && j->DirTransfer == 7;
  }));
  s->progress.ErrorCh->Send(base::Error("index broke"));
  auto e = f.Ended("r1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "index broke");

  // The error channel closed without a value: 10 s on the clock, success.
  s = f.Start("r2");
  const size_t armed = f.clock.Pending();
  s->progress.ErrorCh->Close();
  ASSERT_TRUE(WaitUntil([&] { return f.clock.Pending() > armed; })) << "the job never began its wait";
  EXPECT_TRUE(mgr->GetJobByKey("rsync:/NAS1/r2")) << "the job ended before its 10 s";
  f.clock.Advance(std::chrono::seconds(9));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(mgr->GetJobByKey("rsync:/NAS1/r2")) << "the job ended before its 10 s";
  f.clock.Advance(std::chrono::seconds(2));
  EXPECT_FALSE(f.Ended("r2"));

  // Cancel through the instance.
  s = f.Start("r3");
  ASSERT_TRUE(f.app->CancelRsyncJob("rsync:/NAS1/r3", false));
  e = f.Ended("r3");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "context canceled");
}


// Copies whose source and target lie on one drive: the drive's own copy
// serves a file as one job, a link is made again without a job, a folder
// never goes into itself, and no path leaves the folder of its root.
class MemDrive final : public api::UserVirtualDevice {
 public:
  MemDrive(std::string id, std::shared_ptr<netfs::NetFileSystem> fs) : id_(std::move(id)), fs_(std::move(fs)) {}
  base::Status Close() override { return base::Ok(); }
  std::string DeviceId() override { return id_; }
  api::FileExplorer* FileExplorer() override { return nullptr; }
  api::HttpHandler FileRouter() override { return nullptr; }
  std::shared_ptr<netfs::NetFileSystem> NetFileSystem() override { return fs_; }
  std::string RelativeDeviceId() override { return "NAS1"; }
  std::string ToAbs(const std::vector<std::string>&) override { return ""; }
  msg::UserDevice UserDevice() override { return {}; }
  std::string VirtualName() override { return ""; }

 private:
  std::string id_;
  std::shared_ptr<netfs::NetFileSystem> fs_;
};

TEST(RsyncAppDrive, OneDriveCopiesItselfRecreatesLinksAndKeepsFoldersOutOfThemselves) {
  LogCapture::Install();
  const std::string dir = dt::TempDir("rsyncapp-drive");
  tests::testdevice::PathResolverDouble resolver{dir};
  auto made = NewAppBase(e2e::LocalOptions(dir, &resolver, "NAS1", api::DeviceType::DeviceTypeShare));
  ASSERT_TRUE(made) << made.error().Text();
  std::unique_ptr<AppBase> app = std::move(*made);
  auto drive = tests::memnetfs::MemNetFs::New({.serverCopy = true});
  const std::string id = "VIRTUAL_MEMT_NAS1_1";
  RegisterVirtualCreator("MEMT", {.create = [id, drive](const base::ContextPtr&, api::App&, std::string_view,
                                                        std::string_view, std::string_view, const msg::UserDevice&)
                                      -> base::Result<api::UserVirtualDevicePtr> {
                                    return api::UserVirtualDevicePtr(std::make_shared<MemDrive>(id, drive));
                                  }});
  struct cleanup {
    std::unique_ptr<AppBase>& app;
    std::string dir;
    ~cleanup() {
      (void)app->Close();
      ResetVirtualCreators();
      stdfs::remove_all(dir);
    }
  } cleanup{app, dir};
  drive->PutFile("r/a/f.txt", "file");
  drive->PutFile("r/a/sub/g.txt", "gee");
  drive->PutFile("other/secret.txt", "secret");
  drive->PutLink("r/ln", "a/f.txt");
  // The target's record as a forwarding device names it (no cloud here).
  msg::UserDevice target;
  target.DeviceId = id;
  auto ctx = base::WithValue(base::Background(), std::string(kTargetDeviceKey), msg::EncodeTargetDevice(target));
  auto rsync = [&](std::vector<std::string> sources, const std::string& to, bool wait = false) {
    for (auto& s : sources) s = "/" + id + s;
    return app->Rsync(ctx, sources, "/" + id + to, "", "copy", "u1", wait);
  };

  // A file: one job, done by the drive itself.
  auto k = rsync({"/r/a/f.txt"}, "/r/copied");
  ASSERT_TRUE(k) << k.error().Text();
  ASSERT_EQ(k->size(), 1u);
  EXPECT_EQ((*k)[0].DeviceID, "NAS1");
  EXPECT_EQ((*k)[0].JobKey, "rsync:/" + id + "/r/copied/f.txt");
  EXPECT_TRUE(WaitUntil([&] { return drive->Content("r/copied/f.txt") == "file"; })) << "the copy never arrived";
  EXPECT_EQ(drive->Calls("copy"), 1);
  EXPECT_EQ(drive->Calls("upload"), 0) << "the bytes went through this device";

  // A link: made again at once, no job (an empty entry).
  k = rsync({"/r/ln"}, "/r/links");
  ASSERT_TRUE(k) << k.error().Text();
  ASSERT_EQ(k->size(), 1u);
  EXPECT_TRUE((*k)[0].JobKey.empty());
  auto paths = drive->Paths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "r/links/ln@"), paths.end());
  EXPECT_EQ(drive->Calls("copy"), 1);

  // A folder into its own subfolder is refused; into a sibling it goes.
  for (std::string to : {"/r/a", "/r/a/sub", "/r/a/sub/deeper"}) {
    k = rsync({"/r/a"}, to);
    ASSERT_FALSE(k) << to;
    EXPECT_EQ(k.error().Text(), "cannot copy parent dir to sub dir") << to;
  }
  k = rsync({"/r/a"}, "/r/ab");
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_TRUE(WaitUntil([&] { return drive->Content("r/ab/a/sub/g.txt") == "gee"; })) << "the folder never arrived";

  // A waiting caller hears of no keys on this road either.
  k = rsync({"/r/a/f.txt"}, "/r/waited", true);
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_TRUE(k->empty());

  // ".." stays below the root on either side; a root that names no folder
  // is refused.
  k = rsync({"/r/../other/secret.txt"}, "/r/leak");
  EXPECT_FALSE(k) << "a source outside its root was read";
  k = rsync({"/../other/secret.txt"}, "/r/leak");
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Text(), "path not allowed");
  k = rsync({"/r/a/f.txt"}, "/r/../../other");
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_TRUE(WaitUntil([&] { return drive->Content("r/other/f.txt") == "file"; }));
  EXPECT_FALSE(drive->Exists("other/f.txt")) << "a target left its root";
  EXPECT_FALSE(drive->Exists("r/leak")) << "something was copied from outside the root";
}

// The same on an SFTP drive against an sshd the test starts: the server
// copies the file itself (one job), a link is made again on the server
// without a job, and a folder never goes into itself.
TEST(RsyncAppDrive, SftpDriveCopiesItselfRecreatesLinksAndKeepsFoldersOutOfThemselves) {
  LogCapture::Install();
  std::string why;
  auto sshd = sftp::testing::TestSshd::Start(&why);
  if (!sshd) GTEST_SKIP() << "sshd not available: " << why;
  auto drive = sftp::SftpNetFileSystem::New(sshd->home, "abs", "dev", sshd->addr,
                                            sftp::Config{sshd->user, sshd->password, sshd->fingerprint},
                                            std::make_shared<tests::memnetfs::StraightTransport>());
  ASSERT_TRUE(drive->NetFileFeature()->ServerFileCopyFn) << "the server's copy tool was not found";
  const std::string dir = dt::TempDir("rsyncapp-sftp");
  tests::testdevice::PathResolverDouble resolver{dir};
  auto made = NewAppBase(e2e::LocalOptions(dir, &resolver, "NAS1", api::DeviceType::DeviceTypeShare));
  ASSERT_TRUE(made) << made.error().Text();
  std::unique_ptr<AppBase> app = std::move(*made);
  const std::string id = "VIRTUAL_SFTPT_NAS1_1";
  RegisterVirtualCreator("SFTPT", {.create = [id, drive](const base::ContextPtr&, api::App&, std::string_view,
                                                         std::string_view, std::string_view, const msg::UserDevice&)
                                       -> base::Result<api::UserVirtualDevicePtr> {
                                     return api::UserVirtualDevicePtr(std::make_shared<MemDrive>(id, drive));
                                   }});
  struct cleanup {
    std::unique_ptr<AppBase>& app;
    std::shared_ptr<sftp::SftpNetFileSystem> drive;
    std::string dir;
    ~cleanup() {
      (void)app->Close();
      ResetVirtualCreators();
      (void)drive->Close();
      stdfs::remove_all(dir);
    }
  } cleanup{app, drive, dir};
  sshd->Put("r/a/f.txt", "file");
  sshd->Put("r/a/sub/g.txt", "gee");
  stdfs::create_symlink("a/f.txt", sshd->Path("r/ln"));
  // The folders copied into exist, as a folder picked to copy into does.
  for (const char* d : {"r/copied", "r/links", "r/ab"}) stdfs::create_directories(sshd->Path(d));
  sshd->ChownTree();
  msg::UserDevice target;
  target.DeviceId = id;
  auto ctx = base::WithValue(base::Background(), std::string(kTargetDeviceKey), msg::EncodeTargetDevice(target));
  auto rsync = [&](const std::string& from, const std::string& to) {
    return app->Rsync(ctx, {"/" + id + "/abs" + from}, "/" + id + "/abs" + to, "", "copy", "u1", false);
  };
  std::vector<msg::TaskInfo> seen;
  auto jobs = [&](const std::string& key) {
    for (auto& t : app->TaskRing().Take().TaskList) {
      EXPECT_EQ(t.Err, "") << t.Key;
      seen.push_back(std::move(t));
    }
    return std::count_if(seen.begin(), seen.end(), [&](const msg::TaskInfo& t) { return t.Key == key; });
  };

  auto k = rsync("/r/a/f.txt", "/r/copied");
  ASSERT_TRUE(k) << k.error().Text();
  ASSERT_EQ(k->size(), 1u);
  EXPECT_EQ((*k)[0].DeviceID, "NAS1");
  const std::string key = "rsync:/" + id + "/abs/r/copied/f.txt";
  EXPECT_EQ((*k)[0].JobKey, key);
  EXPECT_TRUE(WaitUntil([&] { return jobs(key) >= 1; })) << "the copy job never closed";
  EXPECT_EQ(sshd->Get("r/copied/f.txt"), "file");
  EXPECT_EQ(jobs(key), 1);

  // A link: made again on the server at once; an empty entry, no job.
  k = rsync("/r/ln", "/r/links");
  ASSERT_TRUE(k) << k.error().Text();
  ASSERT_EQ(k->size(), 1u);
  EXPECT_TRUE((*k)[0].JobKey.empty());
  std::error_code ec;
  EXPECT_TRUE(stdfs::is_symlink(sshd->Path("r/links/ln"), ec)) << "the link was not made again";
  EXPECT_EQ(stdfs::read_symlink(sshd->Path("r/links/ln"), ec), "a/f.txt");
  EXPECT_EQ(jobs("rsync:/" + id + "/abs/r/links/ln"), 0);

  for (std::string to : {"/r/a", "/r/a/sub"}) {
    k = rsync("/r/a", to);
    ASSERT_FALSE(k) << to;
    EXPECT_EQ(k.error().Text(), "cannot copy parent dir to sub dir") << to;
  }
  EXPECT_FALSE(stdfs::exists(sshd->Path("r/a/sub/a")));
  k = rsync("/r/a", "/r/ab");
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_TRUE(WaitUntil([&] { return sshd->Get("r/ab/a/sub/g.txt") == "gee"; })) << "the folder never arrived";
}

TEST(RsyncAppDrive, DrivePathsStayBelowTheirRoot) {
  struct Case {
    std::string root, rest;
    std::optional<std::string> want;
  } cases[] = {
      {"r", "", "/r"},
      {"r", "/", "/r"},
      {"r", "/a/b", "/r/a/b"},
      {"r", "/../x", "/r/x"},
      {"r", "/a/../../../x", "/r/x"},
      {"r", "../x", "/r/x"},
      {"/", "/a", "/a"},
      {"/", "/../a", "/a"},
      {"..", "/x", std::nullopt},
      {".", "/x", std::nullopt},
      {"", "/x", std::nullopt},
      {"a\\..", "/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(drivePath(c.root, c.rest), c.want) << c.root << " " << c.rest;
}

}  // namespace rsyncapp_t
}  // namespace quillora::app
