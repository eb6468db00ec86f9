// The KCP engine: one endpoint of an automatic-repeat-request conversation
// that turns an unreliable datagram path into reliable, ordered segments.
// It has no socket, task or lock: its owner calls it under its own lock,
// feeds it received datagrams and lets it write through `output`.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "lib/base/clock.h"

namespace quillora::kcp {

inline constexpr uint32_t kOverhead = 24;  // segment header bytes
inline constexpr uint8_t kCmdPush = 81;
inline constexpr uint8_t kCmdAck = 82;
inline constexpr uint8_t kCmdWask = 83;  // window probe: ask
inline constexpr uint8_t kCmdWins = 84;  // window size: tell
inline constexpr uint32_t kAskSend = 1;
inline constexpr uint32_t kAskTell = 2;

// The engine's clock: milliseconds since a process-wide reference instant,
// as a wrapping 32-bit value.
base::TimePoint ClockReference();
uint32_t CurrentMs(const base::Clock& clock);

// a - b as a signed 32-bit number, so comparisons survive wrap-around.
inline int32_t TimeDiff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

struct Segment {
  uint32_t conv = 0;
  uint8_t cmd = 0;
  uint8_t frg = 0;
  uint16_t wnd = 0;
  uint32_t ts = 0;
  uint32_t sn = 0;
  uint32_t una = 0;
  uint32_t rto = 0;
  uint32_t xmit = 0;
  uint32_t resendts = 0;
  uint32_t fastack = 0;
  uint32_t acked = 0;
  char* data = nullptr;  // pool buffer of `cap` bytes holding `len` bytes
  uint32_t len = 0;
  uint32_t cap = 0;

  // Writes the 24-byte header at p; returns the byte after it.
  char* Encode(char* p) const;
};

struct AckItem {
  uint32_t sn;
  uint32_t ts;
};

struct KCPOptions {
  uint8_t InitialTXRTOBackoff = 3;
  int InitialTXRTOBackoffThresh = 64;
};

// Control block. Fields are public: the owner tunes some directly and tests
// inspect them.
class KCP {
 public:
  using Output = std::function<void(const char* buf, size_t size)>;

  KCP(uint32_t conv, Output output, const base::Clock& clock = base::RealClock());
  ~KCP();
  KCP(const KCP&) = delete;
  KCP& operator=(const KCP&) = delete;

  // 0, -1 for empty data, -2 when it needs more than 255 fragments.
  int Send(std::span<const char> data);
  // Next complete message into buf: its size, -1 when none, -2 when buf is
  // too small.
  int Recv(std::span<char> buf);
  int PeekSize() const;
  // 0, -1 (short or foreign conv), -2 (truncated segment), -3 (bad command).
  int Input(std::span<const char> data, bool regular, bool ackNoDelay);
  // Writes pending acks, probes, new data and due retransmissions; returns
  // the milliseconds after which it wants to run again.
  uint32_t flush(bool ackOnly);
  void Update();
  uint32_t Check();
  // 0; -1 below 50 bytes or without room for the reserved bytes; -3 when
  // lowering it would leave a segment already sent larger than a datagram.
  // Queued segments are cut to the new size.
  int SetMtu(int mtu);
  int NoDelay(int nodelay, int interval, int resend, int nc);
  int WndSize(int sndwnd, int rcvwnd);
  int WaitSnd() const { return static_cast<int>(snd_buf.size() + snd_queue.size()); }
  void ReleaseTX();
  bool ReserveBytes(int n);

  uint32_t conv, mtu, mss, state;
  uint32_t snd_una, snd_nxt, rcv_nxt;
  uint32_t ssthresh;
  int32_t rx_rttvar, rx_srtt;
  uint32_t rx_rto, rx_minrto;
  uint32_t initial_tx_rto;
  uint32_t snd_wnd, rcv_wnd, rmt_wnd, cwnd, probe;
  uint32_t interval, ts_flush;
  uint32_t nodelay, updated;
  uint32_t ts_probe, probe_wait;
  uint32_t dead_link, incr;
  int32_t fastresend;
  int32_t nocwnd, stream;

  std::deque<Segment> snd_queue;
  std::deque<Segment> rcv_queue;
  std::deque<Segment> snd_buf;
  std::deque<Segment> rcv_buf;
  std::vector<AckItem> acklist;
  std::vector<char> buffer;
  int reserved;
  KCPOptions options;
  Output output;

 private:
  uint32_t Now() const { return CurrentMs(*clock_); }
  uint16_t WndUnused() const;
  void UpdateAck(int32_t rtt);
  void ShrinkBuf();
  void ParseAck(uint32_t sn);
  void ParseFastAck(uint32_t sn, uint32_t ts);
  // Drops acknowledged segments below una; true when any was dropped.
  bool ParseUna(uint32_t una);
  // Stores a received PUSH; false when it was a duplicate.
  bool ParseData(const Segment& seg, const char* payload);
  void MoveReceived();
  bool RecutQueue(uint32_t new_mss);

  const base::Clock* clock_;
};

}  // namespace quillora::kcp
