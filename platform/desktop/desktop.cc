#include "platform/desktop/desktop.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

#include "lib/logger/plainlog.h"

extern char** environ;

namespace quillora::platform::desktop {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// An argument of Exec: in double quotes, with the characters the desktop
// entry rules name escaped by a backslash; a backslash itself is doubled
// twice (once for the quoting, once for the string value).
std::string QuoteExecArg(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$') {
      out += '\\';
      out += c;
    } else if (c == '\\') {
      out += "\\\\\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

base::Status WriteAtomic(const std::string& path, const std::string& text, mode_t mode) {
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return base::Fail(base::ErrnoError("create " + tmp, errno));
  bool ok = ::fchmod(fd, mode) == 0;
  for (size_t off = 0; ok && off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    else off += static_cast<size_t>(n);
  }
  int err = errno;
  ok = ok && ::fsync(fd) == 0;
  if (!ok) err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError("write " + path, err));
  }
  return base::Ok();
}

}  // namespace

base::Status OpenWindow(const std::string& url) {
  std::vector<char*> argv = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ);
  base::Status result = base::Ok();
  if (rc != 0) {
    result = base::Fail(base::ErrnoError("start xdg-open", rc));
  } else {
    // xdg-open hands the URL over and leaves; one that takes longer is left
    // to itself.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int st = 0;
    pid_t w = 0;
    while ((w = ::waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (w == pid && !(WIFEXITED(st) && WEXITSTATUS(st) == 0)) {
      result = base::Fail("xdg-open failed with status " + std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -1));
    }
  }
  if (!result) {
    std::cout << "open " << url << " in a browser" << std::endl;
    logger::PlainPrintln("window: " + result.error().Text() + "; open " + url + " in a browser");
  }
  return result;
}

void Notify(const std::string& title, const std::string& text) {
  logger::PlainPrintln("notification: " + title + ": " + text);
}

std::string AutostartDir() {
  std::string base = Env("XDG_CONFIG_HOME");
  if (base.empty()) base = Env("HOME") + "/.config";
  return base + "/autostart";
}

std::string LoginItemText(const std::string& name, const std::string& program) {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + QuoteExecArg(program) +
         " -aboot\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

base::Result<std::string> InstallLoginItem(const std::string& name, const std::string& program) {
  std::string dir = AutostartDir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail("autostart folder " + dir + ": " + ec.message());
  std::string path = dir + "/" + name + ".desktop";
  if (auto s = WriteAtomic(path, LoginItemText(name, program), 0644); !s) return base::Fail(s.error());
  return path;
}

}  // namespace quillora::platform::desktop
