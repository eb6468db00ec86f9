/*
 * Runs each overridden operation on the wrapped file system first, then turns its arguments and
 * outcome into one debug line and returns the outcome unchanged. Log builds the line and picks an
 * ItemText overload for each item by its type. ErrText and ValueOr split a Result into the error
 * and value columns. The logger's switch is read on every call, so a wrapper that already exists
 * goes quiet or starts talking as the facility is toggled.
 */
#include "lib/fs/logfs.h"

#include <fmt/format.h>

#include "lib/base/json.h"
#include "lib/fs/fslog.h"

namespace quillora::fs {

namespace {

// Log prints only types that resolve to one of these overloads. Pass text as a string or
// string_view: a bare char pointer would match the const void* overload and come out as an
// address.
std::string ItemText(std::string_view s) { return std::string(s); }
std::string ItemText(const std::string& s) { return s; }
std::string ItemText(bool b) { return b ? "true" : "false"; }
std::string ItemText(int v) { return std::to_string(v); }
std::string ItemText(FileMode m) { return m.String(); }
std::string ItemText(base::TimePoint t) { return base::FormatRFC3339Nano(t); }
// Names are joined by single spaces inside brackets, so "a" and "b" give [a b] and an empty list
// gives [].
std::string ItemText(const std::vector<std::string>& v) { return "[" + fmt::format("{}", fmt::join(v, " ")) + "]"; }
// Success prints as <nil>, which lets a Status fill the error column without going through
// ErrText.
std::string ItemText(const Status& s) { return s ? "<nil>" : s.error().Text(); }
// Doubled braces are literal in fmt, so the text is {name size mode time} with one pair of braces.
std::string ItemText(const FileInfoPtr& fi) {
  if (!fi) return "<nil>";
  return fmt::format("{{{} {} {} {}}}", fi->Name(), fi->Size(), fi->Mode().String(),
                     base::FormatRFC3339Nano(fi->ModTime()));
}
std::string ItemText(const FilePtr& f) { return f ? f->Name() : "<nil>"; }
// Prints the address only; the pointer is not followed.
std::string ItemText(const void* p) { return p ? fmt::format("{}", p) : "<nil>"; }

// Gives the error column for calls that return a value, matching what ItemText prints for a
// Status.
template <typename T>
std::string ErrText(const Result<T>& r) {
  return r ? "<nil>" : r.error().Text();
}
// Copies the value so the caller can still return its Result intact. On failure it gives an empty
// T, which prints as [] for a list, <nil> for a file info and nothing for a string.
template <typename T>
T ValueOr(const Result<T>& r) {
  return r ? *r : T{};
}

}  // namespace

// Each item is added after a space in argument order. Removing "x" on a basic file system at /r
// gives "unknown basic /r Remove x" and then the error text or <nil>.
template <typename... Items>
void logFilesystem::Log(std::string_view word, const Items&... items) {
  auto& l = FsLogger();
  // Leaves before any formatting when debug is off; the callers' argument expressions have been
  // evaluated by then.
  if (!l.DebugOn()) return;
  // Calls arrive through the interface, which carries no source position.
  std::string line = fmt::format("unknown {} {} {}", FilesystemTypeString(fs_->Type()), fs_->URI(), word);
  ((line += ' ', line += ItemText(items)), ...);
  l.Debugln(line);
}

Status logFilesystem::Chmod(std::string_view name, FileMode mode) {
  auto r = fs_->Chmod(name, mode);
  Log("Chmod", name, mode, r);
  return r;
}
Status logFilesystem::Chtimes(std::string_view name, base::TimePoint atime, base::TimePoint mtime) {
  auto r = fs_->Chtimes(name, atime, mtime);
  Log("Chtimes", name, atime, mtime, r);
  return r;
}
Result<FilePtr> logFilesystem::Create(std::string_view name) {
  auto r = fs_->Create(name);
  // The opened file shows as its name only, and a failure puts <nil> in that column so the error
  // stays last.
  Log("Create", name, r ? ItemText(*r) : "<nil>", ErrText(r));
  return r;
}
Status logFilesystem::CreateSymlink(std::string_view target, std::string_view name) {
  auto r = fs_->CreateSymlink(target, name);
  Log("CreateSymlink", target, name, r);
  return r;
}
Result<std::vector<std::string>> logFilesystem::DirNames(std::string_view name) {
  auto r = fs_->DirNames(name);
  Log("DirNames", name, ValueOr(r), ErrText(r));
  return r;
}
Result<std::vector<std::string>> logFilesystem::Glob(std::string_view pattern) {
  auto r = fs_->Glob(pattern);
  Log("Glob", pattern, ValueOr(r), ErrText(r));
  return r;
}
Status logFilesystem::Hide(std::string_view name) {
  auto r = fs_->Hide(name);
  Log("Hide", name, r);
  return r;
}
Result<FileInfoPtr> logFilesystem::Lstat(std::string_view name) {
  auto r = fs_->Lstat(name);
  Log("Lstat", name, ValueOr(r), ErrText(r));
  return r;
}
Status logFilesystem::Mkdir(std::string_view name, FileMode perm) {
  auto r = fs_->Mkdir(name, perm);
  Log("Mkdir", name, perm, r);
  return r;
}
Status logFilesystem::MkdirAll(std::string_view name, FileMode perm) {
  auto r = fs_->MkdirAll(name, perm);
  Log("MkdirAll", name, perm, r);
  return r;
}
Result<FilePtr> logFilesystem::Open(std::string_view name) {
  auto r = fs_->Open(name);
  Log("Open", name, r ? ItemText(*r) : "<nil>", ErrText(r));
  return r;
}
Result<FilePtr> logFilesystem::OpenFile(std::string_view name, int flags, FileMode perm) {
  auto r = fs_->OpenFile(name, flags, perm);
  Log("OpenFile", name, flags, perm, r ? ItemText(*r) : "<nil>", ErrText(r));
  return r;
}
Result<std::string> logFilesystem::ReadSymlink(std::string_view name) {
  auto r = fs_->ReadSymlink(name);
  Log("ReadSymlink", name, ValueOr(r), ErrText(r));
  return r;
}
Status logFilesystem::Remove(std::string_view name) {
  auto r = fs_->Remove(name);
  Log("Remove", name, r);
  return r;
}
Status logFilesystem::RemoveAll(std::string_view name) {
  auto r = fs_->RemoveAll(name);
  Log("RemoveAll", name, r);
  return r;
}
Status logFilesystem::Rename(std::string_view oldname, std::string_view newname) {
  auto r = fs_->Rename(oldname, newname);
  Log("Rename", oldname, newname, r);
  return r;
}
Result<std::vector<std::string>> logFilesystem::Roots() {
  auto r = fs_->Roots();
  Log("Roots", ValueOr(r), ErrText(r));
  return r;
}
Result<FileInfoPtr> logFilesystem::Stat(std::string_view name) {
  auto r = fs_->Stat(name);
  Log("Stat", name, ValueOr(r), ErrText(r));
  return r;
}
bool logFilesystem::SymlinksSupported() {
  bool r = fs_->SymlinksSupported();
  Log("SymlinksSupported", r);
  return r;
}
Status logFilesystem::Unhide(std::string_view name) {
  auto r = fs_->Unhide(name);
  Log("Unhide", name, r);
  return r;
}
Status logFilesystem::Walk(std::string_view root, const WalkFunc& fn) {
  auto r = fs_->Walk(root, fn);
  // Logged once, after the whole walk has ended. The callback appears as the address of the
  // function object, and its visits leave no lines here.
  Log("Walk", root, static_cast<const void*>(&fn), r);
  return r;
}
Result<WatchQueues> logFilesystem::Watch(std::string_view name, std::shared_ptr<const Matcher> matcher,
                                         base::ContextPtr ctx, bool ignorePerms) {
  // Taken before the move below, which empties the shared pointer. It is used only as an address
  // to print, so the matcher need not outlive the call.
  const void* m = matcher.get();
  auto r = fs_->Watch(name, std::move(matcher), std::move(ctx), ignorePerms);
  Log("Watch", name, m, ignorePerms, ErrText(r));
  return r;
}

}  // namespace quillora::fs
