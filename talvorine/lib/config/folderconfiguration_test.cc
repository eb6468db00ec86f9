// The folder record: preparation of its device list and settings, its
// restart projection and copies, and the folder checks on real temporary
// folders (free space through a filesystem whose usage the test sets).
#include "talvorine/lib/config/folderconfiguration.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "talvorine/lib/fs/newfs.h"

namespace talvorine::config {
namespace {

// Fills all 32 bytes with one number, so equal numbers give equal IDs and the tests can rely on
// smaller numbers sorting first.
DeviceID Id(uint8_t b) {
  std::array<uint8_t, 32> a{};
  a.fill(b);
  return DeviceID(a);
}

// The introducer is left blank; the password can serve to tell two entries for the same device
// apart.
FolderDeviceConfiguration Dev(uint8_t b, std::string password = "") { return {Id(b), {}, std::move(password)}; }

std::vector<DeviceID> Ids(const FolderConfiguration& f) { return f.DeviceIDs(); }

TEST(Folder, PrepareKeepsConfiguredDevicesOnceAndAddsTheOwnOne) {
  const DeviceID A = Id(1), B = Id(2), C = Id(3), D = Id(4);
  FolderConfiguration f;
  // The list is B, C, A, B: it is unsorted, has one unknown device and one repeat, and lacks the
  // own device D.
  f.Devices = {Dev(2), Dev(3), Dev(1), Dev(2)};
  // Dropping C moves the last B into its place, giving B, B, A. Removing the repeat leaves B, A;
  // then D is added and the list is sorted.
  f.prepare(D, {A, B, D});  // C is not configured
  EXPECT_EQ(Ids(f), (std::vector<DeviceID>{A, B, D}));
  EXPECT_FALSE(f.SharedWith(C));

  // The unknown first entry is overwritten by the last, so the second entry
  // for A is the one met first.
  const DeviceID X = Id(9);
  FolderConfiguration g;
  g.Devices = {{X, {}, ""}, Dev(1, "first"), Dev(1, "second")};
  // X is replaced by the last entry, which gives "second", "first". The scan for repeats then
  // keeps "second", although "first" stood earlier in the original list.
  g.prepare(D, {Id(1), D});
  ASSERT_EQ(g.Devices.size(), 2u);
  EXPECT_EQ(g.Devices[0].EncryptionPassword, "second");
  EXPECT_EQ(g.Devices[1].DeviceID, D);
}

// Each row has five inputs and the watcher flag, then the expected results in the same order.
TEST(Folder, PrepareNumericSettings) {
  struct Case {
    int64_t rescan, delay, cleanup, weak, writes;
    bool watcher;
    int64_t want_rescan, want_delay, want_cleanup, want_weak, want_writes;
    bool want_watcher;
  };
  // The rows sit on and around the limits. 40000000 seconds is cut to the year's 31536000, which
  // itself passes unchanged. Delays of 0 and -3 become 10 with the watcher off, while 1 is kept.
  // Writes of 64 stay, 65 is cut to 64, and 0 and -1 become 2. A weak hash threshold of -1 is
  // kept; only 0 turns into 25.
  const Case cases[] = {
      {-5, 0, -1, 0, 0, true, 0, 10, 0, 25, 2, false},
      {40000000, 1, 40000000, -1, 64, true, 31536000, 1, 31536000, -1, 64, true},
      {31536000, -3, 5, 7, 65, false, 31536000, 10, 5, 7, 64, false},
      {3600, 10, 3600, 25, -1, true, 3600, 10, 3600, 25, 2, true},
  };
  for (const Case& c : cases) {
    FolderConfiguration f;
    f.RescanIntervalS = c.rescan;
    f.FSWatcherDelayS = c.delay;
    f.FSWatcherEnabled = c.watcher;
    f.Versioning.CleanupIntervalS = c.cleanup;
    f.WeakHashThresholdPct = c.weak;
    f.MaxConcurrentWrites = c.writes;
    // The own device is also the only known one, so the device steps do nothing beyond adding it.
    f.prepare(Id(1), {Id(1)});
    EXPECT_EQ(f.RescanIntervalS, c.want_rescan) << c.rescan;
    EXPECT_EQ(f.FSWatcherDelayS, c.want_delay) << c.delay;
    EXPECT_EQ(f.FSWatcherEnabled, c.want_watcher) << c.delay;
    EXPECT_EQ(f.Versioning.CleanupIntervalS, c.want_cleanup) << c.cleanup;
    EXPECT_EQ(f.WeakHashThresholdPct, c.want_weak) << c.weak;
    EXPECT_EQ(f.MaxConcurrentWrites, c.want_writes) << c.writes;
    // The name was left empty, so prepare() has filled in the default.
    EXPECT_EQ(f.MarkerName, ".zidov_data");
  }
}

TEST(Folder, PrepareForcesReceiveEncryptedSettings) {
  // The ordinary type serves as the control: it shows that the two flags stay off unless the type
  // forces them on.
  for (FolderType t : {FolderTypeSendReceive, FolderTypeReceiveEncrypted}) {
    FolderConfiguration f;
    f.Type = t;
    f.MarkerName = ".other";
    f.prepare(Id(1), {Id(1)});
    bool enc = t == FolderTypeReceiveEncrypted;
    EXPECT_EQ(f.IgnorePerms, enc);
    EXPECT_EQ(f.DisableTempIndexes, enc);
    // A marker name that is already set is not replaced by the default.
    EXPECT_EQ(f.MarkerName, ".other");
  }
}

TEST(Folder, DescriptionAndLookups) {
  FolderConfiguration f;
  f.ID = "abc12";
  EXPECT_EQ(f.Description(), "abc12");
  // The quotes inside the label check that it is escaped and not merely wrapped in quotes.
  f.Label = "Photos \"2024\"";
  EXPECT_EQ(f.Description(), "\"Photos \\\"2024\\\"\" (abc12)");
  f.Devices = {Dev(1, "p"), Dev(2)};
  auto [d, found] = f.Device(Id(1));
  EXPECT_TRUE(found);
  EXPECT_EQ(d.EncryptionPassword, "p");
  EXPECT_FALSE(f.SharedWith(Id(3)));
  // A lookup that finds nothing gives a default entry along with the false flag.
  EXPECT_EQ(f.Device(Id(3)).first, FolderDeviceConfiguration{});
  f.RawModTimeWindowS = 2;
  EXPECT_EQ(f.ModTimeWindow(), std::chrono::seconds(2));
}

TEST(Folder, OnlyTheLabelChangesWithoutARestart) {
  FolderConfiguration a;
  a.ID = "x";
  a.Label = "one";
  FolderConfiguration b = a;
  b.Label = "two";
  // The labels differ, yet the projections are equal because both are blanked.
  EXPECT_EQ(a.RequiresRestartOnly(), b.RequiresRestartOnly());
  EXPECT_EQ(b.RequiresRestartOnly().Label, "");
  EXPECT_EQ(b.RequiresRestartOnly().ID, "x");
  b.Paused = true;
  // Paused carries no restart tag, so the difference survives the projection. The device list
  // below is the same case for a list field.
  EXPECT_NE(a.RequiresRestartOnly(), b.RequiresRestartOnly());
  FolderConfiguration c = a;
  c.Devices = {Dev(1)};
  EXPECT_NE(a.RequiresRestartOnly(), c.RequiresRestartOnly());
}

TEST(Folder, CopyIsIndependent) {
  FolderConfiguration f;
  f.Devices = {Dev(1)};
  FolderConfiguration c = f.Copy();
  EXPECT_FALSE(c.Versioning.Params.IsNil());  // a map of its own even when the source has none
  // Both kinds of nested data are changed in the copy, and the source is then checked for traces
  // of either.
  c.Devices.push_back(Dev(2));
  c.Versioning.Params["keep"] = "5";
  EXPECT_EQ(f.Devices.size(), 1u);
  EXPECT_TRUE(f.Versioning.Params.IsNil());
}

// A temporary folder, removed with its contents.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp() replaces the six X characters in place, so it needs a writable string of its own;
    // path then takes a copy of the result.
    std::string t = (std::filesystem::temp_directory_path() / "tvconfig-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    // With an error code the removal reports failure without throwing, which matters inside a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// These tests do not call prepare(), which would fill in an empty marker name, so it is set here.
FolderConfiguration On(const std::string& path, std::string marker = ".zidov_data") {
  FolderConfiguration f;
  f.ID = "f";
  f.Path = path;
  f.MarkerName = std::move(marker);
  return f;
}

TEST(Folder, FilesystemHasTheCaseLayerUnlessCaseSensitive) {
  TempDir dir;
  FolderConfiguration f = On(dir.path);
  // Unwrapping looks for the case layer in the stack; a null result means that there is none.
  EXPECT_NE(fs::UnwrapFilesystem(f.Filesystem(), fs::WrapperCase), nullptr);
  f.CaseSensitiveFS = true;
  EXPECT_EQ(fs::UnwrapFilesystem(f.Filesystem(), fs::WrapperCase), nullptr);
  EXPECT_EQ(f.Filesystem()->URI(), dir.path);
}

TEST(Folder, CheckPath) {
  TempDir dir;
  const std::string root = dir.path + "/root";
  FolderConfiguration f = On(root);
  auto st = f.CheckPath();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), ErrFolderPathMissing());
  EXPECT_EQ(st.error().Text(), "folder path missing");

  // The temporary stream closes at the end of the statement, so the file is complete before the
  // check runs.
  std::ofstream(root) << "file";
  st = f.CheckPath();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), ErrFolderPathNotDirectory());
  // The name has to be free before the link can be created under it.
  std::filesystem::remove(root);

  // A root that is a link to a directory goes on to the marker check.
  std::filesystem::create_directory(dir.path + "/real");
  std::filesystem::create_directory_symlink(dir.path + "/real", root);
  st = f.CheckPath();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), ErrFolderMarkerMissing());
  EXPECT_TRUE(st.error().Text().starts_with("folder marker missing (this indicates potential data loss"));

  // Written through the real directory but found through the link, and as a plain file, not a
  // directory.
  std::ofstream(dir.path + "/real/.zidov_data") << "any kind of entry counts";
  EXPECT_TRUE(f.CheckPath().has_value());
}

TEST(Folder, CreateRootAndMarker) {
  TempDir dir;
  const std::string root = dir.path + "/a/b";
  FolderConfiguration f = On(root);

  auto st = f.CreateMarker();  // no root: nothing is made
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), ErrFolderPathMissing());
  EXPECT_FALSE(std::filesystem::exists(root));

  ASSERT_TRUE(f.CreateRoot().has_value());
  EXPECT_TRUE(std::filesystem::is_directory(root));
  // Repeating the call on an existing root is a success.
  EXPECT_TRUE(f.CreateRoot().has_value());

  FolderConfiguration other = On(root, ".mine");
  EXPECT_TRUE(other.CreateMarker().has_value());  // another name is never made
  EXPECT_FALSE(std::filesystem::exists(root + "/.mine"));
  // CreateMarker() reported success, yet the check still finds the marker missing: the two results
  // have to be read separately.
  EXPECT_EQ(other.CheckPath().error(), ErrFolderMarkerMissing());

  ASSERT_TRUE(f.CreateMarker().has_value());
  EXPECT_TRUE(std::filesystem::is_directory(root + "/.zidov_data"));
  EXPECT_TRUE(f.CheckPath().has_value());
  EXPECT_TRUE(f.CreateMarker().has_value());  // in place: nothing to do
}

// The basic filesystem of a folder, with the usage the test sets.
class UsageFS : public fs::WrappingFilesystem {
 public:
  // Wraps a real filesystem so that the type and location in the error text are genuine; only the
  // usage answer is replaced. It takes a Result, so a failed query can be simulated too.
  UsageFS(fs::FilesystemPtr next, base::Result<fs::Usage> usage)
      : WrappingFilesystem(std::move(next)), usage_(std::move(usage)) {}
  base::Result<fs::Usage> GetUsage(const std::string&) override { return usage_; }
  fs::WrapperType GetWrapperType() override { return fs::WrapperNone; }

 private:
  base::Result<fs::Usage> usage_;
};

TEST(Folder, CheckAvailableSpace) {
  TempDir dir;
  struct Case {
    Size min;
    uint64_t free, total, request;
    bool ok;
  };
  // The percentage rows are worked out on a total of 1000, so 1 % is 10. The rows without a unit
  // use a plain amount of 100: a request for 900 leaves exactly that and passes, while 901 leaves
  // 99 and fails.
  const Case cases[] = {
      {{0, "%"}, 10, 1000, 11, true},   // no minimum: the disk is not asked
      {{1, "%"}, 10, 1000, 11, false},  // more than is free
      {{1, "%"}, 1000, 1000, 990, true},
      {{1, "%"}, 1000, 1000, 995, false},  // 0.5 % would be left
      {{100, ""}, 1000, 1000, 900, true},
      {{100, ""}, 1000, 1000, 901, false},
  };
  for (const Case& c : cases) {
    FolderConfiguration f = On(dir.path);
    f.MinDiskFree = c.min;
    UsageFS on(fs::NewFilesystem(fs::FilesystemTypeBasic, dir.path), fs::Usage{c.free, c.total});
    auto st = f.CheckAvailableSpace(c.request, on);
    EXPECT_EQ(st.has_value(), c.ok) << c.min.String() << " free " << c.free << " request " << c.request;
    if (!st) {
      EXPECT_EQ(st.error().Text(), "insufficient space in basic " + dir.path);
    }
  }
  FolderConfiguration f = On(dir.path);
  f.MinDiskFree = {1, "%"};
  UsageFS broken(fs::NewFilesystem(fs::FilesystemTypeBasic, dir.path), base::Fail("statfs: no"));
  // The request is enormous, but the usage query fails, and an unknown amount of free space does
  // not block a write.
  EXPECT_TRUE(f.CheckAvailableSpace(uint64_t{1} << 62, broken).has_value());
  // The folder's own filesystem: a request beyond any disk fails.
  auto st = f.CheckAvailableSpace(uint64_t{1} << 62);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().starts_with("insufficient space in basic /")) << st.error().Text();
}

}  // namespace
}  // namespace talvorine::config
