/*
 * Reads and writes tar archives through libarchive, plain or inside a codec. Archive and ArchiveAt
 * meet in archiveInto, which calls Create, then Write per walked file, then Close. Unarchive and
 * UnarchiveAt meet in unarchiveFrom, which calls Open, then Read and UntarFile per entry, then
 * Close; Walk has the same loop with a callback. CompressedTar forwards to an inner Tar after
 * installing hooks that put a compressor or decompressor around the raw stream. Close ends
 * whichever side is open and runs the cleanup hook.
 */
#include "archiver/tar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>

#include <fmt/format.h>

#include "archiver/libarchive_util.h"
#include "lib/base/path.h"

namespace quillora::archiver {

using base::Error;
using base::ErrnoError;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {
// Keeps the cause next to the text, which already spells out its message.
Error Wrapf(std::string text, const Error& cause) { return Error(std::move(text), cause); }
bool HasSuffix(std::string_view s, std::string_view suf) { return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf; }

// Bytes kept behind the newest input chunk, so the header chain of the
// entry libarchive has just read is still there to look at.
constexpr size_t kHeaderHistory = 512 * 1024;

// A numeric header field: octal text, or base-256 when the first byte has
// its high bit set. -1 when it is neither.
int64_t TarNumber(std::string_view f) {
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80) != 0) {
    // The high bit is the marker and not part of the value.
    int64_t v = static_cast<unsigned char>(f[0]) & 0x7F;
    for (size_t i = 1; i < f.size(); i++) {
      // Tested before the shift: a larger value would lose its top bits or turn negative.
      if (v > (INT64_MAX >> 8)) return -1;
      v = (v << 8) | static_cast<unsigned char>(f[i]);
    }
    return v;
  }
  while (!f.empty() && (f.front() == ' ' || f.front() == '\0')) f.remove_prefix(1);
  while (!f.empty() && (f.back() == ' ' || f.back() == '\0')) f.remove_suffix(1);
  int64_t v = 0;
  for (char c : f) {
    // Octal 1750 gives 1, 15, 125 and then 1000. The limit is tested before each multiplication by
    // 8, and a blank field skips the loop and counts as 0.
    if (c < '0' || c > '7' || v > (INT64_MAX >> 3)) return -1;
    v = v * 8 + (c - '0');
  }
  return v;
}

// The names a header chain states in its extended records (PAX "path" and
// "linkpath", GNU long names), as stored: libarchive's texts end at the
// first NUL byte, so this is where a name holding one shows.
struct RawNames {
  // An unset name means that the chain states none, which differs from a stated empty one.
  std::optional<std::string> path, linkpath;
};

// Each record is a decimal length, a space, key=value and a newline, with the length counting all
// of it. "12 path=a/1" plus newline is 12 bytes: sp is 2, the record text starts at 3 and the next
// record at 12. Malformed text ends the parse and keeps the names found so far.
void PaxNames(std::string_view body, RawNames& out) {
  while (!body.empty()) {
    size_t sp = body.find(' ');
    if (sp == std::string_view::npos || sp == 0) return;
    size_t len = 0;
    for (char c : body.substr(0, sp)) {
      // Stopping once len exceeds the body keeps a long run of digits from overflowing it.
      if (c < '0' || c > '9' || len > body.size()) return;
      len = len * 10 + static_cast<size_t>(c - '0');
    }
    // A record must reach past its own length field, which also guarantees that the loop moves
    // forward, and must end within the body.
    if (len <= sp + 1 || len > body.size()) return;
    std::string_view rec = body.substr(sp + 1, len - sp - 1);
    if (!rec.empty() && rec.back() == '\n') rec.remove_suffix(1);
    size_t eq = rec.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
      // A later record replaces an earlier one. Sparse files state their real name under the GNU
      // key, so both keys fill the same field.
      if (key == "path" || key == "GNU.sparse.name") out.path = std::string(value);
      if (key == "linkpath") out.linkpath = std::string(value);
    }
    body.remove_prefix(len);
  }
}

// GNU long names are stored with a closing NUL. Just the trailing ones go; one inside the name
// stays, since finding it is the purpose of this scan.
std::string WithoutTrailingNuls(std::string s) {
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// Reads the chain of extension headers that starts at pos, up to the
// entry's own header. Fails when the bytes are no longer held.
Result<RawNames> ChainNames(const ArchiveInput& in, int64_t pos) {
  RawNames out;
  for (int guard = 0; guard < 64; guard++) {
    // Headers fill blocks of 512 bytes; the type flag is at offset 156 and the size at 124, 12
    // bytes wide.
    auto h = in.Bytes(pos, 512);
    if (!h) return Fail("header chain is not held");
    char type = (*h)[156];
    if (type == 'V') {  // a volume label carries no data of its own
      pos += 512;
      continue;
    }
    // Any other type is the entry's own header and ends the chain. Names from 'g' and 'A' records
    // are passed over, but their bodies must still be stepped across.
    if (type != 'x' && type != 'X' && type != 'g' && type != 'L' && type != 'K' && type != 'A') return out;
    int64_t size = TarNumber(std::string_view(*h).substr(124, 12));
    // Without a size the next header cannot be found, so the chain counts as unreadable.
    if (size < 0) return Fail("bad size in an extension header");
    auto body = in.Bytes(pos + 512, static_cast<size_t>(size));
    if (!body) return Fail("header chain is not held");
    if (type == 'x' || type == 'X') PaxNames(*body, out);
    if (type == 'L') out.path = WithoutTrailingNuls(*body);
    if (type == 'K') out.linkpath = WithoutTrailingNuls(*body);
    // Bodies are padded to whole blocks: a size of 12 rounds up to 512, so pos moves by 1024 with
    // the header. A size of 0 moves it by 512.
    pos += 512 + (size + 511) / 512 * 512;
  }
  return out;
}

char TypeFlagOf(struct archive_entry* e) {
  // Tested first because a hard link is told by its link name and may come without a file type of
  // its own.
  if (archive_entry_hardlink(e) != nullptr) return '1';
  switch (archive_entry_filetype(e)) {
    case AE_IFREG: return '0';
    case AE_IFLNK: return '2';
    case AE_IFCHR: return '3';
    case AE_IFBLK: return '4';
    case AE_IFDIR: return '5';
    case AE_IFIFO: return '6';
    // UntarFile refuses this mark, so an entry of unknown kind fails alone.
    default: return '?';
  }
}
}  // namespace

Tar::Tar() = default;
Tar::~Tar() { Close(); }

Status Tar::CheckExt(std::string_view name) const {
  if (!HasSuffix(name, ".tar")) return Fail("filename must have a .tar extension");
  return Ok();
}

// Starts an archive on out, which must stay valid until Close, as libarchive writes to it up to
// then.
Status Tar::Create(base::Writer& out) {
  if (tw_ != nullptr) return Fail("tar archive is already created for writing");
  base::Writer* w = &out;
  // A compressed tar returns its compressor here, so libarchive's output passes through that
  // before it reaches out.
  if (writerWrapFn) {
    auto wrapped = writerWrapFn(out);
    if (!wrapped) return Fail(Wrapf(fmt::format("wrapping writer: {}", wrapped.error().Text()), wrapped.error()));
    w = *wrapped;
  }
  // libarchive holds a bare pointer to this, so it is a member and is released after the writer.
  out_ = std::make_unique<ArchiveOutput>(ArchiveOutput{w});
  tw_ = archive_write_new();
  // Gives plain ustar headers where the values fit and adds PAX records where they do not, as for
  // long names.
  archive_write_set_format_pax_restricted(tw_);
  // Keeps the last block from being padded to libarchive's full block size.
  archive_write_set_bytes_in_last_block(tw_, 1);
  if (archive_write_open2(tw_, out_.get(), nullptr, &ArchiveOutput::WriteCb, nullptr, nullptr) != ARCHIVE_OK) {
    Error e = ArchiveError(tw_);
    archive_write_free(tw_);
    tw_ = nullptr;
    return Fail(e);
  }
  return Ok();
}

// Adds one entry, header first and then content for regular files. Create must have succeeded
// before. The checks that need no archive state come first, so a file refused by them leaves
// nothing in the output.
Status Tar::Write(File& f) {
  if (tw_ == nullptr) return Fail("tar archive was not created for writing first");
  const FileInfo& fi = f.info;
  std::string name = fi.Name();
  if (name.empty()) return Fail("missing file name");
  std::string link;
  // A target the caller has already read is preferred; otherwise it is read from disk now.
  // readlink adds no closing NUL, hence the explicit length.
  if (fi.IsSymlink() && !f.link_target.empty()) {
    link = f.link_target;
  } else if (fi.IsSymlink()) {
    char buf[PATH_MAX];
    ssize_t n = readlink(f.disk_path.c_str(), buf, sizeof buf);
    if (n < 0) return Fail(ErrnoError(fmt::format("{}: readlink: readlink {}", f.disk_path, f.disk_path), errno));
    link.assign(buf, static_cast<size_t>(n));
  }
  // Tar marks directories by a closing slash in the name as well as by type.
  if (fi.IsDir() && name.back() != '/') name += "/";
  // Sockets and other kinds that tar cannot express are turned away before a header is written.
  switch (fi.mode & S_IFMT) {
    case S_IFREG: case S_IFDIR: case S_IFLNK: case S_IFCHR: case S_IFBLK: case S_IFIFO: break;
    default: return Fail(fmt::format("{}: making header: archive/tar: unknown file mode {:o}", name, fi.mode));
  }
  Utf8Locale loc;
  struct archive_entry* e = archive_entry_new();
  archive_entry_copy_pathname(e, name.c_str());
  archive_entry_set_mode(e, fi.mode);
  archive_entry_set_uid(e, fi.uid);
  archive_entry_set_gid(e, fi.gid);
  archive_entry_set_mtime(e, fi.mtime, 0);
  // Links, directories and devices carry no data, so their size must be 0 or a reader would look
  // for content after the header.
  archive_entry_set_size(e, fi.IsRegular() ? fi.size : 0);
  if (fi.IsSymlink()) archive_entry_copy_symlink(e, link.c_str());
  int rc = archive_write_header(tw_, e);
  // The header has been written by now, so the entry can go before the result is looked at, on
  // success and failure alike.
  archive_entry_free(e);
  if (rc < ARCHIVE_WARN) {
    Error err = ArchiveError(tw_);
    return Fail(Wrapf(fmt::format("{}: writing header: {}", name, err.Text()), err));
  }
  if (fi.IsRegular()) {
    if (!f.content) return Fail(fmt::format("{}: no way to read file contents", name));
    // The header promised fi.size bytes: a file that changed size meanwhile
    // must not shift the entries that follow.
    std::vector<char> buf(128 * 1024);
    int64_t left = fi.size;
    while (left > 0) {
      // Asks for no more than is left, so a file that has grown is cut at its promised size. A
      // size of 300000 is read in steps of at most 131072, 131072 and 37856.
      auto n = f.content->Read(std::span<char>(buf.data(), std::min<int64_t>(left, static_cast<int64_t>(buf.size()))));
      if (!n) return Fail(Wrapf(fmt::format("{}: copying contents: {}", name, n.error().Text()), n.error()));
      // The file has shrunk: the header's promise cannot be kept, so the entry fails with an
      // unexpected end.
      if (*n == 0) return Fail(Wrapf(fmt::format("{}: copying contents: {}", name, base::ErrUnexpectedEOF().Text()), base::ErrUnexpectedEOF()));
      if (archive_write_data(tw_, buf.data(), *n) < 0) {
        Error err = ArchiveError(tw_);
        return Fail(Wrapf(fmt::format("{}: copying contents: {}", name, err.Text()), err));
      }
      left -= static_cast<int64_t>(*n);
    }
  }
  return Ok();
}

// Prepares reading from in, which must outlive the open archive. The size is not needed, because
// tar is read front to back.
Status Tar::Open(base::Reader& in, int64_t) {
  if (tr_ != nullptr) return Fail("tar archive is already open for reading");
  base::Reader* r = &in;
  if (readerWrapFn) {
    auto wrapped = readerWrapFn(in);
    if (!wrapped) return Fail(Wrapf(fmt::format("wrapping file reader: {}", wrapped.error().Text()), wrapped.error()));
    r = *wrapped;
  }
  // The history lets Read look again at raw headers that libarchive has already consumed.
  in_ = std::make_unique<ArchiveInput>(*r, kHeaderHistory);
  tr_ = archive_read_new();
  // Only tar formats are enabled and no libarchive filter, so the positions it reports count the
  // same bytes as the offsets in ArchiveInput.
  archive_read_support_format_tar(tr_);
  archive_read_support_format_gnutar(tr_);
  if (archive_read_open(tr_, in_.get(), nullptr, &ArchiveInput::ReadCb, nullptr) != ARCHIVE_OK) {
    Error e = ArchiveError(tr_);
    archive_read_free(tr_);
    tr_ = nullptr;
    return Fail(e);
  }
  return Ok();
}

// Moves to the next entry and returns its header with a content reader. The end of the archive
// comes back as ErrEOF, which callers tell apart from real failures. The content borrows tr_, so
// it must be used before the next Read or Close.
Result<File> Tar::Read() {
  if (tr_ == nullptr) return Fail("tar archive is not open");
  Utf8Locale loc;
  struct archive_entry* e = nullptr;
  // Long names can spread a header chain over several chunks. Pinning keeps them all until
  // ChainNames has run, however far libarchive reads ahead.
  in_->Pin(true);
  int rc = archive_read_next_header(tr_, &e);
  // Releases the pin on every return path; otherwise the held input would keep growing through the
  // following entries.
  struct Unpin {
    ArchiveInput* in;
    ~Unpin() { in->Pin(false); }
  } unpin{in_.get()};
  if (rc == ARCHIVE_EOF) return Fail(base::ErrEOF());
  if (rc < ARCHIVE_WARN) return Fail(ArchiveError(tr_));
  TarHeader h;
  h.typeflag = TypeFlagOf(e);
  h.name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
  // Hard links and symlinks keep their targets in different fields of the entry; the type flag
  // picks the right one.
  const char* ln = h.typeflag == '1' ? archive_entry_hardlink(e) : archive_entry_symlink(e);
  if (ln != nullptr) h.linkname = ln;
  // A stored name holding a NUL byte is kept whole, never cut, so that
  // extraction can refuse it.
  auto raw = ChainNames(*in_, archive_read_header_position(tr_));
  if (!raw) {
    // A name that could not be compared with its raw bytes is still listed, but UntarFile will not
    // write the entry.
    h.unchecked = true;
  } else {
    // Replaces libarchive's text only when the raw name holds a NUL; in other cases that text
    // already stands for the name.
    if (raw->path && raw->path->find('\0') != std::string::npos) h.name = *raw->path;
    if (raw->linkpath && raw->linkpath->find('\0') != std::string::npos) h.linkname = *raw->linkpath;
  }
  h.mode = archive_entry_mode(e);
  h.size = archive_entry_size(e);
  h.mtime = archive_entry_mtime(e);
  File f;
  // info carries the last path element, while the full path stays in the header, which is where
  // extraction takes it from.
  f.info.name = BaseName(h.name);
  f.info.size = h.size;
  // A hard link is shown as a regular file with its permission bits, whatever type libarchive
  // reports for it.
  f.info.mode = h.typeflag == '1' ? (S_IFREG | (h.mode & 07777)) : h.mode;
  f.info.mtime = h.mtime;
  f.header = h;
  // A sparse count above 0 lets the content be read as blocks, so that holes can be kept.
  f.content = std::make_unique<ArchiveDataReader>(tr_, archive_entry_sparse_count(e) > 0, h.size);
  return f;
}

// Ends reading and writing in whatever state they are; calling it again is harmless. It also
// serves as cleanup after a failed Open, when no archive is held but a codec may be.
Status Tar::Close() {
  Status result = Ok();
  if (tr_ != nullptr) {
    archive_read_free(tr_);
    tr_ = nullptr;
    in_.reset();
  }
  if (tw_ != nullptr) {
    // Closing writes the end of the archive through WriteCb, so the output and a compressor behind
    // it must still exist at this point.
    if (archive_write_close(tw_) != ARCHIVE_OK) result = Fail(ArchiveError(tw_));
    archive_write_free(tw_);
    tw_ = nullptr;
    out_.reset();
  }
  // Must come last. The compressor is finished here, and by then it has to have received the tar
  // trailer.
  if (cleanupWrapFn) cleanupWrapFn();
  return result;
}

// Decides by checksum alone, without a look at magic bytes, so old headers that have none are
// recognised too.
bool HasTarHeader(std::string_view b) {
  if (b.size() < 512) return false;
  std::string_view field = b.substr(148, 8);
  while (!field.empty() && (field.front() == ' ' || field.front() == '\0')) field.remove_prefix(1);
  while (!field.empty() && (field.back() == ' ' || field.back() == '\0')) field.remove_suffix(1);
  // A block of zeros has an empty checksum field and is no header, so an archive of nothing but
  // end blocks does not match.
  if (field.empty()) return false;
  int64_t want = 0;
  for (char c : field) {
    if (c < '0' || c > '7') return false;
    want = want * 8 + (c - '0');
  }
  // Some writers added the bytes up as signed values, so either sum is accepted. A byte of 0xC3
  // adds 195 to one and -61 to the other.
  int64_t unsigned_sum = 0, signed_sum = 0;
  for (size_t i = 0; i < 512; i++) {
    // The checksum's own 8 bytes count as spaces, adding 256, because that is what they held while
    // the sum was made.
    bool in_field = i >= 148 && i < 156;
    unsigned_sum += in_field ? 32 : static_cast<uint8_t>(b[i]);
    signed_sum += in_field ? 32 : static_cast<int8_t>(b[i]);
  }
  return want == unsigned_sum || want == signed_sum;
}

namespace {
// Reads the first n bytes of a seekable stream, keeping its position.
Result<std::string> PeekStart(base::ReadSeeker& in, size_t n) {
  auto pos = in.Seek(0, base::Whence::kCurrent);
  if (!pos) return Fail(pos.error());
  if (auto s = in.Seek(0, base::Whence::kStart); !s) return Fail(s.error());
  std::string buf(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = in.Read(std::span<char>(buf.data() + got, n - got));
    // An error counts like the end of the input: the result is shorter, and HasTarHeader turns
    // down anything under 512 bytes.
    if (!r || *r == 0) break;
    got += *r;
  }
  buf.resize(got);
  if (auto s = in.Seek(*pos, base::Whence::kStart); !s) return Fail(s.error());
  return buf;
}
}  // namespace

Result<bool> Tar::Match(base::ReadSeeker& in) {
  auto b = PeekStart(in, 512);
  if (!b) return Fail(b.error());
  return HasTarHeader(*b);
}

Status Tar::Archive(const std::vector<std::string>& sources, const std::string& destination) {
  // With a writer hook the name has been checked by the compressed format, whose endings, such as
  // .tgz, would fail the plain .tar test.
  if (!writerWrapFn) {
    if (auto s = CheckExt(destination); !s) return Fail(Wrapf(fmt::format("checking extension: {}", s.error().Text()), s.error()));
  }
  auto fd = PrepareArchiveFile(*this, destination, false);
  if (!fd) return Fail(fd.error());
  // The walk is passed in because that is where Archive and ArchiveAt differ; creating, folder
  // naming and closing are shared.
  return archiveInto(*fd, destination, sources, [&](size_t i, const std::string& top) {
    return WriteWalk(sources[i], top, destination, ContinueOnError, true, [&](File& f) { return Write(f); });
  });
}

// Like Archive, but for sources and a destination given as Place values. Their paths serve for
// naming and messages.
Status Tar::ArchiveAt(const std::vector<Place>& sources, const Place& destination) {
  if (!writerWrapFn) {
    if (auto s = CheckExt(destination.path); !s) return Fail(Wrapf(fmt::format("checking extension: {}", s.error().Text()), s.error()));
  }
  auto fd = PrepareArchiveFileAt(*this, destination, false);
  if (!fd) return Fail(fd.error());
  std::vector<std::string> names;
  for (const auto& p : sources) names.push_back(p.path);
  return archiveInto(*fd, destination.path, names, [&](size_t i, const std::string& top) {
    return WriteWalkAt(sources[i], top, destination.path, ContinueOnError, [&](File& f) { return Write(f); });
  });
}

// Runs the whole write on an open descriptor. names has one element per source, in the order in
// which walk expects its index.
Status Tar::archiveInto(int fd, const std::string& destination, const std::vector<std::string>& names,
                        const std::function<Status(size_t, const std::string&)>& walk) {
  UniqueFd file(fd);
  FdWriter w(fd);
  if (auto s = Create(w); !s) return Fail(Wrapf(fmt::format("creating tar: {}", s.error().Text()), s.error()));
  std::string top;
  // One folder is put around everything only when the sources would otherwise leave several top
  // levels; an empty top means none.
  if (ImplicitTopLevelFolder && MultipleTopLevels(names)) top = FolderNameFromFileName(destination);
  Status result = Ok();
  for (size_t i = 0; i < names.size(); ++i) {
    auto s = walk(i, top);
    if (!s) {
      result = Fail(Wrapf(fmt::format("walking {}: {}", names[i], s.error().Text()), s.error()));
      break;
    }
  }
  // Runs after a failed walk as well, and while w and the descriptor still exist, since the
  // trailer and any compressed remainder are written here.
  Close();
  return result;
}

// Reads the archive once just for its names, with a reader of its own so that tr_ stays free for
// the real pass. The result is the destination itself or a folder in it named after source.
Result<std::string> Tar::AddTopLevelFolder(const std::string& source, const std::string& destination) {
  int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error e = ErrnoError("open " + source, errno);
    return Fail(Wrapf(fmt::format("opening source archive: {}", e.Text()), e));
  }
  UniqueFd file(fd);
  FdReader raw(fd);
  base::Reader* r = &raw;
  // Declared after raw and so destroyed before it: the decompressor made by the hook refers to raw
  // and must go first. This also clears the way for the new one that Open makes.
  struct Cleanup {
    Tar* t;
    ~Cleanup() { if (t->cleanupWrapFn) t->cleanupWrapFn(); }
  } cleanup{this};
  if (readerWrapFn) {
    auto wrapped = readerWrapFn(raw);
    if (!wrapped) return Fail(Wrapf(fmt::format("wrapping reader: {}", wrapped.error().Text()), wrapped.error()));
    r = *wrapped;
  }
  // No history is asked for, as this pass looks at no raw header bytes.
  ArchiveInput input(*r);
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  archive_read_support_format_gnutar(a);
  std::vector<std::string> names;
  Status st = Ok();
  if (archive_read_open(a, &input, nullptr, &ArchiveInput::ReadCb, nullptr) != ARCHIVE_OK) {
    st = Fail(ArchiveError(a));
  } else {
    Utf8Locale loc;
    for (;;) {
      struct archive_entry* e = nullptr;
      int rc = archive_read_next_header(a, &e);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) {
        st = Fail(ArchiveError(a));
        break;
      }
      names.emplace_back(archive_entry_pathname(e) ? archive_entry_pathname(e) : "");
    }
  }
  // input is still alive here, as libarchive needs it to be until the archive is freed.
  archive_read_free(a);
  if (!st) return Fail(Wrapf(fmt::format("scanning tarball's file listing: {}", st.error().Text()), st.error()));
  if (MultipleTopLevels(names)) return JoinPath(destination, FolderNameFromFileName(source));
  return destination;
}

// Writes one entry to a path the caller has already mapped. link_path does the same mapping for
// the name in a hard link, which refers to another entry of the archive.
Status Tar::UntarFile(File& f, const Destination& dest, const std::string& path, const EntryPathFunc& link_path) {
  const auto* h = std::any_cast<TarHeader>(&f.header);
  if (h == nullptr) return Fail(fmt::format("expected header to be archiver.TarHeader but was {}", f.header.type().name()));
  // Checked before the type, so no kind of entry with unverified names reaches the disk.
  if (h->unchecked) return Fail(fmt::format("{}: its header could not be checked", h->name));
  switch (h->typeflag) {
    // Character devices, block devices and FIFOs take the regular file route, so no special node
    // is requested for them.
    case '0': case '3': case '4': case '6':
      return WriteEntry(dest, path, EntryKind::kFile, h->mode, f.content.get(), "", OverwriteExisting);
    case '1': {
      // The stored name is relative to the archive, so it has to become a path at the destination
      // first. If it cannot, nothing is written.
      auto existing = link_path(h->linkname);
      if (!existing) return Fail(existing.error());
      return WriteEntry(dest, path, EntryKind::kHardLink, h->mode, nullptr, *existing, OverwriteExisting);
    }
    case '2':
      // A symlink's target is passed on as stored, because it is text for the link and not the
      // name of an entry.
      return WriteEntry(dest, path, EntryKind::kSymlink, h->mode, nullptr, h->linkname, OverwriteExisting);
    case '5':
      return WriteEntry(dest, path, EntryKind::kDir, h->mode, nullptr, "", OverwriteExisting);
    default:
      return Fail(fmt::format("{}: unknown type flag: {}", h->name, h->typeflag));
  }
}

// Unpacks a single entry from an archive opened with Open. Every failure comes back to the caller,
// the end of the archive included, with no ContinueOnError handling.
Status Tar::UntarNext(const Destination& dest) {
  auto f = Read();
  if (!f) return Fail(f.error());
  const auto& h = std::any_cast<const TarHeader&>(f->header);
  auto path = dest.EntryPath(h.name);
  if (!path) return Fail(path.error());
  return UntarFile(*f, dest, *path, [&](std::string_view l) { return dest.HardLinkTarget(l); });
}

Status Tar::Unarchive(const std::string& source, const std::string& destination) {
  // Starts a new record, so SkippedEntries speaks of this run alone.
  skipped_ = {};
  if (!FileExists(destination) && MkdirAll) {
    if (auto s = Mkdir(destination, 0755); !s) return Fail(Wrapf(fmt::format("preparing destination: {}", s.error().Text()), s.error()));
  }
  Destination dest(destination);
  return unarchiveFrom(source, source, dest);
}

// source stays the caller's; the passes open it anew through /proc. The label stands in for the
// path in messages and in the folder name.
Status Tar::UnarchiveAt(int source, const std::string& source_label, Destination& destination) {
  skipped_ = {};
  // Each pass reads the opened file afresh from its start.
  return unarchiveFrom("/proc/self/fd/" + std::to_string(source), source_label, destination);
}

// Does the real unpacking for both entry points. Entry failures may be skipped, but a failure to
// read a header ends the run, since the start of the next entry is then unknown.
Status Tar::unarchiveFrom(const std::string& open_path, const std::string& source, Destination& dest) {
  if (ImplicitTopLevelFolder) {
    auto d = AddTopLevelFolder(open_path, dest.Path());
    if (!d) return Fail(Wrapf(fmt::format("scanning source archive: {}", d.error().Text()), d.error()));
    // Uses source, not open_path, for the name: a path like /proc/self/fd/7 says nothing about the
    // archive.
    if (*d != dest.Path()) dest.Into(FolderNameFromFileName(source));
  }
  int fd = open(open_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error e = ErrnoError("open " + source, errno);
    return Fail(Wrapf(fmt::format("opening source archive: {}", e.Text()), e));
  }
  UniqueFd file(fd);
  FdReader raw(fd);
  if (auto s = Open(raw, 0); !s) {
    // Open may have made a decompressor before it failed. Close drops it while raw, to which it
    // refers, still exists.
    Close();
    return Fail(Wrapf(fmt::format("opening tar archive for reading: {}", s.error().Text()), s.error()));
  }
  Status result = Ok();
  for (;;) {
    // Header failures come back from Read itself; entry failures from
    // writing. Only the latter may be skipped.
    auto f = Read();
    if (!f) {
      if (!f.error().Is(base::ErrEOF())) result = Fail(Wrapf(fmt::format("reading file in tar archive: {}", f.error().Text()), f.error()));
      break;
    }
    const auto& h = std::any_cast<const TarHeader&>(f->header);
    Status s = Ok();
    // The full stored name is mapped, not the shortened one in info. A refused name becomes an
    // ordinary entry failure.
    auto path = dest.EntryPath(h.name);
    if (!path) s = Fail(path.error());
    else s = UntarFile(*f, dest, *path, [&](std::string_view l) { return dest.HardLinkTarget(l); });
    if (!s) {
      // With ContinueOnError the failure is noted below and the loop goes on; the next Read passes
      // over whatever content was left unread.
      auto hs = Handle(ContinueOnError, fmt::format("Reading file in tar archive: {}", s.error().Text()),
                       Wrapf(fmt::format("reading file in tar archive: {}", s.error().Text()), s.error()));
      if (!hs) {
        result = hs;
        break;
      }
      skipped_.Note(s.error());
    }
  }
  // Called before raw and the descriptor go out of scope, because the archive reads from them.
  Close();
  return result;
}

// Hands every entry to fn in stored order without writing anything. The File lives for one round,
// so fn must finish with its content before it returns.
Status Tar::Walk(const std::string& archive, const WalkFunc& fn) {
  skipped_ = {};
  int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error e = ErrnoError("open " + archive, errno);
    return Fail(Wrapf(fmt::format("opening archive file: {}", e.Text()), e));
  }
  UniqueFd file(fd);
  FdReader raw(fd);
  if (auto s = Open(raw, 0); !s) {
    Close();
    return Fail(Wrapf(fmt::format("opening archive: {}", s.error().Text()), s.error()));
  }
  Status result = Ok();
  for (;;) {
    auto f = Read();
    if (!f) {
      if (!f.error().Is(base::ErrEOF())) result = Fail(Wrapf(fmt::format("opening next file: {}", f.error().Text()), f.error()));
      break;
    }
    // The callback's answer may end the walk early, with or without an error in result, or mark
    // the entry as skipped.
    if (!WalkEntryDone(ContinueOnError, f->info.name, fn(*f), &result, &skipped_)) break;
  }
  Close();
  return result;
}

Status Tar::Extract(const std::string& source, const std::string& target, const std::string& destination) {
  Destination dest(destination);
  return ExtractOverWalk(
      target, dest, [&](const WalkFunc& fn) { return Walk(source, fn); },
      [](const File& f) { return std::any_cast<const TarHeader&>(f.header).name; },
      [&](File& f, const std::string& path, const EntryPathFunc& map) -> Status {
        auto h = std::any_cast<TarHeader>(&f.header);
        if (h == nullptr) return Fail("expected header to be archiver.TarHeader");
        // map takes the place of dest.HardLinkTarget here, so a link's target is found by the
        // mapping that this extraction uses and not by the one for a full unpack.
        return UntarFile(f, dest, path, map);
      });
}

// ---- compressed tar ----

CompressedTar::CompressedTar(Codec codec, std::vector<std::string> exts, std::string name, std::string type)
    : Tar(std::make_shared<archiver::Tar>()), codec_(codec), exts_(std::move(exts)), name_(std::move(name)), type_(std::move(type)) {}

CompressedTar::~CompressedTar() {
  // The hooks point into this value.
  Tar->Close();
  // The inner Tar is shared and may outlive this object, so the hooks are cleared once Close has
  // made its last use of them.
  Tar->readerWrapFn = nullptr;
  Tar->writerWrapFn = nullptr;
  Tar->cleanupWrapFn = nullptr;
}

Status CompressedTar::CheckExt(std::string_view name) const {
  for (const auto& e : exts_) {
    if (HasSuffix(name, e)) return Ok();
  }
  // The message depends on the number of endings: one for zstd, two for the other formats defined
  // below.
  if (exts_.size() == 1) return Fail(fmt::format("filename must have a {} extension", exts_[0]));
  return Fail(fmt::format("filename must have a {} or {} extension", exts_[0], exts_[1]));
}

// Installs the hooks for writing. They capture this, so the object must stay at its address while
// they are in place.
void CompressedTar::WrapWriter() {
  Tar->writerWrapFn = [this](base::Writer& out) -> Result<base::Writer*> {
    // Runs when the inner Tar is created for writing, so Level() is asked at that moment. The
    // compressor is kept in a member because Tar receives just a pointer.
    auto c = NewCompressor(codec_, out, Level());
    if (!c) return Fail(c.error());
    compressor_ = std::move(*c);
    return compressor_.get();
  };
  // Closing the compressor writes its remaining output and comes before its release. Tar::Close
  // calls this after the tar trailer.
  Tar->cleanupWrapFn = [this] {
    if (compressor_) compressor_->Close();
    compressor_.reset();
    decompressor_.reset();
  };
}

// The counterpart for reading. The hook runs for each pass over the archive, so the name scan and
// the unpacking each start with a new decompressor.
void CompressedTar::WrapReader() {
  Tar->readerWrapFn = [this](base::Reader& in) -> Result<base::Reader*> {
    auto d = NewDecompressor(codec_, in);
    if (!d) return Fail(d.error());
    decompressor_ = std::move(*d);
    return decompressor_.get();
  };
  // The same cleanup as for writing, so it does not matter which direction was set up last.
  Tar->cleanupWrapFn = [this] {
    if (compressor_) compressor_->Close();
    compressor_.reset();
    decompressor_.reset();
  };
}

// Checks the full ending before any file is made. The inner Tar then sees the writer hook and
// leaves out its own .tar check.
Status CompressedTar::Archive(const std::vector<std::string>& sources, const std::string& destination) {
  if (auto s = CheckExt(destination); !s) return Fail(Wrapf(fmt::format("output {}", s.error().Text()), s.error()));
  WrapWriter();
  return Tar->Archive(sources, destination);
}
// For callers that write entries themselves: they continue with Write and Close on the inner Tar,
// and that Close also finishes the codec.
Status CompressedTar::Create(base::Writer& out) {
  WrapWriter();
  return Tar->Create(out);
}
Status CompressedTar::ArchiveAt(const std::vector<Place>& sources, const Place& destination) {
  if (auto s = CheckExt(destination.path); !s) return Fail(Wrapf(fmt::format("output {}", s.error().Text()), s.error()));
  WrapWriter();
  return Tar->ArchiveAt(sources, destination);
}
// Options such as MkdirAll and OverwriteExisting are read from the inner Tar, so that is where
// they must be set.
Status CompressedTar::Unarchive(const std::string& source, const std::string& destination) {
  WrapReader();
  return Tar->Unarchive(source, destination);
}
Status CompressedTar::UnarchiveAt(int source, const std::string& source_label, Destination& destination) {
  WrapReader();
  return Tar->UnarchiveAt(source, source_label, destination);
}
Status CompressedTar::Walk(const std::string& archive, const WalkFunc& fn) {
  WrapReader();
  return Tar->Walk(archive, fn);
}
// After this, entries are read through the inner Tar, and in must last until it is closed.
Status CompressedTar::Open(base::Reader& in, int64_t size) {
  WrapReader();
  return Tar->Open(in, size);
}
Status CompressedTar::Extract(const std::string& source, const std::string& target, const std::string& destination) {
  WrapReader();
  return Tar->Extract(source, target, destination);
}

// The constructors below differ in codec, endings and names alone. The first ending is the long
// form and the second, where there is one, the short form; CheckExt accepts both.
TarGz::TarGz() : CompressedTar(Codec::kGzip, {".tar.gz", ".tgz"}, "tar.gz", "*archiver.TarGz") {}
TarBz2::TarBz2() : CompressedTar(Codec::kBzip2, {".tar.bz2", ".tbz2"}, "tar.bz2", "*archiver.TarBz2") {}
TarXz::TarXz() : CompressedTar(Codec::kXz, {".tar.xz", ".txz"}, "tar.xz", "*archiver.TarXz") {}
TarLz4::TarLz4() : CompressedTar(Codec::kLz4, {".tar.lz4", ".tlz4"}, "tar.lz4", "*archiver.TarLz4") {}
TarSz::TarSz() : CompressedTar(Codec::kSnappy, {".tar.sz", ".tsz"}, "tar.sz", "*archiver.TarSz") {}
TarZstd::TarZstd() : CompressedTar(Codec::kZstd, {".tar.zst"}, "tar.zst", "*archiver.TarZstd") {}
TarBrotli::TarBrotli() : CompressedTar(Codec::kBrotli, {".tar.br", ".tbr"}, "tar.br", "*archiver.TarBrotli") {}

}  // namespace quillora::archiver
