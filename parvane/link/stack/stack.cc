/*
 * Ends captured TCP flows in an lwIP engine and hands them, with captured UDP datagrams, to a
 * Handler. Deliver checks each packet: UDP and ICMP bypass the engine, while a TCP segment is
 * rewritten to an internal address naming its slot and fed in under core_mu_. Engine output is
 * mapped back through that address and written to the device. Reader and writer tasks share a
 * ConnState with the engine callbacks. core_mu_ is taken before ConnState::mu or ep_mu_, so
 * connections let go of mu before calling into Core.
 */
#include "parvane/link/stack/stack.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <lwip/init.h>
#include <lwip/ip4.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/timeouts.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "lib/base/queue.h"
#include "lib/base/stop.h"
#include "lib/base/task.h"

namespace parvane::link::stack {

namespace base = quillora::base;
using namespace std::chrono_literals;

namespace {

// The engine's side of the translation: its interface address and listen
// port, and the internal sources (one address per flow slot) in a block no
// packet from the device ever reaches the engine with.
constexpr uint8_t kEngineAddr[4] = {198, 18, 0, 1};
constexpr uint32_t kInternalBase = (198u << 24) | (19u << 16);  // 198.19.0.0/16
constexpr uint16_t kListenPort = 1;
constexpr uint16_t kInternalPort = 1;
// Slot numbers plus one must fit the low 16 bits without reaching 0xFFFF, so slots run from 0 to
// 65533.
constexpr size_t kMaxSlots = 65534;
// Bytes a connection queues before the engine takes them.
constexpr size_t kSendQueue = 64 * 1024;
// Bytes a connection holds for its reader before the engine's window (64
// KiB) starts to close: the window reopens as the engine hands data over,
// not only as the reader takes it.
constexpr size_t kRecvBuffer = 128 * 1024;
constexpr auto kSweepEvery = 500ms;

std::atomic<bool> g_stack_running{false};
// lwip_init runs once per process. A later stack reuses the initialized engine after the earlier
// one has removed its interface and connections.
std::once_flag g_lwip_init;

std::string InternalAddr(uint32_t slot) {
  uint32_t a = kInternalBase + slot + 1;
  char b[4] = {static_cast<char>(a >> 24), static_cast<char>(a >> 16), static_cast<char>(a >> 8),
               static_cast<char>(a)};
  return std::string(b, 4);
}

// Reverses InternalAddr and yields nothing for an address outside the block or at either end of
// it. The result can still exceed the size of slots_, so callers check it before they index.
std::optional<uint32_t> SlotOf(uint32_t addr_host_order) {
  if ((addr_host_order & 0xFFFF0000u) != kInternalBase) return std::nullopt;
  uint32_t low = addr_host_order & 0xFFFF;
  if (low == 0 || low > kMaxSlots) return std::nullopt;
  return low - 1;
}

// An IPv4 address fills the first 4 bytes of its array and leaves the rest zero, which is what
// lets equality compare all 16 bytes for both families.
struct FlowKey {
  uint8_t family = 0;
  uint8_t src[16] = {}, dst[16] = {};
  uint16_t sport = 0, dport = 0;
  bool operator==(const FlowKey& o) const {
    return family == o.family && sport == o.sport && dport == o.dport && std::memcmp(src, o.src, 16) == 0 &&
           std::memcmp(dst, o.dst, 16) == 0;
  }
};

// Mixes byte by byte, XOR then multiply. The fields go in one at a time because the struct has a
// padding byte before the ports, whose content could make equal keys hash differently.
struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](const void* p, size_t n) {
      auto* b = static_cast<const uint8_t*>(p);
      for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    };
    mix(&k.family, 1);
    mix(k.src, 16);
    mix(k.dst, 16);
    mix(&k.sport, 2);
    mix(&k.dport, 2);
    return h;
  }
};

// The error objects are allocated once and never freed, so references to them stay valid even
// while the process shuts down.
const base::Error& ErrConnReset() {
  static const base::Error* e = new base::Error("connection reset by peer");
  return *e;
}
const base::Error& ErrConnAborted() {
  static const base::Error* e = new base::Error("connection aborted");
  return *e;
}
const base::Error& ErrStackClosed() {
  static const base::Error* e = new base::Error("stack closed", base::ErrClosed());
  return *e;
}

}  // namespace

struct Entry;

// What a connection shares with the engine side.
struct ConnState {
  // mu covers the buffers and flags that reader, writer and engine share. It must not be held when
  // taking the core lock, because the callbacks take mu while they already hold that one.
  std::mutex mu;
  std::condition_variable rcv_cv, snd_cv;
  std::string rbuf;  // received, not read yet: rbuf[rpos:]; guarded by mu
  size_t rpos = 0;
  bool eof = false;                // peer sent FIN; guarded by mu
  std::optional<base::Error> err;  // reset, aborted, stack closed; guarded by mu
  bool closed = false;             // Close called; guarded by mu
  bool wr_shut = false;            // CloseWrite called; guarded by mu
  std::string sbuf;                // written, not taken by the engine: sbuf[spos:]; guarded by mu
  size_t spos = 0;
  base::TimePoint rdl{}, wdl{};  // guarded by mu
  // Together with recved_pending this splits the bytes the engine has not been told about: unacked
  // must wait for the reader, while recved_pending may be reported at the next Recved.
  size_t unacked = 0;            // received, the engine's window still closed by it; guarded by mu
  size_t recved_pending = 0;     // to reopen in the engine's window; guarded by mu
  bool recved_posted = false;    // guarded by mu
  bool flush_posted = false;     // guarded by mu
  // Under the core lock only.
  Entry* entry = nullptr;
  bool close_requested = false;
  bool shut_requested = false;
  bool shut_done = false;
};

// An entry starts in kHandshake, goes to kOpen in OnAccept and to kReleased in Release. FreeEntry
// relies on the state to know which counter to lower.
enum class FlowState { kHandshake, kOpen, kReleased };

class Core;

struct Entry {
  Core* core = nullptr;
  uint32_t slot = 0;
  FlowKey key;
  // Goes false when a new SYN takes over the tuple, so that freeing this entry leaves its
  // successor in flows_.
  bool in_map = true;
  FlowState state = FlowState::kHandshake;
  std::string ext_src, ext_dst;  // raw addresses of the captured flow
  uint16_t ext_sport = 0, ext_dport = 0;
  tcp_pcb* pcb = nullptr;  // while open; the engine owns it
  std::shared_ptr<ConnState> conn;
  // Tells this release from an earlier one of the same slot, since slots are reused while old
  // records may still sit in released_.
  uint64_t released_seq = 0;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(const Stack::Config& cfg, device::LinkEndpoint* ep, Handler* handler)
      : cfg_(cfg), ep_(ep), handler_(handler), accepted_(cfg.limits.max_flows + 16) {
    slots_.resize(std::min(kMaxSlots, cfg.limits.max_flows + cfg.limits.max_closing));
    // Filled from the highest down, so the first flow takes slot 0 from the back. A freed slot
    // goes to the back as well and is the next one used.
    for (size_t i = slots_.size(); i > 0; --i) free_slots_.push_back(static_cast<uint32_t>(i - 1));
    clock_ = cfg.clock ? cfg.clock : &base::RealClock();
    tokens_ = cfg.icmp_burst;
    last_refill_ = clock_->Now();
  }

  base::Status Start();
  void Stop();
  // Runs fn with the engine, under the core lock; false once the engine is
  // down.
  template <typename F>
  bool Locked(F&& fn) {
    // The mutex is recursive, so fn may end up here again on the same task. Depth counts the
    // nesting, and the outermost call does the writing, which gives FlushOutput the longest runs
    // to join.
    std::lock_guard lk(core_mu_);
    if (!engine_up_) return false;
    ++depth_;
    fn();
    // Entries that failed during fn are freed here rather than in OnErr, because engine code and
    // callbacks further up the stack may still use them.
    ReapDead();
    if (--depth_ == 0) FlushOutput();
    return true;
  }
  bool Sync();
  void Deliver(std::string pkt, bool checksum_validated);
  Stats GetStats() const;
  uint8_t ttl() const { return cfg_.ttl; }

  // Writes to the device unless the stack has closed.
  base::Status WriteDevice(std::string_view pkt) {
    // Writers share the lock. Stop takes it exclusively to clear ep_, so it waits for writes in
    // progress, and later ones find nullptr.
    std::shared_lock lk(ep_mu_);
    if (ep_ == nullptr) return base::Fail(ErrStackClosed());
    return ep_->WritePacket(pkt);
  }
  bool Closed() const {
    std::shared_lock lk(ep_mu_);
    return ep_ == nullptr;
  }

  // Connection requests, under the core lock.
  void Recved(const std::shared_ptr<ConnState>& st);
  void Flush(const std::shared_ptr<ConnState>& st);
  void CloseConn(const std::shared_ptr<ConnState>& st);
  void ShutdownConn(const std::shared_ptr<ConnState>& st);

  std::atomic<uint64_t> udp_received{0}, udp_malformed{0}, udp_checksum{0}, udp_sent{0}, udp_send_errors{0};

 private:
  class TcpConnImpl;
  static err_t NetifInit(netif* n);
  static err_t Output4(netif* n, pbuf* p, const ip4_addr_t* dst);
  static err_t Output6(netif*, pbuf*, const ip6_addr_t*) { return ERR_OK; }
  static err_t OnAccept(void* arg, tcp_pcb* pcb, err_t err);
  static err_t OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err);
  static err_t OnSent(void* arg, tcp_pcb* pcb, u16_t len);
  static void OnErr(void* arg, err_t err);

  void TimerLoop();
  base::Status SetupEngine();
  void TeardownEngine();
  void HandleTCP(const std::string& pkt, const IPPacket& p);
  void Output(std::string_view v4);
  void FlushOutput();
  void SendReset(std::string_view pkt, const IPPacket& p);
  bool IcmpAllowed();
  void HandleICMP(std::string_view pkt, const IPPacket& p);
  void HandleUDP(std::string pkt, const IPPacket& p, bool checksum_validated);
  void FlushEntry(Entry* e);
  void Release(Entry* e);
  void FreeEntry(Entry* e);
  void Sweep();
  void ReapDead();
  void HandOver();
  // Largest segment payload for the flow's own IP version: an MTU of 1500 gives 1460 for IPv4 (20
  // + 20 header bytes) and 1440 for IPv6 (40 + 20). The result is never under 536, nor above
  // 65495, which is 65535 less the 40 bytes of the internal headers.
  uint16_t MssMax(const Entry& e) const {
    uint32_t mtu = ep_mtu_;
    uint32_t hdr = e.ext_src.size() == 16 ? 60 : 40;
    return static_cast<uint16_t>(mtu > hdr + 536 ? std::min<uint32_t>(mtu - hdr, 65495) : 536);
  }

  Stack::Config cfg_;
  mutable std::shared_mutex ep_mu_;
  device::LinkEndpoint* ep_;  // guarded by ep_mu_; nullptr once closed
  uint32_t ep_mtu_ = 1500;
  Handler* handler_;
  // Every call into the engine is made under this lock (the engine's
  // state is global); the packet's own task runs the engine, so that no
  // task switch sits in a flow's round trip.
  std::recursive_mutex core_mu_;
  base::StopSignal stop_;
  base::Queue<std::shared_ptr<TcpConnImpl>> accepted_;  // accepted, not handed over yet
  base::TaskGroup tasks_;
  std::atomic<bool> stopping_{false};

  // Under the core lock only.
  int depth_ = 0;                // nesting of Locked
  bool segments_ = false;        // the device cuts joined segments itself
  std::vector<std::string> out_;  // segments of this engine call, not written yet
  netif netif_{};
  tcp_pcb* listener_ = nullptr;
  std::unordered_map<FlowKey, Entry*, FlowKeyHash> flows_;
  std::vector<std::unique_ptr<Entry>> slots_;
  std::vector<uint32_t> free_slots_;
  std::vector<uint32_t> dead_;
  std::deque<std::pair<uint64_t, uint32_t>> released_;  // (seq, slot), oldest first
  uint64_t release_seq_ = 0;
  base::TimePoint last_sweep_{};
  bool engine_up_ = false;

  // Counters readable from any task.
  std::atomic<size_t> n_handshakes_{0}, n_open_{0}, n_closing_{0}, n_pcbs_{0};
  std::atomic<uint64_t> resets_{0}, refused_{0}, icmp_replies_{0}, icmp_limited_{0};
  std::array<std::atomic<uint64_t>, static_cast<size_t>(Drop::kCount)> drops_{};

  // ICMP limiter.
  std::mutex icmp_mu_;
  base::Clock* clock_;
  double tokens_;              // guarded by icmp_mu_
  base::TimePoint last_refill_;  // guarded by icmp_mu_

  friend class Stack;
};

// A captured TCP flow over an engine connection.
class Core::TcpConnImpl final : public TCPConn {
 public:
  TcpConnImpl(std::shared_ptr<ConnState> st, std::weak_ptr<Core> core, TransportEndpointID id)
      : st_(std::move(st)), core_(std::move(core)), id_(std::move(id)) {}
  // Dropping the last reference closes the flow. A second Close returns early, so an explicit one
  // beforehand does no harm.
  ~TcpConnImpl() override { Close(); }

  // Bytes already received are handed out before an error or the end of stream is reported. With
  // nothing buffered it waits, and every wake-up checks the state and the deadline again.
  base::Result<size_t> Read(std::span<char> buf) override {
    std::unique_lock lk(st_->mu);
    bool post = false;
    base::Result<size_t> out = size_t{0};
    while (true) {
      if (st_->closed) return base::Fail(base::ErrClosed());
      size_t avail = st_->rbuf.size() - st_->rpos;
      if (avail > 0) {
        if (buf.empty()) return size_t{0};
        size_t n = std::min(avail, buf.size());
        std::memcpy(buf.data(), st_->rbuf.data() + st_->rpos, n);
        st_->rpos += n;
        if (st_->rpos == st_->rbuf.size()) {
          st_->rbuf.clear();
          st_->rpos = 0;
        }
        size_t unread = st_->rbuf.size() - st_->rpos;
        // Only the excess over kRecvBuffer (131072) stays charged to the window. If 132532 bytes
        // are unread with 1460 unacked and the reader takes 1000, then keep is 460, 1000 bytes
        // move to recved_pending and unacked falls to 460.
        size_t keep = unread > kRecvBuffer ? unread - kRecvBuffer : 0;
        if (st_->unacked > keep) {
          st_->recved_pending += st_->unacked - keep;
          st_->unacked = keep;
        }
        // One request is enough until Recved runs, since it collects whatever has gathered by
        // then.
        if (st_->recved_pending > 0 && !st_->recved_posted) {
          st_->recved_posted = true;
          post = true;
        }
        out = n;
        break;
      }
      if (st_->err) return base::Fail(*st_->err);
      if (st_->eof) return size_t{0};
      if (base::HasDeadline(st_->rdl)) {
        if (base::RealClock().Now() >= st_->rdl) return base::Fail(base::ErrTimeout());
        st_->rcv_cv.wait_until(lk, st_->rdl);
      } else {
        st_->rcv_cv.wait(lk);
      }
    }
    // mu has to be let go first: RunOp takes the core lock, and a callback holding that may be
    // waiting for mu.
    lk.unlock();
    if (post) RunOp(&Core::Recved);
    return out;
  }

  base::Result<size_t> Write(std::string_view data) override {
    size_t done = 0;
    // Data larger than the free room goes in pieces, each waiting for space. The body runs once
    // even for empty data, so a closed or failed connection is still reported.
    do {
      std::unique_lock lk(st_->mu);
      while (true) {
        if (st_->closed) return base::Fail(base::ErrClosed());
        if (st_->err) return base::Fail(*st_->err);
        if (st_->wr_shut) return base::Fail(base::ErrClosedPipe());
        if (base::HasDeadline(st_->wdl) && base::RealClock().Now() >= st_->wdl) return base::Fail(base::ErrTimeout());
        if (st_->sbuf.size() - st_->spos < kSendQueue) break;
        if (base::HasDeadline(st_->wdl)) {
          st_->snd_cv.wait_until(lk, st_->wdl);
        } else {
          st_->snd_cv.wait(lk);
        }
      }
      if (st_->spos > 0 && st_->spos == st_->sbuf.size()) {
        st_->sbuf.clear();
        st_->spos = 0;
      }
      size_t room = kSendQueue - (st_->sbuf.size() - st_->spos);
      size_t n = std::min(room, data.size() - done);
      st_->sbuf.append(data.substr(done, n));
      done += n;
      // If a flush is already posted, it will pick up these bytes too. FlushEntry clears the flag
      // under mu before it reads the queue, so bytes appended later post a new one.
      bool post = !st_->flush_posted;
      st_->flush_posted = true;
      lk.unlock();
      if (post && !RunOp(&Core::Flush)) return base::Fail(ErrStackClosed());
    } while (done < data.size());
    return data.size();
  }

  base::Status Close() override {
    {
      std::lock_guard lk(st_->mu);
      if (st_->closed) return base::Ok();
      st_->closed = true;
    }
    st_->rcv_cv.notify_all();
    st_->snd_cv.notify_all();
    // Close does not wait for queued data. FlushEntry keeps passing it on, if need be over later
    // acknowledgements, and releases the flow when the queue is empty.
    RunOp(&Core::CloseConn);
    return base::Ok();
  }

  base::Status CloseWrite() override {
    {
      std::lock_guard lk(st_->mu);
      if (st_->closed) return base::Fail(base::ErrClosed());
      if (st_->wr_shut) return base::Ok();
      st_->wr_shut = true;
    }
    st_->snd_cv.notify_all();
    RunOp(&Core::ShutdownConn);
    return base::Ok();
  }

  base::Addr LocalAddr() const override { return {"tcp", AddrString(id_.LocalAddress, id_.LocalPort)}; }
  base::Addr RemoteAddr() const override { return {"tcp", AddrString(id_.RemoteAddress, id_.RemotePort)}; }
  base::Status SetReadDeadline(base::TimePoint t) override {
    {
      std::lock_guard lk(st_->mu);
      st_->rdl = t;
    }
    // A blocked Read has to wake to see the new deadline, as it may be waiting on the old one or
    // without any.
    st_->rcv_cv.notify_all();
    return base::Ok();
  }
  base::Status SetWriteDeadline(base::TimePoint t) override {
    {
      std::lock_guard lk(st_->mu);
      st_->wdl = t;
    }
    st_->snd_cv.notify_all();
    return base::Ok();
  }
  TransportEndpointID ID() const override { return id_; }

 private:
  // The connection holds Core weakly, so it does not prolong the stack's life. False means that
  // Core is gone or its engine is down.
  bool RunOp(void (Core::*op)(const std::shared_ptr<ConnState>&)) {
    auto core = core_.lock();
    if (!core) return false;
    Core* c = core.get();
    return core->Locked([&] { (c->*op)(st_); });
  }

  std::shared_ptr<ConnState> st_;
  std::weak_ptr<Core> core_;
  const TransportEndpointID id_;
};

// A captured UDP datagram; it keeps the packet it came in.
class UdpPacketImpl final : public UDPPacket {
 public:
  UdpPacketImpl(std::weak_ptr<Core> core, std::string pkt, size_t off, size_t len, TransportEndpointID id)
      : core_(std::move(core)), pkt_(std::move(pkt)), off_(off), len_(len), id_(std::move(id)) {}
  // The view points into pkt_ and is valid as long as this object lives. An offset is kept instead
  // of a view because moving a short string moves its bytes.
  std::string_view Data() const override { return std::string_view(pkt_).substr(off_, len_); }
  void Drop() override {}
  TransportEndpointID ID() const override { return id_; }
  base::Addr LocalAddr() const override { return {"udp", AddrString(id_.LocalAddress, id_.LocalPort)}; }
  base::Addr RemoteAddr() const override { return {"udp", AddrString(id_.RemoteAddress, id_.RemotePort)}; }

  // Answers from the datagram's original destination unless `from` names another UDP address. If
  // `from` does not parse, it is ignored.
  base::Result<size_t> WriteBack(std::string_view data, const std::optional<base::Addr>& from) override {
    if (data.size() > 65535) return base::Fail("message too long");
    std::string src = id_.LocalAddress;
    uint16_t sport = id_.LocalPort;
    if (from && from->network.starts_with("udp")) {
      if (auto hp = base::SplitHostPort(from->address)) {
        auto ip = ParseIP(hp->first);
        int port = std::atoi(hp->second.c_str());
        if (ip && port >= 0 && port <= 65535) {
          if (ip->size() == 16 && ip->compare(0, 12, std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12)) == 0) {
            ip = ip->substr(12);
          }
          src = *ip;
          sport = static_cast<uint16_t>(port);
        }
      }
    }
    auto core = core_.lock();
    // Both ends of a packet must be of one family, so an IPv6 source for an IPv4 peer ends as "no
    // route to host".
    if (!core || core->Closed() || src.size() != id_.RemoteAddress.size()) {
      std::string why = !core || core->Closed() ? "stack closed" : "no route to host";
      return base::Fail(fmt::format("{} find route: {}", id_.String(), why));
    }
    // An IPv4 answer asks for no checksum; IPv6 always computes one.
    auto pkt = BuildUDP(src, sport, id_.RemoteAddress, id_.RemotePort, data, core->ttl(), false);
    if (!pkt) {
      core->udp_send_errors++;
      return base::Fail("message too long");
    }
    if (auto s = core->WriteDevice(*pkt); !s) {
      core->udp_send_errors++;
      return base::Fail(s.error());
    }
    core->udp_sent++;
    return data.size();
  }

 private:
  std::weak_ptr<Core> core_;
  std::string pkt_;
  size_t off_, len_;
  TransportEndpointID id_;
};

// ---- set-up, timers, stop ----

base::Status Core::Start() {
  {
    std::shared_lock lk(ep_mu_);
    ep_mtu_ = ep_->MTU();
    segments_ = ep_->CanWriteSegments();
  }
  {
    std::lock_guard lk(core_mu_);
    if (auto st = SetupEngine(); !st) {
      TeardownEngine();
      return st;
    }
  }
  tasks_.Go([this] { TimerLoop(); });
  return base::Ok();
}

base::Status Core::SetupEngine() {
  std::call_once(g_lwip_init, [] { lwip_init(); });
  ip4_addr_t addr, mask, gw;
  IP4_ADDR(&addr, kEngineAddr[0], kEngineAddr[1], kEngineAddr[2], kEngineAddr[3]);
  IP4_ADDR(&mask, 255, 255, 255, 0);
  IP4_ADDR(&gw, 0, 0, 0, 0);
  if (netif_add(&netif_, &addr, &mask, &gw, this, &Core::NetifInit, ip4_input) == nullptr) {
    return base::Fail("create NIC: the engine refused the interface");
  }
  // The internal sources lie outside the interface's own /24. The engine finds a way back to them
  // because this is the default interface.
  netif_set_default(&netif_);
  netif_set_link_up(&netif_);
  netif_set_up(&netif_);
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  if (pcb == nullptr) return base::Fail("set TCP handler: out of memory");
  ip_addr_t any_addr;
  ip_addr_copy_from_ip4(any_addr, addr);
  if (tcp_bind(pcb, &any_addr, kListenPort) != ERR_OK) {
    tcp_abort(pcb);
    return base::Fail("set TCP handler: bind failed");
  }
  listener_ = tcp_listen(pcb);
  // On success tcp_listen has replaced pcb with a smaller listening one. On failure the old pcb is
  // still ours and has to be freed.
  if (listener_ == nullptr) {
    tcp_abort(pcb);
    return base::Fail("set TCP handler: listen failed");
  }
  tcp_arg(listener_, this);
  tcp_accept(listener_, &Core::OnAccept);
  engine_up_ = true;
  return base::Ok();
}

void Core::TeardownEngine() {
  if (!engine_up_) return;
  // Entries are cut loose before the engine's connections are aborted. Blocked readers and writers
  // wake with "stack closed", or with an earlier error if there was one.
  for (auto& e : slots_) {
    if (!e) continue;
    if (e->conn) {
      {
        std::lock_guard lk(e->conn->mu);
        if (!e->conn->err) e->conn->err = ErrStackClosed();
      }
      e->conn->rcv_cv.notify_all();
      e->conn->snd_cv.notify_all();
      e->conn->entry = nullptr;
      e->conn.reset();
    }
    e->pcb = nullptr;
  }
  // Every connection of the engine goes, with a reset to its peer.
  while (tcp_active_pcbs != nullptr) {
    // Each abort unlinks the head, so the loop reads the list afresh. With the callbacks cleared,
    // OnErr does not run. The slots must still be there, since Output looks up the flow of each
    // reset in them.
    tcp_pcb* p = tcp_active_pcbs;
    tcp_arg(p, nullptr);
    tcp_err(p, nullptr);
    tcp_recv(p, nullptr);
    tcp_sent(p, nullptr);
    tcp_abort(p);
  }
  while (tcp_tw_pcbs != nullptr) tcp_abort(tcp_tw_pcbs);
  if (listener_ != nullptr) {
    tcp_close(listener_);
    listener_ = nullptr;
  }
  netif_remove(&netif_);
  flows_.clear();
  slots_.clear();
  engine_up_ = false;
  n_handshakes_ = n_open_ = n_closing_ = n_pcbs_ = 0;
}

// The engine's timers, the reaping of finished flows and the sweep.
void Core::TimerLoop() {
  while (true) {
    uint32_t sleep_ms;
    {
      std::lock_guard lk(core_mu_);
      sleep_ms = sys_timeouts_sleeptime();
    }
    // The cap lets the loop notice timers that other tasks have started meanwhile, and keeps the
    // sweep going when the engine has nothing due. The core lock is not held during the wait.
    base::Duration wait = std::min<base::Duration>(std::chrono::milliseconds(sleep_ms), 250ms);
    if (stop_.WaitFor(wait)) return;
    bool up = Locked([&] {
      sys_check_timeouts();
      if (base::RealClock().Now() - last_sweep_ >= kSweepEvery) Sweep();
    });
    if (!up) return;
  }
}

// The order matters: the timer task ends first, without the core lock held since it needs that
// itself. Connections nobody took are closed, then the engine goes down. ep_ is cleared last so
// that the resets of the teardown still reach the device.
void Core::Stop() {
  stopping_ = true;
  stop_.Close();
  accepted_.Close();
  tasks_.Wait();
  while (auto c = accepted_.TryReceive()) (*c)->Close();
  {
    std::lock_guard lk(core_mu_);
    TeardownEngine();
  }
  std::unique_lock lk(ep_mu_);
  ep_ = nullptr;
}

bool Core::Sync() {
  std::lock_guard lk(core_mu_);
  return engine_up_;
}

// Hands the connections the engine accepted to the runner, on the task that
// delivered their handshake, once the core lock is let go.
void Core::HandOver() {
  while (auto c = accepted_.TryReceive()) {
    if (stopping_) {
      (*c)->Close();
      continue;
    }
    // The core lock is not held here, so a handler that reads or writes at once does not make the
    // engine wait.
    handler_->AddTcpConn(*c);
  }
}

Stats Core::GetStats() const {
  Stats s;
  s.handshakes = n_handshakes_;
  // Flows in handshake count as flows; the closing ones are reported apart, as their runner is
  // done with them.
  s.flows = n_handshakes_ + n_open_;
  s.closing = n_closing_;
  s.engine_pcbs = n_pcbs_;
  s.resets_sent = resets_;
  s.syns_refused = refused_;
  s.icmp_echo_replies = icmp_replies_;
  s.icmp_rate_limited = icmp_limited_;
  s.udp = {udp_received, udp_malformed, udp_checksum, udp_sent, udp_send_errors};
  for (size_t i = 0; i < s.drops.size(); ++i) s.drops[i] = drops_[i];
  return s;
}

// ---- packets from the device ----

void Core::Deliver(std::string pkt, bool checksum_validated) {
  IPPacket p;
  Drop d = CheckIP(pkt, &p, checksum_validated);
  if (d != Drop::kNone) {
    drops_[static_cast<size_t>(d)]++;
    return;
  }
  switch (p.protocol) {
    case kProtoUDP:
      HandleUDP(std::move(pkt), p, checksum_validated);
      return;
    case kProtoICMP:
    case kProtoICMPv6:
      HandleICMP(pkt, p);
      return;
    case kProtoTCP:
      // The internal packet is a 20-byte IPv4 header plus the segment, and its length has 16 bits.
      // An IPv6 segment may be up to 65535 bytes long, which would make 65555.
      if (p.l4_len + 20 > 65535) {
        drops_[static_cast<size_t>(Drop::kBadTotalLength)]++;
        return;
      }
      Locked([&] { HandleTCP(pkt, p); });
      HandOver();
      return;
  }
}

void Core::HandleUDP(std::string pkt, const IPPacket& p, bool checksum_validated) {
  std::string_view payload;
  switch (CheckUDP(pkt, p, &payload, checksum_validated)) {
    case UDPCheck::kMalformed:
      udp_malformed++;
      return;
    case UDPCheck::kChecksum:
      udp_checksum++;
      return;
    case UDPCheck::kOk:
      break;
  }
  udp_received++;
  std::string_view l4 = p.L4(pkt);
  // Local is the destination the device's packet was sent to, and Remote is its sender. Strings
  // are copied here because pkt is moved away below, which is also why the offset is taken first.
  TransportEndpointID id{Get16(l4, 2), std::string(p.Dst(pkt)), Get16(l4, 0), std::string(p.Src(pkt))};
  size_t off = static_cast<size_t>(payload.data() - pkt.data());
  size_t len = payload.size();
  handler_->AddUdpPacket(std::make_shared<UdpPacketImpl>(weak_from_this(), std::move(pkt), off, len, std::move(id)));
}

// A token bucket that starts full. At 1000 per second and a burst of 50, 10 ms bring back 10
// tokens and an empty bucket is full after 50 ms. A burst below 1 lets no reply through.
bool Core::IcmpAllowed() {
  std::lock_guard lk(icmp_mu_);
  base::TimePoint now = clock_->Now();
  double secs = std::chrono::duration<double>(now - last_refill_).count();
  // If the clock stands still or goes back, last_refill_ stays put, so the same span is not
  // credited twice.
  if (secs > 0) {
    tokens_ = std::min<double>(cfg_.icmp_burst, tokens_ + secs * cfg_.icmp_limit);
    last_refill_ = now;
  }
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

void Core::HandleICMP(std::string_view pkt, const IPPacket& p) {
  auto reply = BuildEchoReply(pkt, p, cfg_.ttl);
  if (!reply) {
    drops_[static_cast<size_t>(Drop::kUnsupported)]++;
    return;
  }
  // Asked only once a reply exists, so ICMP packets that are no echo request use up no tokens.
  if (!IcmpAllowed()) {
    icmp_limited_++;
    return;
  }
  if (WriteDevice(*reply)) icmp_replies_++;
}

void Core::SendReset(std::string_view pkt, const IPPacket& p) {
  auto rst = BuildReset(pkt, p, cfg_.ttl);
  if (rst && WriteDevice(*rst)) resets_++;
}

// ---- TCP, under the core lock ----

// `p` was checked on the delivering task.
void Core::HandleTCP(const std::string& pkt, const IPPacket& p) {
  if (!engine_up_) return;
  std::string_view l4 = p.L4(pkt);
  uint8_t flags = TCPFlags(l4);
  bool new_syn = (flags & kSYN) && !(flags & kACK) && !(flags & kRST);
  FlowKey key;
  key.family = static_cast<uint8_t>(p.version);
  std::memcpy(key.src, pkt.data() + p.src_off, p.addr_len);
  std::memcpy(key.dst, pkt.data() + p.dst_off, p.addr_len);
  key.sport = Get16(l4, 0);
  key.dport = Get16(l4, 2);

  Entry* e = nullptr;
  if (auto it = flows_.find(key); it != flows_.end()) e = it->second;
  // Other segments for a released flow still go to its old entry, so the engine can finish the FIN
  // exchange.
  if (e != nullptr && e->state == FlowState::kReleased && new_syn) {
    // A new flow on the tuple of one that is finishing: the old one keeps
    // its slot until the engine lets it go.
    flows_.erase(key);
    e->in_map = false;
    e = nullptr;
  }
  if (e == nullptr) {
    // A reset for an unknown flow is dropped in silence; any other segment that opens nothing is
    // answered with a reset.
    if (flags & kRST) return;
    if (!new_syn) {
      SendReset(pkt, p);
      return;
    }
    if (n_handshakes_ >= cfg_.limits.max_handshakes || n_handshakes_ + n_open_ >= cfg_.limits.max_flows) {
      refused_++;
      SendReset(pkt, p);
      return;
    }
    // The sweep runs at intervals, so slots may be free in the engine but not yet returned. It is
    // run early before a flow is refused.
    if (free_slots_.empty()) Sweep();
    if (free_slots_.empty()) {
      refused_++;
      SendReset(pkt, p);
      return;
    }
    auto ne = std::make_unique<Entry>();
    ne->core = this;
    ne->slot = free_slots_.back();
    free_slots_.pop_back();
    ne->key = key;
    ne->ext_src = std::string(p.Src(pkt));
    ne->ext_dst = std::string(p.Dst(pkt));
    ne->ext_sport = key.sport;
    ne->ext_dport = key.dport;
    e = ne.get();
    flows_[key] = e;
    slots_[e->slot] = std::move(ne);
    n_handshakes_++;
  }
  pbuf* pb = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(20 + p.l4_len), PBUF_RAM);
  // The entry stays behind in kHandshake. A repeated SYN finds it again, or the next sweep frees
  // it because the engine holds no connection for it.
  if (pb == nullptr) return;
  std::string internal_src = InternalAddr(e->slot);
  ToInternal(pkt, p, internal_src, kInternalPort, std::string_view(reinterpret_cast<const char*>(kEngineAddr), 4),
             kListenPort, MssMax(*e), static_cast<char*>(pb->payload));
  // The engine works through the segment inside this call, callbacks included. It owns pb from
  // then on unless it returns an error.
  if (netif_.input(pb, &netif_) != ERR_OK) pbuf_free(pb);
}

err_t Core::NetifInit(netif* n) {
  n->name[0] = 'p';
  n->name[1] = 'v';
  n->output = &Core::Output4;
  n->output_ip6 = &Core::Output6;
  n->mtu = static_cast<Core*>(n->state)->ep_mtu_;
  n->flags = 0;
  return ERR_OK;
}

// The next-hop address is ignored, as the device takes bare IP packets. A chain of buffers is
// copied into one string first, because Output needs contiguous bytes.
err_t Core::Output4(netif* n, pbuf* p, const ip4_addr_t*) {
  auto* c = static_cast<Core*>(n->state);
  if (p->next == nullptr) {
    c->Output(std::string_view(static_cast<const char*>(p->payload), p->len));
  } else {
    std::string flat(p->tot_len, '\0');
    pbuf_copy_partial(p, flat.data(), p->tot_len, 0);
    c->Output(flat);
  }
  return ERR_OK;
}

void Core::Output(std::string_view v4) {
  if (v4.size() < 20) return;
  uint32_t dst = (static_cast<uint32_t>(static_cast<uint8_t>(v4[16])) << 24) |
                 (static_cast<uint32_t>(static_cast<uint8_t>(v4[17])) << 16) |
                 (static_cast<uint32_t>(static_cast<uint8_t>(v4[18])) << 8) | static_cast<uint8_t>(v4[19]);
  auto slot = SlotOf(dst);
  if (!slot || *slot >= slots_.size() || !slots_[*slot]) return;  // no flow: nothing leaves
  Entry& e = *slots_[*slot];
  auto out = FromInternal(v4, e.ext_dst, e.ext_dport, e.ext_src, e.ext_sport, cfg_.ttl, MssMax(e));
  if (!out) return;
  // Outside Locked nobody would call FlushOutput, so packets sent during the teardown are written
  // at once.
  if (segments_ && depth_ > 0) {
    out_.push_back(std::move(*out));
  } else {
    WriteDevice(*out);
  }
}

// Writes what one engine call sent: runs of full segments of one flow go
// as one joined segment that the device cuts (one write instead of dozens),
// everything else as it is.
void Core::FlushOutput() {
  constexpr size_t kMaxJoined = 60;
  size_t i = 0;
  while (i < out_.size()) {
    SegmentInfo first;
    size_t j = i + 1;
    size_t payload = 0;
    // 0x08 is PSH. A run starts only with a data segment that has ACK and at most PSH set; SYN,
    // FIN and RST segments go out alone.
    if (ParseSegment(out_[i], &first) && first.payload_len > 0 && (first.flags & ~0x08) == kACK) {
      payload = first.payload_len;
      SegmentInfo prev = first;
      while (j < out_.size() && j - i < kMaxJoined) {
        SegmentInfo next;
        if (!ParseSegment(out_[j], &next) || !Continues(out_[j - 1], prev, out_[j], next)) break;
        // All but the last segment must be as long as the first, so that the device cuts at the
        // same places. Payloads of 1460, 1460 and 700 join to 3620 bytes, and whatever follows the
        // 700 starts a new run.
        if (prev.payload_len != first.payload_len || next.payload_len > first.payload_len) break;
        if (first.hdr_len + payload + next.payload_len > 65535) break;
        payload += next.payload_len;
        prev = next;
        ++j;
      }
    }
    if (j - i == 1) {
      WriteDevice(out_[i]);
    } else {
      std::string head = JoinedHeader(out_[i], first, payload);
      std::vector<std::string_view> pieces;
      pieces.reserve(j - i + 1);
      pieces.push_back(head);
      // One header stands for the whole run, so the headers of the segments are skipped. The views
      // point into out_, which is cleared only after the last write.
      for (size_t k = i; k < j; ++k) pieces.push_back(std::string_view(out_[k]).substr(first.hdr_len));
      std::shared_lock lk(ep_mu_);
      if (ep_ != nullptr) ep_->WriteSegments(pieces, static_cast<uint16_t>(first.payload_len));
    }
    i = j;
  }
  out_.clear();
}

err_t Core::OnAccept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* c = static_cast<Core*>(arg);
  if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
  // During the handshake the entry does not know its pcb. The internal source address is what
  // leads from one to the other.
  auto slot = SlotOf(ntohl(ip_2_ip4(&pcb->remote_ip)->addr));
  Entry* e = slot && *slot < c->slots_.size() ? c->slots_[*slot].get() : nullptr;
  if (e == nullptr || e->state != FlowState::kHandshake) {
    tcp_abort(pcb);
    // ERR_ABRT tells the engine that pcb has been freed inside the callback; any other value would
    // let it go on using it.
    return ERR_ABRT;
  }
  e->state = FlowState::kOpen;
  c->n_handshakes_--;
  c->n_open_++;
  e->pcb = pcb;
  tcp_arg(pcb, e);
  tcp_recv(pcb, &Core::OnRecv);
  tcp_sent(pcb, &Core::OnSent);
  tcp_err(pcb, &Core::OnErr);
  pcb->so_options |= SOF_KEEPALIVE;
  pcb->keep_idle = 60000;
  pcb->keep_intvl = 30000;
  pcb->ttl = c->cfg_.ttl;
  if (!c->cfg_.tcp_delay) tcp_nagle_disable(pcb);
  auto st = std::make_shared<ConnState>();
  st->entry = e;
  e->conn = st;
  // Seen from the stack, the flow's destination is the local end and its source the remote one.
  TransportEndpointID id{e->ext_dport, e->ext_dst, e->ext_sport, e->ext_src};
  auto conn = std::make_shared<TcpConnImpl>(st, c->weak_from_this(), std::move(id));
  if (!c->accepted_.TrySend(conn)) {
    // Nobody takes connections any more: the flow ends.
    e->conn.reset();
    st->entry = nullptr;
    {
      std::lock_guard lk(st->mu);
      st->closed = true;
    }
    c->Release(e);
  }
  return ERR_OK;
}

err_t Core::OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* e = static_cast<Entry*>(arg);
  std::shared_ptr<ConnState> st = e ? e->conn : nullptr;
  if (!st) {
    if (p != nullptr) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  // A null buffer is the peer's FIN. It ends reading only, and the connection can still send.
  if (p == nullptr) {
    {
      std::lock_guard lk(st->mu);
      st->eof = true;
    }
    st->rcv_cv.notify_all();
    return ERR_OK;
  }
  bool drop = false;
  size_t ack_now = 0;
  {
    std::lock_guard lk(st->mu);
    if (st->closed) {
      drop = true;
    } else {
      if (st->rpos > 0 && st->rpos == st->rbuf.size()) {
        st->rbuf.clear();
        st->rpos = 0;
      } else if (st->rpos > 0 && st->rpos >= st->rbuf.size() / 2) {
        st->rbuf.erase(0, st->rpos);
        st->rpos = 0;
      }
      size_t off = st->rbuf.size();
      st->rbuf.resize(off + p->tot_len);
      pbuf_copy_partial(p, st->rbuf.data() + off, p->tot_len, 0);
      st->unacked += p->tot_len;
      size_t unread = st->rbuf.size() - st->rpos;
      size_t keep = unread > kRecvBuffer ? unread - kRecvBuffer : 0;
      if (st->unacked > keep) {
        ack_now = st->unacked - keep;
        st->unacked = keep;
      }
    }
  }
  // After Close nobody reads any more. The data is discarded but still reported as taken, so the
  // peer's window stays open while queued output goes out.
  if (drop) ack_now = p->tot_len;
  // tcp_recved takes a 16-bit count, so larger amounts go in steps. It runs after mu is released.
  while (ack_now > 0) {
    u16_t chunk = static_cast<u16_t>(std::min<size_t>(ack_now, 0xFFFF));
    tcp_recved(pcb, chunk);
    ack_now -= chunk;
  }
  pbuf_free(p);
  if (!drop) st->rcv_cv.notify_all();
  return ERR_OK;
}

err_t Core::OnSent(void* arg, tcp_pcb*, u16_t) {
  auto* e = static_cast<Entry*>(arg);
  if (e == nullptr || !e->conn || e->pcb == nullptr) return ERR_OK;
  // Acknowledged bytes have freed room in the engine's send buffer. This is what moves the rest of
  // a queue along after a flush that stopped short.
  e->core->FlushEntry(e);
  return ERR_OK;
}

void Core::OnErr(void* arg, err_t err) {
  auto* e = static_cast<Entry*>(arg);
  if (e == nullptr) return;
  Core* c = e->core;
  // The engine has freed the connection already.
  e->pcb = nullptr;
  if (e->conn) {
    {
      std::lock_guard lk(e->conn->mu);
      if (!e->conn->err) e->conn->err = err == ERR_RST ? ErrConnReset() : ErrConnAborted();
    }
    e->conn->rcv_cv.notify_all();
    e->conn->snd_cv.notify_all();
    e->conn->entry = nullptr;
    e->conn.reset();
  }
  // Only noted here and freed by ReapDead, because code below this callback may still hold the
  // entry.
  c->dead_.push_back(e->slot);
}

void Core::Recved(const std::shared_ptr<ConnState>& st) {
  size_t n;
  {
    std::lock_guard lk(st->mu);
    n = st->recved_pending;
    st->recved_pending = 0;
    st->recved_posted = false;
  }
  Entry* e = st->entry;
  if (e == nullptr || e->pcb == nullptr) return;
  while (n > 0) {
    u16_t chunk = static_cast<u16_t>(std::min<size_t>(n, 0xFFFF));
    tcp_recved(e->pcb, chunk);
    n -= chunk;
  }
}

void Core::Flush(const std::shared_ptr<ConnState>& st) {
  if (st->entry == nullptr) {
    std::lock_guard lk(st->mu);
    st->flush_posted = false;
    return;
  }
  FlushEntry(st->entry);
}

void Core::FlushEntry(Entry* e) {
  std::shared_ptr<ConnState> st = e->conn;
  if (!st || e->pcb == nullptr) return;
  tcp_pcb* pcb = e->pcb;
  bool drained, wake;
  {
    std::lock_guard lk(st->mu);
    // Cleared before the queue is read, so a writer who appends after this lock is released posts
    // a new flush.
    st->flush_posted = false;
    while (st->spos < st->sbuf.size()) {
      size_t room = tcp_sndbuf(pcb);
      if (room == 0) break;
      size_t n = std::min({st->sbuf.size() - st->spos, room, size_t{0xFFFF}});
      // The engine has to copy, since sbuf is cleared or shifted right below. MORE marks that
      // further bytes are waiting, so the segment is not pushed early.
      u8_t flags = TCP_WRITE_FLAG_COPY;
      if (st->spos + n < st->sbuf.size()) flags |= TCP_WRITE_FLAG_MORE;
      // On failure, usually a lack of memory, the bytes stay in sbuf and a later flush tries them
      // again.
      if (tcp_write(pcb, st->sbuf.data() + st->spos, static_cast<u16_t>(n), flags) != ERR_OK) break;
      st->spos += n;
    }
    if (st->spos == st->sbuf.size()) {
      st->sbuf.clear();
      st->spos = 0;
    } else if (st->spos >= kSendQueue / 2) {
      st->sbuf.erase(0, st->spos);  // a queue that never drains stays bounded
      st->spos = 0;
    }
    drained = st->sbuf.empty();
    // A waiting writer is woken once half the queue is free, not for every
    // acknowledgement.
    wake = st->sbuf.size() - st->spos <= kSendQueue / 2;
  }
  if (wake) st->snd_cv.notify_all();
  // tcp_write only queues; this call sends what the window allows.
  tcp_output(pcb);
  // FIN and release wait until the engine has taken every byte, otherwise the end of the stream
  // would be lost. OnSent leads back here for the remainder.
  if (!drained) return;
  if (st->shut_requested && !st->shut_done && !st->close_requested) {
    st->shut_done = true;
    tcp_shutdown(pcb, 0, 1);
  }
  // Release may run a sweep that frees e, so it has to be the last use of the entry.
  if (st->close_requested) Release(e);
}

void Core::CloseConn(const std::shared_ptr<ConnState>& st) {
  Entry* e = st->entry;
  if (e == nullptr) return;
  st->close_requested = true;
  FlushEntry(e);
}

void Core::ShutdownConn(const std::shared_ptr<ConnState>& st) {
  Entry* e = st->entry;
  if (e == nullptr) return;
  st->shut_requested = true;
  FlushEntry(e);
}

// The runner is done with the flow: the engine finishes it (FIN exchange,
// TIME_WAIT) without us; the slot is free once the engine lets it go.
void Core::Release(Entry* e) {
  // Safe to repeat only through this test: the counters and released_ must change once per flow.
  if (e->state == FlowState::kReleased) return;
  tcp_pcb* pcb = e->pcb;
  if (e->conn) {
    e->conn->entry = nullptr;
    e->conn.reset();
  }
  e->pcb = nullptr;
  if (e->state == FlowState::kOpen) n_open_--;
  if (e->state == FlowState::kHandshake) n_handshakes_--;
  e->state = FlowState::kReleased;
  n_closing_++;
  e->released_seq = ++release_seq_;
  released_.emplace_back(e->released_seq, e->slot);
  if (pcb != nullptr) {
    // The engine may keep pcb for a long time after this, while the entry can be freed earlier.
    // With the callbacks cleared it cannot reach the entry through a stale pointer.
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
  }
  if (n_closing_ > cfg_.limits.max_closing) Sweep();
}

void Core::FreeEntry(Entry* e) {
  switch (e->state) {
    case FlowState::kHandshake:
      n_handshakes_--;
      break;
    case FlowState::kOpen:
      n_open_--;
      break;
    case FlowState::kReleased:
      n_closing_--;
      break;
  }
  if (e->in_map) {
    auto it = flows_.find(e->key);
    // The pointer is compared as well, because the same tuple may by now belong to a newer entry.
    if (it != flows_.end() && it->second == e) flows_.erase(it);
  }
  uint32_t slot = e->slot;
  slots_[slot].reset();
  free_slots_.push_back(slot);
}

void Core::ReapDead() {
  for (uint32_t slot : dead_) {
    if (slot < slots_.size() && slots_[slot]) FreeEntry(slots_[slot].get());
  }
  dead_.clear();
}

// Frees the slots of handshakes and finishing flows the engine no longer
// holds, and drops the oldest finishing flows past their bound.
void Core::Sweep() {
  // Finds out what the engine still holds by walking its lists, as neither a failed handshake nor
  // a released flow has a callback to report its end. Open flows are left alone here and freed by
  // way of OnErr.
  last_sweep_ = base::RealClock().Now();
  ReapDead();
  std::unordered_map<uint32_t, tcp_pcb*> held;
  size_t pcbs = 0;
  for (tcp_pcb* list : {tcp_active_pcbs, tcp_tw_pcbs}) {
    for (tcp_pcb* p = list; p != nullptr; p = p->next) {
      ++pcbs;
      if (auto slot = SlotOf(ntohl(ip_2_ip4(&p->remote_ip)->addr))) held[*slot] = p;
    }
  }
  n_pcbs_ = pcbs;
  for (auto& e : slots_) {
    // FreeEntry empties the element but does not resize slots_, so the loop may go on.
    if (e && e->state != FlowState::kOpen && !held.contains(e->slot)) FreeEntry(e.get());
  }
  while (n_closing_ > cfg_.limits.max_closing && !released_.empty()) {
    auto [seq, slot] = released_.front();
    released_.pop_front();
    Entry* e = slot < slots_.size() ? slots_[slot].get() : nullptr;
    // A record is stale when its slot was freed or used again since. Comparing the sequence number
    // keeps a newer release of the same slot from being dropped in its place.
    if (e == nullptr || e->state != FlowState::kReleased || e->released_seq != seq) continue;
    if (auto it = held.find(slot); it != held.end()) {
      // Aborted before the entry is freed, since Output needs the slot to translate the reset.
      tcp_abort(it->second);
      held.erase(it);
    }
    FreeEntry(e);
  }
  // Forget finished entries at the front of the release order.
  while (!released_.empty()) {
    auto [seq, slot] = released_.front();
    Entry* e = slot < slots_.size() ? slots_[slot].get() : nullptr;
    if (e != nullptr && e->state == FlowState::kReleased && e->released_seq == seq) break;
    released_.pop_front();
  }
}

// ---- Stack ----

Stack::~Stack() { Close(); }

void Stack::Close() {
  if (closed_.exchange(true)) return;
  // Detaching comes first, so the endpoint stops handing over packets before the core goes down.
  if (endpoint_ != nullptr) endpoint_->Attach(nullptr);
  // A stack that New refused has no core, so destroying it leaves the running flag of the other
  // one alone.
  if (core_) {
    core_->Stop();
    core_.reset();
    g_stack_running = false;
  }
}

bool Stack::Sync() { return core_ && !closed_ && core_->Sync(); }

Stats Stack::GetStats() const { return core_ ? core_->GetStats() : Stats{}; }

void Stack::DeliverNetworkPacket(uint16_t, std::string packet, bool checksum_validated) {
  if (core_) core_->Deliver(std::move(packet), checksum_validated);
}

uint64_t Stats::DroppedTotal() const {
  uint64_t n = 0;
  for (auto d : drops) n += d;
  return n;
}

Option WithDefaultTTL(uint8_t ttl) {
  return [ttl](Stack& s) -> base::Status {
    if (ttl == 0) return base::Fail("set ipv4 default TTL: invalid option value specified");
    s.config().ttl = ttl;
    return base::Ok();
  };
}

Option WithForwarding(bool on) {
  return [on](Stack& s) -> base::Status {
    s.config().forwarding = on;
    return base::Ok();
  };
}

Option WithICMPBurst(int burst) {
  return [burst](Stack& s) -> base::Status {
    s.config().icmp_burst = burst;
    return base::Ok();
  };
}

Option WithICMPLimit(double per_second) {
  return [per_second](Stack& s) -> base::Status {
    s.config().icmp_limit = per_second;
    return base::Ok();
  };
}

Option WithTCPBufferSizeRange(int min, int def, int max) {
  return [=](Stack&) -> base::Status {
    // Accepts 0 < min <= def <= max, with equal values allowed.
    if (min <= 0 || def < min || def > max) {
      return base::Fail("set TCP receive buffer size range: invalid option value specified");
    }
    return base::Ok();
  };
}

Option WithTCPCongestionControl(const std::string& name) {
  return [name](Stack& s) -> base::Status {
    if (name != "reno") return base::Fail("set TCP congestion control algorithm: invalid option value specified");
    s.config().congestion_control = name;
    return base::Ok();
  };
}

Option WithTCPDelay(bool on) {
  return [on](Stack& s) -> base::Status {
    s.config().tcp_delay = on;
    return base::Ok();
  };
}

Option WithTCPModerateReceiveBuffer(bool on) {
  return [on](Stack& s) -> base::Status {
    s.config().moderate_receive_buffer = on;
    return base::Ok();
  };
}

Option WithTCPSACKEnabled(bool on) {
  return [on](Stack& s) -> base::Status {
    s.config().sack = on;
    return base::Ok();
  };
}

Option WithLimits(Limits limits) {
  return [limits](Stack& s) -> base::Status {
    // Open and closing flows each occupy a slot, so their sum has to fit the internal address
    // block. max_closing may be 0; finishing flows are then dropped at once.
    if (limits.max_flows == 0 || limits.max_flows + limits.max_closing > kMaxSlots) {
      return base::Fail("flow limits out of range");
    }
    s.config().limits = limits;
    return base::Ok();
  };
}

Option WithClock(base::Clock& clock) {
  return [&clock](Stack& s) -> base::Status {
    // The address is stored, so the clock has to outlive the stack. It drives the ICMP limiter,
    // while deadlines and sweeps use the real clock.
    s.config().clock = &clock;
    return base::Ok();
  };
}

Option WithDefault() {
  std::vector<Option> all = {
      WithDefaultTTL(64),
      WithForwarding(true),
      WithICMPBurst(50),
      WithICMPLimit(1000),
      WithTCPBufferSizeRange(4096, 217088, 4194304),
      WithTCPCongestionControl("reno"),
      WithTCPDelay(false),
      WithTCPModerateReceiveBuffer(true),
      WithTCPSACKEnabled(true),
  };
  return [all](Stack& s) -> base::Status {
    // Stops at the first failure. Since New applies options in order, one given after WithDefault
    // overrides its value.
    for (const auto& o : all) {
      if (auto st = o(s); !st) return st;
    }
    return base::Ok();
  };
}

base::Result<std::unique_ptr<Stack>> New(device::Device* device, Handler* handler, std::vector<Option> options) {
  if (device == nullptr) return base::Fail("empty device");
  device::LinkEndpoint* ep = nullptr;
  if (auto* prov = dynamic_cast<device::StackLinkEndpointProvider*>(device)) ep = prov->StackLinkEndpoint();
  if (ep == nullptr) {
    return base::Fail(fmt::format("device of type {} is no link endpoint of the stack", device->Type()));
  }
  std::unique_ptr<Stack> s(new Stack());
  for (auto& o : options) {
    if (auto st = o(*s); !st) return base::Fail(st.error());
  }
  // The engine's state is global, so a process can run one stack at a time. The flag is taken
  // after the options have passed, and a bad option therefore needs no undoing.
  if (g_stack_running.exchange(true)) return base::Fail("a stack is already running in this process");
  s->core_ = std::make_shared<Core>(s->cfg_, ep, handler);
  if (auto st = s->core_->Start(); !st) {
    s->core_.reset();
    g_stack_running = false;
    return base::Fail(st.error());
  }
  s->endpoint_ = ep;
  // Attached last, so the first packet finds a core that has started. Device and handler are held
  // by plain pointers and must outlive the stack.
  ep->Attach(s.get());
  return s;
}

}  // namespace parvane::link::stack
