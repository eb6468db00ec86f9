// Web proxy names and the proxy behind them. The first byte picks the
// mode:
// - even: the rest is a host (label, domain, port) parsed back into an
//   entry: any text gives an entry of the table or an error, never a crash;
// - odd: the rest is whole requests (method, Host, "Proxy-Authorization",
//   "Upgrade", "Origin", ...) served by the proxy, where "ENTRY0" ..
//   "ENTRY3" in the bytes stand for the names of the table's four entries.
//   Nothing is dialled (or reached through a LAN reverse) unless the login
//   is a live session of the user the name was made for, and the dial is
//   made in that user's name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "app/httpproxy.h"
#include "app/webproxy.h"
#include "fuzz/conn/mem_conn.h"
#include "lib/httpserver/recorder.h"
#include "lib/httpserver/wire.h"

namespace {

using namespace quillora;

constexpr std::string_view kDomain = "dev.example.test";

struct World {
  sync::RWMutex mu;
  app::appWebProxy table{mu, std::string(kDomain)};
  // Sessions and their users; "S1" and "S2" made the entries.
  std::map<std::string, std::string, std::less<>> sessions = {{"S1", "U1"}, {"S1b", "U1"}, {"S2", "U2"}};
  std::string names[4];
  std::string last_login;  // the password of the request being served
  std::string owner;       // the user its name was made for
  app::HttpProxyHooks hooks;

  // Aborts unless the login is a live session of the name's own user and
  // the dial is made in that user's name.
  void CheckDial(std::string_view device, std::string_view user) {
    auto it = sessions.find(last_login);
    if (owner.empty() || it == sessions.end() || it->second != owner || user != owner) std::abort();
    if (device != "D1") std::abort();
  }

  World() {
    app::LanReverse rv{.PublicIPv4 = "203.0.113.9", .LocalIP = "192.168.1.20", .Port = 8080};
    struct Made {
      std::string_view kind, session, user, target;
      const app::LanReverse* reverse;
    } made[] = {
        {app::kProxyKindPage, "S1", "U1", "http://10.0.0.1:80/", nullptr},
        {app::kProxyKindReverse, "S1", "U1", "http://192.168.1.20:8080/", &rv},
        {app::kProxyKindPage, "S2", "U2", "https://10.0.0.2/", nullptr},
        {app::kProxyKindRouter, "S2", "U2", "http://192.168.1.1/", nullptr},
    };
    for (int i = 0; i < 4; ++i) {
      auto a = table.Register(made[i].kind, "D1", made[i].session, made[i].user, made[i].target, made[i].reverse,
                              "8896");
      if (!a) std::abort();
      auto u = app::ParseProxyURL(*a);
      if (!u) std::abort();
      names[i] = u->host + ":8896";
    }
    hooks.parse = [this](std::string_view h) { return table.Parse(h); };
    hooks.verify_session = [this](std::string_view s) -> base::Result<std::string> {
      auto it = sessions.find(s);
      if (it == sessions.end()) return base::Fail("session expired");
      return it->second;
    };
    hooks.dial = [this](const base::ContextPtr&, std::string_view device, std::string_view user, std::string_view,
                        std::string_view) -> base::Result<base::ConnPtr> {
      CheckDial(device, user);
      return base::Fail("no dial in the fuzzer");
    };
    hooks.lan_reverse = [this](std::string_view device, std::string_view, std::string_view,
                               int) -> base::Result<base::ConnPtr> {
      // The reverse carries no user; the login is checked all the same.
      CheckDial(device, owner);
      return base::Fail("no reverse in the fuzzer");
    };
  }
};

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  if (size < 1) return 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    auto p = w->table.Parse(rest);
    if (p) {
      auto info = w->table.getProxyInfo(p->key);
      if (!info) std::abort();  // parsed into an entry the table lacks
      if (info->second != p->sessionId) std::abort();
      if (p->port < 0 || p->port > 65535) std::abort();
    }
    (void)app::NeedProxyHost(rest, "127.0.0.1:8896", kDomain);
    return 0;
  }
  for (int i = 0; i < 4; ++i) rest = ReplaceAll(rest, "ENTRY" + std::to_string(i), w->names[i]);
  auto c = std::make_shared<quillora::fuzz::MemConn>(std::move(rest));
  httpserver::MessageReader rd(c, httpserver::Limits{4096, 1 << 20});
  for (int i = 0; i < 4; ++i) {
    auto r = rd.ReadRequest();
    if (!r) break;
    auto body = base::ReadAll(r->Body(), 1 << 20);
    if (!body) break;
    r->body = httpserver::BodyFromString(*body);
    r->content_length = static_cast<int64_t>(body->size());
    r->ctx = base::Background();
    auto pw = app::ProxyPassword(r->header.Get("Proxy-Authorization"));
    w->last_login = pw ? *pw : "";
    auto entry = w->table.Parse(r->host);
    w->owner = entry ? entry->item.user : "";
    httpserver::ResponseRecorder out;
    out.DiscardBody();
    app::ServeHttpProxy(w->hooks, out, *r);
  }
  return 0;
}
