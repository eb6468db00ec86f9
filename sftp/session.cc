/*
 * Lets libssh talk over a base::ConnPtr stream by giving it one end of a socket pair while two
 * threads carry the bytes between the other end and the stream. Start builds this, then runs
 * handshake, key check and login under a watchdog, and hands out the session only when all of it
 * worked. After that, callers lock mu, use ssh and sftp directly and build errors with LastError.
 * Close shuts the sockets, frees libssh's objects under mu and joins the threads. It leaves ssh
 * and sftp null, which users of the session test after taking mu.
 */
#include "sftp/session.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace quillora::sftp {

const base::Error& ErrHostKeyMismatch() {
  static const base::Error e("host key mismatch");
  return e;
}

const base::Error& ErrConnectTimeout() {
  static const base::Error e("timeout");
  return e;
}

namespace {

// Writes all of data to fd; false once the other end is gone.
bool WriteFd(int fd, const char* data, size_t n) {
  while (n > 0) {
    // A send to an end that is already shut would raise SIGPIPE and end the process; with
    // MSG_NOSIGNAL it is an EPIPE error and the pump just stops.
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

// Gives the SHA-256 fingerprint in libssh's text form. A failure on the way gives an empty string,
// which Start refuses as a mismatch, so an unreadable key does not pass.
std::string Fingerprint(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) return "";
  unsigned char* hash = nullptr;
  size_t hlen = 0;
  std::string out;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) == 0) {
    char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen);
    if (fp != nullptr) {
      out = fp;
      ssh_string_free_char(fp);
    }
    ssh_clean_pubkey_hash(&hash);
  }
  ssh_key_free(key);
  return out;
}

}  // namespace

Session::~Session() {
  auto st = Close();
  if (!st) {
    // Closed before; nothing is left to free.
  }
}

// Each pump, when it ends, shuts what the other one waits on, so that both end together: up_ shuts
// the socket that down_ receives from, and down_ closes the stream that up_ reads.
void Session::startPumps(base::ConnPtr stream) {
  stream_ = std::move(stream);
  // Stream to libssh.
  up_ = std::thread([this] {
    std::array<char, 64 * 1024> buf;
    for (;;) {
      auto n = stream_->Read(buf);
      if (!n || *n == 0) break;
      if (!WriteFd(our_fd_, buf.data(), *n)) break;
    }
    ::shutdown(our_fd_, SHUT_RDWR);
  });
  // libssh to the stream.
  down_ = std::thread([this] {
    std::array<char, 64 * 1024> buf;
    for (;;) {
      ssize_t n = ::recv(our_fd_, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!base::WriteAll(*stream_, std::string_view(buf.data(), static_cast<size_t>(n)))) break;
    }
    auto st = stream_->Close();
    if (!st) {
      // Closed by the other pump already.
    }
  });
}

void Session::stopPumps() {
  if (our_fd_ >= 0) ::shutdown(our_fd_, SHUT_RDWR);
  if (stream_) {
    auto st = stream_->Close();
    if (!st) {
      // Already closed by a pump.
    }
  }
  // The descriptor is closed only after both joins: a pump still running could otherwise use a
  // number the system has since given to another file.
  if (up_.joinable()) up_.join();
  if (down_.joinable()) down_.join();
  if (our_fd_ >= 0) ::close(our_fd_);
  our_fd_ = -1;
}

base::Result<SessionPtr> Session::Start(base::ConnPtr stream, std::string_view address, const Config& config,
                                        std::string* met_key) {
  std::shared_ptr<Session> s(new Session());
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    auto st = stream->Close();
    if (!st) {
      // The socket pair's failure is the one to report.
    }
    return base::Fail(base::ErrnoError("socketpair", errno));
  }
  s->lib_fd_ = fds[0];
  s->our_fd_ = fds[1];
  s->startPumps(std::move(stream));

  // The bound: past it both ends of the pump are shut, which makes every
  // blocking libssh call of the set-up fail at once.
  auto done = std::make_shared<base::StopSignal>();
  bool timed_out = false;
  const auto started = std::chrono::steady_clock::now();
  // The thread refers to locals of Start, and a std::thread destroyed while joinable ends the
  // process, so from here on every return has to go through finish, which joins it.
  std::thread watchdog([&, done] {
    if (!done->WaitFor(config.connect_bound)) {
      timed_out = true;
      ::shutdown(s->our_fd_, SHUT_RDWR);
      auto st = s->stream_->Close();
      if (!st) {
        // Already closed.
      }
    }
  });
  auto finish = [&](base::Result<SessionPtr> r) -> base::Result<SessionPtr> {
    done->Close();
    // The join comes before timed_out is read, since the flag is a plain bool the watchdog writes,
    // and before s->Close, which shuts the same descriptor and stream.
    watchdog.join();
    if (!r) {
      auto st = s->Close();
      if (!st) {
        // Never opened fully; the set-up's error is the answer.
      }
      // The library's own time-out may fire first; past the bound it is ours.
      if (timed_out || std::chrono::steady_clock::now() - started >= config.connect_bound) {
        return base::Fail(base::Error("timeout", ErrConnectTimeout()));
      }
    }
    return r;
  };

  s->ssh = ssh_new();
  if (s->ssh == nullptr) {
    ::close(s->lib_fd_);
    return finish(base::Fail("ssh_new failed"));
  }
  socket_t fd = s->lib_fd_;
  ssh_options_set(s->ssh, SSH_OPTIONS_FD, &fd);
  auto [host, port] = base::SplitHostPort(address).value_or(std::pair<std::string, std::string>{std::string(address), "22"});
  ssh_options_set(s->ssh, SSH_OPTIONS_HOST, host.c_str());
  ssh_options_set(s->ssh, SSH_OPTIONS_USER, config.user.c_str());
  int no = 0;
  ssh_options_set(s->ssh, SSH_OPTIONS_PROCESS_CONFIG, &no);
  // libssh takes whole seconds here, and the cast rounds down: a bound of 2500 ms gives 2, while
  // 400 ms would give 0 and is raised to 1.
  long secs = std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(config.connect_bound).count());
  ssh_options_set(s->ssh, SSH_OPTIONS_TIMEOUT, &secs);

  if (ssh_connect(s->ssh) != SSH_OK) {
    return finish(base::Fail(base::Error(std::string("ssh handshake: ") + ssh_get_error(s->ssh))));
  }
  std::string fp = Fingerprint(s->ssh);
  if (met_key != nullptr) *met_key = fp;
  // The key is judged before the password is sent, so a server refused here does not get the
  // password. An empty config.host_key accepts the key met. The caller has that key in met_key by
  // now, even when it is refused.
  if (fp.empty() || (!config.host_key.empty() && fp != config.host_key)) {
    return finish(base::Fail(ErrHostKeyMismatch()));
  }
  int rc = ssh_userauth_password(s->ssh, nullptr, config.password.c_str());
  if (rc != SSH_AUTH_SUCCESS) {
    return finish(base::Fail(base::Error(std::string("ssh login failed: ") + ssh_get_error(s->ssh))));
  }
  s->sftp = sftp_new(s->ssh);
  if (s->sftp == nullptr || sftp_init(s->sftp) != SSH_OK) {
    return finish(base::Fail(base::Error(std::string("sftp start failed: ") + ssh_get_error(s->ssh))));
  }
  // Past the set-up, a silent server fails calls after the library's own
  // time-out rather than never.
  return finish(SessionPtr(s));
}

base::Status Session::Close() {
  std::lock_guard dl(die_mu_);
  // Only the first Close gets past this point, so libssh's objects are freed once. The caller must
  // not hold mu, which is locked below.
  if (!die_->Close()) return base::Fail("already closed");
  // Shut the pump first: a call blocked inside libssh (holding mu) then
  // fails at once and lets go of the lock.
  if (our_fd_ >= 0) ::shutdown(our_fd_, SHUT_RDWR);
  {
    std::lock_guard l(mu);
    if (sftp != nullptr) sftp_free(sftp);
    sftp = nullptr;
    if (ssh != nullptr) {
      ssh_disconnect(ssh);
      ssh_free(ssh);
    } else if (lib_fd_ >= 0) {
      ::close(lib_fd_);
    }
    ssh = nullptr;
    lib_fd_ = -1;
  }
  stopPumps();
  return {};
}

// Must be called without mu, which it takes and lets go again before Close locks it. Of several
// callers that see the same broken connection, one gets true: the one whose Close came first.
bool Session::checkErr(const base::Error& err) {
  bool broken = err.As<ConnectionLost>() != nullptr;
  if (!broken) {
    std::lock_guard l(mu);
    broken = ssh == nullptr || ssh_is_connected(ssh) == 0;
  }
  if (!broken) return false;
  return static_cast<bool>(Close());
}

base::Error Session::LastError(std::string_view op, std::string_view path) {
  std::string where = std::string(op) + " " + std::string(path) + ": ";
  if (ssh == nullptr || ssh_is_connected(ssh) == 0 || (sftp == nullptr)) {
    return base::Error::WithDetail(where + "connection lost", ConnectionLost{});
  }
  int code = sftp_get_error(sftp);
  switch (code) {
    case SSH_FX_NO_SUCH_FILE:
      return base::Error(where + "no such file", base::ErrNotExist());
    case SSH_FX_PERMISSION_DENIED:
      return base::Error(where + "permission denied", base::ErrPermission());
    case SSH_FX_FILE_ALREADY_EXISTS:
      return base::Error(where + "file exists", base::ErrExist());
    case SSH_FX_OK:
      if (ssh_get_error_code(ssh) == SSH_FATAL) {
        return base::Error::WithDetail(where + ssh_get_error(ssh), ConnectionLost{});
      }
      return base::Error(where + ssh_get_error(ssh));
    default:
      return base::Error(where + "sftp status " + std::to_string(code) + " (" + ssh_get_error(ssh) + ")");
  }
}

base::Result<std::string> Session::Exec(const base::ContextPtr& ctx, const std::string& command) {
  ssh_channel ch = nullptr;
  {
    std::lock_guard l(mu);
    if (ssh == nullptr) return base::Fail(base::Error::WithDetail("connection lost", ConnectionLost{}));
    ch = ssh_channel_new(ssh);
    if (ch == nullptr || ssh_channel_open_session(ch) != SSH_OK || ssh_channel_request_exec(ch, command.c_str()) != SSH_OK) {
      auto err = base::Error(std::string("exec: ") + ssh_get_error(ssh));
      bool lost = ssh_is_connected(ssh) == 0;
      if (ch != nullptr) ssh_channel_free(ch);
      if (lost) return base::Fail(base::Error::WithDetail(err.Text(), ConnectionLost{}));
      return base::Fail(err);
    }
  }
  std::string out;
  std::array<char, 16 * 1024> buf;
  base::Error failure("");
  bool failed = false;
  for (;;) {
    if (ctx) {
      if (auto e = ctx->Err()) {
        failure = *e;
        failed = true;
        break;
      }
    }
    std::lock_guard l(mu);
    if (ssh == nullptr) {
      return base::Fail(base::Error::WithDetail("connection lost", ConnectionLost{}));
    }
    // Waits at most 100 ms for output and then gives mu back, so other calls on the session get
    // their turn and a cancelled ctx is seen in the next round.
    int n = ssh_channel_read_timeout(ch, buf.data(), buf.size(), 0, 100);
    if (n > 0) {
      // The size is tested before the append, so out can pass 1 MiB by less than one buffer.
      // Output after that is still read, which lets the command run to its end.
      if (out.size() < (1 << 20)) out.append(buf.data(), static_cast<size_t>(n));
      continue;
    }
    // The error output is not kept.
    int e = ssh_channel_read_timeout(ch, buf.data(), buf.size(), 1, 0);
    if (n == SSH_ERROR || e == SSH_ERROR) {
      failure = base::Error::WithDetail(std::string("exec: ") + ssh_get_error(ssh), ConnectionLost{});
      failed = true;
      break;
    }
    if (ssh_channel_is_eof(ch) != 0 && n == 0 && e <= 0) break;
  }
  std::lock_guard l(mu);
  // Close may have run between two rounds; it frees the session's channels with the session, so ch
  // must not be touched then.
  if (ssh == nullptr) return base::Fail(base::Error::WithDetail("connection lost", ConnectionLost{}));
  int status = failed ? -1 : ssh_channel_get_exit_status(ch);
  ssh_channel_send_eof(ch);
  ssh_channel_close(ch);
  ssh_channel_free(ch);
  if (failed) return base::Fail(failure);
  if (status != 0) return base::Fail("command failed: exit status " + std::to_string(status));
  return out;
}

}  // namespace quillora::sftp
