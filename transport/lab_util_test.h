// Test devices inside the network lab: each is made, listens and serves its
// cloud streams inside its host's namespace; work a test runs for a device
// goes through the host's task (RunIn), so that the tasks it starts and the
// sockets they open are the host's too. Free of the test framework: the
// lab benchmarks use it as well.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "lib/base/tasknetns.h"
#include "peer/config.h"
#include "peer/testing.h"
#include "tests/netlab/netlab.h"
#include "tests/testdevice/testdevice.h"

namespace quillora::transport {

namespace netlab = tests::netlab;

// Moves the calling task into a lab namespace.
inline void EnterNetns(const std::string& ns) {
  base::TasksFollowNetworkNamespaces();
  int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::setns(fd, CLONE_NEWNET);
  ::close(fd);
}

template <typename F>
auto RunIn(netlab::Host& h, F&& fn) {
  return h.Thread().Run(std::forward<F>(fn));
}

// A device made inside h with the server key and one user; null when its
// port cannot listen.
inline std::unique_ptr<tests::testdevice::TestDevice> NewLabDevice(netlab::Host& h, std::string id,
                                                                   const std::string& server_key,
                                                                   const std::string& user,
                                                                   const std::string& trans_key) {
  tests::testdevice::Options o;
  o.device_id = std::move(id);
  o.listen = "0.0.0.0:0";
  auto d = RunIn(h, [&] { return tests::testdevice::TestDevice::New(o); });
  if (!d) return nullptr;
  (*d)->SetServerKey(server_key);
  (*d)->SetUserKey(user, trans_key);
  (*d)->hooks.EnterSystemTask = [ns = h.Name()] { EnterNetns(ns); };
  return std::move(*d);
}

// True when no socket of h holds addr's port any more (binding it works).
inline bool PortFreeIn(netlab::Host& h, const std::string& addr) {
  auto hp = base::SplitHostPort(addr);
  if (!hp) return false;
  return RunIn(h, [&] {
    auto s = base::ListenPacket("udp4", "0.0.0.0:" + hp->second);
    if (!s) return false;
    (void)(*s)->Close();
    return true;
  });
}

// Hole-punching settings for the lab: the STUN service at stun, probes and
// decisions quicker than the product's so that failed runs end soon.
inline peer::Config LabPunchConfig(const std::string& stun) {
  peer::Config c;
  c.StunServer = stun;
  c.ProbeTimeout = std::chrono::milliseconds(200);
  c.ProbeInterval = std::chrono::milliseconds(100);
  c.DecisionTime = std::chrono::milliseconds(500);
  c.PeerDeadline = std::chrono::seconds(3);
  return c;
}

}  // namespace quillora::transport
