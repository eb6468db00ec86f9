/*
 * Moves one file between two processes through objects in a shared folder, each end working on its
 * own thread. An offer from CreateRelayReq carries the path prefix from which both ends derive the
 * same folder, so the files there are their only link. SendFile and ReceiveFile check the start
 * offset, launch the thread and return at once; progress is then polled with DoneOffset, and a
 * failure met on the thread surfaces only from the first Close. Both walk chunk numbers downwards,
 * so a progress offset means that everything from it to the end is done.
 */
#include "tests/rsyncpeer/fakerelay.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/base/context.h"

namespace quillora::tests::rsyncpeer {
namespace {

namespace stdfs = std::filesystem;
using easyrsync::kRelayChunkSize;
using namespace std::chrono_literals;

constexpr auto kPoll = 5ms;
constexpr auto kSenderWait = 60s;

// The highest chunk below start (start is the size or a chunk boundary).
int64_t TopChunk(int64_t start) { return start <= 0 ? -1 : (start - 1) / kRelayChunkSize; }

// The end of the file is allowed although it is seldom a chunk boundary; any other start must be
// one, since chunks move whole.
bool ValidStart(int64_t start, int64_t size) { return start == size || (start >= 0 && start % kRelayChunkSize == 0); }

std::string ChunkPath(const std::string& dir, int64_t k) { return dir + "/" + std::to_string(k); }
std::string TakenPath(const std::string& dir, int64_t k) { return dir + "/" + std::to_string(k) + ".taken"; }

// Sleeps d unless ctx ends first; false when it ended.
bool Pause(const base::ContextPtr& ctx, base::Duration d) { return !ctx->Done().WaitFor(d); }

}  // namespace

// The uploading end, which owns the file it reads. closeMu_ serialises SendFile and Close, while
// mu_ guards only what the thread shares with callers. The thread never takes closeMu_, so Close
// can join it with that lock held.
class fakeSender final : public easyrsync::RelaySender {
 public:
  fakeSender(FakeRelayFactory& f, fs::FilePtr file, std::string dir, int64_t size)
      : f_(f), file_(std::move(file)), dir_(std::move(dir)), size_(size), done_(size) {}
  // Joins the thread before the members it uses are destroyed.
  ~fakeSender() override { (void)Close(); }

  base::Status Close() override {
    std::lock_guard cl(closeMu_);
    if (closed_) return base::Ok();
    closed_ = true;
    if (!started_) {
      (void)file_->Close();
      return base::Fail("sender not started");
    }
    // Cancelling makes the next Pause return false, and the thread then leaves without recording
    // an error: an upload stopped early by Close still reports Ok unless something failed before.
    cancel_();
    if (task_.joinable()) task_.join();
    (void)file_->Close();
    // Taken only after the join, because the thread may need mu_ to finish.
    std::lock_guard lk(mu_);
    if (err_) return base::Fail(*err_);
    return base::Ok();
  }

  int64_t DoneOffset(bool check) override {
    if (check) Refresh();
    std::lock_guard lk(mu_);
    return done_;
  }

  base::Status SendFile(const base::ContextPtr& ctx, int64_t start, easyrsync::ByteCounter counter) override {
    std::lock_guard cl(closeMu_);
    if (started_) return base::Fail("already started");
    if (!ValidStart(start, size_)) return base::Fail("invalid offset");
    started_ = true;
    // Set, like ctx_ below, before the thread exists, so the thread can read both without a lock.
    top_ = TopChunk(start);
    {
      std::lock_guard lk(mu_);
      done_ = std::min(size_, start);
    }
    auto [c, cancel] = base::WithCancel(ctx);
    ctx_ = c;
    cancel_ = cancel;
    task_ = std::thread([this, counter = std::move(counter)] { Run(counter); });
    return base::Ok();
  }

 private:
  // The bookkeeping: the lowest chunk from which every chunk up to the top
  // has been taken.
  void Refresh() {
    // With top_ 4 and chunks 4, 3 and 1 taken, low stops at 3: chunk 2 is a gap, so chunk 1 does
    // not count yet. Before SendFile top_ is -1, low is 0 and done_ stays at the size.
    int64_t low = top_ + 1;
    while (low - 1 >= 0 && stdfs::exists(TakenPath(dir_, low - 1))) low--;
    std::lock_guard lk(mu_);
    // The thread and DoneOffset may both get here, having looked at the folder without the lock;
    // taking the minimum keeps an older look from moving progress back up.
    if (low <= top_) done_ = std::min(done_, std::min(size_, low * kRelayChunkSize));
  }

  void Fail(std::string text) {
    std::lock_guard lk(mu_);
    // Keeps the first error, the one Close reports.
    if (!err_) err_ = base::Error(std::move(text));
  }

  void Run(const easyrsync::ByteCounter& counter) {
    std::vector<char> buf(kRelayChunkSize);
    for (int64_t k = top_; k >= 0; k--) {
      // Stay a few chunks ahead of the receiver.
      auto since = std::chrono::steady_clock::now();
      // Counts the untaken chunks among the kAhead just above k. With top_ 4 and kAhead 2, chunks
      // 4 and 3 go out at once, but chunk 2 waits until 4 or 3 is taken. The time limit starts
      // anew for each chunk.
      for (;;) {
        Refresh();
        int64_t waiting = 0;
        for (int64_t j = k + 1; j <= top_ && j <= k + FakeRelayFactory::kAhead; j++) {
          if (!stdfs::exists(TakenPath(dir_, j))) waiting++;
        }
        if (waiting < FakeRelayFactory::kAhead) break;
        if (std::chrono::steady_clock::now() - since > kSenderWait) return Fail("timeout");
        if (!Pause(ctx_, kPoll)) return;
      }
      if (int64_t d = f_.faults.chunkDelayMs.load(); d > 0 && !Pause(ctx_, std::chrono::milliseconds(d))) return;
      if (k == f_.faults.missingChunk.load()) return Fail(fmt::format("chunk {} upload failed", k));
      int64_t off = k * kRelayChunkSize;
      // Only the last chunk can be short: a file of two and a half chunks gives half a chunk for k
      // = 2.
      size_t n = static_cast<size_t>(std::min<int64_t>(kRelayChunkSize, size_ - off));
      auto r = file_->ReadAt(std::span<char>(buf.data(), n), off);
      if (!r || *r != n) return Fail("read failed");
      if (k == f_.faults.corruptChunk.load()) {
        // The length stays the same, so the receiver's size check passes and the altered bytes
        // reach its file.
        for (size_t i = 0; i < std::min<size_t>(n, 4096); i++) buf[i] = static_cast<char>(~buf[i]);
      }
      // The receiver looks for the bare number, so it cannot pick up a chunk that is still being
      // written. The inner block closes the stream, flushing it, before the rename.
      std::string tmp = ChunkPath(dir_, k) + ".part";
      {
        std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
        o.write(buf.data(), static_cast<std::streamsize>(n));
        if (!o) return Fail("write failed");
      }
      std::error_code ec;
      stdfs::rename(tmp, ChunkPath(dir_, k), ec);
      if (ec) return Fail(ec.message());
      if (counter) counter(static_cast<int64_t>(n));
      f_.Moved(static_cast<int64_t>(n), true);
    }
    // The bookkeeping goes on while the upload is wanted.
    while (Pause(ctx_, kPoll)) Refresh();
  }

  FakeRelayFactory& f_;
  fs::FilePtr file_;
  const std::string dir_;
  const int64_t size_;
  int64_t top_ = -1;
  std::mutex closeMu_;
  bool started_ = false;  // guarded by closeMu_
  bool closed_ = false;   // guarded by closeMu_
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::thread task_;
  std::mutex mu_;
  int64_t done_;                     // guarded by mu_
  std::optional<base::Error> err_;  // guarded by mu_
};

// The downloading end. It borrows the target file, which must outlive it and which Close leaves
// open; locking and shutdown follow the sender's scheme.
class fakeReceiver final : public easyrsync::RelayReceiver {
 public:
  fakeReceiver(FakeRelayFactory& f, fs::File& syn, std::string dir, int64_t size)
      : f_(f), syn_(syn), dir_(std::move(dir)), size_(size), aligned_(size), gapless_(size) {}
  ~fakeReceiver() override { (void)Close(); }

  base::Status Close() override {
    std::lock_guard cl(closeMu_);
    if (closed_) return base::Ok();
    closed_ = true;
    if (!started_) return base::Fail("receiver not started");
    cancel_();
    if (task_.joinable()) task_.join();
    std::lock_guard lk(mu_);
    if (err_) return base::Fail(*err_);
    return base::Ok();
  }

  std::pair<int64_t, int64_t> DoneOffset() override {
    std::lock_guard lk(mu_);
    // The two offsets are equal here, since chunks are written whole and in order without gaps.
    return {aligned_, gapless_};
  }

  base::Status ReceiveFile(const base::ContextPtr& ctx, int64_t start, easyrsync::ByteCounter counter) override {
    std::lock_guard cl(closeMu_);
    if (started_) return base::Fail("already started");
    if (!ValidStart(start, size_)) return base::Fail("invalid offset");
    started_ = true;
    {
      std::lock_guard lk(mu_);
      aligned_ = gapless_ = std::min(size_, start);
    }
    auto [c, cancel] = base::WithCancel(ctx);
    ctx_ = c;
    cancel_ = cancel;
    task_ = std::thread([this, start, counter = std::move(counter)] { Run(start, counter); });
    return base::Ok();
  }

 private:
  void Fail(std::string text) {
    std::lock_guard lk(mu_);
    if (!err_) err_ = base::Error(std::move(text));
  }

  void Run(int64_t start, const easyrsync::ByteCounter& counter) {
    std::vector<char> buf(kRelayChunkSize);
    for (int64_t k = TopChunk(start); k >= 0; k--) {
      std::string obj = ChunkPath(dir_, k);
      // Each chunk gets a fresh allowance. Starting at 2000 ms the waits are 2, 4, 8, 16 and 30 s
      // (32 capped), so a chunk is given up after about 60 s.
      auto wait = std::chrono::milliseconds(f_.faults.firstWaitMs.load());
      int tries = 0;
      // A chunk not there yet is looked for again; the sender's uploads are
      // watched closely meanwhile.
      auto next = std::chrono::steady_clock::now() + wait;
      while (!stdfs::exists(obj)) {
        if (std::chrono::steady_clock::now() >= next) {
          if (++tries == 5) return Fail(fmt::format("chunk {} missing", k));
          wait = std::min<std::chrono::milliseconds>(wait * 2, 30s);
          next = std::chrono::steady_clock::now() + wait;
        }
        if (!Pause(ctx_, kPoll)) return;
      }
      if (int64_t d = f_.faults.chunkDelayMs.load(); d > 0 && !Pause(ctx_, std::chrono::milliseconds(d))) return;
      std::ifstream in(obj, std::ios::binary);
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      auto n = static_cast<size_t>(in.gcount());
      in.close();
      int64_t off = k * kRelayChunkSize;
      // Checked before the write, so an object that is too short or could not be read leaves the
      // target untouched.
      if (static_cast<int64_t>(n) != std::min<int64_t>(kRelayChunkSize, size_ - off)) {
        return Fail(fmt::format("chunk {} has {} bytes", k, n));
      }
      auto w = syn_.WriteAt(std::string_view(buf.data(), n), off);
      if (!w) return Fail(w.error().Text());
      {
        std::lock_guard lk(mu_);
        // Lowered only after the write succeeded, so the offset never covers bytes not yet
        // written.
        aligned_ = gapless_ = off;
      }
      std::error_code ec;
      stdfs::remove(obj, ec);
      // The marker comes after the write because the sender counts the chunk as done, and may
      // upload another, as soon as it sees it.
      std::ofstream(TakenPath(dir_, k)).put('t');
      if (counter) counter(static_cast<int64_t>(n));
      f_.Moved(static_cast<int64_t>(n), false);
    }
  }

  FakeRelayFactory& f_;
  fs::File& syn_;
  const std::string dir_;
  const int64_t size_;
  std::mutex closeMu_;
  bool started_ = false;  // guarded by closeMu_
  bool closed_ = false;   // guarded by closeMu_
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::thread task_;
  std::mutex mu_;
  int64_t aligned_, gapless_;        // guarded by mu_
  std::optional<base::Error> err_;  // guarded by mu_
};

FakeRelayFactory::FakeRelayFactory(std::string bucket, std::string deviceId, std::function<void(int64_t)> events)
    : bucket_(std::move(bucket)), deviceId_(std::move(deviceId)), events_(std::move(events)) {
  std::random_device rd;
  // The mask clears the top bit, leaving at least two billion increments before the 32-bit number
  // wraps.
  relayId_.store(rd() & 0x7FFFFFFF);
  std::error_code ec;
  stdfs::create_directories(bucket_, ec);
}

void FakeRelayFactory::AddNewIP(const std::string& ip) {
  std::lock_guard lk(mu_);
  lastIP_ = ip;
}

std::string FakeRelayFactory::LastAddedIP() {
  std::lock_guard lk(mu_);
  return lastIP_;
}

// Runs on the sender's or receiver's thread with no mu_ held, so events_ may be called from
// several threads at once.
void FakeRelayFactory::Moved(int64_t n, bool up) {
  (up ? uploaded_ : downloaded_).fetch_add(n);
  if (events_) events_(n);
}

base::Result<easyrsync::RsyncRelayReq> FakeRelayFactory::CreateRelayReq() {
  easyrsync::RsyncRelayReq r;
  r.Account = std::string(kAccount);
  r.RelayID = NextRelayID();
  r.Tick = std::chrono::duration_cast<std::chrono::seconds>(base::RealClock().Now().time_since_epoch()).count();
  r.RelayIP = GetOneIP();
  // The first part is the day number: a Tick of 172805 gives 2.
  r.PathPrefix = fmt::format("{}/{}/{}", r.Tick / 86400, deviceId_, r.RelayID);
  return r;
}

base::Result<std::unique_ptr<easyrsync::RelaySender>> FakeRelayFactory::CreateSender(
    fs::FilePtr file, const easyrsync::RsyncRelayReq& offer, int64_t size) {
  if (faults.refuseSender.load()) {
    (void)file->Close();
    return base::Fail("sender refused");
  }
  std::string dir = bucket_ + "/" + offer.PathPrefix;
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  return std::unique_ptr<easyrsync::RelaySender>(new fakeSender(*this, std::move(file), dir, size));
}

base::Result<std::unique_ptr<easyrsync::RelayReceiver>> FakeRelayFactory::CreateReceiver(
    fs::File& syn, const easyrsync::RsyncRelayReq& offer, int64_t size) {
  if (offer.Account != kAccount) return base::Fail("invalid account");
  if (faults.refuseReceiver.load()) return base::Fail("receiver refused");
  // Object names come from the peer: they stay inside the bucket.
  if (offer.PathPrefix.empty() || offer.PathPrefix.find("..") != std::string::npos) return base::Fail("invalid prefix");
  std::string dir = bucket_ + "/" + offer.PathPrefix;
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  return std::unique_ptr<easyrsync::RelayReceiver>(new fakeReceiver(*this, syn, dir, size));
}

}  // namespace quillora::tests::rsyncpeer
