/*
 * Tests the SMB service against a fake application instance, with no real server or cloud session
 * behind it. The fixture gives each test a temporary folder, and the stub owner feeds the service
 * device users, folders below that one and, where a test needs it, a shell script posing as the
 * server program. The service then writes its real configuration and package files there, and the
 * tests check both the returned values and what lies on disk. Downloads run against a local HTTP
 * stub, and the delayed installation runs on a manual clock. The parsing of names, ports and the
 * download base is covered by tables that need no fixture.
 */
#include "app/sambaservice.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/api/pathresolver.h"
#include "lib/httpclient/client.h"
#include "tests/httpstub/httpstub.h"
#include "utils/sambainstall.h"

namespace quillora::app {
namespace {

namespace stdfs = std::filesystem;
namespace msg = sdkbase::message;

// A file that cannot be opened gives an empty string, so a missing file shows up in the caller's
// content check rather than here.
std::string Slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Resolver : api::AppPathResolver {
  std::string root;
  api::RootPath DefaultDeviceRootPath(std::string_view token, std::string_view name) override {
    // The token is part of the folder for every name but "share", so private defaults differ per
    // user while all users get the same common folder: token "ta" gives default/private-ta and
    // default/share.
    return {std::string(name), root + "/default/" + std::string(name) + (name == "share" ? "" : "-" + std::string(token))};
  }
  std::string HttpCachePath(std::string_view, std::string_view) override { return root + "/cache"; }
  std::string GetAdminUserToken() override { return ""; }
  std::string SearchDataPath(std::string_view, std::string_view) override { return ""; }
  std::string ActionDBPath() override { return ""; }
  // The service is expected to keep its own tree below this folder, as samba/conf and samba/bin,
  // which is why the tests look for those paths under .quillora_data.
  std::string BisyncRoot() override { return root + "/.quillora_data"; }
};

// Each root is a tuple of name, display name and path, in that order; all three are strings, so
// swapped fields would still compile.
msg::DeviceUser User(int id, std::string token, std::string nick,
                     std::vector<std::tuple<std::string, std::string, std::string>> roots) {
  msg::DeviceUser u;
  u.UserId = id;
  u.UserToken = std::move(token);
  u.Nickname = std::move(nick);
  for (auto& [name, display, path] : roots) {
    msg::DeviceRoot r;
    r.Name = name;
    r.DisplayName = display;
    r.AbsPath = path;
    // The map key is a copy of the name, so a test can later clear the Name inside the entry and
    // still find it by key. A repeated name replaces the earlier root.
    u.RootPaths.insert_or_assign(name, sdkbase::protowire::Box<msg::DeviceRoot>(r));
  }
  return u;
}

// Answers from plain fields that a test fills before it asks the service anything. The service
// holds a reference to this object, so it has to outlive the service; as a fixture member it
// outlives the services created in the test bodies.
struct Owner : SambaOwner {
  Resolver resolver;
  std::vector<msg::DeviceUser> users;
  std::string binary;
  httpclient::Client client;
  base::Result<std::vector<msg::DeviceUser>> DeviceUsers() override { return users; }
  base::Result<msg::DeviceUser> DeviceUser(std::string_view token) override {
    for (const auto& u : users) {
      if (u.UserToken == token) return u;
    }
    return base::Fail("device user not found");
  }
  api::AppPathResolver& PathResolver() override { return resolver; }
  std::string SambaBinary() override { return binary; }
  std::string LocalIpv4() override { return "192.168.7.9"; }
  const httpclient::Client& HttpClient() override { return client; }
};

struct ServiceTest : ::testing::Test {
  Owner owner;
  std::string dir;
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array, and
    // dir can be taken from it only after the call.
    char tmpl[] = "/tmp/h69-sambasvc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    owner.resolver.root = dir;
  }
  void TearDown() override { stdfs::remove_all(dir); }
  // A stand-in executable that answers every use.
  void FakeBinary() {
    owner.binary = dir + "/bin";
    stdfs::create_directories(owner.binary);
    chmod(owner.binary.c_str(), 0755);
    // The script keeps its state in the file "up": a run without arguments creates it, and "smbd
    // ping" prints PONG only while it exists. Everything else, including a ping before that, ends
    // with status 0 and no output. The stream is a temporary, so the script is fully written and
    // closed before it is made executable.
    std::ofstream(owner.binary + "/sarquell_bin") << "#!/bin/sh\n"
                                                     "case \"$*\" in\n"
                                                     "  -V) echo 'Version 4';;\n"
                                                     "  'smbd ping') [ -f " + dir + "/up ] && echo 'PONG from 1';;\n"
                                                     "  '') : > " + dir + "/up;;\n"
                                                     "esac\nexit 0\n";
    chmod((owner.binary + "/sarquell_bin").c_str(), 0755);
  }
};

// Bob stands before Alice in the list, yet the shared folder takes Alice's name, which shows that
// users are taken by id and not by position. His "/srv/common/" and her "/srv/common" count as one
// folder despite the slash, so they become a single share with both accounts.
TEST_F(ServiceTest, SharesAndTheirNames) {
  owner.users = {
      User(2, "tb", "bob", {{"private", "", "/srv/common/"}, {"music", "Music", "/srv/bob/music"}}),
      User(1, "ta", "alice",
           {{"private", "Alice", "/srv/common"},
            {"p1", "Photos", "/srv/a/1"},
            {"p2", "photos ", "/srv/a/2"},
            {"p3", "Photos:", "/srv/a/3"},
            {"share", "", "/srv/share"},
            {"blank", "", "/srv/a/My Old Files"},
            {"evil", "x]\n[global", "/srv/a/evil"},
            {"pct", "pct", "/srv/a/%U"}}),
      User(3, "tc", "c:d", {}),
  };
  // A root without a name or display name is named after its folder.
  owner.users[1].RootPaths.at("blank")->Name.clear();
  // The expected names show the order of choice: the display name, then the root's name, then the
  // last part of the path. "photos " and "Photos:" both reduce to the taken "photos" and so get _2
  // and _3, and in "x]\n[global" each of the three unsuitable characters becomes an underscore, so
  // no new section can start in the configuration.
  SambaService svc(owner, {});
  auto s = svc.GetSortShares();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->users, (std::vector<std::string>{"ualice", "ubob"})) << "a nickname with ':' gets no account";
  std::map<std::string, samba::SmbShare> by_name;
  // Two shares of the same name would collapse into one entry here; the size check further down
  // counts the original list and would still notice.
  for (const auto& sh : s->shares) by_name[sh.ShareName] = sh;
  struct Want {
    std::string name, path, valid, invalid;
  } wants[] = {
      {"alice", "/srv/common", "ualice ubob", ""},  // named by the first user met (id 1)
      {"photos", "/srv/a/1", "ualice", "ubob"},
      {"photos_2", "/srv/a/2", "ualice", "ubob"},
      {"photos_3", "/srv/a/3", "ualice", "ubob"},
      {"my_old_files", "/srv/a/My Old Files", "ualice", "ubob"},
      {"x___global", "/srv/a/evil", "ualice", "ubob"},
      {"music", "/srv/bob/music", "ubob", "ualice"},
      {"share", "/srv/share", "ualice ubob", ""},
  };
  for (const auto& w : wants) {
    // Must come before the lookup by operator[], which would otherwise insert an empty share for a
    // missing name.
    ASSERT_TRUE(by_name.contains(w.name)) << w.name;
    const auto& sh = by_name[w.name];
    EXPECT_EQ(sh.SharePath, w.path) << w.name;
    EXPECT_EQ(sh.ValidUsers, w.valid) << w.name;
    EXPECT_EQ(sh.Writers, w.valid) << w.name;
    EXPECT_EQ(sh.InvalidUsers, w.invalid) << w.name;
  }
  // Left out: the path with '%', and the default private folder of the user
  // without an account (an empty user list would let everyone in).
  EXPECT_EQ(s->shares.size(), std::size(wants));
  // The strict comparison checks the sort order by path and also that no path is shared twice.
  for (size_t i = 1; i < s->shares.size(); i++) EXPECT_LT(s->shares[i - 1].SharePath, s->shares[i].SharePath);
}

TEST(NormalShareName, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {{"  Photos  ", "photos"}, {"Photos::", "photos"}, {"A: ", "a"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(normalShareName(c.in), c.want) << c.in;
}

TEST_F(ServiceTest, RootsWithoutEntriesGetTheDefaults) {
  owner.users = {User(1, "ta", "alice", {})};
  auto d = DescribeDeviceRoots(owner.users, owner.resolver);
  ASSERT_EQ(d.UserRoots.size(), 1u);
  ASSERT_EQ(d.UserRoots[0].PrivateRoots.size(), 1u);
  EXPECT_EQ(d.UserRoots[0].PrivateRoots[0].Name, "private");
  // The default private folder carries the user's token, while the default share goes to ShareRoot
  // and is not repeated among the private roots.
  EXPECT_EQ(d.UserRoots[0].PrivateRoots[0].AbsPath, dir + "/default/private-ta");
  ASSERT_TRUE(d.ShareRoot);
  EXPECT_EQ(d.ShareRoot->AbsPath, dir + "/default/share");
  EXPECT_EQ(d.DefaultSharePath, dir + "/default/share");
}

// The cases share one service and depend on their order: "pw" in the third case becomes Alice's
// password, which is what makes "other" fail in the fifth.
TEST_F(ServiceTest, ChecksGoThroughTheManager) {
  FakeBinary();
  owner.users = {User(1, "ta", "alice", {{"private", "", dir + "/alice"}, {"share", "", dir + "/share"}})};
  SambaService svc(owner, {.port445 = 20045, .port139 = 20039});
  struct Case {
    std::string token, password, root, want;  // want: share name, status or error text
  } cases[] = {
      {"nobody", "pw", "share", "user not found"},
      {"ta", "", "share", "password should not be empty!"},
      {"ta", "pw", "share", "share"},  // the first check sets the password
      {"ta", "pw", "private", "private"},
      {"ta", "other", "private", "PasswordNotMatched"},
      {"ta", "pw", "music", "empty path"},
  };
  for (const auto& c : cases) {
    auto r = svc.CheckRootAndUser(c.token, c.password, "dev", c.root);
    // Reduces three outcomes to one text: an error first, then a check that ran but was refused,
    // and the share name only when neither applies.
    std::string got = !r ? r.error().Text() : !r->CheckStatus.empty() ? r->CheckStatus : r->ShareName;
    EXPECT_EQ(got, c.want) << c.token << " " << c.root;
    if (r && r->CheckStatus.empty()) {
      EXPECT_EQ(r->SmbPort445, 20045);
      EXPECT_EQ(r->SmbPort139, 20039);
    }
    // Checking for the absent file works only because this case comes first; the later ones have
    // the configuration written.
    if (c.token == "nobody") {
      EXPECT_FALSE(stdfs::exists(dir + "/.quillora_data/samba/conf/smb.conf"));
    }
  }
  std::string conf = Slurp(dir + "/.quillora_data/samba/conf/smb.conf");
  EXPECT_NE(conf.find("interfaces = 127.0.0.1 192.168.7.9\n"), std::string::npos);
  EXPECT_NE(conf.find("veto files = /Thumbs.db/.DS_Store/._.DS_Store/.apdisk/.quillora_data/.quillora_recycle\n"),
            std::string::npos);
  // The password setting: the same one again changes nothing, another one
  // needs the override.
  EXPECT_TRUE(svc.AddSambaUser("ta", "pw", false));
  EXPECT_FALSE(svc.AddSambaUser("ta", "new", false));
  EXPECT_TRUE(svc.AddSambaUser("ta", "new", true));
  EXPECT_FALSE(svc.AddSambaUser("nobody", "new", true));
  // Reaching a share name with "new" proves that the override really replaced the password and did
  // not merely report success.
  auto after = svc.CheckRootAndUser("ta", "new", "dev", "share");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->ShareName, "share");
}

TEST_F(ServiceTest, EachInstanceHasItsOwnConfigurationFolder) {
  SambaService client(owner, {.role = "client", .runtime_dir = dir + "/run"});
  SambaService storage(owner, {.role = "storage", .runtime_dir = dir + "/run"});
  SambaService plain(owner, {});
  EXPECT_EQ(client.GetSambaPaths().conf_file, dir + "/run/quillora-client/smb.conf");
  EXPECT_EQ(storage.GetSambaPaths().conf_file, dir + "/run/quillora-storage/smb.conf");
  EXPECT_EQ(plain.GetSambaPaths().conf_file, dir + "/.quillora_data/samba/conf/smb.conf");
  struct stat st{};
  // Nothing in the test creates this folder, so its mode is the one the service chose: access for
  // the owner alone.
  ASSERT_EQ(stat((dir + "/.quillora_data/samba").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(plain.GetSambaPaths().bin_dir, dir + "/.quillora_data/samba/bin");
  EXPECT_TRUE(plain.NeedInstall());
}

TEST_F(ServiceTest, ReloadBeforeAnyConfigurationInstallsOnceAfterTheDelay) {
  FakeBinary();
  base::ManualClock clock;
  // The clock is declared before the service so that it is destroyed after it, as the service
  // keeps a pointer to it.
  SambaService svc(owner, {.clock = &clock});
  for (int i = 0; i < 3; i++) EXPECT_TRUE(svc.ReloadIfNeed());
  // Time may move only once the delay is running; 299 seconds and then 1 more add up to the
  // default install_delay of 300.
  clock.WaitForTimers(1);
  const std::string cache = dir + "/.quillora_data/samba/conf/cache";
  clock.Advance(std::chrono::seconds(299));
  EXPECT_FALSE(stdfs::exists(cache));
  clock.Advance(std::chrono::seconds(1));
  // The installation runs on another thread in real time, so the test polls for up to 600 times 50
  // ms, which is 30 seconds.
  for (int i = 0; i < 600 && !stdfs::exists(cache); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(stdfs::exists(cache)) << "the delayed installation check ran";
  EXPECT_FALSE(stdfs::exists(dir + "/up")) << "no server is started before a configuration exists";
  EXPECT_TRUE(svc.Close());
  EXPECT_TRUE(svc.Close());
}

// Writes two lower-case digits per byte, the high half first, so the byte 0xa5 becomes "a5".
std::string Sha256Hex(const std::string& data) {
  unsigned char d[32];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; i++) out += {kHex[d[i] >> 4], kHex[d[i] & 15]};
  return out;
}

TEST_F(ServiceTest, Download) {
  const std::string arch = utils::kSambaArch;
  const std::string package = "PK fake package bytes";
  std::string upper = Sha256Hex(package);
  // The cast keeps the argument of toupper in the range it is defined for, whatever the sign of
  // char.
  for (char& c : upper) c = char(std::toupper(uint8_t(c)));
  struct Case {
    std::string name;
    int desc_status, zip_status;
    std::string hash;
    size_t limit;
    std::string want;  // version or error part
  } cases[] = {
      {"good, digest in upper case", 200, 200, upper, 1 << 20, "1.0.7"},
      {"wrong digest", 200, 200, Sha256Hex("other"), 1 << 20, "hash not matched"},
      {"package missing", 200, 404, upper, 1 << 20, "status 404"},
      {"descriptor missing", 404, 200, upper, 1 << 20, "status 404"},
      {"too large", 200, 200, upper, 4, "larger than"},
  };
  for (const auto& c : cases) {
    // A new stub per case, declared before the service so that it is still there when the service
    // is destroyed. The descriptor names version and digest by architecture, and the package is 21
    // bytes long, well over the limit of 4 in the last case.
    tests::httpstub::Server srv([&](const tests::httpstub::Request& r) {
      if (r.target.ends_with("/version.json")) {
        return tests::httpstub::Reply{c.desc_status, {},
                                      "{\"ver_" + arch + "\":\"1.0.7\",\"hash_" + arch + "\":\"" + c.hash + "\"}"};
      }
      if (r.target.ends_with("/" + arch + ".zip")) return tests::httpstub::Reply{c.zip_status, {}, package};
      return tests::httpstub::Reply{404, {}, ""};
    });
    SambaService svc(owner, {.download_base = srv.URL() + "/binary/Quillora/AutoUpgrade/sarquell",
                             .package_limit = c.limit});
    const std::string cache = dir + "/dl";
    auto v = svc.Download(base::Background(), cache);
    const std::string file = cache + "/" + arch + ".zip";
    if (c.want == "1.0.7") {
      ASSERT_TRUE(v) << c.name << ": " << v.error().Text();
      EXPECT_EQ(*v, "1.0.7");
      EXPECT_EQ(Slurp(file), package);
      struct stat st{};
      ASSERT_EQ(stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      ASSERT_FALSE(v) << c.name;
      EXPECT_NE(v.error().Text().find(c.want), std::string::npos) << c.name << ": " << v.error().Text();
      // A refused package must not stay behind, even when it arrived whole and only its digest was
      // wrong.
      EXPECT_FALSE(stdfs::exists(file)) << c.name;
    }
    // Without this the file left by the first, successful case would break the absence check of
    // the next one.
    stdfs::remove_all(cache);
  }
}

}  // namespace
}  // namespace quillora::app

namespace quillora::app {
namespace {

TEST(SambaDownloadBaseSetting, Table) {
  const std::string path = kSambaDownloadPath;
  struct Case {
    std::string setting, want;
  } cases[] = {
      {"", kSambaDownloadBase},
      {"https://mirror.example", "https://mirror.example" + path},
      {"https://mirror.example:8443/quillora/", "https://mirror.example:8443/quillora" + path},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080" + path},
      {"http://localhost:8080/", "http://localhost:8080" + path},
      {"http://[::1]:8080", "http://[::1]:8080" + path},
      // Plain HTTP beyond this computer, other schemes and broken texts.
      {"http://mirror.example", kSambaDownloadBase},
      {"http://127.0.0.1@mirror.example", kSambaDownloadBase},
      {"http://127.0.0.1.mirror.example", kSambaDownloadBase},
      {"ftp://127.0.0.1", kSambaDownloadBase},
      {"file:///srv/packages", kSambaDownloadBase},
      {"mirror.example", kSambaDownloadBase},
      {"https://mirror.example/a b", kSambaDownloadBase},
      {"https://mirror.example/\nx", kSambaDownloadBase},
  };
  for (const auto& c : cases) EXPECT_EQ(SambaDownloadBaseSetting(c.setting), c.want) << c.setting;
}

// A setting counts as a whole or not at all: "20445" alone does not replace just the first port.
// Equal ports, blanks, a third number and values outside 1 to 65535, such as 0 and 70000, all lead
// back to the role's own pair.
TEST(SmbPortsSetting, Table) {
  struct Case {
    std::string role, setting;
    std::pair<int, int> want;
  } cases[] = {
      {"storage", "", {kSmbPort445, kSmbPort139}},
      {"client", "", {kClientSmbPort445, kClientSmbPort139}},
      {"client", "20445,20139", {20445, 20139}},
      {"storage", "20445,20139", {20445, 20139}},
      {"client", "20445", {kClientSmbPort445, kClientSmbPort139}},
      {"client", "20445,", {kClientSmbPort445, kClientSmbPort139}},
      {"client", "0,20139", {kClientSmbPort445, kClientSmbPort139}},
      {"client", "70000,20139", {kClientSmbPort445, kClientSmbPort139}},
      {"client", "20445,20445", {kClientSmbPort445, kClientSmbPort139}},
      {"client", " 20445,20139", {kClientSmbPort445, kClientSmbPort139}},
      {"client", "20445,20139,1", {kClientSmbPort445, kClientSmbPort139}},
  };
  for (const auto& c : cases) EXPECT_EQ(SmbPortsSetting(c.role, c.setting), c.want) << c.role << " " << c.setting;
  // The defaults of the two instances never meet.
  EXPECT_NE(kSmbPort445, kClientSmbPort445);
  EXPECT_NE(kSmbPort139, kClientSmbPort139);
}

}  // namespace
}  // namespace quillora::app
