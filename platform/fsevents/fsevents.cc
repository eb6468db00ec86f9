/*
 * Turns inotify records into events with full paths, for one directory or a whole tree. inotify
 * watches single directories, so a tree needs one watch descriptor per directory, and Translator
 * keeps the map from descriptor to path. Each Watcher runs a thread that reads records and passes
 * them to Translator::Handle, which calls back to emit events and to add or remove watches as
 * directories come and go. Open hands the Watcher to the caller, while Watch files it under its
 * queue until Stop. Running out of inotify watches fails the start, or is announced as an event
 * once the thread runs.
 */
#include "platform/fsevents/fsevents.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quillora::platform::fsevents {

namespace {

// IN_ONLYDIR makes the call fail if the path is no longer a directory, and IN_DONT_FOLLOW keeps a
// symbolic link from leading the watch out of the tree.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_MOVE_SELF | IN_MODIFY | IN_ATTRIB | IN_DONT_FOLLOW | IN_EXCL_UNLINK |
                                IN_ONLYDIR;

// The check for a final slash gives "/etc" and not "//etc" when dir is "/".
std::string JoinAbs(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

// inotify reports ENOSPC when the user's watches are used up and EMFILE when the instances or file
// descriptors are.
bool IsLimit(int err) { return err == ENOSPC || err == EMFILE; }

// The character after the prefix must be a slash, so "/a/bc" is not below "/a/b". A directory
// counts as below itself.
bool IsBelow(const std::string& path, const std::string& dir) {
  if (path == dir) return true;
  if (dir == "/") return path.starts_with("/");
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// Start works on the caller's thread; once the task exists, the translator and the limit fields
// belong to it, which is why they need no lock. The event function is called from the task only.
class Watcher final : public Stream {
 public:
  Watcher(std::string root, bool recursive, EventFunc f, SkipFunc skip, uint32_t events)
      : root_(std::move(root)),
        recursive_(recursive),
        f_(std::move(f)),
        skip_(std::move(skip)),
        events_(events),
        tr_(root_, Translator::Sink{
                       [this](std::string p, uint32_t f) { Emit(std::move(p), f); },
                       [this](const std::string& d) { AddTree(d, true); },
                       [this](const std::string& d) { RemoveTree(d); },
                   }) {}

  ~Watcher() override {
    // The task must have ended before the descriptors it polls are closed. After a failed Start
    // there is no task and only the closing remains.
    Stop();
    if (fd_ >= 0) ::close(fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }

  base::Status Start() {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
      int err = errno;
      if (IsLimit(err)) return base::Fail(WatchLimitError(root_, err));
      return base::Fail(base::ErrnoError("inotify_init", err));
    }
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) return base::Fail(base::ErrnoError("eventfd", errno));
    int wd = ::inotify_add_watch(fd_, root_.c_str(), kWatchMask);
    if (wd < 0) {
      int err = errno;
      if (IsLimit(err)) return base::Fail(WatchLimitError(root_, err));
      return base::Fail(base::ErrnoError("inotify_add_watch " + root_, err));
    }
    tr_.SetDir(wd, root_);
    // The root is watched before it is listed, so an entry made in between still shows up as an
    // event. Entries already present are not reported.
    if (recursive_) AddChildren(root_, false);
    // A tree watched in part would miss changes in silence.
    if (limit_err_ != 0) return base::Fail(WatchLimitError(limit_dir_, limit_err_));
    running_ = true;
    task_ = std::thread([this] { Loop(); });
    return base::Ok();
  }

  // Does nothing if no task was started or it was already joined. It must not be called from the
  // task itself, for instance inside the event function, because the thread would then wait for
  // its own end.
  void Stop() {
    if (!task_.joinable()) return;
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    task_.join();
  }

 private:
  void Loop() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      // A limit notice that did not fit is offered again shortly, also on
      // a tree that has gone quiet.
      int r = ::poll(fds, 2, limit_pending_ ? 100 : -1);
      if (limit_pending_ && f_(EventInfo{limit_dir_, WatchLimitReached})) limit_pending_ = false;
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Comes before the read, so once a stop is noticed here, records still waiting are
      // discarded.
      if (fds[1].revents != 0) return;
      for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        // The descriptor is non-blocking; a read fails once the queue is drained, and control
        // returns to poll.
        if (n <= 0) break;
        tr_.Handle(buf, static_cast<size_t>(n));
      }
    }
  }

  void Emit(std::string path, uint32_t flags) {
    if (limit_pending_ && f_(EventInfo{limit_dir_, WatchLimitReached})) limit_pending_ = false;
    // The root is exempt from the skip function, so its own removal and overflow notices get
    // through.
    if (skip_ && path != root_ && skip_(path)) return;
    // An event goes out only if it carries a requested flag or MustScanSubDirs, whatever the
    // caller asked for. The result of the call below is ignored: unlike the limit notice, a
    // refused event is not offered again.
    uint32_t keep = flags & (events_ | MustScanSubDirs | KernelDropped);
    if ((keep & (events_ | MustScanSubDirs)) == 0) return;
    f_(EventInfo{std::move(path), keep});
  }

  // Watches dir and, for a recursive watch, every directory below it. When
  // report is set the entries found are announced as created: they may have
  // appeared before the watch was in place.
  void AddTree(const std::string& dir, bool report) {
    if (!recursive_) return;
    if (skip_ && skip_(dir)) return;
    if (limit_err_ != 0) return;  // the tree is given up already
    int wd = ::inotify_add_watch(fd_, dir.c_str(), kWatchMask);
    if (wd < 0) {
      int err = errno;
      if (!IsLimit(err)) return;  // gone again
      limit_err_ = err;
      limit_dir_ = dir;
      // During Start running_ is still false and the error is returned from there instead.
      if (running_ && !f_(EventInfo{dir, WatchLimitReached})) limit_pending_ = true;
      return;
    }
    tr_.SetDir(wd, dir);
    AddChildren(dir, report);
  }

  void AddChildren(const std::string& dir, bool report) {
    // The entries are gathered and the directory closed before descending, so a deep tree does not
    // hold one open descriptor per level.
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* ent = ::readdir(d)) {
      std::string_view nm = ent->d_name;
      if (nm == "." || nm == "..") continue;
      std::string p = JoinAbs(dir, nm);
      bool isDir = ent->d_type == DT_DIR;
      // Some file systems don't fill in d_type. lstat does not follow links, so a link to a
      // directory is not descended into.
      if (ent->d_type == DT_UNKNOWN) {
        struct stat st;
        isDir = ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      entries.emplace_back(std::move(p), isDir);
    }
    ::closedir(d);
    for (auto& [p, isDir] : entries) {
      // An entry created after the watch was set can be announced twice, once here and once from
      // its own inotify record.
      if (report) Emit(p, ItemCreated);
      if (isDir) AddTree(p, report);
    }
  }

  // A directory that was moved away keeps its watches and would go on reporting under its old
  // path. If it moved within the tree, newDir adds it again under the new one. DirsBelow returns a
  // copy, so DropDir can erase from the map during the loop.
  void RemoveTree(const std::string& dir) {
    for (int wd : tr_.DirsBelow(dir)) {
      ::inotify_rm_watch(fd_, wd);
      tr_.DropDir(wd);
    }
  }

  const std::string root_;
  const bool recursive_;
  const EventFunc f_;
  SkipFunc skip_;
  const uint32_t events_;
  Translator tr_;  // used by the task once it runs
  int fd_ = -1;
  int stop_fd_ = -1;
  // The first directory refused for lack of watches, and the errno. Set
  // during Start, then only by the task.
  int limit_err_ = 0;
  std::string limit_dir_;
  bool running_ = false;        // the task runs; set before it starts
  bool limit_pending_ = false;  // the notice did not fit the queue yet
  std::thread task_;
};

struct Registry {
  std::mutex mu;  // guards watchers
  // Keyed by address. The event function made in Watch holds a shared pointer to the queue, so the
  // address can't be reused while its watchers are listed here.
  std::map<const EventQueue*, std::vector<std::unique_ptr<Watcher>>> watchers;
};

Registry& Watchers() {
  static Registry* r = new Registry;  // never destroyed: watches may outlive statics
  return *r;
}

}  // namespace

void Translator::SetDir(int wd, std::string path) {
  dirs_[wd] = std::move(path);
}

void Translator::DropDir(int wd) { dirs_.erase(wd); }

std::vector<int> Translator::DirsBelow(const std::string& dir) const {
  std::vector<int> out;
  for (const auto& [wd, p] : dirs_) {
    // The root is left out even when it equals dir, so its watch is not removed with a subtree.
    if (p != root_ && IsBelow(p, dir)) out.push_back(wd);
  }
  return out;
}

const std::string* Translator::DirOf(int wd) const {
  auto it = dirs_.find(wd);
  return it == dirs_.end() ? nullptr : &it->second;
}

void Translator::Handle(const char* buf, size_t len) {
  size_t off = 0;
  while (off + sizeof(inotify_event) <= len) {
    inotify_event ev;
    // Copied out because a record in the buffer need not be aligned for the struct when the
    // caller's buffer is not.
    std::memcpy(&ev, buf + off, sizeof ev);
    std::string_view name;
    if (ev.len > 0 && off + sizeof ev + ev.len <= len) {
      name = std::string_view(buf + off + sizeof ev, ev.len);
      // ev.len counts the NUL padding after the name, so the name ends at the first NUL.
      name = name.substr(0, name.find('\0'));
    }
    off += sizeof ev + ev.len;

    // Has to come before the lookup by descriptor, since an overflow record belongs to no watch.
    // The events lost are unknown, so the root is reported for a rescan.
    if (ev.mask & IN_Q_OVERFLOW) {
      sink_.event(root_, MustScanSubDirs | KernelDropped);
      continue;
    }
    if (ev.mask & IN_IGNORED) {
      DropDir(ev.wd);
      continue;
    }
    const std::string* dir = DirOf(ev.wd);
    // Records queued before a watch was removed can still arrive after DropDir; they are passed
    // over.
    if (dir == nullptr) continue;
    const bool self = name.empty();
    // A directory's own deletion or move is reported by its parent already;
    // only the root has no watched parent.
    if (self && *dir != root_) continue;
    // A copy, because the callbacks below may change or erase the map entry that dir points to.
    std::string path = self ? *dir : JoinAbs(*dir, name);

    uint32_t flags = 0;
    if (ev.mask & IN_CREATE) flags |= ItemCreated;
    if (ev.mask & (IN_DELETE | IN_DELETE_SELF)) flags |= ItemRemoved;
    if (ev.mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) flags |= ItemRenamed;
    if (ev.mask & (IN_MODIFY | IN_ATTRIB)) flags |= ItemModified;
    // Sent before newDir, so the creation of a directory is announced ahead of the contents found
    // in it.
    if (flags != 0) sink_.event(path, flags);

    if (ev.mask & IN_ISDIR) {
      if (ev.mask & IN_MOVED_FROM) sink_.goneDir(path);
      if (ev.mask & (IN_CREATE | IN_MOVED_TO)) sink_.newDir(path);
    }
  }
}

base::Error WatchLimitError(std::string_view path, int err) {
  return base::Error(std::string(kWatchLimitText) + " Please increase inotify limits: " + std::string(path) +
                     ": " + std::strerror(err));
}

namespace {

base::Result<std::unique_ptr<Watcher>> Start(std::string_view path, EventFunc f, SkipFunc skip, uint32_t events) {
  std::string root(path);
  bool recursive = false;
  if (root.ends_with("/...")) {
    recursive = true;
    // Cuts the four characters of the suffix: "/srv/data/..." becomes "/srv/data", and "/..."
    // becomes empty and then "/".
    root.resize(root.size() - 4);
    if (root.empty()) root = "/";
  }
  auto w = std::make_unique<Watcher>(root, recursive, std::move(f), std::move(skip), events);
  if (auto s = w->Start(); !s) return base::Fail(s.error());
  return w;
}

}  // namespace

base::Result<std::unique_ptr<Stream>> Open(std::string_view path, EventFunc f, SkipFunc skip, uint32_t events) {
  auto w = Start(path, std::move(f), std::move(skip), events);
  if (!w) return base::Fail(w.error());
  return std::unique_ptr<Stream>(std::move(*w));
}

// Several watches may feed one queue. The watcher is started before the lock is taken, so scanning
// a large tree does not hold up other callers, and events may reach the queue before this returns.
base::Status Watch(std::string_view path, std::shared_ptr<EventQueue> q, SkipFunc skip, uint32_t events) {
  auto started = Start(path, [q](EventInfo e) { return q->TrySend(std::move(e)); }, std::move(skip), events);
  if (!started) return base::Fail(started.error());
  auto w = std::move(*started);
  auto& reg = Watchers();
  std::lock_guard lk(reg.mu);
  reg.watchers[q.get()].push_back(std::move(w));
  return base::Ok();
}

void Stop(const std::shared_ptr<EventQueue>& q) {
  // The watchers are moved out under the lock but destroyed after it is released, because joining
  // can take time. After the return, none of them sends to q any more; an unknown queue is simply
  // ignored.
  std::vector<std::unique_ptr<Watcher>> gone;
  {
    auto& reg = Watchers();
    std::lock_guard lk(reg.mu);
    auto it = reg.watchers.find(q.get());
    if (it == reg.watchers.end()) return;
    gone = std::move(it->second);
    reg.watchers.erase(it);
  }
  gone.clear();  // each stops and joins its task
}

}  // namespace quillora::platform::fsevents
