/*
 * Supplies what the layers and filesystems have in common: the conversion and printing of mode
 * words, names for types and events, shared error values, the loggers, and two helpers that work
 * on any Filesystem. The error values, the option and the loggers are created on first use and
 * then shared. The helpers go through the virtual interface, so they see what the layer they are
 * called on shows.
 */
#include "talvorine/lib/fs/filesystem.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "talvorine/lib/fs/basicfs.h"
#include "talvorine/lib/fs/names.h"

namespace talvorine::fs {

// Goes from bit 31 down to bit 19 for the type letters, then over the nine permission bits.
// ModeDir with 0755 gives "drwxr-xr-x"; a character device sets two type bits and so gets two
// letters, "Dc".
std::string FileModeString(FileMode m) {
  static constexpr char kTypes[] = "dalTLDpSugct?";
  std::string out;
  for (int i = 0; i < 13; i++) {
    if (m & (1u << (31 - i))) out += kTypes[i];
  }
  if (out.empty()) out += '-';
  static constexpr char kPerm[] = "rwxrwxrwx";
  for (int i = 0; i < 9; i++) out += (m & (1u << (8 - i))) ? kPerm[i] : '-';
  return out;
}

FileMode FromStatMode(uint32_t st) {
  FileMode m = st & 0777;
  switch (st & S_IFMT) {
    case S_IFDIR: m |= ModeDir; break;
    case S_IFLNK: m |= ModeSymlink; break;
    case S_IFIFO: m |= ModeNamedPipe; break;
    case S_IFSOCK: m |= ModeSocket; break;
    case S_IFBLK: m |= ModeDevice; break;
    case S_IFCHR: m |= ModeDevice | ModeCharDevice; break;
    default: break;
  }
  // The set-user, set-group and sticky bits lie outside the low nine bits in this layout, so the
  // 0777 mask above drops them and they are carried over one by one.
  if (st & S_ISUID) m |= 1u << 23;
  if (st & S_ISGID) m |= 1u << 22;
  if (st & S_ISVTX) m |= 1u << 20;
  return m;
}

std::string FilesystemTypeString(FilesystemType t) {
  switch (t) {
    case FilesystemTypeBasic: return "basic";
    case FilesystemTypeFake: return "fake";
  }
  return "unknown";
}

// Any text other than exactly "fake", the empty one included, means basic.
FilesystemType FilesystemTypeFromText(std::string_view s) {
  return s == "fake" ? FilesystemTypeFake : FilesystemTypeBasic;
}

// Merge ORs 1 and 2 into 3, so merged events still land on one of these cases.
std::string EventTypeString(EventType t) {
  switch (t) {
    case NonRemove: return "non-remove";
    case Remove: return "remove";
    case Mixed: return "mixed";
  }
  // A programming error of the engine's own: no outside input reaches here.
  fmt::print(stderr, "bug: Unknown event type\n");
  std::abort();
}

namespace {
class JunctionsAsDirs final : public Option {
 public:
  std::string String() const override { return "junctionsAsDirs"; }
  void Apply(Filesystem& fs) const override {
    if (auto* b = dynamic_cast<BasicFilesystem*>(&fs)) {
      b->SetJunctionsAsDirs();
      return;
    }
    FsLog().Warnln("WithJunctionsAsDirs must only be used with FilesystemTypeBasic");
  }
};
}  // namespace

OptionPtr OptionJunctionsAsDirs() {
  static const OptionPtr opt = std::make_shared<JunctionsAsDirs>();
  return opt;
}

const base::Error& ErrEmptyRoot() {
  static const base::Error e("name is invalid, must not be empty");
  return e;
}
const base::Error& ErrNotRelative() {
  static const base::Error e("not a relative path");
  return e;
}
const base::Error& ErrNotImplemented() {
  static const base::Error e("not implemented");
  return e;
}
const base::Error& ErrWatchNotSupported() {
  static const base::Error e("watching is not supported");
  return e;
}
const base::Error& ErrInfiniteRecursion() {
  static const base::Error e("infinite filesystem recursion detected");
  return e;
}

bool IsNotExist(const base::Error& e) { return e.Is(base::ErrNotExist()); }
bool IsExist(const base::Error& e) { return e.Is(base::ErrExist()); }

base::Error PathError(std::string_view op, std::string_view path, int err) {
  return base::ErrnoError(fmt::format("{} {}", op, path), err);
}

namespace {
struct Facilities {
  logger::LoggerPtr fs, walkfs;
  Facilities() {
    auto& l = logger::Default();
    fs = l.NewFacility("fs", "Filesystem access");
    walkfs = l.NewFacility("walkfs", "Filesystem access while walking");
    // The walk layer writes its lines to the "fs" logger, so debugging "walkfs" has to turn that
    // one on as well.
    if (l.ShouldDebug("walkfs")) l.SetDebug("fs", true);
  }
};
// Watch loops may still run while the process exits: the loggers live until
// the process ends, as the default logger does.
Facilities& facilities() {
  static Facilities* f = new Facilities;
  return *f;
}
}  // namespace

logger::Logger& FsLog() { return *facilities().fs; }
logger::Logger& WalkFsLog() { return *facilities().walkfs; }

// Fails as a whole only when the names cannot be read; a failed Lstat stays in its own entry and
// the others are still returned.
base::Result<std::vector<DirEntry>> Filesystem::DirEntries(const std::string& name) {
  auto names = DirNames(name);
  if (!names) return base::Fail(names.error());
  std::vector<DirEntry> out;
  out.reserve(names->size());
  for (auto& n : *names) {
    // The lookup has to come before the next line moves the name away.
    auto info = Lstat(Join(name, n));
    out.push_back({std::move(n), std::move(info)});
  }
  return out;
}

// The search starts with fs itself and returns the topmost match; a null fs gives null.
FilesystemPtr UnwrapFilesystem(FilesystemPtr fs, WrapperType kind) {
  while (fs) {
    if (fs->GetWrapperType() == kind) return fs;
    fs = fs->Underlying();
  }
  return nullptr;
}

}  // namespace talvorine::fs
