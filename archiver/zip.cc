/*
 * Writes, reads, walks and extracts zip archives, with libarchive doing the format work. Reading
 * keeps two views side by side: libarchive delivers the entries, while a separate parse of the
 * central directory gives names, comments and flags as stored, and Read joins the two per entry.
 * For writing, Create comes before Write and Close finishes the archive. For reading, Open comes
 * before Read, which yields one entry per call until it fails with the EOF error. Writer and
 * reader state live in the object, so one archive of each kind can be open at a time; Close drops
 * both.
 */
#include "archiver/zip.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "archiver/libarchive_util.h"

namespace quillora::archiver {

using base::Error;
using base::ErrnoError;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

// Does no formatting: the caller passes finished text, usually with the cause's text already in
// it, and the cause is attached as an object as well.
Error Wrapf(std::string text, const Error& cause) { return Error(std::move(text), cause); }

// Maps the accepted charset names to the names iconv knows. Decode lower-cases its argument first,
// so "Windows1251" finds CP1251, but punctuation must match the key: "iso-8859-2" is not found,
// "iso8859_2" is.
const std::unordered_map<std::string, std::string>& Charsets() {
  static const std::unordered_map<std::string, std::string> table = {
      {"ibm866", "IBM866"}, {"iso8859_2", "ISO-8859-2"}, {"iso8859_3", "ISO-8859-3"}, {"iso8859_4", "ISO-8859-4"},
      {"iso8859_5", "ISO-8859-5"}, {"iso8859_6", "ISO-8859-6"}, {"iso8859_7", "ISO-8859-7"}, {"iso8859_8", "ISO-8859-8"},
      {"iso8859_8i", "ISO-8859-8"}, {"iso8859_10", "ISO-8859-10"}, {"iso8859_13", "ISO-8859-13"},
      {"iso8859_14", "ISO-8859-14"}, {"iso8859_15", "ISO-8859-15"}, {"iso8859_16", "ISO-8859-16"}, {"koi8r", "KOI8-R"},
      {"koi8u", "KOI8-U"}, {"macintosh", "MACINTOSH"}, {"windows874", "WINDOWS-874"}, {"windows1250", "CP1250"},
      {"windows1251", "CP1251"}, {"windows1252", "CP1252"}, {"windows1253", "CP1253"}, {"windows1254", "CP1254"},
      {"windows1255", "CP1255"}, {"windows1256", "CP1256"}, {"windows1257", "CP1257"}, {"windows1258", "CP1258"},
      {"macintoshcyrillic", "MAC-CYRILLIC"}, {"gbk", "GBK"}, {"gb18030", "GB18030"}, {"big5", "BIG5"},
      {"eucjp", "EUC-JP"}, {"iso2022jp", "ISO-2022-JP"}, {"shiftjis", "SHIFT_JIS"}, {"euckr", "EUC-KR"},
      {"utf16be", "UTF-16BE"}, {"utf16le", "UTF-16LE"},
  };
  return table;
}

// Extensions whose files are stored rather than deflated when SelectiveCompression is on. Keys are
// lower case and hold the last dot only, so "a.tar.gz" is looked up as ".gz".
const std::unordered_set<std::string>& CompressedExts() {
  static const std::unordered_set<std::string> exts = {
      ".7z", ".avi", ".br", ".bz2", ".cab", ".docx", ".gif", ".gz", ".jar", ".jpeg", ".jpg", ".lz", ".lz4", ".lzma", ".m4v", ".mov",
      ".mp3", ".mp4", ".mpeg", ".mpg", ".png", ".pptx", ".rar", ".sz", ".tbz2", ".tgz", ".tsz", ".txz", ".xlsx", ".xz", ".zip", ".zipx"};
  return exts;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a signed char above 0x7F would give.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    // The lead byte gives the sequence length; 0 stands for a stray continuation byte or an
    // impossible lead. For E2 82 AC the length is 3 and cp grows 0x2, 0x82, 0x20AC.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < n; k++) {
      auto d = static_cast<uint8_t>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past the Unicode range. C0 80 has valid bit
    // patterns but decodes to 0, which needs one byte, so it fails; F5 80 80 80 passes the lead
    // test and is stopped here as 0x140000.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

// True if the text has a byte whose meaning may differ between charsets: control bytes, the
// backslash, the tilde and everything above it. Shift_JIS, for one, gives 0x5C and 0x7E other
// glyphs than ASCII.
bool HasSpecial(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<uint8_t>(ch);
    return c < 0x20 || c > 0x7D || c == 0x5C;
  });
}

// The ZIP standard's language-encoding rule.
bool NonUtf8(std::string_view name, std::string_view comment, uint16_t flags) {
  // Bytes that are not UTF-8 decide the matter even when the flag claims UTF-8.
  if (!ValidUtf8(name) || !ValidUtf8(comment)) return true;
  // Bit 11 (0x800) is the standard's mark for a UTF-8 name and comment.
  if (flags & 0x800) return false;
  // Without the flag, plain ASCII reads the same either way and counts as UTF-8. "a.txt" gives
  // false, while a name holding C3 A9 gives true although those bytes are valid UTF-8.
  return HasSpecial(name) || HasSpecial(comment);
}

// Key for matching names across the two views, used when filling by_name and when looking up.
// Different stored names such as "a\b" and "a/b" share a key, which is one reason by_name holds a
// queue per key.
std::string SlashKey(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// The casts to uint8_t stop sign extension: a byte 0xFF in a signed char would otherwise set all
// the higher bits of the result. Le32 and Le64 build on this. The caller checks that enough bytes
// follow p.
uint16_t Le16(const char* p) { return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) << 8); }
uint32_t Le32(const char* p) { return Le16(p) | static_cast<uint32_t>(Le16(p + 2)) << 16; }
uint64_t Le64(const char* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

// One central directory record, reduced to what Read needs. The name and comment are raw bytes in
// whatever charset the archiver used.
struct CdEntry {
  std::string name, comment;
  uint16_t flags = 0, method = 0;
  uint64_t offset = 0;  // of the local header
  // Not widened from the Zip64 extra data: such an entry keeps 0xFFFFFFFF here, which StoredData
  // turns down as too large.
  uint64_t csize = 0;   // compressed size (32-bit field)
};

// Fills the whole of buf or fails. ReadAt may return fewer bytes than asked, so the loop goes on
// from where it stopped; a read of zero bytes means the data ended early.
Status ReadFullAt(base::ReaderAt& r, std::string& buf, int64_t off) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.ReadAt(std::span<char>(buf.data() + got, buf.size() - got), off + static_cast<int64_t>(got));
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(base::ErrUnexpectedEOF());
    got += *n;
  }
  return Ok();
}

// The central directory's records, in order.
Result<std::vector<CdEntry>> ReadCentralDirectory(base::ReaderAt& r, int64_t size) {
  // The end record has 22 fixed bytes and a comment of at most 65535, so it must start within this
  // tail.
  int64_t tail_len = std::min<int64_t>(size, 65535 + 22);
  std::string tail(static_cast<size_t>(tail_len), '\0');
  if (auto s = ReadFullAt(r, tail, size - tail_len); !s) return Fail(s.error());
  size_t eocd = std::string::npos;
  // Searches backwards, so the last signature wins. The start value is one past the first index
  // tested: a tail of 22 bytes starts at 1 and tests only 0. A tail under 22 bytes skips the loop,
  // and the file is refused below.
  for (size_t i = tail.size() >= 22 ? tail.size() - 22 + 1 : 0; i-- > 0;) {
    if (tail.compare(i, 4, "PK\x05\x06") == 0) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string::npos) return Fail("zip: not a valid zip file");
  uint64_t count = Le16(tail.data() + eocd + 10);
  uint64_t cd_size = Le32(tail.data() + eocd + 12);
  uint64_t cd_off = Le32(tail.data() + eocd + 16);
  int64_t eocd_abs = size - tail_len + static_cast<int64_t>(eocd);
  // A Zip64 archive has a 20-byte locator directly before the end record, giving the absolute
  // position of the larger record. Failure to read the locator or a different signature just means
  // no Zip64; once the locator is found, a bad record behind it is an error.
  if (eocd_abs >= 20) {
    std::string loc(20, '\0');
    if (ReadFullAt(r, loc, eocd_abs - 20) && loc.compare(0, 4, "PK\x06\x07") == 0) {
      std::string z64(56, '\0');
      if (auto s = ReadFullAt(r, z64, static_cast<int64_t>(Le64(loc.data() + 8))); !s) return Fail(s.error());
      if (z64.compare(0, 4, "PK\x06\x06") != 0) return Fail("zip: not a valid zip file");
      // The 64-bit values replace all three 16- and 32-bit ones, whether or not those had
      // overflowed.
      count = Le64(z64.data() + 32);
      cd_size = Le64(z64.data() + 40);
      cd_off = Le64(z64.data() + 48);
    }
  }
  // The directory may take at most 1 GiB, since it is read into memory as a whole just below.
  if (cd_off + cd_size > static_cast<uint64_t>(size) || cd_size > (1u << 30)) return Fail("zip: not a valid zip file");
  std::string cd(cd_size, '\0');
  if (auto s = ReadFullAt(r, cd, static_cast<int64_t>(cd_off)); !s) return Fail(s.error());
  std::vector<CdEntry> out;
  size_t p = 0;
  // The count comes from the archive. If it exceeds the records present, the bounds or signature
  // check below fails the read; bytes left over after the last counted record are ignored.
  for (uint64_t i = 0; i < count; i++) {
    if (p + 46 > cd.size() || cd.compare(p, 4, "PK\x01\x02") != 0) return Fail("zip: not a valid zip file");
    // Each record is 46 fixed bytes followed by name, extra data and comment, whose lengths stand
    // here. With lengths 5, 0 and 3 the next record starts 54 bytes on.
    size_t nlen = Le16(cd.data() + p + 28), xlen = Le16(cd.data() + p + 30), clen = Le16(cd.data() + p + 32);
    if (p + 46 + nlen + xlen + clen > cd.size()) return Fail("zip: not a valid zip file");
    CdEntry e;
    e.flags = Le16(cd.data() + p + 8);
    e.method = Le16(cd.data() + p + 10);
    e.name = cd.substr(p + 46, nlen);
    e.comment = cd.substr(p + 46 + nlen + xlen, clen);
    e.offset = Le32(cd.data() + p + 42);
    e.csize = Le32(cd.data() + p + 20);
    // This value marks an offset that did not fit in 32 bits.
    if (e.offset == 0xFFFFFFFF) {
      // Zip64: the extra record holds the sizes that overflowed, then the offset.
      size_t skip = (Le32(cd.data() + p + 24) == 0xFFFFFFFF ? 8 : 0) + (Le32(cd.data() + p + 20) == 0xFFFFFFFF ? 8 : 0);
      for (size_t x = p + 46 + nlen; x + 4 <= p + 46 + nlen + xlen;) {
        size_t id = Le16(cd.data() + x), len = Le16(cd.data() + x + 2);
        if (id == 0x0001 && skip + 8 <= len && x + 4 + len <= p + 46 + nlen + xlen) e.offset = Le64(cd.data() + x + 4 + skip);
        x += 4 + len;
      }
    }
    out.push_back(std::move(e));
    p += 46 + nlen + xlen + clen;
  }
  return out;
}

// The data of a stored entry (small ones only: link targets).
Result<std::string> StoredData(base::ReaderAt& r, const CdEntry& e) {
  // The caller makes sure the method is 0; the bytes are returned as they lie in the archive, with
  // no decompression.
  if (e.csize > 64 * 1024) return Fail("zip: entry too large");
  std::string local(30, '\0');
  if (auto s = ReadFullAt(r, local, static_cast<int64_t>(e.offset)); !s) return Fail(s.error());
  if (local.compare(0, 4, "PK\x03\x04") != 0) return Fail("zip: not a valid zip file");
  // The name and extra lengths are taken from the local header, because its extra data may differ
  // in length from that in the central directory.
  int64_t data = static_cast<int64_t>(e.offset) + 30 + Le16(local.data() + 26) + Le16(local.data() + 28);
  std::string out(e.csize, '\0');
  if (auto s = ReadFullAt(r, out, data); !s) return Fail(s.error());
  return out;
}

// A ReaderAt over a file descriptor.
class FdReaderAt final : public base::ReaderAt {
 public:
  // Borrows the descriptor and does not close it. pread leaves the file position alone.
  explicit FdReaderAt(int fd) : fd_(fd) {}
  Result<size_t> ReadAt(std::span<char> buf, int64_t off) override {
    for (;;) {
      ssize_t n = pread(fd_, buf.data(), buf.size(), off);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(ErrnoError("read", errno));
    }
  }

 private:
  int fd_;
};

}  // namespace

Result<std::string> Decode(std::string_view in, std::string_view charset) {
  auto it = Charsets().find(Lower(charset));
  if (it == Charsets().end()) return Fail("charset not found!");
  iconv_t cd = iconv_open("UTF-8", it->second.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return Fail(ErrnoError("iconv_open", errno));
  // Four output bytes per input byte plus some room. iconv is called once on this buffer, so
  // running out of room ends in an error, not in a retry.
  std::string out(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
  // The call without input makes iconv write out anything it still holds, which matters for
  // charsets with state such as ISO-2022-JP.
  if (rc != static_cast<size_t>(-1)) rc = iconv(cd, nullptr, nullptr, &dst, &dst_left);
  // Saved first, since iconv_close may change errno.
  int err = errno;
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return Fail(ErrnoError("decoding", err));
  // Cuts the unused end: for "abc" the buffer is 28 bytes, 25 are left, 3 remain.
  out.resize(out.size() - dst_left);
  return out;
}

// The open reader: libarchive over random access, plus our own view of the
// central directory for the raw names and flags.
struct Zip::Reader {
  // Borrowed from the caller of Open, so it must live until Close.
  base::ReaderAt* at = nullptr;
  std::unique_ptr<base::ReaderAt> owned;
  int64_t size = 0;
  // The read position, shared by the three callbacks; libarchive passes no offset to ReadCb.
  int64_t pos = 0;
  // ReadCb hands out a pointer into this buffer, so its contents must stay until libarchive asks
  // for the next block.
  std::vector<char> buf = std::vector<char>(128 * 1024);
  struct archive* a = nullptr;
  std::vector<CdEntry> cd;
  std::vector<bool> used;  // central directory records already matched
  // Local header offset to index in cd. If two records name the same offset, the first one stays.
  std::unordered_map<int64_t, size_t> by_offset;
  // Indexes in cd for each SlashKey, in directory order, so that entries of the same name are
  // matched one after another.
  std::unordered_map<std::string, std::deque<size_t>> by_name;
  // Counts the calls of Read, failed ones included. It is not the index of the matched record.
  size_t index = 0;
  // Set once libarchive reports a fatal error; from then on Read gives EOF, which ends loops that
  // carry on after errors.
  bool fatal = false;

  ~Reader() {
    if (a != nullptr) archive_read_free(a);
  }
  static la_ssize_t ReadCb(struct archive* a, void* self, const void** out) {
    auto* r = static_cast<Reader*>(self);
    auto n = r->at->ReadAt(std::span<char>(r->buf.data(), r->buf.size()), r->pos);
    if (!n) {
      // Puts the reader's error into the archive handle, where ArchiveError can pick it up.
      archive_set_error(a, EIO, "%s", n.error().Text().c_str());
      return -1;
    }
    r->pos += static_cast<int64_t>(*n);
    *out = r->buf.data();
    return static_cast<la_ssize_t>(*n);
  }
  static la_int64_t SeekCb(struct archive*, void* self, la_int64_t off, int whence) {
    auto* r = static_cast<Reader*>(self);
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? r->pos : r->size;
    if (base + off < 0) return ARCHIVE_FATAL;
    r->pos = base + off;
    return r->pos;
  }
  static la_int64_t SkipCb(struct archive*, void* self, la_int64_t n) {
    auto* r = static_cast<Reader*>(self);
    // Only moves the position and reports the full distance as skipped, even past the end; running
    // out of data shows at a later read.
    r->pos += n;
    return n;
  }
};

Zip::Zip() = default;
Zip::~Zip() { Close(); }

Status Zip::CheckExt(std::string_view name) const {
  // The comparison is case-sensitive: "a.ZIP" is refused.
  if (name.size() < 4 || name.substr(name.size() - 4) != ".zip") return Fail("filename must have a .zip extension");
  return Ok();
}

std::string Zip::DecodeFileName(const ZipHeader& h) const {
  if (h.non_utf8 && !FilenameEncoding.empty()) {
    // If decoding fails, the stored bytes are used as the name and no error is raised.
    if (auto d = Decode(h.name, FilenameEncoding)) return *d;
  }
  return h.name;
}

Status Zip::Create(base::Writer& out) {
  if (zw_ != nullptr) return Fail("zip archive is already created for writing");
  // The callbacks get a raw pointer to this object, so it must outlive zw_; Close frees the writer
  // before it.
  out_ = std::make_unique<ArchiveOutput>(ArchiveOutput{&out});
  zw_ = archive_write_new();
  archive_write_set_format_zip(zw_);
  archive_write_set_bytes_per_block(zw_, 4096);
  // A last block of 1 byte means the end of the archive is not padded to the 4096-byte block size.
  archive_write_set_bytes_in_last_block(zw_, 1);
  if (CompressionLevel != -1) {
    auto lvl = std::to_string(CompressionLevel);
    if (archive_write_set_format_option(zw_, "zip", "compression-level", lvl.c_str()) < ARCHIVE_WARN) {
      Error e = ArchiveError(zw_);
      archive_write_free(zw_);
      // Reset so that a later Create is not refused as a second one.
      zw_ = nullptr;
      return Fail(e);
    }
  }
  if (archive_write_open2(zw_, out_.get(), nullptr, &ArchiveOutput::WriteCb, nullptr, nullptr) != ARCHIVE_OK) {
    Error e = ArchiveError(zw_);
    archive_write_free(zw_);
    zw_ = nullptr;
    return Fail(e);
  }
  return Ok();
}

Status Zip::Write(File& f) {
  if (zw_ == nullptr) return Fail("zip archive was not created for writing first");
  const FileInfo& fi = f.info;
  std::string name = fi.Name();
  if (name.empty()) return Fail("missing file name");
  std::string link;
  // A target set by the caller wins; the disk is read only when there is none.
  if (fi.IsSymlink() && !f.link_target.empty()) {
    link = f.link_target;
  } else if (fi.IsSymlink()) {
    char buf[PATH_MAX];
    ssize_t n = readlink(f.disk_path.c_str(), buf, sizeof buf);
    if (n < 0) return Fail(ErrnoError(fmt::format("{}: readlink: readlink {}", f.disk_path, f.disk_path), errno));
    // readlink does not end the text with a NUL, so the length must be given.
    link.assign(buf, static_cast<size_t>(n));
  }
  bool store = true;
  if (fi.IsDir()) {
    // Zip marks a directory by the trailing slash; Read relies on the same sign. Directories keep
    // the store method set above.
    name += "/";
  } else {
    std::string base = BaseName(name);
    size_t dot = base.rfind('.');
    std::string ext = dot == std::string::npos ? "" : Lower(base.substr(dot));
    store = SelectiveCompression && CompressedExts().count(ext) > 0;
  }
  if (store) archive_write_zip_set_compression_store(zw_);
  else archive_write_zip_set_compression_deflate(zw_);
  Utf8Locale loc;
  struct archive_entry* e = archive_entry_new();
  archive_entry_copy_pathname(e, name.c_str());
  archive_entry_set_mode(e, fi.mode);
  archive_entry_set_mtime(e, fi.mtime, 0);
  if (fi.IsRegular()) archive_entry_set_size(e, fi.size);
  else if (fi.IsSymlink()) archive_entry_copy_symlink(e, link.c_str());
  else archive_entry_set_size(e, 0);
  int rc = archive_write_header(zw_, e);
  archive_entry_free(e);
  if (rc < ARCHIVE_WARN) {
    Error err = ArchiveError(zw_);
    return Fail(Wrapf(fmt::format("{}: making header: {}", name, err.Text()), err));
  }
  if (fi.IsDir() || fi.IsSymlink()) return Ok();
  if (!fi.IsRegular() || !f.content) return Fail(fmt::format("{}: no way to read file contents", name));
  std::vector<char> buf(128 * 1024);
  // Copies exactly the size announced in the header. A file that grew meanwhile is cut at that
  // size, and one that shrank ends in the unexpected-EOF error.
  int64_t left = fi.size;
  while (left > 0) {
    auto n = f.content->Read(std::span<char>(buf.data(), std::min<int64_t>(left, static_cast<int64_t>(buf.size()))));
    if (!n) return Fail(Wrapf(fmt::format("{}: copying contents: {}", name, n.error().Text()), n.error()));
    if (*n == 0) return Fail(Wrapf(fmt::format("{}: copying contents: {}", name, base::ErrUnexpectedEOF().Text()), base::ErrUnexpectedEOF()));
    if (archive_write_data(zw_, buf.data(), *n) < 0) {
      Error err = ArchiveError(zw_);
      return Fail(Wrapf(fmt::format("{}: copying contents: {}", name, err.Text()), err));
    }
    left -= static_cast<int64_t>(*n);
  }
  return Ok();
}

Status Zip::Open(base::ReaderAt& in, int64_t size) {
  if (zr_) return Fail("zip archive is already open for reading");
  auto r = std::make_unique<Reader>();
  r->at = &in;
  r->size = size;
  // Parsed before libarchive sees the archive, so an input without a readable directory fails
  // here.
  auto cd = ReadCentralDirectory(in, size);
  if (!cd) return Fail(Wrapf(fmt::format("creating reader: {}", cd.error().Text()), cd.error()));
  r->cd = std::move(*cd);
  r->used.assign(r->cd.size(), false);
  for (size_t i = 0; i < r->cd.size(); i++) {
    r->by_name[SlashKey(r->cd[i].name)].push_back(i);
    r->by_offset.emplace(static_cast<int64_t>(r->cd[i].offset), i);
  }
  r->a = archive_read_new();
  archive_read_support_format_zip_seekable(r->a);
  archive_read_set_read_callback(r->a, &Reader::ReadCb);
  archive_read_set_seek_callback(r->a, &Reader::SeekCb);
  archive_read_set_skip_callback(r->a, &Reader::SkipCb);
  // The raw pointer stays valid when r is moved into zr_, as only the owner changes and not the
  // Reader itself.
  archive_read_set_callback_data(r->a, r.get());
  if (archive_read_open1(r->a) != ARCHIVE_OK) {
    Error e = ArchiveError(r->a);
    return Fail(Wrapf(fmt::format("creating reader: {}", e.Text()), e));
  }
  // Set only when everything worked, so after a failed Open the object can be opened again.
  zr_ = std::move(r);
  return Ok();
}

Result<File> Zip::Read() {
  if (!zr_) return Fail("zip archive is not open");
  if (zr_->index >= zr_->cd.size() || zr_->fatal) return Fail(base::ErrEOF());
  // Counted before the header is read, so a broken entry uses up a turn too and repeated calls
  // reach EOF.
  zr_->index++;
  Utf8Locale loc;
  struct archive_entry* e = nullptr;
  int rc = archive_read_next_header(zr_->a, &e);
  if (rc == ARCHIVE_EOF) return Fail(base::ErrEOF());
  if (rc < ARCHIVE_WARN) {
    zr_->fatal = rc == ARCHIVE_FATAL;
    Error err = ArchiveError(zr_->a);
    std::string n = zr_->index - 1 < zr_->cd.size() ? zr_->cd[zr_->index - 1].name : "";
    return Fail(Wrapf(fmt::format("{}: open compressed file: {}", n, err.Text()), err));
  }
  ZipHeader h;
  h.name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
  // Our own view of the record gives the name as stored (libarchive turns
  // backslashes of some archivers into slashes and ends names at a NUL
  // byte) and the flags. The record is the one of the entry's local
  // header; by name when the archive's offsets are shifted.
  size_t idx = zr_->cd.size();
  // A record is matched once only. If its offset is unknown or already taken, the first unused
  // record of the same name is tried.
  if (auto at = zr_->by_offset.find(archive_read_header_position(zr_->a));
      at != zr_->by_offset.end() && !zr_->used[at->second]) {
    idx = at->second;
  } else if (auto it = zr_->by_name.find(SlashKey(h.name)); it != zr_->by_name.end()) {
    while (!it->second.empty() && zr_->used[it->second.front()]) it->second.pop_front();
    if (!it->second.empty()) idx = it->second.front();
  }
  if (idx < zr_->cd.size()) {
    const CdEntry& c = zr_->cd[idx];
    zr_->used[idx] = true;
    h.name = c.name;
    h.flags = c.flags;
    h.method = c.method;
    h.comment = c.comment;
  } else {
    // No record matched, so the name is libarchive's. The UTF-8 flag keeps it from being decoded
    // again, as long as it is valid UTF-8.
    h.flags = 0x800;
  }
  h.non_utf8 = NonUtf8(h.name, h.comment, h.flags);
  h.mode = archive_entry_mode(e);
  h.mtime = archive_entry_mtime(e);
  h.size = archive_entry_size(e);
  // The stored name decides, not the mode: with a trailing slash the type bits are replaced by
  // those of a directory and the permission bits stay.
  bool is_dir = !h.name.empty() && h.name.back() == '/';
  if (is_dir) h.mode = S_IFDIR | (h.mode & 07777);
  File f;
  f.info.name = BaseName(h.name);
  f.info.size = h.size;
  f.info.mode = h.mode;
  f.info.mtime = h.mtime;
  if (S_ISLNK(h.mode) && archive_entry_symlink(e) != nullptr) {
    std::string target = archive_entry_symlink(e);
    // libarchive ends the target at a NUL byte; the stored bytes show one.
    if (idx < zr_->cd.size() && zr_->cd[idx].method == 0 && zr_->cd[idx].csize > target.size()) {
      if (auto raw = StoredData(*zr_->at, zr_->cd[idx]); raw) target = std::move(*raw);
    }
    // A link's content is its target text, so ExtractFile can read it like any other content.
    f.content = std::make_unique<base::StringReader>(std::move(target));
  } else {
    // Streams from the shared libarchive handle, so the content must be used before the next Read
    // or Close.
    f.content = std::make_unique<ArchiveDataReader>(zr_->a);
  }
  f.header = std::move(h);
  return f;
}

Status Zip::Close() {
  // May be called at any time and more than once: whatever is not open is passed over.
  zr_.reset();
  Status result = Ok();
  if (zw_ != nullptr) {
    // Closing writes the central directory, so errors can still come up here after every Write
    // succeeded.
    if (archive_write_close(zw_) != ARCHIVE_OK) result = Fail(ArchiveError(zw_));
    archive_write_free(zw_);
    zw_ = nullptr;
    out_.reset();
  }
  return result;
}

Result<bool> Zip::Match(base::ReadSeeker& in) {
  // The position is noted and restored, so that the caller can go on with the stream where it was.
  auto pos = in.Seek(0, base::Whence::kCurrent);
  if (!pos) return Fail(pos.error());
  if (auto s = in.Seek(0, base::Whence::kStart); !s) return Fail(s.error());
  std::string buf(4, '\0');
  size_t got = 0;
  while (got < 4) {
    auto r = in.Read(std::span<char>(buf.data() + got, 4 - got));
    // A read error counts the same as a short input: no match.
    if (!r || *r == 0) break;
    got += *r;
  }
  if (auto s = in.Seek(*pos, base::Whence::kStart); !s) return Fail(s.error());
  return got == 4 && buf == std::string_view("PK\x03\x04", 4);
}

Status Zip::archiveInto(int fd, const std::string& destination, const std::vector<std::string>& names,
                        const std::function<Status(size_t, const std::string&)>& walk, size_t count) {
  // Takes over the descriptor and closes it on every return.
  UniqueFd file(fd);
  FdWriter w(fd);
  if (auto s = Create(w); !s) return Fail(Wrapf(fmt::format("creating zip: {}", s.error().Text()), s.error()));
  std::string top;
  // The sources get a common folder only if the option is on and they would otherwise leave
  // several top-level names.
  if (ImplicitTopLevelFolder && MultipleTopLevels(names)) top = FolderNameFromFileName(destination);
  Status result = Ok();
  for (size_t i = 0; i < count; ++i) {
    auto s = walk(i, top);
    if (!s) {
      result = Fail(Wrapf(fmt::format("walking {}: {}", names[i], s.error().Text()), s.error()));
      break;
    }
  }
  // Must come before the return: the writer still points to w, which lives on this stack frame.
  Close();
  return result;
}

Status Zip::Archive(const std::vector<std::string>& sources, const std::string& destination) {
  if (auto s = CheckExt(destination); !s) return Fail(Wrapf(fmt::format("checking extension: {}", s.error().Text()), s.error()));
  Options o{OverwriteExisting, MkdirAll, ImplicitTopLevelFolder, ContinueOnError};
  auto fd = PrepareArchiveFile(o, destination, true);
  if (!fd) return Fail(fd.error());
  return archiveInto(*fd, destination, sources, [&](size_t i, const std::string& top) {
    return WriteWalk(sources[i], top, destination, ContinueOnError, false, [&](File& f) { return Write(f); });
  }, sources.size());
}

Status Zip::ArchiveAt(const std::vector<Place>& sources, const Place& destination) {
  if (auto s = CheckExt(destination.path); !s) return Fail(Wrapf(fmt::format("checking extension: {}", s.error().Text()), s.error()));
  Options o{OverwriteExisting, MkdirAll, ImplicitTopLevelFolder, ContinueOnError};
  auto fd = PrepareArchiveFileAt(o, destination, true);
  if (!fd) return Fail(fd.error());
  // The plain paths serve for the top-level check and the error texts; the walk itself uses the
  // places.
  std::vector<std::string> names;
  for (const auto& p : sources) names.push_back(p.path);
  return archiveInto(*fd, destination.path, names, [&](size_t i, const std::string& top) {
    return WriteWalkAt(sources[i], top, destination.path, ContinueOnError, [&](File& f) { return Write(f); });
  }, sources.size());
}

Status Zip::ExtractFile(File& f, const Destination& dest, const std::string& path) {
  // The pointer form of any_cast gives null for another type instead of throwing.
  const auto* h = std::any_cast<ZipHeader>(&f.header);
  if (h == nullptr) return Fail(fmt::format("expected header to be zip.FileHeader but was {}", f.header.type().name()));
  if (f.info.IsDir()) return WriteEntry(dest, path, EntryKind::kDir, h->mode, nullptr, "", OverwriteExisting);
  if (auto s = dest.CheckPath(path); !s) return s;
  // Directories have returned already, so this applies to files and links only. Since the question
  // is settled here, the later WriteEntry calls pass true.
  if (!OverwriteExisting && dest.Exists(path)) return Fail(fmt::format("file already exists: {}", path));
  if (S_ISLNK(h->mode)) {
    std::string target;
    if (f.content) {
      std::vector<char> buf(4096);
      for (;;) {
        auto n = f.content->Read(std::span<char>(buf.data(), buf.size()));
        if (!n) return Fail(Wrapf(fmt::format("{}: reading symlink target: {}", h->name, n.error().Text()), n.error()));
        if (*n == 0) break;
        target.append(buf.data(), *n);
        // Checked after each block, so an oversized target is given up after at most one block
        // beyond the limit.
        if (target.size() > PATH_MAX) return Fail(fmt::format("{}: reading symlink target: too long", h->name));
      }
    }
    auto b = target.find_first_not_of(" \t\r\n\v\f");
    auto e = target.find_last_not_of(" \t\r\n\v\f");
    // Surrounding whitespace is dropped: " a\n" becomes "a", and a target of whitespace alone
    // becomes empty.
    target = b == std::string::npos ? "" : target.substr(b, e - b + 1);
    return WriteEntry(dest, path, EntryKind::kSymlink, h->mode, nullptr, target, true);
  }
  return WriteEntry(dest, path, EntryKind::kFile, h->mode, f.content.get(), "", true);
}

Status Zip::Unarchive(const std::string& source, const std::string& destination) {
  skipped_ = {};
  if (!FileExists(destination) && MkdirAll) {
    if (auto s = Mkdir(destination, 0755); !s) return Fail(Wrapf(fmt::format("preparing destination: {}", s.error().Text()), s.error()));
  }
  int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error e = ErrnoError("open " + source, errno);
    return Fail(Wrapf(fmt::format("opening source file: {}", e.Text()), e));
  }
  // Owns the descriptor; unarchiveFrom only borrows it, which lets UnarchiveAt leave its caller's
  // descriptor open.
  UniqueFd file(fd);
  Destination dest(destination);
  return unarchiveFrom(fd, source, dest);
}

Status Zip::UnarchiveAt(int source, const std::string& source_label, Destination& destination) {
  skipped_ = {};
  return unarchiveFrom(source, source_label, destination);
}

Status Zip::unarchiveFrom(int fd, const std::string& source, Destination& dest) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    Error e = ErrnoError("stat " + source, errno);
    return Fail(Wrapf(fmt::format("statting source file: {}", e.Text()), e));
  }
  FdReaderAt at(fd);
  if (auto s = Open(at, st.st_size); !s) return Fail(Wrapf(fmt::format("opening zip archive for reading: {}", s.error().Text()), s.error()));
  // Uses the names as stored, before any decoding, and must run before the first entry is
  // extracted because it changes where entries go.
  if (ImplicitTopLevelFolder) {
    std::vector<std::string> names;
    for (const auto& c : zr_->cd) names.push_back(c.name);
    if (MultipleTopLevels(names)) dest.Into(FolderNameFromFileName(source));
  }
  Status result = Ok();
  for (;;) {
    Status s = Ok();
    auto f = Read();
    if (!f) {
      if (f.error().Is(base::ErrEOF())) break;
      // A failed Read takes the same path as a failed extraction: Handle decides whether to stop,
      // and otherwise the error is noted in skipped_.
      s = Fail(f.error());
    } else {
      auto& h = std::any_cast<ZipHeader&>(f->header);
      auto path = dest.EntryPath(DecodeFileName(h));
      s = path ? ExtractFile(*f, dest, *path) : Fail(path.error());
    }
    if (!s) {
      auto hs = Handle(ContinueOnError, fmt::format("Reading file in zip archive: {}", s.error().Text()),
                       Wrapf(fmt::format("reading file in zip archive: {}", s.error().Text()), s.error()));
      if (!hs) {
        result = hs;
        break;
      }
      skipped_.Note(s.error());
    }
  }
  // The reader points to the local FdReaderAt, so it is dropped before this returns.
  Close();
  return result;
}

Status Zip::Walk(const std::string& archive, const WalkFunc& fn) {
  skipped_ = {};
  int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error e = ErrnoError("open " + archive, errno);
    return Fail(Wrapf(fmt::format("opening zip reader: {}", e.Text()), e));
  }
  UniqueFd file(fd);
  struct stat st;
  fstat(fd, &st);
  FdReaderAt at(fd);
  if (auto s = Open(at, st.st_size); !s) {
    return Fail(Wrapf(fmt::format("opening zip reader: {}", s.error().Text()), s.error()));
  }
  Status result = Ok();
  for (;;) {
    auto f = Read();
    if (!f) {
      if (f.error().Is(base::ErrEOF())) break;
      auto hs = Handle(ContinueOnError, fmt::format("Opening {}", f.error().Text()), Wrapf(fmt::format("opening {}", f.error().Text()), f.error()));
      if (!hs) {
        result = hs;
        break;
      }
      skipped_.Note(f.error());
      continue;
    }
    auto& h = std::any_cast<ZipHeader&>(f->header);
    // The decoded name is written back into the header, so fn sees it there, and Extract compares
    // its target with decoded names.
    h.name = DecodeFileName(h);
    f->info.name = BaseName(h.name);
    auto s = fn(*f);
    // Released before the next Read moves the shared handle on to another entry.
    f->content.reset();
    if (!WalkEntryDone(ContinueOnError, h.name, s, &result, &skipped_)) break;
  }
  Close();
  return result;
}

Status Zip::Extract(const std::string& source, const std::string& target, const std::string& destination) {
  Destination dest(destination);
  // Walk supplies the entries with their decoded names, the first callback returns the name to
  // compare, and the second writes an entry through ExtractFile.
  return ExtractOverWalk(
      target, dest, [&](const WalkFunc& fn) { return Walk(source, fn); },
      [](const File& f) {
        auto h = std::any_cast<ZipHeader>(&f.header);
        return h ? h->name : std::string();
      },
      [&](File& f, const std::string& path, const EntryPathFunc&) { return ExtractFile(f, dest, path); });
}

}  // namespace quillora::archiver
