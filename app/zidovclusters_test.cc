// Clusters to engine configuration: folder paths, the cluster request's
// hash and records, the loaders of both roles, the engine configurations a
// load leaves on real wrappers, the reload gate on a manual clock, and the
// checks of the peer route and the cloud's signal.
#include "app/zidovclusters.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/appbase.h"
#include "app/e2e_util_test.h"
#include "app/zidovservice.h"
#include "conn/pack.h"
#include "lib/base/jsonrec_read.h"
#include "lib/nio/pipe.h"
#include "sdkbase/message/records.h"
#include "sdkbase/message/zidov.qpb.h"
#include "sdkbase/models/zidov.h"
#include "talvorine/lib/config/config.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/util/url.h"
#include "tests/testdevice/pathresolverdouble.h"
#include "tests/testdevice/testdevice.h"
#include "zidov/manager.h"
#include "zidov/meta.h"
#include "zidov/settings.h"

namespace quillora::app {
namespace {
// Apart from the helpers of the other tests built with these.
namespace clusters_test {

namespace fsys = std::filesystem;
namespace msg = sdkbase::message;
namespace models = sdkbase::models;
namespace cfgns = talvorine::config;
namespace td = tests::testdevice;
using namespace std::chrono_literals;

// mkdtemp overwrites the six X's in place, so the template has to be a writable string of its own;
// data() gives that buffer. A failure to make the directory comes back as an empty string. The
// caller owns the directory and removes it.
std::string Temp(const std::string& prefix) {
  std::string t = "/tmp/" + prefix + "-XXXXXX";
  return mkdtemp(t.data()) ? t : std::string();
}

// All 32 bytes hold n, so different numbers give different identities that a test can name again
// later, as ID(3) here and in a fixture.
DeviceID ID(uint8_t n) {
  std::array<uint8_t, 32> b{};
  b.fill(n);
  return DeviceID(b);
}

// Polls every 10 ms and tests the condition before the clock, so a condition that already holds
// succeeds whatever the bound. The bound runs on the steady clock, not on the manual clock some
// tests advance, because it waits for real threads.
bool Eventually(const std::function<bool()>& cond, base::Duration bound = 20s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Success maps to the empty text, so comparing with "" checks for success and prints the error's
// own text when the check fails.
std::string ErrOf(const base::Status& s) { return s ? "" : s.error().Text(); }

// --- Folder paths.

TEST(ZidovPath, RelativePathsToDirectoriesBelowTheRoots) {
  // The tree holds two links below the root Photos: "out" leads to a sibling of A, outside the
  // root, and "near" leads to 2024 inside it. The first has to be refused and the second accepted,
  // so the resolver must judge a link by where it ends and not by its being a link.
  const std::string dir = Temp("zidovpath");
  fsys::create_directories(dir + "/A/Photos/2024/inner");
  fsys::create_directories(dir + "/outside");
  fsys::create_symlink(dir + "/outside", dir + "/A/Photos/out");
  fsys::create_symlink("2024", dir + "/A/Photos/near");
  // "Gone" is a known root whose directory does not exist. It separates a root name that is not in
  // the map, which has its own error text, from a root that is listed but absent on disk.
  const std::map<std::string, std::string> roots{{"Photos", dir + "/A/Photos"}, {"Gone", dir + "/nothing"}};
  struct Case {
    const char* rel;
    std::string want;  // "" with an error: any error
    const char* err;
  } cases[] = {
      {"/d1/Photos/2024/", dir + "/A/Photos/2024", nullptr},
      {"/d1//Photos", dir + "/A/Photos", nullptr},
      {"/d1/Photos/2024/./inner/", dir + "/A/Photos/2024/inner", nullptr},
      {"/d1/Photos/near", dir + "/A/Photos/near", nullptr},
      {"/d2/Photos", "", "relative path error"},
      {"d1/Photos", "", "relative path error"},
      {"/d1/Music", "", "root path not found"},
      {"/d1/Photos/../../outside", "", "relative path error"},
      {"/d1/Photos/2024/..", "", "relative path error"},
      {"/d1/Photos/out", "", "relative path error"},
      {"/d1/Photos/out/x", "", "relative path error"},
      {"/d1/Photos/missing", "", nullptr},
      {"/d1/Gone/x", "", nullptr},
  };
  // The accepted paths show what is normalised: doubled slashes, "." and a trailing slash
  // disappear, while the link name "near" stays in the result instead of its target. ".." is
  // refused even where it would stay inside the root, as in 2024/.. above.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto r = resolveZidovPath(roots, "d1", c.rel);
    if (!c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << *r;
      // A null err accepts whatever error text comes back; it is used for the paths whose
      // directory does not exist.
      if (c.err) {
        EXPECT_EQ(r.error().Text(), c.err);
      }
    }
  }
  // Nothing was made on the way.
  EXPECT_FALSE(fsys::exists(dir + "/A/Photos/missing"));
  // Resolving must not create directories: a lookup for a folder that is gone has to leave the
  // disk as it was, including the missing root itself.
  EXPECT_FALSE(fsys::exists(dir + "/nothing"));
  fsys::remove_all(dir);
}

// --- The cluster request.

std::string Hex(std::string_view b) {
  // The loop variable below is an unsigned char, because a plain char may be negative from 0x80 up
  // and would then index before the table. The byte 0x82, for example, takes entries 8 and 2 and
  // yields "82".
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Collects what the command writes to standard output until fread returns 0. A pipe that cannot be
// opened gives an empty string, and the exit status is dropped, so the caller has to judge the
// text itself.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Checks the hash against an independent implementation, the openssl command, which must therefore
// be installed where the test runs. The MAC covers the marshalled request with an empty Hash,
// followed directly by the token, and its key is the first 48 bytes of the server key.
TEST(ZidovClusterRequest, HashMatchesTheOpensslTool) {
  std::string key;
  // The values wrap past 255 (i = 37 gives 260, stored as 4) and many have the high bit set, so
  // the key is not plain text and has to travel to the command as hex.
  for (int i = 0; i < 56; ++i) key += static_cast<char>(i * 7 + 1);
  msg::ZidovClusterRequest req;
  req.DeviceBussinessId = 4242;
  req.ProtocolDeviceId = ID(3).String();
  req.Random = "abcdefghijABCDEFGHIJabcdefghijAB";
  req.Hash = "ignored: the hash covers the request without it";
  const std::string token = "admin-token";
  const std::string dir = Temp("zidovhmac");
  // The data for the tool comes from a copy without the Hash, while hashClusterRequest below gets
  // the request with its Hash still filled in. Equal results show that the function leaves that
  // field out by itself.
  msg::ZidovClusterRequest bare = req;
  bare.Hash.clear();
  {
    std::ofstream f(dir + "/data", std::ios::binary);
    f << bare.Marshal() << token;
  }
  const std::string out =
      Shell("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + Hex(key.substr(0, 48)) + " " + dir + "/data");
  fsys::remove_all(dir);
  // The tool prints a label, then "= ", then the digest. Without that separator the command did
  // not run as expected, and the output is shown instead of being cut at a wrong place.
  ASSERT_NE(out.find("= "), std::string::npos) << out;
  std::string want = out.substr(out.find("= ") + 2);
  while (!want.empty() && (want.back() == '\n' || want.back() == '\r')) want.pop_back();
  EXPECT_EQ(Hex(hashClusterRequest(req, key, token)), want);
  // Bytes past the first 48 of the key do not count.
  std::string other = key;
  // Index 50 lies inside the 56-byte key but behind the 48 bytes in use, so flipping a bit there
  // must leave the hash unchanged.
  other[50] ^= 1;
  EXPECT_EQ(hashClusterRequest(req, other, token), hashClusterRequest(req, key, token));
}

// The hook stands in for the network: it counts the requests, keeps the last one, fails the first
// and answers later ones with a single cluster 9. The count tells a refusal before sending from a
// failure that came back from the transport.
TEST(ZidovClusterRequest, AShortServerKeySendsNothingAndAFailedRequestIsReturned) {
  auto dev = td::TestDevice::New();
  ASSERT_TRUE(dev);
  int sent = 0;
  msg::Message seen;
  msg::ZidovClusterRequest body;
  (*dev)->hooks.TlsRequest = [&](const msg::Message& m, const sdkbase::protowire::Record& b,
                                 sdkbase::protowire::Record* reply) -> base::Status {
    ++sent;
    seen = m;
    // The cast to a reference throws if the body is of another type, so a wrong request record
    // cannot pass unnoticed.
    body = dynamic_cast<const msg::ZidovClusterRequest&>(b);
    if (sent == 1) return base::Fail("network down");
    auto* r = dynamic_cast<msg::ZidovClusters*>(reply);
    msg::ZidovCluster c;
    c.ZidovId = 9;
    r->Clusters.push_back(c);
    return base::Ok();
  };
  // One byte short of the 56 the next calls use. The length is checked before anything goes out,
  // which the count of 0 confirms.
  auto r = GetZIdovClustersByDevice(**dev, std::string(55, 'k'), "tok", 1, "P");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "server key too short");
  EXPECT_EQ(sent, 0);
  const std::string key(56, 'k');
  r = GetZIdovClustersByDevice(**dev, key, "tok", 17, "P");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "network down");
  r = GetZIdovClustersByDevice(**dev, key, "tok", 17, "P");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].ZidovId, 9);
  EXPECT_EQ(seen.Path, "/zidov/fetchZidovClusters");
  EXPECT_EQ(seen.Action, "POST");
  EXPECT_EQ(seen.FromUser, "tok");
  EXPECT_EQ(seen.Version, "1.7.5");
  EXPECT_EQ(body.DeviceBussinessId, 17);
  EXPECT_EQ(body.Random.size(), 32u);
  // The hash is recomputed from the body as sent, with its Hash set. This works because the hash
  // ignores that field, and it shows that Random was filled in before the hash was taken and not
  // changed afterwards.
  EXPECT_EQ(body.Hash, hashClusterRequest(body, key, "tok"));
  // The client role without a tunnel API is offline.
  auto s = GetZIdovClustersBySession(**dev, "u", "s", 1, "P");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "offline");
}

// The values of a participant are nearly all distinct, so two fields swapped in the conversion
// would show. Storages, Owners and Members go through the same participant type.
TEST(ZidovClusterRequest, MessageClustersKeepEveryParticipantField) {
  msg::MClusterFolder m;
  m.DeviceBussinessId = 1;
  m.DeviceId = "d";
  m.DeviceName = "n";
  m.DeviceType = 1;
  m.FolderId = 5;
  m.FolderType = "ft";
  m.LocalBackupPath = "/d/USB/b";
  m.MemberBelongToDevice = 8;
  m.MemberId = 9;
  m.MemberName = "mn";
  m.ZidovId = 10;
  m.ZidovName = "zn";
  m.OperatorId = 11;
  m.OperatorName = "on";
  m.ProtocolDeviceId = "P";
  m.RelativePath = "/d/R";
  msg::ZidovCluster c;
  c.ZidovId = 10;
  c.OwnerId = 3;
  c.LatestVersion = 4;
  c.LastUpdateTick = 5;
  c.ZidovName = "zn";
  c.Storages = {m};
  msg::MClusterFolder o = m;
  // The second record differs from the first in DeviceId alone, which lets the check on Owners[1]
  // prove that the list keeps its order.
  o.DeviceId = "owner";
  c.Owners = {m, o};
  c.Members = {o};
  const models::ZIdovCluster got = messageClusterToModelCluster(c);
  // Fields left out of the designated initialisers take their defaults, and the comparison covers
  // the whole struct, so a field the conversion fills unexpectedly would fail the test as well.
  const models::ZIdovFolder want{.DeviceBusinessId = 1, .DeviceId = "d", .DeviceName = "n", .DeviceType = 1,
                                 .FolderId = 5, .FolderType = "ft", .LocalBackupPath = "/d/USB/b",
                                 .MemberBelongToDevice = 8, .MemberId = 9, .MemberName = "mn", .ZidovId = 10,
                                 .ZidovName = "zn", .OperatorId = 11, .OperatorName = "on",
                                 .ProtocolDeviceId = "P", .RelativePath = "/d/R"};
  EXPECT_EQ(got.ZidovId, 10);
  EXPECT_EQ(got.OwnerUserId, 3);
  EXPECT_EQ(got.LatestVersion, 4);
  EXPECT_EQ(got.LastUpdateTick, 5);
  EXPECT_EQ(got.ZidovName, "zn");
  ASSERT_EQ(got.Storages.size(), 1u);
  EXPECT_EQ(got.Storages[0], want);
  ASSERT_EQ(got.Owners.size(), 2u);
  EXPECT_EQ(got.Owners[1].DeviceId, "owner");
  ASSERT_EQ(got.Members.size(), 1u);
  // The message has no counterpart for these two in this test's input, and the conversion leaves
  // them at false and empty.
  EXPECT_FALSE(got.HasLocalEndpoint);
  EXPECT_TRUE(got.RequestDeviceId.empty());
}

// --- Loaders.

// Every relative path below "/<device>/R/" exists but those naming
// "missing"; tokens are recorded.
struct Paths {
  // One entry for each lookup, recorded before the path is judged, so lookups that fail are
  // counted too. The tests use it to see that the loader passes on the user token of its
  // configuration.
  std::vector<std::string> tokens;
  // Builds a loader environment without touching the disk: "/NAS/R/team" for the device NAS
  // becomes "/abs/NAS/team". The callback keeps a pointer to this object, which must therefore
  // outlive the environment. The default for backup means no backup engine, and the empty other
  // means the computer has no second role.
  LoadEnv Env(DeviceID own, DeviceID backup = DeviceID(), std::string other = "") {
    LoadEnv e;
    e.absPath = [this](std::string_view tok, std::string_view dev,
                       std::string_view rel) -> base::Result<std::string> {
      tokens.emplace_back(tok);
      if (rel.find("missing") != std::string_view::npos) return base::Fail("lstat: no such file");
      // The device in the path has to be the device the loader asked for, so a loader that
      // resolved another participant's path against its own device would get an error here.
      const std::string prefix = "/" + std::string(dev) + "/R/";
      if (!rel.starts_with(prefix)) return base::Fail("relative path error");
      return "/abs/" + std::string(dev) + "/" + std::string(rel.substr(prefix.size()));
    };
    e.own = own;
    e.backup = backup;
    e.otherDevice = std::move(other);
    return e;
  }
};

// Turns fixture text into clusters by way of the same JSON reader type the responses use. A text
// that does not parse records a failure and yields an empty list, so the test goes on without
// clusters instead of ending here.
std::vector<models::ZIdovCluster> Clusters(std::string json) {
  // The fixtures name engine identities by number: "#3" is ID(3).
  for (int n = 1; n <= 9; ++n) {
    // The quotes are part of the tag, so only a whole JSON string such as "#3" is replaced, not a
    // # inside a longer text. Numbers from 1 to 9 are known; a fixture with "#10" would keep it as
    // it stands.
    const std::string tag = "\"#" + std::to_string(n) + "\"";
    for (size_t at; (at = json.find(tag)) != std::string::npos;)
      json.replace(at, tag.size(), "\"" + ID(static_cast<uint8_t>(n)).String() + "\"");
  }
  auto r = base::FromJson<models::ZIdovClusterListResponse>(json);
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  return r ? r->Result : std::vector<models::ZIdovCluster>{};
}

// Reduces a folder to the identities it is shared with. Comparing sets finds a surplus peer as
// well as a missing one.
std::set<DeviceID> Peers(const zidovFolder& f) {
  std::set<DeviceID> out;
  for (const auto& [id, _] : f.Devices) out.insert(id);
  return out;
}

// The storage NAS (business 100, engine #1, backup engine #2) in clusters
// with a second storage (#3), owners (#4, and #5 which is the client role of
// the same computer, device "PCSELF"), and members attached to either storage.
constexpr const char* kStorageFixture = R"({"result":[
 {"zidovId":1,"zidovName":"Team","ownerUserId":7,"latestVersion":3,
  "storages":[{"deviceBusinessId":100,"deviceId":"NAS","deviceName":"nas","relativePath":"/NAS/R/team",
               "localBackupPath":"/NAS/R/backup/team","protocolDeviceId":"#1","zidovId":1},
              {"deviceBusinessId":100,"deviceId":"NAS","relativePath":"/NAS/R/second-entry"},
              {"deviceBusinessId":200,"deviceId":"NAS2","protocolDeviceId":"#3"},
              {"deviceBusinessId":201,"deviceId":"NAS3","protocolDeviceId":"not an id"}],
  "owners":[{"deviceBusinessId":300,"deviceId":"PC","protocolDeviceId":"#4"},
            {"deviceBusinessId":301,"deviceId":"PCSELF","protocolDeviceId":"#5"}],
  "members":[{"deviceBusinessId":400,"memberBelongToDevice":100,"protocolDeviceId":"#6"},
             {"deviceBusinessId":401,"memberBelongToDevice":200,"protocolDeviceId":"#7"}]},
 {"zidovId":2,"storages":[{"deviceBusinessId":200,"deviceId":"NAS2","relativePath":"/NAS2/R/x"}],"owners":[],"members":[]},
 {"zidovId":3,"storages":[{"deviceBusinessId":100,"deviceId":"NAS","relativePath":"/NAS/R/missing"}]},
 {"zidovId":4,"storages":[{"deviceBusinessId":100,"deviceId":"NAS"}]},
 {"zidovId":5,"zidovName":"first","storages":[{"deviceBusinessId":100,"deviceId":"NAS","relativePath":"/NAS/R/a"}]},
 {"zidovId":5,"zidovName":"later","storages":[{"deviceBusinessId":100,"deviceId":"NAS","relativePath":"/NAS/R/b"}]}
]})";

// Loads the fixture as business 100. A cluster counts when a storage entry carries that number and
// its path resolves; the resulting folder is keyed by the cluster's number, so cluster 1 becomes
// "folder-1". The three loads differ in the environment and in one backup path.
TEST(ZidovLoad, StorageRole) {
  const auto clusters = Clusters(kStorageFixture);
  ASSERT_EQ(clusters.size(), 6u);
  Paths p;
  zidovTempConfig t;
  t.userToken = "admin";
  loadStorageCluster(t, 100, clusters, p.Env(ID(1), ID(2), "PCSELF"));
  // Clusters 2 (not mine), 3 (no directory) and 4 (no path) are left out;
  // the later of the two clusters 5 wins.
  ASSERT_EQ(t.zidovFolders.size(), 2u);
  // Cluster 1 carries the interesting cases. NAS3 is left out for an identity that does not parse,
  // #5 because its device is the PCSELF named in the environment, and #7 because it belongs to
  // storage 200 and not to 100.
  const zidovFolder& f = t.zidovFolders.at("folder-1");
  EXPECT_EQ(f.Label, "Team");
  EXPECT_EQ(f.OwnerId, 7);
  EXPECT_EQ(f.LatestVersion, 3);
  EXPECT_EQ(f.Path, "/NAS/R/team");  // the first of its two entries
  EXPECT_EQ(f.AbsPath, "/abs/NAS/team");
  EXPECT_EQ(f.FolderType, 0);
  // Own, backup, the other storage, the owner that is not this computer's
  // client, the member attached here.
  EXPECT_EQ(Peers(f), (std::set<DeviceID>{ID(1), ID(2), ID(3), ID(4), ID(6)}));
  EXPECT_EQ(t.zidovDevices.at(ID(1)).DeviceName, "nas");
  EXPECT_EQ(t.zidovDevices.at(ID(2)).DeviceName, "LocalBackup");
  EXPECT_EQ(t.zidovDevices.at(ID(3)).DeviceID, "NAS2");
  const zidovFolder& b = t.backupFolders.at("folder-1");
  EXPECT_EQ(b.AbsPath, "/abs/NAS/backup/team");
  EXPECT_EQ(b.Path, "/NAS/R/backup/team");
  EXPECT_EQ(b.FolderType, 2);
  // The loader leaves the backup folder without devices. Whom it is shared with is settled later
  // by zidovReloadBackup, which is given the identities of both engines.
  EXPECT_TRUE(b.Devices.empty());
  EXPECT_EQ(t.zidovFolders.at("folder-5").Label, "later");
  EXPECT_EQ(t.zidovFolders.at("folder-5").AbsPath, "/abs/NAS/b");
  // Cluster 5 is loaded but has no localBackupPath, so cluster 1 alone gets a backup copy.
  EXPECT_EQ(t.backupFolders.size(), 1u);
  for (const auto& tok : p.tokens) EXPECT_EQ(tok, "admin");

  // Without a backup engine: neither the backup device nor a backup folder.
  zidovTempConfig t2;
  loadStorageCluster(t2, 100, clusters, p.Env(ID(1)));
  EXPECT_TRUE(t2.backupFolders.empty());
  // An empty backup identity must not be entered as if it were a device, hence the further check
  // for DeviceID() itself.
  EXPECT_FALSE(t2.zidovDevices.contains(ID(2)));
  EXPECT_FALSE(t2.zidovDevices.contains(DeviceID()));
  // Without a client role here, every owner is a peer.
  EXPECT_TRUE(t2.zidovFolders.at("folder-1").Devices.contains(ID(5)));
  // A backup path that does not resolve drops the backup copy alone.
  auto moved = clusters;
  moved[0].Storages[0].LocalBackupPath = "/NAS/R/missing";
  zidovTempConfig t3;
  loadStorageCluster(t3, 100, moved, p.Env(ID(1), ID(2)));
  EXPECT_TRUE(t3.backupFolders.empty());
  EXPECT_TRUE(t3.zidovFolders.contains("folder-1"));
  // The main folder is not shared with the backup engine either, as that engine has no folder to
  // hold the copy.
  EXPECT_FALSE(t3.zidovFolders.at("folder-1").Devices.contains(ID(2)));
}

// The client PC (business 300, engine #4): an owner cluster, a member
// cluster attached to NAS (#1), a member cluster whose storage is missing,
// and one whose storage's identity does not parse.
constexpr const char* kEndpointFixture = R"({"result":[
 {"zidovId":1,"zidovName":"Mine",
  "storages":[{"deviceBusinessId":100,"deviceId":"NAS","protocolDeviceId":"#1"},
              {"deviceBusinessId":200,"deviceId":"NAS2","protocolDeviceId":"#3"},
              {"deviceBusinessId":201,"protocolDeviceId":"bad"}],
  "owners":[{"deviceBusinessId":300,"deviceId":"PC","deviceName":"pc","relativePath":"/PC/R/mine","protocolDeviceId":"#4"},
            {"deviceBusinessId":301,"deviceId":"PC2","protocolDeviceId":"#5"}],
  "members":[{"deviceBusinessId":400,"memberBelongToDevice":100,"protocolDeviceId":"#6"}]},
 {"zidovId":2,"zidovName":"Shared",
  "storages":[{"deviceBusinessId":200,"protocolDeviceId":"#3"},{"deviceBusinessId":100,"protocolDeviceId":"#1"}],
  "owners":[{"deviceBusinessId":500,"protocolDeviceId":"#7"}],
  "members":[{"deviceBusinessId":300,"deviceId":"PC","relativePath":"/PC/R/shared","memberBelongToDevice":100},
             {"deviceBusinessId":401,"memberBelongToDevice":100,"protocolDeviceId":"#8"}]},
 {"zidovId":3,"members":[{"deviceBusinessId":300,"deviceId":"PC","relativePath":"/PC/R/m3","memberBelongToDevice":999}],
  "storages":[{"deviceBusinessId":100,"protocolDeviceId":"#1"}]},
 {"zidovId":4,"members":[{"deviceBusinessId":300,"deviceId":"PC","relativePath":"/PC/R/m4","memberBelongToDevice":100}],
  "storages":[{"deviceBusinessId":100,"protocolDeviceId":"garbage"}]},
 {"zidovId":5,"owners":[{"deviceBusinessId":300,"deviceId":"PC","relativePath":"/PC/R/missing"}],"storages":[]}
]})";

// Loads the fixture as business 300. Clusters 1 and 2 become folders; 3 names a storage 999 that
// is not listed, 4 has an unreadable storage identity and 5 has a path that does not resolve.
TEST(ZidovLoad, ClientRole) {
  const auto clusters = Clusters(kEndpointFixture);
  Paths p;
  zidovTempConfig t;
  t.userToken = "uuid";
  loadEndpointCluster(t, 300, clusters, p.Env(ID(4)));
  ASSERT_EQ(t.zidovFolders.size(), 2u);
  // Owner: every storage whose identity parses; no owner, no member.
  EXPECT_EQ(Peers(t.zidovFolders.at("folder-1")), (std::set<DeviceID>{ID(4), ID(1), ID(3)}));
  EXPECT_EQ(t.zidovFolders.at("folder-1").AbsPath, "/abs/PC/mine");
  // The own device gets its name from cluster 1. The later clusters list it without a name or not
  // under owners, and must not wipe the name out.
  EXPECT_EQ(t.zidovDevices.at(ID(4)).DeviceName, "pc");
  // Member: the storage it is attached to alone.
  EXPECT_EQ(Peers(t.zidovFolders.at("folder-2")), (std::set<DeviceID>{ID(4), ID(1)}));
  EXPECT_TRUE(t.backupFolders.empty());
  // Clusters 3 and 4 left the own device in the devices all the same.
  EXPECT_TRUE(t.zidovDevices.contains(ID(4)));
  for (const auto& tok : p.tokens) EXPECT_EQ(tok, "uuid");

  // On a computer that is also a storage, owner clusters yield no folder.
  zidovTempConfig t2;
  // A non-empty other device says that the storage role runs on the same computer. Cluster 1,
  // where this device is an owner, then gives no folder, while the membership in cluster 2 still
  // does.
  loadEndpointCluster(t2, 300, clusters, p.Env(ID(4), DeviceID(), "NAS-HERE"));
  ASSERT_EQ(t2.zidovFolders.size(), 1u);
  EXPECT_TRUE(t2.zidovFolders.contains("folder-2"));
}

// --- Engine configuration on real wrappers.

struct Served {
  // A real configuration wrapper on a directory of its own, with Serve running on a thread for as
  // long as the object lives. Members are declared in the order they are needed: the wrapper's
  // file lies in dir.
  std::string dir = Temp("zidovcfg");
  cfgns::WrapperPtr w;
  std::thread serving;
  base::CancelFunc cancel;
  explicit Served(const DeviceID& me) {
    w = cfgns::Wrap(dir + "/config.xml", cfgns::New(me), me, talvorine::events::NewLogger());
    auto [ctx, c] = base::WithCancel(base::Background());
    cancel = c;
    // The context is copied into the thread, since the local one ends with the constructor.
    serving = std::thread([this, ctx = ctx] { (void)w->Serve(ctx); });
  }
  // The order matters: the context is cancelled so that Serve can return, the thread is joined,
  // and then the directory goes, when nothing writes the file any more.
  ~Served() {
    cancel();
    serving.join();
    fsys::remove_all(dir);
  }
  // Waits until the change has been taken over, so that a test can read the new configuration
  // right after the call. A failed assertion leaves this helper alone, not the test that called
  // it.
  void Change(cfgns::ModifyFunction fn) {
    auto waiter = w->Modify(std::move(fn));
    ASSERT_TRUE(waiter);
    (*waiter)->Wait();
  }
  std::set<DeviceID> Devices() {
    std::set<DeviceID> out;
    for (const auto& d : w->DeviceList()) out.insert(d.DeviceID);
    return out;
  }
  // Looks at the folder alone and ignores whether it was found. Tests that care about its
  // existence check the second part of Folder() themselves.
  std::set<DeviceID> FolderDevices(const std::string& id) {
    std::set<DeviceID> out;
    for (const auto& d : w->Folder(id).first.Devices) out.insert(d.DeviceID);
    return out;
  }
};

// The identity is stored twice, parsed and as text; both come from the same n, so they cannot
// disagree.
zidovDevice Dev(uint8_t n, std::string app_id, std::string name, int64_t business = 0) {
  zidovDevice d;
  d.DeviceBusinessID = business;
  d.DeviceID = std::move(app_id);
  d.DeviceName = std::move(name);
  d.ProtoID = ID(n);
  d.ProtocolDeviceID = ID(n).String();
  return d;
}

// A load result with a single folder shared by the storage #1 and the client #3. The tests vary
// the directory and the label; the rest is fixed so that a second load with the same arguments
// describes the same state.
zidovTempConfig OneCluster(const std::string& abs, const std::string& label) {
  zidovTempConfig t;
  t.zidovDevices[ID(1)] = Dev(1, "NAS", "nas", 100);
  t.zidovDevices[ID(3)] = Dev(3, "PC", "pc", 300);
  zidovFolder f;
  f.ZidovID = 1;
  f.OwnerId = 7;
  f.LatestVersion = 3;
  f.ID = "folder-1";
  f.Label = label;
  f.Path = "/NAS/R/team";
  f.AbsPath = abs;
  // Copies the device map, so both devices have to be entered above before this line.
  f.Devices = t.zidovDevices;
  t.zidovFolders[f.ID] = f;
  return t;
}

// The load is the whole truth for the main engine: the device and the folder entered by hand
// beforehand have to disappear, and what the load brings is checked down to the settings a new
// folder gets.
TEST(ZidovEngineConfig, MainTakesTheLoadsDevicesAndFolders) {
  Served s(ID(1));
  s.Change([](cfgns::Configuration& c) {
    cfgns::DeviceConfiguration byHand;
    byHand.DeviceID = ID(9);
    byHand.Name = "by hand";
    c.Devices.push_back(byHand);
    cfgns::FolderConfiguration old;
    old.ID = "folder-9";
    old.Path = "/somewhere";
    c.Folders.push_back(old);
    // Runs after the push, so the engine's own device is paused along with the new one. The load
    // has to lift the pause on ID(1), which it keeps.
    for (auto& d : c.Devices) d.Paused = true;
  });
  int ensured = 0;
  auto ensure = [&]() -> base::Status {
    ++ensured;
    return base::Ok();
  };
  ASSERT_EQ(ErrOf(zidovReloadMain(OneCluster("/abs/team", "Team"), 0, true, ID(1), *s.w, ensure, "host")), "");
  EXPECT_EQ(ensured, 1);
  EXPECT_EQ(s.Devices(), (std::set<DeviceID>{ID(1), ID(3)}));
  // The metadata stored with the device ties the engine identity to the application's device and
  // business number. The peer route and the host's dial depend on that link, as their tests below
  // show.
  auto pc = zidov::fromDeviceMeta(s.w->Device(ID(3)).first.Meta);
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->DeviceId, "PC");
  EXPECT_EQ(pc->BussinessId, 300);
  EXPECT_EQ(pc->DeviceName, "pc");
  EXPECT_EQ(s.w->Device(ID(3)).first.Name, "pc");
  EXPECT_FALSE(s.w->Device(ID(1)).first.Paused);
  auto folders = s.w->Folders();
  ASSERT_EQ(folders.size(), 1u);
  const cfgns::FolderConfiguration& f = folders.at("folder-1");
  EXPECT_EQ(f.Label, "Team");
  EXPECT_EQ(f.Path, "/abs/team");
  EXPECT_EQ(f.RescanIntervalS, 3600);
  EXPECT_TRUE(f.FSWatcherEnabled);
  EXPECT_EQ(f.FSWatcherDelayS, 10);
  EXPECT_EQ(f.MarkerName, ".zidov_data");
  EXPECT_EQ(f.MaxConcurrentWrites, 6);
  EXPECT_FALSE(f.AutoNormalize);
  // Concurrent edits keep both contents.
  EXPECT_EQ(f.MaxConflicts, 10);
  // The storage default, and never a command.
  EXPECT_EQ(f.Versioning.Type, "staggered");
  // A count of one shows that maxAge is the sole parameter, so no command has slipped in beside
  // it.
  EXPECT_EQ(f.Versioning.Params.size(), 1u);
  EXPECT_EQ(f.Versioning.Params.at("maxAge"), "15552000");
  EXPECT_EQ(f.Versioning.CleanupIntervalS, 5400);
  EXPECT_EQ(s.FolderDevices("folder-1"), (std::set<DeviceID>{ID(1), ID(3)}));
  auto meta = zidov::fromFolderMeta(f.Meta);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->ZidovId, 1);
  EXPECT_EQ(meta->OwnerId, 7);
  EXPECT_EQ(meta->LatestVersion, 3);
  EXPECT_EQ(meta->RelativePath, "/NAS/R/team");

  // The client role sets no versioning.
  Served c(ID(3));
  // Same load, but as the client: own identity #3 and the storage flag false. The callback that
  // starts the engine may be null, in which case the load goes on without it.
  ASSERT_EQ(ErrOf(zidovReloadMain(OneCluster("/abs/team", "Team"), 0, false, ID(3), *c.w, nullptr, "host")), "");
  EXPECT_EQ(c.w->Folder("folder-1").first.Versioning.Type, "");
}

// Settings changed on an existing folder survive a load; only the label and the metadata follow
// the cloud. The second argument tells the loads apart: with 1 a paused folder stays paused, with
// 0, the full load, it runs again.
TEST(ZidovEngineConfig, ARenameKeepsSettingsAndOnlyAFullLoadUnpauses) {
  Served s(ID(1));
  ASSERT_EQ(ErrOf(zidovReloadMain(OneCluster("/abs/team", "Team"), 0, true, ID(1), *s.w, nullptr, "host")), "");
  s.Change([](cfgns::Configuration& c) {
    for (auto& f : c.Folders) {
      f.Paused = true;
      f.Type = cfgns::FolderTypeSendOnly;
      f.Versioning.Type = "trashcan";
      f.RescanIntervalS = 60;
    }
  });
  auto t = OneCluster("/abs/team", "Renamed");
  t.zidovFolders["folder-1"].LatestVersion = 4;
  ASSERT_EQ(ErrOf(zidovReloadMain(t, 1, true, ID(1), *s.w, nullptr, "host")), "");
  auto f = s.w->Folder("folder-1").first;
  EXPECT_EQ(f.Label, "Renamed");
  EXPECT_EQ(zidov::fromFolderMeta(f.Meta)->LatestVersion, 4);
  EXPECT_EQ(f.Type, cfgns::FolderTypeSendOnly);
  EXPECT_EQ(f.Versioning.Type, "trashcan");
  EXPECT_EQ(f.RescanIntervalS, 60);
  EXPECT_TRUE(f.Paused);
  ASSERT_EQ(ErrOf(zidovReloadMain(t, 0, true, ID(1), *s.w, nullptr, "host")), "");
  EXPECT_FALSE(s.w->Folder("folder-1").first.Paused);
}

// Two folders get a marker value of 77 for the rescan interval. After the move, the folder with
// the new directory must show the default 3600 again, and the untouched one must still show 77,
// which proves it was not made anew.
TEST(ZidovEngineConfig, AMovedDirectoryIsRemovedThenAddedAgain) {
  Served s(ID(1));
  auto t = OneCluster("/abs/team", "Team");
  zidovFolder other = t.zidovFolders["folder-1"];
  other.ID = "folder-2";
  other.AbsPath = "/abs/two";
  t.zidovFolders["folder-2"] = other;
  ASSERT_EQ(ErrOf(zidovReloadMain(t, 0, true, ID(1), *s.w, nullptr, "host")), "");
  s.Change([](cfgns::Configuration& c) {
    for (auto& f : c.Folders) f.RescanIntervalS = 77;
  });
  t.zidovFolders["folder-1"].AbsPath = "/abs/moved";
  // The removal alone: only the folder whose directory changed goes.
  ASSERT_EQ(ErrOf(folderRemoveChangedFolders(t.zidovFolders, *s.w)), "");
  EXPECT_FALSE(s.w->Folder("folder-1").second);
  EXPECT_TRUE(s.w->Folder("folder-2").second);
  ASSERT_EQ(ErrOf(zidovReloadMain(t, 0, true, ID(1), *s.w, nullptr, "host")), "");
  auto f = s.w->Folder("folder-1").first;
  EXPECT_EQ(f.Path, "/abs/moved");
  EXPECT_EQ(f.RescanIntervalS, 3600);  // made afresh
  EXPECT_EQ(s.w->Folder("folder-2").first.RescanIntervalS, 77);
  // The saved file has it too.
  std::ifstream in(s.dir + "/config.xml");
  std::string xml((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(xml.find("/abs/moved"), std::string::npos);
}

// The first load fills the configuration, so that the empty one has something to clear. The own
// device must remain and changes its name from the cluster's "nas" to the host name passed in.
TEST(ZidovEngineConfig, NoClustersLeaveTheOwnDeviceAloneUnderTheHostName) {
  Served s(ID(1));
  ASSERT_EQ(ErrOf(zidovReloadMain(OneCluster("/abs/team", "Team"), 0, true, ID(1), *s.w, nullptr, "host")), "");
  int ensured = 0;
  ASSERT_EQ(ErrOf(zidovReloadMain(
                zidovTempConfig{}, 0, true, ID(1), *s.w,
                [&]() -> base::Status {
                  ++ensured;
                  return base::Ok();
                },
                "myhost")),
            "");
  // With no folder to serve there is no reason to start the engine, so the callback must not run.
  EXPECT_EQ(ensured, 0);
  EXPECT_TRUE(s.w->FolderList().empty());
  ASSERT_EQ(s.Devices(), (std::set<DeviceID>{ID(1)}));
  EXPECT_EQ(s.w->Device(ID(1)).first.Name, "myhost");
  // A failing start of the engine ends the load before any change.
  auto st = zidovReloadMain(OneCluster("/abs/team", "Team"), 0, true, ID(1), *s.w,
                            []() -> base::Status { return base::Fail("no engine"); }, "myhost");
  EXPECT_EQ(ErrOf(st), "no engine");
  // The folder list is still empty from the load before, so the refused start left no part of the
  // new cluster behind.
  EXPECT_TRUE(s.w->FolderList().empty());
}

// The backup engine treats the two lists differently from each other: a device that the load does
// not mention stays, whereas a folder that it does not mention, here folder-9, is removed.
TEST(ZidovEngineConfig, BackupKeepsItsDevicesAndSharesWithMainAndItselfAlone) {
  Served b(ID(2));
  b.Change([](cfgns::Configuration& c) {
    cfgns::DeviceConfiguration kept;
    kept.DeviceID = ID(8);
    kept.Name = "kept";
    c.Devices.push_back(kept);
    cfgns::FolderConfiguration gone;
    gone.ID = "folder-9";
    gone.Path = "/x";
    c.Folders.push_back(gone);
  });
  auto t = OneCluster("/abs/team", "Team");
  zidovFolder bf;
  bf.ZidovID = 1;
  bf.ID = "folder-1";
  bf.Label = "Team";
  bf.Path = "/NAS/R/backup";
  bf.AbsPath = "/abs/backup";
  bf.FolderType = 2;
  t.backupFolders[bf.ID] = bf;
  int ensured = 0;
  auto ensure = [&]() -> base::Status {
    ++ensured;
    return base::Ok();
  };
  ASSERT_EQ(ErrOf(zidovReloadBackup(t, 0, ID(1), ID(2), b.w.get(), ensure, ensure)), "");
  // Both callbacks share one counter, so 2 is the sum of their calls.
  EXPECT_EQ(ensured, 2);
  EXPECT_TRUE(b.Devices().contains(ID(8)));
  EXPECT_EQ(b.w->Device(ID(1)).first.Name, "nas");
  // Its own device was configured already and keeps its name.
  EXPECT_TRUE(b.Devices().contains(ID(2)));
  auto folders = b.w->Folders();
  ASSERT_EQ(folders.size(), 1u);
  const auto& f = folders.at("folder-1");
  // The client #3 is among the load's devices but not among the folder's, because the backup copy
  // is exchanged between the two engines of the storage alone.
  EXPECT_EQ(b.FolderDevices("folder-1"), (std::set<DeviceID>{ID(1), ID(2)}));
  // The loader's FolderType 2 becomes receive-only: the copy takes changes from the main engine
  // and does not send its own.
  EXPECT_EQ(f.Type, cfgns::FolderTypeReceiveOnly);
  EXPECT_FALSE(f.FSWatcherEnabled);
  EXPECT_NE(f.MaxConcurrentWrites, 6);  // unset: the configuration's default
  EXPECT_EQ(f.Versioning.Type, "");
  EXPECT_EQ(f.Meta, "");
  EXPECT_EQ(f.Path, "/abs/backup");

  // Without a backup engine nothing changes and the load succeeds.
  const auto before = b.w->RawCopy();
  // The empty identity means there is no backup engine. The call has to return before the
  // comparison with the empty load, or folder-1 would be removed as no longer wanted.
  EXPECT_EQ(ErrOf(zidovReloadBackup(zidovTempConfig{}, 0, ID(1), DeviceID(), b.w.get(), ensure, ensure)), "");
  EXPECT_EQ(b.w->FolderList().size(), 1u);
  EXPECT_EQ(b.w->DeviceList().size(), before.Devices.size());
}

// --- The reload gate and the routes, on real application instances.

struct Host {
  // The resolver is built on dir and handed to the application by address, so both are declared
  // before app and outlive it.
  std::string dir = Temp("zidovgate");
  td::PathResolverDouble resolver{dir};
  std::unique_ptr<AppBase> app;
  Host(api::DeviceType type, base::Clock* clock = nullptr, std::string id = "PC1") {
    AppBaseOptions o = e2e::LocalOptions(dir, &resolver, std::move(id), type);
    o.clock = clock;
    // A constructor cannot use the ASSERT macros, which return from the function. A failure is
    // recorded here and app stays null, so the tests check h.app before they use it.
    auto a = NewAppBase(std::move(o));
    EXPECT_TRUE(a) << (a ? "" : a.error().Text());
    if (a) app = std::move(*a);
  }
  ~Host() {
    // Closes the application and destroys it before its directory is removed, so that it does not
    // work on files that are gone.
    if (app) (void)app->Close();
    app.reset();
    fsys::remove_all(dir);
  }
  zidovService& Z() { return *app->Zidov(); }
  ZidovClusters& C() { return *app->Zidov()->Clusters(); }
};

// The real load is replaced by a counter that can be held up, and time moves only by
// clock.Advance. The counts can then be traced step by step: 2 after the start, 3 and 4 from
// notices, 5 and 6 from signals.
TEST(ZidovGate, SignalsAndNoticesOnTheManualClock) {
  base::ManualClock clock;
  Host h(api::DeviceType::DeviceTypeUser, &clock);
  ASSERT_TRUE(h.app && h.app->Zidov());
  std::atomic<int> loads{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> hold{false};
  h.C().load = [&](bool storage, int64_t, int64_t) -> base::Status {
    EXPECT_FALSE(storage);
    ++loads;
    if (hold.load()) released.wait();
    return base::Ok();
  };
  // Before the first load nothing reloads.
  EXPECT_EQ(ErrOf(h.C().needResync(5, 1, false)), "");
  h.C().onLocalFolderMissing(ID(20).String(), "folder-5");
  EXPECT_EQ(loads.load(), 0);
  // Two loads follow from this one call: the first load itself and the one owed to the signal that
  // came too early.
  h.Z().ReloadFirst(false);
  ASSERT_TRUE(h.Z().ReloadInited());
  // The signal refused before the first load gets one full load right
  // after it; the pair rule below counts from a start long before.
  ASSERT_EQ(loads.load(), 2);
  clock.Advance(181s);

  // A pair asks once; another device within 180 s of the last start does
  // not start one; after that it does. A text that is no identity is ignored.
  h.C().onLocalFolderMissing(ID(21).String(), "folder-6");
  // The notice starts its load on another thread, so the count is awaited. For signals it can be
  // read right away, because needResync runs the load before it returns.
  ASSERT_TRUE(Eventually([&] { return loads.load() == 3; }));
  h.C().onLocalFolderMissing(ID(21).String(), "folder-6");
  h.C().onLocalFolderMissing(ID(22).String(), "folder-6");
  h.C().onLocalFolderMissing("not an id", "folder-6");
  clock.Advance(100s);
  h.C().onLocalFolderMissing(ID(23).String(), "folder-6");
  // A load started by mistake would come from another thread, so the test gives it some real time
  // to show up before it reads the count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(loads.load(), 3);
  // 100 s and 81 s add up to 181 s since the load started for device 21, just past the 180 s
  // limit, so the notice for device 24 goes through.
  clock.Advance(81s);
  h.C().onLocalFolderMissing(ID(24).String(), "folder-6");
  ASSERT_TRUE(Eventually([&] { return loads.load() == 4; }));
  // The refused pair (22) does not ask again.
  clock.Advance(181s);
  // The pair was noted when its first notice was turned down. Enough time has passed by now, so it
  // is the memory of the pair and not the throttle that stops it.
  h.C().onLocalFolderMissing(ID(22).String(), "folder-6");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(loads.load(), 4);

  // Two signals at once: the second finds a load running. Signals are not
  // throttled.
  hold = true;
  // This signal enters the load and waits there on the shared future, which keeps a load running
  // while the next signal arrives.
  std::thread first([&] { EXPECT_EQ(ErrOf(h.C().needResync(5, 2, false)), ""); });
  ASSERT_TRUE(Eventually([&] { return loads.load() == 5; }));
  EXPECT_EQ(ErrOf(h.C().needResync(5, 3, false)), "");
  EXPECT_EQ(loads.load(), 5);
  // Has to come before the join, as the first thread is still waiting inside the load and would
  // not end.
  release.set_value();
  first.join();
  hold = false;
  EXPECT_EQ(ErrOf(h.C().needResync(6, 1, false)), "");
  // Six and not seven: the signal refused during the running load was dropped, not queued. It also
  // started without any advance of the clock.
  EXPECT_EQ(loads.load(), 6);
  // The load callback refers to locals that are destroyed before h, since h was declared first.
  // Closing here ends its work while they still exist.
  h.C().Close();
}

// Six pairs meet a limit of three, so 30, 31 and 32 are kept and the later ones are not. The load
// then covers 30 and 31 and leaves 32, hence the 1. Had newer pairs pushed out older ones, the
// count would have stayed at 3.
TEST(ZidovGate, PendingPairsAreBoundedAndForgottenWhenALoadCoversThem) {
  Host h(api::DeviceType::DeviceTypeUser);
  ASSERT_TRUE(h.app && h.app->Zidov());
  // The settings are shared by the whole process, so they are put back at the end for the tests
  // that follow.
  auto saved = zidov::GetSettings();
  auto s = saved;
  s.max_pending_folders = 3;
  zidov::SetSettings(s);
  for (uint8_t n = 30; n < 36; ++n) h.C().onLocalFolderMissing(ID(n).String(), "folder-1");
  EXPECT_EQ(h.C().PendingPairs(), 3u);
  zidovTempConfig t;
  zidovFolder f;
  f.ID = "folder-1";
  f.Devices[ID(30)] = zidovDevice{};
  f.Devices[ID(31)] = zidovDevice{};
  t.zidovFolders[f.ID] = f;
  h.C().removePendingFolders(t);
  EXPECT_EQ(h.C().PendingPairs(), 1u);
  zidov::SetSettings(saved);
}

// Sets the main engine's configuration to know engine `id` as application
// device `device`.
void Configure(zidovService& z, const DeviceID& id, const std::string& device) {
  // The device name is stored in the metadata of the engine's entry, the place where a load puts
  // it too. The wait at the end makes the entry visible before the caller uses it.
  msg::ZidovDevice d;
  d.DeviceId = device;
  const std::string meta = *zidov::toDeviceMeta(d);
  auto waiter = z.Slot(0).cfg->Modify([&](cfgns::Configuration& c) {
    cfgns::DeviceConfiguration dc;
    dc.DeviceID = id;
    dc.Meta = meta;
    c.Devices.push_back(dc);
  });
  ASSERT_TRUE(waiter);
  (*waiter)->Wait();
}

// Reads one byte from the other end. A failed read or one without data gives true; a byte that
// arrives gives false.
bool ClosedEnd(const base::ConnPtr& c) {
  char b[1];
  (void)c->SetReadDeadline(base::RealClock().Now() + 10s);
  auto n = c->Read(std::span<char>(b, 1));
  return !n || *n == 0;
}

// Each case breaks one condition of an otherwise good claim: the link's user, the presence of both
// names, a readable identity, and an entry that ties this engine to this device. The valid claim
// comes last, so the tokens can be checked as absent first.
TEST(ZidovPeerRoute, RefusalsRecordNoToken) {
  Host h(api::DeviceType::DeviceTypeShare, nullptr, "NAS1");
  ASSERT_TRUE(h.app && h.app->Zidov());
  Configure(h.Z(), ID(5), "PC7");
  Configure(h.Z(), ID(6), "PC8");
  // The context says which user the peer link belongs to. The claim counts when the message names
  // that same user.
  const auto linked = api::WithLinkUser(base::Background(), "u1");
  const std::unordered_map<std::string, std::string> good{{"fromTalvorineId", ID(5).String()}, {"fromQuilloraId", "PC7"}};
  struct Case {
    const char* name;
    base::ContextPtr ctx;
    std::string from_user;
    std::unordered_map<std::string, std::string> extra;
    const char* want;
  } cases[] = {
      {"not over a peer link", base::Background(), "u1", good, "user not allowed"},
      {"another user than the link's", linked, "u2", good, "user not allowed"},
      {"no extra", linked, "u1", {}, "bad request"},
      {"no engine ID", linked, "u1", {{"fromQuilloraId", "PC7"}}, "bad request"},
      {"no device ID", linked, "u1", {{"fromTalvorineId", ID(5).String()}}, "bad request"},
      {"not an engine ID", linked, "u1", {{"fromTalvorineId", "xyz"}, {"fromQuilloraId", "PC7"}}, "bad request"},
      {"unknown engine", linked, "u1", {{"fromTalvorineId", ID(7).String()}, {"fromQuilloraId", "PC7"}},
       "bad request"},
      {"another device's engine", linked, "u1", {{"fromTalvorineId", ID(6).String()}, {"fromQuilloraId", "PC7"}},
       "bad request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [mine, theirs] = nio::NetPipe();
    msg::Message m;
    m.Path = "/zidov/request";
    m.Action = "POST";
    m.FromUser = c.from_user;
    m.Extra = c.extra;
    // A refused stream is closed by HandleStream itself, which the test sees at the far end of the
    // pipe.
    EXPECT_EQ(ErrOf(h.C().HandleStream(c.ctx, m, mine)), c.want);
    EXPECT_TRUE(ClosedEnd(theirs));
  }
  EXPECT_FALSE(h.app->GetZidovUserToken("PC7"));
  EXPECT_FALSE(h.app->GetZidovUserToken("PC8"));

  // A confirmed claim goes to the main engine's queue and its token is kept.
  auto [mine, theirs] = nio::NetPipe();
  msg::Message m;
  m.FromUser = "u1";
  m.Extra = good;
  // The queue is found by the main engine's address, the same one under which the engine collects
  // its incoming connections.
  auto q = zidov::Mgr().GetConns(h.Z().Slot(0).uri);
  // The receiver runs on its own thread because HandleStream waits for the stream to be taken. Its
  // 20 s are longer than the hand-over limit, so a failed hand-over shows up in HandleStream
  // first.
  std::thread taker([&] {
    auto got = q->ReceiveFor(20s);
    ASSERT_TRUE(got);
    // The connection carries the claimed engine identity as its server name, so whoever takes it
    // can see which engine it is meant to be from.
    EXPECT_EQ((*got)->ConnectionState().ServerName, ID(5).String());
    ASSERT_TRUE((*got)->Write("hi"));
  });
  EXPECT_EQ(ErrOf(h.C().HandleStream(linked, m, mine)), "");
  taker.join();
  char b[2];
  // What the taker wrote arrives at the far end of the original pipe, so the queued connection is
  // this very stream.
  ASSERT_TRUE(base::ReadFull(*theirs, std::span<char>(b, 2)));
  EXPECT_EQ(std::string(b, 2), "hi");
  EXPECT_EQ(h.app->GetZidovUserToken("PC7"), "u1");
}

// The claim is valid but nobody collects from the queue. The call has to come back by itself with
// an error and close the stream, so an idle engine cannot hold it for good.
TEST(ZidovPeerRoute, AnUntakenStreamEndsAfterTheHandOverLimit) {
  Host h(api::DeviceType::DeviceTypeShare, nullptr, "NAS2");
  ASSERT_TRUE(h.app && h.app->Zidov());
  Configure(h.Z(), ID(5), "PC7");
  auto [mine, theirs] = nio::NetPipe();
  msg::Message m;
  m.FromUser = "u1";
  m.Extra = {{"fromTalvorineId", ID(5).String()}, {"fromQuilloraId", "PC7"}};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrOf(h.C().HandleStream(api::WithLinkUser(base::Background(), "u1"), m, mine)), "zidov deadline");
  // Measured in real time with a little slack below the limit, to show that the call waited for a
  // taker and did not give up at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
  EXPECT_TRUE(ClosedEnd(theirs));
}

// The engine #5 is configured as NAS5. A dial that looks for it on NAS6 is refused for that
// reason, and the same dial to NAS5 gets past the check and fails later on something else.
TEST(ZidovPeerRoute, TheHostsDialGoesOnlyWhereTheConfigurationPlacesTheEngine) {
  Host h(api::DeviceType::DeviceTypeUser, nullptr, "PC9");
  ASSERT_TRUE(h.app && h.app->Zidov());
  Configure(h.Z(), ID(5), "NAS5");
  auto u = talvorine::util::ParseURL("quil2://share.NAS6.0");
  ASSERT_TRUE(u);
  auto r = zidov::Mgr().Dial(base::Background(), h.Z().Slot(0).uri, ID(5), *u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "target not confirmed");
  u = talvorine::util::ParseURL("quil2://share.NAS5.0");
  r = zidov::Mgr().Dial(base::Background(), h.Z().Slot(0).uri, ID(5), *u);
  // Confirmed: it goes on to the role's token (no user is signed in here).
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text(), "target not confirmed");
}

TEST(ZidovSignal, OneFrameWithinItsLimits) {
  {
    auto [mine, theirs] = nio::NetPipe();
    msg::ZidovClusterSignal sig;
    sig.ZidovId = 12;
    sig.LatestVersion = 34;
    // The writer has its own thread, because a write to the pipe may have to wait for the reader.
    std::thread w([&, t = theirs] { ASSERT_TRUE(conn::PackConnMessage(*t, sig)); });
    auto got = readZidovSignalRequest(mine);
    w.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ZidovId, 12);
    EXPECT_EQ(got->LatestVersion, 34);
    EXPECT_TRUE(ClosedEnd(theirs));
  }
  {
    // An announced length over 8 MiB is refused before it is read.
    auto [mine, theirs] = nio::NetPipe();
    char hdr[4];
    // One byte more than the limit, 8388609. Nothing follows the header, so a reader that accepted
    // the length would sit waiting for the body.
    conn::PutLE32(hdr, 8 * 1024 * 1024 + 1);
    std::thread w([&, t = theirs] { (void)t->Write(std::string_view(hdr, 4)); });
    auto got = readZidovSignalRequest(mine);
    w.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(ClosedEnd(theirs));
  }
  {
    // A cut frame.
    auto [mine, theirs] = nio::NetPipe();
    std::thread w([&, t = theirs] {
      char hdr[4];
      // The header announces ten bytes, three arrive and the writer closes. The reader must report
      // an error instead of handing out a partly filled signal.
      conn::PutLE32(hdr, 10);
      (void)t->Write(std::string_view(hdr, 4));
      (void)t->Write("abc");
      (void)t->Close();
    });
    EXPECT_FALSE(readZidovSignalRequest(mine));
    w.join();
  }
}

// --- Whole loads from the fake cloud.

// An instance of either role on the fake cloud whose loads the test starts:
// the cloud pushes nothing, and each load is a full one run synchronously.
class ZidovCloudLoad : public ::testing::TestWithParam<api::DeviceType> {
 protected:
  // Brings an instance to a known state: signed in, first load done, business numbers known, and a
  // root directory found in which the cluster folders exist. Later loads then depend on the
  // cluster list alone.
  void SetUp() override {
    cloud_ = device::testing::StartCloud(e2e::Seed());
    ASSERT_TRUE(cloud_);
    ASSERT_TRUE(cloud_->Call("POST", "/control/zidov/clusters", {{"push", false}}));
    storage_ = GetParam() == api::DeviceType::DeviceTypeShare;
    me_ = storage_ ? device::testing::kStorage : device::testing::kClient;
    inst_ = std::make_unique<e2e::Instance>(*cloud_, me_, GetParam());
    ASSERT_TRUE(inst_->app && inst_->app->Zidov());
    auto login = inst_->app->GetUserService()->SessionLogin(device::testing::kUser, device::testing::kSession, true);
    ASSERT_TRUE(login) << login.error().Text();
    // The first load of a served cloud session may have come before the
    // user was there.
    ASSERT_TRUE(Eventually([&] {
      // The first load is asked for again on each round until one succeeds, because an attempt
      // made before the sign-in cannot work.
      inst_->app->Zidov()->ReloadFirst(storage_);
      return inst_->app->Zidov()->ReloadInited();
    }, 60s))
        << "the first load from the cloud did not succeed; a load now: "
        << ErrOf(inst_->app->Zidov()->Clusters()->Load(storage_, 0, 0));
    auto st = cloud_->State();
    ASSERT_TRUE(st) << st.error().Text();
    // The test needs the cloud's own numbers for the two devices, since a loader finds its entry
    // by business number. Any device that is not this one is taken as the peer.
    for (const auto& d : (*st)["devices"]) {
      if (d.value("deviceId", "") == me_) {
        own_biz_ = d.value("id", int64_t{0});
      } else {
        peer_biz_ = d.value("id", int64_t{0});
      }
    }
    ASSERT_TRUE(own_biz_ != 0 && peer_biz_ != 0) << st->dump();
    // A root of the user the loads resolve paths for.
    const std::string token = storage_ ? inst_->app->GetAdminUserToken() : device::testing::kUser;
    auto ex = inst_->app->GetDeviceService()->GetExplorer(token);
    ASSERT_TRUE(ex) << ex.error().Text();
    for (const auto& [name, r] : (*ex)->RootPaths()) {
      // Skips the entry "abs" and roots without a directory of their own, so that the folders
      // below are not made in the file system's top directory.
      if (name == "abs" || r.AbsPath.empty() || r.AbsPath == "/") continue;
      root_ = name;
      root_dir_ = r.AbsPath;
      break;
    }
    ASSERT_FALSE(root_.empty()) << "no root for " << token;
    for (const char* d : {"alpha", "beta", "gamma", "alpha-backup", "beta-backup"})
      fsys::create_directories(root_dir_ + "/" + d);
  }
  void TearDown() override {
    // The instance goes first, as it is still connected to the cloud.
    inst_.reset();
    cloud_.reset();
  }

  // A cluster with this device (and on the storage role a backup path) and
  // the other device of the user as its peer.
  nlohmann::json Cluster(int64_t id, const std::string& name, const std::string& dir, int64_t version) {
    // The own entry has a path; the peer's has none, as a load resolves its own device's path
    // alone. The last return puts them in the list that fits the role: on the storage this device
    // is under storages, on the client under owners.
    nlohmann::json self = {{"deviceBusinessId", own_biz_},
                           {"deviceId", me_},
                           {"deviceType", storage_ ? 0 : 1},
                           {"relativePath", "/" + me_ + "/" + root_ + "/" + dir}};
    nlohmann::json peer = {{"deviceBusinessId", peer_biz_},
                           {"deviceId", storage_ ? device::testing::kClient : device::testing::kStorage},
                           {"deviceType", storage_ ? 1 : 0},
                           {"protocolDeviceId", ID(3).String()}};
    if (storage_) self["localBackupPath"] = "/" + me_ + "/" + root_ + "/" + dir + "-backup";
    return {{"zidovId", id},
            {"zidovName", name},
            {"latestVersion", version},
            {"storages", nlohmann::json::array({storage_ ? self : peer})},
            {"owners", nlohmann::json::array({storage_ ? peer : self})},
            {"members", nlohmann::json::array()}};
  }
  // A failed assertion in here would just leave this helper, which is why the callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  void SetClusters(nlohmann::json clusters) {
    ASSERT_TRUE(cloud_->Call("POST", "/control/zidov/clusters", {{"clusters", std::move(clusters)}}));
  }
  // Uses the signal's route, which reports the load's own result. It would return success without
  // loading if another load were running, and with pushes switched off the cloud does not start
  // one.
  base::Status Load() { return inst_->app->Zidov()->Clusters()->needResync(0, 0, false); }

  // What a load may change: each instance's devices and folders, in memory
  // and as saved.
  struct Seen {
    std::map<DeviceID, cfgns::DeviceConfiguration> devices;
    std::map<std::string, cfgns::FolderConfiguration> folders;
    std::vector<cfgns::DeviceConfiguration> savedDevices;
    std::vector<cfgns::FolderConfiguration> savedFolders;
    // The generated comparison covers every field of the devices and folders, so a failed load
    // cannot change a setting that the test forgot to name.
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> Look() {
    std::vector<Seen> out;
    // Slot 0 is the main engine and slot 1 the backup. A slot without a configuration is passed
    // over, so the result can hold one entry or two.
    for (int slot : {0, 1}) {
      auto& s = inst_->app->Zidov()->Slot(slot);
      if (!s.cfg) continue;
      Seen seen;
      seen.devices = s.cfg->Devices();
      seen.folders = s.cfg->Folders();
      std::ifstream in(s.cfg->ConfigPath(), std::ios::binary);
      const std::string xml((std::istreambuf_iterator<char>(in)), {});
      // The saved file is parsed instead of compared as text, so the check is about its devices
      // and folders and not about its formatting.
      auto saved = cfgns::ReadXML(xml, s.sID);
      EXPECT_TRUE(saved) << s.cfg->ConfigPath() << ": " << (saved ? "" : saved.error().Text());
      if (saved) {
        seen.savedDevices = saved->Devices;
        seen.savedFolders = saved->Folders;
      }
      out.push_back(std::move(seen));
    }
    return out;
  }

  std::unique_ptr<device::testing::fc::FakeCloud> cloud_;
  std::unique_ptr<e2e::Instance> inst_;
  bool storage_ = false;
  std::string me_, root_, root_dir_;
  int64_t own_biz_ = 0, peer_biz_ = 0;
};

// A cloud that refuses, cuts its answer or answers what does not decode
// leaves both engine configurations as they were, in memory and on disk;
// the next good answer applies.
TEST_P(ZidovCloudLoad, AFailedAnswerChangesNothingAndTheNextGoodOneApplies) {
  ASSERT_NO_FATAL_FAILURE(SetClusters({Cluster(21, "Alpha", "alpha", 1), Cluster(22, "Beta", "beta", 1)}));
  auto first = Load();
  ASSERT_TRUE(first) << ErrOf(first);
  auto& main = inst_->app->Zidov()->Slot(0);
  ASSERT_TRUE(main.cfg->Folder("folder-21").second);
  ASSERT_TRUE(main.cfg->Folder("folder-22").second);
  if (storage_) {
    ASSERT_TRUE(inst_->app->Zidov()->Slot(1).cfg->Folder("folder-22").second);
  }
  const auto before = Look();

  // The cloud now has other clusters, but cannot say so.
  ASSERT_NO_FATAL_FAILURE(SetClusters({Cluster(21, "Alpha renamed", "alpha", 2)}));
  for (const char* fault : {"error", "cut", "garbage"}) {
    ASSERT_TRUE(cloud_->Call("POST", "/control/zidov/clusters", {{"fault", fault}}));
    auto st = Load();
    EXPECT_FALSE(st) << fault;
    EXPECT_TRUE(Look() == before) << fault << ": " << ErrOf(st);
  }
  auto faults = cloud_->Records("zidovClustersFault");
  ASSERT_TRUE(faults);
  // Three loads and three recorded faults: every request reached the cloud and met its fault, and
  // none was repeated.
  EXPECT_EQ(faults->size(), 3u) << faults->dump();

  ASSERT_TRUE(cloud_->Call("POST", "/control/zidov/clusters", {{"fault", ""}}));
  auto good = Load();
  ASSERT_TRUE(good) << ErrOf(good);
  EXPECT_EQ(main.cfg->Folder("folder-21").first.Label, "Alpha renamed");
  // Cluster 22 went missing from the list while the faults lasted. Its removal waits for the first
  // good answer.
  EXPECT_FALSE(main.cfg->Folder("folder-22").second);
  if (storage_) {
    auto& backup = inst_->app->Zidov()->Slot(1);
    EXPECT_TRUE(backup.cfg->Folder("folder-21").second);
    EXPECT_FALSE(backup.cfg->Folder("folder-22").second);
  }
  // The snapshot does differ once a load applies, which shows that the equal snapshots above were
  // not equal for lack of sight.
  EXPECT_FALSE(Look() == before);
}

INSTANTIATE_TEST_SUITE_P(Roles, ZidovCloudLoad,
                         ::testing::Values(api::DeviceType::DeviceTypeShare, api::DeviceType::DeviceTypeUser),
                         [](const auto& info) {
                           // Names the two runs by role in the test output; the framework allows
                           // letters, digits and underscores here.
                           return info.param == api::DeviceType::DeviceTypeShare ? "Storage" : "Client";
                         });

}  // namespace clusters_test
}  // namespace
}  // namespace quillora::app
