/*
 * Opens a URL through a child process, logs notifications and keeps the login item's files under
 * the user's configuration folder. KeepLoginItem picks the form from the session's environment
 * variables, has the matching Install function write it, and only then removes the other form.
 * Each Install function builds its text first or on the way, creates the folders and passes the
 * text to WriteAtomic, so a reader finds either the old file or the complete new one. No state is
 * held between calls: folders and session are read from the environment each time.
 */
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
#include <system_error>
#include <thread>
#include <vector>

#include "lib/logger/plainlog.h"

// POSIX leaves this declaration to the program; OpenWindow passes it on so that the child gets the
// same environment.
extern char** environ;

namespace quillora::platform::desktop {

namespace {

// Unset and empty variables both come back as an empty string, so callers treat them alike.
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
      // A single percent sign would begin a field code in Exec: "/x/100%/Q" becomes "/x/100%%/Q".
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Writes a neighbour "<path>.tmp" and renames it over path. Being in the same folder keeps both
// names on one filesystem, which rename needs. On failure the temporary file is unlinked and
// whatever stood at path stays.
base::Status WriteAtomic(const std::string& path, const std::string& text, mode_t mode) {
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // With O_EXCL the open succeeds only if it creates the file itself, so leftover content or a
  // link under that name is not written through.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return base::Fail(base::ErrnoError("create " + tmp, errno));
  // The umask may have narrowed the mode given to open; fchmod sets it exactly.
  bool ok = ::fchmod(fd, mode) == 0;
  for (size_t off = 0; ok && off < text.size();) {
    // A write may take only part of the text, so off advances by what was accepted and the loop
    // resumes there; an interrupted call is repeated.
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    else off += static_cast<size_t>(n);
  }
  int err = errno;
  // Flushed before the rename, so that the new name does not come to stand for data still
  // unwritten after a crash.
  ok = ok && ::fsync(fd) == 0;
  if (!ok) err = errno;
  // The descriptor is closed in either case, but a close error is reported only if nothing failed
  // earlier.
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

base::Status OpenWindow(const std::string& url, std::chrono::milliseconds wait) {
  std::vector<char*> argv = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, hence rc rather than errno in the message below.
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ);
  base::Status result = base::Ok();
  if (rc != 0) {
    result = base::Fail(base::ErrnoError("start xdg-open", rc));
  } else {
    // xdg-open hands the URL over and leaves; one that takes longer is left
    // to itself and reaped by a waiter of its own when it ends.
    auto end = std::chrono::steady_clock::now() + wait;
    int st = 0;
    pid_t w = 0;
    // WNOHANG gives 0 while the child runs. The status is checked before the clock, so even a zero
    // wait polls once.
    while ((w = ::waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (w == 0) {
      try {
        std::thread([pid] {
          int status = 0;
          while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
          }
        }).detach();
      } catch (const std::system_error&) {
        // No thread to spare: it stays a zombie until the program ends.
      }
    } else if (w == pid && !(WIFEXITED(st) && WEXITSTATUS(st) == 0)) {
      // A child ended by a signal has no exit status and is reported as -1.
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

bool HasDesktopSession() {
  for (const char* v : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION"}) {
    if (!Env(v).empty()) return true;
  }
  return false;
}

std::string SystemdUserDir() {
  std::string base = Env("XDG_CONFIG_HOME");
  if (base.empty()) base = Env("HOME") + "/.config";
  return base + "/systemd/user";
}

base::Result<std::string> LoginUnitText(const std::string& name, const std::string& program) {
  if (program.empty() || program.front() != '/') return base::Fail("login unit: program path is not absolute: " + program);
  // Inside double quotes: backslash escapes as in C, "$" and "%" doubled
  // (no variable or specifier is meant).
  std::string exec = "\"";
  for (char c : program) {
    // The cast keeps UTF-8 bytes from 0x80 up from comparing as negative where char is signed,
    // which would refuse them as control characters. A newline has to be refused because it would
    // end the ExecStart line.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return base::Fail("login unit: control character in the program path");
    }
    if (c == '"' || c == '\\') exec += '\\';
    // Adds the first of two copies, the next line the second: "/x/$HOME/%h" becomes
    // "/x/$$HOME/%%h".
    if (c == '$' || c == '%') exec += c;
    exec += c;
  }
  exec += "\"";
  return "[Unit]\nDescription=" + name + "\n\n[Service]\nType=simple\nExecStart=" + exec +
         " -aboot\n\n[Install]\nWantedBy=default.target\n";
}

base::Result<std::string> InstallLoginUnit(const std::string& name, const std::string& program) {
  // Built before anything touches the disk, so a refused path leaves folders, unit and link as
  // they were.
  auto text = LoginUnitText(name, program);
  if (!text) return base::Fail(text.error());
  const std::string dir = SystemdUserDir();
  const std::string wants = dir + "/default.target.wants";
  std::error_code ec;
  std::filesystem::create_directories(wants, ec);
  if (ec) return base::Fail("systemd user folder " + wants + ": " + ec.message());
  const std::string unit = dir + "/" + name + ".service";
  if (auto s = WriteAtomic(unit, *text, 0644); !s) return base::Fail(s.error());
  // Enabled as the service manager does it: a link in the target's wants
  // folder, left alone when it already leads to the unit.
  const std::string link = wants + "/" + name + ".service";
  auto target = std::filesystem::read_symlink(link, ec);
  // A missing link or a plain file in its place sets ec; a link elsewhere differs in target. The
  // comparison is textual, so a relative link to the same unit is also replaced.
  if (ec || target != unit) {
    const std::string tmp = link + ".tmp";
    ::unlink(tmp.c_str());
    // symlink fails on an existing name, so the link is made aside and renamed over the old one,
    // leaving no moment without an entry.
    if (::symlink(unit.c_str(), tmp.c_str()) != 0) return base::Fail(base::ErrnoError("link " + tmp, errno));
    if (::rename(tmp.c_str(), link.c_str()) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      return base::Fail(base::ErrnoError("link " + link, err));
    }
  }
  return unit;
}

base::Result<std::string> KeepLoginItem(const std::string& name, const std::string& program) {
  std::error_code ec;
  if (HasDesktopSession()) {
    auto p = InstallLoginItem(name, program);
    if (!p) return p;
    const std::string dir = SystemdUserDir();
    // Reached only once the new form is written, so a failed install keeps the old one. Removal is
    // best effort: ec is not looked at, and a file that is absent is no error.
    std::filesystem::remove(dir + "/default.target.wants/" + name + ".service", ec);
    std::filesystem::remove(dir + "/" + name + ".service", ec);
    return p;
  }
  auto p = InstallLoginUnit(name, program);
  if (!p) return p;
  std::filesystem::remove(AutostartDir() + "/" + name + ".desktop", ec);
  return p;
}

}  // namespace quillora::platform::desktop
