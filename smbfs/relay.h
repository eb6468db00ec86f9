// A loopback relay for an SMB client that dials by itself: it listens on
// 127.0.0.1, accepts exactly one connection, checks that the connection
// comes from this very process (another local program cannot ride it),
// stops listening, and pumps that connection to a stream opened elsewhere
// (through another device of the user) until either side ends.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/base/conn.h"
#include "lib/base/error.h"

namespace quillora::smbfs {

class Relay {
 public:
  // Listens; stream is where the accepted connection goes.
  static base::Result<std::unique_ptr<Relay>> Start(base::ConnPtr stream);
  ~Relay();
  uint16_t Port() const { return port_; }
  // Stops listening (if still), ends both directions and joins the tasks.
  void Close();
  // True once a connection was accepted and is being pumped.
  bool Accepted() const { return accepted_.load(); }

 private:
  Relay() = default;
  void run();

  base::ConnPtr stream_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> accepted_{false};
  std::atomic<bool> closing_{false};
  std::mutex mu_;  // guards conn_fd_
  int conn_fd_ = -1;
  std::thread task_;
};

// True when the TCP connection whose remote end (seen by the acceptor) is
// peer comes from a socket held by this process.
bool FromThisProcess(const struct sockaddr_in& peer, const struct sockaddr_in& listener);

}  // namespace quillora::smbfs
