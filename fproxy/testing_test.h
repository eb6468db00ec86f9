// A stand-in of the streams to devices for the bridge's tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "app/api/explorer.h"
#include "lib/base/conn.h"
#include "lib/base/task.h"

namespace quillora::fproxy {

// Streams to devices: each one is an in-process pair whose far end echoes
// what it reads, and every call is recorded ("device|address").
class FakeTransport final : public app::api::VirtualTransport {
 public:
  ~FakeTransport() override { Close(); }
  app::api::App* GetApp() override { return nullptr; }
  std::string UserUUID() override { return "u"; }
  base::Result<base::ConnPtr> OpenStream(std::string_view device, std::string_view address) override {
    std::lock_guard g(mu_);
    calls_.push_back(std::string(device) + "|" + std::string(address));
    if (fail_) return base::Fail("no route to device");
    auto [near, far] = base::ConnPair();
    fars_.push_back(far);
    base::ConnPtr f = far;
    tasks_.Go([f] {
      char buf[4096];
      for (;;) {
        auto n = f->Read(buf);
        if (!n || *n == 0) break;
        if (!base::WriteAll(*f, std::string_view(buf, *n))) break;
      }
      (void)f->Close();
    });
    return near;
  }
  std::vector<std::string> Calls() {
    std::lock_guard g(mu_);
    return calls_;
  }
  void Fail(bool f) {
    std::lock_guard g(mu_);
    fail_ = f;
  }
  void Close() {
    std::vector<base::ConnPtr> f;
    {
      std::lock_guard g(mu_);
      f = fars_;
    }
    for (auto& c : f) (void)c->Close();
    tasks_.Wait();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<base::ConnPtr> fars_;
  bool fail_ = false;
  base::TaskGroup tasks_;
};

}  // namespace quillora::fproxy
