// Doubles of what the users' instances are built from (explorer, caches,
// indexes, mirror client), and a local device: a test device with the real
// device service over the real path resolver of its role, in a temporary
// folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/pathresolver/pathresolver.h"
#include "device/factories.h"
#include "device/service.h"
#include "device/service_impl.h"
#include "device/testing_util_test.h"
#include "lib/base/clock.h"
#include "sdkbase/message/reply.h"
#include "tests/testdevice/cachedouble.h"
#include "tests/testdevice/explorerdouble.h"
#include "tests/testdevice/searchdouble.h"

namespace quillora::device::testing {

namespace pr = cmd::pathresolver;

// A file explorer that also offers first video frames.
class VideoExplorerDouble : public td::FileExplorerDouble, public api::VideoFrame {
 public:
  // Records the call before failing, so a test can see that a frame was asked for although none is
  // ever produced.
  base::Result<api::VideoFrameFile> GetVideoFrame(std::string_view path, std::string_view format) override {
    Rec("GetVideoFrame", path, format);
    return base::Fail(api::ErrNotSupported());
  }
};

// The explorer of one user as the factory made it.
class UserExplorerDouble final : public UserExplorer {
 public:
  // The parameters share their names with the members and are moved from by the time the body
  // runs, so the body must go through this->. A plain ex there would be the emptied parameter. The
  // explorer passed in must not be null, as its roots are set at once.
  UserExplorerDouble(std::string token, api::RootMap roots, bool recycle, std::shared_ptr<td::FileExplorerDouble> ex)
      : token(std::move(token)), roots(std::move(roots)), recycle(recycle), ex(std::move(ex)) {
    this->ex->roots = this->roots;
  }
  const std::string token;
  const api::RootMap roots;
  const bool recycle;
  // The const fixes the pointer, not the double behind it: SetActionDB still writes into that
  // double.
  const std::shared_ptr<td::FileExplorerDouble> ex;

  // Hands out a copy taken under the lock, so a test can walk it while the service sets further
  // searchers.
  std::map<std::string, api::SearchRootPtr> Searchers() {
    std::lock_guard lk(mu_);
    return searchers_;
  }
  std::shared_ptr<api::ImageCache> ImageCache() {
    std::lock_guard lk(mu_);
    return image_cache_;
  }

  api::FileExplorerPtr Explorer() override { return ex; }
  api::UserVirtualDevicePtr LocalDevice() override { return nullptr; }
  api::HttpHandler FileRouter() override { return {}; }
  api::HttpHandler WebDavRouter() override { return {}; }
  std::shared_ptr<netfs::NetFileSystem> LocalNetfs() override { return nullptr; }
  api::RootMap RootPaths() override { return roots; }
  // A later call for the same root replaces the searcher. A null one stays in the map as an entry,
  // which tells a cleared root from one that was never set.
  void SetSearcher(const std::string& root_name, api::SearchRootPtr s) override {
    std::lock_guard lk(mu_);
    searchers_[root_name] = std::move(s);
  }
  void SetActionDB(std::shared_ptr<actionlvdb::UserActionDB> db) override { ex->action_db = std::move(db); }
  void SetImageCache(std::shared_ptr<api::ImageCache> c) override {
    std::lock_guard lk(mu_);
    image_cache_ = std::move(c);
  }

 private:
  std::mutex mu_;
  std::map<std::string, api::SearchRootPtr> searchers_;  // guarded by mu_
  std::shared_ptr<api::ImageCache> image_cache_;         // guarded by mu_
};

// What the factories made, in order.
struct Made {
  std::mutex mu;
  std::vector<std::shared_ptr<UserExplorerDouble>> explorers;
  // A folder opened twice keeps only its latest index here, while indexes_opened counts both
  // openings.
  std::map<std::string, std::shared_ptr<td::SearchRootDouble>> indexes;  // by index folder
  int indexes_opened = 0;
  std::vector<std::shared_ptr<td::CacheDouble>> disk_caches, level_caches;
  std::vector<std::shared_ptr<td::HttpCacheDouble>> http_caches, none_caches;
  // Runs inside the index factory before the index is made (a test blocks
  // it, or fails it with an error).
  std::function<base::Status(std::string_view index_dir)> on_index;

  std::vector<std::shared_ptr<UserExplorerDouble>> Explorers() {
    std::lock_guard lk(mu);
    return explorers;
  }
  // Walks from the newest entry back, so a user whose explorer was rebuilt gets the current one:
  // with tokens a, b, a the third entry answers for a. Null when the token has none.
  std::shared_ptr<UserExplorerDouble> LastExplorer(std::string_view token) {
    std::lock_guard lk(mu);
    for (auto it = explorers.rbegin(); it != explorers.rend(); ++it) {
      if ((*it)->token == token) return *it;
    }
    return nullptr;
  }
  // Each comparison adds 0 or 1, so a, b, a gives 2 for a. A test can tell a rebuilt explorer from
  // a reused one by this count.
  size_t ExplorersOf(std::string_view token) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& e : explorers) n += e->token == token;
    return n;
  }
  // Uses find because operator[] would insert a null index for a folder that was never opened.
  std::shared_ptr<td::SearchRootDouble> Index(const std::string& dir) {
    std::lock_guard lk(mu);
    auto it = indexes.find(dir);
    return it == indexes.end() ? nullptr : it->second;
  }
};

// The lambdas that record hold made by shared pointer, so the record lives as long as any copy of
// the factories. What they record is the very object they return, and a test can inspect what the
// service is using.
inline Factories DoubleFactories(const std::shared_ptr<Made>& made) {
  Factories f;
  f.explorer = [made](std::string_view token, const api::RootMap& roots, bool recycle, api::App&) {
    auto e = std::make_shared<UserExplorerDouble>(std::string(token), roots, recycle,
                                                  std::make_shared<VideoExplorerDouble>());
    std::lock_guard lk(made->mu);
    made->explorers.push_back(e);
    return e;
  };
  f.disk_cache = [made](const std::string& dir) {
    auto c = std::make_shared<td::CacheDouble>(dir);
    std::lock_guard lk(made->mu);
    made->disk_caches.push_back(c);
    return c;
  };
  f.level_cache = [made](const std::string& dir) {
    auto c = std::make_shared<td::CacheDouble>(dir);
    std::lock_guard lk(made->mu);
    made->level_caches.push_back(c);
    return c;
  };
  f.http_cache = [made](std::shared_ptr<api::Cache>) {
    auto c = std::make_shared<td::HttpCacheDouble>();
    std::lock_guard lk(made->mu);
    made->http_caches.push_back(c);
    return c;
  };
  f.http_none_cache = [made](std::shared_ptr<api::HttpCache>) {
    auto c = std::make_shared<td::HttpCacheDouble>();
    std::lock_guard lk(made->mu);
    made->none_caches.push_back(c);
    return c;
  };
  // Not recorded in Made; a test finds the image cache through the user's explorer double once
  // SetImageCache has been called.
  f.image_cache = [](const std::string&, const std::string&, std::shared_ptr<api::Cache>, bool, bool) {
    return std::make_shared<td::ImageCacheDouble>();
  };
  // The return type is spelled out because the error and the index are returned as different
  // types, which a lambda cannot deduce.
  f.root_index = [made](const base::ContextPtr&, std::string_view, std::string_view, std::string_view index_dir,
                        events::Logger&, const api::GetAllFilesFn&) -> base::Result<api::SearchRootPtr> {
    // Called without holding mu, so a hook that blocks does not stall the other factories or the
    // accessors. When it fails, no index is recorded or counted.
    if (made->on_index) {
      if (auto s = made->on_index(index_dir); !s) return base::Fail(s.error());
    }
    auto s = std::make_shared<td::SearchRootDouble>(std::string(index_dir));
    std::lock_guard lk(made->mu);
    made->indexes[std::string(index_dir)] = s;
    ++made->indexes_opened;
    return s;
  };
  return f;
}

// A device of one role with the real service over the real resolver of
// that role: client folders root/, cache/ and home/; storage folders
// data/ and cache/ with the administrator "admin".
struct Local {
  std::string dir;
  std::unique_ptr<td::TestDevice> app;
  std::unique_ptr<api::AppPathResolver> resolver;
  std::shared_ptr<Made> made = std::make_shared<Made>();
  std::shared_ptr<api::DeviceService> service;
  base::ManualClock clock;

  // The service is closed before the app it was built on, and the folder goes last. The checks
  // matter because NewLocal can give up halfway: if the test device fails, only dir is set and
  // only the folder is removed.
  ~Local() {
    if (service) (void)service->Close();
    if (app) (void)app->Close();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  // Usable only once NewLocal has made the service; a setup hook runs earlier and must not call
  // it.
  deviceService& svc() { return *dynamic_cast<deviceService*>(service.get()); }
  std::string P(std::string_view rel) const { return dir + "/" + std::string(rel); }
};

struct LocalOptions {
  api::DeviceType type = api::DeviceType::DeviceTypeShare;
  // Runs before the service is made.
  std::function<void(Local&, ServiceOptions&)> setup;
};

// Returns null when the folder or the test device cannot be made, so the caller must check the
// result before using it.
inline std::unique_ptr<Local> NewLocal(LocalOptions o = {}) {
  sdkbase::message::SetDefaultLangIfEmpty("en");
  auto l = std::make_unique<Local>();
  l->dir = TempDir("devusers");
  if (l->dir.empty()) return nullptr;
  // Only DeviceTypeUser gets the client layout; every other type, the default included, takes the
  // storage branch.
  bool client = o.type == api::DeviceType::DeviceTypeUser;
  auto a = td::TestDevice::New({.device_id = client ? kClient : kStorage, .device_type = o.type});
  // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
  // and the next line leaves.
  EXPECT_TRUE(a) << (a ? "" : a.error().Text());
  if (!a) return nullptr;
  l->app = std::move(*a);
  if (client) {
    std::filesystem::create_directories(l->P("home"));
    l->resolver = std::make_unique<pr::PathResolverPc>(
        pr::PcOptions{.root_dir = l->P("root"), .cache_dir = l->P("cache"), .home_dir = l->P("home")});
  } else {
    l->resolver = std::make_unique<pr::PathResolverV2>(
        pr::V2Options{.data_dir = l->P("data"), .cache_dir = l->P("cache"), .admin_user_token = "admin"});
  }
  // The app gets a bare pointer while Local keeps ownership. It is set before NewService, so the
  // service is built on an app that already has its paths.
  l->app->SetPathResolver(l->resolver.get());
  l->app->Feature().ActionSupported = true;
  ServiceOptions so;
  so.factories = DoubleFactories(l->made);
  // The address stays valid when the result is moved around, since Local itself sits on the heap.
  // Tests move time through this clock.
  so.clock = &l->clock;
  // Runs after the doubles and the clock are filled in, so a test can replace either; the app and
  // resolver are ready, the service is still null.
  if (o.setup) o.setup(*l, so);
  l->service = NewService(*l->app, std::move(so));
  l->app->SetDeviceService(l->service.get());
  return l;
}

inline msg::DeviceRoot RootRec(std::string name, std::string abs, bool search = false, std::string display = "") {
  msg::DeviceRoot r;
  r.Name = std::move(name);
  r.AbsPath = std::move(abs);
  r.SearchSupported = search;
  r.DisplayName = std::move(display);
  return r;
}

// The token is moved into the record first, so the derived values read u.UserToken: "u-1" gives
// "dt-u-1" and "hash-u-1". Of two roots with the same name the later one wins.
inline msg::DeviceUser DeviceUserRec(int32_t id, std::string token, std::vector<msg::DeviceRoot> roots = {}) {
  msg::DeviceUser u;
  u.UserId = id;
  u.UserToken = std::move(token);
  u.UserAddr = "127.0.0.1:1";
  u.TransKey = std::string(56, 'q');
  u.DeviceToken = "dt-" + u.UserToken;
  u.DeviceHash = "hash-" + u.UserToken;
  for (auto& r : roots) {
    // Copied before the move: the right side of the assignment is evaluated first, so r.Name would
    // already be moved from when used as the key.
    std::string key = r.Name;
    u.RootPaths[key] = sdkbase::protowire::Box<msg::DeviceRoot>(std::move(r));
  }
  return u;
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file type, so a regular file
// of 0100600 gives 0600. Links are followed. A failed stat also gives 0, the same as a file with
// no permissions.
inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace quillora::device::testing
