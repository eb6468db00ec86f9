/*
 * Runs the backup queue of one mirror on a single task fed by a mailbox. UploadPath and RemovePath
 * send inputs that the task turns into batched database records, while a timer tick flushes them
 * and asks the application for a copy job. The job calls TryRun, walks the records with Next and
 * Entry, reports through Done, asks for more with NextRound and finishes with EndRun. Calls that
 * need the task's counters go through command, which waits for a reply. The queue state therefore
 * needs no lock; the job's round is shared under job_mu_.
 */
#include "filesync/backup.h"

#include <utility>

#include "lib/netfs/netfs.h"

namespace quillora::filesync {

namespace adb = auto_close_db;
namespace api = app::api;
namespace msg = sdkbase::message;

const base::Error& ErrTargetInput() {
  static const base::Error e("target input error");
  return e;
}
const base::Error& ErrDie() {
  static const base::Error e("die");
  return e;
}
const base::Error& ErrAlreadyDie() {
  static const base::Error e("already die");
  return e;
}

namespace {

// Splits one path at prefix_: for "/a/b/c.txt" and 3, FromBase gives "/a/" and Target gives
// "b/c.txt". The prefix is clamped to the length, since substr throws when its start lies past the
// end.
class fileBackupItem final : public api::FileBackupItem {
 public:
  fileBackupItem(std::string target, size_t prefix, std::string to_rel)
      : target_(std::move(target)), prefix_(std::min(prefix, target_.size())), to_rel_(std::move(to_rel)) {}
  std::string FromBase() override { return target_.substr(0, prefix_); }
  std::string Target() override { return target_.substr(prefix_); }
  std::string ToRel() override { return to_rel_; }

 private:
  std::string target_;
  size_t prefix_;
  std::string to_rel_;
};

class getState final : public api::FileBackupState {
 public:
  int64_t running_job_count = 0, round_count = 0, round = 0, done = 0;
  int64_t err = 0;
  bool running = false;
  int64_t Done() override { return done; }
  // Gives the number of failed files as text, so a state without failures reads "0".
  std::string Error() override { return std::to_string(err); }
  int64_t Round() override { return round; }
  bool Running() override { return running; }
  // Files waiting for the next round plus those in the job's current one.
  int64_t Total() override { return round_count + running_job_count; }
};

// Travels through UINotify inside a std::any, so the callback must cast to exactly this type.
struct backupDoneResult {
  int64_t sent = 0;
  int64_t total = 0;
  std::string local_key;
  std::string err;
};

}  // namespace

std::shared_ptr<MirrorPathBackup> MirrorPathBackup::New(MirrorPathPtr mirror, DbPtr ldb, api::FileSyncApp& app,
                                                        std::string_view prefix, base::Clock& clock) {
  std::shared_ptr<MirrorPathBackup> b(new MirrorPathBackup(std::move(mirror), std::move(ldb), app, prefix, clock));
  b->app_die_ = app.DieChannel();
  if (b->app_die_) {
    // The instance's end ends the backup as Close does.
    MirrorPathBackup* self = b.get();
    b->app_die_watch_ = b->app_die_->OnClose([self] {
      self->die_.Close();
      self->mailbox_.Close();
    });
  }
  // Started here and not in the constructor, because the task uses shared_from_this, which needs
  // the shared_ptr to exist. The pointer is raw: an owning one would keep the object alive for as
  // long as the task runs, and the destructor could not end it.
  b->task_ = std::thread([self = b.get()] { self->run(); });
  return b;
}

MirrorPathBackup::MirrorPathBackup(MirrorPathPtr mirror, DbPtr ldb, api::FileSyncApp& app, std::string_view prefix,
                                   base::Clock& clock)
    : mirror_(std::move(mirror)), ldb_(std::move(ldb)), app_(app), clock_(clock) {
  // Each mirror's queue and run marker are its own.
  db_prefix_ = std::string(prefix) + mirror_->Key();
  marker_ = "sbrunning:" + mirror_->Key();
  // If this fails, done_ops_ stays null: the queue still works, but finished files are not added
  // to the mirror's listings.
  if (auto ops = SyncOps::New(ldb_)) done_ops_ = std::move(*ops);
}

MirrorPathBackup::~MirrorPathBackup() {
  (void)Close();
  if (app_die_ && app_die_watch_ != 0) app_die_->RemoveOnClose(app_die_watch_);
  if (task_.joinable()) task_.join();
}

// Holds close_mu_ across the join, so a second caller returns only after the task has ended. A
// call from the task itself skips the join, as a thread cannot join itself.
base::Status MirrorPathBackup::Close() {
  std::lock_guard g(close_mu_);
  bool first = die_.Close();
  mailbox_.Close();
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
  if (!first) return base::Fail(ErrAlreadyDie());
  return base::Ok();
}

base::Status MirrorPathBackup::input(std::string_view abs, std::string_view rel, int state) {
  if (!listingPathAllowed(rel) || rel.size() > abs.size() || !abs.ends_with(rel)) {
    return base::Fail(ErrTargetInput());
  }
  if (die_.Closed()) return base::Fail(ErrDie());
  // Keeps the whole path and the offset where rel starts; the checks above guarantee that abs ends
  // with rel, so the subtraction cannot wrap.
  Input in{std::string(abs), abs.size() - rel.size(), state};
  if (!mailbox_.Send(std::move(in))) return base::Fail(ErrDie());
  return base::Ok();
}

base::Status MirrorPathBackup::UploadPath(std::string_view abs, std::string_view rel) {
  return input(abs, rel, kBackupWaiting);
}
base::Status MirrorPathBackup::RemovePath(std::string_view abs, std::string_view rel) {
  return input(abs, rel, kBackupTakeBack);
}

// Sends a command and blocks until the task answers. It must not be called on the task, which
// would wait for itself, nor with job_mu_ held, which the task takes in runNewJob. A command
// drained at the end gets its reply queue closed and yields nullopt.
std::optional<MirrorPathBackup::Reply> MirrorPathBackup::command(int c) {
  auto reply = std::make_shared<ReplyQ>(1);
  if (die_.Closed() || !mailbox_.Send(Cmd{c, reply})) return std::nullopt;
  return reply->Receive();
}

base::Status MirrorPathBackup::Flush() {
  if (!command(2)) return base::Fail(ErrDie());
  return base::Ok();
}

base::Result<std::string> MirrorPathBackup::Cancel() {
  auto r = command(4);
  if (!r) return base::Fail(ErrDie());
  return r->job_key;
}

base::Result<std::string> MirrorPathBackup::Stop() {
  auto r = command(5);
  if (!r) return base::Fail(ErrDie());
  return r->job_key;
}

bool MirrorPathBackup::HasTask() {
  auto v = ldb_->Get(marker_);
  // The marker is 1 from TryRun until EndRun's command, so it stays set when a process ends in the
  // middle of a job. The explicit length makes this a one-byte comparison.
  return v && *v == std::string_view("\x01", 1) && FileCount() > 0;
}

// --- the task

void MirrorPathBackup::run() {
  // Picks up records left by an earlier run. They do not start a job on a tick yet, because
  // job_cancel_ begins as true; an input or a Flush releases them.
  loadExistTasks();
  {
    // The first tick may fire (on the clock's task) before the timer is
    // stored here, and the last one while the loop stops it.
    std::lock_guard lk(ticker_mu_);
    ticker_ = clock_.AfterFunc(kTick, [this] {
      (void)mailbox_.TrySend(Tick{});
      std::lock_guard lk(ticker_mu_);
      if (ticker_ && !ticker_stopped_) ticker_->Reset(kTick);
    });
  }
  // Inputs and results taken before the end still count; commands are
  // answered with the end ("die" to their callers).
  auto last = [this](Msg& m) {
    if (auto* in = std::get_if<Input>(&m)) {
      processInput(*in);
    } else if (auto* d = std::get_if<DoneMsg>(&m)) {
      processDone(*d);
    } else if (auto* c = std::get_if<Cmd>(&m)) {
      c->reply->Close();
    }
  };
  while (!die_.Closed()) {
    std::optional<Msg> m = mailbox_.Receive();
    if (!m) break;
    // The end may come while Receive waits, so a message that arrives with it is handled by the
    // closing rules.
    if (die_.Closed()) {
      last(*m);
      break;
    }
    if (auto* in = std::get_if<Input>(&*m)) {
      // A new input lifts an earlier cancel, so ticks may start jobs again.
      job_cancel_ = false;
      processInput(*in);
    } else if (auto* d = std::get_if<DoneMsg>(&*m)) {
      processDone(*d);
    } else if (auto* c = std::get_if<Cmd>(&*m)) {
      processCommand(*c);
    } else if (!job_cancel_) {
      flushDb();
      if (round_count_ > 0) runNewJob();
    }
  }
  {
    std::lock_guard lk(ticker_mu_);
    ticker_stopped_ = true;
  }
  // Unlocked: the stop waits for a tick that runs, which needs the lock.
  ticker_->Stop();
  mailbox_.Close();
  while (auto m = mailbox_.TryReceive()) last(*m);
  flushDb();
  if (done_ops_) (void)done_ops_->Close();
}

// Clears the batch whether or not the write succeeded, so a failed write is not retried here.
void MirrorPathBackup::putBatch(bool sync) {
  if (batch_count_ == 0) return;
  leveldb::WriteOptions wo;
  wo.sync = sync;
  (void)ldb_->Write(&batch_, &wo);  // a lost queue change is redone by the caller's next input
  batch_.Clear();
  batch_count_ = 0;
}

void MirrorPathBackup::flushDb() {
  putBatch(true);
  if (done_ops_) (void)done_ops_->Flush();
}

void MirrorPathBackup::processInput(const Input& in) {
  const std::string rel = in.abs.substr(in.prefix);
  const std::string key = db_prefix_ + rel;
  if (in.state == kBackupWaiting) {
    // Already queued or in the job's round: a second upload is dropped until Done or a removal
    // erases the name.
    if (running_jobs_.contains(rel)) return;
    msg::MirrorBackupState rec;
    rec.Target = in.abs;
    rec.TargetPrefix = static_cast<int32_t>(in.prefix);
    rec.State = kBackupWaiting;
    batch_.Put(key, rec.Marshal());
    running_jobs_.insert(rel);
    ++round_count_;
  } else {
    running_jobs_.erase(rel);
    batch_.Delete(key);
  }
  // Counts operations, not files, and writes once the count passes the limit, without waiting for
  // the next tick.
  if (++batch_count_ > SyncOps::kMaxBatch) {
    putBatch(true);
    if (round_count_ > 0) runNewJob();
  }
}

// Works on the key that processInput wrote, since the item's Target is the same relative path. A
// success deletes the record. A failure replaces it with a failed one, which Next and
// loadExistTasks skip until a new upload overwrites it.
void MirrorPathBackup::processDone(const DoneMsg& d) {
  const std::string target = d.item->Target();
  const std::string key = db_prefix_ + target;
  if (!d.err.empty()) {
    ++error_count_;
    msg::MirrorBackupState rec;
    rec.State = kBackupFailed;
    rec.Err = d.err;
    batch_.Put(key, rec.Marshal());
  } else {
    batch_.Delete(key);
    int64_t mod_ms = 0, size = 0;
    if (d.info) {
      mod_ms = std::chrono::duration_cast<std::chrono::milliseconds>(d.info->ModTime().time_since_epoch()).count();
      size = std::max<int64_t>(d.info->Size(), 0);
    }
    if (done_ops_) (void)mirror_->AddPathFromLocal(*done_ops_, target, mod_ms, size);
    ++done_count_;
  }
  ++batch_count_;
  running_jobs_.erase(target);
  // The done counters restart with each round. With 5 files in the job's round, 2 queued since, 2
  // copied and 1 failed, this reports 3 sent of 7.
  auto res = backupDoneResult{done_count_ + error_count_, job_round_count_.load() + round_count_, target, d.err};
  // The notification may run after the backup is gone, so it holds a weak reference and gives up
  // when the object has been destroyed or closed.
  std::weak_ptr<MirrorPathBackup> weak = weak_from_this();
  api::FileSyncApp* app = &app_;
  app_.UINotify(res, [weak, app](std::any v) {
    auto self = weak.lock();
    if (!self || self->IsClosed()) return;
    const auto& r = std::any_cast<const backupDoneResult&>(v);
    app->DoneNotify(*self, r.total, r.sent, r.local_key, r.err);
  });
}

// Rebuilds the set of names and the waiting count from what is stored. Changes still in batch_ are
// invisible to the snapshot, so callers flush first. Without a snapshot the names are gone but
// round_count_ keeps its value.
void MirrorPathBackup::loadExistTasks() {
  running_jobs_.clear();
  int64_t n = 0;
  adb::Range r = PrefixRange(db_prefix_);
  auto snap = ldb_->GetSnapshot();
  if (!snap) return;
  leveldb::ReadOptions ro = (*snap)->Options();
  auto it = ldb_->NewIterator(&r, &ro);
  for (bool ok = it->First(); ok; ok = it->Next()) {
    msg::MirrorBackupState rec;
    if (!rec.Unmarshal(it->Value()) || rec.State != kBackupWaiting) continue;
    running_jobs_.insert(std::string(it->Key().substr(db_prefix_.size())));
    ++n;
  }
  round_count_ = n;
}

void MirrorPathBackup::clearExistTasks() {
  // Pending puts must reach the database before the snapshot, or they would be written after the
  // clearing and survive it.
  flushDb();
  adb::Range r = PrefixRange(db_prefix_);
  if (auto snap = ldb_->GetSnapshot()) {
    leveldb::ReadOptions ro = (*snap)->Options();
    auto it = ldb_->NewIterator(&r, &ro);
    for (bool ok = it->First(); ok; ok = it->Next()) {
      // Deletes records of every state, failed ones included. The iterator reads a snapshot, so
      // these writes do not disturb the walk.
      batch_.Delete(leveldb::Slice(it->Key().data(), it->Key().size()));
      if (++batch_count_ > SyncOps::kMaxBatch) putBatch(false);
    }
  }
  putBatch(true);
  round_count_ = 0;
}

void MirrorPathBackup::runNewJob() {
  if (die_.Closed()) return;
  {
    std::lock_guard g(job_mu_);
    if (job_running_) return;
    // Spaces out requests while no job has begun: after one at 0 s, the tick at 5 s is refused by
    // the 8 s gate and the one at 10 s passes. EndRun resets the time, which opens the gate at
    // once.
    if (last_run_job_ != base::TimePoint{} && clock_.Now() - last_run_job_ <= kJobGate) return;
    last_run_job_ = clock_.Now();
  }
  // Called without job_mu_, and the job must run on another thread: its TryRun takes that lock and
  // then waits for this task to answer.
  auto k = app_.RunSyncJob(base::Background(), shared_from_this(), round_);
  if (k) job_key_ = *k;
}

void MirrorPathBackup::processCommand(const Cmd& c) {
  Reply r;
  // 0 counts the files, 1 takes the waiting files as a new round, 2 flushes, 3 reads the state, 4
  // cancels, 5 cancels and empties the queue, 6 ends a run.
  switch (c.command) {
    case 0:
      r.count = job_round_count_.load() + round_count_;
      break;
    case 1:
      if (round_count_ > 0) {
        // Flushing first lets both this reload and the snapshot that openRound takes afterwards
        // see the files counted here.
        flushDb();
        loadExistTasks();
        r.round = round_;
        r.count = round_count_;
        // The files now belong to the job's round, so waiting starts again from zero. Their names
        // stay in running_jobs_ to keep them from being queued twice.
        round_count_ = done_count_ = error_count_ = 0;
        ++round_;
      } else {
        running_jobs_.clear();
        r.round = round_;
      }
      break;
    case 2:
      flushDb();
      // After a cancel, files of the unfinished round still have waiting records, so the count is
      // taken from the database again. It is zeroed first in case no snapshot can be had.
      if (job_cancel_) {
        round_count_ = 0;
        loadExistTasks();
      }
      if (round_count_ > 0 || job_cancel_) {
        job_cancel_ = false;
        runNewJob();
      }
      break;
    case 3:
      r.count = job_round_count_.load();
      r.waiting = round_count_;
      r.round = round_;
      r.done = done_count_;
      r.errors = error_count_;
      break;
    case 4:
    case 5:
      // Keeps ticks from starting another job until an input or a Flush arrives.
      job_cancel_ = true;
      if (!job_key_.empty()) app_.CancelJob(job_key_);
      if (c.command == 5) {
        running_jobs_.clear();
        clearExistTasks();
      }
      r.job_key = job_key_;
      break;
    case 6: {
      job_cancel_ = true;
      flushDb();
      leveldb::WriteOptions wo;
      wo.sync = true;
      (void)ldb_->Put(marker_, std::string_view("\x00", 1), &wo);
      r.job_key = job_key_;
      break;
    }
    default:
      break;
  }
  (void)c.reply->Send(std::move(r));
  c.reply->Close();
}

// --- the job's side

bool MirrorPathBackup::openRound(Round& r) {
  auto snap = ldb_->GetSnapshot();
  if (!snap) return false;
  r.snapshot = SnapshotRef(std::move(*snap));
  adb::Range range = PrefixRange(db_prefix_);
  leveldb::ReadOptions ro = r.snapshot->Options();
  r.iter = ldb_->NewIterator(&range, &ro);
  r.started = false;
  return true;
}

bool MirrorPathBackup::TryRun() {
  {
    std::lock_guard g(job_mu_);
    if (job_running_) return false;
    // Claimed before the command, so a second TryRun is refused while this one waits with the lock
    // released.
    job_running_ = true;
    job_round_ = Round{};
  }
  auto reply = command(1);
  Round r;
  r.iter_round = reply ? reply->round : 0;
  r.round_count = reply ? reply->count : 0;
  if (r.round_count > 0) {
    leveldb::WriteOptions wo;
    wo.sync = true;
    (void)ldb_->Put(marker_, std::string_view("\x01", 1), &wo);
  }
  if (!openRound(r)) {
    // No EndRun follows a refused start: leave nothing marked running.
    std::lock_guard g(job_mu_);
    job_running_ = false;
    return false;
  }
  job_round_count_ = r.round_count;
  std::lock_guard g(job_mu_);
  job_round_ = std::move(r);
  return true;
}

bool MirrorPathBackup::Next() {
  std::lock_guard g(job_mu_);
  // Dropping the round on close releases its iterator and snapshot early.
  if (IsClosed()) {
    job_round_ = Round{};
    return false;
  }
  Round& r = job_round_;
  if (!r.iter) return false;
  bool ok = r.started ? r.iter->Next() : r.iter->First();
  r.started = true;
  // The records of failed files share the prefix, so the walk passes over whatever is not waiting.
  for (; ok; ok = r.iter->Next()) {
    msg::MirrorBackupState rec;
    if (!rec.Unmarshal(r.iter->Value()) || rec.State != kBackupWaiting) continue;
    size_t prefix = rec.TargetPrefix < 0 ? 0 : static_cast<size_t>(rec.TargetPrefix);
    r.entry = std::make_shared<fileBackupItem>(rec.Target, prefix, mirror_->GetRemote().TargetPath);
    return true;
  }
  return false;
}

api::FileBackupItemPtr MirrorPathBackup::Entry() {
  std::lock_guard g(job_mu_);
  return job_round_.entry;
}

void MirrorPathBackup::Done(const api::FileBackupItemPtr& entry, std::string_view error_text,
                            api::NetFileInfoPtr info) {
  if (!entry || die_.Closed()) return;
  (void)mailbox_.Send(DoneMsg{entry, std::string(error_text), std::move(info)});
}

bool MirrorPathBackup::NextRound() {
  Round old;
  {
    std::lock_guard g(job_mu_);
    if (IsClosed()) {
      job_round_ = Round{};
      return false;
    }
    old.iter_round = job_round_.iter_round;
    old.round_count = job_round_.round_count;
    job_round_.iter.reset();
    // A held snapshot makes LevelDB keep old versions, so it is let go before waiting for the next
    // round.
    job_round_.snapshot.reset();
  }
  auto reply = command(1);
  if (!reply || reply->count <= 0) {
    std::lock_guard g(job_mu_);
    // Restores the numbers only; with no iterator, a further Next returns false.
    job_round_ = std::move(old);
    return false;
  }
  Round r;
  r.iter_round = reply->round;
  r.round_count = reply->count;
  if (!openRound(r)) return false;
  job_round_count_ = r.round_count;
  std::lock_guard g(job_mu_);
  job_round_ = std::move(r);
  return true;
}

void MirrorPathBackup::EndRun() {
  Round old;
  {
    std::lock_guard g(job_mu_);
    job_running_ = false;
    last_run_job_ = base::TimePoint{};
    // Moved out so that the iterator and snapshot are destroyed after job_mu_ is released.
    old = std::move(job_round_);
    job_round_ = Round{};
  }
  job_round_count_ = 0;
  (void)command(6);
}

int64_t MirrorPathBackup::FileCount() {
  auto r = command(0);
  return r ? r->count : 0;
}

std::shared_ptr<api::FileBackupState> MirrorPathBackup::State() {
  auto r = command(3);
  if (!r) return nullptr;
  auto s = std::make_shared<getState>();
  s->running_job_count = r->count;
  s->round_count = r->waiting;
  s->round = r->round;
  s->done = r->done;
  s->err = r->errors;
  // Waiting files count as running even before a job has started; otherwise the job's own flag
  // decides.
  if (r->waiting != 0) {
    s->running = true;
  } else {
    std::lock_guard g(job_mu_);
    s->running = job_running_;
  }
  return s;
}

}  // namespace quillora::filesync
