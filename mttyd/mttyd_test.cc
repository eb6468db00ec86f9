/*
 * Checks the web terminal from its smallest pieces up to whole sessions: token decoding, the
 * target filter, resize parsing, the prompts over a bare websocket pair, and then logins through
 * an HTTP server. In the session tests a typed message travels from the websocket client through
 * MttydServer and the stream FakeConnector dials to TestSshd, and the answer returns the same way.
 * Only the dialing is faked; handshake, host key check and shell are real SSH on loopback. Message
 * boundaries matter throughout, because a prompt treats one websocket message as one unit of
 * input.
 */
#include "mttyd/mttyd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "lib/httpserver/router.h"
#include "lib/httpserver/server.h"
#include "lib/httpserver/websocket.h"
#include "mttyd/prompt.h"
#include "mttyd/token.h"
#include "utils/blockcipher.h"

// The test's SSH server uses libssh's message interface, which libssh
// marks deprecated in favour of callbacks.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace quillora::mttyd {
namespace {

using namespace std::chrono_literals;
namespace hs = httpserver;

TEST(Token, Decode) {
  struct Case {
    std::string text;
    std::string err;  // empty: decodes
    TerminalToken want;
  };
  for (const Case& c : std::vector<Case>{
           {"x_10-0-0-5_2222:a:b:pw:bob", "", {"10.0.0.5", 2222, "pw", "bob"}},
           {"x_host-lan_22_extra:a:b:::more", "", {"host.lan", 22, "", ""}},
           {"x_h_22:a:b:pw", "参数不正确", {}},
           {"x_h:a:b:pw:bob", "参数不正确", {}},
           {"x_h_2x:a:b:pw:bob", "strconv.Atoi: parsing \"2x\": invalid syntax", {}},
           {"x_h_:a:b:pw:bob", "strconv.Atoi: parsing \"\": invalid syntax", {}},
       }) {
    auto t = DecodeToken(utils::EncodeWebSafe64(c.text));
    if (!c.err.empty()) {
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error().Text(), c.err) << c.text;
      continue;
    }
    ASSERT_TRUE(t) << c.text << ": " << t.error().Text();
    EXPECT_EQ(t->host, c.want.host);
    EXPECT_EQ(t->port, c.want.port);
    EXPECT_EQ(t->password, c.want.password);
    EXPECT_EQ(t->user, c.want.user);
  }
  // An asterisk is no base64 character, so this fails as an encoding, whatever the fields would
  // have been.
  EXPECT_FALSE(DecodeToken("***"));
}

// The refused list spells this machine in many ways: short "127.1", hexadecimal "0x7f.1", the
// single number 2130706433 (127 * 2^24 + 1) and IPv6-mapped forms such as ::ffff:7f00:1. Names
// that merely contain 127, 0, 0, 1 with other characters between them are refused as well.
TEST(Token, TargetFilter) {
  for (std::string bad : {"localhost:22", "LocalHost:22", "localhost", "127.0.0.1:22", "127.0.0.1", "127.1:22",
                          "127.0.0.2:22", "0x7f.1:22", "2130706433:22", "0.0.0.0:22", "0:22", "[::1]:22", "::1",
                          "[::]:22", "[::ffff:127.0.0.1]:22", "[::ffff:7f00:1]:22", "box.localhost:22",
                          "BOX.LOCALHOST.:22", "a127.0.0.1b:22", "127x0y0z1.example:22", " localhost:22 "}) {
    auto s = CheckTarget(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().Text(), "addrs is illegal") << bad;
  }
  for (std::string good : {"10.0.0.5:22", "192.168.1.1:2222", "host.lan:22", "[fe80::1]:22", "128.0.0.1:22"}) {
    EXPECT_TRUE(CheckTarget(good)) << good;
  }
}

// One positive dimension is enough: cols 0 with rows 40 is accepted and keeps the 0. A cols of -1
// is read as 0, which together with rows 0 leaves nothing positive. The case with a leading blank
// is refused because the brace must be the very first byte.
TEST(Resize, Messages) {
  struct Case {
    std::string msg;
    bool ok;
    int cols, rows;
  };
  for (const Case& c : std::vector<Case>{{R"({"type":"resize","cols":120,"rows":40})", true, 120, 40},
                                         {R"({"type":"resize","cols":0,"rows":40})", true, 0, 40},
                                         {R"({"type":"resize","cols":-1,"rows":0})", false, 0, 0},
                                         {R"({"type":"other","cols":120,"rows":40})", false, 0, 0},
                                         {R"( {"type":"resize","cols":120})", false, 0, 0},
                                         {"ls\r", false, 0, 0}}) {
    RemotelyWidth w;
    EXPECT_EQ(ParseResize(c.msg, &w), c.ok) << c.msg;
    // The parser fills w only on success, so a refused message has no sizes to compare.
    if (c.ok) {
      EXPECT_EQ(w.Cols, c.cols);
      EXPECT_EQ(w.Rows, c.rows);
    }
  }
}

// A websocket pair without a handshake: the server side the prompt talks
// to and the browser side the test types on.
struct WsPair {
  hs::WebsocketPtr server, browser;
  WsPair() {
    auto [a, b] = base::ConnPair();
    server = std::make_shared<hs::Websocket>(a, true);
    browser = std::make_shared<hs::Websocket>(b, false);
  }
  // ASSERT_TRUE leaves the enclosing function without a value, so it fits only in a function
  // returning void.
  void Type(std::string_view s) { ASSERT_TRUE(browser->WriteMessage(hs::MessageType::kBinary, s)); }
  // A failed read comes back as text in angle brackets, so the comparison in the test fails with
  // the cause shown. The deadline keeps a missing answer from hanging the run.
  std::string Next() {
    (void)browser->SetReadDeadline(base::RealClock().Now() + 20s);
    auto m = browser->ReadMessage();
    return m ? m->data : "<" + m.error().Text() + ">";
  }
};

TEST(Prompt, EchoDeleteResizeAndMaskedInput) {
  WsPair p;
  // The initial failure remains if the thread never assigns a result, so ASSERT_TRUE below cannot
  // pass by accident.
  base::Result<std::string> got = base::Fail("not run");
  // Prompt blocks until the input ends, so it runs on its own thread while the test plays the
  // browser; got may be read only after the join.
  std::thread t([&] { got = Prompt(*p.server, "Login as: ", true, 20s); });
  EXPECT_EQ(p.Next(), "Login as: ");
  p.Type("b");
  EXPECT_EQ(p.Next(), "b");
  p.Type("ox");
  EXPECT_EQ(p.Next(), "ox");
  p.Type("\x7f");
  // The backspace moves the cursor left and the escape sequence erases to the end of the line. The
  // input shrinks from "box" to "bo", and the next "b" makes it "bob".
  EXPECT_EQ(p.Next(), "\b\x1b[K");
  p.Type(R"({"type":"resize","cols":120,"rows":40})");
  p.Type("b");
  EXPECT_EQ(p.Next(), "b");  // the resize was neither echoed nor typed
  p.Type("\r");
  EXPECT_EQ(p.Next(), "\r\n");
  t.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "bob");

  std::thread t2([&] { got = Prompt(*p.server, "Password: ", false, 20s); });
  EXPECT_EQ(p.Next(), "Password: ");
  p.Type("\x7f");  // nothing to erase: nothing sent
  p.Type("pasted secret");
  // Masking writes one star per message, not per character: the 13 pasted characters show as a
  // single "*". Reading the star first also proves that the delete before it sent nothing.
  EXPECT_EQ(p.Next(), "*");
  p.Type("!");
  EXPECT_EQ(p.Next(), "*");
  p.Type("\r");
  EXPECT_EQ(p.Next(), "\r\n");
  t2.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "pasted secret!");
}

TEST(Prompt, SilenceAndOverlongInputEndIt) {
  WsPair p;
  auto got = [&] {
    base::Result<std::string> r = base::Fail("not run");
    // Nothing is typed after the text appears, so the 300ms read deadline is what ends this
    // prompt.
    std::thread t([&] { r = Prompt(*p.server, "Login as: ", true, 300ms); });
    EXPECT_EQ(p.Next(), "Login as: ");
    t.join();
    return r;
  }();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Timeout()) << got.error().Text();

  WsPair q;
  base::Result<std::string> r = base::Fail("not run");
  std::thread t([&] { r = Prompt(*q.server, "Password: ", false, 20s); });
  EXPECT_EQ(q.Next(), "Password: ");
  // 1000 bytes fit under the limit of 1024 and are masked; the next 100 would make 1100, so the
  // prompt fails without another star.
  q.Type(std::string(1000, 'a'));
  EXPECT_EQ(q.Next(), "*");
  q.Type(std::string(100, 'a'));
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrInputTooLong()));
}

// An SSH server of the test on loopback (libssh's server side): user "bob"
// with password "pw"; its shell answers "size <cols>x<rows>" to "size?",
// echoes everything else, and ends at "exit".
class TestSshd {
 public:
  // key: a private key in base64 (the bind takes its own copy each time).
  explicit TestSshd(std::string key) : key_(std::move(key)) {
    // The address leaves the port at 0, so the kernel picks a free one, which getsockname reads
    // back after the bind.
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(lfd_, 4), 0);
    socklen_t n = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(lfd_, nullptr, nullptr);
        // The destructor's shutdown of the listening socket makes accept fail, which is how this
        // thread ends.
        if (fd < 0) return;
        // Connections are served one after another on this thread; a second client waits in the
        // backlog until Serve returns.
        Serve(fd);
      }
    });
  }
  ~TestSshd() {
    ::shutdown(lfd_, SHUT_RDWR);
    ::close(lfd_);
    // The join also waits for a Serve still in progress, so the client's session must be ending by
    // then.
    th_.join();
  }
  int port() const { return port_; }
  std::atomic<int> cols{0}, rows{0};

 private:
  // Messages that arrive while the shell runs: the window size.
  static int OnMessage(ssh_session, ssh_message m, void* ud) {
    if (ssh_message_type(m) != SSH_REQUEST_CHANNEL || ssh_message_subtype(m) != SSH_CHANNEL_REQUEST_WINDOW_CHANGE) {
      // Returning 1 tells libssh the message was not handled, which leaves the default reply to
      // the library; 0 means it was dealt with here.
      return 1;
    }
    auto* self = static_cast<TestSshd*>(ud);
    self->cols = ssh_message_channel_request_pty_width(m);
    self->rows = ssh_message_channel_request_pty_height(m);
    return 0;
  }
  // Works in two phases: first it answers requests one by one until a shell is granted, then it
  // loops over the channel's data while the callback takes the window changes. A client that
  // leaves early skips the second phase and goes straight to the cleanup.
  void Serve(int fd) {
    ssh_bind b = ssh_bind_new();
    ssh_key k = nullptr;
    ssh_pki_import_privkey_base64(key_.c_str(), nullptr, nullptr, nullptr, &k);
    // The bind takes the key over, so it is not freed here, and each connection imports a new one
    // from key_.
    ssh_bind_options_set(b, SSH_BIND_OPTIONS_IMPORT_KEY, k);
    ssh_session s = ssh_new();
    ssh_channel chan = nullptr;
    bool shell = false;
    if (ssh_bind_accept_fd(b, s, fd) == SSH_OK && ssh_handle_key_exchange(s) == SSH_OK) {
      ssh_message m;
      while (!shell && (m = ssh_message_get(s)) != nullptr) {
        int type = ssh_message_type(m), sub = ssh_message_subtype(m);
        if (type == SSH_REQUEST_AUTH && sub == SSH_AUTH_METHOD_PASSWORD &&
            std::string(ssh_message_auth_user(m)) == "bob" && std::string(ssh_message_auth_password(m)) == "pw") {
          ssh_message_auth_reply_success(m, 0);
        } else if (type == SSH_REQUEST_AUTH) {
          // Any other login attempt, a wrong password included, is refused with password named as
          // the method on offer.
          ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_PASSWORD);
          ssh_message_reply_default(m);
        } else if (type == SSH_REQUEST_CHANNEL_OPEN && sub == SSH_CHANNEL_SESSION) {
          chan = ssh_message_channel_request_open_reply_accept(m);
        } else if (type == SSH_REQUEST_CHANNEL && sub == SSH_CHANNEL_REQUEST_PTY) {
          // This first size is what "size?" reports until a window change arrives.
          cols = ssh_message_channel_request_pty_width(m);
          rows = ssh_message_channel_request_pty_height(m);
          ssh_message_channel_request_reply_success(m);
        } else if (type == SSH_REQUEST_CHANNEL && sub == SSH_CHANNEL_REQUEST_SHELL) {
          ssh_message_channel_request_reply_success(m);
          shell = true;
        } else {
          ssh_message_reply_default(m);
        }
        ssh_message_free(m);
      }
    }
    if (shell && chan != nullptr) {
      // Set only now because the loop above fetches its messages itself; from here on they are
      // dispatched while the channel read below processes packets.
      ssh_set_message_callback(s, &TestSshd::OnMessage, this);
      std::string line;
      char buf[4096];
      for (;;) {
        // A timeout gives 0 and the loop goes round again, so an idle shell keeps handling window
        // changes.
        int n = ssh_channel_read_timeout(chan, buf, sizeof buf, 0, 100);
        if (n < 0 || ssh_channel_is_eof(chan)) break;
        // Text is collected across reads, so a command split into "ex" and "it" is still
        // recognised.
        line.append(buf, static_cast<size_t>(n));
        if (line.find("exit") != std::string::npos) break;
        if (line.find("size?") != std::string::npos) {
          std::string a = "size " + std::to_string(cols.load()) + "x" + std::to_string(rows.load()) + "\r\n";
          ssh_channel_write(chan, a.data(), static_cast<uint32_t>(a.size()));
          // Without the clearing, the same "size?" would be found again on the next pass and
          // answered endlessly.
          line.clear();
        } else if (n > 0) {
          ssh_channel_write(chan, buf, static_cast<uint32_t>(n));
        }
      }
      ssh_channel_send_eof(chan);
      ssh_channel_close(chan);
    }
    if (chan) ssh_channel_free(chan);
    ssh_disconnect(s);
    ssh_free(s);
    ssh_bind_free(b);
  }

  std::string key_;
  int lfd_ = -1;
  int port_ = 0;
  std::thread th_;
};

// The key travels as text so that several servers can be started with the same identity, which the
// restart case needs.
std::string NewKey() {
  ssh_key k = nullptr;
  EXPECT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &k), SSH_OK);
  char* b64 = nullptr;
  EXPECT_EQ(ssh_pki_export_privkey_base64(k, nullptr, nullptr, nullptr, &b64), SSH_OK);
  std::string out = b64;
  // libssh allocated this text, so its own function must free it, after the copy into out.
  ssh_string_free_char(b64);
  ssh_key_free(k);
  return out;
}

// Dials "sshbox" to the test server; counts the dials.
class FakeConnector final : public Connector {
 public:
  std::atomic<int> port{0};
  std::atomic<int> dials{0};
  bool fail = false;
  base::Result<base::ConnPtr> NewWebSSHConn(std::string_view user_token, std::string_view device_id,
                                            std::string_view host, int p) override {
    // Counted before anything can fail, so a refused dial counts too and a count of 0 proves the
    // session ended earlier.
    ++dials;
    // The host is compared but never resolved: the stream goes to the loopback port whatever the
    // token named.
    EXPECT_EQ(user_token, "utok");
    EXPECT_EQ(device_id, "DEV1");
    EXPECT_EQ(host, "sshbox");
    EXPECT_EQ(p, 22);
    if (fail) return base::Fail("device offline");
    return base::Dial("tcp", "127.0.0.1:" + std::to_string(port.load()), 10s);
  }
};

// Puts MttydServer behind a real HTTP server on a free loopback port. The connector is declared
// before the MttydServer built on it, so it is destroyed later, and the destructor closes the HTTP
// server before any member goes.
struct Terminal {
  FakeConnector conn;
  std::unique_ptr<MttydServer> mttyd;
  hs::Router router;
  std::unique_ptr<hs::Server> server;
  std::string addr;
  explicit Terminal(MttydOptions o) {
    mttyd = std::make_unique<MttydServer>(conn, o);
    router.GET("/api/terminal", [this](hs::ResponseWriter& w, hs::Request& r, const hs::Params&) {
      (void)mttyd->SSHWebSocket(w, r, "DEV1", "utok");
    });
    auto l = base::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    addr = (*l)->ListenAddr().address;
    server = std::make_unique<hs::Server>(router.AsHandler());
    server->Start(*l);
  }
  ~Terminal() { (void)server->Close(); }
  hs::WebsocketPtr Open(const std::string& query) {
    auto c = base::Dial("tcp", addr, 10s);
    EXPECT_TRUE(c);
    // The handshake succeeds even with a bad token or none, because such errors arrive afterwards
    // as terminal messages.
    auto ws = hs::ClientHandshake(*c, addr, "/api/terminal?" + query);
    EXPECT_TRUE(ws) << ws.error().Text();
    return *ws;
  }
};

std::string Next(hs::Websocket& ws) {
  (void)ws.SetReadDeadline(base::RealClock().Now() + 20s);
  auto m = ws.ReadMessage();
  // Every read error gives the same text, the 20s deadline included.
  return m ? m->data : "<closed>";
}

// Reads until the output holds want (or the socket ends).
std::string Until(hs::Websocket& ws, const std::string& want) {
  // Shell output may be cut into messages anywhere, so the pieces are joined before the search.
  std::string all;
  while (all.find(want) == std::string::npos) {
    std::string m = Next(ws);
    if (m == "<closed>") return all + m;
    all += m;
  }
  return all;
}

// Tok("bob", "pw") encodes "q_sshbox_22:a:b:pw:bob". An empty user or password makes the server
// ask for it.
std::string Tok(const std::string& user, const std::string& pw, const std::string& host = "sshbox") {
  return "token=" + utils::EncodeWebSafe64("q_" + host + "_22:a:b:" + pw + ":" + user);
}

void Type(hs::Websocket& ws, std::string_view s) { ASSERT_TRUE(ws.WriteMessage(hs::MessageType::kBinary, s)); }

TEST(Terminal, EarlyEndsOfASession) {
  Terminal t({.prompt_wait = 300ms});
  struct Case {
    std::string query;
    std::string want;
    int dials;
  };
  for (const Case& c : std::vector<Case>{
           {"", "token missing", 0},
           {"cols=abc&" + Tok("bob", "pw"), "strconv.Atoi: parsing \"abc\": invalid syntax", 0},
           {"token=" + utils::EncodeWebSafe64("a:b"), Red("参数不正确"), 0},
           {Tok("bob", "pw", "localhost"), "addrs is illegal", 0},
           {Tok("bob", "pw", "127-0-0-1"), "addrs is illegal", 0},
           {Tok("bob", "pw", "127-1"), "addrs is illegal", 0},
       }) {
    auto ws = t.Open(c.query);
    EXPECT_EQ(Next(*ws), c.want) << c.query;
    EXPECT_EQ(Next(*ws), "<closed>") << c.query;
    // The dial count stays 0, so these sessions are refused before the device is contacted.
    EXPECT_EQ(t.conn.dials, c.dials) << c.query;
  }
  t.conn.fail = true;
  auto ws = t.Open(Tok("bob", "pw"));
  EXPECT_EQ(Next(*ws), Red("无法与设备建立连接"));
  t.conn.fail = false;
  // No input at a prompt: the red notice, then the end.
  TestSshd sshd(NewKey());
  t.conn.port = sshd.port();
  // The token has no user name, so the session stops at the prompt until prompt_wait, here 300ms,
  // runs out.
  ws = t.Open(Tok("", "pw"));
  EXPECT_EQ(Next(*ws), "Login as: ");
  EXPECT_EQ(Next(*ws), Red("连接已经关闭!"));
  EXPECT_EQ(Next(*ws), "<closed>");
}

TEST(Terminal, LoginThroughPromptsResizeAndRemoteEnd) {
  char dir[] = "/tmp/h90-mttyd-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  // In a folder not made yet: the first key makes it.
  const std::string hosts = std::string(dir) + "/cache/hosts";
  const std::string key = NewKey();
  {
    Terminal t({.host_keys_file = hosts});
    TestSshd sshd(key);
    t.conn.port = sshd.port();
    auto ws = t.Open("cols=80&rows=24&" + Tok("", ""));
    EXPECT_EQ(Next(*ws), "Login as: ");
    Type(*ws, "b");
    Type(*ws, "o");
    Type(*ws, "x");
    Type(*ws, "\x7f");
    // This resize arrives during a prompt and is dropped: the shell below still starts at the
    // 80x24 of the query.
    Type(*ws, R"({"type":"resize","cols":100,"rows":30})");
    Type(*ws, "b");
    Type(*ws, "\r");
    std::string echoed;
    // Seven messages were typed but six answers are due, as the resize gets none: b, o, x, the
    // erase sequence, b and the line end.
    for (int i = 0; i < 6; ++i) echoed += Next(*ws);
    EXPECT_EQ(echoed, "box\b\x1b[Kb\r\n");
    EXPECT_EQ(Next(*ws), "Password: ");
    Type(*ws, "pw");
    Type(*ws, "\r");
    std::string masked = Next(*ws);
    masked += Next(*ws);
    EXPECT_EQ(masked, "*\r\n");
    Type(*ws, "size?");
    std::string first = Until(*ws, "size 80x24");
    EXPECT_NE(first.find("size 80x24"), std::string::npos) << first;
    Type(*ws, R"({"type":"resize","cols":120,"rows":40})");
    Type(*ws, "size?");
    std::string out = Until(*ws, "size 120x40");
    EXPECT_NE(out.find("size 120x40"), std::string::npos) << out;
    // The test shell echoes what it receives, so a resize passed on as input would show up here.
    EXPECT_EQ(out.find("resize"), std::string::npos) << "a resize reached the shell";
    Type(*ws, "exit");
    out = Until(*ws, "Remote closed!\r\n");
    EXPECT_NE(out.find("Remote closed!\r\n"), std::string::npos) << out;
    EXPECT_EQ(Next(*ws), "<closed>");
  }
  struct stat st{};
  ASSERT_EQ(::stat(hosts.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    // After a restart the same key logs in; a changed key is refused.
    Terminal t({.host_keys_file = hosts});
    {
      // This server listens on another port, yet the recorded key matches, because the record is
      // kept under the token's sshbox:22.
      TestSshd same(key);
      t.conn.port = same.port();
      auto ws = t.Open(Tok("bob", "pw"));
      Type(*ws, "size?");
      // With no cols or rows in the query the terminal starts at 191x46.
      EXPECT_NE(Until(*ws, "size 191x46").find("size 191x46"), std::string::npos);
      Type(*ws, "exit");
      (void)Until(*ws, "Remote closed!");
    }
    TestSshd changed(NewKey());
    t.conn.port = changed.port();
    auto ws = t.Open(Tok("bob", "pw"));
    std::string m = Next(*ws);
    EXPECT_EQ(m, Red("host key of sshbox:22 changed; login refused"));
    EXPECT_EQ(Next(*ws), "<closed>");
    // A wrong password is the login's own error.
    TestSshd again(key);
    t.conn.port = again.port();
    ws = t.Open(Tok("bob", "wrong"));
    // Getting as far as the password also shows that the refused key above did not replace the
    // recorded one.
    EXPECT_EQ(Next(*ws), "ssh: unable to authenticate");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillora::mttyd
