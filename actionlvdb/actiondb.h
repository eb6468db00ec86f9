// One device user's recent file actions and starred files, kept in the
// instance's shared database and turned into the recent-files and
// favourites listings.
//
// Keys: "actiondb-<token>-action" + 8 bytes of the negated action id
// (big-endian), so an ascending walk meets the newest action first; stars
// under "actiondb-<token>-start" + root name + "/" + relative path. Values
// are UserRecentAction records in their schema encoding.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "actionlvdb/models.h"
#include "auto_close_db/db.h"
#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/fs/filesystem.h"
#include "sdkbase/message/session.qpb.h"

namespace quillora::actionlvdb {

// Gives the user's roots by name; empty when there are none.
class RootResolver {
 public:
  virtual ~RootResolver() = default;
  virtual std::map<std::string, sdkbase::message::DeviceRoot> RootPaths() = 0;
};

// Action ids: the 10-second tick of the clock (19 bits) times 4096 plus a
// sequence within the tick; a sequence past 4095 runs on into the ids of
// the following ticks.
uint32_t ActionID(int64_t unix_seconds, uint32_t sequence);
// The 8 key bytes of an id or position: 2^64 - id, big-endian.
std::string NegatedKey(uint64_t id);

class UserActionDB {
 public:
  // db is shared and not owned unless dbowner; files are queried through
  // files (the process-wide basic file system rooted at "/" when null).
  UserActionDB(auto_close_db::DbWrapper* db, std::shared_ptr<RootResolver> root, std::string deviceId,
               std::string userToken, bool dbowner = false, base::Clock& clock = base::RealClock(),
               fs::FilesystemPtr files = nullptr);

  // Stores the action unless the file is already in the newest group.
  base::Status AddRecent(std::string_view action, std::string_view rootName, std::string_view relPath,
                         std::string_view absPath, base::TimePoint at);
  base::Status AddStar(std::string_view rootName, std::string_view relPath, std::string_view absPath,
                       base::TimePoint at);
  // Deletes the group that starts at groupId (0: the newest group).
  base::Status DeleteByGroupId(uint64_t groupId);
  // At most limit existing files of the group run starting at position
  // (0: the newest); "next" continues it.
  base::Result<RecentActionListResponse> FetchActions(uint64_t position, int limit);
  // Up to 16 groups, newest first, each with at most 4 entries.
  base::Result<RecentActionGroupListResponse> FetchRecentActionGroups();
  // Stars in byte order of their stored root and path from position (""
  // or the "next" of the page before); limit 0 means 20.
  // Stars of files that are gone or of roots the user no longer has are
  // left out (the latter with a log line).
  base::Result<StarActionListResponse> FetchStars(std::string_view position, int limit);
  base::Status RemoveStar(std::string_view rootName, std::string_view relPath);
  base::Status Close();
  // "not found" when the user has no such root.
  base::Result<std::string> AbsPathFromRoot(std::string_view rootName, std::string_view relPath);

 private:
  struct Action;
  template <typename Step>
  base::Status WalkActions(std::string_view start, Step step);
  // The next id of the clock's tick that no stored action holds.
  base::Result<uint64_t> NextID();
  base::Result<fs::FileInfoPtr> StatFile(const std::string& absPath);
  RecentAction Entry(const Action& a, const fs::FileInfo& info) const;

  auto_close_db::DbWrapper* db_;
  std::shared_ptr<RootResolver> root_;
  bool dbowner_;
  std::string deviceId_;
  std::string userToken_;
  std::string actionKey_;
  std::string starKey_;
  base::Clock& clock_;
  fs::FilesystemPtr files_;
  std::mutex seqMu_;      // guards sequence_ and lastTick_
  uint32_t sequence_ = 0;  // ids handed out in the current tick
  uint32_t lastTick_ = 0;
};

}  // namespace quillora::actionlvdb
