// Helpers of the user service's tests: a fake cloud with two users, a test
// device with a device-service double whose file cache writes real files
// (with a wide mode, as a careless cache would), the tunnel client pointed
// at the cloud, and a manual clock for session expiry and tunnel retries.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/api/errors.h"
#include "app/tunnelclient.h"
#include "device/testing_util_test.h"
#include "lib/base/clock.h"
#include "sdkbase/errscope/errscope.h"
#include "sdkbase/message/reply.h"
#include "sdkbase/message/rootnames.h"
#include "sdkbase/message/target.h"
#include "tests/testdevice/cachedouble.h"
#include "tests/testdevice/explorerdouble.h"
#include "tests/testdevice/serverpeerdouble.h"
#include "user/errors.h"
#include "user/service_impl.h"

namespace quillora::user::testing {

using namespace std::chrono_literals;
using namespace device::testing;
namespace td = tests::testdevice;

inline const std::string kUserA = "uuid-a";
inline const std::string kUserB = "uuid-b";
inline const std::string kSidA = "sid-a";
inline const std::string kSidB = "sid-b";
inline const std::string kPC = "PC000001";
inline const std::string kNAS = "NAS00001";

// User A (uid 1) owns a storage kNAS and another computer "PC2"; user B
// (uid 2) has no devices. Both have one live session.
inline json UsersSeed() {
  return {{"users",
           {{{"uid", 1},
             {"uuid", kUserA},
             {"phone", "100"},
             {"password", "pw-a"},
             {"email", "a@example.com"},
             {"wechat", "wx-a"},
             {"nickName", "Alice"},
             {"sessions", {kSidA}}},
            {{"uid", 2}, {"uuid", kUserB}, {"phone", "200"}, {"password", "pw-b"}, {"sessions", {kSidB}}}}},
          {"devices",
           {{{"deviceId", kNAS},
             {"deviceType", 0},
             {"serial", "SN1"},
             {"owner", 1},
             {"users", {1}},
             {"id", 11},
             {"feature", {{"smb", true}, {"sftp", false}, {"webdav", true}}}},
            {{"deviceId", "PC2"}, {"deviceType", 1}, {"owner", 1}, {"users", {1}}, {"id", 12}}}}};
}

// A written file of DirCache.
class DiskFile final : public api::WritableFile {
 public:
  DiskFile(std::string tmp, std::string final_path) : tmp_(std::move(tmp)), final_(std::move(final_path)) {
    out_.open(tmp_, std::ios::binary | std::ios::trunc);
  }
  base::Result<size_t> Read(std::span<char>) override { return base::Fail(base::ErrNotSupported()); }
  base::Result<int64_t> Seek(int64_t, base::Whence) override { return base::Fail(base::ErrNotSupported()); }
  base::Result<std::vector<api::FileInfoPtr>> Readdir(int) override { return base::Fail(base::ErrNotSupported()); }
  base::Result<api::FileInfoPtr> Stat() override { return base::Fail(base::ErrNotSupported()); }
  base::Result<size_t> Write(std::string_view data) override {
    out_.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out_) return base::Fail("write failed");
    return data.size();
  }
  base::Status Close() override {
    out_.close();
    // Readable by all, as a cache that does not care would leave it.
    ::chmod(tmp_.c_str(), 0644);
    std::error_code ec;
    std::filesystem::rename(tmp_, final_, ec);
    if (ec) return base::Fail(ec.message());
    return base::Ok();
  }
  void Discard() override {
    out_.close();
    std::filesystem::remove(tmp_);
  }

 private:
  std::string tmp_, final_;
  std::ofstream out_;
};

// A file read back from DirCache.
class ReadFile final : public api::HttpFile {
 public:
  explicit ReadFile(std::string data) : r_(std::move(data)) {}
  base::Result<size_t> Read(std::span<char> b) override { return r_.Read(b); }
  base::Result<int64_t> Seek(int64_t o, base::Whence w) override { return r_.Seek(o, w); }
  base::Status Close() override { return base::Ok(); }
  base::Result<std::vector<api::FileInfoPtr>> Readdir(int) override { return base::Fail(base::ErrNotSupported()); }
  base::Result<api::FileInfoPtr> Stat() override { return base::Fail(base::ErrNotSupported()); }

 private:
  base::StringReader r_;
};

// A file cache over a folder; files are made with mode 0644.
class DirCache final : public td::CacheDouble {
 public:
  explicit DirCache(std::string d) : td::CacheDouble(std::move(d)) {
    OnSet = [this](std::string_view key) -> base::Result<api::WritableFilePtr> {
      std::string p = Path(key);
      std::filesystem::create_directories(std::filesystem::path(p).parent_path());
      return std::make_unique<DiskFile>(p + ".tmp", p);
    };
    OnGet = [this](std::string_view key) -> base::Result<api::HttpFilePtr> {
      std::ifstream in(Path(key), std::ios::binary);
      if (!in) return base::Fail(base::ErrNotExist());
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return std::make_unique<ReadFile>(std::move(data));
    };
    OnGetForPath = [this](std::string_view key) -> base::Result<std::string> {
      std::string p = Path(key);
      if (!std::filesystem::exists(p)) return base::Fail(base::ErrNotExist());
      return p;
    };
  }
  std::string Path(std::string_view key) const { return dir + "/" + std::string(key); }
};

// A remote explorer that records whether it was closed.
class RemoteDouble final : public api::UserVirtualDevice {
 public:
  explicit RemoteDouble(msg::UserDevice d) : d_(std::move(d)) {}
  std::atomic<int> closed{0};
  std::shared_ptr<td::FileExplorerDouble> explorer = std::make_shared<td::FileExplorerDouble>();

  base::Status Close() override {
    ++closed;
    return base::Ok();
  }
  std::string DeviceId() override { return d_.DeviceId; }
  api::FileExplorer* FileExplorer() override { return explorer.get(); }
  api::HttpHandler FileRouter() override { return nullptr; }
  std::shared_ptr<netfs::NetFileSystem> NetFileSystem() override { return nullptr; }
  std::string RelativeDeviceId() override { return d_.RelativeDeviceId; }
  std::string ToAbs(const std::vector<std::string>&) override { return ""; }
  msg::UserDevice UserDevice() override { return d_; }
  std::string VirtualName() override { return d_.DeviceName; }

 private:
  msg::UserDevice d_;
};

struct EnvOptions {
  std::string device_id = kPC;
  api::DeviceType type = api::DeviceType::DeviceTypeUser;
  std::string serial;
  bool tunnel = true;
  json seed = UsersSeed();
};

// The manual clock as the service sees it, counting the pauses between
// tunnel lookups it is asked for (the session cache arms timers of its own
// on the same clock).
class CountingClock final : public base::Clock {
 public:
  explicit CountingClock(base::ManualClock& m) : m_(m) {}
  base::TimePoint Now() const override { return m_.Now(); }
  std::unique_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    // Counted once the timer is armed: a test that advances the clock as
    // soon as it sees the count must fire this timer, not step past it.
    auto timer = m_.AfterFunc(d, std::move(fn));
    if (d == kTunnelRetryWait) ++pauses;
    return timer;
  }
  std::atomic<int> pauses{0};

 private:
  base::ManualClock& m_;
};

// The service under test and everything around it.
struct Env {
  std::unique_ptr<fc::FakeCloud> cloud;
  std::unique_ptr<td::TestDevice> app;
  td::DeviceServiceDouble ds;
  std::string dir;
  std::shared_ptr<DirCache> cache;
  base::ManualClock clock;
  CountingClock counting{clock};
  std::shared_ptr<app::TunnelClient> tunnel;
  std::string channel;
  std::unique_ptr<api::UserService> svc;

  std::mutex mu;
  std::map<std::string, std::shared_ptr<RemoteDouble>> remotes;  // by session key + device; guarded by mu

  ~Env() {
    if (svc) (void)svc->Close();
    if (app) (void)app->Close();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  userService& impl() { return static_cast<userService&>(*svc); }
  // Sets or removes the tunnel API.
  void SetTunnel(bool on) { app->SetTunnelApi(on ? tunnel : nullptr); }
  std::shared_ptr<RemoteDouble> Remote(const std::string& key, const std::string& id) {
    std::lock_guard lk(mu);
    auto it = remotes.find(key + "/" + id);
    return it == remotes.end() ? nullptr : it->second;
  }
  // The cloud's "api" records of path, in order.
  std::vector<json> Requests(const std::string& path) {
    std::vector<json> out;
    auto r = cloud->Records("api");
    if (r) {
      for (const auto& rec : *r) {
        if (rec["path"] == path) out.push_back(rec);
      }
    }
    return out;
  }
};

inline std::unique_ptr<Env> NewEnv(EnvOptions o = {}) {
  msg::SetDefaultLangIfEmpty("en");
  auto e = std::make_unique<Env>();
  e->cloud = StartCloud(o.seed);
  if (!e->cloud) return nullptr;
  auto a = td::TestDevice::New({.device_id = o.device_id, .device_type = o.type});
  EXPECT_TRUE(a) << (a ? "" : a.error().Text());
  if (!a) return nullptr;
  e->app = std::move(*a);
  e->app->serial = o.serial;
  e->app->StaticInfo().InitialName = "My Mac";
  e->app->ChannelRecord().Channel = "official-pc";
  e->dir = TempDir("usersvc");
  e->cache = std::make_shared<DirCache>(e->dir + "/cache");
  e->ds.device_id = o.device_id;
  e->ds.OnGetCache = [c = e->cache](std::string_view) { return c; };
  e->app->SetDeviceService(&e->ds);
  Env* env = e.get();
  e->app->hooks.CreateRemoteExplorer = [env](std::string_view key, std::string_view, std::string_view,
                                             const msg::UserDevice& d) -> api::UserVirtualDevicePtr {
    auto r = std::make_shared<RemoteDouble>(d);
    std::lock_guard lk(env->mu);
    env->remotes[std::string(key) + "/" + d.DeviceId] = r;
    return r;
  };
  e->channel = msg::EncodeProductChannel(e->app->ChannelRecord());
  e->tunnel = std::make_shared<app::TunnelClient>(
      app::TunnelClientOptions{.base = e->cloud->Addrs().ApiUrl(), .channel = e->channel});
  if (o.tunnel) e->app->SetTunnelApi(e->tunnel);
  e->svc = NewService(*e->app, {.clock = &e->counting});
  e->app->SetUserService(e->svc.get());
  return e;
}

// Runs f on a task; the caller moves the manual clock while it waits.
template <typename F>
auto Async(F f) {
  return std::async(std::launch::async, std::move(f));
}

// Moves the clock on in steps of the tunnel's pause until the call that
// waits on it is done; false when it is not done within the bound.
template <typename T>
bool DriveUntilReady(base::ManualClock& clock, std::future<T>& f) {
  auto end = std::chrono::steady_clock::now() + kBound;
  while (f.wait_for(5ms) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > end) return false;
    clock.Advance(kTunnelRetryWait);
  }
  return true;
}

inline const sdkbase::errscope::ScopeErr* Scope(const base::Error& e) { return sdkbase::errscope::FindScopeErr(e); }

}  // namespace quillora::user::testing
