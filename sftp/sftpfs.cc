/*
 * Presents a folder of an SFTP server as a network file system. An operation maps its path to one
 * within the drive and one below top_, lets the latter pick one of kPoolSize connection slots, and
 * mostly runs inside Attempts, which may repeat it once. SFTP calls are made with the session's mu
 * held. setupCreator fills the slots and pins the first host key met for all of them. Hashing and
 * server-side copies run commands through Exec and need the tools New looks for. Uploads write a
 * temporary file beside the target and swap it in by renames.
 */
#include "sftp/sftpfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstring>
#include <deque>
#include <exception>
#include <random>

#include "app/api/errors.h"
#include "lib/base/task.h"
#include "lib/fs/basicfs.h"
#include "sftp/drivepath.h"
#include "sftp/session.h"
#include "sftp/writechannel.h"
#include "utils/copy.h"

namespace quillora::sftp {

using base::Fail;
using base::Result;
using base::Status;

namespace {

// Uploads write at most this much per request (the server's packet limit
// is larger; this keeps each write one packet).
constexpr size_t kWriteChunk = 64 * 1024;
// Read-ahead: requests of this size, this many in flight.
constexpr uint32_t kReadChunk = 64 * 1024;
// With 64 KiB a request, a full window is 16 * 64 KiB = 1 MiB under way for one open file.
constexpr size_t kReadWindow = 16;
// Uploads of at least this much (or of unknown size) keep many writes in
// flight on a channel of their own; below it the channel's start costs more
// than it saves.
constexpr int64_t kPipelineFrom = 1 << 20;

std::string Dir(const std::string& p) {
  size_t i = p.rfind('/');
  if (i == std::string::npos) return "";
  if (i == 0) return "/";
  return p.substr(0, i);
}
std::string Base(const std::string& p) {
  size_t i = p.rfind('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}
std::string Join(const std::string& a, const std::string& b) { return JoinTop(a, b); }

int RandomSuffix() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 9999)(rng);
}

// A server may send permission bits without a file type in them. The type bits are then filled in
// from the attribute's own type: 0755 with type directory becomes 040755. Anything that is not a
// directory, link or special file counts as a regular file.
netfs::FileMode ModeOf(const sftp_attributes a) {
  mode_t m = a->permissions;
  if ((m & S_IFMT) == 0) {
    switch (a->type) {
      case SSH_FILEXFER_TYPE_DIRECTORY: m |= S_IFDIR; break;
      case SSH_FILEXFER_TYPE_SYMLINK: m |= S_IFLNK; break;
      case SSH_FILEXFER_TYPE_SPECIAL: m |= S_IFIFO; break;
      default: m |= S_IFREG; break;
    }
  }
  return fs::FileModeFromStat(m).Bits();
}

// What one stat or listing entry said, copied out of libssh's attributes so that these can be
// freed at once. Path joins root_ and rel_, so it is the path the drive shows, not the one on the
// server.
class SftpInfo final : public netfs::NetFileInfo {
 public:
  SftpInfo(const sftp_attributes a, std::string name, std::string root, std::string rel, std::string link)
      : name_(std::move(name)), mode_(ModeOf(a)), size_(static_cast<int64_t>(a->size)),
        mtime_(base::TimePoint(std::chrono::seconds(a->mtime))), root_(std::move(root)), rel_(std::move(rel)),
        link_(std::move(link)) {}
  std::string Hash(const netfs::HashType&) const override { return ""; }
  bool IsDir() const override { return (mode_ & netfs::kModeDir) != 0; }
  bool IsSymlink() const override { return !link_.empty(); }
  std::string Link() const override { return link_; }
  base::TimePoint ModTime() const override { return mtime_; }
  netfs::FileMode Mode() const override { return mode_; }
  std::string Name() const override { return name_; }
  std::string Path() const override { return Join(root_, rel_); }
  bool Readonly() const override { return false; }
  int64_t Size() const override { return size_; }

 private:
  std::string name_;
  netfs::FileMode mode_;
  int64_t size_;
  base::TimePoint mtime_;
  std::string root_, rel_, link_;
};

// A link's target (mu held); empty when it cannot be read.
std::string ReadLink(Session& s, const std::string& path) {
  char* t = sftp_readlink(s.sftp, path.c_str());
  if (t == nullptr) return "";
  std::string out = t;
  ssh_string_free_char(t);
  return out;
}

// With follow the answer describes what a link points to; without it the link itself, whose target
// is then read under the same lock. Callers must not hold s.mu.
Result<netfs::NetFileInfoPtr> StatOn(Session& s, const std::string& abs, const std::string& root,
                                     const std::string& rel, bool follow) {
  std::lock_guard l(s.mu);
  if (s.sftp == nullptr) return Fail(s.LastError("stat", abs));
  sftp_attributes a = follow ? sftp_stat(s.sftp, abs.c_str()) : sftp_lstat(s.sftp, abs.c_str());
  if (a == nullptr) return Fail(s.LastError("stat", abs));
  std::string link;
  if (!follow && a->type == SSH_FILEXFER_TYPE_SYMLINK) link = ReadLink(s, abs);
  auto info = std::make_shared<SftpInfo>(a, Base(abs), root, rel, link);
  sftp_attributes_free(a);
  return netfs::NetFileInfoPtr(info);
}

// An open regular file. Reads keep up to kReadWindow requests in flight.
class SftpFile final : public netfs::NetFile {
 public:
  SftpFile(SessionPtr s, sftp_file f, std::string top, std::string root, std::string rel)
      : s_(std::move(s)), f_(f), top_(std::move(top)), root_(std::move(root)), rel_(std::move(rel)) {}
  ~SftpFile() override {
    auto st = Close();
    if (!st) {
      // Closed by its owner already.
    }
  }
  // Hands out bytes of the current answer and turns to the server only when data_ is used up, so
  // one call returns at most the rest of one answer, which may be less than buf holds. Zero means
  // the end of the file, or an empty buf.
  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    std::lock_guard l(s_->mu);
    if (f_ == nullptr || s_->sftp == nullptr) return Fail(base::ErrClosed());
    while (pos_ == data_.size()) {
      if (eof_) return size_t{0};
      // Keep the window full, then take the oldest answer.
      while (pending_.size() < kReadWindow) {
        int id = sftp_async_read_begin(f_, kReadChunk);
        if (id < 0) return Fail(s_->LastError("read", rel_));
        pending_.push_back(id);
      }
      int id = pending_.front();
      pending_.pop_front();
      data_.resize(kReadChunk);
      int n = sftp_async_read(f_, data_.data(), kReadChunk, static_cast<uint32_t>(id));
      if (n < 0) {
        drain();
        return Fail(s_->LastError("read", rel_));
      }
      data_.resize(static_cast<size_t>(n));
      pos_ = 0;
      offset_ += n;
      // An empty answer marks the end until a Seek clears eof_, so later reads return 0 without
      // another request.
      if (n == 0) {
        eof_ = true;
        abandon();
      } else if (static_cast<uint32_t>(n) < kReadChunk) {
        // A short answer is the end of the file as it is now; the requests
        // behind it get end-of-file answers, which are not waited for (the
        // library does not hand them out reliably once it saw the end). A
        // file that grew is read on from here.
        abandon();
        // Each request begun moved libssh's own position on by a chunk, so it has to be set back
        // to where the data ended. For a file of 153600 bytes the answers are 65536, 65536 and
        // 22528 bytes; the third leaves offset_ at 153600, and the next request from there gets 0
        // bytes and sets eof_.
        sftp_seek64(f_, static_cast<uint64_t>(offset_));
      }
    }
    size_t k = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Result<int64_t> Seek(int64_t offset, base::Whence whence) override {
    std::lock_guard l(s_->mu);
    if (f_ == nullptr || s_->sftp == nullptr) return Fail(base::ErrClosed());
    // offset_ lies past bytes the caller has not seen yet, so these are taken off: with offset_ at
    // 65536 and 1000 of 65536 buffered bytes handed out, the caller stands at 65536 - 64536 =
    // 1000.
    int64_t cur = offset_ - static_cast<int64_t>(data_.size() - pos_);
    int64_t target = offset;
    // The answers still in flight are taken before any other request.
    drain();
    if (whence == base::Whence::kCurrent) {
      target = cur + offset;
    } else if (whence == base::Whence::kEnd) {
      sftp_attributes a = sftp_fstat(f_);
      if (a == nullptr) return Fail(s_->LastError("seek", rel_));
      target = static_cast<int64_t>(a->size) + offset;
      sftp_attributes_free(a);
    }
    if (target < 0) return Fail("seek: negative position");
    // Nothing buffered before the jump fits the new position, and clearing eof_ lets a reader that
    // met the end go on reading.
    data_.clear();
    pos_ = 0;
    eof_ = false;
    hit_end_ = false;
    offset_ = target;
    if (sftp_seek64(f_, static_cast<uint64_t>(target)) != 0) return Fail(s_->LastError("seek", rel_));
    return target;
  }
  Status Close() override {
    std::lock_guard l(s_->mu);
    if (f_ == nullptr) return Fail("already closed");
    if (s_->sftp != nullptr) {
      drain();
      sftp_close(f_);
    }
    // Dropped whether or not a close was sent, so a second Close, such as the destructor's after
    // the owner's, gets an error and touches nothing.
    f_ = nullptr;
    return {};
  }
  Result<netfs::NetFileInfos> Readdir(int) override { return Fail(api::ErrNotSupported()); }
  Result<netfs::NetFileInfos> ReaddirCtx(const base::ContextPtr&) override { return Fail(api::ErrNotSupported()); }
  Result<netfs::NetFileInfoPtr> Stat() override { return StatOn(*s_, Join(top_, rel_), root_, rel_, true); }
  Result<netfs::NetFileInfoPtr> StatCtx(const base::ContextPtr&) override { return Stat(); }

  const SessionPtr& session() const { return s_; }
  std::string mapped() const { return Join(top_, rel_); }

 private:
  // Forgets the requests in flight after the end was seen (mu held).
  void abandon() {
    pending_.clear();
    hit_end_ = true;
  }
  // Takes the answers of every request still in flight (mu held).
  void drain() {
    if (hit_end_) {
      pending_.clear();
      return;
    }
    std::vector<char> sink(kReadChunk);
    while (!pending_.empty()) {
      int id = pending_.front();
      pending_.pop_front();
      if (s_->sftp == nullptr) continue;
      sftp_async_read(f_, sink.data(), kReadChunk, static_cast<uint32_t>(id));
    }
  }

  SessionPtr s_;
  sftp_file f_;
  std::string top_, root_, rel_;
  std::deque<int> pending_;
  // Holds one answer at a time: bytes before pos_ are handed out, those from pos_ on come next,
  // and offset_ is the file position right after the last of them.
  std::vector<char> data_;
  size_t pos_ = 0;
  int64_t offset_ = 0;  // where data_ ends in the file
  bool eof_ = false;
  bool hit_end_ = false;  // requests past the end were abandoned
};

// An opened directory or link: reads fail; listings go to the drive.
class SftpDir final : public netfs::NetFile {
 public:
  SftpDir(std::shared_ptr<SftpNetFileSystem> fs, std::string path, std::string link)
      : fs_(std::move(fs)), path_(std::move(path)), link_(std::move(link)) {}
  Result<size_t> Read(std::span<char>) override { return Fail(api::ErrNotSupported()); }
  Result<int64_t> Seek(int64_t, base::Whence) override { return Fail(api::ErrNotSupported()); }
  Status Close() override { return {}; }
  Result<netfs::NetFileInfos> Readdir(int n) override {
    if (!link_.empty()) return Fail(api::ErrNotSupported());
    auto all = fs_->ReaddirCtx(base::Background(), path_);
    // A positive n cuts the full listing, and each call starts from the first entry again; an n of
    // zero or less returns everything.
    if (all && n > 0 && static_cast<size_t>(n) < all->size()) all->resize(static_cast<size_t>(n));
    return all;
  }
  Result<netfs::NetFileInfos> ReaddirCtx(const base::ContextPtr& ctx) override {
    if (!link_.empty()) return Fail(api::ErrNotSupported());
    return fs_->ReaddirCtx(ctx, path_);
  }
  Result<netfs::NetFileInfoPtr> Stat() override { return fs_->StatNetFile(base::Background(), path_); }
  Result<netfs::NetFileInfoPtr> StatCtx(const base::ContextPtr& ctx) override {
    return fs_->StatNetFile(ctx, path_);
  }

 private:
  std::shared_ptr<SftpNetFileSystem> fs_;
  std::string path_;
  std::string link_;
};

// Sequential writes into an open remote file.
class SftpWriter final : public base::Writer {
 public:
  // Borrows the session and the handle: the upload that opened them closes the handle itself, and
  // both have to outlive the writer.
  SftpWriter(Session& s, sftp_file f, std::string path) : s_(s), f_(f), path_(std::move(path)) {}
  Result<size_t> Write(std::string_view data) override {
    size_t done = 0;
    while (done < data.size()) {
      size_t n = std::min(kWriteChunk, data.size() - done);
      // mu is held for one chunk at a time, so that other calls on the connection, such as reads
      // of a source file that shares it, can run in between.
      std::lock_guard l(s_.mu);
      if (s_.sftp == nullptr) return Fail(s_.LastError("write", path_));
      ssize_t w = sftp_write(f_, data.data() + done, n);
      // A count of zero is treated as a failure too, since the loop would otherwise never advance.
      if (w <= 0) return Fail(s_.LastError("write", path_));
      done += static_cast<size_t>(w);
    }
    return done;
  }

 private:
  Session& s_;
  sftp_file f_;
  std::string path_;
};

Status CopyHook(const base::ContextPtr& ctx, netfs::NetFileSystem& fs, const std::string& src,
                const std::string& dst) {
  auto* d = dynamic_cast<SftpNetFileSystem*>(&fs);
  if (d == nullptr) return Fail(api::ErrNotSupported());
  return d->ServerCopy(ctx, src, dst);
}
Status MoveHook(const base::ContextPtr& ctx, netfs::NetFileSystem& fs, const std::string& src,
                const std::string& dst) {
  return fs.Rename(ctx, src, dst);
}

// Both feature sets are built once and shared between drives, so they must not be changed
// afterwards. Without the copy tool ServerFileCopyFn is not set.
netfs::NetFileFeaturePtr Feature(bool with_copy) {
  auto make = [](bool copy) {
    auto f = std::make_shared<netfs::NetFileFeature>();
    f->RenameSupported = true;
    f->Hashes = {netfs::kHashMD5};
    if (copy) f->ServerFileCopyFn = CopyHook;
    f->ServerFileMoveFn = MoveHook;
    f->ServerDirMoveFn = MoveHook;
    return netfs::NetFileFeaturePtr(f);
  };
  static const netfs::NetFileFeaturePtr with = make(true);
  static const netfs::NetFileFeaturePtr without = make(false);
  return with_copy ? with : without;
}

bool NotExist(const base::Error& e) { return e.Is(base::ErrNotExist()); }

}  // namespace

Result<SessionPtr> Connect(api::VirtualTransport& transport, std::string_view device, std::string_view address,
                           const Config& config, std::string* met_key) {
  auto stream = transport.OpenStream(device, address);
  if (!stream) return Fail(stream.error());
  // The stream is moved into the session, which closes it from then on, also when the set-up
  // fails.
  return Session::Start(std::move(*stream), address, config, met_key);
}

Status Verify(api::VirtualTransport& transport, std::string_view device, std::string_view address,
              const Config& config, std::string* met_key) {
  auto s = Connect(transport, device, address, config, met_key);
  if (!s) return Fail(s.error());
  Status result;
  {
    std::lock_guard l((*s)->mu);
    // Asks for the login folder, which shows that the SFTP client gets answers and not only that
    // the login worked.
    char* p = sftp_canonicalize_path((*s)->sftp, ".");
    if (p == nullptr) {
      result = Fail((*s)->LastError("realpath", "."));
    } else {
      ssh_string_free_char(p);
    }
  }
  // Outside the block above, since Close locks mu itself.
  auto st = (*s)->Close();
  if (!st) return Fail(st.error());
  return result;
}

SftpNetFileSystem::SftpNetFileSystem(std::string top, std::string root_path, std::string relative_device_id,
                                     std::string addr, Config config,
                                     std::shared_ptr<api::VirtualTransport> transport)
    : top_(std::move(top)), root_path_(std::move(root_path)), relative_device_id_(std::move(relative_device_id)),
      addr_(std::move(addr)), transport_(std::move(transport)), config_(std::move(config)) {
  // Each slot has its own lock, creator and last_err_ entry, so one slot can fail or reconnect
  // without the others.
  for (size_t i = 0; i < kPoolSize; ++i) {
    creator_mu_.push_back(sync::NewRWMutex());
    creators_.push_back(std::make_unique<utils::Creator>(
        *creator_mu_.back(), [this, i](utils::CreatorOwner&) {
          // setupCreator locks key_mu_ itself, so it runs before the lock here. A success clears
          // the slot's entry, which keeps use from reporting a failure that has since been
          // overcome.
          auto r = setupCreator();
          std::lock_guard l(key_mu_);
          last_err_[i] = r ? std::nullopt : std::optional<base::Error>(r.error());
          return r;
        }));
  }
}

std::shared_ptr<SftpNetFileSystem> SftpNetFileSystem::New(std::string top, std::string root_path,
                                                          std::string relative_device_id, std::string addr,
                                                          Config config,
                                                          std::shared_ptr<api::VirtualTransport> transport) {
  std::shared_ptr<SftpNetFileSystem> d(new SftpNetFileSystem(std::move(top), std::move(root_path),
                                                             std::move(relative_device_id), std::move(addr),
                                                             std::move(config), std::move(transport)));
  // The tools' paths may fall in different slots: the copy tool is probed
  // beside the MD5 tool, so that both slots connect at the same time.
  // Without a task to start it is probed afterwards, here.
  bool cp = false;
  {
    base::TaskGroup probe;
    bool beside = true;
    try {
      probe.Go([&] { cp = d->checkBin("/bin/cp"); });
    } catch (const std::exception&) {
      beside = false;
    }
    if (d->checkBin("/usr/bin/md5sum")) {
      d->md5bin_ = "/usr/bin/md5sum";
    } else if (d->checkBin("/usr/bin/md5")) {
      d->md5bin_ = "/usr/bin/md5";
    }
    // cp is written by the task, so it may be read only after Wait.
    probe.Wait();
    if (!beside) cp = d->checkBin("/bin/cp");
  }
  if (cp) d->cpbin_ = "/bin/cp";
  d->feature_ = Feature(cp);
  return d;
}

SftpNetFileSystem::~SftpNetFileSystem() {
  auto st = Close();
  if (!st) {
    // Closed by its owner before.
  }
  // The creators join their creation tasks before the locks they use go.
  creators_.clear();
}

std::string SftpNetFileSystem::PinnedHostKey() {
  std::lock_guard l(key_mu_);
  return config_.host_key;
}

Result<utils::CreatorObjectPtr> SftpNetFileSystem::setupCreator() {
  Config c;
  {
    // A copy is taken so that key_mu_ is free during the slow set-up, which other slots may be
    // running at the same time.
    std::lock_guard l(key_mu_);
    c = config_;
  }
  std::string met;
  auto s = Connect(*transport_, relative_device_id_, addr_, c, &met);
  if (!s) return Fail(s.error());
  if (c.host_key.empty()) {
    std::lock_guard l(key_mu_);
    // Two slots can both start without a key. Say the first pins K1: the second passes if it met
    // K1 as well, and is closed with a mismatch if it met K2. With a key already in c,
    // Session::Start did the comparison.
    if (config_.host_key.empty()) {
      config_.host_key = met;
    } else if (config_.host_key != met) {
      // Another slot pinned a different key meanwhile.
      auto st = (*s)->Close();
      if (!st) return Fail(st.error());
      return Fail(ErrHostKeyMismatch());
    }
  }
  return utils::CreatorObjectPtr(*s);
}

Result<SessionPtr> SftpNetFileSystem::use(const std::string& mapped) {
  size_t slot = SlotOf(mapped, kPoolSize);
  auto obj = creators_[slot]->Get(*this, 10);
  if (!obj) {
    // A creation that failed says why, rather than only "not ready".
    if (obj.error().Is(utils::ErrNotReady())) {
      std::lock_guard l(key_mu_);
      if (last_err_[slot]) return Fail(*last_err_[slot]);
    }
    return Fail(obj.error());
  }
  auto s = std::dynamic_pointer_cast<Session>(*obj);
  if (!s) return Fail("not an sftp connection");
  return s;
}

// rel is the normalized path within the drive, empty for its top; abs is the same path below top_
// and is what the server gets.
Result<SftpNetFileSystem::Mapped> SftpNetFileSystem::map(const std::string& path) {
  auto rel = NormalizeDrivePath({path});
  if (!rel) return Fail(rel.error());
  return Mapped{*rel, JoinTop(top_, *rel)};
}

Result<std::string> SftpNetFileSystem::ToAbs(const std::vector<std::string>& parts) {
  auto rel = NormalizeDrivePath(parts);
  if (!rel) return Fail(rel.error());
  return JoinTop(top_, *rel);
}

namespace {

// At most two attempts; the second after any failure (any) or only after a
// connection-level one.
template <typename F>
auto Attempts(const std::function<Result<SessionPtr>()>& use, bool any, F f)
    -> decltype(f(std::declval<const SessionPtr&>())) {
  // use is asked anew in each round, so that a second attempt takes whatever connection the slot
  // has by then; a failure of use itself ends the loop without a retry. f may run twice and must
  // therefore bear repetition.
  for (int i = 0;; ++i) {
    auto s = use();
    if (!s) return Fail(s.error());
    auto r = f(*s);
    if (r) return r;
    // checkErr locks mu, so f must have released it by now. It also closes a broken connection, so
    // that the slot does not go on with it.
    const bool lost = (*s)->checkErr(r.error());
    // With any false, a plain refusal such as "no such file" is returned after one attempt and
    // only a lost connection is tried again; with any true both are.
    if (i == 1 || (!any && !lost)) return r;
  }
}

}  // namespace

// Looks whether the path exists, not whether it can be run. A connection that cannot be made also
// gives false.
bool SftpNetFileSystem::checkBin(const std::string& path) {
  auto r = Attempts([&] { return use(path); }, false, [&](const SessionPtr& sp) -> Status {
    Session& s = *sp;
    std::lock_guard l(s.mu);
    if (s.sftp == nullptr) return Fail(s.LastError("lstat", path));
    sftp_attributes a = sftp_lstat(s.sftp, path.c_str());
    if (a == nullptr) return Fail(s.LastError("lstat", path));
    sftp_attributes_free(a);
    return {};
  });
  return r.has_value();
}

Status SftpNetFileSystem::Close() {
  std::lock_guard l(die_mu_);
  if (!die_->Close()) return Fail("already die");
  for (size_t i = 0; i < creators_.size(); ++i) {
    auto obj = creators_[i]->Try();
    if (obj) {
      auto st = obj->Close();
      if (!st) {
        // A connection that closed itself after a failure.
      }
    }
  }
  return {};
}

Result<netfs::NetFileInfoPtr> SftpNetFileSystem::statOnce(const std::string& path, bool follow) {
  auto m = map(path);
  if (!m) return Fail(m.error());
  return Attempts([&] { return use(m->abs); }, false,
                  [&](const SessionPtr& sp) { return StatOn(*sp, m->abs, root_path_, m->rel, follow); });
}

Result<netfs::NetFileInfoPtr> SftpNetFileSystem::StatNetFile(const base::ContextPtr&, const std::string& path) {
  return statOnce(path, false);
}

Result<netfs::NetFileInfoPtr> SftpNetFileSystem::StatFollow(const base::ContextPtr&, const std::string& path) {
  return statOnce(path, true);
}

Result<netfs::NetFileInfos> SftpNetFileSystem::ReaddirCtx(const base::ContextPtr&, const std::string& path) {
  auto m = map(path);
  if (!m) return Fail(m.error());
  return Attempts([&] { return use(m->abs); }, false, [&](const SessionPtr& sp) -> Result<netfs::NetFileInfos> {
    Session& s = *sp;
    std::lock_guard l(s.mu);
    if (s.sftp == nullptr) return Fail(s.LastError("readdir", m->abs));
    sftp_dir d = sftp_opendir(s.sftp, m->abs.empty() ? "." : m->abs.c_str());
    if (d == nullptr) return Fail(s.LastError("readdir", m->abs));
    netfs::NetFileInfos out;
    for (;;) {
      sftp_attributes a = sftp_readdir(s.sftp, d);
      // A null entry means either the end or a failure; sftp_dir_eof below tells which.
      if (a == nullptr) break;
      std::string name = a->name != nullptr ? a->name : "";
      if (name != "." && name != "..") {
        std::string link;
        std::string full = Join(m->abs, name);
        if (a->type == SSH_FILEXFER_TYPE_SYMLINK) link = ReadLink(s, full);
        out.push_back(std::make_shared<SftpInfo>(a, name, root_path_, Join(m->rel, name), link));
      }
      sftp_attributes_free(a);
    }
    // The end flag and the error have to be taken before sftp_closedir, which frees d and sends a
    // request of its own. A listing cut short is given up as a whole, not returned in part.
    const bool complete = sftp_dir_eof(d) != 0;
    auto err = complete ? base::Error("") : s.LastError("readdir", m->abs);
    sftp_closedir(d);
    if (!complete) return Fail(err);
    return out;
  });
}

Result<netfs::NetFileInfos> SftpNetFileSystem::ListNetFile(const base::ContextPtr& ctx, const std::string& path) {
  return ReaddirCtx(ctx, path);
}

Result<netfs::NetFilePtr> SftpNetFileSystem::Open(const std::string& name) {
  return OpenNetFile(base::Background(), name);
}

Result<netfs::NetFilePtr> SftpNetFileSystem::OpenNetFile(const base::ContextPtr&, const std::string& path) {
  auto m = map(path);
  if (!m) return Fail(m.error());
  auto self = shared_from_this();
  return Attempts([&] { return use(m->abs); }, false, [&](const SessionPtr& sp) -> Result<netfs::NetFilePtr> {
    Session& s = *sp;
    std::lock_guard l(s.mu);
    if (s.sftp == nullptr) return Fail(s.LastError("open", m->abs));
    const char* p = m->abs.empty() ? "." : m->abs.c_str();
    // lstat rather than stat, so that a link is seen as one and opened as an SftpDir holding its
    // target instead of being followed.
    sftp_attributes a = sftp_lstat(s.sftp, p);
    if (a == nullptr) return Fail(s.LastError("open", m->abs));
    const uint8_t type = a->type;
    sftp_attributes_free(a);
    if (type == SSH_FILEXFER_TYPE_DIRECTORY) return netfs::NetFilePtr(std::make_unique<SftpDir>(self, path, ""));
    if (type == SSH_FILEXFER_TYPE_SYMLINK) {
      std::string target = ReadLink(s, m->abs);
      if (target.empty()) return Fail(s.LastError("readlink", m->abs));
      return netfs::NetFilePtr(std::make_unique<SftpDir>(self, path, target));
    }
    sftp_file f = sftp_open(s.sftp, p, O_RDONLY, 0);
    if (f == nullptr) return Fail(s.LastError("open", m->abs));
    return netfs::NetFilePtr(std::make_unique<SftpFile>(sp, f, top_, root_path_, m->rel));
  });
}

Result<netfs::WebDavFilePtr> SftpNetFileSystem::OpenWebDavFile(const base::ContextPtr&, const std::string&, int,
                                                               netfs::FileMode) {
  return Fail(api::ErrNotSupported());
}

Status SftpNetFileSystem::RemoveNetFile(const base::ContextPtr&, const std::string& path) {
  auto m = map(path);
  if (!m) return Fail(m.error());
  if (m->rel.empty()) return Fail("cannot remove the drive's top");
  // Only this look at the type is repeated after a lost connection. The removal further down is
  // sent once; a repeat after a lost answer could find nothing there and report a failure for a
  // removal that worked.
  auto st = Attempts([&] { return use(m->abs); }, false, [&](const SessionPtr& sp) -> Result<uint8_t> {
    Session& s = *sp;
    std::lock_guard l(s.mu);
    if (s.sftp == nullptr) return Fail(s.LastError("lstat", m->abs));
    sftp_attributes a = sftp_lstat(s.sftp, m->abs.c_str());
    if (a == nullptr) return Fail(s.LastError("lstat", m->abs));
    uint8_t t = a->type;
    sftp_attributes_free(a);
    return t;
  });
  if (!st) return Fail(st.error());
  auto s = use(m->abs);
  if (!s) return Fail(s.error());
  std::lock_guard l((*s)->mu);
  if ((*s)->sftp == nullptr) return Fail((*s)->LastError("remove", m->abs));
  // SFTP has separate requests for folders and for the rest. rmdir takes only an empty folder, and
  // a link is itself unlinked, as its type came from lstat.
  int rc = *st == SSH_FILEXFER_TYPE_DIRECTORY ? sftp_rmdir((*s)->sftp, m->abs.c_str())
                                              : sftp_unlink((*s)->sftp, m->abs.c_str());
  if (rc != 0) return Fail((*s)->LastError("remove", m->abs));
  return {};
}

Status SftpNetFileSystem::CreateNetSymlink(const base::ContextPtr&, const std::string& path,
                                           const std::string& target) {
  auto m = map(path);
  if (!m) return Fail(m.error());
  // Any failure is tried a second time, which the steps allow: a link already made by the first
  // attempt is found with the same target and counts as success.
  return Attempts([&] { return use(m->abs); }, true, [&](const SessionPtr& sp) -> Status {
    Session& s = *sp;
    std::lock_guard l(s.mu);
    if (s.sftp == nullptr) return Fail(s.LastError("lstat", m->abs));
    sftp_attributes a = sftp_lstat(s.sftp, m->abs.c_str());
    if (a != nullptr) {
      const uint8_t type = a->type;
      sftp_attributes_free(a);
      if (type != SSH_FILEXFER_TYPE_SYMLINK) return Fail("target exists and not a symlink");
      if (ReadLink(s, m->abs) == target) return {};
      // The symlink request does not replace an existing name, so a link with another target has
      // to go first.
      if (sftp_unlink(s.sftp, m->abs.c_str()) != 0) return Fail(s.LastError("symlink", m->abs));
    } else if (!NotExist(s.LastError("lstat", m->abs))) {
      return Fail(s.LastError("lstat", m->abs));
    }
    if (sftp_symlink(s.sftp, target.c_str(), m->abs.c_str()) != 0) return Fail(s.LastError("symlink", m->abs));
    return {};
  });
}

Status SftpNetFileSystem::MakeNetDir(const base::ContextPtr&, const std::string& path, netfs::FileMode,
                                     base::TimePoint) {
  auto m = map(path);
  if (!m) return Fail(m.error());
  return Attempts([&] { return use(m->abs); }, true, [&](const SessionPtr& sp) -> Status {
    Session& s = *sp;
    std::lock_guard l(s.mu);
    if (s.sftp == nullptr) return Fail(s.LastError("mkdir", m->abs));
    sftp_attributes a = sftp_lstat(s.sftp, m->abs.empty() ? "." : m->abs.c_str());
    if (a != nullptr) {
      const bool dir = a->type == SSH_FILEXFER_TYPE_DIRECTORY;
      sftp_attributes_free(a);
      if (!dir) return Fail("not dir");
      return {};
    }
    auto err = s.LastError("lstat", m->abs);
    if (!NotExist(err)) return Fail(err);
    // The missing parents first, from the top down.
    std::string cur = top_;
    size_t i = 0;
    // Cuts rel at its slashes: for "a/b/c" the rounds start at i = 0, 2 and 4 and make a, a/b and
    // a/b/c below top_; i is then 6, past the length of 5, and the loop ends.
    while (i <= m->rel.size()) {
      size_t j = m->rel.find('/', i);
      if (j == std::string::npos) j = m->rel.size();
      cur = Join(cur, m->rel.substr(i, j - i));
      i = j + 1;
      // mkdir is tried on each level without asking first. When it fails, the level may be there
      // already, perhaps made by another client a moment ago, so a folder found there is accepted
      // and the walk goes on.
      if (sftp_mkdir(s.sftp, cur.c_str(), 0755) != 0) {
        sftp_attributes e = sftp_lstat(s.sftp, cur.c_str());
        if (e == nullptr) return Fail(s.LastError("mkdir", cur));
        const bool dir = e->type == SSH_FILEXFER_TYPE_DIRECTORY;
        sftp_attributes_free(e);
        if (!dir) return Fail("not dir");
      }
    }
    return {};
  });
}

Status SftpNetFileSystem::Rename(const base::ContextPtr&, const std::string& oldPath, const std::string& newPath) {
  auto o = map(oldPath);
  if (!o) return Fail(o.error());
  auto n = map(newPath);
  if (!n) return Fail(n.error());
  return Attempts([&] { return use(o->abs); }, false, [&](const SessionPtr& sp) -> Status {
    Session& s = *sp;
    std::lock_guard l(s.mu);
    if (s.sftp == nullptr) return Fail(s.LastError("rename", o->abs));
    if (sftp_rename(s.sftp, o->abs.c_str(), n->abs.c_str()) != 0) return Fail(s.LastError("rename", o->abs));
    return {};
  });
}

Status SftpNetFileSystem::SetTimes(const base::ContextPtr&, const std::string& path, base::TimePoint t) {
  auto m = map(path);
  if (!m) return Fail(m.error());
  return Attempts([&] { return use(m->abs); }, false, [&](const SessionPtr& sp) -> Status {
    Session& s = *sp;
    std::lock_guard l(s.mu);
    if (s.sftp == nullptr) return Fail(s.LastError("utimes", m->abs));
    // One time serves for both access and modification. 1.5 seconds after the epoch gives us =
    // 1500000, so tv_sec is 1 and tv_usec is 500000.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(us / 1000000);
    tv[0].tv_usec = tv[1].tv_usec = static_cast<suseconds_t>(us % 1000000);
    if (sftp_utimes(s.sftp, m->abs.c_str(), tv) != 0) return Fail(s.LastError("utimes", m->abs));
    return {};
  });
}

Status SftpNetFileSystem::Chmod(const base::ContextPtr& ctx, const std::string& path, uint32_t mode,
                                bool recursive) {
  auto m = map(path);
  if (!m) return Fail(m.error());
  // m->abs picks the slot for every entry, so the changes of a whole tree go through the slot of
  // its top.
  auto chmodOne = [&](const std::string& abs) -> Status {
    return Attempts([&] { return use(m->abs); }, false, [&](const SessionPtr& sp) -> Status {
      Session& s = *sp;
      std::lock_guard l(s.mu);
      if (s.sftp == nullptr) return Fail(s.LastError("chmod", abs));
      // The mask keeps the permission, setuid, setgid and sticky bits and drops a file type:
      // 0100755 becomes 0755.
      if (sftp_chmod(s.sftp, abs.c_str(), mode & 07777) != 0) return Fail(s.LastError("chmod", abs));
      return {};
    });
  };
  if (auto st = chmodOne(m->abs); !st) return st;
  if (!recursive) return {};
  auto top = StatNetFile(ctx, path);
  if (!top) return Fail(top.error());
  // StatNetFile does not follow links, so a link at the top ends here and the walk does not enter
  // its target.
  if (!(*top)->IsDir()) return {};
  // Everything below; failures below the top are not reported.
  std::vector<std::string> todo{path};
  while (!todo.empty()) {
    std::string dir = todo.back();
    todo.pop_back();
    auto list = ReaddirCtx(ctx, dir);
    if (!list) continue;
    for (const auto& e : *list) {
      auto em = map(e->Path());
      if (!em) continue;
      auto st = chmodOne(em->abs);
      if (!st) continue;
      // Links are not entered, which keeps the walk inside the tree and free of loops; a folder
      // whose own chmod failed is not entered either.
      if (e->IsDir() && !e->IsSymlink()) todo.push_back(e->Path());
    }
  }
  return {};
}

Result<std::string> SftpNetFileSystem::HashNetFile(const base::ContextPtr& ctx, const std::string& path,
                                                   const netfs::HashType&) {
  if (md5bin_.empty()) return Fail("md5bin not found");
  auto m = map(path);
  if (!m) return Fail(m.error());
  // A shell on the server reads this line, so the path is quoted to reach the tool as one
  // argument.
  const std::string cmd = md5bin_ + " " + ShellQuote(m->abs);
  // Works like Attempts with any false, but goes round a second time also when the tool's output
  // could not be parsed.
  for (int i = 0;; ++i) {
    auto sp = use(m->abs);
    if (!sp) return Fail(sp.error());
    Session& s = **sp;
    Result<std::string> r = [&]() -> Result<std::string> {
      {
        // The block ends the lock before Exec, which locks mu itself; the mutex is not recursive,
        // so it must not be held there.
        std::lock_guard l(s.mu);
        if (s.sftp == nullptr) return Fail(s.LastError("lstat", m->abs));
        sftp_attributes a = sftp_lstat(s.sftp, m->abs.c_str());
        if (a == nullptr) return Fail(s.LastError("lstat", m->abs));
        const bool dir = a->type == SSH_FILEXFER_TYPE_DIRECTORY;
        sftp_attributes_free(a);
        if (dir) return Fail("checksum not support for dir");
      }
      return s.Exec(ctx, cmd);
    }();
    if (!r) {
      const bool lost = s.checkErr(r.error());
      if (i == 1 || !lost) return r;
      continue;
    }
    auto digest = ParseMd5Output(*r);
    if (digest || i == 1) return digest;
  }
}

Status SftpNetFileSystem::ServerCopy(const base::ContextPtr& ctx, const std::string& src, const std::string& dst) {
  if (cpbin_.empty()) return Fail(api::ErrNotSupported());
  auto sm = map(src);
  if (!sm) return Fail(sm.error());
  auto dm = map(dst);
  if (!dm) return Fail(dm.error());
  const std::string cmd = cpbin_ + " " + ShellQuote(sm->abs) + " " + ShellQuote(dm->abs);
  auto r = Attempts([&] { return use(sm->abs); }, false, [&](const SessionPtr& sp) -> Status {
    auto out = sp->Exec(ctx, cmd);
    if (!out) return Fail(out.error());
    return {};
  });
  if (!r) return r;
  // An exit status of zero is not taken as enough: the target also has to be there.
  auto st = StatNetFile(ctx, dst);
  if (!st) return Fail(st.error());
  return {};
}

Status SftpNetFileSystem::UploadNetFile(const base::ContextPtr& ctx, const std::string& path, bool,
                                        netfs::NetFileSystem*, const netfs::NetFileInfoPtr& srcInfo,
                                        base::Reader& r) {
  auto m = map(path);
  if (!m) return Fail(m.error());
  if (m->rel.empty()) return Fail("cannot upload onto the drive's top");
  const std::string dir = Dir(m->abs);
  const std::string base = Base(m->abs);
  const int n = RandomSuffix();
  // For "/srv/a.txt" and n = 4711 the two names are "/srv/a.txt.4711.syn" and
  // "/srv/a.txt.4711.old.syn". Both lie in the target's own folder, so the renames stay within it.
  const std::string tmp = Join(dir, base + "." + std::to_string(n) + ".syn");
  const std::string aside = Join(dir, base + "." + std::to_string(n) + ".old.syn");
  // Reading and writing share the connection when the source is an open
  // file of the same drive's connection.
  std::string slot_path = m->abs;
  if (auto* f = dynamic_cast<SftpFile*>(&r)) slot_path = f->mapped();
  // Only the permission bits of the source count. A source without info, or with none of these
  // bits set, gives 0644.
  mode_t perm = srcInfo ? (srcInfo->Mode() & 0777) : 0644;
  if (perm == 0) perm = 0644;
  // RandomSuffix has only 10000 values, so two uploads of one file can meet on a name; O_EXCL then
  // fails the second instead of letting it write into the first one's file.
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_TRUNC;

  // Files of some size go over a channel of their own with many writes in
  // flight; small ones, and any whose server refuses another channel,
  // through the session's client, one write at a time.
  std::unique_ptr<WriteChannel> wc;
  sftp_file out = nullptr;
  // An unknown size counts as big. 1048576 bytes go over a channel of their own, 1048575 do not.
  const bool big = !srcInfo || srcInfo->Size() < 0 || srcInfo->Size() >= kPipelineFrom;
  Result<SessionPtr> opened = Fail(base::Error("no connection"));
  if (big) {
    base::Duration bound;
    {
      std::lock_guard l(key_mu_);
      bound = config_.connect_bound;
    }
    opened = Attempts([&] { return use(slot_path); }, true, [&](const SessionPtr& sp) -> Result<SessionPtr> {
      auto c = WriteChannel::Open(sp, tmp, kCreate & ~O_WRONLY, perm, bound);
      if (!c) {
        // A refused channel is no failure here: the session is returned with wc still null, and
        // the block below opens the file the plain way.
        if (c.error().As<ChannelRefused>() != nullptr) return sp;
        return Fail(c.error());
      }
      wc = std::move(*c);
      return sp;
    });
  }
  // Runs for small files, and for big ones whose session was reached but gave no channel. Any
  // other failure of the first block leaves opened failed and skips this one.
  if (!wc && (!big || opened)) {
    opened = Attempts([&] { return use(slot_path); }, true, [&](const SessionPtr& sp) -> Result<SessionPtr> {
      Session& s = *sp;
      std::lock_guard l(s.mu);
      if (s.sftp == nullptr) return Fail(s.LastError("create", tmp));
      out = sftp_open(s.sftp, tmp.c_str(), kCreate, perm);
      if (out == nullptr) return Fail(s.LastError("create", tmp));
      return sp;
    });
  }
  if (!opened) return Fail(opened.error());
  Session& s = **opened;
  // A failed upload removes its temporary file.
  auto discard = [&](base::Error why) -> Status {
    wc.reset();
    std::lock_guard l(s.mu);
    if (s.sftp != nullptr) {
      if (out != nullptr) sftp_close(out);
      sftp_unlink(s.sftp, tmp.c_str());
    }
    return Fail(std::move(why));
  };
  Result<int64_t> copied = 0;
  if (wc) {
    copied = utils::CopyContext(ctx, *wc, r, 0, 0);
  } else {
    SftpWriter w(s, out, tmp);
    copied = utils::CopyContext(ctx, w, r, 0, 0);
  }
  if (!copied) return discard(copied.error());
  // A source that ended early or grew must not replace the old file: 2048 bytes announced and 2000
  // copied fails here. A size of -1 means it was not known, and nothing is compared.
  if (srcInfo && srcInfo->Size() != -1 && *copied != srcInfo->Size()) return discard(base::Error("size not match"));
  if (wc) {
    // Close is checked while the old file is still untouched, so a failure it reports costs only
    // the temporary file.
    if (auto st = wc->Close(); !st) return discard(st.error());
    wc.reset();
  }

  // mu stays held to the end, so no other call on this session falls between the renames. discard
  // locks mu as well and cannot be used from here on; the branches below unlink tmp themselves.
  std::lock_guard l(s.mu);
  if (s.sftp == nullptr) return Fail(s.LastError("upload", tmp));
  if (out != nullptr && sftp_close(out) != 0) {
    // The error is built before the unlink, whose own status would replace the one LastError
    // reads.
    auto err = s.LastError("close", tmp);
    sftp_unlink(s.sftp, tmp.c_str());
    return Fail(err);
  }
  // The old file is never removed before the new one is in place: it goes
  // aside, the new one takes its name, and only then the aside copy goes
  // (it comes back when the second rename fails).
  bool moved_aside = false;
  // With lstat, a link at the target is itself moved aside, not the file it points to. A null
  // answer is taken as no old file.
  sftp_attributes old = sftp_lstat(s.sftp, m->abs.c_str());
  if (old != nullptr) {
    sftp_attributes_free(old);
    if (sftp_rename(s.sftp, m->abs.c_str(), aside.c_str()) != 0) {
      auto err = s.LastError("rename", m->abs);
      sftp_unlink(s.sftp, tmp.c_str());
      return Fail(err);
    }
    moved_aside = true;
  }
  if (sftp_rename(s.sftp, tmp.c_str(), m->abs.c_str()) != 0) {
    auto err = s.LastError("rename", tmp);
    // The old file is put back first. If that fails too, the error names the aside path, where the
    // old content can still be found.
    if (moved_aside && sftp_rename(s.sftp, aside.c_str(), m->abs.c_str()) != 0) {
      return Fail(base::Error("rename failed and the old file stays at " + aside, err));
    }
    sftp_unlink(s.sftp, tmp.c_str());
    return Fail(err);
  }
  if (moved_aside && sftp_unlink(s.sftp, aside.c_str()) != 0) {
    // The upload is in place; the old content is left under its aside name,
    // which listings and walks pass over.
  }
  // A default TimePoint counts as no time given, and the file then keeps the time of its writing.
  if (srcInfo && srcInfo->ModTime() != base::TimePoint{}) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(srcInfo->ModTime().time_since_epoch()).count();
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(us / 1000000);
    tv[0].tv_usec = tv[1].tv_usec = static_cast<suseconds_t>(us % 1000000);
    if (sftp_utimes(s.sftp, m->abs.c_str(), tv) != 0) {
      // The times are a courtesy; the content is in place.
    }
  }
  return {};
}

}  // namespace quillora::sftp
