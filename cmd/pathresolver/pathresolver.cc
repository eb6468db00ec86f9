/*
 * Maps a root name and a user token to a folder, once for the client layout and once for the
 * storage layout. The HTTP cache and search lookups also create their folder, while the root,
 * action database and bisync lookups only put a path together. Search folders are named by the
 * same helpers in both layouts.
 */
#include "cmd/pathresolver/pathresolver.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "lib/fs/path.h"
#include "sdkbase/message/rootnames.h"

namespace quillora::cmd::pathresolver {
namespace {

constexpr std::string_view kDataDirName = ".quillora_data";

// Creates dir with its parents when missing; a failure shows later, when
// the folder is used.
void MakeDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out = fs::JoinPath(out, p);
  return out;
}

// 32-bit FNV-1a: xor first, then multiply, wrapping at 32 bits; an empty string gives 2166136261.
// The bytes must be unsigned, or those above 127 would be sign-extended and change the hash. The
// value becomes part of folder names on disk, so a change here would leave existing indexes
// unfound.
uint32_t Fnv1a32(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "é" is two bytes but counts
// as 1.
size_t CountChars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// stat follows symbolic links, so a link to a folder counts; a missing path gives false.
bool IsDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string DisplayName(std::string_view root_name) { return sdkbase::message::DefaultPathByName(root_name); }

// Both resolvers: the index folders and the database below root.
std::string SearchData(const std::string& root, std::string_view path, std::string_view root_name) {
  std::string dir = Join({root, kDataDirName, "search"});
  // With both arguments empty the result is the common search folder. The root name only decides
  // whether there is a subfolder; its name comes from the path alone.
  if (!(path.empty() && root_name.empty())) dir = fs::JoinPath(dir, SearchDirName(path));
  MakeDir(dir);
  return dir;
}

}  // namespace

// For /home/u/Music the name is "Music-" and the hash of /home/u, which tells apart folders of the
// same name under different parents.
std::string SearchDirName(std::string_view path) {
  std::string base = fs::BasePath(path);
  // Turns a drive such as "C:" into "C"; the size test keeps a lone ":" from becoming empty.
  if (base.size() > 1 && base.back() == ':') base.pop_back();
  return base + "-" + std::to_string(Fnv1a32(fs::DirPath(path)));
}

// --- client

api::RootPath PathResolverPc::DefaultDeviceRootPath(std::string_view user_token, std::string_view root_name) {
  if (root_name == "abs") return {DisplayName(root_name), "/"};
  if (root_name == "home") {
    // An empty RootPath tells the caller that this root isn't available.
    if (o_.home_dir.empty()) return {};
    std::string base = fs::BasePath(o_.home_dir);
    size_t n = CountChars(base);
    // The home folder's own name is shown when it has 1 to 15 characters, counted as characters
    // and not bytes; with 16 the standard name is used.
    return {n >= 1 && n <= 15 ? base : DisplayName(root_name), fs::CleanPath(o_.home_dir)};
  }
  if (root_name == "desktop") {
    if (o_.home_dir.empty()) return {};
    std::string desk = fs::JoinPath(o_.home_dir, "Desktop");
    // Looked up on each call, so the root appears or goes away with the folder.
    if (!IsDir(desk)) return {};
    return {DisplayName(root_name), desk};
  }
  // Not split by user: the per-user folders of HttpCachePath lie below this same tmp.
  if (root_name == "cache") return {DisplayName(root_name), fs::JoinPath(o_.cache_dir, "tmp")};
  if (root_name == "share") return {DisplayName(root_name), fs::JoinPath(o_.root_dir, "share")};
  if (root_name == "private") return {DisplayName(root_name), Join({o_.root_dir, user_token, "private"})};
  return {std::string(root_name), Join({o_.root_dir, user_token, root_name})};
}

std::string PathResolverPc::HttpCachePath(std::string_view user_token, std::string_view sub) {
  std::string dir = Join({o_.cache_dir, "tmp", user_token, sub});
  MakeDir(dir);
  return dir;
}

std::string PathResolverPc::SearchDataPath(std::string_view path, std::string_view root_name) {
  return SearchData(o_.root_dir, path, root_name);
}

std::string PathResolverPc::ActionDBPath() { return Join({o_.root_dir, kDataDirName, "actiondb", "leveldb"}); }

std::string PathResolverPc::BisyncRoot() { return Join({o_.root_dir, kDataDirName}); }

// --- storage

PathResolverV2::PathResolverV2(V2Options o) : o_(std::move(o)) {
  // The methods below use root_dir without testing it, so this fallback must stay: with no
  // separate root, indexes and databases go under the data folder.
  if (o_.root_dir.empty()) o_.root_dir = o_.data_dir;
}

api::RootPath PathResolverV2::DefaultDeviceRootPath(std::string_view user_token, std::string_view root_name) {
  if (root_name == "abs") return {DisplayName(root_name), "/"};
  if (root_name == "cache") return {DisplayName(root_name), Join({o_.cache_dir, user_token})};
  if (root_name == "share") return {DisplayName(root_name), fs::JoinPath(o_.data_dir, "share")};
  if (root_name == "private") {
    // For the administrator "private" is the whole data folder, shown under the name of "main".
    // The empty test keeps an empty token from matching when no administrator is set. Other users
    // get a folder of their own under .quillora_data, which itself lies inside the data folder.
    if (!o_.admin_user_token.empty() && user_token == o_.admin_user_token) {
      return {DisplayName("main"), fs::CleanPath(o_.data_dir)};
    }
    return {DisplayName(root_name), Join({o_.data_dir, kDataDirName, user_token, "private"})};
  }
  return {DisplayName(root_name), Join({o_.data_dir, user_token, root_name})};
}

std::string PathResolverV2::HttpCachePath(std::string_view user_token, std::string_view sub) {
  // Here the user comes before tmp, the reverse of the client's order, so the folder lies inside
  // that user's "cache" root.
  std::string dir = Join({o_.cache_dir, user_token, "tmp", sub});
  MakeDir(dir);
  return dir;
}

std::string PathResolverV2::SearchDataPath(std::string_view path, std::string_view root_name) {
  return SearchData(o_.root_dir, path, root_name);
}

std::string PathResolverV2::ActionDBPath() { return Join({o_.root_dir, kDataDirName, "actiondb", "leveldb"}); }

std::string PathResolverV2::BisyncRoot() { return Join({o_.root_dir, kDataDirName}); }

}  // namespace quillora::cmd::pathresolver
