/*
 * Checks the setup of an engine instance on real directories and files rather than mocks. Most
 * tests build a throwaway directory tree with its options, run the setup code on it, then read
 * back both the configuration in force and what is left on disk. Configuration changes are applied
 * in order in the background, so a test has to wait for them to settle before reading. Restart
 * cases destroy the first instance before touching its files, then set up again on the same tree.
 */
#include "zidov/setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/db/backend/backend.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/svcutil/svcutil.h"
#include "talvorine/lib/talvorine/utils.h"
#include "zidov/manager.h"
#include "zidov/settings.h"

namespace quillora::zidov {
namespace {

namespace fsys = std::filesystem;
namespace config = talvorine::config;
namespace locations = talvorine::locations;
using namespace std::chrono_literals;

// Reads in binary mode so that comparisons are byte for byte. A file that cannot be opened gives
// the same empty string as an empty file.
std::string Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives only the permission bits, without the file type. A path that cannot be examined gives 0,
// which differs from the modes expected below.
uint32_t Mode(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Directory iteration has no defined order, so the names are sorted; this lets two listings be
// compared directly to show that nothing was added, removed or renamed. A directory that cannot be
// read gives an empty list instead of throwing.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool AnyStartsWith(const std::vector<std::string>& names, const std::string& prefix) {
  for (const auto& n : names) {
    if (n.starts_with(prefix)) return true;
  }
  return false;
}

// Makes a recognisable ID without a certificate; different bytes give different IDs.
DeviceID SameByteID(uint8_t b) {
  std::array<uint8_t, DeviceID::kLen> raw{};
  raw.fill(b);
  return DeviceID(raw);
}

// An instance's folders below a temporary root.
struct Dirs {
  std::string root;
  locations::LocationDirs locs;
  RuntimeOptions ro;
  // Only the root is created here; the configuration directory does not exist yet, and the first
  // test relies on that to make it with a mode of its own.
  explicit Dirs(bool backup = false) {
    std::string t = (fsys::temp_directory_path() / "zidov-setup-XXXXXX").string();
    // mkdtemp replaces the X characters inside t itself and returns a pointer into it, so t must
    // be writable and the result is copied into root while t still exists.
    root = ::mkdtemp(t.data());
    ro.DataDir = root + "/data";
    ro.WanAddr = backup ? "quil2://share.DEV.1" : "quil2://share.DEV.0";
    ro.IsBackup = backup;
    // The main instance gets both flags and the backup neither, so a backup refuses a newer file.
    ro.AllowNewerConfig = ro.NoDefaultFolder = !backup;
    auto [l, err] = locations::CreateLocations(root + "/home", root + "/conf", ro.DataDir);
    locs = *l;
  }
  ~Dirs() {
    // The error code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fsys::remove_all(root, ec);
  }
  std::string Conf() const { return root + "/conf"; }
  std::string ConfigFile() const { return locs.Get(locations::ConfigFile); }
};

// The background context never ends, so the early services run until the returned ZIdov is
// destroyed, which joins them. Setting up twice on the same Dirs acts as a restart.
base::Result<ZIdov> SetUpInstance(Dirs& d) {
  return NewZIdov(base::Background(), d.ro, talvorine::events::NewLogger(), d.locs);
}

// Waits for the configuration's change to be in force: a second change is
// applied after the first.
config::Configuration Settled(config::Wrapper& w) {
  auto done = w.Modify([](config::Configuration&) {});
  if (done) (*done)->Wait();
  return w.RawCopy();
}

TEST(Setup, FirstStartMakesTheFilesAndForcesTheHostsSettings) {
  Dirs d;
  // Made with 0755 beforehand, so that finding 0700 later proves the mode of an existing directory
  // is corrected, not merely chosen at creation.
  ASSERT_EQ(::mkdir(d.Conf().c_str(), 0755), 0);
  auto z = SetUpInstance(d);
  ASSERT_TRUE(z.has_value()) << z.error().Text();
  EXPECT_EQ(Mode(d.Conf()), 0700u) << "the configuration folder is made owner-only";
  EXPECT_EQ(z->id, talvorine::app::CertificateID(*z->cert));
  EXPECT_TRUE(fsys::exists(d.locs.Get(locations::CertFile)));
  EXPECT_EQ(Mode(d.ConfigFile()), 0600u);
  auto c = Settled(*z->cfg);
  EXPECT_TRUE(c.Folders.empty()) << "the main instance starts without a folder";
  EXPECT_EQ(std::vector<std::string>(c.Options.RawListenAddresses.begin(), c.Options.RawListenAddresses.end()),
            std::vector<std::string>{"quil2://share.DEV.0"});
  EXPECT_EQ(c.GUI.RawAddress, "share.DEV.0:65431");
}

TEST(Setup, ForcedSettingsPauseEverythingAndAddTheBackupsOwnDeviceOnce) {
  Dirs d(true);
  auto z = SetUpInstance(d);
  ASSERT_TRUE(z.has_value()) << z.error().Text();
  // The wrapper keeps its own device in every configuration; the backup's
  // entry is added for an ID the configuration lacks.
  const DeviceID own = SameByteID(5);
  // Setup has already forced the settings once, so they are all turned the wrong way here;
  // otherwise the checks below could pass on values left from the first run.
  auto w = z->cfg->Modify([](config::Configuration& c) {
    c.Folders.clear();
    c.Options.LocalAnnEnabled = c.Options.RelaysEnabled = c.Options.NATEnabled = true;
    c.Options.CREnabled = c.Options.StartBrowser = true;
    c.Options.URURL = c.Options.CRURL = c.Options.ReleasesURL = "https://x.invalid/";
    c.Options.RawListenAddresses = {"tcp://0.0.0.0:22000", "default"};
    c.GUI.InsecureAdminAccess = c.GUI.InsecureSkipHostCheck = c.GUI.Debugging = true;
    for (uint8_t b : {7, 8, 9}) {
      config::DeviceConfiguration dev;
      dev.DeviceID = SameByteID(b);
      c.Devices.push_back(dev);
    }
    for (const char* f : {"a", "b"}) {
      auto folder = c.Defaults.Folder.Copy();
      folder.ID = f;
      folder.Path = "/tmp/zidov-never-" + std::string(f);
      c.Folders.push_back(folder);
    }
    // Runs after the new devices are added, so the wrapper's own device and the three others all
    // start unpaused.
    for (auto& dev : c.Devices) dev.Paused = false;
  });
  ASSERT_TRUE(w.has_value());
  (*w)->Wait();
  ::setenv("TVGUIADDRESS", "127.0.0.1:8384", 1);
  // TVGUIADDRESS is set for this call alone and cleared before the result is asserted, since a
  // failed assertion returns early and would leave it set for later tests.
  auto st = setupConfig(d.ro, *z->cfg, own);
  ::unsetenv("TVGUIADDRESS");
  ASSERT_TRUE(st.has_value());
  // Repeating the call shows that the backup's device is looked up before it is added: there must
  // still be one entry for it, not two.
  ASSERT_TRUE(setupConfig(d.ro, *z->cfg, own).has_value()) << "a second start";
  auto c = Settled(*z->cfg);
  EXPECT_FALSE(c.Options.LocalAnnEnabled || c.Options.RelaysEnabled || c.Options.NATEnabled || c.Options.CREnabled ||
               c.Options.StartBrowser);
  EXPECT_TRUE(c.Options.GlobalAnnEnabled) << "global discovery stays, against the one server";
  EXPECT_EQ(std::vector<std::string>(c.Options.RawGlobalAnnServers.begin(), c.Options.RawGlobalAnnServers.end()),
            std::vector<std::string>{GetSettings().announce_server});
  // The joined string is empty only if all three URLs are.
  EXPECT_EQ(c.Options.URURL + c.Options.CRURL + c.Options.ReleasesURL, "");
  EXPECT_EQ(std::vector<std::string>(c.Options.RawListenAddresses.begin(), c.Options.RawListenAddresses.end()),
            std::vector<std::string>{"quil2://share.DEV.1"});
  EXPECT_EQ(c.GUI.RawAddress, "share.DEV.1:65431");
  EXPECT_FALSE(c.GUI.InsecureAdminAccess || c.GUI.InsecureSkipHostCheck || c.GUI.Debugging);
  EXPECT_EQ(c.GUI.APIKey.size(), 32u);
  int ownEntries = 0;
  for (const auto& dev : c.Devices) {
    EXPECT_TRUE(dev.Paused) << dev.DeviceID.String();
    if (dev.DeviceID == own) {
      ownEntries++;
      EXPECT_EQ(dev.Name, "LocalBackup");
    }
  }
  EXPECT_EQ(ownEntries, 1);
  EXPECT_EQ(c.Devices.size(), 5u);  // its own, three others, LocalBackup
  ASSERT_EQ(c.Folders.size(), 2u);
  for (const auto& f : c.Folders) EXPECT_TRUE(f.Paused) << f.ID;
}

// A file that reads but does not load is set aside with the data it
// described, and the instance starts afresh under the same identity.
TEST(Setup, ATruncatedConfigurationIsSetAsideWithItsData) {
  // One file has no bytes at all, the other breaks off inside a tag; both can be read but not
  // parsed.
  for (const std::string& bad : {std::string(), std::string("<configuration version=\"35\"><fold")}) {
    SCOPED_TRACE(bad.empty() ? "empty" : "truncated");
    Dirs d;
    DeviceID first;
    {
      // The inner scope ends the first instance and joins its services before its file is
      // overwritten, so only the ID outlives it.
      auto z = SetUpInstance(d);
      ASSERT_TRUE(z.has_value()) << z.error().Text();
      first = z->id;
    }
    std::ofstream(d.ConfigFile(), std::ios::trunc) << bad;
    fsys::create_directories(d.ro.DataDir);
    // The marker shows where the old data went: it must turn up in the renamed directory and be
    // gone from the original path.
    std::ofstream(d.ro.DataDir + "/marker") << "data";
    auto z = SetUpInstance(d);
    ASSERT_TRUE(z.has_value()) << z.error().Text();
    // The ID is the digest of the certificate, so an equal ID means that the certificate was kept
    // while the configuration and data were replaced.
    EXPECT_EQ(z->id, first);
    auto conf = Names(d.Conf());
    ASSERT_TRUE(AnyStartsWith(conf, "config.xml.broken-")) << ::testing::PrintToString(conf);
    for (const auto& n : conf) {
      // The rest of the name is the time of the renaming, so only the prefix can be matched.
      if (n.starts_with("config.xml.broken-")) {
        EXPECT_EQ(Slurp(d.Conf() + "/" + n), bad);
      }
    }
    EXPECT_NE(Slurp(d.ConfigFile()).find("<configuration"), std::string::npos) << "a fresh configuration";
    auto top = Names(d.root);
    std::string aside;
    for (const auto& n : top) {
      if (n.starts_with("data.broken-")) aside = n;
    }
    ASSERT_FALSE(aside.empty()) << ::testing::PrintToString(top);
    EXPECT_EQ(Slurp(d.root + "/" + aside + "/marker"), "data");
    EXPECT_FALSE(fsys::exists(d.ro.DataDir + "/marker"));
  }
}

// Failures other than what the file holds change nothing on disk; the next
// start tries again.
TEST(Setup, OtherReadFailuresTouchNothing) {
  {
    SCOPED_TRACE("a folder named config.xml");
    Dirs d;
    ASSERT_TRUE(SetUpInstance(d).has_value());
    // The file has to go first, because a directory cannot be created over it.
    fsys::remove(d.ConfigFile());
    fsys::create_directories(d.ConfigFile());
    fsys::create_directories(d.ro.DataDir);
    std::ofstream(d.ro.DataDir + "/marker") << "data";
    auto before = Names(d.Conf());
    EXPECT_FALSE(SetUpInstance(d).has_value());
    EXPECT_EQ(Names(d.Conf()), before);
    EXPECT_TRUE(fsys::is_directory(d.ConfigFile()));
    EXPECT_EQ(Slurp(d.ro.DataDir + "/marker"), "data");
    EXPECT_FALSE(AnyStartsWith(Names(d.root), "data.broken-"));
  }
  {
    SCOPED_TRACE("a newer file for the backup");
    Dirs d(true);
    {
      auto z = SetUpInstance(d);
      ASSERT_TRUE(z.has_value()) << z.error().Text();
    }
    std::string text = Slurp(d.ConfigFile());
    auto at = text.find("version=\"35\"");
    ASSERT_NE(at, std::string::npos);
    // Both strings are 12 characters long, so only the version number changes and the file stays
    // well-formed. The failure therefore comes from the version, 36 against a supported 35, and
    // not from damaged content.
    text.replace(at, 12, "version=\"36\"");
    std::ofstream(d.ConfigFile(), std::ios::trunc) << text;
    auto before = Names(d.Conf());
    auto z = SetUpInstance(d);
    ASSERT_FALSE(z.has_value());
    EXPECT_NE(z.error().Text().find("newer than supported"), std::string::npos) << z.error().Text();
    EXPECT_EQ(Names(d.Conf()), before);
    EXPECT_EQ(Slurp(d.ConfigFile()), text);
  }
}

TEST(Setup, EngineOptionsFromTheEnvironment) {
  // An unset variable and one that does not parse both leave zero. "1h30m" gives 90 minutes, while
  // "12" has no unit and so is not accepted as a duration.
  struct Case {
    std::map<std::string, std::string> env;
    int deadlock;
    base::Duration recheck, gc;
  } cases[] = {
      {{}, 0, {}, {}},
      {{{"TVDEADLOCKTIMEOUT", "30"}}, 30, {}, {}},
      {{{"TVDEADLOCKTIMEOUT", "abc"}}, 0, {}, {}},
      {{{"TVRECHECKDBEVERY", "1h30m"}, {"TVGCINDIRECTEVERY", "30m"}}, 0, 90min, 30min},
      {{{"TVRECHECKDBEVERY", "soon"}, {"TVGCINDIRECTEVERY", "12"}}, 0, {}, {}},
  };
  for (const auto& c : cases) {
    RuntimeOptions ro;
    ro.Verbose = true;
    // Stands in for getenv, with a null pointer for an unset name, so the process environment is
    // left alone. The returned pointer belongs to the case's map, which outlives the call.
    auto o = engineOptions(ro, [&c](const char* n) -> const char* {
      auto it = c.env.find(n);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(o.DeadlockTimeoutS, c.deadlock);
    EXPECT_EQ(o.DBRecheckInterval, c.recheck);
    EXPECT_EQ(o.DBIndirectGCInterval, c.gc);
    EXPECT_TRUE(o.NoUpgrade);
    EXPECT_TRUE(o.Verbose);
    EXPECT_EQ(o.ProfilerAddr, "");
  }
}

TEST(Setup, CleaningTheConfigurationFolderByAge) {
  Dirs d;
  fsys::create_directories(d.Conf());
  const auto now = std::chrono::system_clock::now();
  // Ages lie on both sides of a pattern's limit: a panic log goes at 8 days but stays at 6, an
  // archived configuration goes at 31 but stays at 29. A name matching no pattern stays even at
  // 400 days.
  struct File {
    std::string name;
    base::Duration age;
    bool dir, stays;
  } files[] = {
      {"panic-x.log", 8 * 24h, false, false},     {"panic-y.log", 6 * 24h, false, true},
      {"tmp-index-sorter.1", 2min, false, false}, {"config.xml.v0", 31 * 24h, false, false},
      {"config.xml.v1", 29 * 24h, false, true},   {"support-bundle-1", 31 * 24h, true, false},
      {"keep-me.log", 400 * 24h, false, true},    {"index", 15 * 24h, true, false},
  };
  for (const auto& f : files) {
    std::string p = d.Conf() + "/" + f.name;
    if (f.dir) {
      // The inner directory makes it non-empty, so removing it has to be recursive.
      fsys::create_directories(p + "/inner");
    } else {
      std::ofstream(p) << "x";
    }
    auto t = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(now - f.age));
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    // Set last, because writing the file or creating the inner directory would bring the
    // modification time back to the present.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
  }
  cleanConfigDirectory(d.locs);
  for (const auto& f : files) EXPECT_EQ(fsys::exists(d.Conf() + "/" + f.name), f.stays) << f.name;
}

// The database is given back when the engine cannot start, so a later
// attempt opens it.
TEST(Setup, AFailedStartClosesTheDatabase) {
  (void)Mgr();
  Dirs d;
  auto ev = talvorine::events::NewLogger();
  auto z = NewZIdov(base::Background(), d.ro, ev, d.locs);
  ASSERT_TRUE(z.has_value()) << z.error().Text();
  std::array<uint8_t, DeviceID::kLen> x{}, y{};
  x.fill(1);
  y.fill(1);
  // The IDs differ only in their last byte, so they are two distinct devices that clash only in
  // the short form.
  y[31] = 2;  // the same short ID: the start fails
  auto w = z->cfg->Modify([&](config::Configuration& c) {
    for (const auto& raw : {x, y}) {
      config::DeviceConfiguration dev;
      dev.DeviceID = DeviceID(raw);
      c.Devices.push_back(dev);
    }
  });
  ASSERT_TRUE(w.has_value());
  (*w)->Wait();
  auto a = NewTalvorineMain(base::Background(), d.ro, ev, z->cfg, z->cert, d.locs);
  ASSERT_FALSE(a.has_value());
  // The text ties the failure to the ID clash; a start that failed before opening the database
  // would make the reopening below prove nothing.
  EXPECT_NE(a.error().Text().find("in conflict with"), std::string::npos) << a.error().Text();
  auto be = talvorine::app::OpenDBBackend(d.locs.Get(locations::Database), config::TuningAuto);
  ASSERT_TRUE(be.has_value()) << be.error().Text();
  // Closed again before the path is removed and replaced by a plain file.
  EXPECT_TRUE((*be)->Close().has_value());
  // A database that cannot be opened is reported.
  fsys::remove_all(d.locs.Get(locations::Database));
  std::ofstream(d.locs.Get(locations::Database)) << "not a database";
  EXPECT_FALSE(NewTalvorineMain(base::Background(), d.ro, ev, z->cfg, z->cert, d.locs).has_value());
}

}  // namespace
}  // namespace quillora::zidov
