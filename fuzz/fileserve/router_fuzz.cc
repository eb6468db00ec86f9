// Whole requests into the file router of a local explorer over a scratch
// root: the method, a file-route path, header fields and a JSON or
// multipart body. Whatever the request, nothing outside the explorer's
// roots may change: the scratch folder around them (with a folder that a
// link inside each root leads to) is compared before and after every input.
//
// Input: line 1 the method, line 2 the path (with its query), then header
// lines up to an empty line, then the body. "@" in the path or body
// stands for the explorer's device id.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "device/explorer.h"
#include "fileserve/router.h"
#include "lib/base/origin.h"
#include "lib/httpserver/recorder.h"
#include "tests/testdevice/pathresolverdouble.h"
#include "tests/testdevice/testdevice.h"

namespace {

using namespace quillora;
namespace fsys = std::filesystem;

constexpr const char* kDevice = "FUZZ0001";

struct World {
  std::string dir;
  std::unique_ptr<tests::testdevice::TestDevice> app;
  tests::testdevice::PathResolverDouble resolver;
  std::shared_ptr<device::DeviceExplorer> ex;
  app::api::HttpHandler h;
  app::api::RootMap roots;
};

// Every entry below dir with its kind, size and modification time, except
// what lies below skip (the roots, which the requests may change).
std::map<std::string, std::string> Snapshot(const std::string& dir, const std::string& skip) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fsys::recursive_directory_iterator(dir, ec); !ec && it != fsys::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().string() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out[it->path().string()] = std::to_string(st.st_mode) + "/" + std::to_string(st.st_size) + "/" +
                               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

World& TheWorld() {
  static World* w = [] {
    auto* w = new World();
    std::string t = "/tmp/fileserve-fuzz-XXXXXX";
    if (!mkdtemp(t.data())) std::abort();
    w->dir = t;
    fsys::create_directories(w->dir + "/outside/deep");
    std::FILE* f = std::fopen((w->dir + "/outside/deep/keep.txt").c_str(), "w");
    std::fputs("keep", f);
    std::fclose(f);
    auto d = tests::testdevice::TestDevice::New({.device_id = kDevice,
                                                 .device_type = app::api::DeviceType::DeviceTypeShare});
    if (!d) std::abort();
    w->app = std::move(*d);
    w->app->SetPathResolver(&w->resolver);
    for (const char* name : {"private", "dl"}) {
      sdkbase::message::DeviceRoot r;
      r.Name = name;
      r.AbsPath = w->dir + "/roots/" + name;
      r.DisplayName = name;
      w->roots[name] = r;
    }
    w->ex = device::newDeviceExplorer("fuzz-user", w->roots, true, *w->app);
    if (!w->ex) std::abort();
    w->h = w->ex->FileRouter();
    return w;
  }();
  return *w;
}

// The roots as each input starts: a file, a folder and a link out.
void ResetRoots(World& w) {
  std::error_code ec;
  fsys::remove_all(w.dir + "/roots", ec);
  for (const auto& [name, r] : w.roots) {
    fsys::create_directories(r.AbsPath + "/sub", ec);
    std::FILE* f = std::fopen((r.AbsPath + "/a.txt").c_str(), "w");
    if (f) {
      std::fputs("a", f);
      std::fclose(f);
    }
    fsys::create_symlink(w.dir + "/outside", r.AbsPath + "/out", ec);
  }
}

std::string Line(std::string_view& s) {
  size_t nl = s.find('\n');
  std::string l(s.substr(0, nl));
  s = nl == std::string_view::npos ? std::string_view{} : s.substr(nl + 1);
  return l;
}

std::string WithDevice(std::string s) {
  for (size_t p; (p = s.find('@')) != std::string::npos;) s.replace(p, 1, kDevice);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  ResetRoots(w);
  // The scratch folder around the roots: the folder the links lead to, and
  // where a name that climbs out of a root would land.
  static const auto before = Snapshot(w.dir, w.dir + "/roots");
  std::string_view in(reinterpret_cast<const char*>(data), size);
  httpserver::Request r;
  r.method = Line(in);
  if (r.method.empty()) r.method = "POST";
  std::string target = WithDevice(Line(in));
  if (target.empty() || target[0] != '/') target = "/api/file/basic/" + target;
  r.target = target;
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  while (!in.empty()) {
    std::string l = Line(in);
    if (l.empty()) break;
    size_t c = l.find(':');
    if (c != std::string::npos) r.header.Add(l.substr(0, c), l.substr(c + 1));
  }
  r.body = httpserver::BodyFromString(WithDevice(std::string(in)));
  r.remote_addr = "127.0.0.1:1";
  r.ctx = base::WithOrigin(base::Background(), {base::OriginKind::kLocal, r.remote_addr, {}});
  httpserver::ResponseRecorder rec;
  rec.DiscardBody();
  w.h(rec, r);
  if (Snapshot(w.dir, w.dir + "/roots") != before) std::abort();
  return 0;
}
