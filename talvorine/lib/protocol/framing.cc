#include "talvorine/lib/protocol/framing.h"

#include <fmt/format.h>
#include <lz4.h>

#include <cstring>

#include "talvorine/lib/logger/logger.h"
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

// Writes the header after its 2-byte length at p; returns the header size.
size_t PutHeader(char* p, const Header& h, size_t hl) {
  Put16(p, static_cast<uint16_t>(hl));
  h.MarshalTo(p + 2);
  return hl;
}

base::Status WriteUncompressed(base::Writer& w, const Message& m) {
  const pw::Record& r = Rec(m);
  size_t ml = r.ByteSize();
  Header h;
  h.Type = TypeOf(m);
  h.Compression = MessageCompressionNone;
  size_t hl = h.ByteSize();
  BufferPool& pool = SharedBufferPool();
  Buffer buf = pool.Get(2 + hl + 4 + ml);
  char* p = buf.data();
  PutHeader(p, h, hl);
  Put32(p + 2 + hl, static_cast<uint32_t>(ml));
  r.MarshalTo(p + 6 + hl);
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

base::Status WriteCompressed(base::Writer& w, const Message& m) {
  const pw::Record& r = Rec(m);
  size_t ul = r.ByteSize();
  BufferPool& pool = SharedBufferPool();
  Buffer buf = pool.Get(ul);
  r.MarshalTo(buf.data());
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

// Reads a body of n bytes. Bodies above the largest pool class grow with
// the bytes that arrive, so a peer that announces a large message without
// sending it cannot make us allocate it.
base::Result<Buffer> ReadBody(base::Reader& r, size_t n) {
  BufferPool& pool = SharedBufferPool();
  if (n <= kMaxBlockSize) {
    Buffer b = pool.Get(n);
    if (auto st = base::ReadFull(r, std::span<char>(b.data(), n)); !st) {
      pool.Put(std::move(b));
      return std::unexpected(st.error());
    }
    return b;
  }
  Buffer b(0, kMaxBlockSize);
  size_t have = 0;
  while (have < n) {
    if (have == b.capacity()) {
      Buffer bigger(have, std::min(n, 2 * b.capacity()));
      std::memcpy(bigger.data(), b.data(), have);
      b = std::move(bigger);
    }
    size_t want = std::min(n, b.capacity()) - have;
    if (auto st = base::ReadFull(r, std::span<char>(b.data() + have, want)); !st) {
      if (st.error().Is(base::ErrEOF())) return base::Fail(base::ErrUnexpectedEOF());
      return std::unexpected(st.error());
    }
    have += want;
  }
  b.resize(n);
  return b;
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

bool ShouldCompressMessage(const Message& m, Compression c) {
  switch (c) {
    case CompressionNever: return false;
    case CompressionAlways: return Rec(m).ByteSize() >= kCompressionThreshold;
    case CompressionMetadata:
      if (std::holds_alternative<Response>(m)) return false;
      return Rec(m).ByteSize() >= kCompressionThreshold;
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
  if (ShouldCompressMessage(m, c)) return WriteCompressed(w, m);
  return WriteUncompressed(w, m);
}

base::Result<Message> ReadMessage(base::Reader& r, std::array<char, 4>& scratch) {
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
  auto body_or = ReadBody(r, static_cast<size_t>(ml));
  if (!body_or) return base::Fail(base::Wrap("reading message", body_or.error()));
  Buffer body = std::move(*body_or);
  switch (h.Compression) {
    case MessageCompressionNone: break;
    case MessageCompressionLZ4: {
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
  auto st = Rec(*msg).Unmarshal(body.view());
  pool.Put(std::move(body));
  if (!st) return base::Fail(base::Wrap("unmarshalling message", st.error()));
  return msg;
}

}  // namespace talvorine::protocol
