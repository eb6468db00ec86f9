// A stand-in of the application's proxy listener for the link service's
// tests and benchmarks: it reads and checks the connect header with the
// shared decoder, answers the fixed reply, and then echoes the flow's bytes
// or relays them to an address the test maps per destination. It records
// each header (length, sequence number, address) and can stay silent,
// refuse with 05 01, or close after the header instead.
//
//   auto l = LinkListener::Start(secret);         // 127.0.0.1, a free port
//   runner.UpdateIpHost("tcp://" + (*l)->Address(), hosts);
//   (*l)->Map("10.255.0.11:445", "127.0.0.1:4450");  // else echoed
//   (*l)->WaitRecords(1, 5s);
//
// Start it on the task of the network namespace it should listen in; its
// tasks (and the connections they dial) stay in that namespace.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/base/conn.h"
#include "lib/base/task.h"
#include "parvane/proxy/header.h"

namespace quillora::tests::linklistener {

enum class Mode {
  kServe,   // reply 05 00, then echo or relay
  kSilent,  // read the header, answer nothing
  kRefuse,  // reply 05 01 ...
  kClose,   // close right after the header
};

struct Record {
  uint16_t length = 0;      // L
  uint32_t seq = 0;
  std::string addr;         // the Sock5Addr bytes
  std::string destination;  // host:port
  std::string error;        // the decoder's error; empty when the header was good
};

class LinkListener {
 public:
  static base::Result<std::unique_ptr<LinkListener>> Start(const parvane::proxy::HeaderSecret& secret,
                                                           const std::string& address = "127.0.0.1:0");
  ~LinkListener();
  LinkListener(const LinkListener&) = delete;
  LinkListener& operator=(const LinkListener&) = delete;

  // Closes the listener and every connection, and joins every task.
  void Close();
  // host:port it listens on.
  std::string Address() const;
  void SetMode(Mode m);
  // Flows to `destination` (host:port as decoded) are relayed to `target`.
  void Map(const std::string& destination, const std::string& target);

  std::vector<Record> Records() const;
  // Connections accepted so far, and those still open.
  size_t Accepted() const;
  size_t OpenConns() const;
  // Bounded waits: true when reached within `limit`.
  bool WaitRecords(size_t n, std::chrono::milliseconds limit) const;
  bool WaitIdle(std::chrono::milliseconds limit) const;

 private:
  LinkListener(parvane::proxy::HeaderSecret secret, base::ListenerPtr l) : secret_(secret), l_(std::move(l)) {}
  void AcceptLoop();
  void Serve(const base::ConnPtr& c);

  const parvane::proxy::HeaderSecret secret_;
  const base::ListenerPtr l_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Mode mode_ = Mode::kServe;                   // guarded by mu_
  std::map<std::string, std::string> map_;     // guarded by mu_
  std::vector<Record> records_;                // guarded by mu_
  std::set<base::ConnPtr> open_;               // guarded by mu_ (relay ends included)
  size_t accepted_ = 0;                        // guarded by mu_
  size_t live_ = 0;                            // accepted and not closed; guarded by mu_
  bool closed_ = false;                        // guarded by mu_
  base::TaskGroup tasks_;
};

}  // namespace quillora::tests::linklistener
