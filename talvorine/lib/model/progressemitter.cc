/*
 * Turns the state of the registered pullers into one event and a set of per-peer block messages
 * when a timer fires. The timer's callback just sets a flag; the Serve loop picks it up and runs
 * tick, which compares the registry with the last round, logs the event and works out the updates
 * under mut_, then sends them with the lock released. What a peer was told is kept per device and
 * folder, so later messages carry differences. tick arms the timer again while files are
 * registered, and Register restarts it once the registry had run empty.
 */
#include "talvorine/lib/model/progressemitter.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "lib/base/duration.h"
#include "talvorine/lib/model/log.h"
#include "talvorine/lib/protocol/fileinfo.h"

namespace talvorine::model {

namespace {
std::string addrText(const void* p) { return fmt::format("{}", p); }

void writeProgress(quillora::base::JsonWriter& w, const pullerProgress& p) {
  w.BeginObject();
  w.Field("total", p.Total);
  w.Field("reused", p.Reused);
  w.Field("copiedFromOrigin", p.CopiedFromOrigin);
  w.Field("copiedFromOriginShifted", p.CopiedFromOriginShifted);
  w.Field("copiedFromElsewhere", p.CopiedFromElsewhere);
  w.Field("pulled", p.Pulled);
  w.Field("pulling", p.Pulling);
  w.Field("bytesDone", p.BytesDone);
  w.Field("bytesTotal", p.BytesTotal);
  w.EndObject();
}

// The version has to be the one announced earlier, not the puller's present one, so callers pass
// the version stored in the sent state.
protocol::FileDownloadProgressUpdate forgetUpdate(const std::string& name, const protocol::Vector& version) {
  protocol::FileDownloadProgressUpdate u;
  u.UpdateType = protocol::FileDownloadProgressUpdateTypeForget;
  u.Name = name;
  u.Version = version;
  return u;
}

// The indexes add to what the peer already holds for this name and version. For a first message,
// or right after a forget, the caller passes the whole list.
protocol::FileDownloadProgressUpdate appendUpdate(const std::string& name, const protocol::Vector& version,
                                                  const std::vector<int>& indexes, int blockSize) {
  protocol::FileDownloadProgressUpdate u;
  u.UpdateType = protocol::FileDownloadProgressUpdateTypeAppend;
  u.Name = name;
  u.Version = version;
  u.BlockIndexes.assign(indexes.begin(), indexes.end());
  u.BlockSize = blockSize;
  return u;
}
}  // namespace

// ---- what one peer was told ----

std::vector<protocol::FileDownloadProgressUpdate> sentFolderDownloadState::update(
    const std::vector<sharedPullerStatePtr>& pullers) {
  std::vector<protocol::FileDownloadProgressUpdate> out;
  // Holds the names of all pullers passed in, even those without a block yet; the sweep at the end
  // forgets announced files that are missing from it.
  std::set<std::string> present;
  for (const auto& p : pullers) {
    const auto& name = p->file().Name;
    present.insert(name);
    auto indexes = p->Available();
    const auto& version = p->file().Version;
    auto at = p->AvailableUpdated();
    auto created = p->created();
    // A RawBlockSize of 0 means the protocol's default, so the peer is sent the real size.
    int blockSize = p->file().RawBlockSize != 0 ? p->file().RawBlockSize : int(protocol::kDefaultBlockSize);

    auto it = files.find(name);
    if (it == files.end()) {
      // Nothing to tell before the first block is there.
      if (indexes.empty()) continue;
      files[name] = {indexes, version, at, created, blockSize};
      out.push_back(appendUpdate(name, version, indexes, blockSize));
      continue;
    }
    auto& e = it->second;
    if (at == e.updated && version == e.version) continue;
    // The creation time tells a restarted puller from the old one even when the version is equal.
    // Its index list starts over, so it can't be compared by length with the stored one.
    if (!(version == e.version) || created != e.created) {
      // A new puller for the name: what was said of the old one goes.
      out.push_back(forgetUpdate(name, e.version));
      out.push_back(appendUpdate(name, version, indexes, blockSize));
      e = {indexes, version, at, created, blockSize};
      continue;
    }
    // Relies on Available() growing at its end, so that whatever lies past the stored count is
    // new. With [0 2] stored and [0 2 1] available, fresh is [1]. If the list is no longer than
    // before, nothing is sent but the new time is still recorded.
    std::vector<int> fresh;
    if (indexes.size() > e.blockIndexes.size()) fresh.assign(indexes.begin() + long(e.blockIndexes.size()), indexes.end());
    e.blockIndexes.insert(e.blockIndexes.end(), fresh.begin(), fresh.end());
    e.updated = at;
    if (!fresh.empty()) out.push_back(appendUpdate(name, e.version, fresh, e.blockSize));
  }
  // Runs after the loop above so that present is complete. erase returns the next iterator, which
  // keeps the walk valid.
  for (auto it = files.begin(); it != files.end();) {
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    out.push_back(forgetUpdate(it->first, it->second.version));
    it = files.erase(it);
  }
  return out;
}

// ---- the event ----

void downloadProgressEventData::WriteJSON(quillora::base::JsonWriter& w) const {
  w.BeginObject();
  for (const auto& [folder, files] : folders) {
    w.Key(folder).BeginObject();
    for (const auto& [name, p] : files) {
      w.Key(name);
      writeProgress(w, p);
    }
    w.EndObject();
  }
  w.EndObject();
}

// Nested maps as text: one file "a" in folder "f" starts as map[f:map[a:{Total:, and no folders at
// all gives map[].
std::string downloadProgressEventData::String() const {
  std::string out = "map[";
  bool firstFolder = true;
  for (const auto& [folder, files] : folders) {
    if (!firstFolder) out += " ";
    firstFolder = false;
    out += folder + ":map[";
    bool first = true;
    for (const auto& [name, p] : files) {
      if (!first) out += " ";
      first = false;
      // Doubled braces are fmt's escape for a literal brace around the values.
      out += fmt::format("{}:{{Total:{} Reused:{} CopiedFromOrigin:{} CopiedFromOriginShifted:{} "
                         "CopiedFromElsewhere:{} Pulled:{} Pulling:{} BytesDone:{} BytesTotal:{}}}",
                         name, p.Total, p.Reused, p.CopiedFromOrigin, p.CopiedFromOriginShifted,
                         p.CopiedFromElsewhere, p.Pulled, p.Pulling, p.BytesDone, p.BytesTotal);
    }
    out += "]";
  }
  return out + "]";
}

// ---- the emitter ----

ProgressEmitter::ProgressEmitter(config::WrapperPtr cfg, events::LoggerPtr evLogger, base::Clock& clock)
    : cfg_(std::move(cfg)), evLogger_(std::move(evLogger)), clock_(clock) {
  {
    // The block ends the guard before CommitConfiguration, which takes mut_ itself. The
    // configuration is applied by hand here because the emitter subscribes to changes later, in
    // Serve.
    std::lock_guard g(*mut_);
    resetTimerLocked(std::chrono::milliseconds(1));
  }
  auto current = cfg_->RawCopy();
  CommitConfiguration(current, current);
}

ProgressEmitter::~ProgressEmitter() {
  // The callback uses this object, so the timer is stopped before the members go. It is taken out
  // under mut_, the lock under which resetTimerLocked works on it.
  std::unique_ptr<base::Timer> t;
  {
    std::lock_guard g(*mut_);
    t = std::move(timer_);
  }
  if (t) t->Stop();
}

ProgressEmitterPtr NewProgressEmitter(config::WrapperPtr cfg, events::LoggerPtr evLogger, base::Clock& clock) {
  return std::make_shared<ProgressEmitter>(std::move(cfg), std::move(evLogger), clock);
}

std::string ProgressEmitter::String() const { return "ProgressEmitter@" + addrText(this); }

// The caller holds mut_. The first call creates the timer; later ones move the same timer to the
// new delay.
void ProgressEmitter::resetTimerLocked(base::Duration d) {
  if (timer_) {
    timer_->Reset(d);
    return;
  }
  // Takes wakeMu_ and not mut_, so a firing timer doesn't wait for a running tick. Several firings
  // before the loop wakes collapse into one.
  timer_ = clock_.AfterFunc(d, [this] {
    std::lock_guard g(wakeMu_);
    ticked_ = true;
    wakeCv_.notify_all();
  });
}

bool ProgressEmitter::CommitConfiguration(const config::Configuration&, const config::Configuration& to) {
  std::lock_guard g(*mut_);
  auto newInterval = base::Duration(std::chrono::seconds(to.Options.ProgressUpdateIntervalS));
  if (newInterval > base::Duration(0)) {
    if (disabled_) {
      disabled_ = false;
      Log().Debugln("progress emitter: enabled");
    }
    if (interval_ != newInterval) {
      interval_ = newInterval;
      Log().Debugln("progress emitter: updated interval", base::FormatDuration(interval_));
    }
  } else if (!disabled_) {
    // Reached just on the change from enabled to disabled, while the connections needed for the
    // forget messages are still known.
    clearLocked();
    disabled_ = true;
    Log().Debugln("progress emitter: disabled");
  }
  minBlocks_ = int(to.Options.TempIndexMinBlocks);
  // Disabling leaves the interval alone, so 3 s stays 3 s after a change to 0. If none was set
  // yet, it is still zero here and becomes 1 s.
  if (interval_ < std::chrono::seconds(1)) interval_ = std::chrono::seconds(1);
  return true;
}

// Counts files, not folders, because Deregister can leave a folder behind with an empty map.
size_t ProgressEmitter::lenRegistryLocked() const {
  size_t n = 0;
  for (const auto& [folder, files] : registry_) n += files.size();
  return n;
}

void ProgressEmitter::Register(const sharedPullerStatePtr& s) {
  std::lock_guard g(*mut_);
  if (disabled_) {
    Log().Debugln("progress emitter: disabled, skip registering");
    return;
  }
  Log().Debugln("progress emitter: registering", s->folder(), s->file().Name);
  // Ticking stopped while nothing was registered.
  if (lenRegistryLocked() == 0) resetTimerLocked(interval_);
  // Inserted after the check for an empty registry, which would otherwise not hold. A second
  // puller of the same name replaces the first, and update() then notices the changed version or
  // creation time.
  registry_[s->folder()][s->file().Name] = s;
}

void ProgressEmitter::Deregister(const sharedPullerStatePtr& s) {
  std::lock_guard g(*mut_);
  if (disabled_) {
    Log().Debugln("progress emitter: disabled, skip deregistering");
    return;
  }
  Log().Debugln("progress emitter: deregistering", s->folder(), s->file().Name);
  // The folder's entry stays even when empty. computeProgressUpdatesLocked skips folders without
  // an entry, so removing it would keep the forget message from being sent.
  if (auto it = registry_.find(s->folder()); it != registry_.end()) it->second.erase(s->file().Name);
}

int64_t ProgressEmitter::BytesCompleted(const std::string& folder) {
  std::lock_guard g(*mut_);
  int64_t bytes = 0;
  if (auto it = registry_.find(folder); it != registry_.end()) {
    for (const auto& [name, s] : it->second) bytes += s->Progress().BytesDone;
  }
  return bytes;
}

void ProgressEmitter::temporaryIndexSubscribe(const protocol::ConnectionPtr& conn,
                                              const std::vector<std::string>& folders) {
  std::lock_guard g(*mut_);
  // The sent state is left alone here; the next computeProgressUpdatesLocked drops folders that
  // are no longer in the list.
  connections_[conn->ID()] = conn;
  foldersByConns_[conn->ID()] = folders;
}

void ProgressEmitter::temporaryIndexUnsubscribe(const protocol::ConnectionPtr& conn) {
  std::lock_guard g(*mut_);
  connections_.erase(conn->ID());
  foldersByConns_.erase(conn->ID());
}

base::Duration ProgressEmitter::interval() {
  std::lock_guard g(*mut_);
  return interval_;
}
int ProgressEmitter::minBlocks() {
  std::lock_guard g(*mut_);
  return minBlocks_;
}
bool ProgressEmitter::waitTicks(uint64_t n) {
  std::unique_lock lk(wakeMu_);
  return wakeCv_.wait_for(lk, std::chrono::seconds(10), [&] { return ticks_ >= n; });
}

bool ProgressEmitter::disabled() {
  std::lock_guard g(*mut_);
  return disabled_;
}

// The caller holds mut_. Registrations and subscriptions go too, so after enabling again both have
// to be made anew.
void ProgressEmitter::clearLocked() {
  for (auto& [device, state] : sentDownloadStates_) {
    auto c = connections_.find(device);
    if (c == connections_.end()) continue;
    for (auto& [folder, fstate] : state.folderStates) {
      std::vector<protocol::FileDownloadProgressUpdate> updates;
      for (const auto& [name, f] : fstate.files) updates.push_back(forgetUpdate(name, f.version));
      if (!updates.empty()) c->second->DownloadProgress(base::Background(), folder, std::move(updates));
    }
    state.folderStates.clear();
  }
  registry_.clear();
  sentDownloadStates_.clear();
  connections_.clear();
  foldersByConns_.clear();
}

std::vector<ProgressEmitter::progressUpdate> ProgressEmitter::computeProgressUpdatesLocked() {
  std::vector<progressUpdate> out;
  for (const auto& [device, conn] : connections_) {
    auto fit = foldersByConns_.find(device);
    if (fit == foldersByConns_.end()) continue;
    for (const auto& folder : fit->second) {
      auto reg = registry_.find(folder);
      if (reg == registry_.end()) continue;
      auto& state = sentDownloadStates_[device];
      std::vector<sharedPullerStatePtr> selected;
      for (const auto& [name, s] : reg->second) {
        const auto& f = s->file();
        if (protocol::IsDirectory(f) || protocol::IsSymlink(f)) continue;
        // Strictly more than minBlocks_: with a minimum of 2, a file of 2 blocks is left out and
        // one of 3 is announced.
        if (int64_t(f.Blocks.size()) <= minBlocks_) continue;
        selected.push_back(s);
      }
      // update() records its result as already told, so whatever it returns must be sent. An empty
      // selection still matters, as it yields the forgets.
      auto updates = state.folderStates[folder].update(selected);
      if (!updates.empty()) out.push_back({conn, folder, std::move(updates)});
    }
  }
  // Drops the memory of closed connections and unsubscribed folders without a message. A peer that
  // takes the folder again therefore gets the full list.
  for (auto it = sentDownloadStates_.begin(); it != sentDownloadStates_.end();) {
    if (!connections_.contains(it->first)) {
      it = sentDownloadStates_.erase(it);
      continue;
    }
    const auto& folders = foldersByConns_[it->first];
    auto& fs = it->second.folderStates;
    for (auto f = fs.begin(); f != fs.end();) {
      if (std::find(folders.begin(), folders.end(), f->first) == folders.end()) {
        f = fs.erase(f);
      } else {
        ++f;
      }
    }
    ++it;
  }
  return out;
}

void ProgressEmitter::tick(const base::ContextPtr& ctx, base::TimePoint& lastUpdate, size_t& lastCount) {
  std::vector<progressUpdate> updates;
  {
    std::lock_guard g(*mut_);
    Log().Debugln("progress emitter: timer - looking after", registry_.size());
    size_t count = 0;
    base::TimePoint newest = lastUpdate;
    for (const auto& [folder, files] : registry_) {
      for (const auto& [name, s] : files) {
        count++;
        auto u = s->Updated();
        if (u > newest) newest = u;
      }
    }
    // Both tests are needed: removing a file changes the count but need not raise the newest time,
    // while progress on a file leaves the count as it was.
    if (newest == lastUpdate && count == lastCount) {
      Log().Debugln("progress emitter: nothing new");
    } else {
      auto data = std::make_shared<downloadProgressEventData>();
      for (const auto& [folder, files] : registry_) {
        if (files.empty()) continue;
        auto& m = data->folders[folder];
        for (const auto& [name, s] : files) m[name] = s->Progress();
      }
      Log().Debugln("progress emitter: emitting", data->String());
      if (evLogger_) evLogger_->Log(events::DownloadProgress, data);
      updates = computeProgressUpdatesLocked();
      lastUpdate = newest;
      lastCount = count;
    }
    // With nothing registered the timer rests until Register arms it. The tick after the last
    // Deregister still runs, because it was armed before, and sends the forgets.
    if (count != 0) resetTimerLocked(interval_);
  }
  // Sent with mut_ released, so a slow connection doesn't hold up Register or Deregister.
  for (auto& u : updates) u.conn->DownloadProgress(ctx, u.folder, std::move(u.updates));
}

base::Status ProgressEmitter::Serve(const base::ContextPtr& ctx) {
  cfg_->Subscribe(this);
  auto id = ctx->Done().OnClose([this] {
    std::lock_guard g(wakeMu_);
    stopping_ = true;
    wakeCv_.notify_all();
  });
  base::TimePoint lastUpdate{};
  size_t lastCount = 0;
  for (;;) {
    {
      std::unique_lock lk(wakeMu_);
      wakeCv_.wait(lk, [&] { return ticked_ || stopping_; });
      if (stopping_) break;
      // Cleared before tick runs, so a firing during the tick is kept for another round.
      ticked_ = false;
    }
    tick(ctx, lastUpdate, lastCount);
    std::lock_guard g(wakeMu_);
    // Counted after the messages went out, which is what waitTicks relies on.
    ticks_++;
    wakeCv_.notify_all();
  }
  ctx->Done().RemoveOnClose(id);
  {
    std::lock_guard g(wakeMu_);
    // Reset so that a later Serve call doesn't stop at once.
    stopping_ = false;
  }
  Log().Debugln("progress emitter: stopping");
  cfg_->Unsubscribe(this);
  return base::Ok();
}

}  // namespace talvorine::model
