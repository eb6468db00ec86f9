/*
 * Turns a HEIF file into pixels of the wanted size by way of a JPEG: the decoded planes are
 * encoded, the result is decoded again, and that picture is filled to width by height. The JPEG
 * passes through a chain of writers, where newWriterExif first sends its own start marker and EXIF
 * segment to the target and then returns a writerSkipper that swallows the encoder's marker.
 * Depending on the input's size, the target is a string or a temporary file that is mapped to read
 * it back.
 */
#include "pictorn/converter.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pictorn/ormvale/heif/heif.h"
#include "pictorn/ormvale/ormvale.h"

namespace pictorn {

using quillora::base::ErrnoError;
using quillora::base::Error;
using quillora::base::Fail;

// write may take fewer bytes than asked, so the loop resumes at the first byte not yet taken; a
// call interrupted by a signal is repeated.
Result<size_t> FdWriter::Write(std::string_view p) {
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

// Dropped bytes count as written, so the caller sees its full length. With 2 to skip, "a" returns
// 1 and leaves 1 to skip; "bcd" then passes "cd" on and returns 2 + 1 = 3.
Result<size_t> writerSkipper::Write(std::string_view p) {
  if (bytesToSkip_ <= 0) return w_->Write(p);
  if (static_cast<int64_t>(p.size()) <= bytesToSkip_) {
    bytesToSkip_ -= static_cast<int64_t>(p.size());
    return p.size();
  }
  size_t skip = static_cast<size_t>(bytesToSkip_);
  bytesToSkip_ = 0;
  auto r = w_->Write(p.substr(skip));
  if (!r) return r;
  return *r + skip;
}

Result<std::unique_ptr<Writer>> newWriterExif(Writer* target, std::string_view exif) {
  std::string head = "\xFF\xD8";
  // An APP1 length has 16 bits; a larger block is left out (the final
  // picture never carries it anyway).
  if (!exif.empty() && exif.size() <= 65533) {
    // The length field counts its own two bytes, high byte first: 300 bytes of EXIF give 302,
    // stored as 01 2E. The limit of 65533 gives 65535, the largest value that fits.
    size_t n = exif.size() + 2;
    head += "\xFF\xE1";
    head += static_cast<char>(n >> 8);
    head += static_cast<char>(n & 0xff);
    head.append(exif);
  }
  auto r = target->Write(head);
  if (!r) return Fail(r.error());
  return std::unique_ptr<Writer>(new writerSkipper(target, 2));
}

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd(fd) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

// The intermediate JPEG of a large input: removed on every way out.
class TempFile {
 public:
  ~TempFile() {
    // fd_ stays -1 until open succeeds, so a failed Create leaves nothing to close or unlink.
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
    }
  }
  quillora::base::Status Create(const std::string& dir) {
    unsigned char rnd[16];
    size_t got = 0;
    while (got < sizeof rnd) {
      ssize_t n = ::getrandom(rnd + got, sizeof rnd - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("getrandom", errno));
      }
      got += static_cast<size_t>(n);
    }
    std::string hex;
    for (unsigned char c : rnd) hex += fmt::format("{:02x}", c);
    path_ = fmt::format("{}/heif-{}.jpg", dir.empty() ? "/tmp" : dir, hex);
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
    if (fd_ < 0) return Fail(ErrnoError("open " + path_, errno));
    return {};
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// The whole of a file, mapped for reading.
class Mapping {
 public:
  ~Mapping() {
    if (p_ != nullptr) ::munmap(p_, n_);
  }
  quillora::base::Status Map(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat", errno));
    n_ = static_cast<size_t>(st.st_size);
    // mmap rejects a length of zero, so an empty file keeps p_ null and data() gives an empty
    // view.
    if (n_ == 0) return {};
    void* p = ::mmap(nullptr, n_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return Fail(ErrnoError("mmap", errno));
    p_ = p;
    return {};
  }
  std::string_view data() const { return {static_cast<const char*>(p_), p_ ? n_ : 0}; }

 private:
  void* p_ = nullptr;
  size_t n_ = 0;
};

}  // namespace

Result<image::RGBA> ImageFromHeif(const std::string& path, int64_t width, int64_t height,
                                  const ConvertOptions& opts) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return Fail(ErrnoError("open " + path, errno));
  struct stat st;
  if (::fstat(in.fd, &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  int64_t size = st.st_size;
  ormvale::heif::FileReaderAt ra(in.fd, size);

  // EXIF is optional: any failure leaves it out.
  std::string exif;
  if (auto e = ormvale::ExtractExif(ra)) exif = std::move(*e);

  auto pic = ormvale::DecodeAndScale(ra, 1);
  if (!pic) return Fail(pic.error());

  // The input's size decides, not the JPEG's, and exactly 6 MiB still counts as small. A zero or
  // negative width or height also keeps the JPEG in memory.
  bool inMemory = size <= kInMemoryLimit || width <= 0 || height <= 0;
  TempFile tmp;
  StringWriter mem;
  std::unique_ptr<FdWriter> fileWriter;
  Writer* target = &mem;
  if (!inMemory) {
    if (auto s = tmp.Create(opts.tmpdir); !s) return Fail(s.error());
    // FdWriter only borrows the descriptor; tmp, declared earlier, outlives it and closes it.
    fileWriter = std::make_unique<FdWriter>(tmp.fd());
    target = fileWriter.get();
  }
  auto w = newWriterExif(target, exif);
  if (!w) return Fail(w.error());
  {
    auto jpeg = image::EncodeJPEG(*pic);
    if (!jpeg) return Fail(jpeg.error());
    *pic = image::YCbCr();  // the planes are not needed any more
    auto r = (*w)->Write(*jpeg);
    if (!r) return Fail(r.error());
  }

  Result<image::RGBA> decoded = Fail(std::string("unreachable"));
  if (inMemory) {
    decoded = image::DecodeJPEG(mem.buf);
    mem.buf = std::string();
  } else {
    if (::lseek(tmp.fd(), 0, SEEK_SET) < 0) return Fail(ErrnoError("seek", errno));
    Mapping m;
    if (auto s = m.Map(tmp.fd()); !s) return Fail(s.error());
    decoded = image::DecodeJPEG(m.data());
  }
  if (!decoded) return Fail(decoded.error());
  // A single zero is enough to keep the decoded size: 50 by 0 is returned unscaled. Negative sizes
  // do go on to Fill.
  if (width != 0 && height != 0) return image::Fill(*decoded, width, height);
  return decoded;
}

}  // namespace pictorn
