/*
 * Builds the HTTP handler of the file API and holds the helpers its handlers share. NewFileRouter
 * registers the rows of kRoutes through wrapExplorerHandler, adds the byte routes and returns a
 * function that owns the router. For each request the wrapper locks the weakly held explorer, runs
 * the handler and turns a failed Status into the error reply. Handlers read their input with
 * readJsonBody and parseInt64, and pass the caller's details on in a context. The limits are
 * shared by the whole process and are read anew for each JSON body, so SetLimits also affects
 * routers that already exist.
 */
#include "fileserve/router.h"

#include <charconv>
#include <mutex>
#include <sstream>

#include "app/api/errors.h"
#include "app/api/path.h"
#include "fileserve/byteroutes.h"
#include "fileserve/handlers.h"
#include "lib/base/conn.h"

namespace quillora::fileserve {

namespace {

std::mutex limitsMu;
Limits limits;  // guarded by limitsMu

// The route table of the JSON routes, in the order they are registered.
struct Route {
  const char* method;
  const char* path;
  f handler;
};

// The download row shares fileCopy with the copy row, so a change to that handler reaches both
// paths.
const Route kRoutes[] = {
    {"POST", "/api/file/basic/list/", fileList},
    {"POST", "/api/file/basic/remove/", fileRemove},
    {"POST", "/api/file/basic/createFolder/", createFolder},
    {"POST", "/api/file/basic/createSymlink/", createSymlink},
    {"POST", "/api/file/basic/copy/", fileCopy},
    {"POST", "/api/file/basic/move/", fileMove},
    {"POST", "/api/file/basic/chmod/", fileChmod},
    {"POST", "/api/file/basic/stat/", fileStat},
    {"POST", "/api/file/basic/checkModTime/", fileCheckModTime},
    {"POST", "/api/file/basic/hash/", fileHash},
    {"POST", "/api/file/basic/compress/", fileCompress},
    {"POST", "/api/file/basic/decompress/", fileDecompress},
    {"POST", "/api/file/basic/upload/", fileUpload},
    {"POST", "/api/file/basic/download/", fileCopy},
    {"POST", "/api/file/basic/timeline/", fileTimeline},
    {"POST", "/api/file/basic/recycle/list/", fileRecycleList},
    {"POST", "/api/file/basic/recycle/clear/", fileRecycleClear},
    {"POST", "/api/file/basic/recycle/restore/", fileRecycleRestore},
    {"POST", "/api/file/basic/recycle/remove/", fileRecycleRemove},
    {"POST", "/api/file/image/timeline/", imageTimeline},
    {"POST", "/api/file/basic/search/", fileSearch},
    {"POST", "/api/file/basic/index/", fileIndex},
    {"POST", "/api/file/search/status/", fileSearchStatus},
    {"GET", "/api/recent/actionGroup/list/", recentActionGroupList},
    {"DELETE", "/api/recent/actionGroup/:groupId/", recentActionGroupDelete},
    {"POST", "/api/recent/action/list/", recentActionList},
    {"POST", "/api/star/action/add/", starActionAdd},
    {"POST", "/api/star/action/add_list/", starActionAddList},
    {"POST", "/api/star/action/rm_list/", starActionRemoveList},
    {"GET", "/api/star/action/list/", starActionList},
};

// The error itself or the error it directly carries (the cause of a path
// or system-call error) is target.
bool isDirect(const base::Error& err, const base::Error& target) {
  // Goes one level deep only: a missing-file error wrapped twice does not match, and toHTTPError
  // then answers 500.
  if (err == target) return true;
  const base::Error* cause = err.Unwrap();
  return cause != nullptr && *cause == target;
}

}  // namespace

logger::Logger& Log() {
  // The static is set up once, on the first call, even when several threads arrive together.
  static logger::Logger& l = logger::Facility("fileserve", "fileserve logging");
  return l;
}

Limits GetLimits() {
  // Returns a copy taken under the lock, so the caller sees one consistent set and needs no lock
  // afterwards.
  std::lock_guard g(limitsMu);
  return limits;
}

void SetLimits(Limits l) {
  // Replaces the whole set; to change one field, start from what GetLimits returns.
  std::lock_guard g(limitsMu);
  limits = l;
}

api::HttpHandler NewFileRouter(bool etagByHash, std::weak_ptr<api::FileExplorer> explorer) {
  Log();  // the facility exists from the first router on
  // Shared ownership lets the returned function be copied, with the router living as long as any
  // copy does.
  auto router = std::make_shared<httpserver::Router>();
  // A 307 redirect keeps the method and the body, which the POST routes depend on; clients may
  // turn a POST into a GET on a 301.
  router->redirect_code = 307;
  router->redirect_fixed_case = true;
  for (const Route& rt : kRoutes) {
    httpserver::Handle h = wrapExplorerHandler(explorer, rt.handler);
    // The string_view compares the text; == on two const char pointers would compare addresses.
    if (std::string_view(rt.method) == "GET") {
      httpserver::RouterGet(*router, rt.path, std::move(h));
    } else {
      router->Handle(rt.method, rt.path, std::move(h));
    }
  }
  registerByteRoutes(*router, etagByHash, explorer);
  return [router](httpserver::ResponseWriter& w, httpserver::Request& r) { router->ServeHTTP(w, r); };
}

httpserver::Handle wrapExplorerHandler(std::weak_ptr<api::FileExplorer> explorer, f handler) {
  return [explorer = std::move(explorer), handler = std::move(handler)](
             httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params& ps) {
    // The lock keeps the explorer alive until the handler returns, even if its owner lets go
    // meanwhile. If it is already gone, the request fails with ErrNotFound and the handler does
    // not run.
    std::shared_ptr<api::FileExplorer> ex = explorer.lock();
    Log().Debugln("fileexplorer name", static_cast<const void*>(ex.get()), "router path=", r.path);
    base::Status s = ex ? handler(w, r, ps, *ex) : base::Fail(api::ErrNotFound());
    if (!s) {
      sdkbase::message::RespError(-10000, "filebasic", r.header.Get("Lang"), s.error(), w);
      Log().Debugln("path=", r.path, "err=", s.error().Text());
    }
  };
}

base::ContextPtr requestContext(const httpserver::Request& r) {
  // A request without a context gets the background one, so handlers have a context to pass on
  // either way.
  return base::WithValue(r.ctx ? r.ctx : base::Background(), "REMOTEADDR", r.remote_addr);
}

base::ContextPtr prepareFileContextFromRequest(const httpserver::Request& r) {
  base::ContextPtr ctx = requestContext(r);
  if (std::string t = r.header.Get("TARGETDEVICE"); !t.empty()) ctx = base::WithValue(ctx, "TARGETDEVICE", t);
  // A session id wins: SOURCEDEVICE is looked at only when the request has none. Empty values are
  // left out of the context.
  if (std::string s = api::FindSessionId(r); !s.empty()) {
    ctx = base::WithValue(ctx, "SESSIONID", s);
  } else if (std::string d = r.header.Get("SOURCEDEVICE"); !d.empty()) {
    ctx = base::WithValue(ctx, "SOURCEDEVICE", d);
  }
  return ctx;
}

std::pair<std::string, int> toHTTPError(const base::Error& err) {
  // The texts are fixed, so nothing of the error's own wording, such as a path, reaches the
  // client.
  if (isDirect(err, base::ErrNotExist())) return {"404 page not found", 404};
  // A path the explorer refuses (a link that leads out of the caller's
  // roots) is not allowed either.
  if (isDirect(err, base::ErrPermission()) || err == api::ErrForbidden()) return {"403 Forbidden", 403};
  return {"500 Internal Server Error", 500};
}

base::Error paramInvalid(const base::Error& cause) { return base::Wrap("param invalid", cause); }

base::Result<nlohmann::json> readJsonBody(httpserver::Request& r) {
  // Read once, so a SetLimits during the loop cannot push the limit below what is already stored
  // and make the subtraction further down wrap.
  const size_t limit = GetLimits().json_body;
  std::string body;
  bool cut = false;
  char buf[16384];
  while (true) {
    auto n = r.Body().Read(buf);
    if (!n) {
      if (n.error().Is(base::ErrEOF())) break;
      return base::Fail(n.error());
    }
    if (*n == 0) break;
    // With a limit of 20000 and two full reads of 16384 bytes, the second adds only 3616. The
    // shortened body is still parsed, because a first value that ends within the limit is a valid
    // request.
    if (body.size() + *n > limit) {
      body.append(buf, limit - body.size());
      cut = true;
      break;
    }
    body.append(buf, *n);
  }
  // A body of blanks alone counts as empty, unless it was cut: then its size is the error.
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
    if (cut) return base::Fail("request body too large");
    return base::Fail(base::ErrEOF());
  }
  // One value, as a stream decoder reads it: what follows is not looked at.
  std::istringstream in(std::move(body));
  nlohmann::json j;
  try {
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    // After a cut the parser most likely failed at the missing end, so the size is reported and
    // not a misleading syntax error.
    if (cut) return base::Fail("request body too large");
    std::string text = e.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (size_t p = text.find("] "); text.starts_with("[json.exception") && p != std::string::npos) {
      text = text.substr(p + 2);
    }
    return base::Fail(std::move(text));
  }
  return j;
}

base::Result<int64_t> parseInt64(std::string_view text) {
  int64_t v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  if (!text.empty() && *b == '+') ++b;  // a sign is allowed either way
  auto [p, ec] = std::from_chars(b, e, v);
  // Leftover text is tested before the range: "99999999999999999999x" is invalid syntax, and
  // without the x it is out of range. A lone "+" also ends here, since nothing follows the sign.
  if (text.empty() || b == e || ec == std::errc::invalid_argument || p != e) {
    return base::Fail("parsing \"" + std::string(text) + "\": invalid syntax");
  }
  if (ec == std::errc::result_out_of_range) {
    return base::Fail("parsing \"" + std::string(text) + "\": value out of range");
  }
  return v;
}

}  // namespace quillora::fileserve
