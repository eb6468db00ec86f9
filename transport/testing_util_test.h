// Helpers of the transport's tests: keys, test devices with transports,
// bounded waits, links that stand for real ones and scripted paths.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "conn/pack.h"
#include "lib/base/clock.h"
#include "sdkbase/message/request.h"
#include "tests/testdevice/testdevice.h"
#include "transport/client.h"
#include "transport/transport.h"

namespace quillora::transport {

using namespace std::chrono_literals;
using tests::testdevice::TestDevice;

// Every wait of these tests fails after this long (real time).
inline constexpr base::Duration kBound = 10s;

inline const std::string kServerKey = "0123456789abcdef0123456789ABCDEF" "nonce-8b" "seed-sixteen-16b";
inline const std::string kTransKey = "transfer-key-32-bytes-for-salsa!" "n-once-8" "seed-of-user-one";
inline const std::string kUser = "user-one";

// Polls cond until it holds or the bound passes.
inline bool Eventually(const std::function<bool()>& cond, base::Duration bound = kBound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

inline base::TimePoint Soon() { return base::RealClock().Now() + kBound; }

inline std::string Sha256(std::string_view d) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(d.data(), d.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The error text of a result, "" on success.
template <typename T>
std::string ErrorText(const base::Result<T>& r) {
  return r ? std::string() : r.error().Text();
}

inline std::unique_ptr<TestDevice> NewDevice(std::string id, std::string listen = "127.0.0.1:0") {
  tests::testdevice::Options o;
  o.device_id = std::move(id);
  o.listen = std::move(listen);
  auto d = TestDevice::New(o);
  EXPECT_TRUE(d.has_value()) << d.error().Text();
  if (!d) return nullptr;
  (*d)->SetServerKey(kServerKey);
  (*d)->SetUserKey(kUser, kTransKey);
  return std::move(*d);
}

// A test with two devices, A and B, and their transports, which it closes
// (transports first) when it ends.
class TwoDeviceTest : public ::testing::Test {
 protected:
  void TearDown() override { CloseDevices(); }
  void CloseDevices() {
    for (auto* t : {&ta_, &tb_}) {
      if (*t) (void)(*t)->Close();
      t->reset();
    }
    for (auto* d : {&a_, &b_}) {
      if (*d) (void)(*d)->Close();
      d->reset();
    }
  }

  // A clock for transports a test makes with it; it outlives them (they
  // are closed in TearDown, after the test's own locals are gone).
  base::ManualClock manual_clock_;
  std::unique_ptr<TestDevice> a_, b_;
  std::shared_ptr<Transport> ta_, tb_;
};

// A link that stands for a real one: streams are in-process pairs.
class FakeLink final : public PeerDialer {
 public:
  FakeLink(int peer_type, base::TimePoint shake_time, std::string local = "127.0.0.1:40000",
           std::string remote = "")
      : peer_type_(peer_type),
        shake_time_(shake_time),
        local_(std::move(local)),
        remote_(remote.empty() ? "10.0.0." + std::to_string(peer_type) + ":8896" : std::move(remote)) {}

  base::Status Close() override {
    die_.Close();
    return base::Ok();
  }
  const base::StopSignal& GetDieCh() override { return die_; }
  msg::TransportPeerInfo Info() override { return {local_, remote_, !die_.Closed(), peer_type_}; }
  bool IsClosed() override { return die_.Closed(); }
  base::Result<base::ConnPtr> OpenStream(api::TransportControl) override {
    if (die_.Closed()) return base::Fail(base::ErrClosed());
    ++opens;
    auto [mine, theirs] = base::ConnPair();
    std::lock_guard lk(mu_);
    far_.push_back(theirs);
    return mine;
  }
  int PeerType() const override { return peer_type_; }
  base::TimePoint ShakeTime() const override { return shake_time_; }

  std::atomic<int> opens{0};

 private:
  const int peer_type_;
  const base::TimePoint shake_time_;
  const std::string local_, remote_;
  base::StopSignal die_;
  std::mutex mu_;
  std::vector<base::ConnPtr> far_;  // the other ends, kept open
};

// Paths that do what a test tells them: offer a link at once, fail at
// once, or wait for a command. Bits 0-6 are the direct paths, 7 and 8 the
// relays.
class ScriptedPaths {
 public:
  enum Mode { kFail, kSucceed, kHold };

  ScriptedPaths() {
    for (auto& m : mode) m = kFail;
  }
  ~ScriptedPaths() { Release(); }

  PathTable Table() {
    PathTable t;
    for (int bit = 0; bit < 7; ++bit) {
      t.direct[bit] = [this, bit](TransportClient& c, const base::ContextPtr& ctx, const HandshakerPtr&,
                                  int peer_type, base::TimePoint shake_time, const PathResultPtr& out) {
        Run(c, ctx, bit, peer_type, shake_time, out);
      };
    }
    t.relays = [this](TransportClient& c, const base::ContextPtr& ctx, const HandshakerPtr&,
                      base::TimePoint shake_time, const PathResultPtr& r1, const PathResultPtr& r2) {
      std::vector<std::thread> both;
      if (r1) both.emplace_back([&] { Run(c, ctx, 7, api::kPeerForwarder0, shake_time, r1); });
      if (r2) both.emplace_back([&] { Run(c, ctx, 8, api::kPeerForwarder1, shake_time, r2); });
      for (auto& th : both) th.join();
    };
    return t;
  }

  // Lets a held path go: it offers a link (ok) or fails.
  void Command(int bit, bool ok) {
    std::lock_guard lk(mu_);
    commands_[bit].push_back(ok);
    cv_.notify_all();
  }
  // Ends every held path (as failures), now and from now on.
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // The bits started so far (bit n as 1 << n).
  uint32_t Started() {
    std::lock_guard lk(mu_);
    return started_;
  }
  int Starts(int bit) {
    std::lock_guard lk(mu_);
    return starts_[bit];
  }
  bool WaitStarted(uint32_t bits, int count = 1) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kBound, [&] {
      for (int b = 0; b < 9; ++b) {
        if ((bits & (1u << b)) && starts_[b] < count) return false;
      }
      return true;
    });
  }
  std::vector<std::shared_ptr<FakeLink>> Links() {
    std::lock_guard lk(mu_);
    return links_;
  }

  std::array<std::atomic<Mode>, 9> mode;

 private:
  void Run(TransportClient& c, const base::ContextPtr& ctx, int bit, int peer_type, base::TimePoint shake_time,
           const PathResultPtr& out) {
    bool ok = false;
    // A held path ends with its client too.
    uint64_t watch = ctx->Done().OnClose([this] {
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    {
      std::unique_lock lk(mu_);
      started_ |= 1u << bit;
      ++starts_[bit];
      cv_.notify_all();
      Mode m = mode[bit];
      if (m == kHold) {
        cv_.wait(lk, [&] { return released_ || !commands_[bit].empty() || ctx->Done().Closed(); });
        if (!commands_[bit].empty()) {
          ok = commands_[bit].front();
          commands_[bit].erase(commands_[bit].begin());
        }
      } else {
        ok = m == kSucceed;
      }
    }
    ctx->Done().RemoveOnClose(watch);
    if (ok) {
      auto link = std::make_shared<FakeLink>(peer_type, shake_time);
      {
        std::lock_guard lk(mu_);
        links_.push_back(link);
      }
      c.OfferLink(out, link);
    }
    out->Close();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint32_t started_ = 0;
  std::array<int, 9> starts_{};
  std::array<std::vector<bool>, 9> commands_;
  std::vector<std::shared_ptr<FakeLink>> links_;
  bool released_ = false;
};

// A device's TransportApp with a few changes a test asks for: another
// device id (a device that is not the one a peer asked for), a count of
// cloud streams, and a look at each link it serves.
class AppProxy final : public api::TransportApp {
 public:
  explicit AppProxy(TestDevice& d) : d_(d) {}

  std::string device_id;  // empty: the device's
  std::atomic<int> cloud_streams{0};
  std::function<void(const base::ConnPtr&)> on_serve;

  base::Status CheckLanLoop(std::string_view host) override { return d_.CheckLanLoop(host); }
  std::string DeviceId() override { return device_id.empty() ? d_.DeviceId() : device_id; }
  base::Status DiscRequestPeer(const msg::Message& m, const sdkbase::protowire::Record& body,
                               sdkbase::protowire::Record* reply) override {
    return d_.DiscRequestPeer(m, body, reply);
  }
  base::Result<msg::FetchForwarderResponse> FetchForwarders(std::string_view user_token,
                                                            const msg::FetchForwarderRequest& req) override {
    return d_.FetchForwarders(user_token, req);
  }
  httpserver::Router& GetHttpRouter() override { return d_.GetHttpRouter(); }
  base::Status GetLocalNetInfo(msg::NetInfo& info) override { return d_.GetLocalNetInfo(info); }
  msgrouter::MsgRouter& GetMsgRouter() override { return d_.GetMsgRouter(); }
  msgrouter::MuxRouter& GetP2PRouter() override { return d_.GetP2PRouter(); }
  msgrouter::MuxRouter& GetSystemRouter() override { return d_.GetSystemRouter(); }
  base::Result<api::UserKey> GetUserKey(std::string_view user_token) override { return d_.GetUserKey(user_token); }
  std::string GetVersion() override { return d_.GetVersion(); }
  events::Logger& Logger() override { return d_.Logger(); }
  base::Result<base::ConnPtr> P2POverTcpServer(std::string_view user_token, std::string_view device_id,
                                               api::DeviceType device_type, const msg::Message& m) override {
    ++cloud_streams;
    return d_.P2POverTcpServer(user_token, device_id, device_type, m);
  }
  std::shared_ptr<peer::Config> PeerConfig() override { return d_.PeerConfig(); }
  base::Status ServeNatConn(const base::ContextPtr& ctx, base::ConnPtr conn, const smux::Config* config,
                            bool flag) override {
    if (on_serve) on_serve(conn);
    return d_.ServeNatConn(ctx, std::move(conn), config, flag);
  }
  void ServeNatStream(const base::ContextPtr& ctx, base::ConnPtr stream, bool flag) override {
    d_.ServeNatStream(ctx, std::move(stream), flag);
  }
  bool Wifi() override { return d_.Wifi(); }

 private:
  TestDevice& d_;
};

// --- Test routes on a device's peer streams.

// What the sink route has read, over all its streams.
struct SinkCounter {
  std::atomic<uint64_t> bytes{0};
};

// Routes on d's peer-to-peer router: "/test/sink" reads an 8-byte length and
// that many bytes and answers their SHA-256 (each read has its own bounded
// deadline, so long transfers pass); "/test/whoami" answers the link's user;
// "/test/forwarded" answers whether the stream came through a relay or the
// cloud ("forwarded") or over a direct link ("direct").
inline void AddTestRoutes(TestDevice& d, SinkCounter* counter = nullptr) {
  d.GetP2PRouter().Handle("POST", "/test/sink",
                          [counter](const base::ContextPtr&, const msg::Message&, const base::ConnPtr& s,
                                    const msgrouter::Params&) -> base::Status {
                            (void)s->SetDeadline(Soon());
                            char len[8];
                            if (auto r = base::ReadFull(*s, len); !r) return r;
                            uint64_t n = 0;
                            for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(len[i]);
                            EVP_MD_CTX* md = EVP_MD_CTX_new();
                            EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
                            std::string buf(64 * 1024, '\0');
                            while (n > 0) {
                              (void)s->SetReadDeadline(Soon());
                              auto r = s->Read(std::span<char>(buf.data(), std::min<uint64_t>(n, buf.size())));
                              if (!r || *r == 0) break;
                              EVP_DigestUpdate(md, buf.data(), *r);
                              n -= *r;
                              if (counter) counter->bytes += *r;
                            }
                            unsigned char out[32];
                            unsigned int olen = 0;
                            EVP_DigestFinal_ex(md, out, &olen);
                            EVP_MD_CTX_free(md);
                            (void)s->SetWriteDeadline(Soon());
                            auto w = s->Write(std::string_view(reinterpret_cast<char*>(out), olen));
                            (void)s->Close();
                            if (!w) return base::Fail(w.error());
                            return base::Ok();
                          });
  d.GetP2PRouter().Handle("POST", "/test/whoami",
                          [](const base::ContextPtr& ctx, const msg::Message&, const base::ConnPtr& s,
                             const msgrouter::Params&) -> base::Status {
                            const std::string* u = api::LinkUser(ctx);
                            (void)s->Write(u ? *u : std::string("<none>"));
                            return s->Close();
                          });
  d.GetP2PRouter().Handle("POST", "/test/forwarded",
                          [](const base::ContextPtr& ctx, const msg::Message&, const base::ConnPtr& s,
                             const msgrouter::Params&) -> base::Status {
                            const bool* f = ctx->ValueAs<bool>("STREAMFORWARDER");
                            (void)s->Write(f && *f ? "forwarded" : "direct");
                            return s->Close();
                          });
}

inline msg::Message TestMsg(std::string path) {
  return msg::PrepareMessage(std::string(api::kVersion), std::move(path), "POST", kUser);
}

// Sends data to the sink over the stream; the digest it answers.
inline std::string Sink(const base::ConnPtr& s, std::string_view data) {
  (void)s->SetDeadline(Soon());
  if (!conn::PackConnMessage(*s, TestMsg("/test/sink"))) return "";
  std::string len(8, '\0');
  for (int i = 0; i < 8; ++i) len[i] = static_cast<char>(static_cast<uint64_t>(data.size()) >> (8 * i));
  if (!s->Write(len) || !s->Write(data)) return "";
  std::string digest(32, '\0');
  if (!base::ReadFull(*s, digest)) return "";
  (void)s->Close();
  return digest;
}

// A long transfer to the sink: n pseudo-random bytes made as they are sent.
// pause, when set, is called once after the first half has gone.
struct Transfer {
  std::string sent;      // SHA-256 of what was sent
  std::string answered;  // what the sink answered ("" on failure)
  std::string error;
};
inline Transfer SinkStream(const base::ConnPtr& s, uint64_t n, uint64_t seed,
                           const std::function<void()>& pause = nullptr) {
  Transfer t;
  (void)s->SetDeadline(Soon());
  if (auto w = conn::PackConnMessage(*s, TestMsg("/test/sink")); !w) {
    t.error = w.error().Text();
    return t;
  }
  std::string len(8, '\0');
  for (int i = 0; i < 8; ++i) len[i] = static_cast<char>(n >> (8 * i));
  if (auto w = s->Write(len); !w) {
    t.error = w.error().Text();
    return t;
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::string chunk(64 * 1024, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1, done = 0;
  bool paused = false;
  while (done < n) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(n - done, chunk.size()));
    for (size_t i = 0; i < k; i += 8) {
      // xorshift64: cheap bytes that differ at every position.
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(chunk.data() + i, &x, std::min<size_t>(8, k - i));
    }
    (void)s->SetWriteDeadline(Soon());
    if (auto w = s->Write(std::string_view(chunk.data(), k)); !w) {
      t.error = w.error().Text();
      break;
    }
    EVP_DigestUpdate(md, chunk.data(), k);
    done += k;
    if (pause && !paused && done >= n / 2) {
      paused = true;
      pause();
    }
  }
  unsigned char out[32];
  unsigned int olen = 0;
  EVP_DigestFinal_ex(md, out, &olen);
  EVP_MD_CTX_free(md);
  t.sent.assign(reinterpret_cast<char*>(out), olen);
  if (!t.error.empty()) return t;
  std::string digest(32, '\0');
  (void)s->SetReadDeadline(Soon());
  if (auto r = base::ReadFull(*s, digest); !r) {
    t.error = r.error().Text();
    return t;
  }
  (void)s->Close();
  t.answered = digest;
  return t;
}

// The answer of a one-word route ("/test/whoami", "/test/forwarded").
inline std::string Ask(const base::ConnPtr& s, std::string path) {
  (void)s->SetDeadline(Soon());
  if (!conn::PackConnMessage(*s, TestMsg(std::move(path)))) return "";
  auto all = base::ReadAll(*s, 1024);
  (void)s->Close();
  return all ? *all : "";
}
inline std::string WhoAmI(const base::ConnPtr& s) { return Ask(s, "/test/whoami"); }

}  // namespace quillora::transport
