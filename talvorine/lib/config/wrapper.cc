#include "talvorine/lib/config/wrapper.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>

#include "lib/base/task.h"
#include "talvorine/lib/config/log.h"
#include "talvorine/lib/fs/filesystem.h"
#include "talvorine/lib/osutil/osutil.h"
#include "talvorine/lib/sync/sync.h"

namespace talvorine::config {

namespace {

constexpr size_t kMaxPending = 1000;
constexpr base::Duration kSaveDelay = std::chrono::seconds(5);

using ConfigPtr = std::shared_ptr<const Configuration>;

class noopWaiter final : public Waiter {
 public:
  void Wait() override {}
};

// The commits of one change: a wait group from the engine's lock wrappers,
// and a signal the serving task watches beside its context.
class commitWaiter final : public Waiter {
 public:
  explicit commitWaiter(size_t n) : wg(sync::NewWaitGroup()), left(n) {
    wg->Add(static_cast<int>(n));
    if (n == 0) done.Close();
  }
  void Wait() override { wg->Wait(); }
  void CountDown() {
    wg->Done();
    if (left.fetch_sub(1) == 1) done.Close();
  }

  std::unique_ptr<sync::WaitGroup> wg;
  std::atomic<size_t> left;
  base::StopSignal done;
};

struct modifyResult {
  WaiterPtr w;
  std::optional<base::Error> err;
};

struct modifyEntry {
  ModifyFunction modifyFunc;
  std::promise<modifyResult> res;
};
using EntryPtr = std::shared_ptr<modifyEntry>;

// The data of ConfigSaved: the saved configuration. Its JSON form (what
// subscribers get) is the whole record; its text, which debug lines may
// show, names no secret.
class savedData final : public events::EventData {
 public:
  explicit savedData(ConfigPtr cfg) : cfg_(std::move(cfg)) {}
  void WriteJSON(base::JsonWriter& w) const override { w.Raw(MarshalJSON(*cfg_)); }
  std::string String() const override {
    return fmt::format("{{version {}, {} folders, {} devices}}", cfg_->Version, cfg_->Folders.size(),
                       cfg_->Devices.size());
  }

 private:
  ConfigPtr cfg_;
};

// Blocks until a or b is closed.
void WaitAny(const base::StopSignal& a, const base::StopSignal& b) {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  auto wake = [&] {
    std::lock_guard lk(mu);
    fired = true;
    cv.notify_all();
  };
  uint64_t ia = a.OnClose(wake);
  uint64_t ib = b.OnClose(wake);
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return fired; });
  }
  a.RemoveOnClose(ia);
  b.RemoveOnClose(ib);
}

class AtomicWriterAdapter final : public base::Writer {
 public:
  explicit AtomicWriterAdapter(osutil::AtomicWriter& w) : w_(w) {}
  base::Result<size_t> Write(std::string_view data) override { return w_.Write(data); }

 private:
  osutil::AtomicWriter& w_;
};

class wrapper final : public Wrapper {
 public:
  wrapper(std::string path, Configuration cfg, const DeviceID& my_id, events::LoggerPtr ev_logger, base::Clock& clock)
      : cfg_(std::make_shared<const Configuration>(std::move(cfg))),
        path_(std::move(path)),
        ev_logger_(std::move(ev_logger)),
        my_id_(my_id),
        clock_(clock),
        mut_(sync::NewMutex()),
        waiter_(NoopWaiter()) {}

  std::string ConfigPath() const override { return path_; }

  DeviceConfiguration DefaultDevice() const override {
    std::lock_guard lk(*mut_);
    return cfg_->Defaults.Device.Copy();
  }

  FolderConfiguration DefaultFolder() const override {
    std::lock_guard lk(*mut_);
    return cfg_->Defaults.Folder.Copy();
  }

  std::pair<DeviceConfiguration, bool> Device(const DeviceID& id) const override {
    std::lock_guard lk(*mut_);
    for (const auto& d : cfg_->Devices) {
      if (d.DeviceID == id) return {d.Copy(), true};
    }
    return {DeviceConfiguration{}, false};
  }

  std::vector<DeviceConfiguration> DeviceList() const override {
    std::lock_guard lk(*mut_);
    std::vector<DeviceConfiguration> out;
    out.reserve(cfg_->Devices.size());
    for (const auto& d : cfg_->Devices) out.push_back(d.Copy());
    return out;
  }

  std::map<DeviceID, DeviceConfiguration> Devices() const override {
    std::lock_guard lk(*mut_);
    return cfg_->DeviceMap();
  }

  std::pair<FolderConfiguration, bool> Folder(std::string_view id) const override {
    std::lock_guard lk(*mut_);
    for (const auto& f : cfg_->Folders) {
      if (f.ID == id) return {f.Copy(), true};
    }
    return {FolderConfiguration{}, false};
  }

  std::vector<FolderConfiguration> FolderList() const override {
    std::lock_guard lk(*mut_);
    std::vector<FolderConfiguration> out;
    out.reserve(cfg_->Folders.size());
    for (const auto& f : cfg_->Folders) out.push_back(f.Copy());
    return out;
  }

  std::map<std::string, std::string> FolderPasswords(const DeviceID& device) const override {
    std::lock_guard lk(*mut_);
    return cfg_->FolderPasswords(device);
  }

  std::map<std::string, FolderConfiguration> Folders() const override {
    std::lock_guard lk(*mut_);
    return cfg_->FolderMap();
  }

  GUIConfiguration GUI() const override {
    std::lock_guard lk(*mut_);
    return cfg_->GUI.Copy();
  }

  bool IgnoredDevice(const DeviceID& id) const override {
    std::lock_guard lk(*mut_);
    for (const auto& d : cfg_->IgnoredDevices) {
      if (d.ID == id) return true;
    }
    return false;
  }

  std::vector<ObservedDevice> IgnoredDevices() const override {
    std::lock_guard lk(*mut_);
    return {cfg_->IgnoredDevices.begin(), cfg_->IgnoredDevices.end()};
  }

  bool IgnoredFolder(const DeviceID& device, std::string_view folder) const override {
    std::lock_guard lk(*mut_);
    for (const auto& d : cfg_->Devices) {
      if (d.DeviceID == device) return d.IgnoredFolder(folder);
    }
    return false;
  }

  LDAPConfiguration LDAP() const override {
    std::lock_guard lk(*mut_);
    return cfg_->LDAP.Copy();
  }

  base::Result<WaiterPtr> Modify(ModifyFunction fn) override {
    auto e = std::make_shared<modifyEntry>();
    e->modifyFunc = std::move(fn);
    std::future<modifyResult> res = e->res.get_future();
    {
      std::lock_guard lk(mbox_mu_);
      if (stopped_) return base::Fail(ErrWrapperStopped());
      if (queue_.size() >= kMaxPending) return base::Fail(ErrTooManyModifications());
      queue_.push_back(std::move(e));
      mbox_cv_.notify_all();
    }
    modifyResult r = res.get();
    if (r.err) return base::Fail(*r.err);
    return r.w;
  }

  DeviceID MyID() const override { return my_id_; }

  OptionsConfiguration Options() const override {
    std::lock_guard lk(*mut_);
    return cfg_->Options.Copy();
  }

  Configuration RawCopy() const override {
    std::lock_guard lk(*mut_);
    return cfg_->Copy();
  }

  base::Result<WaiterPtr> RemoveDevice(const DeviceID& id) override {
    return Modify([id](Configuration& cfg) {
      auto it = std::find_if(cfg.Devices.begin(), cfg.Devices.end(),
                             [&](const DeviceConfiguration& d) { return d.DeviceID == id; });
      if (it != cfg.Devices.end()) cfg.Devices.erase(it);
    });
  }

  base::Result<WaiterPtr> RemoveFolder(std::string_view id) override {
    return Modify([id = std::string(id)](Configuration& cfg) {
      auto it = std::find_if(cfg.Folders.begin(), cfg.Folders.end(),
                             [&](const FolderConfiguration& f) { return f.ID == id; });
      if (it != cfg.Folders.end()) cfg.Folders.erase(it);
    });
  }

  bool RequiresRestart() const override { return requires_restart_.load() != 0; }

  base::Status Save() override {
    ConfigPtr saved;
    {
      std::lock_guard lk(*mut_);
      auto w = osutil::CreateAtomic(path_);
      if (!w) {
        Log().Debugln("CreateAtomic:", w.error().Text());
        return base::Fail(w.error());
      }
      // It holds the API key and the password hash: for the owner alone,
      // whatever the file's bits were.
      (*w)->SetPermissions(0600);
      AtomicWriterAdapter aw(**w);
      if (auto st = cfg_->WriteXML(aw); !st) {
        Log().Debugln("WriteXML:", st.error().Text());
        (void)(*w)->Close();  // the failed writer keeps the file as it was
        return st;
      }
      if (auto st = (*w)->Close(); !st) {
        Log().Debugln("Close:", st.error().Text());
        return st;
      }
      saved = cfg_;
    }
    // Logged outside the lock: a hub that is not serving yet may keep the
    // call waiting, and readers must not wait with it.
    if (ev_logger_) ev_logger_->Log(events::ConfigSaved, std::make_shared<savedData>(std::move(saved)));
    return base::Ok();
  }

  base::Status Serve(const base::ContextPtr& ctx) override {
    {
      std::lock_guard lk(mbox_mu_);
      stopped_ = false;
    }
    const base::StopSignal& done = ctx->Done();
    uint64_t watch = done.OnClose([this] {
      std::lock_guard lk(mbox_mu_);
      mbox_cv_.notify_all();
    });
    std::unique_ptr<base::Timer> timer;
    bool save_pending = false;
    while (true) {
      EntryPtr e;
      bool save = false;
      {
        std::unique_lock lk(mbox_mu_);
        mbox_cv_.wait(lk, [&] { return done.Closed() || save_due_ || !queue_.empty(); });
        if (done.Closed()) break;
        if (save_due_) {
          save_due_ = false;
          save = true;
        } else {
          e = std::move(queue_.front());
          queue_.pop_front();
        }
      }
      if (save) {
        save_pending = false;
        serveSave();
        continue;
      }

      // The function changes a copy, on this task and without the lock.
      Configuration to = RawCopy();
      e->modifyFunc(to);
      modifyResult res{NoopWaiter(), std::nullopt};
      ConfigPtr replaced;
      {
        std::lock_guard lk(*mut_);
        if (!(to == *cfg_)) {
          res = replaceLocked(std::move(to), replaced);
          // A rejected change arms the save too; the timer is never pushed
          // back by later changes.
          if (!save_pending) {
            save_pending = true;
            timer = clock_.AfterFunc(kSaveDelay, [this] {
              std::lock_guard lk(mbox_mu_);
              save_due_ = true;
              mbox_cv_.notify_all();
            });
          }
        }
      }
      WaiterPtr w = res.w;
      e->res.set_value(std::move(res));
      if (auto* cw = dynamic_cast<commitWaiter*>(w.get())) {
        WaitAny(cw->done, done);
        if (done.Closed()) break;
      }
      replaced.reset();
    }
    done.RemoveOnClose(watch);
    if (timer) timer->Stop();

    // Changes still queued are answered now; later ones fail at once.
    std::deque<EntryPtr> pending;
    {
      std::lock_guard lk(mbox_mu_);
      stopped_ = true;
      save_due_ = false;
      pending.swap(queue_);
    }
    for (auto& p : pending) p->res.set_value({NoopWaiter(), ErrWrapperStopped()});

    serveSave();
    return base::Fail(ctx->Err().value_or(base::ErrCanceled()));
  }

  Configuration Subscribe(Committer* c) override {
    std::lock_guard lk(*mut_);
    subs_.push_back(c);
    return cfg_->Copy();
  }

  void Unsubscribe(Committer* c) override {
    WaiterPtr w;
    {
      std::lock_guard lk(*mut_);
      auto it = std::find(subs_.begin(), subs_.end(), c);
      if (it != subs_.end()) subs_.erase(it);
      w = waiter_;
    }
    w->Wait();
  }

 private:
  // Prepares, verifies and installs `to`, handing the record it replaces
  // back to the caller; runs on the serving task with the lock held. Committers read the current and the proposed records in
  // place: they get them as read-only references, so no committer can
  // change what the next one sees.
  modifyResult replaceLocked(Configuration to, ConfigPtr& replaced) {
    if (auto st = to.prepare(my_id_); !st) return {NoopWaiter(), st.error()};
    const Configuration& from = *cfg_;
    for (Committer* c : subs_) {
      Log().Debugln(c->String(), "verifying configuration");
      if (auto st = c->VerifyConfiguration(from, to); !st) {
        Log().Debugln(c->String(), "rejected config:", st.error().Text());
        return {NoopWaiter(), st.error()};
      }
    }
    replaced = std::move(cfg_);
    cfg_ = std::make_shared<const Configuration>(std::move(to));
    waiter_ = notifyListeners(replaced, cfg_);
    return {waiter_, std::nullopt};
  }

  // One task per committer; the commits share the two records. The tasks
  // let go of them before they count down, so the replaced record is freed
  // by the serving task (see Serve), not by a commit task while the next
  // change is being copied.
  WaiterPtr notifyListeners(ConfigPtr from, ConfigPtr to) {
    auto w = std::make_shared<commitWaiter>(subs_.size());
    for (Committer* c : subs_) {
      tasks_.Go([this, c, from, to, w]() mutable {
        notifyListener(c, *from, *to);
        from.reset();
        to.reset();
        w->CountDown();
      });
    }
    return w;
  }

  void notifyListener(Committer* c, const Configuration& from, const Configuration& to) {
    Log().Debugln(c->String(), "committing configuration");
    if (!c->CommitConfiguration(from, to)) {
      Log().Debugln(c->String(), "requires restart");
      requires_restart_.store(1);
    }
  }

  void serveSave() {
    if (auto st = Save(); !st) Log().Warnln("Failed to save config:", st.error().Text());
  }

  ConfigPtr cfg_;  // guarded by mut_; replaced only by the serving task
  const std::string path_;
  const events::LoggerPtr ev_logger_;
  const DeviceID my_id_;
  base::Clock& clock_;
  const std::unique_ptr<sync::Mutex> mut_;
  WaiterPtr waiter_;              // guarded by mut_: the latest change's commits
  std::vector<Committer*> subs_;  // guarded by mut_, in subscription order
  std::atomic<uint32_t> requires_restart_{0};

  // The serving task's mailbox.
  std::mutex mbox_mu_;
  std::condition_variable mbox_cv_;
  std::deque<EntryPtr> queue_;  // guarded by mbox_mu_; at most kMaxPending
  bool save_due_ = false;       // guarded by mbox_mu_: the save timer fired
  bool stopped_ = false;        // guarded by mbox_mu_: a Serve ended and none runs

  // The commit tasks; joined last, before the fields they use go away.
  base::TaskGroup tasks_;
};

base::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(fs::PathError("open", path, errno));
  std::string data;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Fail(fs::PathError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

WaiterPtr NoopWaiter() {
  static const WaiterPtr w = std::make_shared<noopWaiter>();
  return w;
}

const base::Error& ErrTooManyModifications() {
  static const base::Error e("too many concurrent config modifications");
  return e;
}

const base::Error& ErrWrapperStopped() {
  static const base::Error e("configuration wrapper stopped");
  return e;
}

WrapperPtr Wrap(std::string path, Configuration cfg, const DeviceID& my_id, events::LoggerPtr ev_logger,
                base::Clock& clock) {
  return std::make_shared<wrapper>(std::move(path), std::move(cfg), my_id, std::move(ev_logger), clock);
}

base::Result<WrapperPtr> Load(const std::string& path, const DeviceID& my_id, events::LoggerPtr ev_logger,
                              int64_t* version, base::Clock& clock) {
  if (version != nullptr) *version = 0;
  auto data = ReadFile(path);
  if (!data) return base::Fail(data.error());
  auto cfg = ReadXML(*data, my_id, version);
  if (!cfg) return base::Fail(cfg.error());
  return Wrap(path, std::move(*cfg), my_id, std::move(ev_logger), clock);
}

}  // namespace talvorine::config
