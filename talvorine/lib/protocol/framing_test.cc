#include "talvorine/lib/protocol/framing.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <thread>

#include "talvorine/lib/protocol/connection_testing.h"
#include "talvorine/lib/protocol/limits.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count of bytes in use (its header does not come
// with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace talvorine::protocol {
namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// A Close whose encoding has exactly n bytes (n >= 2, n < 130).
Close CloseOf(size_t n) {
  Close c;
  c.Reason = std::string(n - 2, 'r');
  return c;
}
Response ResponseOf(size_t n) {
  Response r;
  r.Data = std::string(n - 2, 'd');
  return r;
}

// The bytes WriteMessage puts on the wire.
std::string Wire(const Message& m, Compression c) {
  auto [a, b] = base::ConnPair(1 << 20);
  EXPECT_TRUE(WriteMessage(*a, m, c));
  a->Close();
  auto all = base::ReadAll(*b);
  return all ? *all : "";
}

bool Compressed(const std::string& wire) {
  // Header length, then the header's compression field.
  size_t hl = static_cast<size_t>(static_cast<uint8_t>(wire[0]) << 8 | static_cast<uint8_t>(wire[1]));
  Header h;
  EXPECT_TRUE(h.Unmarshal(std::string_view(wire).substr(2, hl)));
  return h.Compression == MessageCompressionLZ4;
}

TEST(Framing, CompressionThresholds) {
  ASSERT_EQ(Close(CloseOf(127)).ProtoSize(), 127u);
  struct {
    Message m;
    Compression c;
    bool want;
  } cases[] = {
      {CloseOf(127), CompressionMetadata, false}, {CloseOf(128), CompressionMetadata, true},
      {CloseOf(127), CompressionAlways, false},   {CloseOf(128), CompressionAlways, true},
      {CloseOf(128), CompressionNever, false},    {ResponseOf(128), CompressionMetadata, false},
      {ResponseOf(128), CompressionAlways, true}, {ResponseOf(127), CompressionAlways, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShouldCompressMessage(c.m, c.c), c.want);
    std::string w = Wire(c.m, c.c);
    EXPECT_EQ(Compressed(w), c.want);
    // Round trip through a reader.
    auto [a, b] = base::ConnPair(1 << 20);
    ASSERT_TRUE(base::WriteAll(*a, w));
    std::array<char, 4> scratch;
    auto got = ReadMessage(*b, scratch);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.m);
  }
}

TEST(Framing, UncompressedBytes) {
  EXPECT_EQ(Wire(ClusterConfig(), CompressionNever), Bytes({0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Wire(Ping(), CompressionAlways), Bytes({0, 2, 0x08, 0x06, 0, 0, 0, 0}));
  Close c;
  c.Reason = "x";
  EXPECT_EQ(Wire(c, CompressionNever), Bytes({0, 2, 0x08, 0x07, 0, 0, 0, 3, 0x0A, 0x01, 'x'}));
  ClusterConfig big;
  big.Folders.emplace_back().ID = std::string(200, 'f');
  std::string w = Wire(big, CompressionMetadata);
  EXPECT_EQ(w.substr(0, 4), Bytes({0, 2, 0x10, 0x01}));
}

// Reads frames from raw bytes.
std::vector<base::Result<Message>> ReadAllFrames(const std::string& in, size_t max = 4) {
  auto [a, b] = base::ConnPair(1 << 20);
  EXPECT_TRUE(base::WriteAll(*a, in));
  a->Close();
  std::vector<base::Result<Message>> out;
  std::array<char, 4> scratch;
  for (size_t i = 0; i < max; i++) {
    auto m = ReadMessage(*b, scratch);
    bool stop = !m && !m.error().Is(ErrUnknownMessageType());
    out.push_back(std::move(m));
    if (stop) break;
  }
  return out;
}

std::string ErrorOf(const std::string& in) {
  auto r = ReadAllFrames(in, 1);
  return r[0] ? "" : r[0].error().Text();
}

TEST(Framing, ReadErrors) {
  EXPECT_EQ(ErrorOf(Bytes({0x80, 0x00})), "negative header length -32768");
  EXPECT_EQ(ErrorOf(Bytes({0, 0, 0x80, 0, 0, 0})), "negative message length -2147483648");
  EXPECT_EQ(ErrorOf(Bytes({0, 0, 0x1D, 0xCD, 0x65, 0x01})), "message length 500000001 exceeds maximum 500000000");
  // 500,000,000 passes the wire's check (with the size setting as high);
  // the stream then ends inside the body.
  SetMaxMessageSize(kMaxMessageLen);
  EXPECT_EQ(ErrorOf(Bytes({0, 0, 0x1D, 0xCD, 0x65, 0x00, 1, 2})), "reading message: unexpected EOF");
  SetMaxMessageSize(kDefaultMaxMessageSize);
  // Under the default setting an uncompressed body past 64 MiB is refused
  // before any of it is read.
  EXPECT_EQ(ErrorOf(Bytes({0, 0, 0x04, 0x00, 0x00, 0x01, 1, 2})), "message length 67108865 exceeds maximum 67108864");
  EXPECT_EQ(ErrorOf(Bytes({0, 0, 0x04, 0x00, 0x00, 0x00, 1, 2})), "reading message: unexpected EOF");
  EXPECT_EQ(ErrorOf(Bytes({0, 2, 0x10, 0x02, 0, 0, 0, 0})), "unknown message compression 2");
  EXPECT_EQ(ErrorOf(Bytes({0})), "reading length: unexpected EOF");
  EXPECT_EQ(ErrorOf(Bytes({0, 3, 8})), "reading header: unexpected EOF");
  EXPECT_EQ(ErrorOf(Bytes({0, 1, 4, 0, 0, 0, 0})),
            "unmarshalling header: proto: Header: wiretype end group for non-group");
  EXPECT_EQ(ErrorOf(Bytes({0, 0, 0, 0})), "reading message length: unexpected EOF");
  EXPECT_EQ(ErrorOf(Bytes({0, 2, 8, 7, 0, 0, 0, 1, 0x04})),
            "unmarshalling message: proto: Close: wiretype end group for non-group");
  // LZ4 payloads that lie about their length or are broken.
  EXPECT_EQ(ErrorOf(Bytes({0, 4, 8, 7, 0x10, 1, 0, 0, 0, 2, 0, 1})),
            "decompressing message: lz4: payload too short");
  EXPECT_EQ(ErrorOf(Bytes({0, 4, 8, 7, 0x10, 1, 0, 0, 0, 5, 0x7E, 0, 0, 0, 0})),
            "decompressing message: message length 2113929216 exceeds maximum 67108864");
  EXPECT_EQ(ErrorOf(Bytes({0, 4, 8, 7, 0x10, 1, 0, 0, 0, 6, 0, 0, 0x03, 0xE8, 0x10, 0})),
            "decompressing message: lz4: invalid uncompressed length 1000");
  EXPECT_EQ(ErrorOf(Bytes({0, 4, 8, 7, 0x10, 1, 0, 0, 0, 6, 0, 0, 0, 10, 0xF0, 0xFF})),
            "decompressing message: lz4: corrupt input");
}

// Small frames that stand for huge messages are refused before anything
// is allocated for them: a 31 KB frame used to decode into 1.2 GB of
// records, and a 784 KB one to end the process.
TEST(Framing, HostileFramesRefusedBeforeDecoding) {
  const std::string decoded = "unmarshalling message: message decoding to ";
  struct {
    const char* what;
    std::string frame;
    size_t frame_below;
    std::string error;
  } cases[] = {
      {"four million empty records", ::talvorine::protocol::testing::EmptyRecordsFrame(4000000), 32 << 10,
       "unmarshalling message: index message of 4000000 records exceeds maximum 10000"},
      {"200 MB of empty records", ::talvorine::protocol::testing::EmptyRecordsFrame(100000000), 800 << 10,
       "decompressing message: message length 200000000 exceeds maximum 67108864"},
      {"one record of 2.6 million empty blocks", ::talvorine::protocol::testing::EmptyBlocksFrame(2600000), 32 << 10,
       decoded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_LT(c.frame.size(), c.frame_below);
    std::string err = ErrorOf(c.frame);
    if (c.error == decoded) {
      EXPECT_TRUE(err.starts_with(decoded) && err.ends_with(" bytes exceeds maximum 268435456")) << err;
    } else {
      EXPECT_EQ(err, c.error);
    }
  }
  // Within the limits the same construction decodes.
  auto ok = ReadAllFrames(::talvorine::protocol::testing::EmptyBlocksFrame(1000), 1);
  ASSERT_TRUE(ok[0]) << ok[0].error().Text();
  ASSERT_EQ(std::get<Index>(*ok[0]).Files.size(), 1u);
  EXPECT_EQ(std::get<Index>(*ok[0]).Files[0].Blocks.size(), 1000u);
}

TEST(Framing, MessageLimitsFollowTheirSettings) {
  struct Restore {
    ~Restore() {
      SetMaxIndexRecords(kDefaultMaxIndexRecords);
      SetMaxMessageSize(kDefaultMaxMessageSize);
    }
  } restore;
  SetMaxIndexRecords(3);
  Index idx;
  idx.Folder = "f";
  idx.Files.resize(3);
  EXPECT_TRUE(ReadAllFrames(Wire(idx, CompressionNever), 1)[0]);
  idx.Files.resize(4);
  EXPECT_EQ(ErrorOf(Wire(idx, CompressionNever)), "unmarshalling message: index message of 4 records exceeds maximum 3");

  // The size limit bounds what a frame decompresses to, and an
  // uncompressed body alike.
  SetMaxMessageSize(1000);
  Response r = ResponseOf(2002);
  EXPECT_EQ(ErrorOf(Wire(r, CompressionAlways)),
            "decompressing message: message length " + std::to_string(r.Size()) + " exceeds maximum 1000");
  EXPECT_EQ(ErrorOf(Wire(r, CompressionNever)), "message length " + std::to_string(r.Size()) + " exceeds maximum 1000");
  EXPECT_TRUE(ReadAllFrames(Wire(ResponseOf(900), CompressionNever), 1)[0]);
}

TEST(Framing, UnknownTypeSkipped) {
  Close c;
  c.Reason = "next";
  std::string next = Wire(c, CompressionNever);
  auto r = ReadAllFrames(Bytes({0, 2, 8, 8, 0, 0, 0, 3, 1, 2, 3}) + next, 2);
  ASSERT_EQ(r.size(), 2u);
  ASSERT_FALSE(r[0]);
  EXPECT_EQ(r[0].error().Text(), "unknown message");
  ASSERT_TRUE(r[1]);
  EXPECT_EQ(std::get<Close>(*r[1]).Reason, "next");
}

TEST(Framing, LargeBodyOverPair) {
  // Above the largest pool class: the body is read as it arrives.
  Response big;
  big.Data = std::string((20 << 20) + 3, 'z');
  big.Data[12345] = 'q';
  auto [a, b] = base::ConnPair();
  std::thread t([&, a = a] { EXPECT_TRUE(WriteMessage(*a, big, CompressionMetadata)); });
  std::array<char, 4> scratch;
  auto got = ReadMessage(*b, scratch);
  t.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(std::get<Response>(*got), big);
}

// Bytes the process holds on the heap now.
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
#endif
}

// Frames gathered for one write are the bytes WriteMessage writes, one
// after the other; a response framed from the caller's buffer is the same
// as the record with the data in it, for every ID, code and compression.
TEST(Framing, GatheredFramesMatchSingleWrites) {
  FrameBatch batch;
  std::string want;
  std::string block(128 << 10, 'x');
  for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<char>(i * 7 % 251);
  for (Compression c : {CompressionNever, CompressionMetadata, CompressionAlways}) {
    Index idx;
    idx.Folder = "f";
    for (int i = 0; i < 50; i++) idx.Files.emplace_back().Name = "dir/file" + std::to_string(i);
    for (const Message& m : {Message(ClusterConfig()), Message(idx), Message(Ping()), Message(CloseOf(40))}) {
      ASSERT_TRUE(AppendMessage(batch, m, c));
      want += Wire(m, c);
    }
    struct {
      int64_t id;
      ErrorCode code;
      std::string data;
    } responses[] = {
        {0, ErrorCodeNoError, block},     {1, ErrorCodeNoError, "abc"},
        {-5, ErrorCodeNoError, block},    {int64_t{1} << 40, ErrorCodeGeneric, "z"},
        {7, ErrorCodeNoSuchFile, ""},     {300, ErrorCodeNoError, ""},
        {2, ErrorCodeNoError, std::string(200, 'a')},
    };
    for (const auto& r : responses) {
      SCOPED_TRACE(::testing::Message() << "compression " << ToString(c) << ", id " << r.id);
      size_t before = batch.size();
      ASSERT_TRUE(AppendResponse(batch, r.id, r.code, r.data, c));
      Response whole;
      whole.ID = r.id;
      whole.Code = r.code;
      whole.Data = r.data;
      std::string one = Wire(whole, c);
      ASSERT_EQ(batch.view().substr(before), one);
      want += one;
      // Framed around the data, for a gathered write: the same bytes once
      // the data goes where the frame says.
      FrameBatch around;
      auto at = AppendResponseAround(around, r.id, r.code, r.data, c, false);
      ASSERT_TRUE(at);
      std::string gathered(around.view());
      if (*at != kWhole) gathered.insert(*at, r.data);
      EXPECT_EQ(gathered, one);
    }
  }
  ASSERT_EQ(batch.view(), want);
  // The frames read back as they were written.
  base::StringReader r(std::string(batch.view()));
  std::array<char, 4> scratch;
  int n = 0;
  for (; ReadMessage(r, scratch); n++) {
  }
  EXPECT_EQ(n, 3 * 11);
  batch.Clear();
  EXPECT_TRUE(batch.empty());
}

std::string Varint(uint64_t v) {
  std::string out;
  for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7F) | 0x80);
  return out + static_cast<char>(v);
}

// An uncompressed response frame around `body`.
std::string ResponseFrame(const std::string& body) {
  std::string f = Bytes({0, 2, 0x08, 0x04});
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(body.size() >> shift);
  return f + body;
}

// A large response decodes as its whole body would, whatever the order of
// its fields: the data read straight into the record, the fields around it
// merged in order (a later data or ID field wins), other layouts through
// the general path, and a stream that ends inside the data an unexpected
// end.
TEST(Framing, LargeResponsesDecodeAsTheirBodies) {
  const std::string block(9000, 'd');
  const std::string data = "\x12" + Varint(block.size()) + block;
  struct {
    const char* name;
    std::string body;
    bool truncated = false;
  } cases[] = {
      {"id, data, code", "\x08\x09" + data + "\x18\x02"},
      {"data only", data},
      {"code and id first", "\x18\x01\x08\x07" + data},
      {"unknown field and a later data", "\x08\x05" + data + "\x78\x01\x12\x04late"},
      {"a later id", "\x08\x05" + data + "\x08\x03"},
      {"large id", "\x08" + Varint(uint64_t{1} << 62) + data},
      {"data longer than the body", "\x08\x01\x12" + Varint(1 << 20) + block},
      {"broken tail", "\x08\x01" + data + "\x18"},
      {"ends inside the data", "\x08\x01" + data, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string frame = ResponseFrame(c.body);
    if (c.truncated) frame.resize(frame.size() - 100);
    base::StringReader r(frame);
    std::array<char, 4> scratch;
    auto got = ReadMessage(r, scratch);
    if (c.truncated) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(base::ErrUnexpectedEOF())) << got.error().Text();
      continue;
    }
    Response want;
    auto st = want.Unmarshal(c.body);
    if (!st) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "unmarshalling message: " + st.error().Text());
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(std::get<Response>(*got), want);
  }
}

// The data goes into the string the caller gives for that response when
// it has room, and into a new one when it has not.
TEST(Framing, ResponseDataReadIntoTheGivenBuffer) {
  const std::string block(20000, 'b');
  Response resp;
  resp.ID = 42;
  resp.Data = block;
  for (size_t room : {block.size(), block.size() + 100, block.size() - 1}) {
    SCOPED_TRACE(room);
    std::string given;
    given.reserve(room);
    const char* at = given.data();
    int64_t askedID = -1;
    const ResponseBuffers buffers = [&](int64_t id, size_t len) -> std::string {
      askedID = id;
      EXPECT_EQ(len, block.size());
      return std::move(given);
    };
    base::StringReader r(Wire(resp, CompressionNever));
    std::array<char, 4> scratch;
    auto got = ReadMessage(r, scratch, &buffers);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(askedID, 42);
    EXPECT_EQ(std::get<Response>(*got), resp);
    EXPECT_EQ(std::get<Response>(*got).Data.data() == at, room >= block.size());
  }
}

// A peer that announces a body of `announced` bytes, sends `sent` of them
// and stalls. At the stall it notes the heap in use; a read it is asked for
// needs a buffer at least that large, so it notes the largest too.
class StallingPeer final : public base::Reader {
 public:
  StallingPeer(uint32_t announced, size_t sent) : sent_(sent) {
    head_ = Bytes({0, 2, 0x08, 0x04});  // header: a response, uncompressed
    for (int shift = 24; shift >= 0; shift -= 8) head_ += static_cast<char>(announced >> shift);
  }
  base::Result<size_t> Read(std::span<char> buf) override {
    if (!head_.empty()) {
      size_t n = std::min(buf.size(), head_.size());
      std::copy_n(head_.data(), n, buf.data());
      head_.erase(0, n);
      return n;
    }
    largest_read = std::max(largest_read, buf.size());
    if (sent_ == 0) {
      held_at_stall = HeapInUse();
      return base::Fail(base::ErrTimeout());
    }
    size_t n = std::min(buf.size(), sent_);
    std::fill_n(buf.data(), n, 'x');
    sent_ -= n;
    return n;
  }
  size_t largest_read = 0;
  size_t held_at_stall = 0;

 private:
  std::string head_;
  size_t sent_;
};

TEST(Framing, StalledPeerAnnouncingALargeBodyCostsLittle) {
  struct {
    uint32_t announced;
    size_t sent;
  } cases[] = {{16 << 20, 0}, {16 << 20, 1000}, {16 << 20, 300 << 10}, {400 << 20, 1 << 20}};
  // The size setting as high as the wire allows, so that large
  // announcements reach the body.
  struct Restore {
    ~Restore() { SetMaxMessageSize(kDefaultMaxMessageSize); }
  } restore;
  SetMaxMessageSize(kMaxMessageLen);
  for (const auto& c : cases) {
    StallingPeer peer(c.announced, c.sent);
    std::array<char, 4> scratch;
    size_t before = HeapInUse();
    auto m = ReadMessage(peer, scratch);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(), "reading message: " + base::ErrTimeout().Text());
    // What it holds follows what was sent (at most twice that, at least
    // the smallest pool class), not what was announced.
    size_t bound = std::max<size_t>(2 * c.sent, kMinBlockSize);
    EXPECT_LE(peer.largest_read, bound) << c.announced << " announced, " << c.sent << " sent";
    EXPECT_LT(peer.held_at_stall - std::min(before, peer.held_at_stall), 2 * bound + (1 << 20))
        << c.announced << " announced, " << c.sent << " sent";
  }
  // Under the default setting the 400 MiB announcement is refused before
  // a byte of its body is read.
  SetMaxMessageSize(kDefaultMaxMessageSize);
  StallingPeer peer(400 << 20, 1 << 20);
  std::array<char, 4> scratch;
  auto m = ReadMessage(peer, scratch);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "message length 419430400 exceeds maximum 67108864");
  EXPECT_EQ(peer.largest_read, 0u);
}

TEST(Framing, Lz4RoundTrip) {
  std::string data(300000, 'a');
  auto c = Lz4Compress(data);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->view().substr(0, 4), Bytes({0, 4, 0x93, 0xE0}));
  auto d = Lz4Decompress(c->view());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->view(), data);
}

TEST(Framing, TextForms) {
  EXPECT_EQ(UnmarshalCompressionText("true"), CompressionMetadata);
  EXPECT_EQ(UnmarshalCompressionText("false"), CompressionNever);
  EXPECT_EQ(UnmarshalCompressionText("always"), CompressionAlways);
  EXPECT_EQ(UnmarshalCompressionText(""), CompressionMetadata);
  EXPECT_EQ(UnmarshalCompressionText("sometimes"), CompressionMetadata);
  EXPECT_EQ(MarshalText(CompressionAlways), "always");
  EXPECT_EQ(MarshalText(static_cast<Compression>(5)), "");
  EXPECT_EQ(GoString(CompressionAlways), "\"COMPRESSION_ALWAYS\"");
  Request r;
  r.Name = "a b";
  r.Folder = "f";
  EXPECT_EQ(MessageContext(r), "request for \"a b\" in f");
  Index i;
  i.Folder = "f";
  EXPECT_EQ(MessageContext(i), "index for f");
  EXPECT_EQ(MessageContext(ClusterConfig()), "cluster-config");
}

}  // namespace
}  // namespace talvorine::protocol
