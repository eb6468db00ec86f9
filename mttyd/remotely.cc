/*
 * Logs in to an SSH server through libssh over a stream the caller supplies, then relays a
 * websocket to its shell. libssh works on a descriptor, so New makes a socket pair, gives libssh
 * one end and lets two pump threads copy between the other end and the stream. HostKeys is asked
 * between handshake and login. After New succeeds, Connect runs the shell until either side ends,
 * its reader thread and output loop sharing the channel under mu_. Close releases the session
 * first, then the stream, the pumps and the last descriptor.
 */
#include "mttyd/remotely.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/stop.h"
#include "mttyd/token.h"
#include "sdkbase/message/pool.h"

namespace quillora::mttyd {

using namespace std::chrono_literals;

const base::Error& ErrHostKeyChanged() {
  static const base::Error e("host key changed");
  return e;
}

namespace {

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE that would end the process.
bool WriteFd(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Guards the blank-separated record format: an empty field or one with a blank inside would shift
// the columns after it.
bool HasBlank(std::string_view s) { return s.find_first_of(" \t\r\n") != std::string_view::npos || s.empty(); }

// Gives the key type, a blank and the base64 key, or an empty text on failure, which New treats as
// a failed login.
std::string ServerKey(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) return "";
  char* b64 = nullptr;
  std::string out;
  if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK && b64 != nullptr) {
    out = std::string(ssh_key_type_to_char(ssh_key_type(key))) + " " + b64;
    ssh_string_free_char(b64);
  }
  ssh_key_free(key);
  return out;
}

}  // namespace

// The first line matching device and address decides: an equal key succeeds without touching the
// file, a different one fails and leaves the record alone. Without a match the key is appended and
// the file rewritten.
base::Status HostKeys::Check(std::string_view device_id, std::string_view addr, std::string_view key) {
  if (HasBlank(device_id) || HasBlank(addr) || key.empty() || key.find_first_of("\r\n") != std::string_view::npos) {
    return base::Fail("host key: invalid device or address");
  }
  std::lock_guard lk(mu_);
  std::vector<std::string> lines;
  {
    // A file that cannot be opened reads as no lines, so the first key seen starts a new one.
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string d, a;
      ls >> d >> a;
      std::string k;
      // The key itself holds a blank between type and base64, so it is the whole rest of the line.
      std::getline(ls >> std::ws, k);
      if (d == device_id && a == addr) {
        if (k == key) return {};
        return base::Fail(ErrHostKeyChanged());
      }
      lines.push_back(line);
    }
  }
  lines.push_back(std::string(device_id) + " " + std::string(addr) + " " + std::string(key));
  // The instance's cache folder may not be made yet.
  const std::filesystem::path dir = std::filesystem::path(path_).parent_path();
  std::error_code ec;
  if (!dir.empty() && !std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::Fail("host keys: " + ec.message());
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  // Written whole beside the file, then put in its place.
  const std::string tmp = path_ + ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL insists on creating the file, so the mode 0600 applies from its first byte and nothing
  // already at that name is written through.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError("host keys", errno));
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  bool ok = true;
  for (size_t off = 0; ok && off < all.size();) {
    ssize_t w = ::write(fd, all.data() + off, all.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ok = false;
    else off += static_cast<size_t>(w);
  }
  // The contents must reach the disk before the rename, or a crash could leave the real name on an
  // incomplete file.
  ok = ok && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return base::Fail("host keys: not saved");
  }
  // The rename itself is durable once the folder is.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return base::Fail(base::ErrnoError("host keys folder", errno));
  bool synced = ::fsync(dfd) == 0;
  if (::close(dfd) != 0) synced = false;
  if (!synced) return base::Fail("host keys: folder not synced");
  return {};
}

bool ParseResize(std::string_view data, RemotelyWidth* out) {
  if (data.empty() || data.front() != '{') return false;
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (!j.is_object()) return false;
  RemotelyWidth w;
  auto num = [&](const char* k) -> int {
    auto it = j.find(k);
    if (it == j.end() || !it->is_number_integer()) return 0;
    auto v = it->get<int64_t>();
    // Sizes from 1 to 99999 are kept; others, such as -1 or 100000, become 0, which counts as not
    // given.
    return v > 0 && v < 100000 ? static_cast<int>(v) : 0;
  };
  w.Cols = num("cols");
  w.Rows = num("rows");
  auto t = j.find("type");
  if (t != j.end() && t->is_string()) w.Type = t->get<std::string>();
  if (w.Type != "resize" || (w.Cols <= 0 && w.Rows <= 0)) return false;
  if (out) *out = w;
  return true;
}

// Close joins the pumps; destroying a std::thread that is still joinable would terminate the
// process.
Remotely::~Remotely() { (void)Close(); }

void Remotely::startPumps() {
  // The threads work on their own copies of the pointer and descriptor number and touch no
  // members, so they need no lock.
  base::ConnPtr c = opt_.conn;
  int fd = our_fd_;
  up_ = std::thread([c, fd] {
    std::array<char, 64 * 1024> buf;
    for (;;) {
      auto n = c->Read(buf);
      if (!n || *n == 0) break;
      if (!WriteFd(fd, buf.data(), *n)) break;
    }
    ::shutdown(fd, SHUT_WR);
  });
  down_ = std::thread([c, fd] {
    std::array<char, 64 * 1024> buf;
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      // recv gives 0 once libssh's end is closed or Close has shut the pair down; the stream is
      // then closed as well, which ends the other pump.
      if (n <= 0) break;
      if (!base::WriteAll(*c, std::string_view(buf.data(), static_cast<size_t>(n)))) break;
    }
    (void)c->Close();
  });
}

base::Result<std::unique_ptr<Remotely>> Remotely::New(RemotelyOption opt, std::unique_ptr<Remotely>* out) {
  std::string addr = opt.Addr;
  while (!addr.empty() && std::isspace(static_cast<unsigned char>(addr.front()))) addr.erase(0, 1);
  while (!addr.empty() && std::isspace(static_cast<unsigned char>(addr.back()))) addr.pop_back();
  // Until r exists nothing else closes the connection, so each early refusal has to do it.
  auto close_conn = [&] {
    if (opt.conn) (void)opt.conn->Close();
  };
  if (addr.empty()) {
    close_conn();
    return base::Fail("addr is empty");
  }
  if (auto s = CheckTarget(addr); !s) {
    close_conn();
    return base::Fail(s.error());
  }
  if (opt.AuthType != "password" && opt.AuthType != "key") {
    close_conn();
    return base::Fail("AuthType Only allowed password and key");
  }
  if (opt.Timeout <= base::Duration::zero()) opt.Timeout = 5s;
  if (!opt.conn) return base::Fail("no connection");
  opt.Addr = addr;

  std::unique_ptr<Remotely> r(new Remotely());
  r->opt_ = std::move(opt);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    (void)r->opt_.conn->Close();
    return base::Fail(base::ErrnoError("socketpair", errno));
  }
  r->lib_fd_ = fds[0];
  r->our_fd_ = fds[1];
  // The pumps must run before ssh_connect, because the handshake already travels through them.
  r->startPumps();
  // May move r into out, so every use returns at once and r is not touched afterwards.
  auto failed = [&](base::Error e) -> base::Result<std::unique_ptr<Remotely>> {
    if (out) {
      *out = std::move(r);
    } else {
      (void)r->Close();
    }
    return base::Fail(std::move(e));
  };

  auto hp = base::SplitHostPort(r->opt_.Addr);
  std::string host = hp ? hp->first : r->opt_.Addr;
  // An address that does not split into host and port is taken whole as the host, with port 22;
  // "host.lan:2222" gives host.lan and 2222.
  unsigned int port = 22;
  if (hp) port = static_cast<unsigned int>(std::atoi(hp->second.c_str()));
  {
    std::lock_guard lk(r->mu_);
    r->session_ = ssh_new();
    if (r->session_ == nullptr) return failed(base::Error("ssh: no session"));
    socket_t fd = r->lib_fd_;
    ssh_options_set(r->session_, SSH_OPTIONS_FD, &fd);
    ssh_options_set(r->session_, SSH_OPTIONS_HOST, host.c_str());
    ssh_options_set(r->session_, SSH_OPTIONS_PORT, &port);
    ssh_options_set(r->session_, SSH_OPTIONS_USER, r->opt_.Username.c_str());
    int no = 0;
    // Keeps libssh from reading the SSH configuration files of the machine, which could override
    // the options set here.
    ssh_options_set(r->session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    // libssh takes whole seconds here: 2500ms becomes 2, and 300ms is raised from 0 to 1.
    long secs = std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(r->opt_.Timeout).count());
    ssh_options_set(r->session_, SSH_OPTIONS_TIMEOUT, &secs);
  }
  ssh_session s = r->session_;
  if (ssh_connect(s) != SSH_OK) return failed(base::Error(std::string("ssh: handshake failed: ") + ssh_get_error(s)));
  std::string key = ServerKey(s);
  if (key.empty()) return failed(base::Error("ssh: no host key"));
  // Comes before the authentication, so a server with a changed key never receives the password.
  if (r->opt_.host_keys) {
    if (auto st = r->opt_.host_keys->Check(r->opt_.device_id, r->opt_.Addr, key); !st) return failed(st.error());
  }
  int rc = SSH_AUTH_ERROR;
  if (r->opt_.AuthType == "key") {
    ssh_key k = nullptr;
    if (ssh_pki_import_privkey_base64(r->opt_.Key.c_str(), nullptr, nullptr, nullptr, &k) != SSH_OK) {
      return failed(base::Error("ssh: no key found"));
    }
    rc = ssh_userauth_publickey(s, nullptr, k);
    ssh_key_free(k);
  } else {
    rc = ssh_userauth_password(s, nullptr, r->opt_.Password.c_str());
  }
  if (rc != SSH_AUTH_SUCCESS) return failed(base::Error("ssh: unable to authenticate"));
  ssh_channel ch = ssh_channel_new(s);
  // Stored before it is opened, so that Close frees the channel if a later step fails.
  r->channel_ = ch;
  if (ch == nullptr || ssh_channel_open_session(ch) != SSH_OK ||
      ssh_channel_request_pty_size(ch, "xterm", r->opt_.width.Cols, r->opt_.width.Rows) != SSH_OK) {
    // The error text belongs to the session, so it is copied before Close frees that.
    base::Error e(std::string("ssh: pseudo-terminal refused: ") + ssh_get_error(s));
    (void)r->Close();
    return base::Fail(e);
  }
  return r;
}

// Repeats until everything is taken, as libssh may accept less than offered; a channel already
// released by Close gives false.
bool Remotely::writeShell(std::string_view data) {
  std::lock_guard lk(mu_);
  while (!data.empty()) {
    if (channel_ == nullptr) return false;
    int n = ssh_channel_write(channel_, data.data(), static_cast<uint32_t>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

base::Status Remotely::Connect(httpserver::Websocket& ws) {
  {
    std::lock_guard lk(mu_);
    if (channel_ == nullptr) return base::Fail("ssh: no channel");
    if (ssh_channel_request_shell(channel_) != SSH_OK) {
      return base::Fail(std::string("ssh: shell refused: ") + ssh_get_error(session_));
    }
  }
  std::atomic<bool> stop{false};
  // This thread carries websocket to shell while the loop below carries shell to websocket; resize
  // messages change the terminal size and are not passed on as input.
  std::thread input([&] {
    for (;;) {
      auto m = ws.ReadMessage();
      if (!m) break;
      RemotelyWidth w;
      if (ParseResize(m->data, &w)) {
        std::lock_guard lk(mu_);
        if (channel_) ssh_channel_change_pty_size(channel_, w.Cols, w.Rows);
        continue;
      }
      if (!writeShell(m->data)) break;
    }
    // Seen by the output loop after its current read, which waits at most 50ms for data.
    stop = true;
  });
  sdkbase::message::Buffer buf = sdkbase::message::Get4096();
  while (!stop.load()) {
    int n;
    bool eof;
    {
      std::lock_guard lk(mu_);
      // The short timeout limits how long the lock is held, so typed input and resizes get their
      // turn while the shell is silent.
      n = ssh_channel_read_timeout(channel_, buf.data(), 4096, 0, 50);
      eof = ssh_channel_is_eof(channel_) != 0 || ssh_channel_is_closed(channel_) != 0;
    }
    // The end counts only when a read brings nothing, so output still queued at the end of the
    // stream is delivered first.
    if (n < 0 || (n == 0 && eof)) {
      (void)ws.SetWriteDeadline(base::RealClock().Now() + 10s);
      (void)ws.WriteMessage(httpserver::MessageType::kBinary, "Remote closed!\r\n");
      break;
    }
    if (n == 0) continue;
    if (!ws.SetWriteDeadline(base::RealClock().Now() + 10s)) break;
    if (!ws.WriteMessage(httpserver::MessageType::kBinary, std::string_view(buf.data(), static_cast<size_t>(n)))) {
      break;
    }
  }
  sdkbase::message::Put(std::move(buf));
  // The reader ends once the websocket is closed.
  (void)ws.Close();
  // The thread refers to the local stop flag and to ws, so it must be finished before this
  // returns.
  input.join();
  return {};
}

base::Status Remotely::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    // Set under the lock, so a second call, such as the destructor's after an explicit Close,
    // returns at once.
    closed_ = true;
    // Wakes the pump waiting in recv and makes further sends of the other one fail.
    if (our_fd_ >= 0) ::shutdown(our_fd_, SHUT_RDWR);
    if (channel_ != nullptr) {
      ssh_channel_close(channel_);
      ssh_channel_free(channel_);
      channel_ = nullptr;
    }
    // With a session, libssh has been given lib_fd_ and releases it; only without one is the
    // descriptor closed here.
    if (session_ != nullptr) {
      ssh_disconnect(session_);
      ssh_free(session_);
      session_ = nullptr;
    } else if (lib_fd_ >= 0) {
      ::close(lib_fd_);
    }
    lib_fd_ = -1;
  }
  // Must precede the joins, since a pump may be blocked reading this connection.
  if (opt_.conn) (void)opt_.conn->Close();
  if (up_.joinable()) up_.join();
  if (down_.joinable()) down_.join();
  // Closed only after both pumps have ended: they use the bare number, which the system could hand
  // to another file.
  if (our_fd_ >= 0) ::close(our_fd_);
  our_fd_ = -1;
  return {};
}

}  // namespace quillora::mttyd
