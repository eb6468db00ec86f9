/*
 * Turns the paths of deleted items into places in a bin under each root and back again, and lists,
 * restores and clears what the bins hold. A place is made of a countdown time key, a counter, the
 * byte lengths of the former path and its parent folders run together, so the former path can be
 * read back from the place alone, with no index kept. Time keys shrink as time goes on, and
 * listing depends on that: each lister thread walks one bin in name order into a queue, and a heap
 * merges the queues, newest second first.
 */
#include "device/recycle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <queue>

#include "app/api/errors.h"
#include "app/api/path.h"
#include "device/log.h"
#include "file_event/eventpath.h"
#include "lib/base/path.h"
#include "lib/fs/beneath.h"
#include "lib/fs/filemode.h"
#include "lib/fs/install.h"
#include "lib/listdrive/copy.h"
#include "sdkbase/message/session.qpb.h"
#include "sdkbase/models/listing.h"
#include "utils/filekind.h"
#include "utils/realpath.h"
#include "utils/timetext.h"

namespace quillora::device {

namespace api = app::api;
using base::ErrnoError;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

std::string& recycleDirName() {
  static std::string name = ".quillora_recycle";
  return name;
}

// The "-"-separated decimal fields after the container name's first "-".
Result<std::vector<int64_t>> containerNumbers(std::string_view container) {
  // With no dash, or with a dash at the end, a field comes out empty and the call fails. A
  // successful result therefore holds at least one number, and the callers read element 0 without
  // a check.
  auto dash = container.find('-');
  std::vector<int64_t> out;
  std::string_view rest = dash == std::string_view::npos ? std::string_view() : container.substr(dash + 1);
  size_t start = 0;
  while (true) {
    size_t end = rest.find('-', start);
    std::string_view f = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
    if (f.empty() || ec != std::errc() || p != f.data() + f.size()) {
      return Fail("invalid length field \"" + std::string(f) + "\"");
    }
    out.push_back(v);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// The pieces are views into p, so p must outlive them. Empty pieces are kept and there is at least
// one even for an empty p, which is what makes elems.back() valid for the callers.
std::vector<std::string_view> splitSlash(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t end = p.find('/', start);
    out.push_back(p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Byte order on names equals time order for the bin's levels, because their hex fields are
// zero-padded to a fixed width.
void sortByName(netfs::NetFileInfos& es) {
  std::sort(es.begin(), es.end(), [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
}

bool canceled(const base::ContextPtr& ctx) { return ctx->Err().has_value(); }

// The item below a container: the first entry, depth first by name, whose
// name completes the former path's byte count.
Result<netfs::NetFileInfoPtr> findRecycleEntry(const base::ContextPtr& ctx, netfs::NetFileSystem& fs,
                                               const std::string& container, std::string_view containerName) {
  auto nums = containerNumbers(containerName);
  if (!nums) return Fail(nums.error());
  // The first number counts the former path's bytes with its slashes, and there is one further
  // number per parent folder, so this takes the slashes off. For "docs/a/x.txt" the numbers are
  // 12-4-1, and 12 - 3 + 1 = 10, the bytes of "docs", "a" and "x.txt" together.
  const int64_t wanted = (*nums)[0] - static_cast<int64_t>(nums->size()) + 1;
  struct Step {
    std::string path;
    int64_t len;
  };
  std::vector<Step> stack{{container, 0}};
  while (!stack.empty()) {
    Step s = std::move(stack.back());
    stack.pop_back();
    auto es = fs.ListNetFile(ctx, s.path);
    if (!es) {
      // A folder that can't be listed is skipped, so the item may still be found on another
      // branch.
      Log().Warnln("find recycle sub entry failed, err=", es.error().Text());
      continue;
    }
    sortByName(*es);
    std::vector<Step> branches;
    for (const auto& e : *es) {
      int64_t n = s.len + static_cast<int64_t>(e->Name().size());
      // The match may be a file or a folder. A recycled folder is returned as one item and its
      // contents are not searched.
      if (n == wanted) return e;
      // A longer prefix can never end at the wanted length.
      if (e->IsDir() && n < wanted) branches.push_back({netfs::JoinPath(s.path, e->Name()), n});
    }
    // Pushed in reverse, so that the stack hands out the first name first.
    for (auto it = branches.rbegin(); it != branches.rend(); ++it) stack.push_back(std::move(*it));
  }
  return Fail("recycle entry not found");
}

// The bin path of an item below '<root>/<bin>/'.
std::string binPathOf(const std::string& root, const netfs::NetFileInfo& item) {
  std::string p = item.Path();
  std::string prefix = root + "/" + RecycleDirName() + "/";
  if (p.starts_with(prefix)) return p.substr(prefix.size());
  if (p.starts_with("/" + prefix)) return p.substr(prefix.size() + 1);
  return p;
}

// The record carries both places: Name is where the item used to be, RootPath is where it lies in
// the bin now. RestoreRecycle takes paths of the second kind, since it insists on the bin folder
// behind the root.
api::FileEntries::value_type itemRecord(const std::string& root, const netfs::NetFileInfo& item,
                                        const std::string& former) {
  sdkbase::models::FileBasicEntry r;
  r.FileType = item.IsDir() ? "dir" : "file";
  r.Mode = item.Mode();
  r.Rights = fs::FileMode(item.Mode()).String();
  r.ModifiedTime = utils::TimeToLocalString(item.ModTime(), utils::DisplayZone());
  r.ModifiedTick = utils::TimeToString(item.ModTime());
  r.Size = std::to_string(item.Size());
  r.IconType = utils::GetFileIcon(item.Name(), item.IsDir());
  r.Name = "/" + root + "/" + former;
  r.DisplayName = item.Name();
  std::string p = item.Path();
  r.RootPath = p.starts_with('/') ? p : "/" + p;
  r.Readonly = true;
  return r;
}

// An absolute path is cleaned before it is split, so the root and the bin prefix are judged on the
// cleaned form. An empty or relative path goes to the splitter as it is.
Result<api::DeviceRootPath> cleanSplit(std::string_view path) {
  if (path.empty() || path[0] != '/') return api::SplitDeviceRoot(path);
  return api::SplitDeviceRoot(base::CleanPath(path));
}

bool rootOnly(const api::DeviceRootPath& p) { return p.root.empty() || p.root == "/"; }

// Without a callback every root counts as reachable.
bool reachable(const RecycleEnv& env, std::string_view root) { return !env.reachable || env.reachable(root); }

// The record of a root the caller may reach; nullptr otherwise.
const sdkbase::message::DeviceRoot* findRoot(const RecycleEnv& env, std::string_view root) {
  // Unknown and unreachable roots give the same nullptr, and callers answer both with ErrNotExist,
  // so a caller can't tell that a root it may not reach exists. The pointer goes into env.roots
  // and is good only as long as that entry.
  auto it = env.roots->find(std::string(root));
  if (it == env.roots->end() || !reachable(env, root)) return nullptr;
  return &it->second;
}

// lstat, not stat: a link whose target is gone still occupies its name.
bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// rel below the root as RealPathNormalize cleans it: never above the root.
std::string relBelow(const std::string& rootAbs, std::string_view rel) {
  std::string abs = utils::RealPathNormalize(rootAbs, rel);
  std::string root = utils::RealPathNormalize(rootAbs, "");
  if (abs.size() <= root.size()) return "";
  // The root "/" already ends in the slash that other roots need skipped: "/a" gives "a" by
  // dropping one byte, while "/data/a" below "/data" drops six.
  return abs.substr(root == "/" ? 1 : root.size() + 1);
}

Status clearRoot(const RecycleEnv& env, const std::string& root) {
  const auto* r = findRoot(env, root);
  if (r == nullptr) return Fail(base::ErrNotExist());
  // The bin reached from the opened root, its items removed from it without
  // following links: a bin (or a folder of it) that is a link leading out
  // of the root never has what it leads to removed.
  fs::RootDir rd(r->AbsPath);
  auto bin = rd.Open(RecycleDirName(), O_RDONLY | O_DIRECTORY);
  if (!bin) {
    // A root whose bin was never created counts as cleared.
    if (bin.error().Is(base::ErrNotExist())) return Ok();
    if (bin.error().Is(fs::ErrOutsideRoot())) return Fail(api::ErrForbidden());
    return Fail(bin.error());
  }
  const std::string label = rd.Label(RecycleDirName());
  // closedir closes the descriptor it was given, while bin is still needed for the removals below,
  // so the directory is read through a second descriptor of its own.
  int listFd = ::openat(bin->Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (d == nullptr) {
    // errno is saved first because close may overwrite it. When fdopendir fails, the descriptor is
    // still ours to close.
    int e = errno;
    if (listFd >= 0) ::close(listFd);
    return Fail(ErrnoError("open " + label, e));
  }
  // All names are gathered before the first removal, since what readdir returns for a directory
  // that changes underneath it is not defined.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  Status first = Ok();
  for (const auto& n : names) {
    // An item that has vanished meanwhile is no failure. After a real one the remaining items are
    // still removed, and only the first error is reported.
    if (int e = fs::RemoveTreeAt(bin->Get(), n.c_str()); e != 0 && e != ENOENT && first) {
      first = Fail(ErrnoError("remove " + label + "/" + n, e));
    }
  }
  return first;
}

// Moves one bin item back to the path its place encodes. The item must lie behind the bin folder
// of a reachable root on this device, and the bin levels left empty by the move are removed
// afterwards.
Status restoreOne(const RecycleEnv& env, std::string_view path) {
  auto sp = cleanSplit(path);
  if (!sp) return Fail(sp.error());
  if (sp->device_id != env.deviceId) return Fail(api::ErrDeviceNotMatched());
  if (rootOnly(*sp)) return Fail(api::ErrNotSupported());
  const auto* root = findRoot(env, sp->root);
  if (root == nullptr) return Fail(base::ErrNotExist());
  std::string prefix = "/" + RecycleDirName() + "/";
  if (!sp->rest.starts_with(prefix)) return Fail("not recycle item");
  const std::string& rootAbs = root->AbsPath;
  std::string item = utils::RealPathNormalize(rootAbs, sp->rest);
  auto former = recycleToRootPath(std::string_view(sp->rest).substr(prefix.size()));
  if (!former) return Fail(former.error());
  std::string target = utils::RealPathNormalize(rootAbs, *former);
  // Both places reached from the opened root: a link or a folder swapped
  // for one that leads out is refused whenever it appears.
  fs::RootDir rd(rootAbs);
  auto refused = [](const base::Error& e) { return e.Is(fs::ErrOutsideRoot()) ? api::ErrForbidden() : e; };
  // The opens work on these root-relative forms. The absolute item and target serve only the error
  // text and the posted event.
  const std::string itemRel = relBelow(rootAbs, sp->rest), targetRel = relBelow(rootAbs, *former);
  std::string a, b;
  auto from = rd.OpenParent(itemRel, &a);
  if (!from) return Fail(refused(from.error()));
  auto to = rd.OpenParent(targetRel, &b);
  if (!to && to.error().Is(base::ErrNotExist())) {
    // The former parent folder is gone and has to be made again, but only once the item is known
    // to be there. Otherwise a request for a missing item would leave empty folders behind.
    struct stat st;
    if (::fstatat(from->fd.Get(), a.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(ErrnoError("lstat " + item, errno));
    }
    std::string dir, last;
    fs::SplitBeneath(targetRel, &dir, &last);
    (void)rd.MkdirAll(dir, 0777);  // a failure shows in the open below
    to = rd.OpenParent(targetRel, &b);
  }
  if (!to) return Fail(refused(to.error()));
  // Never onto a taken name; across volumes the item leaves the bin only
  // once its copy is durable.
  auto r = listdrive::MoveAt({from->fd.Get(), a, from->label}, {to->fd.Get(), b, to->label}, fs::Replace::kNo);
  if (!r) return r;
  file_event::PostEventPath(target);
  // Only after the move has succeeded, because until then the item itself keeps its folders from
  // being empty.
  recycleRemoveEmptyParent(rd, itemRel);
  return Ok();
}

}  // namespace

const std::string& RecycleDirName() { return recycleDirName(); }
// The name is read without a lock, so it has to be set before other threads use the bin. Items
// under a previous name are no longer found after a change.
void SetRecycleDirName(std::string name) { recycleDirName() = std::move(name); }

Result<std::string> RecycleUtil::NextPath(base::TimePoint t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  // Counting down to a fixed moment makes later deletions sort first by plain name order. A time
  // after that moment gives a negative diff, which NextPathDiff refuses.
  return NextPathDiff(kRecycleEpochUnix - secs);
}

Result<std::string> RecycleUtil::NextPathDiff(int64_t diff) {
  // MMM has three hex digits: 4096 periods before the reference time at most.
  if (diff < 0 || diff >= 4096 * kRecyclePeriod) return Fail("recycle time out of range");
  int64_t count;
  {
    std::lock_guard g(mu_);
    // Only the latest second is remembered. Returning to an earlier one starts again at 0 and can
    // repeat a key, which is why toRecyclePath also checks that the place is free.
    if (diff == lastDiff_) {
      count = lastCount_ + 1;
    } else {
      lastDiff_ = diff;
      count = 0;
    }
    lastCount_ = count;
  }
  char sec[8];
  // The padding is part of the order: without leading zeros, names would no longer sort by time.
  // With a quotient of 2, a remainder of 0x12ab and count 0, sec is "0012ab" and the result
  // "002/0012/ab000". Within one second the counter rises, so there the earlier deletion sorts
  // first.
  std::snprintf(sec, sizeof sec, "%06llx", static_cast<unsigned long long>(diff % kRecyclePeriod));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%03llx/%.4s/%.2s%03llx", static_cast<unsigned long long>(diff / kRecyclePeriod),
                sec, sec + 4, static_cast<unsigned long long>(count % kRecycleCounterMod));
  return std::string(buf);
}

// Splits a former path into the three parts of its place: "/docs/a/x.txt" gives lengths "12-4-1",
// chunks "docsa" and name "x.txt". Lengths are bytes, not characters, and the leading slash is not
// counted. An item directly below the root has no chunks.
RecycleEncoded RecycleUtil::EncodePath(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  auto elems = splitSlash(path);
  RecycleEncoded out;
  out.lengths = std::to_string(path.size());
  std::string dirs;
  for (size_t i = 0; i + 1 < elems.size(); ++i) {
    out.lengths += "-" + std::to_string(elems[i].size());
    dirs += elems[i];
  }
  // The joined folder names are cut into pieces of at most kRecycleChunk bytes, so a deep path
  // does not become one overlong folder name. The cuts need no record, as the reader joins the
  // pieces again.
  for (size_t off = 0; off < dirs.size(); off += kRecycleChunk) {
    if (off > 0) out.chunks += "/";
    out.chunks += dirs.substr(off, kRecycleChunk);
  }
  out.name = std::string(elems.back());
  return out;
}

RecycleUtilPtr NewRecycleUtil() { return std::make_shared<RecycleUtil>(); }

// Each root has a counter of its own, so deletions in one root do not use up the keys of another.
RecycleMap NewRecycleUtils(const api::RootMap& roots) {
  RecycleMap m;
  for (const auto& [name, _] : roots) m[name] = NewRecycleUtil();
  return m;
}

// The inverse of EncodePath, for a path relative to the bin. "002/0012/ab000-12-4-1/docsa/x.txt"
// joins to "docsax.txt", 10 bytes as wanted; lengths 4 and 1 then cut off "docs/" and "a/", and
// the name completes "docs/a/x.txt".
Result<std::string> recycleToRootPath(std::string_view binPath) {
  auto elems = splitSlash(binPath);
  if (elems.size() < 2 || elems[0].empty() || elems[1].empty()) return Fail("recycle path error");
  if (elems.size() < 4 || elems[2].empty()) return Fail("recycle path idx3 error");
  auto nums = containerNumbers(elems[2]);
  if (!nums) return Fail(nums.error());
  const int64_t want = (*nums)[0] - static_cast<int64_t>(nums->size()) + 1;
  std::string joined;
  for (size_t i = 3; i < elems.size(); ++i) joined += elems[i];
  // This also refuses a path to something inside a recycled folder: its joined names are longer
  // than the container records, so only the item as a whole can be restored.
  if (static_cast<int64_t>(joined.size()) != want) return Fail("recycle entry length not matched");
  std::string_view name = elems.back();
  int64_t sum = static_cast<int64_t>(name.size());
  std::string out;
  size_t off = 0;
  for (size_t i = 1; i < nums->size(); ++i) {
    int64_t l = (*nums)[i];
    // off never passes the end of joined, so the unsigned subtraction can't wrap.
    if (l < 0 || static_cast<uint64_t>(l) > joined.size() - off) return Fail("recycle entry len not match");
    sum += l;
    out += joined.substr(off, l);
    out += "/";
    off += l;
  }
  // The folder lengths and the name must account for every joined byte, otherwise the cuts would
  // not fall on the former folder borders.
  if (sum != want) return Fail("recycle entry len not match");
  out += name;
  return out;
}

bool isRecyclePath(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  auto elems = splitSlash(path);
  // Two elements stand before the bin folder and at least one must follow it, so "/dev/root/<bin>"
  // itself is not a match. The elements are compared as given, without cleaning the path first.
  return elems.size() >= 4 && elems[2] == RecycleDirName();
}

// Climbs from the item's folder towards the bin and removes levels while they are empty. The bin
// folder itself stays. Nothing is reported, as a level left behind does no harm to the restore.
void recycleRemoveEmptyParent(const fs::RootDir& root, std::string_view itemRel) {
  std::vector<std::string> levels;
  for (auto e : splitSlash(itemRel)) {
    if (e == "..") return;
    if (!e.empty() && e != ".") levels.emplace_back(e);
  }
  // The bin, its levels and the item itself.
  if (levels.size() < 3 || levels[0] != RecycleDirName()) return;
  // Drops the item. At least the bin and one level remain, so the unsigned index in the last loop
  // starts at 1 or more and stops before it could wrap.
  levels.pop_back();
  std::vector<fs::UniqueFd> opened;
  auto bin = root.Open(levels[0], O_PATH | O_DIRECTORY);
  if (!bin) return;
  opened.push_back(std::move(*bin));
  for (size_t i = 1; i < levels.size(); ++i) {
    // Each level is opened from the one above without following a link, so the removals below act
    // on the very folders that were walked.
    int fd = ::openat(opened.back().Get(), levels[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    opened.emplace_back(fd);
  }
  // Deepest first; removing only an empty folder, and a failure (not empty,
  // or no longer a folder) ends the climb.
  for (size_t i = levels.size() - 1; i >= 1; --i) {
    if (::unlinkat(opened[i - 1].Get(), levels[i].c_str(), AT_REMOVEDIR) != 0) return;
  }
}

// Picks the place for an item about to be deleted, such as "<bin>/002/0012/ab000-12-4-1/docsa"
// with the name "x.txt". Nothing is created or reserved here: the place was free when it was
// looked at, and the caller has to make the folder.
Result<RecyclePlace> toRecyclePath(const RecycleEnv& env, std::string_view path, base::TimePoint t) {
  auto sp = cleanSplit(path);
  if (!sp) return Fail(sp.error());
  if (rootOnly(*sp) || sp->rest.empty()) return Fail(api::ErrNotSupported());
  const auto* root = findRoot(env, sp->root);
  if (root == nullptr || env.recycles == nullptr) return Fail(base::ErrNotExist());
  auto util = env.recycles->find(sp->root);
  if (util == env.recycles->end() || util->second == nullptr) return Fail(base::ErrNotExist());
  // An item already in the bin would get its bin path encoded as its former path.
  if (sp->rest.starts_with("/" + RecycleDirName() + "/")) return Fail("remove recycle directly");
  RecycleEncoded enc = RecycleUtil::EncodePath(sp->rest);
  // Every counter of the second is tried once: a place that holds an item
  // (the counter came round, or an earlier run used it) is never replaced.
  for (int i = 0; i < kRecycleCounterMod; ++i) {
    auto key = util->second->NextPath(t);
    if (!key) return Fail(key.error());
    std::string rel = RecycleDirName() + "/" + *key + "-" + enc.lengths;
    if (!enc.chunks.empty()) rel += "/" + enc.chunks;
    RecyclePlace place{utils::RealPathNormalize(root->AbsPath, rel), enc.name};
    if (!exists(place.dir + "/" + place.name)) return place;
  }
  return Fail("recycle place taken");
}

// Starts the thread that walks one bin and sends its items in name order. The queue is closed on
// every way out of the walk, which is how a receiver learns of the end.
RecycleLister::RecycleLister(const base::ContextPtr& ctx, std::string root, netfs::NetFileSystemPtr fs)
    : root_(std::move(root)), q_(std::make_shared<RecycleItemQueue>(8)) {
  // The folder is built from root_, since root has been moved from by now. The thread holds its
  // own share of the queue and does not touch the lister object.
  task_ = std::thread([ctx, fs = std::move(fs), q = q_, top = netfs::JoinPath(root_, RecycleDirName())] {
    struct Step {
      std::string path;
      int level;
    };
    std::vector<Step> stack;
    if (fs) stack.push_back({top, 0});
    while (!stack.empty()) {
      Step s = std::move(stack.back());
      stack.pop_back();
      auto es = fs->ListNetFile(ctx, s.path);
      if (!es) {
        if (canceled(ctx)) break;
        continue;
      }
      sortByName(*es);
      // Level 0 is the bin, 1 and 2 are the two time levels, and the folders found in a level 2
      // folder are the containers. Pushing in reverse keeps the walk in ascending order, which
      // MergeRecycles relies on.
      if (s.level < 2) {
        for (auto it = es->rbegin(); it != es->rend(); ++it) {
          if ((*it)->IsDir()) stack.push_back({netfs::JoinPath(s.path, (*it)->Name()), s.level + 1});
        }
        continue;
      }
      bool stop = false;
      for (const auto& c : *es) {
        if (!c->IsDir()) continue;
        auto item = findRecycleEntry(ctx, *fs, netfs::JoinPath(s.path, c->Name()), c->Name());
        // A container without a matching item is passed over, unless the search failed because the
        // context was cancelled.
        if (!item) {
          if (canceled(ctx)) {
            stop = true;
            break;
          }
          continue;
        }
        if (!q->Send(std::move(*item), *ctx)) {
          stop = true;
          break;
        }
      }
      if (stop) break;
    }
    q->Close();
  });
}

RecycleLister::~RecycleLister() {
  // The thread may be waiting in Send on a full queue, so whoever drops a lister early must cancel
  // its context or drain the queue first, or this join does not return.
  if (task_.joinable()) task_.join();
}

std::unique_ptr<RecycleLister> ListRecycle(const base::ContextPtr& ctx, std::string root,
                                           netfs::NetFileSystemPtr fs) {
  return std::make_unique<RecycleLister>(ctx, std::move(root), std::move(fs));
}

// Merges the listers by keeping one head per lister in the heap, so each lister's own order must
// already be ascending. Before the first result it waits until every lister has sent an item or
// ended, as any of them could hold the newest.
api::FileEntries MergeRecycles(const base::ContextPtr& ctx, const base::CancelFunc& cancel,
                               const std::vector<std::unique_ptr<RecycleLister>>& listers, size_t limit) {
  struct Head {
    std::string cmp;
    size_t idx;
    netfs::NetFileInfoPtr curr;
  };
  // The next item of lister i that has a sort key.
  auto next = [&](size_t i) -> std::optional<Head> {
    while (true) {
      auto it = listers[i]->Queue()->Receive(*ctx);
      if (!it) return std::nullopt;
      std::string bp = binPathOf(listers[i]->Root(), **it);
      auto dash = bp.find('-', 1);
      if (bp.empty() || dash == std::string::npos) continue;
      // The key is the bin path up to its first dash: "002/0012/ab000-12-4-1/docsa/x.txt" sorts by
      // "002/0012/ab000". Leaving out the root's name makes keys of different roots comparable.
      return Head{bp.substr(0, dash), i, std::move(*it)};
    }
  };
  // priority_queue puts the greatest element on top, so the comparison is turned round to bring up
  // the smallest key, the latest deletion.
  auto later = [](const Head& a, const Head& b) { return a.cmp > b.cmp; };
  std::priority_queue<Head, std::vector<Head>, decltype(later)> heap(later);
  for (size_t i = 0; i < listers.size(); ++i) {
    if (auto h = next(i)) heap.push(std::move(*h));
  }
  api::FileEntries out;
  while (!heap.empty() && out.size() < limit) {
    Head h = heap.top();
    heap.pop();
    const std::string& root = listers[h.idx]->Root();
    // An item whose former path can't be read is dropped and does not count towards the limit.
    if (auto former = recycleToRootPath(binPathOf(root, *h.curr))) out.push_back(itemRecord(root, *h.curr, *former));
    // Leaves before fetching a replacement, which could mean waiting for an item nobody will use.
    if (out.size() >= limit) break;
    if (auto n = next(h.idx)) heap.push(std::move(*n));
  }
  // Releases listers still waiting to send once the limit is reached, so that their destructors
  // can join.
  if (cancel) cancel();
  return out;
}

Result<api::FileEntries> ListRecycles(const base::ContextPtr& ctx, const RecycleEnv& env, std::string_view path) {
  auto sp = cleanSplit(path);
  if (!sp) return Fail(sp.error());
  if (sp->device_id != env.deviceId) return Fail(api::ErrDeviceNotMatched());
  if (rootOnly(*sp)) {
    auto [child, cancel] = base::WithCancel(ctx);
    std::vector<std::unique_ptr<RecycleLister>> listers;
    for (const auto& [name, _] : *env.roots) {
      // The "cache" root is left out of the combined listing only; asked for by name, it is listed
      // like the others.
      if (name != "cache" && reachable(env, name)) listers.push_back(ListRecycle(child, name, env.fs));
    }
    auto out = MergeRecycles(child, cancel, listers, 200);
    cancel();
    return out;
  }
  if (findRoot(env, sp->root) == nullptr) return Fail(base::ErrNotExist());
  auto lister = ListRecycle(ctx, sp->root, env.fs);
  api::FileEntries out;
  // Receives without a context: the lister closes its queue after a cancellation too, so the loop
  // ends either way. Draining it to the end also lets the lister's thread finish before the join.
  while (auto it = lister->Queue()->Receive()) {
    std::string bp = binPathOf(sp->root, **it);
    auto former = recycleToRootPath(bp);
    if (!former) {
      Log().Warnln("recycle failed, recyclePath=", bp);
      continue;
    }
    out.push_back(itemRecord(sp->root, **it, *former));
  }
  return out;
}

Status ClearRecycle(const base::ContextPtr&, const RecycleEnv& env, std::string_view path) {
  auto sp = cleanSplit(path);
  if (!sp) return Fail(sp.error());
  if (sp->device_id != env.deviceId) return Fail(api::ErrDeviceNotMatched());
  if (!rootOnly(*sp)) return clearRoot(env, sp->root);
  for (const auto& [name, _] : *env.roots) {
    // With no single root named, one root's failure neither stops the others nor reaches the
    // caller. Clearing a named root does report its error.
    if (reachable(env, name)) (void)clearRoot(env, name);
  }
  return Ok();
}

Status RestoreRecycle(const base::ContextPtr&, const RecycleEnv& env, const std::vector<std::string>& paths) {
  Status first = Ok();
  for (const auto& p : paths) {
    auto r = restoreOne(env, p);
    // Later paths are still tried after a failure, so an error does not mean that nothing was
    // restored.
    if (!r && first) first = r;
  }
  return first;
}

}  // namespace quillora::device
