// The fake cloud against outside clients (openssl s_client, curl, the
// RFC 3489 STUN client) and against a small device made in this file from
// the landed parts (TLS, framing, the encrypted header, Salsa20 links, the
// multiplexer), the way the device code of later issues will speak to it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/api/profiles.h"
#include "app/api/settings.h"
#include "conn/header.h"
#include "conn/helpers.h"
#include "conn/pack.h"
#include "conn/salsa20_conn.h"
#include "conn/stun_conn.h"
#include "lib/base/base64.h"
#include "lib/base/conn.h"
#include "lib/base/queue.h"
#include "lib/base/task.h"
#include "lib/tlsconn/tlsconn.h"
#include "sdkbase/message/cross_net_disc.qpb.h"
#include "sdkbase/message/msg.qpb.h"
#include "sdkbase/message/session.qpb.h"
#include "sdkbase/message/transport.qpb.h"
#include "sdkbase/message/zidov.qpb.h"
#include "smux/session.h"
#include "stun/client.h"
#include "tests/fakecloud/client.h"
#include "utils/addr.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace quillora::tests::fakecloud {
namespace {

namespace msg = sdkbase::message;
using namespace std::chrono_literals;

// --- helpers

std::string Tmp() {
  // mkdtemp rewrites the six X's in place, so the template has to be a writable array rather than
  // a pointer to a literal. The returned string copies the name before the array goes out of
  // scope. A failure gives an empty string.
  char t[] = "/tmp/fctest-XXXXXX";
  return mkdtemp(t) ? t : "";
}

// Asks the shell whether it can resolve the command: `command -v` exits with 0 when it finds one,
// and its output is thrown away so that the test log stays short.
bool Have(const std::string& cmd) { return std::system(("command -v " + cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Runs a command through the shell with a time limit; exit status and output.
int Sh(const std::string& cmd, std::string* out = nullptr) {
  // The command is set between single quotes, so a caller can close the quote and pass one more
  // argument, which `sh -c` hands to the script as $0. For example `cat "$0"' 'x` becomes `sh -c
  // 'cat "$0"' 'x'`. Command text must therefore use double quotes of its own. Standard error
  // joins the output, and `timeout` exits with 124 when the 30 seconds run out.
  std::string full = "timeout 30 sh -c '" + cmd + "' 2>&1";
  FILE* f = popen(full.c_str(), "r");
  if (!f) return -1;
  char buf[4096];
  size_t n;
  // The pipe is read to its end even when the caller wants no output; otherwise a talkative child
  // could block on a full pipe or be killed on writing to a closed one. Output is appended, so a
  // string used again must be cleared first.
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    if (out) out->append(buf, n);
  }
  int st = pclose(f);
  // A shell ended by a signal has no exit status and is reported as -1, the same as a failed
  // popen.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Cuts one part out of a longer key. The callers take 32 bytes at 0, 8 at 32 and 16 at 40, which
// makes 56 in all and is why the tests ask for keys of at least 56 bytes. substr throws when the
// offset lies past the end and returns a shorter part when the string ends early.
std::string Key(const std::string& k, size_t off, size_t n) { return k.substr(off, n); }

// Counterpart of Recv: packs one record onto a connection, whether that is plain TCP, a
// multiplexer stream or an enciphered link.
base::Status Send(base::Conn& c, const sdkbase::protowire::Record& r) { return conn::PackConnMessage(c, r); }

template <typename T>
base::Result<T> Recv(base::Conn& c, base::Duration limit = 10s) {
  // The limit covers this one record. After a success the deadline is set back to an empty time
  // point, since callers go on to read the same connection for as long as a session lasts. After a
  // failure the deadline stays as it was set, and the callers give the connection up.
  T v;
  (void)c.SetReadDeadline(base::RealClock().Now() + limit);
  if (auto s = conn::UnpackConnMessage(c, v); !s) return base::Fail(s.error());
  (void)c.SetReadDeadline(base::TimePoint{});
  return v;
}

msg::Message Msg(std::string path, std::string action, std::string from_user = "") {
  msg::Message m;
  // A Message is the routing head that precedes a body record: Path and Action choose the handler
  // and FromUser holds the user's token. Storage requests that speak for no user leave the token
  // empty.
  m.Path = std::move(path);
  m.Action = std::move(action);
  m.Version = "1.7.5";
  m.FromUser = std::move(from_user);
  return m;
}

// Reads exactly n bytes within a bounded time.
std::string ReadN(base::Conn& c, size_t n) {
  // A short read, an error or a timeout all give an empty string, so comparing the result with the
  // expected text fails in each of these cases. The deadline is left in force on the connection
  // afterwards.
  std::string b(n, '\0');
  (void)c.SetReadDeadline(base::RealClock().Now() + 10s);
  if (!base::ReadFull(c, b)) return "";
  return b;
}

tlsconn::Config DeviceTls(const Identity& id) {
  tlsconn::Config cfg;
  // The client certificate comes from the same identity the cloud was started with; the peer
  // server refuses a handshake without one signed by its CA.
  cfg.certificate = *tlsconn::LoadX509KeyPair(id.client_cert, id.client_key);
  cfg.root_cas = tlsconn::CertPool::New();
  (void)cfg.root_cas->AppendPEM(id.ca_pem);
  // The name checked in the server's certificate is the tunnel host from the settings, not the
  // address that is dialled, because the tests connect to whatever address the cloud reports.
  cfg.server_name = app::api::GetCloudSettings().tunnel_host;
  cfg.handshake_timeout = 10s;
  return cfg;
}

// A small device of ours: registers on the peer server, serves the cloud's
// streams on its control session, opens user sessions, sends requests
// through the users' address and answers the address check.
class MiniDevice {
 public:
  // Keeps a reference to the cloud and opens no connection yet, so the cloud has to outlive the
  // device. Tests declare devices as locals of the test body, which are destroyed before the
  // fixture drops its cloud.
  MiniDevice(const FakeCloud& fc, std::string id, int type) : fc_(fc), id_(std::move(id)), type_(type) {}
  ~MiniDevice() { Close(); }

  // Closes whatever the tasks may be blocked on and then waits for them. Closing the control
  // session ends ServeControl's Accept, closing the user sessions ends their accept loops, and
  // closing the dialled links ends pipes and echoes. Waiting first would hang on those reads. The
  // lock is released before the wait because tasks take mu_ to add their own sessions and links.
  void Close() {
    if (mux_) (void)mux_->Close();
    {
      std::lock_guard lk(mu_);
      for (auto& s : sessions_) (void)s->Close();
      for (auto& c : conns_) (void)c->Close();
    }
    if (check_) (void)check_->Close();
    tasks_.Wait();
  }

  // One registration; the answer (success 0 leaves the control session up).
  base::Result<msg::DeviceRegistResponse> Register(const std::string& auth, const std::string& from_user) {
    // The link dialled here does double duty: it carries the registration and, on success, the
    // multiplexed control session on the same connection.
    auto c = tlsconn::Dial("tcp", fc_.Addrs().peer, DeviceTls(fc_.Id()), 10s);
    if (!c) return base::Fail(c.error());
    msg::Message m = Msg("/device/peer", "POST", from_user);
    msg::DeviceRegistRequest req;
    req.DeviceId = id_;
    req.AuthCode = auth;
    req.LocalIpv4 = "127.0.0.1";
    req.LocalPort = 8896;
    req.DeviceType = static_cast<msg::DeviceType>(type_);
    req.InitialName = "mini " + id_;
    // Both records leave in one write.
    std::string one = FakeCloud::Frame(m) + FakeCloud::Frame(req);
    if (auto w = (*c)->Write(one); !w) return base::Fail(w.error());
    // A refusal comes back as a value with a nonzero Success, while a failed Result means that no
    // answer arrived. Callers therefore check the Result first and Success second. In both cases
    // the link is of no further use and is closed.
    auto resp = Recv<msg::DeviceRegistResponse>(**c, 30s);
    if (!resp || resp->Success != 0) {
      (void)(*c)->Close();
      return resp;
    }
    // The key and the users are stored before the control task starts, because UserSession and the
    // address check read them without taking mu_.
    server_key_ = resp->ServerKey;
    for (const auto& u : resp->DeviceUsers) users_[u.UserToken] = u;
    // The device dialled the link, yet it takes the server role in the multiplexer, since it is
    // the cloud that opens streams on the control session and the device that accepts them.
    auto mux = smux::Session::Server(*c, app::api::ControlSessionConfig());
    if (!mux) return base::Fail(mux.error());
    mux_ = *mux;
    tasks_.Go([this] { ServeControl(); });
    return resp;
  }

  // The streams the cloud opened that no handler took: path and body.
  base::Queue<std::pair<msg::Message, std::string>> notices{64};
  // Null until a registration has succeeded. Tests use it to watch the control session die.
  std::shared_ptr<smux::Session> mux() { return mux_; }
  const std::string& server_key() const { return server_key_; }
  msg::DeviceUser user(const std::string& token) { return users_[token]; }

  // A request through the users' address to another device's system
  // router; the enciphered link after the request Message.
  base::Result<base::ConnPtr> P2P(const std::string& token, const std::string& target, msg::Message req) {
    // A token that the registration answer did not list yields an empty user here, with no address
    // to dial, so P2P needs a successful Register that named this user.
    const msg::DeviceUser& u = users_[token];
    auto c = base::Dial("tcp", u.UserAddr, 10s);
    if (!c) return base::Fail(c.error());
    // Two keys are in play on this link. The head is written under the server key, which the cloud
    // knows before it can tell who is calling; what follows is enciphered under the user's
    // TransKey, which the cloud can look up once it has read the token in the head.
    auto w = conn::NewMessageHeaderWriter(Key(server_key_, 0, 32), Key(server_key_, 32, 8),
                                          Key(server_key_, 40, 16), *c);
    if (!w) return base::Fail(w.error());
    msg::Message h = Msg("/device/p2povertcp", "PUT", token);
    h.Extra["targetDeviceId"] = target;
    h.Extra["targetAddr"] = u.UserAddr;
    h.Extra["targetDeviceType"] = "DeviceTypeShare";
    if (auto s = (*w)->WriteMessage(h, 0); !s) return base::Fail(s.error());
    // The head's RanBytes go into the enciphered link, which ties the link to this one head, so
    // the head is written first. ListenForCheck does the same from the reading side with the bytes
    // its reader found.
    auto enc = conn::NewSalsa20Conn(*c, Key(u.TransKey, 0, 32), Key(u.TransKey, 32, 8), Key(u.TransKey, 40, 16),
                                    (*w)->RanBytes());
    // The request is the first record inside the link, and the function returns without waiting
    // for an answer. An unreachable target therefore shows up on a later read of the returned
    // link, not as an error here.
    if (auto s = Send(*enc, req); !s) return base::Fail(s.error());
    return enc;
  }

  // One request to the peer server and its answer (the device update, the
  // address check, the relay list).
  template <typename Reply>
  base::Result<Reply> TlsRequest(const msg::Message& m, const sdkbase::protowire::Record& body) {
    // Each call uses a connection of its own and closes it after one reply. When the cloud hangs
    // up without replying, Recv fails and the caller sees a failed Result; the test of the wrong
    // cluster hash relies on this.
    auto c = tlsconn::Dial("tcp", fc_.Addrs().peer, DeviceTls(fc_.Id()), 10s);
    if (!c) return base::Fail(c.error());
    if (auto w = (*c)->Write(FakeCloud::Frame(m) + FakeCloud::Frame(body)); !w) return base::Fail(w.error());
    auto r = Recv<Reply>(**c, 30s);
    (void)(*c)->Close();
    return r;
  }

  // The shared port's address check: answers a probe under the server key
  // that names `answer_as`.
  std::string ListenForCheck(const std::string& answer_as) {
    // Port 0 lets the kernel choose a free port, and the address it chose is returned. The
    // listener is in place before the task starts, so a probe sent right after this call already
    // finds it.
    check_ = *base::Listen("tcp", "127.0.0.1:0");
    tasks_.Go([this, answer_as] {
      // One probe is served at a time. The loop ends when Close shuts the listener and Accept
      // fails.
      while (auto c = check_->Accept()) {
        // The reader takes the whole server key, whereas the writers elsewhere are given its three
        // parts.
        conn::MessageHeaderReader r(server_key_, *c);
        auto h = r.ReadMessage();
        msg::CheckExternalAddr req;
        // A probe that cannot be read under the server key, or that asks for a different device,
        // is closed without an answer. That silence is what the cloud has to report as a failed
        // check.
        if (h && r.ReadData(req) && req.DeviceId == answer_as) {
          auto enc = conn::NewSalsa20Conn(*c, Key(server_key_, 0, 32), Key(server_key_, 32, 8),
                                          Key(server_key_, 40, 16), r.RanBytes());
          // The probe's own record goes back with Status filled in, so its device and address
          // fields return as they came.
          req.Status = "OK";
          (void)Send(*enc, req);
        }
        (void)(*c)->Close();
      }
    });
    return check_->ListenAddr().address;
  }

 private:
  void ServeControl() {
    while (true) {
      // Accept fails once the control session is closed from either side, and that ends the task.
      auto st = mux_->Accept();
      if (!st) return;
      // Each stream gets a task of its own, so a user session that stays open does not hold up
      // later notices. The stream pointer is copied into the lambda because the loop variable is
      // gone by the time the task runs.
      tasks_.Go([this, st = *st] {
        auto m = Recv<msg::Message>(*st);
        if (!m) return (void)st->Close();
        // The two handlers take over the stream, including closing it. They leave the function
        // here, so their requests do not appear in `notices`.
        if (m->Path == "/device/usersession") return UserSession(st, *m);
        if (m->Path == "/device/upload-signal") return UploadSignal(st, *m);
        // A notice's body ends with the stream; an HTTP request with its head.
        std::string body;
        (void)st->SetReadDeadline(base::RealClock().Now() + 10s);
        char buf[4096];
        // An error, such as the deadline passing, ends the loop just like the end of the stream,
        // and the notice is queued with whatever bytes had arrived.
        while (auto n = st->Read(buf)) {
          if (*n == 0) break;
          body.append(buf, *n);
          // The sender of an HTTP request keeps its stream open to wait for the reply. Reading on
          // to the end of the stream would sit here until the deadline, so the blank line after
          // the head ends the body instead.
          if (m->Path == "/device/http-request" && body.find("\r\n\r\n") != std::string::npos) break;
        }
        if (m->Path == "/device/http-request") (void)st->Write("HTTP/1.1 204 No Content\r\n\r\n");
        (void)st->Close();
        // Queued after the reply was written and the stream closed, so a test that receives the
        // entry knows that the device is done with the stream.
        notices.TrySend({*m, body});
      });
    }
  }

  // Builds a user session in four steps: read the cloud's request from the control stream, dial a
  // second link, send the same request back over it enciphered, and run a multiplexer on that link
  // once the cloud confirms the URL. The control stream carries nothing but the request and is
  // closed at once.
  void UserSession(base::ConnPtr st, const msg::Message& m) {
    auto req = Recv<msg::UserSessionCreateRequest>(*st);
    (void)st->Close();
    // The user named in the record must match the one in the routing head, as the key and address
    // below are chosen by the head's token.
    if (!req || req->User != m.FromUser) return;
    // The cloud's own user: the server key and the cloud peer address.
    bool system = m.FromUser == app::api::GetCloudSettings().system_user_token;
    // The system user has no entry among the device's users, so its link uses the server key. An
    // ordinary user such as Ann has her own TransKey and goes to the users' address instead of the
    // peer address.
    const std::string tk = system ? server_key_ : users_[m.FromUser].TransKey;
    const std::string addr = system ? fc_.Addrs().peer : users_[m.FromUser].UserAddr;
    auto c = base::Dial("tcp", addr, 10s);
    if (!c) return;
    // As in P2P, the head is under the server key whichever user the session is for; the user's
    // key comes into use with the link that follows it.
    auto w = conn::NewMessageHeaderWriter(Key(server_key_, 0, 32), Key(server_key_, 32, 8), Key(server_key_, 40, 16),
                                          *c);
    if (!w || !(*w)->WriteMessage(Msg("/device/usersession", "PUT", m.FromUser), 0)) return;
    auto enc = conn::NewSalsa20Conn(*c, Key(tk, 0, 32), Key(tk, 32, 8), Key(tk, 40, 16), (*w)->RanBytes());
    if (!Send(*enc, *req)) return;
    auto resp = Recv<msg::UserSessionCreateResponse>(*enc, 30s);
    // The confirmation has to name the URL that was asked for. Anything else ends the link before
    // a multiplexer is started on it.
    if (!resp || resp->Url != req->Url) return (void)enc->Close();
    auto mux = smux::Session::Server(enc, app::api::ControlSessionConfig());
    if (!mux) return;
    std::string url = req->Url;
    {
      std::lock_guard lk(mu_);
      // Recorded so that Close can end the accept loop below, which otherwise runs for as long as
      // the cloud keeps the session.
      sessions_.push_back(*mux);
    }
    auto s = *mux;
    while (auto ms = s->Accept()) {
      // The URL is captured by value, since stream tasks can still be running after this function
      // has returned.
      tasks_.Go([this, url, ms = *ms] {
        if (url.rfind("tcp://__", 0) == 0) {
          // The system router: "/test/echo" answers with what follows.
          auto rm = Recv<msg::Message>(*ms);
          if (rm && rm->Path == "/test/echo") {
            char buf[4096];
            // After the request Message the stream holds raw bytes, and they go back unchanged
            // until the caller ends its side or a write fails.
            while (auto n = ms->Read(buf)) {
              if (*n == 0 || !ms->Write(std::string_view(buf, *n))) break;
            }
          }
          (void)ms->Close();
          return;
        }
        // Any other URL: piped to its address.
        auto t = base::Dial("tcp", url.substr(url.find("://") + 3), 10s);
        // A target that cannot be dialled costs just this stream; the session stays up for others.
        if (!t) return (void)ms->Close();
        {
          std::lock_guard lk(mu_);
          // Recorded so that Close can break a pipe that is waiting on a silent target.
          conns_.push_back(*t);
        }
        // Blocks until the pipe between the two has ended; after that both sides are closed here.
        conn::ProxyTail tail = conn::Proxy2Streams(ms, *t);
        (void)ms->Close();
        (void)(*t)->Close();
      });
    }
  }

  // Answers the cloud's wish for an upload link: the signal names a relay, its key and a
  // connection id, and the device dials that relay and registers under the id.
  void UploadSignal(base::ConnPtr st, const msg::Message& m) {
    auto sig = Recv<msg::ForwarderSignal>(*st);
    (void)st->Close();
    if (!sig) return;
    auto c = base::Dial("tcp", sig->ForwardAddr, 10s);
    if (!c) return;
    {
      std::lock_guard lk(mu_);
      conns_.push_back(*c);
    }
    const std::string& k = sig->ForwardKey;
    // The head to the relay is keyed with the relay key from the signal, cut at the same offsets
    // as the server key. The server key plays no part on this link.
    auto w = conn::NewMessageHeaderWriter(Key(k, 0, 32), Key(k, 32, 8), Key(k, 40, 16), *c);
    msg::ForwarderRegistRequest reg;
    // The signal's ConnId serves as the registration id, by which the cloud's record can be
    // matched to the signal that caused it.
    reg.Id = sig->ConnId;
    reg.ToDevice = id_;
    if (!w || !(*w)->WriteMessageData(Msg("/forwarder/regist", "PUT", m.FromUser), reg)) return;
    // The answer is read straight from the TCP connection, without a Salsa20 layer, and so are the
    // bytes that follow it.
    auto ok = Recv<msg::ForwarderRegistResponse>(**c);
    if (!ok || ok->Status != "OK") return (void)(*c)->Close();
    // The relayed link: echo with a mark, so the test sees the device.
    char buf[4096];
    // The mark is added once per read, not once per message: "chunk" arriving in one piece returns
    // as "dev:chunk", while the same text in two pieces would carry two marks. Tests should keep
    // what they send here short.
    while (auto n = (*c)->Read(buf)) {
      if (*n == 0 || !(*c)->Write("dev:" + std::string(buf, *n))) break;
    }
    (void)(*c)->Close();
  }

  const FakeCloud& fc_;
  const std::string id_;
  const int type_;
  std::string server_key_;
  // Keyed by the user token, the value that arrives as FromUser in routing heads.
  std::map<std::string, msg::DeviceUser> users_;
  std::shared_ptr<smux::Session> mux_;
  // Guards the two lists that tasks add to while the test's thread may be closing the device.
  std::mutex mu_;
  std::vector<std::shared_ptr<smux::Session>> sessions_;  // guarded by mu_
  std::vector<base::ConnPtr> conns_;                     // links it dialled; guarded by mu_
  base::ListenerPtr check_;
  base::TaskGroup tasks_;
};

// The state that the cases below count on. Ann (uid 1) owns both storages; NAS1 has a serial and
// is shared with Bob, while NAS2 has no serial and lists no users. Session ids are fixed so that
// tests can register clients without logging in first. Changing a value here changes expected
// results in many tests.
const json kSeed = {
    {"users",
     {{{"uid", 1},
       {"uuid", "11111111-1111-4111-8111-111111111111"},
       {"phone", "13800000001"},
       {"email", "ann@example.invalid"},
       {"password", "pw-ann"},
       {"nickName", "Ann"},
       {"wechat", "wx-ann"},
       {"sessions", {"sid-ann"}}},
      {{"uid", 2}, {"uuid", "22222222-2222-4222-8222-222222222222"}, {"phone", "13800000002"},
       {"password", "pw-bob"}, {"sessions", {"sid-bob"}}}}},
    {"devices",
     {{{"deviceId", "NAS1"}, {"deviceType", 0}, {"serial", "SN-NAS1"}, {"owner", 1}, {"users", {1, 2}}},
      {{"deviceId", "NAS2"}, {"deviceType", 0}, {"owner", 1}}}}};
const std::string kAnn = "11111111-1111-4111-8111-111111111111";
const std::string kBob = "22222222-2222-4222-8222-222222222222";

// The certificates are made once for the suite, while each test gets a cloud process of its own,
// so that settings, scripts and records do not leak between tests.
class FakeCloudTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(Tmp());
    auto id = MakeIdentity(*dir_ + "/id");
    ASSERT_TRUE(id) << id.error().Text();
    id_ = new Identity(*id);
  }
  static void TearDownTestSuite() {
    // The folder is removed while dir_ still points to its name. If making the identity failed,
    // id_ is null and deleting it does nothing.
    std::filesystem::remove_all(*dir_);
    delete id_;
    delete dir_;
  }
  void SetUp() override { Start({}); }
  // SetUp calls this with defaults, and a test may call it again for another kind of cloud. The
  // new cloud is started before the assignment drops the old one, so for a moment both are
  // running.
  void Start(StartOptions o) {
    o.identity = *id_;
    // The null test lets a caller bring its own seed; options that leave it out get the users and
    // devices above.
    if (o.seed.is_null()) o.seed = kSeed;
    auto fc = FakeCloud::Start(std::move(o));
    ASSERT_TRUE(fc) << fc.error().Text();
    fc_ = std::move(*fc);
  }
  FakeCloud& fc() { return *fc_; }

  static std::string* dir_;
  static Identity* id_;
  std::unique_ptr<FakeCloud> fc_;
};
std::string* FakeCloudTest::dir_;
Identity* FakeCloudTest::id_;

// --- outside clients

TEST_F(FakeCloudTest, PeerServerRefusesClientsWithoutItsCaCertificate) {
  if (!Have("openssl")) GTEST_SKIP() << "no openssl command";
  // A second identity brings a CA of its own, so its client certificate is well formed but signed
  // by an authority that the cloud does not know.
  auto other = MakeIdentity(*dir_ + "/other");
  ASSERT_TRUE(other) << other.error().Text();
  std::string host = app::api::GetCloudSettings().tunnel_host;
  // The `echo` gives s_client an input that ends, so it quits after the handshake instead of
  // waiting for typing. The CA file and host name make openssl check the server's side as well.
  std::string base = "echo | openssl s_client -connect " + fc().Addrs().peer + " -servername " + host +
                     " -verify_hostname " + host + " -CAfile " + id_->Path("ca.pem");
  struct Case {
    std::string name, flags;
    bool refused;
  } cases[] = {
      {"no certificate", "", true},
      {"another CA's certificate", " -cert " + other->Path("client.pem") + " -key " + other->Path("client.key"),
       true},
      {"the identity's certificate", " -cert " + id_->Path("client.pem") + " -key " + id_->Path("client.key"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case; a refusal left from the previous one would otherwise satisfy the wait
    // or spoil the check for an empty list.
    ASSERT_TRUE(fc().ClearRecords());
    std::string out;
    Sh(base + c.flags, &out);
    // The server's certificate verifies for the tunnel host name either way.
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    if (c.refused) {
      // The refusal is looked for in the cloud's records, not in openssl's output: in TLS 1.3 a
      // client can finish its side of the handshake before the server has judged the certificate.
      // The record may come after the command has ended, hence the wait.
      auto r = fc().WaitRecord("tlsRefused");
      EXPECT_TRUE(r) << r.error().Text() << "\n" << out;
    } else {
      // A completed handshake followed by an empty request.
      EXPECT_EQ(out.find("alert"), std::string::npos) << out;
      auto rs = fc().Records("tlsRefused");
      ASSERT_TRUE(rs);
      EXPECT_TRUE(rs->empty()) << rs->dump();
    }
  }
}

TEST_F(FakeCloudTest, CurlReadsTheLookupAndTheLoginTable) {
  if (!Have("curl")) GTEST_SKIP() << "no curl";
  std::string out;
  ASSERT_EQ(Sh("curl -s -H \"CHANNEL: Y2hhbm5lbA==\" " + fc().Addrs().LookupUrl(), &out), 0) << out;
  // With the last argument false, a parse error gives a discarded value instead of an exception,
  // so the assertion on the next line can print what curl received.
  json lookup = json::parse(out, nullptr, false);
  ASSERT_TRUE(lookup.is_object()) << out;
  EXPECT_EQ(lookup["peerAddr"], fc().Addrs().peer);
  EXPECT_EQ(lookup["discAddr"], fc().Addrs().disc);
  EXPECT_EQ(lookup["tunnelAddr"], fc().Addrs().ApiUrl());
  auto rec = fc().WaitRecord("api");
  ASSERT_TRUE(rec) << rec.error().Text();
  // The header's value is recorded as it was sent, without being decoded.
  EXPECT_EQ((*rec)["channel"], "Y2hhbm5lbA==");

  // The rows run in order against one cloud and some build on earlier ones: appleLogin with
  // "ap-ann" works because the row before it bound that code to Ann. Among the failures, -1 meets
  // a wrong password or an unknown email, -101 a missing session header, -2 a wrong code, -3 a
  // phone that is already registered, and -999 a third-party account bound to no one.
  struct Case {
    std::string path, body, header;
    int success;
    // A "*" stands for an account made by the request, whose uuid cannot be known beforehand; its
    // session id and key are still checked.
    std::string uuid;  // of the answer's user; empty: none
  } cases[] = {
      {"/api/user/login", R"({"deviceId":"PC1","phone":"13800000001","password":"pw-ann"})", "", 0, kAnn},
      {"/api/user/login", R"({"deviceId":"PC1","phone":"13800000001","password":"wrong"})", "", -1, ""},
      {"/api/user/loginSession", R"({"deviceId":"PC1","uuid":")" + kBob + R"(","sessionId":"sid-bob"})",
       "SESSIONID: sid-bob", 0, kBob},
      {"/api/user/loginSession", R"({"deviceId":"PC1","uuid":")" + kBob + R"(","sessionId":"sid-bob"})", "",
       -101, ""},
      {"/api/user/registAndLogin", R"({"phone":"139","password":"p","code":"123456","deviceId":"PC2"})", "", 0,
       "*"},
      {"/api/user/registAndLogin", R"({"phone":"13800000001","password":"p","code":"123456"})", "", -3, ""},
      {"/api/user/registAndLoginViaSms/", R"({"phone":"13800000002","code":"123456"})", "", 0, kBob},
      {"/api/user/registAndLoginViaSms/", R"({"phone":"13800000002","code":"000000"})", "", -2, ""},
      {"/api/user/registAndLoginViaEmail/", R"({"email":"new@example.invalid","code":"123456"})", "", 0, "*"},
      {"/api/user/loginViaEmail/", R"({"email":"ann@example.invalid","code":"123456"})", "", 0, kAnn},
      {"/api/user/loginViaEmail/", R"({"email":"nobody@example.invalid","code":"123456"})", "", -1, ""},
      {"/api/user/resetAndLogin", R"({"phone":"13800000002","password":"pw-new","code":"123456"})", "", 0, kBob},
      {"/api/user/wechatLogin", R"({"deviceId":"PC1","wechatCode":"wx-ann","serial":""})", "", 0, kAnn},
      {"/api/user/appleLogin", R"({"deviceId":"PC1","wechatCode":"wx-ann","serial":""})", "", -999, ""},
      {"/api/user/appleRegist", R"({"phone":"13800000001","code":"123456","wechatCode":"ap-ann"})", "", 0, kAnn},
      {"/api/user/appleLogin", R"({"deviceId":"PC1","wechatCode":"ap-ann"})", "", 0, kAnn},
      {"/api/user/wechatRegist", R"({"phone":"137","code":"123456","wechatCode":"wx-new"})", "", 0, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    std::string o;
    std::string cmd = "curl -s -X POST -H \"Content-Type: application/json\" ";
    if (!c.header.empty()) cmd += "-H \"" + c.header + "\" ";
    // The body is passed as the script's $0, by the closing and reopening quotes after the URL.
    // The JSON's double quotes then reach curl untouched, where pasting them into the command
    // would have the shell strip them.
    std::string body = c.body;
    // The shell command is quoted with single quotes; the bodies hold none.
    ASSERT_EQ(Sh(cmd + "--data-binary \"$0\" " + fc().Addrs().ApiUrl() + c.path + "' '" + body, &o), 0) << o;
    json a = json::parse(o, nullptr, false);
    ASSERT_TRUE(a.is_object()) << o;
    // An answer without a "success" field is read as 0, so for the successful rows it is the
    // checks on the user below that prove the login.
    EXPECT_EQ(a.value("success", 0), c.success) << o;
    if (c.uuid.empty()) {
      EXPECT_FALSE(a.contains("result")) << o;
      continue;
    }
    const json& user = a["result"]["user"];
    if (c.uuid != "*") {
      EXPECT_EQ(user["uuid"], c.uuid) << o;
    }
    EXPECT_FALSE(user.value("sessionId", "").empty()) << o;
    // The key must be long enough for the three parts that Key cuts from it.
    EXPECT_GE(user.value("transKey", "").size(), 56u) << o;
  }
  // -999 carries the text the user is to see.
  ASSERT_TRUE(fc().Settings({{"thirdPartyText", "bind a phone first"}}));
  std::string o;
  // No account is bound to this code, so the request ends in -999, and the text set just above has
  // to come back as the error.
  Sh("curl -s -X POST --data-binary \"$0\" " + fc().Addrs().ApiUrl() + "/api/user/wechatLogin' '" +
         R"({"deviceId":"PC1","wechatCode":"unbound"})",
     &o);
  json a = json::parse(o, nullptr, false);
  EXPECT_EQ(a.value("success", 0), -999) << o;
  EXPECT_EQ(a.value("error", ""), "bind a phone first") << o;
}

TEST_F(FakeCloudTest, LoginsFileSessionsAndDevicesThatRegistrationsUse) {
  // A login from a new computer makes it one of the user's devices, and its
  // session then registers that computer.
  std::string o;
  ASSERT_EQ(Sh("curl -s -X POST --data-binary \"$0\" " + fc().Addrs().ApiUrl() + "/api/user/login' '" +
                   R"({"deviceId":"PC9","phone":"13800000001","password":"pw-ann","initialName":"Desk"})",
               &o),
            0);
  json a = json::parse(o, nullptr, false);
  ASSERT_TRUE(a.is_object()) << o;
  const json& res = a["result"];
  // The user token is the account's uuid, the same value that devices later send as FromUser.
  EXPECT_EQ(res["localDevice"]["userToken"], kAnn) << o;
  EXPECT_NE(res["localDevDbID"], 0);
  bool listed = false;
  // Both conditions must hold for one and the same entry; the flag gathers the result over the
  // whole list.
  for (const auto& d : res["devices"]) listed |= d["deviceId"] == "PC9" && d["deviceName"] == "Desk";
  EXPECT_TRUE(listed) << o;

  MiniDevice pc(fc(), "PC9", 1);
  // The session from the login answer takes the place of the seeded "sid-ann", which shows that
  // the API and the peer server share their sessions.
  auto reg = pc.Register(res["user"]["sessionId"].get<std::string>(), kAnn);
  ASSERT_TRUE(reg) << reg.error().Text();
  EXPECT_EQ(reg->Success, 0);
  // A scripted failure keeps the user in the answer.
  ASSERT_TRUE(fc().Script("api", "/api/user/login", {{"success", -5}, {"error", "busy"}}));
  // Sh appends to its output, so the earlier answer has to go before the string is used again.
  o.clear();
  ASSERT_EQ(Sh("curl -s -X POST --data-binary \"$0\" " + fc().Addrs().ApiUrl() + "/api/user/login' '" +
                   R"({"deviceId":"PC9","phone":"13800000001","password":"pw-ann"})",
               &o),
            0);
  a = json::parse(o, nullptr, false);
  EXPECT_EQ(a["success"], -5) << o;
  EXPECT_EQ(a["error"], "busy") << o;
  EXPECT_EQ(a["result"]["user"]["uuid"], kAnn) << o;
  // A dropped connection, once.
  ASSERT_TRUE(fc().Script("api", "/api/device/bind/", {{"drop", true}}));
  // A connection closed without an answer makes curl exit with a nonzero status. The script is
  // used up by this request: the next one to the same path gets the answer scripted after it.
  EXPECT_NE(Sh("curl -s -f -X POST " + fc().Addrs().ApiUrl() + "/api/device/bind/"), 0);
  ASSERT_TRUE(fc().Script("api", "/api/device/bind/", {{"status", 200}, {"body", R"({"success":0})"}}));
  o.clear();
  ASSERT_EQ(Sh("curl -s -X POST " + fc().Addrs().ApiUrl() + "/api/device/bind/", &o), 0);
  // Compared as text, because a scripted body has to arrive byte for byte and not merely as equal
  // JSON.
  EXPECT_EQ(o, R"({"success":0})");
}

// The drive list: entries made, edited and removed in the owner's session
// only, and listed per user.
TEST_F(FakeCloudTest, DriveListKeepsEachUsersEntries) {
  const std::string hdr = app::api::GetCloudSettings().session_header;
  // One HTTP request in a given session, returning the parsed answer. It uses EXPECT and not
  // ASSERT, as the latter returns from the function without a value and will not compile in a
  // lambda that returns one.
  auto call = [&](const std::string& method, const std::string& path, const std::string& sid,
                  const std::string& body) {
    std::string o;
    std::string cmd = "curl -s -X " + method + " -H \"" + hdr + ": " + sid + "\" " + fc().Addrs().ApiUrl() + path;
    // The quote opened by Sh is closed here and a new one opened for the body, which Sh's own
    // final quote then ends. With no body there is no second argument.
    if (!body.empty()) cmd += " --data-binary \"$0\"' '" + body;
    EXPECT_EQ(Sh(cmd, &o), 0) << o;
    json j = json::parse(o, nullptr, false);
    EXPECT_TRUE(j.is_object()) << path << ": " << o;
    return j;
  };
  auto list = [&](const std::string& sid) { return call("GET", "/api/device/virtual/list/", sid, ""); };
  const std::string up = "/api/device/virtual/update/", rm = "/api/device/virtual/remove/";

  json a = call("POST", up, "sid-ann", R"({"deviceName":"nas","protocol":"SMB"})");
  json b = call("POST", up, "sid-ann", R"({"deviceName":"box","protocol":"SFTP"})");
  json c = call("POST", up, "sid-bob", R"({"deviceName":"dav","protocol":"WEBDAV"})");
  // A missing id reads as 0, which the check for a positive number then catches.
  int64_t ia = a["result"].value("id", int64_t{0}), ib = b["result"].value("id", int64_t{0});
  int64_t ic = c["result"].value("id", int64_t{0});
  EXPECT_GT(ia, 0) << a;
  EXPECT_NE(ia, ib);
  // Numbers are drawn from one range for both users, so the number alone tells entries apart.
  EXPECT_NE(ib, ic);
  // An edit keeps its number; another user's number makes a new entry.
  json e = call("POST", up, "sid-ann", json{{"id", ia}, {"deviceName", "nas2"}, {"protocol", "SMB"}}.dump());
  EXPECT_EQ(e["result"].value("id", int64_t{0}), ia) << e;
  // Bob sends the number of Ann's entry. It must be neither edited nor taken over, so his answer
  // has to bring a different number.
  json f = call("POST", up, "sid-bob", json{{"id", ia}, {"deviceName", "mine"}}.dump());
  EXPECT_NE(f["result"].value("id", int64_t{0}), ia) << f;

  json la = list("sid-ann");
  // Still two after the edit, which shows that it replaced the entry and did not add one; the
  // edited entry also keeps its place in front.
  ASSERT_EQ(la["result"].size(), 2u) << la;
  EXPECT_EQ(la["result"][0], (json{{"deviceName", "nas2"}, {"id", ia}, {"protocol", "SMB"}})) << la;
  EXPECT_EQ(la["result"][1].value("deviceName", ""), "box") << la;
  EXPECT_EQ(list("sid-bob")["result"].size(), 2u);

  // Removal: another user's entry or an unknown one is refused.
  EXPECT_NE(call("POST", rm, "sid-bob", json{{"id", ib}}.dump()).value("success", 0), 0);
  // The defaults are chosen so that a missing field fails: -1 where success is wanted, 0 where a
  // refusal is. The second removal of the same number is refused because the entry is already
  // gone.
  EXPECT_EQ(call("POST", rm, "sid-ann", json{{"id", ib}}.dump()).value("success", -1), 0);
  EXPECT_NE(call("POST", rm, "sid-ann", json{{"id", ib}}.dump()).value("success", 0), 0);
  la = list("sid-ann");
  ASSERT_EQ(la["result"].size(), 1u) << la;
  EXPECT_EQ(la["result"][0].value("id", int64_t{0}), ia);

  // Without a live session nothing is read or written.
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/api/device/virtual/list/", ""}, {"POST", up, R"({"deviceName":"x"})"}, {"POST", rm, "{\"id\":1}"}}) {
    // The session id belongs to no user. The list, the update and the removal all have to give the
    // same -101.
    json j = call(method, path, "sid-nobody", body);
    EXPECT_EQ(j.value("success", 0), -101) << path << ": " << j;
  }
  // Ann's remaining entry has survived the refused calls, including the removal that named number
  // 1.
  EXPECT_EQ(list("sid-ann")["result"].size(), 1u);
}

// --- STUN

std::string StunRequest(bool cookie, uint8_t change, bool fingerprint, std::string* tid_out) {
  // Builds a Binding request: two bytes of type, two of length, then 16 bytes of transaction id,
  // of which the first four hold the magic cookie when `cookie` is set. Without the cookie all 16
  // are random, the older RFC 3489 form.
  std::string m(20, '\0');
  m[1] = 1;  // Binding request
  if (cookie) {
    m[4] = 0x21, m[5] = 0x12, m[6] = static_cast<char>(0xA4), m[7] = 0x42;
  }
  for (int i = cookie ? 8 : 4; i < 20; ++i) m[i] = static_cast<char>(rand());
  // CHANGE-REQUEST is type 3 with a four-byte value whose last byte holds the flags: 0x04 asks for
  // another address, 0x02 for another port. The explicit length 7 is needed because the literal
  // contains zero bytes that would otherwise end it.
  if (change) m += std::string("\x00\x03\x00\x04\x00\x00\x00", 7) + static_cast<char>(change);
  // The length leaves out the 20-byte header but has to count the FINGERPRINT before it is added,
  // because the checksum covers the length field. With a change request and a fingerprint that is
  // 28 - 20 + 8 = 16.
  size_t len = m.size() - 20 + (fingerprint ? 8 : 0);
  m[2] = static_cast<char>(len >> 8);
  m[3] = static_cast<char>(len);
  if (fingerprint) {
    // STUN defines FINGERPRINT as the CRC-32 of the message up to that attribute, XORed with this
    // fixed value.
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(m.data()), m.size())) ^ 0x5354554E;
    m += std::string("\x80\x28\x00\x04", 4);
    // The checksum goes out with its highest byte first, as network order asks.
    for (int i = 3; i >= 0; --i) m.push_back(static_cast<char>(crc >> (8 * i)));
  }
  *tid_out = m.substr(4, 16);
  // The id handed back covers bytes 4 to 19, cookie included. Tests compare it whole with the
  // answer, and AddrText uses its first four bytes to undo the XOR.
  return m;
}

// The attributes of a STUN answer by type (first of each), after checking
// its header and, when present, its FINGERPRINT.
std::map<uint16_t, std::string> StunAttrs(std::string_view d, bool* fp_ok) {
  std::map<uint16_t, std::string> out;
  *fp_ok = false;
  if (d.size() < 20) return out;
  size_t off = 20;
  // Walks type, length and value from the end of the header on, and stops when fewer than four
  // bytes are left for another attribute head.
  while (off + 4 <= d.size()) {
    uint16_t t = (uint8_t(d[off]) << 8) | uint8_t(d[off + 1]);
    uint16_t l = (uint8_t(d[off + 2]) << 8) | uint8_t(d[off + 3]);
    // The checksum is taken over what precedes this attribute, and FINGERPRINT must also be the
    // last thing in the packet. An answer without one leaves fp_ok false.
    if (t == 0x8028) {
      uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(d.data()), off)) ^ 0x5354554E;
      uint32_t got = (uint32_t(uint8_t(d[off + 4])) << 24) | (uint32_t(uint8_t(d[off + 5])) << 16) |
                     (uint32_t(uint8_t(d[off + 6])) << 8) | uint8_t(d[off + 7]);
      *fp_ok = got == crc && off + 8 == d.size();
    }
    // emplace does not replace an existing key, so the first attribute of a type is the one that
    // stays.
    out.emplace(t, std::string(d.substr(off + 4, l)));
    // Values are padded to a multiple of four, while the length field gives the unpadded size: a
    // length of 5 takes up 8 bytes, so the next attribute starts 12 bytes further on.
    off += 4 + ((l + 3u) & ~3u);
  }
  return out;
}

// Turns an IPv4 address attribute into "ip:port". The eight bytes are a zero byte, the family, two
// of port and four of address. With xor_tid the port is XORed with 0x2112 and the address with the
// cookie, so port bytes 31 12 (hex) stand for 0x1000, which is 4096. Another size, such as the
// empty string of a missing attribute, gives "?", which matches no address.
std::string AddrText(const std::string& v, const std::string* xor_tid) {
  if (v.size() != 8) return "?";
  uint16_t port = (uint8_t(v[2]) << 8) | uint8_t(v[3]);
  uint8_t ip[4];
  for (int i = 0; i < 4; ++i) ip[i] = uint8_t(v[4 + i]) ^ (xor_tid ? uint8_t((*xor_tid)[i]) : 0);
  if (xor_tid) port ^= 0x2112;
  char b[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, ip, b, sizeof b);
  return std::string(b) + ":" + std::to_string(port);
}

TEST_F(FakeCloudTest, StunAnswersUnderTheKeyFromTheAddressAChangeRequestNames) {
  const auto& a = fc().Addrs();
  ASSERT_EQ(a.stun_ips.size(), 2u);
  std::string ip1 = a.stun_ips[0], ip2 = a.stun_ips[1];
  std::string p1 = std::to_string(a.stun_ports[0]), p2 = std::to_string(a.stun_ports[1]);
  auto raw = base::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(raw);
  // The wrapper enciphers and deciphers datagrams on the same socket, so `raw` can still be asked
  // for the address that the cloud should see.
  auto pc = conn::NewAESStunConn(*raw);
  base::Addr server{"udp", a.stun};
  // The flags choose the source of the answer among two addresses and two ports: 0x06 changes
  // both, 0x02 the port and 0x04 the address. The first two rows differ just in whether the
  // request has a fingerprint.
  struct Case {
    uint8_t change;
    bool fingerprint;
    std::string from;
  } cases[] = {{0, false, ip1 + ":" + p1}, {0, true, ip1 + ":" + p1}, {0x06, true, ip2 + ":" + p2},
               {0x02, true, ip1 + ":" + p2}, {0x04, true, ip2 + ":" + p1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.change));
    std::string tid;
    ASSERT_TRUE(pc->WriteTo(StunRequest(true, c.change, c.fingerprint, &tid), server));
    (void)pc->SetReadDeadline(base::RealClock().Now() + 10s);
    char buf[2048];
    auto p = pc->ReadFrom(buf);
    ASSERT_TRUE(p) << p.error().Text();
    // Checks where the datagram really came from, which is the point of a change request; the
    // attributes alone could claim anything.
    EXPECT_EQ(p->from.address, c.from);
    std::string_view d(buf, p->size);
    ASSERT_GE(d.size(), 20u);
    // Type 0x0101 is the success answer to a Binding request, and it must repeat the request's
    // transaction id.
    EXPECT_EQ(d.substr(0, 2), std::string("\x01\x01", 2));
    EXPECT_EQ(d.substr(4, 16), tid);
    bool fp = false;
    auto at = StunAttrs(d, &fp);
    // Expected in each case, so also in answer to the request that carried no fingerprint itself.
    EXPECT_TRUE(fp);
    // The client's own address comes twice, XORed in 0x0020 and plain in 0x0001. The last two,
    // CHANGED-ADDRESS and OTHER-ADDRESS, name the second address and port whichever source the
    // answer used.
    EXPECT_EQ(AddrText(at[0x0020], &tid), (*raw)->LocalAddr().address);
    EXPECT_EQ(AddrText(at[0x0001], nullptr), (*raw)->LocalAddr().address);
    EXPECT_EQ(AddrText(at[0x0005], nullptr), ip2 + ":" + p2);
    EXPECT_EQ(AddrText(at[0x802C], nullptr), ip2 + ":" + p2);
  }
  // A request in the clear is not one of ours: no answer, nothing recorded.
  auto plain = base::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(plain);
  std::string tid;
  // The cases above have left records of their own, and the count below needs to start from none.
  ASSERT_TRUE(fc().ClearRecords());
  // The clear request is sent ahead of the enciphered one to the same server. Waiting for a record
  // of the second gives the first its chance to leave one too, so a count of one means that it was
  // ignored.
  ASSERT_TRUE((*plain)->WriteTo(StunRequest(true, 0, true, &tid), server));
  ASSERT_TRUE(pc->WriteTo(StunRequest(true, 0, true, &tid), server));
  auto rec = fc().WaitRecord("stun");
  ASSERT_TRUE(rec);
  auto all = fc().Records("stun");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u) << all->dump();
  EXPECT_EQ((*all)[0]["from"], (*raw)->LocalAddr().address);
}

TEST_F(FakeCloudTest, StunClientInPlainModeSeesItsOwnAddressAndChangedAnswers) {
  // Replaces the cloud from SetUp with one that speaks STUN without the enciphering, as the client
  // here has no key.
  Start({.stun_plain = true});
  const auto& a = fc().Addrs();
  auto probe = base::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(probe);
  // Read before the socket is handed to the client, as the value against which the discovered
  // address is compared.
  const std::string own = (*probe)->LocalAddr().address;
  // The product's NAT type client, speaking plain STUN from one socket.
  auto c = stun::NewClientWithConnection(*probe);
  c->SetServerAddr(a.stun);
  stun::Discovery d = c->Discover();
  ASSERT_FALSE(d.err) << d.err->Text();
  // The mapped address is the client's own, and loopback is no NAT.
  ASSERT_TRUE(d.host);
  EXPECT_EQ(d.host->TransportAddr(), own);
  EXPECT_EQ(d.type, stun::NATNone) << stun::NATTypeText(d.type);
  // The change requests were answered from the other address and port.
  auto rs = fc().Records("stun");
  ASSERT_TRUE(rs);
  std::string ip_changed = a.stun_ips[1] + ":" + std::to_string(a.stun_ports[1]);
  bool changed = false;
  for (const auto& r : *rs) {
    // Other probes of the discovery are skipped: what counts is a request that asked for both
    // changes (4 + 2 = 6) and was answered from the second address and port.
    if (r["change"] == 6) changed |= r["answeredFrom"] == ip_changed;
  }
  EXPECT_TRUE(changed) << rs->dump();
}

// --- the device side

TEST_F(FakeCloudTest, RegistrationChecksTheCallerAndAnswersItsUsers) {
  // Storages (type 0) prove themselves by serial and clients (type 1) by a session of the user
  // they name. NAS2 has no serial in the seed and gets in with "serial-" and its id, while NAS1
  // has one, so the same form is refused with -102. A client with a session that belongs to
  // someone else gets -101.
  struct Case {
    std::string name, device, auth, from;
    int type;
    json settings;
    int success;
  } cases[] = {
      {"storage by serial", "NAS1", "SN-NAS1", "", 0, nullptr, 0},
      {"storage without serial", "NAS2", "serial-NAS2", "", 0, nullptr, 0},
      {"storage with a wrong serial", "NAS1", "serial-NAS1", "", 0, nullptr, -102},
      {"unknown storage", "NAS9", "serial-NAS9", "", 0, nullptr, -102},
      {"client with a live session", "PC1", "sid-ann", kAnn, 1, nullptr, 0},
      {"client with another user's session", "PC1", "sid-bob", kAnn, 1, nullptr, -101},
      {"scripted busy", "NAS1", "SN-NAS1", "", 0, {{"registSuccess", {{"NAS1", -201}}}}, -201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null entry leaves the settings as they are; the last row uses its own to force an answer
    // for a device that would otherwise be let in.
    if (!c.settings.is_null()) {
      ASSERT_TRUE(fc().Settings(c.settings));
    }
    // Lives for one round of the loop, so its control session is closed before the next case
    // registers.
    MiniDevice d(fc(), c.device, c.type);
    auto r = d.Register(c.auth, c.from);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Success, c.success);
    if (c.success != 0) {
      // A refused device must not learn the server key, since that key opens the other links.
      EXPECT_TRUE(r->ServerKey.empty());
      continue;
    }
    EXPECT_GE(r->ServerKey.size(), 56u);
    EXPECT_EQ(r->ExternalIpv4, "127.0.0.1");
    EXPECT_NE(r->DeviceBussinessId, 0);
    // Ann is behind all the successful rows: she owns both storages and the client uses her
    // session.
    EXPECT_EQ(r->OwnerUserId, 1);
    ASSERT_FALSE(r->DeviceUsers.empty());
    for (const auto& u : r->DeviceUsers) {
      EXPECT_EQ(u.UserAddr, fc().Addrs().users);
      EXPECT_GE(u.TransKey.size(), 56u);
    }
    auto on = fc().Online();
    ASSERT_TRUE(on);
    EXPECT_NE(std::find(on->begin(), on->end(), c.device), on->end());
  }
  // A setting of the wrong type is refused, and the cloud goes on.
  EXPECT_FALSE(fc().Settings({{"serverKeyLen", "short"}}));
  // One server key for all; shorter on request.
  ASSERT_TRUE(fc().Settings({{"serverKeyLen", 40}, {"registSuccess", {{"NAS1", nullptr}}}}));
  // The null for NAS1 in the settings above lifts the forced -201; without it this registration
  // would still be refused.
  MiniDevice d(fc(), "NAS1", 0);
  auto r = d.Register("SN-NAS1", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ServerKey.size(), 40u);
  // The predicate picks the refused registration out of the many on record. That it holds the
  // initial name shows that refusals are recorded with the request's details.
  auto reg = fc().WaitRecord("regist", [](const json& j) { return j["success"] == -201; });
  ASSERT_TRUE(reg) << reg.error().Text();
  EXPECT_EQ((*reg)["initialName"], "mini NAS1");
}

// SIGTERM ends the program with status 0 while its tasks serve a device.
TEST_F(FakeCloudTest, SigtermEndsTheProgramWithStatusZero) {
  MiniDevice d(fc(), "NAS1", 0);
  ASSERT_TRUE(d.Register("SN-NAS1", ""));
  // The first Stop reports the program's exit status. The second finds nothing left to stop and
  // says so with -2, so a status of 0 cannot come from a program that had already gone.
  EXPECT_EQ(fc().Stop(), 0);
  EXPECT_EQ(fc().Stop(), -2);
}

TEST_F(FakeCloudTest, ControlStreamsReachTheDeviceAndRepliesComeBack) {
  MiniDevice d(fc(), "NAS1", 0);
  ASSERT_TRUE(d.Register("SN-NAS1", ""));
  msg::DeviceDiscovered dd;
  dd.DeviceId = "PC7";
  auto r = fc().ControlStream({.device_id = "NAS1", .path = "/device/discovered", .body = FakeCloud::Frame(dd)});
  ASSERT_TRUE(r) << r.error().Text();
  auto n = d.notices.ReceiveFor(10s);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->first.Path, "/device/discovered");
  // The request gave no action, so this is the default that ControlStream fills in.
  EXPECT_EQ(n->first.Action, "PUT");
  // The body is compared with its frame, length prefix included: the cloud passes the bytes on and
  // does not parse them.
  EXPECT_EQ(n->second, FakeCloud::Frame(dd));
  // An HTTP replay's answer is handed back.
  r = fc().ControlStream({.device_id = "NAS1",
                          .path = "/device/http-request",
                          .extra = {{"url", "http://127.0.0.1:1/x"}},
                          .body = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n",
                          .reply_wait = 10s});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "HTTP/1.1 204 No Content\r\n\r\n");
  // HTTP requests go into the same queue as notices, which lets the test see the extra fields that
  // came with the head.
  n = d.notices.ReceiveFor(10s);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->first.Extra["url"], "http://127.0.0.1:1/x");
  // Dropping the session ends it on the device.
  auto dropped = fc().DropSession("NAS1");
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(*dropped);
  // Seen from the device's end, where the session has to die by itself because the test has not
  // closed the device. A later stream to it must then fail.
  EXPECT_TRUE(d.mux()->GetDieCh().WaitFor(10s));
  EXPECT_FALSE(fc().ControlStream({.device_id = "NAS1", .path = "/device/discovered"}));
}

// A device that is bound or registers is announced to the other devices
// of its users on their control sessions, and to no one else.
TEST_F(FakeCloudTest, BindingAndRegistrationAnnounceTheDeviceToItsUsersDevices) {
  // One client for each user: Ann's should hear of her devices, and Bob's is there to show that
  // nothing reaches him.
  MiniDevice ann_pc(fc(), "PC1", 1), bob_pc(fc(), "PCB", 1);
  ASSERT_TRUE(ann_pc.Register("sid-ann", kAnn));
  ASSERT_TRUE(bob_pc.Register("sid-bob", kBob));
  auto discovered = [](MiniDevice& d) -> base::Result<msg::DeviceDiscovered> {
    auto n = d.notices.ReceiveFor(10s);
    if (!n) return base::Fail("no notice");
    if (n->first.Path != "/device/discovered" || n->first.Action != "PUT") return base::Fail("got " + n->first.Path);
    msg::DeviceDiscovered dd;
    // The body starts with the four-byte length of its frame; the record itself begins after it.
    if (n->second.size() < 4) return base::Fail("short notice");
    if (auto s = dd.Unmarshal(n->second.substr(4)); !s) return base::Fail(s.error());
    return dd;
  };

  std::string o;
  ASSERT_EQ(Sh("curl -s -X POST -H \"SESSIONID: sid-ann\" --data-binary \"$0\" " + fc().Addrs().ApiUrl() +
                   "/api/device/bindStorage/' '{\"deviceId\":\"NAS9\",\"userToken\":\"" + kAnn + "\"}",
               &o),
            0);
  // NAS9 is not in the seed, so it is this binding that makes it known and gives it its first
  // announcement.
  ASSERT_NE(o.find("\"success\":0"), std::string::npos) << o;
  auto dd = discovered(ann_pc);
  ASSERT_TRUE(dd) << dd.error().Text();
  EXPECT_EQ(dd->DeviceId, "NAS9");
  EXPECT_EQ(dd->DeviceType, msg::DeviceType::DeviceTypeShare);

  MiniDevice nas(fc(), "NAS9", 0);
  // Registering announces NAS9 a second time. It has no serial on file, so "serial-" and its id
  // are accepted, where the unbound NAS9 of the registration test was refused.
  ASSERT_TRUE(nas.Register("serial-NAS9", ""));
  dd = discovered(ann_pc);
  ASSERT_TRUE(dd) << dd.error().Text();
  EXPECT_EQ(dd->DeviceId, "NAS9");

  // The same user's other device hears of a client too; Bob heard of none.
  MiniDevice ann_pc2(fc(), "PC2", 1);
  ASSERT_TRUE(ann_pc2.Register("sid-ann", kAnn));
  // Both of Ann's connected devices hear of the new client. For the storage this is also the first
  // notice, so its own registration was not announced back to it.
  for (MiniDevice* d : {&ann_pc, &nas}) {
    dd = discovered(*d);
    ASSERT_TRUE(dd) << dd.error().Text();
    EXPECT_EQ(dd->DeviceId, "PC2");
    EXPECT_EQ(dd->DeviceType, msg::DeviceType::DeviceTypeUser);
  }
  auto sent = fc().Records("controlStream");
  ASSERT_TRUE(sent);
  // Looks at what the cloud sent as well as at what Bob's client received, so a notice still on
  // its way would be caught too.
  for (const auto& r : *sent) EXPECT_NE(r["deviceId"], "PCB") << r.dump();
  EXPECT_FALSE(bob_pc.notices.TryReceive());
}

TEST_F(FakeCloudTest, UserSessionsPipeStreamsAndRelayedRequestsReachTheTarget) {
  MiniDevice nas(fc(), "NAS1", 0), pc(fc(), "PC1", 1);
  ASSERT_TRUE(nas.Register("SN-NAS1", ""));
  ASSERT_TRUE(pc.Register("sid-ann", kAnn));

  // A user session to a TCP service the device reaches.
  auto svc = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(svc);
  // Serves a single connection with one read and one marked answer, in a thread because Accept
  // blocks while the test opens the session.
  std::thread echo([&] {
    auto c = (*svc)->Accept();
    if (!c) return;
    char b[256];
    auto n = (*c)->Read(b);
    if (n && *n) (void)(*c)->Write("svc:" + std::string(b, *n));
    (void)(*c)->Close();
  });
  // The session is opened by the cloud and handed to the test as a local port; a connection to
  // that port becomes a stream that the device pipes to the service.
  auto us = fc().OpenUserSession("NAS1", kAnn, "tcp://" + (*svc)->ListenAddr().address);
  ASSERT_TRUE(us) << us.error().Text() << fc().Log();
  auto t = base::Dial("tcp", us->port, 10s);
  ASSERT_TRUE(t);
  ASSERT_TRUE((*t)->Write("hi"));
  EXPECT_EQ(ReadN(**t, 6), "svc:hi");
  (void)(*t)->Close();
  echo.join();

  // The cloud's own user opens its session at the peer address, keyed by
  // the server key; its streams reach the device's system router.
  const std::string sys = app::api::GetCloudSettings().system_user_token;
  auto sus = fc().OpenUserSession("NAS1", sys, "tcp://__cloud");
  ASSERT_TRUE(sus) << sus.error().Text() << fc().Log();
  auto st = base::Dial("tcp", sus->port, 10s);
  ASSERT_TRUE(st);
  // The device's router expects a Message first; the bytes after it are echoed.
  ASSERT_TRUE(Send(**st, Msg("/test/echo", "POST", sys)));
  ASSERT_TRUE((*st)->Write("sys"));
  EXPECT_EQ(ReadN(**st, 3), "sys");
  (void)(*st)->Close();

  // A request from PC1 to NAS1 through the users' address: the cloud opens
  // NAS1's system session on demand and carries the request onto it.
  auto link = pc.P2P(kAnn, "NAS1", Msg("/test/echo", "POST", kAnn));
  ASSERT_TRUE(link) << link.error().Text();
  ASSERT_TRUE((*link)->Write("ping-1"));
  EXPECT_EQ(ReadN(**link, 6), "ping-1");
  // The requests above named no session, so finding this URL on record shows that the cloud opened
  // one for itself to reach NAS1.
  auto rec = fc().WaitRecord("userSession", [](const json& j) { return j["url"] == "tcp://__system"; });
  ASSERT_TRUE(rec) << rec.error().Text();
  // A second request reuses that session.
  auto link2 = pc.P2P(kAnn, "NAS1", Msg("/test/echo", "POST", kAnn));
  ASSERT_TRUE(link2);
  ASSERT_TRUE((*link2)->Write("ping-2"));
  EXPECT_EQ(ReadN(**link2, 6), "ping-2");
  auto sessions = fc().Records("userSession");
  ASSERT_TRUE(sessions);
  EXPECT_EQ(sessions->size(), 3u) << sessions->dump();
  auto p2p = fc().WaitRecord("p2povertcp");
  ASSERT_TRUE(p2p);
  EXPECT_EQ((*p2p)["request"]["path"], "/test/echo");

  // A target without a control session: the caller's link is closed.
  auto dead = pc.P2P(kAnn, "NAS2", Msg("/test/echo", "POST", kAnn));
  // Succeeds even though NAS2 is not connected, since P2P returns once the request is sent. The
  // failure has to show in the read below.
  ASSERT_TRUE(dead);
  char b[8];
  (void)(*dead)->SetReadDeadline(base::RealClock().Now() + 20s);
  // An orderly end and a reset both count as closed. A timeout does not, as it would mean that the
  // caller is left waiting on a dead link.
  auto n = (*dead)->Read(b);
  if (n) {
    EXPECT_EQ(*n, 0u);
  } else {
    EXPECT_FALSE(n.error().Timeout()) << "the link to an unreachable target stays open";
  }
}

TEST_F(FakeCloudTest, RelaysPairIdenticalRegistrationsAndPassBytesUnchanged) {
  auto state = fc().State();
  ASSERT_TRUE(state);
  // The relay's key comes from the cloud's state, because this test registers at the relay
  // directly and no device is told the key.
  std::string key = (*state)["relayKeys"][0];
  // Registers one side of a relayed link and returns the bare TCP connection. It reads no answer,
  // so the first bytes a caller reads are those of the other side.
  auto reg = [&](bool regist, const std::string& id) -> base::ConnPtr {
    auto c = base::Dial("tcp", fc().Addrs().relays[0], 10s);
    if (!c) return nullptr;
    auto w = conn::NewMessageHeaderWriter(Key(key, 0, 32), Key(key, 32, 8), Key(key, 40, 16), *c);
    msg::ForwarderRegistRequest r;
    r.Id = id;
    r.FromDevice = "PC1";
    r.ToDevice = "NAS1";
    r.Regist = regist;
    r.NameUnique = 2;
    if (!w || !(*w)->WriteMessageData(Msg("/forwarder/regist", "PUT", kAnn), r)) return nullptr;
    return *c;
  };
  auto a = reg(true, "abcdefgh-1");
  // It sits between the two matching registrations and differs in its id, so a relay that paired
  // by order of arrival would join the wrong ones.
  auto other = reg(false, "abcdefgh-2");  // not the same registration
  auto b = reg(false, "abcdefgh-1");
  ASSERT_TRUE(a && b && other);
  // The peer writes first, right after its registration, like a device's
  // enciphered "OK"; every byte arrives as written, and nothing else.
  std::string big(300000, '\0');
  // The pattern repeats after 256 bytes, as 7 is odd, so a byte that is changed or shifted by a
  // few places makes the comparison fail.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // Written from a second thread: 300000 bytes may not fit in the socket buffers, and a write that
  // waits for room would block the very thread that has to read them.
  std::thread w([&] { (void)b->Write(big); });
  EXPECT_EQ(ReadN(*a, big.size()), big);
  w.join();
  ASSERT_TRUE(a->Write("back"));
  EXPECT_EQ(ReadN(*b, 4), "back");
  auto pair = fc().WaitRecord("relayPair");
  ASSERT_TRUE(pair) << pair.error().Text();
  EXPECT_EQ((*pair)["id"], "abcdefgh-1");
  EXPECT_EQ((*pair)["relay"], 0);
  // A closed side is passed on as an end of stream.
  ASSERT_TRUE(a->CloseWrite());
  char c[4];
  (void)b->SetReadDeadline(base::RealClock().Now() + 10s);
  // Just one direction was closed. The relay has to pass that on as a read of 0 bytes, neither a
  // timeout nor an error.
  auto n = b->Read(c);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 0u);

  // A silent relay takes registrations and never pairs them.
  ASSERT_TRUE(fc().Settings({{"relaySilent", {true, false}}}));
  auto s1 = reg(true, "silent-1");
  auto s2 = reg(false, "silent-1");
  ASSERT_TRUE(s1 && s2);
  // Waits until the silent relay has recorded a registration, so the count of pairs is not taken
  // before it has had a chance to act. That count stays at the one pair made earlier.
  ASSERT_TRUE(fc().WaitRecord("relaySilent", [](const json& j) { return j["relay"] == 0; }));
  auto pairs = fc().Records("relayPair");
  ASSERT_TRUE(pairs);
  EXPECT_EQ(pairs->size(), 1u);
}

TEST_F(FakeCloudTest, UploadSignalSplicesTheDevicesRelayLinkToTheTestsPort) {
  MiniDevice nas(fc(), "NAS1", 0);
  ASSERT_TRUE(nas.Register("SN-NAS1", ""));
  // The last argument picks the second relay by its index, which the record has to show again as
  // 1.
  auto up = fc().UploadSignal("NAS1", kAnn, 1);
  ASSERT_TRUE(up) << up.error().Text();
  auto rec = fc().WaitRecord("uploadRegist");
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ((*rec)["id"], up->conn_id);
  EXPECT_EQ((*rec)["toDevice"], "NAS1");
  EXPECT_EQ((*rec)["relay"], 1);
  // The test's connection to this port is joined to the link that the device opened to the relay,
  // so its bytes reach the device's marking echo.
  auto t = base::Dial("tcp", up->port, 10s);
  ASSERT_TRUE(t);
  ASSERT_TRUE((*t)->Write("chunk"));
  EXPECT_EQ(ReadN(**t, 9), "dev:chunk");
}

TEST_F(FakeCloudTest, AddressCheckProbesTheNamedAddressUnderTheServerKey) {
  MiniDevice nas(fc(), "NAS1", 0);
  ASSERT_TRUE(nas.Register("SN-NAS1", ""));
  std::string good = nas.ListenForCheck("NAS1");
  // Takes a free port and gives it up again, which yields an address where nobody is listening.
  auto closed = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(closed);
  std::string nobody = (*closed)->ListenAddr().address;
  (void)(*closed)->Close();
  MiniDevice other(fc(), "NAS2", 0);
  ASSERT_TRUE(other.Register("serial-NAS2", ""));
  // This listener holds the right server key but answers for NAS2, so a probe for NAS1 is hung up
  // on. It shows that an open port alone does not pass the check.
  std::string wrong = other.ListenForCheck("NAS2");
  struct Case {
    std::string addr;
    bool ok;
  } cases[] = {{good, true}, {nobody, false}, {wrong, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    msg::CheckExternalAddr req;
    req.DeviceId = "NAS1";
    req.NewAddr = c.addr;
    auto r = nas.TlsRequest<msg::CheckExternalAddr>(Msg("/device/checkAddr", "POST"), req);
    ASSERT_TRUE(r) << r.error().Text();
    if (c.ok) {
      EXPECT_EQ(r->Status, "OK");
    } else {
      EXPECT_NE(r->Status, "OK");
      // A failed check is still an answer: the status has to give some text, and the address asked
      // about comes back as well.
      EXPECT_FALSE(r->Status.empty());
    }
    EXPECT_EQ(r->NewAddr, c.addr);
  }
}

TEST_F(FakeCloudTest, OneShotRequestsAnswerRelaysUpdatesAndScripts) {
  MiniDevice nas(fc(), "NAS1", 0);
  ASSERT_TRUE(nas.Register("SN-NAS1", ""));
  msg::FetchForwarderRequest fr;
  fr.FromDeviceId = "PC1";
  fr.ToDeviceId = "NAS1";
  // Any connected device's TLS identity will do for these requests; the device and user they
  // concern are named inside them.
  auto f = nas.TlsRequest<msg::FetchForwarderResponse>(Msg("/transport/fetchForwarders", "POST", kAnn), fr);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->Status, "OK");
  ASSERT_EQ(f->Forwarders.size(), 2u);
  EXPECT_EQ(f->Forwarders[0].ServerAddr, fc().Addrs().relays[0]);
  EXPECT_EQ(f->Forwarders[1].ServerAddr, fc().Addrs().relays[1]);
  EXPECT_GE(f->Forwarders[0].ServerKey.size(), 56u);
  // The relays must not share a key, or a head meant for one would also be accepted by the other.
  EXPECT_NE(f->Forwarders[0].ServerKey, f->Forwarders[1].ServerKey);

  // The repository list in the update's answer comes from this setting and not from the seed.
  ASSERT_TRUE(fc().Settings({{"updateRepos", {{{"userId", 1}, {"userToken", kAnn}}}}}));
  msg::DeviceUpdateRequest ur;
  ur.DeviceId = "NAS1";
  ur.DiskTotal = 1000;
  auto u = nas.TlsRequest<msg::DeviceUpdateResponse>(Msg("/device/update", "POST"), ur);
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->Status, "OK");
  ASSERT_EQ(u->DeviceRepos.size(), 1u);
  EXPECT_EQ(u->DeviceRepos[0].UserToken, kAnn);
  auto rec = fc().WaitRecord("update");
  ASSERT_TRUE(rec);
  // The cloud stores the decoded request, by which a test can check what a device reported.
  EXPECT_EQ((*rec)["request"]["diskTotal"], 1000);

  // Any other path answers what the test scripted.
  msg::FetchForwarderResponse canned;
  canned.Status = "scripted";
  // The reply is a binary record and the script is JSON, so it travels as Base64. The request's
  // body does not matter here, and the earlier one is sent again.
  ASSERT_TRUE(fc().Script("peer", "/device/somethingNew", {{"reply", base::Base64Std(canned.Marshal())}}));
  auto s = nas.TlsRequest<msg::FetchForwarderResponse>(Msg("/device/somethingNew", "POST"), fr);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Status, "scripted");
}

TEST_F(FakeCloudTest, DiscoveryProxyDialsTheNeighbourRouteAndEchoes) {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  // The listener plays the neighbour. Its port is passed as a number in the request, apart from
  // the address.
  auto port = base::SplitHostPort((*l)->ListenAddr().address)->second;
  auto c = tlsconn::Dial("tcp", fc().Addrs().disc, DeviceTls(*id_), 10s);
  ASSERT_TRUE(c) << c.error().Text();
  msg::DiscNotifyProxyRequest req;
  req.FromDeviceId = "PC1";
  req.ToDeviceId = "PC2";
  req.Id = "6a0e0c1e-0000-4000-8000-000000000001";
  req.LocalIP = "127.0.0.1";
  req.Port = std::stoi(port);
  ASSERT_TRUE((*c)->Write(FakeCloud::Frame(Msg("/discdevice/proxy", "POST")) + FakeCloud::Frame(req)));
  // The direction turns round here: the cloud received the request on the TLS link and now dials
  // the address that the request named.
  auto in = (*l)->Accept();
  ASSERT_TRUE(in);
  std::string head;
  (void)(*in)->SetReadDeadline(base::RealClock().Now() + 10s);
  // A read may return part of the head, so pieces are gathered until the blank line that ends it.
  while (head.find("\r\n\r\n") == std::string::npos) {
    char b[256];
    auto n = (*in)->Read(b);
    ASSERT_TRUE(n && *n) << head;
    head.append(b, *n);
  }
  EXPECT_EQ(head.rfind("GET /api/neighbor/proxy/ HTTP/1.1\r\n", 0), 0u) << head;
  // The header is matched by its exact spelling, and its value is the request's id, by which a
  // neighbour can tell which request the connection belongs to.
  EXPECT_NE(head.find("Proxyid: " + req.Id + "\r\n"), std::string::npos) << head;
  ASSERT_TRUE((*in)->Write("through"));
  EXPECT_EQ(ReadN(**in, 7), "through");
}

TEST_F(FakeCloudTest, Ipv6EchoAnswersTheAddressInBrackets) {
  if (fc().Addrs().ipv6_echo.empty()) GTEST_SKIP() << "no IPv6 loopback here";
  auto hp = base::SplitHostPort(fc().Addrs().ipv6_echo);
  // These settings are global to the process, so the old ones are kept and put back.
  auto saved = utils::GetAddressSettings();
  auto s = saved;
  s.ipv6_echo_addr = hp->first;
  s.ipv6_echo_port = std::stoi(hp->second);
  utils::SetAddressSettings(s);
  auto ip = utils::GetDDNSIPV6("[::1]:8896");
  // Restored before the assertions; a failing ASSERT returns at once and would leave the changed
  // settings to the tests that follow.
  utils::SetAddressSettings(saved);
  ASSERT_TRUE(ip) << ip.error().Text();
  EXPECT_EQ(*ip, "[::1]");
}

TEST_F(FakeCloudTest, StartsThroughAPrefixCommandInItsOwnProcess) {
  // The way a lab test runs it in a namespace: a command that execs it.
  Start({.prefix = {"env", "FAKECLOUD_VIA_PREFIX=1"}});
  // `env` replaces itself with the program it runs, so the pid that Start knows must by now belong
  // to fakecloud and not to the prefix command.
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(fc().Pid()) + "/exe");
  EXPECT_EQ(exe.filename(), "fakecloud");
  auto st = fc().State();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ((*st)["devices"].size(), 2u);
}

TEST_F(FakeCloudTest, ControlApiIsReachedFromOutsideTheProgramsNetworkNamespace) {
  if (Sh("unshare --net true") != 0) GTEST_SKIP() << "cannot make a network namespace here (needs root)";
  // A namespace of its own with every network service off: only the
  // control socket file joins it to the test.
  Start({.prefix = {"unshare", "--net"},
         .args = {"-api", "", "-peer", "", "-users", "", "-relay1", "", "-relay2", "", "-disc", "", "-stun-ip1", "",
                  "-ipv6-echo", ""}});
  // The two links name the network namespaces of the cloud and of the test; being different, they
  // show that the prefix took effect.
  EXPECT_NE(std::filesystem::read_symlink("/proc/" + std::to_string(fc().Pid()) + "/ns/net"),
            std::filesystem::read_symlink("/proc/self/ns/net"));
  // The state still arrives, which it could not do over loopback TCP, as each namespace has a
  // loopback of its own.
  auto st = fc().State();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ((*st)["users"].size(), 2u);
}

// Run by the test below in a process of its own: starts a cloud, tells its
// pid and crashes.
TEST(FakeCloudProcess, DISABLED_CrashingStarterHelper) {
  // Two things keep this from crashing a normal run: the DISABLED_ prefix, and the skip when the
  // variable is not set.
  const char* pidfile = getenv("FAKECLOUD_CRASH_PIDFILE");
  if (!pidfile) GTEST_SKIP() << "run by EndsWithTheProcessThatStartedIt";
  Identity id;
  id.dir = getenv("FAKECLOUD_CRASH_IDENTITY");
  // Its folder lies in the calling test's, which removes it.
  std::string dir = id.dir + "/../cloud";
  std::filesystem::create_directories(dir);
  auto fc = FakeCloud::Start({.dir = dir, .identity = id});
  // The pid is written under another name and then renamed, so the pid file is complete as soon as
  // it exists. The stream is a temporary and is flushed at the end of this statement. A failed
  // start is written as -1.
  std::ofstream(std::string(pidfile) + ".tmp") << (fc ? (*fc)->Pid() : -1);
  std::filesystem::rename(std::string(pidfile) + ".tmp", pidfile);
  // abort runs no destructors, so the cloud gets no orderly stop from its owner and has to notice
  // by itself that the process is gone.
  abort();
}

TEST(FakeCloudProcess, EndsWithTheProcessThatStartedIt) {
  std::string dir = Tmp();
  auto id = MakeIdentity(dir + "/id");
  ASSERT_TRUE(id) << id.error().Text();
  std::string pidfile = dir + "/pid";
  // Runs this same test binary again with just the helper selected. The path is resolved here
  // because in the shell /proc/self would mean the shell.
  std::string cmd = "FAKECLOUD_CRASH_PIDFILE=" + pidfile + " FAKECLOUD_CRASH_IDENTITY=" + id->dir + " " +
                    std::filesystem::canonical("/proc/self/exe").string() +
                    " --gtest_also_run_disabled_tests --gtest_filter=FakeCloudProcess.DISABLED_CrashingStarterHelper >/dev/null 2>&1";
  // The status is ignored, as the helper is meant to crash; the pid file tells whether it got far
  // enough.
  std::system(cmd.c_str());
  // Stays 0 when the file is missing, which the assertion catches together with the helper's -1.
  int pid = 0;
  std::ifstream(pidfile) >> pid;
  ASSERT_GT(pid, 0) << "the starter did not start a cloud";
  // Reads the state letter from /proc, which follows the command name in parentheses. The last ")"
  // is searched for because a name may hold one itself: in "12 (fakecloud) S 1" the letter is two
  // places after it. A zombie, "Z", counts as ended, since it has merely not been reaped.
  auto alive = [pid] {
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(st, s);
    auto r = s.rfind(')');
    return !s.empty() && r != std::string::npos && r + 2 < s.size() && s[r + 2] != 'Z';
  };
  auto end = std::chrono::steady_clock::now() + 10s;
  while (alive() && std::chrono::steady_clock::now() < end) usleep(10000);
  EXPECT_FALSE(alive()) << "fakecloud " << pid << " outlived its test";
  // A cloud that outlived its starter has already failed the test; it is killed so that it does
  // not linger on the machine.
  if (alive()) {
    kill(pid, SIGKILL);
  }
  std::filesystem::remove_all(dir);
}

// The storage's cluster request: refused (and recorded) under a wrong hash,
// answered with the device's clusters (seeded) under the right one; the
// engine identity it reports fills the cluster's entries for it.
TEST_F(FakeCloudTest, ZidovClustersAnswerOnlyAHashUnderTheServerKey) {
  MiniDevice nas(fc(), "NAS1", 0);
  auto reg = nas.Register("SN-NAS1", "");
  ASSERT_TRUE(reg) << reg.error().Text();
  // The cloud assigns this number at registration, so the clusters that are to mention NAS1 can be
  // built only now.
  const int64_t biz = reg->DeviceBussinessId;
  ASSERT_NE(biz, 0);
  json storages = json::array({{{"deviceBusinessId", biz}, {"deviceId", "NAS1"}, {"relativePath", "/NAS1/R/t"}},
                               {{"deviceBusinessId", 79}, {"deviceId", "NAS9"}}});
  json owners = json::array({{{"deviceBusinessId", 78}, {"protocolDeviceId", "P78"}}});
  // Cluster 3 lists NAS1 and has to be returned, while cluster 4 knows only a storage numbered 99
  // and must be left out.
  json clusters = json::array({{{"zidovId", 3}, {"zidovName", "Team"}, {"latestVersion", 2},
                                {"storages", storages}, {"owners", owners}, {"members", json::array()}},
                               {{"zidovId", 4}, {"storages", json::array({{{"deviceBusinessId", 99}}})}}});
  // Clusters come in the seed as well as through the control route.
  ASSERT_TRUE(fc().Seed({{"zidovClusters", clusters}}));
  EXPECT_FALSE(fc().Seed({{"zidovClusters", "not a list"}}));
  msg::ZidovClusterRequest req;
  req.DeviceBussinessId = biz;
  req.ProtocolDeviceId = "ENGINE77";
  req.Random = "abcdefghijabcdefghijabcdefghijab";
  req.Hash = "not the hash";
  // A wrong hash gets no reply record at all, so the request itself fails, and the reason is found
  // in the cloud's record.
  EXPECT_FALSE(nas.TlsRequest<msg::ZidovClusters>(Msg("/zidov/fetchZidovClusters", "POST", kAnn), req));
  auto refused = fc().WaitRecord("zidovClustersRefused");
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_EQ((*refused)["error"], "hash mismatch");

  // The hash cannot cover itself, so it is made over the request with that field empty, followed
  // by the user's token. The key is the first 48 bytes of the server key, not all 56.
  msg::ZidovClusterRequest bare = req;
  bare.Hash.clear();
  const std::string data = bare.Marshal() + kAnn;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ASSERT_GE(nas.server_key().size(), 56u);
  ASSERT_TRUE(HMAC(EVP_sha256(), nas.server_key().data(), 48, reinterpret_cast<const unsigned char*>(data.data()),
                   data.size(), out, &n));
  // The raw bytes of the digest are sent, 32 for SHA-256, not their hexadecimal form.
  req.Hash.assign(reinterpret_cast<char*>(out), n);
  auto got = nas.TlsRequest<msg::ZidovClusters>(Msg("/zidov/fetchZidovClusters", "POST", kAnn), req);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->Clusters.size(), 1u);
  const auto& c = got->Clusters[0];
  EXPECT_EQ(c.ZidovId, 3);
  EXPECT_EQ(c.ZidovName, "Team");
  EXPECT_EQ(c.LatestVersion, 2);
  ASSERT_EQ(c.Storages.size(), 2u);
  EXPECT_EQ(c.Storages[0].RelativePath, "/NAS1/R/t");
  // The seed gave no engine id for either storage. NAS1's entry is filled from the request just
  // made, while the other, which has reported nothing, stays empty.
  EXPECT_EQ(c.Storages[0].ProtocolDeviceId, "ENGINE77");
  EXPECT_EQ(c.Storages[1].ProtocolDeviceId, "");
  ASSERT_EQ(c.Owners.size(), 1u);
  EXPECT_EQ(c.Owners[0].ProtocolDeviceId, "P78");
  // With an empty object the call changes nothing and serves to read back the engine ids the cloud
  // has learnt, keyed by the business number as text.
  auto ids = fc().Call("POST", "/control/zidov/clusters", json::object());
  ASSERT_TRUE(ids);
  EXPECT_EQ((*ids)["engineIds"][std::to_string(biz)], "ENGINE77");

  // Its first report pushed a reload of its cluster to it; so do a change
  // of the cluster and its removal.
  auto signalOf = [&]() -> std::optional<msg::ZidovClusterSignal> {
    // Returns nothing for a missing, foreign or unreadable notice, so each assertion below also
    // checks that no other kind of notice came in between.
    auto n = nas.notices.ReceiveFor(20s);
    if (!n || n->first.Path != "/device/zidov/reload" || n->first.Action != "PUT" || n->second.size() < 4)
      return std::nullopt;
    msg::ZidovClusterSignal sig;
    if (!sig.Unmarshal(std::string_view(n->second).substr(4))) return std::nullopt;
    return sig;
  };
  auto first = signalOf();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ZidovId, 3);
  EXPECT_EQ(first->LatestVersion, 2);
  // The whole list is sent again with one cluster changed. The newer version in the signal shows
  // that the device is told of the new state and not the old.
  clusters[0]["zidovName"] = "Renamed";
  clusters[0]["latestVersion"] = 5;
  ASSERT_TRUE(fc().Call("POST", "/control/zidov/clusters", {{"clusters", clusters}}));
  auto renamed = signalOf();
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->LatestVersion, 5);
  ASSERT_TRUE(fc().Call("POST", "/control/zidov/clusters", {{"clusters", json::array({clusters[1]})}}));
  // After a removal there is no cluster left to look up, yet the signal still has to name it by
  // its number.
  auto removed = signalOf();
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->ZidovId, 3);
}

}  // namespace
}  // namespace quillora::tests::fakecloud
