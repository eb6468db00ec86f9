// The model's read-only queries: connection, device and folder statistics,
// completion, paged need lists, snapshots and the usage report's figures.
// They read the folder maps under fmut_ and the connection maps under
// pmut_, each held shared and only as long as needed; snapshots are read
// without either.
#include "talvorine/lib/model/statistics.h"

#include <fmt/format.h>

#include <limits>
#include <shared_mutex>

#include "lib/base/quote.h"
#include "talvorine/lib/model/blockstats.h"
#include "talvorine/lib/model/log.h"
#include "talvorine/lib/model/model.h"
#include "talvorine/lib/model/progressemitter.h"

namespace talvorine::model {

// ---- records ----

std::map<std::string, events::MapData::Value> FolderCompletion::Map() const {
  return {
      {"completion", CompletionPct}, {"globalBytes", GlobalBytes}, {"needBytes", NeedBytes},
      {"globalItems", GlobalItems},  {"needItems", NeedItems},     {"needDeletes", NeedDeletes},
      {"sequence", Sequence},
  };
}

void FolderCompletion::add(const FolderCompletion& other) {
  GlobalBytes += other.GlobalBytes;
  NeedBytes += other.NeedBytes;
  GlobalItems += other.GlobalItems;
  NeedItems += other.NeedItems;
  NeedDeletes += other.NeedDeletes;
  // Worked out again from the summed bytes, since percentages of folders of different size can't
  // be added: 3000 needed of 4000 plus 0 needed of 4000 gives 3000 of 8000, so 62.5.
  setComplectionPct();
}

void FolderCompletion::setComplectionPct() {
  // Avoids 0 / 0, which would give NaN; a folder without bytes counts as complete.
  if (GlobalBytes == 0) {
    CompletionPct = 100;
  } else {
    // Both sides become double before dividing, as integer division would turn 3000 / 4000 into 0.
    // With doubles the ratio is 0.75 and the result 25.
    double needRatio = double(NeedBytes) / double(GlobalBytes);
    CompletionPct = 100 * (1 - needRatio);
  }
  // Only deletions left: not quite done, and not shown as done.
  if (NeedBytes == 0 && NeedDeletes > 0) CompletionPct = 95;
}

FolderCompletion newFolderCompletion(const db::Counts& global, const db::Counts& need, int64_t sequence) {
  FolderCompletion c;
  c.GlobalBytes = global.Bytes;
  c.NeedBytes = need.Bytes;
  c.GlobalItems = int64_t(global.Files) + global.Directories + global.Symlinks;
  c.NeedItems = int64_t(need.Files) + need.Directories + need.Symlinks;
  c.NeedDeletes = need.Deleted;
  c.Sequence = sequence;
  // Comes last because it reads the byte and deletion counts set above.
  c.setComplectionPct();
  return c;
}

void ConnectionInfo::WriteJSON(quillora::base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("at").String(quillora::base::FormatRFC3339(Statistics.At));
  w.Field("inBytesTotal", Statistics.InBytesTotal);
  w.Field("outBytesTotal", Statistics.OutBytesTotal);
  w.Field("connected", Connected);
  w.Field("paused", Paused);
  w.Field("address", Address);
  w.Field("clientVersion", ClientVersion);
  w.Field("type", Type);
  w.Field("crypto", Crypto);
  w.EndObject();
}

std::string ConnectionInfo::MarshalJSON() const {
  quillora::base::JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

std::string ConnectionStatsResult::MarshalJSON() const {
  quillora::base::JsonWriter w;
  w.BeginObject();
  w.Key("connections").BeginObject();
  for (const auto& [id, info] : connections) {
    // WriteJSON supplies the object that is this key's value. The std::map makes the entries come
    // out sorted by device ID text.
    w.Key(id);
    info.WriteJSON(w);
  }
  w.EndObject();
  w.Key("total");
  total.WriteJSON(w);
  w.EndObject();
  return w.Take();
}

namespace {
std::string trimSpace(const std::string& s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  // Blank or empty input ends here. Otherwise b would be npos and substr would throw
  // std::out_of_range.
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}
}  // namespace

std::string clientVersionText(const std::string& clientName, const std::string& clientVersion) {
  if (clientName == "talvorine") return trimSpace(clientVersion);
  return trimSpace(clientName + " " + clientVersion);
}

// Takes the line by value and eats it up step by step: prefixes, then "**" at either end, then the
// rooted or include test, then inner "**", then single stars. Each step sees only what the earlier
// ones left, so their order decides the counts.
void countIgnoreLine(UsageIgnoreStats& s, std::string line) {
  // Each prefix kind at most once, in any order.
  bool seenInvert = false, seenFolded = false, seenDeletable = false;
  for (;;) {
    // "!(?i)(?d)/x" raises three counters and leaves "/x". In "!!foo" the second "!" matches no
    // branch, ends the loop and stays in the line.
    if (!seenInvert && line.starts_with("!")) {
      seenInvert = true;
      s.Inverts++;
      line.erase(0, 1);
    } else if (!seenFolded && line.starts_with("(?i)")) {
      seenFolded = true;
      s.Folded++;
      line.erase(0, 4);
    } else if (!seenDeletable && line.starts_with("(?d)")) {
      seenDeletable = true;
      s.Deletable++;
      line.erase(0, 4);
    } else {
      break;
    }
  }
  if (line.ends_with("**")) line.erase(line.size() - 2);
  if (line.starts_with("**/")) line.erase(0, 3);
  if (line.starts_with("/")) {
    s.Rooted++;
  } else if (line.starts_with("#include ")) {
    s.Includes++;
    if (line.find("..") != std::string::npos) s.EscapedIncludes++;
  }
  if (line.find("**") != std::string::npos) {
    s.DoubleStars++;
    std::string out;
    for (size_t i = 0; i < line.size();) {
      if (line.compare(i, 2, "**") == 0) {
        i += 2;
      } else {
        out += line[i++];
      }
    }
    line = std::move(out);
  }
  if (line.find('*') != std::string::npos) s.Stars++;
}

std::optional<int64_t> pageSkip(int page, int perpage) {
  // No value is not the same as 0: page 1 passes over nothing and is valid, while nullopt makes
  // the callers return an empty list.
  if (page < 1 || perpage < 1) return std::nullopt;
  // Two ints multiply without overflow in 64 bits.
  return (int64_t(page) - 1) * int64_t(perpage);
}

// ---- connection and device statistics ----

ConnectionStatsResult model::ConnectionStats() {
  ConnectionStatsResult res;
  auto devices = cfg_->Devices();
  {
    // One lock spans both helloMessages_ and conn_, so a device's client version and its
    // connection are read from the same state.
    std::shared_lock pl(*pmut_);
    // Walks the configured devices, not the connections, so a device without a connection still
    // gets an entry, with Connected false.
    for (const auto& [id, dcfg] : devices) {
      ConnectionInfo ci;
      if (auto h = helloMessages_.find(id); h != helloMessages_.end()) {
        ci.ClientVersion = clientVersionText(h->second.ClientName, h->second.ClientVersion);
      }
      ci.Paused = dcfg.Paused;
      if (auto c = conn_.find(id); c != conn_.end() && c->second) {
        ci.Type = c->second->Type();
        ci.Crypto = c->second->Crypto();
        ci.Connected = true;
        ci.Statistics = c->second->Statistics();
        ci.Address = c->second->RemoteAddr().String();
      }
      res.connections[id.String()] = std::move(ci);
    }
  }
  auto now = clock_.Now();
  // The total's time is cut to whole seconds. Its byte counts come from the protocol layer's
  // counters and are not summed from the entries above.
  res.total.Statistics.At = std::chrono::floor<std::chrono::seconds>(now);
  auto [in, out] = protocol::TotalBytesInOut();
  res.total.Statistics.InBytesTotal = in;
  res.total.Statistics.OutBytesTotal = out;
  return res;
}

base::Result<std::map<std::string, stats::FolderStatistics>> model::FolderStatistics() {
  std::shared_lock g(*fmut_);
  std::map<std::string, stats::FolderStatistics> out;
  for (const auto& [id, runner] : folderRunners_) {
    // Runs with fmut_ held shared, so a runner's GetStatistics must not take fmut_ exclusively, or
    // it would deadlock. One failing runner fails the whole query, and no partial map is returned.
    auto st = runner->GetStatistics();
    if (!st) return std::unexpected(st.error());
    out[id] = *st;
  }
  return out;
}

// ---- completion ----

base::Result<FolderCompletion> model::Completion(const protocol::DeviceID& deviceIn, const std::string& folder) {
  // Our own ID is replaced by the local view's ID, under which the rest of the query looks up
  // needs, sequence and downloads.
  protocol::DeviceID device = deviceIn == id_ ? protocol::LocalViewDeviceID() : deviceIn;
  if (!folder.empty()) return folderCompletion(device, folder);

  // Stays all zeros, the percentage too, when no folder is shared with the device, because the
  // percentage is first computed in add.
  FolderCompletion agg;
  for (const auto& fcfg : cfg_->FolderList()) {
    if (device != protocol::LocalViewDeviceID() && !fcfg.SharedWith(device)) continue;
    auto c = folderCompletion(device, fcfg.ID);
    // One folder that can't answer, such as a paused one, fails the whole sum.
    if (!c) return std::unexpected(c.error());
    agg.add(*c);
  }
  return agg;
}

// Takes the file set under fmut_, lets go, takes a database snapshot, then holds pmut_ for the
// download progress. The two locks are not held together here, and the shared_ptr keeps the file
// set alive after fmut_ is released.
base::Result<FolderCompletion> model::folderCompletion(const protocol::DeviceID& device, const std::string& folder) {
  std::shared_ptr<db::FileSet> fset;
  {
    std::shared_lock g(*fmut_);
    if (!folderRunners_.contains(folder)) return std::unexpected(checkFolderRunningLocked(folder));
    auto it = folderFiles_.find(folder);
    if (it == folderFiles_.end()) return std::unexpected(checkFolderRunningLocked(folder));
    fset = it->second;
  }
  auto snap = fset->Snapshot();
  if (!snap) return std::unexpected(snap.error());

  int64_t downloaded = 0;
  {
    std::shared_lock pl(*pmut_);
    if (auto it = deviceDownloads_.find(device); it != deviceDownloads_.end()) {
      downloaded = BytesDownloaded(it->second, folder);
    }
  }

  db::Counts need = (*snap)->NeedSize(device);
  need.Bytes -= downloaded;
  // Progress is counted in blocks and may exceed the file: 3000 needed bytes less one block of
  // 131072 give -128072. Without this limit the percentage would rise above 100.
  if (need.Bytes < 0) need.Bytes = 0;
  // Progress lowers only the needed bytes; needed items and deletions stay as the snapshot gives
  // them. These are also the last reads before the snapshot is released.
  auto comp = newFolderCompletion((*snap)->GlobalSize(), need, (*snap)->Sequence(device));
  (*snap)->Release();

  events::MapData shown;
  shown.values = comp.Map();
  Log().Debugf("{} Completion({}, {}): {}", String(), device.String(), base::Quote(folder), shown.String());
  return comp;
}

// ---- snapshots and progress ----

base::Result<std::unique_ptr<db::Snapshot>> model::DBSnapshot(const std::string& folder) {
  std::shared_ptr<db::FileSet> fset;
  {
    std::shared_lock g(*fmut_);
    if (!folderRunners_.contains(folder)) return std::unexpected(checkFolderRunningLocked(folder));
    auto it = folderFiles_.find(folder);
    if (it == folderFiles_.end()) return std::unexpected(checkFolderRunningLocked(folder));
    fset = it->second;
  }
  // The snapshot passes to the caller, who must call Release when done with it.
  return fset->Snapshot();
}

int64_t model::FolderProgressBytesCompleted(const std::string& folder) {
  return progressEmitter_ ? progressEmitter_->BytesCompleted(folder) : 0;
}

// ---- need lists ----

base::Result<needFolderFilesResult> model::NeedFolderFiles(const std::string& folder, int page, int perpage) {
  std::shared_ptr<db::FileSet> fset;
  servicePtr runner;
  config::FolderConfiguration fcfg;
  {
    std::shared_lock g(*fmut_);
    auto it = folderFiles_.find(folder);
    // Only the file set is required here. Without a runner the job part is skipped and the page is
    // filled from the need list alone.
    if (it == folderFiles_.end()) return std::unexpected(ErrFolderMissing());
    fset = it->second;
    if (auto r = folderRunners_.find(folder); r != folderRunners_.end()) runner = r->second;
    if (auto c = folderCfgs_.find(folder); c != folderCfgs_.end()) fcfg = c->second;
  }
  needFolderFilesResult res;
  auto skipOpt = pageSkip(page, perpage);
  if (!skipOpt) return res;
  int64_t skip = *skipOpt;

  auto snap = fset->Snapshot();
  if (!snap) return std::unexpected(snap.error());
  std::set<std::string> seen;
  int64_t budget = perpage;
  if (runner) {
    auto [progressNames, queuedNames, skipped] = runner->Jobs(page, perpage);
    auto fill = [&](const std::vector<std::string>& names, std::vector<db::FileInfoTruncated>& out) {
      out.reserve(names.size());
      for (const auto& name : names) {
        auto [gf, ok] = (*snap)->GetGlobalTruncated(name);
        if (ok) seen.insert(name);
        // A name without a global record keeps its place as an empty entry. It is not put in seen,
        // so it uses none of the budget below.
        out.push_back(ok ? std::move(gf) : db::FileInfoTruncated{});
      }
    };
    fill(progressNames, res.progress);
    fill(queuedNames, res.queued);
    budget -= int64_t(seen.size());
    if (budget <= 0) {
      (*snap)->Release();
      return res;
    }
    // The jobs passed over by the runner are part of the skip. Page 2 with 3 per page passes over
    // 3 entries; if 2 of them were jobs, 1 is left to pass over in the need list.
    skip -= skipped;
    if (skip < 0) skip = 0;
  }
  bool ignoreDelete = fcfg.IgnoreDelete;
  (*snap)->WithNeedTruncated(protocol::LocalViewDeviceID(), [&](const db::FileIntf& f) {
    // Returning true goes on to the next entry, false ends the walk. Ignored deletions are dropped
    // before the skip, so they take no place in the paging.
    if (ignoreDelete && f.IsDeleted()) return true;
    if (skip > 0) {
      skip--;
      return true;
    }
    std::string name(f.FileName());
    if (seen.contains(name)) return true;
    res.rest.push_back(*f.AsTruncated());
    budget--;
    return budget > 0;
  });
  (*snap)->Release();
  return res;
}

namespace {
// Passes over skip qualifying entries, then keeps at most perpage.
class pager {
 public:
  pager(int64_t skip, int64_t perpage) : skip_(skip), left_(perpage) {}
  // False once the page is full.
  bool offer(const db::FileIntf& f) {
    if (skip_ > 0) {
      skip_--;
      return true;
    }
    out.push_back(*f.AsTruncated());
    // Counts down after storing, so left_ must start at 1 or more; pageSkip refuses a smaller
    // perpage. With 1, the first stored entry ends the walk.
    return --left_ > 0;
  }
  std::vector<db::FileInfoTruncated> out;

 private:
  int64_t skip_;
  int64_t left_;
};
}  // namespace

base::Result<std::vector<db::FileInfoTruncated>> model::RemoteNeedFolderFiles(const std::string& folder,
                                                                              const protocol::DeviceID& device,
                                                                              int page, int perpage) {
  auto fset = folderFileSet(folder);
  if (!fset) return std::unexpected(ErrFolderMissing());
  auto skip = pageSkip(page, perpage);
  if (!skip) return std::vector<db::FileInfoTruncated>{};
  auto snap = fset->Snapshot();
  if (!snap) return std::unexpected(snap.error());
  pager p(*skip, perpage);
  (*snap)->WithNeedTruncated(device, [&](const db::FileIntf& f) { return p.offer(f); });
  (*snap)->Release();
  // p.out is a member, not a local variable, so without std::move it would be copied.
  return std::move(p.out);
}

base::Result<std::vector<db::FileInfoTruncated>> model::LocalChangedFolderFiles(const std::string& folder, int page,
                                                                                int perpage) {
  std::shared_ptr<db::FileSet> fset;
  config::FolderType type = config::FolderTypeSendReceive;
  {
    std::shared_lock g(*fmut_);
    auto it = folderFiles_.find(folder);
    if (it == folderFiles_.end()) return std::unexpected(ErrFolderMissing());
    fset = it->second;
    if (auto c = folderCfgs_.find(folder); c != folderCfgs_.end()) type = c->second.Type;
  }
  auto snap = fset->Snapshot();
  if (!snap) return std::unexpected(snap.error());
  std::vector<db::FileInfoTruncated> out;
  auto changed = (*snap)->ReceiveOnlyChangedSize();
  auto skip = pageSkip(page, perpage);
  if (db::TotalItems(changed) == 0 || !skip) {
    (*snap)->Release();
    return out;
  }
  bool recvEnc = type == config::FolderTypeReceiveEncrypted;
  pager p(*skip, perpage);
  (*snap)->WithHaveTruncated(protocol::LocalViewDeviceID(), [&](const db::FileIntf& f) {
    // Filtered before offer, so that page positions count listed entries only. In a
    // receive-encrypted folder deleted entries are left out.
    if (!f.IsReceiveOnlyChanged() || (recvEnc && f.IsDeleted())) return true;
    return p.offer(f);
  });
  (*snap)->Release();
  return std::move(p.out);
}

// ---- usage report ----

void model::UsageReportingStats(UsageReport& report, int version, bool preview) {
  if (version < 3) return;
  auto blocks = TakeBlockStats(!preview);
  auto get = [&](const char* k) {
    auto it = blocks.find(k);
    return it == blocks.end() ? int64_t(0) : it->second;
  };
  // The block counts are assigned, while the transport and ignore counts below are added to what
  // the report already holds.
  report.BlockStats.Total = get("total");
  report.BlockStats.Renamed = get("renamed");
  report.BlockStats.Reused = get("reused");
  report.BlockStats.Pulled = get("pulled");
  report.BlockStats.CopyOrigin = get("copyOrigin");
  report.BlockStats.CopyOriginShifted = get("copyOriginShifted");
  report.BlockStats.CopyElsewhere = get("copyElsewhere");

  {
    std::shared_lock pl(*pmut_);
    for (const auto& [id, c] : conn_) {
      if (c) report.TransportStats[c->Transport()]++;
    }
  }

  for (const auto& fcfg : cfg_->FolderList()) {
    auto [lines, patterns, err] = CurrentIgnores(fcfg.ID);
    // A folder whose ignores can't be read is left out; the others are still counted.
    if (err) continue;
    report.IgnoreStats.Lines += int64_t(lines.size());
    for (const auto& line : lines) countIgnoreLine(report.IgnoreStats, line);
  }
}

}  // namespace talvorine::model
