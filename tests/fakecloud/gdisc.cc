// The sync engine's global discovery server: devices announce their
// addresses over TLS with their own certificate, which names them (the
// device ID is the SHA-256 of its DER form); anyone asks for a device's
// addresses by its ID.
#include "lib/base/json.h"
#include "talvorine/lib/protocol/deviceid.h"
#include "tests/fakecloud/internal.h"

namespace quillora::tests::fakecloud {

namespace {

// Serves announcements and lookups over one handler, for connections with or without TLS. The
// connection step does the handshake and leaves the TLS flag and the client's certificate under
// these two keys; the handler reads them back with each request and derives the device ID from the
// certificate. A POST stores that device's addresses and a GET returns them, unless a script for
// the path answers first. Setup has to load both TLS contexts before a TLS connection is served.
constexpr const char* kPeerCert = "gdiscPeerCert";
constexpr const char* kTls = "gdiscTls";

// A device ID's text, or "" when the text is none.
std::string DeviceText(std::string_view s) {
  // Parsing and printing again gives one spelling, so that a lookup finds the key an announcement
  // stored, which is printed the same way.
  auto id = talvorine::protocol::DeviceIDFromString(s);
  return id ? id->String() : "";
}

}  // namespace

base::Status Cloud::SetupGlobalDisc() {
  const std::string dir = opts_.identity_dir;
  auto make = [](const std::string& cert, const std::string& key) -> base::Result<tlsconn::ContextPtr> {
    auto c = tlsconn::LoadX509KeyPairFiles(cert, key);
    if (!c) return base::Fail(base::Wrap("global discovery identity", c.error()));
    tlsconn::Config cfg;
    cfg.certificate = *c;
    // Asked for and not checked: the certificate only names the device.
    cfg.client_auth = tlsconn::ClientAuth::kRequestClientCert;
    cfg.handshake_timeout = std::chrono::seconds(10);
    return tlsconn::NewServerContext(cfg);
  };
  auto self = make(dir + "/gdisc.pem", dir + "/gdisc.key");
  if (!self) return base::Fail(self.error());
  auto identity = make(dir + "/server.pem", dir + "/server.key");
  if (!identity) return base::Fail(identity.error());
  // Assigned only after both pairs loaded, so a failed setup changes neither context.
  gdisc_self_tls_ = *self;
  gdisc_identity_tls_ = *identity;
  return base::Ok();
}

void Cloud::ServeGlobalDiscConn(base::ConnPtr raw, bool tls) {
  httpserver::ConnOptions o;
  o.values.Set(kTls, tls);
  base::ConnPtr c = raw;
  if (tls) {
    tlsconn::ContextPtr ctx;
    {
      // Chosen anew for each connection, so a changed gdisc_cert_ takes effect at the next
      // handshake. The lock ends before the handshake, which may take up to 10 seconds.
      std::lock_guard lk(mu_);
      ctx = gdisc_cert_ == "identity" ? gdisc_identity_tls_ : gdisc_self_tls_;
    }
    auto t = std::make_shared<tlsconn::Conn>(raw, ctx, true);
    if (auto s = t->Handshake(); !s) {
      Record("tlsRefused", {{"service", "gdisc"}, {"error", s.error().Text()}});
      (void)raw->Close();
      return;
    }
    auto st = t->State();
    // The first certificate is the client's own. Without one the connection is still served:
    // lookups work, and an unscripted announcement gets 403.
    if (!st.peer_certificates.empty()) o.values.Set(kPeerCert, st.peer_certificates.front());
    c = t;
  }
  (void)gdisc_http_->ServeConn(c, o);
}

void Cloud::GlobalDisc(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto body = base::ReadAll(r.Body(), 1 << 20);
  const bool* tls = r.values.Value<bool>(kTls);
  const std::string* cert = r.values.Value<std::string>(kPeerCert);
  std::string device = cert ? talvorine::protocol::NewDeviceID(*cert).String() : "";
  // Recorded once whatever the request changes is in place: a test that
  // waits for an announcement's record may look the device up at once.
  bool recorded = false;
  auto record = [&] {
    if (recorded) return;
    recorded = true;
    Record("gdisc", {{"method", r.method},
                     {"device", device},
                     {"tls", tls && *tls},
                     {"query", r.raw_query},
                     {"body", body ? *body : ""}});
  };
  auto reply = [&](int status, const std::string& text) {
    record();
    w.WriteHeader(status);
    if (!text.empty()) (void)w.Write(text);
  };
  if (r.method != "POST" && r.method != "GET") return reply(405, "");

  const std::string path = r.method == "POST" ? "announce" : "lookup";
  // Scripts come before the certificate and body checks, and a scripted announcement stores
  // nothing. With {"once": true, "status": 503} one POST gets 503 and the next is handled
  // normally.
  if (auto script = Scripted("gdisc", path)) {
    if (script->value("once", false)) {
      std::lock_guard lk(mu_);
      scripts_["gdisc"].erase(path);
    }
    if (script->value("drop", false)) {
      record();
      if (auto c = w.Hijack()) (void)(*c)->Close();
      return;
    }
    if (auto hs = script->find("headers"); hs != script->end() && hs->is_object()) {
      for (auto& [k, v] : hs->items()) w.Header().Set(k, v.is_string() ? v.get<std::string>() : v.dump());
    }
    auto bj = script->find("body");
    // A string body is sent without its JSON quotes, any other value as JSON text; no body means
    // an empty answer.
    return reply(script->value("status", 200), bj == script->end() ? "" : bj->is_string() ? bj->get<std::string>()
                                                                                         : bj->dump());
  }

  if (r.method == "POST") {
    if (device.empty()) return reply(403, "a client certificate names the device\n");
    // With exceptions off, malformed text gives a discarded value, which is no object and so ends
    // in 400.
    json j = json::parse(body ? *body : "", nullptr, false);
    if (!j.is_object() || !j.contains("addresses") || !j["addresses"].is_array()) {
      return reply(400, "bad announcement\n");
    }
    {
      std::lock_guard lk(mu_);
      // Replaces the earlier list rather than adding to it. An empty array is kept too, and a
      // lookup then answers 200 with [].
      gdisc_announced_[device] = j["addresses"];
    }
    return reply(204, "");
  }
  std::string want = DeviceText(r.Query().Get("device"));
  if (want.empty()) return reply(400, "bad device\n");
  json addrs;
  {
    std::lock_guard lk(mu_);
    if (auto it = gdisc_announced_.find(want); it != gdisc_announced_.end()) addrs = it->second;
  }
  // Stored values are arrays, so null means that the device never announced.
  if (addrs.is_null()) return reply(404, "");
  w.Header().Set("Content-Type", "application/json");
  reply(200, json{{"addresses", addrs}}.dump());
}

}  // namespace quillora::tests::fakecloud
