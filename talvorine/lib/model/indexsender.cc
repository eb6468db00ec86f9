/*
 * Sends a folder's local records to a peer and manages the senders of one connection, one per
 * folder. A sender walks the file set upwards from the last sequence it sent, strips each record
 * of local details, sends them in batches and then waits for a wake-up. The registry picks the
 * sequence a new sender starts from, or keeps the start info of a folder until it is resumed.
 * Pausing and resuming pass through a queue that the sender's loop empties between passes, and the
 * caller blocks until its entry is taken or the sender has ended.
 */
#include "talvorine/lib/model/indexsender.h"

#include <fmt/format.h>

#include "talvorine/lib/db/failure.h"
#include "talvorine/lib/db/fileinfobatch.h"
#include "talvorine/lib/model/log.h"
#include "talvorine/lib/svcutil/svcutil.h"

namespace talvorine::model {

namespace {
constexpr base::Duration kSendPause = std::chrono::milliseconds(250);
constexpr base::Duration kTick = std::chrono::minutes(1);

std::string addr(const void* p) { return fmt::format("{}", p); }
}  // namespace

// Turns a stored record into what the peer may see. The local flags are cleared last, after both
// checks have looked at the record; on the wire just the invalid mark is left of them.
void prepareFileInfoForIndex(protocol::FileInfo& f) {
  // Bit 31 is the counts' need flag, never a flag of the record itself.
  f.RawInvalid = protocol::IsInvalid(f);
  // An empty version vector comes before any vector with a counter, so a change made in a
  // receive-only folder does not win over the peers' version.
  if (protocol::IsReceiveOnlyChanged(f)) f.Version = protocol::Vector{};
  f.LocalFlags = 0;
  f.VersionHash.clear();
}

// ---- the sender ----

indexSender::indexSender(protocol::ConnectionPtr conn, std::shared_ptr<const base::StopSignal> connClosed,
                         std::string folder, bool folderIsReceiveEncrypted, std::shared_ptr<db::FileSet> fset,
                         int64_t prevSequence, events::LoggerPtr evLogger, base::Clock& clock)
    : conn_(std::move(conn)),
      connClosed_(std::move(connClosed)),
      folder_(std::move(folder)),
      folderIsReceiveEncrypted_(folderIsReceiveEncrypted),
      evLogger_(std::move(evLogger)),
      clock_(clock),
      fset_(std::move(fset)),
      prevSequence_(prevSequence) {}

std::string indexSender::String() const {
  return fmt::format("indexSender@{} for {} to {} at {}", addr(this), folder_, conn_->ID().String(),
                     conn_->String());
}

// The flag is set under mu_ and stays set until a wait consumes it, so a wake-up that comes while
// the sender is busy is not lost.
void indexSender::wake() {
  std::lock_guard g(mu_);
  woken_ = true;
  cv_.notify_all();
}

// Queues a file set, or null for a pause, and blocks until Serve's loop has taken it or the sender
// has ended. It must not be called from Serve's own thread, which would wait for itself.
void indexSender::handTo(std::shared_ptr<db::FileSet> fset) {
  auto h = std::make_shared<handOver>();
  h->fset = std::move(fset);
  // Closing done_ does not touch cv_ by itself; this callback wakes the wait below when the sender
  // ends.
  uint64_t id = done_.OnClose([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  {
    std::unique_lock lk(mu_);
    handOvers_.push_back(h);
    cv_.notify_all();
    cv_.wait(lk, [&] { return h->taken || done_.Closed(); });
    // The sender ended without taking the entry, so it is withdrawn.
    if (!h->taken) std::erase(handOvers_, h);
  }
  done_.RemoveOnClose(id);
}

void indexSender::pause() { handTo(nullptr); }

void indexSender::resume(std::shared_ptr<db::FileSet> fset) {
  // Null means pause in the queue, so a resume without a file set must not get there.
  if (fset == nullptr) return;
  handTo(std::move(fset));
}

// Runs until the context ends, the connection closes or a pass fails. Each turn of the loop either
// waits or sends one pass.
base::Status indexSender::Serve(const base::ContextPtr& ctx) {
  Log().Debugf("Starting indexSender for {} to {} at {} (slv={})", folder_, conn_->ID().String(), conn_->String(),
               prevSequence_);

  // The two stop signals only wake the loop, which then checks them itself at the top of each
  // turn.
  auto onWake = [this] { wake(); };
  uint64_t ctxWatch = ctx->Done().OnClose(onWake);
  uint64_t connWatch = connClosed_->OnClose(onWake);

  // A context of its own lets the event task be stopped when the connection closes or a send
  // fails, while ctx is still live.
  auto [fwdCtx, fwdCancel] = base::WithCancel(ctx);
  base::TaskGroup tasks;
  std::unique_ptr<base::Timer> ticker;
  std::unique_ptr<base::Timer> sleeper;

  auto result = [&]() -> base::Status {
    // The first pass runs before the subscription. A change that falls between the two is not
    // missed, because the loop compares sequences before it ever waits.
    auto st = sendIndexTo(ctx);
    auto sub = evLogger_->Subscribe(events::LocalIndexUpdated | events::DeviceDisconnected);
    // Events only wake the sender; what they say is not looked at.
    tasks.Go([&, sub, c = fwdCtx] {
      while (sub->C().Receive(*c)) wake();
    });
    // Wakes the loop to compare sequences even when no event arrives. The timer fires once; the
    // loop arms it again after it has seen tickFired_.
    ticker = clock_.AfterFunc(kTick, [&] {
      std::lock_guard g(mu_);
      tickFired_ = true;
      woken_ = true;
      cv_.notify_all();
    });
    bool paused = false;
    struct unsub {
      events::SubscriptionPtr s;
      ~unsub() { s->Unsubscribe(); }
    } unsubscribe{sub};

    while (st) {
      if (connClosed_->Closed()) return base::Ok();
      if (auto e = ctx->Err()) return std::unexpected(*e);

      // A paused sender only waits for its resume: nothing is sent meanwhile.
      if (paused || fset_->Sequence(protocol::LocalViewDeviceID()) <= prevSequence_) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] {
          return woken_ || !handOvers_.empty() || ctx->Done().Closed() || connClosed_->Closed();
        });
        // Cleared under the lock, before the next turn reads the sequence, so a later change sets
        // it anew.
        woken_ = false;
        if (tickFired_) {
          tickFired_ = false;
          ticker->Reset(kTick);
        }
        // Hand-overs are taken only in this branch, between passes, so fset_ does not change under
        // a running sendIndexTo. One is taken per turn; any left over keep the wait's condition
        // true.
        if (!handOvers_.empty()) {
          auto h = handOvers_.front();
          handOvers_.pop_front();
          if (h->fset == nullptr) {
            paused = true;
          } else {
            fset_ = h->fset;
            paused = false;
          }
          // Set after the switch and under mu_: when pause or resume returns, the new state
          // already holds.
          h->taken = true;
          cv_.notify_all();
        }
        continue;
      }

      st = sendIndexTo(ctx);
      // Changes that arrive meanwhile go out together in the next pass.
      {
        std::unique_lock lk(mu_);
        sleepOver_ = false;
        sleeper = clock_.AfterFunc(kSendPause, [&] {
          std::lock_guard g(mu_);
          sleepOver_ = true;
          cv_.notify_all();
        });
        // Wake-ups and hand-overs do not cut this pause short; they keep until the next wait. Only
        // the two stop signals do.
        cv_.wait(lk, [&] { return sleepOver_ || ctx->Done().Closed() || connClosed_->Closed(); });
      }
      sleeper->Stop();
    }
    return st;
  }();

  // The event task has to end before Wait can return, hence the cancel first. done_ is closed
  // last, which frees callers still blocked in handTo.
  fwdCancel();
  tasks.Wait();
  if (ticker) ticker->Stop();
  if (sleeper) sleeper->Stop();
  ctx->Done().RemoveOnClose(ctxWatch);
  connClosed_->RemoveOnClose(connWatch);
  done_.Close();
  Log().Debugf("Exiting indexSender for {} to {} at {}: {}", folder_, conn_->ID().String(), conn_->String(),
               result ? std::string("<nil>") : result.error().Text());
  // Even an orderly end is returned as a no-restart error, so that the supervisor does not start
  // this sender again; the registry creates a new one when needed.
  if (result) return std::unexpected(svcutil::NoRestartErr());
  return std::unexpected(svcutil::NoRestartErr(result.error()));
}

// Sends everything above prevSequence_ in one walk and moves prevSequence_ up. With prevSequence_
// at 41 the walk starts at 42.
base::Status indexSender::sendIndexTo(const base::ContextPtr& ctx) {
  // At 0 nothing has been sent yet, so the first batch goes as a whole index, which replaces what
  // the peer holds. Three batches then go out as Index, IndexUpdate, IndexUpdate.
  bool initial = prevSequence_ == 0;
  db::FileInfoBatch batch([&](const std::vector<protocol::FileInfo>& fs) -> base::Status {
    int64_t size = 0;
    for (const auto& f : fs) size += static_cast<int64_t>(f.ProtoSize());
    Log().Debugf("{}: Sending {} files (<{} bytes)", String(), fs.size(), size);
    if (initial) {
      initial = false;
      return conn_->Index(ctx, folder_, fs);
    }
    return conn_->IndexUpdate(ctx, folder_, fs);
  });

  auto snap = fset_->Snapshot();
  if (!snap) return std::unexpected(svcutil::AsFatalErr(snap.error(), svcutil::ExitStatus::Error));
  struct releaser {
    db::Snapshot& s;
    ~releaser() { s.Release(); }
  } release{**snap};

  // Tells whether the last record appended was a deletion. A full batch is flushed before a
  // non-deletion and before a deletion that follows another, but not before the first deletion
  // after a file.
  bool previousWasDelete = false;
  int64_t lastSequence = 0;
  // Carries an error out of the walk, whose callback can only say whether to go on.
  std::optional<base::Error> walkErr;
  const int64_t start = prevSequence_ + 1;
  (*snap)->WithHaveSequence(start, [&](const db::FileIntf& fi) {
    const protocol::FileInfo* f = fi.AsFileInfo();
    if (f == nullptr) return true;
    // A deletion that follows a non-deletion still joins a full batch.
    if (batch.Full() && (!f->Deleted || previousWasDelete)) {
      if (auto st = batch.Flush(); !st) {
        walkErr = st.error();
        return false;
      }
    }
    // Sequences must begin at start or later and rise strictly: from 42 on, 42 then 45 is fine,
    // while a second 45 or a 41 triggers the repair. A successful repair ends the walk without an
    // error: what was gathered is still sent, and a later pass reads the rest from a new snapshot.
    if (f->Sequence < start || (lastSequence > 0 && f->Sequence <= lastSequence)) {
      Log().Warnln("Non-increasing sequence detected: Checking and repairing the db...");
      auto repaired = fset_->RepairSequence();
      if (!repaired) {
        Log().Warnln("Failed repairing sequence entries:", repaired.error().Text());
        walkErr = svcutil::NewFatalErr(base::Error("Failed repairing sequence entries", repaired.error()),
                                       svcutil::ExitStatus::Error);
        return false;
      }
      db::LogFailure(evLogger_, "detected and repaired non-increasing sequence");
      Log().Infof("Repaired {} sequence entries in database", *repaired);
      return false;
    }
    // Noted before the filter below, so records held back count as done. Otherwise a pass ending
    // on one would leave prevSequence_ behind the local sequence, and the loop would walk again
    // instead of waiting.
    lastSequence = f->Sequence;
    if (folderIsReceiveEncrypted_ && protocol::IsReceiveOnlyChanged(*f)) return true;
    // Changed on a copy; the walk's record stays as it is.
    protocol::FileInfo out = *f;
    prepareFileInfoForIndex(out);
    previousWasDelete = out.Deleted;
    batch.Append(std::move(out));
    return true;
  });
  // What is left in the batch is not sent and prevSequence_ does not move; the error ends Serve.
  if (walkErr) return std::unexpected(*walkErr);

  auto st = batch.Flush();
  // A walk that saw no record must not reset this to 0, which would make the next pass send a
  // whole index.
  if (lastSequence != 0) prevSequence_ = lastSequence;
  return st;
}

// ---- the registry ----

namespace {
// The handle refers back to the sender: dropped once it has stopped.
void stopSender(svcutil::Supervisor& sup, indexSender& s) {
  removeAndWait(sup, s.handle);
  s.handle = {};
}
}  // namespace

indexSenderRegistry::indexSenderRegistry(protocol::DeviceID id, protocol::ConnectionPtr conn,
                                         std::shared_ptr<const base::StopSignal> closed, svcutil::Supervisor& sup,
                                         events::LoggerPtr evLogger, base::Clock& clock)
    : deviceID_(id), sup_(sup), evLogger_(std::move(evLogger)), conn_(std::move(conn)), closed_(std::move(closed)),
      clock_(clock) {}

indexSenderRegistry::~indexSenderRegistry() {
  std::lock_guard g(mut_);
  for (auto& [folder, s] : indexSenders_) stopSender(sup_, *s);
}

// Needs mut_. A folder without a sender is left alone.
void indexSenderRegistry::stopLocked(const std::string& folder) {
  auto it = indexSenders_.find(folder);
  if (it == indexSenders_.end()) return;
  stopSender(sup_, *it->second);
  indexSenders_.erase(it);
}

void indexSenderRegistry::add(const config::FolderConfiguration& folder, std::shared_ptr<db::FileSet> fset,
                              const indexSenderStartInfo& startInfo) {
  std::lock_guard g(mut_);
  addLocked(folder, std::move(fset), startInfo);
  Log().Debugf("Started index sender for device {} and folder {}", protocol::ShortIDString(deviceID_.Short()),
               folder.ID);
}

// Needs mut_. Compares what the peer says it has of our index, to find where to start, and what it
// says of its own index, to decide whether its stored records still count. Then it replaces any
// sender of the folder.
void indexSenderRegistry::addLocked(const config::FolderConfiguration& folder, std::shared_ptr<db::FileSet> fset,
                                    const indexSenderStartInfo& startInfo) {
  const auto& local = protocol::LocalViewDeviceID();
  protocol::IndexID myIndexID = fset->IndexID(local);
  int64_t mySequence = fset->Sequence(local);
  int64_t startSequence = 0;
  const std::string dev = deviceID_.String();
  const std::string desc = folder.Description();

  if (startInfo.local.IndexID == myIndexID) {
    // With our sequence at 100, a peer that has 80 gets the records from 81 on. One that claims
    // 120 cannot match this database, so it starts at 0 and gets everything.
    if (startInfo.local.MaxSequence > mySequence) {
      Log().Infof("Device {} folder {} is delta index compatible, but seems out of sync with reality", dev, desc);
      startSequence = 0;
    } else {
      Log().Debugf("Device {} folder {} is delta index compatible (mlv={})", dev, desc, startInfo.local.MaxSequence);
      startSequence = startInfo.local.MaxSequence;
    }
  } else if (startInfo.local.IndexID != 0) {
    Log().Infof("Device {} folder {} has mismatching index ID for us ({} != {})", dev, desc,
                protocol::IndexIDString(startInfo.local.IndexID), protocol::IndexIDString(myIndexID));
  } else {
    Log().Debugf("Device {} folder {} has no index ID for us", dev, desc);
  }

  // Without an ID nothing ties the stored records to what the peer will send, so they are dropped.
  // A different ID drops them too and is then remembered; an equal one keeps them, and updates can
  // build on them.
  if (startInfo.remote.IndexID == 0) {
    Log().Debugf("Device {} folder {} does not announce an index ID", dev, desc);
    fset->Drop(deviceID_);
  } else if (startInfo.remote.IndexID != fset->IndexID(deviceID_)) {
    Log().Infof("Device {} folder {} has a new index ID ({})", dev, desc,
                protocol::IndexIDString(startInfo.remote.IndexID));
    fset->Drop(deviceID_);
    fset->SetIndexID(deviceID_, startInfo.remote.IndexID);
  }

  // The old sender is stopped before the new one is added, so two never send the same folder at
  // once.
  stopLocked(folder.ID);
  startInfos_.erase(folder.ID);

  auto s = std::make_shared<indexSender>(conn_, closed_, folder.ID, folder.Type == config::FolderTypeReceiveEncrypted,
                                         std::move(fset), startSequence, evLogger_, clock_);
  s->handle = addService(sup_, s);
  indexSenders_[folder.ID] = s;
}

// Keeps the start info until resume brings a file set. A running sender is stopped first: a folder
// has either a sender or a pending start info, not both.
void indexSenderRegistry::addPending(const std::string& folder, const indexSenderStartInfo& startInfo) {
  std::lock_guard g(mut_);
  const std::string dev = protocol::ShortIDString(deviceID_.Short());
  if (indexSenders_.contains(folder)) {
    stopLocked(folder);
    Log().Debugf("Removed index sender for device {} and folder {} due to added pending", dev, folder);
  }
  startInfos_[folder] = startInfo;
  Log().Debugf("Pending index sender for device {} and folder {}", dev, folder);
}

void indexSenderRegistry::remove(const std::string& folder) {
  std::lock_guard g(mut_);
  stopLocked(folder);
  startInfos_.erase(folder);
  Log().Debugf("Removed index sender for device {} and folder {}", protocol::ShortIDString(deviceID_.Short()),
               folder);
}

void indexSenderRegistry::removeAllExcept(const std::set<std::string>& except) {
  std::lock_guard g(mut_);
  const std::string dev = protocol::ShortIDString(deviceID_.Short());
  for (auto it = indexSenders_.begin(); it != indexSenders_.end();) {
    if (except.contains(it->first)) {
      ++it;
      continue;
    }
    stopSender(sup_, *it->second);
    Log().Debugf("Removed index sender for device {} and folder {} (removeAllExcept)", dev, it->first);
    // Erasing returns the next entry, so the iterator is advanced by hand only for entries that
    // are kept.
    it = indexSenders_.erase(it);
  }
  for (auto it = startInfos_.begin(); it != startInfos_.end();) {
    if (except.contains(it->first)) {
      ++it;
      continue;
    }
    Log().Debugf("Removed pending index sender for device {} and folder {} (removeAllExcept)", dev, it->first);
    it = startInfos_.erase(it);
  }
}

// Blocks with mut_ held until the sender has taken the pause or has ended. A folder that is only
// pending has no sender and is left as it is.
void indexSenderRegistry::pause(const std::string& folder) {
  std::lock_guard g(mut_);
  const std::string dev = protocol::ShortIDString(deviceID_.Short());
  auto it = indexSenders_.find(folder);
  if (it == indexSenders_.end()) {
    Log().Debugf("No index sender for device {} and folder {} to pause", dev, folder);
    return;
  }
  it->second->pause();
  Log().Debugf("Paused index sender for device {} and folder {}", dev, folder);
}

// A pending start info wins and starts a new sender with it; otherwise an existing sender gets the
// new file set and goes on from its last sequence. With neither, nothing happens.
void indexSenderRegistry::resume(const config::FolderConfiguration& folder, std::shared_ptr<db::FileSet> fset) {
  std::lock_guard g(mut_);
  const std::string dev = protocol::ShortIDString(deviceID_.Short());
  if (auto info = startInfos_.find(folder.ID); info != startInfos_.end()) {
    if (indexSenders_.contains(folder.ID)) {
      stopLocked(folder.ID);
      Log().Debugf("Removed index sender for device {} and folder {} in resume", dev, folder.ID);
    }
    // A copy, because addLocked erases the entry that info points to while the values may still be
    // in use.
    auto start = info->second;
    addLocked(folder, std::move(fset), start);
    startInfos_.erase(folder.ID);
    Log().Debugf("Started index sender for device {} and folder {} in resume", dev, folder.ID);
  } else if (auto it = indexSenders_.find(folder.ID); it != indexSenders_.end()) {
    it->second->resume(std::move(fset));
    Log().Debugf("Resume index sender for device {} and folder {}", dev, folder.ID);
  } else {
    Log().Debugf("Not resuming index sender for device {} and folder {} as none is paused and there is no start info",
                 dev, folder.ID);
  }
}

// Paused senders are included, since pausing does not take them out of the map.
std::set<std::string> indexSenderRegistry::running() const {
  std::lock_guard g(mut_);
  std::set<std::string> r;
  for (const auto& [f, s] : indexSenders_) r.insert(f);
  return r;
}

std::set<std::string> indexSenderRegistry::pending() const {
  std::lock_guard g(mut_);
  std::set<std::string> r;
  for (const auto& [f, s] : startInfos_) r.insert(f);
  return r;
}

}  // namespace talvorine::model
