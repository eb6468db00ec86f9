// The upload kill trial shared by the drive tests: a helper process (a test
// of the same binary, picked by a filter) uploads new content over an
// existing file on a server the test started, and is killed with SIGKILL at
// random points of the upload. After each kill the old content is at the
// target or, between the two renames, under its aside name
// ("<name>.<n>.old.syn"); the new content is whole or absent. 5 points by
// default, 100 with QUILLORA_LONG set.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/io.h"
#include "lib/netfs/netfs.h"

extern char** environ;

namespace quillora::sftp::testing {

struct KillTrial {
  std::string helper;            // the gtest filter of the helper test
  std::vector<std::string> env;  // NAME=value pairs the helper reads
  std::string dir;               // the server's folder that holds the file
  std::string name;              // the file's name there
  size_t size = 0;               // the new content: size bytes of 'n'
  // Writes the old content to the file (as the server's user).
  std::function<void(const std::string&)> put_old;
};

// The helper's upload: QKILL_SIZE bytes of 'n' over "abs/<QKILL_PATH>" on fs.
inline void KillTrialUpload(netfs::NetFileSystem& fs) {
  std::string data(static_cast<size_t>(std::atoll(std::getenv("QKILL_SIZE"))), 'n');
  base::StringReader r(data);
  auto info = std::make_shared<netfs::SourceFileInfo>(0644, base::TimePoint{}, static_cast<int64_t>(data.size()));
  ASSERT_TRUE(fs.UploadNetFile(base::Background(), std::string("abs/") + std::getenv("QKILL_PATH"), false, nullptr,
                               info, r));
}

inline std::string KillTrialRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts the helper and kills it after kill_after (never when negative);
// its wait status, or -1 when it did not end within two minutes.
inline int RunKillHelper(const KillTrial& t, std::chrono::microseconds kill_after) {
  std::vector<std::string> env_s = t.env;
  // The client libraries keep process-wide state to the end.
  env_s.push_back("ASAN_OPTIONS=detect_leaks=0");
  std::vector<char*> env;
  for (auto& e : env_s) env.push_back(e.data());
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=" + t.helper;
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(self.c_str(), argv, env.data());
    ::_exit(127);
  }
  if (pid < 0) return -1;
  if (kill_after.count() >= 0) {
    std::this_thread::sleep_for(kill_after);
    ::kill(pid, SIGKILL);
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status;
}

inline void RunKillTrial(const KillTrial& t) {
  const int trials = std::getenv("QUILLORA_LONG") != nullptr ? 100 : 5;
  const std::string old_content(t.size / 2, 'o'), new_content(t.size, 'n');
  const std::string target = t.dir + "/" + t.name;
  auto clear_aside = [&] {
    for (auto& e : std::filesystem::directory_iterator(t.dir)) {
      if (e.path().string().ends_with(".syn")) std::filesystem::remove(e.path());
    }
  };
  // One whole run shows how long an upload takes here.
  t.put_old(old_content);
  auto t0 = std::chrono::steady_clock::now();
  int st = RunKillHelper(t, std::chrono::microseconds(-1));
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_TRUE(st != -1) << "the helper did not end within two minutes";
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "helper status " << st;
  ASSERT_TRUE(KillTrialRead(target) == new_content) << "the whole upload left other content";
  std::mt19937 rng(12345);
  for (int i = 0; i < trials; ++i) {
    clear_aside();
    t.put_old(old_content);
    const auto at_us = std::uniform_int_distribution<int64_t>(0, took.count())(rng);
    ASSERT_NE(RunKillHelper(t, std::chrono::microseconds(at_us)), -1) << "trial " << i << ": the helper hung";
    const bool there = std::filesystem::exists(target);
    const std::string at = there ? KillTrialRead(target) : "";
    std::string aside;
    for (auto& e : std::filesystem::directory_iterator(t.dir)) {
      std::string name = e.path().filename();
      if (name.starts_with(t.name + ".") && name.ends_with(".old.syn")) aside = KillTrialRead(e.path());
    }
    const bool old_at = there && at == old_content, new_at = there && at == new_content;
    EXPECT_TRUE(old_at || new_at || (!there && aside == old_content))
        << "trial " << i << " (killed after " << at_us << " us): " << (there ? at.size() : 0)
        << " bytes at the target, " << aside.size() << " aside";
    if (new_at) {
      EXPECT_TRUE(aside.empty() || aside == old_content) << "trial " << i;
    }
  }
  clear_aside();
}

// A source that kills the server's per-client processes once half of it
// has been read. Server: a test server with KillClients().
template <typename Server>
class KillingReader final : public base::Reader {
 public:
  KillingReader(std::string data, Server& server) : data_(std::move(data)), server_(server) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (!killed_ && pos_ >= data_.size() / 2) {
      killed_ = true;
      EXPECT_GT(server_.KillClients(), 0);
    }
    const size_t k = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  Server& server_;
  size_t pos_ = 0;
  bool killed_ = false;
};

}  // namespace quillora::sftp::testing
