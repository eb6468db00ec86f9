// Names through the "/storages/" remote view, as WebDAV requests reach it:
// the devices' names come from the input (its first line, split at '|'),
// then each further line is "METHOD path [destination]" served by the
// view's handler over fake device file systems. The fakes check what
// reaches a device: only paths below one of its own roots, with no empty,
// "." or ".." step, and moves that stay inside one root. Device folder
// names hold none of the removed characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/app.h"
#include "app/api/errors.h"
#include "app/webdavviews.h"
#include "lib/base/clock.h"
#include "lib/httpserver/recorder.h"
#include "lib/httpserver/url.h"
#include "tests/testdevice/userdouble.h"

namespace quillora::app::api {
namespace {

// The instance as the view sees it: its id and its user service. The view
// asks for nothing else; anything else stops the run.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunused-parameter"
class ViewOnlyApp final : public App {
 public:
  // Borrows the user service and neither copies nor frees it, so the service has to outlive this
  // object. The fuzz entry point meets that by declaring its static double before the static
  // instance.
  explicit ViewOnlyApp(UserService* users) : users_(users) {}
  std::string ApiAddr() override { std::abort(); }
  const sdkbase::message::ProductChannel& Channel() override { std::abort(); }
  base::Status Close() override { std::abort(); }
  base::Status CompressJob(const base::ContextPtr& ctx, const std::vector<std::string>& sources, std::string_view archive, std::string_view device_path) override { std::abort(); }
  UserVirtualDevicePtr CreateRemoteExplorer(std::string_view session_key, std::string_view user_uuid, std::string_view uid, const sdkbase::message::UserDevice& device) override { std::abort(); }
  base::Status DecompressJob(const base::ContextPtr& ctx, std::string_view archive, std::string_view destination, std::string_view device_path, std::string_view charset) override { std::abort(); }
  // Differs from every id in kIds, so none of the input's devices is this instance itself.
  std::string DeviceId() override { return "PC1"; }
  api::DeviceType DeviceType() override { return api::DeviceType::DeviceTypeUser; }
  base::Result<base::ConnPtr> DialPeer() override { std::abort(); }
  base::Result<base::ConnPtr> DialProxy(const base::ContextPtr& ctx, api::DeviceType device_type, std::string_view device_id, std::string_view user_token, std::string_view network, std::string_view address) override { std::abort(); }
  utils::Signal DieChannel() override { std::abort(); }
  std::string ExternalAddr() override { std::abort(); }
  base::Result<std::vector<sdkbase::message::UserDevice>> FetchLocalVirtualDevices(const sdkbase::message::User& user) override { std::abort(); }
  base::Result<MirrorPathAnswer> FetchMirrorPath(const base::ContextPtr& ctx, std::string_view user_token, const sdkbase::message::MirrorPathRequest& req) override { std::abort(); }
  base::Status FetchMirrorThumbnail(const base::ContextPtr& ctx, std::string_view user_token, std::string_view device_id, std::string_view path) override { std::abort(); }
  base::Result<std::string> FileSyncBackupJob(const base::ContextPtr& ctx, std::string_view user_token, std::string_view device_id, std::string_view root, std::string_view target, FileSyncJobIteratorPtr it) override { std::abort(); }
  std::string GetAdminUserToken() override { std::abort(); }
  const AppFeature& GetAppFeature() override { std::abort(); }
  std::string GetCacheDir() override { std::abort(); }
  api::DeviceService* GetDeviceService() override { std::abort(); }
  std::string GetDownloadDir() override { std::abort(); }
  const httpclient::Client& GetHttpClient() override { std::abort(); }
  httpserver::Router& GetHttpRouter() override { std::abort(); }
  base::Status GetLocalNetInfo(sdkbase::message::NetInfo& info) override { std::abort(); }
  msgrouter::MsgRouter& GetMsgRouter() override { std::abort(); }
  std::optional<std::string> GetZidovUserToken(std::string_view device_id) override { std::abort(); }
  // Answers null rather than aborting, so code that asks for the resolver carries on without one.
  AppPathResolver* GetPathResolver() override { return nullptr; }
  msgrouter::MuxRouter& GetPeerRouter() override { std::abort(); }
  std::string GetRootDir() override { std::abort(); }
  std::string GetServerKey() override { std::abort(); }
  base::Result<ServerPeerPtr> GetServerPeer(int timeout_seconds) override { std::abort(); }
  const AppStaticInfo& GetStaticInfo() override { std::abort(); }
  base::Result<HttpHandler> GetTalvorineHandler() override { std::abort(); }
  msgrouter::MuxRouter& GetSystemRouter() override { std::abort(); }
  api::Transport* GetTransport() override { std::abort(); }
  base::Result<UserKey> GetUserKey(std::string_view user_token) override { std::abort(); }
  // Leads to the double whose OnGetUser and OnGetDevice handlers are set in the entry point;
  // device lookups made through it therefore see the current input's records.
  api::UserService* GetUserService() override { return users_; }
  std::string GetVersion() override { std::abort(); }
  base::Result<std::string> GetWebProxyUrl(std::string_view server_device_id, std::string_view session_id, std::string_view target_url) override { std::abort(); }
  base::Status IndexFsJob(const base::ContextPtr& ctx, std::string_view root_name, std::string_view text, SearchRootPtr searcher) override { std::abort(); }
  bool IsAccessFromLocal(const base::ContextPtr& ctx) override { std::abort(); }
  bool IsAnonymous() override { std::abort(); }
  bool IsClosed() override { std::abort(); }
  AppKeyCache* KeyCache() override { std::abort(); }
  base::Result<FileJobKeys> LocalCopy(const base::ContextPtr& ctx, const std::vector<std::string>& sources, std::string_view destination, std::string_view destination_path, std::string_view new_name) override { std::abort(); }
  base::Result<FileJobKeys> LocalMove(const base::ContextPtr& ctx, const std::vector<std::string>& sources, std::string_view destination, std::string_view destination_path, std::string_view new_name) override { std::abort(); }
  events::Logger& Logger() override { std::abort(); }
  void OnLocalFolderMissing(std::string_view remote_id, std::string_view folder_id) override { std::abort(); }
  void OnMapping(std::string_view protocol, const nat::IP& ip, int port, MappingCallback callback) override { std::abort(); }
  base::Result<base::ConnPtr> P2POverTcpServer(std::string_view user_token, std::string_view device_id, api::DeviceType device_type, const sdkbase::message::Message& msg) override { std::abort(); }
  std::string PeerAddr() override { std::abort(); }
  std::shared_ptr<peer::Config> PeerConfig() override { std::abort(); }
  base::Status ResetServerPeer() override { std::abort(); }
  base::Result<FileJobKeys> Rsync(const base::ContextPtr& ctx, const std::vector<std::string>& sources, std::string_view destination, std::string_view new_name, std::string_view sub_action, std::string_view user_token, bool direct) override { std::abort(); }
  base::Status SambaReload() override { std::abort(); }
  std::string Serial() override { std::abort(); }
  base::Status ServeNatConn(const base::ContextPtr& ctx, base::ConnPtr conn, const smux::Config* config, bool flag) override { std::abort(); }
  void ServeNatStream(const base::ContextPtr& ctx, base::ConnPtr stream, bool flag) override { std::abort(); }
  std::shared_ptr<api::ServerPeerCache> ServerPeerCache() override { std::abort(); }
  void SetAnonymous(bool anonymous) override { std::abort(); }
  std::string TalvorineBackupID() override { std::abort(); }
  std::string TalvorineID() override { std::abort(); }
  base::Status TlsRequest(const sdkbase::message::Message& msg, const sdkbase::protowire::Record& body, sdkbase::protowire::Record* reply) override { std::abort(); }
  TunnelApiPtr TunnelApi() override { std::abort(); }

 private:
  UserService* users_;
};
#pragma clang diagnostic pop

}  // namespace
}  // namespace quillora::app::api

using namespace quillora;
namespace api = quillora::app::api;
namespace msg = sdkbase::message;

namespace {

// The position matters: the device at index i takes the i-th field of the input's first line as
// its name, and index 1 also gets display names for its roots.
const std::vector<std::string> kIds = {"AAA1", "BBB2", "CCC3", "DDD4"};
// One set feeds the device entries, the records' RootPaths and the check in CheckedRoot, so what
// the view is told and what the fake accepts cannot drift apart. It iterates in sorted order,
// "docs" before "home".
const std::set<std::string> kRoots = {"home", "docs"};

// One path as a device sees it: a root of the device first, and no empty,
// "." or ".." step anywhere.
std::string CheckedRoot(const std::string& p) {
  // Splits without dropping empty pieces, since those are what the check looks for.
  // "home/sub/a.txt" gives "home", "sub", "a.txt"; "home/" gives "home" and ""; "/home" gives ""
  // and "home". The last two both abort.
  std::vector<std::string> steps;
  size_t at = 0;
  for (;;) {
    auto k = p.find('/', at);
    steps.push_back(p.substr(at, k == std::string::npos ? std::string::npos : k - at));
    if (k == std::string::npos) break;
    at = k + 1;
  }
  // The loop above pushes a step before it can break, so steps[0] exists even for an empty path,
  // which gives the single step "" and aborts here. The comparison is with the root's real name: a
  // display name that reached the device untranslated would abort too, unless it equals a real
  // one.
  if (!kRoots.contains(steps[0])) std::abort();
  for (const auto& s : steps) {
    if (s.empty() || s == "." || s == "..") std::abort();
  }
  // The root is returned so that Rename can compare the two ends of a move.
  return steps[0];
}

// A device with one file and one folder in each root; edits succeed and
// change nothing.
class FakeDeviceFs final : public netfs::NetFileSystem, public app::NetCacheSystem {
 public:
  base::Status Close() override { return {}; }
  base::Status CreateNetSymlink(const base::ContextPtr&, const std::string& p, const std::string&) override {
    CheckedRoot(p);
    return {};
  }
  base::Result<std::string> HashNetFile(const base::ContextPtr&, const std::string& p,
                                        const netfs::HashType&) override {
    CheckedRoot(p);
    return std::string();
  }
  // A root or "sub" lists two children under their full device paths, for example "home/a.txt" and
  // "home/sub" for "home". A plain file succeeds with an empty list, and an unknown path passes on
  // the error from lookup.
  base::Result<netfs::NetFileInfos> ListNetFile(const base::ContextPtr&, const std::string& p) override {
    CheckedRoot(p);
    auto fi = lookup(p);
    if (!fi) return base::Fail(fi.error());
    netfs::NetFileInfos out;
    if ((*fi)->IsDir()) {
      out.push_back(entry(p + "/a.txt", false));
      out.push_back(entry(p + "/sub", true));
    }
    return out;
  }
  base::Status MakeNetDir(const base::ContextPtr&, const std::string& p, netfs::FileMode, base::TimePoint) override {
    CheckedRoot(p);
    return {};
  }
  netfs::NetFileFeaturePtr NetFileFeature() override { return std::make_shared<netfs::NetFileFeature>(); }
  // The path is checked before the refusal, so opening still tests the name while no file object
  // or content has to be faked. OpenNetFile and OpenWebDavFile work the same way.
  base::Result<netfs::NetFilePtr> Open(const std::string& p) override {
    CheckedRoot(p);
    return base::Fail(base::ErrPermission());
  }
  base::Result<netfs::NetFilePtr> OpenNetFile(const base::ContextPtr&, const std::string& p) override {
    CheckedRoot(p);
    return base::Fail(base::ErrPermission());
  }
  base::Result<netfs::WebDavFilePtr> OpenWebDavFile(const base::ContextPtr&, const std::string& p, int,
                                                    netfs::FileMode) override {
    CheckedRoot(p);
    return base::Fail(base::ErrPermission());
  }
  base::Status RemoveNetFile(const base::ContextPtr&, const std::string& p) override {
    CheckedRoot(p);
    return {};
  }
  // Each name passes the step check on its own, then the roots must match: "home/a.txt" to
  // "home/b.txt" succeeds, while "home/a.txt" to "docs/a.txt" stops the run. The view therefore
  // has to turn down a move between roots before it calls the device.
  base::Status Rename(const base::ContextPtr&, const std::string& a, const std::string& b) override {
    if (CheckedRoot(a) != CheckedRoot(b)) std::abort();
    return {};
  }
  std::string RootPath() override { return ""; }
  // The check has to come before lookup. A path such as "home/../x" would otherwise just be
  // answered as not existing, and the bad name would go unnoticed.
  base::Result<netfs::NetFileInfoPtr> StatNetFile(const base::ContextPtr&, const std::string& p) override {
    CheckedRoot(p);
    return lookup(p);
  }
  base::Result<std::string> ToAbs(const std::vector<std::string>&) override { return base::Fail("no"); }
  // Succeeds without reading from the reader, so nothing about the uploaded content is tested,
  // only the path.
  base::Status UploadNetFile(const base::ContextPtr&, const std::string& p, bool, netfs::NetFileSystem*,
                             const netfs::NetFileInfoPtr&, base::Reader&) override {
    CheckedRoot(p);
    return {};
  }
  bool HasParent(const std::string&) override { return true; }
  // Both uncached variants forward to the ordinary methods, so a request that bypasses the cache
  // meets the same path check and gets the same answer.
  base::Result<netfs::NetFileInfos> ListFileNoneCache(const base::ContextPtr& c, const std::string& p) override {
    return ListNetFile(c, p);
  }
  base::Result<netfs::NetFileInfoPtr> StatFileNoneCache(const base::ContextPtr& c, const std::string& p) override {
    return StatNetFile(c, p);
  }

 private:
  // Builds a new record on each call and keeps nothing, which is why an edit that reported success
  // cannot alter a later listing.
  static netfs::NetFileInfoPtr entry(const std::string& p, bool dir) {
    auto f = std::make_shared<netfs::SourceFile>();
    f->FilePath = p;
    f->FileSize = dir ? 0 : 5;
    f->FileMode = dir ? (netfs::kModeDir | 0755) : 0644;
    return f;
  }
  // A root, "a.txt" and "sub" below it, and "a.txt" in "sub".
  static base::Result<netfs::NetFileInfoPtr> lookup(const std::string& p) {
    // Relies on the callers having run CheckedRoot: a path without a slash is taken for a root
    // whatever its name. For "home/sub/a.txt" the rest is "sub/a.txt", a file; for "home/x" it is
    // "x", which does not exist.
    auto slash = p.find('/');
    if (slash == std::string::npos) return entry(p, true);
    std::string_view rest = std::string_view(p).substr(slash + 1);
    if (rest == "sub") return entry(p, true);
    if (rest == "a.txt" || rest == "sub/a.txt") return entry(p, false);
    return base::Fail(base::ErrNotExist());
  }
};

// A device list that answers from memory. Its entries must be filled before the view asks for
// them, and a new list is made for each input, so no names carry over.
class FakeList final : public app::remoteDeviceList {
 public:
  std::vector<app::DeviceEntry> entries;
  base::Result<std::vector<app::DeviceEntry>> getDeviceList(std::string_view, std::string_view, api::App&) override {
    return entries;
  }
  // Reports the list as current whatever its age, so the view is never told to refresh it.
  bool needUpdate(api::App&, base::Duration) override { return false; }
};

}  // namespace

// Builds four devices from the first line, checks the names in the view's top folder, then serves
// the remaining lines as requests. Findings show up as aborts, either in that name check, in
// FakeDeviceFs or in an unexpected call on ViewOnlyApp; the return value is 0 in every case.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (size > 4096) return 0;
  // Without a line feed the whole input is the names line and rest stays empty, so only the top
  // folder listing is exercised.
  auto nl = in.find('\n');
  std::string_view names = in.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  // One instance for every input; the records are the input's.
  static std::map<std::string, msg::UserDevice> records;
  // Has to be declared before dev, whose initialiser sets the handlers and keeps a pointer to it.
  // The handlers capture nothing because users and records are static.
  static tests::testdevice::UserServiceDouble users;
  static api::ViewOnlyApp dev = [] {
    users.OnGetUser = [](std::string_view) -> base::Result<msg::User> {
      msg::User u;
      u.UID = 7;
      u.UUID = "uu1";
      u.SessionId = "s1";
      u.NickName = "bob";
      return u;
    };
    // Looks the id up in records at call time, so the handler is set once and still serves each
    // input's devices. An id outside the map gets the device-not-found error.
    users.OnGetDevice = [](std::string_view, std::string_view id) -> base::Result<msg::UserDevice> {
      auto it = records.find(std::string(id));
      if (it == records.end()) return base::Fail(api::ErrDeviceNotFound());
      return it->second;
    };
    return api::ViewOnlyApp(&users);
  }();
  records.clear();
  // The handlers are installed only once, with dev, so this call must leave them in place.
  users.ResetCalls();
  auto list = std::make_shared<FakeList>();
  for (size_t i = 0; i < kIds.size(); ++i) {
    // Missing fields become empty names: "a|b" names the devices "a", "b", "" and "". Names go on
    // unaltered, so they may be empty, repeated, or contain slashes and bytes that are not valid
    // text.
    auto bar = names.find('|');
    std::string name(names.substr(0, bar));
    names = bar == std::string_view::npos ? std::string_view() : names.substr(bar + 1);
    app::DeviceEntry e{kIds[i], name, {kRoots.begin(), kRoots.end()}};
    msg::UserDevice rec;
    rec.DeviceId = kIds[i];
    rec.DeviceName = name;
    // By now names starts after this device's own field. With "a|b|c|d" the second device is
    // called "b" and shows its roots as "cdocs" and "chome", while "c" also names the third
    // device. An empty DisplayName is set for the other devices.
    for (const auto& r : kRoots) {
      msg::DeviceRoot dr;
      dr.Name = r;
      // The second device shows its roots under names of the input's next
      // field.
      dr.DisplayName = i == 1 ? std::string(names.substr(0, names.find('|'))) + r : "";
      rec.RootPaths[r] = dr;
    }
    list->entries.push_back(e);
    // The list entry and the record share id, name and roots; they are the two sources the view
    // reads a device from, so they must be changed together.
    records[kIds[i]] = rec;
  }

  // Declared outside the view's block because the options hold its address and the view must be
  // destroyed first. Nothing here advances it, so a run does not depend on real time.
  base::ManualClock clock;
  app::RemoteWebDavOptions o;
  o.clock = &clock;
  // Replaces the connection to a real device. The same fake fills both members of the result, so
  // calls through either interface reach the same checks; the caches offered are ignored.
  o.make_fs = [](api::App&, const msg::User&, const msg::UserDevice&, std::shared_ptr<app::NetDirCache>,
                 std::shared_ptr<app::NetFileCache>) -> app::ViewDeviceFs {
    auto fs = std::make_shared<FakeDeviceFs>();
    return {fs, fs};
  };
  {
    app::RemoteWebDavFs view(dev, "/storages", list, std::chrono::seconds(10), o);
    // Listed before any request, so the folder names are checked even when the input has no
    // request lines.
    auto top = view.listRoot(base::Background(), "");
    if (top) {
      for (const auto& fi : *top) {
        // The forbidden set includes '.' and '/', so a name that passes can be neither "." nor
        // ".." and cannot span two steps. Bytes of multi-byte UTF-8 characters never match, as the
        // set is plain ASCII.
        for (char c : fi->Name()) {
          if (std::string_view("!#$%^&*(),.?':{}|<>@\"\\/").find(c) != std::string_view::npos) std::abort();
        }
      }
    }
    int served = 0;
    // Bounds the work for one input. The counter rises for each line taken, including those
    // skipped below, so at most 16 lines are read. The line is removed from rest before any
    // continue, which keeps the loop moving.
    while (!rest.empty() && served++ < 16) {
      auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      auto sp = line.find(' ');
      if (sp == std::string_view::npos) continue;
      std::string method(line.substr(0, sp));
      std::string_view args = line.substr(sp + 1);
      auto sp2 = args.find(' ');
      // The path is appended as it stands. "MOVE /b/home/a.txt /b/home/c.txt" gives the target
      // "/storages/b/home/a.txt" and, further down, a Destination ending in
      // "/storages/b/home/c.txt". A path without a leading slash, as in "GET x", yields
      // "/storagesx", outside the view's folder.
      std::string target = "/storages" + std::string(args.substr(0, sp2));
      // The decoded form goes into path while target and raw_path keep the escapes, as in a
      // request off the wire. "%2e%2e" thus arrives as ".." in path, one of the cases the device
      // check is there for. A malformed escape such as "%zz" skips the line.
      auto path = httpserver::PathUnescape(target);
      if (!path) continue;
      httpserver::Request r;
      r.method = method;
      r.target = target;
      r.raw_path = target;
      r.path = *path;
      // Matches the host in the Destination header, so the destination refers to this same server.
      r.host = "127.0.0.1";
      if (sp2 != std::string_view::npos) {
        r.header.Set("Destination", "http://127.0.0.1/storages" + std::string(args.substr(sp2 + 1)));
      }
      r.header.Set("Depth", "1");
      r.body = httpserver::BodyFromString("");
      r.ctx = base::Background();
      httpserver::ResponseRecorder w;
      // The answer is not examined: a refusal is as acceptable as a success, and only what reaches
      // the device counts.
      w.DiscardBody();
      // All lines of an input go through one view, so whatever it remembers from one request is
      // there for the next.
      view.Router().ServeHTTP(w, r);
    }
  }
  return 0;
}
