// The listing records of the local API's file routes: one entry of a
// listing or stat reply, a listing request, a started job's key, a search
// facet and a root's index status. Every key is left out when empty.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "lib/base/jsonrec.h"

namespace quillora::sdkbase::models {

using base::JsonField;
using base::kOmitEmpty;

struct FileBasicEntry {
  std::string FileType;  // "dir" or "file"
  std::string Name;
  std::string DisplayName;
  std::string Size;  // bytes, decimal
  uint32_t Mode = 0;
  std::string Rights;
  std::string ModifiedTime;
  std::string ModifiedTick;  // Unix milliseconds, decimal
  std::string IconType;
  std::string RootPath;
  std::string Link;
  bool Readonly = false;
  std::string TimeTag;
  int64_t HeapIdx = 0;

  static constexpr auto JsonFields() {
    return std::tuple(JsonField("fileType", &FileBasicEntry::FileType, kOmitEmpty),
                      JsonField("name", &FileBasicEntry::Name, kOmitEmpty),
                      JsonField("displayName", &FileBasicEntry::DisplayName, kOmitEmpty),
                      JsonField("size", &FileBasicEntry::Size, kOmitEmpty),
                      JsonField("mode", &FileBasicEntry::Mode, kOmitEmpty),
                      JsonField("rights", &FileBasicEntry::Rights, kOmitEmpty),
                      JsonField("modifiedTime", &FileBasicEntry::ModifiedTime, kOmitEmpty),
                      JsonField("modifiedTick", &FileBasicEntry::ModifiedTick, kOmitEmpty),
                      JsonField("iconType", &FileBasicEntry::IconType, kOmitEmpty),
                      JsonField("rootPath", &FileBasicEntry::RootPath, kOmitEmpty),
                      JsonField("link", &FileBasicEntry::Link, kOmitEmpty),
                      JsonField("readonly", &FileBasicEntry::Readonly, kOmitEmpty),
                      JsonField("timeTag", &FileBasicEntry::TimeTag, kOmitEmpty),
                      JsonField("heapIdx", &FileBasicEntry::HeapIdx, kOmitEmpty));
  }
};

struct FileBasicListRequest {
  std::string Path;
  std::string Search;
  std::string Filter;
  bool ShowHidden = false;
  std::string Order;    // sort key: "filename", "date", "size" or "filetype"
  std::string OrderBy;  // "asc" or "desc"
  std::string Position;  // the previous page's last entry; empty for the first
  int64_t PageSize = 0;

  static constexpr auto JsonFields() {
    return std::tuple(JsonField("path", &FileBasicListRequest::Path, kOmitEmpty),
                      JsonField("search", &FileBasicListRequest::Search, kOmitEmpty),
                      JsonField("filter", &FileBasicListRequest::Filter, kOmitEmpty),
                      JsonField("showHidden", &FileBasicListRequest::ShowHidden, kOmitEmpty),
                      JsonField("order", &FileBasicListRequest::Order, kOmitEmpty),
                      JsonField("orderBy", &FileBasicListRequest::OrderBy, kOmitEmpty),
                      JsonField("position", &FileBasicListRequest::Position, kOmitEmpty),
                      JsonField("pageSize", &FileBasicListRequest::PageSize, kOmitEmpty));
  }
};

// A started copy or move job.
struct FileJobKey {
  std::string DeviceID;
  std::string JobKey;

  static constexpr auto JsonFields() {
    return std::tuple(JsonField("deviceId", &FileJobKey::DeviceID, kOmitEmpty),
                      JsonField("jobKey", &FileJobKey::JobKey, kOmitEmpty));
  }
};

// One facet of a search answer (the index answers none yet).
struct Facet {
  std::string Name;
  int64_t Count = 0;

  static constexpr auto JsonFields() {
    return std::tuple(JsonField("name", &Facet::Name, kOmitEmpty), JsonField("count", &Facet::Count, kOmitEmpty));
  }
};

struct RootSearchStatus {
  bool AutoIndexSupport = false;
  bool Indexing = false;
  std::string LastError;
  std::string LastIndexAllTime;
  bool NeedRefresh = false;

  static constexpr auto JsonFields() {
    return std::tuple(JsonField("autoIndexSupport", &RootSearchStatus::AutoIndexSupport, kOmitEmpty),
                      JsonField("indexing", &RootSearchStatus::Indexing, kOmitEmpty),
                      JsonField("lastError", &RootSearchStatus::LastError, kOmitEmpty),
                      JsonField("lastIndexAllTime", &RootSearchStatus::LastIndexAllTime, kOmitEmpty),
                      JsonField("needRefresh", &RootSearchStatus::NeedRefresh, kOmitEmpty));
  }
};

}  // namespace quillora::sdkbase::models
