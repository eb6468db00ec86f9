// The fake cloud's state: seeding, records, scripts, and starting and
// closing the services.
#include "tests/fakecloud/cloud.h"

#include <fstream>
#include <sstream>

#include "app/api/settings.h"
#include "lib/base/json.h"
#include "sdkbase/message/relaykeys.h"
#include "tests/fakecloud/internal.h"
#include "utils/randstring.h"

namespace quillora::tests::fakecloud {

// Keeps the users, devices, keys, scripted answers and a numbered log of records in memory, and
// brings up and shuts down the services that use them. Seed changes this state from JSON and
// SeedState reads much of it back, both under mu_, which also covers the record and script calls.
// Methods ending in Locked take no lock and expect the caller to hold mu_. Start opens its
// listeners first and then attaches a server, relay or accept loop to them; Close ends these and
// waits for the tasks in tasks_. The keys are generated at construction, so a seed is optional.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened inserts nothing, so the result is an empty string and not an
  // error.
  ss << f.rdbuf();
  return ss.str();
}

// Goes through JSON text, since the record writes itself to a JsonWriter. Parsing runs with
// exceptions off; text that does not parse comes back as a null json.
json RecordJson(const sdkbase::protowire::Record& r) {
  base::JsonWriter w;
  r.WriteJson(w);
  auto j = json::parse(w.str(), nullptr, false);
  return j.is_discarded() ? json() : j;
}

// An empty option takes the value from the cloud settings. The random keys are at least as long as
// the 56 bytes Seed demands, and a seed may replace them.
Cloud::Cloud(Options opts) : opts_(std::move(opts)) {
  auto cs = app::api::GetCloudSettings();
  tunnel_host_ = opts_.tunnel_host.empty() ? cs.tunnel_host : opts_.tunnel_host;
  system_user_ = opts_.system_user.empty() ? cs.system_user_token : opts_.system_user;
  session_header_ = opts_.session_header.empty() ? cs.session_header : opts_.session_header;
  // One server key for every device; each relay has its own.
  server_key_ = utils::RandStringRunes(64);
  relay_keys_[0] = utils::RandStringRunes(56);
  relay_keys_[1] = utils::RandStringRunes(56);
}

// Tasks capture this, and tasks_ is declared before mu_ and the state it guards, so those members
// would be destroyed first. Close waits for the tasks while all of them still exist.
Cloud::~Cloud() { Close(); }

// Runs until Accept fails, which is how closing the listener in Close ends the loop. Each
// connection's task holds its own copy of serve, so it does not depend on the loop still running.
void Cloud::AcceptLoop(base::ListenerPtr l, std::function<void(base::ConnPtr)> serve) {
  tasks_.Go([this, l, serve] {
    while (true) {
      auto c = l->Accept();
      if (!c) return;
      tasks_.Go([serve, c = *c] { serve(c); });
    }
  });
}

void Cloud::Close() {
  std::vector<std::shared_ptr<PeerSession>> peers;
  std::vector<std::shared_ptr<UserSession>> sessions;
  {
    // The sessions are copied out and the maps emptied under the lock, but closed after it is
    // released, so that tasks needing mu_ to finish are not held up. The notify wakes waiters on
    // cv_ to look at the emptied maps.
    std::lock_guard lk(mu_);
    for (auto& [id, p] : peers_) peers.push_back(p);
    for (auto& [id, s] : user_sessions_) sessions.push_back(s);
    peers_.clear();
    user_sessions_.clear();
    cv_.notify_all();
  }
  for (auto& l : listeners_) (void)l->Close();
  for (auto& h : http_) (void)h->Close();
  for (auto& p : peers) p->Close();
  for (auto& s : sessions) s->Close();
  if (stun_) stun_->Close();
  for (auto& r : relays_) {
    if (r) r->Close();
  }
  // Has to come last: the accept loops return once their listeners are closed, and waiting any
  // earlier would block on them.
  tasks_.Wait();
}

// --- records

void Cloud::Record(std::string kind, json fields) {
  // The number is given under the same lock as the append, so seq rises by one along records_,
  // starting at 1. Fields that are not an object are dropped for an empty one, and a "kind" or
  // "seq" of the caller's is overwritten.
  std::lock_guard lk(mu_);
  if (!fields.is_object()) fields = json::object();
  fields["kind"] = std::move(kind);
  fields["seq"] = ++seq_;
  records_.push_back(std::move(fields));
  cv_.notify_all();
}

// An empty kind selects every record. The result is a copy in the order of recording, so the
// caller can use it without the lock.
json Cloud::Records(const std::string& kind) const {
  std::lock_guard lk(mu_);
  json out = json::array();
  for (const auto& r : records_) {
    if (kind.empty() || r.value("kind", "") == kind) out.push_back(r);
  }
  return out;
}

// The path has to match exactly. Using find instead of operator[] keeps a lookup from adding empty
// entries; nullopt means no script, which differs from a script whose answer is a JSON null.
std::optional<json> Cloud::Scripted(const std::string& service, const std::string& path) const {
  std::lock_guard lk(mu_);
  auto s = scripts_.find(service);
  if (s == scripts_.end()) return std::nullopt;
  auto p = s->second.find(path);
  if (p == s->second.end()) return std::nullopt;
  return p->second;
}

// --- users and devices

UserRec* Cloud::FindUserLocked(int64_t uid) {
  for (auto& u : users_) {
    if (u.uid == uid) return &u;
  }
  return nullptr;
}

UserRec* Cloud::FindUserByUuidLocked(std::string_view uuid) {
  for (auto& u : users_) {
    if (u.uuid == uuid) return &u;
  }
  return nullptr;
}

// As with users, the pointer is good until devices_ grows; null means the id is unknown.
DeviceRec* Cloud::FindDeviceLocked(std::string_view id) {
  for (auto& d : devices_) {
    if (d.device_id == id) return &d;
  }
  return nullptr;
}

// Builds the device's view of one user. The address is users_addr_, which stays empty until Start
// has opened the users listener.
sdkbase::message::DeviceUser Cloud::DeviceUserLocked(const UserRec& u, const DeviceRec& d) const {
  sdkbase::message::DeviceUser du;
  du.UserId = static_cast<int32_t>(u.uid);
  du.UserToken = u.uuid;
  du.UserAddr = users_addr_;
  du.TransKey = u.trans_key;
  du.DeviceToken = DeviceTokenOf(u, d);
  du.DeviceHash = d.hash;
  du.Nickname = u.nick_name;
  if (d.root_paths.is_object()) {
    for (auto& [name, root] : d.root_paths.items()) {
      sdkbase::message::DeviceRoot r;
      // A root that does not decode is left out, and the others are still sent.
      if (r.ReadJson(root)) du.RootPaths[name] = sdkbase::protowire::Box<sdkbase::message::DeviceRoot>(r);
    }
  }
  return du;
}

// Derived from the two identifiers and stored nowhere, so DeviceUserLocked and SeedState give the
// same token: device "d1" and uid 1001 make "devtoken-d1-1001".
std::string DeviceTokenOf(const UserRec& u, const DeviceRec& d) {
  return "devtoken-" + d.device_id + "-" + std::to_string(u.uid);
}

std::string Cloud::ServerKeySent() const {
  // A length of 0, or one that reaches the key's size, sends the whole key. With a 64-byte key, 10
  // sends the first 10 bytes and 64 sends it all.
  if (server_key_len_ == 0 || server_key_len_ >= server_key_.size()) return server_key_;
  return server_key_.substr(0, server_key_len_);
}

namespace {

// A missing key and a value of another type both give def. Seed passes the current value as def,
// so fields left out of the JSON stay as they were.
std::string Str(const json& j, const char* key, std::string def = "") {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : def;
}

// Takes integers only: 5 is read, while 5.0 or "5" gives def.
int64_t Int(const json& j, const char* key, int64_t def = 0) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : def;
}

}  // namespace

base::Status Cloud::Seed(const json& j) {
  if (!j.is_object()) return base::Fail("seed: not a JSON object");
  // Checked before the lock is taken and anything is changed, though the clusters are applied
  // last.
  auto zc = j.find("zidovClusters");
  if (zc != j.end() && !zc->is_array()) return base::Fail("seed: zidovClusters is not a list");
  std::unique_lock lk(mu_);
  if (auto k = Str(j, "serverKey"); !k.empty()) {
    if (k.size() < 56) return base::Fail("seed: serverKey shorter than 56 bytes");
    server_key_ = k;
  }
  if (auto rk = j.find("relayKeys"); rk != j.end() && rk->is_array()) {
    // Reads at most two entries; a list of one replaces the first relay's key and leaves the
    // second alone.
    for (size_t i = 0; i < 2 && i < rk->size(); ++i) {
      if (!(*rk)[i].is_string() || (*rk)[i].get<std::string>().size() < 56) {
        return base::Fail("seed: relay key shorter than 56 bytes");
      }
      relay_keys_[i] = (*rk)[i].get<std::string>();
    }
  }
  if (auto c = Str(j, "smsCode"); !c.empty()) sms_code_ = c;
  if (auto us = j.find("users"); us != j.end() && us->is_array()) {
    for (const auto& uj : *us) {
      if (!uj.is_object()) return base::Fail("seed: a user is not an object");
      int64_t uid = Int(uj, "uid");
      // A uid of 0 or none at all means a new user, and a known uid updates the one there is.
      UserRec* u = uid ? FindUserLocked(uid) : nullptr;
      if (!u) {
        users_.emplace_back();
        u = &users_.back();
        // The counter is raised before use, so the first generated uid is 1001. The generated
        // values below serve as defaults for the fields read next.
        u->uid = uid ? uid : ++next_uid_;
        u->uuid = sdkbase::message::NewUUID();
        u->trans_key = utils::RandStringRunes(56);
        u->user_hash = utils::RandStringRunes(16);
      }
      u->uuid = Str(uj, "uuid", u->uuid);
      u->phone = Str(uj, "phone", u->phone);
      u->email = Str(uj, "email", u->email);
      u->password = Str(uj, "password", u->password);
      u->nick_name = Str(uj, "nickName", u->nick_name);
      u->avatar = Str(uj, "avatar", u->avatar);
      u->trans_key = Str(uj, "transKey", u->trans_key);
      u->user_hash = Str(uj, "userHash", u->user_hash);
      u->wechat = Str(uj, "wechat", u->wechat);
      u->apple = Str(uj, "apple", u->apple);
      if (auto ss = uj.find("sessions"); ss != uj.end() && ss->is_array()) {
        for (const auto& s : *ss) {
          // Sessions are added to those already live; seeding a user again removes none.
          if (s.is_string()) u->sessions.insert(s.get<std::string>());
        }
      }
    }
  }
  if (auto ds = j.find("devices"); ds != j.end() && ds->is_array()) {
    for (const auto& dj : *ds) {
      std::string id = Str(dj, "deviceId");
      // Str finds nothing in a value that is not an object, so this also refuses such list
      // entries.
      if (id.empty()) return base::Fail("seed: a device without deviceId");
      DeviceRec* d = FindDeviceLocked(id);
      if (!d) {
        devices_.emplace_back();
        d = &devices_.back();
        d->device_id = id;
        d->id = ++next_device_id_;
        d->hash = utils::RandStringRunes(24);
      }
      d->device_type = static_cast<int>(Int(dj, "deviceType", d->device_type));
      // A device that has no name yet is named after its id.
      d->name = Str(dj, "name", d->name.empty() ? id : d->name);
      d->serial = Str(dj, "serial", d->serial);
      d->hash = Str(dj, "hash", d->hash);
      d->id = Int(dj, "id", d->id);
      d->owner = Int(dj, "owner", d->owner);
      if (auto us = dj.find("users"); us != dj.end() && us->is_array()) {
        // Unlike a user's sessions, a given list replaces the old one. Without a "users" list the
        // old one is kept.
        d->users.clear();
        for (const auto& u : *us) {
          if (u.is_number_integer()) d->users.push_back(u.get<int64_t>());
        }
      }
      // Keeps the rule that an owner is among the device's users: owner 7 with users [8, 9]
      // becomes [7, 8, 9]. This also runs when the seed changes just the owner.
      if (d->owner != 0 && std::find(d->users.begin(), d->users.end(), d->owner) == d->users.end()) {
        d->users.insert(d->users.begin(), d->owner);
      }
      // Taken as it stands, whatever its type, so an explicit null clears the stored feature.
      if (dj.contains("feature")) d->feature = dj["feature"];
      if (dj.contains("rootPaths")) d->root_paths = dj["rootPaths"];
    }
  }
  if (auto zp = j.find("zidovPush"); zp != j.end() && zp->is_boolean()) zidov_push_ = zp->get<bool>();
  // std::mutex is not recursive, so the lock is given up before handing over to SetClusters.
  lk.unlock();
  // The folder-sync clusters replace those there were, as the control
  // route's do.
  if (zc != j.end()) return SetClusters(*zc);
  return base::Ok();
}

// Field names match those Seed reads. "deviceTokens" and "online" are worked out here and ignored
// by Seed; features, root paths and clusters are not included.
json Cloud::SeedState() const {
  std::lock_guard lk(mu_);
  json j;
  j["serverKey"] = server_key_;
  j["relayKeys"] = {relay_keys_[0], relay_keys_[1]};
  j["smsCode"] = sms_code_;
  j["users"] = json::array();
  for (const auto& u : users_) {
    j["users"].push_back({{"uid", u.uid},
                          {"uuid", u.uuid},
                          {"phone", u.phone},
                          {"email", u.email},
                          {"password", u.password},
                          {"nickName", u.nick_name},
                          {"avatar", u.avatar},
                          {"transKey", u.trans_key},
                          {"userHash", u.user_hash},
                          {"wechat", u.wechat},
                          {"apple", u.apple},
                          {"sessions", std::vector<std::string>(u.sessions.begin(), u.sessions.end())}});
  }
  j["devices"] = json::array();
  for (const auto& d : devices_) {
    // Starts as an object so that a device without users shows {} and not null. A uid with no
    // matching user gets no token.
    json tokens = json::object();
    for (int64_t uid : d.users) {
      for (const auto& u : users_) {
        if (u.uid == uid) tokens[u.uuid] = DeviceTokenOf(u, d);
      }
    }
    j["devices"].push_back({{"deviceId", d.device_id},
                            {"deviceType", d.device_type},
                            {"name", d.name},
                            {"serial", d.serial},
                            {"hash", d.hash},
                            {"id", d.id},
                            {"owner", d.owner},
                            {"users", d.users},
                            {"deviceTokens", tokens},
                            {"online", peers_.count(d.device_id) > 0}});
  }
  return j;
}

// --- start

base::Result<json> Cloud::Start() {
  // Puts each listener in listeners_ at once, so Close also reaches those opened before a later
  // step of Start failed.
  auto listen = [&](const std::string& addr) -> base::Result<base::ListenerPtr> {
    auto l = base::Listen("tcp", addr);
    if (!l) return base::Fail(base::Wrap("listen " + addr, l.error()));
    listeners_.push_back(*l);
    return *l;
  };
  json a = json::object();

  // TLS of the peer server and the discovery service: the identity's server
  // certificate for the tunnel host name; clients must show a certificate
  // of the identity's CA.
  if (!opts_.listen.peer.empty() || !opts_.listen.disc.empty()) {
    std::string dir = opts_.identity_dir;
    auto cert = tlsconn::LoadX509KeyPairFiles(dir + "/server.pem", dir + "/server.key");
    if (!cert) return base::Fail(base::Wrap("identity", cert.error()));
    auto pool = tlsconn::CertPool::New();
    // A missing ca.pem arrives here as empty text, because ReadFile reports no error.
    if (auto s = pool->AppendPEM(ReadFile(dir + "/ca.pem")); !s) return base::Fail(base::Wrap("identity CA", s.error()));
    tlsconn::Config cfg;
    cfg.certificate = *cert;
    cfg.client_auth = tlsconn::ClientAuth::kRequireAndVerifyClientCert;
    cfg.client_cas = pool;
    cfg.handshake_timeout = std::chrono::seconds(10);
    auto ctx = tlsconn::NewServerContext(cfg);
    if (!ctx) return base::Fail(ctx.error());
    tls_ = *ctx;
  }

  // Every address is known before any service answers, so that answers
  // (the lookup, users' addresses, relays) can name them.
  base::ListenerPtr api, control, peer, users, disc, echo;
  if (!opts_.listen.api.empty()) {
    auto l = listen(opts_.listen.api);
    if (!l) return base::Fail(l.error());
    api = *l;
    // With port 0 in the option the system picks the port, so the address is read back from the
    // listener.
    api_addr_ = api->ListenAddr().address;
    a["api"] = api_addr_;
  }
  if (!opts_.listen.control.empty()) {
    // "unix:PATH": a socket file, which a test reaches from any network
    // namespace.
    const std::string& ca = opts_.listen.control;
    // Tests for the prefix and cuts its five characters: "unix:/tmp/c" listens on "/tmp/c". The
    // answer repeats the option with its prefix, so the test can tell it from a TCP address.
    if (ca.rfind("unix:", 0) == 0) {
      auto l = base::Listen("unix", ca.substr(5));
      if (!l) return base::Fail(base::Wrap("listen " + ca, l.error()));
      listeners_.push_back(*l);
      control = *l;
      a["control"] = ca;
    } else {
      auto l = listen(ca);
      if (!l) return base::Fail(l.error());
      control = *l;
      a["control"] = control->ListenAddr().address;
    }
  }
  if (!opts_.listen.peer.empty()) {
    auto l = listen(opts_.listen.peer);
    if (!l) return base::Fail(l.error());
    peer = *l;
    peer_addr_ = peer->ListenAddr().address;
    a["peer"] = peer_addr_;
  }
  if (!opts_.listen.users.empty()) {
    auto l = listen(opts_.listen.users);
    if (!l) return base::Fail(l.error());
    users = *l;
    users_addr_ = users->ListenAddr().address;
    a["users"] = users_addr_;
  }
  if (!opts_.listen.disc.empty()) {
    auto l = listen(opts_.listen.disc);
    if (!l) return base::Fail(l.error());
    disc = *l;
    disc_addr_ = disc->ListenAddr().address;
    a["disc"] = disc_addr_;
  }
  base::ListenerPtr gdisc, gdisc_plain;
  if (!opts_.listen.gdisc.empty()) {
    // Runs before the port is opened and only for the TLS listener; the plain one does without it.
    if (auto s = SetupGlobalDisc(); !s) return base::Fail(s.error());
    auto l = listen(opts_.listen.gdisc);
    if (!l) return base::Fail(l.error());
    gdisc = *l;
    a["gdisc"] = gdisc->ListenAddr().address;
  }
  if (!opts_.listen.gdisc_plain.empty()) {
    auto l = listen(opts_.listen.gdisc_plain);
    if (!l) return base::Fail(l.error());
    gdisc_plain = *l;
    a["gdiscPlain"] = gdisc_plain->ListenAddr().address;
  }
  a["relays"] = json::array();
  const std::string relay_addrs[2] = {opts_.listen.relay1, opts_.listen.relay2};
  for (int i = 0; i < 2; ++i) {
    // A relay keeps its own index, but the JSON list closes up: with just relay2 set, relays_[1]
    // is filled and its address is the list's first entry.
    if (relay_addrs[i].empty()) continue;
    auto l = listen(relay_addrs[i]);
    if (!l) return base::Fail(l.error());
    relays_[i] = std::make_unique<Relay>(this, i, *l);
    a["relays"].push_back(relays_[i]->Addr());
  }
  if (!opts_.listen.stun_ip1.empty()) {
    stun_ = std::make_unique<Stun>(this);
    auto s = stun_->Start(opts_.listen.stun_ip1, opts_.listen.stun_ip2, opts_.listen.stun_port1,
                          opts_.listen.stun_port2, opts_.stun_plain, opts_.stun_key);
    if (!s) return base::Fail(s.error());
    a["stun"] = *s;
  }
  if (!opts_.listen.ipv6_echo.empty()) {
    // A machine without IPv6 loopback runs without the echo service.
    auto l = base::Listen("tcp", opts_.listen.ipv6_echo);
    // Listens directly instead of through the helper, since a failure here does not stop Start. An
    // empty "ipv6Echo" then says the service was wanted but could not listen, while a missing key
    // says it was turned off.
    if (l) {
      listeners_.push_back(*l);
      echo = *l;
      a["ipv6Echo"] = echo->ListenAddr().address;
    } else {
      a["ipv6Echo"] = "";
    }
  }
  addrs_ = a;

  if (api) {
    SetupApi();
    // Follows SetupApi because it takes the router's pointer as it is at this moment. The null
    // stands for the control router, whose cluster routes are added in the control block below.
    SetupClusterRoutes(api_router_.get(), nullptr);
    http_.push_back(std::make_unique<httpserver::Server>(outer_api_));
    http_.back()->Start(api);
  }
  if (control) {
    SetupControl();
    SetupClusterRoutes(nullptr, control_router_.get());
    http_.push_back(std::make_unique<httpserver::Server>(Guarded(control_router_->AsHandler())));
    http_.back()->Start(control);
  }
  if (echo) {
    echo_router_ = std::make_unique<httpserver::Router>();
    echo_router_->POST("/", [this](base::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&) {
      ServeIpv6Echo(w, r);
    });
    http_.push_back(std::make_unique<httpserver::Server>(echo_router_->AsHandler()));
    http_.back()->Start(echo);
  }
  if (peer) AcceptLoop(peer, [this](base::ConnPtr c) { ServePeerConn(std::move(c)); });
  if (users) AcceptLoop(users, [this](base::ConnPtr c) { ServeUsersConn(std::move(c)); });
  if (disc) AcceptLoop(disc, [this](base::ConnPtr c) { ServeDiscConn(std::move(c)); });
  // One HTTP server handles both discovery listeners. It is created before their accept loops
  // start, so that a first connection finds it in place.
  if (gdisc || gdisc_plain) {
    gdisc_http_ = std::make_unique<httpserver::Server>(
        Guarded([this](httpserver::ResponseWriter& w, httpserver::Request& r) { GlobalDisc(w, r); }));
  }
  if (gdisc) AcceptLoop(gdisc, [this](base::ConnPtr c) { ServeGlobalDiscConn(std::move(c), true); });
  if (gdisc_plain) AcceptLoop(gdisc_plain, [this](base::ConnPtr c) { ServeGlobalDiscConn(std::move(c), false); });
  // Relays were built while addresses were being gathered and start here, once addrs_ is complete.
  for (auto& r : relays_) {
    if (r) r->Start();
  }
  return a;
}

}  // namespace quillora::tests::fakecloud
