// Test helpers: certificates made with the openssl command in a temporary
// folder, and child processes (the openssl command, curl, python3) whose
// every wait is bounded and that never outlive their test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/conn.h"

extern char** environ;

namespace quillora::tlsconn::testing {

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A child process with pipes to its standard input and output (standard
// error joins the output).
class Process {
 public:
  explicit Process(std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    fcntl(in_, F_SETFD, FD_CLOEXEC);
    fcntl(out_, F_SETFD, FD_CLOEXEC);
  }
  ~Process() {
    Kill();
    CloseInput();
    if (out_ >= 0) close(out_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Started() const { return pid_ > 0; }
  void Send(std::string_view s) {
    if (in_ >= 0) (void)!write(in_, s.data(), s.size());
  }
  void CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // Reads output until `text` appears, the output ends or `limit` passes;
  // true when the text was seen.
  bool WaitFor(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      if (!ReadSome(end)) return output_.find(text) != std::string::npos;
    }
    return true;
  }
  // Waits for the exit (reading the output meanwhile); -1 when it did not
  // end within `limit` (it is then killed) or ended by a signal.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (ReadSome(end)) {
    }
    while (pid_ > 0) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() > end) {
        Kill();
        return -1;
      }
      usleep(5000);
    }
    return -1;
  }
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  const std::string& Output() const { return output_; }

 private:
  // False at the end of the output or when the time is up.
  bool ReadSome(std::chrono::steady_clock::time_point end) {
    if (out_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) {
      close(out_);
      out_ = -1;
      return false;
    }
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string output_;
};

// Runs a command to its end; its exit status (-1 on a time-out).
inline int Run(std::vector<std::string> argv, std::string* output = nullptr) {
  Process p(std::move(argv));
  if (!p.Started()) return -1;
  p.CloseInput();
  int rc = p.Wait(std::chrono::seconds(60));
  if (output) *output = p.Output();
  return rc;
}

inline bool HaveCommand(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A free loopback port (bound, then released for a child to take).
inline int FreePort() {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  if (!l) return 0;
  std::string a = (*l)->ListenAddr().address;
  (*l)->Close();
  return std::stoi(a.substr(a.rfind(':') + 1));
}

// Certificate authorities and certificates made in a temporary folder,
// removed at the end; P-256 keys, valid for a day.
class Pki {
 public:
  Pki() {
    char tmpl[] = "/tmp/qtls-XXXXXX";
    dir_ = mkdtemp(tmpl) ? tmpl : "";
  }
  ~Pki() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // A self-signed CA: <name>.pem and <name>.key.
  bool MakeCa(const std::string& name) {
    return Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", Path(name + ".key"), "-out", Path(name + ".pem"), "-days", "1", "-subj",
                "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"}) == 0;
  }
  // A certificate for common name cn issued by ca, with the DNS and IP
  // names given ("DNS:a.test,IP:127.0.0.1"): <name>.pem and <name>.key.
  bool MakeCert(const std::string& name, const std::string& ca, const std::string& cn, const std::string& san) {
    std::ofstream(Path(name + ".ext")) << "subjectAltName=" << san << "\n";
    return Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                Path(name + ".key"), "-out", Path(name + ".csr"), "-subj", "/CN=" + cn}) == 0 &&
           Run({"openssl", "x509", "-req", "-in", Path(name + ".csr"), "-CA", Path(ca + ".pem"), "-CAkey",
                Path(ca + ".key"), "-CAcreateserial", "-out", Path(name + ".pem"), "-days", "1", "-extfile",
                Path(name + ".ext")}) == 0;
  }
  std::string Pem(const std::string& name) const { return ReadText(Path(name + ".pem")); }
  std::string Key(const std::string& name) const { return ReadText(Path(name + ".key")); }

 private:
  std::string dir_;
};

}  // namespace quillora::tlsconn::testing
