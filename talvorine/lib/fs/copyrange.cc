/*
 * Copies a byte range between two files by a method picked from a table of functions. CopyRange
 * looks the method up and calls it; the "all" entry goes back through CopyRange for one method
 * after another until one succeeds. The kernel-backed methods here need raw descriptors and report
 * "unsupported" without them, while the standard one uses ReadAt and WriteAt. Registration locks
 * the table but copying reads it unlocked, so registration must not overlap with copies.
 */
#include "talvorine/lib/fs/copyrange.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <vector>

#include "talvorine/lib/sync/sync.h"

namespace talvorine::fs {

std::string CopyRangeMethodString(CopyRangeMethod m) {
  switch (m) {
    case CopyRangeMethodStandard: return "standard";
    case CopyRangeMethodIoctl: return "ioctl";
    case CopyRangeMethodCopyFileRange: return "copy_file_range";
    case CopyRangeMethodSendFile: return "sendfile";
    case CopyRangeMethodDuplicateExtents: return "duplicate_extents";
    case CopyRangeMethodAllWithFallback: return "all";
  }
  return "unknown";
}

// Never fails: "standard" and any unknown text both give the standard method.
CopyRangeMethod ParseCopyRangeMethod(std::string_view s) {
  if (s == "all") return CopyRangeMethodAllWithFallback;
  if (s == "ioctl") return CopyRangeMethodIoctl;
  if (s == "sendfile") return CopyRangeMethodSendFile;
  if (s == "copy_file_range") return CopyRangeMethodCopyFileRange;
  if (s == "duplicate_extents") return CopyRangeMethodDuplicateExtents;
  return CopyRangeMethodStandard;
}

namespace {

base::Error Unsupported() { return base::ErrnoError("copy range", ENOTSUP); }

base::Status CopyStandard(File& src, File& dst, int64_t so, int64_t dof, int64_t size) {
  // Sized to the smaller of the range and the buffer limit, so a short copy does not allocate a
  // full buffer.
  std::vector<char> buf(size_t(std::min<int64_t>(size, kCopyRangeBuffer)));
  while (size > 0) {
    size_t n = size_t(std::min<int64_t>(size, kCopyRangeBuffer));
    auto r = src.ReadAt(std::span<char>(buf.data(), n), so);
    if (!r) {
      // The source ended before the whole range was read, which is an error here and not a normal
      // end.
      if (r.error().Is(base::ErrEOF())) return base::Fail(base::ErrUnexpectedEOF());
      return base::Fail(r.error());
    }
    if (auto w = dst.WriteAt(std::string_view(buf.data(), *r), dof); !w) return base::Fail(w.error());
    // Advances by what was read, so short reads are fine: with 10 bytes to go, a read of 4 moves
    // both offsets by 4 and leaves 6.
    so += int64_t(*r);
    dof += int64_t(*r);
    size -= int64_t(*r);
  }
  return base::Ok();
}

// A negative descriptor on either side means the kernel calls cannot be used for this pair.
bool Fds(File& src, File& dst, int& s, int& d) {
  s = src.Fd();
  d = dst.Fd();
  return s >= 0 && d >= 0;
}

// The destination grows to the end of the copied range, as with a write.
base::Status CopyFileRange(File& src, File& dst, int64_t so, int64_t dof, int64_t size) {
  int s, d;
  if (!Fds(src, dst, s, d)) return base::Fail(Unsupported());
  loff_t in = so, out = dof;
  while (size > 0) {
    // Given pointers to offsets, the kernel advances in and out and leaves both files' own
    // positions alone.
    ssize_t n = ::copy_file_range(s, &in, d, &out, size_t(size), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("copy_file_range", errno));
    }
    if (n == 0) return base::Fail(base::ErrUnexpectedEOF());
    size -= n;
  }
  return base::Ok();
}

base::Status SendFile(File& src, File& dst, int64_t so, int64_t dof, int64_t size) {
  int s, d;
  if (!Fds(src, dst, s, d)) return base::Fail(Unsupported());
  // sendfile writes at the destination's position: move it there and back.
  off_t saved = ::lseek(d, 0, SEEK_CUR);
  if (saved < 0) return base::Fail(base::ErrnoError("seek", errno));
  if (::lseek(d, dof, SEEK_SET) < 0) return base::Fail(base::ErrnoError("seek", errno));
  off_t in = so;
  base::Status st = base::Ok();
  while (size > 0) {
    // The source offset goes through in, so only the destination's position moves. Each call is
    // capped at 1 GiB; a 2.5 GiB range takes at least three.
    ssize_t n = ::sendfile(d, s, &in, size_t(std::min<int64_t>(size, 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Breaks out instead of returning so that the position is still put back below; errno is
      // saved before that lseek can change it.
      st = base::Fail(base::ErrnoError("sendfile", errno));
      break;
    }
    if (n == 0) {
      st = base::Fail(base::ErrUnexpectedEOF());
      break;
    }
    size -= n;
  }
  ::lseek(d, saved, SEEK_SET);
  return st;
}

base::Status CloneIoctl(File& src, File& dst, int64_t so, int64_t dof, int64_t size) {
  int s, d;
  if (!Fds(src, dst, s, d)) return base::Fail(Unsupported());
  struct stat st;
  if (::fstat(s, &st) != 0) return base::Fail(base::ErrnoError("fstat", errno));
  // Checked up front so that a range past the source's end gives the same error as in the other
  // methods.
  if (so + size > st.st_size) return base::Fail(base::ErrUnexpectedEOF());
  // FICLONE takes no range, so it serves only a copy of the entire source to offset 0.
  // FICLONERANGE generally wants block-aligned ranges; where the file system refuses one, the
  // error lets AllWithFallback move on.
  if (so == 0 && dof == 0 && size == st.st_size) {
    if (::ioctl(d, FICLONE, s) != 0) return base::Fail(base::ErrnoError("ioctl FICLONE", errno));
    return base::Ok();
  }
  file_clone_range r{};
  r.src_fd = s;
  r.src_offset = uint64_t(so);
  r.src_length = uint64_t(size);
  r.dest_offset = uint64_t(dof);
  if (::ioctl(d, FICLONERANGE, &r) != 0) return base::Fail(base::ErrnoError("ioctl FICLONERANGE", errno));
  return base::Ok();
}

struct RegistryT {
  std::unique_ptr<sync::Mutex> mu = sync::NewMutex();
  std::map<CopyRangeMethod, CopyRangeImpl> impls;  // written under mu at start, read freely after
};

// Declared early because Registry() stores it, while its body gets back to Registry() through
// CopyRange.
base::Status AllWithFallback(File& src, File& dst, int64_t so, int64_t dof, int64_t size);

RegistryT& Registry() {
  // Built at first use, so registration also works during static initialization, and never freed,
  // so it stays usable during exit. CopyRangeMethodDuplicateExtents has no entry here and is
  // unsupported until one is registered.
  static RegistryT* r = [] {
    auto* reg = new RegistryT();
    auto add = [reg](CopyRangeMethod m, CopyRangeImpl f) {
      std::lock_guard lk(*reg->mu);
      reg->impls[m] = std::move(f);
    };
    add(CopyRangeMethodAllWithFallback, AllWithFallback);
    add(CopyRangeMethodStandard, CopyStandard);
    add(CopyRangeMethodIoctl, CloneIoctl);
    add(CopyRangeMethodCopyFileRange, CopyFileRange);
    add(CopyRangeMethodSendFile, SendFile);
    return reg;
  }();
  return *r;
}

base::Status AllWithFallback(File& src, File& dst, int64_t so, int64_t dof, int64_t size) {
  base::Status last = base::Ok();
  for (auto m : {CopyRangeMethodIoctl, CopyRangeMethodCopyFileRange, CopyRangeMethodSendFile,
                 CopyRangeMethodDuplicateExtents, CopyRangeMethodStandard}) {
    // Each attempt starts over with the full range, so whatever a failed method already wrote is
    // copied again. If all fail, the caller gets the error of the standard copy, the last one
    // tried.
    last = CopyRange(m, src, dst, so, dof, size);
    if (last) return last;
  }
  return last;
}

}  // namespace

void RegisterCopyRangeImplementation(CopyRangeMethod m, CopyRangeImpl impl) {
  auto& r = Registry();
  std::lock_guard lk(*r.mu);
  FsLog().Debugln("Registering", CopyRangeMethodString(m), "copyRange method");
  // Replaces an earlier entry for the same method, including the built-in ones.
  r.impls[m] = std::move(impl);
}

base::Status CopyRange(CopyRangeMethod m, File& src, File& dst, int64_t so, int64_t dof, int64_t size) {
  auto& r = Registry();
  auto it = r.impls.find(m);
  if (it == r.impls.end()) return base::Fail(Unsupported());
  return it->second(src, dst, so, dof, size);
}

}  // namespace talvorine::fs
