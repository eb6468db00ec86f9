// A WebDAV server for tests: lighttpd with mod_webdav on a free loopback
// port over a temporary folder, started and stopped by the test. "/basic/"
// asks for a Basic login, "/digest/" for a Digest one, "/open/" for none.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace quillora::objstore::testing {

class DavServer {
 public:
  // Ask this before constructing. The constructor doesn't check: without the binary the child
  // exits with 127 and the wait for the port runs its full 300 rounds of 50 ms, about 15 seconds.
  static bool Available() { return std::filesystem::exists("/usr/sbin/lighttpd"); }

  // user/password: the one login the server accepts.
  DavServer(const std::string& user, const std::string& password, const std::string& bind = "127.0.0.1") {
    // A writable array, because mkdtemp replaces the X characters in place.
    char t[] = "/tmp/davsrv-XXXXXX";
    dir_ = ::mkdtemp(t);
    for (auto d : {"basic", "digest", "open"}) std::filesystem::create_directories(Root() + "/" + d);
    std::ofstream(dir_ + "/users") << user << ":" << password << "\n";
    port_ = freePort(bind);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the server is started to read it.
    std::ofstream(dir_ + "/lighttpd.conf")
        << "server.document-root = \"" << Root() << "\"\n"
        << "server.bind = \"" << bind << "\"\nserver.port = " << port_ << "\n"
        << "server.errorlog = \"" << dir_ << "/error.log\"\n"
        << "server.modules = (\"mod_webdav\", \"mod_auth\", \"mod_authn_file\")\n"
        << "server.max-request-size = 0\n"
        << "webdav.activate = \"enable\"\nwebdav.is-readonly = \"disable\"\n"
        << "auth.backend = \"plain\"\nauth.backend.plain.userfile = \"" << dir_ << "/users\"\n"
        << "auth.require = ( \"/basic/\" => (\"method\" => \"basic\", \"realm\" => \"dav\", \"require\" => \"valid-user\"),\n"
        << "  \"/digest/\" => (\"method\" => \"digest\", \"realm\" => \"dav\", \"require\" => \"valid-user\") )\n";
    // The -D flag keeps lighttpd in the foreground, so pid_ is the server itself and the
    // destructor can signal and reap it. If exec fails, the child leaves with _exit, which skips
    // the exit handlers and stream buffers inherited from the test.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/sbin/lighttpd", "lighttpd", "-D", "-f", (dir_ + "/lighttpd.conf").c_str(), nullptr);
      ::_exit(127);
    }
    // Ready once it accepts (bounded).
    for (int i = 0; i < 300 && !accepts(bind); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~DavServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waiting reaps the child and makes sure the server is gone before its folder is removed.
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    // The error_code overload reports failure without throwing, which matters in a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  int Port() const { return port_; }
  std::string Root() const { return dir_ + "/root"; }
  // The area is a folder name without slashes: "open" gives a URL ending in "/open/".
  std::string Url(const std::string& area, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + "/" + area + "/";
  }

 private:
  static int freePort(const std::string& bind) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the kernel pick a free one; getsockname then reads it back, and
    // closing the socket releases it for the server.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, bind.c_str(), &a.sin_addr);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
  }
  // A completed TCP connect is the readiness test; no request is sent.
  bool accepts(const std::string& bind) const {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    ::inet_pton(AF_INET, bind.c_str(), &a.sin_addr);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  }
  std::string dir_;
  int port_ = 0;
  // Stays -1 when fork fails. The destructor signals only a positive pid, as kill with -1 would
  // address every process it may signal.
  pid_t pid_ = -1;
};

}  // namespace quillora::objstore::testing
