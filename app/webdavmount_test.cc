/*
 * Tests the WebDAV mount in two ways: by calling the view's file system methods directly, and by
 * handing HTTP requests to the mount's handlers. A fixture plays one machine; the devices in its
 * lists are folders below a temporary directory, reached through a file system that counts calls
 * and fails on demand, while lists, users and clock are fakes the tests steer. Adding a device
 * changes only those fakes: the view learns of it at its next list fetch, which tests usually set
 * off by listing the top folder. Credentials, cache trimming and week numbers are checked without
 * the fixture.
 */
#include "app/webdavmount.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include "app/api/errors.h"
#include "app/downloaddir.h"
#include "app/netfilecache.h"
#include "auto_close_db/db.h"
#include "auto_close_db/testdir_test.h"
#include "easyrsync/localfs.h"
#include "lib/base/base64.h"
#include "lib/httpserver/recorder.h"
#include "lib/httpserver/url.h"
#include "tests/testdevice/devicedouble.h"
#include "tests/testdevice/pathresolverdouble.h"
#include "tests/testdevice/testdevice.h"
#include "tests/testdevice/userdouble.h"

namespace quillora::app {
namespace {

using namespace std::chrono_literals;
using tests::testdevice::TestDevice;
namespace msg = sdkbase::message;
namespace sfs = std::filesystem;

// 1024 * 1024 * 1024 bytes; the trim test builds its cache sizes from it.
constexpr int64_t kGiB = 1073741824;

// A temporary folder that lives as long as the object. mkdtemp writes the final name over the X's,
// so the template has to be a writable array, not a string literal. Removal takes an error_code,
// so a file that can't be deleted doesn't make the destructor throw.
struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/h90-webdav-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempDir() {
    std::error_code ec;
    sfs::remove_all(path, ec);
  }
};

// A device's files over a local folder, counting the remote calls and
// failing them on request.
class CountingFs final : public netfs::NetFileSystem, public NetCacheSystem {
 public:
  explicit CountingFs(std::string dir) : inner_(easyrsync::NewLocalNetFileSystem(dir, "")) {}
  // Counts listing, stat, WebDAV open, mkdir, remove and rename. Hashing, uploads, Open and
  // OpenNetFile pass through uncounted.
  std::atomic<int> calls{0};
  // Only ListNetFile and StatNetFile look at it, after counting the call; the other methods still
  // reach the local folder while it is set.
  std::optional<base::Error> fail;  // set before use

  base::Status Close() override { return {}; }
  base::Status CreateNetSymlink(const base::ContextPtr&, const std::string&, const std::string&) override {
    return {};
  }
  base::Result<std::string> HashNetFile(const base::ContextPtr& c, const std::string& p,
                                        const netfs::HashType& t) override {
    return inner_->HashNetFile(c, p, t);
  }
  base::Result<netfs::NetFileInfos> ListNetFile(const base::ContextPtr& c, const std::string& p) override {
    ++calls;
    if (fail) return base::Fail(*fail);
    return inner_->ListNetFile(c, p);
  }
  base::Status MakeNetDir(const base::ContextPtr& c, const std::string& p, netfs::FileMode m,
                          base::TimePoint t) override {
    ++calls;
    return inner_->MakeNetDir(c, p, m, t);
  }
  netfs::NetFileFeaturePtr NetFileFeature() override { return inner_->NetFileFeature(); }
  base::Result<netfs::NetFilePtr> Open(const std::string& n) override { return inner_->Open(n); }
  base::Result<netfs::NetFilePtr> OpenNetFile(const base::ContextPtr& c, const std::string& p) override {
    return inner_->OpenNetFile(c, p);
  }
  base::Result<netfs::WebDavFilePtr> OpenWebDavFile(const base::ContextPtr& c, const std::string& p, int f,
                                                    netfs::FileMode m) override {
    ++calls;
    return inner_->OpenWebDavFile(c, p, f, m);
  }
  base::Status RemoveNetFile(const base::ContextPtr& c, const std::string& p) override {
    ++calls;
    return inner_->RemoveNetFile(c, p);
  }
  base::Status Rename(const base::ContextPtr& c, const std::string& a, const std::string& b) override {
    ++calls;
    return inner_->Rename(c, a, b);
  }
  std::string RootPath() override { return ""; }
  base::Result<netfs::NetFileInfoPtr> StatNetFile(const base::ContextPtr& c, const std::string& p) override {
    ++calls;
    if (fail) return base::Fail(*fail);
    return inner_->StatNetFile(c, p);
  }
  base::Result<std::string> ToAbs(const std::vector<std::string>& parts) override { return inner_->ToAbs(parts); }
  base::Status UploadNetFile(const base::ContextPtr& c, const std::string& p, bool h, netfs::NetFileSystem* s,
                             const netfs::NetFileInfoPtr& i, base::Reader& r) override {
    return inner_->UploadNetFile(c, p, h, s, i, r);
  }
  bool HasParent(const std::string&) override { return true; }
  // Goes through ListNetFile, so an uncached listing counts and fails in the same way as a plain
  // one.
  base::Result<netfs::NetFileInfos> ListFileNoneCache(const base::ContextPtr& c, const std::string& p) override {
    return ListNetFile(c, p);
  }
  base::Result<netfs::NetFileInfoPtr> StatFileNoneCache(const base::ContextPtr& c, const std::string& p) override {
    return StatNetFile(c, p);
  }

 private:
  netfs::NetFileSystemPtr inner_;
};

// A device list the test edits by hand. It ignores user, session and refresh interval: entries is
// what a fetch returns, due alone says whether a refresh is needed, and fetches counts failed
// fetches too.
class FakeList final : public remoteDeviceList {
 public:
  std::vector<DeviceEntry> entries;
  std::atomic<int> fetches{0};
  bool due = false;
  std::optional<base::Error> fail;
  base::Result<std::vector<DeviceEntry>> getDeviceList(std::string_view, std::string_view, api::App&) override {
    ++fetches;
    if (fail) return base::Fail(*fail);
    return entries;
  }
  bool needUpdate(api::App&, base::Duration) override { return due; }
};

// A client instance (PC1) with user "bob" and the devices of the list, each
// a folder below dir with its roots as sub-folders.
struct Fixture {
  // Member order matters: members are destroyed from the last to the first, so the mount goes
  // before the caches, clock, file systems and device it was given, and the folder is removed
  // after everything that may still use it.
  TempDir dir;
  std::unique_ptr<TestDevice> dev;
  tests::testdevice::UserServiceDouble users;
  tests::testdevice::DeviceServiceDouble devs;
  tests::testdevice::PathResolverDouble paths;
  std::shared_ptr<FakeList> mono = std::make_shared<FakeList>();
  std::shared_ptr<FakeList> storage = std::make_shared<FakeList>();
  // Keyed by device ID and never emptied here, so a device keeps its call count and its failure
  // setting when the view builds its table again.
  std::map<std::string, std::shared_ptr<CountingFs>> fss;
  // The full device records by ID, from which OnGetDevice answers; an ID without a record gives
  // ErrDeviceNotFound.
  std::map<std::string, msg::UserDevice> records;
  base::ManualClock clock;
  DeviceListCaches caches;
  std::unique_ptr<WebDavMount> mount;

  // Wires the doubles into the device first, then builds the mount and sets up its views. The type
  // picks the role (client or storage), and the disable flag has to be in the static info before
  // the mount is made.
  explicit Fixture(api::DeviceType type = api::DeviceType::DeviceTypeUser, bool disable = false) {
    auto d = TestDevice::New({"PC1", type});
    EXPECT_TRUE(d);
    dev = std::move(*d);
    dev->StaticInfo().DisableWebDavMount = disable;
    dev->SetUserService(&users);
    dev->SetDeviceService(&devs);
    paths.base = dir.path;
    dev->SetPathResolver(&paths);
    users.sessions["s1"] = "utok";
    users.OnGetUser = [](std::string_view) -> base::Result<msg::User> {
      msg::User u;
      u.UID = 7;
      u.UUID = "uu1";
      u.SessionId = "s1";
      u.NickName = "bob";
      return u;
    };
    users.OnGetDevice = [this](std::string_view, std::string_view id) -> base::Result<msg::UserDevice> {
      auto it = records.find(std::string(id));
      if (it == records.end()) return base::Fail(api::ErrDeviceNotFound());
      return it->second;
    };
    WebDavMountOptions o;
    o.clock = &clock;
    o.mono = mono;
    o.storage = storage;
    o.make_fs = [this](api::App&, const msg::User&, const msg::UserDevice& d, std::shared_ptr<NetDirCache>,
                       std::shared_ptr<NetFileCache>) -> ViewDeviceFs {
      // The reference writes into the map: the first request for a device creates its folder and
      // file system, later ones get the same object back. The caches the view offers are left
      // unused, so each counted call comes straight from the view.
      auto& fs = fss[d.DeviceId];
      if (!fs) {
        sfs::create_directories(dir.path + "/dev/" + d.DeviceId);
        fs = std::make_shared<CountingFs>(dir.path + "/dev/" + d.DeviceId);
      }
      // One object plays both parts, the device's file system and the source its caches would read
      // from.
      return {fs, fs};
    };
    mount = std::make_unique<WebDavMount>(*dev, nullptr, caches, o);
    mount->setupRemoteWebDav();
  }
  ~Fixture() { (void)dev->Close(); }

  // Adds a device to both lists with roots (name -> display name).
  void AddDevice(const std::string& id, const std::string& name, std::map<std::string, std::string> roots) {
    // The fakes change at once, but a view that already holds a table shows the device only after
    // another fetch. List order counts too, since it decides which of two devices with equal names
    // keeps the plain one.
    DeviceEntry e{id, name, {}};
    msg::UserDevice rec;
    rec.DeviceId = id;
    rec.DeviceName = name;
    for (auto& [r, shown] : roots) {
      e.roots.push_back(r);
      msg::DeviceRoot dr;
      dr.Name = r;
      dr.DisplayName = shown;
      rec.RootPaths[r] = dr;
      // The folder on disk carries the root's real name. With {"home", "Home"} the view shows
      // "Home" while the files lie in dev/<id>/home.
      sfs::create_directories(dir.path + "/dev/" + id + "/" + r);
    }
    mono->entries.push_back(e);
    storage->entries.push_back(e);
    records[id] = rec;
  }

  // Needs an enabled mount: with the mount disabled monopoliseWebDav returns null and there is
  // nothing to refer to.
  RemoteWebDavFs& view() { return *mount->monopoliseWebDav(); }

  struct Reply {
    int status;
    std::string body;
    base::Headers header;
  };
  // Sends one request without a network and returns what the recorder caught. The prefix picks the
  // handler: /webdav/ goes to serveWebDav, /clients/ to the monopolise view, and everything else
  // to the storage view. An empty auth sends no Authorization header at all, which differs from
  // sending empty credentials.
  Reply Do(const std::string& method, const std::string& target, const std::string& auth,
           std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
    httpserver::Request r;
    r.method = method;
    r.target = target;
    r.raw_path = target;
    // The result is used unchecked, so targets must be validly escaped.
    r.path = *httpserver::PathUnescape(target);
    r.host = "127.0.0.1";
    if (!auth.empty()) r.header.Set("Authorization", "Basic " + base::Base64Std(auth));
    for (auto& [k, v] : headers) r.header.Set(k, v);
    r.content_length = static_cast<int64_t>(body.size());
    r.body = httpserver::BodyFromString(std::move(body));
    r.ctx = base::Background();
    httpserver::ResponseRecorder w;
    httpserver::Params ps;
    // "/webdav" is 7 characters, so the slash stays in the parameter: "/webdav/AAA1/home/" gives
    // "/AAA1/home/". The string has to live until the handler returns.
    const std::string fp = target.size() > 7 ? target.substr(7) : "";  // the parameter views it
    if (target.starts_with("/webdav/")) {
      ps.push_back({"filepath", fp});
      mount->serveWebDav(w, r, ps);
    } else if (target.starts_with("/clients/")) {
      mount->serveViewWebDav(mount->monopoliseWebDav(), w, r);
    } else {
      mount->serveViewWebDav(mount->storageWebDav(), w, r);
    }
    return {w.Status(), w.Body(), w.Header()};
  }
};

// A failed listing becomes a set holding just the error text, so a comparison that fails prints
// the reason instead of an empty set. As a set it also makes the order of entries irrelevant.
std::set<std::string> Names(const base::Result<netfs::NetFileInfos>& l) {
  std::set<std::string> out;
  if (!l) return {"error: " + l.error().Text()};
  for (const auto& fi : *l) out.insert(fi->Name());
  return out;
}

TEST(WebDavViews, DeviceAndRootNames) {
  Fixture f;
  f.AddDevice("PC1", "This Mac", {{"home", ""}});  // the own device
  f.AddDevice("AAA1", "Office Mac", {{"home", "Home"}, {"cache", ""}});
  f.AddDevice("BBB2", "Office Mac", {{"docs", ""}});
  f.AddDevice("CCC3", "Tom's Mac.", {{"home", ""}});
  f.AddDevice("DDD4", "!?<>", {{"home", ""}});
  f.AddDevice("EEE5", "", {{"home", ""}});
  auto ctx = base::Background();
  // PC1 is skipped as the own device. The second "Office Mac" finds its name taken and gets its ID
  // added in lower case; "Tom's Mac." loses the apostrophe and the dot; "!?<>" has nothing left
  // and the last name is empty, so both fall back to the ID.
  EXPECT_EQ(Names(f.view().listRoot(ctx, "")),
            (std::set<std::string>{"Office Mac", "Office Mac_bbb2", "Toms Mac", "ddd4", "eee5"}));
  // Display names show; the "cache" root never does.
  EXPECT_EQ(Names(f.view().listRoot(ctx, "Office Mac")), (std::set<std::string>{"Home"}));
  auto st = f.view().Stat(ctx, "/Office Mac/Home");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE((*st)->IsDir());
  EXPECT_EQ((*st)->Name(), "Home");
  // The top folder has an empty path and still needs a name to answer with.
  EXPECT_EQ((*f.view().Stat(ctx, "/"))->Name(), "root");
  EXPECT_TRUE(f.view().Stat(ctx, "/Office Mac/cache").error().Is(base::ErrNotExist()));
  EXPECT_TRUE(f.view().Stat(ctx, "/This Mac").error().Is(base::ErrNotExist()));
}

TEST(WebDavViews, OnlyTheTopRefreshesAndRemoteCallsStayBelowRoots) {
  Fixture f;
  f.AddDevice("AAA1", "A", {{"home", ""}});
  auto ctx = base::Background();
  ASSERT_EQ(Names(f.view().listRoot(ctx, "")), (std::set<std::string>{"A"}));
  // The view starts with an empty table, which forces the first fetch although due is false.
  EXPECT_EQ(f.mono->fetches, 1);
  // The list changes: deeper names keep the table even when a refresh is due.
  f.AddDevice("BBB2", "B", {{"home", ""}});
  f.mono->due = true;
  // Two path parts are answered from the table alone: the source is asked whether a refresh is due
  // only when the top is listed, so B stays unknown here.
  EXPECT_TRUE(f.view().Stat(ctx, "/A/home"));
  EXPECT_TRUE(f.view().Stat(ctx, "/B").error().Is(base::ErrNotExist()));
  EXPECT_EQ(f.mono->fetches, 1);
  // The synthetic levels cost no remote call.
  EXPECT_EQ(f.fss["AAA1"]->calls, 0);
  // The top asks the source, which says a refresh is due.
  EXPECT_EQ(Names(f.view().listRoot(ctx, "")), (std::set<std::string>{"A", "B"}));
  // The due flag caused this second fetch. Once it is cleared, listing the top again leaves the
  // count at 2.
  EXPECT_EQ(f.mono->fetches, 2);
  f.mono->due = false;
  (void)f.view().listRoot(ctx, "");
  EXPECT_EQ(f.mono->fetches, 2);
  // A failed refresh fails its request only; the table stays.
  f.mono->due = true;
  f.mono->fail = base::Error("cloud down");
  EXPECT_FALSE(f.view().listRoot(ctx, ""));
  // The refresh gave up before replacing the table, so B from the fetch before is still found,
  // although due and fail are both still set.
  EXPECT_TRUE(f.view().Stat(ctx, "/B/home"));
}

TEST(WebDavViews, EditsOnlyInsideRootsAndNeverAcross) {
  Fixture f;
  f.AddDevice("AAA1", "A", {{"home", ""}, {"docs", ""}});
  f.AddDevice("BBB2", "B", {{"home", ""}});
  auto ctx = base::Background();
  struct Case {
    std::string op, a, b;
  };
  (void)f.view().listRoot(ctx, "");
  // Each of these must be refused by the shape of its path alone: fewer than three parts (device,
  // root, something inside), or a rename whose device or root differs between the two names. The
  // file "f" doesn't exist, so a check made too late would give another error than ErrPermission.
  for (const Case& c : std::vector<Case>{{"mkdir", "/X", ""},
                                         {"mkdir", "/A/newroot", ""},
                                         {"rm", "/A", ""},
                                         {"rm", "/A/home", ""},
                                         {"mv", "/A/home/f", "/A/docs/f"},
                                         {"mv", "/A/home/f", "/B/home/f"},
                                         {"mv", "/A/home", "/A/x"}}) {
    // Whatever is neither "mkdir" nor "rm" is run as a rename.
    base::Status s = c.op == "mkdir" ? f.view().Mkdir(ctx, c.a, 0755)
                     : c.op == "rm"  ? f.view().RemoveAll(ctx, c.a)
                                     : f.view().Rename(ctx, c.a, c.b);
    ASSERT_FALSE(s) << c.op << " " << c.a;
    EXPECT_TRUE(s.error().Is(base::ErrPermission())) << c.op << " " << c.a << ": " << s.error().Text();
  }
  // The refusals came before any remote call. The listing above the loop created this map entry;
  // without it the lookup would yield a null pointer.
  EXPECT_EQ(f.fss["AAA1"]->calls, 0);
  ASSERT_TRUE(f.view().Mkdir(ctx, "/A/home/new", 0755));
  EXPECT_TRUE(sfs::is_directory(f.dir.path + "/dev/AAA1/home/new"));
  ASSERT_TRUE(f.view().Rename(ctx, "/A/home/new", "/A/home/old"));
  EXPECT_TRUE(sfs::is_directory(f.dir.path + "/dev/AAA1/home/old"));
  // Three parts pass the depth check, so an unknown root or device shows up as ErrNotExist rather
  // than ErrPermission.
  EXPECT_TRUE(f.view().Mkdir(ctx, "/A/nope/x", 0755).error().Is(base::ErrNotExist()));
  EXPECT_TRUE(f.view().Mkdir(ctx, "/Z/home/x", 0755).error().Is(base::ErrNotExist()));
  ASSERT_TRUE(f.view().RemoveAll(ctx, "/A/home/old"));
  EXPECT_FALSE(sfs::exists(f.dir.path + "/dev/AAA1/home/old"));
}

TEST(WebDavViews, NetworkFailuresLookLikeMissingFiles) {
  Fixture f;
  f.AddDevice("AAA1", "A", {{"home", ""}});
  auto ctx = base::Background();
  { std::ofstream(f.dir.path + "/dev/AAA1/home/.hidden") << "x"; }
  { std::ofstream(f.dir.path + "/dev/AAA1/home/a.txt") << "x"; }
  sfs::create_symlink("/etc", f.dir.path + "/dev/AAA1/home/link");
  // The dot file and the symbolic link are left out of the three entries on disk. The missing
  // leading slash makes no difference, as the view strips slashes at both ends.
  EXPECT_EQ(Names(f.view().listRoot(ctx, "A/home")), (std::set<std::string>{"a.txt"}));
  (void)f.view().listRoot(ctx, "");  // the fake keeps its failure from here on
  // The text matters: it has to be one that netfs::IsNetworkFailed recognises, or the error would
  // come through unchanged.
  f.fss["AAA1"]->fail = base::Error("dial: connection reset by peer");
  EXPECT_TRUE(f.view().Stat(ctx, "/A/home/a.txt").error().Is(base::ErrNotExist()));
  EXPECT_TRUE(f.view().listRoot(ctx, "A/home").error().Is(base::ErrNotExist()));
  // The counterpart: an error that isn't a network failure keeps its kind in both stat and
  // listing.
  f.fss["AAA1"]->fail = base::ErrPermission();
  EXPECT_TRUE(f.view().Stat(ctx, "/A/home/a.txt").error().Is(base::ErrPermission()));
  EXPECT_TRUE(f.view().listRoot(ctx, "A/home").error().Is(base::ErrPermission()));
}

TEST(WebDavViews, SyntheticFoldersAreNotFiles) {
  Fixture f;
  f.AddDevice("AAA1", "A", {{"home", ""}});
  auto ctx = base::Background();
  // One name for each synthetic depth: the top, a device and a root. Opening them succeeds, and
  // only reading, writing or seeking is refused.
  for (std::string name : {"/", "/A", "/A/home"}) {
    auto file = f.view().OpenFile(ctx, name, 0, 0);
    ASSERT_TRUE(file) << name;
    char buf[4];
    EXPECT_TRUE((*file)->Read(buf).error().Is(api::ErrNotSupported())) << name;
    EXPECT_TRUE((*file)->Write("x").error().Is(api::ErrNotSupported())) << name;
    EXPECT_TRUE((*file)->Seek(0, base::Whence::kStart).error().Is(api::ErrNotSupported())) << name;
    EXPECT_TRUE((*file)->Close());
  }
  // The folder is opened before B exists, yet B is listed below: an open folder holds just its
  // path and asks the view again at every Readdir.
  auto top = f.view().OpenFile(ctx, "/", 0, 0);
  f.AddDevice("BBB2", "B", {{"home", ""}});
  f.mono->due = true;
  // A positive count cuts the listing to that many entries, while 0 means no limit. Both calls see
  // two devices, and the first returns one of them.
  EXPECT_EQ((*top)->Readdir(1)->size(), 1u);
  EXPECT_EQ((*top)->Readdir(0)->size(), 2u);
}

TEST(WebDavViews, CachesPerDeviceLiveAsLongAsTheView) {
  Fixture f;
  f.AddDevice("AAA1", "A", {{"home", ""}});
  auto ctx = base::Background();
  (void)f.view().listRoot(ctx, "");
  ASSERT_EQ(f.view().FileCaches().size(), 1u);
  // Held so that the object itself can be compared later, not merely the number of caches.
  auto first = f.view().FileCaches()[0];
  // The device leaves the list; its caches stay, and come back to it.
  f.mono->entries.clear();
  // Needed here because the table still holds AAA1; without a due refresh the emptied list would
  // go unnoticed.
  f.mono->due = true;
  (void)f.view().listRoot(ctx, "");
  // The lookup by ID follows the current table, so it fails for a device that has left even though
  // its caches are kept.
  EXPECT_TRUE(f.view().GetCacheSystem("AAA1").error().Is(api::ErrDeviceNotFound()));
  f.AddDevice("AAA1", "A", {{"home", ""}});
  (void)f.view().listRoot(ctx, "");
  ASSERT_EQ(f.view().FileCaches().size(), 1u);
  // Same pointer, so the returning device got its old file cache back and not a fresh one over the
  // same folder.
  EXPECT_EQ(f.view().FileCaches()[0], first);
  EXPECT_TRUE(f.view().GetCacheSystem("AAA1"));
}

TEST(WebDavAuth, BasicCredentials) {
  auto basic = [](const std::string& s) { return "Basic " + base::Base64Std(s); };
  struct Case {
    std::string header, password;
    bool ok;
  };
  // The password runs from the first colon to the end, so "ubob:pw:x" carries "pw:x". An empty
  // stored password matches nothing, not even empty credentials. User and password are compared
  // exactly: another user, another case or an extra character fails, as do bad Base64 and another
  // scheme.
  for (const Case& c : std::vector<Case>{{basic("ubob:pw"), "pw", true},
                                         {basic("ubob:pw:x"), "pw:x", true},
                                         {basic("ubob:pw"), "", false},
                                         {basic("ubob:"), "", false},
                                         {basic(":"), "", false},
                                         {"", "", false},
                                         {basic("bob:pw"), "pw", false},
                                         {basic("ubob:pW"), "pw", false},
                                         {basic("ubob:pw2"), "pw", false},
                                         {"Basic !!!", "pw", false},
                                         {"Bearer x", "pw", false}}) {
    EXPECT_EQ(WebDavBasicOk(c.header, "ubob", c.password), c.ok) << c.header << " / " << c.password;
  }
}

TEST(WebDavRoutes, ClientRoleAnswers) {
  Fixture f;
  f.AddDevice("AAA1", "A", {{"home", ""}});
  // Without a stored password nobody gets in, whatever the credentials.
  for (std::string t : {"/clients/", "/storages/A/", "/webdav/AAA1/home/"}) {
    // No header, an empty password and some password. The second equals the unset password and
    // must be refused all the same.
    for (std::string auth : {"", "ubob:", "ubob:x"}) {
      auto r = f.Do("PROPFIND", t, auth, {{"Depth", "1"}});
      EXPECT_EQ(r.status, 401) << t << " " << auth;
      EXPECT_EQ(r.body, "401 Unauthorized\n");
      EXPECT_EQ(r.header.Get("WWW-Authenticate"), "Basic realm=\"BASIC WebDAV REALM\"");
    }
  }
  // Takes effect on the running mount, with no new setup. The fixture passes no key-value store,
  // so this also shows that the password works from memory.
  ASSERT_TRUE(f.mount->SetMountAuth("s3cret"));
  EXPECT_EQ(f.mount->GetMountAuth(), "s3cret");
  EXPECT_EQ(f.Do("PROPFIND", "/clients/", "ubob:wrong", {{"Depth", "1"}}).status, 401);
  auto ok = f.Do("PROPFIND", "/clients/", "ubob:s3cret", {{"Depth", "1"}});
  EXPECT_EQ(ok.status, 207);
  // The links in the answer must carry the view's own prefix, or a client couldn't follow them.
  EXPECT_NE(ok.body.find("/clients/A/"), std::string::npos) << ok.body;
  auto st = f.Do("PROPFIND", "/storages/A/", "ubob:s3cret", {{"Depth", "1"}});
  EXPECT_EQ(st.status, 207);
  EXPECT_NE(st.body.find("/storages/A/home/"), std::string::npos) << st.body;
  // A file through the view reaches the device.
  EXPECT_EQ(f.Do("PUT", "/storages/A/home/n.txt", "ubob:s3cret", {}, "hello").status, 201);
  EXPECT_EQ(f.Do("GET", "/storages/A/home/n.txt", "ubob:s3cret").body, "hello");
  // The own device, even with the right credentials.
  auto own = f.Do("PROPFIND", "/webdav/PC1/home/", "ubob:s3cret");
  EXPECT_EQ(own.status, 404);
  EXPECT_EQ(own.body, "user device no support webdav\n");
  // The path parameter is just "/", so it names no device.
  EXPECT_EQ(f.Do("GET", "/webdav/", "ubob:s3cret").body, "device not found\n");
}

TEST(WebDavRoutes, StorageRoleAnswers) {
  Fixture f(api::DeviceType::DeviceTypeShare);
  int served = 0;
  // Stands for the token check: "good" resolves to "utok", and any other token fails with the text
  // that the third case expects as its body.
  f.devs.OnVerifyDeviceToken = [](std::string_view t) -> base::Result<std::string> {
    if (t == "good") return std::string("utok");
    return base::Fail("token invalid");
  };
  f.devs.OnGetWebDavRouter = [&](std::string_view user) -> base::Result<api::HttpHandler> {
    // The router must be requested with what the token check returned, not with the token itself.
    EXPECT_EQ(user, "utok");
    return api::HttpHandler([&](httpserver::ResponseWriter& w, httpserver::Request&) {
      ++served;
      w.WriteHeader(207);
    });
  };
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  // No case sends an Authorization header: this role goes by the DEVICETOKEN header. A wrong
  // device, a missing token and a bad token answer 500 with the reason as body; the virtual device
  // gets 404 although its token is good.
  for (const Case& c : std::vector<Case>{
           {"/webdav/OTHER/home/", {{"DEVICETOKEN", "good"}}, 500, "device not match\n"},
           {"/webdav/PC1/home/", {}, 500, "forbidden\n"},
           {"/webdav/PC1/home/", {{"DEVICETOKEN", "bad"}}, 500, "token invalid\n"},
           {"/webdav/VIRTUAL_SMB_PC1_7/home/", {{"DEVICETOKEN", "good"}}, 404, "virtual device not support now\n"},
           {"/webdav/PC1/home/", {{"DEVICETOKEN", "good"}}, 207, ""},
       }) {
    auto r = f.Do("PROPFIND", c.target, "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // Of the five requests only the last got as far as the router.
  EXPECT_EQ(served, 1);
}

TEST(WebDavCache, WeekIndex) {
  struct Case {
    int64_t unix;
    int64_t week;
  };
  // A week is 604800 seconds counted from the Unix epoch and rounded down, so 604799 is still week
  // 0. For the last case, 1700000000 / 604800 is about 2810.8, which gives 2810.
  for (const Case& c : std::vector<Case>{{0, 0}, {604799, 0}, {604800, 1}, {1700000000, 2810}}) {
    EXPECT_EQ(WebDavWeekIndex(base::TimePoint(std::chrono::seconds(c.unix))), c.week) << c.unix;
  }
  // The folder name carries the week in hexadecimal: 2810 is 0xafa.
  EXPECT_EQ(WebDavCacheDirName(2810), "webdav-afa");
}

TEST(WebDavCache, TrimOnlyAboveTenGiBAndOnlyBigCaches) {
  struct Case {
    std::vector<int64_t> sizes;
    std::vector<int64_t> freed;
  };
  // 3 + 4 + 5 GiB is above 10, so each of these caches gives up half. Twenty-one caches of half a
  // GiB also exceed 10 but are each too small to trim. A total of exactly 10 frees nothing. In the
  // last case only the 10 GiB cache is halved; 1 GiB is not yet big.
  for (const Case& c : std::vector<Case>{
           {{3 * kGiB, 4 * kGiB, 5 * kGiB}, {3 * kGiB / 2, 2 * kGiB, 5 * kGiB / 2}},
           {std::vector<int64_t>(21, kGiB / 2), std::vector<int64_t>(21, 0)},
           {{5 * kGiB, 5 * kGiB}, {0, 0}},
           {{10 * kGiB, 1, kGiB}, {5 * kGiB, 0, 0}},
       }) {
    std::vector<int64_t> freed(c.sizes.size(), 0);
    std::vector<TrimmableCache> caches;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      // Each cache is a pair of functions, one telling its size and one freeing bytes. Adding up
      // in freed would expose a cache trimmed twice.
      caches.push_back({[&c, i] { return c.sizes[i]; }, [&freed, i](int64_t n) { freed[i] += n; }});
    }
    TrimWebDavCaches(caches);
    EXPECT_EQ(freed, c.freed);
  }
}

TEST(WebDavCache, OldWeekFoldersGoAtMostHourly) {
  Fixture f;
  const std::string root = f.paths.HttpCachePath("", "");
  int64_t week = WebDavWeekIndex(f.clock.Now());
  // d is the distance from the current week. The nested folder makes sure that a week folder with
  // content is removed too.
  auto make = [&](int d) { sfs::create_directories(root + "/" + WebDavCacheDirName(week + d) + "/dev/x"); };
  auto has = [&](int d) { return sfs::exists(root + "/" + WebDavCacheDirName(week + d)); };
  // A link in place of a week folder goes, its target stays.
  sfs::create_directories(f.dir.path + "/outside");
  { std::ofstream(f.dir.path + "/outside/keep") << "x"; }
  for (int d : {-5, -4, -3, -1, 0}) make(d);
  sfs::create_directory_symlink(f.dir.path + "/outside", root + "/" + WebDavCacheDirName(week - 2));
  // Moves past the hourly limit, so that the check below really runs.
  f.clock.Advance(2h);
  f.mount->CheckWebDavFileCache();
  // Only weeks -4 to -2 are cleared: the previous and the current week stay, and a folder as old
  // as -5 lies outside the range looked at.
  EXPECT_TRUE(has(-5));
  EXPECT_FALSE(has(-4));
  EXPECT_FALSE(has(-3));
  // symlink_status looks at the link itself; a plain exists would follow it and answer for the
  // target.
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(root + "/" + WebDavCacheDirName(week - 2))));
  EXPECT_TRUE(has(-1));
  EXPECT_TRUE(has(0));
  EXPECT_TRUE(sfs::exists(f.dir.path + "/outside/keep"));
  // Within the hour nothing runs.
  make(-4);
  // 59 minutes after the last run is too early; the 2 minutes added below make it 61, and the
  // folder goes.
  f.clock.Advance(59min);
  f.mount->CheckWebDavFileCache();
  EXPECT_TRUE(has(-4));
  f.clock.Advance(2min);
  f.mount->CheckWebDavFileCache();
  EXPECT_FALSE(has(-4));
}

TEST(WebDavRoutes, DisabledMountHasNoViewsButThePasswordRoute) {
  Fixture f(api::DeviceType::DeviceTypeUser, true);
  EXPECT_EQ(f.mount->monopoliseWebDav(), nullptr);
  httpserver::Router router;
  f.mount->Register(router);
  httpserver::Params ps;
  EXPECT_EQ(router.Lookup("PROPFIND", "/clients/x", ps), nullptr);
  // The password route is registered whether or not the views exist.
  EXPECT_NE(router.Lookup("GET", kWebDavPasswordPath, ps), nullptr);
  // The same routes on an enabled mount, as the counterpart to the null lookup above.
  Fixture on;
  httpserver::Router r2;
  on.mount->Register(r2);
  // Each WebDAV method must be routed for each prefix, including a bare "/storages/" with nothing
  // after it.
  for (const std::string& m : WebDavMethods()) {
    for (std::string p : {"/webdav/a/b", "/clients/a", "/storages/"}) {
      EXPECT_NE(r2.Lookup(m, p, ps), nullptr) << m << " " << p;
    }
  }
}

TEST(WebDavPassword, KeptInTheBasicSettingsBesideOtherMembers) {
  auto_close_db::testing::TempDir d;
  auto db = auto_close_db::OpenDb(d.Join("db"));
  ASSERT_TRUE(db);
  // The store gets a plain pointer to the database, so db is declared first and outlives it.
  auto kv = auto_close_db::NewKVDB(db->get());
  ASSERT_TRUE(kv);
  BasicSettings other;
  // A setting the mount knows nothing about, kept in the same record as the password.
  other.fields["downloadDir"] = "/PC1/home/dl";
  ASSERT_TRUE((*kv)->Set(kBasicSettingsPrefix, other));
  Fixture f;
  WebDavMount m(*f.dev, kv->get(), f.caches);
  EXPECT_EQ(m.GetMountAuth(), "");
  ASSERT_TRUE(m.SetMountAuth("pw"));
  // A second mount over the same store can know the password only if the first one wrote it there.
  // It is read through GetSambaPassword, which shares the value.
  WebDavMount again(*f.dev, kv->get(), f.caches);
  EXPECT_EQ(again.GetSambaPassword(), "pw");
  auto rec = LoadBasicSettings(**kv);
  ASSERT_TRUE(rec);
  // Saving the password must change its own member and keep the others, not replace the whole
  // record.
  EXPECT_EQ(rec->DownloadDir(), "/PC1/home/dl");
}

}  // namespace
}  // namespace quillora::app
