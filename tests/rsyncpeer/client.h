// The `rsyncpeer` program for tests: starts a peer-push node (node.h) as a
// process of its own and drives it by its command lines (main.cc tells
// them). Link `tests_rsyncpeer`; the program is built with it.
//
//   auto peer = PeerProcess::Start({{"id", "RP000002"}, {"roots", {{kUser, {dir}}}}});
//   ASSERT_TRUE(peer) << peer.error().Text();
//   node->AddPeer("RP000002", (*peer)->Cloud());
//   (*peer)->Call({{"cmd", "peer"}, {"id", node->Id()}, {"cloud", node->CloudAddr()}});
//
// The process is killed when the handle goes, when the test process ends
// (crashed or not) and when its standard input closes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"

namespace quillora::tests::rsyncpeer {

class PeerProcess {
 public:
  // Starts the program with the configuration and waits (60 s at most: the machine may be loaded) for
  // its address line.
  static base::Result<std::unique_ptr<PeerProcess>> Start(const nlohmann::json& config);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Where other nodes reach its system router, and its shared port.
  const std::string& Cloud() const { return cloud_; }
  const std::string& Port() const { return port_; }
  pid_t Pid() const { return pid_; }

  // Sends one command and waits for its answer line. When the process
  // dies first the answer is {"died": true}; when bound passes,
  // {"timeout": true}.
  nlohmann::json Call(const nlohmann::json& cmd, std::chrono::milliseconds bound = std::chrono::seconds(200));
  // True once the process has ended (it is then reaped).
  bool Dead();
  // SIGKILL, and waits until it is gone.
  void Kill();

 private:
  PeerProcess() = default;
  // One line of its standard output within bound; false when it ended or
  // the bound passed (timedOut tells which).
  bool ReadLine(std::string& line, std::chrono::milliseconds bound, bool& timedOut);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1;   // its standard input
  int out_ = -1;  // its standard output
  std::string pending_;
  std::string cloud_, port_;
};

}  // namespace quillora::tests::rsyncpeer
