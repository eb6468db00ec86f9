#include "talvorine/lib/protocol/connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <system_error>
#include <thread>

#include "lib/base/condvar.h"
#include "lib/base/duration.h"
#include "lib/base/queue.h"
#include "lib/base/stop.h"
#include "lib/base/task.h"
#include "talvorine/lib/protocol/buffers.h"
#include "talvorine/lib/protocol/checks.h"
#include "talvorine/lib/protocol/encrypted.h"
#include "talvorine/lib/protocol/framing.h"
#include "talvorine/lib/protocol/log.h"
#include "talvorine/lib/protocol/nameforms.h"
#include "talvorine/lib/protocol/stop.h"
#include "talvorine/lib/sync/sync.h"

namespace talvorine::protocol {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kPingSendInterval = 45s;
constexpr base::Duration kReceiveTimeout = 300s;
constexpr base::Duration kPingReceiveInterval = 150s;
constexpr base::Duration kCloseTimeout = 10s;
// The writer takes responses from its line up to about this many bytes for
// one write, and keeps a buffer of up to four times that between writes.
constexpr size_t kBatchBytes = 1 << 20;
// Blocks at least this large are written from the model's buffer where
// the transport gathers; smaller ones are copied into the batch.
constexpr size_t kGatherBytes = 16 << 10;
// Requests for at least this much have the answer read into a string of
// the requester's.
constexpr size_t kDirectBufferBytes = 16 << 10;

std::atomic<int> request_tasks{kDefaultRequestTasks};
std::atomic<int64_t> processBytesIn{0};
std::atomic<int64_t> processBytesOut{0};

struct ProtocolViolation {};

base::TimePoint Truncate(base::TimePoint t) {
  return base::TimePoint(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()));
}

// Waits until one of the signals is raised; its index.
size_t WaitFirst(std::initializer_list<const base::StopSignal*> signals) {
  size_t i = 0;
  for (const base::StopSignal* s : signals) {
    if (s->Closed()) return i;
    ++i;
  }
  std::mutex mu;
  base::CondVar cv;
  size_t fired = SIZE_MAX;  // guarded by mu
  std::vector<uint64_t> ids;
  ids.reserve(signals.size());
  i = 0;
  for (const base::StopSignal* s : signals) {
    ids.push_back(s->OnClose([&, i] {
      std::lock_guard g(mu);
      if (fired == SIZE_MAX) fired = i;
      cv.notify_all();
    }));
    ++i;
  }
  size_t got;
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return fired != SIZE_MAX; });
    got = fired;
  }
  i = 0;
  for (const base::StopSignal* s : signals) s->RemoveOnClose(ids[i++]);
  return got;
}

// The transport's reading side, counting bytes and the time of the last read.
class countingReader final : public base::Reader {
 public:
  countingReader(std::shared_ptr<base::Reader> r, base::Clock& clock) : r_(std::move(r)), clock_(clock) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    auto n = r_->Read(buf);
    int64_t got = n ? static_cast<int64_t>(*n) : 0;
    // The time first: whoever sees the count sees this read's time.
    last_.store(clock_.Now().time_since_epoch().count());
    tot_.fetch_add(got);
    processBytesIn.fetch_add(got);
    return n;
  }
  int64_t Tot() const { return tot_.load(); }
  // The Unix epoch before the first read.
  base::TimePoint Last() const { return base::TimePoint(base::Duration(last_.load())); }

 private:
  const std::shared_ptr<base::Reader> r_;
  base::Clock& clock_;
  std::atomic<int64_t> tot_{0};
  std::atomic<int64_t> last_{0};
};

class countingWriter final : public base::Writer {
 public:
  countingWriter(std::shared_ptr<base::Writer> w, base::Clock& clock)
      : w_(std::move(w)), gather_(dynamic_cast<base::Conn*>(w_.get())), clock_(clock) {}
  base::Result<size_t> Write(std::string_view data) override { return counted(w_->Write(data)); }
  // A transport connection writes pieces without joining them; other
  // writers are not asked to.
  bool CanGather() const { return gather_ != nullptr; }
  base::Result<size_t> WriteBuffers(std::span<const std::string_view> bufs) {
    return counted(gather_->WriteBuffers(bufs));
  }
  int64_t Tot() const { return tot_.load(); }
  base::TimePoint Last() const { return base::TimePoint(base::Duration(last_.load())); }

 private:
  base::Result<size_t> counted(base::Result<size_t> n) {
    int64_t put = n ? static_cast<int64_t>(*n) : 0;
    last_.store(clock_.Now().time_since_epoch().count());
    tot_.fetch_add(put);
    processBytesOut.fetch_add(put);
    return n;
  }

  const std::shared_ptr<base::Writer> w_;
  base::Conn* const gather_;  // w_ itself, when it is a connection
  base::Clock& clock_;
  std::atomic<int64_t> tot_{0};
  std::atomic<int64_t> last_{0};
};

// Reads ahead up to 64 KiB from the counting reader, so that the four
// reads of each frame (header length, header, message length, message)
// seldom reach the transport one by one. Only the reader task uses it.
class readAhead final : public base::Reader {
 public:
  explicit readAhead(base::Reader& r) : r_(r) {}
  base::Result<size_t> Read(std::span<char> out) override {
    if (out.empty()) return size_t{0};
    if (pos_ == end_) {
      // Reads as large as the buffer go straight through; small ones fill
      // it.
      if (out.size() >= (buf_ ? cap_ : kMin)) return r_.Read(out);
      // The buffer starts small and doubles each time a read fills it:
      // a connection that only ever carries small messages (most of them,
      // and every one set up and closed again at once) holds a page, not
      // the 64 KiB its heap would give back and take again on every
      // connection. Left uncleared: the read fills what is used.
      if (!buf_ || (end_ == cap_ && cap_ < kMax)) {
        cap_ = buf_ ? cap_ * 2 : kMin;
        buf_ = std::make_unique_for_overwrite<char[]>(cap_);
      }
      auto n = r_.Read(std::span<char>(buf_.get(), cap_));
      if (!n) return n;
      pos_ = 0;
      end_ = *n;
      if (end_ == 0) return size_t{0};
    }
    size_t n = std::min(out.size(), end_ - pos_);
    std::copy_n(buf_.get() + pos_, n, out.data());
    pos_ += n;
    return n;
  }

 private:
  static constexpr size_t kMin = 4 << 10, kMax = 64 << 10;
  base::Reader& r_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t pos_ = 0, end_ = 0;
};

// A message waiting in the writer's line, on its sender's stack (or owned
// by the line, see `owned`). The sender waits until it is finished: taken
// by the writer or, for a response framed from the model's buffer,
// written (the buffer is released after).
struct pendingWrite {
  Message msg;
  // A response taken from the model's buffer instead of msg.
  const RequestResponse* response = nullptr;
  int64_t responseID = 0;
  std::shared_ptr<base::StopSignal> done;  // raised once written or never to be
  bool finished = false;                   // guarded by the line's lock
  bool ok = false;                         // taken (or written); guarded by the line's lock
  base::CondVar cv;
  // Nobody waits for it: the line owns it and deletes it once the writer
  // took it (a response: once written) or the line shut.
  bool owned = false;
  // An owned response: released once written or never to be.
  RequestResponsePtr ownedResponse;
};

// What the writer writes in one go: messages moved out of the line, and
// the responses whose senders wait for the write.
struct writeEntry {
  Message msg;
  pendingWrite* waiter = nullptr;  // set for responses framed from the model's buffer
  std::shared_ptr<base::StopSignal> done;
};

struct asyncResult {
  std::string val;
  std::optional<base::Error> err;
};

// Where the answer to one of our requests is left for the task that asked:
// the answer, or the connection's close, whichever comes first. Whoever
// fills it holds a reference, so it is woken after the lock is let go and
// the waiter does not wake only to wait for the lock.
class resultSlot {
 public:
  // The string the answer's data is read into: made by the task that asked
  // (it also frees it), so that a block's memory comes and goes on one
  // task's heap instead of being made by the reader and freed elsewhere,
  // which makes the heap give the pages back and fault them in again.
  // Set before the slot is shared; then taken once, under the awaiting
  // lock.
  std::string buffer;

  void Put(asyncResult r) {
    {
      std::lock_guard lk(mu_);
      if (state_ != kWaiting) return;
      res_ = std::move(r);
      state_ = kAnswered;
    }
    cv_.notify_all();
  }
  void Close() {
    {
      std::lock_guard lk(mu_);
      if (state_ != kWaiting) return;
      state_ = kClosed;
    }
    cv_.notify_all();
  }
  // The answer; ErrConnectionClosed once closed; the context's error when
  // it ends first.
  base::Result<asyncResult> Wait(const base::Context& ctx) {
    bool ended = false;  // guarded by mu_
    uint64_t watch = ctx.Done().OnClose([&] {
      {
        std::lock_guard lk(mu_);
        ended = true;
      }
      cv_.notify_all();
    });
    base::Result<asyncResult> out = base::Fail(ErrConnectionClosed());
    {
      std::unique_lock lk(mu_);
      while (state_ == kWaiting && !ended) cv_.wait(lk);
      if (state_ == kAnswered) {
        out = std::move(res_);
      } else if (state_ == kWaiting) {
        out = base::Fail(ctx.Err().value_or(base::ErrCanceled()));
      }
    }
    ctx.Done().RemoveOnClose(watch);
    return out;
  }

 private:
  enum : uint8_t { kWaiting, kAnswered, kClosed };
  std::mutex mu_;
  base::CondVar cv_;
  uint8_t state_ = kWaiting;  // guarded by mu_
  asyncResult res_;           // guarded by mu_
};

// A request of the peer that a request task can answer at once.
bool ValidRequest(const protocol::Request& r) {
  return r.BlockNo >= 0 && r.BlockNo <= INT32_MAX && r.Offset >= 0 && r.Size > 0 &&
         r.Size <= static_cast<int64_t>(kMaxBlockSize) + 40;
}

class rawConnection final : public Connection {
 public:
  rawConnection(const DeviceID& id, std::shared_ptr<base::Reader> reader, std::shared_ptr<base::Writer> writer,
                CloseFunc closer, std::unique_ptr<Model> receiver, ConnectionInfoPtr info, Compression compression,
                base::Clock& clock)
      : info_(std::move(info)),
        id_(id),
        receiver_(std::move(receiver)),
        clock_(clock),
        cr_(std::move(reader), clock),
        cw_(std::move(writer), clock),
        closer_(std::move(closer)),
        awaitingMut_(sync::NewMutex()),
        idxMut_(sync::NewMutex()),
        compression_(compression) {}

  ~rawConnection() override {
    internalClose(ErrConnectionClosed());
    tasks_.Wait();
  }

  void Start() override {
    startTime_.store(Truncate(clock_.Now()).time_since_epoch().count());
    started_.store(true);
    tasks_.Go([this] { readerLoop(); });
    tasks_.Go([this] {
      dispatcherThread_.store(std::this_thread::get_id());
      base::Error err = dispatcherLoop();
      dispatcherLoopStopped_.Close();
      Close(err);
    });
    tasks_.Go([this] { writerLoop(); });
    armPings();
  }

  base::Status Index(const base::ContextPtr& ctx, const std::string& folder, std::vector<FileInfo> files) override {
    if (closed_.Closed()) return base::Fail(ErrConnectionClosed());
    protocol::Index m;
    m.Folder = folder;
    m.Files = std::move(files);
    // Held across the hand-over: index messages leave in call order.
    std::lock_guard lk(*idxMut_);
    return send(ctx, std::move(m), nullptr);
  }

  base::Status IndexUpdate(const base::ContextPtr& ctx, const std::string& folder,
                           std::vector<FileInfo> files) override {
    if (closed_.Closed()) return base::Fail(ErrConnectionClosed());
    protocol::IndexUpdate m;
    m.Folder = folder;
    m.Files = std::move(files);
    std::lock_guard lk(*idxMut_);
    return send(ctx, std::move(m), nullptr);
  }

  base::Result<std::string> Request(const base::ContextPtr& ctx, const std::string& folder, const std::string& name,
                                    int64_t blockNo, int64_t offset, int64_t size, const std::string& hash,
                                    uint32_t weakHash, bool fromTemporary) override {
    int64_t id = nextID_.fetch_add(1);
    auto rc = std::make_shared<resultSlot>();
    if (size >= static_cast<int64_t>(kDirectBufferBytes) && size <= static_cast<int64_t>(kMaxBlockSize) + 40)
      rc->buffer.reserve(static_cast<size_t>(size));
    {
      std::lock_guard lk(*awaitingMut_);
      if (!awaiting_.emplace(id, rc).second) Stop("id taken");
    }
    protocol::Request m;
    m.ID = id;
    m.Folder = folder;
    m.Name = name;
    m.Offset = offset;
    m.Size = size;
    m.Hash = hash;
    m.WeakHash = weakHash;
    m.FromTemporary = fromTemporary;
    m.BlockNo = blockNo;
    // Not waiting for the writer when it is busy: the answer is waited for
    // anyway, and the request goes out with whatever else waits.
    if (auto st = send(ctx, std::move(m), nullptr, true, true); !st) {
      dropAwaiting(id);
      return base::Fail(st.error());
    }
    auto res = rc->Wait(Ctx(ctx));
    if (res) {
      if (res->err) return base::Fail(*res->err);
      return std::move(res->val);
    }
    if (res.error().Is(ErrConnectionClosed())) return base::Fail(res.error());
    // Given up: not sent if still in line; a late response finds no entry
    // and is dropped.
    withdrawRequest(id);
    dropAwaiting(id);
    return base::Fail(res.error());
  }

  void ClusterConfig(protocol::ClusterConfig config) override {
    // Not held back by the first-configuration gate: it opens it. Left in
    // line for the writer: the caller (the model, often on the engine's
    // accept task) goes on at once instead of waiting for the writer to
    // wake and take it, and never writes to the peer itself.
    auto item = std::make_unique<pendingWrite>();
    item->msg = std::move(config);
    item->owned = true;
    std::lock_guard lk(wmu_);
    if (wshut_) return;
    wq_.push_back(item.release());
    if (!wbusy_) wcv_.notify_one();
  }

  void DownloadProgress(const base::ContextPtr& ctx, const std::string& folder,
                        std::vector<FileDownloadProgressUpdate> updates) override {
    protocol::DownloadProgress m;
    m.Folder = folder;
    m.Updates = std::move(updates);
    (void)send(ctx, std::move(m), nullptr);
  }

  void Close(const base::Error& reason) override {
    if (!sendCloseOnce_.exchange(true)) {
      // The caller's reason is the close reason from here on: the peer's
      // answer to our Close, or its hanging up, does not replace it.
      {
        std::lock_guard lk(reasonMu_);
        if (!closeReason_) closeReason_ = reason;
      }
      // One timer covers both the hand-over and the write.
      auto [tctx, cancel] = base::WithTimeout(base::Background(), kCloseTimeout, clock_);
      auto done = std::make_shared<base::StopSignal>();
      protocol::Close m;
      m.Reason = reason.Text();
      if (enqueue(*tctx, std::move(m), done, false)) WaitFirst({done.get(), &closed_, &tctx->Done()});
      cancel();
    }
    // On a task of its own: internalClose waits for the dispatcher, which
    // may be the caller. None once it has begun: it would do nothing.
    if (closeOnce_.load()) return;
    tasks_.Go([this, reason] { internalClose(reason); });
  }

  bool Closed() const override { return closed_.Closed(); }
  DeviceID ID() const override { return id_; }
  void SetFolderPasswords(const std::map<std::string, std::string>&) override {}

  protocol::Statistics Statistics() const override {
    protocol::Statistics s;
    s.At = Truncate(clock_.Now());
    s.InBytesTotal = cr_.Tot();
    s.OutBytesTotal = cw_.Tot();
    s.StartedAt = base::TimePoint(base::Duration(startTime_.load()));
    return s;
  }

  std::string Crypto() const override { return info_->Crypto(); }
  base::TimePoint EstablishedAt() const override { return info_->EstablishedAt(); }
  int Priority() const override { return info_->Priority(); }
  base::Addr RemoteAddr() const override { return info_->RemoteAddr(); }
  std::string String() const override { return info_->String(); }
  std::string Transport() const override { return info_->Transport(); }
  std::string Type() const override { return info_->Type(); }

 private:
  static const base::Context& Ctx(const base::ContextPtr& ctx) {
    static const base::ContextPtr bg = base::Background();
    return ctx ? *ctx : *bg;
  }

  // Hands msg to the writer: ok once it took it; ErrConnectionClosed or the
  // context's error when it never will. done (if any) is raised when the
  // message is written or will not be. `direct`: the caller may write the
  // message itself when the writer is idle.
  // `detach`: when the caller cannot write it at once, the message is left
  // in line (the line owns it) and the caller goes on; ok then means only
  // that it is in line.
  base::Status send(const base::ContextPtr& ctxp, Message msg, std::shared_ptr<base::StopSignal> done,
                    bool direct = false, bool detach = false) {
    const base::Context& ctx = Ctx(ctxp);
    // Until the first cluster configuration is written, other messages wait
    // here, so that the peer always sees that one first.
    if (!firstClusterConfigWritten_.Closed()) {
      size_t which = WaitFirst({&closed_, &ctx.Done(), &firstClusterConfigWritten_});
      if (which != 2) {
        if (done) done->Close();
        if (which == 0) return base::Fail(ErrConnectionClosed());
        return base::Fail(ctx.Err().value_or(base::ErrCanceled()));
      }
    }
    return enqueue(ctx, std::move(msg), std::move(done), direct, detach);
  }

  // Takes our request `id` back out of the line if nobody took it yet.
  void withdrawRequest(int64_t id) {
    std::lock_guard lk(wmu_);
    for (auto it = wq_.begin(); it != wq_.end(); ++it) {
      pendingWrite* p = *it;
      const auto* r = p->owned ? std::get_if<protocol::Request>(&p->msg) : nullptr;
      if (r && r->ID == id) {
        wq_.erase(it);
        delete p;
        return;
      }
    }
  }

  void dropAwaiting(int64_t id) {
    std::lock_guard lk(*awaitingMut_);
    awaiting_.erase(id);
  }

  // The writer's line. A task that finds the writer idle with nothing in
  // line writes its own request or response at once, with no hand-over;
  // everything else waits in line for the writer task, which writes all
  // that waits in one call. The dispatcher never writes itself: it must
  // not wait for the peer to read, since the peer's reader may be waiting
  // for the peer's dispatcher, which may be waiting to write to us.
  base::Status enqueue(const base::Context& ctx, Message msg, std::shared_ptr<base::StopSignal> done, bool direct,
                       bool detach = false) {
    if (auto err = ctx.Err()) {
      if (done) done->Close();
      return base::Fail(*err);
    }
    direct = direct && std::this_thread::get_id() != dispatcherThread_.load();
    {
      std::unique_lock lk(wmu_);
      if (wshut_) {
        lk.unlock();
        if (done) done->Close();
        return base::Fail(ErrConnectionClosed());
      }
      if (direct && !wbusy_ && wq_.empty()) {
        wbusy_ = true;
        lk.unlock();
        writeOwn(msg, nullptr, 0);
        if (done) done->Close();
        return base::Ok();
      }
      if (detach) {
        auto* item = new pendingWrite;
        item->msg = std::move(msg);
        item->done = std::move(done);
        item->owned = true;
        wq_.push_back(item);
        if (!wbusy_) wcv_.notify_one();
        return base::Ok();
      }
    }
    pendingWrite item;
    item.msg = std::move(msg);
    item.done = std::move(done);
    return waitInLine(item, &ctx);
  }

  // Writes a response framed from the model's buffer: at once when the
  // writer is idle, else through the line. Returns once it is written or
  // will never be, so that the buffer may be released.
  // While fewer bytes than this of responses wait in line, a request task
  // leaves its response there and goes on to the next request.
  static constexpr size_t kOwnedResponseBytes = 4 * kBatchBytes;

  void sendResponse(int64_t id, RequestResponsePtr res) {
    {
      std::unique_lock lk(wmu_);
      if (wshut_) {
        lk.unlock();
        res->Close();
        return;
      }
      if (!wbusy_ && wq_.empty()) {
        wbusy_ = true;
        lk.unlock();
        writeOwn(Message(), res.get(), id);
        res->Close();
        return;
      }
      const size_t size = res->Data().size();
      if (ownedBytes_ + size <= kOwnedResponseBytes) {
        auto* item = new pendingWrite;
        item->response = res.get();
        item->responseID = id;
        item->owned = true;
        item->ownedResponse = std::move(res);
        ownedBytes_ += size;
        wq_.push_back(item);
        if (!wbusy_) wcv_.notify_one();
        return;
      }
    }
    pendingWrite item;
    item.response = res.get();
    item.responseID = id;
    (void)waitInLine(item, nullptr);
    res->Close();
  }

  // Releases responses the line owned, outside its lock.
  void releaseOwned(std::vector<pendingWrite*>& items) {
    if (items.empty()) return;
    {
      std::lock_guard lk(wmu_);
      for (pendingWrite* p : items) ownedBytes_ -= p->response->Data().size();
    }
    for (pendingWrite* p : items) {
      p->ownedResponse->Close();
      delete p;
    }
    items.clear();
  }

  // Puts the item in line and waits until it is finished, or until the
  // context ends while it is still in line (it is then taken out).
  base::Status waitInLine(pendingWrite& item, const base::Context* ctx) {
    bool cancelled = false;  // guarded by wmu_
    uint64_t watch = 0;
    if (ctx) {
      watch = ctx->Done().OnClose([&] {
        std::lock_guard g(wmu_);
        cancelled = true;
        item.cv.notify_all();
      });
    }
    base::Status st = base::Ok();
    {
      std::unique_lock lk(wmu_);
      if (wshut_) {
        item.finished = true;
      } else {
        wq_.push_back(&item);
        if (!wbusy_) wcv_.notify_one();
      }
      while (!item.finished && !cancelled) item.cv.wait(lk);
      if (!item.finished) {
        // Still in line: nobody writes it now.
        wq_.erase(std::find(wq_.begin(), wq_.end(), &item));
        st = base::Fail(ctx->Err().value_or(base::ErrCanceled()));
      } else if (!item.ok) {
        st = base::Fail(ErrConnectionClosed());
      }
    }
    if (ctx) ctx->Done().RemoveOnClose(watch);
    if (!st && item.done) item.done->Close();
    return st;
  }

  // Writes one message (or a response from the model's buffer) while
  // holding the writer; then hands the writer on to the writer task if
  // anything waits in line.
  void writeOwn(const Message& msg, const RequestResponse* res, int64_t id) {
    base::Status st = base::Ok();
    if (!closed_.Closed()) {
      clearBatch();
      st = res ? appendResponse(id, res->Data()) : AppendMessage(batch_, msg, compression_);
      if (st) st = writeBatch();
    }
    releaseWriter(st);
  }

  // Gives the writer back after a write. What came in line meanwhile goes
  // out first on this task, one batch, instead of waking the writer task
  // for it; the writer task takes what is left after that. A failed write
  // shuts the line and closes the connection (on a task of its own: the
  // caller may be any task, the model's included).
  void releaseWriter(const base::Status& st) {
    std::optional<base::Error> err;
    if (st) {
      {
        std::lock_guard lk(wmu_);
        if (wq_.empty()) {
          wbusy_ = false;
          return;
        }
      }
      std::vector<writeEntry> batch;
      if (writeLine(batch, err)) {
        std::lock_guard lk(wmu_);
        wbusy_ = false;
        if (!wq_.empty()) wcv_.notify_one();
        return;
      }
      if (!err) return;  // our Close went out
    } else {
      {
        std::lock_guard lk(wmu_);
        wbusy_ = false;
      }
      shutLine();
      err = st.error();
    }
    tasks_.Go([this, e = *err] { internalClose(e); });
  }

  void clearBatch() {
    batch_.Clear();
    gaps_.clear();
  }

  // Frames a response to batch_. A block is left out of it where the
  // transport gathers: the write sends it from the model's buffer.
  base::Status appendResponse(int64_t id, std::string_view data) {
    const bool gather = cw_.CanGather() && data.size() >= kGatherBytes;
    auto at = AppendResponseAround(batch_, id, ErrorCodeNoError, data, compression_, !gather);
    if (!at) return base::Fail(at.error());
    if (*at != kWhole) gaps_.emplace_back(*at, data);
    return base::Ok();
  }

  base::Status writeBatch() {
    base::Result<size_t> n = size_t{0};
    if (gaps_.empty()) {
      n = cw_.Write(batch_.view());
    } else {
      pieces_.clear();
      std::string_view all = batch_.view();
      size_t from = 0;
      for (const auto& [at, data] : gaps_) {
        pieces_.push_back(all.substr(from, at - from));
        pieces_.push_back(data);
        from = at;
      }
      pieces_.push_back(all.substr(from));
      n = cw_.WriteBuffers(pieces_);
    }
    ProtocolLog().Debugf("wrote {} bytes on the wire, err={}", n ? *n : 0, n ? "<nil>" : n.error().Text());
    // A rare large frame does not keep its buffer.
    batch_.Shrink(4 * kBatchBytes);
    if (!n) return base::Fail(base::Wrap("writing message", n.error()));
    return base::Ok();
  }

  // No more writes: what waits in line is finished unwritten.
  void shutLine() {
    std::vector<std::shared_ptr<base::StopSignal>> dones;
    std::vector<pendingWrite*> owned;
    {
      std::lock_guard lk(wmu_);
      wshut_ = true;
      for (pendingWrite* p : wq_) {
        if (p->done) dones.push_back(p->done);
        if (p->ownedResponse) {
          owned.push_back(p);
          continue;
        }
        if (p->owned) {
          delete p;
          continue;
        }
        p->finished = true;
        p->ok = false;
        p->cv.notify_all();
      }
      wq_.clear();
      wcv_.notify_all();
    }
    releaseOwned(owned);
    for (auto& d : dones) d->Close();
  }

  void writerLoop() {
    std::vector<writeEntry> batch;
    for (;;) {
      {
        std::unique_lock lk(wmu_);
        wcv_.wait(lk, [&] { return wshut_ || (!wbusy_ && !wq_.empty()); });
        if (wshut_) return;
        wbusy_ = true;
      }
      std::optional<base::Error> err;
      if (!writeLine(batch, err)) {
        if (err && !closed_.Closed()) internalClose(*err);
        return;
      }
      std::lock_guard lk(wmu_);
      wbusy_ = false;
    }
  }

  // Writes in one call what waits in line, up to about kBatchBytes of
  // responses; the caller holds the writer (wbusy_) and still does when
  // it returns true. False when nothing may follow: our Close went out, or
  // the write failed (err says why); the line is then shut and the writer
  // let go.
  bool writeLine(std::vector<writeEntry>& batch, std::optional<base::Error>& err) {
    batch.clear();
    bool last = false;  // our Close is in the batch: nothing follows it
    {
      std::lock_guard lk(wmu_);
      size_t bytes = 0;
      while (!wq_.empty() && !last && bytes < kBatchBytes) {
        pendingWrite* p = wq_.front();
        wq_.pop_front();
        writeEntry& e = batch.emplace_back();
        e.done = std::move(p->done);
        if (p->response) {
          e.waiter = p;
          bytes += p->response->Data().size();
          continue;
        }
        last = std::holds_alternative<protocol::Close>(p->msg);
        e.msg = std::move(p->msg);
        if (p->owned) {
          delete p;
          continue;
        }
        p->finished = true;
        p->ok = true;
        p->cv.notify_all();
      }
    }
    base::Status st = base::Ok();
    bool configWritten = false;
    if (closed_.Closed()) {
      st = base::Fail(ErrConnectionClosed());
    } else {
      clearBatch();
      for (writeEntry& e : batch) {
        st = e.waiter ? appendResponse(e.waiter->responseID, e.waiter->response->Data())
                      : AppendMessage(batch_, e.msg, compression_);
        if (!st) break;
        configWritten = configWritten || std::holds_alternative<protocol::ClusterConfig>(e.msg);
      }
      if (st) st = writeBatch();
    }
    std::vector<pendingWrite*> owned;
    {
      std::lock_guard lk(wmu_);
      for (writeEntry& e : batch) {
        if (!e.waiter) continue;
        if (e.waiter->owned) {
          owned.push_back(e.waiter);
          continue;
        }
        e.waiter->finished = true;
        e.waiter->ok = st.has_value();
        e.waiter->cv.notify_all();
      }
    }
    releaseOwned(owned);
    for (writeEntry& e : batch) {
      if (e.done) e.done->Close();
    }
    batch.clear();
    if (st && configWritten) firstClusterConfigWritten_.Close();
    if (st && !last) return true;
    // Nothing follows our Close; a failure to write it is not reported.
    if (!st && !last) err = st.error();
    {
      std::lock_guard lk(wmu_);
      wbusy_ = false;
    }
    shutLine();
    return false;
  }

  void readerLoop() {
    std::array<char, 4> scratch;
    readAhead in(cr_);
    const ResponseBuffers buffers = [this](int64_t id, size_t len) -> std::string {
      std::lock_guard lk(*awaitingMut_);
      auto it = awaiting_.find(id);
      if (it == awaiting_.end() || it->second->buffer.capacity() < len) return {};
      return std::move(it->second->buffer);
    };
    for (;;) {
      auto m = ReadMessage(in, scratch, &buffers);
      if (!m) {
        if (m.error().Is(ErrUnknownMessageType())) continue;
        internalClose(m.error());
        return;
      }
      // Nothing follows a peer's Close: the dispatcher ends on it with
      // "closed by remote", and the peer hanging up after it is not read
      // as a read error that would overtake that reason.
      bool last = std::holds_alternative<protocol::Close>(*m);
      if (!last && handledInline(*m)) continue;
      pending_.fetch_add(1);
      // The next frame is read only once the dispatcher took this one.
      if (!inbox_.Send(std::move(*m)) || last) return;
    }
  }

  // Requests, responses and pings that arrive while the dispatcher is idle
  // (ready, every earlier message done) are handled here on the reader:
  // they are then in order with the rest, and skip a hand-over. A request
  // is only put in line for the request tasks, so the reader never waits
  // for the model. Anything off (a name that fails its check) goes to the
  // dispatcher, which ends the connection with the reason.
  bool handledInline(Message& m) {
    if (pending_.load() != 0 || !ready_.load() || closed_.Closed()) return false;
    if (auto* resp = std::get_if<protocol::Response>(&m)) {
      handleResponse(std::move(*resp));
      return true;
    }
    if (auto* req = std::get_if<protocol::Request>(&m)) {
      if (!checkFilename(req->Name)) return false;
      dispatchRequest(std::move(*req));
      return true;
    }
    return std::holds_alternative<protocol::Ping>(m);
  }

  base::Error dispatcherLoop() {
    int state = 0;  // 0 initial, 1 ready (a cluster configuration arrived)
    for (;;) {
      std::optional<Message> m = inbox_.Receive();
      if (!m || closed_.Closed()) return ErrConnectionClosed();
      std::string context = MessageContext(*m);
      ProtocolLog().Debugf("handle {} message", context);

      if (auto* c = std::get_if<protocol::Close>(&*m)) return base::Error("closed by remote: " + c->Reason);
      if (std::holds_alternative<protocol::ClusterConfig>(*m)) {
        state = 1;
      } else if (state == 0) {
        return base::Wrap("protocol error on " + context, base::Error(fmt::format("invalid state {}", state)));
      }

      base::Status st = base::Ok();
      if (auto* idx = std::get_if<protocol::Index>(&*m)) {
        st = checkIndexConsistency(idx->Files);
      } else if (auto* upd = std::get_if<protocol::IndexUpdate>(&*m)) {
        st = checkIndexConsistency(upd->Files);
      } else if (auto* req = std::get_if<protocol::Request>(&*m)) {
        st = checkFilename(req->Name);
      }
      if (!st) return base::Wrap("protocol error on " + context, st.error());

      st = std::visit(
          [&](auto& msg) -> base::Status {
            using T = std::decay_t<decltype(msg)>;
            if constexpr (std::is_same_v<T, protocol::ClusterConfig>) {
              return receiver_->ClusterConfig(id_, std::move(msg));
            } else if constexpr (std::is_same_v<T, protocol::Index>) {
              ProtocolLog().Debugf("Index({}, {}, {} file)", id_.String(), msg.Folder, msg.Files.size());
              return receiver_->Index(id_, msg.Folder, std::move(msg.Files));
            } else if constexpr (std::is_same_v<T, protocol::IndexUpdate>) {
              ProtocolLog().Debugf("queueing IndexUpdate({}, {}, {} files)", id_.String(), msg.Folder,
                                   msg.Files.size());
              return receiver_->IndexUpdate(id_, msg.Folder, std::move(msg.Files));
            } else if constexpr (std::is_same_v<T, protocol::DownloadProgress>) {
              return receiver_->DownloadProgress(id_, msg.Folder, std::move(msg.Updates));
            } else if constexpr (std::is_same_v<T, protocol::Request>) {
              dispatchRequest(std::move(msg));
              return base::Ok();
            } else if constexpr (std::is_same_v<T, protocol::Response>) {
              handleResponse(std::move(msg));
              return base::Ok();
            } else {
              return base::Ok();  // a ping: its arrival already counted as reading
            }
          },
          *m);
      if (!st) {
        if (IsProtocolError(st.error()))
          return base::Wrap("protocol error on " + context, *st.error().Unwrap());
        return base::Wrap("handling " + context, st.error());
      }
      if (state == 1) ready_.store(true);
      pending_.fetch_sub(1);
    }
  }

  // Puts a request in line for the request tasks, starting one while fewer
  // than the limit run and no idle one is left for it. The dispatcher never
  // waits for a task: their answers wait for the writer, the writer for
  // the peer's reader, and the peer's answers to our requests for this
  // reader; were it to wait as well, two ends asking each other for blocks
  // over a full link would wait on each other for ever.
  void dispatchRequest(protocol::Request req) {
    {
      std::unique_lock lk(reqMu_);
      // Only a peer with kMaxWaitingRequests blocks asked and unread makes
      // the dispatcher wait here.
      while (!reqShut_ && reqs_.size() >= kMaxWaitingRequests) reqRoom_.wait(lk);
      if (reqShut_) return;  // closed: the request goes unanswered
      reqs_.push_back(std::move(req));
      if (reqs_.size() > idle_ && workers_ < RequestTasks()) {
        ++workers_;
        tasks_.Go([this] { requestTask(); });
      }
    }
    // After the lock: the woken task takes it without waiting for it.
    reqReady_.notify_one();
  }

  void requestTask() {
    for (;;) {
      protocol::Request r;
      bool wasFull;
      {
        std::unique_lock lk(reqMu_);
        ++idle_;
        while (!reqShut_ && reqs_.empty()) reqReady_.wait(lk);
        --idle_;
        // What is still in line when the connection closes is not answered.
        if (reqShut_) return;
        wasFull = reqs_.size() >= kMaxWaitingRequests;
        r = std::move(reqs_.front());
        reqs_.pop_front();
      }
      if (wasFull) reqRoom_.notify_one();
      if (closed_.Closed()) return;
      handleRequest(std::move(r));
    }
  }

  // No more requests are taken from the line; what waits there is dropped.
  void shutRequests() {
    {
      std::lock_guard lk(reqMu_);
      reqShut_ = true;
      reqs_.clear();
    }
    reqReady_.notify_all();
    reqRoom_.notify_all();
  }

  void handleRequest(protocol::Request req) {
    protocol::Response resp;
    resp.ID = req.ID;
    if (!ValidRequest(req)) {
      resp.Code = ErrorCodeInvalidFile;
      (void)send(nullptr, std::move(resp), nullptr, true);
      return;
    }
    auto res = receiver_->Request(id_, req.Folder, req.Name, static_cast<int32_t>(req.BlockNo),
                                  static_cast<int32_t>(req.Size), req.Offset, req.Hash, req.WeakHash,
                                  req.FromTemporary);
    if (!res) {
      resp.Code = codeFromError(&res.error());
      (void)send(nullptr, std::move(resp), nullptr, true);
      return;
    }
    // Framed straight from the model's buffer, which is released only once
    // the response is on the wire (or will never be).
    sendResponse(req.ID, std::move(*res));
  }

  void handleResponse(protocol::Response resp) {
    std::shared_ptr<resultSlot> rc;
    {
      std::lock_guard lk(*awaitingMut_);
      auto it = awaiting_.find(resp.ID);
      if (it == awaiting_.end()) return;  // answered already, given up or never asked
      rc = std::move(it->second);
      awaiting_.erase(it);
    }
    rc->Put(asyncResult{std::move(resp.Data), errorFromCode(resp.Code)});
  }

  // The ping checks run on the clock's timers, each on a fixed schedule
  // from the start; a check that has to write or close hands that to a
  // task, so that no task per connection sits waiting for them.
  void armPings() {
    std::lock_guard lk(pingMu_);
    if (pingsStopped_) return;
    const base::TimePoint now = clock_.Now();
    nextPingSend_ = now + kPingSendInterval;
    nextPingCheck_ = now + kPingReceiveInterval;
    pingSend_ = clock_.AfterFunc(kPingSendInterval, [this] { pingSendTick(); });
    pingCheck_ = clock_.AfterFunc(kPingReceiveInterval, [this] { pingCheckTick(); });
  }

  // Returns once no check runs or will.
  void stopPings() {
    std::unique_ptr<base::Timer> send, check;
    {
      std::lock_guard lk(pingMu_);
      pingsStopped_ = true;
      send = std::move(pingSend_);
      check = std::move(pingCheck_);
    }
    // Each waits for its check if it is running (it takes pingMu_ to
    // re-arm, and finds its timer gone).
    if (send) send->Stop();
    if (check) check->Stop();
  }

  // Re-arms a check for its next time on the schedule; one behind by more
  // than a period drops the missed ticks.
  void rearm(std::unique_ptr<base::Timer>& t, base::TimePoint& next, base::Duration period) {
    next += period;
    const base::TimePoint now = clock_.Now();
    if (next <= now) next = now;
    std::lock_guard lk(pingMu_);
    if (t) t->Reset(next - now);
  }

  // Runs `fn` on a task of the connection; false when no task can be had.
  bool goTask(std::function<void()> fn) {
    try {
      tasks_.Go(std::move(fn));
      return true;
    } catch (const std::system_error& e) {
      ProtocolLog().Debugf("{} no task for a ping check: {}", id_.String(), e.what());
      return false;
    }
  }

  void pingSendTick() {
    base::Duration d = clock_.Now() - cw_.Last();
    if (d >= kPingSendInterval) {
      // One ping at a time: a ping that still waits for the writer is not
      // joined by another.
      if (!pingInFlight_.exchange(true)) {
        ProtocolLog().Debugf("{} ping -> after {}", id_.String(), base::FormatDuration(d));
        if (!goTask([this] {
              (void)send(nullptr, protocol::Ping(), nullptr);
              pingInFlight_.store(false);
            })) {
          pingInFlight_.store(false);
        }
      }
    } else {
      ProtocolLog().Debugf("{} ping skipped after wr {}", id_.String(), base::FormatDuration(d));
    }
    rearm(pingSend_, nextPingSend_, kPingSendInterval);
  }

  void pingCheckTick() {
    base::Duration d = clock_.Now() - cr_.Last();
    if (d > kReceiveTimeout) {
      ProtocolLog().Debugf("{} ping timeout {}", id_.String(), base::FormatDuration(d));
      if (goTask([this] { internalClose(ErrReadTimeout()); })) return;
    } else {
      ProtocolLog().Debugf("{} last read within {}", id_.String(), base::FormatDuration(d));
    }
    rearm(pingCheck_, nextPingCheck_, kPingReceiveInterval);
  }

  void internalClose(const base::Error& given) {
    if (closeOnce_.exchange(true)) return;
    base::Error reason = given;
    {
      std::lock_guard lk(reasonMu_);
      if (closeReason_) reason = *closeReason_;
    }
    ProtocolLog().Debugf("close due to {}", reason.Text());
    if (closer_) {
      if (auto st = closer_(); !st)
        ProtocolLog().Debugf("{} failed to close underlying conn: {}", id_.String(), st.error().Text());
    }
    closed_.Close();
    stopPings();
    shutLine();
    inbox_.Close();
    shutRequests();
    {
      std::lock_guard lk(*awaitingMut_);
      for (auto& [id, rc] : awaiting_) rc->Close();
      awaiting_.clear();
    }
    if (started_.load()) dispatcherLoopStopped_.Wait();
    // The model hears of the close once, after the last message the
    // dispatcher delivered. Nothing of this object is touched after it: the
    // model may drop its last reference in there.
    receiver_->Closed(id_, reason);
  }

  const ConnectionInfoPtr info_;
  const DeviceID id_;
  const std::unique_ptr<Model> receiver_;
  base::Clock& clock_;
  std::atomic<int64_t> startTime_{0};  // nanoseconds since the Unix epoch
  countingReader cr_;
  countingWriter cw_;
  const CloseFunc closer_;

  std::unique_ptr<sync::Mutex> awaitingMut_;
  std::map<int64_t, std::shared_ptr<resultSlot>> awaiting_;  // guarded by awaitingMut_
  std::unique_ptr<sync::Mutex> idxMut_;                                      // serialises Index and IndexUpdate
  std::atomic<int64_t> nextID_{0};

  // The hand-over without buffering from the reader to the dispatcher, and
  // the messages handed over and not yet done (the reader handles some
  // itself only when none are). ready_: a cluster configuration was handled.
  base::Queue<Message> inbox_{0};
  std::atomic<int> pending_{0};
  std::atomic<bool> ready_{false};
  std::atomic<std::thread::id> dispatcherThread_{};

  // The writer's line (cluster configurations and our Close at any time,
  // all else after the first cluster configuration) and the right to
  // write, held by the writer task or by a task writing its own message.
  std::mutex wmu_;
  base::CondVar wcv_;                     // the writer task's wake-up
  std::deque<pendingWrite*> wq_;          // guarded by wmu_
  bool wbusy_ = false;                    // someone is writing; guarded by wmu_
  bool wshut_ = false;                    // no more writes; guarded by wmu_
  size_t ownedBytes_ = 0;                 // data of the responses the line owns; guarded by wmu_
  FrameBatch batch_;                      // used by whoever writes
  // Blocks left out of batch_ (its offset where each belongs) and the
  // pieces of the gathered write; used by whoever writes.
  std::vector<std::pair<size_t, std::string_view>> gaps_;
  std::vector<std::string_view> pieces_;
  // The dispatcher's line of requests for the request tasks.
  std::mutex reqMu_;
  base::CondVar reqReady_;               // a request in line, or shut: for the request tasks
  base::CondVar reqRoom_;                // room in line, or shut: for the dispatcher
  std::deque<protocol::Request> reqs_;   // guarded by reqMu_
  bool reqShut_ = false;                 // guarded by reqMu_
  int workers_ = 0;                      // request tasks started; guarded by reqMu_
  size_t idle_ = 0;                      // request tasks waiting for a request; guarded by reqMu_

  base::StopSignal firstClusterConfigWritten_;
  base::StopSignal dispatcherLoopStopped_;
  base::StopSignal closed_;
  std::mutex reasonMu_;
  std::optional<base::Error> closeReason_;  // the first Close call's; guarded by reasonMu_
  std::atomic<bool> closeOnce_{false};
  std::atomic<bool> sendCloseOnce_{false};
  std::atomic<bool> started_{false};
  const Compression compression_;

  // The ping checks' timers; gone (and none armed again) once stopped.
  std::mutex pingMu_;
  std::unique_ptr<base::Timer> pingSend_;   // guarded by pingMu_
  std::unique_ptr<base::Timer> pingCheck_;  // guarded by pingMu_
  bool pingsStopped_ = false;               // guarded by pingMu_
  // Each check's next time on its schedule; set before its timer is armed,
  // then touched by its own check only.
  base::TimePoint nextPingSend_, nextPingCheck_;
  std::atomic<bool> pingInFlight_{false};

  base::TaskGroup tasks_;
};

}  // namespace

const base::Error& ErrConnectionClosed() {
  static const base::Error* e = new base::Error("connection closed");
  return *e;
}
const base::Error& ErrReadTimeout() {
  static const base::Error* e = new base::Error("read timeout");
  return *e;
}
const base::Error& ErrCodeGeneric() {
  static const base::Error* e = new base::Error("generic error");
  return *e;
}
const base::Error& ErrCodeNoSuchFile() {
  static const base::Error* e = new base::Error("no such file");
  return *e;
}
const base::Error& ErrCodeInvalidFile() {
  static const base::Error* e = new base::Error("file is invalid");
  return *e;
}

ErrorCode codeFromError(const base::Error* err) {
  if (err == nullptr) return ErrorCodeNoError;
  if (*err == ErrCodeNoSuchFile()) return ErrorCodeNoSuchFile;
  if (*err == ErrCodeInvalidFile()) return ErrorCodeInvalidFile;
  return ErrorCodeGeneric;
}

std::optional<base::Error> errorFromCode(ErrorCode code) {
  switch (code) {
    case ErrorCodeNoError: return std::nullopt;
    case ErrorCodeNoSuchFile: return ErrCodeNoSuchFile();
    case ErrorCodeInvalidFile: return ErrCodeInvalidFile();
    default: return ErrCodeGeneric();
  }
}

base::Error ProtocolError(base::Error cause) {
  std::string text = cause.Text();
  return base::Error::WithDetail(std::move(text), ProtocolViolation{}, std::move(cause));
}

bool IsProtocolError(const base::Error& err) { return err.Detail<ProtocolViolation>() != nullptr; }

void SetRequestTasks(int n) { request_tasks.store(std::max(n, 1)); }
int RequestTasks() { return request_tasks.load(); }

std::pair<int64_t, int64_t> TotalBytesInOut() { return {processBytesIn.load(), processBytesOut.load()}; }

logger::Logger& ProtocolLog() {
  static std::shared_ptr<logger::Logger> l = logger::Default().NewFacility("protocol", "The BEP protocol");
  return *l;
}

ConnectionPtr NewConnection(const DeviceID& id, std::shared_ptr<base::Reader> reader,
                            std::shared_ptr<base::Writer> writer, CloseFunc closer, Model& model,
                            ConnectionInfoPtr info, Compression compression,
                            const std::map<std::string, std::string>& passwords, ConnectionOptions opts) {
  auto keys = std::make_shared<folderKeyRegistry>(keysFromPasswords(passwords));
  // Incoming: decryption first, then the native names. Outgoing: names in
  // form C first, then encryption.
  auto receiver = newEncryptedModel(newNativeModel(model), keys);
  auto raw = std::make_unique<rawConnection>(id, std::move(reader), std::move(writer), std::move(closer),
                                             std::move(receiver), std::move(info), compression,
                                             opts.clock ? *opts.clock : base::RealClock());
  return newWireFormatConnection(newEncryptedConnection(std::move(raw), std::move(keys)));
}

ConnectionPtr NewConnection(const DeviceID& id, base::ConnPtr conn, Model& model, ConnectionInfoPtr info,
                            Compression compression, const std::map<std::string, std::string>& passwords,
                            ConnectionOptions opts) {
  return NewConnection(
      id, conn, conn, [conn] { return conn->Close(); }, model, std::move(info), compression, passwords, opts);
}

}  // namespace talvorine::protocol
