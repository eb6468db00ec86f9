// The fake cloud's client: the throwaway identity, the program's start and
// stop, and the control API.
#include "tests/fakecloud/client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/api/settings.h"
#include "lib/base/base64.h"
#include "lib/base/conn.h"
#include "lib/httpserver/wire.h"

#ifndef FAKECLOUD_PROGRAM
// Without a build-supplied path this is a bare name, which execvp looks up in PATH.
#define FAKECLOUD_PROGRAM "fakecloud"
#endif

namespace quillora::tests::fakecloud {
namespace {

// Reads the whole file byte for byte. A file that can't be opened gives an empty string, not an
// error, so callers can't tell it from an empty file.
std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs argv to its end (at most a minute); its exit status, output in out.
int Run(const std::vector<std::string>& argv, std::string* out) {
  // The child writes into p[1] and the parent reads p[0]. Both are close-on-exec; the copies dup2
  // makes are not, so the executed program keeps only descriptors 0 to 2 of these.
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> args;
  // The pointers lead into argv's own strings, so argv must stay unchanged until the exec. The
  // const_cast only fits execvp's signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Standard input reads as empty, so a command that prompts gets end of file instead of waiting
  // on the test's terminal.
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Both output streams share the pipe, so error messages land in out together with normal
    // output.
    dup2(p[1], 1);
    dup2(p[1], 2);
    dup2(null, 0);
    execvp(args[0], args.data());
    // 127 is the shell's convention for a command that could not be run. _exit skips the exit
    // handlers and stream buffers copied from the parent.
    _exit(127);
  }
  // The parent's copy of the write end has to go, or read would never report end of file after the
  // child exits.
  close(p[1]);
  if (null >= 0) close(null);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buf[4096];
  // Drains the pipe even when out is null, since a child facing a full pipe would block. Each poll
  // waits only for what is left of the minute.
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pf{p[0], POLLIN, 0};
    if (poll(&pf, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    if (out) out->append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  // The output ended; the exit follows at once, within what is left.
  int status = 0;
  // Also reached when the minute ran out above; the child is then killed at the first check and
  // reaped, so no zombie stays behind.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(1000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// args must not be empty: its first element, the subcommand, names the failing step in the error.
// What openssl printed is attached as well.
base::Status Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  if (Run(argv, &out) != 0) return base::Fail("openssl " + args[0] + " failed: " + out);
  return base::Ok();
}

}  // namespace

// Makes the CA first, because it signs the server and client certificates; the discovery
// certificate stands apart from it. The first openssl failure ends the work, leaving the files
// made so far in dir.
base::Result<Identity> MakeIdentity(const std::string& dir, const std::string& tunnel_host) {
  std::string host = tunnel_host.empty() ? app::api::GetCloudSettings().tunnel_host : tunnel_host;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  Identity id;
  id.dir = dir;
  auto p = [&](const char* n) { return id.Path(n); };
  // The domain of the wildcard names: the tunnel host without its first
  // label.
  std::string domain = host.find('.') == std::string::npos ? host : host.substr(host.find('.') + 1);
  // The temporary stream is closed at the end of the statement, so the text is on disk before
  // openssl reads it.
  std::ofstream(p("server.ext")) << "subjectAltName=DNS:" << host << ",IP:127.0.0.1\n";
  // For the host "tunnel.example.com" the domain is "example.com", and the names are
  // "*.example.com" and "*.cloud.example.com". The second is needed because a wildcard covers a
  // single label.
  std::ofstream(p("client.ext")) << "subjectAltName=DNS:*." << domain << ",DNS:*.cloud." << domain << "\n";
  if (auto s = Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("ca.key"), "-out", p("ca.pem"),
                        "-days", "3650", "-subj", "/O=Quillora Test Cloud/CN=" + domain, "-addext",
                        "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
      !s) {
    return base::Fail(s.error());
  }
  for (const char* who : {"server", "client"}) {
    std::string w = who;
    // The server's common name is the full tunnel host; the client's is the wildcard, such as
    // "*.example.com".
    std::string cn = w == "server" ? host : "*." + domain;
    // -traditional asks for the PKCS#1 form of the key instead of PKCS#8.
    if (auto s = Openssl({"genrsa", "-traditional", "-out", p((w + ".key").c_str()), "2048"}); !s) {
      return base::Fail(s.error());
    }
    if (auto s = Openssl({"req", "-new", "-key", p((w + ".key").c_str()), "-out", p((w + ".csr").c_str()), "-subj",
                          "/CN=" + cn});
        !s) {
      return base::Fail(s.error());
    }
    // The alternative names come from the .ext file here, since the signing request made above
    // carries none. -CAcreateserial makes the CA's serial file when there is none yet.
    if (auto s = Openssl({"x509", "-req", "-in", p((w + ".csr").c_str()), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                          "-CAcreateserial", "-out", p((w + ".pem").c_str()), "-days", "3650", "-sha256",
                          "-extfile", p((w + ".ext").c_str())});
        !s) {
      return base::Fail(s.error());
    }
  }
  id.ca_pem = ReadText(p("ca.pem"));
  id.server_cert = ReadText(p("server.pem"));
  id.server_key = ReadText(p("server.key"));
  id.client_cert = ReadText(p("client.pem"));
  id.client_key = ReadText(p("client.key"));
  // The global discovery server's own certificate, self-signed: clients
  // pin it by its SHA-256 (its device ID).
  if (auto s = Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                        p("gdisc.key"), "-out", p("gdisc.pem"), "-days", "3650", "-subj", "/CN=gdisc", "-addext",
                        "subjectAltName=IP:127.0.0.1,DNS:localhost"});
      !s) {
    return base::Fail(s.error());
  }
  // Only the certificate is loaded; its key stays in the folder as gdisc.key.
  id.gdisc_cert = ReadText(p("gdisc.pem"));
  return id;
}

// The two parts are joined as they are, so the lookup_path setting has to begin with a slash.
std::string Addresses::LookupUrl() const { return ApiUrl() + app::api::GetCloudSettings().lookup_path; }

// The object exists before anything can fail, so each early return destroys it and its destructor
// runs Stop, which ends a started program and removes a temporary folder.
base::Result<std::unique_ptr<FakeCloud>> FakeCloud::Start(StartOptions o) {
  std::unique_ptr<FakeCloud> fc(new FakeCloud());
  if (o.dir.empty()) {
    // mkdtemp replaces the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/fakecloud-XXXXXX";
    if (!mkdtemp(tmpl)) return base::Fail("fakecloud: no temporary folder");
    o.dir = tmpl;
    // Set only for a folder made here; Stop leaves a folder the caller named alone.
    fc->own_dir_ = true;
  }
  fc->dir_ = o.dir;
  // An empty dir marks a missing identity. MakeIdentity creates o.dir on the way to its subfolder;
  // with a ready identity, a folder named by the caller must already exist.
  if (o.identity.dir.empty()) {
    auto id = MakeIdentity(o.dir + "/identity");
    if (!id) return base::Fail(id.error());
    o.identity = *id;
  }
  fc->identity_ = o.identity;
  fc->log_path_ = o.dir + "/fakecloud.log";

  // The control API on a socket file: reachable whatever network namespace
  // the program runs in (a later -control in args replaces it).
  std::vector<std::string> argv = o.prefix;
  // Follows the prefix, so with one set the command to execute is the wrapper and the program is
  // its argument.
  argv.insert(argv.end(), {o.program.empty() ? FAKECLOUD_PROGRAM : o.program, "-identity", o.identity.dir,
                           "-control", "unix:" + o.dir + "/control.sock", "-watch-stdin", "-parent",
                           std::to_string(getpid())});
  if (!o.seed.is_null()) {
    std::string seed = o.dir + "/seed.json";
    std::ofstream(seed) << o.seed.dump();
    argv.insert(argv.end(), {"-seed", seed});
  }
  if (o.stun_plain) argv.push_back("-stun-plain");
  argv.insert(argv.end(), o.args.begin(), o.args.end());

  // The program reads in[0] and writes out[1]. Close-on-exec matters for in[1]: another child that
  // inherited it would hold the program's standard input open after the test is gone.
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return base::Fail("fakecloud: pipe");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return base::Fail("fakecloud: pipe");
  }
  // Appends, so a reused folder keeps the log of earlier runs. If the open fails, the program
  // writes to the test's own standard error.
  int log = open(fc->log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_t parent = getpid();
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Killed when the starting thread ends; the program checks that the
    // parent did not die before this was armed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (log >= 0) dup2(log, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  // With the parent's copy of out[1] closed, a program that dies early shows up as end of file at
  // once, not after the full ready_timeout.
  close(in[0]);
  close(out[1]);
  if (log >= 0) close(log);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    return base::Fail("fakecloud: fork failed");
  }
  // From here on Stop can end the program, also on the failure path below.
  fc->pid_ = pid;
  fc->stdin_fd_ = in[1];

  // Ready once it wrote its addresses.
  std::string line;
  auto end = std::chrono::steady_clock::now() + o.ready_timeout;
  // Output may come in pieces, so it is collected up to the first newline; a timeout or end of
  // file leaves the line incomplete.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd pf{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&pf, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  // Just the first line matters. With the read end closed, later writes to standard output meet a
  // broken pipe.
  close(out[0]);
  // Parses without exceptions: bad text gives a discarded value. The newline is checked too, so a
  // cut-off line is refused even if it happens to parse.
  json a = json::parse(line.substr(0, line.find('\n')), nullptr, false);
  if (line.find('\n') == std::string::npos || a.is_discarded() || !a.is_object()) {
    // The log is read before Stop, which may delete the folder holding it. The time is also taken
    // first, so it leaves out Stop's wait; end minus ready_timeout is the moment waiting began.
    std::string log_text = fc->Log();
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - (end - o.ready_timeout));
    int code = fc->Stop();
    return base::Fail("fakecloud did not start (" + std::string(line.empty() ? "nothing written" : "no address line") +
                      " after " + std::to_string(waited.count()) + " ms, exit code " + std::to_string(code) +
                      "): " + log_text);
  }
  // A key that is absent or not a string gives an empty address, as for a service that was not
  // started.
  auto s = [&](const char* k) { return a.contains(k) && a[k].is_string() ? a[k].get<std::string>() : ""; };
  auto& ad = fc->addrs_;
  ad.api = s("api");
  ad.control = s("control");
  ad.peer = s("peer");
  ad.users = s("users");
  ad.disc = s("disc");
  ad.ipv6_echo = s("ipv6Echo");
  ad.gdisc = s("gdisc");
  ad.gdisc_plain = s("gdiscPlain");
  if (a.contains("relays")) ad.relays = a["relays"].get<std::vector<std::string>>();
  // When "stun" is present it must hold the arrays "ips" and "ports"; the conversions throw on
  // another shape.
  if (a.contains("stun")) {
    ad.stun = a["stun"].value("primary", "");
    ad.stun_ips = a["stun"]["ips"].get<std::vector<std::string>>();
    ad.stun_ports = a["stun"]["ports"].get<std::vector<int>>();
  }
  return fc;
}

FakeCloud::~FakeCloud() { Stop(); }

// Each part checks its own state and resets it, so a second call, or the destructor after an
// explicit Stop, does nothing more and returns -2.
int FakeCloud::Stop() {
  int code = -2;
  if (pid_ > 0) {
    // SIGTERM first: closing standard input would end it as well.
    kill(pid_, SIGTERM);
    int status = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      usleep(2000);
    }
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Once reaped, the process id may be given to another process, so it must not be signalled
    // again.
    pid_ = 0;
  }
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (own_dir_ && !dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    own_dir_ = false;
  }
  return code;
}

// Empty after Stop has removed a temporary folder, so read the log before stopping.
std::string FakeCloud::Log() const { return ReadText(log_path_); }

// Opens a new connection for each call. Transport errors, a status other than 200 and an answer
// that isn't JSON all come back as failures naming the path.
base::Result<json> FakeCloud::Call(const std::string& method, const std::string& path, const json& body) {
  const std::string& ca = addrs_.control;
  // "unix:/tmp/x/control.sock" dials the socket file "/tmp/x/control.sock", the 5 being the length
  // of "unix:"; anything else is taken as a TCP address.
  auto c = ca.rfind("unix:", 0) == 0 ? base::Dial("unix", ca.substr(5), std::chrono::seconds(5))
                                     : base::Dial("tcp", ca, std::chrono::seconds(5));
  if (!c) return base::Fail(base::Wrap("fakecloud control " + path, c.error()));
  // The slowest call waits 10 s for a device.
  (void)(*c)->SetDeadline(base::RealClock().Now() + std::chrono::seconds(30));
  httpserver::Request req;
  req.method = method;
  req.target = path;
  req.host = "fakecloud";
  req.header.Set("Connection", "close");
  // A null body sends no bytes and no content type, while an empty object sends the two bytes
  // "{}".
  std::string b = body.is_null() ? "" : body.dump();
  if (!body.is_null()) req.header.Set("Content-Type", "application/json");
  req.content_length = static_cast<int64_t>(b.size());
  req.body = httpserver::BodyFromString(b);
  auto fail = [&](const base::Error& e) { return base::Fail(base::Wrap("fakecloud control " + path, e)); };
  if (auto s = httpserver::WriteRequest(**c, req); !s) return fail(s.error());
  auto resp = httpserver::ReadResponse(*c, method);
  if (!resp) return fail(resp.error());
  // The limit is 256 times 2^20, or 268435456 bytes.
  auto text = base::ReadAll(*resp->body, 256 << 20);
  (void)(*c)->Close();
  if (!text) return fail(text.error());
  // Parsed before the status check so that an error answer can supply its "error" text; if it is
  // not a JSON object, the raw text is used.
  json j = json::parse(*text, nullptr, false);
  if (resp->status != 200) {
    std::string why = !j.is_discarded() && j.is_object() ? j.value("error", *text) : *text;
    return base::Fail("fakecloud control " + path + ": " + why);
  }
  if (j.is_discarded()) return base::Fail("fakecloud control " + path + ": not JSON: " + *text);
  return j;
}

base::Status FakeCloud::Seed(const json& seed) {
  auto r = Call("POST", "/seed", seed);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<json> FakeCloud::State() { return Call("GET", "/state"); }

base::Status FakeCloud::Settings(const json& settings) {
  auto r = Call("POST", "/settings", settings);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status FakeCloud::Script(const std::string& service, const std::string& path, const json& answer) {
  auto r = Call("POST", "/script", {{"service", service}, {"path", path}, {"answer", answer}});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// kind goes into the query unescaped, so it must be free of characters special in URLs.
base::Result<json> FakeCloud::Records(const std::string& kind) {
  return Call("GET", kind.empty() ? "/records" : "/records?kind=" + kind);
}

// Asks for the full list again every 20 ms, so a record from before the call matches too; use
// ClearRecords first to wait for a new one. An empty pred accepts the first record.
base::Result<json> FakeCloud::WaitRecord(const std::string& kind, std::function<bool(const json&)> pred,
                                         base::Duration limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto rs = Records(kind);
    if (!rs) return base::Fail(rs.error());
    for (const auto& r : *rs) {
      if (!pred || pred(r)) return r;
    }
    // Checked after the scan, so even a limit of zero looks once.
    if (std::chrono::steady_clock::now() > end) {
      return base::Fail("fakecloud: no \"" + kind + "\" record came; records: " + rs->dump());
    }
    usleep(20000);
  }
}

base::Status FakeCloud::ClearRecords() {
  auto r = Call("POST", "/records/clear", json::object());
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<std::string> FakeCloud::ControlStream(const ControlStreamRequest& req) {
  // The body travels as Base64 because JSON strings must be valid UTF-8 and it may be any bytes;
  // the reply comes back the same way. A reply_wait of 1.5 s is sent as 1500. It must stay well
  // below the 30 s deadline in Call, which covers the whole exchange.
  json body = {{"deviceId", req.device_id},
               {"path", req.path},
               {"action", req.action},
               {"fromUser", req.from_user},
               {"extra", req.extra},
               {"body", base::Base64Std(req.body)},
               {"replyMs", std::chrono::duration_cast<std::chrono::milliseconds>(req.reply_wait).count()}};
  auto r = Call("POST", "/control/stream", body);
  if (!r) return base::Fail(r.error());
  return base::DecodeBase64Std(r->value("reply", ""));
}

base::Result<UserSessionInfo> FakeCloud::OpenUserSession(const std::string& device_id, const std::string& user,
                                                         const std::string& url, int idle) {
  // The program is given 10 s to get the session up, which fits within Call's 30 s deadline.
  auto r = Call("POST", "/control/usersession",
                {{"deviceId", device_id}, {"user", user}, {"url", url}, {"idle", idle}, {"waitMs", 10000}});
  if (!r) return base::Fail(r.error());
  // Both fields are required: get throws if one is missing or of the wrong type.
  return UserSessionInfo{(*r)["id"].get<uint32_t>(), (*r)["port"].get<std::string>()};
}

base::Result<UploadInfo> FakeCloud::UploadSignal(const std::string& device_id, const std::string& from_user,
                                                 int relay) {
  auto r = Call("POST", "/control/uploadsignal", {{"deviceId", device_id}, {"fromUser", from_user}, {"relay", relay}});
  if (!r) return base::Fail(r.error());
  return UploadInfo{(*r)["connId"].get<std::string>(), (*r)["port"].get<std::string>()};
}

base::Result<bool> FakeCloud::DropSession(const std::string& device_id) {
  auto r = Call("POST", "/control/drop", {{"deviceId", device_id}});
  if (!r) return base::Fail(r.error());
  // An answer without "dropped" counts as false.
  return r->value("dropped", false);
}

base::Result<std::vector<std::string>> FakeCloud::Online() {
  auto r = Call("GET", "/online");
  if (!r) return base::Fail(r.error());
  return r->get<std::vector<std::string>>();
}

// Puts a four-byte little-endian length before the record; the length doesn't count those four
// bytes. A 300-byte record (0x12C) starts with 2C 01 00 00.
std::string FakeCloud::Frame(const sdkbase::protowire::Record& r) {
  std::string b = r.Marshal();
  std::string out(4, '\0');
  uint32_t n = static_cast<uint32_t>(b.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(n >> (8 * i));
  return out + b;
}

}  // namespace quillora::tests::fakecloud
