#include "talvorine/lib/protocol/framing.h"

#include <fmt/format.h>
#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "sdkbase/protowire/wire.h"
#include "talvorine/lib/logger/logger.h"
#include "talvorine/lib/protocol/limits.h"
#include "talvorine/lib/protocol/stop.h"

namespace talvorine::protocol {

namespace pw = quillora::sdkbase::protowire;

namespace {

logger::Logger& L() {
  static std::shared_ptr<logger::Logger> l = logger::Default().NewFacility("protocol", "The BEP protocol");
  return *l;
}

void Put16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}
void Put32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}
uint32_t Get32(const char* p) {
  return static_cast<uint32_t>(static_cast<uint8_t>(p[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(p[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(p[2])) << 8 | static_cast<uint8_t>(p[3]);
}

const pw::Record& Rec(const Message& m) {
  return std::visit([](const auto& r) -> const pw::Record& { return r; }, m);
}
pw::Record& Rec(Message& m) {
  return std::visit([](auto& r) -> pw::Record& { return r; }, m);
}

// Writes the header of hl bytes after its 2-byte length at p.
void PutHeader(char* p, const Header& h, size_t hl) {
  Put16(p, static_cast<uint16_t>(hl));
  h.MarshalToSizedBuffer(p + 2, hl);
}

// The frame writers get the message's encoded size from WriteMessage, which
// measures it once; encoding into a buffer of exactly that size needs no
// second pass.
base::Status WriteUncompressed(base::Writer& w, const Message& m, size_t ml) {
  const pw::Record& r = Rec(m);
  Header h;
  h.Type = TypeOf(m);
  h.Compression = MessageCompressionNone;
  size_t hl = h.ByteSize();
  BufferPool& pool = SharedBufferPool();
  Buffer buf = pool.Get(2 + hl + 4 + ml);
  char* p = buf.data();
  PutHeader(p, h, hl);
  Put32(p + 2 + hl, static_cast<uint32_t>(ml));
  r.MarshalToSizedBuffer(p + 6 + hl, ml);
  auto n = w.Write(buf.view());
  size_t written = n ? *n : 0;
  pool.Put(std::move(buf));
  L().Debugf(
      "wrote {} bytes on the wire (2 bytes length, {} bytes header, 4 bytes message length, {} bytes message), "
      "err={}",
      written, hl, ml, n ? "<nil>" : n.error().Text());
  if (!n) return base::Fail(base::Wrap("writing message", n.error()));
  return base::Ok();
}

base::Status WriteCompressed(base::Writer& w, const Message& m, size_t ul) {
  const pw::Record& r = Rec(m);
  BufferPool& pool = SharedBufferPool();
  Buffer buf = pool.Get(ul);
  r.MarshalToSizedBuffer(buf.data(), ul);
  auto payload = Lz4Compress(buf.view());
  if (!payload) {
    pool.Put(std::move(buf));
    return base::Fail(base::Wrap("compressing message", payload.error()));
  }
  Header h;
  h.Type = TypeOf(m);
  h.Compression = MessageCompressionLZ4;
  size_t hl = h.ByteSize();
  size_t ml = payload->size();
  buf = pool.Upgrade(std::move(buf), 2 + hl + 4 + ml);
  char* p = buf.data();
  PutHeader(p, h, hl);
  Put32(p + 2 + hl, static_cast<uint32_t>(ml));
  std::memcpy(p + 6 + hl, payload->data(), ml);
  pool.Put(std::move(*payload));
  auto n = w.Write(buf.view());
  size_t written = n ? *n : 0;
  pool.Put(std::move(buf));
  L().Debugf(
      "wrote {} bytes on the wire (2 bytes length, {} bytes header, 4 bytes message length, {} bytes message ({} "
      "uncompressed)), err={}",
      written, hl, ml, ul, n ? "<nil>" : n.error().Text());
  if (!n) return base::Fail(base::Wrap("writing message", n.error()));
  return base::Ok();
}

base::Result<Message> NewMessage(MessageType t) {
  switch (t) {
    case MessageTypeClusterConfig: return Message(std::in_place_type<ClusterConfig>);
    case MessageTypeIndex: return Message(std::in_place_type<Index>);
    case MessageTypeIndexUpdate: return Message(std::in_place_type<IndexUpdate>);
    case MessageTypeRequest: return Message(std::in_place_type<Request>);
    case MessageTypeResponse: return Message(std::in_place_type<Response>);
    case MessageTypeDownloadProgress: return Message(std::in_place_type<DownloadProgress>);
    case MessageTypePing: return Message(std::in_place_type<Ping>);
    case MessageTypeClose: return Message(std::in_place_type<Close>);
  }
  return base::Fail(ErrUnknownMessageType());
}

// Reads a body of n bytes. The buffer grows with the bytes that arrive:
// it starts at the smallest pool class and doubles only once it is full,
// so a peer that announces a large message and then stalls holds at most
// twice what it has sent (at least one class), never what it announced.
base::Result<Buffer> ReadBody(base::Reader& r, size_t n) {
  BufferPool& pool = SharedBufferPool();
  size_t step = std::min(n, kMinBlockSize);
  // Room for the first doubling from the start: the response carrying a
  // block is a few bytes over the smallest class and is then read without
  // a copy.
  Buffer b = pool.Get(std::min(n, 2 * kMinBlockSize));
  b.resize(step);
  size_t have = 0;
  for (;;) {
    if (auto st = base::ReadFull(r, std::span<char>(b.data() + have, step - have)); !st) {
      pool.Put(std::move(b));
      // A stream that ends after part of the body ends inside it.
      if (have > 0 && st.error().Is(base::ErrEOF())) return base::Fail(base::ErrUnexpectedEOF());
      return std::unexpected(st.error());
    }
    have = step;
    if (have == n) break;
    step = std::min(n, 2 * step);
    if (step <= b.capacity()) {
      b.resize(step);
      continue;
    }
    Buffer bigger = pool.Get(step);
    std::memcpy(bigger.data(), b.data(), have);
    pool.Put(std::move(b));
    b = std::move(bigger);
  }
  return b;
}

// Yields the bytes already read first, then the rest of the stream.
class prefixedReader final : public base::Reader {
 public:
  prefixedReader(std::string_view pre, base::Reader& r) : pre_(pre), r_(r) {}
  base::Result<size_t> Read(std::span<char> out) override {
    if (pre_.empty()) return r_.Read(out);
    size_t n = std::min(out.size(), pre_.size());
    std::memcpy(out.data(), pre_.data(), n);
    pre_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view pre_;
  base::Reader& r_;
};

// Responses at least this long have their data read straight into the
// record's string.
constexpr size_t kDirectResponseBytes = 4 << 10;

// Reads the uncompressed response body of ml bytes with the block read
// straight from the transport into the record's string: no buffer between
// them and no second copy. The record decodes as the whole body would: the
// fields before the data and after it are merged around it, as a single
// pass would merge them. A body not laid out as an ID and then the data
// (another encoder's order) is left to the general path: `pre` then holds
// the bytes read so far, and nullopt is returned.
std::optional<base::Result<Message>> ReadResponse(base::Reader& r, size_t ml, std::array<char, 24>& pre,
                                                  size_t& k, const ResponseBuffers* buffers) {
  k = std::min(ml, pre.size());
  if (auto st = base::ReadFull(r, std::span<char>(pre.data(), k)); !st)
    return base::Fail(base::Wrap("reading message", st.error()));
  // The ID (field 1) if any, then the data's key (field 2, bytes) and
  // length, all within the bytes read.
  size_t i = 0;
  uint64_t v = 0;
  if (pre[0] == 0x08) {
    i = 1;
    if (pw::ReadVarint(pre.data(), k, i, v) != pw::kVarintOk) return std::nullopt;
  }
  const size_t headEnd = i;
  const int64_t id = static_cast<int64_t>(v);
  if (i >= k || pre[i] != 0x12) return std::nullopt;
  ++i;
  if (pw::ReadVarint(pre.data(), k, i, v) != pw::kVarintOk || v > ml - i) return std::nullopt;
  const size_t dataStart = i, dataLen = static_cast<size_t>(v);
  const size_t fromPre = std::min(k - dataStart, dataLen);

  auto more = [&](char* at, size_t n) -> base::Status {
    if (auto st = base::ReadFull(r, std::span<char>(at, n)); !st) {
      // The body began with the bytes read above: it ends inside.
      if (st.error().Is(base::ErrEOF())) return base::Fail(base::ErrUnexpectedEOF());
      return st;
    }
    return base::Ok();
  };
  // s with n bytes, left as they are: the reads that follow fill them. (The
  // size the library hands the callback is not relied on: some versions
  // pass the capacity.)
  auto sized = [](std::string& str, size_t n) { str.resize_and_overwrite(n, [n](char*, size_t) { return n; }); };
  // The requester's own string where it has room (made for what it
  // asked, so the peer's length makes nothing larger). Else grown as the
  // data arrives, as ReadBody grows its buffer: a peer that announces a
  // large block and stalls holds at most twice what it sent.
  std::string data;
  if (buffers && dataLen > 0) data = (*buffers)(id, dataLen);
  size_t step = dataLen;
  if (data.capacity() < dataLen) {
    data = std::string();
    data.reserve(std::min(dataLen, 2 * kMinBlockSize));
    step = std::min(dataLen, kMinBlockSize);
  }
  sized(data, step);
  std::memcpy(data.data(), pre.data() + dataStart, fromPre);
  size_t have = fromPre;
  for (;;) {
    if (have < step) {
      if (auto st = more(data.data() + have, step - have); !st)
        return base::Fail(base::Wrap("reading message", st.error()));
      have = step;
    }
    if (have == dataLen) break;
    step = std::min(dataLen, 2 * step);
    sized(data, step);
  }
  // What follows the data (the code, fields of newer versions): first what
  // was read with the head, then the rest.
  const size_t tailLen = ml - dataStart - dataLen;
  const size_t tailPre = k - dataStart - fromPre;
  std::string tail;
  sized(tail, tailLen);
  std::memcpy(tail.data(), pre.data() + dataStart + fromPre, tailPre);
  if (tailLen > tailPre) {
    if (auto st = more(tail.data() + tailPre, tailLen - tailPre); !st)
      return base::Fail(base::Wrap("reading message", st.error()));
  }
  // The size check of the general path passes for any uncompressed
  // response: its decoded size is its length, already held to the limit.
  Message msg(std::in_place_type<Response>);
  Response& resp = std::get<Response>(msg);
  if (auto st = resp.Unmarshal(std::string_view(pre.data(), headEnd)); !st)
    return base::Fail(base::Wrap("unmarshalling message", st.error()));
  resp.Data = std::move(data);
  if (auto st = resp.Unmarshal(tail); !st) return base::Fail(base::Wrap("unmarshalling message", st.error()));
  return msg;
}

}  // namespace

const base::Error& ErrUnknownMessageType() {
  static const base::Error e("unknown message");
  return e;
}

std::string MarshalText(Compression c) {
  switch (c) {
    case CompressionMetadata: return "metadata";
    case CompressionNever: return "never";
    case CompressionAlways: return "always";
  }
  return "";
}

Compression UnmarshalCompressionText(std::string_view text) {
  if (text == "never" || text == "false") return CompressionNever;
  if (text == "always") return CompressionAlways;
  return CompressionMetadata;
}

std::string GoString(Compression c) { return "\"" + ToString(c) + "\""; }

MessageType TypeOf(const Message& m) { return static_cast<MessageType>(static_cast<int32_t>(m.index())); }

bool ShouldCompressMessage(const Message& m, Compression c) { return ShouldCompressMessage(m, c, Rec(m).ByteSize()); }

bool ShouldCompressMessage(const Message& m, Compression c, size_t size) {
  switch (c) {
    case CompressionNever: return false;
    case CompressionAlways: return size >= kCompressionThreshold;
    case CompressionMetadata:
      if (std::holds_alternative<Response>(m)) return false;
      return size >= kCompressionThreshold;
  }
  Stop("unknown compression setting");
}

std::string MessageContext(const Message& m) {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, ClusterConfig>) return "cluster-config";
        else if constexpr (std::is_same_v<T, Index>) return fmt::format("index for {}", r.Folder);
        else if constexpr (std::is_same_v<T, IndexUpdate>) return fmt::format("index-update for {}", r.Folder);
        else if constexpr (std::is_same_v<T, Request>)
          return fmt::format("request for \"{}\" in {}", r.Name, r.Folder);
        else if constexpr (std::is_same_v<T, Response>) return "response";
        else if constexpr (std::is_same_v<T, DownloadProgress>)
          return fmt::format("download-progress for {}", r.Folder);
        else if constexpr (std::is_same_v<T, Ping>) return "ping";
        else return "close";
      },
      m);
}

base::Result<Buffer> Lz4Compress(std::string_view data) {
  if (data.size() >= kMaxLZ4Len) return base::Fail("lz4: input too large");
  size_t n = data.size();
  BufferPool& pool = SharedBufferPool();
  Buffer buf = pool.Get(n + n / 255 + 20);
  int c = LZ4_compress_default(data.data(), buf.data() + 4, static_cast<int>(n), static_cast<int>(buf.size() - 4));
  if (c <= 0) {
    pool.Put(std::move(buf));
    return base::Fail("lz4: compression failed");
  }
  Put32(buf.data(), static_cast<uint32_t>(n));
  buf.resize(4 + static_cast<size_t>(c));
  return buf;
}

base::Result<Buffer> Lz4Decompress(std::string_view payload) {
  if (payload.size() < 4) return base::Fail("lz4: payload too short");
  uint64_t u = Get32(payload.data());
  uint64_t block = payload.size() - 4;
  // One LZ4 input byte yields at most 255 output bytes: a larger length is
  // a lie, refused before the buffer is allocated.
  if (u > kMaxLZ4Len || u > block * 255) return base::Fail(fmt::format("lz4: invalid uncompressed length {}", u));
  BufferPool& pool = SharedBufferPool();
  Buffer buf = pool.Get(static_cast<size_t>(u));
  if (u == 0 && block == 1 && payload[4] == 0) return buf;
  int d = LZ4_decompress_safe(payload.data() + 4, buf.data(), static_cast<int>(block), static_cast<int>(u));
  if (d < 0 || static_cast<uint64_t>(d) != u) {
    pool.Put(std::move(buf));
    return base::Fail("lz4: corrupt input");
  }
  return buf;
}

base::Status WriteMessage(base::Writer& w, const Message& m, Compression c) {
  size_t size = Rec(m).ByteSize();  // the frame's one size pass
  if (ShouldCompressMessage(m, c, size)) return WriteCompressed(w, m, size);
  return WriteUncompressed(w, m, size);
}

void FrameBatch::Shrink(size_t keep) {
  if (cap_ <= keep || len_ > keep) return;
  auto p = std::make_unique_for_overwrite<char[]>(keep);
  std::memcpy(p.get(), p_.get(), len_);
  p_ = std::move(p);
  cap_ = keep;
}

char* FrameBatch::Extend(size_t n) {
  if (cap_ - len_ < n) {
    // Small at first: most connections only ever write small messages. A
    // 64 KiB batch from the start went back to the heap with every
    // connection that closed and grew it again for the next.
    size_t cap = std::max({cap_ * 2, len_ + n, size_t{4} << 10});
    auto p = std::make_unique_for_overwrite<char[]>(cap);
    if (len_ > 0) std::memcpy(p.get(), p_.get(), len_);
    p_ = std::move(p);
    cap_ = cap;
  }
  char* at = p_.get() + len_;
  len_ += n;
  return at;
}

base::Status AppendMessage(FrameBatch& out, const Message& m, Compression c) {
  const pw::Record& r = Rec(m);
  size_t ml = r.ByteSize();
  Header h;
  h.Type = TypeOf(m);
  if (!ShouldCompressMessage(m, c, ml)) {
    h.Compression = MessageCompressionNone;
    size_t hl = h.ByteSize();
    char* p = out.Extend(2 + hl + 4 + ml);
    PutHeader(p, h, hl);
    Put32(p + 2 + hl, static_cast<uint32_t>(ml));
    r.MarshalToSizedBuffer(p + 6 + hl, ml);
    return base::Ok();
  }
  BufferPool& pool = SharedBufferPool();
  Buffer buf = pool.Get(ml);
  r.MarshalToSizedBuffer(buf.data(), ml);
  auto payload = Lz4Compress(buf.view());
  pool.Put(std::move(buf));
  if (!payload) return base::Fail(base::Wrap("compressing message", payload.error()));
  h.Compression = MessageCompressionLZ4;
  size_t hl = h.ByteSize();
  size_t pl = payload->size();
  char* p = out.Extend(2 + hl + 4 + pl);
  PutHeader(p, h, hl);
  Put32(p + 2 + hl, static_cast<uint32_t>(pl));
  std::memcpy(p + 6 + hl, payload->data(), pl);
  pool.Put(std::move(*payload));
  return base::Ok();
}

base::Status AppendResponse(FrameBatch& out, int64_t id, ErrorCode code, std::string_view data, Compression c) {
  auto at = AppendResponseAround(out, id, code, data, c, true);
  if (!at) return base::Fail(at.error());
  return base::Ok();
}

base::Result<size_t> AppendResponseAround(FrameBatch& out, int64_t id, ErrorCode code, std::string_view data,
                                          Compression c, bool copyData) {
  // The record's fields go out in number order: the ID, the data, the
  // code. The first and the last are encoded by the record itself, the
  // data between them from the caller's bytes.
  Response head;
  head.ID = id;
  Response tail;
  tail.Code = code;
  size_t hs = head.ByteSize(), ts = tail.ByteSize();
  size_t ml = hs + 1 + pw::VarintSize(data.size()) + data.size() + ts;
  static const Message kResponse{std::in_place_type<Response>};
  if (data.empty() || ShouldCompressMessage(kResponse, c, ml)) {
    Response whole;
    whole.ID = id;
    whole.Code = code;
    whole.Data = std::string(data);
    if (auto st = AppendMessage(out, Message(std::move(whole)), c); !st) return base::Fail(st.error());
    return kWhole;
  }
  Header h;
  h.Type = MessageTypeResponse;
  h.Compression = MessageCompressionNone;
  size_t hl = h.ByteSize();
  // Without the data, room for the head and the tail only.
  char* p = out.Extend(2 + hl + 4 + ml - (copyData ? 0 : data.size()));
  PutHeader(p, h, hl);
  Put32(p + 2 + hl, static_cast<uint32_t>(ml));
  p += 6 + hl;
  head.MarshalToSizedBuffer(p, hs);
  p += hs;
  *p++ = 0x12;  // field 2, length-delimited
  for (uint64_t v = data.size(); ; v >>= 7) {
    if (v < 0x80) {
      *p++ = static_cast<char>(v);
      break;
    }
    *p++ = static_cast<char>((v & 0x7F) | 0x80);
  }
  if (copyData) {
    std::memcpy(p, data.data(), data.size());
    tail.MarshalToSizedBuffer(p + data.size(), ts);
    return kWhole;
  }
  tail.MarshalToSizedBuffer(p, ts);
  return static_cast<size_t>(p - out.view().data());
}

base::Result<Message> ReadMessage(base::Reader& r, std::array<char, 4>& scratch, const ResponseBuffers* buffers) {
  BufferPool& pool = SharedBufferPool();
  if (auto st = base::ReadFull(r, std::span<char>(scratch.data(), 2)); !st)
    return base::Fail(base::Wrap("reading length", st.error()));
  int16_t hl = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(scratch[0]) << 8 |
                                                          static_cast<uint8_t>(scratch[1])));
  if (hl < 0) return base::Fail(fmt::format("negative header length {}", hl));
  Header h;
  {
    Buffer hb = pool.Get(static_cast<size_t>(hl));
    if (auto st = base::ReadFull(r, std::span<char>(hb.data(), hb.size())); !st) {
      pool.Put(std::move(hb));
      return base::Fail(base::Wrap("reading header", st.error()));
    }
    auto st = h.Unmarshal(hb.view());
    pool.Put(std::move(hb));
    if (!st) return base::Fail(base::Wrap("unmarshalling header", st.error()));
  }
  if (auto st = base::ReadFull(r, scratch); !st) return base::Fail(base::Wrap("reading message length", st.error()));
  int32_t ml = static_cast<int32_t>(Get32(scratch.data()));
  if (ml < 0) return base::Fail(fmt::format("negative message length {}", ml));
  if (ml > kMaxMessageLen) return base::Fail(fmt::format("message length {} exceeds maximum {}", ml, kMaxMessageLen));
  // An uncompressed body is the message itself: the size setting bounds
  // it as it bounds what a compressed one may grow to, before it is read.
  if (h.Compression == MessageCompressionNone && ml > MaxMessageSize())
    return base::Fail(fmt::format("message length {} exceeds maximum {}", ml, MaxMessageSize()));
  std::array<char, 24> pre;
  size_t preLen = 0;
  std::optional<prefixedReader> prefixed;
  base::Reader* src = &r;
  if (h.Type == MessageTypeResponse && h.Compression == MessageCompressionNone &&
      static_cast<size_t>(ml) >= kDirectResponseBytes) {
    if (auto resp = ReadResponse(r, static_cast<size_t>(ml), pre, preLen, buffers)) return std::move(*resp);
    src = &prefixed.emplace(std::string_view(pre.data(), preLen), r);
  }
  auto body_or = ReadBody(*src, static_cast<size_t>(ml));
  if (!body_or) return base::Fail(base::Wrap("reading message", body_or.error()));
  Buffer body = std::move(*body_or);
  switch (h.Compression) {
    case MessageCompressionNone: break;
    case MessageCompressionLZ4: {
      // The announced length is checked before a buffer of that size is
      // taken: a small frame may claim hundreds of megabytes.
      if (body.size() >= 4 && int64_t(Get32(body.data())) > MaxMessageSize()) {
        int64_t u = Get32(body.data());
        pool.Put(std::move(body));
        return base::Fail(base::Wrap(
            "decompressing message",
            base::Error(fmt::format("message length {} exceeds maximum {}", u, MaxMessageSize()))));
      }
      auto d = Lz4Decompress(body.view());
      pool.Put(std::move(body));
      if (!d) return base::Fail(base::Wrap("decompressing message", d.error()));
      body = std::move(*d);
      break;
    }
    default:
      pool.Put(std::move(body));
      return base::Fail(fmt::format("unknown message compression {}", static_cast<int32_t>(h.Compression)));
  }
  auto msg = NewMessage(h.Type);
  if (!msg) {
    pool.Put(std::move(body));
    return msg;
  }
  // A few bytes on the wire may stand for a record of hundreds in memory.
  if (auto st = CheckDecodedSize(h.Type, body.view()); !st) {
    pool.Put(std::move(body));
    return base::Fail(base::Wrap("unmarshalling message", st.error()));
  }
  auto st = Rec(*msg).Unmarshal(body.view());
  pool.Put(std::move(body));
  if (!st) return base::Fail(base::Wrap("unmarshalling message", st.error()));
  return msg;
}

}  // namespace talvorine::protocol
