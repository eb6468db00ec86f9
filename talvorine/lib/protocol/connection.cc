#include "talvorine/lib/protocol/connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <initializer_list>
#include <mutex>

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
  std::condition_variable cv;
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
  countingWriter(std::shared_ptr<base::Writer> w, base::Clock& clock) : w_(std::move(w)), clock_(clock) {}
  base::Result<size_t> Write(std::string_view data) override {
    auto n = w_->Write(data);
    int64_t put = n ? static_cast<int64_t>(*n) : 0;
    last_.store(clock_.Now().time_since_epoch().count());
    tot_.fetch_add(put);
    processBytesOut.fetch_add(put);
    return n;
  }
  int64_t Tot() const { return tot_.load(); }
  base::TimePoint Last() const { return base::TimePoint(base::Duration(last_.load())); }

 private:
  const std::shared_ptr<base::Writer> w_;
  base::Clock& clock_;
  std::atomic<int64_t> tot_{0};
  std::atomic<int64_t> last_{0};
};

// Reads ahead up to 64 KiB from the counting reader, so that the four
// reads of each frame (header length, header, message length, message)
// seldom reach the transport one by one. Only the reader task uses it.
class readAhead final : public base::Reader {
 public:
  explicit readAhead(base::Reader& r) : r_(r), buf_(64 << 10) {}
  base::Result<size_t> Read(std::span<char> out) override {
    if (out.empty()) return size_t{0};
    if (pos_ == end_) {
      // Large reads go straight through; small ones fill the buffer.
      if (out.size() >= buf_.size()) return r_.Read(out);
      auto n = r_.Read(std::span<char>(buf_.data(), buf_.size()));
      if (!n) return n;
      pos_ = 0;
      end_ = *n;
      if (end_ == 0) return size_t{0};
    }
    size_t n = std::min(out.size(), end_ - pos_);
    std::copy_n(buf_.data() + pos_, n, out.data());
    pos_ += n;
    return n;
  }

 private:
  base::Reader& r_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
};

// A message for the writer and the signal raised once it is written (or
// will never be).
struct asyncMessage {
  Message msg;
  std::shared_ptr<base::StopSignal> done;
};

struct asyncResult {
  std::string val;
  std::optional<base::Error> err;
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
      base::Error err = dispatcherLoop();
      dispatcherLoopStopped_.Close();
      Close(err);
    });
    tasks_.Go([this] { writerLoop(); });
    tasks_.Go([this] { pingSender(); });
    tasks_.Go([this] { pingReceiver(); });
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
    auto rc = std::make_shared<base::Queue<asyncResult>>(1);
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
    if (auto st = send(ctx, std::move(m), nullptr); !st) {
      dropAwaiting(id);
      return base::Fail(st.error());
    }
    auto res = rc->Receive(Ctx(ctx));
    if (res) {
      if (res->err) return base::Fail(*res->err);
      return std::move(res->val);
    }
    if (res.error().Is(base::ErrClosed())) return base::Fail(ErrConnectionClosed());
    // Given up: a late response finds no entry and is dropped.
    dropAwaiting(id);
    return base::Fail(res.error());
  }

  void ClusterConfig(protocol::ClusterConfig config) override {
    // Not held back by the first-configuration gate: it opens it.
    (void)outbox_.Send(asyncMessage{std::move(config), nullptr});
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
      if (outbox_.Send(asyncMessage{std::move(m), done}, *tctx)) WaitFirst({done.get(), &closed_, &tctx->Done()});
      cancel();
    }
    // On a task of its own: internalClose waits for the dispatcher, which
    // may be the caller.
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
  // message is written or will not be.
  base::Status send(const base::ContextPtr& ctxp, Message msg, std::shared_ptr<base::StopSignal> done) {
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
    auto st = outbox_.Send(asyncMessage{std::move(msg), done}, ctx);
    if (st) return st;
    if (done) done->Close();
    if (st.error().Is(base::ErrClosed())) return base::Fail(ErrConnectionClosed());
    return st;
  }

  void dropAwaiting(int64_t id) {
    std::lock_guard lk(*awaitingMut_);
    awaiting_.erase(id);
  }

  void writerLoop() {
    for (;;) {
      std::optional<asyncMessage> m = outbox_.Receive();
      if (!m) return;
      if (closed_.Closed()) {
        if (m->done) m->done->Close();
        return;
      }
      auto st = WriteMessage(cw_, m->msg, compression_);
      if (m->done) m->done->Close();
      // Nothing follows our Close; a failure to write it is not reported.
      if (std::holds_alternative<protocol::Close>(m->msg)) return;
      if (!st) {
        internalClose(st.error());
        return;
      }
      if (std::holds_alternative<protocol::ClusterConfig>(m->msg)) firstClusterConfigWritten_.Close();
    }
  }

  void readerLoop() {
    std::array<char, 4> scratch;
    readAhead in(cr_);
    for (;;) {
      auto m = ReadMessage(in, scratch);
      if (!m) {
        if (m.error().Is(ErrUnknownMessageType())) continue;
        internalClose(m.error());
        return;
      }
      // Nothing follows a peer's Close: the dispatcher ends on it with
      // "closed by remote", and the peer hanging up after it is not read
      // as a read error that would overtake that reason.
      bool last = std::holds_alternative<protocol::Close>(*m);
      // The next frame is read only once the dispatcher took this one.
      if (!inbox_.Send(std::move(*m)) || last) return;
    }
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
      std::lock_guard lk(workersMu_);
      ++waiting_;
      if (waiting_ > idle_ && workers_ < RequestTasks()) {
        ++workers_;
        tasks_.Go([this] { requestTask(); });
      }
    }
    (void)requestBox_.Send(std::move(req));  // false once closed: the request goes unanswered
  }

  void requestTask() {
    for (;;) {
      {
        std::lock_guard lk(workersMu_);
        ++idle_;
      }
      std::optional<protocol::Request> r = requestBox_.Receive();
      {
        std::lock_guard lk(workersMu_);
        --idle_;
        if (r) --waiting_;
      }
      // What is still in line when the connection closes is not answered.
      if (!r || closed_.Closed()) return;
      handleRequest(std::move(*r));
    }
  }

  void handleRequest(protocol::Request req) {
    protocol::Response resp;
    resp.ID = req.ID;
    if (!ValidRequest(req)) {
      resp.Code = ErrorCodeInvalidFile;
      (void)send(nullptr, std::move(resp), nullptr);
      return;
    }
    auto res = receiver_->Request(id_, req.Folder, req.Name, static_cast<int32_t>(req.BlockNo),
                                  static_cast<int32_t>(req.Size), req.Offset, req.Hash, req.WeakHash,
                                  req.FromTemporary);
    if (!res) {
      resp.Code = codeFromError(&res.error());
      (void)send(nullptr, std::move(resp), nullptr);
      return;
    }
    resp.Data = std::string((*res)->Data());
    resp.Code = ErrorCodeNoError;
    auto done = std::make_shared<base::StopSignal>();
    (void)send(nullptr, std::move(resp), done);
    // The model's buffer is released only once the response is on the
    // wire (or will never be).
    done->Wait();
    (*res)->Close();
  }

  void handleResponse(protocol::Response resp) {
    std::shared_ptr<base::Queue<asyncResult>> rc;
    {
      std::lock_guard lk(*awaitingMut_);
      auto it = awaiting_.find(resp.ID);
      if (it == awaiting_.end()) return;  // answered already, given up or never asked
      rc = std::move(it->second);
      awaiting_.erase(it);
    }
    (void)rc->TrySend(asyncResult{std::move(resp.Data), errorFromCode(resp.Code)});
    rc->Close();
  }

  // Runs `tick` on a fixed schedule of `period` from now until closed.
  template <typename F>
  void Every(base::Duration period, F tick) {
    base::TimePoint next = clock_.Now() + period;
    for (;;) {
      base::Duration d = next - clock_.Now();
      if (d > base::Duration::zero() ? closed_.WaitFor(d, clock_) : closed_.Closed()) return;
      tick();
      next += period;
      // Behind by more than a period: the missed ticks are dropped.
      if (next <= clock_.Now()) next = clock_.Now();
    }
  }

  void pingSender() {
    Every(kPingSendInterval, [&] {
      base::Duration d = clock_.Now() - cw_.Last();
      if (d >= kPingSendInterval) {
        ProtocolLog().Debugf("{} ping -> after {}", id_.String(), base::FormatDuration(d));
        (void)send(nullptr, protocol::Ping(), nullptr);
      } else {
        ProtocolLog().Debugf("{} ping skipped after wr {}", id_.String(), base::FormatDuration(d));
      }
    });
  }

  void pingReceiver() {
    Every(kPingReceiveInterval, [&] {
      base::Duration d = clock_.Now() - cr_.Last();
      if (d > kReceiveTimeout) {
        ProtocolLog().Debugf("{} ping timeout {}", id_.String(), base::FormatDuration(d));
        internalClose(ErrReadTimeout());
      }
      ProtocolLog().Debugf("{} last read within {}", id_.String(), base::FormatDuration(d));
    });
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
    outbox_.Close();
    inbox_.Close();
    requestBox_.Close();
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
  std::map<int64_t, std::shared_ptr<base::Queue<asyncResult>>> awaiting_;  // guarded by awaitingMut_
  std::unique_ptr<sync::Mutex> idxMut_;                                      // serialises Index and IndexUpdate
  std::atomic<int64_t> nextID_{0};

  // Hand-overs without buffering: reader to dispatcher; every sender to the
  // writer (cluster configurations and our Close at any time, all else
  // after the first cluster configuration). The dispatcher's line of
  // requests for the request tasks.
  base::Queue<Message> inbox_{0};
  base::Queue<asyncMessage> outbox_{0};
  base::Queue<protocol::Request> requestBox_{kMaxWaitingRequests};
  std::mutex workersMu_;
  int workers_ = 0;      // request tasks started; guarded by workersMu_
  size_t idle_ = 0;      // request tasks waiting for a request; guarded by workersMu_
  size_t waiting_ = 0;   // requests in line, not yet taken; guarded by workersMu_

  base::StopSignal firstClusterConfigWritten_;
  base::StopSignal dispatcherLoopStopped_;
  base::StopSignal closed_;
  std::mutex reasonMu_;
  std::optional<base::Error> closeReason_;  // the first Close call's; guarded by reasonMu_
  std::atomic<bool> closeOnce_{false};
  std::atomic<bool> sendCloseOnce_{false};
  std::atomic<bool> started_{false};
  const Compression compression_;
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
