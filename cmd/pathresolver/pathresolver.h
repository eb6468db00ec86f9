// The path resolvers of the two application instances: where the client
// (PathResolverPc) and the storage instance (PathResolverV2) keep the
// default folders of their users' roots, their caches, search indexes and
// databases. The shell makes one for each instance over its own folders.
#pragma once

#include <string>
#include <string_view>

#include "app/api/pathresolver.h"

namespace quillora::cmd::pathresolver {

namespace api = app::api;

// The index folder name of a root at path: the base name of path without a
// trailing ":", "-" and the FNV-1a 32 of path's parent folder in decimal.
std::string SearchDirName(std::string_view path);

struct PcOptions {
  // The instance's own folder (roots of other names, indexes, databases).
  std::string root_dir;
  std::string cache_dir;
  // The user's home folder; empty when there is none.
  std::string home_dir;
};

// The client instance's resolver. GetAdminUserToken is always empty.
class PathResolverPc final : public api::AppPathResolver {
 public:
  explicit PathResolverPc(PcOptions o) : o_(std::move(o)) {}

  // "abs" "/"; "home" the home folder (its base name as display name when
  // that has 1 to 15 characters); "desktop" its "Desktop" folder when that
  // exists; "cache" <cache>/tmp; "share" <root>/share; "private"
  // <root>/<token>/private; another name <root>/<token>/<name>, the name as
  // its display name. No home folder: "home" and "desktop" are empty.
  api::RootPath DefaultDeviceRootPath(std::string_view user_token, std::string_view root_name) override;
  // <cache>/tmp/<token>[/<sub>], created when missing.
  std::string HttpCachePath(std::string_view user_token, std::string_view sub) override;
  std::string GetAdminUserToken() override { return ""; }
  std::string SearchDataPath(std::string_view path, std::string_view root_name) override;
  std::string ActionDBPath() override;
  std::string BisyncRoot() override;

 private:
  const PcOptions o_;
};

struct V2Options {
  // The instance's own folder (indexes, databases, folder sync); empty: the
  // data folder.
  std::string root_dir;
  // The storage's data folder, which holds its users' roots.
  std::string data_dir;
  std::string cache_dir;
  // The administrator's user token; empty when none is configured.
  std::string admin_user_token;
};

// The storage instance's resolver.
class PathResolverV2 final : public api::AppPathResolver {
 public:
  explicit PathResolverV2(V2Options o);

  // "abs" "/"; "cache" <cache>/<token>; "share" <data>/share; "private" the
  // data folder itself for the administrator (shown as "main"), else
  // <data>/.quillora_data/<token>/private; another name <data>/<token>/<name>.
  api::RootPath DefaultDeviceRootPath(std::string_view user_token, std::string_view root_name) override;
  // <cache>/<token>/tmp[/<sub>], created when missing.
  std::string HttpCachePath(std::string_view user_token, std::string_view sub) override;
  std::string GetAdminUserToken() override { return o_.admin_user_token; }
  std::string SearchDataPath(std::string_view path, std::string_view root_name) override;
  std::string ActionDBPath() override;
  std::string BisyncRoot() override;

 private:
  V2Options o_;
};

}  // namespace quillora::cmd::pathresolver
