/*
 * Writes one remote file over an SFTP channel of its own on an existing SSH session, building the
 * version 3 packets itself so that many writes can be under way at once. Open starts the channel,
 * agrees on the protocol and obtains a file handle; Write collects bytes into one reusable packet,
 * which is sent when full while earlier answers are gathered; Close sends the rest, waits for
 * every answer and closes the handle. The session's lock is taken only around libssh calls, so
 * other users of the connection get their turn. The object's own buffers are not locked, so it
 * serves one caller at a time.
 */
#include "sftp/writechannel.h"

#include <fcntl.h>
#include <libssh/libssh.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "sftp/session.h"

namespace quillora::sftp {

using base::Fail;
using base::Result;
using base::Status;

namespace {

// SFTP version 3 packet types and flags.
constexpr uint8_t kInit = 1, kVersion = 2, kOpen = 3, kClose = 4, kWrite = 6;
constexpr uint8_t kStatus = 101, kHandle = 102;
constexpr uint32_t kOpenWrite = 0x02, kOpenCreate = 0x08, kOpenTruncate = 0x10, kOpenExclusive = 0x20;
constexpr uint32_t kAttrPermissions = 0x04;
// Status codes.
constexpr uint32_t kOk = 0, kNoSuchFile = 2, kPermissionDenied = 3, kFileExists = 11;
// Answers to writes are small; anything larger than this is not an answer
// the channel can be in step with.
constexpr uint32_t kLongestAnswer = 256 * 1024;
// One wait inside libssh, with the connection's lock held.
constexpr int kSliceMs = 50;

// Most significant byte first, as SFTP requires: 258 becomes 0, 0, 1, 2.
void Put32(std::string& b, uint32_t v) {
  const char c[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  b.append(c, 4);
}
void Put64(std::string& b, uint64_t v) {
  Put32(b, static_cast<uint32_t>(v >> 32));
  Put32(b, static_cast<uint32_t>(v));
}
void PutString(std::string& b, std::string_view s) {
  Put32(b, static_cast<uint32_t>(s.size()));
  b.append(s);
}
// Overwrites four bytes that must already exist; used for lengths known only once a packet is
// complete.
void Set32(std::string& b, size_t at, uint32_t v) {
  b[at] = static_cast<char>(v >> 24);
  b[at + 1] = static_cast<char>(v >> 16);
  b[at + 2] = static_cast<char>(v >> 8);
  b[at + 3] = static_cast<char>(v);
}

// Reads fields of an answer front to back; any read past its end fails.
class Fields {
 public:
  explicit Fields(std::string_view b) : b_(b) {}
  bool U8(uint8_t& v) {
    if (b_.size() < 1) return false;
    v = static_cast<uint8_t>(b_[0]);
    b_.remove_prefix(1);
    return true;
  }
  bool U32(uint32_t& v) {
    if (b_.size() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(b_[static_cast<size_t>(i)]);
    b_.remove_prefix(4);
    return true;
  }
  // The result points into the answer and is valid only while that lives. If the length can be
  // read but the bytes are missing, the length is already consumed, so a failure ends the parsing.
  bool String(std::string_view& s) {
    uint32_t n = 0;
    if (!U32(n) || b_.size() < n) return false;
    s = b_.substr(0, n);
    b_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view b_;
};

// Also used for answers that make no sense: once the stream is out of step, nothing later on the
// channel can be trusted to match its request.
base::Error Lost(std::string_view op, std::string_view path, std::string_view why) {
  return base::Error::WithDetail(std::string(op) + " " + std::string(path) + ": " + std::string(why),
                                 ConnectionLost{});
}

// The error of a status answer, named as the session names libssh's.
base::Error StatusError(std::string_view op, std::string_view path, uint32_t code, std::string_view msg) {
  std::string where = std::string(op) + " " + std::string(path) + ": ";
  switch (code) {
    case kNoSuchFile: return base::Error(where + "no such file", base::ErrNotExist());
    case kPermissionDenied: return base::Error(where + "permission denied", base::ErrPermission());
    case kFileExists: return base::Error(where + "file exists", base::ErrExist());
    default: return base::Error(where + "sftp status " + std::to_string(code) + " (" + std::string(msg) + ")");
  }
}

// A status answer's id, code and message.
bool ParseStatus(std::string_view answer, uint32_t& id, uint32_t& code, std::string_view& msg) {
  Fields f(answer);
  uint8_t type = 0;
  if (!f.U8(type) || type != kStatus || !f.U32(id) || !f.U32(code)) return false;
  if (!f.String(msg)) msg = "";  // version 3 servers may leave the message out
  return true;
}

}  // namespace

WriteChannel::WriteChannel(SessionPtr s, std::string path, base::Duration bound)
    : s_(std::move(s)), path_(std::move(path)), bound_(bound) {}

WriteChannel::~WriteChannel() {
  // Abandons the file without waiting for outstanding answers. Only a successful Close tells the
  // caller that the server accepted everything.
  if (!closed_) drop();
}

Result<std::unique_ptr<WriteChannel>> WriteChannel::Open(SessionPtr s, const std::string& path, int flags,
                                                         mode_t perm, base::Duration bound) {
  std::unique_ptr<WriteChannel> w(new WriteChannel(std::move(s), path, bound));
  // On failure the destructor of w releases the channel, unless start has already done so and set
  // closed_.
  if (auto st = w->start(flags, perm); !st) return Fail(st.error());
  return w;
}

Status WriteChannel::start(int flags, mode_t perm) {
  {
    std::lock_guard l(s_->mu);
    if (s_->ssh == nullptr) return Fail(Lost("create", path_, "connection lost"));
    ch_ = ssh_channel_new(s_->ssh);
    const bool opened = ch_ != nullptr && ssh_channel_open_session(ch_) == SSH_OK;
    if (!opened || ssh_channel_request_subsystem(ch_, "sftp") != SSH_OK) {
      // The text is fetched before the channel is closed and freed, since later libssh calls may
      // replace it.
      std::string why = std::string("create ") + path_ + ": sftp channel: " + ssh_get_error(s_->ssh);
      const bool lost = ssh_is_connected(s_->ssh) == 0;
      if (ch_ != nullptr) {
        if (opened) ssh_channel_close(ch_);
        ssh_channel_free(ch_);
      }
      ch_ = nullptr;
      closed_ = true;
      // The two details let a caller tell a dead connection from a live one that merely grants no
      // further channel.
      if (lost) return Fail(base::Error::WithDetail(why, ConnectionLost{}));
      return Fail(base::Error::WithDetail(why, ChannelRefused{}));
    }
  }
  std::string init;
  // Five bytes follow: one for the type and four for the version.
  Put32(init, 5);
  init += static_cast<char>(kInit);
  Put32(init, 3);
  if (auto st = send(init); !st) return st;
  auto version = next(true);
  if (!version) return Fail(version.error());
  if (version->empty() || static_cast<uint8_t>((*version)[0]) != kVersion) {
    return Fail(base::Error::WithDetail("create " + path_ + ": no sftp version answer", ChannelRefused{}));
  }

  uint32_t pflags = kOpenWrite;
  // Only these three flags are translated; write access is always requested and read access never.
  if (flags & O_CREAT) pflags |= kOpenCreate;
  if (flags & O_TRUNC) pflags |= kOpenTruncate;
  if (flags & O_EXCL) pflags |= kOpenExclusive;
  const uint32_t id = next_id_++;
  std::string open;
  Put32(open, 0);
  open += static_cast<char>(kOpen);
  Put32(open, id);
  PutString(open, path_);
  Put32(open, pflags);
  Put32(open, kAttrPermissions);
  // Drops the file type bits: 0100644 is sent as 0644.
  Put32(open, static_cast<uint32_t>(perm & 07777));
  // The length does not count itself. For a path of four bytes the packet has 29 bytes and the
  // field says 25.
  Set32(open, 0, static_cast<uint32_t>(open.size() - 4));
  if (auto st = send(open); !st) return st;
  auto answer = next(true);
  if (!answer) return Fail(answer.error());
  Fields f(*answer);
  uint8_t type = 0;
  uint32_t got = 0;
  if (!f.U8(type) || !f.U32(got) || got != id) return Fail(Lost("create", path_, "answer out of step"));
  // Success arrives as a handle, so a status here means that the open was refused.
  if (type == kStatus) {
    uint32_t sid = 0, code = 0;
    std::string_view msg;
    if (!ParseStatus(*answer, sid, code, msg)) return Fail(Lost("create", path_, "bad status answer"));
    return Fail(StatusError("create", path_, code, msg));
  }
  std::string_view handle;
  if (type != kHandle || !f.String(handle)) return Fail(Lost("create", path_, "bad handle answer"));
  handle_ = handle;

  // Every write request: length, type, id, handle, offset, data length.
  Put32(pkt_, 0);
  pkt_ += static_cast<char>(kWrite);
  Put32(pkt_, 0);
  PutString(pkt_, handle_);
  Put64(pkt_, 0);
  Put32(pkt_, 0);
  // The header is 25 bytes plus the handle. It is built once, and ship changes only the length,
  // id, offset and data length.
  header_ = pkt_.size();
  pkt_.reserve(header_ + kChunk);
  return {};
}

Status WriteChannel::send(std::string_view packet) {
  std::lock_guard l(s_->mu);
  // Must be checked under the lock before each use of ch_: when the session is closed elsewhere,
  // ch_ points to a channel already freed.
  if (s_->ssh == nullptr || ch_ == nullptr) return Fail(Lost("write", path_, "connection lost"));
  while (!packet.empty()) {
    // Blocks while the server's window is full, reading what comes in meanwhile.
    const int n = ssh_channel_write(ch_, packet.data(), static_cast<uint32_t>(packet.size()));
    if (n == SSH_ERROR || n < 0) return Fail(Lost("write", path_, ssh_get_error(s_->ssh)));
    packet.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Returns one answer without its length field. Partial answers stay in in_ for the next call.
// Without wait, an empty string means that no complete answer has arrived.
Result<std::string> WriteChannel::next(bool wait) {
  const auto deadline = std::chrono::steady_clock::now() + bound_;
  std::array<char, 16 * 1024> buf;
  for (;;) {
    if (in_.size() >= 4) {
      Fields f(in_);
      uint32_t len = 0;
      f.U32(len);
      // Refusing length 0 also keeps the empty string free to mean "nothing yet".
      if (len == 0 || len > kLongestAnswer) return Fail(Lost("write", path_, "answer out of step"));
      if (in_.size() >= 4 + static_cast<size_t>(len)) {
        std::string answer = in_.substr(4, len);
        in_.erase(0, 4 + static_cast<size_t>(len));
        return answer;
      }
    }
    int n = 0;
    bool eof = false;
    {
      // Held for one short read at a time, so a long wait does not shut out the connection's other
      // users.
      std::lock_guard l(s_->mu);
      if (s_->ssh == nullptr || ch_ == nullptr) return Fail(Lost("write", path_, "connection lost"));
      n = wait ? ssh_channel_read_timeout(ch_, buf.data(), buf.size(), 0, kSliceMs)
               : ssh_channel_read_nonblocking(ch_, buf.data(), buf.size(), 0);
      if (n == SSH_ERROR) return Fail(Lost("write", path_, ssh_get_error(s_->ssh)));
      // End of file counts only when the read brought nothing, so answers that arrived before it
      // are still delivered.
      eof = n <= 0 && ssh_channel_is_eof(ch_) != 0;
    }
    if (n > 0) {
      in_.append(buf.data(), static_cast<size_t>(n));
      continue;
    }
    if (eof) return Fail(Lost("write", path_, "the server closed the channel"));
    if (!wait) return std::string();
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(base::Error("write " + path_ + ": no answer from the server in time"));
    }
  }
}

Status WriteChannel::take(const std::string& answer) {
  uint32_t id = 0, code = 0;
  std::string_view msg;
  if (!ParseStatus(answer, id, code, msg)) return Fail(Lost("write", path_, "bad write answer"));
  // Answers may come in a different order from the requests, so the id is looked up rather than
  // expected at the front.
  auto it = std::find(flight_.begin(), flight_.end(), id);
  if (it == flight_.end()) return Fail(Lost("write", path_, "answer to no request"));
  flight_.erase(it);
  // Keeps the first error and still returns success, because the stream is in step; callers have
  // to look at failed_ themselves.
  if (code != kOk && !failed_) failed_ = StatusError("write", path_, code, msg);
  return {};
}

Status WriteChannel::ship() {
  const size_t n = pkt_.size() - header_;
  // With nothing collected no request goes out, so an empty file is just opened and closed.
  if (n == 0) return {};
  const uint32_t id = next_id_++;
  Set32(pkt_, 0, static_cast<uint32_t>(pkt_.size() - 4));
  Set32(pkt_, 5, id);
  // The offset and the data length close the header.
  for (int i = 0; i < 8; ++i) pkt_[header_ - 12 + static_cast<size_t>(i)] = static_cast<char>(offset_ >> (56 - 8 * i));
  // With a four-byte handle header_ is 29: the offset fills bytes 17 to 24 and this length bytes
  // 25 to 28.
  Set32(pkt_, header_ - 4, static_cast<uint32_t>(n));
  if (auto st = send(pkt_); !st) return st;
  // Must be noted before answers are read, or take would find no request for this id.
  flight_.push_back(id);
  offset_ += n;
  pkt_.resize(header_);
  // Take what has come back; wait only while the window is full.
  for (;;) {
    // Evaluated again after each answer, so fewer than kWindow requests are outstanding when ship
    // succeeds.
    auto a = next(flight_.size() >= kWindow);
    if (!a) return Fail(a.error());
    if (a->empty()) return {};
    if (auto st = take(*a); !st) return st;
    if (failed_) return Fail(*failed_);
  }
}

// Success means that the bytes were copied or sent, not stored. An error from the server may show
// only in a later Write or in Close.
Result<size_t> WriteChannel::Write(std::string_view data) {
  if (closed_) return Fail(base::ErrClosed());
  if (failed_) return Fail(*failed_);
  const size_t total = data.size();
  while (!data.empty()) {
    const size_t room = header_ + kChunk - pkt_.size();
    const size_t k = std::min(room, data.size());
    pkt_.append(data.data(), k);
    data.remove_prefix(k);
    if (pkt_.size() == header_ + kChunk) {
      if (auto st = ship(); !st) return Fail(st.error());
    }
  }
  return total;
}

Status WriteChannel::Close() {
  if (closed_) return Fail(base::ErrClosed());
  auto finish = [&]() -> Status {
    if (failed_) return Fail(*failed_);
    if (auto st = ship(); !st) return st;
    // All write answers must be in before the close request, because the answer read after it is
    // taken to be its own.
    while (!flight_.empty()) {
      auto a = next(true);
      if (!a) return Fail(a.error());
      if (auto st = take(*a); !st) return st;
    }
    // take only records a refused write, so the last answers have to be checked here.
    if (failed_) return Fail(*failed_);
    const uint32_t id = next_id_++;
    std::string close;
    Put32(close, 0);
    close += static_cast<char>(kClose);
    Put32(close, id);
    PutString(close, handle_);
    Set32(close, 0, static_cast<uint32_t>(close.size() - 4));
    if (auto st = send(close); !st) return st;
    auto a = next(true);
    if (!a) return Fail(a.error());
    uint32_t got = 0, code = 0;
    std::string_view msg;
    if (!ParseStatus(*a, got, code, msg) || got != id) return Fail(Lost("close", path_, "bad close answer"));
    if (code != kOk) return Fail(StatusError("close", path_, code, msg));
    return {};
  };
  auto st = finish();
  if (!st) {
    drop();
    return st;
  }
  std::lock_guard l(s_->mu);
  closed_ = true;
  // finish gave up the lock, so the session may have been closed since the server's answer.
  if (s_->ssh == nullptr || ch_ == nullptr) return Fail(Lost("close", path_, "connection lost"));
  ssh_channel_send_eof(ch_);
  ssh_channel_close(ch_);
  ssh_channel_free(ch_);
  ch_ = nullptr;
  return {};
}

void WriteChannel::drop() {
  std::lock_guard l(s_->mu);
  closed_ = true;
  // A closed session freed its channels with it.
  if (s_->ssh != nullptr && ch_ != nullptr) {
    ssh_channel_close(ch_);
    ssh_channel_free(ch_);
  }
  ch_ = nullptr;
}

}  // namespace quillora::sftp
