// The JSON records of the recent-files and favourites views: one file entry,
// a group of recent actions, and the three list replies around them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sdkbase/models/response.h"

namespace quillora::actionlvdb {

// Every key is left out when empty or zero.
struct RecentAction {
  std::string CreateTime;
  std::string FileType;
  std::string IconType;
  uint64_t Id = 0;
  uint32_t Mode = 0;
  std::string ModifiedTick;
  std::string ModifiedTime;
  std::string Name;
  std::string Rights;
  std::string RootPath;
  std::string Size;
  std::string ToJson() const;
};

struct RecentActionGroup {
  std::string Action;
  std::vector<RecentAction> Entries;
  int64_t EntryCount = 0;
  std::string IconType;
  uint64_t Id = 0;
  std::string RootPath;
  std::string Title;
  std::string ToJson() const;
};

// Each reply is the envelope's keys and "result".
struct RecentActionListResponse {
  sdkbase::models::JSONResponse Envelope;
  std::vector<RecentAction> Entries;
  uint64_t Next = 0;  // left out when 0
  std::string ToJson() const;
};

struct RecentActionGroupListResponse {
  sdkbase::models::JSONResponse Envelope;
  std::vector<RecentActionGroup> Entries;
  std::string ToJson() const;
};

struct StarActionListResponse {
  sdkbase::models::JSONResponse Envelope;
  std::vector<RecentAction> Entries;
  std::string Next;  // left out when empty
  std::string ToJson() const;
};

}  // namespace quillora::actionlvdb
