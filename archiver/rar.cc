/*
 * Lists and unpacks rar archives through libarchive's two rar readers. Unarchive and UnarchiveAt
 * meet in unarchiveFrom, which may first scan all names to decide on a top folder, then opens the
 * archive again and sends each entry from Read to UnrarFile. Walk runs the same read loop with a
 * callback, and Extract is built on Walk. The open archive sits in rr_, so one Rar reads one
 * archive at a time, and Close must come before the next open.
 */
#include "archiver/rar.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "archiver/libarchive_util.h"

namespace quillora::archiver {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {
Error Wrapf(std::string text, const Error& cause) { return Error(std::move(text), cause); }
}  // namespace

// Constructor and destructor are defined here because in_ holds an ArchiveInput, whose full type
// the header does not include.
Rar::Rar() = default;
Rar::~Rar() { Close(); }

// The comparison respects case, so X.RAR is refused.
Status Rar::CheckExt(std::string_view name) const {
  if (name.size() < 4 || name.substr(name.size() - 4) != ".rar") return Fail("filename must have a .rar extension");
  return Ok();
}

// The caller owns the result and must free it. The password is handed over here, so it has to be
// set before an archive is opened; a change made later reaches the next reader.
struct archive* Rar::NewReader() {
  struct archive* a = archive_read_new();
  archive_read_support_format_rar(a);
  archive_read_support_format_rar5(a);
  if (!Password.empty()) archive_read_add_passphrase(a, Password.c_str());
  return a;
}

Status Rar::OpenFile(const std::string& path) {
  if (rr_ != nullptr) return Fail("rar archive is already open for reading");
  struct archive* a = NewReader();
  // rr_ is set only after a successful open, so a failed one leaves the object closed and ready
  // for another try.
  if (archive_read_open_filename(a, path.c_str(), 128 * 1024) != ARCHIVE_OK) {
    Error e = ArchiveError(a);
    archive_read_free(a);
    return Fail(e);
  }
  rr_ = a;
  return Ok();
}

Status Rar::Open(base::Reader& in, int64_t) {
  if (rr_ != nullptr) return Fail("rar archive is already open for reading");
  // libarchive keeps the bare pointer to this input until the archive is freed, so it lives in a
  // member. The caller's reader must also outlive the open archive.
  in_ = std::make_unique<ArchiveInput>(in);
  struct archive* a = NewReader();
  if (archive_read_open(a, in_.get(), nullptr, &ArchiveInput::ReadCb, nullptr) != ARCHIVE_OK) {
    Error e = ArchiveError(a);
    archive_read_free(a);
    in_.reset();
    return Fail(e);
  }
  rr_ = a;
  return Ok();
}

Result<File> Rar::Read() {
  if (rr_ == nullptr) return Fail("rar archive is not open");
  Utf8Locale loc;
  struct archive_entry* e = nullptr;
  int rc = archive_read_next_header(rr_, &e);
  if (rc == ARCHIVE_EOF) return Fail(base::ErrEOF());
  // A warning still comes with a usable entry, so only codes worse than ARCHIVE_WARN fail.
  if (rc < ARCHIVE_WARN) return Fail(ArchiveError(rr_));
  // The entry object is libarchive's and is reused for the next header, hence the copy of every
  // value needed later.
  RarHeader h;
  h.name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
  h.mode = archive_entry_mode(e);
  h.is_dir = S_ISDIR(h.mode);
  h.size = archive_entry_size(e);
  h.mtime = archive_entry_mtime(e);
  File f;
  f.info.name = h.name;  // the full path, as the rar file information gives it
  f.info.size = h.size;
  f.info.mode = h.mode;
  f.info.mtime = h.mtime;
  f.header = h;
  // Borrows the open archive: the content has to be read before the next Read, which moves on to
  // another entry, and before Close.
  f.content = std::make_unique<ArchiveDataReader>(rr_);
  return f;
}

// Frees the archive before the input it reads from. A second call finds nothing to free and
// succeeds, which lets the destructor call it in any state.
Status Rar::Close() {
  if (rr_ != nullptr) {
    archive_read_free(rr_);
    rr_ = nullptr;
  }
  in_.reset();
  return Ok();
}

Result<bool> Rar::Match(base::ReadSeeker& in) {
  auto pos = in.Seek(0, base::Whence::kCurrent);
  if (!pos) return Fail(pos.error());
  if (auto s = in.Seek(0, base::Whence::kStart); !s) return Fail(s.error());
  std::string buf(8, '\0');
  size_t got = 0;
  // One read may return fewer bytes than asked for, so this goes on until 8 are there. An error or
  // the end of the input just leaves fewer, and the answer is then false.
  while (got < 8) {
    auto r = in.Read(std::span<char>(buf.data() + got, 8 - got));
    if (!r || *r == 0) break;
    got += *r;
  }
  // Puts the stream back where the caller had it, even when too little was read to decide.
  if (auto s = in.Seek(*pos, base::Whence::kStart); !s) return Fail(s.error());
  if (got < 8) return false;
  // The older signature has 7 bytes and the newer one 8. Both hold a zero byte, so their lengths
  // are given explicitly; otherwise the text would end at that byte.
  return buf.compare(0, 7, std::string_view("Rar!\x1a\x07\x00", 7)) == 0 || buf == std::string_view("Rar!\x1a\x07\x01\x00", 8);
}

// Works on a reader of its own, so rr_ stays null and the real open can follow. Names such as a/1
// and b/2 have two top levels, so with source /in/set.2023.rar and destination /d the result is
// /d/set. An archive with one top level returns the destination unchanged.
Result<std::string> Rar::AddTopLevelFolder(const std::string& source, const std::string& destination) {
  struct archive* a = NewReader();
  if (archive_read_open_filename(a, source.c_str(), 128 * 1024) != ARCHIVE_OK) {
    Error e = ArchiveError(a);
    archive_read_free(a);
    return Fail(Wrapf(fmt::format("creating archive reader: {}", e.Text()), e));
  }
  std::vector<std::string> names;
  Status st = Ok();
  {
    Utf8Locale loc;
    for (;;) {
      struct archive_entry* e = nullptr;
      int rc = archive_read_next_header(a, &e);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) {
        Error err = ArchiveError(a);
        st = Fail(Wrapf(fmt::format("scanning tarball's file listing: {}", err.Text()), err));
        break;
      }
      // Copied at once, as the pathname does not outlast the next header.
      names.emplace_back(archive_entry_pathname(e) ? archive_entry_pathname(e) : "");
    }
  }
  archive_read_free(a);
  if (!st) return Fail(st.error());
  if (MultipleTopLevels(names)) return JoinPath(destination, FolderNameFromFileName(source));
  return destination;
}

Status Rar::UnrarFile(File& f, const Destination& dest, const std::string& path) {
  if (auto s = dest.CheckPath(path); !s) return s;
  const auto* h = std::any_cast<RarHeader>(&f.header);
  // Overwriting is decided here so that the error names the path; the WriteEntry calls below then
  // pass true for it. An existing directory is no conflict, since its entries are merged into it.
  if (!f.info.IsDir() && !OverwriteExisting && dest.Exists(path)) return Fail(fmt::format("file already exists: {}", path));
  if (h == nullptr) return Fail(fmt::format("expected header to be *rardecode.FileHeader but was {}", f.header.type().name()));
  if (h->is_dir) {
    if (auto s = WriteEntry(dest, path, EntryKind::kDir, h->mode, nullptr, "", true); !s) {
      return Fail(Wrapf(fmt::format("making directories: {}", s.error().Text()), s.error()));
    }
    return Ok();
  }
  // Links are never created from rar archives.
  if (S_ISLNK(h->mode)) return WriteEntry(dest, path, EntryKind::kSkipLink, 0, nullptr, "", true);
  return WriteEntry(dest, path, EntryKind::kFile, h->mode, f.content.get(), "", true);
}

Status Rar::Unarchive(const std::string& source, const std::string& destination) {
  // The record of skipped entries covers the latest run alone.
  skipped_ = {};
  if (!FileExists(destination) && MkdirAll) {
    if (auto s = Mkdir(destination, 0755); !s) return Fail(Wrapf(fmt::format("preparing destination: {}", s.error().Text()), s.error()));
  }
  Destination dest(destination);
  return unarchiveFrom(source, source, dest);
}

// Takes an open descriptor in place of a path. source_label gives the folder name when one is
// added, because the /proc path ends in a bare number. MkdirAll plays no part here, as the
// destination is already prepared.
Status Rar::UnarchiveAt(int source, const std::string& source_label, Destination& destination) {
  skipped_ = {};
  // Each pass reads the opened file afresh from its start.
  return unarchiveFrom("/proc/self/fd/" + std::to_string(source), source_label, destination);
}

Status Rar::unarchiveFrom(const std::string& open_path, const std::string& source, Destination& dest) {
  if (ImplicitTopLevelFolder) {
    auto d = AddTopLevelFolder(open_path, dest.Path());
    if (!d) return Fail(Wrapf(fmt::format("scanning source archive: {}", d.error().Text()), d.error()));
    // The scan's result only tells whether a folder is needed. Its name is worked out again from
    // source, since open_path may be a descriptor path.
    if (*d != dest.Path()) dest.Into(FolderNameFromFileName(source));
  }
  if (auto s = OpenFile(open_path); !s) return Fail(Wrapf(fmt::format("opening rar archive for reading: {}", s.error().Text()), s.error()));
  Status result = Ok();
  for (;;) {
    auto f = Read();
    Status s = Ok();
    if (!f) {
      if (f.error().Is(base::ErrEOF())) break;
      // The reader cannot move past a damaged header: stop with it.
      result = Fail(Wrapf(fmt::format("reading file in rar archive: {}", f.error().Text()), f.error()));
      break;
    }
    auto path = dest.EntryPath(std::any_cast<const RarHeader&>(f->header).name);
    // A name that EntryPath refuses counts as a failure of that entry, so with ContinueOnError it
    // is skipped like a failed write.
    s = path ? UnrarFile(*f, dest, *path) : Fail(path.error());
    if (!s) {
      // Handle turns the failure into success when the run may go on. Then the entry is noted as
      // skipped; otherwise its wrapped error ends the loop and becomes the result.
      auto hs = Handle(ContinueOnError, fmt::format("Reading file in rar archive: {}", s.error().Text()),
                       Wrapf(fmt::format("reading file in rar archive: {}", s.error().Text()), s.error()));
      if (!hs) {
        result = hs;
        break;
      }
      skipped_.Note(s.error());
    }
  }
  Close();
  return result;
}

Status Rar::Walk(const std::string& archive, const WalkFunc& fn) {
  skipped_ = {};
  if (auto s = OpenFile(archive); !s) return Fail(Wrapf(fmt::format("opening archive: {}", s.error().Text()), s.error()));
  Status result = Ok();
  for (;;) {
    auto f = Read();
    if (!f) {
      if (!f.error().Is(base::ErrEOF())) result = Fail(Wrapf(fmt::format("opening next file: {}", f.error().Text()), f.error()));
      break;
    }
    // WalkEntryDone weighs the callback's answer, updates result and skipped_ and says whether to
    // go on. The File dies with this round of the loop, so the callback must use its content
    // before returning.
    if (!WalkEntryDone(ContinueOnError, f->info.name, fn(*f), &result, &skipped_)) break;
  }
  Close();
  return result;
}

Status Rar::Extract(const std::string& source, const std::string& target, const std::string& destination) {
  Destination dest(destination);
  return ExtractOverWalk(
      target, dest, [&](const WalkFunc& fn) { return Walk(source, fn); },
      [](const File& f) {
        auto h = std::any_cast<RarHeader>(&f.header);
        return h ? h->name : std::string();
      },
      [&](File& f, const std::string& path, const EntryPathFunc&) { return UnrarFile(f, dest, path); });
}

}  // namespace quillora::archiver
