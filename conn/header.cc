/*
 * Sends and receives enciphered request headers and the data that follows them. Each side runs one
 * continuous cipher stream over a connection, so header, message and data must be written and read
 * in the same order, byte for byte. WriteMessage and ReadMessage set the count of announced data
 * bytes, and Write and Read draw it down; it starts at -1, which marks that no header has passed
 * yet. The two sniffing functions also steer the writer's choice of its random prefix.
 */
#include "conn/header.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conn/bufpool.h"
#include "conn/rand.h"

namespace quillora::conn {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

void Fatal(std::string_view what) {
  // The precision bounds the print, because a string_view need not end in a zero byte.
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

const base::Error& ErrVersionNotMatch() {
  static const base::Error e("version not match");
  return e;
}
const base::Error& ErrHeaderLenIllegal() {
  static const base::Error e("header len illegal");
  return e;
}

bool IsHttpConn(std::string_view b) {
  // Entries are at most seven characters, as the sniffer passes seven bytes: PROPFIND is cut to
  // PROPFIN, and CONNECT and OPTIONS have no room for their space. Shorter methods keep the space,
  // so "GET/abc" does not match.
  static constexpr std::string_view kMethods[] = {
      "GET ",    "PUT ",    "POST ",   "COPY ",   "MOVE ",   "LOCK ",   "HEAD ",   "TRACE ",
      "MKCOL ",  "PATCH ",  "DELETE ", "CONNECT", "UNLOCK ", "PROPFIN", "PROPPAT", "OPTIONS",
  };
  for (auto m : kMethods) {
    if (b.starts_with(m)) return true;
  }
  return false;
}

bool IsTlsHello(std::string_view b) {
  if (b.size() < 3) return false;
  auto u = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  // The SSL 2 form has the top bit of byte 0 set and type 1 in byte 2, as in 80 2e 01. The TLS
  // form is record type 22 with major version 3 or lower, as in 16 03 01.
  return ((u(0) & 0x80) && u(2) == 1) || (u(0) == 22 && u(1) <= 3);
}

// ---- writer ----

MessageHeaderWriter::MessageHeaderWriter(std::string_view key, std::string_view nonce, std::string_view seed,
                                         base::ConnPtr conn)
    : conn_(std::move(conn)), enc_(key, nonce, seed, true) {}

Result<std::unique_ptr<MessageHeaderWriter>> MessageHeaderWriter::New(std::string_view key, std::string_view nonce,
                                                                      std::string_view seed, base::ConnPtr conn) {
  // The constructor is private, which rules out make_unique. A writer is handed out once its
  // prefix has been drawn.
  std::unique_ptr<MessageHeaderWriter> w(new MessageHeaderWriter(key, nonce, seed, std::move(conn)));
  if (auto s = w->ChoosePrefix(); !s) return Fail(s.error());
  return w;
}

Result<std::unique_ptr<MessageHeaderWriter>> NewMessageHeaderWriter(std::string_view key, std::string_view nonce,
                                                                    std::string_view seed, base::ConnPtr conn) {
  return MessageHeaderWriter::New(key, nonce, seed, std::move(conn));
}

// The first header starts at stream offset 0, so its enciphered prefix is
// what the shared port's sniffer sees: draw until it looks like neither TLS
// nor HTTP.
Status MessageHeaderWriter::ChoosePrefix() {
  std::array<uint8_t, 32> t0;
  // Peeking leaves the stream at offset 0, so the first WriteMessage enciphers the prefix with
  // these same 32 key bytes. If the peek consumed them, the check below would judge bytes that are
  // not sent.
  enc_.PeekTable(t0);
  char wire[32];
  for (;;) {
    if (auto s = RandBytes(ran_bytes_); !s) return Fail(base::Wrap("random prefix", s.error()));
    for (size_t i = 0; i < 32; ++i) wire[i] = static_cast<char>(static_cast<uint8_t>(ran_bytes_[i]) ^ t0[i]);
    std::string_view w(wire, 32);
    if (!IsTlsHello(w) && !IsHttpConn(w.substr(0, 7))) return Ok();
  }
}

Status MessageHeaderWriter::WriteMessage(const MessageBody& msg, uint32_t data_len) {
  size_t m = msg.Size();
  // The length field has 16 bits: 65535 still fits. Refusing here leaves the cipher stream and the
  // connection untouched.
  if (m > 0xffff) return Fail("message too long for the header");
  scratch_.resize(kHeadSize + m);
  char* p = scratch_.data();
  std::memcpy(p, ran_bytes_.data(), 32);
  p[32] = static_cast<char>(kHeaderVersion);
  p[33] = 0;
  PutLE32(p + 36, data_len);
  auto n = msg.MarshalToSizedBuffer(std::span<char>(p + kHeadSize, m));
  if (!n) return Fail(n.error());
  // The length is filled in after marshalling, from the count really written. Low byte first: 300
  // is stored as 0x2c, 0x01.
  p[34] = static_cast<char>(*n & 0xff);
  p[35] = static_cast<char>((*n >> 8) & 0xff);
  write_data_len_ = data_len;
  size_t total = kHeadSize + *n;
  // Prefix, head and message are enciphered in one call and sent in one write. The prefix is the
  // same in every header, but later ones meet a different part of the key stream.
  enc_.XORKeyStream(p, p, total);
  auto w = conn_->Write(std::string_view(p, total));
  if (!w) return Fail(w.error());
  return Ok();
}

Result<size_t> MessageHeaderWriter::Write(std::string_view data) {
  if (write_data_len_ < 0) Fatal("Message not write");
  if (write_data_len_ == 0) return Fail(base::ErrEOF());
  size_t n = std::min<size_t>(data.size(), static_cast<size_t>(write_data_len_));
  if (n == 0) return 0;
  // The caller's data is read-only, so it is enciphered into the scratch buffer.
  scratch_.resize(n);
  enc_.XORKeyStream(scratch_.data(), data.data(), n);
  auto w = conn_->Write(std::string_view(scratch_.data(), n));
  if (!w) return Fail(w.error());
  write_data_len_ -= static_cast<int64_t>(*w);
  // Swapping with an empty string gives the memory back, which clear() need not do; one large
  // write thus does not pin its buffer.
  if (scratch_.capacity() > kScratchSize) std::string().swap(scratch_);
  return *w;
}

Status MessageHeaderWriter::WriteMessageData(const MessageBody& msg, const MessageBody& body) {
  size_t n = body.Size();
  PoolBuf buf = GetBuf(n);
  // The body is encoded before the header goes out, because the header must announce its length.
  // An encoding error therefore sends nothing.
  auto m = body.MarshalToSizedBuffer(std::span<char>(buf.data(), n));
  if (!m) return Fail(m.error());
  if (auto s = WriteMessage(msg, static_cast<uint32_t>(*m)); !s) return s;
  // Write reports EOF when nothing is announced, so an empty body has to stop here to count as
  // success.
  if (*m == 0) return Ok();
  auto w = Write(std::string_view(buf.data(), *m));
  if (!w) return Fail(w.error());
  return Ok();
}

// ---- reader ----

namespace {
std::string_view CheckedKey(std::string_view k) {
  if (k.size() < 56) Fatal("server key shorter than 56 bytes");
  return k;
}
}  // namespace

// Bytes 0 to 31 are the key, 32 to 39 the nonce and 40 to 55 the seed; later bytes are ignored.
MessageHeaderReader::MessageHeaderReader(std::string_view server_key, base::ConnPtr conn, base::Clock& clock)
    : conn_(std::move(conn)),
      clock_(clock),
      dec_(CheckedKey(server_key).substr(0, 32), server_key.substr(32, 8), server_key.substr(40, 16), false) {}

std::unique_ptr<MessageHeaderReader> NewMessageReader(std::string_view server_key, base::ConnPtr conn,
                                                      base::Clock& clock) {
  return std::make_unique<MessageHeaderReader>(server_key, std::move(conn), clock);
}

// The previous header's data must have been read in full, or the leftover bytes would be taken for
// the next header. Message bytes get a fresh deadline, so a slow header can take up to two
// time-outs.
Result<uint32_t> MessageHeaderReader::ReadMessage(MessageBody& msg) {
  char head[kHeadSize];
  if (auto s = conn_->SetReadDeadline(clock_.Now() + kHeaderReadTimeout); !s) return Fail(s.error());
  if (auto s = base::ReadFull(*conn_, head); !s) return Fail(s.error());
  dec_.XORKeyStream(head, head, kHeadSize);
  std::memcpy(ran_bytes_.data(), head, 32);
  // Also catches a wrong key, since the head then deciphers to noise that rarely gives these two
  // values.
  if (static_cast<uint8_t>(head[32]) != kHeaderVersion || head[33] != 0) return Fail(ErrVersionNotMatch());
  size_t m = static_cast<uint8_t>(head[34]) | (static_cast<size_t>(static_cast<uint8_t>(head[35])) << 8);
  if (m == 0) return Fail(ErrHeaderLenIllegal());
  read_data_len_ = GetLE32(head + 36);
  if (auto s = conn_->SetReadDeadline(clock_.Now() + kHeaderReadTimeout); !s) return Fail(s.error());
  PoolBuf buf = GetBuf(m);
  if (auto s = base::ReadFull(*conn_, std::span<char>(buf.data(), m)); !s) return Fail(s.error());
  dec_.XORKeyStream(buf.data(), buf.data(), m);
  if (auto s = msg.Unmarshal(std::string_view(buf.data(), m)); !s) return Fail(s.error());
  // The zero time point clears the deadline, so the header's time-out does not cut off the data
  // that follows.
  if (auto s = conn_->SetReadDeadline(base::TimePoint{}); !s) return Fail(s.error());
  return static_cast<uint32_t>(read_data_len_);
}

Result<MessageHeaderReader::Header> MessageHeaderReader::ReadMessage() {
  Header h;
  RecordBody b(h.msg);
  auto d = ReadMessage(b);
  if (!d) return Fail(d.error());
  h.data_len = *d;
  return h;
}

Result<size_t> MessageHeaderReader::Read(std::span<char> buf) {
  if (read_data_len_ < 0) Fatal("small readDataLen");
  if (read_data_len_ == 0 || buf.empty()) return 0;
  // With 5 bytes left and a 16-byte buffer it asks for 5, which keeps the next header out of the
  // caller's data.
  size_t want = std::min({buf.size(), static_cast<size_t>(read_data_len_), kScratchSize});
  auto n = conn_->Read(buf.first(want));
  if (!n) return n;
  // The stream deciphers in place, so no scratch copy is needed.
  dec_.XORKeyStream(buf.data(), buf.data(), *n);
  read_data_len_ -= static_cast<int64_t>(*n);
  return *n;
}

Status MessageHeaderReader::ReadData(MessageBody& body) {
  if (read_data_len_ < 0) Fatal("small readDataLen");
  // Checked before GetBuf, because the peer chooses this length and it can be close to 4 GiB.
  if (read_data_len_ > kMaxMessageSize) return Fail(ErrDataSizeMax());
  size_t n = static_cast<size_t>(read_data_len_);
  PoolBuf buf = GetBuf(n);
  size_t got = 0;
  while (got < n) {
    auto r = Read(std::span<char>(buf.data() + got, n - got));
    if (!r) return Fail(r.error());
    // Bytes are still owed and the span is not empty, so 0 here means the connection ended early.
    if (*r == 0) return Fail(base::ErrUnexpectedEOF());
    got += *r;
  }
  return body.Unmarshal(std::string_view(buf.data(), n));
}

}  // namespace quillora::conn
