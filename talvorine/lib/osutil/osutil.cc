/*
 * Puts files in place without exposing half-written ones, moves them between folder trees, and
 * judges whether names still exist. An atomic save runs from CreateAtomic through TempFile to an
 * AtomicWriter, whose Close syncs, sets the mode, renames and syncs the folder. Moves try a rename
 * first and fall back to copy and remove, with a read-only target folder opened for the duration.
 * Deletion checks combine a look at the name with a walk over its parents. The suffix generator,
 * the rename lock and the native name form are shared by the whole process.
 */
#include "talvorine/lib/osutil/osutil.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>

#include <utf8proc.h>

#include "talvorine/lib/fs/casefs.h"
#include "talvorine/lib/fs/names.h"
#include "talvorine/lib/fs/newfs.h"
#include "talvorine/lib/sync/sync.h"

namespace talvorine::osutil {

const base::Error& ErrClosedWriter() {
  static const base::Error e("write to closed writer");
  return e;
}

const base::Error& ErrTargetIsSymlink() {
  static const base::Error e("refusing to replace a symbolic link");
  return e;
}

namespace {

// Works on the text alone: "a/b" gives "a", "f" gives "." and "/f" gives "/".
std::string DirOf(std::string_view p) {
  auto i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  if (i == 0) return "/";
  return std::string(p.substr(0, i));
}
std::string BaseOf(std::string_view p) {
  auto i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

std::mutex rand_mu;
uint32_t rand_state = 0;  // guarded by rand_mu; 0 until seeded

// The caller holds rand_mu, which is not recursive, so NextSuffix calls this and not Reseed. The
// process id is added so that two processes seeding at the same instant start from different
// states.
void ReseedLocked() {
  auto ns = std::chrono::system_clock::now().time_since_epoch().count();
  rand_state = uint32_t(uint64_t(ns) + uint64_t(::getpid()));
}
void Reseed() {
  std::lock_guard lk(rand_mu);
  ReseedLocked();
}
std::string NextSuffix() {
  std::lock_guard lk(rand_mu);
  if (rand_state == 0) ReseedLocked();
  rand_state = rand_state * 1664525u + 1013904223u;
  // Adding 1000000000 and cutting off the leading 1 keeps the zeros: a remainder of 42 becomes
  // 1000000042 and then "000000042", so the suffix has nine digits whatever the state.
  return std::to_string(1000000000u + rand_state % 1000000000u).substr(1);
}

// The mutex is released from its owner and never destroyed, so it can still be locked while static
// objects are torn down at exit.
sync::Mutex& RenameLock() {
  static auto* m = sync::NewMutex().release();
  return *m;
}

// Runs op with the folder of name writable by its owner. A folder at 0550 is set to 0750 for op
// and back to 0550 after it. If the folder cannot be looked at or changed, op runs all the same
// and its own error tells the caller what went wrong; a failed restore does not alter op's result.
template <typename F>
auto WithPreparedTarget(fs::Filesystem& f, const std::string& name, F op) {
  std::string dir = fs::Join(".", DirOf(name));
  auto st = f.Stat(dir);
  bool changed = false;
  fs::FileMode old = 0;
  if (st && (*st)->IsDir() && ((*st)->Mode() & 0200) == 0) {
    old = (*st)->Mode() & fs::ModePerm;
    // Owner write is all a rename needs; a crash before the restore
    // leaves no more open than that.
    changed = (bool)f.Chmod(dir, old | 0200);
  }
  auto r = op();
  if (changed) (void)f.Chmod(dir, old);
  return r;
}

base::Status CopyFileContents(fs::CopyRangeMethod m, fs::Filesystem& src, fs::Filesystem& dst,
                              const std::string& from, const std::string& to) {
  auto in = src.Open(from);
  if (!in) return base::Fail(in.error());
  auto out = dst.Create(to);
  if (!out) {
    (void)(*in)->Close();
    return base::Fail(out.error());
  }
  auto st = (*in)->Stat();
  if (!st) {
    (void)(*out)->Close();
    (void)(*in)->Close();
    return base::Fail(st.error());
  }
  // The length is the size seen on the open source handle just before, so data appended after that
  // look is not asked for.
  auto r = fs::CopyRange(m, **in, **out, 0, 0, (*st)->Size());
  auto c = (*out)->Close();
  (void)(*in)->Close();
  // The copy's error comes first as the earlier cause. With a good copy the result of closing the
  // target still counts, since a write error may surface only there.
  if (!r) return r;
  return c;
}

std::string Utf8Map(std::string_view s, utf8proc_option_t opts) {
  // Plain ASCII is the same in every form (the common case of a scan).
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(s);
  }
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), utf8proc_ssize_t(s.size()), &out,
                        utf8proc_option_t(opts | UTF8PROC_STABLE));
  // Bytes that are not valid UTF-8 cannot be mapped, so such a name comes back unchanged instead
  // of being lost.
  if (n < 0) return std::string(s);
  std::string r(reinterpret_cast<char*>(out), size_t(n));
  // utf8proc_map allocates its result with malloc and leaves it to the caller to free.
  free(out);
  return r;
}

}  // namespace

base::Result<size_t> AtomicWriter::Write(std::string_view data) {
  if (err_) return base::Fail(*err_);
  auto r = next_->Write(data);
  if (!r) {
    // The partial temporary file is of no use to anyone: it goes at once,
    // and Close then only reports the error.
    err_ = r.error();
    (void)next_->Close();
    (void)fs_->Remove(next_->Name());
  }
  return r;
}

base::Status AtomicWriter::Close() {
  if (err_) return base::Fail(*err_);
  std::string tmp = next_->Name();
  // Removes the temporary file on every way out from here on. After a successful rename the
  // temporary name no longer exists, so the removal finds nothing.
  struct Cleanup {
    fs::Filesystem& f;
    std::string n;
    ~Cleanup() { (void)f.Remove(n); }
  } cleanup{*fs_, tmp};
  auto fail = [this](const base::Error& e) {
    err_ = e;
    return base::Fail(e);
  };
  // The data is on disk before the name leads to it.
  if (auto s = next_->Sync(); !s) {
    (void)next_->Close();  // the sync's error is the one to report
    return fail(s.error());
  }
  if (auto c = next_->Close(); !c) return fail(c.error());
  // CreateAtomicFilesystem looked for a link too, but one may have appeared while the data was
  // written. Lstat sees the link itself, not the file behind it.
  auto info = fs_->Lstat(path_);
  if (!info && !fs::IsNotExist(info.error())) return fail(info.error());
  if (info && (*info)->IsSymlink()) return fail(base::Wrap(path_, ErrTargetIsSymlink()));
  // The bits go on before the rename, so the new file is never more open
  // than it will stay; only a regular file's own bits are kept.
  std::optional<fs::FileMode> mode = perm_;
  // The mask 07777 takes the set-id and sticky bits along with the permissions. Replacing a file
  // at 0640 gives 0640; with no mode chosen, the 0600 from TempFile stays.
  if (!mode && info && (*info)->IsRegular()) mode = (*info)->Mode() & 07777;
  if (mode) {
    if (auto r = fs_->Chmod(tmp, *mode); !r) return fail(r.error());
  }
  if (auto r = fs_->Rename(tmp, path_); !r) return fail(r.error());
  // The rename itself is durable once the folder is.
  auto d = fs_->Open(DirOf(tmp));
  // From here the new content is already under the target's name, so an error means that its
  // durability is not confirmed, not that the old file is still there.
  if (!d) return fail(d.error());
  auto synced = (*d)->Sync();
  auto closed = (*d)->Close();
  if (!synced) return fail(synced.error());
  if (!closed) return fail(closed.error());
  // A finished writer is marked through the same sticky error, so later Write and Close calls stop
  // at their first line and never touch the renamed file.
  err_ = ErrClosedWriter();
  return base::Ok();
}

base::Result<std::unique_ptr<AtomicWriter>> CreateAtomic(const std::string& path) {
  std::string target = path;
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    // The file the link leads to; a link that leads nowhere stays as it
    // is and is refused below.
    auto real = std::filesystem::weakly_canonical(path, ec);
    if (ec) return base::Fail(base::ErrnoError("resolve " + path, ec.value()));
    target = real.string();
  }
  // The filesystem is rooted at the folder of the resolved target, so the temporary file and the
  // rename stay in one folder. For a link /x/link to /y/real the root is /y and the name "real".
  auto f = fs::NewFilesystem(fs::FilesystemTypeBasic, DirOf(target));
  return CreateAtomicFilesystem(f, BaseOf(target));
}

base::Result<std::unique_ptr<AtomicWriter>> CreateAtomicFilesystem(fs::FilesystemPtr f, const std::string& name) {
  // An early refusal, before a temporary file is made. A failed look is let through here, as Close
  // looks again and reports it.
  if (auto info = f->Lstat(name); info && (*info)->IsSymlink()) {
    return base::Fail(base::Wrap(name, ErrTargetIsSymlink()));
  }
  auto tmp = TempFile(*f, DirOf(name), std::string(kAtomicTempPrefix));
  if (!tmp) return base::Fail(tmp.error());
  return std::make_unique<AtomicWriter>(name, *tmp, f);
}

base::Result<fs::FilePtr> TempFile(fs::Filesystem& f, const std::string& dir, const std::string& prefix) {
  std::optional<base::Error> last;
  int conflicts = 0;
  for (int i = 0; i < 10000; i++) {
    std::string name = fs::Join(dir, prefix + NextSuffix());
    // O_EXCL makes the test for an existing name and the creation one step, so two writers cannot
    // get the same file.
    auto r = f.OpenFile(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    // Only a name already taken is worth another try; any other error would meet the next name as
    // well.
    if (r || !fs::IsExist(r.error())) return r;
    last = r.error();
    // From the eleventh collision on, the sequence is restarted from the clock, in case another
    // process is walking through the same numbers.
    if (++conflicts > 10) Reseed();
  }
  // Reached only when every attempt collided, so last is set.
  return base::Fail(*last);
}

base::Status RenameOrCopy(fs::CopyRangeMethod method, fs::FilesystemPtr src, fs::FilesystemPtr dst,
                          const std::string& from, const std::string& to) {
  // Held over the whole move, including the change and restore of folder bits. Otherwise a second
  // move could find the folder already writable, and lose that when the first one restores it.
  std::lock_guard lk(RenameLock());
  return WithPreparedTarget(*dst, to, [&]() -> base::Status {
    if (src->Type() == dst->Type() && src->URI() == dst->URI()) return src->Rename(from, to);
    if (src->Type() == dst->Type()) {
      std::string prefix = fs::CommonPrefix(src->URI(), dst->URI());
      if (!prefix.empty()) {
        auto rel = [&](const std::string& uri) {
          std::string r = uri.substr(std::min(prefix.size(), uri.size()));
          return r;
        };
        auto common = fs::NewFilesystem(src->Type(), prefix);
        // With the prefix "/d", the URIs "/d/a" and "/d/b" leave "/a" and "/b", and both files are
        // named from a filesystem at "/d". A failure here, such as a mount point between the two,
        // is not reported: the copy below takes over.
        if (common->Rename(fs::Join(rel(src->URI()), from), fs::Join(rel(dst->URI()), to))) return base::Ok();
      }
    }
    auto st = dst->Stat(to);
    if (!st && !fs::IsNotExist(st.error())) return base::Fail(st.error());
    if (st) {
      if (auto r = dst->Remove(to); !r) return r;
    }
    if (auto r = CopyFileContents(method, *src, *dst, from, to); !r) {
      (void)dst->Remove(to);
      return r;
    }
    // The source goes last, once the copy is complete and closed. Removing it needs write access
    // to its own folder, which is prepared in the same way as the target's.
    return WithPreparedTarget(*src, from, [&] { return src->Remove(from); });
  });
}

base::Status Copy(fs::CopyRangeMethod method, fs::FilesystemPtr src, fs::FilesystemPtr dst,
                  const std::string& from, const std::string& to) {
  return WithPreparedTarget(*dst, to, [&] { return CopyFileContents(method, *src, *dst, from, to); });
}

namespace {
// Errors other than these two, such as a denied look, do not count as gone, so a name that cannot
// be examined is not taken for a deleted one.
bool goneOrCaseConflict(fs::Filesystem& f, const std::string& name) {
  auto st = f.Lstat(name);
  return !st && (fs::IsNotExist(st.error()) || fs::IsErrCaseConflict(st.error()));
}
// Whether a link or non-folder on the way to dir hides what is behind it.
bool behindLinkOrFile(fs::Filesystem& f, const std::string& dir) {
  auto t = TraversesSymlink(f, dir);
  return !t && (t.error().As<TraversesSymlinkError>() || t.error().As<NotADirectoryError>());
}
}  // namespace

bool IsDeleted(fs::Filesystem& f, const std::string& name) {
  // Both checks are needed: Lstat follows links in the parent part, so "link/sub/f" is found
  // although it lies behind a link. The name itself may be a link and still be present.
  return goneOrCaseConflict(f, name) || behindLinkOrFile(f, DirOf(name));
}

// Searches the stack of wrappers for the case-checking layer. The local pointer keeps the current
// layer alive while the loop uses it.
DeletionCheck::DeletionCheck(fs::Filesystem& fs) : fs_(fs), listAfter_(kListAfter) {
  fs::FilesystemPtr under;
  for (fs::Filesystem* layer = &fs; layer != nullptr; layer = under.get()) {
    if (layer->GetWrapperType() == fs::WrapperCase) {
      listAfter_ = 0;
      break;
    }
    under = layer->Underlying();
  }
}

// True means the name is in the folder's listing; false means only that it is not known from one,
// so the caller must look. The levels work as a stack: going from "big" to "big/sub" puts the
// latter on top, and coming back drops it while "big" keeps its count and listing.
bool DeletionCheck::Listed(const std::string& dir, const std::string& base) {
  while (!levels_.empty() && levels_.back().dir != dir && !fs::IsParent(dir, levels_.back().dir)) levels_.pop_back();
  if (levels_.empty() || levels_.back().dir != dir) levels_.push_back(Level{dir});
  Level& l = levels_.back();
  if (!l.listed) {
    // With a limit of 8 the first eight names return here and the ninth causes the listing; with 0
    // the first name does.
    if (++l.asked <= listAfter_) return false;
    l.listed = true;
    // A folder that cannot be listed answers nothing: its names are
    // looked at one by one.
    if (auto names = fs_.DirNames(dir)) {
      l.names = std::move(*names);
      std::sort(l.names.begin(), l.names.end());
    }
  }
  return std::binary_search(l.names.begin(), l.names.end(), base);
}

bool DeletionCheck::IsDeleted(const std::string& name) {
  std::string dir = DirOf(name);
  if (!Listed(dir, BaseOf(name)) && goneOrCaseConflict(fs_, name)) return true;
  if (hasCleared_ && dir == cleared_) return false;
  // Needed even for a listed name, since a folder behind a link can be listed too. Only a good
  // answer is remembered; names in a folder behind a link are checked anew.
  if (behindLinkOrFile(fs_, dir)) return true;
  cleared_ = std::move(dir);
  hasCleared_ = true;
  return false;
}

// Looks at each prefix in turn, the last element included: "a/b/c" is checked as "a", "a/b" and
// "a/b/c". Going from the top down means the error names the first offending element.
base::Status TraversesSymlink(fs::Filesystem& f, const std::string& name) {
  auto c = fs::Canonicalize(name);
  if (!c) return base::Fail(c.error());
  if (*c == ".") return base::Ok();
  std::string path;
  for (const auto& el : fs::PathComponents(*c)) {
    path = path.empty() ? el : path + "/" + el;
    auto st = f.Lstat(path);
    if (!st) {
      // Nothing can lie below a missing element, so there is no link left to find.
      if (fs::IsNotExist(st.error())) return base::Ok();
      return base::Fail(st.error());
    }
    if ((*st)->IsSymlink()) {
      return base::Fail(base::Error::WithDetail("traverses symlink: " + path, TraversesSymlinkError{path}));
    }
    if (!(*st)->IsDir()) {
      return base::Fail(base::Error::WithDetail("not a directory: " + path, NotADirectoryError{path}));
    }
  }
  return base::Ok();
}

base::Status SetLowPriority() {
  // -1 is a valid niceness as well as getpriority's error value, so errno has to be cleared first
  // to tell them apart.
  errno = 0;
  int cur = ::getpriority(PRIO_PROCESS, 0);
  if (errno == 0 && cur >= 9) return base::Ok();
  if (::setpriority(PRIO_PROCESS, 0, 9) != 0) return base::Fail(base::Wrap("set niceness", base::ErrnoError("setpriority", errno)));
  return base::Ok();
}

base::Result<uint64_t> MaximizeOpenFileLimitWith(const LimitOps& ops) {
  auto lim = ops.get();
  if (!lim) return base::Fail(lim.error());
  if (lim->soft >= lim->hard) return lim->soft;
  // A hard limit of 4096 gives 4096; an unlimited one gives 10240. Both limits are then set to
  // this value, and the soft one is read back to report what is really in force.
  uint64_t want = std::min<uint64_t>(lim->hard, 10240);
  if (auto r = ops.set(FileLimit{want, want}); !r) return base::Fail(r.error());
  auto again = ops.get();
  if (!again) return base::Fail(again.error());
  return again->soft;
}

base::Result<uint64_t> MaximizeOpenFileLimit() {
  LimitOps ops{
      []() -> base::Result<FileLimit> {
        rlimit r;
        if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return base::Fail(base::ErrnoError("getrlimit", errno));
        return FileLimit{uint64_t(r.rlim_cur), uint64_t(r.rlim_max)};
      },
      [](FileLimit l) -> base::Status {
        rlimit r{rlim_t(l.soft), rlim_t(l.hard)};
        if (::setrlimit(RLIMIT_NOFILE, &r) != 0) return base::Fail(base::ErrnoError("setrlimit", errno));
        return base::Ok();
      }};
  return MaximizeOpenFileLimitWith(ops);
}

namespace {
// Atomic, so names can be converted on other threads while the form is set.
std::atomic<NameForm> native_form{kDefaultNativeNameForm};
}  // namespace

void SetNativeNameForm(NameForm form) { native_form.store(form); }
NameForm NativeNameForm() { return native_form.load(); }

// With NFD, the bytes c3 a9 (e with acute) become 65 cc 81; with NFC the conversion goes the other
// way.
std::string NativeFilename(std::string_view name) {
  return Utf8Map(name, NativeNameForm() == NameForm::NFD ? UTF8PROC_DECOMPOSE : UTF8PROC_COMPOSE);
}
std::string NormalizedFilename(std::string_view name) { return Utf8Map(name, UTF8PROC_COMPOSE); }

}  // namespace talvorine::osutil
