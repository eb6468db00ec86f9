/*
 * Wraps a filesystem so that calls leave a debug line with their arguments and outcome, while
 * results go back to the caller unchanged. Each logged method calls the next layer first, turns
 * the result into text with the helpers, passes it to Line and returns it. Operations not
 * overridden here, such as Lchown and SameFile, take the base class's path and leave no line.
 */
#include "talvorine/lib/fs/logfs.h"

#include <fmt/format.h>

namespace talvorine::fs {

namespace {

// Works for both Status and Result, since it needs only the bool conversion and error().
template <typename R>
std::string ErrOf(const R& r) {
  return r ? "<nil>" : r.error().Text();
}
std::string List(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, " ")); }
// A failure prints as "<nil>"; the reason is in the error column that follows. A successful result
// must hold a non-null pointer, because it is dereferenced twice.
std::string InfoText(const base::Result<FileInfoPtr>& r) {
  if (!r) return "<nil>";
  auto& i = **r;
  return fmt::format("&{{{} {} {} {}}}", i.Name(), i.Size(), FileModeString(i.Mode()),
                     i.ModTime().time_since_epoch().count());
}
// The address tells apart two handles open on the same name.
std::string FileText(const base::Result<FilePtr>& r) {
  if (!r) return "<nil>";
  return fmt::format("{}@{}", (*r)->Name(), static_cast<const void*>(r->get()));
}

class LogFilesystem final : public WrappingFilesystem {
 public:
  explicit LogFilesystem(FilesystemPtr fs) : WrappingFilesystem(std::move(fs)) {}

  // Callers build the arguments before the debug check inside, so the text helpers run even with
  // debug off and must cope with failed results.
  template <typename... A>
  void Line(std::string_view op, const A&... vals) {
    auto& l = FsLog();
    // Asked on each call, so switching the facility affects layers that already exist.
    if (!l.DebugEnabled()) return;
    // Finding the caller's source position would need debug information at
    // run time; the line says so instead.
    l.Debugln("unknown", FilesystemTypeString(next_->Type()), next_->URI(), op, vals...);
  }

  base::Status Chmod(const std::string& n, FileMode m) override {
    auto r = next_->Chmod(n, m);
    Line("Chmod", n, FileModeString(m), ErrOf(r));
    return r;
  }
  base::Status Chtimes(const std::string& n, base::TimePoint a, base::TimePoint m) override {
    auto r = next_->Chtimes(n, a, m);
    // Times are logged as raw counts since the epoch, not as dates.
    Line("Chtimes", n, a.time_since_epoch().count(), m.time_since_epoch().count(), ErrOf(r));
    return r;
  }
  base::Result<FilePtr> Create(const std::string& n) override {
    auto r = next_->Create(n);
    Line("Create", n, FileText(r), ErrOf(r));
    return r;
  }
  base::Status CreateSymlink(const std::string& t, const std::string& n) override {
    auto r = next_->CreateSymlink(t, n);
    Line("CreateSymlink", t, n, ErrOf(r));
    return r;
  }
  base::Result<std::vector<std::string>> DirNames(const std::string& n) override {
    auto r = next_->DirNames(n);
    // A failed result has no list to read. It prints "[]" like an empty directory, and only the
    // error column separates the two.
    Line("DirNames", n, r ? List(*r) : "[]", ErrOf(r));
    return r;
  }
  base::Result<FileInfoPtr> Lstat(const std::string& n) override {
    auto r = next_->Lstat(n);
    Line("Lstat", n, InfoText(r), ErrOf(r));
    return r;
  }
  base::Status Mkdir(const std::string& n, FileMode m) override {
    auto r = next_->Mkdir(n, m);
    Line("Mkdir", n, FileModeString(m), ErrOf(r));
    return r;
  }
  base::Status MkdirAll(const std::string& n, FileMode m) override {
    auto r = next_->MkdirAll(n, m);
    Line("MkdirAll", n, FileModeString(m), ErrOf(r));
    return r;
  }
  base::Result<FilePtr> Open(const std::string& n) override {
    auto r = next_->Open(n);
    Line("Open", n, FileText(r), ErrOf(r));
    return r;
  }
  base::Result<FilePtr> OpenFile(const std::string& n, int f, FileMode m) override {
    auto r = next_->OpenFile(n, f, m);
    Line("OpenFile", n, f, FileModeString(m), FileText(r), ErrOf(r));
    return r;
  }
  base::Result<std::string> ReadSymlink(const std::string& n) override {
    auto r = next_->ReadSymlink(n);
    // An empty target stands in when there is no value to read.
    Line("ReadSymlink", n, r ? *r : "", ErrOf(r));
    return r;
  }
  base::Status Remove(const std::string& n) override {
    auto r = next_->Remove(n);
    Line("Remove", n, ErrOf(r));
    return r;
  }
  base::Status RemoveAll(const std::string& n) override {
    auto r = next_->RemoveAll(n);
    Line("RemoveAll", n, ErrOf(r));
    return r;
  }
  base::Status Rename(const std::string& o, const std::string& n) override {
    auto r = next_->Rename(o, n);
    Line("Rename", o, n, ErrOf(r));
    return r;
  }
  base::Result<FileInfoPtr> Stat(const std::string& n) override {
    auto r = next_->Stat(n);
    Line("Stat", n, InfoText(r), ErrOf(r));
    return r;
  }
  bool SymlinksSupported() override {
    bool r = next_->SymlinksSupported();
    // There is no error column, as this call cannot report one.
    Line("SymlinksSupported", r);
    return r;
  }
  base::Status Walk(const std::string& root, const WalkFunc& fn) override {
    // The line appears after the whole walk, behind whatever fn logged. Calls the walk makes go to
    // the layers below and do not pass through here.
    auto r = next_->Walk(root, fn);
    // The address only identifies the function object during this call.
    Line("Walk", root, fmt::format("{}", static_cast<const void*>(&fn)), ErrOf(r));
    return r;
  }
  base::Result<WatchQueues> Watch(const std::string& p, MatcherPtr m, const base::ContextPtr& c,
                                  bool ip) override {
    // m is passed on without a move because its address is still needed for the line. Events that
    // arrive later on the queues are not logged.
    auto r = next_->Watch(p, m, c, ip);
    Line("Watch", p, fmt::format("{}", static_cast<const void*>(m.get())), ip, ErrOf(r));
    return r;
  }
  base::Status Hide(const std::string& n) override {
    auto r = next_->Hide(n);
    Line("Hide", n, ErrOf(r));
    return r;
  }
  base::Status Unhide(const std::string& n) override {
    auto r = next_->Unhide(n);
    Line("Unhide", n, ErrOf(r));
    return r;
  }
  base::Result<std::vector<std::string>> Glob(const std::string& p) override {
    auto r = next_->Glob(p);
    Line("Glob", p, r ? List(*r) : "[]", ErrOf(r));
    return r;
  }
  base::Result<std::vector<std::string>> Roots() override {
    auto r = next_->Roots();
    Line("Roots", r ? List(*r) : "[]", ErrOf(r));
    return r;
  }
  base::Result<Usage> GetUsage(const std::string& n) override {
    auto r = next_->GetUsage(n);
    // Logged as "Usage", not GetUsage, which matters when searching the output. The doubled braces
    // print as single ones: 10 free of 40 gives "{10 40}".
    Line("Usage", n, r ? fmt::format("{{{} {}}}", r->Free, r->Total) : "{0 0}", ErrOf(r));
    return r;
  }
  WrapperType GetWrapperType() override { return WrapperLog; }
};

}  // namespace

// fs must not be null, since the logged methods call straight through it.
FilesystemPtr NewLogFilesystem(FilesystemPtr fs) { return std::make_shared<LogFilesystem>(std::move(fs)); }

}  // namespace talvorine::fs
