// Byte vectors, decoder errors and the JSON and text forms of the wire
// schema's records.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "sdkbase/message/cross_net_disc.qpb.h"
#include "sdkbase/message/fi.qpb.h"
#include "sdkbase/message/groupconn.qpb.h"
#include "sdkbase/message/imagesimilar.qpb.h"
#include "sdkbase/message/msg.qpb.h"
#include "sdkbase/message/photosync.qpb.h"
#include "sdkbase/message/schema.h"
#include "sdkbase/message/serversync.qpb.h"
#include "sdkbase/message/session.qpb.h"
#include "sdkbase/message/task.qpb.h"
#include "sdkbase/message/transport.qpb.h"
#include "sdkbase/message/zidov.qpb.h"
#include "sdkbase/protowire/registry.h"

namespace quillora::sdkbase::message {
namespace {

using protowire::Record;

// Turns hex digits into bytes. Other characters are skipped, so "0F 2F", "0F2F" and "0F2 F" all
// give the same two bytes; a single digit left over at the end is dropped.
std::string Hex(std::string_view hex) {
  std::string out;
  // Holds the first digit of a pair; -1 means none is waiting.
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (hi < 0) hi = v;
    else {
      out += static_cast<char>(hi * 16 + v);
      hi = -1;
    }
  }
  return out;
}

std::string ToHex(std::string_view b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  // The unsigned type matters: with a signed char, 0xFF shifted right would give a negative index
  // into d.
  for (unsigned char c : b) {
    if (!s.empty()) s += ' ';
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Lets the vectors spell out text fields in plain letters. It adds no space at either end, so
// joined pieces may run together, which Hex accepts.
std::string HexOf(std::string_view text) { return ToHex(text); }

// A new empty record of r's type.
std::unique_ptr<Record> Fresh(const Record& r) {
  // Must come before New, which finds the type by its registered name. Going through the registry
  // also checks that the types used in the vectors are registered.
  RegisterSchema();
  auto p = protowire::Registry::Global().New(r.TypeName());
  EXPECT_NE(p, nullptr) << r.TypeName();
  return p;
}

// Same content: both encode to the same bytes with sorted map entries, and
// both render the same text.
bool Same(const Record& a, const Record& b) {
  // Plain Marshal may order map entries differently from call to call, so it can't be used here.
  // Comparing encodings also lets two NaN fields count as the same, which comparing the numbers
  // would not.
  return a.MarshalDeterministic() == b.MarshalDeterministic() && a.String() == b.String();
}

// One record and its exact encoding. make builds a new record on each call, so a test can't
// disturb the shared table.
struct Vector {
  std::string name;
  std::function<std::unique_ptr<Record>()> make;
  std::string hex;
};

// The type has to be named by the caller, since T can't be deduced from a lambda passed as a
// std::function. fill sees the concrete type; the result is held as the base type so that one
// table can mix records.
template <typename T>
std::unique_ptr<Record> Make(std::function<void(T&)> fill) {
  auto r = std::make_unique<T>();
  fill(*r);
  return r;
}

// The two ProductChannel vectors and the size test share these values and differ just in the
// channel text.
ProductChannel Channel(std::string channel) {
  ProductChannel c;
  c.Channel = std::move(channel);
  c.Platform = "darwin";
  c.VersionName = "1.7.5";
  c.DeviceLocale = "zh_CN";
  c.SdkVersion = "1.7.5";
  c.Oem = "vendorQuillora";
  return c;
}

// How to read the bytes: a key is the field number times 8 plus the wire type, so 08 is field 1 as
// a varint and 12 is field 2 with a length. Single fields holding zero, false or an empty text are
// left out, whereas present nested records, list elements and map entries are written even when
// empty.
const std::vector<Vector>& Vectors() {
  static const std::vector<Vector> v = {
      {"empty Message", [] { return Make<Message>([](Message&) {}); }, ""},
      {"Message with empty map value",
       [] {
         // The entry 3A 05 holds the key as 0A 01 6B and the empty value as 12 00. Inside a map
         // entry an empty text is written, unlike the empty Action and Version of the message
         // itself.
         return Make<Message>([](Message& m) {
           m.RequestId = 1;
           m.Path = "/a";
           m.Extra["k"] = "";
         });
       },
       "08 01 12 02 2F 61 3A 05 0A 01 6B 12 00"},
      {"echo envelope",
       [] {
         // The map entry's length 18 is 24: two bytes in front of the 12 of the name, and two in
         // front of the 8 of the value.
         return Make<Message>([](Message& m) {
           m.RequestId = 7;
           m.Path = "/transport/echo";
           m.Action = "POST";
           m.Version = "1.7.5";
           m.Extra["targetDevice"] = "1A2B3C4D";
         });
       },
       "08 07 12 0F" + HexOf("/transport/echo") + " 1A 04 50 4F 53 54 22 05 31 2E 37 2E 35 3A 18 0A 0C" +
           HexOf("targetDevice") + " 12 08" + HexOf("1A2B3C4D")},
      {"DeviceUser root map with null value",
       [] { return Make<DeviceUser>([](DeviceUser& u) { u.RootPaths["main"] = nullptr; }); },
       "3A 06 0A 04 6D 61 69 6E"},
      {"DeviceRoot abs", [] { return Make<DeviceRoot>([](DeviceRoot& r) { r.Name = "abs"; }); }, "0A 03 61 62 73"},
      {"ServerDevice tcpNatPort", [] { return Make<ServerDevice>([](ServerDevice& d) { d.TcpNatPort = 1; }); },
       "88 01 01"},
      {"ServerDevice empty feature",
       [] { return Make<ServerDevice>([](ServerDevice& d) { d.Feature.emplace(); }); }, "92 01 00"},
      {"DiscPubReq probe",
       [] {
         return Make<DiscPubReq>([](DiscPubReq& p) {
           p.FromDeviceId = "A";
           p.ToDeviceId = "B";
           p.Version = "1.7.5";
         });
       },
       "0A 01 41 12 01 42 1A 05 31 2E 37 2E 35"},
      {"DiscDevice negative port", [] { return Make<DiscDevice>([](DiscDevice& d) { d.UdpPort = -1; }); },
       "28 FF FF FF FF FF FF FF FF FF 01"},
      {"client ProductChannel",
       [] { return Make<ProductChannel>([](ProductChannel& c) { c = Channel("official-pc"); }); },
       "0A 0B" + HexOf("official-pc") + " 12 06" + HexOf("darwin") + " 1A 05" + HexOf("1.7.5") + " 22 05" +
           HexOf("zh_CN") + " 2A 05" + HexOf("1.7.5") + " 3A 0E" + HexOf("vendorQuillora")},
      {"storage ProductChannel",
       [] { return Make<ProductChannel>([](ProductChannel& c) { c = Channel("official-storage"); }); },
       "0A 10" + HexOf("official-storage") + " 12 06" + HexOf("darwin") + " 1A 05" + HexOf("1.7.5") + " 22 05" +
           HexOf("zh_CN") + " 2A 05" + HexOf("1.7.5") + " 3A 0E" + HexOf("vendorQuillora")},
      {"client DeviceFeature",
       [] {
         // Field 4 stays false, so the bytes go from 18 01 straight to 28 01. The -1 is widened to
         // 64 bits before encoding and takes ten bytes after its key 60.
         return Make<DeviceFeature>([](DeviceFeature& f) {
           f.Search = f.Action = f.Smb = f.Archive = f.S3CIncrement = f.ImageThumbnail = f.VideoThumbnail = f.Sftp =
               f.Webdav = f.Relay = true;
           f.MemoryTotal = -1;
         });
       },
       "08 01 10 01 18 01 28 01 30 01 38 01 40 01 48 01 50 01 60 FF FF FF FF FF FF FF FF FF 01 68 01"},
      {"storage DeviceFeature",
       [] {
         // Bisync is the one difference from the client's record; it adds 20 01 between 18 01 and
         // 28 01.
         return Make<DeviceFeature>([](DeviceFeature& f) {
           f.Search = f.Action = f.Smb = f.Bisync = f.Archive = f.S3CIncrement = f.ImageThumbnail =
               f.VideoThumbnail = f.Sftp = f.Webdav = f.Relay = true;
           f.MemoryTotal = -1;
         });
       },
       "08 01 10 01 18 01 20 01 28 01 30 01 38 01 40 01 48 01 50 01 60 FF FF FF FF FF FF FF FF FF 01 68 01"},
      {"storage registration without zero fields",
       [] {
         // DeviceTypeShare leaves no trace in the bytes because its number is zero. 8897 is 69 *
         // 128 + 65, written low part first as C1 45.
         return Make<DeviceRegistRequest>([](DeviceRegistRequest& r) {
           r.DeviceId = "D";
           r.LocalPort = 8897;
           r.DeviceType = DeviceType::DeviceTypeShare;
           r.Platform = "darwin";
         });
       },
       "0A 01 44 20 C1 45 42 06" + HexOf("darwin")},
      {"UserRecentAction",
       [] {
         // 1000 is 7 * 128 + 104, which gives E8 07; the unset fields 1 and 6 and up leave nothing
         // behind.
         return Make<UserRecentAction>([](UserRecentAction& a) {
           a.CreateTimeTick = 1000;
           a.Action = "view";
           a.RootName = "main";
           a.RelPath = "a";
         });
       },
       "10 E8 07 1A 04 76 69 65 77 22 04 6D 61 69 6E 2A 01 61"},
      {"TaskInfo isDir", [] { return Make<TaskInfo>([](TaskInfo& t) { t.IsDir = true; }); }, "C0 01 01"},
      {"TaskInfo direction", [] { return Make<TaskInfo>([](TaskInfo& t) { t.Direction = 2; }); }, "D0 01 02"},
      {"TaskInfo rootPath", [] { return Make<TaskInfo>([](TaskInfo& t) { t.RootPath = "/a"; }); },
       "DA 01 02 2F 61"},
      {"TaskInfo endTimeTick and downloadSpeed",
       [] {
         // Field numbers from 16 on need two key bytes: 82 01 is field 16 with a length, 98 01 is
         // field 19 and C8 01 is field 25, both varints.
         return Make<TaskInfo>([](TaskInfo& t) {
           t.EndTimeTick = "x";
           t.DownloadSpeed = 1;
           t.Progress = 100;
         });
       },
       "82 01 01 78 98 01 01 C8 01 64"},
      {"empty TaskInfoList", [] { return Make<TaskInfoList>([](TaskInfoList&) {}); }, ""},
      {"EchoResponse OK", [] { return Make<EchoResponse>([](EchoResponse& e) { e.Status = "OK"; }); },
       "0A 02 4F 4B"},
      {"NetInfo negative localPort", [] { return Make<NetInfo>([](NetInfo& n) { n.LocalPort = -1; }); },
       "28 FF FF FF FF FF FF FF FF FF 01"},
      {"NetInfo of this system",
       [] {
         // Both ports are 8896, or C0 45, once under key 28 and once under key 48. The fields come
         // out in the order of their numbers, whatever order the code sets them in.
         return Make<NetInfo>([](NetInfo& n) {
           n.LocalPort = 8896;
           n.UdpNatType = 4;
           n.UdpPort = 8896;
           n.Version = "1.7.5";
           n.MemoryTotal = -1;
         });
       },
       "28 C0 45 40 04 48 C0 45 52 05 31 2E 37 2E 35 58 FF FF FF FF FF FF FF FF FF 01"},
      {"UdpCandicate", [] { return Make<UdpCandicate>([](UdpCandicate& u) {
         u.Initial = true;
         u.Ttl = 3;
       }); },
       "08 01 18 03"},
      {"UdpCandicate zero", [] { return Make<UdpCandicate>([](UdpCandicate&) {}); }, ""},
      {"SwapClientRequest without id",
       [] { return Make<SwapClientRequest>([](SwapClientRequest& s) { s.Name = "x"; }); }, "12 01 78"},
      {"ForwarderRegistRequest",
       [] {
         // Regist is field 4, the 20 01 in the middle of the bytes.
         return Make<ForwarderRegistRequest>([](ForwarderRegistRequest& r) {
           r.Id = "ab-c";
           r.ToDevice = "D";
           r.Regist = true;
           r.FwdIndex = 1;
           r.NameUnique = 2;
         });
       },
       "0A 04 61 62 2D 63 1A 01 44 20 01 28 01 30 02"},
      {"ForwarderRegistRequest of the target",
       [] {
         // Same values as the case before but without Regist: false is not written, so 20 01
         // disappears and nothing else changes.
         return Make<ForwarderRegistRequest>([](ForwarderRegistRequest& r) {
           r.Id = "ab-c";
           r.ToDevice = "D";
           r.FwdIndex = 1;
           r.NameUnique = 2;
         });
       },
       "0A 04 61 62 2D 63 1A 01 44 28 01 30 02"},
      {"FetchForwarderRequest empty toNetInfo",
       [] { return Make<FetchForwarderRequest>([](FetchForwarderRequest& r) { r.ToNetInfo.emplace(); }); },
       "22 00"},
      {"FetchForwarderResponse two servers",
       [] {
         // The second server is empty but still written as 12 00; dropping it would make the
         // reader see one server instead of two.
         return Make<FetchForwarderResponse>([](FetchForwarderResponse& r) {
           r.Status = "OK";
           r.Forwarders.emplace_back().ServerAddr = "a:1";
           r.Forwarders.emplace_back();
         });
       },
       "0A 02 4F 4B 12 05 0A 03 61 3A 31 12 00"},
      {"ForwarderOverTcp empty", [] { return Make<ForwarderOverTcp>([](ForwarderOverTcp&) {}); }, ""},
      {"GroupConnAckMessage packed", [] {
         // A list of numbers is packed into one run: key 22, length 3, then 01 and the two bytes
         // AC 02 for 300.
         return Make<GroupConnAckMessage>([](GroupConnAckMessage& a) { a.ConnAckSeqs = {1, 300}; });
       },
       "22 03 01 AC 02"},
      {"GroupConnAckMessage zeros",
       [] {
         // Zeros inside a list are kept, since leaving them out would change its length and shift
         // the later elements.
         return Make<GroupConnAckMessage>([](GroupConnAckMessage& a) {
           a.Seq = 1;
           a.ConnAckSeqs = {0, 0};
           a.Speeds = {0, 0};
         });
       },
       "08 01 22 02 00 00 2A 02 00 00"},
      {"GroupConnAckMessage full",
       [] {
         // 70000 is 4 * 16384 + 34 * 128 + 112, hence F0 A2 04. With the two bytes of 300 the run
         // is 5 bytes long.
         return Make<GroupConnAckMessage>([](GroupConnAckMessage& a) {
           a.Seq = 3;
           a.AckSeq = 41;
           a.Choose = 1;
           a.ConnAckSeqs = {40, 41};
           a.Speeds = {300, 70000};
         });
       },
       "08 03 10 29 18 01 22 02 28 29 2A 05 AC 02 F0 A2 04"},
      {"GroupConnRequest single-connection main",
       [] {
         // The emplaced but empty option is written as 32 00, so the reader can tell it from an
         // absent one. ConnId is 0 and leaves a gap between fields 1 and 3.
         return Make<GroupConnRequest>([](GroupConnRequest& r) {
           r.StreamId = 5;
           r.Unique = 1;
           r.ConnSize = 1;
           r.Sender = true;
           r.SenderOption.emplace();
         });
       },
       "08 05 18 01 20 01 28 01 32 00"},
      {"GroupConnRequest striped main of entry 6",
       [] {
         // The nested length 0D is 13: three bytes for 320, two for 32 and four for each of the
         // two Props elements.
         return Make<GroupConnRequest>([](GroupConnRequest& r) {
           r.StreamId = 5;
           r.Unique = 2;
           r.ConnSize = 2;
           auto& o = r.ReceiverOption.emplace();
           o.SeqFeatureMax = 320;
           o.SeqMustRecv = 32;
           o.Props.emplace_back().ConnType = 4;
           o.Props.emplace_back().ConnType = 4;
         });
       },
       "08 05 18 02 20 02 3A 0D 10 C0 02 18 20 22 02 08 04 22 02 08 04"},
      {"GroupConnSenderOption of entry 7",
       [] {
         // 2097152 is 2^21, the smallest number that needs four varint bytes: 80 80 80 01.
         return Make<GroupConnSenderOption>([](GroupConnSenderOption& o) {
           o.WriteBucket = 2097152;
           o.FastResentCount = 64;
           o.FastResentTimeout = 1500;
           o.Props.emplace_back().ConnType = 4;
           o.Props.emplace_back().ConnType = 4;
         });
       },
       "08 80 80 80 01 18 40 20 DC 0B 2A 02 08 04 2A 02 08 04"},
      {"GroupConnRequest further",
       [] {
         // Unlike the two main requests above, ConnId is 1 here, so field 2 appears as 10 01.
         return Make<GroupConnRequest>([](GroupConnRequest& r) {
           r.StreamId = 5;
           r.ConnId = 1;
           r.Unique = 3;
           r.ConnSize = 2;
         });
       },
       "08 05 10 01 18 03 20 02"},
      {"GroupConnResponse OK", [] { return Make<GroupConnResponse>([](GroupConnResponse& r) { r.Err = "OK"; }); },
       "0A 02 4F 4B"},
      {"GroupConnAckMessage choose -1",
       [] { return Make<GroupConnAckMessage>([](GroupConnAckMessage& a) { a.Choose = -1; }); },
       "18 FF FF FF FF FF FF FF FF FF 01"},
      {"LevelFi",
       [] {
         // The mode has its top bit set but is unsigned, so it takes five bytes ending in 08; sign
         // extension would have made it ten.
         return Make<LevelFi>([](LevelFi& f) {
           f.Id = 7;
           f.Mode = 0x800001ED;
           f.ModTime = 1700000000000;
         });
       },
       "08 07 10 ED 83 80 80 08 20 80 D0 95 FF BC 31"},
      {"SyncFi year folder",
       [] {
         return Make<SyncFi>([](SyncFi& f) {
           f.Mode = 0x80000000;
           f.Name = "2024";
         });
       },
       "08 80 80 80 80 08 2A 04 32 30 32 34"},
      {"TranFi end marker", [] { return Make<TranFi>([](TranFi& f) { f.Path = "////////////END"; }); },
       "3A 0F" + HexOf("////////////END")},
      {"TranFi mode path album",
       [] {
         // 0x1A4 is 420, or 3 * 128 + 36, written as A4 03.
         return Make<TranFi>([](TranFi& f) {
           f.Mode = 0x1A4;
           f.Path = "a";
           f.Album = 7;
         });
       },
       "18 A4 03 3A 01 61 40 07"},
      {"LogEventMessage empty element",
       [] {
         // The empty list element survives as 0A 00 next to the flag.
         return Make<LogEventMessage>([](LogEventMessage& m) {
           m.Fis.emplace_back();
           m.HasNext = true;
         });
       },
       "0A 00 28 01"},
      {"LogEventFetch empty state",
       [] {
         // State is present without content: the 1A 00 at the end.
         return Make<LogEventFetch>([](LogEventFetch& f) {
           f.DeviceId = "12345678";
           f.State.emplace();
         });
       },
       "0A 08" + HexOf("12345678") + " 1A 00"},
      {"MirrorPathMessage missing folder",
       [] { return Make<MirrorPathMessage>([](MirrorPathMessage& m) { m.Err = "file does not exist"; }); },
       "12 13" + HexOf("file does not exist")},
      {"MirrorTransferFile size", [] {
         return Make<MirrorTransferFile>([](MirrorTransferFile& f) { f.FileSize = 1000; });
       },
       "08 E8 07"},
      {"RootSyncRequest empty state",
       [] { return Make<RootSyncRequest>([](RootSyncRequest& r) { r.State.emplace(); }); }, "1A 00"},
      {"BackupDiff done -1", [] { return Make<BackupDiff>([](BackupDiff& b) { b.Done = -1; }); },
       "28 FF FF FF FF FF FF FF FF FF 01"},
      {"RootSyncState firstLoad", [] { return Make<RootSyncState>([](RootSyncState& s) { s.FirstLoad = true; }); },
       "28 01"},
      {"RootAlbumRequest albums",
       [] { return Make<RootAlbumRequest>([](RootAlbumRequest& r) { r.Albums = {"a", "", "b"}; }); },
       "22 01 61 22 00 22 01 62"},
      {"ZidovClusterSignal zero", [] { return Make<ZidovClusterSignal>([](ZidovClusterSignal&) {}); }, ""},
      {"ZidovClusterSignal",
       [] {
         return Make<ZidovClusterSignal>([](ZidovClusterSignal& s) {
           s.ZidovId = 1;
           s.LatestVersion = 300;
         });
       },
       "08 01 10 AC 02"},
      {"MClusterFolder relativePath",
       [] {
         return Make<MClusterFolder>([](MClusterFolder& f) { f.RelativePath = "/ABCDEFGH/main/x"; });
       },
       "82 01 10" + HexOf("/ABCDEFGH/main/x")},
      {"ZidovCluster lists in order",
       [] {
         // Elements keep their list order, the empty one included: 32 02 58 01 and then 32 00. The
         // two lists differ in the outer key, 32 and 42, while the nested field 58 is the same.
         return Make<ZidovCluster>([](ZidovCluster& c) {
           c.Storages.emplace_back().ZidovId = 1;
           c.Storages.emplace_back();
           c.Members.emplace_back().ZidovId = 2;
         });
       },
       "32 02 58 01 32 00 42 02 58 02"},
      {"DevicePhotoSync present empty record",
       [] { return Make<DevicePhotoSync>([](DevicePhotoSync& d) { d.UserSync["u"].emplace(); }); },
       "0A 05 0A 01 75 12 00"},
      {"DevicePhotoSync absent record",
       [] { return Make<DevicePhotoSync>([](DevicePhotoSync& d) { d.UserSync["u"] = nullptr; }); },
       "0A 03 0A 01 75"},
      {"UserPhotoSync empty backup entry",
       [] { return Make<UserPhotoSync>([](UserPhotoSync& u) { u.Backups[""] = ""; }); }, "12 04 0A 00 12 00"},
      {"UserPhotoSync field order",
       [] {
         // The map entry comes before the list because fields go out by number, and the repeated
         // "/a/" is written twice: lists do not remove duplicates.
         return Make<UserPhotoSync>([](UserPhotoSync& u) {
           u.Uuid = "u";
           u.Backups["p"] = "/x/";
           u.Photos = {"/a/", "/a/"};
         });
       },
       "0A 01 75 12 08 0A 01 70 12 03 2F 78 2F 1A 03 2F 61 2F 1A 03 2F 61 2F"},
      {"ImageSimilarInfo",
       [] {
         // A double takes eight bytes, lowest first: 31.5 is 403F800000000000 in hex, so the bytes
         // end in 80 3F 40. Its key 49 is field 9 with wire type 1.
         return Make<ImageSimilarInfo>([](ImageSimilarInfo& i) {
           i.ImageId = 7;
           i.Latitude = 31.5;
           i.Height = 1080;
         });
       },
       "08 07 49 00 00 00 00 00 80 3F 40 80 01 B8 08"},
      {"ImageSimilarInfo negative zero",
       [] { return Make<ImageSimilarInfo>([](ImageSimilarInfo& i) { i.Latitude = -0.0; }); }, ""},
      {"ImageGroupInfo packed negative",
       [] {
         // The packed run is 0B, or 11 bytes long: one for 7 and ten for -1.
         return Make<ImageGroupInfo>([](ImageGroupInfo& g) {
           g.GroupId = 2;
           g.Images = {7, -1};
         });
       },
       "08 02 22 0B 07 FF FF FF FF FF FF FF FF FF 01"},
      {"ZidovClusterRequest bytes",
       [] {
         return Make<ZidovClusterRequest>([](ZidovClusterRequest& r) {
           r.DeviceBussinessId = 9;
           // The length is passed because the text starts with a zero byte; without it the string
           // would end there and be empty.
           r.Hash = std::string("\x00\xFF", 2);
         });
       },
       "08 09 22 02 00 FF"},
  };
  return v;
}

// Takes each vector through size, encoding and decoding. Size is compared first, since the buffer
// for the sized variant is built from the expected length.
TEST(SchemaVectors, EncodeAndDecode) {
  for (const auto& v : Vectors()) {
    SCOPED_TRACE(v.name);
    auto r = v.make();
    std::string want = Hex(v.hex);
    EXPECT_EQ(r->Size(), want.size());
    EXPECT_EQ(ToHex(r->Marshal()), ToHex(want));
    // MarshalToSizedBuffer writes at the end of a larger buffer.
    std::string buf(want.size() + 3, '?');
    EXPECT_EQ(r->MarshalToSizedBuffer(buf.data(), buf.size()), want.size());
    // The three spare bytes at the front must be left alone, which shows that the record was
    // written against the end of the buffer.
    EXPECT_EQ(buf.substr(0, 3), "???");
    EXPECT_EQ(ToHex(buf.substr(3)), ToHex(want));
    auto back = Fresh(*r);
    ASSERT_TRUE(back->Unmarshal(want)) << v.name;
    // On failure both texts are printed, which is easier to read than two byte strings.
    EXPECT_TRUE(Same(*back, *r)) << back->String() << " vs " << r->String();
  }
}

// The sum for the message is 2 for the id, 17 for the path, 6 for the action, 7 for the version
// and 26 for the map entry, which makes 58.
TEST(SchemaVectors, EchoEnvelopeSize) {
  Message m;
  m.RequestId = 7;
  m.Path = "/transport/echo";
  m.Action = "POST";
  m.Version = "1.7.5";
  m.Extra["targetDevice"] = "1A2B3C4D";
  EXPECT_EQ(m.Size(), 58u);
  EXPECT_EQ(Channel("official-pc").Size(), 58u);
  // "official-storage" is five letters longer than "official-pc", hence 63 instead of 58.
  EXPECT_EQ(Channel("official-storage").Size(), 63u);
}

// Inputs that decode to a record that the vectors above do not show.
struct DecodeCase {
  std::string name;
  // Usually an empty record; a filled one shows what decoding does to values that are already
  // there.
  std::function<std::unique_ptr<Record>()> start;  // the record decoded into
  std::string hex;
  std::function<std::unique_ptr<Record>()> want;
  std::string reencoded;  // hex of the encoding afterwards; "-" to skip
};

// Several cases take input that the encoder would not produce and check that writing it again
// gives the normal form: the unpacked list 20 01 20 AC 02 comes back packed as 22 03 01 AC 02. In
// the uint32 case the varint is 2^32 + 5, of which the low 32 bits, 5, remain.
const std::vector<DecodeCase>& DecodeCases() {
  static const std::vector<DecodeCase> v = {
      {"last occurrence wins", [] { return std::make_unique<EchoResponse>(); }, "0A 02 4F 4B 0A 01 58",
       [] { return Make<EchoResponse>([](EchoResponse& e) { e.Status = "X"; }); }, "0A 01 58"},
      {"uint32 keeps low bits", [] { return std::make_unique<LevelFi>(); }, "08 85 80 80 80 10",
       [] { return Make<LevelFi>([](LevelFi& f) { f.Id = 5; }); }, "08 05"},
      {"unpacked list", [] { return std::make_unique<GroupConnAckMessage>(); }, "20 01 20 AC 02",
       [] { return Make<GroupConnAckMessage>([](GroupConnAckMessage& a) { a.ConnAckSeqs = {1, 300}; }); },
       "22 03 01 AC 02"},
      {"mixed list", [] { return std::make_unique<GroupConnAckMessage>(); }, "20 05 22 01 06 20 07",
       [] { return Make<GroupConnAckMessage>([](GroupConnAckMessage& a) { a.ConnAckSeqs = {5, 6, 7}; }); },
       "22 03 05 06 07"},
      {"unpacked int32 list", [] { return std::make_unique<ImageGroupInfo>(); }, "20 07 20 FF FF FF FF FF FF FF FF FF 01",
       [] { return Make<ImageGroupInfo>([](ImageGroupInfo& g) { g.Images = {7, -1}; }); }, "-"},
      {"unknown field moves last", [] { return std::make_unique<EchoResponse>(); }, "20 05 0A 02 4F 4B",
       [] {
         // Field 4 is not known to this record. Its raw bytes are collected apart and written
         // after the known fields, so 20 05 moves from the front to the back.
         return Make<EchoResponse>([](EchoResponse& e) {
           e.Status = "OK";
           e.XXX_unrecognized = Hex("20 05");
         });
       },
       "0A 02 4F 4B 20 05"},
      {"unknown group kept whole", [] { return std::make_unique<EchoResponse>(); }, "0A 02 4F 4B 4B 08 01 4C",
       [] {
         // 4B opens an unknown group and 4C closes it. The 08 01 between them belongs to the group
         // and must not be read as field 1 of the record.
         return Make<EchoResponse>([](EchoResponse& e) {
           e.Status = "OK";
           e.XXX_unrecognized = Hex("4B 08 01 4C");
         });
       },
       "0A 02 4F 4B 4B 08 01 4C"},
      {"nested unknown group with other end number", [] { return std::make_unique<EchoResponse>(); },
       "4B 53 08 01 5C 54 0A 01 41",
       [] {
         // The end keys do not match their starts: 5C carries number 11 but closes the group
         // opened by 53, number 10. The groups are matched by depth alone, so after 54 the record
         // goes on with 0A 01 41.
         return Make<EchoResponse>([](EchoResponse& e) {
           e.Status = "A";
           e.XXX_unrecognized = Hex("4B 53 08 01 5C 54");
         });
       },
       "0A 01 41 4B 53 08 01 5C 54"},
      {"unknown field in the middle", [] { return std::make_unique<Message>(); }, "08 01 A0 01 05 12 01 61",
       [] {
         // A0 01 is the two-byte key of field 20; with its value 05 it is cut out of the middle
         // and kept.
         return Make<Message>([](Message& m) {
           m.RequestId = 1;
           m.Path = "a";
           m.XXX_unrecognized = Hex("A0 01 05");
         });
       },
       "08 01 12 01 61 A0 01 05"},
      {"decoding merges", [] { return Make<EchoResponse>([](EchoResponse& e) { e.Status = "OK"; }); }, "12 01 41",
       [] {
         // The input sets RequestAddr alone, and the Status present before stays: Unmarshal does
         // not clear the record first.
         return Make<EchoResponse>([](EchoResponse& e) {
           e.Status = "OK";
           e.RequestAddr = "A";
         });
       },
       "0A 02 4F 4B 12 01 41"},
      {"text bytes not UTF-8", [] { return std::make_unique<ForwarderInfo>(); }, "12 02 FF FE",
       [] { return Make<ForwarderInfo>([](ForwarderInfo& f) { f.ServerKey = "\xFF\xFE"; }); }, "12 02 FF FE"},
      {"nested record merges", [] { return std::make_unique<LogEventFetch>(); }, "1A 02 08 05 1A 02 10 03",
       [] {
         // The nested record occurs twice in the input, first with field 1 and then with field 2.
         // Both land in one State, written again as a single 1A 04.
         return Make<LogEventFetch>([](LogEventFetch& f) {
           f.State.emplace().EventId = 5;
           f.State->Day = 3;
         });
       },
       "1A 04 08 05 10 03"},
      {"list elements in order", [] { return std::make_unique<LogEventMessage>(); }, "0A 02 08 01 0A 02 08 02",
       [] {
         // For a list the same pattern of input appends: two occurrences give two elements instead
         // of one merged one.
         return Make<LogEventMessage>([](LogEventMessage& m) {
           m.Fis.emplace_back().EventId = 1;
           m.Fis.emplace_back().EventId = 2;
         });
       },
       "0A 02 08 01 0A 02 08 02"},
      {"obj twice merges", [] { return std::make_unique<ServerDeviceEvent>(); }, "3A 04 0A 02 64 31 3A 02 28 07",
       [] {
         // Merging holds for field 7 as well: the device id of the first occurrence survives the
         // second, which brings just Seq.
         return Make<ServerDeviceEvent>([](ServerDeviceEvent& e) {
           e.Obj.emplace().DeviceId = "d1";
           e.Obj->Seq = 7;
         });
       },
       "3A 06 0A 02 64 31 28 07"},
      {"map entry without key", [] { return std::make_unique<Message>(); }, "3A 03 12 01 76",
       [] { return Make<Message>([](Message& m) { m.Extra[""] = "v"; }); }, "3A 05 0A 00 12 01 76"},
      {"map entry without value", [] { return std::make_unique<Message>(); }, "3A 03 0A 01 6B",
       [] { return Make<Message>([](Message& m) { m.Extra["k"] = ""; }); }, "3A 05 0A 01 6B 12 00"},
      {"map same key twice", [] { return std::make_unique<Message>(); },
       "3A 06 0A 01 6B 12 01 31 3A 06 0A 01 6B 12 01 32",
       [] { return Make<Message>([](Message& m) { m.Extra["k"] = "2"; }); }, "3A 06 0A 01 6B 12 01 32"},
      {"map entry later value wins, unknown dropped", [] { return std::make_unique<DevicePhotoSync>(); },
       "0A 0F 0A 01 75 12 03 0A 01 41 18 01 12 03 0A 01 42",
       [] { return Make<DevicePhotoSync>([](DevicePhotoSync& d) { d.UserSync["u"].emplace().Uuid = "B"; }); },
       "0A 08 0A 01 75 12 03 0A 01 42"},
      {"map entry with unknown field", [] { return std::make_unique<DevicePhotoSync>(); },
       "0A 07 0A 01 75 12 00 18 05",
       [] { return Make<DevicePhotoSync>([](DevicePhotoSync& d) { d.UserSync["u"].emplace(); }); },
       "0A 05 0A 01 75 12 00"},
      {"empty bytes", [] { return std::make_unique<ZidovClusterRequest>(); }, "22 00",
       [] { return Make<ZidovClusterRequest>([](ZidovClusterRequest&) {}); }, ""},
      {"NaN is written", [] { return std::make_unique<ImageSimilarInfo>(); }, "51 00 00 00 00 00 00 F8 7F",
       [] { return Make<ImageSimilarInfo>([](ImageSimilarInfo& i) { i.Longitude = std::nan(""); }); },
       "51 00 00 00 00 00 00 F8 7F"},
      {"undeclared field 11 kept", [] { return std::make_unique<ImageSimilarInfo>(); }, "58 01 80 01 02",
       [] {
         // 58 01 is field 11, which this record does not declare, so it is kept as raw bytes and
         // ends up behind Height.
         return Make<ImageSimilarInfo>([](ImageSimilarInfo& i) {
           i.Height = 2;
           i.XXX_unrecognized = Hex("58 01");
         });
       },
       "80 01 02 58 01"},
      {"enum keeps unknown numbers", [] { return std::make_unique<ServerDeviceEvent>(); }, "10 05",
       [] {
         // A number without a name is stored as it is and written back unchanged, so values added
         // by a newer sender are not lost.
         return Make<ServerDeviceEvent>([](ServerDeviceEvent& e) { e.EventType = static_cast<ServerSyncEvent>(5); });
       },
       "10 05"},
      {"negative enum", [] { return std::make_unique<DeviceDiscovered>(); }, "10 FF FF FF FF FF FF FF FF FF 01",
       [] {
         // Enums are signed; -1 is encoded in ten bytes like any negative number.
         return Make<DeviceDiscovered>([](DeviceDiscovered& d) { d.DeviceType = static_cast<DeviceType>(-1); });
       },
       "10 FF FF FF FF FF FF FF FF FF 01"},
      {"bool of a long varint", [] { return std::make_unique<UdpCandicate>(); }, "08 80 80 80 80 80 80 80 80 80 01",
       [] { return Make<UdpCandicate>([](UdpCandicate& u) { u.Initial = true; }); }, "08 01"},
      {"64 nested unknown groups", [] { return std::make_unique<EchoResponse>(); },
       [] {
         // Exactly at the limit: 64 open groups are accepted, and DecodeErrors shows that 65 are
         // not.
         std::string s;
         for (int i = 0; i < 64; i++) s += "4B ";
         for (int i = 0; i < 64; i++) s += "4C ";
         return s;
       }(),
       [] {
         return Make<EchoResponse>([](EchoResponse& e) {
           // Written as raw bytes instead of through Hex: 64 starts, then 64 ends, all of which
           // must be kept.
           for (int i = 0; i < 64; i++) e.XXX_unrecognized += '\x4B';
           for (int i = 0; i < 64; i++) e.XXX_unrecognized += '\x4C';
         });
       },
       "-"},
  };
  return v;
}

// Compares the text first because a mismatch there is readable, then the content as Same defines
// it, and last the bytes written back.
TEST(SchemaVectors, Decode) {
  for (const auto& c : DecodeCases()) {
    SCOPED_TRACE(c.name);
    auto r = c.start();
    auto st = r->Unmarshal(Hex(c.hex));
    // The error is known just after a failed decode, so its text is added to the failure message
    // here.
    ASSERT_TRUE(st) << st.error().Text();
    auto want = c.want();
    EXPECT_EQ(r->String(), want->String());
    EXPECT_TRUE(Same(*r, *want));
    if (c.reencoded != "-") {
      EXPECT_EQ(ToHex(r->MarshalDeterministic()), ToHex(Hex(c.reencoded)));
    }
  }
}

// make gives the record to decode into, and text is the complete error text, so a change of
// wording in the decoder breaks these cases.
struct ErrorCase {
  std::string name;
  std::function<std::unique_ptr<Record>()> make;
  std::string hex;
  std::string text;
};

// The cases also fix which check comes first. Byte 04 has field number 0 and wire type 4, and the
// end group error wins over the illegal tag. In the negative field case the number is 2^31, which
// turns into -2147483648 as a signed 32-bit value.
TEST(SchemaVectors, DecodeErrors) {
  auto echo = [] { return std::make_unique<EchoResponse>(); };
  std::string deep;
  // 65 groups are opened and none is closed. The expected error is the nesting one and not the
  // early end, so depth must be checked while groups are being opened.
  for (int i = 0; i < 65; i++) deep += "4B ";
  const std::vector<ErrorCase> cases = {
      {"end group 04", echo, "04", "proto: EchoResponse: wiretype end group for non-group"},
      {"end group 0C", echo, "0C", "proto: EchoResponse: wiretype end group for non-group"},
      {"end group before tag test", echo, "84 80 80 80 80 80 80 80 80 00",
       "proto: EchoResponse: wiretype end group for non-group"},
      {"field 0", echo, "00", "proto: EchoResponse: illegal tag 0 (wire type 0)"},
      {"negative field", echo, "80 80 80 80 40", "proto: EchoResponse: illegal tag -2147483648 (wire type 0)"},
      {"wrong wire type", echo, "08 01", "proto: wrong wireType = 0 for field Status"},
      {"illegal wire type 7", echo, "37", "proto: illegal wireType 7"},
      {"illegal wire type 6", echo, "36", "proto: illegal wireType 6"},
      {"string past the end", echo, "0A 05 4F 4B", "unexpected EOF"},
      {"key ends early", echo, "80", "unexpected EOF"},
      {"value ends early", std::function<std::unique_ptr<Record>()>([] { return std::make_unique<NetInfo>(); }),
       "28 80 80", "unexpected EOF"},
      {"eleven FF", echo, "FF FF FF FF FF FF FF FF FF FF FF", "proto: integer overflow"},
      {"ten FF at the end", echo, "FF FF FF FF FF FF FF FF FF FF", "proto: integer overflow"},
      {"negative length", echo, "0A FF FF FF FF FF FF FF FF FF 01", "proto: negative length found during unmarshaling"},
      {"length end overflows", echo, "0A FE FF FF FF FF FF FF FF 7F",
       "proto: negative length found during unmarshaling"},
      {"unknown string past the end", echo, "22 05 41", "unexpected EOF"},
      {"unknown fixed64 past the end", echo, "21 01 02", "unexpected EOF"},
      {"unknown fixed32 past the end", echo, "25 01", "unexpected EOF"},
      {"group never closed", echo, "4B 08 01", "unexpected EOF"},
      {"groups nested too deep", echo, deep, "proto: unknown groups nested too deeply"},
      {"Err with wire type 0", [] { return std::make_unique<LogEventMessage>(); }, "30 01",
       "proto: wrong wireType = 0 for field Err"},
      {"latitude with wire type 0", [] { return std::make_unique<ImageSimilarInfo>(); }, "48 00",
       "proto: wrong wireType = 0 for field Latitude"},
      {"double past the end", [] { return std::make_unique<ImageSimilarInfo>(); }, "49 00 00", "unexpected EOF"},
      {"packed run past the end", [] { return std::make_unique<GroupConnAckMessage>(); }, "22 05 01",
       "unexpected EOF"},
      {"packed list wrong wire type", [] { return std::make_unique<GroupConnAckMessage>(); }, "25 00 00 00 00",
       "proto: wrong wireType = 5 for field ConnAckSeqs"},
      {"map wrong wire type", [] { return std::make_unique<DeviceUser>(); }, "38 01",
       "proto: wrong wireType = 0 for field RootPaths"},
      {"map key past the data", [] { return std::make_unique<Message>(); }, "3A 03 0A 05 61", "unexpected EOF"},
      {"map entry skip past the entry", [] { return std::make_unique<Message>(); }, "3A 02 1A 05 41 41 41 41 41",
       "unexpected EOF"},
      {"DeviceUser end group", [] { return std::make_unique<DeviceUser>(); }, "0C",
       "proto: DeviceUser: wiretype end group for non-group"},
      {"RequestId wrong wire type", [] { return std::make_unique<Message>(); }, "0A 00",
       "proto: wrong wireType = 2 for field RequestId"},
      {"S3CIncrement wrong wire type", [] { return std::make_unique<DeviceFeature>(); }, "32 00",
       "proto: wrong wireType = 2 for field S3CIncrement"},
      {"TcpNatPort wrong wire type", [] { return std::make_unique<ServerDevice>(); }, "8A 01 00",
       "proto: wrong wireType = 2 for field TcpNatPort"},
      {"TaskInfo illegal tag", [] { return std::make_unique<TaskInfo>(); }, "02",
       "proto: TaskInfo: illegal tag 0 (wire type 2)"},
      {"TransferStatus wrong wire type", [] { return std::make_unique<TaskInfo>(); }, "88 01 00",
       "proto: wrong wireType = 0 for field TransferStatus"},
      {"error inside a nested record", [] { return std::make_unique<FetchForwarderRequest>(); }, "1A 01 04",
       "proto: NetInfo: wiretype end group for non-group"},
      {"error inside a map value", [] { return std::make_unique<DevicePhotoSync>(); }, "0A 06 0A 01 75 12 01 00",
       "proto: UserPhotoSync: illegal tag 0 (wire type 0)"},
      {"UserSync wrong wire type", [] { return std::make_unique<DevicePhotoSync>(); }, "08 00",
       "proto: wrong wireType = 0 for field UserSync"},
      {"UdpCandicate end group", [] { return std::make_unique<UdpCandicate>(); }, "1C",
       "proto: UdpCandicate: wiretype end group for non-group"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.make();
    auto st = r->Unmarshal(Hex(c.hex));
    // Stops the test here if decoding succeeded, since there would be no error to read on the next
    // line.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.text);
  }
}

// The first entry, 0A 03 0A 01 61, is complete and has the key "a". The second has the key "u",
// but its value holds the byte 00, an illegal tag, so decoding fails there. What was read before
// stays in the record, and the broken entry is not added.
TEST(SchemaVectors, ErrorKeepsWhatWasDecoded) {
  DevicePhotoSync d;
  ASSERT_FALSE(d.Unmarshal(Hex("0A 03 0A 01 61 0A 06 0A 01 75 12 01 00")));
  EXPECT_EQ(d.UserSync.size(), 1u);
  EXPECT_TRUE(d.UserSync.count("a"));
}

// A8 1F 09 is field 501 with value 9 inside the folder, and F8 01 02 is field 31 with value 2 at
// the top level. Each has to stay at its own level, or the enclosing lengths 05 and 09 would no
// longer come out the same.
TEST(SchemaVectors, UnknownFieldsSurviveARoundTrip) {
  // A cluster whose nested folder carries an unknown field: it stays in
  // that element and ends its nested encoding.
  std::string in = Hex("0A 09 08 01 32 05 58 03 A8 1F 09 F8 01 02");
  ZidovClusters c;
  ASSERT_TRUE(c.Unmarshal(in));
  ASSERT_EQ(c.Clusters.size(), 1u);
  ASSERT_EQ(c.Clusters[0].Storages.size(), 1u);
  EXPECT_EQ(c.Clusters[0].Storages[0].ZidovId, 3);
  EXPECT_EQ(ToHex(c.Clusters[0].Storages[0].XXX_unrecognized), "A8 1F 09");
  EXPECT_EQ(ToHex(c.XXX_unrecognized), "F8 01 02");
  EXPECT_EQ(ToHex(c.Marshal()), ToHex(in));
  // Discarding reaches into nested records: three bytes go from the folder, so its length drops
  // from 05 to 02 and the cluster's from 09 to 06, and the top level's own three are gone too.
  c.XXX_DiscardUnknown();
  EXPECT_EQ(ToHex(c.Marshal()), "0A 06 08 01 32 02 58 03");
}

// The values have lengths 0 to 19, so a lost or swapped entry would show.
TEST(SchemaVectors, MapOrderIsFreeButSizeIsNot) {
  Message m;
  for (int i = 0; i < 20; i++) m.Extra["key" + std::to_string(i)] = std::string(i, 'v');
  std::string a = m.Marshal();
  EXPECT_EQ(a.size(), m.Size());
  Message b;
  ASSERT_TRUE(b.Unmarshal(a));
  // The bytes of two plain Marshal calls are not compared, since their entry order may differ;
  // equal content and equal sorted encodings are what counts.
  EXPECT_EQ(b, m);
  EXPECT_EQ(b.MarshalDeterministic(), m.MarshalDeterministic());
}

// An enum number without a name is turned into its decimal digits, so ToString has a result for
// unknown values too.
TEST(SchemaVectors, EnumsAndGetters) {
  EXPECT_EQ(ToString(DeviceType::DeviceTypeVirtual), "DeviceTypeVirtual");
  EXPECT_EQ(ToString(static_cast<DeviceType>(7)), "7");
  EXPECT_EQ(ToString(static_cast<DeviceType>(3)), "3");
  EXPECT_EQ(ToString(static_cast<ServerSyncEvent>(5)), "5");
  EXPECT_EQ(ToString(ServerSyncEvent::EventOffline), "EventOffline");
  const MirrorPathRequest* absent = nullptr;
  // OrEmpty stands in an empty record for a null pointer, so a chain of getters works although
  // neither the request nor its MirrorPath exists.
  const MirrorPath& mp = protowire::OrEmpty(protowire::OrEmpty(absent).GetMirrorPath());
  EXPECT_EQ(mp.GetRoot(), "");
  EXPECT_EQ(mp.GetTargetPath(), "");
  MirrorPathRequest r;
  // A nested record that was not set is reported as null, not as an empty record.
  EXPECT_EQ(r.GetMirrorPath(), nullptr);
}

// Fields at their zero value are left out here as well, so an empty list record becomes {}.
TEST(SchemaJson, PlainForm) {
  DeviceRoot root;
  root.Name = "abs";
  EXPECT_EQ(root.MarshalJson(), R"({"name":"abs"})");
  TaskInfo t;
  t.DownloadSpeed = 2048;
  EXPECT_EQ(t.MarshalJson(), R"({"downloadSpeed":2048})");
  EXPECT_EQ(TaskInfoList().MarshalJson(), "{}");
  TaskInfo z;
  // "0" is a text that is not empty, so it appears in the JSON and in the bytes, where a number 0
  // would be left out.
  z.FileSize = "0";
  z.TransferSize = "0B";
  EXPECT_EQ(z.MarshalJson(), R"({"fileSize":"0","transferSize":"0B"})");
  EXPECT_EQ(ToHex(z.Marshal()), "62 01 30 92 01 02 30 42");

  DeviceUser u;
  u.UserId = -1;
  // The keys are inserted unsorted and come out sorted, with "<" escaped. An entry without a
  // record is written as null and one with an empty record as {}.
  u.RootPaths["share"].emplace().SearchSupported = true;
  u.RootPaths["cache"] = nullptr;
  u.RootPaths["a<b"].emplace();
  EXPECT_EQ(u.MarshalJson(),
            R"({"userId":-1,"rootPaths":{"a\u003cb":{},"cache":null,"share":{"searchSupported":true}}})");

  NetInfo n;
  n.MemoryTotal = -1;
  n.LocalPort = 8896;
  EXPECT_EQ(n.MarshalJson(), R"({"localPort":8896,"memoryTotal":-1})");

  // The enum is written as its number, while the text form uses its name. Key order follows the
  // schema and not the assignments, and SyncMode keeps its capital letter.
  BisyncHostEncoder b;
  b.SyncMode = 2;
  b.DeviceType = DeviceType::DeviceTypeUser;
  EXPECT_EQ(b.MarshalJson(), R"({"deviceType":1,"SyncMode":2})");

  // Bytes are written as base64: 01 02 03 becomes AQID.
  ZidovClusterRequest z2;
  z2.Hash = "\x01\x02\x03";
  EXPECT_EQ(z2.MarshalJson(), R"({"hash":"AQID"})");

  ImageSimilarInfo im;
  im.Latitude = 31.5;
  // The largest 64-bit value is written as a bare number; the standard protobuf JSON mapping would
  // put it in quotes. A reader that keeps numbers as doubles loses its last digits.
  im.Hash = UINT64_MAX;
  EXPECT_EQ(im.MarshalJson(), R"({"hash":18446744073709551615,"latitude":31.5})");
}

TEST(SchemaJson, Read) {
  DeviceRepoRoot r;
  // An unknown key is skipped and a null is accepted for a text field; neither makes the read
  // fail.
  ASSERT_TRUE(r.UnmarshalJson(R"({"name":"v","opts":{"a":"1","b":""},"extra":5,"repoDir":null})"));
  EXPECT_EQ(r.Name, "v");
  // The entry with the empty value counts, so there are two.
  EXPECT_EQ(r.Opts.size(), 2u);
  EXPECT_EQ(r.Opts["b"], "");

  TaskInfo t;
  ASSERT_TRUE(t.UnmarshalJson(R"({"downloadSpeed":2048,"isDir":true,"progress":50,"fromRelPath":"main/a"})"));
  EXPECT_EQ(t.DownloadSpeed, 2048);
  EXPECT_TRUE(t.IsDir);
  EXPECT_EQ(t.Progress, 50);
  EXPECT_EQ(t.FromRelPath, "main/a");

  DeviceUser u;
  ASSERT_TRUE(u.UnmarshalJson(R"({"userId":3,"rootPaths":{"main":{"absPath":"/x"},"none":null}})"));
  // An ASSERT, because the next line follows the pointer.
  ASSERT_TRUE(u.RootPaths["main"]);
  EXPECT_EQ(u.RootPaths["main"]->AbsPath, "/x");
  // A null value gives an entry that holds no record, the reverse of how such an entry is written.
  EXPECT_FALSE(u.RootPaths["none"]);

  ZidovClusterRequest z;
  ASSERT_TRUE(z.UnmarshalJson(R"({"hash":"AQID","deviceBussinessId":7})"));
  EXPECT_EQ(z.Hash, "\x01\x02\x03");
  EXPECT_EQ(z.DeviceBussinessId, 7);

  TaskInfo bad;
  // Three ways to fail: a text where a number is due, a number above the 32-bit limit of
  // 2147483647, and an array where the record's object is expected.
  EXPECT_FALSE(bad.UnmarshalJson(R"({"progress":"x"})"));
  EXPECT_FALSE(bad.UnmarshalJson(R"({"progress":3000000000})"));
  EXPECT_FALSE(bad.UnmarshalJson("[1]"));
}

// A quote is escaped with a backslash, and the byte FF, which is not valid UTF-8, appears as octal
// 377, or 3 * 64 + 7 * 8 + 7 = 255.
TEST(SchemaText, CompactForm) {
  Message m;
  m.RequestId = 7;
  m.Path = "/a\"b";
  m.Extra["k"] = "\xFF";
  EXPECT_EQ(m.String(), R"(requestId: 7 path: "/a\"b" extra { key: "k" value: "\377" })");
  DeviceDiscovered d;
  // Here the enum shows its name, not the 1 that the JSON form has.
  d.DeviceType = DeviceType::DeviceTypeUser;
  EXPECT_EQ(d.String(), "deviceType: DeviceTypeUser");
}

TEST(SchemaRegistry, NamesAndOrder) {
  RegisterSchema();
  // The second call checks that registering again is allowed; call_once turns it into a no-op.
  RegisterSchema();
  const auto& names = protowire::Registry::Global().Names();
  // Gives a name's place in the registration order, or -1 when it was not registered, which the
  // checks below rely on.
  auto pos = [&](std::string_view n) {
    for (size_t i = 0; i < names.size(); i++)
      if (names[i] == n) return static_cast<int>(i);
    return -1;
  };
  // Per file: enums, then messages each followed by its map entries, then
  // the file.
  std::vector<std::string> photo = {"protocol.UserPhotoSync", "protocol.UserPhotoSync.BackupsEntry",
                                    "protocol.DevicePhotoSync", "protocol.DevicePhotoSync.UserSyncEntry",
                                    "protocol.NetEventFileChanged", "photosync.proto"};
  // The other places are measured from this one, so files registered earlier may grow without
  // breaking the test; names slipped in between these six would break it.
  int p0 = pos(photo[0]);
  ASSERT_GE(p0, 0);
  for (size_t i = 0; i < photo.size(); i++) EXPECT_EQ(pos(photo[i]), p0 + static_cast<int>(i)) << photo[i];
  EXPECT_LT(pos("protocol.DeviceType"), pos("protocol.DeviceRoot"));
  // A map's entry type comes directly after its message, so its place is exactly one higher.
  EXPECT_EQ(pos("protocol.DeviceUser.RootPathsEntry"), pos("protocol.DeviceUser") + 1);
  EXPECT_EQ(pos("protocol.Message.ExtraEntry"), pos("protocol.Message") + 1);
  for (const char* n : {"protocol.DeviceRepoRoot.OptsEntry", "protocol.VersionAbsPath.OptsEntry",
                        "protocol.DeviceRepo.RootReposEntry", "protocol.ProductChannel.ParamEntry",
                        "protocol.DeviceUserUpdate.RootPathsEntry", "protocol.TargetDeviceData.RootPathsEntry",
                        "protocol.UrlParserResp.HeadersEntry", "protocol.ServerSyncEvent", "protocol.TaskInfo",
                        "protocol.TaskInfoList", "protocol.UdpCandicate", "protocol.ZidovClusters"})
    EXPECT_GE(pos(n), 0) << n;
  // Each schema file must have stored its descriptor under its own name; an empty result means
  // that its Register function did not run or stored nothing.
  for (const char* f : {"msg.proto", "session.proto", "serversync.proto", "cross_net_disc.proto", "transport.proto",
                        "groupconn.proto", "fi.proto", "zidov.proto", "photosync.proto", "imagesimilar.proto",
                        "task.proto"})
    EXPECT_FALSE(protowire::Registry::Global().FileDescriptor(f).empty()) << f;
  auto rec = protowire::Registry::Global().New("protocol.TaskInfoList");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->TypeName(), "protocol.TaskInfoList");
  // Indexes count a file's messages from 0, so TaskInfoList is the second one in its file.
  EXPECT_EQ(rec->Descriptor().index, 1);
  // These indexes depend on the order of messages in the schema files: inserting a message ahead
  // of one of them raises its index by one and fails the check.
  EXPECT_EQ(TargetDeviceData().Descriptor().index, 16);
  EXPECT_EQ(UrlParserResp().Descriptor().index, 26);
  EXPECT_EQ(SwapClientRequest().Descriptor().index, 17);
  EXPECT_EQ(MirrorTransferFile().Descriptor().index, 18);
}

}  // namespace
}  // namespace quillora::sdkbase::message
