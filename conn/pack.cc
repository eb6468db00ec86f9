/*
 * Encodes a record directly behind its length and reads such frames back into a record. Writing
 * encodes before it touches the stream, so a failed encoding sends nothing. Reading checks the
 * announced length before it takes a larger buffer or any body byte.
 */
#include "conn/pack.h"

#include "conn/bufpool.h"
#include "lib/base/conn.h"

namespace quillora::conn {

base::Status RecordBody::Unmarshal(std::string_view data) {
  if (!m_) return base::Fail("decoding into a const record");
  return m_->Unmarshal(data);
}

const base::Error& ErrDataSizeMax() {
  static const base::Error e("data size max");
  return e;
}

base::Result<size_t> PackMessage(std::span<char> buf, const MessageBody& body) {
  size_t n = body.Size();
  if (buf.size() < 4 + n) return base::Fail(base::ErrShortBuffer());
  auto w = body.MarshalToSizedBuffer(buf.subspan(4, n));
  if (!w) return base::Fail(w.error());
  // Written last because the length is what the encoder reports, not n: a 5-byte encoding gets 05
  // 00 00 00 and the result is 9.
  PutLE32(buf.data(), static_cast<uint32_t>(*w));
  return 4 + *w;
}

base::Status PackConnMessage(base::Writer& w, const MessageBody& body) {
  size_t n = body.Size();
  PoolBuf buf = GetBuf(n + 4);
  auto m = PackMessage(std::span<char>(buf.data(), n + 4), body);
  if (!m) return base::Fail(m.error());
  auto wr = w.Write(std::string_view(buf.data(), *m));
  if (!wr) return base::Fail(wr.error());
  return base::Ok();
}

base::Status UnpackConnMessage(base::Reader& r, MessageBody& body) {
  // Also holds bodies up to 1024 bytes, overwriting the decoded length; 1025 takes a second
  // buffer.
  PoolBuf first = GetBuf(1024);
  if (auto s = base::ReadFull(r, std::span<char>(first.data(), 4)); !s) return s;
  uint32_t len = GetLE32(first.data());
  if (len > kMaxMessageSize) return base::Fail(ErrDataSizeMax());
  PoolBuf second;
  char* p = first.data();
  if (len > 1024) {
    second = GetBuf(len);
    p = second.data();
  }
  if (auto s = base::ReadFull(r, std::span<char>(p, len)); !s) return s;
  return body.Unmarshal(std::string_view(p, len));
}

}  // namespace quillora::conn
