// The sending half's scheduling policy: which member takes each new frame,
// how members are classified from the speeds the receiver reports, which
// frames fast members resend for slow or lost ones, and the clones that
// probe zero-speed members. It runs on the sender's process task only.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "groupconn/log.h"
#include "groupconn/senderstate.h"

namespace quillora::groupconn {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kCloneWindow = 2s;
constexpr base::Duration kMaxPause = 300s;
constexpr base::Duration kWriterIdle = 2s;

uint32_t bit(int i) { return 1u << i; }

// States the code itself excludes (at most 16 members, member 0 never
// closed, a fast member among the balanced ones): reaching one is a
// programming error that stops the process.
[[noreturn]] void programmingError(const std::string& what) {
  Log().Warnln("groupconn:", what);
  std::abort();
}

// Rounds to the nearest integer, halves away from zero; a value that is
// not a finite number within int range counts as its nearest bound (0 for
// NaN).
int roundCount(double v) {
  if (std::isnan(v)) return 0;
  v = std::round(v);
  if (v > 1e9) return 1000000000;
  if (v < -1e9) return -1000000000;
  return static_cast<int>(v);
}

// The first item whose end lies above v.
int findRand1(const std::vector<balanceItem>& items, int64_t v) {
  auto it = std::upper_bound(items.begin(), items.end(), v,
                             [](int64_t x, const balanceItem& item) { return x < item.end; });
  if (it == items.end()) programmingError("balance rand not found, ret=" + std::to_string(v));
  return static_cast<int>(it - items.begin());
}

// items re-based to consecutive ranges of the same widths; answers the
// total width.
int64_t rebase(std::vector<balanceItem>& items) {
  int64_t sum = 0;
  for (auto& it : items) {
    int64_t w = it.end - it.from;
    it.from = sum;
    it.end = sum + w;
    sum = it.end;
  }
  return sum;
}

}  // namespace

void senderState::balance(base::TimePoint now) {
  zeroSpeedUpdate(now);
  readAckInfo(now);
  reBalance();
  if (ackInfo_.minConnId != -1 && ackInfo_.totalSpeed > 0) processRetry(now);
}

void senderState::zeroSpeedUpdate(base::TimePoint now) {
  const int previousFaster = ackInfo_.fasterConnId;
  cloneFasterId_ = -1;
  uint64_t sum = 0;
  for (const auto& m : conns_) {
    if (!m.markClosed) sum += m.recvSpeed;
  }
  if (sum == 0) {
    conns_[0].speedZero.reset();
    return;
  }
  bool found = false;
  for (auto& m : conns_) {
    if (m.markClosed) continue;
    uint64_t share = static_cast<uint64_t>(m.recvSpeed) * kShareScale / sum;
    if (share >= static_cast<uint64_t>(kZeroSpeedShare)) {
      m.speedZero.reset();
      found = true;
      continue;
    }
    if (!m.speedZero) {
      m.speedZero = speedZeroState{};
      m.speedZero->cloneTimeoutAt = now + kCloneWindow;
      m.speedZero->invalidBoostDur = 4s;
    }
    if (m.speedZero->invalidBoostTime < now) {
      cloneFasterId_ = previousFaster;
      if (previousFaster != -1) m.speedZero->cloneSeqFrom = lastRecvSeq_ + 1;
    }
  }
  if (!found) programmingError("invalid conns");
}

void senderState::readAckInfo(base::TimePoint now) {
  senderAckInfo& a = ackInfo_;
  a.minConnId = -1;
  a.fasterSeq = -1;
  a.fasterConnId = -1;
  a.fasterMax = -1;
  a.maxConnId = -1;
  a.fasters.clear();
  a.fasterMask = 0;
  a.fastStates.assign(static_cast<size_t>(n_), false);
  a.validConns = 0;
  a.totalSpeed = 0;
  for (const auto& m : conns_) {
    if (m.markClosed || m.speedZero) continue;
    a.validConns++;
    a.totalSpeed += m.recvSpeed;
  }
  a.avgSpeed = a.validConns > 0 ? a.totalSpeed / static_cast<uint64_t>(a.validConns) * 95 / 100 : 0;
  for (int i = 0; i < n_; i++) {
    memberSched& m = conns_[static_cast<size_t>(i)];
    if (m.recvSpeed < a.avgSpeed) {
      if (m.slowState.retryMask == 0) m.slowState.actived = false;
      m.fastRetry.retryPos = m.fastRetry.retryEnd;
      continue;
    }
    a.fastStates[static_cast<size_t>(i)] = true;
    a.fasterMask |= bit(i);
    a.fasters.push_back(i);
    if (a.fasterConnId == -1 || m.connAckSeq < a.fasterSeq) {
      a.fasterSeq = m.connAckSeq;
      a.fasterConnId = i;
    }
    if (a.maxConnId == -1 || m.connAckSeq > a.fasterMax) {
      a.fasterMax = m.connAckSeq;
      a.maxConnId = i;
    }
    if (m.slowState.retryMask != 0) m.slowState.actived = false;
  }
  if (frameSize_ > 0) {
    const frame& f = slot(lastRecvSeq_ + 1);
    a.minConnId = f.firstSentConnId != -1 ? f.firstSentConnId : f.expectConnId;
  }
  if (seq_ != checkFinishSeq_) {
    checkFinishTime_ = now;
    checkFinishSeq_ = seq_;
  } else if (now - checkFinishTime_ > kWriterIdle) {
    a.writerFinished = true;
  }
}

void senderState::reBalance() {
  auto& items = balanceSent_.items;
  items.clear();
  if (ackInfo_.totalSpeed < 1) {
    items.push_back(balanceItem{0, kShareScale, 0, 0});
  } else {
    for (int i = 0; i < n_; i++) {
      const memberSched& m = conns_[static_cast<size_t>(i)];
      if (!m.markClosed && !m.speedZero) items.push_back(balanceItem{0, 0, 0, i});
    }
  }
  if (items.empty()) programmingError("items is 0");
  if (items.size() == 1) {
    // It takes every new frame: batches of the most frames per request
    // spare hand-overs, and there is no share to keep.
    items[0].from = 0;
    items[0].end = kShareScale;
    conns_[static_cast<size_t>(items[0].connId)].readCount = kMaxReadCount;
    return;
  }
  // A member that is not fast but keeps up with its share and delivers
  // past the fast members is given more, up to the slowest fast member.
  const int fasterId = ackInfo_.fasterConnId;
  for (const auto& item : items) {
    memberSched& m = conns_[static_cast<size_t>(item.connId)];
    if (fast(item.connId) || fasterId == -1) continue;
    int64_t share = static_cast<int64_t>(static_cast<uint64_t>(m.recvSpeed) * kShareScale / ackInfo_.totalSpeed);
    if (share < m.expectRadio || m.connAckSeq <= ackInfo_.fasterSeq || m.connAckSeq <= m.nextBoostSeq) continue;
    uint32_t faster = conns_[static_cast<size_t>(fasterId)].recvSpeed;
    if (m.recvSpeed < faster / 2) {
      m.recvSpeed *= 2;
    } else {
      m.recvSpeed = faster;
    }
    m.nextBoostSeq = m.connAckSeq + needFastResentCount_ / 4;
  }
  uint64_t a = 1;
  uint32_t b = UINT32_MAX;
  for (const auto& item : items) {
    uint32_t s = conns_[static_cast<size_t>(item.connId)].recvSpeed;
    a += s;
    b = std::min(b, s);
  }
  const double r = static_cast<double>(b) / static_cast<double>(a);
  const int c = r > 0.43 ? 3 : (r > 0.25 ? 2 : 1);
  const double p = std::pow(r, c);
  int64_t sum = 0;
  for (auto& item : items) {
    memberSched& m = conns_[static_cast<size_t>(item.connId)];
    int64_t w = static_cast<int64_t>(static_cast<uint64_t>(m.recvSpeed) * kShareScale / a);
    item.from = sum;
    item.end = sum + w;
    sum = item.end;
    item.max = std::max(0, roundCount(std::log(p) / std::log(static_cast<double>(w) * 0.00048828125)));
    int count = b > 0 ? roundCount(static_cast<double>(m.recvSpeed) / b) : kMaxReadCount;
    m.readCount = std::clamp(count, 1, kMaxReadCount);
    m.expectRadio = w;
  }
  items.back().end = kShareScale;
}

int senderState::expectConnId(int64_t seq, base::TimePoint now) {
  auto& t = balanceSent_;
  if (t.items.empty()) {
    readAckInfo(now);
    reBalance();
  }
  if (t.items.size() == 1) return t.items[0].connId;
  int id = 0;
  if (seq < t.maxSentSeqUtil) {
    t.grabItems.clear();
    for (const auto& item : t.items) {
      if (conns_[static_cast<size_t>(item.connId)].sentSeqUtil <= seq) t.grabItems.push_back(item);
    }
    if (t.grabItems.empty()) return 0;
    if (t.grabItems.size() == 1) return t.grabItems[0].connId;
    int64_t size = rebase(t.grabItems);
    if (size <= 0) return t.grabItems[0].connId;
    id = findRand2(t.grabItems, size);
  } else {
    id = findRand2(t.items, kShareScale);
  }
  conns_[static_cast<size_t>(id)].maxExpectSeq = seq;
  return id;
}

int senderState::findRand2(const std::vector<balanceItem>& items, int64_t size) {
  auto& sel = balanceSent_.sel;
  int r1 = findRand1(items, ran_.Intn(static_cast<int>(size)));
  const balanceItem& it = items[static_cast<size_t>(r1)];
  if (it.connId != sel.connId) {
    sel = balanceSel{it.connId, 1};
    return sel.connId;
  }
  sel.count++;
  const int64_t width = it.end - it.from;
  if (sel.count <= it.max || size - width <= 0) return sel.connId;
  // The run is long enough: draw among the other items only.
  int64_t v = ran_.Intn(static_cast<int>(size - width));
  if (v >= it.from) v += width;
  int r2 = findRand1(items, v);
  if (r2 == r1) programmingError("rand2 got r1 again r1=" + std::to_string(r1));
  sel = balanceSel{items[static_cast<size_t>(r2)].connId, 1};
  return sel.connId;
}

void senderState::buildFasterItems() {
  auto& a = ackInfo_;
  a.fasterItems.clear();
  for (const auto& item : balanceSent_.items) {
    if ((a.fasterMask & bit(item.connId)) != 0) a.fasterItems.push_back(item);
  }
  a.fasterSpace = rebase(a.fasterItems);
}

std::string senderState::describe() const {
  std::ostringstream o;
  o << "[";
  for (const auto& it : ackInfo_.fasterItems) o << " {" << it.connId << " " << it.from << "-" << it.end << "}";
  o << " ] totalSpeed=" << ackInfo_.totalSpeed << " balance=[";
  for (const auto& it : balanceSent_.items) {
    o << " {" << it.connId << " " << it.from << "-" << it.end << " max " << it.max << "}";
  }
  o << " ]";
  return o.str();
}

void senderState::processRetry(base::TimePoint now) {
  (void)now;
  auto& a = ackInfo_;
  const int64_t F = needFastResentCount_;
  bool pass = false;
  // 1. The member holding the oldest frame may have to be helped.
  {
    const int mi = a.minConnId;
    memberSched& m = conns_[static_cast<size_t>(mi)];
    if (!m.slowState.actived) {
      if (fast(mi)) {
        if (a.fasterMax - m.connAckSeq > F) {
          m.slowState.actived = true;
          m.slowState.retryCount = 0;
          m.slowState.writerFinished = false;
          m.slowState.retryMask = 0;
        }
      } else if (a.fasterSeq - m.connAckSeq > F) {
        m.slowState.actived = true;
        m.slowState.retryCount = 0;
        m.slowState.writerFinished = false;
        pass = true;
      } else if (a.writerFinished && seq_ - a.fasterSeq < kTailFrames && m.connAckSeq < a.fasterSeq) {
        m.slowState.actived = true;
        m.slowState.writerFinished = true;
        m.slowState.retryCount = 0;
        pass = true;
      }
      if (fast(mi)) hooks_.notify(mi);
    }
  }
  // 2. The writer has stopped: whoever lags behind the fast members has
  // everything outstanding resent.
  if (a.writerFinished && seq_ - a.fasterSeq < kTailFrames) {
    for (int i = 0; i < n_; i++) {
      memberSched& m = conns_[static_cast<size_t>(i)];
      if (!m.slowState.actived && !fast(i) && m.connAckSeq < a.fasterSeq) {
        m.slowState.actived = true;
        m.slowState.writerFinished = true;
      }
    }
  }
  // 3. The fast members' share of the table.
  buildFasterItems();
  if ((balanceSent_.items.size() > 1 && a.fasterSpace == 0) || a.fasters.empty() || a.fasterItems.empty()) {
    Log().Warnln("fasterItems=", describe());
    programmingError("zero faster space");
  }
  // 4. Plan the frames of lost, zero-speed and slow members.
  int64_t end = 0;
  for (int i = 0; i < n_; i++) {
    memberSched& m = conns_[static_cast<size_t>(i)];
    if (m.markClosed || m.speedZero) {
      m.slowState.actived = true;
      if (m.slowState.retryTo < blockedEnd(m) && m.connAckSeq < a.fasterSeq) {
        end = std::max(end, processZeroSpeedBlocked(i));
      }
    } else if (m.slowState.actived) {
      if (fast(i)) {
        if (a.fasterMax - m.slowState.fasterSeq >= m.slowState.retryCount) {
          if (a.fasterMax - m.connAckSeq < F) {
            m.slowState.actived = false;
            m.sentSeqUtil = -1;
          } else if (m.sentSeqUtil < m.connAckSeq) {
            m.sentSeqUtil = m.sentSeqPos + (a.fasterMax - m.connAckSeq) / 4;
            balanceSent_.maxSentSeqUtil = std::max(balanceSent_.maxSentSeqUtil, m.sentSeqUtil);
          }
        }
      } else {
        end = std::max(end, processSlowAckState(i));
      }
    }
  }
  // 5. The fast members pick up what was planned.
  if (pass) {
    fastSentFrom_ = lastRecvSeq_ + 1;
    for (int f : a.fasters) {
      fastRetryRange& r = conns_[static_cast<size_t>(f)].fastRetry;
      r.retryPos = lastRecvSeq_ + 1;
      r.retryEnd = std::max(r.retryEnd, end);
    }
    hooks_.armFastResend(fastSentTimeout_);
    for (int f : a.fasters) hooks_.notify(f);
    return;
  }
  bool raised = false;
  for (int f : a.fasters) {
    fastRetryRange& r = conns_[static_cast<size_t>(f)].fastRetry;
    if (end > r.retryEnd) {
      r.retryEnd = end;
      raised = true;
    }
  }
  if (raised) {
    for (int f : a.fasters) hooks_.notify(f);
  }
}

int64_t senderState::processSlowAckState(int mi) {
  auto& a = ackInfo_;
  memberSched& m = conns_[static_cast<size_t>(mi)];
  bool done = a.writerFinished ? (a.fasterSeq < m.connAckSeq || seq_ - a.fasterSeq >= kTailFrames)
                               : (a.fasterSeq - m.connAckSeq < needFastResentCount_);
  if (done) {
    m.sentSeqUtil = -1;
    m.slowState.actived = false;
    return 0;
  }
  if (a.fasterSeq - m.slowState.fasterSeq < m.slowState.retryCount) return 0;
  if (!a.writerFinished && (m.sentSeqUtil < m.connAckSeq || m.sentSeqUtil < a.fasterSeq)) {
    m.sentSeqUtil = a.fasterSeq + (m.sentSeqPos - m.connAckSeq);
    balanceSent_.maxSentSeqUtil = std::max(balanceSent_.maxSentSeqUtil, m.sentSeqUtil);
  }
  int64_t from = std::max({m.slowState.retryTo, lastRecvSeq_ + 1, m.connAckSeq + 1});
  int64_t count = m.slowState.writerFinished ? seq_ - from : (a.fasterSeq - m.connAckSeq) / 4;
  // A batch covers frames that exist: one that reached past them would
  // count the frames queued later as planned, and those never go again.
  count = std::clamp<int64_t>(count, 0, std::max<int64_t>(seq_ - from, 0));
  m.slowState.retryCount = count;
  m.slowState.retryTo = from + count;
  m.slowState.retryMask = a.fasterMask;
  m.slowState.fasterSeq = a.fasterSeq;
  assignResenders(mi, from, from + count);
  return m.slowState.retryTo;
}

int64_t senderState::processZeroSpeedBlocked(int mi) {
  auto& a = ackInfo_;
  memberSched& m = conns_[static_cast<size_t>(mi)];
  int64_t from = std::max({m.slowState.retryTo, lastRecvSeq_ + 1, m.connAckSeq + 1});
  const int64_t to = blockedEnd(m);
  if (from >= to) return 0;
  m.slowState.retryCount = to - from;
  m.slowState.retryTo = to;
  m.slowState.retryMask = a.fasterMask;
  m.slowState.fasterSeq = a.fasterSeq;
  assignResenders(mi, from, to);
  return m.slowState.retryTo;
}

int64_t senderState::blockedEnd(const memberSched& m) const {
  // Past what the member took from the ring there may be frames chosen for
  // it that it never took, its writer gone or stuck: they are blocked too.
  return std::min(std::max(m.sentSeqPos, m.maxExpectSeq + 1), seq_);
}

int senderState::chooseResender() {
  auto& a = ackInfo_;
  if (a.fasterItems.size() == 1) return a.fasterItems[0].connId;
  if (a.fasterItems.empty() || a.fasterSpace <= 0) return -1;
  return findRand2(a.fasterItems, a.fasterSpace);
}

void senderState::assignResenders(int mi, int64_t from, int64_t to) {
  // Only frames still in the ring: a plan may reach past them.
  const int64_t begin = std::max(from, lastRecvSeq_ + 1);
  const int64_t stop = std::min(to, seq_);
  for (int64_t s = begin; s < stop; s++) {
    frame& f = slot(s);
    f.retryConnId = -1;
    int owner = f.firstSentConnId != -1 ? f.firstSentConnId : f.expectConnId;
    if (!f.acked && owner == mi && (f.sentConns & ackInfo_.fasterMask) == 0) f.retryConnId = chooseResender();
  }
}

void senderState::fastResendTimer(base::TimePoint now) {
  (void)now;
  auto& a = ackInfo_;
  // Acts only when the oldest frame has not been acknowledged since the
  // timer was armed.
  if (frameSize_ == 0 || fastSentFrom_ == 0 || lastRecvSeq_ + 1 != fastSentFrom_) return;
  const frame& oldest = slot(lastRecvSeq_ + 1);
  const uint32_t stalled = oldest.sentConns & a.fasterMask;
  if (stalled == 0) return;
  // The fast members that carried it have not delivered it: they are fast
  // no more.
  for (int i = 0; i < n_; i++) {
    if ((stalled & bit(i)) == 0) continue;
    conns_[static_cast<size_t>(i)].recvSpeed = 0;
    a.fastStates[static_cast<size_t>(i)] = false;
    conns_[static_cast<size_t>(i)].fastRetry.retryPos = conns_[static_cast<size_t>(i)].fastRetry.retryEnd;
  }
  a.fasterMask &= ~stalled;
  std::erase_if(a.fasters, [&](int i) { return (stalled & bit(i)) != 0; });
  buildFasterItems();
  if (a.fasters.empty()) return;
  int64_t end = 0;
  if (a.minConnId != -1 && (stalled & bit(a.minConnId)) == 0 &&
      conns_[static_cast<size_t>(a.minConnId)].slowState.actived) {
    end = processSlowAckState(a.minConnId);
  }
  // What the stalled members were to resend, and what only they carried,
  // goes to the fast members left.
  for (int64_t s = lastRecvSeq_ + 1; s < seq_; s++) {
    frame& f = slot(s);
    if (f.acked) continue;
    bool theirs = f.retryConnId != -1 && (stalled & bit(f.retryConnId)) != 0;
    bool onlyTheirs = f.sent && (f.sentConns & stalled) != 0 && (f.sentConns & a.fasterMask) == 0;
    if (!theirs && !onlyTheirs) continue;
    f.retryConnId = chooseResender();
    end = std::max(end, s + 1);
  }
  for (int f : a.fasters) {
    fastRetryRange& r = conns_[static_cast<size_t>(f)].fastRetry;
    r.retryPos = lastRecvSeq_ + 1;
    r.retryEnd = std::max(r.retryEnd, end);
  }
  for (int f : a.fasters) hooks_.notify(f);
}

// ---- Pickers ----

void senderState::readFrameInFastState(int mi, frameBatch& out) {
  memberSched& m = conns_[static_cast<size_t>(mi)];
  fastRetryRange& r = m.fastRetry;
  r.retryPos = std::max(r.retryPos, lastRecvSeq_ + 1);
  r.retryEnd = std::min(r.retryEnd, seq_);
  if (r.retryPos >= r.retryEnd || r.retryPos >= m.sentSeqPos) return;
  int taken = 0;
  for (int64_t s = r.retryPos; s < r.retryEnd; s++) {
    frame& f = slot(s);
    if (!f.acked && (f.sentConns & ackInfo_.fasterMask) == 0 && f.retryConnId == mi) {
      handOut(f, mi, false, out);
      if (++taken >= m.readCount) break;
    } else {
      r.retryPos = s + 1;
    }
  }
}

void senderState::readFrameInStateBalance(int mi, base::TimePoint now, frameBatch& out) {
  memberSched& m = conns_[static_cast<size_t>(mi)];
  int taken = 0;
  for (int64_t s = std::max(m.sentSeqPos, lastRecvSeq_ + 1); s < seq_ && taken < m.readCount; s++) {
    frame& f = slot(s);
    if (!f.acked && !f.sent && f.expectConnId == mi) {
      handOut(f, mi, true, out);
      taken++;
    }
    m.sentSeqPos = s + 1;
  }
  if (mi == cloneFasterId_ && taken > 0) {
    // The zero-speed members whose pause is over may clone these.
    for (int i = 0; i < n_; i++) {
      const auto& z = conns_[static_cast<size_t>(i)].speedZero;
      if (z && z->invalidBoostTime < now) hooks_.notify(i);
    }
  }
}

void senderState::readFrameInZeroSpeedState(int mi, base::TimePoint now, frameBatch& out) {
  memberSched& m = conns_[static_cast<size_t>(mi)];
  speedZeroState& z = *m.speedZero;
  // Its own frames from before it lost speed come first.
  int taken = 0;
  for (int64_t s = std::max(m.sentSeqPos, lastRecvSeq_ + 1); s < std::min(z.retrySeqTo, seq_) && taken < m.readCount;
       s++) {
    frame& f = slot(s);
    if (!f.acked && !f.sent && f.expectConnId == mi) {
      handOut(f, mi, true, out);
      taken++;
    }
    m.sentSeqPos = s + 1;
  }
  if (taken > 0) {
    z.sentCount += taken;
    return;
  }
  if (z.invalidBoostTime > now) return;
  if (z.cloneTimeoutAt < now) {
    if (z.sentCount >= kCloneProbes) {
      // Probed enough without regaining speed: left alone for a while,
      // longer each time.
      z.invalidBoostTime = now + z.invalidBoostDur;
      z.invalidBoostDur = std::min(z.invalidBoostDur * 2, kMaxPause);
      return;
    }
    z.cloneTimeoutAt = now + kCloneWindow;
  }
  if (cloneFasterId_ == -1) return;
  const memberSched& faster = conns_[static_cast<size_t>(cloneFasterId_)];
  if (z.cloneSeqFrom <= lastRecvSeq_) z.cloneSeqFrom = lastRecvSeq_ + 1;
  for (int64_t s = z.cloneSeqFrom; s < std::min(faster.sentSeqPos, seq_) && taken < faster.readCount; s++) {
    frame& f = slot(s);
    if (f.sent && !f.acked && f.firstSentConnId == cloneFasterId_) {
      handOut(f, mi, false, out);
      taken++;
    }
    z.cloneSeqFrom = s + 1;
  }
  z.sentCount += taken;
}

}  // namespace quillora::groupconn
