// What the versioner tests share: a folder in a temporary directory with
// its configuration, a manual clock, and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "talvorine/lib/versioner/internal.h"

namespace talvorine::versioner::testing {

namespace stdfs = std::filesystem;

// A folder "f" at <tmp>/folder (or under a root name of the test's), its
// versions in .tvversions unless the configuration says otherwise.
class Folder {
 public:
  explicit Folder(const std::string& rootName = "folder") {
    std::string t = "/tmp/tvver-XXXXXX";
    tmp = ::mkdtemp(t.data());
    root = tmp + "/" + rootName;
    stdfs::create_directories(root);
    cfg.ID = "f";
    cfg.Path = root;
  }
  ~Folder() { stdfs::remove_all(tmp); }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // A versioner of the type with the parameters, on the manual clock.
  VersionerPtr Make(const std::string& type, std::map<std::string, std::string> params = {},
                    base::ContextPtr stop = nullptr) {
    cfg.Versioning.Type = type;
    cfg.Versioning.Params.clear();
    for (auto& [k, v] : params) cfg.Versioning.Params[k] = v;
    auto v = New(cfg, Runtime{&clock, std::move(stop)});
    EXPECT_TRUE(v) << (v ? "" : v.error().Text());
    return v ? *v : nullptr;
  }

  // Paths below the folder root (absolute when they begin with "/").
  std::string Abs(const std::string& rel) const { return rel.starts_with('/') ? rel : root + "/" + rel; }
  void Write(const std::string& rel, const std::string& data) const {
    stdfs::create_directories(stdfs::path(Abs(rel)).parent_path());
    std::ofstream(Abs(rel), std::ios::binary) << data;
  }
  // Writes and sets the modification time.
  void Write(const std::string& rel, const std::string& data, base::TimePoint mtime) const {
    Write(rel, data);
    SetMtime(rel, mtime);
  }
  void SetMtime(const std::string& rel, base::TimePoint mtime) const {
    auto ft = stdfs::file_time_type::clock::from_sys(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::system_clock::time_point(mtime.time_since_epoch())));
    stdfs::last_write_time(Abs(rel), ft);
  }
  base::TimePoint Mtime(const std::string& rel) const {
    struct stat st {};
    EXPECT_EQ(::lstat(Abs(rel).c_str(), &st), 0) << rel;
    return base::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  }
  std::string Read(const std::string& rel) const {
    std::ifstream in(Abs(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& rel) const {
    struct stat st {};
    return ::lstat(Abs(rel).c_str(), &st) == 0;
  }
  // Every file and link below dir (relative to it, sorted); directories
  // with a trailing "/".
  std::vector<std::string> List(const std::string& rel = ".tvversions") const {
    std::vector<std::string> out;
    const std::string dir = Abs(rel);
    if (!stdfs::exists(dir)) return out;
    for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator(); ++it) {
      std::string p = it->path().lexically_relative(dir).string();
      out.push_back(it->is_directory() && !it->is_symlink() ? p + "/" : p);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The tag of the clock's time.
  std::string Tag() { return tagOf(clock.Now()); }

  std::string tmp, root;
  config::FolderConfiguration cfg;
  base::ManualClock clock{base::TimePoint(std::chrono::seconds(1700000000))};
};

}  // namespace talvorine::versioner::testing
