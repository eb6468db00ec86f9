// What the file router's tests share: requests served straight into a
// recorder, with the caller's origin on the request's context, and the
// reply's JSON.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/api/explorer.h"
#include "lib/base/origin.h"
#include "lib/httpserver/recorder.h"
#include "lib/httpserver/request.h"

namespace quillora::fileserve::testing {

struct Reply {
  int status = 0;
  std::string body;
  base::Headers header;
  // The body as JSON (discarded when it is not JSON).
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
  int64_t Code() const {
    auto j = Json();
    return j.is_object() && j.contains("success") ? j["success"].get<int64_t>() : 0;
  }
  std::string Error() const {
    auto j = Json();
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "";
  }
  std::string Scope() const {
    auto j = Json();
    return j.is_object() && j.contains("scope") ? j["scope"].get<std::string>() : "";
  }
};

inline constexpr std::string_view kLocalCaller = "127.0.0.1:50000";

// A context of a caller through the local listener from this computer,
// or over a peer link.
inline base::ContextPtr CallerContext(bool local) {
  base::OriginKind k = local ? base::OriginKind::kLocal : base::OriginKind::kPeer;
  return base::WithOrigin(base::Background(), {k, local ? std::string(kLocalCaller) : "203.0.113.7:4000", {}});
}

inline httpserver::Request MakeRequest(std::string method, std::string target, std::string body,
                                       std::vector<std::pair<std::string, std::string>> header = {},
                                       bool local = true) {
  httpserver::Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  r.raw_path = r.path;
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  for (auto& [k, v] : header) r.header.Add(k, v);
  r.content_length = static_cast<int64_t>(body.size());
  r.body = httpserver::BodyFromString(std::move(body));
  r.ctx = CallerContext(local);
  r.remote_addr = local ? std::string(kLocalCaller) : "203.0.113.7:4000";
  return r;
}

inline Reply Serve(const app::api::HttpHandler& h, httpserver::Request r) {
  httpserver::ResponseRecorder w;
  h(w, r);
  return Reply{w.Status(), w.Body(), w.Header()};
}

inline Reply Post(const app::api::HttpHandler& h, std::string path, std::string body,
                  std::vector<std::pair<std::string, std::string>> header = {}, bool local = true) {
  return Serve(h, MakeRequest("POST", std::move(path), std::move(body), std::move(header), local));
}

// A multipart body of parts (name, file name or "" for a field, content).
struct FormPart {
  std::string name;
  std::string file;
  std::string content;
};
inline std::string FormBody(const std::vector<FormPart>& parts, std::string_view boundary = "BOUNDARYqz") {
  std::string b;
  for (const FormPart& p : parts) {
    b += "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.file.empty()) b += "; filename=\"" + p.file + "\"";
    b += "\r\n\r\n" + p.content + "\r\n";
  }
  b += "--" + std::string(boundary) + "--\r\n";
  return b;
}
inline Reply Upload(const app::api::HttpHandler& h, const std::vector<FormPart>& parts, std::string query = "",
                    bool local = true) {
  return Post(h, "/api/file/basic/upload/" + query, FormBody(parts),
              {{"Content-Type", "multipart/form-data; boundary=BOUNDARYqz"}}, local);
}

}  // namespace quillora::fileserve::testing
