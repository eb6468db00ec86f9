/*
 * Serves web pages for GET and HEAD from one of three sources, and NewFront picks which one when
 * it is called. The folder and bundle handlers turn the request path into a file, use index.html
 * for a folder, send type and length, then copy the body in blocks. The cloud handler passes the
 * request to the tunnel API and adds an error page only if no reply has begun. Each returned
 * handler owns or shares what it captured, so it can outlive the call that made it.
 */
#include "cmd/morvidmac/front.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>

#include "lib/base/path.h"
#include "lib/httpserver/request.h"
#include "lib/httpserver/response.h"

namespace quillora::cmd::morvidmac {

namespace {

// The real path of p, or empty.
std::string RealPath(const std::string& p) {
  // With a null buffer realpath allocates the result with malloc, hence free as the deleter. It
  // fails for a path that does not exist, which gives the empty string.
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  return r ? std::string(r.get()) : std::string();
}

// Both arguments must be resolved paths and root must not be empty. The separator test keeps out
// siblings with the same beginning: for root "/srv/web", "/srv/web/a.js" passes, but
// "/srv/website" has 's' at index 8 and fails. A root of "/" already ends in the separator.
bool Inside(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          (root.back() == '/' || path[root.size()] == '/'));
}

// Passes everything on and notes whether the status line went out, so that
// an error can still be answered in its place.
class StartedWriter final : public base::ResponseWriter {
 public:
  explicit StartedWriter(base::ResponseWriter& w) : w_(w) {}
  base::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    started_ = true;
    w_.WriteHeader(status);
  }
  base::Result<size_t> Write(std::string_view body) override {
    // A body write without a status line also begins the reply, so it counts as started.
    started_ = true;
    return w_.Write(body);
  }
  bool started() const { return started_; }

 private:
  base::ResponseWriter& w_;
  bool started_ = false;
};

}  // namespace

std::string ContentTypeOf(const std::string& name) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".json", "application/json"},
      {".svg", "image/svg+xml"},              {".png", "image/png"},
      {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                  {".webp", "image/webp"},
      {".ico", "image/x-icon"},               {".woff", "font/woff"},
      {".woff2", "font/woff2"},               {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},  {".wasm", "application/wasm"},
      {".map", "application/json"},
  };
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: "a.d/readme" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "application/octet-stream";
  std::string ext = name.substr(dot);
  // The cast matters because tolower is undefined for negative char values.
  for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

httpserver::HandlerFunc WebDirHandler(std::string dir) {
  return [dir = std::move(dir)](base::ResponseWriter& w, httpserver::Request& r) {
    // A zero byte would end the C string early, so "/a.html\0.png" would open a.html instead of
    // the name asked for.
    if ((r.method != "GET" && r.method != "HEAD") || r.path.find('\0') != std::string::npos) {
      httpserver::NotFound(w, r);
      return;
    }
    // The root is resolved on each request: the folder may be replaced
    // while the program runs.
    std::string root = RealPath(dir);
    if (root.empty()) {
      httpserver::NotFound(w, r);
      return;
    }
    std::string rel = base::CleanPath("/" + r.path);
    std::string file = RealPath(root + rel);
    // The check comes after links are resolved: a link in the folder that points to /etc resolves
    // to /etc and gets the same 404 as a missing file.
    if (file.empty() || !Inside(file, root)) {
      httpserver::NotFound(w, r);
      return;
    }
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // index.html can itself be a link, so its resolved path is checked against the root again.
      file = RealPath(file + "/index.html");
      if (file.empty() || !Inside(file, root)) {
        httpserver::NotFound(w, r);
        return;
      }
    }
    // Not waiting in the open: a named pipe without a writer would hold
    // the request for good (it is refused below as not a plain file).
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      httpserver::NotFound(w, r);
      return;
    }
    // Closes the descriptor on each return below, including failed reads and writes.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    // Type and size are taken from the open descriptor, so they describe the file being sent even
    // if its name was replaced since the stat above.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      httpserver::NotFound(w, r);
      return;
    }
    w.Header().Set("Content-Type", ContentTypeOf(file));
    w.Header().Set("Content-Length", std::to_string(st.st_size));
    w.WriteHeader(200);
    if (r.method == "HEAD") return;
    // Exactly the announced length: bytes appended meanwhile wait for the
    // next request; a file that shrank leaves the reply short, which ends
    // the connection.
    std::array<char, 64 * 1024> buf;
    // A file of 150000 bytes goes out as 65536, 65536 and 18928 when reads are full. An empty file
    // skips the loop.
    for (off_t left = st.st_size; left > 0;) {
      ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<off_t>(left, buf.size())));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      left -= n;
      if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
    }
  };
}

httpserver::HandlerFunc ZipHandler(std::shared_ptr<zipfs::ZipFS> z) {
  return [z = std::move(z)](base::ResponseWriter& w, httpserver::Request& r) {
    if ((r.method != "GET" && r.method != "HEAD") || r.path.find('\0') != std::string::npos) {
      httpserver::NotFound(w, r);
      return;
    }
    // Names in the zip have no leading slash: "/css/a.css" becomes "css/a.css", and "/" becomes
    // empty and then ".".
    std::string rel = base::CleanPath("/" + r.path).substr(1);
    if (rel.empty()) rel = ".";
    auto o = z->Open(rel);
    // One step only: if "docs/index.html" is itself a folder, it has no file and the answer is
    // 404.
    if (o && o->dir) o = z->Open(rel == "." ? "index.html" : rel + "/index.html");
    if (!o || !o->file) {
      httpserver::NotFound(w, r);
      return;
    }
    const zipfs::FileInfo& info = o->file->Stat();
    w.Header().Set("Content-Type", ContentTypeOf(info.name));
    w.Header().Set("Content-Length", std::to_string(info.size));
    w.WriteHeader(200);
    if (r.method == "HEAD") return;
    std::array<char, 64 * 1024> buf;
    while (true) {
      auto n = o->file->Read(std::span<char>(buf.data(), buf.size()));
      // The status is already sent, so a read error can only end the body early, just as the end
      // of the file does.
      if (!n || *n == 0) return;
      if (!w.Write(std::string_view(buf.data(), *n))) return;
    }
  };
}

httpserver::HandlerFunc WebStaticHandler(TunnelSource tunnel, std::string prefix) {
  return [tunnel = std::move(tunnel), prefix = std::move(prefix)](base::ResponseWriter& w, httpserver::Request& r) {
    if (r.method != "GET" && r.method != "HEAD") {
      httpserver::NotFound(w, r);
      return;
    }
    // Asked anew for each request, so pages start working once the cloud is reached. An empty
    // source counts as no API.
    app::api::TunnelApiPtr api = tunnel ? tunnel() : nullptr;
    if (!api) {
      httpserver::Error(w, "tunnel api not found", 500);
      return;
    }
    StartedWriter sw(w);
    auto s = api->ForwardWebStatic(sw, r, prefix, 0);
    // After a started reply, an error page would be mixed into the body, so the failure is then
    // left unreported.
    if (!s && !sw.started()) httpserver::Error(w, "web files: " + s.error().Text(), 502);
  };
}

Front NewFront(const std::string& web_dir, const std::string& bundle_path, TunnelSource tunnel) {
  // The folder is not checked here: a missing one gives 404 per request and does not fall back to
  // the bundle.
  if (!web_dir.empty()) return {WebDirHandler(web_dir), "web folder: " + web_dir};
  // The bundle is opened once, so one that appears later is not picked up by this Front.
  auto z = zipfs::ToFS(bundle_path);
  if (z) return {ZipHandler(std::move(*z)), "web bundle: " + bundle_path};
  return {WebStaticHandler(std::move(tunnel)),
          "no web bundle (" + z.error().Text() + "): web pages from the cloud's static files"};
}

}  // namespace quillora::cmd::morvidmac
