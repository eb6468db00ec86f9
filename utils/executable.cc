/*
 * Finds the program's absolute path from the process's own entries under /proc. The working
 * directory and the executable link are read once, before main, and kept; Executable returns that
 * result, or falls back to the first command-line argument resolved against the directory current
 * at the call.
 */
#include "utils/executable.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "lib/base/path.h"

namespace quillora::utils {
namespace {

std::string WorkingDir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

std::string Absolute(const std::string& p, const std::string& wd) {
  if (!p.empty() && p.front() == '/') return base::CleanPath(p);
  std::string rel = p.starts_with("./") ? p.substr(2) : p;
  return base::CleanPath(wd + "/" + rel);
}

std::string FirstArg() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string arg0;
  std::getline(f, arg0, '\0');
  return arg0;
}

struct AtStart {
  // Must stay ahead of exe, whose initialiser uses it.
  std::string wd = WorkingDir();
  std::string exe = [this] {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    // readlink adds no terminator, so the string is built from the returned length.
    return Absolute(std::string(buf, static_cast<size_t>(n)), wd);
  }();
};

const AtStart& Start() {
  static const AtStart s;
  return s;
}

// Read before main so a later change of directory does not matter.
const bool kRead = (Start(), true);

}  // namespace

base::Result<std::string> Executable() {
  (void)kRead;
  const AtStart& s = Start();
  if (!s.exe.empty()) return s.exe;
  std::string wd = WorkingDir();
  if (wd.empty()) return base::Fail(base::ErrnoError("getwd", errno));
  return Absolute(FirstArg(), wd);
}

}  // namespace quillora::utils
