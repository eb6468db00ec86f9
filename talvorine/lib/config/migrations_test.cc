// Migrations: files of versions 10, 20 and 30 against the files they
// become, the cases of single steps (on records one version below the
// step), the two steps that change folders on disk, the warning for very
// old versions, and versions that are left alone.
#include "talvorine/lib/config/migrations.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "talvorine/lib/config/config.h"
#include "talvorine/lib/config/testutil_test.h"

namespace talvorine::config {
namespace {

using Strings = std::vector<std::string>;
namespace stdfs = std::filesystem;

using testing::Id;
using testing::ReadFile;

// A fixed local device ID, so that the written XML does not vary between runs.
const DeviceID kMe = Id(0x11);

// Pins two inputs that come from the surroundings, the host name and TVNOUPGRADE, and resets them
// afterwards, so results depend neither on the machine nor on the order of the tests. It also owns
// the temporary directory, which exists only for tests that ask for it.
class Migrations : public ::testing::Test {
 protected:
  void SetUp() override {
    SetHostnameFunc([]() -> std::string { return "testhost"; });
    // Copied into a string before unsetenv, because the pointer from getenv need not stay valid
    // once the environment changes.
    if (const char* v = std::getenv("TVNOUPGRADE")) saved_noupgrade_ = v;
    ::unsetenv("TVNOUPGRADE");
  }
  void TearDown() override {
    SetHostnameFunc(nullptr);
    // The optional keeps a variable that was set but empty apart from one that was unset, and each
    // comes back as it was.
    if (saved_noupgrade_) ::setenv("TVNOUPGRADE", saved_noupgrade_->c_str(), 1);
    else ::unsetenv("TVNOUPGRADE");
    // An empty path means TempDir was not called and there is nothing to delete.
    if (!dir_.empty()) stdfs::remove_all(dir_);
  }

  // A fresh temporary folder for the steps that work on disk.
  stdfs::path TempDir() {
    // Later calls in the same test return the same directory, so paths built from separate calls
    // share one parent.
    if (dir_.empty()) {
      dir_ = stdfs::temp_directory_path() / ("tvconfig_migrations_" + std::to_string(::getpid()));
      // Process numbers are reused, so a directory left by an earlier run may still be there.
      stdfs::remove_all(dir_);
      stdfs::create_directories(dir_);
    }
    return dir_;
  }

  // A record of version `v` whose steps above v will run.
  static Configuration At(int64_t v) {
    // Other fields keep their C++ initial values. The record goes straight to applyMigrations and
    // not through ReadXML, so the checks see what the steps themselves produce.
    Configuration c;
    c.Version = v;
    return c;
  }

  // No value here means the variable was not set before the test.
  std::optional<std::string> saved_noupgrade_;
  stdfs::path dir_;
};

TEST_F(Migrations, OldFilesBecomeTheirExpectedFiles) {
  // Version 10 runs steps 11 to 35, version 20 begins at step 21 and version 30 at step 31.
  for (int v : {10, 20, 30}) {
    const std::string base = std::string(TVCONFIG_TESTDATA) + "/v" + std::to_string(v);
    const std::string want = ReadFile(base + ".migrated.xml");
    // Stops at an expected file without content, before a comparison against nothing could
    // mislead.
    ASSERT_FALSE(want.empty()) << base;
    int64_t version = -1;
    auto c = ReadXML(ReadFile(base + ".xml"), kMe, &version);
    ASSERT_TRUE(c.has_value()) << base << ": " << c.error().Text();
    // The out parameter reports the version written in the file, while the record returned has
    // already been migrated.
    EXPECT_EQ(version, v);
    EXPECT_EQ(c->Version, CurrentVersion);
    EXPECT_EQ(MarshalXML(*c), want) << base;
    // The migrated file reads back as it is: no step runs again. Only the
    // login notice that step 31 added goes when the GUI has a user and a
    // password (the version 20 file), as the next preparation drops it.
    std::string stays = want;
    if (v == 20) {
      const std::string notice = "        <unackedNotificationID>authenticationUserAndPassword</unackedNotificationID>\n";
      // Guards the next line: erase throws std::out_of_range when find gives npos.
      ASSERT_NE(stays.find(notice), std::string::npos);
      stays.erase(stays.find(notice), notice.size());
    }
    auto again = ReadXML(want, kMe, &version);
    ASSERT_TRUE(again.has_value());
    // The second read starts from migrated text, so the version found in the file is now the
    // current one.
    EXPECT_EQ(version, CurrentVersion);
    EXPECT_EQ(MarshalXML(*again), stays) << base;
  }
}

// Starting at 11 runs step 12 and the later ones too, so the expected values include what those do
// to the same fields.
TEST_F(Migrations, Step12Addresses) {
  Configuration c = At(11);
  // One address without a scheme, one that has it and an empty one, which must not gain a scheme.
  c.Options.RawListenAddresses = {"0.0.0.0:22000", "tcp://[::]:22001", ""};
  c.Devices = {{.DeviceID = Id(1), .Addresses = {"dynamic", "192.0.2.1:22000", "tcp://192.0.2.2:22000", ""}}};
  // Both former servers are present and must yield a single "default"; the last entry only begins
  // like a former server and has to stay.
  c.Options.RawGlobalAnnServers = {"udp4://other.example:22026", std::string(kFormerAnnounceServerV6),
                                   std::string(kFormerAnnounceServerV4), std::string(kFormerAnnounceServerV4) + "/x"};
  c.Options.LocalAnnMCAddr = "[ff32::5222]:21026";
  c.Options.LocalAnnPort = 21025;
  c.Folders = {{.ID = "f", .MaxConflicts = 10}};
  applyMigrations(c);
  EXPECT_EQ(c.Options.RawListenAddresses, (Strings{"", "tcp://0.0.0.0:22000", "tcp://[::]:22001"}));  // sorted by step 14
  EXPECT_EQ(c.Devices[0].Addresses, (Strings{"dynamic", "tcp://192.0.2.1:22000", "tcp://tcp://192.0.2.2:22000", ""}));
  // Only whole texts match; "default" once at the end.
  EXPECT_EQ(c.Options.RawGlobalAnnServers,
            (Strings{"udp4://other.example:22026", std::string(kFormerAnnounceServerV4) + "/x", "default"}));
  EXPECT_EQ(c.Options.LocalAnnMCAddr, "[ff12::8384]:21027");
  EXPECT_EQ(c.Options.LocalAnnPort, 21027);
  EXPECT_EQ(c.Folders[0].MaxConflicts, -1);

  // The counter-case: no value here equals a former default, so step 12 has nothing to replace in
  // these fields.
  Configuration other = At(11);
  other.Options.RawGlobalAnnServers = {"udp4://other.example:22026"};
  // One above the former port 21025, to show that the match is exact.
  other.Options.LocalAnnPort = 21026;
  applyMigrations(other);
  EXPECT_EQ(other.Options.RawGlobalAnnServers, Strings{"udp4://other.example:22026"});  // nothing removed, no "default"
  EXPECT_EQ(other.Options.LocalAnnPort, 21026);
}

TEST_F(Migrations, Step14RelaysAnnounceServersAndFolderTypes) {
  struct Case {
    // The starting listen addresses, the old relay servers and the sorted listen list expected
    // from the two.
    Strings listen, relays, want;
  };
  const std::string pool(kRelayPoolAddress);
  // In the first row the pool and the former listener merge into "default". In the second that
  // listener is absent, so the pool address stays spelled out. In the third the empty relay and
  // the pool vanish, and sorting puts "default" before "relay:" and "tcp:". In the fourth there is
  // no pool, so the listener keeps its own text.
  const Case cases[] = {
      {{"tcp://0.0.0.0:22000"}, {pool}, {"default"}},
      {{"tcp://192.0.2.1:22000"}, {pool}, {pool, "tcp://192.0.2.1:22000"}},
      {{"tcp://[::]:22000", "tcp://0.0.0.0:22000"}, {"", "relay://192.0.2.5:22067", pool}, {"default", "relay://192.0.2.5:22067", "tcp://[::]:22000"}},
      {{"tcp://0.0.0.0:22000"}, {"relay://192.0.2.5:22067"}, {"relay://192.0.2.5:22067", "tcp://0.0.0.0:22000"}},
  };
  for (const Case& k : cases) {
    Configuration c = At(13);
    c.Options.RawListenAddresses.assign(k.listen.begin(), k.listen.end());
    c.Options.DeprecatedRelayServers.assign(k.relays.begin(), k.relays.end());
    applyMigrations(c);
    EXPECT_EQ(c.Options.RawListenAddresses, k.want) << k.listen[0];
    // The old list has to end empty in each row, including those where no merge took place.
    EXPECT_TRUE(c.Options.DeprecatedRelayServers.empty());
  }

  Configuration c = At(13);
  // An https URL without a path, one whose path ends in a slash, a text that does not parse, a
  // plain name and another scheme, so each branch of the server loop is taken.
  c.Options.RawGlobalAnnServers = {"https://disco.example.org:8443", "https://disco.example.org/a/", "%zz",
                                   "default", "udp4://192.0.2.1:22026"};
  c.Options.CacheIgnoredFiles = true;
  c.Options.DeprecatedUPnPEnabled = true;
  // Three different numbers, so that a mix-up between lease, renewal and timeout would show.
  c.Options.DeprecatedUPnPLeaseM = 7;
  c.Options.DeprecatedUPnPRenewalM = 8;
  c.Options.DeprecatedUPnPTimeoutS = 9;
  c.Options.ReleasesURL = std::string(kFormerReleasesURL);
  // Both folders start as receive-only, a type step 14 does not assign, which shows that Type is
  // set from DeprecatedReadOnly alone.
  c.Folders = {{.ID = "ro", .Type = FolderTypeReceiveOnly, .DeprecatedReadOnly = true}, {.ID = "rw", .Type = FolderTypeReceiveOnly}};
  applyMigrations(c);
  // The unparsable "%zz" is gone, and the two https servers end in exactly one "/v2/".
  EXPECT_EQ(c.Options.RawGlobalAnnServers, (Strings{"https://disco.example.org:8443/v2/", "https://disco.example.org/a/v2/",
                                                    "default", "udp4://192.0.2.1:22026"}));
  EXPECT_FALSE(c.Options.CacheIgnoredFiles);
  EXPECT_TRUE(c.Options.NATEnabled);
  EXPECT_EQ(c.Options.NATLeaseM, 7);
  EXPECT_EQ(c.Options.NATRenewalM, 8);
  EXPECT_EQ(c.Options.NATTimeoutS, 9);
  EXPECT_FALSE(c.Options.DeprecatedUPnPEnabled);
  EXPECT_EQ(c.Options.DeprecatedUPnPLeaseM + c.Options.DeprecatedUPnPRenewalM + c.Options.DeprecatedUPnPTimeoutS, 0);
  EXPECT_EQ(c.Options.ReleasesURL, kReleasesURL);
  EXPECT_EQ(c.Folders[0].Type, FolderTypeSendOnly);
  EXPECT_EQ(c.Folders[1].Type, FolderTypeSendReceive);
  EXPECT_FALSE(c.Folders[0].DeprecatedReadOnly);

  // Any other feed stays, also one that only begins like the former one.
  Configuration feed = At(12);
  // The record starts at 12, so the replacement is tried by step 13 and again by step 14.
  feed.Options.ReleasesURL = std::string(kFormerReleasesURL) + "&x";
  applyMigrations(feed);
  EXPECT_EQ(feed.Options.ReleasesURL, std::string(kFormerReleasesURL) + "&x");
}

TEST_F(Migrations, Step18AndTVNOUPGRADE) {
  struct Case {
    const char* noupgrade;  // nullptr: unset
    int64_t accepted, interval;
    bool prereleases, notified;
  };
  // The switch to pre-releases needs both numbers above zero: the third row fails on accepted 0,
  // the fourth on interval 0. The notice depends on the environment variable alone, so it appears
  // in both of those rows.
  const Case cases[] = {
      {nullptr, 1, 12, true, true},
      {"1", 1, 12, true, false},   // still switches, but no notice
      {"", 0, 12, false, true},    // empty counts as unset
      {nullptr, 1, 0, false, true},
  };
  for (const Case& k : cases) {
    // Each row sets or clears the variable itself, since the previous row may have left a value
    // behind.
    if (k.noupgrade) ::setenv("TVNOUPGRADE", k.noupgrade, 1);
    else ::unsetenv("TVNOUPGRADE");
    Configuration c = At(17);
    c.Options.URAccepted = k.accepted;
    c.Options.AutoUpgradeIntervalH = k.interval;
    applyMigrations(c);
    const auto& ids = c.Options.UnackedNotificationIDs;
    EXPECT_EQ(c.Options.UpgradeToPreReleases, k.prereleases) << k.accepted << " " << k.interval;
    // Counting, not just searching, also catches a notice that was added twice.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "channelNotification"), k.notified ? 1 : 0)
        << (k.noupgrade ? k.noupgrade : "unset");
  }
}

TEST_F(Migrations, Steps27To33) {
  Configuration c = At(26);
  // Folder "a" carries only the old puller count and folder "b" only the new value, one for each
  // side of the zero test in step 27.
  c.Folders = {{.ID = "a", .DeprecatedPullers = 16}, {.ID = "b", .PullerMaxPendingKiB = 7}};
  // With announcing off and nothing accepted, step 29 takes its branch that turns crash reporting
  // off.
  c.Options.GlobalAnnEnabled = false;
  c.Options.URAccepted = 0;
  c.Options.DeprecatedMaxConcurrentScans = 4;
  c.DeprecatedPendingDevices = {{.Name = "p"}};
  c.Devices = {{.DeviceID = Id(2), .DeprecatedPendingFolders = {{.ID = "x"}}}};
  applyMigrations(c);
  // 16 * 128 = 2048; folder "b" below has no old count and keeps its 7.
  EXPECT_EQ(c.Folders[0].PullerMaxPendingKiB, 2048);
  EXPECT_EQ(c.Folders[0].DeprecatedPullers, 0);
  EXPECT_EQ(c.Folders[1].PullerMaxPendingKiB, 7);
  EXPECT_FALSE(c.Options.CREnabled);
  EXPECT_EQ(c.Options.RawMaxFolderConcurrency, 4);
  EXPECT_EQ(c.Options.DeprecatedMaxConcurrentScans, 0);
  EXPECT_TRUE(c.Folders[0].JunctionsAsDirs);
  EXPECT_TRUE(c.DeprecatedPendingDevices.empty());
  EXPECT_TRUE(c.Devices[0].DeprecatedPendingFolders.empty());
  // The order is that of steps 28, 29 and 31, which append one entry each.
  EXPECT_EQ(c.Options.UnackedNotificationIDs,
            (Strings{"fsWatcherNotification", "crAutoDisabled", "authenticationUserAndPassword"}));

  // Starting at 28 leaves step 28 out, so fsWatcherNotification must be missing from the list
  // below.
  Configuration on = At(28);
  on.Options.URAccepted = 3;
  applyMigrations(on);
  EXPECT_TRUE(on.Options.CREnabled);
  EXPECT_EQ(on.Options.UnackedNotificationIDs, (Strings{"crAutoEnabled", "authenticationUserAndPassword"}));
}

TEST_F(Migrations, Step34DefaultFolderPath) {
  for (std::string path : {"", "~/Sync"}) {
    Configuration c = At(33);
    // Differs from both paths tried, so a copy that did not happen would be noticed.
    c.Defaults.Folder.Path = "~";
    c.Options.DeprecatedDefaultFolderPath = path;
    applyMigrations(c);
    EXPECT_EQ(c.Defaults.Folder.Path, path);  // also when empty
    EXPECT_EQ(c.Options.DeprecatedDefaultFolderPath, "");
  }
}

TEST_F(Migrations, Step35VersioningParameters) {
  using Params = util::Map<std::string, std::string>;
  struct Case {
    Params params;
    fs::FilesystemType type_before, type_after;
    std::string path;
    Params left;
  };
  // The first row moves the type and versionsPath over and leaves "keep" alone. In the second an
  // empty fsType keeps the record's type. In the third an unknown type becomes basic, and fsPath
  // wins over versionsPath. The last has no parameters, yet FSPath is still replaced, by an empty
  // text.
  const Case cases[] = {
      {{{"fsType", "fake"}, {"versionsPath", "/v"}, {"keep", "5"}}, fs::FilesystemTypeBasic, fs::FilesystemTypeFake, "/v",
       {{"keep", "5"}}},
      {{{"fsType", ""}, {"fsPath", "/p"}}, fs::FilesystemTypeFake, fs::FilesystemTypeFake, "/p", {}},
      {{{"fsType", "other"}, {"versionsPath", "/v"}, {"fsPath", "/p"}}, fs::FilesystemTypeFake, fs::FilesystemTypeBasic,
       "/p", {}},
      {{}, fs::FilesystemTypeBasic, fs::FilesystemTypeBasic, "", {}},
  };
  for (const Case& k : cases) {
    Configuration c = At(34);
    FolderConfiguration f;
    f.ID = "f";
    f.Versioning.Params = k.params;
    f.Versioning.FSType = k.type_before;
    // No row expects this text, so a missing assignment to FSPath shows even where the result is
    // empty.
    f.Versioning.FSPath = "before";
    c.Folders = {f};
    applyMigrations(c);
    const auto& v = c.Folders[0].Versioning;
    EXPECT_EQ(v.FSType, k.type_after) << k.path;
    EXPECT_EQ(v.FSPath, k.path);
    EXPECT_EQ(v.Params, k.left) << k.path;
  }
}

TEST_F(Migrations, Step21RemovesTheFirstLinkOfAVersionsDirectory) {
  const stdfs::path root = TempDir() / "folder";
  const stdfs::path outside = TempDir() / "versions";
  stdfs::create_directories(root / ".tvversions");
  stdfs::create_directories(outside);
  std::ofstream(root / "target") << "x";
  std::ofstream(root / ".tvversions" / "kept") << "x";
  for (const stdfs::path& d : {root / ".tvversions", outside}) {
    // The links lead to a regular file inside the folder; a check below makes sure that the link
    // was removed and not its target.
    stdfs::create_symlink(root / "target", d / "a");
    stdfs::create_symlink(root / "target", d / "b");
  }
  // The walk takes names in listing order; after the first link it meets
  // it passes over the rest of the directory, so one link of two stays.
  auto links = [](const stdfs::path& d) { return stdfs::is_symlink(d / "a") + stdfs::is_symlink(d / "b"); };

  auto folder = [&](std::string type, util::Map<std::string, std::string> params) {
    FolderConfiguration f;
    // Copied here because type is moved from further down.
    f.ID = type;
    f.Path = root.string();
    f.Versioning.Type = std::move(type);
    f.Versioning.Params = std::move(params);
    return f;
  };
  // Other versioners and other filesystems are left alone.
  Configuration other = At(20);
  // Step 21 does not handle "external"; it does handle "trashcan", but that folder gets the fake
  // filesystem on the next line. So each entry is passed over for a different reason.
  other.Folders = {folder("external", {}), folder("trashcan", {})};
  other.Folders[1].FilesystemType = fs::FilesystemTypeFake;
  applyMigrations(other);
  EXPECT_EQ(links(root / ".tvversions"), 2);

  testing::LogCapture log;
  Configuration c = At(20);
  c.Folders = {folder("simple", {})};
  applyMigrations(c);
  EXPECT_EQ(links(root / ".tvversions"), 1);
  EXPECT_TRUE(stdfs::exists(root / ".tvversions" / "kept"));
  EXPECT_TRUE(stdfs::exists(root / "target"));
  // The text stops at the slash because either link, "a" or "b", may be the one removed.
  EXPECT_EQ(log.Count(logger::LevelInfo, "Removing incorrectly versioned symlink .tvversions/"), 1u);

  // Staggered versioning with an absolute versions path walks that path.
  Configuration s = At(20);
  s.Folders = {folder("staggered", {{"versionsPath", outside.string()}})};
  applyMigrations(s);
  EXPECT_EQ(links(outside), 1);
  // Still one, as after the previous record: the folder's own directory was not walked this time.
  EXPECT_EQ(links(root / ".tvversions"), 1);
}

TEST_F(Migrations, Step23TurnsAMarkerFileIntoADirectory) {
  const stdfs::path with = TempDir() / "with";
  const stdfs::path without = TempDir() / "without";
  stdfs::create_directories(with);
  stdfs::create_directories(without);
  // Has to be the name in DefaultMarkerName, as step 23 looks for nothing else.
  std::ofstream(with / ".zidov_data") << "old marker";
  Configuration c = At(22);
  c.Folders = {{.ID = "a", .Path = with.string()}, {.ID = "b", .Path = without.string()}};
  applyMigrations(c);
  EXPECT_TRUE(stdfs::is_directory(with / ".zidov_data"));
  EXPECT_FALSE(stdfs::exists(without / ".zidov_data"));
  // A marker directory stays as it is.
  std::ofstream(with / ".zidov_data" / "inside") << "x";
  Configuration again = At(22);
  // The record is back at 22, so step 23 runs a second time on the folder it has already
  // converted.
  again.Folders = {{.ID = "a", .Path = with.string()}};
  applyMigrations(again);
  EXPECT_TRUE(stdfs::exists(with / ".zidov_data" / "inside"));
}

TEST_F(Migrations, VeryOldVersionsWarnOnce) {
  testing::LogCapture log;
  Configuration c = At(5);
  applyMigrations(c);
  EXPECT_EQ(c.Version, CurrentVersion);
  EXPECT_EQ(log.Count(logger::LevelWarn,
                      "Configuration version 5 is deprecated. Attempting best effort conversion, but please verify manually."),
            1u);
  // The values on either side of the range 1 to 9: both are migrated fully, without a warning.
  for (int64_t v : {0, 10}) {
    Configuration quiet = At(v);
    applyMigrations(quiet);
    EXPECT_EQ(quiet.Version, CurrentVersion);
  }
  // The capture is still the one from the start, so this total includes the warning for version 5
  // and shows that 0 and 10 added none.
  EXPECT_EQ(log.Count(logger::LevelWarn, "is deprecated"), 1u);
  // Through the file reader as well: one warning per read.
  ASSERT_TRUE(ReadXML("<configuration version=\"9\"></configuration>", kMe).has_value());
  EXPECT_EQ(log.Count(logger::LevelWarn, "Configuration version 9 is deprecated"), 1u);
}

TEST_F(Migrations, CurrentAndNewerVersionsAreLeftAlone) {
  for (int64_t v : {CurrentVersion, CurrentVersion + 1}) {
    Configuration c = At(v);
    // Each value set from here on is one that a step would change (steps 34, 30, 12, 20 and 27),
    // so the comparison fails if one of them ran.
    c.Options.DeprecatedDefaultFolderPath = "/x";
    c.Options.DeprecatedMaxConcurrentScans = 3;
    c.Options.RawListenAddresses = {"0.0.0.0:22000"};
    c.Folders = {{.ID = "f", .DeprecatedMinDiskFreePct = 3, .DeprecatedPullers = 2}};
    Configuration before = c;
    applyMigrations(c);
    EXPECT_EQ(c, before) << v;
    // A newer record must not be lowered to CurrentVersion.
    EXPECT_EQ(c.Version, v);
  }
}

}  // namespace
}  // namespace talvorine::config
