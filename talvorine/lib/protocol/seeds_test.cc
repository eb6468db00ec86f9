// The seed corpora of the protocol fuzz targets (fuzz/protocol/seeds) are
// valid inputs built from the records below: each frame seed is a stream
// of frames, each message seed a selector byte and one record's encoding.
// With QUILLORA_WRITE_SEEDS=1 the test writes them anew; otherwise every
// file must decode to exactly these records, so the seeds keep reaching
// past the decoders' first checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "lib/base/io.h"
#include "talvorine/lib/protocol/framing.h"

namespace talvorine::protocol {
namespace {

// Collects frames in memory. Each write takes all the data and reports its full length, so a
// caller never sees a short write.
class StringWriter final : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view d) override {
    s += d;
    return d.size();
  }
  std::string s;
};

// A device ID of 32 equal bytes: easy to tell apart and the same on every run, as the comparison
// with stored seeds needs.
DeviceID Dev(uint8_t b) {
  std::array<uint8_t, 32> a;
  a.fill(b);
  return DeviceID(a);
}

// A file record with fixed times and version, so that it encodes alike on each run. Size is the
// sum of the blocks: with two, their offsets are 0 and 131072 and the size is 262144; with none it
// stays 0, as the deleted file and the directory below need.
FileInfo File(const std::string& name, int blocks) {
  FileInfo f;
  f.Name = name;
  f.ModifiedS = 1700000000;
  f.ModifiedNs = 123;
  f.ModifiedBy = Dev(1).Short();
  f.Version.Counters.push_back([] {
    Counter c;
    c.ID = Dev(1).Short();
    c.Value = 1700000000;
    return c;
  }());
  f.Sequence = 3;
  f.Permissions = 0644;
  for (int i = 0; i < blocks; i++) {
    BlockInfo& b = f.Blocks.emplace_back();
    b.Offset = int64_t(i) * 131072;
    b.Size = 131072;
    // Each block gets its own hash, the letter a repeated for block 0, b for block 1. The request
    // in FrameSeeds relies on this.
    b.Hash = std::string(32, static_cast<char>('a' + i));
    // Unsigned arithmetic, so large products wrap instead of overflowing; block 1 gets 0x02040608.
    b.WeakHash = 0x01020304u * static_cast<uint32_t>(i + 1);
    f.Size += b.Size;
  }
  return f;
}

// One folder shared by two devices, which fills the nested lists: folders, their devices and the
// devices' addresses.
ClusterConfig Cluster() {
  ClusterConfig cc;
  Folder& f = cc.Folders.emplace_back();
  f.ID = "abcd-1234";
  f.Label = "Photos";
  f.IgnorePermissions = true;
  for (uint8_t b : {1, 2}) {
    Device& d = f.Devices.emplace_back();
    d.ID = Dev(b);
    d.Name = "device" + std::to_string(b);
    d.Addresses = {"dynamic", "quil2://main." + d.ID.String() + ".0"};
    d.MaxSequence = 42;
    // Differs per device: 0x1122334455667789 for the first, one more for the second.
    d.IndexID = 0x1122334455667788u + b;
  }
  return cc;
}

// A message with the compression policy to write it under. Only the message is compared after
// reading, as the policy serves the writer alone.
struct Frame {
  Message m;
  Compression c;
};
struct FrameSeed {
  const char* file;
  std::string raw_prefix;  // bytes before the frames (a frame of an unknown type)
  std::vector<Frame> frames;
};

// The streams to be written and read back. Together they cover each kind of message and each
// compression policy.
std::vector<FrameSeed> FrameSeeds() {
  Index index;
  index.Folder = "abcd-1234";
  index.Files = {File("a.txt", 2), File("dir/b.jpg", 3)};
  IndexUpdate update;
  update.Folder = "abcd-1234";
  FileInfo del = File("gone", 0);
  del.Deleted = true;
  FileInfo dir = File("dir", 0);
  dir.Type = FileInfoTypeDirectory;
  update.Files = {del, dir};
  // Asks for block 1 of the "a.txt" above: its offset is 1 * 131072 and its hash the letter b 32
  // times, as File makes them.
  Request req;
  req.ID = 1;
  req.Folder = "abcd-1234";
  req.Name = "a.txt";
  req.Offset = 131072;
  req.Size = 131072;
  req.Hash = std::string(32, 'b');
  req.BlockNo = 1;
  Response resp;
  resp.ID = 1;
  // A run of equal bytes, which compression can shrink.
  resp.Data = std::string(300, 'z');
  DownloadProgress dp;
  dp.Folder = "abcd-1234";
  FileDownloadProgressUpdate& up = dp.Updates.emplace_back();
  up.Name = "a.txt";
  // The same version as the index record of that name, so the update refers to the file as
  // announced.
  up.Version = index.Files[0].Version;
  up.BlockIndexes = {0, 1};
  up.BlockSize = 131072;
  Close close;
  close.Reason = "bye";
  // Built from a list of characters because the bytes include zeros, at which a string literal
  // would be cut off.
  std::string unknown = {0, 2, 8, 8, 0, 0, 0, 3, 1, 2, 3};
  return {
      {"ping", "", {{Ping(), CompressionMetadata}}},
      {"cluster_config", "", {{Cluster(), CompressionNever}}},
      {"index_lz4", "", {{index, CompressionMetadata}, {update, CompressionAlways}}},
      {"request_response", "",
       {{req, CompressionNever}, {resp, CompressionAlways}, {dp, CompressionNever}, {close, CompressionNever}}},
      {"unknown_then_close", unknown, {{close, CompressionNever}}},
  };
}

// Type-erased, so that records of different types fit in one list: the two functions encode the
// record and test whether some bytes decode to it.
struct MessageSeed {
  const char* file;
  uint8_t selector;  // the fuzz target's choice of record
  std::function<std::string()> encode;
  std::function<bool(std::string_view)> matches;
};

// Both lambdas hold their own copy of the record, so the seed stays valid after the function that
// built it returns. A match needs the decoding to succeed and the result to equal the record in
// full.
template <typename T>
MessageSeed Seed(const char* file, uint8_t selector, T rec) {
  return {file, selector, [rec] { return rec.Marshal(); },
          [rec](std::string_view in) {
            T got;
            return got.Unmarshal(in) && got == rec;
          }};
}

// One record per selector, numbered 0 to 10. A new kind of record also changes the divisor in the
// test below.
std::vector<MessageSeed> MessageSeeds() {
  Hello hello;
  hello.DeviceName = "laptop";
  hello.ClientName = "zidov";
  hello.ClientVersion = "v1.7.5";
  Header header;
  header.Type = MessageTypeIndex;
  header.Compression = MessageCompressionLZ4;
  Index index;
  index.Folder = "f";
  index.Files = {File("a", 1)};
  IndexUpdate update;
  update.Folder = "f";
  update.Files = {File("b", 2)};
  Request req;
  req.ID = 7;
  req.Folder = "f";
  req.Name = "a";
  req.Size = 131072;
  req.Hash = std::string(32, 'h');
  req.FromTemporary = true;
  Response resp;
  resp.ID = 7;
  resp.Code = ErrorCodeNoSuchFile;
  DownloadProgress dp;
  dp.Folder = "f";
  dp.Updates.emplace_back().UpdateType = FileDownloadProgressUpdateTypeForget;
  Close close;
  close.Reason = "bye";
  return {
      Seed("hello", 0, hello),         Seed("header", 1, header),   Seed("cluster_config", 2, Cluster()),
      Seed("index", 3, index),         Seed("index_update", 4, update), Seed("file_info", 5, File("c", 3)),
      Seed("request", 6, req),         Seed("response", 7, resp),   Seed("download_progress", 8, dp),
      Seed("close", 9, close),         Seed("vector", 10, File("v", 0).Version),
  };
}

// Empty when the source directory isn't given, which makes the tests skip rather than look in a
// wrong place.
std::string SeedDir(const char* target) {
  const char* src = std::getenv("QUILLORA_SOURCE_DIR");
  return src ? std::string(src) + "/fuzz/protocol/seeds/" + target : "";
}

// Only the exact value 1 turns writing on; unset, empty or anything else leaves the files as they
// are.
bool Writing() {
  const char* w = std::getenv("QUILLORA_WRITE_SEEDS");
  return w && std::string(w) == "1";
}

// Reads in binary mode, so no byte is translated. A file that can't be opened gives an empty
// string, which the callers refuse.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Even when writing, the files are read back and checked, so a run that makes new seeds also
// verifies them.
TEST(Seeds, FrameSeedsReadAsTheirRecords) {
  std::string dir = SeedDir("protocol_frame_fuzz");
  if (dir.empty()) GTEST_SKIP() << "QUILLORA_SOURCE_DIR is not set";
  for (const FrameSeed& s : FrameSeeds()) {
    std::string path = dir + "/" + s.file;
    if (Writing()) {
      StringWriter w;
      w.s = s.raw_prefix;
      for (const Frame& f : s.frames) ASSERT_TRUE(WriteMessage(w, f.m, f.c));
      // The stream is a temporary, closed at the end of this statement, so the read below finds
      // the complete file.
      std::ofstream(path, std::ios::binary) << w.s;
    }
    std::string data = Slurp(path);
    ASSERT_FALSE(data.empty()) << path;
    base::StringReader r(data);
    std::array<char, 4> scratch;
    // The unknown frame must be reported as an error and yet consumed whole; otherwise the next
    // read would not start at the frame that follows.
    if (!s.raw_prefix.empty()) {
      auto skipped = ReadMessage(r, scratch);
      ASSERT_FALSE(skipped);
      EXPECT_TRUE(skipped.error().Is(ErrUnknownMessageType())) << path;
    }
    for (const Frame& f : s.frames) {
      auto m = ReadMessage(r, scratch);
      ASSERT_TRUE(m) << path << ": " << m.error().Text();
      EXPECT_EQ(*m, f.m) << path;
    }
    // A further read must fail at the very start of a frame, which shows that no bytes are left
    // over after the expected ones.
    auto end = ReadMessage(r, scratch);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().Text(), "reading length: EOF") << path;
  }
}

TEST(Seeds, MessageSeedsDecodeAsTheirRecords) {
  std::string dir = SeedDir("protocol_message_fuzz");
  if (dir.empty()) GTEST_SKIP() << "QUILLORA_SOURCE_DIR is not set";
  for (const MessageSeed& s : MessageSeeds()) {
    std::string path = dir + "/" + s.file;
    if (Writing()) std::ofstream(path, std::ios::binary) << static_cast<char>(s.selector) << s.encode();
    std::string data = Slurp(path);
    ASSERT_FALSE(data.empty()) << path;
    // The first byte is reduced modulo the eleven kinds of record, so 13 would choose the same one
    // as 2. The seeds hold 0 to 10, which the division leaves as they are.
    EXPECT_EQ(static_cast<uint8_t>(data[0]) % 11, s.selector) << path;
    // The encoding starts after the selector byte; the check above for an empty file makes sure
    // there is one to skip.
    EXPECT_TRUE(s.matches(std::string_view(data).substr(1))) << path;
  }
}

}  // namespace
}  // namespace talvorine::protocol
