// The byte routes of the file router: "/fileserve/*filepath" (a file, an
// "index.html" or a directory page, with an identity tag and HEIF previews
// on request), "/imageonline/:img/*filepath" (thumbnails) and
// "/videoframe/:video/*filepath" (first-frame clips). Failures are plain
// text with real statuses, never the JSON envelope.
#include <algorithm>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/api/errors.h"
#include "fileserve/byteroutes.h"
#include "fileserve/content.h"
#include "lib/fs/basicfs.h"
#include "lib/fs/filesystem.h"
#include "lib/httpserver/response.h"
#include "lib/httpserver/url.h"
#include "utils/filehash.h"
#include "utils/hashmemo.h"
#include "utils/realpath.h"

namespace quillora::fileserve {
namespace {

constexpr int kHeifPreviewSize = 2048;

// Closes an explorer file on every way out.
struct fileCloser {
  api::HttpFilePtr& f;
  ~fileCloser() {
    if (f) (void)f->Close();
  }
};

void httpError(base::ResponseWriter& w, const base::Error& err) {
  auto [text, code] = toHTTPError(err);
  httpserver::Error(w, text, code);
}

bool badPath(std::string_view path) { return path.empty() || utils::ContainsDotDot(path); }

std::string firstQuery(const httpserver::QueryValues& q, std::string_view name) {
  const auto* v = q.Values(name);
  return v && !v->empty() ? v->front() : std::string();
}

std::string lowerExt(std::string_view path) {
  std::string_view last = path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  size_t dot = last.rfind('.');
  std::string ext(dot == std::string_view::npos ? std::string_view() : last.substr(dot));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// The identity hash of an open file, remembered for a file of the disk
// (whose status names its device, inode, size and time).
base::Result<std::string> identityHash(api::HttpFile& f, const api::FileInfoPtr& info) {
  if (const auto* b = dynamic_cast<const fs::basicFileInfo*>(info.get())) return utils::MemoFastHashFile(f, b->Sys());
  return utils::FastHashFile(f, 0);
}

// The quoted identity hash of an open file of status st (null when it is
// not known); empty quotes when it fails.
std::string quotedHash(api::HttpFile& f, const api::FileInfoPtr& st) {
  auto h = identityHash(f, st);
  return "\"" + (h ? *h : std::string()) + "\"";
}

// The explorer's calls, with the caller's rule when the explorer knows it.
struct media {
  api::FileExplorer& ex;
  const base::ContextPtr ctx;
  api::CallerMediaExplorer* caller = dynamic_cast<api::CallerMediaExplorer*>(&ex);

  base::Result<api::HttpFilePtr> open(std::string_view path) {
    return caller ? caller->OpenFor(ctx, path) : ex.Open(path);
  }
  base::Result<api::CachedImage> image(std::string_view path, int w, int h) {
    return caller ? caller->GetCacheImageFor(ctx, path, w, h) : ex.GetCacheImage(path, w, h);
  }
  // nullopt: the explorer makes no frames.
  std::optional<base::Result<api::VideoFrameFile>> frame(std::string_view path, std::string_view kind) {
    if (caller) return caller->GetVideoFrameFor(ctx, path, kind);
    auto* v = dynamic_cast<api::VideoFrame*>(&ex);
    if (v == nullptr) return std::nullopt;
    return v->GetVideoFrame(path, kind);
  }
};

// A picture or clip of the media cache: the given type, its identity
// tag, served from its start under the source's time.
void serveMedia(base::ResponseWriter& w, const httpserver::Request& r, std::string_view path, api::HttpFilePtr& f,
                std::string_view type, base::TimePoint mod) {
  fileCloser closer{f};
  w.Header().Set("Content-Type", std::string(type));
  auto st = f->Stat();
  w.Header().Set("Etag", quotedHash(*f, st ? *st : nullptr));
  // A regular file's status already gives its length.
  const int64_t size = st && *st && (*st)->IsRegular() ? (*st)->Size() : -1;
  ServeContent(w, r, path.substr(path.rfind('/') + 1), mod, *f, size);
}

// The static file server over the explorer: the path opened again, a
// directory's "index.html" served, ".../index.html" sent to "./".
void serveFile(base::ResponseWriter& w, const httpserver::Request& r, media& m, const std::string& path) {
  if (path.ends_with("/index.html")) {
    httpserver::Redirect(w, r, "./", 301);
    return;
  }
  auto f = m.open(path);
  if (!f) return httpError(w, f.error());
  fileCloser closer{*f};
  auto st = (*f)->Stat();
  if (!st) return httpError(w, st.error());
  if ((*st)->IsDir()) {
    auto index = m.open((path.ends_with("/") ? path : path + "/") + "index.html");
    if (!index) return dirList(w, r, **f);
    fileCloser index_closer{*index};
    auto ist = (*index)->Stat();
    if (!ist || (*ist)->IsDir()) return dirList(w, r, **f);
    ServeContent(w, r, "index.html", (*ist)->ModTime(), **index);
    return;
  }
  ServeContent(w, r, (*st)->Name(), (*st)->ModTime(), **f);
}

void fileServe(base::ResponseWriter& w, httpserver::Request& r, const httpserver::Params& ps, api::FileExplorer& ex,
               bool etagByHash) {
  const std::string path(ps.ByName("filepath"));
  if (badPath(path)) return httpserver::Error(w, "invalid URL path", 400);
  r.path = path;
  media m{ex, requestContext(r)};
  auto f = m.open(path);
  if (!f) {
    Log().Debugln("open path=", path, "failed err=", f.error().Text());
    return httpError(w, f.error());
  }
  fileCloser closer{*f};
  auto st = (*f)->Stat();
  if (!st) return httpError(w, st.error());

  if ((*st)->IsDir()) {
    if (!path.ends_with("/")) {
      httpserver::Redirect(w, r, "/fileserve/" + path + "/", 301);
      return;
    }
    auto index = m.open(path.substr(0, path.size() - 1) + "/index.html");
    if (index) {
      fileCloser index_closer{*index};
      auto ist = (*index)->Stat();
      if (ist && !(*ist)->IsDir()) {
        (void)(*index)->Close();
        index->reset();
        (void)(*f)->Close();
        f->reset();
        return serveFile(w, r, m, path);
      }
    }
    return dirList(w, r, **f);
  }

  const auto query = r.Query();
  const auto* view_from = query.Values("viewFrom");
  if (view_from == nullptr || view_from->empty() || view_from->front() == "normal") {
    ex.RecentClick(m.ctx, "view", path);
  }
  if (lowerExt(path) == ".heic" && firstQuery(query, "heic") == "yes") {
    (void)(*f)->Close();
    f->reset();
    auto img = m.image(path, kHeifPreviewSize, kHeifPreviewSize);
    if (!img) return httpError(w, img.error());
    return serveMedia(w, r, path, img->file, "image/jpeg", img->mod_time);
  }
  if (firstQuery(query, "noetag") != "true" && etagByHash) {
    if (auto h = identityHash(**f, *st)) w.Header().Set("Etag", "\"" + *h + "\"");
  }
  if (path.ends_with("/index.html")) {
    httpserver::Redirect(w, r, "./", 301);
    return;
  }
  // The file already open is the one served, and the one the tag names.
  ServeContent(w, r, (*st)->Name(), (*st)->ModTime(), **f, (*st)->IsRegular() ? (*st)->Size() : -1);
}

void imageCache(base::ResponseWriter& w, httpserver::Request& r, const httpserver::Params& ps, api::FileExplorer& ex) {
  const std::string kind(ps.ByName("img"));
  const std::string path(ps.ByName("filepath"));
  if (badPath(path)) return httpserver::Error(w, "invalid URL path", 400);
  r.path = path;
  const int size = kind == "small" ? 120 : kind == "big" ? 600 : 300;
  media m{ex, requestContext(r)};
  auto img = m.image(path, size, size);
  if (!img) {
    if (img.error().Is(api::ErrNotSupported())) return httpserver::Error(w, "not support", 400);
    return httpError(w, img.error());
  }
  serveMedia(w, r, path, img->file, "image/jpeg", img->mod_time);
}

void videoCache(base::ResponseWriter& w, httpserver::Request& r, const httpserver::Params& ps, api::FileExplorer& ex) {
  const std::string kind(ps.ByName("video"));
  const std::string path(ps.ByName("filepath"));
  if (badPath(path)) return httpserver::Error(w, "invalid URL path", 400);
  r.path = path;
  if (kind == "mov") {
    media m{ex, requestContext(r)};
    if (auto fr = m.frame(path, kind)) {
      if (*fr) return serveMedia(w, r, path, (*fr)->file, (*fr)->content_type, (*fr)->mod_time);
      if (!fr->error().Is(api::ErrNotSupported())) return httpError(w, fr->error());
    }
  }
  httpserver::Error(w, "not support", 400);
}

using byteHandler = void (*)(base::ResponseWriter&, httpserver::Request&, const httpserver::Params&,
                             api::FileExplorer&);

httpserver::Handle wrapBytes(std::weak_ptr<api::FileExplorer> explorer,
                             std::function<void(base::ResponseWriter&, httpserver::Request&,
                                                const httpserver::Params&, api::FileExplorer&)>
                                 h) {
  return [explorer = std::move(explorer), h = std::move(h)](httpserver::ResponseWriter& w, httpserver::Request& r,
                                                            const httpserver::Params& ps) {
    std::shared_ptr<api::FileExplorer> ex = explorer.lock();
    if (!ex) return httpserver::Error(w, "404 page not found", 404);
    h(w, r, ps, *ex);
  };
}

// Query keys that carry a credential stay out of the page's links.
bool credentialKey(std::string_view k) {
  std::string l(k);
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l == "devicetoken" || l == "sessionid";
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

void dirList(base::ResponseWriter& w, const httpserver::Request& r, api::HttpFile& dir) {
  auto entries = dir.Readdir(0);
  if (!entries) {
    Log().Debugln("readdir failed, err=", entries.error().Text());
    return httpserver::Error(w, "Error reading directory", 500);
  }
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
  httpserver::QueryValues q = httpserver::ParseQuery(r.raw_query);
  for (auto it = q.begin(); it != q.end();) {
    const std::string key = it->first;
    ++it;
    if (credentialKey(key)) q.Del(key);
  }
  const std::string query = q.empty() ? std::string() : "?" + q.Encode();
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string page = "<pre>\n";
  for (const auto& e : *entries) {
    std::string name = e->Name();
    if (e->IsDir()) name += "/";
    std::string link = httpserver::EscapePath(name);
    // A first segment with ":" would read as a scheme (RFC 3986 4.2).
    if (size_t colon = name.find(':'); colon != std::string::npos && colon < name.find('/')) link = "./" + link;
    page += fmt::format("<a href=\"{}\">{}</a>\n", link + query, htmlEscape(name));
  }
  page += "</pre>\n";
  w.WriteHeader(200);
  (void)w.Write(page);
}

void registerByteRoutes(httpserver::Router& router, bool etagByHash, const std::weak_ptr<api::FileExplorer>& ex) {
  auto serve = wrapBytes(ex, [etagByHash](base::ResponseWriter& w, httpserver::Request& r,
                                          const httpserver::Params& ps, api::FileExplorer& e) {
    fileServe(w, r, ps, e, etagByHash);
  });
  router.Handle("GET", "/fileserve/*filepath", serve);
  router.Handle("HEAD", "/fileserve/*filepath", serve);
  // HEAD as well: a device that keeps a thumbnail or frame of ours asks
  // with a HEAD and its copy's tag whether it still holds.
  auto image = wrapBytes(ex, imageCache), video = wrapBytes(ex, videoCache);
  router.Handle("GET", "/imageonline/:img/*filepath", image);
  router.Handle("HEAD", "/imageonline/:img/*filepath", image);
  router.Handle("GET", "/videoframe/:video/*filepath", video);
  router.Handle("HEAD", "/videoframe/:video/*filepath", video);
}

}  // namespace quillora::fileserve
