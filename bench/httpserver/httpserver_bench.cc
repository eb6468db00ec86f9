// The HTTP server and the TLS connections against their anchors:
// - requests per second through our router and server, against a bare
//   Beast loop over the same connections (target: at least 0.8 of it; a
//   Beast loop on an asio socket is shown for reference);
// - TLS bulk throughput and handshakes per second of our connections,
//   against OpenSSL on socket BIOs with the same settings (targets: 0.85
//   and 0.9 of it).
// Every pair runs over loopback TCP in this process; the ratios are printed
// after the table.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "bench/common/reporter.h"
#include "lib/base/conn.h"
#include "lib/httpserver/router.h"
#include "lib/httpserver/server.h"
#include "lib/tlsconn/tlsconn.h"

namespace {

using namespace quillora;
namespace net = boost::asio;
namespace http = boost::beast::http;

// ---- HTTP ----------------------------------------------------------------

constexpr std::string_view kRequest = "GET /bench/42 HTTP/1.1\r\nHost: bench\r\nUser-Agent: bench\r\n\r\n";

// One request and its whole reply on a kept-alive connection.
bool RoundTrip(base::Conn& c, std::string& buf) {
  if (!c.Write(kRequest)) return false;
  buf.clear();
  // Stays npos until the header block is complete, then holds the full length of the reply,
  // headers included.
  size_t need = std::string::npos;
  char tmp[4096];
  while (need == std::string::npos || buf.size() < need) {
    auto n = c.Read(tmp);
    if (!n || *n == 0) return false;
    buf.append(tmp, *n);
    if (need == std::string::npos) {
      size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t cl = buf.find("Content-Length: ");
      // Two spellings of the header are tried, and a match beyond the header block is not taken as
      // the header. A reply without a length fails, since its end could not be found.
      if (cl == std::string::npos || cl > end) cl = buf.find("content-length: ");
      if (cl == std::string::npos) return false;
      // The 4 skips the blank line and the 16 is the length of "Content-Length: ". With the header
      // block ending at offset 96 and a body of 11 bytes, need is 96 + 4 + 11 = 111. stoul stops
      // at the carriage return after the digits.
      need = end + 4 + std::stoul(buf.substr(cl + 16));
    }
  }
  return true;
}

struct OurHttp {
  httpserver::Router router;
  std::unique_ptr<httpserver::Server> server;
  std::string addr;
  OurHttp() {
    router.GET("/bench/:id", [](httpserver::ResponseWriter& w, httpserver::Request&, const httpserver::Params&) {
      w.Header().Set("Content-Type", "text/plain");
      (void)w.Write("hello world");
    });
    auto l = base::Listen("tcp", "127.0.0.1:0");
    // Port 0 lets the system choose a free port, so the address is read back from the listener for
    // the clients to dial.
    addr = (*l)->ListenAddr().address;
    server = std::make_unique<httpserver::Server>(router.AsHandler());
    server->Start(*l);
  }
};

// The anchor: Beast's synchronous read and write on an asio socket, one
// thread per connection.
struct BareBeast {
  net::io_context io;
  // Initialised from io, so it must stay declared after it.
  net::ip::tcp::acceptor acceptor{io, net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::string addr;
  std::thread accepting;
  std::mutex mu;
  std::vector<std::thread> conns;
  BareBeast() {
    addr = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    accepting = std::thread([this] {
      while (true) {
        boost::system::error_code ec;
        net::ip::tcp::socket sock(io);
        acceptor.accept(sock, ec);
        if (ec) return;
        std::lock_guard lk(mu);
        // The threads are kept in conns because destroying a std::thread that is still joinable
        // ends the process.
        conns.emplace_back([s = std::move(sock)]() mutable {
          // Lives as long as the connection: a read may take in bytes of the next request, and
          // those must still be there for the next round.
          boost::beast::flat_buffer buf;
          boost::system::error_code ec;
          while (true) {
            http::request<http::string_body> req;
            http::read(s, buf, req, ec);
            // The client closing its connection also arrives here as an error and ends the thread.
            if (ec) break;
            http::response<http::string_body> res{http::status::ok, req.version()};
            res.set(http::field::content_type, "text/plain");
            res.body() = "hello world";
            res.keep_alive(req.keep_alive());
            // Sets Content-Length from the body, so it must follow the body assignment; RoundTrip
            // relies on that header.
            res.prepare_payload();
            http::write(s, res, ec);
            if (ec) break;
          }
        });
      }
    });
  }
};

// The like-for-like anchor: the same Beast loop over the foundation's
// connections (a synchronous stream over base::Conn).
class ConnStream {
 public:
  explicit ConnStream(base::ConnPtr c) : c_(std::move(c)) {}
  template <typename Buffers>
  size_t read_some(const Buffers& bufs, boost::system::error_code& ec) {
    ec = {};
    // Fills just the first buffer that is not empty and returns what came. A short count is fine,
    // since Beast calls again until the message is complete.
    for (auto it = net::buffer_sequence_begin(bufs); it != net::buffer_sequence_end(bufs); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = c_->Read(std::span<char>(static_cast<char*>(b.data()), b.size()));
      // A failed read and a closed connection are both reported as end of file, which ends the
      // serving loop.
      if (!n || *n == 0) {
        ec = net::error::eof;
        return 0;
      }
      return *n;
    }
    return 0;
  }
  template <typename Buffers>
  size_t read_some(const Buffers& bufs) {
    boost::system::error_code ec;
    return read_some(bufs, ec);
  }
  template <typename Buffers>
  size_t write_some(const Buffers& bufs, boost::system::error_code& ec) {
    ec = {};
    // The buffers are joined first, so the headers and body of a reply go out in one Write instead
    // of one per buffer.
    std::string out;
    for (auto it = net::buffer_sequence_begin(bufs); it != net::buffer_sequence_end(bufs); ++it) {
      net::const_buffer b = *it;
      out.append(static_cast<const char*>(b.data()), b.size());
    }
    if (!c_->Write(out)) ec = net::error::broken_pipe;
    return out.size();
  }
  template <typename Buffers>
  size_t write_some(const Buffers& bufs) {
    boost::system::error_code ec;
    return write_some(bufs, ec);
  }

 private:
  base::ConnPtr c_;
};

struct BareBeastOnConn {
  base::ListenerPtr l;
  std::string addr;
  std::thread accepting;
  std::mutex mu;
  std::vector<std::thread> conns;
  BareBeastOnConn() {
    l = *base::Listen("tcp", "127.0.0.1:0");
    addr = l->ListenAddr().address;
    accepting = std::thread([this] {
      while (true) {
        auto c = l->Accept();
        if (!c) return;
        std::lock_guard lk(mu);
        // The thread holds its own copy of the connection pointer, as the loop variable is gone
        // once the next Accept starts.
        conns.emplace_back([c = *c] {
          ConnStream s(c);
          boost::beast::flat_buffer buf;
          boost::system::error_code ec;
          while (true) {
            http::request<http::string_body> req;
            http::read(s, buf, req, ec);
            if (ec) break;
            http::response<http::string_body> res{http::status::ok, req.version()};
            res.set(http::field::content_type, "text/plain");
            res.body() = "hello world";
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            http::write(s, res, ec);
            if (ec) break;
          }
        });
      }
    });
  }
};

BareBeastOnConn& BeastOnConn() {
  // Deliberately never deleted: the accept thread still runs at exit, and destroying its joinable
  // std::thread would terminate the process. The static's initialisation is thread-safe, so
  // several benchmark threads may call this at once.
  static BareBeastOnConn* s = new BareBeastOnConn();
  return *s;
}

OurHttp& Ours() {
  // Kept until the process exits, so the server can go on serving while later benchmarks run.
  static OurHttp* s = new OurHttp();
  return *s;
}
BareBeast& Beast() {
  static BareBeast* s = new BareBeast();
  return *s;
}

void RunRequests(benchmark::State& state, const std::string& addr) {
  // Each benchmark thread dials its own connection, so four threads mean four connections served
  // side by side.
  auto c = base::Dial("tcp", addr);
  if (!c) {
    state.SkipWithError("dial failed");
    return;
  }
  std::string buf;
  for (auto _ : state) {
    if (!RoundTrip(**c, buf)) {
      state.SkipWithError("request failed");
      // The loop has to be left by hand, as SkipWithError only marks the run as failed.
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  (*c)->Close();
}

void BM_HttpOurRouterServer(benchmark::State& state) { RunRequests(state, Ours().addr); }
void BM_HttpBareBeast(benchmark::State& state) { RunRequests(state, BeastOnConn().addr); }
// For reference: Beast on an asio socket (blocking reads without the
// foundation's poll before each one).
void BM_HttpBareBeastAsioSocket(benchmark::State& state) { RunRequests(state, Beast().addr); }
// UseRealTime and Threads add "/real_time/threads:N" to the reported name, which main spells out
// to find the rates.
BENCHMARK(BM_HttpOurRouterServer)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_HttpBareBeast)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_HttpBareBeastAsioSocket)->Threads(1)->Threads(4)->UseRealTime();

// ---- TLS -----------------------------------------------------------------

// A self-signed P-256 certificate for "bench.test", made in memory.
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // The same identity in two forms: PEM text for our contexts, the OpenSSL objects above for the
  // anchor's.
  std::string cert_pem, key_pem;
  Identity() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows the
    // extension added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago until a day ahead, relative to the moment the process makes it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench.test"), -1,
                               -1, 0);
    // Issuer and subject are the same name, so the certificate can serve as its own root in the
    // clients' stores.
    X509_set_issuer_name(cert, name);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:bench.test");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    // The signature covers the fields and the extension set above, so signing comes last.
    X509_sign(cert, key, EVP_sha256());
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    char* p = nullptr;
    // p points into the BIO's own memory, so the text must be copied out before BIO_free.
    long n = BIO_get_mem_data(b, &p);
    cert_pem.assign(p, n);
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    n = BIO_get_mem_data(b, &p);
    key_pem.assign(p, n);
    BIO_free(b);
  }
};

Identity& Id() {
  static Identity* id = new Identity();
  return *id;
}

struct OurTls {
  tlsconn::ContextPtr client, server;
  OurTls() {
    tlsconn::Config sc;
    sc.certificate = *tlsconn::LoadX509KeyPair(Id().cert_pem, Id().key_pem);
    server = *tlsconn::NewServerContext(sc);
    tlsconn::Config cc;
    // The client's pool holds the server's own certificate, so verification succeeds without the
    // system's roots; server_name must match the name in that certificate.
    cc.root_cas = tlsconn::CertPool::New();
    (void)cc.root_cas->AppendPEM(Id().cert_pem);
    cc.server_name = "bench.test";
    client = *tlsconn::NewClientContext(cc);
  }
};
OurTls& OurCtx() {
  static OurTls* t = new OurTls();
  return *t;
}

// The anchor's contexts, set as ours sets them.
struct PlainTls {
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  SSL_CTX* server = SSL_CTX_new(TLS_server_method());
  PlainTls() {
    for (SSL_CTX* c : {client, server}) {
      SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
      SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
      SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    }
    // With no tickets, a TLS 1.3 server sends no session messages after the handshake, which would
    // otherwise add to the work measured.
    SSL_CTX_set_num_tickets(server, 0);
    SSL_CTX_use_certificate(server, Id().cert);
    SSL_CTX_use_PrivateKey(server, Id().key);
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, Id().cert);
    // The context takes its own reference to the store, so the local one is released right after.
    SSL_CTX_set1_verify_cert_store(client, store);
    X509_STORE_free(store);
    SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
  }
};
PlainTls& PlainCtx() {
  static PlainTls* t = new PlainTls();
  return *t;
}

// A connected loopback socket pair (client fd, server fd).
std::pair<int, int> SocketPair() {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the system picks one; getsockname then writes it into `a` for the
  // connect below.
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(l, 1);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  // The kernel completes the connection from the listen queue, so connect returns before accept is
  // called and no second thread is needed.
  connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int s = accept(l, nullptr, nullptr);
  close(l);
  int one = 1;
  // Turns Nagle's delay off at both ends, so that small handshake messages are not held back
  // waiting for acknowledgements.
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {c, s};
}

std::pair<base::ConnPtr, base::ConnPtr> ConnPairTcp() {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  base::ConnPtr server;
  // Accept waits for the dial below, so it needs its own thread; the join comes before `server` is
  // read.
  std::thread t([&] { server = *(*l)->Accept(); });
  auto c = base::Dial("tcp", (*l)->ListenAddr().address);
  t.join();
  (*l)->Close();
  return {*c, server};
}

constexpr size_t kBulk = 64 << 20;
constexpr size_t kChunk = 64 << 10;

void BM_TlsThroughputOurs(benchmark::State& state) {
  auto [a, b] = ConnPairTcp();
  auto client = tlsconn::Client(a, OurCtx().client);
  auto server = tlsconn::Server(b, OurCtx().server);
  // Each side of the handshake waits for the other's messages, so the two must run at the same
  // time. It is finished before the loop and so is not timed.
  std::thread hs([&] { (void)server->Handshake(); });
  (void)client->Handshake();
  hs.join();
  std::string chunk(kChunk, 'x');
  for (auto _ : state) {
    // Without a reader running alongside, the writer would fill the socket buffers and block. An
    // iteration ends when the reader has all 64 MiB, sent as 1024 chunks.
    std::thread reader([&] {
      std::string buf(kChunk, '\0');
      size_t got = 0;
      while (got < kBulk) {
        auto n = server->Read(buf);
        if (!n || *n == 0) break;
        got += *n;
      }
    });
    for (size_t sent = 0; sent < kBulk; sent += kChunk) (void)client->Write(chunk);
    reader.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
  client->Close();
  server->Close();
}

void BM_TlsThroughputOpenSslSocket(benchmark::State& state) {
  auto [c, s] = SocketPair();
  SSL* client = SSL_new(PlainCtx().client);
  SSL* server = SSL_new(PlainCtx().server);
  SSL_set_fd(client, c);
  SSL_set_fd(server, s);
  // The first call makes verification check the host name; the second sends that name to the
  // server in the handshake.
  SSL_set1_host(client, "bench.test");
  SSL_set_tlsext_host_name(client, "bench.test");
  std::thread hs([&] { SSL_accept(server); });
  SSL_connect(client);
  hs.join();
  std::string chunk(kChunk, 'x');
  for (auto _ : state) {
    std::thread reader([&] {
      std::string buf(kChunk, '\0');
      size_t got = 0;
      while (got < kBulk) {
        // One call returns data from at most one TLS record, 16 KiB, so a 64 KiB chunk takes at
        // least four reads and the bytes are added up.
        int n = SSL_read(server, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    });
    // On a blocking socket, in the default mode, SSL_write returns after the whole chunk is
    // written, so there is no loop for partial writes.
    for (size_t sent = 0; sent < kBulk; sent += kChunk) SSL_write(client, chunk.data(), static_cast<int>(chunk.size()));
    reader.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
  SSL_free(client);
  SSL_free(server);
  // SSL_set_fd leaves the descriptors with the caller, so SSL_free does not close them.
  close(c);
  close(s);
}

BENCHMARK(BM_TlsThroughputOurs)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsThroughputOpenSslSocket)->UseRealTime()->Unit(benchmark::kMillisecond);

// Handshakes: the loopback connections are made with the timer paused.
void BM_TlsHandshakeOurs(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto [a, b] = ConnPairTcp();
    state.ResumeTiming();
    // Creating the connection objects falls inside the timed part, as SSL_new does in the anchor.
    auto client = tlsconn::Client(a, OurCtx().client);
    auto server = tlsconn::Server(b, OurCtx().server);
    std::thread hs([&] { (void)server->Handshake(); });
    // A failure is only recorded here, because the server thread must still be joined.
    if (!client->Handshake()) state.SkipWithError("handshake failed");
    hs.join();
    state.PauseTiming();
    client->Close();
    server->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TlsHandshakeOpenSslSocket(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto [c, s] = SocketPair();
    state.ResumeTiming();
    SSL* client = SSL_new(PlainCtx().client);
    SSL* server = SSL_new(PlainCtx().server);
    SSL_set_fd(client, c);
    SSL_set_fd(server, s);
    SSL_set1_host(client, "bench.test");
    SSL_set_tlsext_host_name(client, "bench.test");
    std::thread hs([&] { SSL_accept(server); });
    if (SSL_connect(client) != 1) state.SkipWithError("handshake failed");
    hs.join();
    // The teardown is left out of the time, just as the set-up is.
    state.PauseTiming();
    SSL_shutdown(client);
    SSL_free(client);
    SSL_free(server);
    close(c);
    close(s);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_TlsHandshakeOurs)->UseRealTime();
BENCHMARK(BM_TlsHandshakeOpenSslSocket)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Three repetitions by default: the ratios compare medians.
  const bool median = quillora::bench::common::InitializeWithRepetitions(argc, argv);
  // Warm both servers up, so that neither pays for the first requests.
  for (const std::string& addr : {Ours().addr, BeastOnConn().addr, Beast().addr}) {
    auto c = base::Dial("tcp", addr);
    std::string buf;
    // The 2000 round trips share one connection; a failed dial skips the loop and the close.
    for (int i = 0; c && i < 2000; ++i) RoundTrip(**c, buf);
    if (c) (*c)->Close();
  }
  quillora::bench::common::CounterReporter rep({"items_per_second", "bytes_per_second"});
  benchmark::RunSpecifiedBenchmarks(&rep);
  // With repetitions the library reports aggregates under the name plus "_median", so the lookups
  // need that ending.
  const std::string suffix = median ? "_median" : "";
  auto ratio = [&](const std::string& ours, const std::string& anchor, double target) {
    auto a = rep.rates.find(ours + suffix), b = rep.rates.find(anchor + suffix);
    // A benchmark that was filtered out has no rate, and a zero anchor cannot be divided by;
    // either way no line is printed.
    if (a == rep.rates.end() || b == rep.rates.end() || b->second == 0) return;
    // A target of 0 marks a pair shown for reference. With a target, 80000 requests per second
    // against 100000 prints 0.80x.
    if (target > 0) {
      std::printf("ratio %-42s %.2fx of %s (target >= %.2fx)\n", ours.c_str(), a->second / b->second, anchor.c_str(),
                  target);
    } else {
      std::printf("ratio %-42s %.2fx of %s (for reference)\n", ours.c_str(), a->second / b->second, anchor.c_str());
    }
  };
  for (const char* t : {"/real_time/threads:1", "/real_time/threads:4"}) {
    ratio(std::string("BM_HttpOurRouterServer") + t, std::string("BM_HttpBareBeast") + t, 0.8);
    ratio(std::string("BM_HttpOurRouterServer") + t, std::string("BM_HttpBareBeastAsioSocket") + t, 0);
  }
  ratio("BM_TlsThroughputOurs/real_time", "BM_TlsThroughputOpenSslSocket/real_time", 0.85);
  ratio("BM_TlsHandshakeOurs/real_time", "BM_TlsHandshakeOpenSslSocket/real_time", 0.9);
  benchmark::Shutdown();
  return 0;
}
