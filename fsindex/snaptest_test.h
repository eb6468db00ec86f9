// Test helpers: temporary folders, entry lists in sorted-walk order,
// snapshots made from them, and a checker over a set of live paths.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auto_close_db/testdir_test.h"
#include "fsindex/maker.h"
#include "fsindex/names.h"
#include "fsindex/reader.h"
#include "lib/netfs/netfs.h"
#include "utils/filekind.h"

namespace quillora::fsindex::testing {

using auto_close_db::testing::TempDir;

// A new empty folder in t.
inline std::string SubDir(const TempDir& t, const std::string& name) {
  std::filesystem::create_directories(t.Join(name));
  return t.Join(name);
}

// A number as 8 bytes, little-endian.
inline std::string le64(int64_t v) {
  std::string b(8, '\0');
  putU64(b.data(), static_cast<uint64_t>(v));
  return b;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// One entry of a tree: a path without trailing "/".
struct Ent {
  std::string path;
  bool dir = false;
  int64_t size = 0;
  int64_t ms = 1600000000000;
  uint32_t mode = 0644;

  std::string key() const { return dir ? path + "/" : path; }
  netfs::NetFileInfoPtr info() const {
    auto e = std::make_shared<netfs::SourceFile>();
    e->FilePath = path;
    e->FileSize = size;
    e->FileTime = ms;
    e->FileMode = dir ? (netfs::kModeDir | 0755) : mode;
    return e;
  }
};

inline Ent F(std::string p, int64_t ms = 1600000000000, int64_t size = 10) { return Ent{std::move(p), false, size, ms}; }
inline Ent D(std::string p, int64_t ms = 1600000000000) { return Ent{std::move(p), true, 0, ms}; }

// The order of the sorted walk.
inline void WalkOrder(std::vector<Ent>& v) {
  std::stable_sort(v.begin(), v.end(),
                   [](const Ent& a, const Ent& b) { return netfs::PathCompareV2(a.key(), b.key()) < 0; });
}

// Makes a snapshot of the entries (already in walk order) in dir.
inline base::Status MakeSnapshot(const std::string& dir, const std::vector<Ent>& entries, MakerOptions o = {},
                                 DiskSnapshotMaker::Stats* stats = nullptr, bool end = true) {
  auto q = std::make_shared<netfs::NetFileInfoQueue>(256);
  std::thread feeder([&] {
    for (const auto& e : entries) {
      if (!q->Send(e.info())) return;
    }
    if (end) (void)q->Send(netfs::EndFileInfo());
    q->Close();
  });
  o.sync = false;
  DiskSnapshotMaker m(q, o);
  auto st = m.Make(base::Background(), dir);
  q->Close();
  feeder.join();
  if (stats) *stats = m.stats();
  return st;
}

// A checker over live paths (relative, no trailing "/").
class SetChecker final : public FsChecker {
 public:
  explicit SetChecker(const std::vector<Ent>& live) {
    for (const auto& e : live) live_[e.path] = e;
  }
  base::Result<netfs::NetFileInfoPtr> StatNetFile(const base::ContextPtr&, const std::string& path) override {
    std::lock_guard l(mu_);
    ++calls_;
    auto it = live_.find(path);
    if (it == live_.end()) return base::Fail(base::ErrNotExist());
    return it->second.info();
  }
  void Remove(const std::string& path) {
    std::lock_guard l(mu_);
    live_.erase(path);
  }
  bool Has(const std::string& path) {
    std::lock_guard l(mu_);
    return live_.count(path) > 0;
  }
  int Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Ent> live_;
  int calls_ = 0;
};

// The paths of query results.
inline std::vector<std::string> Paths(const std::vector<netfs::NetFileInfoPtr>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e->Path());
  return out;
}

// The base name as stored, "/" ending a directory's.
inline std::string StoredName(const Ent& e) { return std::string(fsPathName(e.path)) + (e.dir ? "/" : ""); }

inline int IconOf(const Ent& e) { return utils::IconTypeValues().at(utils::GetFileIcon(fsPathName(e.path), e.dir)); }

// A snapshot's records read straight from its files.
struct RawSnapshot {
  std::string items, names;
  explicit RawSnapshot(const std::string& dir)
      : items(ReadAll(dir + "/item.bin").substr(24)), names(ReadAll(dir + "/name.bin").substr(24)) {}
  DiskSnapshotItem Item(uint64_t i) const {
    return *DiskSnapshotItem::Unpack(std::string_view(items).substr(40 * i, 40));
  }
  std::string Name(uint64_t off) const { return std::string(names.c_str() + off + 16); }
  std::vector<uint64_t> Values(const std::string& file) const {
    std::string b = ReadAll(file).substr(24);
    std::vector<uint64_t> out;
    for (size_t i = 0; i + 8 <= b.size(); i += 8) out.push_back(getU64(b.data() + i));
    return out;
  }
};

// "" when each index file of the snapshot holds the keys of the entries
// in sorted order (equal keys in any order); else what differs.
inline std::string IndexFilesAgainstReference(const std::string& dir, const std::vector<Ent>& v) {
  RawSnapshot raw(dir);
  auto keysOf = [&](const char* file, auto key) {
    std::vector<std::string> ks;
    for (uint64_t val : raw.Values(dir + "/" + file)) ks.push_back(key(val));
    return ks;
  };
  auto sortedRef = [&](auto key) {
    std::vector<std::string> ks;
    for (const auto& e : v) ks.push_back(key(e));
    std::sort(ks.begin(), ks.end());
    return ks;
  };
  if (keysOf("idx.asc", [&](uint64_t off) { return toLower(raw.Name(off)); }) !=
      sortedRef([&](const Ent& e) { return toLower(StoredName(e)); })) {
    return "idx.asc";
  }
  if (keysOf("idx.desc", [&](uint64_t off) { return reverseFileName(toLower(raw.Name(off))); }) !=
      sortedRef([&](const Ent& e) { return reverseFileName(toLower(StoredName(e))); })) {
    return "idx.desc";
  }
  if (keysOf("idx.ts",
             [&](uint64_t i) {
               auto it = raw.Item(i);
               return std::to_string(it.GetFileIcon()) + modTimeToString(it.ModTimeMillis());
             }) != sortedRef([&](const Ent& e) { return std::to_string(IconOf(e)) + modTimeToString(e.ms); })) {
    return "idx.ts";
  }
  return "";
}

}  // namespace quillora::fsindex::testing
