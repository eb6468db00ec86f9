// Looks up arbitrary paths and methods in a router with static, parameter
// and catch-all routes, and serves them through the router's miss
// handling (redirects, 405, OPTIONS).
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/httpserver/recorder.h"
#include "lib/httpserver/router.h"

namespace {

using namespace quillora;
using namespace quillora::httpserver;

// Built on the first call and never freed, so later inputs reuse the same routes.
const Router& TheRouter() {
  static Router* r = [] {
    auto* r = new Router();
    auto h = [](ResponseWriter& w, Request&, const Params& ps) {
      for (const auto& p : ps) (void)w.Write(std::string(p.Key) + std::string(p.Value));
    };
    // Several routes share a prefix and then part, such as /user/:id and /users/, or /a/b/c and
    // /a/c/:x.
    for (const char* path : {"/", "/api/file/*filepath", "/api/device/scanNeighbors/", "/imageonline/:img/*filepath",
                             "/user/:id", "/user/:id/roots", "/users/", "/a/b/c", "/a/c/:x", "/static/*rest"}) {
      RouterGet(*r, path, h);
      r->POST(path, h);
    }
    // PUT exists on this one path, so PUT on /users/ meets a path registered only for GET and
    // POST.
    r->PUT("/api/file/*filepath", h);
    return r;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  // The first newline ends the method: PUT, newline, /a/b/c asks PUT of /a/b/c; without a newline
  // the whole input is a GET path.
  size_t nl = in.find('\n');
  Request r;
  r.method = nl == std::string::npos ? "GET" : in.substr(0, nl);
  r.path = nl == std::string::npos ? in : in.substr(nl + 1);
  r.body = BodyFromString("");
  Params ps;
  (void)TheRouter().Lookup(r.method, r.path, ps);
  httpserver::ResponseRecorder w;
  w.DiscardBody();
  TheRouter().ServeHTTP(w, r);
  return 0;
}
