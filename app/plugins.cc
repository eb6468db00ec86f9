/*
 * Runs a plugin program in CGI style, one process per request, and relays its output as the HTTP
 * response. Register passes a request to the handler found by plugin name; ServeHTTP reads the
 * whole request body, spawns the program and parses the header block it prints before streaming
 * the rest. Meanwhile one thread feeds the body to the program and another enforces the time
 * limit. Both threads borrow locals of ServeHTTP, so they are joined before it returns.
 */
#include "app/plugins.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/log.h"
#include "app/wrappers.h"
#include "lib/base/stop.h"
#include "lib/httpserver/response.h"

extern char** environ;

namespace quillora::app {

namespace {

constexpr int64_t kMaxCgiBody = 16 << 20;
// Checked after each chunk that leaves the header unfinished, so the buffer can exceed 65536 bytes
// by up to one 32 KiB chunk.
constexpr size_t kMaxCgiHeader = 64 << 10;

bool cgiSendAll(int fd, std::string_view d) {
  while (!d.empty()) {
    // A program that closes its input early makes send fail with an error; MSG_NOSIGNAL keeps
    // SIGPIPE from ending the server.
    ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    d.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// "HTTP_" + the name upper-cased with "-" as "_"; empty for names that are
// not plain tokens.
std::string cgiName(std::string_view name) {
  // "X-Foo" becomes "HTTP_X_FOO", while "X_Foo" is dropped, so the two cannot end up in one
  // variable.
  std::string out = "HTTP_";
  for (char c : name) {
    if (c == '-') {
      out += '_';
    } else if (std::isalnum(static_cast<unsigned char>(c))) {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else {
      return "";
    }
  }
  return out;
}

std::vector<std::string> cgiEnv(const CgiHandler& h, const httpserver::Request& r, size_t body_size) {
  std::vector<std::string> env;
  auto add = [&](std::string k, std::string_view v) { env.push_back(std::move(k) + "=" + std::string(v)); };
  auto hp = base::SplitHostPort(r.host);
  std::string server_name = hp ? hp->first : r.host;
  std::string server_port = hp ? hp->second : "80";
  auto rp = base::SplitHostPort(r.remote_addr);
  add("SERVER_SOFTWARE", "quillora");
  add("SERVER_NAME", server_name);
  add("SERVER_PROTOCOL", r.Proto());
  add("HTTP_HOST", r.host);
  add("GATEWAY_INTERFACE", "CGI/1.1");
  add("REQUEST_METHOD", r.method);
  add("QUERY_STRING", r.raw_query);
  add("REQUEST_URI", r.target);
  std::string path_info = r.path.starts_with(h.root) ? r.path.substr(h.root.size()) : r.path;
  add("PATH_INFO", path_info);
  add("SCRIPT_NAME", h.root);
  add("SCRIPT_FILENAME", h.path);
  add("SERVER_PORT", server_port);
  add("REMOTE_ADDR", rp ? rp->first : r.remote_addr);
  add("REMOTE_HOST", rp ? rp->first : r.remote_addr);
  add("REMOTE_PORT", rp ? rp->second : "");
  // Counts the bytes actually read. A request with no declared length and no body gets no
  // variable.
  if (r.content_length >= 0 || body_size > 0) add("CONTENT_LENGTH", std::to_string(body_size));
  if (r.header.Has("Content-Type")) add("CONTENT_TYPE", r.header.Get("Content-Type"));
  add("PATH", "/usr/local/bin:/usr/bin:/bin");
  for (const auto& [name, values] : r.header) {
    std::string k = cgiName(name);
    // A "Proxy" header would set the program's HTTP_PROXY.
    if (k.empty() || k == "HTTP_PROXY" || k == "HTTP_CONTENT_LENGTH" || k == "HTTP_CONTENT_TYPE" ||
        k == "HTTP_HOST") {
      continue;
    }
    std::string v;
    for (const auto& x : values) v += (v.empty() ? "" : (k == "HTTP_COOKIE" ? "; " : ", ")) + x;
    add(std::move(k), v);
  }
  return env;
}

}  // namespace

void CgiHandler::ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) const {
  namespace sfs = std::filesystem;
  std::error_code ec;
  // Only a program that lies in the plugin folder itself runs.
  sfs::path real_dir = sfs::canonical(dir, ec);
  // Symbolic links are resolved first, so a link in the folder that points elsewhere has another
  // parent and is refused.
  sfs::path real_prog = ec ? sfs::path() : sfs::canonical(path, ec);
  if (ec || real_prog.parent_path() != real_dir || !sfs::is_regular_file(real_prog, ec)) {
    return httpserver::Error(w, "plugin program not found", 500);
  }
  auto body = base::ReadAll(r.Body(), kMaxCgiBody);
  if (!body) return httpserver::Error(w, body.error().Text(), 400);

  std::vector<std::string> env = cgiEnv(*this, r, body->size());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = real_prog.string();
  std::vector<char*> argv{prog.data(), nullptr};

  int in[2], out[2];
  // Input goes over a socket pair rather than a pipe because cgiSendAll uses send, which works on
  // sockets only.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return httpserver::Error(w, "cgi: no pipe", 500);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return httpserver::Error(w, "cgi: no pipe", 500);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, real_dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child leader of a new group with its own pid as id, which is what kill(-pid)
  // below relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t all;
  // Signals the server ignores would stay ignored across exec; this resets them.
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  // The child's ends are closed in the server by now. With out[1] still open here the read loop
  // would not see end of file.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return httpserver::Error(w, "cgi: " + std::string(std::strerror(rc)), 500);
  }

  // Sending needs its own thread: a program that writes much output before reading its input would
  // otherwise block against a server still sending. Closing fd gives it end of input.
  std::thread writer([fd = in[1], &body] {
    (void)cgiSendAll(fd, *body);
    ::close(fd);
  });
  // The time limit: the program and whatever it started end.
  auto done = std::make_shared<base::StopSignal>();
  std::atomic<bool> killed{false};
  std::thread watchdog([&, done] {
    if (!done->WaitFor(timeout)) {
      killed = true;
      ::kill(-pid, SIGKILL);
    }
  });

  std::string buf;
  char chunk[32 << 10];
  bool header_done = false;
  int status = 200;
  for (;;) {
    ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (header_done) {
      if (!w.Write(std::string_view(chunk, static_cast<size_t>(n)))) break;
      continue;
    }
    buf.append(chunk, static_cast<size_t>(n));
    // The header block ends at the first empty line.
    size_t pos = 0, end = std::string::npos, body_at = 0;
    // The scan restarts at the front for each chunk. For "Status: 404\r\n\r\nhi" end is 13 and
    // body_at 15, so "hi" is kept as body.
    while (pos < buf.size()) {
      size_t nl = buf.find('\n', pos);
      if (nl == std::string::npos) break;
      std::string_view line(buf.data() + pos, nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) {
        end = pos;
        body_at = nl + 1;
        break;
      }
      pos = nl + 1;
    }
    if (end == std::string::npos) {
      if (buf.size() > kMaxCgiHeader) break;
      continue;
    }
    std::string_view head(buf.data(), end);
    bool location = false;
    bool bad = false;
    while (!head.empty()) {
      size_t nl = head.find('\n');
      std::string_view line = head.substr(0, nl);
      head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      size_t c = line.find(':');
      if (c == std::string_view::npos) {
        bad = true;
        break;
      }
      std::string k(line.substr(0, c));
      std::string_view v = line.substr(c + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      if (base::CanonicalHeaderKey(k) == "Status") {
        // "404 Not Found" gives 404. Text without digits gives 0 and falls to the range check.
        int code = std::atoi(std::string(v.substr(0, 3)).c_str());
        if (code < 100 || code > 999) {
          bad = true;
          break;
        }
        status = code;
      } else {
        if (base::CanonicalHeaderKey(k) == "Location") location = true;
        w.Header().Add(k, std::string(v));
      }
    }
    // header_done stays false, so the program is killed and the client gets an error reply below.
    if (bad) break;
    // A redirect without a status of its own, or with 200, becomes 302; "Status: 301" is kept.
    if (location && status == 200) status = 302;
    header_done = true;
    w.WriteHeader(status);
    if (body_at < buf.size() && !w.Write(std::string_view(buf).substr(body_at))) break;
    buf.clear();
  }
  ::close(out[0]);
  // Without a header there is nothing to relay, so the group is not left to run until the time
  // limit.
  if (!header_done) ::kill(-pid, SIGKILL);
  // Waited for without reaping, so that the watchdog can never hit a
  // reused process id; reaped once the watchdog is gone.
  siginfo_t si{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  done->Close();
  watchdog.join();
  int wst = 0;
  while (::waitpid(pid, &wst, 0) < 0 && errno == EINTR) {
  }
  writer.join();
  // Once a header went out the status is fixed, so a later timeout merely cuts the body short.
  if (!header_done) {
    if (killed.load()) return httpserver::Error(w, "plugin timed out", 504);
    return httpserver::Error(w, "cgi: no header from the program", 500);
  }
}

Plugins::Plugins(std::string plugin_dir, base::Duration timeout) {
  if (plugin_dir.empty()) return;
  std::string dir = plugin_dir;
  plugins_["aria2"] = CgiHandler{dir + "/aria2.sh", "/api/plugins/aria2", dir, timeout};
}

const CgiHandler* Plugins::Find(std::string_view name) const {
  auto it = plugins_.find(name);
  return it == plugins_.end() ? nullptr : &it->second;
}

void Plugins::Register(api::App& app, httpserver::Router& router) {
  // The handler keeps this, so the Plugins object must outlive the router's use of it.
  auto h = WrapSession(app, [this](std::string_view, httpserver::ResponseWriter& w, httpserver::Request& r,
                                   const httpserver::Params& ps, api::App&) -> base::Status {
    const CgiHandler* c = Find(ps.ByName("pluginName"));
    if (!c) {
      httpserver::Error(w, "handler not found", 400);
      // An empty status is returned because the reply is already written.
      return {};
    }
    c->ServeHTTP(w, r);
    return {};
  });
  for (std::string m : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) router.Handle(m, kPluginRoute, h);
}

}  // namespace quillora::app
