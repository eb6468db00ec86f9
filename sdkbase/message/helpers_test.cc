// Buffer pools, request ids, object streams, target-device texts, version
// devices and root display names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/base64.h"
#include "lib/base/io.h"
#include "sdkbase/message/fi.qpb.h"
#include "sdkbase/message/objstream.h"
#include "sdkbase/message/pool.h"
#include "sdkbase/message/request.h"
#include "sdkbase/message/rootnames.h"
#include "sdkbase/message/target.h"

namespace quillora::sdkbase::message {
namespace {

// The classes are tried at their upper bounds and one above: 512 stays 512, 513 moves to 1024.
// Beyond the largest class the request is met exactly, so 8193 gives 8193, and zero or negative
// asks get the smallest class.
TEST(BufferPool, SizeClasses) {
  struct Case {
    long ask;
    size_t size;
  } cases[] = {{-5, 512}, {0, 512}, {1, 512}, {512, 512}, {513, 1024}, {1024, 1024},
               {1025, 4096}, {4096, 4096}, {4097, 8192}, {8192, 8192}, {8193, 8193}};
  for (const auto& c : cases) {
    Buffer b = Get(c.ask);
    EXPECT_EQ(b.size(), c.size) << c.ask;
    EXPECT_EQ(b.capacity(), c.size) << c.ask;
    Put(std::move(b));
  }
}

// The buffer cut to 10 bytes must still go back to the 4096 class, and an ask for 2000 is served
// from that class because it is above 1024.
TEST(BufferPool, PutRestoresFullLengthAndDropsOddSizes) {
  Buffer b = Get4096();
  b.resize(10);
  char* p = b.data();
  Put(std::move(b));
  // The pool hands back the same block at full length (a single task, so
  // nothing else took it in between).
  Buffer again = Get(2000);
  EXPECT_EQ(again.data(), p);
  EXPECT_EQ(again.size(), 4096u);

  Buffer big = Get(8193);
  char* bp = big.data();
  Put(std::move(big));  // dropped, not pooled
  Buffer next = Get8192();
  EXPECT_NE(next.data(), bp);
  EXPECT_EQ(next.size(), 8192u);
}

// The counter is shared by the whole process, so its value is put back at the end; the checks are
// EXPECT_, as a failed ASSERT_ would return early and skip that. Starting from 0xffffffff, the ids
// are 0, 1 and, through PrepareMessage, 2.
TEST(RequestId, CountsUpFromTheCounterAndWraps) {
  uint32_t saved = RequestIdCounter.load();
  RequestIdCounter = 0xffffffffu;
  EXPECT_EQ(NewMessageRequestId(), 0u);
  EXPECT_EQ(NewMessageRequestId(), 1u);
  Message m = PrepareMessage("1.7.5", "/device/x", "POST", "token");
  EXPECT_EQ(m.RequestId, 2u);
  EXPECT_EQ(m.Version, "1.7.5");
  EXPECT_EQ(m.Path, "/device/x");
  EXPECT_EQ(m.Action, "POST");
  EXPECT_EQ(m.FromUser, "token");
  EXPECT_TRUE(m.AccessToken.empty());
  EXPECT_TRUE(m.Extra.empty());
  RequestIdCounter = saved;
}

// Collects the written bytes and counts the calls. failAt numbers the call to fail from 1, and 0
// means no failure; a failed call adds nothing to out.
class StringWriter final : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view d) override {
    writes++;
    if (failAt > 0 && writes == failAt) return base::Fail("disk full");
    out.append(d);
    return d.size();
  }
  std::string out;
  int writes = 0;
  int failAt = 0;
};

// A reader that hands out at most chunk bytes per read, so records straddle
// reads.
class ChunkReader final : public base::Reader {
 public:
  ChunkReader(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // pos_ never passes the end, so the subtraction cannot wrap. Once the data is used up n is 0,
    // which is how this reader signals the end.
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Drains a stream and returns its records, copied because r and s end with this function. Err is
// read only after Scan has returned false, when it tells a normal end from a failure.
std::vector<std::string> ScanAll(std::string stream, size_t chunk, size_t max = 0, base::Status* err = nullptr) {
  ChunkReader r(std::move(stream), chunk);
  ObjectScanner s(r, max);
  std::vector<std::string> out;
  while (s.Scan()) out.emplace_back(s.Object());
  if (err) *err = s.Err();
  return out;
}

MirrorTransferFile File(std::string path, uint64_t size) {
  MirrorTransferFile f;
  f.Path = std::move(path);
  f.FileSize = size;
  f.ModTime = 1700000000000;
  f.Mode = 0644;
  return f;
}

TEST(ObjectStream, TwoRecordsRoundTrip) {
  StringWriter w;
  ASSERT_TRUE(WriteMirrorTransferFile(w, File("a/b.txt", 10)));
  ASSERT_TRUE(WriteOneProtobufObject(w, File("c", 0)));
  EXPECT_EQ(w.writes, 4);  // record and delimiter in separate writes
  // Chunks of 1 and 3 bytes cut the four-byte delimiter across reads; 4096 delivers the whole
  // stream at once.
  for (size_t chunk : {1, 3, 4096}) {
    auto recs = ScanAll(w.out, chunk);
    ASSERT_EQ(recs.size(), 2u) << chunk;
    MirrorTransferFile a, c;
    ASSERT_TRUE(a.Unmarshal(recs[0]));
    ASSERT_TRUE(c.Unmarshal(recs[1]));
    EXPECT_EQ(a.Path, "a/b.txt");
    EXPECT_EQ(a.FileSize, 10u);
    EXPECT_EQ(c.Path, "c");
  }
}

TEST(ObjectStream, SplitCases) {
  const std::string d(kObjectDelimiter);
  struct Case {
    std::string name, stream;
    std::vector<std::string> want;
  } cases[] = {
      {"empty stream", "", {}},
      {"last record without delimiter", "ab" + d + "cd", {"ab", "cd"}},
      {"two delimiters in a row", "ab" + d + d + "cd" + d, {"ab", "", "cd"}},
      {"only a delimiter", d, {""}},
      {"partial delimiter at the end", "ab_>-", {"ab_>-"}},
  };
  // A delimiter ends a record and does not start one: the final one in the third stream adds no
  // empty record, while two in a row enclose one.
  for (const auto& c : cases) {
    for (size_t chunk : {1, 2, 100}) EXPECT_EQ(ScanAll(c.stream, chunk), c.want) << c.name << " chunk " << chunk;
  }
}

// With false, more input may follow, so a partial delimiter has to wait. Six bytes are used up for
// "ab": two of the record and four of the delimiter. With true and no data left there is neither
// progress nor a token.
TEST(ObjectStream, SplitFunctionSteps) {
  auto s = ScanProtobufObject("ab_>-", false);
  EXPECT_EQ(s.advance, 0u);  // ask for more
  EXPECT_FALSE(s.token);
  s = ScanProtobufObject("ab_>-\nxy", false);
  EXPECT_EQ(s.advance, 6u);
  EXPECT_EQ(s.token, "ab");
  s = ScanProtobufObject("", true);
  EXPECT_EQ(s.advance, 0u);
  EXPECT_FALSE(s.token);
}

// With a limit of 64, 60 bytes plus the four of the delimiter just fit, while 61 make 65 and fail.
// The trailing "y" needs no delimiter and counts as the second record.
TEST(ObjectStream, RecordLimitIncludesDelimiter) {
  const std::string d(kObjectDelimiter);
  base::Status err;
  auto recs = ScanAll(std::string(60, 'x') + d + "y", 7, 64, &err);
  EXPECT_TRUE(err);
  EXPECT_EQ(recs.size(), 2u);
  recs = ScanAll(std::string(61, 'x') + d, 7, 64, &err);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "object stream: record too long");
  EXPECT_TRUE(recs.empty());
}

TEST(ObjectStream, WriteErrorsAndDelimiterInsideRecord) {
  StringWriter w;
  // The record itself has been written by then, so after this error the stream ends in a record
  // without its delimiter.
  w.failAt = 2;  // the delimiter write fails
  auto st = WriteOneProtobufObject(w, File("a", 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "disk full");

  StringWriter w2;
  // The path puts the delimiter's bytes inside the encoded record, where a scanner would split it,
  // so the writer must refuse before its first write.
  st = WriteOneProtobufObject(w2, File("x_>-\ny", 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(w2.writes, 0);
}

TEST(TargetDevice, RoundTripKeepsOnlyIdTypeAndRoots) {
  UserDevice d;
  d.DeviceId = "DEV1";
  d.DeviceType = 1;
  d.DeviceName = "laptop";
  d.Online = true;
  DeviceRoot r;
  r.Name = "main";
  r.AbsPath = "/Users/a";
  d.RootPaths["main"] = r;
  std::string text = EncodeTargetDevice(d);
  ASSERT_TRUE(base::DecodeBase64Std(text));
  auto back = DecodeTargetDevice(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->DeviceId, "DEV1");
  EXPECT_EQ(back->DeviceType, 1);
  EXPECT_TRUE(back->DeviceName.empty());
  EXPECT_FALSE(back->Online);
  ASSERT_EQ(back->RootPaths.count("main"), 1u);
  EXPECT_EQ(back->RootPaths.at("main").AbsPath, "/Users/a");
}

TEST(TargetDevice, DecodeErrorsComeBackUnchanged) {
  auto bad64 = DecodeTargetDevice("not base64!");
  ASSERT_FALSE(bad64);
  EXPECT_EQ(bad64.error().Text(), base::DecodeBase64Std("not base64!").error().Text());

  // Valid base64 of a truncated record: field 1, length 5, one byte.
  std::string truncated = base::Base64Std(std::string("\x0a\x05" "a", 3));
  auto badRecord = DecodeTargetDevice(truncated);
  ASSERT_FALSE(badRecord);
  // The expected text comes from decoding the same bytes directly, so the test does not depend on
  // the wording.
  TargetDeviceData t;
  EXPECT_EQ(badRecord.error().Text(), t.Unmarshal(std::string("\x0a\x05" "a", 3)).error().Text());
}

TEST(ProductChannel, EncodesAsPaddedStandardBase64) {
  // Three bytes fill one base64 group without padding; four leave one byte over, which needs "==".
  ProductChannel c;
  c.Channel = "a";  // 0A 01 61
  EXPECT_EQ(EncodeProductChannel(c), "CgFh");
  c.Channel = "ab";  // 0A 02 61 62
  EXPECT_EQ(EncodeProductChannel(c), "CgJhYg==");
}

TEST(VersionDevice, ToUserDevice) {
  UserVersionDevice v;
  v.RelativeDeviceId = "ABC";
  v.RelativeDeviceType = 2;
  DeviceRepoRoot repo;
  repo.Name = "main";
  repo.DisplayName = "Main";
  repo.RepoDir = "D";
  v.RootRepos["r1"] = repo;
  UserDevice d = VersionDeviceToUserDevice(v);
  EXPECT_EQ(d.DeviceId, "VIRTUAL_VERSION_ABC");
  EXPECT_EQ(d.DeviceType, 2);
  ASSERT_EQ(d.RootPaths.size(), 1u);
  const DeviceRoot& r = d.RootPaths.at("r1");
  EXPECT_EQ(r.Name, "main");
  EXPECT_EQ(r.DisplayName, "Main");
  EXPECT_FALSE(r.SearchSupported);
  ASSERT_TRUE(r.AbsPath.starts_with("version://"));
  auto raw = base::DecodeBase64Std(r.AbsPath.substr(10));
  ASSERT_TRUE(raw);
  VersionAbsPath vp;
  ASSERT_TRUE(vp.Unmarshal(*raw));
  EXPECT_EQ(vp.RepoDir, "D");
  EXPECT_TRUE(vp.StorageUrl.empty());
  EXPECT_TRUE(vp.Opts.empty());
  // Field 1, a length of 1 and the byte D; the empty StorageUrl and Opts take no bytes.
  EXPECT_EQ(*raw, std::string("\x0a\x01" "D", 3));  // D and nothing else
}

TEST(RootNames, PerLanguageWithFallbacks) {
  struct Case {
    std::string display, lang, root, want;
  } cases[] = {
      {"", "en", "dl", "Downloads"},
      {"zh_CN", "fr", "dl", "下载"},
      {"", "fr", "dl", "Downloads"},
      {"de", "fr", "dl", "Downloads"},
      {"zh_CN", "", "main", "初始目录"},
      {"", "", "Local", "Local"},
      {"zh_CN", "zh_CN", "Local", "本机"},
      {"en", "en", "auto", "auto"},
      {"zh_CN", "zh_CN", "auto", "auto"},
      {"en", "fr", "auto", "auto"},
      {"en", "en", "unknown", "unknown"},
  };
  // An unknown lang such as "fr" gives way to the display language and, if that is empty or
  // unknown too, to English. "auto" and "unknown" come back as the name itself.
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultPathByNameIn(c.display, c.lang, c.root), c.want) << c.display << "/" << c.lang << "/" << c.root;
  }
  EXPECT_EQ(DefaultPathByName2("en", "share"), "Share");
  EXPECT_EQ(RootKinds().at("main"), 1);
  EXPECT_EQ(RootKinds().at("cache"), 9);
}

}  // namespace
}  // namespace quillora::sdkbase::message
