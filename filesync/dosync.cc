// The listing sync of a mirror path: the previous listing goes out as the
// delta base, the current one comes back rebuilt, record by record, and is
// merged into both listings; the rebuilt listing becomes the next base.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>

#include "easyrsync/syncpath.h"
#include "filesync/mirrorpath.h"
#include "lib/netfs/netfs.h"
#include "sdkbase/message/objstream.h"
#include "utils/randstring.h"

namespace quillora::filesync {

namespace msg = sdkbase::message;

namespace {

class FdFile {
 public:
  FdFile() = default;
  explicit FdFile(int fd) : fd_(fd) {}
  ~FdFile() { reset(); }
  FdFile(const FdFile&) = delete;
  FdFile(FdFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FdFile& operator=(FdFile&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A temporary file beside path, made by us alone and readable by us alone.
base::Result<std::pair<std::string, FdFile>> createTemp(const std::string& path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string p = path + "." + utils::RandStringRunes(8);
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair<std::string, FdFile>(std::move(p), FdFile(fd));
    if (errno != EEXIST) return base::Fail(base::ErrnoError("open " + p, errno));
  }
  return base::Fail(base::ErrnoError("open " + path, EEXIST));
}

base::Result<size_t> preadAll(int fd, std::span<char> buf, int64_t off) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, off + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

class FdWriter final : public base::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Result<size_t> Write(std::string_view d) override {
    size_t done = 0;
    while (done < d.size()) {
      ssize_t n = ::write(fd_, d.data() + done, d.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::ErrnoError("write", errno));
      }
      done += static_cast<size_t>(n);
    }
    return d.size();
  }

 private:
  int fd_;
};

// Gathers small writes into large ones.
class BufWriter final : public base::Writer {
 public:
  explicit BufWriter(base::Writer& w) : w_(w) {}
  base::Result<size_t> Write(std::string_view d) override {
    buf_.append(d);
    if (buf_.size() >= (1 << 20)) {
      if (auto s = Flush(); !s) return base::Fail(s.error());
    }
    return d.size();
  }
  base::Status Flush() {
    if (buf_.empty()) return base::Ok();
    auto r = w_.Write(buf_);
    buf_.clear();
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }

 private:
  base::Writer& w_;
  std::string buf_;
};

// The delta base: read once in sequence for the signatures, then at the
// offsets the rebuild asks for.
class inputCache final : public easyrsync::SyncPathReader {
 public:
  explicit inputCache(int fd) : fd_(fd) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    auto r = preadAll(fd_, buf, off_);
    if (!r) return r;
    if (*r == 0 && !buf.empty()) return base::Fail(base::ErrEOF());
    off_ += static_cast<int64_t>(*r);
    return r;
  }
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override { return preadAll(fd_, buf, offset); }
  base::Status SigSent() override {
    sig_sent_ = true;
    return base::Ok();
  }

 private:
  int fd_;
  int64_t off_ = 0;
  bool sig_sent_ = false;
};

void setTimes(const std::string& path, int64_t ms) {
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(ms / 1000);
  ts[0].tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  ts[1] = ts[0];
  (void)::utimensat(AT_FDCWD, path.c_str(), ts, 0);  // a wrong time only costs a larger delta next time
}

// Directories of the time listing that may have become empty, by depth.
class removingPathMap {
 public:
  void Add(std::string_view dir) {
    if (dir.empty() || dir == ".") return;
    std::string d(dir);
    levels_[level(d)].insert(d);
    for (size_t pos; (pos = d.rfind('/')) != std::string::npos && pos > 0;) {
      d.resize(pos);
      if (!levels_[level(d)].insert(d).second) break;
    }
  }
  // Deepest first.
  template <typename F>
  void ForEach(F&& fn) const {
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      for (const auto& d : it->second) fn(d);
    }
  }

 private:
  static int level(std::string_view d) { return static_cast<int>(std::count(d.begin(), d.end(), '/')); }
  std::map<int, std::set<std::string>> levels_;
};

std::string dirOf(std::string_view p) {
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(p.substr(0, slash));
}

}  // namespace

base::Result<SyncCounts> MirrorPathProcess::merge(SyncOps& ops, easyrsync::TranFiQueue& records,
                                                  base::Queue<int64_t>* progress) {
  SyncCounts c;
  int64_t received = 0;
  bool complete = false;
  std::optional<base::Error> refused;
  std::string last_remote;
  std::unordered_set<std::string> handled;
  removingPathMap removing;

  auto nextRemote = [&]() -> std::optional<msg::TranFi> {
    if (complete || refused) return std::nullopt;
    auto r = records.Receive();
    if (!r) return std::nullopt;
    if (r->Path == easyrsync::kTranFiEndPath) {
      // The rebuild's own end record is the last thing it queues; a record
      // after it means the peer sent a file under that name.
      if (records.Receive()) {
        refused = ErrRecordNotAllowed();
      } else {
        complete = true;
      }
      return std::nullopt;
    }
    // A record this side cannot place ends the merge as a cut stream does:
    // nothing after the last good record is judged vanished.
    if (!listingPathAllowed(r->Path) || (!last_remote.empty() && netfs::PathCompareV2(last_remote, r->Path) >= 0)) {
      refused = ErrRecordNotAllowed();
      return std::nullopt;
    }
    last_remote = r->Path;
    ++received;
    if (progress && received % 256 == 0) (void)progress->TrySend(received);
    return r;
  };

  auto dropTime = [&](const std::string& path, const SyncFi& fi) {
    std::string tp = TimePath(path, static_cast<int64_t>(fi.ModTime));
    (void)time_fs_->RemovePath(ops, tp);
    removing.Add(dirOf(tp));
  };

  auto store = [&](const msg::TranFi& r, std::string name) {
    SyncFi fi;
    fi.Mode = r.Mode;
    fi.FileSize = r.FileSize;
    fi.ModTime = r.ModTime;
    fi.Name = std::move(name);
    (void)path_fs_->AddPath(ops, r.Path, fi);
    const std::string tp = TimePath(r.Path, static_cast<int64_t>(r.ModTime));
    fi.Key = r.Path;
    (void)time_fs_->AddPath(ops, tp, fi);
    bool added = false;
    for (const std::string& dir : getParents(tp)) {
      if (!handled.insert(dir).second) continue;
      if (time_fs_->Stat(ops.GetSnapshot(), dir)) continue;
      SyncFi d;
      d.Mode = kModeDir;
      d.ModTime = r.ModTime;
      d.Name = LastFileName(dir);
      (void)time_fs_->AddPath(ops, dir, d);
      added = true;
    }
    if (added) (void)ops.Flush();
    ++c.stored;
  };

  SyncFsIteratorPtr it = path_fs_->Iterator(ops.GetSnapshot(), "");
  auto nextLocal = [&] {
    while (it->Next()) {
      if ((it->Entry().Mode & kModeDir) == 0) return true;
    }
    return false;
  };
  bool local = nextLocal();
  std::optional<msg::TranFi> remote = nextRemote();
  while (local && remote) {
    int cmp = netfs::PathCompareV2(it->Path(), remote->Path);
    if (cmp == 0) {
      const SyncFi& l = it->Entry();
      if (l.FileSize != remote->FileSize || l.ModTime != remote->ModTime) {
        dropTime(it->Path(), l);
        store(*remote, l.Name);
        ++c.dropped;
      }
      local = nextLocal();
      remote = nextRemote();
    } else if (cmp < 0) {
      dropTime(it->Path(), it->Entry());
      (void)path_fs_->RemovePath(ops, it->Path());
      ++c.dropped;
      local = nextLocal();
    } else {
      store(*remote, LastFileName(remote->Path));
      remote = nextRemote();
    }
  }
  while (remote) {
    store(*remote, LastFileName(remote->Path));
    remote = nextRemote();
  }
  // Only a complete listing says that the rest is gone.
  if (complete) {
    while (local) {
      dropTime(it->Path(), it->Entry());
      (void)path_fs_->RemovePath(ops, it->Path());
      ++c.dropped;
      local = nextLocal();
    }
  }
  it->Release();
  (void)ops.Flush();
  removing.ForEach([&](const std::string& d) { (void)time_fs_->RemoveDirIfEmpty(ops, d); });
  if (refused) return base::Fail(*refused);
  if (!complete) return base::Fail(base::ErrShortBuffer());
  std::lock_guard g(mu_);
  total_count_ = received;
  return c;
}

void MirrorPathProcess::removeEmptyTimeDirs(SyncOps& ops) {
  removingPathMap empty;
  auto it = time_fs_->Iterator(ops.GetSnapshot(), "");
  // A directory comes before everything below it: one not followed by an
  // entry of its own is empty.
  std::string last_dir;
  auto addLast = [&] { empty.Add(std::string_view(last_dir).substr(0, last_dir.size() - 1)); };
  while (it->Next()) {
    const std::string& p = it->Path();
    if (!last_dir.empty() && !p.starts_with(last_dir)) addLast();
    last_dir = (it->Entry().Mode & kModeDir) != 0 && p.ends_with('/') ? p : std::string();
  }
  if (!last_dir.empty()) addLast();
  it->Release();
  empty.ForEach([&](const std::string& d) { (void)time_fs_->RemoveDirIfEmpty(ops, d); });
}

base::Result<SyncCounts> MirrorPathProcess::doSync(const base::ContextPtr& ctx, base::ConnPtr stream, int64_t tick,
                                                   base::Queue<int64_t>* progress) {
  std::lock_guard one(sync_mu_);
  if (isRemoved()) return base::Fail(ErrMirrorPathRemoved());
  auto opened = SyncOps::New(ldb_);
  if (!opened) return base::Fail(opened.error());
  SyncOps& ops = **opened;

  const std::string cp = cachePath();
  if (cp.empty()) return base::Fail(ErrCacheFailed());

  FdFile base_file;
  std::string input_path;
  if (getValid()) {
    base_file = FdFile(::open(cp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!base_file) setValid(false);
  }
  if (!base_file) {
    auto in = createTemp(cp);
    if (!in) return base::Fail(in.error());
    input_path = std::move(in->first);
    base_file = std::move(in->second);
    // The base is the path listing as this sync starts from it.
    FdWriter fw(base_file.get());
    BufWriter bw(fw);
    base::Status ws = base::Ok();
    auto it = path_fs_->Iterator(ops.GetSnapshot(), "");
    while (ws && it->Next()) {
      if ((it->Entry().Mode & kModeDir) != 0) continue;
      msg::MirrorTransferFile f;
      f.Path = it->Path();
      f.Mode = it->Entry().Mode;
      f.FileSize = it->Entry().FileSize;
      f.ModTime = it->Entry().ModTime;
      // A record the stream cannot carry is left out of the base; it then
      // comes over as new bytes.
      if (auto w = msg::WriteMirrorTransferFile(bw, f); !w && !w.error().Text().starts_with("object stream")) ws = w;
    }
    if (ws) ws = bw.Flush();
    if (!ws) {
      ::unlink(input_path.c_str());
      return base::Fail(ws.error());
    }
  }
  auto out = createTemp(cp);
  if (!out) {
    if (!input_path.empty()) ::unlink(input_path.c_str());
    return base::Fail(out.error());
  }
  const std::string output_path = out->first;
  FdFile output = std::move(out->second);

  inputCache reader(base_file.get());
  FdWriter writer(output.get());
  auto req = easyrsync::CdcSyncPathRequest(ctx, reader, writer, stream);
  if (!req) {
    base_file.reset();
    output.reset();
    if (!input_path.empty()) ::unlink(input_path.c_str());
    ::unlink(output_path.c_str());
    return base::Fail(req.error());
  }
  base::Result<SyncCounts> m = merge(ops, (*req)->Queue(), progress);
  req->reset();  // stops what is left of the rebuild and waits for it
  // A merge removes the time entries it empties at its end. A process that
  // stopped in the middle of one (its batches written up to that point) may
  // have left entries empty that no later merge sees; its next process has
  // no valid cached listing, and its first sync looks for them.
  if (!input_path.empty()) removeEmptyTimeDirs(ops);
  base_file.reset();
  output.reset();
  if (m) {
    if (!input_path.empty()) ::unlink(input_path.c_str());
    if (::rename(output_path.c_str(), cp.c_str()) == 0) {
      setValid(true);
      setTimes(cp, tick);
    } else {
      ::unlink(output_path.c_str());
    }
  } else {
    ::unlink(output_path.c_str());
    if (!input_path.empty() && ::rename(input_path.c_str(), cp.c_str()) == 0) setValid(true);
    if (!input_path.empty()) ::unlink(input_path.c_str());
    // The listings hold part of a newer listing now: the base stays good for
    // the delta, but it must not claim a time at which the listings matched
    // the other device.
    if (getValid()) setTimes(cp, 0);
  }
  return m;
}

}  // namespace quillora::filesync
