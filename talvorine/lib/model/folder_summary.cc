/*
 * Computes folder summaries and sends them out as FolderSummary and FolderCompletion events. Two
 * tasks under one supervisor do the work: listenForUpdates turns incoming events into marked
 * folder names, and calculateSummaries sends the marked ones on a timer, or at once for a folder
 * handed over when its sync ends. Timed passes send only if OnEventRequest was called in the last
 * 60 seconds; otherwise the marks stay. calcMu_ guards the handover between the tasks, foldersMut_
 * the marks and lastEventReqMut_ the request time.
 */
#include "talvorine/lib/model/folder_summary.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "lib/base/json.h"
#include "talvorine/lib/model/model.h"
#include "talvorine/lib/model/log.h"
#include "talvorine/lib/svcutil/svcutil.h"

namespace talvorine::model {

namespace {

// listenForUpdates handles three of these types itself and reads "folder" from the rest. A type
// added here without that key needs its own case, or it would mark the empty name.
constexpr events::EventType kSummaryEvents =
    events::DeviceConnected | events::LocalIndexUpdated | events::RemoteIndexUpdated | events::StateChanged |
    events::DownloadProgress | events::RemoteDownloadProgress | events::FolderWatchStateChanged;

// The FolderSummary event: "folder" and "summary".
class folderSummaryEventData final : public events::EventData {
 public:
  folderSummaryEventData(std::string folder, FolderSummary s) : folder_(std::move(folder)), summary_(std::move(s)) {}
  void WriteJSON(quillora::base::JsonWriter& w) const override {
    w.BeginObject();
    w.Field("folder", folder_);
    w.Key("summary");
    WriteSummaryJSON(w, summary_);
    w.EndObject();
  }
  std::string String() const override {
    quillora::base::JsonWriter w;
    WriteJSON(w);
    return w.Take();
  }

 private:
  std::string folder_;
  FolderSummary summary_;
};

// The event's data as JSON, for data types of other components.
nlohmann::json dataJSON(const events::Event& e) {
  if (!e.Data) return nlohmann::json::object();
  quillora::base::JsonWriter w;
  e.Data->WriteJSON(w);
  // The last argument turns exceptions off: bad JSON gives a discarded value, which becomes an
  // empty object like an event without data.
  auto j = nlohmann::json::parse(w.str(), nullptr, false);
  return j.is_discarded() ? nlohmann::json::object() : j;
}

// Looks the key up directly in MapData and goes through JSON for other data types. A missing key
// and a value that isn't a string both give "", so callers can't tell them from an empty text.
std::string textOf(const events::Event& e, const std::string& key) {
  if (auto m = dynamic_cast<const events::MapData*>(e.Data.get())) {
    auto it = m->values.find(key);
    if (it == m->values.end()) return "";
    if (auto s = std::get_if<std::string>(&it->second)) return *s;
    return "";
  }
  auto j = dataJSON(e);
  if (j.is_object() && j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
  return "";
}

}  // namespace

void WriteSummaryJSON(quillora::base::JsonWriter& w, const FolderSummary& s) {
  w.BeginObject();
  for (const auto& [k, v] : s) {
    w.Key(k);
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          // The types are matched exactly, and the last branch takes what is left as a time. A new
          // alternative in the summary's value type needs a branch of its own.
          if constexpr (std::is_same_v<T, int64_t>) {
            w.Int(x);
          } else if constexpr (std::is_same_v<T, std::string>) {
            w.String(x);
          } else if constexpr (std::is_same_v<T, bool>) {
            w.Bool(x);
          } else {
            w.Time(x);
          }
        },
        v);
  }
  w.EndObject();
}

folderSummaryService::folderSummaryService(config::WrapperPtr cfg, summaryModel* m, protocol::DeviceID id,
                                           events::LoggerPtr evLogger, base::Clock& clock)
    : cfg_(std::move(cfg)), model_(m), id_(id), evLogger_(std::move(evLogger)), clock_(clock) {
  sup_ = std::make_unique<svcutil::Supervisor>("folderSummaryService", svcutil::SpecWithDebugLogger(LogPtr()));
  sup_->Add(svcutil::AsService([this](const base::ContextPtr& ctx) { return listenForUpdates(ctx); },
                               String() + "/listenForUpdates"));
  sup_->Add(svcutil::AsService([this](const base::ContextPtr& ctx) { return calculateSummaries(ctx); },
                               String() + "/calculateSummaries"));
}

// The tasks hold this, so the supervisor goes first, while the other members still exist.
folderSummaryService::~folderSummaryService() { sup_.reset(); }

FolderSummaryServicePtr NewFolderSummaryService(config::WrapperPtr cfg, summaryModel* m, protocol::DeviceID id,
                                                events::LoggerPtr evLogger, base::Clock& clock) {
  return std::make_shared<folderSummaryService>(std::move(cfg), m, id, std::move(evLogger), clock);
}

std::string folderSummaryService::String() const { return fmt::format("FolderSummaryService@{}", fmt::ptr(this)); }

base::Status folderSummaryService::Serve(const base::ContextPtr& ctx) { return sup_->Serve(ctx); }

void folderSummaryService::OnEventRequest() {
  std::lock_guard g(lastEventReqMut_);
  lastEventReq_ = clock_.Now();
}

base::Result<FolderSummary> folderSummaryService::Summary(const std::string& folder) {
  FolderSummary res;
  db::Counts global, local, need, ro;
  int64_t ourSeq = 0, remoteSeq = 0;
  int64_t errors = 0;
  std::optional<base::Error> err;
  auto errs = model_->FolderErrors(folder);
  // The snapshot is taken only if the error list could be read. On failure the counts and
  // sequences keep their zeros.
  if (errs) {
    errors = int64_t(errs->size());
    auto snap = model_->DBSnapshot(folder);
    if (snap) {
      global = (*snap)->GlobalSize();
      local = (*snap)->LocalSize();
      need = (*snap)->NeedSize(protocol::LocalViewDeviceID());
      ro = (*snap)->ReceiveOnlyChangedSize();
      ourSeq = (*snap)->Sequence(protocol::LocalViewDeviceID());
      remoteSeq = (*snap)->Sequence(protocol::GlobalViewDeviceID());
      (*snap)->Release();
    } else {
      err = snap.error();
    }
  } else {
    err = errs.error();
  }
  // A paused or stopped folder gets zeros; any other failure is the answer.
  if (err && !err->Is(ErrFolderPaused()) && !err->Is(ErrFolderNotRunning())) return std::unexpected(*err);

  // The same number goes out under both keys.
  res["errors"] = errors;
  res["pullErrors"] = errors;
  res["invalid"] = std::string();

  // The last parameter exists because the key names differ: "globalDeleted" and "localDeleted",
  // but "needDeletes".
  auto counts = [&](const std::string& prefix, const db::Counts& c, const char* deletedKey) {
    res[prefix + "Files"] = int64_t(c.Files);
    res[prefix + "Directories"] = int64_t(c.Directories);
    res[prefix + "Symlinks"] = int64_t(c.Symlinks);
    res[prefix + deletedKey] = int64_t(c.Deleted);
    res[prefix + "Bytes"] = c.Bytes;
    res[prefix + "TotalItems"] = db::TotalItems(c);
  };
  counts("global", global, "Deleted");
  counts("local", local, "Deleted");

  auto [fcfg, ok] = cfg_->Folder(folder);
  // Must come before the need counts are stored, so that deletions this folder ignores don't
  // appear as outstanding.
  if (ok && fcfg.IgnoreDelete) need.Deleted = 0;
  // Bytes already fetched for unfinished files count as done: 100 needed with 30 fetched leaves
  // 70. Progress and snapshot are read at different moments, so progress can exceed the need; 120
  // fetched gives 0, not -20. inSyncBytes below uses the reduced value.
  need.Bytes -= model_->FolderProgressBytesCompleted(folder);
  if (need.Bytes < 0) need.Bytes = 0;
  counts("need", need, "Deletes");

  if (ok && (fcfg.Type == config::FolderTypeReceiveOnly || fcfg.Type == config::FolderTypeReceiveEncrypted)) {
    res["receiveOnlyChangedFiles"] = int64_t(ro.Files);
    res["receiveOnlyChangedDirectories"] = int64_t(ro.Directories);
    res["receiveOnlyChangedSymlinks"] = int64_t(ro.Symlinks);
    res["receiveOnlyChangedDeletes"] = int64_t(ro.Deleted);
    res["receiveOnlyChangedBytes"] = ro.Bytes;
    res["receiveOnlyTotalItems"] = db::TotalItems(ro);
  }

  res["inSyncFiles"] = int64_t(global.Files) - need.Files;
  res["inSyncBytes"] = global.Bytes - need.Bytes;

  auto [state, changed, stateErr] = model_->State(folder);
  res["state"] = state;
  res["stateChanged"] = changed;
  if (stateErr) res["error"] = stateErr->Text();

  // The sum rises when either the local or the global sequence rises, so one number shows that
  // something changed.
  res["version"] = ourSeq + remoteSeq;
  res["sequence"] = ourSeq + remoteSeq;

  bool patterns = false;
  auto [lines, pats, ignErr] = model_->CurrentIgnores(folder);
  for (const auto& line : lines) {
    // Empty lines and lines that begin with "//" don't count as patterns; the first other line
    // settles it.
    if (!line.empty() && !line.starts_with("//")) {
      patterns = true;
      break;
    }
  }
  res["ignorePatterns"] = patterns;
  if (auto we = model_->WatchError(folder)) res["watchError"] = we->Text();
  return res;
}

void folderSummaryService::mark(const std::string& folder) {
  std::lock_guard g(foldersMut_);
  folders_.insert(folder);
}

std::set<std::string> folderSummaryService::pending() {
  std::lock_guard g(foldersMut_);
  return folders_;
}

// Hands a folder over without blocking. calcWaiting_ stays true until the other task has woken up,
// so immediate_ is checked too; a second offer would otherwise overwrite the first. On false the
// caller must mark the folder instead.
bool folderSummaryService::offerImmediate(const std::string& folder) {
  std::lock_guard g(calcMu_);
  if (!calcWaiting_ || immediate_) return false;
  immediate_ = folder;
  calcCv_.notify_all();
  return true;
}

base::Status folderSummaryService::listenForUpdates(const base::ContextPtr& ctx) {
  auto sub = evLogger_->Subscribe(kSummaryEvents);
  // Ends the subscription on each way out of the function.
  struct unsub {
    events::SubscriptionPtr s;
    ~unsub() { s->Unsubscribe(); }
  } u{sub};
  {
    std::lock_guard g(calcMu_);
    // Set only after subscribing, so a caller that returns from waitListening knows that later
    // events reach this task.
    listening_ = true;
    calcCv_.notify_all();
  }
  for (;;) {
    auto ev = sub->C().Receive(*ctx);
    if (!ev) {
      if (ctx->Done().Closed()) return std::unexpected(ev.error());
      Log().Infoln("folder summary service closed, wait done");
      // The subscription ended although the context is still alive. The task stays here until the
      // context ends instead of returning early to the supervisor.
      ctx->Done().Wait();
      return std::unexpected(ctx->Err().value_or(base::ErrCanceled()));
    }
    switch (ev->Type) {
      case events::DeviceConnected: {
        auto dev = protocol::DeviceIDFromString(textOf(*ev, "id"));
        if (!dev) break;
        std::lock_guard g(foldersMut_);
        // A new connection affects the completion of each folder shared with that device, so all
        // of these are marked.
        for (const auto& f : cfg_->FolderList()) {
          if (f.SharedWith(*dev)) folders_.insert(f.ID);
        }
        break;
      }
      case events::StateChanged: {
        auto to = textOf(*ev, "to"), from = textOf(*ev, "from");
        // Only the end of a sync counts, such as "syncing" to "idle"; "scanning" to "idle" is
        // passed over.
        if (to != "idle" || (from != "syncing" && from != "sync-preparing")) break;
        auto folder = textOf(*ev, "folder");
        if (offerImmediate(folder)) {
          std::lock_guard g(foldersMut_);
          // The folder is being handled now, so its older mark goes; otherwise the next pass would
          // send it a second time.
          folders_.erase(folder);
        } else {
          mark(folder);
        }
        break;
      }
      case events::DownloadProgress: {
        auto j = dataJSON(*ev);
        if (!j.is_object()) break;
        // The top-level keys of the progress data are folder names. An empty object marks nothing.
        for (auto it = j.begin(); it != j.end(); ++it) mark(it.key());
        break;
      }
      default:
        mark(textOf(*ev, "folder"));
        break;
    }
  }
}

std::vector<std::string> folderSummaryService::foldersToHandle() {
  {
    std::lock_guard g(lastEventReqMut_);
    // Returns before touching folders_, so marks made while nobody asks are kept for the next
    // request. A request exactly 60 seconds old still counts.
    if (!lastEventReq_ || clock_.Now() - *lastEventReq_ > std::chrono::seconds(60)) return {};
  }
  std::lock_guard g(foldersMut_);
  // Copied and cleared under one lock, so a folder marked during the pass stays for the next one.
  std::vector<std::string> out(folders_.begin(), folders_.end());
  folders_.clear();
  return out;
}

base::Status folderSummaryService::calculateSummaries(const base::ContextPtr& ctx) {
  // The wait below watches only flags, so closing the context has to set one and wake it.
  auto id = ctx->Done().OnClose([this] {
    std::lock_guard g(calcMu_);
    calcStop_ = true;
    calcCv_.notify_all();
  });
  // Starts a one-shot timer. It is armed again only after a pass, so passes never overlap.
  auto arm = [this](base::Duration d) {
    timer_ = clock_.AfterFunc(d, [this] {
      std::lock_guard g(calcMu_);
      timerFired_ = true;
      calcCv_.notify_all();
    });
  };
  arm(std::chrono::seconds(2));
  for (;;) {
    std::optional<std::string> folder;
    bool pass = false;
    {
      std::unique_lock lk(calcMu_);
      calcWaiting_ = true;
      calcCv_.notify_all();
      calcCv_.wait(lk, [&] { return calcStop_ || immediate_ || timerFired_; });
      calcWaiting_ = false;
      if (calcStop_) break;
      // An offered folder goes first. timerFired_ stays set in that case, so the due pass follows
      // in the next turn.
      if (immediate_) {
        folder = std::exchange(immediate_, std::nullopt);
      } else {
        timerFired_ = false;
        pass = true;
      }
    }
    if (folder) {
      sendSummary(ctx, *folder);
      continue;
    }
    if (pass) {
      auto t0 = clock_.Now();
      for (const auto& f : foldersToHandle()) {
        if (ctx->Done().Closed()) break;
        sendSummary(ctx, f);
      }
      // The pause grows with the work: a pass that took 3 seconds is followed by 2 * 3 + 2 = 8
      // seconds of waiting, so slow summaries can't keep the task busy all the time.
      arm(2 * (clock_.Now() - t0) + std::chrono::seconds(2));
      std::lock_guard g(calcMu_);
      // Counted after the timer is armed, so a test that sees the new count in waitIdle can
      // advance the clock. The notify at the top of the loop wakes the waiter.
      passes_++;
    }
  }
  ctx->Done().RemoveOnClose(id);
  timer_.reset();
  {
    std::lock_guard g(calcMu_);
    // Reset so that a later Serve doesn't stop at once or start with a stale tick.
    calcStop_ = false;
    timerFired_ = false;
  }
  return std::unexpected(ctx->Err().value_or(base::ErrCanceled()));
}

// True once at least the given number of passes is done and the task waits with nothing pending.
// The limit is 10 seconds of real time, not of clock_.
bool folderSummaryService::waitIdle(uint64_t passes) {
  std::unique_lock lk(calcMu_);
  return calcCv_.wait_for(lk, std::chrono::seconds(10),
                          [&] { return calcWaiting_ && !immediate_ && !timerFired_ && passes_ >= passes; });
}

bool folderSummaryService::waitListening() {
  std::unique_lock lk(calcMu_);
  return calcCv_.wait_for(lk, std::chrono::seconds(10), [&] { return listening_; });
}

// A folder whose summary fails sends nothing, and its mark is already gone, so it is tried again
// only after a new event.
void folderSummaryService::sendSummary(const base::ContextPtr& ctx, const std::string& folder) {
  auto s = Summary(folder);
  if (!s) return;
  evLogger_->Log(events::FolderSummary, std::make_shared<folderSummaryEventData>(folder, *s));
  auto [fcfg, ok] = cfg_->Folder(folder);
  if (!ok) return;
  for (const auto& d : fcfg.Devices) {
    if (ctx->Done().Closed()) return;
    // Completion is sent for connected remote devices only, not for this one.
    if (d.DeviceID == id_) continue;
    if (!model_->Connection(d.DeviceID).second) continue;
    auto comp = model_->Completion(d.DeviceID, folder);
    if (!comp) {
      Log().Debugf("Error getting completion for folder {}, device {}: {}", folder, d.DeviceID.String(),
                   comp.error().Text());
      // One device's failure doesn't keep the others from getting their event.
      continue;
    }
    auto data = std::make_shared<events::MapData>();
    // The assignment replaces the whole map, so the folder and device keys must be added after it.
    data->values = comp->Map();
    data->values["folder"] = folder;
    data->values["device"] = d.DeviceID.String();
    evLogger_->Log(events::FolderCompletion, std::move(data));
  }
}

}  // namespace talvorine::model
