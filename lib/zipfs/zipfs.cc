/*
 * Serves a zip archive as a read-only file tree over one descriptor. ToFS opens the archive and
 * ZipFS::New indexes it: ReadEnd locates the central directory, ParseRecord decodes its records,
 * and New checks them against their local headers before it fills entries_. ZipFS::Open turns a
 * name into a File with a Reader of its own or a Dir listing built from the entry names, and
 * ReadFile, Stat and ReadDir go through it. Entry data is first read in File::Read, which picks
 * one of three ways by method and size. Readers borrow the ZipFS's descriptor, so a File can be
 * read only while its ZipFS lives.
 */
#include "lib/zipfs/zipfs.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <set>

namespace quillora::zipfs {

namespace {

base::Error PathError(std::string_view op, std::string_view name, const base::Error& cause) {
  return base::Wrap(std::string(op) + " " + std::string(name), cause);
}

std::string BaseName(std::string_view name) {
  auto slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

base::Error Bad(std::string_view why) { return base::Error("zip: " + std::string(why)); }

// Put together byte by byte, so it works at any alignment and on any host byte order.
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Le64(const unsigned char* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

// Signatures as Le32 reads them; on disk they begin with the letters PK.
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
// Lengths of the records' fixed parts; names, extra fields and comments come on top.
constexpr size_t kLocalLen = 30;
constexpr size_t kCentralLen = 46;
constexpr size_t kEndLen = 22;
constexpr size_t kEnd64Len = 56;
constexpr size_t kEnd64LocatorLen = 20;
// Sizes and offsets past this are refused, so that sums of two stay in range.
constexpr uint64_t kMaxSize = uint64_t{1} << 62;

// Reads exactly n bytes at off; a short file is an unexpected end.
base::Status ReadAt(int fd, void* buf, size_t n, int64_t off) {
  // pread leaves the descriptor's own position alone, so Files sharing it do not disturb each
  // other. With n = 0 nothing is read and the result is Ok.
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = ::pread(fd, p, n, off);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::Fail(base::ErrnoError("zip: read", errno));
    if (got == 0) return base::Fail(base::Wrap("zip", base::ErrUnexpectedEOF()));
    p += got;
    n -= static_cast<size_t>(got);
    off += got;
  }
  return base::Ok();
}

// A DOS date and time, local time as zip tools write it.
int64_t DosTime(uint16_t date, uint16_t time) {
  std::tm tm{};
  // DOS years count from 1980 and tm_year from 1900, hence the 80; DOS months start at 1. A date
  // of 0x5821 gives tm_year 124, tm_mon 0 and tm_mday 1.
  tm.tm_year = ((date >> 9) & 0x7f) + 80;
  tm.tm_mon = ((date >> 5) & 0x0f) - 1;
  tm.tm_mday = date & 0x1f;
  tm.tm_hour = (time >> 11) & 0x1f;
  tm.tm_min = (time >> 5) & 0x3f;
  // Five bits cannot hold 60 seconds, so the format counts in steps of two.
  tm.tm_sec = (time & 0x1f) * 2;
  // Lets mktime work out whether daylight saving time applies.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  return t == static_cast<std::time_t>(-1) ? 0 : static_cast<int64_t>(t);
}

struct End {
  uint64_t count = 0;
  uint64_t cd_offset = 0;
  uint64_t cd_size = 0;
  uint64_t cd_limit = 0;  // where the central directory must end by
};

// Finds the end of central directory record (and its 64-bit form when the
// short one says so) in the archive's tail.
base::Result<End> ReadEnd(int fd, int64_t size) {
  if (size < static_cast<int64_t>(kEndLen)) return base::Fail(Bad("not a valid zip file"));
  // The record may be followed by a comment of up to 65535 bytes, so it cannot start earlier than
  // this tail, which is at most 65557 bytes long.
  size_t tail_len = static_cast<size_t>(std::min<int64_t>(size, kEndLen + 0xffff));
  std::vector<unsigned char> tail(tail_len);
  int64_t tail_off = size - static_cast<int64_t>(tail_len);
  if (auto s = ReadAt(fd, tail.data(), tail_len, tail_off); !s) return base::Fail(s.error());
  std::optional<size_t> at;
  // Searches backwards from the last place where a whole record fits, so the match nearest the end
  // wins. A 22-byte file has one candidate, i = 0.
  for (size_t i = tail_len - kEndLen + 1; i-- > 0;) {
    // The comment length must fit the file too, which drops chance signatures whose length runs
    // past the end.
    if (Le32(&tail[i]) == kEndSig && i + kEndLen + Le16(&tail[i + 20]) <= tail_len) {
      at = i;
      break;
    }
  }
  if (!at) return base::Fail(Bad("not a valid zip file"));
  const unsigned char* e = &tail[*at];
  End end;
  end.count = Le16(e + 10);
  end.cd_size = Le32(e + 12);
  end.cd_offset = Le32(e + 16);
  end.cd_limit = static_cast<uint64_t>(tail_off) + *at;
  // A saturated field hints at a 64-bit record, whose locator would lie directly before this one.
  // Without a locator the short values stand, as in an archive of exactly 65535 entries.
  if ((end.count == 0xffff || end.cd_size == 0xffffffff || end.cd_offset == 0xffffffff) &&
      end.cd_limit >= kEnd64LocatorLen) {
    unsigned char loc[kEnd64LocatorLen];
    uint64_t loc_off = end.cd_limit - kEnd64LocatorLen;
    if (auto s = ReadAt(fd, loc, sizeof loc, static_cast<int64_t>(loc_off)); !s) return base::Fail(s.error());
    if (Le32(loc) == kEnd64LocatorSig) {
      uint64_t rec_off = Le64(loc + 8);
      // The first test keeps the subtraction from wrapping; the second makes room for the whole
      // fixed record before the locator.
      if (rec_off > loc_off || loc_off - rec_off < kEnd64Len) return base::Fail(Bad("bad zip64 end record offset"));
      unsigned char rec[kEnd64Len];
      if (auto s = ReadAt(fd, rec, sizeof rec, static_cast<int64_t>(rec_off)); !s) return base::Fail(s.error());
      if (Le32(rec) != kEnd64Sig) return base::Fail(Bad("bad zip64 end record"));
      end.count = Le64(rec + 32);
      end.cd_size = Le64(rec + 40);
      end.cd_offset = Le64(rec + 48);
      // The directory now has to end before the 64-bit record, which lies ahead of the short one.
      end.cd_limit = rec_off;
    }
  }
  // Written without cd_offset + cd_size, which could wrap for 64-bit values; the first test must
  // come first for the subtraction to hold.
  if (end.cd_offset > end.cd_limit || end.cd_size > end.cd_limit - end.cd_offset) {
    return base::Fail(Bad("central directory out of bounds"));
  }
  // A record takes at least 46 bytes, so a directory of 92 bytes holds two at most. This also
  // bounds the memory New reserves from the count.
  if (end.count > end.cd_size / kCentralLen) return base::Fail(Bad("too many entries for the central directory"));
  return end;
}

// A central directory record's fields that locate its data.
struct Record {
  std::string name;
  uint16_t made_by = 0, flags = 0, method = 0, time = 0, date = 0;
  uint32_t crc = 0, external = 0;
  uint64_t csize = 0, usize = 0, header_offset = 0;
  std::optional<int64_t> unix_mtime;
};

// Parses the record at cd[pos]; pos moves past it.
base::Result<Record> ParseRecord(const std::vector<unsigned char>& cd, size_t& pos) {
  // pos must not be past cd.size(), or the unsigned subtraction wraps. The length test comes first
  // so that the signature is read from bytes that exist.
  if (cd.size() - pos < kCentralLen || Le32(&cd[pos]) != kCentralSig) {
    return base::Fail(Bad("bad central directory record"));
  }
  const unsigned char* p = &cd[pos];
  Record r;
  r.made_by = Le16(p + 4);
  r.flags = Le16(p + 8);
  r.method = Le16(p + 10);
  r.time = Le16(p + 12);
  r.date = Le16(p + 14);
  r.crc = Le32(p + 16);
  r.csize = Le32(p + 20);
  r.usize = Le32(p + 24);
  size_t name_len = Le16(p + 28), extra_len = Le16(p + 30), comment_len = Le16(p + 32);
  r.external = Le32(p + 38);
  r.header_offset = Le32(p + 42);
  // Has to pass before the name and extra pointers are used, and before pos moves on.
  if (cd.size() - pos - kCentralLen < name_len + extra_len + comment_len) {
    return base::Fail(Bad("central directory record runs past its end"));
  }
  r.name.assign(reinterpret_cast<const char*>(p + kCentralLen), name_len);
  if (r.name.find('\0') != std::string::npos) return base::Fail(Bad("entry name holds a NUL byte"));
  const unsigned char* x = p + kCentralLen + name_len;
  const unsigned char* x_end = x + extra_len;
  // Taken from the short values before the loop replaces them.
  bool need64 = r.usize == 0xffffffff || r.csize == 0xffffffff || r.header_offset == 0xffffffff;
  while (x_end - x >= 4) {
    uint16_t id = Le16(x), len = Le16(x + 2);
    if (static_cast<size_t>(x_end - x - 4) < len) break;  // a torn field ends the list
    const unsigned char* d = x + 4;
    if (id == 0x0001 && need64) {
      // Only the fields whose short form is saturated are present, in order.
      size_t off = 0;
      // Swaps a saturated value for the next 8 bytes and leaves the others alone. With usize and
      // header_offset saturated and csize 100, usize comes from d and header_offset from d + 8.
      auto take = [&](uint64_t& v) {
        if (v != 0xffffffff) return true;
        if (len - off < 8) return false;
        v = Le64(d + off);
        off += 8;
        return true;
      };
      if (!take(r.usize) || !take(r.csize) || !take(r.header_offset)) {
        return base::Fail(Bad("short zip64 extra field"));
      }
    } else if (id == 0x5455 && len >= 5 && (d[0] & 1) != 0) {
      // The time is a signed 32-bit number, so moments before the epoch come out negative.
      r.unix_mtime = static_cast<int32_t>(Le32(d + 1));
    }
    x = d + len;
  }
  pos += kCentralLen + name_len + extra_len + comment_len;
  return r;
}

}  // namespace

// Accepts "." for the root, or elements joined by single slashes: "a/b" passes, while "/a", "a/",
// "a//b" and "a/../b" fail.
bool ValidPath(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view elem = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Reads one entry's data from the shared descriptor at its own position.
struct File::Reader {
  // Borrowed from the ZipFS; the Reader does not close it.
  int fd = -1;
  int64_t data_offset = 0;
  int64_t csize = 0;
  int64_t usize = 0;
  uint32_t crc = 0;
  uint16_t method = 0;
  int64_t in_pos = 0;   // compressed bytes read
  int64_t out_pos = 0;  // uncompressed bytes handed out
  // CRC of the bytes handed out so far, for ReadStored and ReadStream; ReadWhole checks its buffer
  // in one go.
  uint32_t crc_run = 0;
  bool done = false;
  // Kept so that reads after a failure repeat the error instead of going on from a broken state.
  std::optional<base::Error> failed;
  // Whole-buffer inflating.
  std::unique_ptr<char[]> whole;
  bool loaded = false;
  // Streamed inflating.
  z_stream zs{};
  // Set once inflateInit2 has succeeded; the destructor must not end a stream that was not set up.
  bool z_open = false;
  std::unique_ptr<unsigned char[]> in;
  static constexpr size_t kInChunk = 64 * 1024;

  ~Reader() {
    if (z_open) inflateEnd(&zs);
  }

  base::Result<size_t> Fail(base::Error e) {
    failed = e;
    return base::Fail(std::move(e));
  }
  // Called once all usize bytes are out.
  base::Result<size_t> Finish(size_t n) {
    // A mismatch shows up only at the end: this call's bytes are replaced by the error, but
    // earlier calls have already handed theirs out.
    done = true;
    if (crc_run != crc) return Fail(Bad("checksum error"));
    return n;
  }
  base::Result<size_t> ReadStored(std::span<char> buf);
  base::Result<size_t> ReadWhole(std::span<char> buf);
  base::Result<size_t> ReadStream(std::span<char> buf);
};

namespace {

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One decompressor per thread, kept between opens.
libdeflate_decompressor* Decompressor() {
  // A decompressor must not be used by two threads at once, so each thread has its own. It is null
  // when the allocation failed, which ReadWhole checks.
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  return d.get();
}

// libdeflate_crc32 takes a null pointer as a request for the start value, so an empty range
// returns crc without the call.
uint32_t Crc(uint32_t crc, const void* p, size_t n) { return n == 0 ? crc : libdeflate_crc32(crc, p, n); }

}  // namespace

base::Result<size_t> File::Reader::ReadStored(std::span<char> buf) {
  // New has checked that a stored entry's two sizes agree, so out_pos serves as the position in
  // the archive as well. An empty entry reads nothing and goes straight to Finish.
  size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), usize - out_pos));
  if (auto s = ReadAt(fd, buf.data(), n, data_offset + out_pos); !s) return Fail(s.error());
  crc_run = Crc(crc_run, buf.data(), n);
  out_pos += static_cast<int64_t>(n);
  return out_pos == usize ? Finish(n) : n;
}

// The first call inflates the entire entry and later ones copy from the buffer. The checksum is
// compared before a single byte is handed out, unlike in the other two ways.
base::Result<size_t> File::Reader::ReadWhole(std::span<char> buf) {
  if (!loaded) {
    // csize was bounded by the archive's own length in New, and usize by kWholeInflateLimit in
    // File::Read, so neither buffer exceeds those limits.
    auto packed = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(csize));
    if (auto s = ReadAt(fd, packed.get(), static_cast<size_t>(csize), data_offset); !s) return Fail(s.error());
    whole = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(usize));
    libdeflate_decompressor* d = Decompressor();
    if (d == nullptr) return Fail(Bad("out of memory"));
    // No actual size asked for: the data must fill the recorded size exactly.
    switch (libdeflate_deflate_decompress(d, packed.get(), static_cast<size_t>(csize), whole.get(),
                                          static_cast<size_t>(usize), nullptr)) {
      case LIBDEFLATE_SUCCESS:
        break;
      case LIBDEFLATE_SHORT_OUTPUT:
      case LIBDEFLATE_INSUFFICIENT_SPACE:
        return Fail(Bad("uncompressed size differs from the recorded one"));
      default:
        return Fail(Bad("invalid deflate data"));
    }
    if (Crc(0, whole.get(), static_cast<size_t>(usize)) != crc) return Fail(Bad("checksum error"));
    loaded = true;
  }
  size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), usize - out_pos));
  std::copy_n(whole.get() + out_pos, n, buf.data());
  out_pos += static_cast<int64_t>(n);
  if (out_pos == usize) {
    done = true;
    // Frees the buffer as soon as it is drained. done must be set with it, as loaded stays true
    // and another call would copy from null.
    whole.reset();
  }
  return n;
}

// Inflates piece by piece with constant memory, for entries above kWholeInflateLimit. It goes
// round until it has bytes to return, the stream ends or something fails.
base::Result<size_t> File::Reader::ReadStream(std::span<char> buf) {
  if (!z_open) {
    // Negative window bits select raw deflate, since zip entries carry no zlib header or trailer.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return Fail(Bad("out of memory"));
    z_open = true;
    in = std::make_unique_for_overwrite<unsigned char[]>(kInChunk);
  }
  while (true) {
    // Refills only once zlib has used up the last chunk; doing so earlier would overwrite input it
    // still needs.
    if (zs.avail_in == 0 && in_pos < csize) {
      size_t n = static_cast<size_t>(std::min<int64_t>(kInChunk, csize - in_pos));
      if (auto s = ReadAt(fd, in.get(), n, data_offset + in_pos); !s) return Fail(s.error());
      in_pos += static_cast<int64_t>(n);
      zs.next_in = in.get();
      zs.avail_in = static_cast<uInt>(n);
    }
    // Once the recorded size is out, one more byte would be too many.
    unsigned char spare;
    // Capped at 2^30 to fit zlib's uInt and at the bytes still owed. With 10 owed, a 64-byte buf
    // gives room 10; with none owed, room is 0 and inflate gets the spare byte instead.
    size_t room = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(std::min<size_t>(buf.size(), 1 << 30)),
                                                        usize - out_pos));
    zs.next_out = room > 0 ? reinterpret_cast<unsigned char*>(buf.data()) : &spare;
    zs.avail_out = room > 0 ? static_cast<uInt>(room) : 1;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = (room > 0 ? room : 1) - zs.avail_out;
    if (room == 0 && got > 0) return Fail(Bad("uncompressed size differs from the recorded one"));
    crc_run = Crc(crc_run, buf.data(), got);
    out_pos += static_cast<int64_t>(got);
    // The end marker may come only after the last byte was returned. The next call then has room
    // 0, gets nothing and finishes here, so the checksum is compared on that extra read.
    if (rc == Z_STREAM_END) {
      if (out_pos != usize) return Fail(Bad("uncompressed size differs from the recorded one"));
      return Finish(got);
    }
    // Z_BUF_ERROR alone means no progress was possible and more input may help; with the input
    // used up as well, the data was cut short.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && in_pos == csize) {
      return Fail(base::Wrap("zip", base::ErrUnexpectedEOF()));
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail(Bad("invalid deflate data"));
    // Without output the loop goes on, because a result of 0 would look like the end to the
    // caller.
    if (got > 0) return got;
  }
}

// Defined here, where Reader is a complete type, as destroying r_ needs its destructor.
File::~File() = default;

// A result of 0 means the end, or an empty buf. Open lets through just methods 0 and 8, so
// whatever is not stored is deflate.
base::Result<size_t> File::Read(std::span<char> buf) {
  if (!r_) return base::Fail(base::ErrClosed());
  if (r_->failed) return base::Fail(*r_->failed);
  if (r_->done || buf.empty()) return size_t{0};
  if (r_->method == 0) return r_->ReadStored(buf);
  if (r_->usize <= kWholeInflateLimit) return r_->ReadWhole(buf);
  return r_->ReadStream(buf);
}

// A count of 0 or less takes all that is left, which may be nothing, without an error. With five
// entries and a count of 2, calls give 2, 2 and 1 entries, then ErrEOF.
base::Result<std::vector<FileInfo>> Dir::ReadDir(int count) {
  size_t left = entries_.size() - offset_;
  if (count > 0 && left == 0) return base::Fail(base::ErrEOF());
  size_t n = (count <= 0 || static_cast<size_t>(count) >= left) ? left : static_cast<size_t>(count);
  std::vector<FileInfo> out(entries_.begin() + static_cast<std::ptrdiff_t>(offset_),
                            entries_.begin() + static_cast<std::ptrdiff_t>(offset_ + n));
  offset_ += n;
  return out;
}

base::Result<size_t> Dir::Read(std::span<char>) {
  return base::Fail(base::Wrap("read " + path_, base::Error("invalid argument")));
}

ZipFS::~ZipFS() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::shared_ptr<ZipFS>> ZipFS::New(int fd, int64_t size) {
  std::shared_ptr<ZipFS> z(new ZipFS());
  // Owned from here on: an early return destroys z, which closes fd, so the caller must not close
  // it again after a failure.
  z->fd_ = fd;
  auto end = ReadEnd(fd, size);
  if (!end) return base::Fail(end.error());
  // ReadEnd has bounded cd_size by the file's length, so a made-up size cannot ask for more than
  // that.
  std::vector<unsigned char> cd(static_cast<size_t>(end->cd_size));
  if (auto s = ReadAt(fd, cd.data(), cd.size(), static_cast<int64_t>(end->cd_offset)); !s) {
    return base::Fail(s.error());
  }
  // Each entry's local header and data, which must lie before the central
  // directory and apart from every other entry's.
  struct Span {
    uint64_t from, to;
  };
  std::vector<Span> spans;
  spans.reserve(static_cast<size_t>(end->count));
  size_t pos = 0;
  for (uint64_t i = 0; i < end->count; ++i) {
    auto rec = ParseRecord(cd, pos);
    if (!rec) return base::Fail(rec.error());
    auto bad = [&](std::string_view why) { return base::Fail(Bad(rec->name + ": " + std::string(why))); };
    // Must precede the sums below, which could otherwise wrap, and the casts to int64_t.
    if (rec->csize >= kMaxSize || rec->usize >= kMaxSize || rec->header_offset >= kMaxSize) {
      return bad("size out of range");
    }
    if (rec->header_offset + kLocalLen > end->cd_offset) return bad("local header out of bounds");
    unsigned char local[kLocalLen];
    if (auto s = ReadAt(fd, local, kLocalLen, static_cast<int64_t>(rec->header_offset)); !s) {
      return base::Fail(s.error());
    }
    if (Le32(local) != kLocalSig) return bad("bad local header");
    // The local header has name and extra lengths of its own, which may differ from the central
    // ones, so the data start is worked out from it. A header at 0 with a 5-byte name and no extra
    // gives 35.
    uint64_t data = rec->header_offset + kLocalLen + Le16(local + 26) + Le16(local + 28);
    if (data > end->cd_offset || rec->csize > end->cd_offset - data) return bad("data out of bounds");
    // ReadStored relies on equal sizes. Encrypted entries are let through, as Open refuses them by
    // name while the rest of the archive stays usable.
    if (rec->method == 0 && (rec->flags & 1) == 0 && rec->csize != rec->usize) {
      return bad("stored sizes differ");
    }
    std::string name = rec->name;
    bool dir = false;
    // A stored folder entry ends in "/"; it is known by its name without.
    while (!name.empty() && name.back() == '/') {
      name.pop_back();
      dir = true;
    }
    uint32_t perm;
    if ((rec->made_by >> 8) == 3 && (rec->external >> 16) != 0) {  // made on Unix: its mode
      uint32_t mode = rec->external >> 16;
      dir = dir || S_ISDIR(mode);
      // An external value of 0x81a40000 has mode 0100644, so perm is 0644; the setuid, setgid and
      // sticky bits are dropped.
      perm = mode & 0777;
    } else {  // DOS attributes: folder and read-only bits
      dir = dir || (rec->external & 0x10) != 0;
      perm = dir ? 0755 : 0644;
      // Clears the write bits: 0644 becomes 0444 and 0755 becomes 0555.
      if ((rec->external & 0x01) != 0) perm &= ~0222u;
    }
    Entry ent;
    ent.stored = rec->name;
    ent.info.name = BaseName(name);
    ent.info.size = dir ? 0 : static_cast<int64_t>(rec->usize);
    ent.info.mode = perm | (dir ? kModeDir : 0);
    // The Unix time is preferred because the DOS one depends on the local time zone and has
    // two-second steps.
    ent.info.mtime = rec->unix_mtime ? *rec->unix_mtime : DosTime(rec->date, rec->time);
    ent.data_offset = static_cast<int64_t>(data);
    ent.csize = static_cast<int64_t>(rec->csize);
    ent.crc = rec->crc;
    ent.method = rec->method;
    ent.flags = rec->flags;
    // A later record of the same name replaces the earlier one, and "docs" and "docs/" share a
    // key. The span is added either way, so replaced entries still count in the overlap test.
    z->entries_.insert_or_assign(std::move(name), std::move(ent));
    spans.push_back({rec->header_offset, data + rec->csize});
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
  for (size_t i = 1; i < spans.size(); ++i) {
    // Sorted by start, neighbours are enough: if no pair overlaps, the ends rise too. Spans 0-50
    // and 40-90 fail, 0-40 and 40-90 pass, and two records sharing one local header fail.
    if (spans[i].from < spans[i - 1].to) return base::Fail(Bad("entries overlap"));
  }
  return z;
}

// Sets either file or dir in the result. A folder need not have an entry of its own: names below
// it are enough.
base::Result<ZipFS::Opened> ZipFS::Open(std::string_view name) const {
  auto not_exist = [&] { return base::Fail(PathError("open", name, base::ErrNotExist())); };
  if (!ValidPath(name)) return not_exist();
  std::string key(name);
  auto it = entries_.find(key);
  Opened out;
  // An entry that is a folder falls through to the listing below, which then uses its stored info.
  if (it != entries_.end() && !it->second.info.IsDir()) {
    const Entry& e = it->second;
    if ((e.flags & 1) != 0) return base::Fail(PathError("open", name, Bad("encrypted entries are not supported")));
    if (e.method != 0 && e.method != 8) {
      return base::Fail(PathError("open", name, Bad("unsupported compression method " + std::to_string(e.method))));
    }
    auto f = std::unique_ptr<File>(new File());
    f->info_ = e.info;
    f->r_ = std::make_unique<File::Reader>();
    File::Reader& r = *f->r_;
    r.fd = fd_;
    r.data_offset = e.data_offset;
    r.csize = e.csize;
    r.usize = e.info.size;
    r.crc = e.crc;
    r.method = e.method;
    out.file = std::move(f);
    return out;
  }
  // A folder, made up from the names below it.
  std::map<std::string, FileInfo> listed;
  std::set<std::string> needed;
  // The trailing slash keeps "ab/c" out of the listing of "a"; for the root the empty prefix
  // matches each name.
  const std::string prefix = key == "." ? "" : key + "/";
  for (const auto& [n, ent] : entries_) {
    if (n.compare(0, prefix.size(), prefix) != 0 || n == ".") continue;
    std::string rest = n.substr(prefix.size());
    // Skips an entry with an empty name, such as "/" after its slashes are stripped, when the root
    // is listed.
    if (rest.empty()) continue;
    auto slash = rest.find('/');
    if (slash == std::string::npos) {
      listed[rest] = ent.info;
    } else {
      // A deeper name adds just its next folder: under "a", the entry "a/b/c.txt" adds "b". The
      // set folds repeats into one.
      needed.insert(rest.substr(0, slash));
    }
  }
  if (it == entries_.end() && listed.empty() && needed.empty()) return not_exist();
  for (const auto& d : needed) {
    // A child with an entry of its own keeps that entry's info; an implied folder gets a name and
    // the folder bit.
    if (listed.count(d) == 0) listed[d] = FileInfo{.name = d, .mode = kModeDir};
  }
  auto d = std::make_unique<Dir>();
  d->path_ = key;
  d->info_ = it != entries_.end() ? it->second.info : FileInfo{.name = BaseName(key), .mode = kModeDir};
  if (key == ".") d->info_.name = ".";
  // Map order makes the listing sorted by name, byte by byte.
  for (auto& [n, info] : listed) d->entries_.push_back(std::move(info));
  out.dir = std::move(d);
  return out;
}

base::Result<std::string> ZipFS::ReadFile(std::string_view name) const {
  auto o = Open(name);
  if (!o) return base::Fail(o.error());
  if (o->dir) return base::Fail(base::Wrap("read " + std::string(name), base::Error("invalid argument")));
  std::string out;
  char buf[64 * 1024];
  while (true) {
    auto n = o->file->Read(std::span<char>(buf, sizeof buf));
    if (!n) return base::Fail(n.error());
    // Reads until 0 rather than up to the known size, since ReadStream may compare the checksum
    // only on that last call.
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Goes through Open, so an encrypted entry or one with an unsupported method gives an error here
// too, though no entry data is read.
base::Result<FileInfo> ZipFS::Stat(std::string_view name) const {
  auto o = Open(name);
  if (!o) return base::Fail(o.error());
  return o->file ? o->file->Stat() : o->dir->Stat();
}

base::Result<std::vector<FileInfo>> ZipFS::ReadDir(std::string_view name) const {
  auto o = Open(name);
  if (!o) return base::Fail(o.error());
  if (!o->dir) return base::Fail(base::Wrap("readdir " + std::string(name), base::Error("not a directory")));
  return o->dir->ReadDir(-1);
}

// Opens a zip file that must have index.html as a file at its root; an archive without it is
// refused as a whole.
base::Result<std::shared_ptr<ZipFS>> ToFS(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  off_t size = ::lseek(fd, 0, SEEK_END);
  // The end position is the size. The seek also turns away pipes, which pread could not read.
  if (size < 0 || ::lseek(fd, 0, SEEK_SET) < 0) {
    // Saved first, as close may change errno.
    int err = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("seek " + path, err));
  }
  auto z = ZipFS::New(fd, size);  // closes fd when it fails
  if (!z) return base::Fail(base::Wrap(path, z.error()));
  // Opened just to see that it is there and of a supported kind; its data is not read, so a
  // damaged index.html shows up only when it is read.
  auto index = (*z)->Open("index.html");
  if (!index) return base::Fail(index.error());
  if (!index->file) return base::Fail(base::Wrap(path, base::Error("index.html is a folder")));
  return z;
}

}  // namespace quillora::zipfs
