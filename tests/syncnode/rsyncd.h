// An rsync daemon on loopback serving one folder as module "copy": the
// anchor the syncnode benchmarks set beside a node's transfer.
//
//   RsyncDaemon d(top, dest);                 // its files go below top
//   if (d.port < 0) ...;                      // it never answered
//   std::system(("rsync -a src/ " + d.URL()).c_str());
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/netlab/process.h"

namespace quillora::tests::syncnode {

// A TCP port on 127.0.0.1 that was free a moment ago; -1 when none.
inline int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

struct RsyncDaemon {
  std::unique_ptr<netlab::Program> prog;
  int port = -1;  // -1 when it did not answer

  // Its configuration and log go in `top`; `path` is the module's folder.
  RsyncDaemon(const std::string& top, const std::string& path) {
    const std::string conf = top + "/rsyncd.conf";
    std::ofstream(conf) << "use chroot = no\nuid = " << ::geteuid() << "\ngid = " << ::getegid()
                        << "\n[copy]\npath = " << path << "\nread only = no\n";
    port = FreeLoopbackPort();
    prog = std::make_unique<netlab::Program>(
        std::vector<std::string>{"rsync", "--daemon", "--no-detach", "--config=" + conf, "--address=127.0.0.1",
                                 "--port=" + std::to_string(port)},
        top + "/rsyncd.log");
    // Up once a listing answers.
    const std::string probe = "rsync rsync://127.0.0.1:" + std::to_string(port) + "/ >/dev/null 2>&1";
    for (int i = 0; i < 200; i++) {
      if (std::system(probe.c_str()) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    port = -1;
  }
  std::string URL() const { return "rsync://127.0.0.1:" + std::to_string(port) + "/copy/"; }
};

}  // namespace quillora::tests::syncnode
