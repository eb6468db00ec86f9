/*
 * Stores a user's file actions and stars in a shared key-value database and reads them back as
 * listings. Actions are keyed by a negated id, so the listings, the duplicate check and group
 * deletion share one ascending walk that meets higher ids first. Groups are not stored: each walk
 * rebuilds them by comparing neighbouring actions, so a change to the joining rule regroups
 * existing data. Roots and files are looked up at read time; records whose root or file is gone
 * stay stored but drop out of the listings.
 */
#include "actionlvdb/actiondb.h"

#include <leveldb/write_batch.h>

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "lib/base/path.h"
#include "lib/logger/plainlog.h"
#include "utils/filekind.h"
#include "utils/realpath.h"
#include "utils/timetext.h"

namespace quillora::actionlvdb {

using sdkbase::message::UserRecentAction;

// With a sequence up to 4095 the id stays below 2^31. For 1700000000 the division gives 170000000,
// which is 130688 modulo 2^19, and 130688 * 4096 is 0x1FE80000.
uint32_t ActionID(int64_t unix_seconds, uint32_t sequence) {
  auto tick = static_cast<uint32_t>(static_cast<uint64_t>(unix_seconds / 10) & ((1u << 19) - 1));
  return tick * 4096 + sequence;
}

// The subtraction wraps: id 1 becomes eight 0xff bytes and sorts last, while 0 stays all zero
// bytes and sorts first, which is why position 0 starts a walk at the top. The high byte leads
// because keys are ordered byte by byte.
std::string NegatedKey(uint64_t id) {
  uint64_t v = 0 - id;
  std::string k(8, '\0');
  for (int i = 0; i < 8; i++) k[i] = static_cast<char>((v >> (8 * (7 - i))) & 0xff);
  return k;
}

namespace {

constexpr int64_t kJoinWindowMs = 600000;  // ten minutes
constexpr size_t kMaxGroups = 16;
constexpr size_t kGroupEntries = 4;
constexpr int kDefaultStarLimit = 20;

// "image", "video" or "other".
std::string Kind(std::string_view relPath) {
  std::string icon = utils::GetFileIcon(relPath, false);
  if (icon == "image" || icon == "video") return icon;
  return "other";
}

base::TimePoint FromMillis(int64_t ms) { return base::TimePoint(std::chrono::milliseconds(ms)); }

int64_t ToMillis(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The id a key names: the 8 bytes after the prefix (zero-padded) negated.
uint64_t IDFromKey(std::string_view suffix) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; i++) v = (v << 8) | (i < suffix.size() ? static_cast<unsigned char>(suffix[i]) : 0);
  return 0 - v;
}

std::string FormatTitle(const UserRecentAction& a, base::Clock& clock) {
  std::string kind = Kind(a.RelPath);
  std::string title = utils::TimeToDayString(FromMillis(a.CreateTimeTick), clock);
  title += kind == "image" ? "图片" : kind == "video" ? "视频" : "文件";
  title += a.Action == "upload" ? "上传" : "查看";
  return title;
}

std::string DirOf(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string(".") : std::string(rel.substr(0, slash));
}

fs::FilesystemPtr RootFilesystem() {
  static const fs::FilesystemPtr f = fs::NewFilesystem(fs::FilesystemTypeBasic, "/");
  return f;
}

}  // namespace

// The stored value carries no id, so WalkActions fills id and rec.Id from the key. The full key is
// kept for DeleteByGroupId.
struct UserActionDB::Action {
  UserRecentAction rec;
  uint64_t id = 0;
  std::string key;
};

namespace {

// Whether the older action continues the newer one's group.
bool IsJoin(const UserRecentAction& newer, const UserRecentAction& older) {
  // The bound is strict and one-sided. With the newer action at 1700000000000 ms, an older one at
  // 1699999400001 joins and one at 1699999400000 does not; one stamped later than the newer joins
  // too. Callers compare neighbours, so a chain of actions can span more than ten minutes.
  return Kind(newer.RelPath) == Kind(older.RelPath) && newer.Action == older.Action &&
         older.CreateTimeTick > newer.CreateTimeTick - kJoinWindowMs;
}

}  // namespace

// The key prefixes are built from the userToken_ member because the parameter has been moved from
// by then, so userToken_ must stay declared before them. Both spellings are part of the stored
// format; changing one would hide records already written.
UserActionDB::UserActionDB(auto_close_db::DbWrapper* db, std::shared_ptr<RootResolver> root, std::string deviceId,
                           std::string userToken, bool dbowner, base::Clock& clock, fs::FilesystemPtr files)
    : db_(db),
      root_(std::move(root)),
      dbowner_(dbowner),
      deviceId_(std::move(deviceId)),
      userToken_(std::move(userToken)),
      actionKey_("actiondb-" + userToken_ + "-action"),
      starKey_("actiondb-" + userToken_ + "-start"),
      clock_(clock),
      files_(files ? std::move(files) : RootFilesystem()) {}

base::Result<uint64_t> UserActionDB::NextID() {
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  uint32_t tick = ActionID(secs, 0) / 4096;
  std::lock_guard l(seqMu_);
  // A skip below leaves sequence_ advanced, so later calls in the same tick start past the ids
  // already found taken.
  if (tick == lastTick_) {
    sequence_++;
  } else {
    sequence_ = 1;
    lastTick_ = tick;
  }
  // A stored action is never replaced: an id that an earlier run in the
  // same tick, a busy tick's spill or the tick's wrap after 2^19 ticks has
  // taken moves on to the next free one.
  for (;;) {
    uint64_t id = ActionID(secs, sequence_);
    auto taken = db_->Has(actionKey_ + NegatedKey(id));
    if (!taken) return base::Fail(taken.error());
    if (!*taken) return id;
    sequence_++;
  }
}

// Walks the actions from start, newest first; step returns false to stop.
template <typename Step>
base::Status UserActionDB::WalkActions(std::string_view start, Step step) {
  auto it = db_->NewIterator();
  for (bool ok = it->Seek(start); ok; ok = it->Next()) {
    std::string_view key = it->Key();
    // The length test rejects a bare prefix with no id after it. The first key outside the prefix
    // ends the walk, which keeps it out of other records in the shared database.
    if (key.size() <= actionKey_.size() || !key.starts_with(actionKey_)) break;
    Action a;
    if (auto st = a.rec.Unmarshal(it->Value()); !st) return st;
    a.id = IDFromKey(key.substr(actionKey_.size()));
    a.rec.Id = a.id;
    a.key = std::string(key);
    if (!step(a)) return base::Ok();
  }
  return it->Error();
}

base::Result<std::string> UserActionDB::AbsPathFromRoot(std::string_view rootName, std::string_view relPath) {
  auto roots = root_ ? root_->RootPaths() : std::map<std::string, sdkbase::message::DeviceRoot>{};
  auto r = roots.find(std::string(rootName));
  if (r == roots.end()) return base::Fail("not found");
  return utils::RealPathNormalize(r->second.AbsPath, relPath);
}

base::Result<fs::FileInfoPtr> UserActionDB::StatFile(const std::string& absPath) { return files_->Stat(absPath); }

RecentAction UserActionDB::Entry(const Action& a, const fs::FileInfo& info) const {
  RecentAction e;
  const auto& zone = utils::DisplayZone();
  e.CreateTime = utils::TimeToLocalString(FromMillis(a.rec.CreateTimeTick), zone);
  e.FileType = "file";
  e.IconType = utils::GetFileIcon(a.rec.RelPath, false);
  e.Id = a.id;
  e.Mode = info.Mode().Bits();
  e.ModifiedTick = utils::TimeToString(info.ModTime());
  e.ModifiedTime = utils::TimeToLocalString(info.ModTime(), zone);
  e.Name = info.Name();
  e.Rights = info.Mode().String();
  // Cleaning folds a doubled slash, so root "main" with "/f00.txt" shows as "/main/f00.txt".
  e.RootPath = "/" + base::CleanPath(a.rec.RootName + "/" + a.rec.RelPath);
  e.Size = std::to_string(info.Size());
  return e;
}

base::Status UserActionDB::AddRecent(std::string_view action, std::string_view rootName, std::string_view relPath,
                                     std::string_view absPath, base::TimePoint at) {
  UserRecentAction rec;
  rec.CreateTimeTick = ToMillis(at);
  rec.Action = action;
  rec.RootName = rootName;
  rec.RelPath = relPath;
  // Encoded before an id is chosen, so the key alone carries the id. The record's time is the
  // caller's, while the id comes from clock_.
  std::string value = rec.Marshal();

  bool present = false;
  std::optional<UserRecentAction> prev;
  // Only the newest group is searched: the walk ends at the first action that does not join its
  // neighbour. An action whose root is gone is passed over without becoming prev. The match is on
  // the path alone, so uploading a file just viewed adds nothing.
  auto st = WalkActions(actionKey_, [&](const Action& a) {
    auto abs = AbsPathFromRoot(a.rec.RootName, a.rec.RelPath);
    if (!abs) return true;
    if (prev && !IsJoin(*prev, a.rec)) return false;
    if (*abs == absPath) {
      present = true;
      return false;
    }
    prev = a.rec;
    return true;
  });
  if (!st) return st;
  if (present) return base::Ok();
  auto id = NextID();
  if (!id) return base::Fail(id.error());
  return db_->Put(actionKey_ + NegatedKey(*id), value);
}

base::Result<RecentActionListResponse> UserActionDB::FetchActions(uint64_t position, int limit) {
  size_t lim = limit < 0 ? 0 : static_cast<size_t>(limit);
  RecentActionListResponse resp;
  std::optional<UserRecentAction> prev;
  // One entry past the limit is collected to learn whether more follow; its id becomes Next and
  // the entry is cut off again. A negative limit acts as 0, which gives no entries but can still
  // give a Next. A missing file still becomes prev, so it keeps linking its neighbours.
  auto st = WalkActions(actionKey_ + NegatedKey(position), [&](const Action& a) {
    auto abs = AbsPathFromRoot(a.rec.RootName, a.rec.RelPath);
    if (!abs) return true;
    if (prev && !IsJoin(*prev, a.rec)) return false;
    auto info = StatFile(*abs);
    if (info) {
      resp.Entries.push_back(Entry(a, **info));
      if (resp.Entries.size() > lim) return false;
    }
    prev = a.rec;
    return true;
  });
  if (!st) return base::Fail(st.error());
  if (resp.Entries.size() > lim) {
    resp.Next = resp.Entries.back().Id;
    resp.Entries.resize(lim);
  }
  return resp;
}

base::Result<RecentActionGroupListResponse> UserActionDB::FetchRecentActionGroups() {
  struct Group {
    std::vector<Action> actions;
    int64_t count = 0;
  };
  std::vector<Group> groups(1);
  std::optional<UserRecentAction> prev;
  auto st = WalkActions(actionKey_, [&](const Action& a) {
    if (prev && !IsJoin(*prev, a.rec)) groups.emplace_back();
    groups.back().actions.push_back(a);
    groups.back().count++;
    // Stops on the first action of the sixteenth group, so that group holds just that one. Files
    // are checked later, so groups that turn out empty are not replaced.
    if (groups.size() == kMaxGroups) return false;
    prev = a.rec;
    return true;
  });
  if (!st) return base::Fail(st.error());

  RecentActionGroupListResponse resp;
  for (auto& g : groups) {
    if (g.count <= 0) continue;
    std::vector<RecentAction> entries;
    for (const auto& a : g.actions) {
      auto abs = AbsPathFromRoot(a.rec.RootName, a.rec.RelPath);
      auto info = abs ? StatFile(*abs) : base::Result<fs::FileInfoPtr>(base::Fail(abs.error()));
      if (!info) {
        // Only actions examined before the fourth entry is found can lower the count. Of six
        // actions with the second missing, four entries are shown and the count is 5, the sixth
        // being counted unchecked.
        g.count--;
        continue;
      }
      entries.push_back(Entry(a, **info));
      if (entries.size() == kGroupEntries) break;
    }
    if (entries.empty()) continue;
    // Taken from the group's first action even if its file is gone, so that Id is where
    // DeleteByGroupId has to start.
    const Action& first = g.actions.front();
    RecentActionGroup out;
    out.Action = first.rec.Action;
    out.EntryCount = g.count;
    out.IconType = Kind(first.rec.RelPath);
    out.Id = first.id;
    out.RootPath = base::CleanPath(deviceId_ + "/" + first.rec.RootName + "/" + DirOf(first.rec.RelPath));
    out.Title = FormatTitle(first.rec, clock_);
    out.Entries = std::move(entries);
    resp.Entries.push_back(std::move(out));
  }
  return resp;
}

base::Status UserActionDB::DeleteByGroupId(uint64_t groupId) {
  std::vector<std::string> keys;
  std::optional<UserRecentAction> prev;
  // Groups as FetchRecentActionGroups does, without looking at roots or files, so actions hidden
  // from the listing go with their group.
  auto st = WalkActions(actionKey_ + NegatedKey(groupId), [&](const Action& a) {
    if (prev && !IsJoin(*prev, a.rec)) return false;
    keys.push_back(a.key);
    prev = a.rec;
    return true;
  });
  if (!st) return st;
  if (keys.empty()) return base::Ok();
  if (keys.size() == 1) return db_->Delete(keys[0]);
  leveldb::WriteBatch batch;
  for (const auto& k : keys) batch.Delete(k);
  return db_->Write(&batch);
}

base::Status UserActionDB::AddStar(std::string_view rootName, std::string_view relPath, std::string_view,
                                   base::TimePoint at) {
  UserRecentAction rec;
  rec.CreateTimeTick = ToMillis(at);
  rec.RootName = rootName;
  rec.RelPath = relPath;
  // The path is used as given: starring the same spelling again overwrites the record and its
  // time, while "a.txt" and "/a.txt" are separate stars. RemoveStar needs the starred spelling.
  return db_->Put(starKey_ + std::string(rootName) + "/" + std::string(relPath), rec.Marshal());
}

base::Status UserActionDB::RemoveStar(std::string_view rootName, std::string_view relPath) {
  return db_->Delete(starKey_ + std::string(rootName) + "/" + std::string(relPath));
}

base::Result<StarActionListResponse> UserActionDB::FetchStars(std::string_view position, int limit) {
  size_t lim = limit <= 0 ? kDefaultStarLimit : static_cast<size_t>(limit);
  StarActionListResponse resp;
  // "next" is the stored key (after the prefix) of the first star past the
  // page, as it is stored: a relative path kept with its leading slash
  // sorts before the cleaned path the entry shows.
  std::string next;
  auto it = db_->NewIterator();
  for (bool ok = it->Seek(starKey_ + std::string(position)); ok; ok = it->Next()) {
    std::string_view key = it->Key();
    if (key.size() <= starKey_.size() || !key.starts_with(starKey_)) break;
    UserRecentAction rec;
    if (auto st = rec.Unmarshal(it->Value()); !st) return base::Fail(st.error());
    auto abs = AbsPathFromRoot(rec.RootName, rec.RelPath);
    if (!abs) {
      // One removed root must not hide the user's other stars.
      logger::PlainPrintln(fmt::format("actiondb: star {}/{} left out: the user has no root {}", rec.RootName,
                                       rec.RelPath, rec.RootName));
      continue;
    }
    auto info = StatFile(*abs);
    if (!info) continue;
    Action a;
    a.rec = rec;
    RecentAction e = Entry(a, **info);
    bool dir = (*info)->IsDir();
    // Entry assumes a plain file and a full local time; a star may be a directory, and its time
    // takes the short form used in group titles.
    e.FileType = dir ? "dir" : "file";
    e.CreateTime = utils::TimeToDayString(FromMillis(rec.CreateTimeTick), clock_);
    e.IconType = utils::GetFileIcon(rec.RelPath, dir);
    e.Id = 0;
    resp.Entries.push_back(std::move(e));
    if (resp.Entries.size() > lim) {
      next = std::string(key.substr(starKey_.size()));
      break;
    }
  }
  if (auto st = it->Error(); !st) return base::Fail(st.error());
  if (resp.Entries.size() > lim) {
    resp.Next = std::move(next);
    resp.Entries.resize(lim);
  }
  return resp;
}

base::Status UserActionDB::Close() {
  if (dbowner_ && db_ != nullptr) return db_->Close();
  return base::Ok();
}

}  // namespace quillora::actionlvdb
