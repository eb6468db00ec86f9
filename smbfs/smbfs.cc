/*
 * Implements a network drive over libsmbclient. SmbNetFileSystem turns a caller's path into one
 * inside the share, picks a pooled connection by that path and runs the operation through
 * attempts, which may try once more. A Smbfs owns one client context; calls on a live context are
 * made under its mu, and ctx turns null when the connection is closed, so code that takes the lock
 * later checks it first. Open files share ownership of their connection, while uploads and copies
 * write through SmbWriter, whose sending thread must be stopped before the file is closed. The
 * probes at the end connect without the pool.
 */
#include "smbfs/smbfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "app/api/errors.h"
#include "lib/fs/basicfs.h"
#include "sftp/drivepath.h"
#include "smbfs/relay.h"
#include "utils/copy.h"

namespace quillora::smbfs {

using base::Fail;
using base::Result;
using base::Status;

// A connection's login, read by the client's callback.
struct Creds {
  std::string user, password, domain;
};

namespace {

// Reads ask the client for this much at once, so that it keeps several
// requests in flight.
constexpr size_t kIoChunk = 1024 * 1024;
// Writes are handed over in pieces of this size: the client waits for the
// answer to each before it sends the next, and the server takes up to
// 8 MiB in one request.
constexpr size_t kWriteChunk = 8 * 1024 * 1024;
// What an upload reads from its source at once.
constexpr size_t kSourceRead = 256 * 1024;

// "a/b/c" gives "a/b"; a name without a slash gives "", which stands for the share's root.
std::string Dir(const std::string& p) {
  size_t i = p.rfind('/');
  return i == std::string::npos ? "" : p.substr(0, i);
}
std::string Base(const std::string& p) {
  size_t i = p.rfind('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}
std::string Join(const std::string& a, const std::string& b) { return sftp::JoinTop(a, b); }

// The generator is one per thread and needs no lock. Two uploads can still draw the same number,
// so the temporary file is opened with O_EXCL and not trusted to be new by its name.
int RandomSuffix() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 9999)(rng);
}

// Every byte outside the unreserved set (and "/") escaped, as the client
// decodes its URLs.
std::string Escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned, since a negative char would index hex out of range. A space
  // (0x20) becomes "%20", "%" itself becomes "%25", and the UTF-8 bytes C3 A9 become "%C3%A9".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The client calls this while it logs in and passes its own buffers with their sizes. The login
// comes from the Creds that Connect stored as the context's user data; without them the buffers
// stay as they are.
void AuthFn(SMBCCTX* c, const char*, const char*, char* wg, int wglen, char* un, int unlen, char* pw, int pwlen) {
  auto* cr = static_cast<Creds*>(smbc_getOptionUserData(c));
  if (cr == nullptr) return;
  auto put = [](char* dst, int len, const std::string& v) {
    if (len <= 0) return;
    // One byte is kept for the terminator: a buffer of 4 takes "sec" of "secret". A value that is
    // too long is cut, not refused.
    size_t n = std::min(v.size(), static_cast<size_t>(len - 1));
    std::memcpy(dst, v.data(), n);
    dst[n] = 0;
  };
  put(wg, wglen, cr->domain);
  put(un, unlen, cr->user);
  put(pw, pwlen, cr->password);
}

// A snapshot of one stat answer, never refreshed. rel_ is the path inside the share, and Path puts
// root_ in front of it for the caller. Links are not reported and no hash is offered.
class SmbInfo final : public netfs::NetFileInfo {
 public:
  SmbInfo(const struct stat& st, std::string name, std::string root, std::string rel)
      : name_(std::move(name)), mode_(fs::FileModeFromStat(st.st_mode).Bits()), size_(st.st_size),
        mtime_(base::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) +
                               std::chrono::nanoseconds(st.st_mtim.tv_nsec))),
        root_(std::move(root)), rel_(std::move(rel)) {}
  std::string Hash(const netfs::HashType&) const override { return ""; }
  bool IsDir() const override { return (mode_ & netfs::kModeDir) != 0; }
  bool IsSymlink() const override { return false; }
  std::string Link() const override { return ""; }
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
  std::string root_, rel_;
};

// Lists a directory on c (mu held).
Result<netfs::NetFileInfos> ReadDir(Smbfs& c, const std::string& mapped, const std::string& root) {
  SMBCFILE* d = smbc_getFunctionOpendir(c.ctx)(c.ctx, c.Url(mapped).c_str());
  if (d == nullptr) return Fail(c.Fail("open", mapped, errno));
  netfs::NetFileInfos out;
  // This call fills st together with the entry, so a listing needs no separate stat for each name.
  auto readp = smbc_getFunctionReaddirPlus2(c.ctx);
  for (;;) {
    struct stat st {};
    // A null entry means either the end or a failure, and only errno tells them apart. It is
    // cleared before each call so that an old value does not turn the end into an error.
    errno = 0;
    const libsmb_file_info* e = readp(c.ctx, d, &st);
    if (e == nullptr) {
      int err = errno;
      if (err != 0) {
        smbc_getFunctionClosedir(c.ctx)(c.ctx, d);
        return Fail(c.Fail("readdir", mapped, err));
      }
      break;
    }
    std::string name = e->name != nullptr ? e->name : "";
    // RemoveTree walks these listings and depends on this: with "." or ".." in them it would go
    // round in circles or climb out of the directory.
    if (name == "." || name == ".." || name.empty()) continue;
    out.push_back(std::make_shared<SmbInfo>(st, name, root, Join(mapped, name)));
  }
  smbc_getFunctionClosedir(c.ctx)(c.ctx, d);
  return out;
}

// An open file or directory on one connection.
class SmbNetFile final : public netfs::NetFile {
 public:
  // Takes over f, which must have been opened on c, since a handle belongs to its context. Holding
  // c keeps the connection object alive for as long as the file.
  SmbNetFile(SmbfsPtr c, SMBCFILE* f, bool dir, std::string root, std::string rel)
      : c_(std::move(c)), f_(f), dir_(dir), root_(std::move(root)), rel_(std::move(rel)) {}
  ~SmbNetFile() override { (void)Close(); }
  Status Close() override {
    std::lock_guard l(c_->mu);
    if (f_ == nullptr) return Fail(base::ErrClosed());
    SMBCFILE* f = f_;
    // Cleared before the close call, so the handle is given back once even when that call fails; a
    // second Close reports ErrClosed.
    f_ = nullptr;
    // Freeing the context has already released its files, so the handle must not be touched any
    // more.
    if (c_->ctx == nullptr) return {};
    int rc = dir_ ? smbc_getFunctionClosedir(c_->ctx)(c_->ctx, f) : smbc_getFunctionClose(c_->ctx)(c_->ctx, f);
    if (rc != 0) return Fail(c_->Fail("close", rel_, errno));
    return {};
  }
  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    if (dir_) return Fail(api::ErrNotSupported());
    std::lock_guard l(c_->mu);
    if (f_ == nullptr || c_->ctx == nullptr) return Fail(base::ErrClosed());
    // The client is asked only when the buffer is used up. A caller reading 256 KiB at a time
    // makes one request of 1 MiB, and its next three reads are served from memory if that request
    // came back full.
    if (pos_ == data_.size()) {
      data_.resize(kIoChunk);
      ssize_t n = smbc_getFunctionRead(c_->ctx)(c_->ctx, f_, data_.data(), data_.size());
      if (n < 0) {
        data_.clear();
        pos_ = 0;
        return Fail(c_->Fail("read", rel_, errno));
      }
      data_.resize(static_cast<size_t>(n));
      pos_ = 0;
      // End of file leaves the buffer empty, so the next Read asks the server again and sees data
      // added meanwhile.
      if (n == 0) return size_t{0};
    }
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Result<int64_t> Seek(int64_t offset, base::Whence whence) override {
    if (dir_) return Fail(api::ErrNotSupported());
    std::lock_guard l(c_->mu);
    if (f_ == nullptr || c_->ctx == nullptr) return Fail(base::ErrClosed());
    int w = whence == base::Whence::kStart ? SEEK_SET : whence == base::Whence::kCurrent ? SEEK_CUR : SEEK_END;
    // The client's position is past what is buffered but not yet read.
    if (w == SEEK_CUR) offset -= static_cast<int64_t>(data_.size() - pos_);
    // With 1 MiB buffered and 100 bytes of it read, the client stands at 1048576. Seek(0) from the
    // current position therefore passes -1048476 and arrives at 100, where the caller believes it
    // is.
    off_t r = smbc_getFunctionLseek(c_->ctx)(c_->ctx, f_, offset, w);
    if (r < 0) return Fail(c_->Fail("seek", rel_, errno));
    // The buffer is dropped only after the client has moved; a failed seek leaves the reading
    // position as it was.
    data_.clear();
    pos_ = 0;
    return static_cast<int64_t>(r);
  }
  Result<netfs::NetFileInfos> Readdir(int n) override {
    auto all = ReaddirCtx(base::Background());
    if (!all) return all;
    // A positive n only cuts the full listing; zero or less returns all of it.
    if (n > 0 && static_cast<size_t>(n) < all->size()) all->resize(static_cast<size_t>(n));
    return all;
  }
  Result<netfs::NetFileInfos> ReaddirCtx(const base::ContextPtr&) override {
    if (!dir_) return Fail(api::ErrNotSupported());
    std::lock_guard l(c_->mu);
    if (c_->ctx == nullptr) return Fail(base::ErrClosed());
    // Lists by path with a handle of its own, so f_ is neither used nor moved.
    return ReadDir(*c_, rel_, root_);
  }
  Result<netfs::NetFileInfoPtr> Stat() override { return StatCtx(base::Background()); }
  Result<netfs::NetFileInfoPtr> StatCtx(const base::ContextPtr&) override {
    std::lock_guard l(c_->mu);
    if (c_->ctx == nullptr) return Fail(base::ErrClosed());
    struct stat st {};
    // Asks by path and not through f_, so it reports what now has that name and works after Close
    // while the connection lives.
    if (smbc_getFunctionStat(c_->ctx)(c_->ctx, c_->Url(rel_).c_str(), &st) != 0) {
      return Fail(c_->Fail("stat", rel_, errno));
    }
    return netfs::NetFileInfoPtr(std::make_shared<SmbInfo>(st, Base(rel_), root_, rel_));
  }

 private:
  SmbfsPtr c_;
  SMBCFILE* f_;  // guarded by c_->mu
  const bool dir_;
  std::string root_, rel_;
  // Bytes fetched from the client; those from pos_ on are not yet returned. Used under c_->mu,
  // like pos_.
  std::string data_;
  size_t pos_ = 0;
};

// Sequential writes onto an open file. The client sends one write request
// at a time and waits for its answer, so pieces are large and, past the
// first, one task sends a piece while the caller fills the next from its
// source.
class SmbWriter final : public base::Writer {
 public:
  // Borrows both the connection and the file: the caller keeps them valid until Stop has returned
  // and closes f itself.
  SmbWriter(Smbfs& c, SMBCFILE* f, std::string path) : c_(c), f_(f), path_(std::move(path)) {}
  // Only ends the task. Bytes still in fill_ are not written, so a caller that wants them must
  // call Flush first.
  ~SmbWriter() override { Stop(); }
  Result<size_t> Write(std::string_view data) override {
    const size_t total = data.size();
    while (!data.empty()) {
      // Input is gathered into whole pieces. 20 MiB arriving in small parts is handed off as two
      // pieces of 8 MiB, and the last 4 MiB waits for Flush.
      const size_t k = std::min(kWriteChunk - fill_.size(), data.size());
      fill_.append(data.data(), k);
      data.remove_prefix(k);
      if (fill_.size() == kWriteChunk) {
        if (auto st = handOff(); !st) return Fail(st.error());
      }
    }
    // The full count means taken over, not written: a failure of the sending task shows in a later
    // hand-off or in Flush.
    return total;
  }
  // Writes what is left and waits until every piece is written; the first
  // failure.
  Status Flush() {
    // No task means that no piece was ever filled. Reading sender_ without m_ is fine because only
    // the caller's thread starts it. An empty file sends nothing and succeeds.
    if (!sender_.joinable()) {
      // A file of one piece is written by the caller.
      auto st = send(fill_);
      fill_.clear();
      return st;
    }
    // This waits for the piece before and hands over the rest; the wait below is for that rest.
    // With nothing left in fill_, only the earlier piece is waited for.
    if (auto st = handOff(); !st) return st;
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return !busy_; });
    if (err_) return Fail(*err_);
    return {};
  }
  // Waits for the piece being sent and ends the sending task; the file may
  // be closed after this.
  void Stop() {
    {
      std::lock_guard l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    // Once joined the thread is no longer joinable, so the destructor may call Stop again after an
    // explicit call.
    if (sender_.joinable()) sender_.join();
  }

 private:
  // Holds the connection's lock for the whole piece, so other operations on the same connection
  // wait until it is written.
  Status send(const std::string& piece) {
    std::lock_guard l(c_.mu);
    if (c_.ctx == nullptr) return Fail(base::ErrClosed());
    size_t off = 0;
    while (off < piece.size()) {
      ssize_t n = smbc_getFunctionWrite(c_.ctx)(c_.ctx, f_, piece.data() + off, piece.size() - off);
      // A write of zero bytes counts as EIO; the loop would otherwise never end. A short positive
      // count just continues from the new offset.
      if (n <= 0) return Fail(c_.Fail("write", path_, n < 0 ? errno : EIO));
      off += static_cast<size_t>(n);
    }
    return {};
  }
  // Hands the filled piece to the sending task once it is free.
  Status handOff() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return !busy_; });
    // Looked at after the wait, so the failure of the previous piece is seen before another one is
    // accepted.
    if (err_) return Fail(*err_);
    if (stop_) return Fail(base::ErrClosed());
    if (fill_.empty()) return {};
    // The swap passes the piece on without copying it and returns the other buffer with its
    // capacity, so the two are used in turn.
    std::swap(fill_, sending_);
    fill_.clear();
    busy_ = true;
    // Started with the first full piece. busy_ is already set and m_ still held, so the new task
    // finds its work as soon as it gets the lock.
    if (!sender_.joinable()) sender_ = std::thread([this] { run(); });
    cv_.notify_all();
    return {};
  }
  void run() {
    std::unique_lock l(m_);
    for (;;) {
      cv_.wait(l, [&] { return busy_ || stop_; });
      // busy_ decides before stop_: a piece already handed over is still sent when Stop comes in
      // the meantime.
      if (!busy_) return;
      // m_ is released during the send, which takes the connection's lock. The two are never held
      // together here, and the caller can go on filling fill_ meanwhile.
      l.unlock();
      auto st = send(sending_);
      l.lock();
      if (!st && !err_) err_ = st.error();
      busy_ = false;
      cv_.notify_all();
    }
  }

  Smbfs& c_;
  SMBCFILE* f_;
  std::string path_;
  std::string fill_;  // the caller's
  std::mutex m_;
  std::condition_variable cv_;
  std::string sending_;             // the sending task's while busy_
  bool busy_ = false;               // guarded by m_
  bool stop_ = false;               // guarded by m_
  std::optional<base::Error> err_;  // guarded by m_
  std::thread sender_;
};

// Built once, on first use, and shared by all SMB drives. The callbacks get the drive as an
// argument and refuse one of another type.
netfs::NetFileFeaturePtr Feature() {
  static const netfs::NetFileFeaturePtr f = [] {
    auto x = std::make_shared<netfs::NetFileFeature>();
    x->RenameSupported = true;
    x->ServerFileCopyFn = [](const base::ContextPtr& ctx, netfs::NetFileSystem& fs, const std::string& s,
                             const std::string& d) -> Status {
      auto* smb = dynamic_cast<SmbNetFileSystem*>(&fs);
      if (smb == nullptr) return Fail(api::ErrNotSupported());
      return smb->ServerCopy(ctx, s, d);
    };
    x->ServerFileMoveFn = [](const base::ContextPtr& ctx, netfs::NetFileSystem& fs, const std::string& s,
                             const std::string& d) -> Status {
      auto* smb = dynamic_cast<SmbNetFileSystem*>(&fs);
      if (smb == nullptr) return Fail(api::ErrNotSupported());
      return smb->ServerMove(ctx, s, d);
    };
    // An SMB rename moves a directory with its content, so files and directories share one
    // function.
    x->ServerDirMoveFn = x->ServerFileMoveFn;
    return x;
  }();
  return f;
}

// "nas:1445" gives nas and 1445, "[fe80::1]:445" gives fe80::1 and 445, and "nas" alone gets 445.
// A port that is no number or out of range, such as 0 or 99999, becomes 445 too. An IPv6 address
// must come in brackets and with a port, because the last colon is taken as the separator.
std::pair<std::string, uint16_t> SplitHostPort(std::string_view addr) {
  size_t c = addr.rfind(':');
  if (c == std::string_view::npos) return {std::string(addr), 445};
  std::string host(addr.substr(0, c));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = std::atoi(std::string(addr.substr(c + 1)).c_str());
  return {host, static_cast<uint16_t>(port > 0 && port < 65536 ? port : 445)};
}

}  // namespace

const base::Error& ErrConnectTimeout() {
  static const base::Error e("timeout");
  return e;
}

// Decides whether a failure costs the connection: Fail marks these errors with ConnectionLost and
// checkErr then closes it. Others, such as ENOENT or EACCES, are answers about a path and leave it
// in use.
bool IsConnectionLost(int err) {
  switch (err) {
    case ECONNRESET:
    case ECONNABORTED:
    case ECONNREFUSED:
    case ENOTCONN:
    case EPIPE:
    case ETIMEDOUT:
    case ENETRESET:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ESHUTDOWN:
      return true;
    default:
      return false;
  }
}

struct Smbfs::Impl {
  // The client keeps a pointer to this for AuthFn, so it must stay at its address as long as the
  // context lives.
  Creds creds;
  std::string host;
  uint16_t port = 445;
  std::string share;
  // Empty for a direct connection.
  std::unique_ptr<Relay> relay;
};

std::mutex& ClientMu() {
  static std::mutex m;
  return m;
}

Smbfs::Smbfs() : impl_(std::make_unique<Impl>()) {}

Smbfs::~Smbfs() { (void)Close(); }

std::string Smbfs::Url(std::string_view path) const {
  std::string host = impl_->host.find(':') != std::string::npos ? "[" + impl_->host + "]" : impl_->host;
  std::string u = "smb://" + host + ":" + std::to_string(impl_->port) + "/";
  if (impl_->share.empty()) return u;
  u += Escape(impl_->share);
  if (!path.empty()) u += "/" + Escape(path);
  return u;
}

// Keeps "does not exist", "exists already" and "connection lost" recognisable for callers beside
// the text. err must be the errno read right after the failed call, before other calls can change
// it.
base::Error Smbfs::Fail(std::string_view op, std::string_view path, int err) {
  std::string text = std::string(op) + " " + std::string(path) + ": " + std::strerror(err);
  if (err == ENOENT) return base::Error(text, base::ErrNotExist());
  if (err == EEXIST) return base::Error(text, base::ErrExist());
  if (IsConnectionLost(err)) return base::Error::WithDetail(text, ConnectionLost{});
  return base::Error(text);
}

// True when this very call closed the connection for a loss; false for other errors, and when
// someone else had closed it already. Must be called without mu, which Close takes.
bool Smbfs::checkErr(const base::Error& err) {
  if (err.As<ConnectionLost>() == nullptr) return false;
  return static_cast<bool>(Close());
}

Status Smbfs::Close() {
  {
    std::lock_guard l(die_mu_);
    if (!die_->Close()) return base::Fail("already closed");
  }
  // Ends the relay first, so a call blocked on a dead server returns.
  if (impl_->relay) impl_->relay->Close();
  // Waits for a call in progress on the context. Whoever gets mu afterwards finds ctx null.
  std::lock_guard l(mu);
  if (ctx != nullptr) {
    // The 1 makes the client shut the context down even with files still open on it. Their handles
    // are dead from here on, which is why readers and writers check ctx before using them.
    smbc_free_context(ctx, 1);
    ctx = nullptr;
  }
  return {};
}

// Returns a connection only after the server has accepted the login, so a wrong password or a
// missing share fails here and not on first use.
Result<SmbfsPtr> Smbfs::Connect(api::VirtualTransport* transport, std::string_view device, bool direct,
                                std::string_view addr, std::string_view share, const Dialer& d) {
  SmbfsPtr c(new Smbfs());
  c->impl_->creds = Creds{d.user, d.password, d.domain.empty() ? "WORKGROUP" : d.domain};
  c->impl_->share = std::string(share);
  auto [host, port] = SplitHostPort(addr);
  if (direct) {
    c->impl_->host = host;
    c->impl_->port = port;
  } else {
    if (transport == nullptr) return base::Fail("no transport");
    auto stream = transport->OpenStream(device, addr);
    if (!stream) return base::Fail(stream.error());
    auto relay = Relay::Start(std::move(*stream));
    if (!relay) return base::Fail(relay.error());
    c->impl_->relay = std::move(*relay);
    // The client dials the relay from this same process, which is what the relay demands of its
    // one connection.
    c->impl_->host = "127.0.0.1";
    c->impl_->port = c->impl_->relay->Port();
  }
  // The client takes whole milliseconds. A bound below one, say 500 microseconds, would be cut to
  // 0, so 1 is the least.
  const int bound_ms = static_cast<int>(std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(d.connect_bound).count()));
  {
    std::lock_guard g(c->mu);
    SMBCCTX* x = smbc_new_context();
    if (x == nullptr) return base::Fail("smb context: " + std::string(std::strerror(errno)));
    smbc_setDebug(x, 0);
    smbc_setOptionUserData(x, &c->impl_->creds);
    smbc_setFunctionAuthDataWithContext(x, AuthFn);
    smbc_setOptionUseKerberos(x, false);
    smbc_setOptionFallbackAfterKerberos(x, true);
    // Without this the client could fall back to an anonymous login after a refused password, and
    // the check would pass for the wrong user.
    smbc_setOptionNoAutoAnonymousLogin(x, true);
    smbc_setTimeout(x, bound_ms);
    smbc_setPort(x, c->impl_->port);
    if (smbc_init_context(x) == nullptr) {
      // Saved first, as freeing the context may change errno.
      int err = errno;
      smbc_free_context(x, 1);
      return base::Fail("smb context: " + std::string(std::strerror(err)));
    }
    smbc_setOptionProtocols(x, "SMB2_02", "SMB3");
    // Set only after the context is initialised: on the failures above ctx is still null, so Close
    // does not free the context a second time.
    c->ctx = x;
  }
  // Negotiation, login and mount happen on the first call: a stat of the
  // share's root (opening it would list it whole, however big), or, for a
  // share list, opening the server.
  std::lock_guard l(c->mu);
  SMBCFILE* root = nullptr;
  bool reached = false;
  if (c->impl_->share.empty()) {
    root = smbc_getFunctionOpendir(c->ctx)(c->ctx, c->Url("").c_str());
    reached = root != nullptr;
  } else {
    struct stat st {};
    reached = smbc_getFunctionStat(c->ctx)(c->ctx, c->Url("").c_str(), &st) == 0;
  }
  if (!reached) {
    int err = errno;
    auto e = err == ETIMEDOUT ? base::Error(ErrConnectTimeout()) : c->Fail("mount", share, err);
    // Close takes mu itself, so it is released around the call and taken again for the guard l,
    // which unlocks it on return.
    c->mu.unlock();
    (void)c->Close();
    c->mu.lock();
    return base::Fail(e);
  }
  if (root != nullptr) smbc_getFunctionClosedir(c->ctx)(c->ctx, root);
  return c;
}

// ---- the drive

SmbNetFileSystem::SmbNetFileSystem(std::string top, std::string rootPath, std::string homePath,
                                   std::string relativeDeviceId, bool direct, std::string addr,
                                   std::shared_ptr<api::VirtualTransport> transport, Dialer dialer)
    : top_(std::move(top)), root_path_(std::move(rootPath)), home_path_(std::move(homePath)),
      relative_device_id_(std::move(relativeDeviceId)), direct_(direct), addr_(std::move(addr)),
      transport_(std::move(transport)), dialer_(std::move(dialer)) {
  // Each slot has a creator and a lock of its own, and connects on its own.
  for (size_t i = 0; i < kPoolSize; ++i) {
    creator_mu_.push_back(sync::NewRWMutex());
    creators_.push_back(std::make_unique<utils::Creator>(*creator_mu_.back(), [this, i](utils::CreatorOwner&) {
      auto r = Smbfs::Connect(transport_.get(), relative_device_id_, direct_, addr_, home_path_, dialer_);
      std::lock_guard l(err_mu_);
      // The reason of a failed connect is kept for use, which may otherwise get only ErrNotReady
      // from the creator. A successful connect clears it.
      last_err_[i] = r ? std::nullopt : std::optional<base::Error>(r.error());
      if (!r) return Result<utils::CreatorObjectPtr>(Fail(r.error()));
      return Result<utils::CreatorObjectPtr>(utils::CreatorObjectPtr(*r));
    }));
  }
}

std::shared_ptr<SmbNetFileSystem> SmbNetFileSystem::New(std::string top, std::string rootPath, std::string homePath,
                                                        std::string relativeDeviceId, bool direct, std::string addr,
                                                        std::shared_ptr<api::VirtualTransport> transport,
                                                        Dialer dialer) {
  return std::shared_ptr<SmbNetFileSystem>(new SmbNetFileSystem(std::move(top), std::move(rootPath),
                                                                std::move(homePath), std::move(relativeDeviceId),
                                                                direct, std::move(addr), std::move(transport),
                                                                std::move(dialer)));
}

SmbNetFileSystem::~SmbNetFileSystem() {
  (void)Close();
  // The creators' callbacks use this object's members, so they go while those still exist.
  creators_.clear();
}

Status SmbNetFileSystem::Close() {
  std::lock_guard l(die_mu_);
  if (!die_->Close()) return Fail("already die");
  for (auto& c : creators_) {
    if (auto obj = c->Try()) (void)obj->Close();
  }
  return {};
}

netfs::NetFileFeaturePtr SmbNetFileSystem::NetFileFeature() { return Feature(); }

// Gives the path inside the share, below top_, or the error when it cannot be normalised. An empty
// result means the share's root, which removal and upload refuse.
Result<std::string> SmbNetFileSystem::map(const std::string& path) {
  auto rel = sftp::NormalizeSharePath({path});
  if (!rel) return Fail(rel.error());
  return Join(top_, *rel);
}

Result<std::string> SmbNetFileSystem::ToAbs(const std::vector<std::string>& parts) {
  auto rel = sftp::NormalizeSharePath(parts);
  if (!rel) return Fail(rel.error());
  return Join(top_, *rel);
}

Result<SmbfsPtr> SmbNetFileSystem::use(const std::string& mapped) {
  size_t slot = sftp::SlotOf(mapped, kPoolSize);
  auto obj = creators_[slot]->Get(*this, 10);
  if (!obj) {
    // ErrNotReady says nothing about the cause, so the slot's last connect error is returned
    // instead when there is one.
    if (obj.error().Is(utils::ErrNotReady())) {
      std::lock_guard l(err_mu_);
      if (last_err_[slot]) return Fail(*last_err_[slot]);
    }
    return Fail(obj.error());
  }
  auto s = std::dynamic_pointer_cast<Smbfs>(*obj);
  if (!s) return Fail("not an smb connection");
  return s;
}

// Runs op at most twice, with the connection locked and its ctx present, so op must bear being
// repeated. With any set, every failure earns the second try. Without it only a loss noticed by
// this call does: EEXIST is returned at once, while ECONNRESET closes the connection and asks use
// for another. The second failure is final. A failed use ends the loop without a retry.
template <typename T, typename Op>
Result<T> SmbNetFileSystem::attempts(const std::string& mapped, bool any, Op op) {
  for (int i = 0;; ++i) {
    auto c = use(mapped);
    if (!c) return Fail(c.error());
    // The lambda's scope ends the lock before checkErr, whose Close takes mu again.
    Result<T> r = [&]() -> Result<T> {
      std::lock_guard l((*c)->mu);
      if ((*c)->ctx == nullptr) return Fail(base::Error::WithDetail("connection closed", ConnectionLost{}));
      return op(*c);
    }();
    if (r) return r;
    const bool lost = (*c)->checkErr(r.error());
    if (i == 1 || (!any && !lost)) return r;
  }
}

Result<netfs::NetFileInfoPtr> SmbNetFileSystem::stat(const std::string& mapped, bool any) {
  return attempts<netfs::NetFileInfoPtr>(mapped, any, [&](const SmbfsPtr& c) -> Result<netfs::NetFileInfoPtr> {
    struct stat st {};
    if (smbc_getFunctionStat(c->ctx)(c->ctx, c->Url(mapped).c_str(), &st) != 0) {
      return Fail(c->Fail("stat", mapped, errno));
    }
    return netfs::NetFileInfoPtr(std::make_shared<SmbInfo>(st, Base(mapped), root_path_, mapped));
  });
}

Result<netfs::NetFileInfoPtr> SmbNetFileSystem::StatNetFile(const base::ContextPtr&, const std::string& path) {
  auto m = map(path);
  if (!m) return Fail(m.error());
  return stat(*m, true);
}

Result<netfs::NetFileInfos> SmbNetFileSystem::ListNetFile(const base::ContextPtr&, const std::string& path) {
  auto m = map(path);
  if (!m) return Fail(m.error());
  return attempts<netfs::NetFileInfos>(*m, true,
                                       [&](const SmbfsPtr& c) { return ReadDir(*c, *m, root_path_); });
}

Result<netfs::NetFilePtr> SmbNetFileSystem::Open(const std::string& name) {
  return OpenNetFile(base::Background(), name);
}

Result<netfs::NetFilePtr> SmbNetFileSystem::OpenNetFile(const base::ContextPtr&, const std::string& path) {
  auto m = map(path);
  if (!m) return Fail(m.error());
  return attempts<netfs::NetFilePtr>(*m, true, [&](const SmbfsPtr& c) -> Result<netfs::NetFilePtr> {
    // Files and directories are opened by different client functions, so the type must be known
    // first. SmbNetFile gets it as well, to pick the matching close.
    struct stat st {};
    if (smbc_getFunctionStat(c->ctx)(c->ctx, c->Url(*m).c_str(), &st) != 0) {
      return Fail(c->Fail("open", *m, errno));
    }
    const bool dir = S_ISDIR(st.st_mode);
    SMBCFILE* f = dir ? smbc_getFunctionOpendir(c->ctx)(c->ctx, c->Url(*m).c_str())
                      : smbc_getFunctionOpen(c->ctx)(c->ctx, c->Url(*m).c_str(), O_RDONLY, 0);
    if (f == nullptr) return Fail(c->Fail("open", *m, errno));
    return netfs::NetFilePtr(std::make_unique<SmbNetFile>(c, f, dir, root_path_, *m));
  });
}

Result<netfs::WebDavFilePtr> SmbNetFileSystem::OpenWebDavFile(const base::ContextPtr&, const std::string&, int,
                                                              netfs::FileMode) {
  return Fail("not support");
}

Status SmbNetFileSystem::CreateNetSymlink(const base::ContextPtr&, const std::string&, const std::string&) {
  return Fail(api::ErrNotSupported());
}

Result<std::string> SmbNetFileSystem::HashNetFile(const base::ContextPtr&, const std::string&,
                                                  const netfs::HashType&) {
  return Fail(api::ErrNotSupported());
}

namespace {

// Removes p and, for a directory, everything below it (mu held).
Status RemoveTree(Smbfs& c, const std::string& p, bool dir) {
  if (!dir) {
    if (smbc_getFunctionUnlink(c.ctx)(c.ctx, c.Url(p).c_str()) != 0) return Fail(c.Fail("remove", p, errno));
    return {};
  }
  // The listing is complete and its handle closed before the first entry is removed. Only the
  // names matter here, so the root is left empty.
  auto list = ReadDir(c, p, "");
  if (!list) return Fail(list.error());
  for (const auto& e : *list) {
    // Children go before their directory, because rmdir takes only an empty one. The first failure
    // ends the walk, and what was removed until then stays removed.
    if (auto st = RemoveTree(c, Join(p, e->Name()), e->IsDir()); !st) return st;
  }
  if (smbc_getFunctionRmdir(c.ctx)(c.ctx, c.Url(p).c_str()) != 0) return Fail(c.Fail("remove", p, errno));
  return {};
}

}  // namespace

Status SmbNetFileSystem::RemoveNetFile(const base::ContextPtr&, const std::string& path) {
  auto m = map(path);
  if (!m) return Fail(m.error());
  if (m->empty()) return Fail("cannot remove the share's root");
  auto fi = stat(*m, true);
  if (!fi) return Fail(fi.error());
  // The removal runs once, outside attempts; only the stat before it may be repeated.
  auto c = use(*m);
  if (!c) return Fail(c.error());
  std::lock_guard l((*c)->mu);
  if ((*c)->ctx == nullptr) return Fail(base::ErrClosed());
  return RemoveTree(**c, *m, (*fi)->IsDir());
}

Status SmbNetFileSystem::MakeNetDir(const base::ContextPtr&, const std::string& path, netfs::FileMode mode,
                                    base::TimePoint) {
  auto m = map(path);
  if (!m) return Fail(m.error());
  auto r = attempts<bool>(*m, true, [&](const SmbfsPtr& c) -> Result<bool> {
    struct stat st {};
    if (smbc_getFunctionStat(c->ctx)(c->ctx, c->Url(*m).c_str(), &st) == 0) {
      // An existing directory is a success, so a second try after a lost answer does no harm.
      if (S_ISDIR(st.st_mode)) return true;
      return Fail("not dir");
    }
    int err = errno;
    if (err != ENOENT) return Fail(c->Fail("stat", *m, err));
    // The missing parents first.
    std::string at;
    size_t from = 0;
    // For "a/b/c" the loop visits "a", "a/b" and "a/b/c", and makes each one that stat does not
    // find. A file in the way ends it with "not dir".
    while (from <= m->size()) {
      size_t slash = m->find('/', from);
      at = slash == std::string::npos ? *m : m->substr(0, slash);
      struct stat ps {};
      if (smbc_getFunctionStat(c->ctx)(c->ctx, c->Url(at).c_str(), &ps) != 0) {
        // A mode without permission bits becomes 0755. EEXIST is accepted, since another client
        // may have made the directory between the stat and this call.
        if (smbc_getFunctionMkdir(c->ctx)(c->ctx, c->Url(at).c_str(), (mode & 0777) ? (mode & 0777) : 0755) != 0 &&
            errno != EEXIST) {
          return Fail(c->Fail("mkdir", at, errno));
        }
      } else if (!S_ISDIR(ps.st_mode)) {
        return Fail("not dir");
      }
      if (slash == std::string::npos) break;
      from = slash + 1;
    }
    return true;
  });
  if (!r) return Fail(r.error());
  return {};
}

Status SmbNetFileSystem::Rename(const base::ContextPtr&, const std::string& oldPath, const std::string& newPath) {
  auto a = map(oldPath);
  if (!a) return Fail(a.error());
  auto b = map(newPath);
  if (!b) return Fail(b.error());
  return ServerMoveMapped(*a, *b);
}

Status SmbNetFileSystem::ServerMove(const base::ContextPtr&, const std::string& src, const std::string& dst) {
  auto a = map(src);
  if (!a) return Fail(a.error());
  auto b = map(dst);
  if (!b) return Fail(b.error());
  return ServerMoveMapped(*a, *b);
}

Status SmbNetFileSystem::ServerMoveMapped(const std::string& a, const std::string& b) {
  // The source path picks the connection, and both names are used on it. With any unset, a refusal
  // is returned at once and not tried again.
  auto r = attempts<bool>(a, false, [&](const SmbfsPtr& c) -> Result<bool> {
    // The client's rename removes an existing target first and renames
    // then: a target is refused here instead, so nothing is lost.
    struct stat st {};
    if (smbc_getFunctionStat(c->ctx)(c->ctx, c->Url(b).c_str(), &st) == 0) {
      return Fail(c->Fail("rename", b, EEXIST));
    }
    if (smbc_getFunctionRename(c->ctx)(c->ctx, c->Url(a).c_str(), c->ctx, c->Url(b).c_str()) != 0) {
      return Fail(c->Fail("rename", a, errno));
    }
    return true;
  });
  if (!r) return Fail(r.error());
  return {};
}

Status SmbNetFileSystem::SetTimes(const base::ContextPtr&, const std::string& path, base::TimePoint t) {
  auto m = map(path);
  if (!m) return Fail(m.error());
  auto r = attempts<bool>(*m, false, [&](const SmbfsPtr& c) -> Result<bool> {
    // utimes takes an access and a modification time, and both get t. 1.5 seconds after the epoch
    // become tv_sec 1 and tv_usec 500000; anything finer than a microsecond is dropped.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(us / 1000000);
    tv[0].tv_usec = tv[1].tv_usec = static_cast<suseconds_t>(us % 1000000);
    if (smbc_getFunctionUtimes(c->ctx)(c->ctx, c->Url(*m).c_str(), tv) != 0) {
      return Fail(c->Fail("utimes", *m, errno));
    }
    return true;
  });
  if (!r) return Fail(r.error());
  return {};
}

// Writes the content to a temporary file beside the target and gives it the target's name only
// when it is complete, so a transfer that breaks off leaves the old file in place. The steps after
// the open stay on one connection and are not repeated.
Status SmbNetFileSystem::UploadNetFile(const base::ContextPtr& ctx, const std::string& path, bool,
                                       netfs::NetFileSystem*, const netfs::NetFileInfoPtr& srcInfo,
                                       base::Reader& r) {
  auto m = map(path);
  if (!m) return Fail(m.error());
  if (m->empty()) return Fail("cannot upload onto the share's root");
  const std::string dir = Dir(*m), base = Base(*m);
  const int n = RandomSuffix();
  // With 42 drawn, "a/b.txt" uses "a/b.txt.42.syn" for the new content and "a/b.txt.42.old.syn"
  // for the old. Both lie in the target's directory, so the renames do not cross directories.
  const std::string tmp = Join(dir, base + "." + std::to_string(n) + ".syn");
  const std::string aside = Join(dir, base + "." + std::to_string(n) + ".old.syn");
  SMBCFILE* out = nullptr;
  auto opened = attempts<SmbfsPtr>(*m, true, [&](const SmbfsPtr& c) -> Result<SmbfsPtr> {
    mode_t perm = srcInfo ? (srcInfo->Mode() & 0777) : 0644;
    // O_EXCL makes a name already taken an error, so a file of another upload is never
    // overwritten.
    out = smbc_getFunctionOpen(c->ctx)(c->ctx, c->Url(tmp).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC,
                                       perm ? perm : 0644);
    if (out == nullptr) return Fail(c->Fail("create", tmp, errno));
    // The connection is returned because out is valid on it alone; opened then keeps it alive for
    // the reference c below.
    return c;
  });
  if (!opened) return Fail(opened.error());
  Smbfs& c = **opened;
  SmbWriter w(c, out, tmp);
  // A failed upload removes its temporary file.
  auto discard = [&](base::Error why) -> Status {
    // The task must end before its file is closed. It also needs c.mu to finish its piece, so
    // stopping it with the lock held would block for ever.
    w.Stop();
    std::lock_guard l(c.mu);
    if (c.ctx != nullptr) {
      smbc_getFunctionClose(c.ctx)(c.ctx, out);
      smbc_getFunctionUnlink(c.ctx)(c.ctx, c.Url(tmp).c_str());
    }
    return Fail(std::move(why));
  };
  std::vector<char> buf(kSourceRead);
  auto copied = utils::CopyBuffer(ctx, w, r, buf);
  if (!copied) return discard(copied.error());
  // Only after this is the outcome of the writes known; CopyBuffer returns when the last bytes are
  // merely buffered.
  if (auto st = w.Flush(); !st) return discard(st.error());
  w.Stop();
  // A source size of -1 means unknown and is not compared. Otherwise a source that ended early or
  // grew is refused before the target is touched.
  if (srcInfo && srcInfo->Size() != -1 && *copied != srcInfo->Size()) return discard(base::Error("size not match"));

  // Held to the end, so no other operation on this connection comes between the renames. The
  // sending task is already gone and cannot be waiting for it.
  std::lock_guard l(c.mu);
  if (c.ctx == nullptr) return Fail(base::ErrClosed());
  // Closing may report a failure the writes did not show, so the old file is left alone until it
  // has succeeded.
  if (smbc_getFunctionClose(c.ctx)(c.ctx, out) != 0) {
    auto err = c.Fail("close", tmp, errno);
    smbc_getFunctionUnlink(c.ctx)(c.ctx, c.Url(tmp).c_str());
    return Fail(err);
  }
  // The client's rename would delete the old file before the new one is in
  // place: the old one goes aside first, the new one takes its name, and
  // only then the aside copy goes (it comes back when that rename fails).
  auto ren = smbc_getFunctionRename(c.ctx);
  bool moved_aside = false;
  struct stat st {};
  // A failed stat is taken as no old file, and the new one is then renamed without the aside step.
  if (smbc_getFunctionStat(c.ctx)(c.ctx, c.Url(*m).c_str(), &st) == 0) {
    if (ren(c.ctx, c.Url(*m).c_str(), c.ctx, c.Url(aside).c_str()) != 0) {
      auto err = c.Fail("rename", *m, errno);
      smbc_getFunctionUnlink(c.ctx)(c.ctx, c.Url(tmp).c_str());
      return Fail(err);
    }
    moved_aside = true;
  }
  if (ren(c.ctx, c.Url(tmp).c_str(), c.ctx, c.Url(*m).c_str()) != 0) {
    auto err = c.Fail("rename", tmp, errno);
    // When the old file gets its name back, the temporary one is removed and the upload just
    // fails. When even that fails, the message says where the old content is, and the temporary
    // file is kept too.
    if (moved_aside && ren(c.ctx, c.Url(aside).c_str(), c.ctx, c.Url(*m).c_str()) != 0) {
      return Fail(base::Error("rename failed and the old file stays at " + aside, err));
    }
    smbc_getFunctionUnlink(c.ctx)(c.ctx, c.Url(tmp).c_str());
    return Fail(err);
  }
  if (moved_aside && smbc_getFunctionUnlink(c.ctx)(c.ctx, c.Url(aside).c_str()) != 0) {
    // The upload is in place; the old content stays under its aside name,
    // which listings and walks pass over.
  }
  // A default time point means that the source has no time to pass on.
  if (srcInfo && srcInfo->ModTime() != base::TimePoint{}) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(srcInfo->ModTime().time_since_epoch()).count();
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(us / 1000000);
    tv[0].tv_usec = tv[1].tv_usec = static_cast<suseconds_t>(us % 1000000);
    if (smbc_getFunctionUtimes(c.ctx)(c.ctx, c.Url(*m).c_str(), tv) != 0) {
      // The times are a courtesy; the content is in place.
    }
  }
  return {};
}

// The content travels through this process: it is read from src and written to dst over the same
// connection. An existing dst is refused by O_EXCL.
Status SmbNetFileSystem::ServerCopy(const base::ContextPtr& ctx, const std::string& src, const std::string& dst) {
  auto a = map(src);
  if (!a) return Fail(a.error());
  auto b = map(dst);
  if (!b) return Fail(b.error());
  auto fi = attempts<netfs::NetFileInfoPtr>(*a, false, [&](const SmbfsPtr& c) -> Result<netfs::NetFileInfoPtr> {
    struct stat st {};
    if (smbc_getFunctionStat(c->ctx)(c->ctx, c->Url(*a).c_str(), &st) != 0) return Fail(c->Fail("stat", *a, errno));
    return netfs::NetFileInfoPtr(std::make_shared<SmbInfo>(st, Base(*a), root_path_, *a));
  });
  if (!fi) return Fail(fi.error());
  // One connection serves both files, chosen by the source path.
  auto c = use(*a);
  if (!c) return Fail(c.error());
  SMBCFILE *in = nullptr, *out = nullptr;
  std::optional<base::Error> failed;
  {
    std::lock_guard l((*c)->mu);
    if ((*c)->ctx == nullptr) return Fail(base::ErrClosed());
    in = smbc_getFunctionOpen((*c)->ctx)((*c)->ctx, (*c)->Url(*a).c_str(), O_RDONLY, 0);
    if (in == nullptr) {
      failed = (*c)->Fail("open", *a, errno);
    } else {
      out = smbc_getFunctionOpen((*c)->ctx)((*c)->ctx, (*c)->Url(*b).c_str(),
                                            O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, (*fi)->Mode() & 0777);
      if (out == nullptr) {
        failed = (*c)->Fail("create", *b, errno);
        smbc_getFunctionClose((*c)->ctx)((*c)->ctx, in);
      }
    }
  }
  // Handled after the block above has released mu, because checkErr may close the connection and
  // needs the lock itself.
  if (failed) {
    (void)(*c)->checkErr(*failed);
    return Fail(*failed);
  }
  // The reader now owns in and closes it; out stays with this function, as SmbWriter never closes
  // its file.
  SmbNetFile reader(*c, in, false, root_path_, *a);
  SmbWriter w(**c, out, *b);
  std::vector<char> buf(kSourceRead);
  auto copied = utils::CopyBuffer(ctx, w, reader, buf);
  Status flushed = copied ? w.Flush() : Status{};
  // Both the task and the reader's Close take mu, so they must be done before it is locked below
  // to close out.
  w.Stop();
  auto rc = reader.Close();
  std::lock_guard l((*c)->mu);
  int closed = (*c)->ctx != nullptr ? smbc_getFunctionClose((*c)->ctx)((*c)->ctx, out) : -1;
  // The earliest failure is reported: first the copy, then the flush, then the close.
  if (!copied) return Fail(copied.error());
  if (!flushed) return flushed;
  if (closed != 0) return Fail((*c)->Fail("close", *b, errno));
  return {};
}

// ---- probes

Status VerifyShare(api::VirtualTransport* transport, std::string_view device, bool direct, std::string_view addr,
                   std::string_view share, const Dialer& d) {
  // Connect has already looked at the share's root, so nothing more than closing is left to check.
  auto c = Smbfs::Connect(transport, device, direct, addr, share, d);
  if (!c) return Fail(c.error());
  return (*c)->Close();
}

Result<std::vector<std::string>> ShareList(api::VirtualTransport* transport, std::string_view device, bool direct,
                                           std::string_view addr, const Dialer& d) {
  auto c = Smbfs::Connect(transport, device, direct, addr, "", d);
  if (!c) return Fail(c.error());
  std::vector<std::string> out;
  Status result;
  {
    std::lock_guard l((*c)->mu);
    // With no share set, the URL names the server itself and its entries are the shares.
    SMBCFILE* dir = smbc_getFunctionOpendir((*c)->ctx)((*c)->ctx, (*c)->Url("").c_str());
    if (dir == nullptr) {
      // Kept and not returned at once, so that the connection is closed below, after the lock is
      // released.
      result = Fail((*c)->Fail("list shares", "", errno));
    } else {
      while (smbc_dirent* e = smbc_getFunctionReaddir((*c)->ctx)((*c)->ctx, dir)) {
        std::string name = e->name;
        if (e->smbc_type != SMBC_FILE_SHARE && e->smbc_type != SMBC_PRINTER_SHARE && e->smbc_type != SMBC_IPC_SHARE) {
          continue;
        }
        // By Windows convention a trailing "$" marks a hidden share, such as "C$" or "IPC$".
        if (name.empty() || name.back() == '$') continue;
        out.push_back(name);
      }
      smbc_getFunctionClosedir((*c)->ctx)((*c)->ctx, dir);
    }
  }
  auto st = (*c)->Close();
  if (!result) return Fail(result.error());
  if (!st) return Fail(st.error());
  return out;
}

Status CheckMount(std::string_view host, std::string_view user, std::string_view password, base::Duration bound) {
  std::string h(host);
  // A colon in the host means an IPv6 address: "::1" becomes "[::1]:445", the form SplitHostPort
  // can take apart.
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return CheckMountAt(h + ":445", user, password, bound);
}

Status CheckMountAt(std::string_view addr, std::string_view user, std::string_view password, base::Duration bound) {
  Dialer d{std::string(user), std::string(password), "WORKGROUP", bound};
  // Direct, so no transport is needed. The check passes when the login works and the server lists
  // its shares; no single share is opened, and an empty list passes too.
  auto l = ShareList(nullptr, "", true, addr, d);
  if (!l) return Fail(l.error());
  return {};
}

}  // namespace quillora::smbfs

// The client library keeps process-wide allocations until the process ends;
// leak checking (in the sanitizer builds) passes over them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libtalloc.so\nleak:libsmbclient.so\n"; }
