/*
 * Checks the wire layer from the JSON text of its records up to compressed streams over loopback
 * TCP. The framing tests send real frames through a TcpPair and also hand-made length prefixes
 * that writeMsg would not produce, while DeadlineConn stands in for a socket where only the
 * deadline or a short write matters. The remaining tests cover the buffer pool, the version gate,
 * the detection of compressed file types by name, MIME type and leading bytes, and the compressing
 * stream in both directions.
 */
#include "easyrsync/wire.h"

#include <gtest/gtest.h>

#include "easyrsync/compress.h"
#include "easyrsync/records.h"
#include "easyrsync/wiretest.h"

namespace quillora::easyrsync {
namespace {

using wiretest::TcpPair;

TEST(Records, ZeroRequestAndFullRoundTrip) {
  // PeerType is written even when zero, whereas the other zero fields are left out.
  EXPECT_EQ(base::ToJson(rsyncReq{}), R"({"PeerType":0})");
  EXPECT_EQ(base::ToJson(rsyncResp{}), "{}");
  rsyncReq r;
  r.Version = "1.7.5";
  r.Command = "CdcSigs";
  r.Dest = "/a/<b>&c";
  r.AcceptSize = 134217728;
  r.IsFile = true;
  // Octal 0644 is 420 in decimal, the form the JSON carries.
  r.FileMode = 0644;
  r.StreamNum = 7;
  r.JobInfo.emplace();
  r.JobInfo->Key = "rsync:/dev/main/x";
  r.Relay = RsyncRelayReq{};
  r.PeerType = 1;
  std::string j = base::ToJson(r);
  EXPECT_EQ(j,
            R"({"Version":"1.7.5","Command":"CdcSigs","Dest":"/a/\u003cb\u003e\u0026c","AcceptSize":134217728,)"
            R"("IsFile":true,"FileMode":420,"streamNum":7,"JobInfo":{"key":"rsync:/dev/main/x"},)"
            R"("Relay":{"Account":"","RelayID":0,"Tick":0,"RelayIP":"","PathPrefix":""},"PeerType":1})");
  auto back = base::FromJson<rsyncReq>(j);
  ASSERT_TRUE(back);
  // Encoding the decoded record again compares all the encoded fields at once, with no need for an
  // equality operator.
  EXPECT_EQ(base::ToJson(*back), j);
  rsyncResp resp;
  resp.Directly = 2;
  resp.Relay = RsyncRelayResp{true, 5, "1.2.3.4"};
  EXPECT_EQ(base::ToJson(resp), R"({"directly":2,"Relay":{"Choose":true,"DoneOffset":5,"RelayIP":"1.2.3.4"}})");
  // Unknown keys are skipped, missing ones stay zero.
  auto odd = base::FromJson<rsyncResp>(R"({"Version":"1.7.5","Ignored":[1,2],"directly":1})");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->Version, "1.7.5");
  EXPECT_EQ(odd->Directly, 1);
  EXPECT_EQ(odd->DestFileSize, 0);
}

TEST(Framing, WriteAndReadBackAndTheirLimits) {
  auto [a, b] = TcpPair();
  // One buffer serves both ends: writeMsg has already sent the frame when readMsgTimeout
  // overwrites the buffer with the body.
  MsgBuf buf;
  rsyncReq r;
  r.Dest = "/x";
  ASSERT_TRUE(writeMsg(*a, r, buf.span()));
  rsyncReq got;
  ASSERT_TRUE(readMsgTimeout(*b, got, buf.span(), 5));
  EXPECT_EQ(got.Dest, "/x");
  // A record that does not fit the buffer is never written.
  r.Dest = std::string(kMsgBufSize, 'x');
  EXPECT_TRUE(writeMsg(*a, r, buf.span()).error().Is(ErrBufferTooSmall()));
  // A frame announcing more than the buffer is refused before its body is
  // read: only the four length bytes are on the wire here.
  char head[4];
  PutU32(head, kMsgBufSize + 1);
  ASSERT_TRUE(a->Write(std::string_view(head, 4)));
  auto s = readMsgTimeout(*b, got, buf.span(), 5);
  EXPECT_TRUE(s.error().Is(ErrTooBig()));
  // A body that is not JSON fails with the decoder's error.
  PutU32(head, 3);
  // The refused frame had no body, so the stream still stands at a frame boundary and these four
  // bytes are read as a new length.
  ASSERT_TRUE(a->Write(std::string_view(head, 4)));
  ASSERT_TRUE(a->Write("abc"));
  EXPECT_FALSE(readMsgTimeout(*b, got, buf.span(), 5));
}

// Records the write deadline it was given.
class DeadlineConn final : public base::Conn {
 public:
  base::Result<size_t> Read(std::span<char>) override { return size_t{0}; }
  // With short_ set it reports one byte fewer than it was given, so the data must not be empty
  // then.
  base::Result<size_t> Write(std::string_view d) override { return short_ ? d.size() - 1 : d.size(); }
  base::Status Close() override { return base::Ok(); }
  base::Addr LocalAddr() const override { return {}; }
  base::Addr RemoteAddr() const override { return {}; }
  base::Status SetReadDeadline(base::TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::TimePoint t) override {
    deadline = t;
    return base::Ok();
  }
  base::TimePoint deadline;
  bool short_ = false;
};

TEST(Framing, WriteFullDeadlineGrowsPerStartedBlock) {
  // With the default 4,096-byte blocks at 60 seconds each, 12,288 bytes are exactly 3 blocks, one
  // byte more starts a fourth, and a single byte already counts as one.
  for (auto [n, secs] : {std::pair{size_t{12288}, 180}, {size_t{12289}, 240}, {size_t{1}, 60}}) {
    DeadlineConn c;
    auto before = base::RealClock().Now();
    ASSERT_TRUE(writeFull(c, std::string(n, 'x')));
    auto d = std::chrono::duration_cast<std::chrono::seconds>(c.deadline - before).count();
    // The cast drops fractions, so a difference just short of secs shows as secs - 1. A wrong
    // block count would be off by 60 and still fail.
    EXPECT_TRUE(d == secs || d == secs - 1) << n << " gave " << d;
  }
  DeadlineConn shortc;
  shortc.short_ = true;
  EXPECT_TRUE(writeFull(shortc, "abc").error().Is(ErrWriteFull()));
}

TEST(Framing, MsgBuffersReturnToThePool) {
  size_t idle = MsgBufPoolIdle();
  {
    MsgBuf a, b;
    EXPECT_EQ(a.span().size(), kMsgBufSize);
  }
  // Two handles alive together need two separate buffers, so at least two are idle afterwards,
  // even if the pool was empty before.
  EXPECT_GE(MsgBufPoolIdle(), std::max<size_t>(idle, 2));
}

TEST(Versions, GateComparesDottedVersions) {
  EXPECT_TRUE(VersionAtLeast("1.7.5", "0.6.0"));
  EXPECT_TRUE(VersionAtLeast("0.6.0", "0.6.0"));
  // Parts compare as numbers: 10 is above 6, although the text "0.10.0" sorts before "0.6.0".
  EXPECT_TRUE(VersionAtLeast("0.10.0", "0.6.0"));
  EXPECT_FALSE(VersionAtLeast("0.5.9", "0.6.0"));
  EXPECT_FALSE(VersionAtLeast("", "0.6.0"));
  EXPECT_FALSE(VersionAtLeast("garbage", "0.1.35"));
  EXPECT_TRUE(VersionAtLeast("0.1.35", "0.1.35"));
}

TEST(CompressTypes, SetsAndLookups) {
  // Pinned sizes make an accidental addition to or loss from either set show up here.
  EXPECT_EQ(CompressedExtsCount(), 65u);
  EXPECT_EQ(CompressedMimesCount(), 60u);
  struct Case {
    const char* path;
    const char* mime;
    bool want;
  } cases[] = {
      {"/photos/IMG_1.JPG", "", true},             // case is ignored
      {"a/b.c/d", "text/plain", false},            // the only dot is in a folder name
      {"/any/thing", "application/octet-stream", true},
      {"/x/notes.txt", "text/plain", false},
      {"/x/movie.mkv ", "", true},                 // spaces trimmed
      {"/x/notes.txt", "Image/JPEG", false},       // MIME types compare byte for byte
      {"/x/notes.txt", "image/heif", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCompressFileType(c.path, c.mime), c.want) << c.path << " " << c.mime;
  EXPECT_EQ(PathExt("/a.b/c"), "");
  EXPECT_EQ(PathExt("/a/c.TaR"), "tar");
}

TEST(CompressTypes, SnifferNeedsTheFull261Bytes) {
  std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(300, 'z');
  std::string gz = std::string("\x1F\x8B\x08", 3) + std::string(300, 'z');
  // At 300 bytes this passes the length limit, so it is refused for its content and not for being
  // short.
  std::string text(300, 'a');
  EXPECT_TRUE(isCompressFile("/x/blob", png));
  EXPECT_TRUE(isCompressFile("/x/blob", gz));
  EXPECT_FALSE(isCompressFile("/x/blob", text));
  // Fewer than 261 bytes never reach the sniffer.
  EXPECT_FALSE(isCompressFile("/x/blob", png.substr(0, 100)));
  // With no bytes to look at, the extension alone decides.
  EXPECT_TRUE(isCompressFile("/x/blob.zip", ""));
  // These heads go straight to SniffType, which accepts even four bytes; the 261-byte minimum
  // applies in isCompressFile. The epub head starts with the same four bytes as the zip one and
  // differs by the text at offset 30, so the more specific type has to win.
  struct Sniff {
    std::string head;
    std::string_view ext;
  } sniffs[] = {
      {std::string("\xFF\xD8\xFF\xE0", 4), "jpg"},
      {std::string(4, '\0') + "ftypheic", "heif"},
      {std::string(4, '\0') + "ftypisom", "mp4"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "webp"},
      {std::string("PK\x03\x04", 4) + std::string(26, '\0') + "mimetypeapplication/epub+zip", "epub"},
      {std::string("PK\x03\x04", 4), "zip"},
      {std::string("!<arch>\ndebian-binary"), "deb"},
      {std::string(257, '\0') + "ustar", "tar"},
      {std::string("\x28\xB5\x2F\xFD", 4), "zst"},
      {std::string(128, '\0') + "DICM", "dcm"},
  };
  for (auto& s : sniffs) {
    auto t = SniffType(s.head);
    ASSERT_TRUE(t) << s.ext;
    EXPECT_EQ(t->ext, s.ext);
    EXPECT_TRUE(InCompressedExts(t->ext));
  }
  EXPECT_FALSE(SniffType("plain text that is no format"));
}

TEST(CompStream, BothDirectionsThroughTheFramingOverTcp) {
  auto [a, b] = TcpPair();
  auto ca = NewCompStream(a);
  auto cb = NewCompStream(b);
  // Random bytes hardly compress and the run of one letter compresses very well, so the stream
  // meets both kinds of data.
  std::string big = wiretest::RandomBytes(200000, 1) + std::string(100000, 'q');
  // Writes on its own thread because 300,000 bytes may fill the socket's buffers, and a write
  // would then block until this thread reads.
  std::thread w([&] {
    EXPECT_TRUE(ca->Write("hello"));
    EXPECT_TRUE(ca->Write(big));
  });
  char five[5];
  // Reading 5 bytes and then the rest shows that the two writes arrive as one continuous byte
  // stream.
  ASSERT_TRUE(base::ReadFull(*cb, five));
  EXPECT_EQ(std::string_view(five, 5), "hello");
  std::string got(big.size(), '\0');
  ASSERT_TRUE(base::ReadFull(*cb, got));
  EXPECT_TRUE(got == big);
  w.join();
  ASSERT_TRUE(cb->Write(kFinishMarker));
  char m[19];
  ASSERT_TRUE(base::ReadFull(*ca, m));
  EXPECT_EQ(std::string_view(m, 19), kFinishMarker);
  // Closing goes to the wrapped stream.
  ASSERT_TRUE(ca->Close());
  char x;
  // Reads the raw connection, bypassing cb. The end of the stream may come as an error or as zero
  // bytes, and both count as closed.
  auto r = b->Read(std::span<char>(&x, 1));
  EXPECT_TRUE(!r || *r == 0);
}

}  // namespace
}  // namespace quillora::easyrsync
