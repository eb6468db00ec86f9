/*
 * Runs one browser terminal session from websocket upgrade to SSH shell. SSHWebSocket checks the
 * page's query and token, has the Connector open a stream through the device, prompts for missing
 * credentials, and hands stream and websocket to Remotely, which carries the session. Once the
 * upgrade has succeeded, failures are shown as text in the terminal and the method returns Ok.
 */
#include "mttyd/mttyd.h"

#include "lib/httpserver/websocket.h"
#include "mttyd/prompt.h"
#include "mttyd/token.h"

namespace quillora::mttyd {

using namespace std::chrono_literals;

std::string Red(std::string_view text) { return "\x1b[31m" + std::string(text) + "\x1b[0m"; }

MttydServer::MttydServer(Connector& connector, MttydOptions opts) : connector_(connector), opts_(std::move(opts)) {
  // Without a file host_keys_ stays null, and that null is what each session receives.
  if (!opts_.host_keys_file.empty()) host_keys_ = std::make_unique<HostKeys>(opts_.host_keys_file);
}

MttydServer::~MttydServer() = default;

namespace {

// The write deadline keeps a page that has stopped reading from holding the session open. Errors
// are dropped because the callers are about to end the session anyway.
void sendNotice(httpserver::Websocket& ws, std::string_view text, base::Duration wait = 10s) {
  (void)ws.SetWriteDeadline(base::RealClock().Now() + wait);
  (void)ws.WriteMessage(httpserver::MessageType::kBinary, text);
}

// Decimal with an optional sign, as the page sends it.
base::Result<int> parseDecimal(const std::string& s) {
  // Nine characters, sign included, keep the value at or below 999999999, so std::stoi cannot
  // overflow a 32-bit int.
  bool ok = !s.empty() && s.size() <= 9;
  size_t i = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  // Catches a lone sign, which has no digits to check.
  if (i == s.size()) ok = false;
  for (; ok && i < s.size(); ++i) ok = std::isdigit(static_cast<unsigned char>(s[i])) != 0;
  if (!ok) return base::Fail("strconv.Atoi: parsing \"" + s + "\": invalid syntax");
  return std::stoi(s);
}

}  // namespace

base::Status MttydServer::SSHWebSocket(httpserver::ResponseWriter& w, httpserver::Request& r,
                                       std::string_view device_id, std::string_view user_token) {
  httpserver::Upgrader up;
  up.options.read_buffer_size = 16384;
  up.options.write_buffer_size = 16384;
  up.options.read_limit = kMaxTerminalMessage;
  auto ws_r = up.Upgrade(w, r);
  if (!ws_r) return base::Fail(ws_r.error());
  httpserver::WebsocketPtr ws = *ws_r;
  // Closes the websocket on each return path. The stream's guard is declared later and so runs
  // first, and a notice in a return statement is sent before either.
  struct CloseWs {
    httpserver::WebsocketPtr ws;
    ~CloseWs() { (void)ws->Close(); }
  } close_ws{ws};

  auto q = r.Query();
  auto get = [&](const char* k, const char* d) {
    std::string v = q.Get(k);
    return v.empty() ? std::string(d) : v;
  };
  auto cols = parseDecimal(get("cols", "191"));
  // The comma expression sends the notice first and then yields Ok as the return value.
  if (!cols) return sendNotice(*ws, cols.error().Text()), base::Ok();
  auto rows = parseDecimal(get("rows", "46"));
  if (!rows) return sendNotice(*ws, rows.error().Text()), base::Ok();
  std::string token = q.Get("token");
  if (token.empty()) return sendNotice(*ws, "token missing"), base::Ok();
  auto t = DecodeToken(token);
  if (!t) {
    if (t.error().Is(ErrBadToken())) return sendNotice(*ws, Red(t.error().Text())), base::Ok();
    return sendNotice(*ws, t.error().Text()), base::Ok();
  }
  const std::string addr = t->host + ":" + std::to_string(t->port);
  // Refused before anything is dialled on the device.
  if (auto s = CheckTarget(addr); !s) return sendNotice(*ws, s.error().Text()), base::Ok();
  auto conn = connector_.NewWebSSHConn(user_token, device_id, t->host, t->port);
  if (!conn) return sendNotice(*ws, Red("无法与设备建立连接")), base::Ok();
  base::ConnPtr stream = *conn;
  struct CloseConn {
    base::ConnPtr c;
    ~CloseConn() { (void)c->Close(); }
  } close_conn{stream};

  std::string user = t->user, password = t->password;
  // The stream to the server is already open while the user types; if a prompt fails, close_conn
  // releases it.
  if (user.empty()) {
    auto u = Prompt(*ws, "Login as: ", true, opts_.prompt_wait);
    if (!u) return sendNotice(*ws, Red("连接已经关闭!")), base::Ok();
    user = *u;
  }
  if (password.empty()) {
    auto p = Prompt(*ws, "Password: ", false, opts_.prompt_wait);
    if (!p) return sendNotice(*ws, Red("连接已经关闭!")), base::Ok();
    password = *p;
  }
  RemotelyOption o;
  o.AuthType = "password";
  o.conn = stream;
  o.Addr = addr;
  o.Username = user;
  o.Password = password;
  o.width = RemotelyWidth{*cols, *rows, ""};
  o.host_keys = host_keys_.get();
  o.device_id = std::string(device_id);
  std::unique_ptr<Remotely> half;
  auto rem = Remotely::New(std::move(o), &half);
  if (!rem) {
    // A failed New may still hand back a partly built object through half, which has to be closed
    // here.
    if (half) (void)half->Close();
    const base::Error& e = rem.error();
    return sendNotice(*ws, e.Is(ErrHostKeyChanged()) ? Red("host key of " + addr + " changed; login refused") : e.Text()),
           base::Ok();
  }
  (void)ws->SetReadDeadline({});
  (void)ws->SetWriteDeadline({});
  (void)(*rem)->Connect(*ws);
  (void)(*rem)->Close();
  return {};
}

}  // namespace quillora::mttyd
