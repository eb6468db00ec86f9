// The fake cloud's server side: every service a device of ours talks to in
// the maker's cloud, on addresses of the test's choosing, with its state
// (users, devices, relays, sessions) seeded and changed through a control
// API, and everything the devices send recorded for the test to read.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/conn.h"
#include "lib/base/task.h"
#include "lib/httpserver/router.h"
#include "lib/httpserver/server.h"
#include "lib/tlsconn/tlsconn.h"
#include "sdkbase/message/msg.qpb.h"
#include "sdkbase/message/session.qpb.h"
#include "smux/session.h"

namespace quillora::tests::fakecloud {

using nlohmann::json;

// Where each service listens; an empty address leaves the service off.
struct ListenOptions {
  std::string api = "127.0.0.1:0";      // server lookup, tunnel API, IPv4 echo
  std::string control = "127.0.0.1:0";  // the test's control API (or "unix:PATH")
  std::string peer = "127.0.0.1:0";     // peer server (TLS, client certificate)
  std::string users = "127.0.0.1:0";    // the users' cloud address
  std::string relay1 = "127.0.0.1:0";
  std::string relay2 = "127.0.0.1:0";
  std::string disc = "127.0.0.1:0";  // discovery service (TLS, client certificate)
  // STUN: two addresses, two ports on each (0: chosen free on both).
  std::string stun_ip1 = "127.0.0.1";
  std::string stun_ip2 = "127.0.0.2";
  int stun_port1 = 0;
  int stun_port2 = 0;
  std::string ipv6_echo = "[::1]:0";
  // The engine's global discovery server: HTTPS (off unless given) and a
  // plain-HTTP port for lookups.
  std::string gdisc;
  std::string gdisc_plain;
};

struct Options {
  ListenOptions listen;
  // Folder of the identity: ca.pem, server.pem, server.key.
  std::string identity_dir;
  // STUN datagrams in the clear instead of under the STUN key.
  bool stun_plain = false;
  std::string stun_key;         // empty: the product's default
  std::string session_header;   // empty: the product's default
  std::string ipv6_echo_key;    // empty: the product's default
  std::string system_user;      // empty: the product's default
  std::string tunnel_host;      // empty: the product's default
};

struct UserRec {
  int64_t uid = 0;
  std::string uuid, phone, email, password, nick_name, avatar, trans_key, user_hash, wechat, apple;
  std::set<std::string> sessions;  // live session identifiers
};

struct DeviceRec {
  std::string device_id;
  int device_type = 1;  // 0 storage, 1 client, 2 virtual
  std::string name, serial, hash;
  int64_t id = 0;     // business identifier
  int64_t owner = 0;  // uid
  std::vector<int64_t> users;
  json feature;     // DeviceFeature as JSON, may be null
  json root_paths;  // name -> DeviceRoot as JSON, may be null
  // The roots the device reported for each user token in its last update;
  // a user's device list shows them when root_paths is null.
  std::map<std::string, json> reported_roots;
};

class Cloud {
 public:
  explicit Cloud(Options opts);
  ~Cloud();
  // Opens every listener and starts serving; the addresses as JSON.
  base::Result<json> Start();
  void Close();
  // Adds or updates users, devices and keys (the seed JSON of client.h).
  base::Status SeedFromJson(const json& j) { return Seed(j); }

 private:
  struct PeerSession;
  struct UserSession;
  struct Upload;
  class Stun;
  class Relay;

  // --- state (cloud.cc)
  base::Status Seed(const json& j);
  json SeedState() const;
  void Record(std::string kind, json fields);
  json Records(const std::string& kind) const;
  std::optional<json> Scripted(const std::string& service, const std::string& path) const;
  UserRec* FindUserLocked(int64_t uid);
  UserRec* FindUserByUuidLocked(std::string_view uuid);
  DeviceRec* FindDeviceLocked(std::string_view id);
  sdkbase::message::DeviceUser DeviceUserLocked(const UserRec& u, const DeviceRec& d) const;
  std::string ServerKeySent() const;

  // --- HTTP services (api.cc)
  void SetupApi();
  void SetupControl();
  void Login(base::ResponseWriter& w, httpserver::Request& r, const std::string& path);
  // The drive list: update, remove and list in the caller's session.
  void SetupDriveList();
  json LoginAnswerLocked(UserRec& u, const json& body, const std::string& sid);
  void ServeIpv6Echo(base::ResponseWriter& w, httpserver::Request& r);

  // --- peer server, control sessions, users' address, discovery (peer.cc)
  void ServePeerConn(base::ConnPtr c);
  // The TLS side of the peer server and the discovery service: the
  // handshake (a refusal is recorded) and the request's Message; null when
  // either failed (the connection is then closed).
  base::ConnPtr TlsRequestHead(base::ConnPtr raw, const char* service, sdkbase::message::Message& m);
  void Register(base::ConnPtr c, const sdkbase::message::Message& m);
  void OneShot(base::ConnPtr c, const sdkbase::message::Message& m);
  std::string CheckAddr(const std::string& device_id, const std::string& addr);
  // What the cloud does when a device registers or is bound: every other
  // device sharing a user with it and holding a live control session gets
  // PUT "/device/discovered" naming it, sent on a task of the cloud.
  void NotifyDiscovered(const std::string& device_id);
  // The device's live control session, waiting for one being registered.
  std::shared_ptr<PeerSession> LivePeer(const std::string& device_id);
  base::Result<std::string> ControlStream(const std::string& device_id, const sdkbase::message::Message& m,
                                          const std::string& body, int reply_ms);
  base::Result<json> OpenUserSession(const std::string& device_id, const std::string& user, const std::string& url,
                                     int idle, int wait_ms);
  std::shared_ptr<UserSession> NewPendingLocked(const std::string& device_id, const std::string& user,
                                                const std::string& url, int idle);
  // Asks the device over its control session and waits for its link.
  base::Status RequestSession(const std::shared_ptr<UserSession>& us, int wait_ms);
  std::shared_ptr<UserSession> SystemSession(const std::string& device_id, const std::string& user);
  void ServeUsersConn(base::ConnPtr c);
  void P2POverTcp(base::ConnPtr enc, const sdkbase::message::Message& m);
  void ServeDiscConn(base::ConnPtr c);
  void ServeDiscSearch(base::Conn& c);

  // --- the engine's global discovery server (gdisc.cc)
  base::Status SetupGlobalDisc();
  void ServeGlobalDiscConn(base::ConnPtr c, bool tls);
  void GlobalDisc(httpserver::ResponseWriter& w, httpserver::Request& r);
  base::Result<std::string> UserTransKey(const std::string& token);
  base::Result<json> UploadSignal(const std::string& device_id, const std::string& from_user, int relay);

  // --- folder-sync clusters (clusters.cc)
  // The clusters the device (business number) takes part in, with the
  // engine identities devices reported filled in.
  json ClustersForLocked(int64_t business) const;
  // Records the engine identity a device reported; its first report (or a
  // change) pushes a reload to the devices of its clusters.
  void LearnEngineID(int64_t business, const std::string& engine_id);
  // Sends "/device/zidov/reload" for the cluster to its devices (those that
  // reported an engine identity), each on a task of the cloud.
  void PushClusterReload(int64_t zidov_id, bool skip_unknown);
  base::Status SetClusters(const json& clusters);
  std::string ClusterFault() const;
  void ZidovFetch(base::ConnPtr c, const sdkbase::message::Message& m, json& rec);
  void SetupClusterRoutes(httpserver::Router* api, httpserver::Router* control);

  // A listener accepted on a task of the cloud, each connection served on
  // a task of its own.
  void AcceptLoop(base::ListenerPtr l, std::function<void(base::ConnPtr)> serve);

  Options opts_;
  std::string tunnel_host_, system_user_, session_header_;
  base::TaskGroup tasks_;
  std::vector<base::ListenerPtr> listeners_;
  std::unique_ptr<httpserver::Router> api_router_, control_router_, echo_router_;
  httpserver::HandlerFunc outer_api_;  // records, scripts, then api_router_
  std::vector<std::unique_ptr<httpserver::Server>> http_;
  tlsconn::ContextPtr tls_;
  tlsconn::ContextPtr gdisc_self_tls_, gdisc_identity_tls_;
  std::unique_ptr<httpserver::Server> gdisc_http_;
  std::unique_ptr<Stun> stun_;
  std::unique_ptr<Relay> relays_[2];
  json addrs_;
  std::string api_addr_, peer_addr_, users_addr_, disc_addr_;

  // Guards everything below.
  mutable std::mutex mu_;
  std::condition_variable cv_;  // session changes, pending user sessions
  std::string server_key_;
  std::string relay_keys_[2];
  std::vector<UserRec> users_;
  std::vector<DeviceRec> devices_;
  int64_t next_uid_ = 1000, next_device_id_ = 5000;
  // The users' drive entries (the DeviceVirtualRemote records the program
  // sends), each with its "id" and its owner's uid.
  struct DriveEntry {
    int64_t owner = 0;
    json entry;
  };
  std::vector<DriveEntry> drives_;
  int64_t next_drive_id_ = 500;
  std::string sms_code_ = "123456";
  // Settings the test changes.
  size_t server_key_len_ = 0;  // 0: the whole key
  std::map<std::string, int> regist_success_;  // device id or "*"
  std::string update_status_ = "OK";
  json update_repos_;  // list of DeviceRepo as JSON
  int user_session_idle_ = 0;
  bool relay_silent_[2] = {false, false};
  std::string third_party_text_ = "third-party account not bound";
  json lookup_override_;
  std::map<std::string, std::map<std::string, json>> scripts_;  // service -> path -> answer
  // Global discovery: announcements by the announcer's device ID text, and
  // which certificate the server shows ("self" or "identity").
  std::map<std::string, json> gdisc_announced_;
  // Cross-network discovery: each searching device's last DiscDevice
  // (encoded), by its discDeviceId; a search is answered with the others.
  std::map<std::string, std::string> disc_searchers_;
  std::string gdisc_cert_ = "self";
  // Folder-sync clusters as ZIdovCluster JSON, the engine identity each
  // device (business number) reported, and whether changes are pushed.
  json zidov_clusters_ = json::array();
  std::map<int64_t, std::string> engine_ids_;
  bool zidov_push_ = true;
  // How both cluster requests fail ("" answers them): "error" (the cloud
  // refuses: an error answer on the tunnel API, the peer connection closed
  // unanswered), "cut" (the answer stops part way) or "garbage" (an answer
  // that does not decode).
  std::string zidov_fault_;
  // Live control sessions by device.
  std::map<std::string, std::shared_ptr<PeerSession>> peers_;
  // Devices whose registration was answered and whose session is not
  // stored yet: lookups wait for them, since the device may already act.
  std::multiset<std::string> registering_;
  // User sessions being opened (by request id) and open ones.
  uint32_t next_session_id_ = 1;
  std::map<uint32_t, std::shared_ptr<UserSession>> user_sessions_;
  std::map<std::string, std::shared_ptr<Upload>> uploads_;  // by connId
  std::vector<json> records_;
  uint64_t seq_ = 0;
};

}  // namespace quillora::tests::fakecloud
