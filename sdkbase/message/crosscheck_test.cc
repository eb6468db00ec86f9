// Random records checked against protoc: protoc --encode of a record's text
// form gives the bytes our encoder writes (map entries sorted), our decoder
// reads them back to the same record, and protoc --decode_raw accepts them.
// The file descriptors are checked by decoding them with protoc as well.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "sdkbase/message/fi.qpb.h"
#include "sdkbase/message/groupconn.qpb.h"
#include "sdkbase/message/imagesimilar.qpb.h"
#include "sdkbase/message/msg.qpb.h"
#include "sdkbase/message/photosync.qpb.h"
#include "sdkbase/message/serversync.qpb.h"
#include "sdkbase/message/session.qpb.h"
#include "sdkbase/message/task.qpb.h"
#include "sdkbase/message/transport.qpb.h"
#include "sdkbase/message/zidov.qpb.h"

namespace quillora::sdkbase::message {
namespace {

// Runs the protoc binary on files in a temporary directory of its own, which the destructor
// removes. Run reuses the same in, out and err files, so calls on one object must not overlap.
class Protoc {
 public:
  Protoc() {
    char tmpl[] = "/tmp/qpb-crossXXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~Protoc() { std::system(("rm -rf " + dir_).c_str()); }

  // The source tree, where the schema files are: from the environment the
  // test runner sets, else from the build.
  static std::string SourceDir() {
    if (const char* d = std::getenv("QUILLORA_SOURCE_DIR")) return d;
#ifdef QUILLORA_SOURCE_DIR
    return QUILLORA_SOURCE_DIR;
#else
    return "";
#endif
  }

  // False when no source tree is known or protoc cannot be run; the tests then skip instead of
  // failing.
  static bool Available() {
    return !SourceDir().empty() && std::system("protoc --version >/dev/null 2>&1") == 0;
  }

  // Runs protoc with args, feeding input; returns its output and status.
  int Run(const std::string& args, const std::string& input, std::string& output) {
    std::string in = dir_ + "/in", out = dir_ + "/out";
    // The temporary stream is closed at the end of this statement, so the whole input is handed
    // over before protoc opens the file.
    std::ofstream(in, std::ios::binary) << input;
    // Changing to the schema directory lets protoc find the .proto files, and those they import
    // such as session.proto, by their bare names.
    std::string cmd = "cd " + SourceDir() + "/sdkbase/message && protoc " + args + " < " + in + " > " + out +
                      " 2>" + dir_ + "/err";
    // rc is the raw status from std::system, so callers only compare it with 0, which means that
    // protoc ran and succeeded.
    int rc = std::system(cmd.c_str());
    std::ifstream f(out, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    output = ss.str();
    return rc;
  }

 private:
  std::string dir_;
};

// A source of field values that leans towards edge cases: zeros and empty texts come up often,
// because proto3 leaves such plain fields out of the encoding. The seed is given explicitly, so a
// failing round can be repeated by running the test again.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  bool Coin() { return rng_() % 2 == 0; }
  int Small(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  // Empty in a little more than half of the calls, since n may also be 0; otherwise 1 to 11
  // characters from space (32) to '~' (126). Quotes and backslashes exercise the escaping in the
  // text form passed to protoc.
  std::string Text() {
    if (Coin()) return "";
    std::string s;
    int n = Small(12);
    for (int i = 0; i < n; i++) s += static_cast<char>(32 + Small(95));  // printable, quotes included
    return s;
  }
  int32_t I32() {
    switch (Small(4)) {
      case 0: return 0;
      // Gives -1000 to -1. A negative value in an int32 field is sign-extended to 64 bits on the
      // wire and takes ten varint bytes, which Size must count too.
      case 1: return -static_cast<int32_t>(Small(1000)) - 1;
      case 2: return static_cast<int32_t>(rng_());
      default: return Small(300);
    }
  }
  int64_t I64() { return Coin() ? 0 : static_cast<int64_t>((static_cast<uint64_t>(rng_()) << 32) | rng_()); }
  // The random shift spreads the values over all bit lengths, so short and long varints both
  // occur; without it about 15 in 16 of the nonzero draws would take five bytes.
  uint32_t U32() { return Coin() ? 0 : static_cast<uint32_t>(rng_()) >> Small(32); }
  uint64_t U64() { return Coin() ? 0 : ((static_cast<uint64_t>(rng_()) << 32) | rng_()) >> Small(64); }
  double Double() {
    switch (Small(4)) {
      case 0: return 0;
      // Sevenths rarely have a short decimal form, so the text must carry enough digits for protoc
      // to read back the same double.
      case 1: return static_cast<double>(static_cast<int32_t>(rng_())) / 7.0;
      case 2: return 1e300 * (Coin() ? 1 : -1);
      default: return static_cast<double>(Small(1000)) + 0.25;
    }
  }

 private:
  std::mt19937 rng_;
};

void Fill(Gen& g, NetInfo& n) {
  n.LocalIpv4 = g.Text();
  n.ExternalIpv4 = g.Text();
  n.ExternalIpv6 = g.Text();
  n.UdpIp = g.Text();
  n.LocalPort = g.I32();
  n.ExternalIpv4Port = g.I32();
  n.ExternalIpv6Port = g.I32();
  n.UdpNatType = g.I32();
  n.UdpPort = g.I32();
  n.Version = g.Text();
  n.MemoryTotal = g.I64();
}

void Fill(Gen& g, Message& m) {
  m.RequestId = g.U32();
  m.Path = g.Text();
  m.Action = g.Text();
  m.Version = g.Text();
  m.FromUser = g.Text();
  m.AccessToken = g.Text();
  int n = g.Small(4);
  // Text is often empty, so keys may repeat; a repeated key overwrites its entry and the map can
  // end up with fewer than n.
  for (int i = 0; i < n; i++) m.Extra[g.Text()] = g.Text();
}

void Fill(Gen& g, DeviceUser& u) {
  u.UserId = g.I32();
  u.UserToken = g.Text();
  u.TransKey = g.Text();
  int n = g.Small(3);
  for (int i = 0; i < n; i++) {
    DeviceRoot& r = u.RootPaths[g.Text()].emplace();
    r.Name = g.Text();
    r.AbsPath = g.Text();
    r.SearchSupported = g.Coin();
  }
  u.Nickname = g.Text();
}

void Fill(Gen& g, GroupConnAckMessage& a) {
  a.Seq = g.U32();
  a.AckSeq = g.U32();
  a.Choose = g.I32();
  int n = g.Small(4);
  for (int i = 0; i < n; i++) {
    a.ConnAckSeqs.push_back(g.U32());
    a.Speeds.push_back(g.U32());
  }
}

void Fill(Gen& g, GroupConnRequest& r) {
  r.StreamId = g.U32();
  r.ConnId = g.U32();
  r.ConnSize = g.I32();
  r.Sender = g.Coin();
  // Without the emplace the option is absent; with it the option is present even if its values are
  // all 0, and the two cases must encode differently.
  if (g.Coin()) {
    auto& o = r.SenderOption.emplace();
    o.WriteBucket = g.I32();
    o.FastResentTimeout = g.I32();
    int n = g.Small(3);
    for (int i = 0; i < n; i++) o.Props.emplace_back().ConnType = g.I32();
  }
  if (g.Coin()) r.ReceiverOption.emplace().SeqFeatureMax = g.I32();
}

void Fill(Gen& g, ImageSimilarRepo& repo) {
  int n = g.Small(3);
  for (int i = 0; i < n; i++) {
    auto& im = repo.Images.emplace_back();
    im.ImageId = g.I32();
    im.Path = g.Text();
    im.Hash = g.U64();
    im.ModTimeNano = g.I64();
    im.Latitude = g.Double();
    im.Longitude = g.Double();
    im.Height = g.I32();
  }
  int k = g.Small(3);
  for (int i = 0; i < k; i++) {
    auto& gr = repo.Groups.emplace_back();
    gr.GroupId = g.I32();
    int m = g.Small(4);
    for (int j = 0; j < m; j++) gr.Images.push_back(g.I32());
  }
  repo.State = g.I32();
  repo.From = g.I32();
}

void Fill(Gen& g, ZidovClusters& cs) {
  int n = g.Small(3);
  for (int i = 0; i < n; i++) {
    auto& c = cs.Clusters.emplace_back();
    c.ZidovId = g.I64();
    c.ZidovName = g.Text();
    for (auto* list : {&c.Storages, &c.Owners, &c.Members}) {
      int m = g.Small(3);
      for (int j = 0; j < m; j++) {
        auto& f = list->emplace_back();
        f.DeviceBussinessId = g.I64();
        f.DeviceType = g.I32();
        f.RelativePath = g.Text();
        f.ProtocolDeviceId = g.Text();
      }
    }
  }
}

void Fill(Gen& g, DevicePhotoSync& d) {
  int n = g.Small(3);
  for (int i = 0; i < n; i++) {
    auto& u = d.UserSync[g.Text()].emplace();
    u.Uuid = g.Text();
    int m = g.Small(3);
    for (int j = 0; j < m; j++) u.Backups[g.Text()] = g.Text();
    // Photos gets exactly m entries, duplicates included, while Backups may hold fewer because
    // equal keys collapse.
    for (int j = 0; j < m; j++) u.Photos.push_back(g.Text());
  }
}

void Fill(Gen& g, ServerDeviceEvent& e) {
  e.Key = g.Text();
  e.EventType = static_cast<ServerSyncEvent>(g.Small(2));
  e.Seq = g.I64();
  e.HasObj = g.Coin();
  if (g.Coin()) {
    auto& d = e.Obj.emplace();
    d.DeviceId = g.Text();
    d.DeviceType = static_cast<DeviceType>(g.Small(3));
    d.SdkVersion = g.Text();
    d.TcpNatPort = g.I32();
    if (g.Coin()) d.Feature.emplace().MemoryTotal = g.I64();
  }
}

void Fill(Gen& g, TaskInfoList& l) {
  int n = g.Small(3);
  for (int i = 0; i < n; i++) {
    auto& t = l.TaskList.emplace_back();
    t.Key = g.Text();
    t.EndTimeTick = g.Text();
    t.DownloadSpeed = g.I64();
    t.IsDir = g.Coin();
    t.Progress = g.I32();
    t.RootPath = g.Text();
  }
}

void Fill(Gen& g, LevelFi& f) {
  f.Id = g.U32();
  f.Mode = g.U32();
  f.FileSize = g.U64();
  f.ModTime = g.U64();
}

// Takes each record through its text form to protoc and compares the result with our own encoding
// and decoding. T needs a Fill overload above. A failed ASSERT_ leaves only this function, so the
// calling test still goes on to the next type.
template <typename T>
void CrossCheck(Protoc& protoc, const char* file, int rounds) {
  Gen g(12345);
  for (int i = 0; i < rounds; i++) {
    T rec;
    Fill(g, rec);
    std::string text = rec.String();
    // Adds the record's text to each failure message below, so that the case can be rebuilt.
    SCOPED_TRACE(text);
    std::string want;
    ASSERT_EQ(protoc.Run(std::string("--encode=") + std::string(T::kTypeName) + " " + file, text, want), 0);
    EXPECT_EQ(rec.MarshalDeterministic(), want);
    EXPECT_EQ(rec.Size(), want.size());
    T back;
    ASSERT_TRUE(back.Unmarshal(want));
    EXPECT_TRUE(back == rec);
    std::string raw;
    // Marshal's output is only checked for being well formed; the exact bytes are compared above
    // through MarshalDeterministic.
    EXPECT_EQ(protoc.Run("--decode_raw", rec.Marshal(), raw), 0);
  }
}

TEST(CrossCheck, RandomRecordsAgainstProtoc) {
  if (!Protoc::Available()) GTEST_SKIP() << "protoc or the source tree (QUILLORA_SOURCE_DIR) is missing";
  Protoc protoc;
  CrossCheck<Message>(protoc, "msg.proto", 12);
  CrossCheck<NetInfo>(protoc, "transport.proto", 12);
  CrossCheck<DeviceUser>(protoc, "session.proto", 10);
  CrossCheck<GroupConnAckMessage>(protoc, "groupconn.proto", 10);
  CrossCheck<GroupConnRequest>(protoc, "groupconn.proto", 10);
  CrossCheck<ImageSimilarRepo>(protoc, "imagesimilar.proto", 10);
  CrossCheck<ZidovClusters>(protoc, "zidov.proto", 8);
  CrossCheck<DevicePhotoSync>(protoc, "photosync.proto", 8);
  CrossCheck<ServerDeviceEvent>(protoc, "serversync.proto", 10);
  CrossCheck<TaskInfoList>(protoc, "task.proto", 8);
  CrossCheck<LevelFi>(protoc, "fi.proto", 8);
}

std::string Gunzip(std::string_view gz) {
  z_stream z{};
  // 31 is 15 + 16: the largest window, with a gzip header and trailer expected instead of the zlib
  // ones.
  inflateInit2(&z, 31);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  // Only a complete stream counts. Damaged input, or more than 1 MiB of output, leaves rc
  // different from Z_STREAM_END and yields an empty string.
  out.resize(rc == Z_STREAM_END ? z.total_out : 0);
  inflateEnd(&z);
  return out;
}

TEST(CrossCheck, FileDescriptors) {
  if (!Protoc::Available()) GTEST_SKIP() << "protoc or the source tree (QUILLORA_SOURCE_DIR) is missing";
  Protoc protoc;
  std::string text;
  std::string raw = Gunzip(Message().Descriptor().file_descriptor_gz);
  ASSERT_FALSE(raw.empty());
  // Besides what Available checks, this needs descriptor.proto installed below /usr/include.
  ASSERT_EQ(protoc.Run("--decode=google.protobuf.FileDescriptorProto -I/usr/include google/protobuf/descriptor.proto",
                       raw, text),
            0);
  // A map field is described as a nested entry message, so Extra shows up as ExtraEntry.
  for (const char* want : {"name: \"msg.proto\"", "package: \"protocol\"", "syntax: \"proto3\"",
                           "json_name: \"requestId\"", "name: \"ExtraEntry\"", "number: 7"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;

  raw = Gunzip(ServerDevice().Descriptor().file_descriptor_gz);
  ASSERT_EQ(protoc.Run("--decode=google.protobuf.FileDescriptorProto -I/usr/include google/protobuf/descriptor.proto",
                       raw, text),
            0);
  // The schema of ServerDevice uses DeviceFeature from session.proto, so its descriptor must list
  // that import and name the type with its full package.
  EXPECT_NE(text.find("dependency: \"session.proto\""), std::string::npos) << text;
  EXPECT_NE(text.find("type_name: \".protocol.DeviceFeature\""), std::string::npos) << text;
  EXPECT_EQ(EnumDescriptor(ServerSyncEvent::EventOnline).index, 0);
}

}  // namespace
}  // namespace quillora::sdkbase::message
