// A scratch database and cache folder for the mirror tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "auto_close_db/db.h"
#include "filesync/mirrorpath.h"

namespace quillora::filesync::testing {

// The caller owns the new folder and has to delete it. mkdtemp replaces the six X characters in
// place, so it needs the string's own writable buffer. Returns "" when the folder can't be made.
inline std::string TempFolder(const char* tag) {
  std::string t = (std::filesystem::temp_directory_path() / (std::string("h92") + tag + "XXXXXX")).string();
  if (!::mkdtemp(t.data())) return "";
  return t;
}

// Files under a folder, with the registrations counted.
class DirCacher final : public MirrorCacher {
 public:
  explicit DirCacher(std::string dir) : dir_(std::move(dir)) {}
  void AddCache(std::string_view prefix, std::string_view d) override {
    std::lock_guard g(mu_);
    ++adds[std::string(prefix)];
    dirs[std::string(prefix)] = std::string(d);
  }
  // Only counts: the entry in dirs stays, so a test can still see which folder was last
  // registered.
  void RemoveCache(std::string_view prefix) override {
    std::lock_guard g(mu_);
    ++removes[std::string(prefix)];
  }
  // Creates the parent folders but not the file itself. The path must be relative, since joining
  // an absolute one would drop dir_.
  std::string SetForPath(std::string_view path) override {
    if (off) return "";
    std::filesystem::path p = std::filesystem::path(dir_) / std::string(path);
    std::filesystem::create_directories(p.parent_path());
    return p.string();
  }
  // Guards the maps in AddCache and RemoveCache.
  std::mutex mu_;
  std::map<std::string, int> adds, removes;
  std::map<std::string, std::string> dirs;
  bool off = false;

 private:
  std::string dir_;
};

struct Scratch {
  std::string dir = TempFolder("fs");
  DbPtr db;
  std::shared_ptr<DirCacher> cacher;
  Scratch() {
    auto d = auto_close_db::OpenDb(dir + "/db");
    // ASSERT macros can't be used in a constructor, so a failed open is recorded here and db stays
    // null.
    EXPECT_TRUE(d) << (d ? "" : d.error().Text());
    if (d) db = std::move(*d);
    cacher = std::make_shared<DirCacher>(dir + "/cache");
  }
  ~Scratch() {
    // The database is closed before its folder is deleted. A test may have closed it already, so
    // the result is ignored.
    if (db) (void)db->Close();
    std::filesystem::remove_all(dir);
  }
  // Every key of the database.
  std::map<std::string, std::string> All() const {
    std::map<std::string, std::string> out;
    auto it = db->NewIterator();
    for (bool ok = it->First(); ok; ok = it->Next()) out[std::string(it->Key())] = std::string(it->Value());
    return out;
  }
};

}  // namespace quillora::filesync::testing
