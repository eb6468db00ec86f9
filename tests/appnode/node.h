// One application instance of ours for multi-process tests: a full AppBase
// on the fake cloud with its folders under one temporary folder, and the
// routes the tests ask of it. The `appnode` program runs one in a process
// of its own (main.cc); a test runs the other in its own process.
//
// Test routes (session wrapper, so a request naming another device with
// ?deviceId= is forwarded there):
// - GET "/api/appnode/headers/": {"device", "user", "deviceToken",
//   "requestDevice", "sessionId", "cookie", "innerForward", "targetDevice",
//   "sourceDevice"} as this instance saw the request;
// - GET "/api/appnode/big/?size=N": N bytes, byte i being i % 251.
// - POST "/api/appnode/mirror/sync/", ".../listing/", ".../backup/" with a
//   mirror path {"deviceId", "root", "targetPath", "iconVal"}: the instance's
//   mirror client syncs it (with "killAfter": N the process is SIGKILLed
//   once N records came in), answers both listings, or queues "files"
//   ([[absolute, relative], ...]) in its backup and answers the backup's
//   state.
// - GET "/api/appnode/terminal/?device=ID&token=...&cols=N&rows=N": the web
//   SSH terminal's websocket (SSHWebSocket) to a server reached from device
//   ID, its host keys kept where the instance keeps them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/appbase.h"
#include "app/relaysettings.h"
#include "lib/base/conn.h"
#include "lib/base/task.h"
#include "tests/testdevice/pathresolverdouble.h"

namespace quillora::tests::appnode {

struct NodeConfig {
  std::string device_id;
  app::api::DeviceType type = app::api::DeviceType::DeviceTypeUser;
  // The cloud's main API ("http://host:port").
  std::string server;
  std::string listen = "127.0.0.1:0";
  // The interface whose IPv4 address the device reports as its own (so
  // that peers link to it over TCP there); empty: the outbound address.
  std::string interface = "lo";
  // Where the media tool and the converter are looked for first (else the
  // node's root folder), then beside the program, then on the path.
  std::string helpers;
  // The node's folder; empty: a fresh temporary one, removed at the end. A
  // given folder is made when missing and kept, so that a node started
  // again on it takes its device, its data and its sync engines again.
  std::string dir;
  // The relay bucket; incomplete (the default): no relay factory.
  app::RelayBucketSettings relay;
  // For an instance in the caller's process: the clock of the relay
  // bucket's clean-up (none: real time).
  base::Clock* relay_clock = nullptr;
  // Last changes to the instance's options, for a node in the test's own
  // process (a transport that fails on purpose, ...).
  std::function<void(app::AppBaseOptions&)> adjust;
};

// Relay settings in a file for the program's -relay flag, written 0600
// since they hold the bucket's secret.
base::Status WriteRelaySettings(const std::string& path, const app::RelayBucketSettings& s);

struct Node {
  std::string dir;
  bool own_dir = true;  // made here: removed with the node
  std::unique_ptr<testdevice::PathResolverDouble> resolver;
  std::unique_ptr<app::AppBase> app;
  ~Node();
  static base::Result<std::unique_ptr<Node>> Start(const NodeConfig& cfg);
};

// Registers the test routes on the instance's HTTP router; cache_dir is
// the instance's cache folder (where the terminal's host keys are kept).
void RegisterTestRoutes(app::AppBase& app, const std::string& cache_dir);

// Byte i of a big reply.
inline char PatternByte(uint64_t i) { return static_cast<char>(i % 251); }

// A TCP echo server: every connection gets back what it sends, half-closed
// when the sender half-closes. Accepts counts the connections.
class EchoServer {
 public:
  // "127.0.0.1:0", or a "unix:" path.
  static base::Result<std::unique_ptr<EchoServer>> Start(const std::string& addr = "127.0.0.1:0");
  ~EchoServer();
  std::string Addr() const;
  int Accepts() const { return accepts_.load(); }

 private:
  EchoServer() = default;
  base::ListenerPtr l_;
  base::TaskGroup tasks_;
  std::atomic<int> accepts_{0};
};

}  // namespace quillora::tests::appnode
