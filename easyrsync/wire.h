// The transfer protocol's framing: control records as JSON behind a 4-byte
// little-endian length, the pooled message buffers they are built in, whole
// writes with deadlines that grow with their size, and a few small stream
// helpers the rest of the engine shares.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/jsonrec.h"
#include "lib/base/jsonrec_read.h"
#include "lib/fs/filesystem.h"
#include "lib/logger/logger.h"

namespace quillora::easyrsync {

// The version this engine speaks and answers with.
inline constexpr std::string_view kRsyncVersion = "1.7.5";
// Size of the pooled control buffers: a record is at most 12,284 bytes of JSON.
inline constexpr size_t kMsgBufSize = 12288;
// Seconds of the fixed read deadlines and of every started block of a write.
inline constexpr int kMsgTimeoutSeconds = 60;
inline constexpr size_t kWriteBlock = 4096;

// "buffer too small", "too big", "writeFull failed, buffer not equal",
// "network error", "version not match", "unknown command", "context done".
const base::Error& ErrBufferTooSmall();
const base::Error& ErrTooBig();
const base::Error& ErrWriteFull();
const base::Error& ErrNetwork();
const base::Error& ErrVersionNotMatch();
const base::Error& ErrUnknownCommand();
const base::Error& ErrContextDone();

// The engine's log facility ("easyrsync", "Rsync log").
logger::Logger& Log();

// A 12,288-byte buffer of the process-wide pool (msgBufPool), given back
// when the handle goes.
class MsgBuf {
 public:
  MsgBuf();
  ~MsgBuf();
  MsgBuf(const MsgBuf&) = delete;
  MsgBuf& operator=(const MsgBuf&) = delete;
  std::span<char> span() { return {buf_.get(), kMsgBufSize}; }

 private:
  std::unique_ptr<char[]> buf_;
};
// Buffers held by the pool now (for tests).
size_t MsgBufPoolIdle();

// Deadline now + seconds on the real clock.
base::TimePoint DeadlineIn(int seconds);

// Places the 4-byte length and text in buf and writes the 4 + L bytes in
// one write; "buffer too small" when they do not fit.
base::Status writeMsgText(base::Writer& w, std::string_view json, std::span<char> buf);
template <typename T>
base::Status writeMsg(base::Writer& w, const T& rec, std::span<char> buf) {
  return writeMsgText(w, base::ToJson(rec), buf);
}

// Sets the read deadline to now + seconds, reads the 4-byte length, refuses
// a length beyond buf with "too big" before reading further, then reads the
// text into buf; the text.
base::Result<std::string_view> readMsgText(base::Conn& c, std::span<char> buf, int seconds);
template <typename T>
base::Status readMsgTimeout(base::Conn& c, T& rec, std::span<char> buf, int seconds) {
  auto text = readMsgText(c, buf, seconds);
  if (!text) return base::Fail(text.error());
  auto r = base::FromJson<T>(*text);
  if (!r) return base::Fail(r.error());
  rec = std::move(*r);
  return base::Ok();
}

// Writes a record with a 60-second write deadline.
template <typename T>
base::Status writeResp(base::Conn& c, const T& rec, std::span<char> buf) {
  if (auto s = c.SetWriteDeadline(DeadlineIn(kMsgTimeoutSeconds)); !s) return s;
  return writeMsg(c, rec, buf);
}

// Sets the write deadline to now + ceil(n / block) x seconds and writes all
// n bytes in one write.
base::Status writeFull(base::Conn& c, std::string_view data, size_t block = kWriteBlock,
                       int seconds = kMsgTimeoutSeconds);


// Any readable, writable, closable store presented as a stream: no
// addresses, deadlines accepted and ignored.
class fileConn final : public base::Conn {
 public:
  explicit fileConn(fs::File& f) : f_(f) {}
  base::Result<size_t> Read(std::span<char> buf) override { return f_.Read(buf); }
  base::Result<size_t> Write(std::string_view data) override { return f_.Write(data); }
  base::Status Close() override { return f_.Close(); }
  base::Addr LocalAddr() const override { return {}; }
  base::Addr RemoteAddr() const override { return {}; }
  base::Status SetReadDeadline(base::TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }

 private:
  fs::File& f_;
};

// The done signal of b, or nullptr when b is a itself or the background
// context (which never ends).
const base::StopSignal* multiContextDone(const base::ContextPtr& a, const base::ContextPtr& b);

// The context's error once it ended: its own, or "already closed".
base::Error ContextErr(const base::ContextPtr& ctx);

// True when version parses and is at least min (dotted numeric versions).
bool VersionAtLeast(std::string_view version, std::string_view min);

// Little-endian helpers of the fixed-size records.
inline void PutI64(char* p, int64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF);
}
inline void PutU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline int64_t GetI64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return static_cast<int64_t>(v);
}
inline uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}

}  // namespace quillora::easyrsync
