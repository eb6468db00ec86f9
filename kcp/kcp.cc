/*
 * Turns writes into numbered, acknowledged segments over a datagram output that may lose them, and
 * puts arriving ones back in order. Send cuts data into snd_queue; flush numbers what the windows
 * admit, moves it to snd_buf and sends or resends it. Input applies acknowledgements to snd_buf
 * and files data in rcv_buf, whose gapless front moves to rcv_queue for Recv. Update runs flush on
 * a fixed interval, and Check tells when the next Update is due. Apart from the atomic counters
 * nothing here is locked, so callers must not use one object from two threads at once.
 */
#include "kcp/kcp.h"

#include <algorithm>
#include <cstring>

#include "kcp/pool.h"
#include "kcp/snmp.h"

namespace quillora::kcp {
namespace {

constexpr uint32_t kRtoNoDelay = 30;
constexpr uint32_t kRtoMin = 100;
constexpr uint32_t kRtoDefault = 200;
constexpr uint32_t kRtoMax = 60000;
constexpr uint32_t kWndSnd = 32;
constexpr uint32_t kWndRcv = 256;  // a 255-fragment message must fit
constexpr uint32_t kMtuDefault = 1400;
constexpr uint32_t kInterval = 100;
constexpr uint32_t kDeadLink = 20;
constexpr uint32_t kThreshInit = 2;
constexpr uint32_t kThreshMin = 2;
constexpr uint32_t kProbeInit = 7000;
constexpr uint32_t kProbeLimit = 120000;

const base::TimePoint g_reference = base::RealClock().Now();

// Lowest byte first on every machine: 1400 goes out as 78 05 00 00.
void Put32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v);
  p[1] = static_cast<char>(v >> 8);
  p[2] = static_cast<char>(v >> 16);
  p[3] = static_cast<char>(v >> 24);
}
uint32_t Get32(const char* p) {
  auto u = reinterpret_cast<const uint8_t*>(p);
  return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}
uint16_t Get16(const char* p) {
  auto u = reinterpret_cast<const uint8_t*>(p);
  return static_cast<uint16_t>(u[0] | u[1] << 8);
}

// Clearing the pointer matters because ParseAck frees a segment that stays in snd_buf. When
// ParseUna or FreeAll reaches it later, the same buffer must not go back to the pool twice.
void FreeData(Segment& s) {
  Pool().Put(s.data, s.cap);
  s.data = nullptr;
  s.cap = 0;
}

void FreeAll(std::deque<Segment>& q) {
  for (auto& s : q) FreeData(s);
  q.clear();
}

}  // namespace

base::TimePoint ClockReference() { return g_reference; }

// The count is cut to 32 bits and wraps after about 49.7 days, so times must be compared by their
// signed difference.
uint32_t CurrentMs(const base::Clock& clock) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - g_reference).count();
  return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

char* Segment::Encode(char* p) const {
  Put32(p, conv);
  p[4] = static_cast<char>(cmd);
  p[5] = static_cast<char>(frg);
  p[6] = static_cast<char>(wnd);
  p[7] = static_cast<char>(wnd >> 8);
  Put32(p + 8, ts);
  Put32(p + 12, sn);
  Put32(p + 16, una);
  Put32(p + 20, len);
  DefaultSnmp().OutSegs.fetch_add(1, std::memory_order_relaxed);
  return p + kOverhead;
}

// The clock is kept by address and must outlive the object. cwnd starts at 0, so with congestion
// control on, the first flush admits no data and only its last step raises cwnd to 1.
KCP::KCP(uint32_t conv_, Output out, const base::Clock& clock)
    : conv(conv_),
      mtu(kMtuDefault),
      mss(kMtuDefault - kOverhead),
      state(0),
      snd_una(0),
      snd_nxt(0),
      rcv_nxt(0),
      ssthresh(kThreshInit),
      rx_rttvar(0),
      rx_srtt(0),
      rx_rto(kRtoDefault),
      rx_minrto(kRtoMin),
      // Bursts before the first RTT sample back off from the default timeout
      // rather than from zero.
      initial_tx_rto(kRtoDefault),
      snd_wnd(kWndSnd),
      rcv_wnd(kWndRcv),
      rmt_wnd(kWndRcv),
      cwnd(0),
      probe(0),
      interval(kInterval),
      ts_flush(kInterval),
      nodelay(0),
      updated(0),
      ts_probe(0),
      probe_wait(0),
      dead_link(kDeadLink),
      incr(0),
      fastresend(0),
      nocwnd(0),
      stream(0),
      buffer(kMtuDefault),
      reserved(0),
      output(std::move(out)),
      clock_(&clock) {}

KCP::~KCP() {
  FreeAll(snd_queue);
  FreeAll(rcv_queue);
  FreeAll(snd_buf);
  FreeAll(rcv_buf);
}

// Only queues; a flush does the sending. Outside stream mode the fragments count down, so the
// first tells the peer how many follow: 3000 bytes at an mss of 1376 become three, with frg 2, 1
// and 0.
int KCP::Send(std::span<const char> data) {
  if (data.empty()) return -1;
  const char* p = data.data();
  size_t left = data.size();

  if (stream != 0 && !snd_queue.empty()) {
    Segment& last = snd_queue.back();
    uint32_t room = std::min(mss, last.cap);  // mss may have grown since
    if (last.len < room) {
      size_t extend = std::min<size_t>(room - last.len, left);
      std::memcpy(last.data + last.len, p, extend);
      last.len += static_cast<uint32_t>(extend);
      p += extend;
      left -= extend;
      if (left == 0) return 0;
    }
  }

  size_t count = left <= mss ? 1 : (left + mss - 1) / mss;
  if (count > 255) return -2;
  for (size_t i = 0; i < count; i++) {
    size_t size = std::min<size_t>(mss, left);
    Segment seg;
    seg.data = Pool().Get(mss);
    seg.cap = static_cast<uint32_t>(BufferPool::Capacity(mss));
    std::memcpy(seg.data, p, size);
    seg.len = static_cast<uint32_t>(size);
    seg.frg = stream == 0 ? static_cast<uint8_t>(count - i - 1) : 0;
    snd_queue.push_back(seg);
    p += size;
    left -= size;
  }
  return 0;
}

// The size of the next message, or -1 until it is complete: if the first segment has frg 2, three
// must be queued.
int KCP::PeekSize() const {
  if (rcv_queue.empty()) return -1;
  const Segment& first = rcv_queue.front();
  if (first.frg == 0) return static_cast<int>(first.len);
  if (rcv_queue.size() < static_cast<uint8_t>(first.frg + 1)) return -1;
  int length = 0;
  for (const auto& s : rcv_queue) {
    length += static_cast<int>(s.len);
    if (s.frg == 0) break;
  }
  return length;
}

int KCP::Recv(std::span<char> buf) {
  int peek = PeekSize();
  if (peek < 0) return -1;
  if (static_cast<size_t>(peek) > buf.size()) return -2;

  // Noted before the message is taken out. A full queue advertises a window of 0, so once there is
  // room the next flush tells the peer.
  bool fast_recover = rcv_queue.size() >= rcv_wnd;
  size_t n = 0;
  while (!rcv_queue.empty()) {
    Segment& s = rcv_queue.front();
    std::memcpy(buf.data() + n, s.data, s.len);
    n += s.len;
    uint8_t frg = s.frg;
    FreeData(s);
    rcv_queue.pop_front();
    if (frg == 0) break;
  }
  MoveReceived();
  if (fast_recover && rcv_queue.size() < rcv_wnd) probe |= kAskTell;
  return static_cast<int>(n);
}

// With rcv_nxt at 5 and 5, 6 and 8 waiting, this passes on 5 and 6 and holds 8 until 7 comes. The
// copy in rcv_queue takes over the payload buffer, so nothing is freed here.
void KCP::MoveReceived() {
  while (!rcv_buf.empty()) {
    Segment& s = rcv_buf.front();
    if (s.sn != rcv_nxt || rcv_queue.size() >= rcv_wnd) break;
    rcv_queue.push_back(s);
    rcv_buf.pop_front();
    rcv_nxt++;
  }
}

// Smooths the round trip and derives the timeouts. With an interval of 100, a first sample of 80
// gives srtt 80, rttvar 40 and an rto of 80 + 160 = 240.
void KCP::UpdateAck(int32_t rtt) {
  if (rx_srtt == 0) {
    rx_srtt = rtt;
    rx_rttvar = rtt >> 1;
  } else {
    int32_t delta = rtt - rx_srtt;
    rx_srtt += delta >> 3;
    if (delta < 0) delta = -delta;
    // A sample well below the average means a faster link, so it moves the variation by 1/32
    // instead of 1/4 and hardly raises the timeout.
    if (rtt < rx_srtt - rx_rttvar) {
      rx_rttvar += (delta - rx_rttvar) >> 5;
    } else {
      rx_rttvar += (delta - rx_rttvar) >> 2;
    }
  }
  uint32_t rto = static_cast<uint32_t>(rx_srtt) + std::max(interval, static_cast<uint32_t>(rx_rttvar) << 2);
  rx_rto = std::clamp(rto, rx_minrto, kRtoMax);
  uint32_t shift = options.InitialTXRTOBackoff;
  // A shift of 1 turns 240 into 360. Shifting 32 bits by 32 or more is undefined, so such values
  // add nothing.
  uint32_t backoff = rto + (shift < 32 ? rto >> shift : 0);
  initial_tx_rto = std::min(std::max(rx_rto, backoff), kRtoMax);
}

// Must follow ParseUna, which removes segments without moving snd_una. With nothing in flight,
// snd_una catches up with snd_nxt.
void KCP::ShrinkBuf() { snd_una = snd_buf.empty() ? snd_nxt : snd_buf.front().sn; }

// Frees the payload but leaves the entry, marked, in its place: ParseUna removes entries from the
// front, and flush skips the marked ones.
void KCP::ParseAck(uint32_t sn) {
  if (TimeDiff(sn, snd_una) < 0 || TimeDiff(sn, snd_nxt) >= 0) return;
  for (auto& s : snd_buf) {
    if (sn == s.sn) {
      s.acked = 1;
      FreeData(s);
      break;
    }
    if (TimeDiff(sn, s.sn) < 0) break;
  }
}

// Counts an overtaking acknowledgement against each earlier segment. One sent again after time ts
// is left out, since this acknowledgement says nothing about its newer copy.
void KCP::ParseFastAck(uint32_t sn, uint32_t ts) {
  if (TimeDiff(sn, snd_una) < 0 || TimeDiff(sn, snd_nxt) >= 0) return;
  for (auto& s : snd_buf) {
    if (TimeDiff(sn, s.sn) < 0) break;
    if (sn != s.sn && TimeDiff(s.ts, ts) <= 0) s.fastack++;
  }
}

// una is the first number the peer still lacks: 8 drops 5, 6 and 7 and keeps 8.
bool KCP::ParseUna(uint32_t una) {
  size_t count = 0;
  for (auto& s : snd_buf) {
    if (TimeDiff(una, s.sn) <= 0) break;
    FreeData(s);
    count++;
  }
  snd_buf.erase(snd_buf.begin(), snd_buf.begin() + static_cast<std::ptrdiff_t>(count));
  return count > 0;
}

// Returns true for a segment that was not stored, being a duplicate or outside the window. The
// payload is copied because it lies in the caller's datagram.
bool KCP::ParseData(const Segment& seg, const char* payload) {
  uint32_t sn = seg.sn;
  if (TimeDiff(sn, rcv_nxt + rcv_wnd) >= 0 || TimeDiff(sn, rcv_nxt) < 0) return true;

  // Find the insertion point from the back: arrivals are mostly in order.
  auto it = rcv_buf.end();
  bool repeat = false;
  while (it != rcv_buf.begin()) {
    auto prev = std::prev(it);
    if (prev->sn == sn) {
      repeat = true;
      break;
    }
    if (TimeDiff(sn, prev->sn) > 0) break;
    it = prev;
  }
  if (!repeat) {
    Segment s = seg;
    s.data = Pool().Get(seg.len);
    s.cap = static_cast<uint32_t>(BufferPool::Capacity(seg.len));
    if (seg.len > 0) std::memcpy(s.data, payload, seg.len);
    rcv_buf.insert(it, s);
  }
  MoveReceived();
  return repeat;
}

// A datagram may hold several segments back to back. An error (-1 for size or conv, -2 for length,
// -3 for command) stops at the bad one; those before it have already taken effect.
int KCP::Input(std::span<const char> data, bool regular, bool ackNoDelay) {
  uint32_t prev_una = snd_una;
  if (data.size() < kOverhead) return -1;
  const char* p = data.data();
  size_t left = data.size();

  uint32_t latest_ts = 0;
  bool ack_seen = false;
  bool window_slid = false;
  uint64_t in_segs = 0;

  while (left >= kOverhead) {
    Segment seg;
    seg.conv = Get32(p);
    seg.cmd = static_cast<uint8_t>(p[4]);
    seg.frg = static_cast<uint8_t>(p[5]);
    seg.wnd = Get16(p + 6);
    seg.ts = Get32(p + 8);
    seg.sn = Get32(p + 12);
    seg.una = Get32(p + 16);
    seg.len = Get32(p + 20);
    p += kOverhead;
    left -= kOverhead;

    if (seg.conv != conv) return -1;
    if (seg.len > left) return -2;
    if (seg.cmd < kCmdPush || seg.cmd > kCmdWins) return -3;

    if (regular) rmt_wnd = seg.wnd;
    if (ParseUna(seg.una)) window_slid = true;
    ShrinkBuf();

    if (seg.cmd == kCmdAck) {
      ParseAck(seg.sn);
      ParseFastAck(seg.sn, seg.ts);
      ack_seen = true;
      latest_ts = seg.ts;
    } else if (seg.cmd == kCmdPush) {
      bool repeat = true;
      if (TimeDiff(seg.sn, rcv_nxt + rcv_wnd) < 0) {
        // Numbers below rcv_nxt are acknowledged again too, since the earlier acknowledgement may
        // have been lost and the peer would keep resending.
        acklist.push_back({seg.sn, seg.ts});
        if (TimeDiff(seg.sn, rcv_nxt) >= 0) repeat = ParseData(seg, p);
      }
      if (regular && repeat) DefaultSnmp().RepeatSegs.fetch_add(1, std::memory_order_relaxed);
    } else if (seg.cmd == kCmdWask) {
      probe |= kAskTell;
    }
    in_segs++;
    p += seg.len;
    left -= seg.len;
  }
  DefaultSnmp().InSegs.fetch_add(in_segs, std::memory_order_relaxed);

  if (ack_seen && regular) {
    int32_t rtt = TimeDiff(Now(), latest_ts);
    if (rtt >= 0) UpdateAck(rtt);
  }

  if (nocwnd == 0 && TimeDiff(snd_una, prev_una) > 0 && cwnd < rmt_wnd) {
    if (cwnd < ssthresh) {
      cwnd++;
      incr += mss;
    } else {
      // incr holds the window in bytes, so it can grow by less than a segment: at an mss of 1376
      // and an incr of 2752, one call adds 688 + 86.
      if (incr < mss) incr = mss;
      incr += (mss * mss) / incr + mss / 16;
      if ((cwnd + 1) * mss <= incr) cwnd = (incr + mss - 1) / (mss > 0 ? mss : 1);
    }
    if (cwnd > rmt_wnd) {
      cwnd = rmt_wnd;
      incr = rmt_wnd * mss;
    }
  }

  if (window_slid) {
    flush(false);
  } else if (ackNoDelay && !acklist.empty()) {
    flush(true);
  }
  return 0;
}

uint16_t KCP::WndUnused() const {
  if (rcv_queue.size() < rcv_wnd) return static_cast<uint16_t>(rcv_wnd - rcv_queue.size());
  return 0;
}

// Sends acknowledgements, then window probes, then data, sharing datagrams where they fit. Returns
// the milliseconds until the next resend is due, at most interval.
uint32_t KCP::flush(bool ackOnly) {
  Segment tmpl;
  tmpl.conv = conv;
  tmpl.cmd = kCmdAck;
  tmpl.wnd = WndUnused();
  tmpl.una = rcv_nxt;

  char* const base = buffer.data();
  char* ptr = base + reserved;
  // Sends what is gathered if the next piece would pass the mtu: at 1400, with 1000 bytes
  // gathered, 400 more fit and 401 do not.
  auto make_space = [&](size_t space) {
    size_t size = static_cast<size_t>(ptr - base);
    if (size + space > mtu) {
      output(base, size);
      ptr = base + reserved;
    }
  };
  auto flush_buffer = [&] {
    size_t size = static_cast<size_t>(ptr - base);
    if (size > static_cast<size_t>(reserved)) output(base, size);
  };

  for (size_t i = 0; i < acklist.size(); i++) {
    make_space(kOverhead);
    // The last one goes out even when una covers it, so the peer still gets a timestamp to measure
    // by.
    const AckItem& ack = acklist[i];
    // Older acknowledgements are already covered by una.
    if (TimeDiff(ack.sn, rcv_nxt) >= 0 || i == acklist.size() - 1) {
      tmpl.sn = ack.sn;
      tmpl.ts = ack.ts;
      ptr = tmpl.Encode(ptr);
    }
  }
  acklist.clear();

  if (ackOnly) {
    flush_buffer();
    return interval;
  }

  // A zero window stops new data, and the notice of its reopening can be lost, so the peer is
  // asked: first after 7 s, then after a further 10.5 s and 15.75 s, up to 120 s.
  if (rmt_wnd == 0) {
    uint32_t current = Now();
    if (probe_wait == 0) {
      probe_wait = kProbeInit;
      ts_probe = current + probe_wait;
    } else if (TimeDiff(current, ts_probe) >= 0) {
      if (probe_wait < kProbeInit) probe_wait = kProbeInit;
      probe_wait += probe_wait / 2;
      if (probe_wait > kProbeLimit) probe_wait = kProbeLimit;
      ts_probe = current + probe_wait;
      probe |= kAskSend;
    }
  } else {
    ts_probe = 0;
    probe_wait = 0;
  }

  if (probe & kAskSend) {
    tmpl.cmd = kCmdWask;
    make_space(kOverhead);
    ptr = tmpl.Encode(ptr);
  }
  if (probe & kAskTell) {
    tmpl.cmd = kCmdWins;
    make_space(kOverhead);
    ptr = tmpl.Encode(ptr);
  }
  probe = 0;

  uint32_t cwnd_eff = std::min(snd_wnd, rmt_wnd);
  if (nocwnd == 0) cwnd_eff = std::min(cwnd, cwnd_eff);

  size_t new_segs = 0;
  // Numbers are given only on entry to snd_buf. With snd_una at 10 and a window of 4, 10 to 13 may
  // be in flight.
  while (!snd_queue.empty() && TimeDiff(snd_nxt, snd_una + cwnd_eff) < 0) {
    Segment s = snd_queue.front();
    snd_queue.pop_front();
    s.conv = conv;
    s.cmd = kCmdPush;
    s.sn = snd_nxt++;
    snd_buf.push_back(s);
    new_segs++;
  }

  uint32_t resent = fastresend > 0 ? static_cast<uint32_t>(fastresend) : 0xffffffffu;
  uint32_t current = Now();
  uint32_t burst = static_cast<int64_t>(snd_buf.size()) > options.InitialTXRTOBackoffThresh ? initial_tx_rto : rx_rto;
  uint32_t earliest = interval;
  uint64_t lost = 0, fast = 0, early = 0;

  for (auto& s : snd_buf) {
    if (s.acked == 1) continue;
    bool needsend = false;
    // Reasons to send, in order: never sent; overtaken often enough; overtaken at all while no new
    // data went out; timed out.
    if (s.xmit == 0) {
      needsend = true;
      s.rto = rx_rto;
      s.resendts = current + burst;
    } else if (s.fastack >= resent) {
      needsend = true;
      s.fastack = 0;
      s.rto = rx_rto;
      s.resendts = current + burst;
      fast++;
    } else if (s.fastack > 0 && new_segs == 0) {
      needsend = true;
      s.fastack = 0;
      s.rto = rx_rto;
      s.resendts = current + burst;
      early++;
    } else if (TimeDiff(current, s.resendts) >= 0) {
      needsend = true;
      // With rx_rto steady at 200, the wait grows 200, 400, 600, or 200, 300, 400 with nodelay.
      s.rto += nodelay == 0 ? rx_rto : rx_rto / 2;
      s.fastack = 0;
      s.resendts = current + s.rto;
      lost++;
    }

    if (needsend) {
      current = Now();
      s.xmit++;
      s.ts = current;
      s.wnd = tmpl.wnd;
      s.una = tmpl.una;
      make_space(kOverhead + s.len);
      ptr = s.Encode(ptr);
      if (s.len > 0) std::memcpy(ptr, s.data, s.len);
      ptr += s.len;
      // One segment sent dead_link times marks the link as dead in state; flush itself carries on.
      if (s.xmit >= dead_link) state = 0xffffffffu;
    }
    int32_t wait = TimeDiff(s.resendts, current);
    if (wait > 0 && static_cast<uint32_t>(wait) < earliest) earliest = static_cast<uint32_t>(wait);
  }

  flush_buffer();

  auto& snmp = DefaultSnmp();
  if (lost > 0) snmp.LostSegs.fetch_add(lost, std::memory_order_relaxed);
  if (fast > 0) snmp.FastRetransSegs.fetch_add(fast, std::memory_order_relaxed);
  if (early > 0) snmp.EarlyRetransSegs.fetch_add(early, std::memory_order_relaxed);
  if (lost + fast + early > 0) snmp.RetransSegs.fetch_add(lost + fast + early, std::memory_order_relaxed);

  if (nocwnd == 0) {
    if (fast + early > 0) {
      uint32_t inflight = snd_nxt - snd_una;
      ssthresh = std::max(inflight / 2, kThreshMin);
      cwnd = ssthresh + resent;
      incr = cwnd * mss;
    }
    // A timeout weighs more than a fast resend, so it comes second and overrides that result: the
    // window falls to one segment and ssthresh to half the window used, but not below 2.
    if (lost > 0) {
      ssthresh = std::max(cwnd_eff / 2, kThreshMin);
      cwnd = 1;
      incr = mss;
    }
    if (cwnd < 1) {
      cwnd = 1;
      incr = mss;
    }
  }
  return earliest;
}

void KCP::Update() {
  uint32_t current = Now();
  if (updated == 0) {
    updated = 1;
    ts_flush = current;
  }
  int32_t slap = TimeDiff(current, ts_flush);
  // A gap of 10 s or more either way is taken as a clock jump, and the schedule restarts from now.
  if (slap >= 10000 || slap < -10000) {
    ts_flush = current;
    slap = 0;
  }
  if (slap >= 0) {
    ts_flush += interval;
    // Missed flushes are skipped, not made up: due at 1000 but called at 1250 with an interval of
    // 100, the next is at 1350.
    if (TimeDiff(current, ts_flush) >= 0) ts_flush = current + interval;
    flush(false);
  }
}

// Returns a point in time, not a wait. With the flush due in 60 ms and a resend in 40, it is now
// plus 40.
uint32_t KCP::Check() {
  uint32_t current = Now();
  if (updated == 0) return current;
  uint32_t flush_at = ts_flush;
  if (TimeDiff(current, flush_at) >= 10000 || TimeDiff(current, flush_at) < -10000) flush_at = current;
  if (TimeDiff(current, flush_at) >= 0) return current;

  int32_t tm_flush = TimeDiff(flush_at, current);
  int32_t tm_packet = 0x7fffffff;
  for (const auto& s : snd_buf) {
    int32_t diff = TimeDiff(s.resendts, current);
    if (diff <= 0) return current;
    if (diff < tm_packet) tm_packet = diff;
  }
  uint32_t minimal = static_cast<uint32_t>(std::min(tm_packet, tm_flush));
  if (minimal >= interval) minimal = interval;
  return current + minimal;
}

// Cuts the segments of snd_queue that are longer than new_mss; false, with
// nothing changed, when a message cannot be cut again (its first fragments
// were numbered already, or it would need more than 255 fragments).
bool KCP::RecutQueue(uint32_t new_mss) {
  bool longer = false;
  for (const auto& s : snd_queue) longer |= s.len > new_mss;
  if (!longer) return true;
  // The messages of the queue: runs of segments ending with frg 0. In
  // stream mode every segment is one.
  struct Run {
    size_t first, end;
    uint64_t bytes;
  };
  std::vector<Run> runs;
  for (size_t i = 0; i < snd_queue.size();) {
    Run r{i, i, 0};
    while (r.end < snd_queue.size()) {
      r.bytes += snd_queue[r.end].len;
      if (snd_queue[r.end++].frg == 0) break;
    }
    i = r.end;
    runs.push_back(r);
  }
  if (stream == 0) {
    // Every message is checked before any buffer is touched, so a refusal leaves the queue whole.
    for (const auto& r : runs) {
      bool cut = false;
      for (size_t i = r.first; i < r.end; i++) cut |= snd_queue[i].len > new_mss;
      if (!cut) continue;
      // A message whose first fragment was numbered already: the peer
      // counts its fragments from that one.
      if (snd_queue[r.first].frg + 1u != r.end - r.first) return false;
      if ((r.bytes + new_mss - 1) / new_mss > 255) return false;
    }
  }
  std::deque<Segment> out;
  for (const auto& r : runs) {
    bool cut = false;
    for (size_t i = r.first; i < r.end; i++) cut |= snd_queue[i].len > new_mss;
    if (!cut) {
      for (size_t i = r.first; i < r.end; i++) out.push_back(snd_queue[i]);
      continue;
    }
    size_t count = r.bytes == 0 ? 1 : static_cast<size_t>((r.bytes + new_mss - 1) / new_mss);
    size_t piece = 0;
    Segment cur;
    auto start = [&] {
      cur = Segment{};
      cur.data = Pool().Get(new_mss);
      cur.cap = static_cast<uint32_t>(BufferPool::Capacity(new_mss));
      cur.frg = stream == 0 ? static_cast<uint8_t>(count - piece - 1) : 0;
    };
    if (stream == 0) {
      start();
      // Packs the bytes anew, so all pieces but the last are full and their number equals count.
      // Segments of 1376, 1376 and 248 bytes, cut to 1000, become three of 1000.
      for (size_t i = r.first; i < r.end; i++) {
        Segment& s = snd_queue[i];
        for (uint32_t off = 0; off < s.len;) {
          // A full piece is closed only when more bytes follow, so an exact fit leaves no empty
          // piece behind.
          if (cur.len == new_mss) {
            out.push_back(cur);
            piece++;
            start();
          }
          uint32_t n = std::min(s.len - off, new_mss - cur.len);
          std::memcpy(cur.data + cur.len, s.data + off, n);
          cur.len += n;
          off += n;
        }
        FreeData(s);
      }
      out.push_back(cur);
    } else {
      Segment& s = snd_queue[r.first];
      if (s.len <= new_mss) {
        out.push_back(s);
        continue;
      }
      for (uint32_t off = 0; off < s.len; off += new_mss) {
        start();
        cur.len = std::min(s.len - off, new_mss);
        std::memcpy(cur.data, s.data + off, cur.len);
        out.push_back(cur);
      }
      FreeData(s);
    }
  }
  // By now each old payload has been passed on to out or freed, so the old entries can be dropped
  // without FreeAll.
  snd_queue.swap(out);
  return true;
}

// Returns -1 for a size that is too small and -3 when data already held cannot take it. Nothing
// changes before the checks pass. An mtu of 500 with 16 bytes reserved gives an mss of 460.
int KCP::SetMtu(int m) {
  if (m < 50 || reserved < 0 || reserved >= static_cast<int>(mtu) - static_cast<int>(kOverhead)) return -1;
  // The new size must leave room for the reserved bytes too, or mss wraps.
  if (reserved >= m - static_cast<int>(kOverhead)) return -1;
  uint32_t new_mss = static_cast<uint32_t>(m) - kOverhead - static_cast<uint32_t>(reserved);
  if (new_mss < mss) {
    // Segments already numbered are sent again as they are: a size they
    // do not fit into is refused. Queued ones are cut to the new size.
    for (const auto& s : snd_buf) {
      if (s.acked == 0 && s.len > new_mss) return -3;
    }
    if (!RecutQueue(new_mss)) return -3;
  }
  // Resizing cannot fail short of running out of memory.
  buffer.assign(static_cast<size_t>(m), 0);
  mtu = static_cast<uint32_t>(m);
  mss = new_mss;
  return 0;
}

// Negative arguments keep the current setting. The interval is held within 10 to 5000, so 0
// becomes 10.
int KCP::NoDelay(int nodelay_, int interval_, int resend, int nc) {
  if (nodelay_ >= 0) {
    nodelay = static_cast<uint32_t>(nodelay_);
    rx_minrto = nodelay_ != 0 ? kRtoNoDelay : kRtoMin;
  }
  if (interval_ >= 0) interval = static_cast<uint32_t>(std::clamp(interval_, 10, 5000));
  if (resend >= 0) fastresend = resend;
  if (nc >= 0) nocwnd = nc;
  return 0;
}

// Zero or less keeps the current window. A receive window of 128 is raised to 256, since a message
// leaves rcv_queue only when all its fragments are there.
int KCP::WndSize(int sndwnd, int rcvwnd) {
  if (sndwnd > 0) snd_wnd = static_cast<uint32_t>(sndwnd);
  if (rcvwnd > 0) rcv_wnd = std::max(static_cast<uint32_t>(rcvwnd), kWndRcv);
  return 0;
}

// Drops unsent and unacknowledged data alike; the sequence numbers stay as they are.
void KCP::ReleaseTX() {
  FreeAll(snd_queue);
  FreeAll(snd_buf);
}

// The bytes kept free at the front of each datagram come out of mss: at an mtu of 1400, reserving
// 16 leaves 1360. A request that leaves no room for payload is refused.
bool KCP::ReserveBytes(int n) {
  if (n < 0 || n >= static_cast<int>(mtu) - static_cast<int>(kOverhead)) return false;
  reserved = n;
  mss = mtu - kOverhead - static_cast<uint32_t>(n);
  return true;
}

}  // namespace quillora::kcp
