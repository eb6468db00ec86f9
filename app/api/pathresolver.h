// Where an instance keeps things: the default directories of the root names,
// its caches, search indexes and databases (`AppPathResolver`). The client
// and the storage instance each have their own resolver.
#pragma once

#include <string>
#include <string_view>

namespace quillora::app::api {

struct RootPath {
  std::string display_name;
  std::string abs_path;  // empty when the root has no default directory
  bool operator==(const RootPath&) const = default;
};

class AppPathResolver {
 public:
  virtual ~AppPathResolver() = default;
  // The default directory and display name of a root name for a user.
  virtual RootPath DefaultDeviceRootPath(std::string_view user_token, std::string_view root_name) = 0;
  // The HTTP cache directory of a user (created when missing); with empty
  // texts the instance's own.
  virtual std::string HttpCachePath(std::string_view user_token, std::string_view sub) = 0;
  // The administrator's user token; empty when there is none.
  virtual std::string GetAdminUserToken() = 0;
  // The index directory of the root at path (created when missing); with
  // empty texts the directory that holds every index directory.
  virtual std::string SearchDataPath(std::string_view path, std::string_view root_name) = 0;
  // The action and key-value database of the instance.
  virtual std::string ActionDBPath() = 0;
  // The folder-sync root directory.
  virtual std::string BisyncRoot() = 0;
};

}  // namespace quillora::app::api
