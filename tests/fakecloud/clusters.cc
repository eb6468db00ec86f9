// The fake cloud's folder-sync clusters: the clusters the test sets, the
// engine identity each device reports in its cluster requests, the two
// cluster requests (a storage's over the peer server, its hash checked
// under the server key; a client's over the tunnel API in its session),
// and the reload signals pushed to a cluster's devices.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "conn/pack.h"
#include "lib/base/base64.h"
#include "sdkbase/message/zidov.qpb.h"
#include "tests/fakecloud/cloud.h"
#include "tests/fakecloud/internal.h"

namespace quillora::tests::fakecloud {


namespace msg = sdkbase::message;

namespace {

void Reply(base::ResponseWriter& w, int status, const json& j) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(j.dump());
}

// A missing key or a value that is not an integer reads as 0, so "12" and 12.0 both give 0.
// Callers take 0 as "not given".
int64_t I(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}
std::string T(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const char* const kLists[] = {"storages", "owners", "members"};

// Whether the device (business number) takes part in the cluster.
bool InCluster(const json& c, int64_t business) {
  // A list that is missing or not an array counts as empty, so a test may leave out the roles it
  // does not need.
  for (const char* l : kLists) {
    auto it = c.find(l);
    if (it == c.end() || !it->is_array()) continue;
    for (const auto& e : *it)
      if (I(e, "deviceBusinessId") == business) return true;
  }
  return false;
}

// Builds one participant from the test's JSON. Fields the test left out become 0 or an empty
// string, so a partial entry still gives a whole message.
msg::MClusterFolder Participant(const json& e) {
  msg::MClusterFolder f;
  f.DeviceBussinessId = I(e, "deviceBusinessId");
  f.DeviceId = T(e, "deviceId");
  f.DeviceName = T(e, "deviceName");
  f.DeviceType = static_cast<int32_t>(I(e, "deviceType"));
  f.FolderId = I(e, "folderId");
  f.FolderType = T(e, "folderType");
  f.LocalBackupPath = T(e, "localBackupPath");
  f.MemberBelongToDevice = I(e, "memberBelongToDevice");
  f.MemberId = I(e, "memberId");
  f.MemberName = T(e, "memberName");
  f.ZidovId = I(e, "zidovId");
  f.ZidovName = T(e, "zidovName");
  f.OperatorId = I(e, "operatorId");
  f.OperatorName = T(e, "operatorName");
  f.ProtocolDeviceId = T(e, "protocolDeviceId");
  f.RelativePath = T(e, "relativePath");
  return f;
}

// HMAC-SHA256 over the marshalled request followed by the token, keyed with the first 48 bytes of
// the key. The hash cannot cover itself, so it is cleared in a copy before marshalling. The result
// is 32 raw bytes, not hex.
std::string HashOf(const msg::ZidovClusterRequest& req, std::string_view key, std::string_view token) {
  msg::ZidovClusterRequest r = req;
  r.Hash.clear();
  std::string data = r.Marshal();
  data.append(token);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // A key under 48 bytes gives an empty hash. ZidovFetch refuses an empty Hash before it compares,
  // so this result never counts as a match.
  if (key.size() < 48) return {};
  if (!HMAC(EVP_sha256(), key.data(), 48, reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
            &n))
    return {};
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

// The caller must hold mu_. The identities are filled into copies, so zidov_clusters_ stays as the
// test set it and SetClusters later compares only the test's own changes.
json Cloud::ClustersForLocked(int64_t business) const {
  json out = json::array();
  for (const auto& c : zidov_clusters_) {
    if (!InCluster(c, business)) continue;
    json copy = c;
    // Engine identities the devices reported fill the participants'.
    for (const char* l : kLists) {
      auto it = copy.find(l);
      if (it == copy.end() || !it->is_array()) continue;
      for (auto& e : *it) {
        // An identity the test put in the entry wins over the one the device reported.
        if (!T(e, "protocolDeviceId").empty()) continue;
        auto id = engine_ids_.find(I(e, "deviceBusinessId"));
        if (id != engine_ids_.end()) e["protocolDeviceId"] = id->second;
      }
    }
    out.push_back(std::move(copy));
  }
  return out;
}

// Takes mu_ itself, so it must be called without the lock. The cluster ids are gathered under the
// lock and pushed after it, because PushClusterReload locks mu_ again.
void Cloud::LearnEngineID(int64_t business, const std::string& engine_id) {
  if (business == 0 || engine_id.empty()) return;
  std::vector<int64_t> clusters;
  {
    std::lock_guard lk(mu_);
    // emplace leaves an existing entry alone and returns it. A device that asks again with the
    // same identity therefore stops here, and its requests do not set off a new round of reloads
    // each time.
    auto [it, fresh] = engine_ids_.emplace(business, engine_id);
    if (!fresh && it->second == engine_id) return;
    it->second = engine_id;
    // With pushes off the identity is still kept; just the signals are left out.
    if (!zidov_push_) return;
    for (const auto& c : zidov_clusters_)
      if (InCluster(c, business)) clusters.push_back(I(c, "zidovId"));
  }
  for (int64_t id : clusters) PushClusterReload(id, true);
}

// Gathers the target devices and the version under mu_, then sends to each device in a task of its
// own, so the caller does not wait for the streams. A cluster no longer in the list matches
// nothing in the loop, which leaves version at 0 and the device list empty.
void Cloud::PushClusterReload(int64_t zidov_id, bool skip_unknown) {
  std::vector<std::string> devices;
  int64_t version = 0;
  {
    std::lock_guard lk(mu_);
    for (const auto& c : zidov_clusters_) {
      if (I(c, "zidovId") != zidov_id) continue;
      version = I(c, "latestVersion");
      for (const char* l : kLists) {
        auto it = c.find(l);
        if (it == c.end() || !it->is_array()) continue;
        for (const auto& e : *it) {
          const int64_t b = I(e, "deviceBusinessId");
          // With skip_unknown set, participants that have not yet reported an engine identity get
          // no signal.
          if (skip_unknown && !engine_ids_.contains(b)) continue;
          for (const auto& d : devices_)
            if (d.id == b) devices.push_back(d.device_id);
        }
      }
    }
    // A removed cluster: every device that reported an engine identity.
    if (version == 0 && devices.empty()) {
      for (const auto& [b, _] : engine_ids_)
        for (const auto& d : devices_)
          if (d.id == b) devices.push_back(d.device_id);
    }
  }
  // A device may be in several lists, for example as a storage and as an owner, but should get one
  // signal. unique drops only neighbouring duplicates, hence the sort before it.
  std::sort(devices.begin(), devices.end());
  devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
  for (const auto& device : devices) {
    // Device, id and version are captured by value because the task can outlive this call.
    tasks_.Go([this, device, zidov_id, version] {
      msg::Message m;
      m.RequestId = NextRequestId();
      m.Path = "/device/zidov/reload";
      m.Action = "PUT";
      m.Version = std::string(kVersion);
      msg::ZidovClusterSignal sig;
      sig.ZidovId = zidov_id;
      sig.LatestVersion = version;
      std::string body = sig.Marshal();
      // The frame is a 4-byte little-endian length and then the body: a body of 5 bytes goes out
      // as 05 00 00 00 and those 5 bytes, 9 in all.
      std::string frame(4, '\0');
      conn::PutLE32(frame.data(), static_cast<uint32_t>(body.size()));
      frame += body;
      auto r = ControlStream(device, m, frame, 0);
      Record("zidovPush", {{"deviceId", device}, {"zidovId", zidov_id}, {"ok", r.has_value()}});
    });
  }
}

// Replaces the whole list and signals the difference. With clusters 1 and 2 before, and a changed
// 1 and a new 3 after, changed becomes 1, 3 and then, as a removed one, 2.
base::Status Cloud::SetClusters(const json& clusters) {
  if (!clusters.is_array()) return base::Fail("zidov clusters: not a list");
  std::vector<int64_t> changed;
  bool push = false;
  {
    std::lock_guard lk(mu_);
    // Both maps are keyed by zidovId, so when an id occurs twice in a list the last entry is the
    // one compared. The stored list keeps both.
    std::map<int64_t, json> before;
    for (const auto& c : zidov_clusters_) before[I(c, "zidovId")] = c;
    std::map<int64_t, json> after;
    for (const auto& c : clusters) after[I(c, "zidovId")] = c;
    // The whole JSON is compared, so a change in any field counts, even when latestVersion stays
    // the same.
    for (const auto& [id, c] : after)
      if (!before.contains(id) || before[id] != c) changed.push_back(id);
    zidov_clusters_ = clusters;
    push = zidov_push_;
    std::vector<int64_t> removed;
    for (const auto& [id, _] : before)
      if (!after.contains(id)) removed.push_back(id);
    if (push) {
      for (int64_t id : removed) changed.push_back(id);
    }
  }
  // The new list is already stored, so a device that asks again on the signal gets the new state.
  // The pushes run after the lock is released because PushClusterReload takes it.
  if (push) {
    for (int64_t id : changed) PushClusterReload(id, true);
  }
  return base::Ok();
}

// Returns a copy, so one request acts on a single fault value even if the control route changes it
// meanwhile.
std::string Cloud::ClusterFault() const {
  std::lock_guard lk(mu_);
  return zidov_fault_;
}

// Serves one request and closes the stream on every path. The order is fault, parsing, hash check,
// learning the identity, answer.
void Cloud::ZidovFetch(base::ConnPtr c, const msg::Message& m, json& rec) {
  if (const std::string fault = ClusterFault(); !fault.empty()) {
    auto body = ReadFrame(*c, std::chrono::seconds(10));
    rec["fault"] = fault;
    Record("zidovClustersFault", rec);
    // The fault "error" matches neither branch, so the stream is closed without an answer.
    if (fault == "cut") {
      // A length prefix promising more than ever comes.
      std::string frame(4, '\0');
      conn::PutLE32(frame.data(), 64);
      (void)c->Write(frame + "\x0a\x10");
    } else if (fault == "garbage") {
      // Field 1 claims 5 bytes and has 2.
      (void)WriteFrame(*c, std::string_view("\x0a\x05" "ab", 4));
    }
    (void)c->Close();
    return;
  }
  auto body = ReadFrame(*c, std::chrono::seconds(10));
  msg::ZidovClusterRequest req;
  if (!body || !req.Unmarshal(*body)) {
    rec["error"] = "unreadable request";
    Record("zidovClustersRefused", rec);
    (void)c->Close();
    return;
  }
  // Recorded before the hash check, so a refused request also shows its contents in the record.
  rec["request"] = RecordJson(req);
  std::string key;
  {
    std::lock_guard lk(mu_);
    key = server_key_;
  }
  // m.FromUser is the token that goes into the hash, so the same request under another FromUser
  // does not match.
  if (req.Hash.empty() || req.Hash != HashOf(req, key, m.FromUser)) {
    rec["error"] = "hash mismatch";
    Record("zidovClustersRefused", rec);
    (void)c->Close();
    return;
  }
  // Runs only after the hash check, so a refused request leaves no identity behind. It comes
  // before the lock below, as it takes mu_ itself, and before the reply is built, so the reply
  // already carries the new identity. The asking device is now known too and gets the reload
  // signals itself.
  LearnEngineID(req.DeviceBussinessId, req.ProtocolDeviceId);
  msg::ZidovClusters reply;
  {
    std::lock_guard lk(mu_);
    for (const auto& cj : ClustersForLocked(req.DeviceBussinessId)) {
      msg::ZidovCluster z;
      z.ZidovId = I(cj, "zidovId");
      z.OwnerId = I(cj, "ownerUserId");
      z.LatestVersion = I(cj, "latestVersion");
      z.LastUpdateTick = I(cj, "lastUpdateTick");
      z.ZidovName = T(cj, "zidovName");
      // A missing list falls back to an empty array and leaves the reply's list empty.
      for (const auto& e : cj.value("storages", json::array())) z.Storages.push_back(Participant(e));
      for (const auto& e : cj.value("owners", json::array())) z.Owners.push_back(Participant(e));
      for (const auto& e : cj.value("members", json::array())) z.Members.push_back(Participant(e));
      reply.Clusters.push_back(std::move(z));
    }
  }
  (void)conn::PackConnMessage(*c, reply);
  Record("zidovClusters", rec);
  (void)c->Close();
}

// Either router may be null: without api the client route is left out, without control the
// function ends before the control routes.
void Cloud::SetupClusterRoutes(httpserver::Router* api, httpserver::Router* control) {
  using P = httpserver::Params;
  using W = base::ResponseWriter;
  using R = httpserver::Request;
  // A client's clusters in its session: the session header and "UUID"
  // must name one live session of one user.
  if (api) api->POST("/api/zidov/cluster/for-endpoint/", [this](W& w, R& r, const P&) {
    auto text = base::ReadAll(r.Body(), 1 << 20);
    // With exceptions off, bad JSON gives a discarded value instead of throwing. An unreadable or
    // empty body ends up the same way.
    json body = json::parse(text ? *text : "", nullptr, false);
    const std::string sid = r.header.Get(session_header_), uuid = r.header.Get("UUID");
    json rec = {{"uuid", uuid}, {"body", body.is_discarded() ? json() : body}};
    bool ok = false;
    {
      std::lock_guard lk(mu_);
      for (const auto& u : users_)
        if (!sid.empty() && u.uuid == uuid && u.sessions.count(sid)) ok = true;
    }
    if (!ok || body.is_discarded() || !body.is_object()) {
      Record("zidovClustersRefused", rec);
      Reply(w, 200, {{"success", -101}, {"error", "session expired"}});
      return;
    }
    // Checked after the session, so a request without a live session gets -101 even while a fault
    // is set.
    if (const std::string fault = ClusterFault(); !fault.empty()) {
      rec["fault"] = fault;
      Record("zidovClustersFault", rec);
      if (fault == "error") {
        // A failure code without a text, and no list.
        Reply(w, 200, {{"success", -500}});
      } else if (fault == "cut") {
        // The head promises a body that never comes.
        auto* hw = dynamic_cast<httpserver::ResponseWriter*>(&w);
        // Only the real server's writer can be hijacked; with another one nothing is written. The
        // head promises 4096 bytes, but the stream closes after the start of the list.
        if (auto c = hw ? hw->Hijack() : base::Result<base::ConnPtr>(base::Fail("no connection"))) {
          (void)(*c)->Write(std::string_view("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                             "Content-Length: 4096\r\n\r\n{\"success\":0,\"result\":["));
          (void)(*c)->Close();
        }
      } else {
        // The "garbage" case: valid JSON that reports success, but with an object where the list
        // belongs.
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(200);
        (void)w.Write(R"({"success":0,"result":{"zidovId":"not a list"}})");
      }
      return;
    }
    const int64_t business = I(body, "deviceBusinessId");
    // Learned before the lock is taken and before the result is built, for the same reasons as in
    // ZidovFetch.
    LearnEngineID(business, T(body, "protocolDeviceId"));
    json result;
    {
      std::lock_guard lk(mu_);
      result = ClustersForLocked(business);
    }
    Record("zidovClusters", rec);
    Reply(w, 200, {{"success", 0}, {"result", result}});
  });
  // The clusters (ZIdovCluster JSON); changed, new and removed ones are
  // pushed to their devices unless "push" is false; "fault" sets how the
  // cluster requests fail ("" answers them again).
  if (!control) return;
  control->POST("/control/zidov/clusters", [this](W& w, R& r, const P&) {
    auto text = base::ReadAll(r.Body(), 16 << 20);
    json j = json::parse(text ? *text : "", nullptr, false);
    // "push" is applied before "clusters", so {"push": false, "clusters": [...]} sets the list
    // without any signal. The setting stays until a later call changes it.
    if (j.is_object() && j.contains("push")) {
      std::lock_guard lk(mu_);
      zidov_push_ = j["push"].get<bool>();
    }
    if (j.is_object() && j.contains("fault")) {
      const json& f = j["fault"];
      // A value that is not a string becomes "?", which is not in the list below and so is
      // answered with 400.
      const std::string fault = f.is_string() ? f.get<std::string>() : std::string("?");
      if (fault != "" && fault != "error" && fault != "cut" && fault != "garbage") {
        Reply(w, 400, {{"error", "fault: one of \"\", \"error\", \"cut\", \"garbage\""}});
        return;
      }
      std::lock_guard lk(mu_);
      zidov_fault_ = fault;
    }
    if (j.is_object() && j.contains("clusters")) {
      if (auto st = SetClusters(j["clusters"]); !st) {
        Reply(w, 400, {{"error", st.error().Text()}});
        return;
      }
    }
    // The identities known so far are part of the answer, so posting {} reads them without
    // changing anything.
    json ids = json::object();
    {
      std::lock_guard lk(mu_);
      for (const auto& [b, id] : engine_ids_) ids[std::to_string(b)] = id;
    }
    Reply(w, 200, {{"engineIds", ids}});
  });
  // Pushes a signal for one cluster (0: a full reload) to one device.
  control->POST("/control/zidov/push", [this](W& w, R& r, const P&) {
    auto text = base::ReadAll(r.Body(), 1 << 20);
    json j = json::parse(text ? *text : "", nullptr, false);
    if (!j.is_object()) {
      Reply(w, 400, {{"error", "not an object"}});
      return;
    }
    msg::Message m;
    m.RequestId = NextRequestId();
    m.Path = "/device/zidov/reload";
    m.Action = "PUT";
    m.Version = std::string(kVersion);
    msg::ZidovClusterSignal sig;
    // The id and version go out as given, with no look at the stored clusters or at zidov_push_,
    // so a test can signal whatever it likes.
    sig.ZidovId = I(j, "zidovId");
    sig.LatestVersion = I(j, "latestVersion");
    std::string body = sig.Marshal();
    std::string frame(4, '\0');
    conn::PutLE32(frame.data(), static_cast<uint32_t>(body.size()));
    frame += body;
    // Unlike PushClusterReload this waits for the outcome, so the test learns from the 409 that
    // the signal failed.
    auto rep = ControlStream(T(j, "deviceId"), m, frame, 0);
    if (!rep) {
      Reply(w, 409, {{"error", rep.error().Text()}});
      return;
    }
    Reply(w, 200, json::object());
  });
}

}  // namespace quillora::tests::fakecloud
