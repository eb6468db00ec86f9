// The records of the model's read-only queries: a folder's completion for a
// device, the connection statistics of every configured device, the model's
// part of the usage report and the paging of need lists. The queries
// themselves are methods of the model (statistics.cc).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/json.h"
#include "talvorine/lib/db/structs.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/protocol/connection.h"

namespace talvorine::model {

// How far a device is from the global state of a folder.
struct FolderCompletion {
  double CompletionPct = 0;  // percent
  int64_t GlobalBytes = 0;
  int64_t NeedBytes = 0;
  int64_t GlobalItems = 0;
  int64_t NeedItems = 0;
  int64_t NeedDeletes = 0;
  int64_t Sequence = 0;

  // "completion", "globalBytes", "needBytes", "globalItems", "needItems",
  // "needDeletes", "sequence".
  std::map<std::string, events::MapData::Value> Map() const;
  // Sums the counts (not the sequence) and recomputes the percentage.
  void add(const FolderCompletion& other);
  // 100 without global bytes, else the share of global bytes not needed;
  // 95 when only deletions are needed.
  void setComplectionPct();
  bool operator==(const FolderCompletion&) const = default;
};

// Deleted entries count only in NeedDeletes.
FolderCompletion newFolderCompletion(const db::Counts& global, const db::Counts& need, int64_t sequence);

// What the connection statistics show of one device (or the total).
struct ConnectionInfo {
  protocol::Statistics Statistics;
  bool Connected = false;
  bool Paused = false;
  std::string Address;
  std::string ClientVersion;
  std::string Type;
  std::string Crypto;

  // "at" (RFC 3339), "inBytesTotal", "outBytesTotal", "connected",
  // "paused", "address", "clientVersion", "type", "crypto".
  void WriteJSON(quillora::base::JsonWriter& w) const;
  std::string MarshalJSON() const;
};

// "connections": device ID text -> entry, for every configured device;
// "total": the process-wide byte counters.
struct ConnectionStatsResult {
  std::map<std::string, ConnectionInfo> connections;
  ConnectionInfo total;
  std::string MarshalJSON() const;
};

// The client version shown for a peer's hello: the version alone for our
// own client name, else name and version; trimmed.
std::string clientVersionText(const std::string& clientName, const std::string& clientVersion);

// The model's part of the usage report.
struct UsageBlockStats {
  int64_t Total = 0;
  int64_t Renamed = 0;
  int64_t Reused = 0;
  int64_t Pulled = 0;
  int64_t CopyOrigin = 0;
  int64_t CopyOriginShifted = 0;
  int64_t CopyElsewhere = 0;
  bool operator==(const UsageBlockStats&) const = default;
};
struct UsageIgnoreStats {
  int64_t Lines = 0;
  int64_t Inverts = 0;
  int64_t Folded = 0;
  int64_t Deletable = 0;
  int64_t Rooted = 0;
  int64_t Includes = 0;
  int64_t EscapedIncludes = 0;
  int64_t DoubleStars = 0;
  int64_t Stars = 0;
  bool operator==(const UsageIgnoreStats&) const = default;
};
struct UsageReport {
  UsageBlockStats BlockStats;
  std::map<std::string, int64_t> TransportStats;
  UsageIgnoreStats IgnoreStats;
};
// Adds one ignore line to the counts (not to Lines).
void countIgnoreLine(UsageIgnoreStats& s, std::string line);

// The entries a need-list page passes over: (page - 1) × perpage, computed
// without overflow; none when page or perpage is below 1. A product beyond
// any list just gives an empty page.
std::optional<int64_t> pageSkip(int page, int perpage);

}  // namespace talvorine::model
