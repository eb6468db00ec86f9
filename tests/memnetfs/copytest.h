// What the copy tables share: the two stand-ins side by side (a local file
// system over a temporary directory and the in-memory one), a task manager,
// and bounded runs of jobs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "easyrsync/localfs.h"
#include "easyrsync/task_manager.h"
#include "tests/memnetfs/memnetfs.h"

namespace quillora::tests::memnetfs {

namespace sfs = std::filesystem;

// One side of a copy: a local file system over a fresh directory, or a
// MemNetFs.
class Side {
 public:
  static Side Local() {
    Side s;
    char t[] = "/tmp/netcopy-XXXXXX";
    s.dir_ = std::make_shared<std::string>(::mkdtemp(t));
    s.fs_ = easyrsync::NewLocalNetFileSystem(*s.dir_, "");
    return s;
  }
  static Side Mem(Options o = {}) {
    Side s;
    s.mem_ = MemNetFs::New(o);
    s.fs_ = s.mem_;
    return s;
  }
  Side() = default;
  Side(Side&&) = default;
  Side& operator=(Side&&) = default;
  ~Side() {
    if (dir_ && dir_.use_count() == 1) sfs::remove_all(*dir_);
  }
  bool local() const { return mem_ == nullptr; }
  const char* name() const { return local() ? "local" : "mem"; }
  const netfs::NetFileSystemPtr& fs() const { return fs_; }
  MemNetFs* mem() const { return mem_.get(); }
  std::string abs(const std::string& p) const { return *dir_ + "/" + Clean(p); }

  void put(const std::string& p, const std::string& content) const {
    if (mem_) {
      mem_->PutFile(p, content);
      return;
    }
    sfs::create_directories(sfs::path(abs(p)).parent_path());
    std::ofstream(abs(p), std::ios::binary | std::ios::trunc) << content;
  }
  void mkdir(const std::string& p) const {
    if (mem_) {
      mem_->PutDir(p);
    } else {
      sfs::create_directories(abs(p));
    }
  }
  std::optional<std::string> get(const std::string& p) const {
    if (mem_) return mem_->Content(p);
    if (!sfs::is_regular_file(sfs::symlink_status(abs(p)))) return std::nullopt;
    std::ifstream f(abs(p), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool exists(const std::string& p) const {
    if (mem_) return mem_->Exists(p);
    return sfs::exists(sfs::symlink_status(abs(p)));
  }
  // Every path below the top, sorted; directories end with "/", links "@".
  std::vector<std::string> paths() const {
    if (mem_) return mem_->Paths();
    std::vector<std::string> out;
    for (auto& e : sfs::recursive_directory_iterator(*dir_)) {
      std::string p = e.path().string().substr(dir_->size() + 1);
      if (e.is_symlink()) {
        p += "@";
      } else if (e.is_directory()) {
        p += "/";
      }
      out.push_back(p);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::shared_ptr<std::string> dir_;
  std::shared_ptr<MemNetFs> mem_;
  netfs::NetFileSystemPtr fs_;
};

struct Manager {
  Manager() : mgr(easyrsync::NewRsyncTaskManager(nullptr, nullptr, nullptr)) { mgr->Start(base::Background()); }
  ~Manager() { (void)mgr->Stop(); }
  std::unique_ptr<easyrsync::RsyncTaskManager> mgr;
};

inline easyrsync::JobInfo JobInfoOf(const std::string& key) {
  easyrsync::JobInfo j;
  j.Key = key;
  j.BasicInfo = std::make_shared<easyrsync::JobBasicInfo>();
  return j;
}

// Queues the job and waits (bounded) until it closed; its error.
inline easyrsync::JobError RunJob(easyrsync::RsyncTaskManager& mgr, const easyrsync::RsyncJobPtr& job) {
  auto added = mgr.AddJob(job);
  EXPECT_TRUE(added) << added.error().Text();
  if (!added) return added.error();
  if (!job->Closed().WaitFor(std::chrono::seconds(30))) {
    ADD_FAILURE() << "job " << job->GetKey() << " did not end within 30 s";
    (void)job->Cancel(mgr, false);
    job->Closed().WaitFor(std::chrono::seconds(30));
  }
  return job->Err();
}

inline std::string Text(const easyrsync::JobError& e) { return e ? e->Text() : ""; }

}  // namespace quillora::tests::memnetfs
