// Tests of the link service: one plain network namespace per test, made and
// removed by the test, with a task inside it that opens sockets and TUN
// devices there. Needs root; tests skip with PARVANE_SKIP_WITHOUT_ROOT().
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/netlab/nsthread.h"
#include "tests/netlab/process.h"

namespace parvane::testing {

#define PARVANE_SKIP_WITHOUT_ROOT()                                                              \
  do {                                                                                           \
    if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, TUN); CI runs as root"; \
    if (::quillora::tests::netlab::FindTool("ip").empty()) GTEST_SKIP() << "needs ip: run scripts/setup"; \
  } while (0)

class Netns {
 public:
  // "pv-<name>"; what an earlier crashed run left under that name goes first.
  explicit Netns(const std::string& name) : name_("pv-" + name + "-" + std::to_string(getpid() % 100000)) {
    namespace nl = quillora::tests::netlab;
    nl::RunCommand({nl::FindTool("ip"), "netns", "del", name_});
    nl::MustRun({nl::FindTool("ip"), "netns", "add", name_});
    Ip({"link", "set", "lo", "up"});
    thread_ = std::make_unique<nl::NsThread>(name_);
  }
  ~Netns() {
    namespace nl = quillora::tests::netlab;
    thread_.reset();
    nl::RunCommand({nl::FindTool("ip"), "netns", "del", name_});
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& Name() const { return name_; }
  // "ip -n <ns> args..."; throws netlab::Error on failure.
  std::string Ip(std::vector<std::string> args) {
    namespace nl = quillora::tests::netlab;
    std::vector<std::string> argv{nl::FindTool("ip"), "-n", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    return nl::MustRun(argv);
  }
  // Any command inside the namespace.
  std::string Exec(std::vector<std::string> args) {
    namespace nl = quillora::tests::netlab;
    std::vector<std::string> argv{nl::FindTool("ip"), "netns", "exec", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    return nl::MustRun(argv);
  }
  quillora::tests::netlab::NsThread& Thread() { return *thread_; }

 private:
  std::string name_;
  std::unique_ptr<quillora::tests::netlab::NsThread> thread_;
};

}  // namespace parvane::testing
