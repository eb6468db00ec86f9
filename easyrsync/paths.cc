/*
 * Lists a folder tree in a background task, without what its ignore rules match, and carries such
 * a list over a connection as length-prefixed records. getSortPaths reads the top's .gitignore and
 * starts walkPaths, whose task fills a queue; writePaths empties a queue into the stream, and
 * readPaths hands the records to a handler at the other end. The kPathEnd record is queued only
 * after a walk that succeeded, so a list that stops without it was broken off.
 */
#include "easyrsync/paths.h"

#include <cstring>

#include "easyrsync/receiver.h"
#include "easyrsync/wire.h"
#include "lib/fs/sortwalkfs.h"

namespace quillora::easyrsync {
namespace {

using base::Fail;
using base::Ok;
using base::Status;

// Files read as ".gitignore" stop here: a larger one would not fit the
// request that carries it anyway.
constexpr size_t kMaxIgnoreFile = 1 << 20;

// Two length bytes, low first, then type, a zero byte, the mode and the path. The length leaves
// itself out: the path "/a.txt" gives 6 + 6 = 12 in a record of 14 bytes. It has 16 bits, so a
// path over 65529 bytes would wrap; p needs room for 8 bytes plus the path.
void PutRecord(char* p, const pathInfo& info) {
  auto l = static_cast<uint16_t>(6 + info.Path.size());
  p[0] = static_cast<char>(l & 0xFF);
  p[1] = static_cast<char>(l >> 8);
  p[2] = static_cast<char>(info.PathType);
  p[3] = 0;
  PutU32(p + 4, info.Mode);
  std::memcpy(p + 8, info.Path.data(), info.Path.size());
}

std::optional<std::string> ReadSmallFile(fs::Filesystem& f, const std::string& path) {
  auto st = f.Lstat(path);
  if (!st || !(*st)->IsRegular() || (*st)->Size() > static_cast<int64_t>(kMaxIgnoreFile)) return std::nullopt;
  auto file = f.Open(path);
  if (!file) return std::nullopt;
  std::string out;
  char chunk[8192];
  for (;;) {
    auto n = (*file)->Read(chunk);
    if (!n) {
      (void)(*file)->Close();
      return std::nullopt;
    }
    if (*n == 0) break;
    out.append(chunk, *n);
    if (out.size() > kMaxIgnoreFile) break;
  }
  (void)(*file)->Close();
  return out;
}

}  // namespace

const base::Error& ErrPathsOverflow() {
  static const base::Error e("readPaths buffer overflow");
  return e;
}
const base::Error& ErrPathsShort() {
  static const base::Error e("readPaths record too short");
  return e;
}
const base::Error& ErrPathTooLong() {
  static const base::Error e("path too long");
  return e;
}
const base::Error& ErrPathNotAllowed() {
  static const base::Error e("path not allowed");
  return e;
}

const fs::FilesystemPtr& DirWalker() {
  static const fs::FilesystemPtr w = std::make_shared<fs::sortWalkFilesystem>(LocalFs());
  return w;
}

std::string pathListing::FirstUnreadable() const {
  std::lock_guard lk(unreadable->mu);
  return unreadable->dirs.empty() ? std::string() : unreadable->dirs.front();
}

// Without effective rules the result is ZeroIgnore() itself, which getSortPaths recognises by
// comparing pointers.
IgnoreRulePtr IgnoreRuleFor(const std::string& top, std::string_view ignoreText) {
  if (ignoreText.empty()) return ZeroIgnore();
  auto gi = std::make_shared<GitIgnore>(top, ignoreText);
  if (gi->Empty()) return ZeroIgnore();
  return std::make_shared<anyIgnore>(std::vector<IgnoreRulePtr>{gi, ZeroIgnore()});
}

pathListing walkPaths(const base::ContextPtr& ctx, fs::FilesystemPtr walker, IgnoreRulePtr rule,
                      const std::string& top, unreadableDir mode, base::TaskGroup& tasks) {
  pathListing out;
  out.q = std::make_shared<pathQueue>(kPathQueueCap);
  auto q = out.q;
  auto failures = out.unreadable;
  // The task outlives this call, so it holds its own copies and shares the queue and the failure
  // list with the returned listing.
  tasks.Go([ctx, walker = std::move(walker), rule = std::move(rule), top, mode, q, failures] {
    // With top "/data", "/data/a/b" becomes "/a/b"; under "/" the path already has that form.
    auto relOf = [&](const std::string& p) { return top == "/" ? p : p.substr(top.size()); };
    auto queue = [&](pathInfo v) -> Status {
      if (auto s = q->Send(std::move(v), *ctx); !s) return Fail(ContextErr(ctx));
      return Ok();
    };
    Status st = walker->Walk(top, [&](const std::string& p, const fs::FileInfoPtr& info,
                                      const std::optional<base::Error>& err) -> Status {
      if (!info) return Ok();
      // The cut mode fails the walk and so withholds the end record; otherwise the folder is noted
      // and the listing can still end whole.
      if (err) {
        // The folder was listed when its parent was read; its entries cannot be.
        if (mode == unreadableDir::cut) return Fail(*err);
        std::lock_guard lk(failures->mu);
        failures->dirs.push_back(p == top ? "/" : relOf(p));
        return Ok();
      }
      if (p == top) return Ok();
      std::string rel = relOf(p);
      uint32_t m = info->Mode();
      if (info->IsDir()) {
        // A matched folder is pruned with all below it, so the rule is not asked about its
        // entries.
        if (rule->Match(p, true)) return base::Fail(fs::SkipDirectory());
        return queue({std::move(rel), kPathDir, m});
      }
      if (rule->Match(p, false) || IsSidecarName(p)) return Ok();
      if (info->IsSymlink()) {
        auto target = walker->ReadSymlink(p);
        // A link carries its target after a newline; when the target cannot be read, the path goes
        // alone.
        if (target) rel += "\n" + *target;
        return queue({std::move(rel), kPathLink, m});
      }
      return queue({std::move(rel), kPathFile, m});
    });
    if (!st) {
      Log().Warnln("walkFs failed, err=", st.error().Text());
    } else if (!ctx->Done().Closed()) {
      (void)q->Send(pathInfo{"", kPathEnd, 0}, *ctx);
    }
    // Closed after a failed walk too, or writePaths would wait forever in Receive.
    q->Close();
  });
  return out;
}

pathListing getSortPaths(const base::ContextPtr& ctx, fs::FilesystemPtr walker, const std::string& top,
                         unreadableDir mode, base::TaskGroup& tasks) {
  std::string text = ReadSmallFile(*walker, (top == "/" ? "" : top) + "/.gitignore").value_or("");
  IgnoreRulePtr rule = IgnoreRuleFor(top, text);
  if (rule == ZeroIgnore()) text.clear();
  pathListing out = walkPaths(ctx, std::move(walker), std::move(rule), top, mode, tasks);
  out.ignoreText = std::move(text);
  return out;
}

void AppendPathRecord(std::string& out, const pathInfo& p) {
  size_t at = out.size();
  out.resize(at + 8 + p.Path.size());
  PutRecord(out.data() + at, p);
}

std::pair<int64_t, Status> writePaths(base::Conn& stream, pathQueue& q, std::span<char> buf) {
  size_t n = 0;
  int64_t count = 0;
  Status last = Ok();
  Status cut = Ok();
  while (auto rec = q.Receive()) {
    if (rec->Path.size() > kMaxRecordPath || 8 + rec->Path.size() > buf.size()) {
      // Dropping it would let a receiver remove its copy: the list ends
      // here without its end record.
      Log().Warnln("path too long for the list, len=", rec->Path.size());
      cut = Fail(ErrPathTooLong());
      break;
    }
    count++;
    size_t need = 8 + rec->Path.size();
    // Records are gathered until the next one does not fit: with 90 of 100 bytes used, a record of
    // 14 sends the 90 first.
    if (buf.size() - n < need) {
      if (auto s = writeFull(stream, std::string_view(buf.data(), n)); !s) return {count, s};
      n = 0;
    }
    PutRecord(buf.data() + n, *rec);
    n += need;
  }
  if (n > 0) {
    if (auto s = writeFull(stream, std::string_view(buf.data(), n)); !s) return {count, s};
  }
  // The zero length stops readPaths after a cut list too; the absent kPathEnd record is what tells
  // the two apart.
  last = writeFull(stream, std::string_view("\0\0", 2));
  if (last && !cut) last = cut;
  return {count - 1, last};
}

// Ok means only that the zero length came; the handler must watch for kPathEnd to know that the
// list is whole.
Status readPaths(base::Conn& stream, std::span<char> buf, const pathHandler& handler) {
  for (;;) {
    char lb[2];
    // Set anew before each read, so the limit applies to one read and not to the whole list.
    if (auto s = stream.SetReadDeadline(DeadlineIn(kMsgTimeoutSeconds)); !s) return s;
    if (auto s = base::ReadFull(stream, std::span<char>(lb, 2)); !s) return s;
    size_t l = static_cast<uint8_t>(lb[0]) | (static_cast<size_t>(static_cast<uint8_t>(lb[1])) << 8);
    if (l == 0) return Ok();
    if (l > buf.size()) return Fail(ErrPathsOverflow());
    // Type, zero byte and mode take 6 bytes; a length of exactly 6 is an empty path, as in the end
    // record.
    if (l < 6) return Fail(ErrPathsShort());
    if (auto s = stream.SetReadDeadline(DeadlineIn(kMsgTimeoutSeconds)); !s) return s;
    if (auto s = base::ReadFull(stream, buf.subspan(0, l)); !s) return s;
    pathInfo p{std::string(buf.data() + 6, l - 6), static_cast<uint8_t>(buf[0]), GetU32(buf.data() + 2)};
    if (auto s = handler(std::move(p)); !s) return s;
  }
}

}  // namespace quillora::easyrsync
