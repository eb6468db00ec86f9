// Test helpers for the runner: a real root folder and index folder, files
// made with chosen times, builds waited for with a bound, and a source of
// entries for builds that the test feeds (and can hold or cut).
#pragma once

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auto_close_db/db.h"
#include "easyrsync/localfs.h"
#include "fsindex/runner.h"
#include "fsindex/snaptest_test.h"

namespace quillora::fsindex::testing {

// A file of `size` bytes with the modification time ms (Unix milliseconds),
// put in place whole: written and dated under a ".syn" name, which no walk
// and no index run takes, then renamed.
inline void MakeFile(const std::string& path, int64_t size, int64_t ms) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const std::string tmp = path + ".syn";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << std::string(static_cast<size_t>(size), 'x');
  }
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ms / 1000;
  ts[0].tv_nsec = ts[1].tv_nsec = (ms % 1000) * 1000000;
  ::utimensat(AT_FDCWD, tmp.c_str(), ts, 0);
  std::filesystem::rename(tmp, path);
}

inline void SetTime(const std::string& path, int64_t ms) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ms / 1000;
  ts[0].tv_nsec = ts[1].tv_nsec = (ms % 1000) * 1000000;
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

// Waits (bounded) for a build's error queue to close; the error it carried.
inline std::optional<base::Error> WaitBuild(const app::api::IndexProgress& p) {
  std::optional<base::Error> err;
  while (true) {
    auto e = p.ErrorCh->ReceiveFor(std::chrono::seconds(60));
    if (e) {
      err = *e;
      continue;
    }
    EXPECT_FALSE(e.error().Is(base::ErrTimeout())) << "the build did not end within 60 s";
    return err;
  }
}

inline app::api::IndexProgress NewProgress() {
  return {std::make_shared<base::Queue<int64_t>>(1), std::make_shared<base::Queue<base::Error>>(1)};
}

// The ids of the layers that have keys under prefix in db.
inline std::set<int64_t> LayerIds(auto_close_db::DbWrapper& db, const std::string& prefix) {
  std::set<int64_t> ids;
  auto it = db.NewIterator();
  for (bool ok = it->First(); ok; ok = it->Next()) {
    std::string_view k = it->Key();
    if (!k.starts_with(prefix)) continue;
    k.remove_prefix(prefix.size());
    size_t n = 0;
    while (n < k.size() && std::isxdigit(static_cast<unsigned char>(k[n]))) ++n;
    ids.insert(std::stoll(std::string(k.substr(0, n)), nullptr, 16));
  }
  return ids;
}

// The snapshot folders of an index folder, by name.
inline std::set<std::string> SnapshotDirs(const std::string& idx) {
  std::set<std::string> out;
  auto l = getIndexDayFiles(idx);
  if (!l) return out;
  for (const auto& d : *l) out.insert(d.Name);
  return out;
}

// A build source the test feeds: every call gives a new queue that the test
// holds.
class HeldSource {
 public:
  app::api::GetAllFilesFn Fn() {
    return [this](const base::ContextPtr&) {
      std::lock_guard l(mu_);
      q_ = std::make_shared<netfs::NetFileInfoQueue>(100000);
      cv_.notify_all();
      return q_;
    };
  }
  // The queue of the running build (waits, bounded, for it to be asked for).
  std::shared_ptr<netfs::NetFileInfoQueue> Wait() {
    std::unique_lock l(mu_);
    EXPECT_TRUE(cv_.wait_for(l, std::chrono::seconds(30), [&] { return q_ != nullptr; })) << "no build asked";
    auto q = q_;
    q_.reset();
    return q;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<netfs::NetFileInfoQueue> q_;
};

class RunnerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root = SubDir(t, "root");
    idx = SubDir(t, "idx");
    OpenDb();
    fs = easyrsync::NewLocalNetFileSystem(root, "");
  }
  void TearDown() override {
    r.reset();
    db.reset();
  }
  void OpenDb() {
    auto d = auto_close_db::OpenDb(idx);
    ASSERT_TRUE(d) << d.error().Text();
    db = std::move(*d);
  }
  RunnerOptions Opts(int32_t threshold = kSnapshotThreshold) {
    RunnerOptions o;
    o.snapshotThreshold = threshold;
    o.clock = &clock;
    o.maker.sync = false;
    return o;
  }
  void Open(app::api::GetAllFilesFn all = nullptr, int32_t threshold = kSnapshotThreshold) {
    r = NewFsIndexerRunner(fs, *db, "rn", idx, std::move(all), Opts(threshold));
  }
  // Closes the runner and the database and opens both again.
  void Reopen(app::api::GetAllFilesFn all = nullptr, int32_t threshold = kSnapshotThreshold) {
    r.reset();
    db.reset();
    OpenDb();
    Open(std::move(all), threshold);
  }
  std::string P(const std::string& rel) const { return root + "/" + rel; }
  std::optional<base::Error> Build(bool fromFs) {
    auto p = NewProgress();
    r->DoSnapshot(base::Background(), fromFs, p);
    return WaitBuild(p);
  }
  bool Found(const std::string& path) { return r->Stat(base::Background(), path).has_value(); }
  // Every path a paged name search for text finds, page by page.
  std::vector<std::string> NameSearch(const std::string& text, int64_t page = 7) {
    FsQueryInfo q;
    q.AscText = text;
    q.QueryType = 1;
    return Pages(q, page, true);
  }
  // Every entry, by a time search paged to its end, sorted.
  std::vector<std::string> All(int64_t page = 3) {
    auto v = Pages(FsQueryInfo{}, page, false);
    std::sort(v.begin(), v.end());
    return v;
  }
  std::vector<std::string> Pages(const FsQueryInfo& q, int64_t page, bool byName) {
    FsFrom from;
    from.PageSize = page;
    std::vector<std::string> out;
    for (int i = 0; i < 100000; ++i) {
      FsQueryResult res;
      auto st = byName ? r->QueryByName(base::Background(), q, from, res)
                       : r->QueryByTime(base::Background(), q, from, res);
      EXPECT_TRUE(st) << st.error().Text();
      if (!st) break;
      const bool more = static_cast<int64_t>(res.Entries.size()) > page;
      for (size_t j = 0; j < res.Entries.size() && (!more || static_cast<int64_t>(j) < page); ++j) {
        out.push_back(res.Entries[j]->Path());
      }
      if (!more) break;
    }
    return out;
  }

  TempDir t;
  std::string root, idx;
  base::ManualClock clock{base::TimePoint(std::chrono::seconds(1765800000))};
  std::unique_ptr<auto_close_db::DbWrapper> db;
  netfs::NetFileSystemPtr fs;
  std::unique_ptr<FsIndexRunner> r;
};

}  // namespace quillora::fsindex::testing
