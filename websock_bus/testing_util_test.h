// Helpers of the websocket bus's tests: a bus on a test device's shared port
// (sessions checked by a user-service double through the application's
// VerifySession), the bus's internals for the tests, and our own bus client.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/verifysession.h"
#include "lib/logger/plainlog.h"
#include "tests/testdevice/testdevice.h"
#include "tests/testdevice/userdouble.h"
#include "websock_bus/bus.h"
#include "websock_bus/client.h"

namespace quillora::websock_bus {

using namespace std::chrono_literals;
namespace td = tests::testdevice;

// Every wait of these tests fails after this long (real time).
inline constexpr base::Duration kBound = 10s;
inline const std::string kSession = "sid-ok";
inline const std::string kConnectPath = "/api/websockbus/connect/";

inline bool Eventually(const std::function<bool()>& cond, base::Duration bound = kBound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The lines of the plain log while a test runs.
class PlainLines final : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    text_.append(data);
    return data.size();
  }
  bool Has(std::string_view part) {
    std::lock_guard lk(mu_);
    return text_.find(part) != std::string::npos;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The bus's internals, for the tests.
class BusTestPeer {
 public:
  explicit BusTestPeer(WebsocketBus& b) : b_(b) {}
  // Waits until the bus task has handled everything before this call
  // (a due sweep included).
  bool Sync() {
    return b_.onBusTask([] {});
  }
  bool Registered(const std::string& key, const ClientPtr& c = nullptr) {
    bool found = false;
    b_.onBusTask([&] {
      auto it = b_.clients_.find(key);
      found = it != b_.clients_.end() && (!c || it->second == c);
    });
    return found;
  }
  // The messages the bus holds, oldest first (copies of the records).
  std::vector<Message> Messages() {
    std::vector<Message> out;
    b_.onBusTask([&] {
      for (const auto& m : b_.allMsgs_) out.push_back(*m);
    });
    return out;
  }
  base::Status Register(const ClientPtr& c) { return b_.registerClient(c); }
  void StartWriter(const ClientPtr& c) {
    WebsocketBus* b = &b_;
    b_.writers_.Go([b, c] { b->writeLoop(c); });
  }
  void Disconnect(const ClientPtr& c) { b_.disconnect(c); }
  // Adds a message on the bus task as if a client had sent it.
  bool Add(MessagePtr m) {
    return b_.onBusTask([this, m] { b_.addMessage(m); });
  }
  // Hands c's pending messages over as c's writer would ask for them.
  std::optional<std::vector<MessagePtr>> HandOver(const ClientPtr& c) {
    auto reply = std::make_shared<base::Queue<std::vector<MessagePtr>>>(1);
    if (!b_.putMsgOut({c, reply})) return std::nullopt;
    auto v = reply->ReceiveFor(kBound);
    if (!v) return std::nullopt;
    return *v;
  }
  bool OnTaskMarkSent(const MessagePtr& m) {
    return b_.onBusTask([m] { m->sent = true; });
  }
  void Sweep() {
    b_.onBusTask([this] { b_.sweep(); });
  }

 private:
  WebsocketBus& b_;
};

// The application side of the bus: sessions verified by the user service
// as the application core does it.
class BusApp final : public WebsocketBusApp {
 public:
  explicit BusApp(app::api::UserService* users) : users_(users) {}
  bool VerifySession(httpserver::ResponseWriter&, httpserver::Request& r, const httpserver::Params&) override {
    return app::VerifySession(users_, r);
  }

 private:
  app::api::UserService* users_;
};

// A bus on a test device's port; its clock is a manual one unless real is
// asked for.
struct BusFixture {
  base::ManualClock clock;
  std::unique_ptr<td::TestDevice> dev;
  td::UserServiceDouble users;
  BusApp app{&users};
  std::shared_ptr<WebsocketBus> bus;
  std::string addr;
  std::shared_ptr<PlainLines> lines = std::make_shared<PlainLines>();
  std::shared_ptr<base::Writer> old_plain;

  explicit BusFixture(BusOptions o = {}, bool real_clock = false) {
    old_plain = logger::SetPlainOutput(lines);
    users.sessions[kSession] = "u-1";
    auto d = td::TestDevice::New();
    EXPECT_TRUE(d) << (d ? "" : d.error().Text());
    if (!d) return;
    dev = std::move(*d);
    if (!real_clock) o.clock = &clock;
    bus = NewWebsocketBus(app, dev->GetHttpRouter(), "/api/websockbus", o);
    addr = dev->PortAddr().address;
  }
  ~BusFixture() {
    if (bus) (void)bus->Close();
    if (dev) (void)dev->Close();
    logger::SetPlainOutput(old_plain);
  }
  BusTestPeer Peer() { return BusTestPeer(*bus); }
};

// Our own client of the bus.
class BusClient {
 public:
  // Dials the bus at addr with the session (as the "SESSIONID" header).
  static base::Result<BusClient> Dial(const std::string& addr, const std::string& session = kSession) {
    auto c = base::Dial("tcp", addr, kBound);
    if (!c) return base::Fail(c.error());
    base::Headers h;
    if (!session.empty()) h.Set("SESSIONID", session);
    auto ws = httpserver::ClientHandshake(*c, addr, kConnectPath, h);
    if (!ws) return base::Fail(ws.error());
    return BusClient(*ws);
  }
  // The first frame: the application in the header, the name in the body.
  base::Status Register(const std::string& app, const std::string& name) {
    Header h;
    h.FromApp = app;
    return SendRaw(PackFrame(h, "{\"name\":\"" + name + "\"}"));
  }
  base::Status Send(const Header& h, std::string_view body = {}) { return SendRaw(PackFrame(h, body)); }
  base::Status SendRaw(std::string_view frame,
                       httpserver::MessageType type = httpserver::MessageType::kText) {
    (void)ws->SetWriteDeadline(base::RealClock().Now() + kBound);
    return ws->WriteMessage(type, frame);
  }
  // The next frame within bound, as the bus reads frames.
  base::Result<httpserver::WebsocketMessage> NextFrame(base::Duration bound = kBound) {
    (void)ws->SetReadDeadline(base::RealClock().Now() + bound);
    return ws->ReadMessage();
  }
  base::Result<Message> Next(base::Duration bound = kBound) {
    auto f = NextFrame(bound);
    if (!f) return base::Fail(f.error());
    return readMessage(*f);
  }

  httpserver::WebsocketPtr ws;

 private:
  explicit BusClient(httpserver::WebsocketPtr w) : ws(std::move(w)) {}
};

// A request header.
inline Header Request(const std::string& path, int64_t id, const std::string& to) {
  Header h;
  h.Path = path;
  h.ReqID = id;
  h.To = to;
  return h;
}

}  // namespace quillora::websock_bus
