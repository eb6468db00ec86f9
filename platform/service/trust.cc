/*
 * Decides whether a path on disk can be relied on, by two tests shared by both entry points: the
 * owner is root or the effective user, and neither group nor others may write. EnsureOwnDir looks
 * at the path, then makes, keeps or moves aside what is there, and looks again when the path
 * changes in between. TrustedFile changes nothing: it resolves links, then checks the file and
 * each folder above it up to the root.
 */
#include "platform/service/trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

namespace quillora::platform::service {

namespace {

bool OwnedByUs(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

bool OthersMayWrite(mode_t mode) { return (mode & (S_IWGRP | S_IWOTH)) != 0; }

// Gives the folder just made at path its mode (the umask is not ours to
// change in a process with tasks).
base::Status FinishDir(const std::string& path, mode_t mode) {
  // O_NOFOLLOW and O_DIRECTORY make this fail if a link or a file took the new folder's place. The
  // checks and fchmod below then act on the opened folder, whatever happens to its name.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  struct stat st{};
  base::Status s = base::Ok();
  if (::fstat(fd, &st) != 0) {
    s = base::Fail(base::ErrnoError("stat " + path, errno));
  } else if (!S_ISDIR(st.st_mode) || !OwnedByUs(st.st_uid)) {
    s = base::Fail(path + ": replaced while it was made");
  } else if (::fchmod(fd, mode) != 0) {
    s = base::Fail(base::ErrnoError("chmod " + path, errno));
  }
  ::close(fd);
  return s;
}

}  // namespace

base::Result<std::string> EnsureOwnDir(const std::string& path, mode_t mode) {
  std::string aside;
  // Moving something aside uses up an attempt too: the next turn finds the path missing and makes
  // the folder.
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return base::Fail(base::ErrnoError("lstat " + path, errno));
      // Made with 0700 so that no other user can enter before FinishDir has checked the folder and
      // set its final mode.
      if (::mkdir(path.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;  // raced: look again
        return base::Fail(base::ErrnoError("mkdir " + path, errno));
      }
      if (auto s = FinishDir(path, mode); !s) return base::Fail(s.error());
      return aside;
    }
    if (S_ISDIR(st.st_mode) && OwnedByUs(st.st_uid) && !OthersMayWrite(st.st_mode)) {
      if ((st.st_mode & 07777) != mode) {
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
        struct stat again{};
        // Device and inode must match the lstat result; otherwise the owner and write bits were
        // checked on another folder, so the mode is left alone and the path looked at again.
        bool same = ::fstat(fd, &again) == 0 && again.st_ino == st.st_ino && again.st_dev == st.st_dev;
        int rc = same ? ::fchmod(fd, mode) : 0;
        // Saved here because close may overwrite errno.
        int err = errno;
        ::close(fd);
        if (!same) continue;
        if (rc != 0) return base::Fail(base::ErrnoError("chmod " + path, err));
      }
      return aside;
    }
    aside = fmt::format("{}.aside-{}-{}", path, static_cast<long long>(::time(nullptr)), ::getpid());
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      return base::Fail(base::ErrnoError("rename " + path + " aside", errno));
    }
  }
  return base::Fail(path + ": keeps changing");
}

base::Status TrustedFile(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return base::Fail(base::ErrnoError("realpath " + path, errno));
  std::string p(resolved);
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return base::Fail(base::ErrnoError("lstat " + p, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(p + ": not a regular file");
  if (!OwnedByUs(st.st_uid)) return base::Fail(fmt::format("{}: owned by uid {}", p, st.st_uid));
  if (OthersMayWrite(st.st_mode)) return base::Fail(fmt::format("{}: writable by others (mode {:04o})", p, st.st_mode & 07777));
  std::string dir = p;
  while (true) {
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) break;
    // "/usr/bin/tool" gives "/usr/bin", then "/usr", then "/", where the loop ends.
    dir = slash == 0 ? "/" : dir.substr(0, slash);
    if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::ErrnoError("lstat " + dir, errno));
    if (!S_ISDIR(st.st_mode)) return base::Fail(dir + ": not a directory");
    if (!OwnedByUs(st.st_uid)) return base::Fail(fmt::format("{}: owned by uid {}", dir, st.st_uid));
    if (OthersMayWrite(st.st_mode) && (st.st_mode & S_ISVTX) == 0) {
      return base::Fail(fmt::format("{}: writable by others (mode {:04o})", dir, st.st_mode & 07777));
    }
    if (dir == "/") break;
  }
  return base::Ok();
}

}  // namespace quillora::platform::service
