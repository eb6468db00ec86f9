// Block requests: a peer's request for bytes of a file checked, held back
// until it fits the per-connection and global budgets, read from the
// temporary or the real file and validated; and the puller's outgoing
// request to a peer.
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "lib/base/quote.h"
#include "talvorine/lib/fs/names.h"
#include "talvorine/lib/model/log.h"
#include "talvorine/lib/model/model.h"
#include "talvorine/lib/osutil/osutil.h"
#include "talvorine/lib/scanner/blocks.h"

namespace talvorine::model {

namespace {

// Used by recheckFile when a file record has no block size of its own: 128 << 10 is 131072 bytes.
constexpr int64_t kRecheckDefaultBlockSize = 128 << 10;

// Process-wide totals of the buffer bytes in live responses: the present amount and the highest
// seen since the last reset.
std::atomic<int64_t> responseBytesHeld{0};
std::atomic<int64_t> responseBytesPeak{0};

// fetch_add returns the old value, so the delta is added again to get this thread's new total. On
// failure compare_exchange_weak reloads peak, and the loop ends once another thread has stored a
// peak at least as high.
void noteHeld(int64_t delta) {
  const int64_t now = responseBytesHeld.fetch_add(delta) + delta;
  int64_t peak = responseBytesPeak.load();
  while (now > peak && !responseBytesPeak.compare_exchange_weak(peak, now)) {
  }
}

// Iterating as unsigned char keeps bytes above 0x7f from turning negative; the byte 0x0a becomes
// "0a".
std::string hexOf(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// The parent of a slash-separated name: "a/b/c" gives "a/b", and "c" gives ".", the folder root
// itself.
std::string dirOf(const std::string& name) {
  auto slash = name.rfind('/');
  return slash == std::string::npos ? "." : name.substr(0, slash);
}

// Closes the descriptor on every way out of readBeneath. A negative one, from a failed open, is
// left alone.
class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads the name below root through a descriptor opened beneath the root
// without following any link, so that nothing swapped in after the checks
// leads out of the folder. Nothing when the system cannot do that.
std::optional<std::pair<size_t, std::optional<base::Error>>> readBeneath(const std::string& root,
                                                                         const std::string& name, int64_t offset,
                                                                         std::span<char> buf) {
  // O_PATH gives a handle that serves just as the starting point for openat2, not for reading the
  // directory.
  fdCloser dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::pair{size_t(0), fs::PathError("open", root, errno)};
  struct open_how how;
  // openat2 refuses a call whose unused fields are not zero, so the whole struct is cleared first.
  std::memset(&how, 0, sizeof how);
  how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
  // The kernel applies these to each component of the name, whereas O_NOFOLLOW concerns the last
  // one alone.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, dir.get(), name.c_str(), &how, sizeof how));
  // An empty result differs from a failed read: it makes the caller use readOffsetIntoBuf. Other
  // errors are returned as the outcome and have no such second try.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) return std::nullopt;
  if (fd < 0) {
    auto err = fs::PathError("open", name, errno);
    Log().Debugln("readOffsetIntoBuf.Open", name, err.Text());
    return std::pair{size_t(0), err};
  }
  fdCloser file(fd);
  struct stat st;
  // Checked on the open descriptor, so it describes the very file that is read below, whatever the
  // name points to by then.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::pair{size_t(0), std::optional<base::Error>(fs::PathError("read", name, EINVAL))};
  }
  size_t done = 0;
  // pread may return less than asked, so it is repeated from where it stopped. For a 100-byte file
  // and a 128-byte buffer at offset 0, a first read of 100 is followed by one of 0, giving 100
  // with end of file. An empty buffer skips the loop and succeeds.
  while (done < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = fs::PathError("read", name, errno);
      Log().Debugln("readOffsetIntoBuf.ReadAt", name, err.Text());
      return std::pair{done, std::optional<base::Error>(err)};
    }
    if (n == 0) return std::pair{done, std::optional<base::Error>(base::ErrEOF())};
    done += static_cast<size_t>(n);
  }
  return std::pair{done, std::optional<base::Error>()};
}

}  // namespace

// ---- responses ----

requestResponse::requestResponse(int64_t size, std::vector<byteSemaphorePtr> limiters)
    : size_(size), limiters_(std::move(limiters)) {
  // Taken in list order, and before the buffer is fetched, so memory is not held while waiting.
  // Request lists the connection's limiter first: a peer that has used up its own budget waits
  // there without occupying the global one.
  for (const auto& l : limiters_) l->take(size_);
  buf_ = protocol::SharedBufferPool().Get(static_cast<size_t>(size_));
  noteHeld(size_);
}

requestResponse::~requestResponse() { Close(); }

void requestResponse::Close() {
  // Runs once however often Close is called; refuse calls it explicitly and the destructor calls
  // it again. The buffer goes back to the pool before the budget is released, so a waiting request
  // starts after this memory is returned. The data must not be used afterwards.
  std::call_once(once_, [this] {
    protocol::SharedBufferPool().Put(std::move(buf_));
    noteHeld(-size_);
    // Given back in the reverse order of taking: global first.
    for (auto it = limiters_.rbegin(); it != limiters_.rend(); ++it) (*it)->give(size_);
    closed_.Close();
  });
}

std::unique_ptr<requestResponse> newLimitedRequestResponse(int64_t size, std::vector<byteSemaphorePtr> limiters) {
  // A null limiter means no limit at that level; the constructor calls take on each entry without
  // testing it.
  std::erase(limiters, nullptr);
  return std::make_unique<requestResponse>(size, std::move(limiters));
}

// Two separate loads, so under concurrent requests the pair need not belong to the same instant.
std::pair<int64_t, int64_t> requestResponseBytes() { return {responseBytesHeld.load(), responseBytesPeak.load()}; }

// Starts again from what is held now rather than from zero, as live responses still count.
void resetRequestResponsePeak() { responseBytesPeak.store(responseBytesHeld.load()); }

std::pair<size_t, std::optional<base::Error>> readOffsetIntoBuf(fs::Filesystem& fsys, const std::string& name,
                                                                int64_t offset, std::span<char> buf) {
  auto f = fsys.Open(name);
  if (!f) {
    Log().Debugln("readOffsetIntoBuf.Open", name, f.error().Text());
    return {0, f.error()};
  }
  // The file's length says how much a read at the offset can give: the
  // read reports the end of the file without its count.
  size_t want = buf.size();
  // Cuts the read to what the file can give. With 300 bytes, offset 256 and a 128-byte buffer,
  // left and want are 44; the result is 44 with end of file. An offset past the end gives 0, and
  // if Stat fails the full size is tried.
  if (auto st = (*f)->Stat(); st) {
    const int64_t left = std::max<int64_t>((*st)->Size() - offset, 0);
    want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
  }
  std::optional<base::Error> err;
  size_t n = 0;
  auto r = (*f)->ReadAt(buf.first(want), offset);
  if (r) {
    n = *r;
    if (n < buf.size()) err = base::ErrEOF();
  } else {
    err = r.error();
    Log().Debugln("readOffsetIntoBuf.ReadAt", name, r.error().Text());
  }
  (void)(*f)->Close();  // read only: the read's outcome is what counts
  return {n, err};
}

// ---- incoming requests ----

base::Result<protocol::RequestResponsePtr> model::Request(const protocol::DeviceID& device,
                                                          const std::string& folder, const std::string& name,
                                                          int32_t /*blockNo*/, int32_t size, int64_t offset,
                                                          const std::string& hash, uint32_t weakHash,
                                                          bool fromTemporary) {
  // Must come first: size is later converted to size_t for the buffer and offset is used for
  // reading.
  if (size < 0 || offset < 0) return base::Fail(protocol::ErrCodeInvalidFile());

  config::FolderConfiguration cfg;
  ignore::MatcherPtr ignores;
  {
    // Copies the configuration and the matcher pointer, then lets go of fmut_, because the rest
    // may wait for budget and read from disk.
    std::shared_lock fl(*fmut_);
    auto it = folderCfgs_.find(folder);
    if (it == folderCfgs_.end()) {
      Log().Debugf("Request from {} for file {} in unstarted folder {}", device.String(), name, base::Quote(folder));
      return base::Fail(protocol::ErrCodeGeneric());
    }
    cfg = it->second;
    if (auto ig = folderIgnores_.find(folder); ig != folderIgnores_.end()) ignores = ig->second;
  }
  if (!cfg.SharedWith(device)) {
    Log().Warnf("Request from {} for file {} in unshared folder {}", device.String(), name, base::Quote(folder));
    return base::Fail(protocol::ErrCodeGeneric());
  }
  if (cfg.Paused) {
    Log().Debugf("Request from {} for file {} in paused folder {}", device.String(), name, base::Quote(folder));
    return base::Fail(protocol::ErrCodeGeneric());
  }
  // From here on the canonical form is used, so the checks for internal and ignored names see the
  // same spelling that is later opened.
  auto canonical = fs::Canonicalize(name);
  if (!canonical) {
    Log().Debugf("Request from {} in folder {} for invalid filename {}", device.String(), base::Quote(folder), name);
    return base::Fail(protocol::ErrCodeGeneric());
  }
  const std::string file = *canonical;
  const auto where = [&] {
    return fmt::format("{}: {} / {} o={} s={}", device.String(), base::Quote(folder), base::Quote(file), offset, size);
  };
  // Tested first: the texts are built for every block otherwise.
  if (Log().DebugEnabled()) Log().Debugf("{} REQ(in): {} t={}", String(), where(), fromTemporary);

  if (fs::IsInternal(file)) {
    Log().Debugf("{} REQ(in) for internal file: {}", String(), where());
    return base::Fail(protocol::ErrCodeInvalidFile());
  }
  if (ignores && ignores->Match(file).IsIgnored()) {
    Log().Debugf("{} REQ(in) for ignored file: {}", String(), where());
    return base::Fail(protocol::ErrCodeInvalidFile());
  }

  // Waits until both budgets have room; from here on a refusal releases it.
  auto res = newLimitedRequestResponse(size, {connRequestLimiter(device), globalRequestLimiter_});
  const auto refuse = [&](const base::Error& code) -> base::Result<protocol::RequestResponsePtr> {
    res->Close();
    return base::Fail(code);
  };

  auto fsys = cfg.Filesystem();
  // Covers the parent directories; the last component is covered by the Lstat calls below, which
  // don't follow a link and insist on a regular file.
  if (auto st = osutil::TraversesSymlink(*fsys, dirOf(file)); !st) {
    Log().Debugf("{} REQ(in) traversal check: {} - {}", String(), st.error().Text(), where());
    return refuse(protocol::ErrCodeNoSuchFile());
  }
  // Points into the response's own buffer, so the bytes read need no copying. It is valid until
  // res is closed.
  const std::span<char> buf(res->data(), res->size());
  // Basic filesystems are read through readBeneath. Other types, and systems where it returns
  // nothing, go through the filesystem interface.
  const auto read = [&](const std::string& n) -> std::pair<size_t, std::optional<base::Error>> {
    if (cfg.FilesystemType == fs::FilesystemTypeBasic) {
      if (auto r = readBeneath(fsys->URI(), n, offset, buf)) return *r;
    }
    return readOffsetIntoBuf(*fsys, n, offset, buf);
  };

  if (fromTemporary && !cfg.DisableTempIndexes) {
    const std::string temp = fs::TempNameWithPrefix(file, fs::kTempPrefix);
    auto info = fsys->Lstat(temp);
    // A missing temporary file ends the request, whereas one that is present but short or fails
    // validation leads on to the real file.
    if (!info || !(*info)->IsRegular()) {
      Log().Debugf("{} REQ(in) failed stating temp file ({}): {}", String(),
                   info ? std::string("not a regular file") : info.error().Text(), where());
      return refuse(protocol::ErrCodeNoSuchFile());
    }
    auto [n, err] = read(temp);
    // Needs the full size: a partly written temporary file reports end of file and is not
    // accepted.
    if (!err && n == buf.size() && scanner::Validate(std::string_view(buf.data(), n), hash, weakHash)) {
      return protocol::RequestResponsePtr(std::move(res));
    }
    // Otherwise the real file may have it.
  }

  auto info = fsys->Lstat(file);
  if (!info || !(*info)->IsRegular()) {
    Log().Debugf("{} REQ(in) failed stating file ({}): {}", String(),
                 info ? std::string("not a regular file") : info.error().Text(), where());
    return refuse(protocol::ErrCodeNoSuchFile());
  }
  auto [n, err] = read(file);
  // The file can vanish between the Lstat and this read, so the same answer is given as when it
  // was missing from the start.
  if (err && fs::IsNotExist(*err)) {
    Log().Debugf("{} REQ(in) file doesn't exist: {}", String(), where());
    return refuse(protocol::ErrCodeNoSuchFile());
  }
  // End of file is let through, since a short read is completed with zeros below.
  if (err && !err->Is(base::ErrEOF())) {
    Log().Debugf("{} REQ(in) failed reading file ({}): {}", String(), err->Text(), where());
    return refuse(protocol::ErrCodeGeneric());
  }
  // Past the end: the response still carries size bytes, zeros after the
  // file's own.
  if (n < buf.size()) std::fill(buf.begin() + static_cast<ptrdiff_t>(n), buf.end(), '\0');

  // Just the n bytes really read are hashed, not the zeros. Receive-encrypted folders and requests
  // without a hash skip the check.
  if (cfg.Type != config::FolderTypeReceiveEncrypted && !hash.empty() &&
      !scanner::Validate(std::string_view(buf.data(), n), hash, weakHash)) {
    recheckFile(device, folder, file, offset, hash, weakHash);
    Log().Debugf("{} REQ(in) failed validating data: {}", String(), where());
    return refuse(protocol::ErrCodeNoSuchFile());
  }
  return protocol::RequestResponsePtr(std::move(res));
}

// Schedules a rescan when our own index lists the requested hash at this offset, since the data on
// disk then no longer matches the index. If the index disagrees with the request, the peer asked
// for something else and the file is left alone.
void model::recheckFile(const protocol::DeviceID& device, const std::string& folder, const std::string& name,
                        int64_t offset, const std::string& hash, uint32_t weakHash) {
  const auto where = fmt::format("{} recheckFile: {}: {} / {}", String(), device.String(), base::Quote(folder),
                                 base::Quote(name));
  auto [cf, ok, err] = CurrentFolderFile(folder, name);
  if (err) {
    Log().Debugf("{}: current file error: {}", where, err->Text());
    return;
  }
  if (!ok) {
    Log().Debugf("{}: no current file", where);
    return;
  }
  if (cf.Deleted || protocol::IsInvalid(cf) || protocol::IsSymlink(cf) || protocol::IsDirectory(cf)) {
    Log().Debugf("{}: not a regular file", where);
    return;
  }
  const int64_t bs = cf.RawBlockSize == 0 ? kRecheckDefaultBlockSize : cf.RawBlockSize;
  // With 131072-byte blocks, offset 300000 falls in block 2. Request has already turned away
  // negative offsets, so the upper bound is the one left to check.
  const int64_t index = offset / bs;
  if (index >= static_cast<int64_t>(cf.Blocks.size())) {
    Log().Debugf("{} i={}: block index too far", where, index);
    return;
  }
  const auto& block = cf.Blocks[static_cast<size_t>(index)];
  if (block.Hash != hash) {
    Log().Debugf("{} i={}: hash mismatch {} != {}", where, index, hexOf(block.Hash), hexOf(hash));
    return;
  }
  // A weakHash of 0 in the request is not compared; the strong hash above has already matched.
  if (weakHash != 0 && block.WeakHash != weakHash) {
    Log().Debugf("{} i={}: weak hash mismatch {} != {}", where, index, block.WeakHash, weakHash);
    return;
  }
  servicePtr runner;
  {
    // The runner is copied under the lock and called after it is released, so scheduling doesn't
    // run with fmut_ held. No entry means the folder has stopped in the meantime.
    std::shared_lock fl(*fmut_);
    if (auto it = folderRunners_.find(folder); it != folderRunners_.end()) runner = it->second;
  }
  if (!runner) {
    Log().Debugf("{}: Folder stopped before rescan could be scheduled", where);
    return;
  }
  runner->ScheduleForceRescan(name);
  Log().Debugf("{}", where);
}

// ---- outgoing requests ----

base::Result<std::string> model::requestGlobal(const base::ContextPtr& ctx, const protocol::DeviceID& device,
                                               const std::string& folder, const std::string& name, int32_t blockNo,
                                               int64_t offset, int32_t size, const std::string& hash,
                                               uint32_t weakHash, bool fromTemporary) {
  protocol::ConnectionPtr conn;
  {
    // pmut_ covers the lookup alone. The request itself waits on the peer, and holding the lock
    // that long would block others that need the connection table.
    std::shared_lock pl(*pmut_);
    auto it = conn_.find(device);
    if (it == conn_.end()) return base::Fail(fmt::format("requestGlobal: no such device: {}", device.String()));
    conn = it->second;
  }
  // Guards the formatting, in particular the hex text of the hash, which would otherwise be built
  // for each block.
  if (Log().DebugEnabled()) {
    Log().Debugf("{} REQ(out): {}: {} / {} b={} o={} s={} h={} wh={:x} ft={}", String(), device.String(),
                 base::Quote(folder), base::Quote(name), blockNo, offset, size, hexOf(hash), weakHash,
                 fromTemporary);
  }
  return conn->Request(ctx, folder, name, blockNo, offset, size, hash, weakHash, fromTemporary);
}

}  // namespace talvorine::model
