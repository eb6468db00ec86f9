/*
 * Turns control records into length-prefixed frames and back, and writes bulk data under a
 * deadline scaled to its size. On the way out, writeMsgText joins length and text in the caller's
 * buffer so that a frame leaves in one write; on the way in, readMsgText checks the length before
 * it reads the body into the caller's buffer. MsgBuf lends such buffers from one process-wide pool
 * behind a mutex.
 */
#include "easyrsync/wire.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "easyrsync/job.h"
#include "utils/semver.h"

namespace quillora::easyrsync {
namespace {

struct BufPool {
  std::mutex mu;
  std::vector<std::unique_ptr<char[]>> idle;  // guarded by mu
};
BufPool& Pool() {
  static BufPool p;
  return p;
}

}  // namespace

#define QUILLORA_WIRE_ERROR(name, text) \
  const base::Error& name() {           \
    static const base::Error e(text);   \
    return e;                           \
  }
QUILLORA_WIRE_ERROR(ErrBufferTooSmall, "buffer too small")
QUILLORA_WIRE_ERROR(ErrTooBig, "too big")
QUILLORA_WIRE_ERROR(ErrWriteFull, "writeFull failed, buffer not equal")
QUILLORA_WIRE_ERROR(ErrNetwork, "network error")
QUILLORA_WIRE_ERROR(ErrVersionNotMatch, "version not match")
QUILLORA_WIRE_ERROR(ErrUnknownCommand, "unknown command")
QUILLORA_WIRE_ERROR(ErrContextDone, "context done")
#undef QUILLORA_WIRE_ERROR

logger::Logger& Log() {
  static logger::Logger& f = logger::Facility("easyrsync", "Rsync log");
  return f;
}

MsgBuf::MsgBuf() {
  auto& p = Pool();
  std::lock_guard lk(p.mu);
  if (!p.idle.empty()) {
    buf_ = std::move(p.idle.back());
    p.idle.pop_back();
  }
  // Neither a new buffer nor a reused one is cleared: the latter still holds its last user's
  // bytes, so read only what was written through this handle.
  if (!buf_) buf_.reset(new char[kMsgBufSize]);
}

MsgBuf::~MsgBuf() {
  auto& p = Pool();
  std::lock_guard lk(p.mu);
  // Nothing here frees an idle buffer, so the pool stays as large as the highest number of handles
  // alive at once.
  p.idle.push_back(std::move(buf_));
}

size_t MsgBufPoolIdle() {
  auto& p = Pool();
  std::lock_guard lk(p.mu);
  return p.idle.size();
}

base::Status writeMsgText(base::Writer& w, std::string_view json, std::span<char> buf) {
  if (json.size() + 4 > buf.size()) return base::Fail(ErrBufferTooSmall());
  PutU32(buf.data(), static_cast<uint32_t>(json.size()));
  std::memcpy(buf.data() + 4, json.data(), json.size());
  auto r = w.Write(std::string_view(buf.data(), json.size() + 4));
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::TimePoint DeadlineIn(int seconds) { return base::RealClock().Now() + std::chrono::seconds(seconds); }

base::Result<std::string_view> readMsgText(base::Conn& c, std::span<char> buf, int seconds) {
  if (auto s = c.SetReadDeadline(DeadlineIn(seconds)); !s) return base::Fail(s.error());
  char head[4];
  if (auto s = base::ReadFull(c, head); !s) return base::Fail(s.error());
  uint32_t n = GetU32(head);
  if (n > buf.size()) return base::Fail(ErrTooBig());
  if (auto s = base::ReadFull(c, buf.first(n)); !s) return base::Fail(s.error());
  // The view points into buf and goes stale as soon as buf is used for another message.
  return std::string_view(buf.data(), n);
}

base::Status writeFull(base::Conn& c, std::string_view data, size_t block, int seconds) {
  // Rounds up: 12,289 bytes in blocks of 4,096 make 4 blocks, or 240 seconds at 60 each. Empty
  // data makes 0 blocks and a deadline of now; block must not be zero.
  int64_t blocks = static_cast<int64_t>((data.size() + block - 1) / block);
  auto deadline = base::RealClock().Now() + std::chrono::seconds(blocks * seconds);
  if (auto s = c.SetWriteDeadline(deadline); !s) return s;
  auto r = c.Write(data);
  if (!r) return base::Fail(r.error());
  if (*r != data.size()) return base::Fail(ErrWriteFull());
  return base::Ok();
}

const base::StopSignal* multiContextDone(const base::ContextPtr& a, const base::ContextPtr& b) {
  if (!b || b == a || b == base::Background()) return nullptr;
  return &b->Done();
}

base::Error ContextErr(const base::ContextPtr& ctx) {
  if (auto e = ctx->Err()) return *e;
  return ErrAlreadyClosed();
}

bool VersionAtLeast(std::string_view version, std::string_view min) {
  auto v = utils::ParseSemVersion(version);
  auto m = utils::ParseSemVersion(min);
  // A min that does not parse refuses as well, whatever the version is.
  if (!v || !m) return false;
  return utils::CompareSemVersion(*v, *m) >= 0;
}

}  // namespace quillora::easyrsync
