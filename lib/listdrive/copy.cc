#include "lib/listdrive/copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

namespace quillora::listdrive {

namespace {

using base::ErrnoError;
using base::Fail;
using base::Ok;
using base::Status;

Status copyAny(const std::string& src, const std::string& dst);

Status copyFile(const std::string& src, const std::string& dst, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> buf(st.st_size > 0 ? st.st_size + 1 : 4096);
    ssize_t n = ::readlink(src.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(ErrnoError("readlink " + src, errno));
    if (::symlink(std::string(buf.data(), n).c_str(), dst.c_str()) != 0) {
      return Fail(ErrnoError("symlink " + dst, errno));
    }
    return Ok();
  }
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(ErrnoError("open " + src, errno));
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return Fail(ErrnoError("open " + dst, e));
  }
  Status result = Ok();
  std::vector<char> buf(256 * 1024);
  while (true) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Fail(ErrnoError("read " + src, errno));
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        result = Fail(ErrnoError("write " + dst, errno));
        break;
      }
      off += w;
    }
    if (!result) break;
  }
  ::close(in);
  if (::close(out) != 0 && result) result = Fail(ErrnoError("close " + dst, errno));
  return result;
}

Status copyDir(const std::string& src, const std::string& dst, const struct stat& st) {
  if (auto s = MkdirAll(dst, st.st_mode & 07777); !s) return s;
  DIR* d = ::opendir(src.c_str());
  if (d == nullptr) return Fail(ErrnoError("open " + src, errno));
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return Fail(ErrnoError("readdirent " + src, e));
  for (const auto& n : names) {
    if (auto s = copyAny(src + "/" + n, dst + "/" + n); !s) return s;
  }
  return Ok();
}

Status copyAny(const std::string& src, const std::string& dst) {
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) return Fail(ErrnoError("lstat " + src, errno));
  if (S_ISDIR(st.st_mode)) return copyDir(src, dst, st);
  return copyFile(src, dst, st);
}

}  // namespace

Status MkdirAll(const std::string& p, unsigned mode) {
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(ErrnoError("mkdir " + p, ENOTDIR));
  }
  auto slash = p.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MkdirAll(p.substr(0, slash), mode); !s) return s;
  }
  if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return Fail(ErrnoError("mkdir " + p, errno));
  return Ok();
}

Status CopyAny(const std::string& source, const std::string& target) {
  if (source == target) return Fail("cannot copy the file to itself");
  return copyAny(source, target);
}

Status OsRename(const std::string& oldPath, const std::string& newPath) {
  if (::rename(oldPath.c_str(), newPath.c_str()) == 0) return Ok();
  int e = errno;
  if (e != EXDEV) return Fail(ErrnoError("rename " + oldPath + " " + newPath, e));
  if (auto s = CopyAny(oldPath, newPath); !s) return s;
  std::error_code ec;
  std::filesystem::remove_all(oldPath, ec);
  return Ok();
}

}  // namespace quillora::listdrive
