// Folders on disk and filesystem layers that misbehave, for the scanner's
// tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "talvorine/lib/fs/filesystem.h"
#include "talvorine/lib/fs/newfs.h"

namespace talvorine::scanner::testing {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Every wait in these tests gives up after this long.
inline constexpr auto kBound = std::chrono::seconds(20);

struct TempDir {
  std::string path;
  TempDir() {
    std::string t = (stdfs::temp_directory_path() / "tvscan-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { stdfs::remove_all(path); }
  std::string Abs(const std::string& rel) const { return path + "/" + rel; }
  void Write(const std::string& rel, const std::string& data) const {
    stdfs::create_directories(stdfs::path(Abs(rel)).parent_path());
    std::ofstream(Abs(rel), std::ios::binary) << data;
  }
  void Mkdir(const std::string& rel) const { stdfs::create_directories(Abs(rel)); }
  void SetMtime(const std::string& rel, base::TimePoint t) const {
    auto sys = std::chrono::time_point_cast<std::chrono::system_clock::duration>(t);
    stdfs::last_write_time(Abs(rel), stdfs::file_time_type::clock::from_sys(sys));
  }
  bool Exists(const std::string& rel) const { return stdfs::exists(stdfs::symlink_status(Abs(rel))); }
  fs::FilesystemPtr FS() const { return fs::NewFilesystem(fs::FilesystemTypeBasic, path); }
};

// A file whose reads run a hook first (to change the file mid-read, or to
// hold the reader until the test lets it go).
class HookedFile final : public fs::File {
 public:
  HookedFile(fs::FilePtr f, std::function<void()> on_read) : f_(std::move(f)), on_read_(std::move(on_read)) {}
  base::Status Close() override { return f_->Close(); }
  std::string Name() const override { return f_->Name(); }
  base::Result<size_t> Read(std::span<char> b) override {
    if (on_read_) on_read_();
    return f_->Read(b);
  }
  base::Result<size_t> ReadAt(std::span<char> b, int64_t o) override { return f_->ReadAt(b, o); }
  base::Result<int64_t> Seek(int64_t o, int w) override { return f_->Seek(o, w); }
  base::Result<fs::FileInfoPtr> Stat() override { return f_->Stat(); }
  base::Status Sync() override { return f_->Sync(); }
  base::Status Truncate(int64_t s) override { return f_->Truncate(s); }
  base::Result<size_t> Write(std::string_view d) override { return f_->Write(d); }
  base::Result<size_t> WriteAt(std::string_view d, int64_t o) override { return f_->WriteAt(d, o); }

 private:
  fs::FilePtr f_;
  std::function<void()> on_read_;
};

// A layer whose Open can fail or hand out hooked files.
class HookFS final : public fs::WrappingFilesystem {
 public:
  explicit HookFS(fs::FilesystemPtr next) : WrappingFilesystem(std::move(next)) {}
  std::function<std::optional<base::Error>(const std::string&)> open_error;
  std::function<void(const std::string&)> on_read;
  std::function<void(const std::string&)> on_open;
  base::Result<fs::FilePtr> Open(const std::string& name) override {
    if (on_open) on_open(name);
    if (open_error) {
      if (auto e = open_error(name)) return base::Fail(*e);
    }
    auto f = next_->Open(name);
    if (!f || !on_read) return f;
    auto hook = on_read;
    return fs::FilePtr(std::make_shared<HookedFile>(*f, [hook, name] { hook(name); }));
  }
  fs::WrapperType GetWrapperType() override { return fs::WrapperNone; }
};

// A gate that holds tasks until the test opens it (bounded).
class Gate {
 public:
  void Wait() {
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(lk, kBound, [&] { return open_; });
  }
  // True once n tasks wait.
  bool WaitForWaiters(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kBound, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

}  // namespace talvorine::scanner::testing
