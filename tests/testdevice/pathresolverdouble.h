// A recording double of the path resolver: every path lies below one base
// directory, in a plain layout; nothing is created on disk. Hooks
// (On<Method>) replace an answer.
#pragma once

#include <functional>
#include <string>

#include "app/api/pathresolver.h"
#include "tests/testdevice/recorder.h"

namespace quillora::tests::testdevice {

// Answers are built from base and admin_user_token on each call, so a test can change either
// between calls.
class PathResolverDouble : public app::api::AppPathResolver, public Recorder {
 public:
  explicit PathResolverDouble(std::string base = "/tmp/testdevice") : base(std::move(base)) {}

  std::string base;
  std::string admin_user_token;

  std::function<app::api::RootPath(std::string_view, std::string_view)> OnDefaultDeviceRootPath;
  std::function<std::string(std::string_view, std::string_view)> OnSearchDataPath;

  // The root name as display name; base/<token>/<name> ("abs": "/").
  app::api::RootPath DefaultDeviceRootPath(std::string_view user_token, std::string_view root_name) override {
    // Logged before the hook is tried, so a call whose answer a test replaces still shows up in
    // the log.
    Rec("DefaultDeviceRootPath", user_token, root_name);
    if (OnDefaultDeviceRootPath) return OnDefaultDeviceRootPath(user_token, root_name);
    // "abs" leaves out both base and the user token, so its path is the same for every user.
    if (root_name == "abs") return {"abs", "/"};
    // Token "u1" and root "docs" with the default base give the name "docs" and the path
    // "/tmp/testdevice/u1/docs".
    return {std::string(root_name), Join(base, user_token, root_name)};
  }
  std::string HttpCachePath(std::string_view user_token, std::string_view sub) override {
    Rec("HttpCachePath", user_token, sub);
    return Join(base + "/httpcache", user_token, sub);
  }
  // Not recorded. While the token is empty, TestDevice::GetAdminUserToken goes on to ask the
  // device service.
  std::string GetAdminUserToken() override { return admin_user_token; }
  std::string SearchDataPath(std::string_view path, std::string_view root_name) override {
    Rec("SearchDataPath", path, root_name);
    if (OnSearchDataPath) return OnSearchDataPath(path, root_name);
    std::string dir = base + "/.quillora_data/search";
    if (path.empty() && root_name.empty()) return dir;
    // Hashing the path keeps its slashes out of the directory name. std::hash is only stable
    // within one run, so compare with another call's answer and not with a stored name.
    return dir + "/" + std::string(root_name) + "-" + std::to_string(std::hash<std::string_view>{}(path));
  }
  std::string ActionDBPath() override { return base + "/.quillora_data/actiondb/leveldb"; }
  std::string BisyncRoot() override { return base + "/.quillora_data"; }

 private:
  static std::string Join(std::string out, std::string_view a, std::string_view b) {
    for (std::string_view p : {a, b}) {
      // Empty parts are skipped, so a missing token adds no double slash: "/b", "" and "x" give
      // "/b/x".
      if (!p.empty()) {
        out += "/";
        out += p;
      }
    }
    return out;
  }
};

}  // namespace quillora::tests::testdevice
