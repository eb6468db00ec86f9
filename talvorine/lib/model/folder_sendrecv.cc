/*
 * Brings a folder's disk to the global state of its needed items. Each pass walks the need list of
 * one snapshot: directories, symlinks and metadata are handled at once, deletions of directories
 * and of usable local files are put aside, other files are queued. A queued file is renamed from a
 * pending deletion with equal blocks, or goes through copier, puller and finisher tasks that share
 * one sharedPullerState. Results travel as jobs to a single updater task that stores records in
 * batches. Stages are closed in that order, and the pending deletions run last.
 */
#include "talvorine/lib/model/folder_sendrecv.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "lib/base/quote.h"
#include "lib/base/task.h"
#include "talvorine/lib/fs/basicfs.h"
#include "talvorine/lib/fs/casefs.h"
#include "talvorine/lib/fs/copyrange.h"
#include "talvorine/lib/fs/names.h"
#include "talvorine/lib/model/blockstats.h"
#include "talvorine/lib/model/deviceactivity.h"
#include "talvorine/lib/model/progressemitter.h"
#include "talvorine/lib/model/log.h"
#include "talvorine/lib/osutil/osutil.h"
#include "talvorine/lib/protocol/fileinfo.h"
#include "talvorine/lib/protocol/vector.h"
#include "talvorine/lib/scanner/blocks.h"
#include "talvorine/lib/scanner/walk.h"
#include "talvorine/lib/sha256/sha256.h"
#include "talvorine/lib/weakhash/weakhash.h"

namespace talvorine::model {

namespace {

// The result is never empty, so it can go straight to a file system call: "a/b.txt" gives "a",
// "b.txt" gives "." and "/b" gives "/".
std::string parentOfItem(const std::string& p) {
  auto i = p.rfind('/');
  if (i == std::string::npos) return ".";
  if (i == 0) return "/";
  return p.substr(0, i);
}

bool isPermissionError(const base::Error& e) { return e.Is(base::ErrPermission()); }

std::string hexOf(std::string_view b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  // The bytes are read as unsigned so that both table indexes stay within 0 to 15; a negative char
  // would index before the table. The byte 0xAB gives "ab".
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Mode bits a directory keeps when the puller sets its permissions.
constexpr fs::FileMode kRetainBits = (1u << 23) | (1u << 22) | (1u << 20);

// The mode word's set-user-ID, set-group-ID and sticky bits in the
// platform's layout, for Chmod.
fs::FileMode platformBits(fs::FileMode m) {
  // Only the nine permission bits keep their place, the three special ones are moved: bit 22
  // together with 0755 becomes 02755.
  fs::FileMode out = m & 0777;
  if (m & (1u << 23)) out |= 04000;
  if (m & (1u << 22)) out |= 02000;
  if (m & (1u << 20)) out |= 01000;
  return out;
}

const uint32_t kInvalidFlags = protocol::LocalFlagsInvalid;

// The old file as the weak-hash finder reads it.
class fileReadSeeker final : public base::ReadSeeker {
 public:
  // Takes over the handle and closes it on destruction. A finder reads through a plain pointer to
  // this object, so the object has to live longer than the finder.
  explicit fileReadSeeker(fs::FilePtr f) : f_(std::move(f)) {}
  ~fileReadSeeker() override { (void)f_->Close(); }  // read-only
  base::Result<size_t> Read(std::span<char> buf) override { return f_->Read(buf); }
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override { return f_->Seek(offset, int(whence)); }

 private:
  fs::FilePtr f_;
};

}  // namespace

// Built on first use and shared from then on, so the returned reference stays valid and does not
// depend on the order in which globals are set up.
const base::Error& errNotRescanned() {
  static const base::Error e("file modified but not rescanned; will try again later");
  return e;
}

const base::Error& errNoDevice() {
  static const base::Error e("no connected device has the required version of this file");
  return e;
}

// Keeps the first arrival of each path and drops repeats, in order of arrival. The lock is needed
// because the walk of needed items and the finisher task both send paths during a pass.
void scanPaths::Send(const std::string& path) {
  std::lock_guard l(mu_);
  if (seen_.insert(path).second) order_.push_back(path);
}

std::vector<std::string> scanPaths::Take() {
  std::lock_guard l(mu_);
  // Both containers are emptied together; if seen_ kept its entries, a path sent again later would
  // be dropped without ever being scanned.
  seen_.clear();
  return std::exchange(order_, {});
}

// Blocks of an interrupted attempt can be reused only because the same item name leads to the same
// temporary name in the next attempt.
std::string pullTempName(const std::string& name) { return fs::TempNameWithPrefix(name, fs::kTempPrefix); }

// Puts the marker before the extension, so "docs/a.txt" becomes
// "docs/a.sync-conflict-STAMP-ID.txt". A dot counts only behind the last slash: "dir.d/file" has
// no extension. A leading dot does count, so ".profile" becomes ".sync-conflict-STAMP-ID.profile".
std::string conflictName(const std::string& name, const std::string& shortID, std::time_t now) {
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  std::string ext;
  std::string stem = name;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    ext = name.substr(dot);
    stem = name.substr(0, dot);
  }
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  // Fields of fixed width, largest unit first, make a text sort of one item's copies a sort by
  // stamp. moveForConflict relies on this when it drops the oldest.
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  return stem + ".sync-conflict-" + stamp + "-" + shortID + ext;
}

// Looks at the last path component alone, so an ordinary file inside a directory with such a name
// is not taken for a conflict copy.
bool isConflict(const std::string& name) {
  auto slash = name.rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(name) : std::string_view(name).substr(slash + 1);
  return last.find(".sync-conflict-") != std::string_view::npos;
}

// Splits the name exactly as conflictName does; the two must change together or copies are no
// longer found. A failed glob gives an empty list, which the caller treats as nothing to remove.
std::vector<std::string> existingConflicts(const std::string& name, fs::Filesystem& fsys) {
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  std::string ext;
  std::string stem = name;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    ext = name.substr(dot);
    stem = name.substr(0, dot);
  }
  // The name's own pattern characters match only themselves: the copies of
  // "a*.txt" are never those of "abc.txt".
  std::string pattern = fs::EscapeGlob(stem) + ".sync-conflict-????????" "-??????*" + fs::EscapeGlob(ext);
  // The wildcards stand for eight date and six time characters. The pattern is written as two
  // adjacent literals because question marks followed by a hyphen can be read as a trigraph.
  auto r = fsys.Glob(pattern);
  if (!r) {
    Log().Debugln("globbing for conflicts", r.error().Text());
    return {};
  }
  return *r;
}

// Two cases count as a conflict. Neither vector may include the other, as with {A:2, B:1} and
// {A:1, B:2}. Or the replacement knows more changes by this device than the local record does:
// with me = A, {A:2} against {A:3} is a conflict although the second is plainly newer.
bool inConflict(const protocol::Vector& current, const protocol::Vector& replacement, protocol::ShortID me) {
  if (protocol::Concurrent(current, replacement)) return true;
  return protocol::CounterOf(replacement, me) > protocol::CounterOf(current, me);
}

// Compares block by block at the same index and returns entries of tgt, the equal ones first and
// the others second. With src hashes a, b and tgt hashes a, x, c, the first list is a and the
// second x, c. A block that moved to another index counts as different; finding those is left to
// the weak-hash search in copierRoutine.
std::pair<std::vector<protocol::BlockInfo>, std::vector<protocol::BlockInfo>> blockDiff(
    const std::vector<protocol::BlockInfo>& src, const std::vector<protocol::BlockInfo>& tgt) {
  if (tgt.empty()) return {};
  if (src.empty()) return {{}, tgt};
  std::vector<protocol::BlockInfo> have, need;
  for (size_t i = 0; i < tgt.size(); i++) {
    if (i >= src.size()) {
      need.insert(need.end(), tgt.begin() + i, tgt.end());
      break;
    }
    if (tgt[i].Hash == src[i].Hash) {
      have.push_back(tgt[i]);
    } else {
      need.push_back(tgt[i]);
    }
  }
  return {have, need};
}

// The length is checked first, so a short or long buffer is reported as such and not as a hash
// mismatch. The stored hash is raw bytes, hence the comparison without hex; hex is used only for
// the message.
base::Status verifyBuffer(std::string_view data, const protocol::BlockInfo& block) {
  if (data.size() != size_t(block.Size)) {
    return base::Fail(fmt::format("length mismatch {} != {}", data.size(), block.Size));
  }
  auto d = sha256::SumSHA256(data);
  std::string_view got(reinterpret_cast<const char*>(d.data()), d.size());
  if (got != block.Hash) return base::Fail(fmt::format("hash mismatch {} != {}", hexOf(got), hexOf(block.Hash)));
  return base::Ok();
}

// ---- the folder ----

sendReceiveFolder::sendReceiveFolder(folderModel* model, std::shared_ptr<db::FileSet> fset,
                                     ignore::MatcherPtr ignores, const config::FolderConfiguration& cfg,
                                     versioner::VersionerPtr ver, events::LoggerPtr evLogger,
                                     byteSemaphorePtr ioLimiter)
    : folder(model, std::move(fset), std::move(ignores), cfg, std::move(evLogger), std::move(ioLimiter),
             std::move(ver)),
      writeLimiter_(newByteSemaphore(std::max<int64_t>(cfg.MaxConcurrentWrites, 0))),
      pcfg_(cfg) {
  std::vector<protocol::DeviceID> others;
  for (const auto& d : cfg.Devices) others.push_back(d.DeviceID);
  blockPullReorderer_ = newBlockPullReorderer(cfg.BlockPullOrder, model->id(), others);
  // Zero stands for the default, and the pending limit also has a floor: 0 becomes 32768, 1000
  // becomes 16384. The values are set in the folder's own copy, so the configuration passed in is
  // unchanged and later code must read pcfg_.
  if (pcfg_.Copiers == 0) pcfg_.Copiers = 2;
  if (pcfg_.PullerMaxPendingKiB == 0) pcfg_.PullerMaxPendingKiB = 32768;
  if (pcfg_.PullerMaxPendingKiB < 16384) pcfg_.PullerMaxPendingKiB = 16384;
  setPuller(this);
}

sendReceiveFolder::~sendReceiveFolder() = default;

// Polled between items and between blocks, so a stop takes effect at the next one and not in the
// middle of a change on disk.
bool sendReceiveFolder::ctxDone() const { return ctx()->Done().Closed(); }

std::tuple<std::vector<std::string>, std::vector<std::string>, int> sendReceiveFolder::Jobs(int page, int perpage) {
  return queue_.Jobs(page, perpage);
}

void sendReceiveFolder::BringToFront(const std::string& name) { queue_.BringToFront(name); }

// Each handler must follow this with itemFinished for the same item and action on every way out,
// or listeners keep showing the item as in progress.
void sendReceiveFolder::itemStarted(const std::string& item, const std::string& type, const std::string& action) {
  if (!evLogger()) return;
  evLogger()->Log(events::ItemStarted, events::Map({{"folder", pcfg_.ID},
                                                    {"item", item},
                                                    {"type", type},
                                                    {"action", action}}));
}

void sendReceiveFolder::itemFinished(const std::string& item, const std::string& type, const std::string& action,
                                     const std::optional<base::Error>& err) {
  if (!evLogger()) return;
  auto data = std::make_shared<events::MapData>();
  data->values = {{"folder", pcfg_.ID}, {"item", item}, {"type", type}, {"action", action}};
  // No "error" key stands for no error.
  if (err) data->values["error"] = err->Text();
  evLogger()->Log(events::ItemFinished, std::move(data));
}

void sendReceiveFolder::newPullError(const std::string& path, const base::Error& err) {
  if (ctxDone()) {
    // Errors caused by the stop itself are not the item's.
    const base::Error* root = &err;
    while (root->Unwrap() != nullptr) root = root->Unwrap();
    // A stop reaches here wrapped, for example as "folder stopped" around the context's error, so
    // the innermost error decides. Other failures that happen during a stop are still recorded.
    if (root->Is(base::ErrCanceled()) || root->Is(base::ErrDeadlineExceeded())) return;
  }
  std::lock_guard l(*tempErrMu_);
  // The first error of a path is kept, as later ones tend to follow from it. pullerIteration
  // clears the map, so each pass starts afresh.
  if (tempPullErrors_.contains(path)) return;
  tempPullErrors_[path] = "syncing: " + err.Text() + "\n";
  Log().Debugf("{} new error for {}: {}", String(), path, err.Text());
}

std::map<std::string, std::string> sendReceiveFolder::tempPullErrors() {
  std::lock_guard l(*tempErrMu_);
  return tempPullErrors_;
}

bool sendReceiveFolder::inConflict(const protocol::Vector& current, const protocol::Vector& replacement) const {
  return talvorine::model::inConflict(current, replacement, shortID());
}

// Must succeed before anything is created at name. On false the error has already been recorded
// and the caller just skips the item.
bool sendReceiveFolder::checkParent(const std::string& name, scanPaths& scanChan) {
  std::string parent = parentOfItem(name);
  // A symlink among the parent directories would send the following writes to wherever it points,
  // possibly outside the folder.
  if (auto r = osutil::TraversesSymlink(*mtimefs(), parent); !r) {
    newPullError(name, base::Wrap("checking parent dirs", r.error()));
    return false;
  }
  auto st = mtimefs()->Lstat(parent);
  // A parent that can't be examined for another reason is let through; the handler then meets the
  // error itself and reports it for the item.
  if (st || !fs::IsNotExist(st.error())) return true;
  Log().Debugln(String(), "creating parent directory of", name);
  if (auto r = mtimefs()->MkdirAll(parent, 0755); !r) {
    newPullError(name, base::Wrap("creating parent dir", r.error()));
    return false;
  }
  // The new directory has no database record from this step, so a scan after the pull is asked for
  // to pick it up.
  if (pcfg_.Type != config::FolderTypeReceiveEncrypted) scanChan.Send(parent);
  return true;
}

// Does nothing unless the folder is configured for it. A failure is returned and fails the whole
// item, so callers run it before they report a job to the updater.
base::Status sendReceiveFolder::maybeCopyOwner(const std::string& path) {
  if (!pcfg_.CopyOwnershipFromParent) return base::Ok();
  auto info = mtimefs()->Lstat(parentOfItem(path));
  if (!info) return base::Fail(base::Wrap("copy owner from parent", info.error()));
  if (auto r = mtimefs()->Lchown(path, (*info)->Owner(), (*info)->Group()); !r) {
    return base::Fail(base::Wrap("copy owner from parent", r.error()));
  }
  return base::Ok();
}

// Guards local changes: it succeeds only when what is on disk matches the local record, and it has
// to run before anything is replaced or removed. Something on disk without a record, or with a
// deleted one, counts as a new local item. On a mismatch the path is queued for a scan, so a later
// pass can decide with an up-to-date record.
base::Status sendReceiveFolder::scanIfItemChanged(const std::string& name, const fs::FileInfoPtr& stat,
                                                  const protocol::FileInfo& item, bool hasItem,
                                                  scanPaths& scanChan) {
  base::Status res = base::Ok();
  if (!hasItem || item.Deleted) {
    res = base::Fail(errNotRescanned());
  } else {
    auto disk = scanner::CreateFileInfo(*stat, item.Name, *mtimefs());
    if (!disk) return base::Fail(base::Wrap("comparing item on disk to db", disk.error()));
    if (!protocol::IsEquivalentOptional(*disk, item, modTimeWindow(), pcfg_.IgnorePerms, true, kInvalidFlags)) {
      res = base::Fail(errNotRescanned());
    }
  }
  if (!res) scanChan.Send(name);
  return res;
}

// Has three kinds of result. Success means the item is there, unchanged, and may be deleted. A
// not-exist or case-conflict error means there is nothing to delete, and callers still record the
// deletion. Any other error fails the item.
base::Status sendReceiveFolder::checkToBeDeleted(const protocol::FileInfo& file, const protocol::FileInfo& cur,
                                                 bool hasCur, scanPaths& scanChan) {
  if (auto r = osutil::TraversesSymlink(*mtimefs(), parentOfItem(file.Name)); !r) {
    Log().Debugln(String(), "not deleting item behind symlink on disk, but update db", file.Name);
    // Reported as not existing on purpose: what lies behind the link is not this folder's item, so
    // it is left alone while the record is updated.
    return base::Fail(base::ErrNotExist());
  }
  auto stat = mtimefs()->Lstat(file.Name);
  if (!stat) {
    const base::Error& e = stat.error();
    if (!fs::IsNotExist(e) && !fs::IsErrCaseConflict(e)) return base::Fail(e);
    // The record says the item exists but the disk does not have it: a local deletion not scanned
    // yet. The scan must record it first, so the item fails for now.
    if (hasCur && !cur.Deleted && !protocol::IsUnsupported(cur)) {
      scanChan.Send(file.Name);
      return base::Fail(errNotRescanned());
    }
    Log().Debugln(String(), "not deleting item we don't have, but update db", file.Name);
    return base::Fail(e);
  }
  return scanIfItemChanged(file.Name, *stat, cur, hasCur, scanChan);
}

void sendReceiveFolder::handleDir(protocol::FileInfo file, db::Snapshot& snap, dbUpdateQueue& dbChan,
                                  scanPaths& scanChan) {
  itemStarted(file.Name, "dir", "update");
  std::optional<base::Error> finishErr;
  // The destructor sends the finished event on every return. It holds references to file.Name and
  // finishErr, so file must be copied into the job and not moved, and finishErr must be set before
  // returning.
  struct finish {
    sendReceiveFolder* f;
    const std::string& name;
    std::optional<base::Error>& err;
    ~finish() { f->itemFinished(name, "dir", "update", err); }
  } fin{this, file.Name, finishErr};

  // Without permissions to apply, 0777 leaves the outcome to the process umask; a umask of 022
  // gives 0755.
  const bool noPerms = pcfg_.IgnorePerms || file.NoPermissions;
  const fs::FileMode mode = noPerms ? 0777 : (file.Permissions & 0777);

  auto info = mtimefs()->Lstat(file.Name);
  bool create = false;
  if (info && !(*info)->IsDir()) {
    // Something else is in the way.
    auto [cur, hasCur] = snap.Get(protocol::LocalViewDeviceID(), file.Name);
    if (auto r = scanIfItemChanged(file.Name, *info, cur, hasCur, scanChan); !r) {
      newPullError(file.Name, base::Wrap("handling dir", r.error()));
      return;
    }
    base::Status r = base::Ok();
    // A regular file with a conflicting version is kept under a conflict name; a symlink, or a
    // file the new version supersedes, is removed. scanIfItemChanged has just shown that cur
    // describes what is on disk, which both ways rely on.
    if (!protocol::IsSymlink(cur) && inConflict(cur.Version, file.Version)) {
      r = inWritableDir(
          [&](const std::string& name) {
            return moveForConflict(name, protocol::ShortIDString(file.ModifiedBy), scanChan);
          },
          *mtimefs(), cur.Name, pcfg_.IgnorePerms);
    } else {
      r = deleteItemOnDisk(cur, snap, scanChan);
    }
    if (!r) {
      finishErr = r.error();
      newPullError(file.Name, r.error());
      return;
    }
    create = true;
  } else if (!info) {
    if (!fs::IsNotExist(info.error())) {
      finishErr = info.error();
      newPullError(file.Name, base::Wrap("checking file to be replaced", info.error()));
      return;
    }
    create = true;
  }

  if (!create) {
    // The directory exists: only its permissions may differ.
    if (!noPerms) {
      // The set-ID and sticky bits are local settings that survive the update: a directory with
      // 02755 on disk and 0750 in the record ends up with 02750.
      fs::FileMode keep = (*info)->Mode() & kRetainBits;
      if (auto r = mtimefs()->Chmod(file.Name, platformBits(mode | keep)); !r) {
        newPullError(file.Name, r.error());
        return;
      }
    }
    dbChan.Send(dbUpdateJob{file, dbJobDir});
    return;
  }

  auto r = inWritableDir(
      [&](const std::string& path) -> base::Status {
        // The mode given to Mkdir is cut by the umask, so an explicit Chmod has to follow. The
        // Lstat in between picks up bits the new directory inherited, such as set-group-ID from
        // its parent, which the Chmod would otherwise clear.
        if (auto e = mtimefs()->Mkdir(path, mode); !e) return e;
        if (noPerms) return base::Ok();
        if (auto e = maybeCopyOwner(path); !e) return e;
        auto st = mtimefs()->Lstat(path);
        if (!st) return base::Fail(st.error());
        fs::FileMode keep = (*st)->Mode() & kRetainBits;
        return mtimefs()->Chmod(path, platformBits(mode | keep));
      },
      *mtimefs(), file.Name, pcfg_.IgnorePerms);
  if (!r) {
    finishErr = r.error();
    newPullError(file.Name, base::Wrap("creating directory", r.error()));
    return;
  }
  // Sent only after the disk has changed, as in the other handlers. A record stored earlier would
  // claim an item that a failure had kept from being created.
  dbChan.Send(dbUpdateJob{file, dbJobDir});
}

void sendReceiveFolder::handleSymlink(protocol::FileInfo file, db::Snapshot& snap, dbUpdateQueue& dbChan,
                                      scanPaths& scanChan) {
  itemStarted(file.Name, "symlink", "update");
  std::optional<base::Error> finishErr;
  struct finish {
    sendReceiveFolder* f;
    const std::string& name;
    std::optional<base::Error>& err;
    ~finish() { f->itemFinished(name, "symlink", "update", err); }
  } fin{this, file.Name, finishErr};

  // Without a target there is nothing to create. The check comes before the old item is removed,
  // so a broken entry costs nothing on disk.
  if (file.SymlinkTarget.empty()) {
    newPullError(file.Name, base::Error("incompatible symlink entry; rescan with newer Talvorine on source"));
    return;
  }

  // Clears the name for the new link; a name that is already free is fine. Even an existing
  // symlink is removed and made again, since its target can't be changed in place.
  auto check = [&]() -> base::Status {
    auto info = mtimefs()->Lstat(file.Name);
    if (!info) {
      if (fs::IsNotExist(info.error())) return base::Ok();
      return base::Fail(info.error());
    }
    auto [cur, hasCur] = snap.Get(protocol::LocalViewDeviceID(), file.Name);
    if (auto r = scanIfItemChanged(file.Name, *info, cur, hasCur, scanChan); !r) return r;
    // Only a regular file can become a conflict copy here. Directories and links go to
    // deleteItemOnDisk, which refuses a directory that still holds local content.
    if (!protocol::IsDirectory(cur) && !protocol::IsSymlink(cur) && inConflict(cur.Version, file.Version)) {
      return inWritableDir(
          [&](const std::string& name) {
            return moveForConflict(name, protocol::ShortIDString(file.ModifiedBy), scanChan);
          },
          *mtimefs(), cur.Name, pcfg_.IgnorePerms);
    }
    return deleteItemOnDisk(cur, snap, scanChan);
  };
  if (auto r = check(); !r) {
    base::Error e("handling symlink: " + r.error().Text(), r.error());
    finishErr = e;
    newPullError(file.Name, e);
    return;
  }

  auto r = inWritableDir(
      [&](const std::string& path) -> base::Status {
        if (auto e = mtimefs()->CreateSymlink(file.SymlinkTarget, path); !e) return e;
        return maybeCopyOwner(path);
      },
      *mtimefs(), file.Name, pcfg_.IgnorePerms);
  if (!r) {
    finishErr = r.error();
    newPullError(file.Name, base::Wrap("symlink create", r.error()));
    return;
  }
  dbChan.Send(dbUpdateJob{file, dbJobSymlink});
}

void sendReceiveFolder::deleteDir(protocol::FileInfo file, db::Snapshot& snap, dbUpdateQueue& dbChan,
                                  scanPaths& scanChan) {
  itemStarted(file.Name, "dir", "delete");
  std::optional<base::Error> err;
  // Reads err at the time of the call, so err has to be set first. Every return below must go
  // through it to send the finished event.
  auto done = [&] {
    if (err) {
      base::Error wrapped = base::Wrap("delete dir", *err);
      newPullError(file.Name, wrapped);
    }
    itemFinished(file.Name, "dir", "delete", err);
  };

  auto [cur, hasCur] = snap.Get(protocol::LocalViewDeviceID(), file.Name);
  if (auto r = checkToBeDeleted(file, cur, hasCur, scanChan); !r) {
    // Nothing is on disk, which is the wanted state. The deletion is recorded all the same, or the
    // item would stay needed in each later pass.
    if (fs::IsNotExist(r.error()) || fs::IsErrCaseConflict(r.error())) {
      dbChan.Send(dbUpdateJob{file, dbJobDirDelete});
    } else {
      err = r.error();
    }
    done();
    return;
  }
  if (auto r = deleteDirOnDisk(file.Name, snap, scanChan); !r) {
    err = r.error();
    done();
    return;
  }
  dbChan.Send(dbUpdateJob{file, dbJobDirDelete});
  done();
}

// Looks up the local record first; processNeeded already holds it and calls deleteFileWithCurrent
// directly. Both names are also used for deleting symlinks.
void sendReceiveFolder::deleteFile(protocol::FileInfo file, db::Snapshot& snap, dbUpdateQueue& dbChan,
                                   scanPaths& scanChan) {
  auto [cur, hasCur] = snap.Get(protocol::LocalViewDeviceID(), file.Name);
  deleteFileWithCurrent(std::move(file), std::move(cur), hasCur, dbChan, scanChan);
}

void sendReceiveFolder::deleteFileWithCurrent(protocol::FileInfo file, protocol::FileInfo cur, bool hasCur,
                                              dbUpdateQueue& dbChan, scanPaths& scanChan) {
  Log().Debugln(String(), "Deleting file", file.Name);
  itemStarted(file.Name, "file", "delete");
  std::optional<base::Error> err;
  auto done = [&] {
    if (err) newPullError(file.Name, base::Wrap("delete file", *err));
    itemFinished(file.Name, "file", "delete", err);
  };

  if (auto r = checkToBeDeleted(file, cur, hasCur, scanChan); !r) {
    if (fs::IsNotExist(r.error()) || fs::IsErrCaseConflict(r.error())) {
      dbChan.Send(dbUpdateJob{file, dbJobFileDelete});
    } else {
      err = r.error();
    }
    done();
    return;
  }
  // The deletion is for a file or link, but the matching local item is a directory. It is refused
  // here because removing a directory needs the checks on its children.
  if (protocol::IsDirectory(cur)) {
    err = base::Error("encountered directory when trying to remove file/symlink");
    done();
    return;
  }
  // With a local {A:3} and a deletion {A:2, B:1}, the merge gives {A:3, B:1}. That is newer than
  // the deletion, so storing cur under it keeps the file and makes the local state win. Nothing on
  // disk changes.
  if (inConflict(cur.Version, file.Version)) {
    // The local change wins over the deletion: it is announced again.
    protocol::Merge(cur.Version, file.Version);
    dbChan.Send(dbUpdateJob{cur, dbJobFile});
    done();
    return;
  }

  auto r = inWritableDir(
      [&](const std::string& name) -> base::Status {
        // Content goes to the versioner where there is one. A symlink has no content of its own to
        // archive and is just removed.
        if (versioner() && !protocol::IsSymlink(cur)) return versioner()->Archive(name);
        return mtimefs()->Remove(name);
      },
      *mtimefs(), cur.Name, pcfg_.IgnorePerms);
  if (r || fs::IsNotExist(r.error())) {
    dbChan.Send(dbUpdateJob{file, dbJobFileDelete});
    done();
    return;
  }
  // The removal failed, but the item may be gone anyway. If Lstat confirms that, the deletion is
  // recorded. A permission error proves nothing, so in that case the removal error stands.
  auto st = mtimefs()->Lstat(file.Name);
  if (!st && !isPermissionError(st.error())) {
    dbChan.Send(dbUpdateJob{file, dbJobFileDelete});
    done();
    return;
  }
  err = r.error();
  done();
}

// Removes without comparing the item with the disk. Callers must have done that through
// scanIfItemChanged, or an unscanned local change would be lost.
base::Status sendReceiveFolder::deleteItemOnDisk(const protocol::FileInfo& item, db::Snapshot& snap,
                                                 scanPaths& scanChan) {
  base::Status r = base::Ok();
  if (protocol::IsDirectory(item)) {
    r = deleteDirOnDisk(item.Name, snap, scanChan);
  } else {
    r = inWritableDir(
        [&](const std::string& name) -> base::Status {
          if (versioner() && !protocol::IsSymlink(item)) return versioner()->Archive(name);
          return mtimefs()->Remove(name);
        },
        *mtimefs(), item.Name, pcfg_.IgnorePerms);
  }
  if (!r) return base::Fail(base::Wrap("removing item to be replaced", r.error()));
  return base::Ok();
}

// The children are judged first and any objection ends the attempt. The final Remove works on an
// empty directory only, so something that appeared since the walk still prevents the deletion.
base::Status sendReceiveFolder::deleteDirOnDisk(const std::string& dir, db::Snapshot& snap, scanPaths& scanChan) {
  if (auto r = osutil::TraversesSymlink(*mtimefs(), parentOfItem(dir)); !r) return r;
  if (auto r = deleteDirOnDiskHandleChildren(dir, snap, scanChan); !r) return r;
  auto r = inWritableDir([&](const std::string& name) { return mtimefs()->Remove(name); }, *mtimefs(), dir,
                         pcfg_.IgnorePerms);
  if (r || fs::IsNotExist(r.error())) return base::Ok();
  // As with files, a directory that is no longer there counts as deleted, unless a permission
  // error hides whether it exists.
  auto st = mtimefs()->Lstat(dir);
  if (!st && !isPermissionError(st.error())) return base::Ok();
  return r;
}

// Removes only temporary files and matches marked as deletable; each other child merely sets a
// flag, and the verdict is given after the whole walk. The snapshot dates from the start of the
// pass, but children deleted earlier in the pass are gone from the disk, so the walk does not meet
// them.
base::Status sendReceiveFolder::deleteDirOnDiskHandleChildren(const std::string& dir, db::Snapshot& snap,
                                                              scanPaths& scanChan) {
  std::vector<std::string> dirsToDelete;
  bool hasIgnored = false, hasKnown = false, hasToBeScanned = false, hasReceiveOnlyChanged = false;
  std::optional<base::Error> delErr;
  auto keep = [&](const base::Status& r) {
    if (!r && !delErr) delErr = r.error();
  };
  auto walked = mtimefs()->Walk(dir, [&](const std::string& path, const fs::FileInfoPtr& info,
                                         const base::Error* err) -> base::Status {
    if (err != nullptr) return base::Fail(*err);
    if (path == dir) return base::Ok();
    auto m = ignores()->Match(path);
    if (m.IsDeletable()) {
      if (info->IsDir()) {
        // Set aside because the walk may still have to enter it; removing it now would take away
        // the ground under the walk.
        dirsToDelete.push_back(path);
      } else {
        keep(mtimefs()->Remove(path));
      }
      return base::Ok();
    }
    // Leftovers of earlier pulls have no database record. Without this case they would be taken
    // for new local files and block the deletion.
    if (fs::IsTemporary(path)) {
      keep(mtimefs()->Remove(path));
      return base::Ok();
    }
    if (m.IsIgnored()) {
      hasIgnored = true;
      return base::Ok();
    }
    auto [cf, ok] = snap.Get(protocol::LocalViewDeviceID(), path);
    if (!ok || cf.Deleted) {
      // Something the database does not know appeared.
      scanChan.Send(path);
      hasToBeScanned = true;
      return base::Ok();
    }
    if (pcfg_.Type == config::FolderTypeReceiveOnly && protocol::IsReceiveOnlyChanged(cf)) {
      hasReceiveOnlyChanged = true;
      return base::Ok();
    }
    auto disk = scanner::CreateFileInfo(*info, cf.Name, *mtimefs());
    // A child that can't be read counts as changed too, so doubt leads to a scan and not to a
    // deletion.
    if (!disk || !protocol::IsEquivalentOptional(*disk, cf, modTimeWindow(), pcfg_.IgnorePerms, true, kInvalidFlags)) {
      scanChan.Send(path);
      hasToBeScanned = true;
      return base::Ok();
    }
    // An unchanged item that both disk and database still have. It was not deleted before its
    // directory, so it must not vanish along with it.
    hasKnown = true;
    return base::Ok();
  });
  if (!walked) return walked;

  // Reverse order takes inner directories before outer ones: with "a" and "a/b" listed, "a/b" goes
  // first.
  for (auto it = dirsToDelete.rbegin(); it != dirsToDelete.rend(); ++it) keep(mtimefs()->RemoveAll(*it));

  const std::string prefix = "directory has been deleted on a remote device but ";
  // The first matching reason wins. A directory with both changed and ignored children reports the
  // pending scan, which may clear up the matter by the next pass.
  if (hasToBeScanned) return base::Fail(prefix + "contains changed files, scheduling scan");
  if (hasIgnored) return base::Fail(prefix + "contains ignored files (see ignore documentation for (?d) prefix)");
  if (hasReceiveOnlyChanged) {
    scanChan.Send(dir);
    return base::Ok();
  }
  if (hasKnown) {
    return base::Fail(prefix + "is not empty; the contents are probably ignored on that remote device, but not locally");
  }
  if (delErr) return base::Fail(*delErr);
  return base::Ok();
}

// Makes room at name while keeping its content where allowed. A name that already is a conflict
// copy, or a limit of zero, means plain removal. A positive limit renames and then drops the
// surplus, and a negative one renames and keeps every copy.
base::Status sendReceiveFolder::moveForConflict(const std::string& name, const std::string& shortID,
                                                scanPaths& scanChan) {
  auto removeIt = [&]() -> base::Status {
    auto r = mtimefs()->Remove(name);
    if (!r && !fs::IsNotExist(r.error())) return base::Fail(base::Wrap("removing item to be replaced", r.error()));
    return base::Ok();
  };
  if (isConflict(name)) {
    Log().Infoln("Conflict for", name, "which is already a conflict copy; not copying again.");
    return removeIt();
  }
  if (pcfg_.MaxConflicts == 0) return removeIt();

  std::string newName = conflictName(name, shortID, now());
  auto r = mtimefs()->Rename(name, newName);
  // If the source is already gone there is nothing to preserve and the name is free, which is all
  // the caller needs.
  if (!r && fs::IsNotExist(r.error())) r = base::Ok();
  if (pcfg_.MaxConflicts > 0) {
    auto matches = existingConflicts(name, *mtimefs());
    if (int64_t(matches.size()) > pcfg_.MaxConflicts) {
      // Descending order puts the latest stamps first. With a limit of 3 and 5 matches, the
      // entries at 3 and 4 are removed. The copy just made is among the matches because the rename
      // came before the glob, so it counts towards the limit.
      std::sort(matches.begin(), matches.end(), std::greater<>());
      for (size_t i = size_t(pcfg_.MaxConflicts); i < matches.size(); i++) {
        if (auto g = mtimefs()->Remove(matches[i]); !g) Log().Debugln("removing extra conflict", g.error().Text());
      }
    }
  }
  // The copy is a new local file without a record; the scan is what makes it known to the
  // database.
  if (r) scanChan.Send(newName);
  return r;
}

// Used when the local blocks already equal the wanted ones, so only mode and time are set,
// directly on the final file. No temporary file or block transfer is involved.
void sendReceiveFolder::shortcutFile(protocol::FileInfo file, const protocol::FileInfo& cur, dbUpdateQueue& dbChan) {
  (void)cur;
  Log().Debugln(String(), "taking shortcut on", file.Name);
  itemStarted(file.Name, "file", "metadata");
  struct finish {
    sendReceiveFolder* f;
    const std::string& name;
    ~finish() { f->itemFinished(name, "file", "metadata", std::nullopt); }
  } fin{this, file.Name};

  if (!pcfg_.IgnorePerms && !file.NoPermissions) {
    if (auto r = mtimefs()->Chmod(file.Name, file.Permissions & 0777); !r) {
      newPullError(file.Name, r.error());
      return;
    }
  }
  auto t = protocol::ModTime(file);
  (void)mtimefs()->Chtimes(file.Name, t, t);  // a time that can not be set is found by the next scan
  dbChan.Send(dbUpdateJob{file, dbJobMetadata});
}

// Spares a transfer when a wanted file has the same blocks as one about to be deleted. cur is the
// local record of the old name, source its deletion and target the new file. Success covers both
// items. After a failure the caller still holds the deletion and can try another candidate or
// fetch the blocks.
base::Status sendReceiveFolder::renameFile(protocol::FileInfo cur, protocol::FileInfo source,
                                           protocol::FileInfo target, db::Snapshot& snap, dbUpdateQueue& dbChan,
                                           scanPaths& scanChan) {
  itemStarted(source.Name, "file", "delete");
  itemStarted(target.Name, "file", "update");
  Log().Debugln(String(), "taking rename shortcut", source.Name, "->", target.Name);
  auto r = [&]() -> base::Status {
    // Unlike in the delete handlers, a missing source is a failure here, since there would be
    // nothing to rename.
    if (auto e = checkToBeDeleted(source, cur, true, scanChan); !e) return e;

    auto [tcur, hasTcur] = snap.Get(protocol::LocalViewDeviceID(), target.Name);
    auto st = mtimefs()->Lstat(target.Name);
    if (!st) {
      const base::Error& e = st.error();
      // On a file system that ignores case, renaming "Foo" to "foo" finds the source itself under
      // the target name. That is allowed; a clash with any other file is not.
      bool caseOnly = false;
      if (fs::IsErrCaseConflict(e)) {
        if (auto cc = e.As<fs::CaseConflict>(); cc && cc->Real == source.Name) caseOnly = true;
      }
      if (!fs::IsNotExist(e) && !caseOnly) return base::Fail(e);
      // The record says the target exists while the disk lacks it, so an unscanned local deletion
      // must be recorded first.
      if (hasTcur && !tcur.Deleted) {
        scanChan.Send(target.Name);
        return base::Fail(errNotRescanned());
      }
    } else if (hasTcur) {
      auto disk = scanner::CreateFileInfo(**st, target.Name, *mtimefs());
      if (!disk) return base::Fail(disk.error());
      if (!protocol::IsEquivalentOptional(*disk, tcur, modTimeWindow(), pcfg_.IgnorePerms, true, kInvalidFlags)) {
        scanChan.Send(target.Name);
        return base::Fail(errNotRescanned());
      }
    } else {
      // The target exists on disk but is unknown to the database: a new local file that must not
      // be overwritten.
      scanChan.Send(target.Name);
      return base::Fail(errNotRescanned());
    }

    std::string tempName = pullTempName(target.Name);
    // With a versioner the old file has to end up in the archive, so the new one needs a copy of
    // its own and the space for it. The copy comes first because archiving takes the source away.
    // Without a versioner the source itself becomes the temporary file.
    if (versioner()) {
      if (auto e = pcfg_.CheckAvailableSpace(uint64_t(std::max<int64_t>(source.Size, 0))); !e) return e;
      if (auto e = osutil::Copy(pcfg_.CopyRangeMethod, mtimefs(), mtimefs(), source.Name, tempName); !e) return e;
      if (auto e = inWritableDir([&](const std::string& n) { return versioner()->Archive(n); }, *mtimefs(),
                                 source.Name, pcfg_.IgnorePerms);
          !e) {
        return e;
      }
    } else {
      if (auto e = osutil::RenameOrCopy(pcfg_.CopyRangeMethod, mtimefs(), mtimefs(), source.Name, tempName); !e) {
        return e;
      }
    }
    // Counts blocks in units of the default size, so files with different block sizes add up: a
    // block eight times the default counts as 8. The lower bound keeps a smaller block from
    // counting as 0.
    const int64_t units = std::max<int64_t>(protocol::BlockSize(target) / protocol::kDefaultBlockSize, 1);
    AddBlockStat("total", int64_t(target.Blocks.size()) * units);
    AddBlockStat("renamed", int64_t(target.Blocks.size()) * units);
    if (auto e = performFinish(target, tcur, true, tempName, snap, dbChan, scanChan); !e) return e;
    // The old name is recorded as deleted only after performFinish has put the new one in place.
    dbChan.Send(dbUpdateJob{source, dbJobFileDelete});
    return base::Ok();
  }();
  std::optional<base::Error> err;
  if (!r) err = r.error();
  itemFinished(source.Name, "file", "delete", err);
  itemFinished(target.Name, "file", "update", err);
  return r;
}

// Moves a complete temporary file to its final name. Mode and owner are set beforehand, so the
// file never appears there with the wrong ones, and a failure up to that point leaves the old file
// untouched. The old item is cleared away only just before the move, and the job is sent last.
base::Status sendReceiveFolder::performFinish(const protocol::FileInfo& file, const protocol::FileInfo& curFile,
                                              bool hasCurFile, const std::string& tempName, db::Snapshot& snap,
                                              dbUpdateQueue& dbChan, scanPaths& scanChan) {
  if (!pcfg_.IgnorePerms && !file.NoPermissions) {
    if (auto r = mtimefs()->Chmod(tempName, file.Permissions & 0777); !r) return r;
  }
  if (auto r = maybeCopyOwner(tempName); !r) return r;

  // Looked at again although the item was judged earlier: fetching blocks can take long, and the
  // file may have been edited meanwhile.
  auto st = mtimefs()->Lstat(file.Name);
  if (st) {
    // Something is at the final name: it must be what this device had.
    if (auto r = scanIfItemChanged(file.Name, *st, curFile, hasCurFile, scanChan); !r) return r;
    base::Status r = base::Ok();
    if (!protocol::IsDirectory(curFile) && !protocol::IsSymlink(curFile) && inConflict(curFile.Version, file.Version)) {
      r = inWritableDir(
          [&](const std::string& name) {
            return moveForConflict(name, protocol::ShortIDString(file.ModifiedBy), scanChan);
          },
          *mtimefs(), curFile.Name, pcfg_.IgnorePerms);
    } else {
      // A scan that found nothing changed means the local record is what
      // is on disk.
      protocol::FileInfo onDisk = curFile;
      onDisk.Name = file.Name;
      r = deleteItemOnDisk(onDisk, snap, scanChan);
    }
    if (!r) return r;
  } else if (!fs::IsNotExist(st.error())) {
    // The state of the final name is unknown, or another file differs from it only in case. Going
    // on could overwrite something that was never compared.
    return base::Fail(st.error());
  }

  // The temporary file stays for the next attempt when this fails.
  if (auto r = osutil::RenameOrCopy(pcfg_.CopyRangeMethod, mtimefs(), mtimefs(), tempName, file.Name); !r) return r;
  // Set after the move, so that the time is also right when the file had to be copied instead of
  // renamed.
  auto t = protocol::ModTime(file);
  (void)mtimefs()->Chtimes(file.Name, t, t);  // a time that can not be set is found by the next scan
  dbChan.Send(dbUpdateJob{file, dbJobFile});
  return base::Ok();
}

// ---- the block pipeline ----

base::Status sendReceiveFolder::withLimiter(const std::function<base::Status()>& fn) {
  // All copier and puller tasks share this limit on writes. When a stop ends the wait, fn has not
  // run and no permit is held, so there is nothing to give back.
  if (auto r = writeLimiter_->takeWithContext(ctx(), 1); !r) return r;
  auto res = fn();
  writeLimiter_->give(1);
  return res;
}

base::Status sendReceiveFolder::limitedWriteAt(lockedWriterAt& w, std::string_view data, int64_t offset) {
  return withLimiter([&]() -> base::Status {
    auto n = w.WriteAt(data, offset);
    if (!n) return base::Fail(n.error());
    // A partial write counts as a failure; otherwise the block would be marked done with its tail
    // missing.
    if (*n != data.size()) return base::Fail(base::ErrShortWrite());
    return base::Ok();
  });
}

// Works out which blocks are still missing from the temporary file and hands the file to the
// copiers. The count of blocks shared with the old version does not shorten that list; it only
// lets the copier judge how much has changed.
void sendReceiveFolder::handleFile(protocol::FileInfo file, db::Snapshot& snap,
                                   base::Queue<copyBlocksState>& copyChan) {
  auto [curFile, hasCurFile] = snap.Get(protocol::LocalViewDeviceID(), file.Name);
  auto have = blockDiff(curFile.Blocks, file.Blocks).first;

  std::string tempName = pullTempName(file.Name);
  int64_t off = 0;
  // Offsets are rebuilt from the sizes: 100, 100 and 40 give 0, 100 and 200. Later writes and the
  // check for shifted blocks depend on them.
  for (auto& b : file.Blocks) {
    b.Offset = off;
    off += b.Size;
  }

  std::vector<protocol::BlockInfo> blocks;
  std::vector<int> reused;
  const int64_t bs = protocol::BlockSize(file);
  auto tempBlocks = scanner::HashFile(ctx(), *mtimefs(), tempName, bs, nullptr, false);
  // A temporary file exists under a different spelling of the name. Renaming it to the expected
  // one allows its blocks to be used; if that fails, the error leads to a fresh start.
  if (!tempBlocks && fs::IsErrCaseConflict(tempBlocks.error())) {
    if (auto cc = tempBlocks.error().As<fs::CaseConflict>()) {
      if (mtimefs()->Rename(cc->Real, tempName)) {
        tempBlocks = scanner::HashFile(ctx(), *mtimefs(), tempName, bs, nullptr, false);
      }
    }
  }
  if (!tempBlocks) {
    blocks = file.Blocks;
    if (!fs::IsNotExist(tempBlocks.error())) {
      // A temporary file that can not be used would make every fresh one
      // fail to be created.
      (void)inWritableDir([&](const std::string& n) { return mtimefs()->Remove(n); }, *mtimefs(), tempName,
                          pcfg_.IgnorePerms);
    }
  } else {
    std::set<std::string> existing;
    // blockDiff returns entries of file.Blocks, so both sides of the lookup are built from the
    // same records. If the first two of five blocks are already there, reused becomes 0, 1 and
    // blocks holds the other three.
    for (const auto& b : blockDiff(*tempBlocks, file.Blocks).first) existing.insert(protocol::String(b));
    for (size_t i = 0; i < file.Blocks.size(); i++) {
      if (existing.contains(protocol::String(file.Blocks[i]))) {
        reused.push_back(int(i));
      } else {
        blocks.push_back(file.Blocks[i]);
      }
    }
    if (reused.empty()) {
      // Nothing to keep: a fresh file is created exclusively.
      if (auto r = inWritableDir([&](const std::string& n) { return mtimefs()->Remove(n); }, *mtimefs(), tempName,
                                 pcfg_.IgnorePerms);
          !r) {
        Log().Debugln(String(), "removing unusable temporary file", tempName, r.error().Text());
      }
    }
  }
  // Only the order in which blocks are processed changes. Each block carries its own offset, so
  // any order writes the same file.
  blocks = blockPullReorderer_->Reorder(std::move(blocks));

  itemStarted(file.Name, "file", "update");
  const bool ignorePerms = pcfg_.IgnorePerms || file.NoPermissions;
  auto state = std::make_shared<sharedPullerState>(file, mtimefs(), pcfg_.ID, tempName, blocks, reused, ignorePerms,
                                                   hasCurFile, curFile, !pcfg_.DisableSparseFiles,
                                                   !pcfg_.DisableFsync);
  Log().Debugf("{} need file {}; copy {}, reused {}", String(), file.Name, blocks.size(), reused.size());
  copyChan.Send(copyBlocksState{std::move(state), std::move(blocks), int(have.size())});
}

// Fills each block from the cheapest source that works: an unwritten gap for zeros, the old
// version of the file, then any file the block finder knows. What remains is passed to the puller.
// Each file is sent to out once when its turn here ends, failed or not, because the finisher must
// see it to close it.
void sendReceiveFolder::copierRoutine(base::Queue<copyBlocksState>& in, base::Queue<pullBlockState>& pullChan,
                                      base::Queue<sharedPullerStatePtr>& out) {
  std::string buf;
  // This folder first, then every other one.
  std::vector<std::string> folders{pcfg_.ID};
  std::map<std::string, fs::FilesystemPtr> filesystems{{pcfg_.ID, mtimefs()}};
  for (const auto& [id, fc] : model()->cfg()->Folders()) {
    if (id == pcfg_.ID) continue;
    folders.push_back(id);
    filesystems[id] = fc.Filesystem();
  }
  const bool encrypted = pcfg_.Type == config::FolderTypeReceiveEncrypted;
  db::BlockFinder* finder = model()->blockFinder();

  while (auto st = in.Receive()) {
    const sharedPullerStatePtr& state = st->state;
    const protocol::FileInfo& file = state->file();
    // Checked for the full size before the temporary file is opened, so a file that can't fit is
    // turned away without starting.
    if (auto r = pcfg_.CheckAvailableSpace(uint64_t(std::max<int64_t>(file.Size, 0))); !r) {
      state->fail(r.error());
      out.Send(state);
      continue;
    }
    auto w = state->tempFile();
    if (!w) {
      out.Send(state);
      continue;
    }
    // The finisher deregisters under the same condition on the folder type; the two must stay in
    // step.
    if (!encrypted) {
      if (auto* pe = model()->progressEmitter()) pe->Register(state);
    }
    const int64_t reusedCount = state->Counts().reused;
    const int64_t bs = protocol::BlockSize(file);

    // Blocks of the old version, also at shifted offsets, when enough of
    // the file changed.
    std::unique_ptr<fileReadSeeker> oldFile;
    std::unique_ptr<weakhash::Finder> weakFinder;
    if (encrypted) {
      Log().Debugln("not weak hashing due to folder type", file.Name);
    } else {
      const int64_t nblocks = int64_t(file.Blocks.size());
      // The share of blocks that differ from the old version: 10 blocks with 7 in place give 30,
      // which passes a threshold of 25 but not one of 50. A file without blocks counts as 0, which
      // avoids dividing by zero.
      const int64_t changedPct = nblocks == 0 ? 0 : (nblocks - st->have) * 100 / nblocks;
      std::vector<uint32_t> hashes;
      for (const auto& b : st->blocks) {
        // A weak hash of zero is taken as not recorded, and searching for it would be pointless.
        if (b.WeakHash != 0) hashes.push_back(b.WeakHash);
      }
      if (changedPct < pcfg_.WeakHashThresholdPct) {
        Log().Debugf("not weak hashing {}. not enough changed {} < {}", file.Name, changedPct,
                     pcfg_.WeakHashThresholdPct);
      } else if (hashes.empty()) {
        Log().Debugf("not weak hashing {}. file did not contain any weak hashes", file.Name);
      } else if (auto fd = mtimefs()->Open(file.Name); !fd) {
        Log().Debugln("weak hasher", fd.error().Text());
      } else {
        oldFile = std::make_unique<fileReadSeeker>(std::move(*fd));
        auto f = weakhash::NewFinder(ctx(), oldFile.get(), size_t(bs), hashes);
        if (f) {
          weakFinder = std::move(*f);
        } else {
          Log().Debugln("weak hasher", f.error().Text());
        }
      }
    }

    for (const auto& block : st->blocks) {
      if (ctxDone()) {
        state->fail(base::Wrap("folder stopped", ctx()->Err().value_or(base::ErrCanceled())));
        break;
      }
      // Holds only for a fresh temporary file. One with reused blocks may contain old data at this
      // place, so there the zeros must really be written.
      if (!pcfg_.DisableSparseFiles && reusedCount == 0 && protocol::IsEmpty(block)) {
        // The sparse temporary file already reads as zeros there.
        state->copiedFromOrigin();
        state->copyDone(block);
        continue;
      }
      buf.resize(size_t(std::max<int32_t>(block.Size, 0)));

      bool found = false;
      if (weakFinder) {
        // A weak hash only suggests a place; the full hash decides. In this callback true means go
        // on to the next offset and false ends the search, the reverse of the block finder's
        // callback below. A failed write also ends it, and the check for failure after both
        // searches stops the file.
        auto it = weakFinder->Iterate(block.WeakHash, std::span<char>(buf.data(), buf.size()), [&](int64_t offset) {
          if (!verifyBuffer(buf, block)) return true;
          if (auto r = limitedWriteAt(**w, buf, block.Offset); !r) {
            state->fail(base::Wrap("dst write", r.error()));
          }
          if (offset == block.Offset) {
            state->copiedFromOrigin();
          } else {
            state->copiedFromOriginShifted();
          }
          return false;
        });
        if (!it) {
          Log().Debugln("weak hasher iter", it.error().Text());
        } else {
          found = *it;
        }
      }
      if (!found && finder != nullptr) {
        // The callback returns false to try the next place and true once the block has been dealt
        // with. The index is turned into an offset using this file's block size, so a source cut
        // into other sizes yields the wrong bytes; outside receive-encrypted folders verifyBuffer
        // rejects those.
        found = finder->Iterate(folders, block.Hash, [&](std::string_view folder, std::string_view name,
                                                         int32_t index) -> bool {
          auto fit = filesystems.find(std::string(folder));
          if (fit == filesystems.end()) return false;
          auto fd = fit->second->Open(std::string(name));
          if (!fd) return false;
          auto n = (*fd)->ReadAt(std::span<char>(buf.data(), buf.size()), int64_t(index) * bs);
          if (!n || *n != buf.size()) {
            (void)(*fd)->Close();  // read-only
            return false;
          }
          if (!encrypted) {
            if (auto v = verifyBuffer(buf, block); !v) {
              Log().Debugln("Finder failed to verify buffer", v.error().Text());
              (void)(*fd)->Close();  // read-only
              return false;
            }
          }
          base::Status r = base::Ok();
          // The range is copied by the file system even though buf was read, since that read
          // served to check the source. The standard method writes buf itself.
          if (pcfg_.CopyRangeMethod != fs::CopyRangeMethodStandard) {
            // The file system copies the range; the writer is held alone so
            // that no block write runs beside it.
            r = withLimiter([&]() -> base::Status {
              std::lock_guard l((*w)->mut());
              (*w)->Written();
              return fs::CopyRange(pcfg_.CopyRangeMethod, **fd, *(*w)->fd(), int64_t(index) * bs, block.Offset,
                                   block.Size);
            });
          } else {
            r = limitedWriteAt(**w, buf, block.Offset);
          }
          if (!r) state->fail(base::Wrap("dst write", r.error()));
          if (folder == pcfg_.ID && name == file.Name) state->copiedFromOrigin();
          (void)(*fd)->Close();  // read-only
          return true;
        });
      }
      // A failed file needs no further blocks. Leaving the loop still reaches the send below, so
      // the finisher learns of it.
      if (state->failed()) break;
      if (found) {
        state->copyDone(block);
      } else {
        // Counted before the block is handed over, so that the file can't look complete while the
        // block is still on its way to a puller.
        state->pullStarted();
        pullChan.Send(pullBlockState{state, block});
      }
    }
    // For a file whose last block was copied here; pullBlock makes the same call for one whose
    // last block was fetched.
    state->syncIfComplete();
    out.Send(state);
  }
}

void sendReceiveFolder::pullerRoutine(db::Snapshot& snap, base::Queue<pullBlockState>& in,
                                      base::Queue<sharedPullerStatePtr>& out) {
  // Limits the bytes requested at one time and not the number of requests: 32768 KiB is 33554432
  // bytes, or 256 blocks of 131072 bytes.
  auto requestLimiter = newByteSemaphore(std::max<int64_t>(pcfg_.PullerMaxPendingKiB * 1024, 0));
  // Blocks are requested by reused tasks, a new one started only when every
  // running one is busy: as many requests are in flight as the limiter lets
  // in, without a thread made and joined per block.
  struct pending {
    pullBlockState st;
    int64_t bytes;
  };
  base::Queue<pending> work(std::numeric_limits<size_t>::max());  // bounded by the limiter
  std::mutex mu;
  size_t idle = 0, queued = 0;  // guarded by mu
  base::TaskGroup tasks;
  auto requester = [&] {
    for (;;) {
      {
        std::lock_guard l(mu);
        ++idle;
      }
      // Waits without holding the lock, or no other task could update the counters. An empty
      // result means the queue is closed and drained, which ends this task.
      std::optional<pending> job = work.Receive();
      {
        std::lock_guard l(mu);
        --idle;
        if (job) --queued;
      }
      if (!job) return;
      pullBlock(job->st, snap, out);
      // Returned by the task that did the request, once the block is written or has failed. Until
      // then the bytes keep counting as pending.
      requestLimiter->give(job->bytes);
    }
  };
  while (auto st = in.Receive()) {
    // Spares the request for a file that has already failed, but still passes the state on so that
    // the finisher can close it.
    if (st->state->failed()) {
      out.Send(st->state);
      continue;
    }
    setState(FolderSyncing);
    const int64_t bytes = st->block.Size;
    if (auto r = requestLimiter->takeWithContext(ctx(), bytes); !r) {
      st->state->fail(r.error());
      out.Send(st->state);
      continue;
    }
    {
      std::lock_guard l(mu);
      // The first block raises queued to 1 with no idle task, so one is started. With two idle
      // tasks and two waiting jobs, a third job makes 3 > 2 and starts another. Counting the job
      // before sending it keeps it from being left behind busy tasks.
      if (++queued > idle) tasks.Go(requester);
    }
    (void)work.Send(pending{std::move(*st), bytes});  // closed only below
  }
  // Closing lets the tasks finish what is queued and then end. They refer to local variables here,
  // so they must be joined before the function returns.
  work.Close();
  tasks.Wait();
}

// Asks one device after another until one delivers valid data. A device is taken off the list
// before it is asked, so the loop ends after one try each. Every way out sends the state to out
// exactly once.
void sendReceiveFolder::pullBlock(const pullBlockState& st, db::Snapshot& snap,
                                  base::Queue<sharedPullerStatePtr>& out) {
  const sharedPullerStatePtr& state = st.state;
  const protocol::FileInfo& file = state->file();
  auto w = state->tempFile();
  if (!w) {
    out.Send(state);
    return;
  }
  // The gap in a fresh temporary file already reads as zeros, so no device is asked for it.
  if (!pcfg_.DisableSparseFiles && state->Counts().reused == 0 && protocol::IsEmpty(st.block)) {
    state->pullDone(st.block);
    out.Send(state);
    return;
  }
  const bool encrypted = pcfg_.Type == config::FolderTypeReceiveEncrypted;
  std::vector<Availability> candidates = model()->availabilityInSnapshot(pcfg_, snap, file, st.block);
  std::optional<base::Error> lastErr;
  for (;;) {
    if (ctxDone()) {
      state->fail(base::Wrap("folder stopped", ctx()->Err().value_or(base::ErrCanceled())));
      break;
    }
    auto [selected, found] = activity().leastBusy(candidates);
    if (!found) {
      base::Error cause = lastErr.value_or(
          base::Error("peers who had this file went away, or the file has changed while syncing. will retry later"));
      state->fail(base::Wrap("pull", cause));
      break;
    }
    // Overwrites the chosen entry with the last one and shortens the list; the order does not
    // matter because leastBusy chooses anew each time.
    auto it = std::find(candidates.begin(), candidates.end(), selected);
    *it = candidates.back();
    candidates.pop_back();

    // The request is counted as activity of the device while it runs, so parallel tasks spread out
    // over the devices. The matching done must follow whether or not it succeeds.
    activity().using_(selected);
    // The block index comes from the offset: 393216 with a block size of 131072 is block 3.
    auto data = model()->requestGlobal(ctx(), selected.ID, pcfg_.ID, file.Name,
                                       int32_t(st.block.Offset / protocol::BlockSize(file)), st.block.Offset,
                                       st.block.Size, st.block.Hash, st.block.WeakHash, selected.FromTemporary);
    activity().done(selected);
    if (!data) {
      Log().Debugln("request:", pcfg_.ID, file.Name, st.block.Offset, st.block.Size, "returned error:",
                    data.error().Text());
      lastErr = data.error();
      continue;
    }
    // Data that fails the check is treated like a failed request, so another device gets its
    // chance. The check is left out for receive-encrypted folders.
    if (!encrypted) {
      if (auto v = verifyBuffer(*data, st.block); !v) {
        Log().Debugln("request:", pcfg_.ID, file.Name, st.block.Offset, st.block.Size, "hash mismatch");
        lastErr = v.error();
        continue;
      }
    }
    // A write error lies with the local disk, so the file fails at once instead of asking another
    // device for the same data.
    if (auto r = limitedWriteAt(**w, *data, st.block.Offset); !r) {
      state->fail(base::Wrap("save", r.error()));
    } else {
      state->pullDone(st.block);
      state->syncIfComplete();
    }
    break;
  }
  out.Send(state);
}

void sendReceiveFolder::finisherRoutine(db::Snapshot& snap, base::Queue<sharedPullerStatePtr>& in,
                                        dbUpdateQueue& dbChan, scanPaths& scanChan) {
  while (auto st = in.Receive()) {
    sharedPullerStatePtr state = std::move(*st);
    // A state arrives once from its copier and once per fetched block. finalClose picks the
    // arrival at which the file is to be finished, and the others are dropped here.
    auto [closed, err] = state->finalClose();
    if (!closed) continue;
    Log().Debugln(String(), "closing", state->file().Name);
    if (pcfg_.Type != config::FolderTypeReceiveEncrypted) {
      if (auto* pe = model()->progressEmitter()) pe->Deregister(state);
    }
    queue_.Done(state->file().Name);
    if (!err) {
      if (auto r = performFinish(state->file(), state->curFile(), state->hasCurFile(), state->tempName(), snap,
                                 dbChan, scanChan);
          !r) {
        err = r.error();
      }
    }
    if (err) {
      newPullError(state->file().Name, *err);
    } else {
      // The shifted blocks are part of copyOrigin. With copyTotal 10, copyOrigin 6 and
      // copyOriginShifted 2, the statistics get 4 from the same place, 2 shifted and 4 from
      // elsewhere. Nothing is counted for a file that failed.
      auto c = state->Counts();
      const int64_t units = std::max<int64_t>(protocol::BlockSize(state->file()) / protocol::kDefaultBlockSize, 1);
      AddBlockStat("total", (c.reused + c.copyTotal + c.pullTotal) * units);
      AddBlockStat("reused", c.reused * units);
      AddBlockStat("pulled", c.pullTotal * units);
      AddBlockStat("copyOrigin", (c.copyOrigin - c.copyOriginShifted) * units);
      AddBlockStat("copyOriginShifted", c.copyOriginShifted * units);
      AddBlockStat("copyElsewhere", (c.copyTotal - c.copyOrigin) * units);
    }
    itemFinished(state->file().Name, "file", "update", err);
  }
}

// The only task that stores pull results, so the batch needs no lock. It is stored at 1000
// records, at 256000 bytes, or about two seconds after the last timed flush, whichever comes
// first.
void sendReceiveFolder::dbUpdaterRoutine(dbUpdateQueue& in) {
  constexpr size_t kMaxRecords = 1000;
  constexpr int64_t kMaxBytes = 256000;
  const auto kFlushEvery = std::chrono::seconds(2);
  const bool encrypted = pcfg_.Type == config::FolderTypeReceiveEncrypted;

  std::vector<protocol::FileInfo> batch;
  int64_t batchBytes = 0;
  std::set<std::string> changedDirs;
  std::optional<dbUpdateJob> lastReceived;

  auto syncDir = [&](const std::string& dir) {
    auto fd = mtimefs()->Open(dir);
    if (!fd) {
      Log().Debugf("fsync {} failed: {}", base::Quote(dir), fd.error().Text());
      return;
    }
    // A failed flush is logged and no more; the records are stored regardless.
    if (auto r = (*fd)->Sync(); !r) Log().Debugf("fsync {} failed: {}", base::Quote(dir), r.error().Text());
    (void)(*fd)->Close();  // a directory opened read-only
  };
  // The changed directories are flushed side by side: each flush waits for
  // the disk, and the finisher, and behind it the whole pipeline, waits
  // for this task meanwhile. One after another, a batch of a few dozen
  // directories stalled the pull for a disk wait each.
  auto syncDirs = [&] {
    if (pcfg_.DisableFsync || changedDirs.empty()) return;
    const std::vector<std::string> dirs(changedDirs.begin(), changedDirs.end());
    std::atomic<size_t> next{0};
    auto work = [&] {
      // The shared counter hands each index to exactly one worker, and a worker ends when it draws
      // an index past the end.
      for (size_t i = next.fetch_add(1); i < dirs.size(); i = next.fetch_add(1)) syncDir(dirs[i]);
    };
    constexpr size_t kDirSyncTasks = 8;
    base::TaskGroup helpers;
    // Starts at 1 because the calling task works too: 20 directories use 7 helpers and this task,
    // a single directory uses no helper.
    for (size_t i = 1; i < std::min(dirs.size(), kDirSyncTasks); i++) helpers.Go(work);
    work();
    helpers.Wait();
  };

  auto flush = [&] {
    // The directories come first, so that no record is stored for a renamed file whose directory
    // entry could still be lost in a crash. changedDirs is emptied only after the flush has read
    // it.
    syncDirs();
    changedDirs.clear();
    if (!batch.empty()) updateLocalsFromPulling(batch);
    batch.clear();
    batchBytes = 0;
    // Only the latest item of a batch is announced: 300 files stored together lead to one call.
    if (lastReceived) {
      receivedFile(lastReceived->file.Name, lastReceived->file.Deleted);
      lastReceived.reset();
    }
  };

  base::TimePoint deadline = clock().Now() + kFlushEvery;
  for (;;) {
    // The deadline is not moved by arriving jobs, so a steady stream of them can't put off the
    // flush.
    base::Duration left = deadline - clock().Now();
    if (left <= base::Duration(0)) {
      flush();
      deadline = clock().Now() + kFlushEvery;
      continue;
    }
    auto job = in.ReceiveFor(left, clock());
    if (!job) {
      // Time ran out without a job; the top of the loop then finds nothing left and flushes.
      if (job.error().Timeout()) continue;
      break;  // closed and drained
    }
    dbUpdateJob j = std::move(*job);
    switch (j.jobType) {
      case dbJobDir: changedDirs.insert(j.file.Name); break;
      case dbJobFile:
      case dbJobMetadata:
        changedDirs.insert(parentOfItem(j.file.Name));
        if (encrypted) j.file.Size += encryptionTrailerSize(j.file);
        break;
      default: break;
    }
    // New directories, metadata changes and entries recorded as ignored are not announced as
    // received, and neither are invalid records. The copy must be made before the record is moved
    // into the batch.
    if (!protocol::IsInvalid(j.file) && (j.jobType == dbJobDirDelete || j.jobType == dbJobFile ||
                                         j.jobType == dbJobFileDelete || j.jobType == dbJobSymlink)) {
      lastReceived = j;
    }
    j.file.Sequence = 0;
    batchBytes += int64_t(j.file.ProtoSize());
    batch.push_back(std::move(j.file));
    if (batch.size() >= kMaxRecords || batchBytes >= kMaxBytes) flush();
  }
  // Stores what has gathered since the last flush; without it the tail of each pass would be lost.
  flush();
}

// ---- the pull ----

std::pair<bool, std::optional<base::Error>> sendReceiveFolder::pull() {
  // Declared before the guard below, so it is still alive when the guard scans the collected
  // paths. That happens on every return, errors included, because items that failed as not
  // rescanned depend on this scan for their next attempt.
  scanPaths scanChan;
  struct onExit {
    sendReceiveFolder* f;
    scanPaths& scans;
    ~onExit() {
      f->scanAfterPull(scans.Take());
      f->setState(FolderIdle);
    }
  } exit{this, scanChan};

  setPullErrors({});
  int changed = 0;
  // A further pass confirms the result: if the first handles 5 items and the second finds 0, the
  // loop ends and the pull has succeeded. If the third pass still finds items, the pull reports
  // false and is not complete.
  for (int tries = 0; tries < 3; tries++) {
    if (ctxDone()) return {false, ctx()->Err().value_or(base::ErrCanceled())};
    setState(FolderSyncPreparing);
    auto [c, err] = pullerIteration(scanChan);
    if (err) return {false, err};
    changed = c;
    if (changed == 0) break;
  }

  fileErrorList errs;
  {
    // Holds the errors of the last pass only, so a problem that a second try solved is not shown.
    std::lock_guard l(*tempErrMu_);
    for (const auto& [path, text] : tempPullErrors_) {
      Log().Infof("Puller (folder {}, item {}): {}", pcfg_.Description(), base::Quote(path), text);
      errs.push_back(FileError{path, text});
    }
    tempPullErrors_.clear();
  }
  if (!errs.empty()) {
    Log().Infof("{}: Failed to sync {} items", pcfg_.Description(), errs.size());
    setPullErrors(errs);
    if (evLogger()) {
      std::vector<std::string> list;
      // The hub's map values are texts: each error as "path: error".
      for (const auto& e : Errors()) list.push_back(e.Path + ": " + e.Err);
      evLogger()->Log(events::FolderErrors, events::Map({{"folder", pcfg_.ID}, {"errors", list}}));
    }
  }
  return {changed == 0, std::nullopt};
}

std::pair<int, std::optional<base::Error>> sendReceiveFolder::pullerIteration(scanPaths& scanChan) {
  {
    std::lock_guard l(*tempErrMu_);
    tempPullErrors_.clear();
  }
  auto snapR = dbSnapshot();
  if (!snapR) return {0, snapR.error()};
  std::unique_ptr<db::Snapshot> snap = std::move(*snapR);
  // Releases the snapshot on every return. All tasks that read it are joined further down, before
  // this guard runs.
  struct release {
    db::Snapshot& s;
    ~release() { s.Release(); }
  } rel{*snap};

  base::Queue<copyBlocksState> copyChan(0);
  base::Queue<pullBlockState> pullChan(0);
  base::Queue<sharedPullerStatePtr> finishChan(0);
  dbUpdateQueue dbChan(0);

  base::TaskGroup updater, copiers, pullerTask, finisher;
  updater.Go([&] { dbUpdaterRoutine(dbChan); });
  for (int64_t i = 0; i < pcfg_.Copiers; i++) copiers.Go([&] { copierRoutine(copyChan, pullChan, finishChan); });
  pullerTask.Go([&] { pullerRoutine(*snap, pullChan, finishChan); });
  finisher.Go([&] { finisherRoutine(*snap, finishChan, dbChan, scanChan); });

  needResult need = processNeeded(*snap, dbChan, copyChan, scanChan);

  // Each queue is closed only after its senders have ended: copiers send to the pullers, and both
  // send to the finisher. Closing one earlier would lose blocks or files still under way.
  copyChan.Close();
  copiers.Wait();
  pullChan.Close();
  pullerTask.Wait();
  finishChan.Close();
  finisher.Wait();

  // Runs after all files are finished, since until then the copiers may take blocks from files
  // that are to be deleted. After a stop the lists are not complete, so nothing is deleted.
  if (!need.err) processDeletions(need.fileDeletions, need.dirDeletions, *snap, dbChan, scanChan);

  // The finisher and the deletions both send jobs, so this queue is the last to close. Waiting
  // here means the records are stored before the next pass takes its snapshot.
  dbChan.Close();
  updater.Wait();
  queue_.Reset();
  return {need.changed, need.err};
}

// Works in two steps. The walk settles what needs no transfer and fills the queue; then the queue
// is put in the configured order and emptied. The walk must be over first, because a rename can
// only be found when all pending deletions are known.
sendReceiveFolder::needResult sendReceiveFolder::processNeeded(db::Snapshot& snap, dbUpdateQueue& dbChan,
                                                               base::Queue<copyBlocksState>& copyChan,
                                                               scanPaths& scanChan) {
  needResult res;
  // Local records of pending file deletions by block-list hash: the
  // candidates of the rename shortcut.
  std::map<std::string, std::vector<protocol::FileInfo>> buckets;

  snap.WithNeed(protocol::LocalViewDeviceID(), [&](const db::FileIntf& intf) -> bool {
    if (ctxDone()) return false;
    const protocol::FileInfo* fp = intf.AsFileInfo();
    if (fp == nullptr) return true;
    protocol::FileInfo file = *fp;

    // Left out of the count on purpose: the item stays needed, and counting it would keep pull
    // from ever reaching zero changes.
    if (pcfg_.IgnoreDelete && file.Deleted) {
      Log().Debugln(String(), "ignore file deletion (config)", file.Name);
      return true;
    }
    res.changed++;

    if (ignores()->ShouldIgnore(file.Name)) {
      // Ignored here, internal or temporary: recorded as an ignored entry,
      // never written to the disk.
      file.RawInvalid = false;
      file.LocalFlags = protocol::LocalFlagIgnored;
      file.Blocks.clear();
      file.BlocksHash.clear();
      file.Size = 0;
      Log().Debugln(String(), "Handling ignored file", file.Name);
      dbChan.Send(dbUpdateJob{file, dbJobInvalidate});
      return true;
    }

    switch (file.Type) {
      case protocol::FileInfoTypeDirectory:
        if (file.Deleted) {
          res.dirDeletions.push_back(std::move(file));
        } else {
          Log().Debugln(String(), "Handling directory", file.Name);
          if (checkParent(file.Name, scanChan)) handleDir(std::move(file), snap, dbChan, scanChan);
        }
        return true;
      case protocol::FileInfoTypeSymlink:
      case protocol::FileInfoTypeSymlinkFile:
      case protocol::FileInfoTypeSymlinkDirectory:
        if (file.Deleted) {
          deleteFile(std::move(file), snap, dbChan, scanChan);
        } else {
          Log().Debugln(String(), "Handling symlink", file.Name);
          if (checkParent(file.Name, scanChan)) handleSymlink(std::move(file), snap, dbChan, scanChan);
        }
        return true;
      case protocol::FileInfoTypeFile: {
        auto [cur, hasCur] = snap.Get(protocol::LocalViewDeviceID(), file.Name);
        if (file.Deleted) {
          // Only a live, valid regular file can serve as a rename source. Anything else is deleted
          // at once.
          if (hasCur && !cur.Deleted && !protocol::IsSymlink(cur) && !protocol::IsDirectory(cur) &&
              !protocol::IsInvalid(cur)) {
            // Copied before cur is moved into the bucket, as the move may leave its hash empty.
            std::string key = cur.BlocksHash;
            res.fileDeletions[file.Name] = file;
            buckets[key].push_back(std::move(cur));
          } else {
            deleteFileWithCurrent(std::move(file), std::move(cur), hasCur, dbChan, scanChan);
          }
          return true;
        }
        if (hasCur && protocol::BlocksEqual(cur, file)) {
          shortcutFile(std::move(file), cur, dbChan);
        } else {
          // Only what the sort orders need is queued; the full record is read from the snapshot
          // when the name comes up.
          queue_.Push(file.Name, file.Size, protocol::ModTime(file));
        }
        return true;
      }
      default:
        Log().Warnln(String(), "unknown item type", int(file.Type), file.Name);
        // Left for a later version that knows it; shown as the item's error.
        newPullError(file.Name, base::Error(fmt::format("unknown item type {}", int(file.Type))));
        return true;
    }
  });

  if (ctxDone()) {
    // The walk was cut short, so the deletions are dropped rather than carried out without knowing
    // which of them could have been renames.
    res.fileDeletions.clear();
    res.dirDeletions.clear();
    res.err = ctx()->Err().value_or(base::ErrCanceled());
    return res;
  }

  switch (pcfg_.Order) {
    case config::PullOrderRandom: queue_.Shuffle(); break;
    // Keeps the order in which the walk delivered the names.
    case config::PullOrderAlphabetic: break;
    case config::PullOrderSmallestFirst: queue_.SortSmallestFirst(); break;
    case config::PullOrderLargestFirst: queue_.SortLargestFirst(); break;
    case config::PullOrderOldestFirst: queue_.SortOldestFirst(); break;
    case config::PullOrderNewestFirst: queue_.SortNewestFirst(); break;
    default: break;
  }

  for (;;) {
    if (ctxDone()) {
      res.err = ctx()->Err().value_or(base::ErrCanceled());
      return res;
    }
    auto [name, ok] = queue_.Pop();
    if (!ok) break;

    auto [fi, found] = snap.GetGlobal(name);
    if (!found || fi.Deleted || protocol::IsInvalid(fi) || fi.Type != protocol::FileInfoTypeFile) {
      // Changed while the walk ran.
      queue_.Done(name);
      continue;
    }
    if (!checkParent(fi.Name, scanChan)) {
      queue_.Done(name);
      continue;
    }

    bool renamed = false;
    auto bit = buckets.find(fi.BlocksHash);
    // Each candidate leaves the bucket when it is tried, so the loop ends and no old file is used
    // twice. With two deleted copies and one new file of equal blocks, one copy is renamed and the
    // other stays for processDeletions.
    while (bit != buckets.end() && !bit->second.empty()) {
      protocol::FileInfo candidate = std::move(bit->second.front());
      bit->second.erase(bit->second.begin());
      auto del = res.fileDeletions.find(candidate.Name);
      if (del == res.fileDeletions.end()) continue;
      if (auto r = renameFile(candidate, del->second, fi, snap, dbChan, scanChan); r) {
        // The rename has already recorded this deletion; left in the map, it would be handled a
        // second time at the end.
        res.fileDeletions.erase(del);
        renamed = true;
        break;
      } else {
        Log().Debugf("rename shortcut for {} failed: {}", fi.Name, r.error().Text());
      }
    }
    if (renamed) {
      queue_.Done(name);
      continue;
    }

    bool handled = false;
    for (const auto& dev : snap.Availability(fi.Name)) {
      // One connected device is enough to start; which device delivers a block is decided per
      // block in pullBlock. From here on the finisher marks the name as done in the queue, so this
      // path does not.
      if (model()->deviceConnected(dev)) {
        handleFile(fi, snap, copyChan);
        handled = true;
        break;
      }
    }
    if (!handled) {
      newPullError(fi.Name, errNoDevice());
      queue_.Done(name);
    }
  }
  return res;
}

// Files go before directories so that the directories can become empty. Going through the
// directories backwards takes "a/b" before "a", given a list that names parents first. A stop
// leaves the remaining items needed for a later pull.
void sendReceiveFolder::processDeletions(std::map<std::string, protocol::FileInfo>& fileDeletions,
                                         std::vector<protocol::FileInfo>& dirDeletions, db::Snapshot& snap,
                                         dbUpdateQueue& dbChan, scanPaths& scanChan) {
  for (auto& [name, file] : fileDeletions) {
    if (ctxDone()) return;
    deleteFile(file, snap, dbChan, scanChan);
  }
  for (auto it = dirDeletions.rbegin(); it != dirDeletions.rend(); ++it) {
    if (ctxDone()) return;
    Log().Debugln(String(), "Deleting dir", it->Name);
    deleteDir(*it, snap, dbChan, scanChan);
  }
}

void registerSendReceiveFolder() {
  // The factory receives the configuration last while the constructor takes it fourth, so the
  // arguments are reordered and not just passed along.
  registerFolderFactory(config::FolderTypeSendReceive,
                        [](folderModel* m, std::shared_ptr<db::FileSet> fset, ignore::MatcherPtr ignores,
                           versioner::VersionerPtr ver, events::LoggerPtr ev, byteSemaphorePtr lim,
                           const config::FolderConfiguration& cfg) -> servicePtr {
                          return std::make_shared<sendReceiveFolder>(m, std::move(fset), std::move(ignores), cfg,
                                                                     std::move(ver), std::move(ev), std::move(lim));
                        });
}

}  // namespace talvorine::model
