/*
 * Dispatches a request by looking for an exact route, then for a nearby spelling to redirect to,
 * then for other methods on the same path, and last falls back to not-found; the first step that
 * answers ends the request. Each route is stored twice: in the tree for lookups, and in a plain
 * list that the case-insensitive search scans. Registration fills both without a lock, so it must
 * be finished before requests are served.
 */
#include "lib/httpserver/router.h"

#include "lib/httpserver/url.h"

#include <optional>

namespace quillora::httpserver {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// path matched against route with static parts compared without regard to
// case: the path spelled as the route spells it, or nullopt.
std::optional<std::string> MatchFold(std::string_view route, std::string_view path) {
  std::string out;
  // i walks the route and j the path. Static bytes are copied from the route and parameter values
  // from the path, so route "/api/:id/x" and path "/API/Bob/X" give "/api/Bob/x".
  size_t i = 0, j = 0;
  while (i < route.size()) {
    char c = route[i];
    if (c == ':') {
      while (i < route.size() && route[i] != '/') ++i;
      size_t end = path.find('/', j);
      if (end == std::string_view::npos) end = path.size();
      // A parameter needs at least one character: "/u/" does not match "/u/:id".
      if (end == j) return std::nullopt;
      out.append(path.substr(j, end - j));
      j = end;
      continue;
    }
    // The catch-all takes the whole rest, slashes included, and may be empty, so it returns before
    // the check for leftover path.
    if (c == '*') {
      out.append(path.substr(j));
      return out;
    }
    if (j >= path.size() || Lower(path[j]) != Lower(c)) return std::nullopt;
    out.push_back(c);
    ++i;
    ++j;
  }
  if (j != path.size()) return std::nullopt;
  return out;
}

}  // namespace

void Router::Handle(std::string_view method, std::string_view path, httpserver::Handle h) {
  if (method.empty()) msgrouter::FatalRoute(base::Error("HTTP method must not be empty"));
  routes_.Handle(method, path, std::move(h));
  // Registration order matters here: the case-insensitive search takes the first match in this
  // list.
  patterns_.emplace_back(method, path);
}

void Router::Handler(std::string_view method, std::string_view path, HandlerFunc h) {
  Handle(method, path, [h = std::move(h)](ResponseWriter& w, Request& r, const Params&) { h(w, r); });
}

const Handle* Router::Lookup(std::string_view method, std::string_view path, Params& params) const {
  return routes_.Find(method, path, params);
}

std::string Router::Allowed(std::string_view path, std::string_view req_method) const {
  std::string allow;
  bool any = false;
  routes_.ForEachAction([&](std::string_view method) {
    // OPTIONS is left out of the loop and appended at the end only when another method was found,
    // so it can't appear twice or make an unknown path look known.
    if (method == "OPTIONS") {
      return;
    }
    // For "*" the methods are listed without looking up a path, the request's own included.
    // Otherwise the request's own method is skipped.
    if (path != "*") {
      if (method == req_method) return;
      Params ps;
      if (!routes_.Find(method, path, ps)) return;
    }
    if (!allow.empty()) allow += ", ";
    allow += method;
    any = true;
  });
  if (any && handle_options) allow += ", OPTIONS";
  return allow;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  const std::string& path = r.path;
  Params params;
  if (const httpserver::Handle* h = routes_.Find(r.method, path, params)) {
    (*h)(w, r, params);
    return;
  }
  if (r.method != "CONNECT" && path != "/") {
    // 301 keeps GET a GET; 307 and 308 keep every other method and its body.
    int code = r.method == "GET" ? 301 : redirect_code;
    // The candidates are unescaped, as r.path is, so they are escaped again for Location, and the
    // query is added back as it was sent: "/a b" with "x=1" gives "/a%20b?x=1".
    auto redirect = [&](const std::string& to) {
      std::string loc = EscapePath(to);
      if (!r.raw_query.empty()) loc += "?" + r.raw_query;
      Redirect(w, r, loc, code);
    };
    if (redirect_trailing_slash) {
      std::string other = path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
      Params ps;
      if (routes_.Find(r.method, other, ps)) {
        redirect(other);
        return;
      }
    }
    if (redirect_fixed_path) {
      std::string clean = CleanPath(path);
      Params ps;
      // An unchanged path has already missed, and redirecting to it would make the client loop.
      if (clean != path && routes_.Find(r.method, clean, ps)) {
        redirect(clean);
        return;
      }
    }
    if (redirect_fixed_case) {
      std::string clean = CleanPath(path);
      std::vector<std::string> tries{clean};
      if (redirect_trailing_slash && clean.size() > 1) {
        tries.push_back(clean.back() == '/' ? clean.substr(0, clean.size() - 1) : clean + "/");
      }
      // The cleaned path is tried against the whole list before its slash variant, so a route that
      // differs only in case wins over one that also needs the slash changed.
      for (const auto& t : tries) {
        for (const auto& [method, route] : patterns_) {
          if (method != r.method) continue;
          if (auto fixed = MatchFold(route, t); fixed && *fixed != path) {
            redirect(*fixed);
            return;
          }
        }
      }
    }
  }
  // With handle_options off, OPTIONS is treated like other methods and can get a 405. An empty
  // Allowed result falls through to not-found in both branches.
  if (r.method == "OPTIONS" && handle_options) {
    std::string allow = Allowed(path, r.method);
    if (!allow.empty()) {
      w.Header().Set("Allow", allow);
      // Allow is already set when the hook runs, so the hook can keep or replace it, but must
      // write the reply itself.
      if (global_options) {
        global_options(w, r);
      } else {
        w.WriteHeader(200);
      }
      return;
    }
  } else if (handle_method_not_allowed) {
    std::string allow = Allowed(path, r.method);
    if (!allow.empty()) {
      w.Header().Set("Allow", allow);
      if (method_not_allowed) {
        method_not_allowed(w, r);
      } else {
        Error(w, StatusText(405), 405);
      }
      return;
    }
  }
  if (not_found) {
    not_found(w, r);
  } else {
    NotFound(w, r);
  }
}

void RouterGet(Router& router, std::string_view path, Handle h) {
  // GET must get a copy first; moving h here would leave HEAD with an emptied handler. State that
  // h holds by value is then separate for the two methods.
  router.GET(path, h);
  router.HEAD(path, std::move(h));
}

}  // namespace quillora::httpserver
