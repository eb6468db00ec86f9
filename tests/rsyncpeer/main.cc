// rsyncpeer: one peer-push node (node.h) as a process of its own, driven
// by the test that started it. argv[1] is the node's configuration as JSON:
//   {"id": "...", "roots": {"user": ["/abs", ...]}, "bucket": "...",
//    "relayFirstWaitMs": 2000, "relayFile": "...", "cloudListen": "127.0.0.1:0"}
// "relayFile" names the settings of a real bucket to relay through (a 0600
// JSON file: bucket, account, keyId, secret, domain, port, rootsPem, pin).
// Once it serves, it writes {"cloud": "host:port", "port": "host:port"} as one
// line, then answers each command line on stdin with one JSON line:
//   {"cmd": "peer", "id", "cloud"}          streams "through the cloud" to id
//   {"cmd": "push", "source", "dest", "action", "user", "to", "parentKey", "key", "boundMs"}
//        -> {"err", "progress", "writeTotal", "done"}
//   {"cmd": "records"}  -> {"served": [{"req", "resp", "in", "out", "err"}], "wireOut", "wireIn",
//                           "moved", "relayUp", "relayDown"}
//   {"cmd": "clear"}
//   {"cmd": "releaseMarker"}                 held finish markers go
//   {"cmd": "set", "peerType", "writeDelayUs", "killAt", "blockInstall", "holdMarker", "quickFinish",
//    "chunkDelayMs", "missingChunk", "corruptChunk", "refuseSender", "refuseReceiver", "canUseRelay",
//    "installSync"}                          installSync false: received files are not fsync-ed
//   {"cmd": "quit"}
// It dies with its parent (and when its standard input closes).
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/fs/install.h"
#include "tests/rsyncpeer/node.h"

using namespace quillora;
using namespace quillora::tests::rsyncpeer;
using nlohmann::json;

namespace {

json Answer(Node& n, const json& c) {
  std::string cmd = c.value("cmd", "");
  if (cmd == "peer") {
    n.AddPeer(c.at("id").get<std::string>(), c.at("cloud").get<std::string>());
    return json::object();
  }
  if (cmd == "push") {
    PushArgs a;
    a.source = c.value("source", "");
    a.dest = c.value("dest", "");
    a.action = c.value("action", "copy");
    a.user = c.value("user", kUser);
    a.to = c.value("to", "");
    a.parentKey = c.value("parentKey", "");
    a.key = c.value("key", "");
    auto r = n.Push(a, std::chrono::milliseconds(c.value("boundMs", 180000)));
    return {{"err", r.err}, {"progress", r.progress}, {"writeTotal", r.writeTotal}, {"done", r.done}};
  }
  if (cmd == "records") {
    json served = json::array();
    for (auto& s : n.ServedRecords()) served.push_back({{"req", s.req}, {"resp", s.resp}, {"in", s.in}, {"out", s.out}, {"err", s.err}});
    json out = {{"served", served}, {"wireOut", n.WireOut()}, {"wireIn", n.WireIn()}, {"moved", n.MovedTotal()}};
    if (n.Relay()) {
      out["relayUp"] = n.Relay()->Uploaded();
      out["relayDown"] = n.Relay()->Downloaded();
    }
    if (n.S3Relay()) {
      out["relayUp"] = n.S3Relay()->Uploaded();
      out["relayDown"] = n.S3Relay()->Downloaded();
    }
    return out;
  }
  if (cmd == "releaseMarker") {
    n.ReleaseMarker();
    return json::object();
  }
  if (cmd == "clear") {
    n.ClearRecords();
    return json::object();
  }
  if (cmd == "set") {
    if (c.contains("peerType")) n.hooks.peerType = c["peerType"].get<int>();
    if (c.contains("writeDelayUs")) n.hooks.writeDelayUs = c["writeDelayUs"].get<int64_t>();
    if (c.contains("killAt")) n.hooks.killAt = c["killAt"].get<int64_t>();
    if (c.contains("holdMarker")) n.hooks.holdMarker = c["holdMarker"].get<bool>();
    if (c.contains("quickFinish")) n.hooks.quickFinish = c["quickFinish"].get<bool>();
    if (c.contains("installSync")) fs::SetInstallSync(c["installSync"].get<bool>());
    if (c.contains("blockInstall")) {
      std::lock_guard lk(n.hooks.mu);
      n.hooks.blockInstall = c["blockInstall"].get<std::string>();
    }
    if (FakeRelayFactory* r = n.Relay()) {
      if (c.contains("chunkDelayMs")) r->faults.chunkDelayMs = c["chunkDelayMs"].get<int64_t>();
      if (c.contains("missingChunk")) r->faults.missingChunk = c["missingChunk"].get<int64_t>();
      if (c.contains("corruptChunk")) r->faults.corruptChunk = c["corruptChunk"].get<int64_t>();
      if (c.contains("refuseSender")) r->faults.refuseSender = c["refuseSender"].get<bool>();
      if (c.contains("refuseReceiver")) r->faults.refuseReceiver = c["refuseReceiver"].get<bool>();
      if (c.contains("canUseRelay")) r->faults.canUse = c["canUseRelay"].get<bool>();
    }
    return json::object();
  }
  return {{"error", "unknown command " + cmd}};
}

}  // namespace

int main(int argc, char** argv) {
  // Never outlive the test.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    std::fprintf(stderr, "usage: rsyncpeer CONFIG-JSON\n");
    return 2;
  }
  json cfg = json::parse(argv[1], nullptr, false);
  if (cfg.is_discarded()) {
    std::fprintf(stderr, "rsyncpeer: bad configuration\n");
    return 2;
  }
  NodeOptions o;
  o.id = cfg.value("id", o.id);
  o.cloudListen = cfg.value("cloudListen", o.cloudListen);
  o.bucket = cfg.value("bucket", "");
  o.relayFirstWaitMs = cfg.value("relayFirstWaitMs", o.relayFirstWaitMs);
  if (std::string f = cfg.value("relayFile", ""); !f.empty()) {
    auto s = ReadBucketSettings(f);
    if (!s) {
      std::fprintf(stderr, "rsyncpeer: %s\n", s.error().Text().c_str());
      return 2;
    }
    o.s3 = std::move(*s);
  }
  if (cfg.contains("roots")) {
    for (auto& [user, list] : cfg["roots"].items()) o.roots[user] = list.get<std::vector<std::string>>();
  }
  auto n = Node::New(o);
  if (!n) {
    std::fprintf(stderr, "rsyncpeer: %s\n", n.error().Text().c_str());
    return 1;
  }
  std::cout << json{{"cloud", (*n)->CloudAddr()}, {"port", (*n)->Device().PortAddr().String()}}.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    json c = json::parse(line, nullptr, false);
    if (c.is_discarded()) {
      std::cout << json{{"error", "bad command"}}.dump() << std::endl;
      continue;
    }
    if (c.value("cmd", "") == "quit") break;
    std::cout << Answer(**n, c).dump() << std::endl;
  }
  (*n)->Close();
  return 0;
}
