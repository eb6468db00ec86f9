// Messages per second through the websocket bus, from one client to
// another, against a plain Beast websocket echo server (target: at least
// 0.5 of it). Both carry the same frames from the same client code over
// loopback TCP in this process, each message crossing two connections:
// client to bus to client, and client to echo server and back. Each
// iteration sends a batch and reads it back. The ratio is printed after
// the table.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <map>
#include <thread>

#include "lib/base/conn.h"
#include "lib/httpserver/router.h"
#include "lib/httpserver/server.h"
#include "lib/httpserver/websocket.h"
#include "lib/logger/plainlog.h"
#include "websock_bus/bus.h"

namespace {

using namespace quillora;
namespace net = boost::asio;
namespace beast = boost::beast;

constexpr int kBatch = 64;  // messages per iteration
constexpr size_t kBody = 256;

// The bus lets everyone in.
class OpenApp final : public websock_bus::WebsocketBusApp {
 public:
  bool VerifySession(httpserver::ResponseWriter&, httpserver::Request&, const httpserver::Params&) override {
    return true;
  }
};

// The plain log goes nowhere while measuring.
class Discard final : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view d) override { return d.size(); }
};

httpserver::WebsocketPtr Dial(const std::string& addr, std::string_view path) {
  auto c = base::Dial("tcp", addr);
  if (!c) return nullptr;
  auto ws = httpserver::ClientHandshake(*c, addr, path);
  return ws ? *ws : nullptr;
}

std::string Frame(const websock_bus::Header& h) { return websock_bus::PackFrame(h, std::string(kBody, 'x')); }

// Sends a batch on from and reads it on to.
bool Batch(httpserver::Websocket& from, httpserver::Websocket& to, const std::string& frame) {
  for (int i = 0; i < kBatch; ++i) {
    if (!from.WriteMessage(httpserver::MessageType::kText, frame)) return false;
  }
  for (int i = 0; i < kBatch; ++i) {
    auto m = to.ReadMessage();
    if (!m || m->data.size() < kBody) return false;
  }
  return true;
}

// The bus on our HTTP server, with two registered clients.
struct Bus {
  OpenApp app;
  httpserver::Router router;
  std::shared_ptr<websock_bus::WebsocketBus> bus;
  std::unique_ptr<httpserver::Server> server;
  httpserver::WebsocketPtr a, b;
  std::string frame;

  Bus() {
    logger::SetPlainOutput(std::make_shared<Discard>());
    bus = websock_bus::NewWebsocketBus(app, router, "/api/websockbus");
    server = std::make_unique<httpserver::Server>(router.AsHandler());
    auto l = base::Listen("tcp", "127.0.0.1:0");
    if (!l) return;
    std::string addr = (*l)->ListenAddr().address;
    server->Start(*l);
    a = Register(addr, "a");
    b = Register(addr, "b");
    websock_bus::Header h;
    h.Path = "/bench";
    h.ReqID = 1;
    h.To = "b";
    frame = Frame(h);
  }
  // Registers name and waits for its pong: the bus has it then.
  static httpserver::WebsocketPtr Register(const std::string& addr, const std::string& name) {
    auto ws = Dial(addr, "/api/websockbus/connect/");
    if (!ws) return nullptr;
    websock_bus::Header h;
    h.FromApp = "bench";
    (void)ws->WriteMessage(httpserver::MessageType::kText, websock_bus::PackFrame(h, "{\"name\":\"" + name + "\"}"));
    websock_bus::Header ping;
    ping.Path = "/ping";
    (void)ws->WriteMessage(httpserver::MessageType::kText, websock_bus::PackFrame(ping, ""));
    auto m = ws->ReadMessage();
    if (!m || m->data != websock_bus::PongFrame()) return nullptr;
    return ws;
  }
};

// A Beast websocket echo server on an asio socket, one connection.
struct BeastEcho {
  net::io_context io;
  net::ip::tcp::acceptor acc{io, {net::ip::make_address("127.0.0.1"), 0}};
  std::thread task;
  httpserver::WebsocketPtr c;
  std::string frame;

  BeastEcho() {
    std::string addr = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
    task = std::thread([this] {
      try {
        net::ip::tcp::socket sock = acc.accept();
        // As our server's connections: no waiting for small writes.
        sock.set_option(net::ip::tcp::no_delay(true));
        beast::websocket::stream<net::ip::tcp::socket> ws(std::move(sock));
        ws.accept();
        beast::flat_buffer buf;
        for (;;) {
          buf.clear();
          ws.read(buf);
          ws.text(ws.got_text());
          ws.write(buf.data());
        }
      } catch (...) {
      }
    });
    task.detach();  // the process ends with it
    c = Dial(addr, "/");
    websock_bus::Header h;
    h.Path = "/bench";
    h.ReqID = 1;
    h.FromApp = "bench";
    h.From = "a";
    h.To = "b";
    frame = Frame(h);
  }
};

Bus& OurBus() {
  static Bus* b = new Bus();
  return *b;
}
BeastEcho& Echo() {
  static BeastEcho* e = new BeastEcho();
  return *e;
}

void BM_BusMessages(benchmark::State& state) {
  Bus& b = OurBus();
  if (!b.a || !b.b) {
    state.SkipWithError("bus clients did not register");
    return;
  }
  for (auto _ : state) {
    if (!Batch(*b.a, *b.b, b.frame)) {
      state.SkipWithError("bus batch failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BusMessages)->UseRealTime();

void BM_BeastEcho(benchmark::State& state) {
  BeastEcho& e = Echo();
  if (!e.c) {
    state.SkipWithError("echo client did not connect");
    return;
  }
  for (auto _ : state) {
    if (!Batch(*e.c, *e.c, e.frame)) {
      state.SkipWithError("echo batch failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BeastEcho)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  // Three repetitions by default: the ratio compares medians.
  std::vector<char*> args(argv, argv + argc);
  bool reps = false;
  for (int i = 1; i < argc; ++i) reps = reps || std::string_view(argv[i]).starts_with("--benchmark_repetitions");
  std::string r1 = "--benchmark_repetitions=3", r2 = "--benchmark_report_aggregates_only=true";
  if (!reps) {
    args.push_back(r1.data());
    args.push_back(r2.data());
  }
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const std::string suffix = reps ? "" : "_median";
  auto a = rep.rates.find("BM_BusMessages/real_time" + suffix), b = rep.rates.find("BM_BeastEcho/real_time" + suffix);
  if (a != rep.rates.end() && b != rep.rates.end() && b->second > 0) {
    std::printf("ratio BM_BusMessages %.2fx of BM_BeastEcho (target >= 0.50x)\n", a->second / b->second);
  }
  benchmark::Shutdown();
  return 0;
}
