// Helpers of the wire layer's tests: loopback TCP pairs, a scratch folder,
// a transfer server on loopback and a stream factory that dials it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "easyrsync/server.h"
#include "lib/base/conn.h"
#include "lib/base/task.h"

namespace quillora::easyrsync::wiretest {

// Returns the dialled end first and the accepted end second. Accept blocks until a connection
// arrives, so it runs on a thread while this one dials; port 0 lets the system pick a free port.
inline std::pair<base::ConnPtr, base::ConnPtr> TcpPair() {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l);
  base::ConnPtr server;
  std::thread t([&] {
    auto c = (*l)->Accept();
    if (c) server = *c;
  });
  auto c = base::Dial("tcp", (*l)->ListenAddr().address, std::chrono::seconds(10));
  // The thread writes server, so it must be joined before server is read; server stays null if
  // Accept failed.
  t.join();
  (void)(*l)->Close();
  EXPECT_TRUE(c);
  return {*c, server};
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/xferwire-XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    // Resolves symbolic links, so path() matches paths that the code under test has resolved
    // itself.
    path_ = std::filesystem::canonical(tmpl).string();
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& p, std::string_view d) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(d.data(), static_cast<std::streamsize>(d.size()));
}
// A file that cannot be opened reads as an empty string, just like an empty file; use Exists to
// tell them apart.
inline std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
// symlink_status does not follow the link, so a dangling symbolic link counts as existing.
inline bool Exists(const std::string& p) { return std::filesystem::exists(std::filesystem::symlink_status(p)); }

inline std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 g(seed);
  std::string s(n, '\0');
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = g();
    std::memcpy(s.data() + i, &v, 8);
  }
  // The last n % 8 bytes take the low byte of a fresh word each.
  for (; i < n; i++) s[i] = static_cast<char>(g());
  return s;
}

// A transfer server on loopback: each accepted stream is served by
// ServerConn on a task of its own, for the given user.
class Server {
 public:
  explicit Server(std::optional<RsyncUser> user) : user_(std::move(user)) {
    auto l = base::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    l_ = *l;
    tasks_.Go([this] {
      for (;;) {
        // A failed Accept ends the loop, which is how the destructor stops it.
        auto c = l_->Accept();
        if (!c) return;
        tasks_.Go([this, c = *c] {
          auto s = ServerConn(base::Background(), c, nullptr, user_ ? &*user_ : nullptr);
          std::lock_guard lk(mu_);
          results_.push_back(s ? "" : s.error().Text());
        });
      }
    });
  }
  // Close must come before Wait, or the accept task would never return. Wait also covers the
  // streams still being served, so a test has to end its connections first.
  ~Server() {
    (void)l_->Close();
    tasks_.Wait();
  }
  std::string Addr() const { return l_->ListenAddr().address; }
  // One entry per finished stream, in the order they finished: empty for success, otherwise the
  // error's text.
  std::vector<std::string> Results() {
    std::lock_guard lk(mu_);
    return results_;
  }

 private:
  std::optional<RsyncUser> user_;
  base::ListenerPtr l_;
  std::mutex mu_;
  std::vector<std::string> results_;  // guarded by mu_
  base::TaskGroup tasks_;
};

class DialFactory final : public StreamFactory {
 public:
  explicit DialFactory(std::string addr) : addr_(std::move(addr)) {}
  std::shared_ptr<RelayFactory> GetRelayFactory() override { return nullptr; }
  base::Result<base::ConnPtr> OpenStream(const base::ContextPtr&) override {
    // Counts attempts, failed dials included; OpenStream2 adds to it through this method.
    opened++;
    return base::Dial("tcp", addr_, std::chrono::seconds(10));
  }
  base::Result<TransferStream> OpenStream2(const base::ContextPtr& ctx, TransportControl, bool) override {
    auto c = OpenStream(ctx);
    if (!c) return base::Fail(c.error());
    return TransferStream{*c, 1};
  }
  std::atomic<int> opened{0};

 private:
  std::string addr_;
};

}  // namespace quillora::easyrsync::wiretest
