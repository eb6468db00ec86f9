// The fake cloud for tests: starts the `fakecloud` program (our own stand-in
// for the maker's cloud) on loopback, and drives it through its control
// API. Link `tests_fakecloud`; the program is built with it.
//
// What it fakes (every address is its own; nothing leaves the machine):
// - the server lookup (GET on the lookup-path setting of app/api/settings.h
//   answers ServerUrl: tunnelAddr "http://" and the API address, peerAddr
//   and peerForRequest the peer server, discAddr the discovery service, no
//   localDns; the "lookup" setting replaces any of these),
//   the tunnel API's eleven login paths over its users, the IPv4 echo
//   "/dyndns/getip", and a scripted answer for any other path;
// - the peer server (TLS for the tunnel host name, client certificate of
//   the identity's CA required): "/device/peer" registers a device (client:
//   fromUser and authCode a live session of that user; storage: its serial,
//   or "serial-" and its id when it has none) and then runs the control
//   session, on which the test opens any cloud stream; a device that
//   registers, or that the binding call binds, is announced by PUT
//   "/device/discovered" to the live control sessions of the other devices
//   sharing one of its users;
//   "/transport/fetchForwarders", "/device/update", "/device/checkAddr"
//   (back-probed under the server key) and scripted others;
// - the users' cloud address: user sessions and "/device/p2povertcp"
//   carried onto the target's "tcp://__" session (opened on demand);
// - two relays with keys of their own that pair registrations and splice,
//   and upload signals spliced to a port the test connects to;
// - the discovery service (TLS): "/discdevice/proxy" dials the requester's
//   "/api/neighbor/proxy/" with "Proxyid" and echoes on that link;
//   "/discdevice/search" keeps the searching DiscDevice (by discDeviceId)
//   and answers success 1, the requester's public address and, in founds,
//   every other device that searched before (its last search);
// - STUN on two addresses with two ports each (under the STUN key, or plain)
//   and the IPv6 address echo of utils/addr.h;
// - the sync engine's global discovery server, when args hold "-gdisc ADDR"
//   (HTTPS with its own self-signed certificate, gdisc.pem of the identity,
//   or the identity's server certificate after the setting "gdiscCert":
//   "identity"; client certificates asked for, not checked) and
//   "-gdisc-plain ADDR" (plain HTTP): POST stores {"addresses": [...]} under
//   the device ID of the client certificate (SHA-256 of its DER) and answers
//   204; GET ?device=ID answers 200 {"addresses": [...]} or 404. Script
//   service "gdisc", paths "announce" and "lookup": {"status", "headers",
//   "body", "drop", "once"} answered instead (nothing stored). Records
//   "gdisc" (method, device, tls, query, body).
//
// A test:
//
//   auto fc = FakeCloud::Start({.seed = {
//       {"users", {{{"uid", 1}, {"uuid", "u-1"}, {"phone", "100"}, {"password", "pw"},
//                   {"sessions", {"sid-1"}}}}},
//       {"devices", {{{"deviceId", "NAS1"}, {"deviceType", 0}, {"serial", "SN1"}, {"owner", 1}}}}}});
//   ASSERT_TRUE(fc) << fc.error().Text();
//   (*fc)->Addrs().peer;                    // where a device registers
//   (*fc)->Id().client_cert;                // the device's client identity (PEM)
//   (*fc)->Script("api", "/api/device/bind/", {{"status", 200}, {"body", "{...}"}});
//   auto us = (*fc)->OpenUserSession("NAS1", "u-1", "tcp://10.0.0.5:22");
//   auto rec = (*fc)->WaitRecord("regist", [](const json& r) { return r["deviceId"] == "NAS1"; });
//
// Seed JSON (every key optional; users are matched by "uid", devices by
// "deviceId"; missing uuids, transfer keys and hashes are made up):
//   {"serverKey": "...", "relayKeys": ["...", "..."], "smsCode": "123456",
//    "users": [{"uid", "uuid", "phone", "email", "password", "nickName", "avatar",
//               "transKey", "userHash", "wechat", "apple", "sessions": [...]}],
//    "devices": [{"deviceId", "deviceType" (0 storage, 1 client), "name", "serial",
//                 "hash", "id" (business id), "owner" (uid), "users": [uid, ...],
//                 "feature" (DeviceFeature JSON), "rootPaths" (name -> DeviceRoot JSON)}],
//    "zidovClusters": [ZIdovCluster JSON, ...] (the folder-sync clusters, as
//                 POST "/control/zidov/clusters" sets them), "zidovPush": bool
//                 (its "push")}
// State() answers the same form with everything filled in, plus each
// device's "deviceTokens" (user uuid -> token) and "online".
//
// Records (Records/WaitRecord), each with "kind" and a rising "seq":
//   "api" (method, path, query, headers, channel, body), "login",
//   "regist" (the DeviceRegistRequest, fromUser, success, why),
//   "fetchForwarders", "update", "checkAddr" (request, result),
//   "peerRequest", "controlStream" (reply), "userSession", "usersRefused",
//   "p2povertcp" (request, error), "relayPair", "relayWait", "relaySilent",
//   "uploadRegist", "disc", "discProxy", "stun", "ipv6Echo", "tlsRefused",
//   "drop".
//
// Scripts: Script(service, path, answer) with service
//   "api":  {"status", "body", "headers", "drop", "once"}, or for a login
//           path {"success", "error", "withUser"} applied to the real answer;
//   "peer": {"reply": base64 of the reply body, "drop"} for one-shot paths;
//   "disc": the same for discovery paths; on "/discdevice/proxy",
//           {"splice": "host:port"} dials back as usual and then joins that
//           link to the address instead of echoing.
// Folder-sync clusters: "/zidov/fetchZidovClusters" on the peer server (the
//   hash checked under the server key) and "/api/zidov/cluster/for-endpoint/"
//   (session checked) answer the clusters a device takes part in; each
//   learns the device's engine identity. Call("POST", "/control/zidov/clusters",
//   {"clusters": [...], "push": bool, "fault": "" | "error" | "cut" |
//   "garbage"}) replaces the clusters (pushing "/device/zidov/reload" to the
//   devices of changed ones unless push is off) and makes both requests
//   fail until the fault is "" again; it answers {"engineIds"}.
//   "/control/zidov/push" {"deviceId", "zidovId", "latestVersion"} pushes
//   one signal. Records "zidovClusters", "zidovClustersRefused",
//   "zidovClustersFault", "zidovPush".
// Settings(json): "serverKeyLen" (a shorter server key in registrations),
//   "registSuccess" ({deviceId or "*": code}, null clears), "updateStatus",
//   "updateRepos" (list of DeviceRepo JSON), "userSessionIdle",
//   "relaySilent" ([bool, bool]), "thirdPartyText", "smsCode", "lookup"
//   (keys that replace those of the lookup answer).
//
// The program dies with the test: it is killed when the thread that started
// it ends (start it from the test's own thread, not a short-lived helper),
// and it also leaves when the test process goes, crashed or not.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "sdkbase/protowire/record.h"

namespace quillora::tests::fakecloud {

using nlohmann::json;

// A throwaway identity made with the openssl command in dir: ca.pem/ca.key
// (the CA), server.pem/server.key (for the tunnel host name and 127.0.0.1)
// and client.pem/client.key (the devices' client certificate, RSA 2048 in
// PKCS#1 PEM, like the built-in one).
struct Identity {
  std::string dir;
  std::string ca_pem;
  std::string server_cert, server_key;
  std::string client_cert, client_key;
  // The global discovery server's self-signed certificate (gdisc.pem).
  std::string gdisc_cert;
  std::string Path(const std::string& name) const { return dir + "/" + name; }
};
// tunnel_host: empty for the product's setting.
base::Result<Identity> MakeIdentity(const std::string& dir, const std::string& tunnel_host = "");

struct Addresses {
  std::string api, control, peer, users, disc, ipv6_echo;
  // The engine's global discovery server (-gdisc, -gdisc-plain).
  std::string gdisc, gdisc_plain;
  std::vector<std::string> relays;
  // STUN: the primary address (first IP, first port), both IPs and ports.
  std::string stun;
  std::vector<std::string> stun_ips;
  std::vector<int> stun_ports;
  // "http://<api>" and the URL of the server lookup.
  std::string ApiUrl() const { return "http://" + api; }
  std::string LookupUrl() const;
};

struct StartOptions {
  // The program; empty: the one built with this library.
  std::string program;
  // A command that runs it, such as {"ip", "netns", "exec", "lab-pub"} for
  // a namespace of the network lab (it must exec the program in its own
  // process, as those commands do); empty: run directly.
  std::vector<std::string> prefix;
  // Working folder (identity, log); empty: a new temporary one, removed by
  // Stop.
  std::string dir;
  // An identity made before (shared by several clouds); empty: made in dir.
  Identity identity;
  json seed;
  bool stun_plain = false;
  // More flags, such as {"-stun-ip2", "", "-api", "10.1.0.1:0"}. The control
  // API listens on "control.sock" in dir, which a test reaches from any
  // network namespace.
  std::vector<std::string> args;
  // How long the program may take to listen. Only a program that never
  // gets going waits this long: on a loaded machine a sanitized start can
  // take many seconds.
  base::Duration ready_timeout = std::chrono::seconds(60);
};

struct UserSessionInfo {
  uint32_t id = 0;
  // Each connection to this address is one stream on the user session.
  std::string port;
};

struct UploadInfo {
  std::string conn_id;
  // The relayed device connection is spliced to the first connection here.
  std::string port;
};

// One cloud stream to open on a device's control session.
struct ControlStreamRequest {
  std::string device_id;
  std::string path;
  std::string action = "PUT";
  std::string from_user;
  std::map<std::string, std::string> extra;
  // Bytes after the Message: a framed record (Frame) or an HTTP request.
  std::string body;
  // Read what the device answers until it closes the stream or this passes;
  // zero reads nothing.
  base::Duration reply_wait{};
};

class FakeCloud {
 public:
  static base::Result<std::unique_ptr<FakeCloud>> Start(StartOptions o = {});
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // Ends the program (SIGTERM, then SIGKILL after 5 s) and removes the
  // folder it made; twice is harmless. The program's exit status; -1 when
  // a signal ended it, -2 when it was not running.
  int Stop();
  // The program's process id (0 once stopped).
  int Pid() const { return pid_; }
  const Addresses& Addrs() const { return addrs_; }
  const Identity& Id() const { return identity_; }
  // What the program wrote on standard error.
  std::string Log() const;

  base::Status Seed(const json& seed);
  base::Result<json> State();
  base::Status Settings(const json& settings);
  // answer null removes the script.
  base::Status Script(const std::string& service, const std::string& path, const json& answer);
  base::Result<json> Records(const std::string& kind = "");
  // The first record of kind that pred accepts, waiting up to limit.
  base::Result<json> WaitRecord(const std::string& kind, std::function<bool(const json&)> pred = {},
                                base::Duration limit = std::chrono::seconds(10));
  base::Status ClearRecords();
  // Opens the stream, writes the Message and body; the device's answer.
  base::Result<std::string> ControlStream(const ControlStreamRequest& req);
  // Asks the device to open a user session to the users' address and waits
  // until it is up. idle < 0: the "userSessionIdle" setting.
  base::Result<UserSessionInfo> OpenUserSession(const std::string& device_id, const std::string& user,
                                                const std::string& url, int idle = -1);
  base::Result<UploadInfo> UploadSignal(const std::string& device_id, const std::string& from_user, int relay = 0);
  // Closes the device's control session; false when it had none.
  base::Result<bool> DropSession(const std::string& device_id);
  base::Result<std::vector<std::string>> Online();

  // A record as the framed body of a cloud stream.
  static std::string Frame(const sdkbase::protowire::Record& r);
  // Any control API call; the answer's JSON.
  base::Result<json> Call(const std::string& method, const std::string& path, const json& body = nullptr);

 private:
  FakeCloud() = default;
  int pid_ = 0;
  int stdin_fd_ = -1;
  bool own_dir_ = false;
  std::string dir_, log_path_;
  Identity identity_;
  Addresses addrs_;
};

}  // namespace quillora::tests::fakecloud
