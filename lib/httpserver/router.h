// The HTTP path router: one radix tree per method (static segments, ":name"
// parameters and a trailing "*name" catch-all), with the usual conveniences
// around a miss: a redirect to the same path with or without its trailing
// slash, a redirect to the cleaned path, 405 with "Allow" when the path
// exists under other methods, and an automatic answer to OPTIONS.
// Routes are added at start-up; serving only reads.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/httpserver/request.h"
#include "lib/httpserver/response.h"
#include "msgrouter/router.h"
#include "msgrouter/tree.h"

namespace quillora::httpserver {

// Route parameters: views of the route and of the request's path, valid
// while the handler runs.
using Params = msgrouter::Params;
// A route's handler.
using Handle = std::function<void(ResponseWriter&, Request&, const Params&)>;
// A handler without route parameters (the server's handler, fall-backs).
using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;

class Router {
 public:
  // Registers h for method and path. An invalid path or one that conflicts
  // with a route of the same method is a programming error: reported, then
  // the program stops.
  void Handle(std::string_view method, std::string_view path, httpserver::Handle h);
  void GET(std::string_view path, httpserver::Handle h) { Handle("GET", path, std::move(h)); }
  void HEAD(std::string_view path, httpserver::Handle h) { Handle("HEAD", path, std::move(h)); }
  void POST(std::string_view path, httpserver::Handle h) { Handle("POST", path, std::move(h)); }
  void PUT(std::string_view path, httpserver::Handle h) { Handle("PUT", path, std::move(h)); }
  void PATCH(std::string_view path, httpserver::Handle h) { Handle("PATCH", path, std::move(h)); }
  void DELETE(std::string_view path, httpserver::Handle h) { Handle("DELETE", path, std::move(h)); }
  void OPTIONS(std::string_view path, httpserver::Handle h) { Handle("OPTIONS", path, std::move(h)); }
  // A plain handler for method and path (parameters dropped).
  void Handler(std::string_view method, std::string_view path, HandlerFunc h);

  // Dispatches one request (the server's handler).
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // This router as the server's handler; the router must outlive it.
  HandlerFunc AsHandler() const {
    return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
  }

  // The handle of method and path, or nullptr, with the parameters.
  const httpserver::Handle* Lookup(std::string_view method, std::string_view path, Params& params) const;
  // The methods that have a route for path, comma-separated for "Allow"
  // ("OPTIONS" included when OPTIONS is answered); "" when none.
  std::string Allowed(std::string_view path, std::string_view req_method) const;

  // Redirect a miss to the same path with the trailing slash added or
  // removed, when that has a route (301 for GET, redirect_code otherwise).
  bool redirect_trailing_slash = true;
  // The status of the redirects of methods other than GET: 308 keeps the
  // method and its body and says the move is permanent; 307 says the same
  // but temporary (what the file API answers).
  int redirect_code = 308;
  // Redirect a miss to the cleaned path ("//a/./b/../c" -> "/a/c") when that
  // has a route.
  bool redirect_fixed_path = true;
  // Redirect a miss to a route's path that differs from the cleaned path
  // only in letter case (and in its trailing slash, when
  // redirect_trailing_slash is on): "/API/Echo/Ping" -> "/api/echo/ping/".
  bool redirect_fixed_case = false;
  // Answer 405 with "Allow" when only other methods have the path.
  bool handle_method_not_allowed = true;
  // Answer OPTIONS without a route of its own: 200 with "Allow" (or
  // global_options when set).
  bool handle_options = true;
  HandlerFunc global_options;
  HandlerFunc not_found;           // default: NotFound
  HandlerFunc method_not_allowed;  // default: 405 "Method Not Allowed"

 private:
  msgrouter::Routes<httpserver::Handle> routes_;
  std::vector<std::pair<std::string, std::string>> patterns_;  // method, route
};

// Registers h for "GET" and then "HEAD" of path.
void RouterGet(Router& router, std::string_view path, Handle h);

}  // namespace quillora::httpserver
