/*
 * Checks the drive listing and the disk loader, mostly against a made-up machine. Helpers build
 * plist text, Machine serves it through a fake disk tool, and usage comes from a map, while mount
 * points are real folders in a temporary directory. A test fills the Machine's fields, then passes
 * S() to the functions under test, whose callbacks read those fields at call time. The last two
 * tests use the real system: one with the default settings, the other by starting this binary
 * again as a child and reading its verdict from the exit code.
 */
#include "lib/listdrive/listdrive.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quillora::listdrive {
namespace {

namespace fs = std::filesystem;
// 12 * GiB is therefore 12582912, the same number as kMinDriveSize.
constexpr uint64_t GiB = 1024 * 1024;  // in 1024-byte units

// Serves for disks, partitions and APFS volumes alike: parts and apfs are themselves joined Node
// results. An empty optional argument leaves its key out, which is how a test describes something
// unmounted. The size is signed so that a test can produce a negative one. Nothing is escaped, so
// ids and paths must not contain XML special characters.
std::string Node(const std::string& id, int64_t size, const std::string& mount = "", const std::string& parts = "",
                 const std::string& apfs = "") {
  std::string s = "<dict><key>Content</key><string>Apple_HFS</string><key>DeviceIdentifier</key><string>" + id +
                  "</string><key>Size</key><integer>" + std::to_string(size) + "</integer>";
  // The volume name is V for every mounted node, yet the tests expect names such as "Big", so a
  // drive's name has to come from its mount path.
  if (!mount.empty()) s += "<key>MountPoint</key><string>" + mount + "</string><key>VolumeName</key><string>V</string>";
  if (!parts.empty()) s += "<key>Partitions</key><array>" + parts + "</array>";
  if (!apfs.empty()) s += "<key>APFSVolumes</key><array>" + apfs + "</array>";
  return s + "</dict>";
}

std::string ListPlist(const std::string& disks) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>AllDisks</key><array/>"
         "<key>AllDisksAndPartitions</key><array>" +
         disks + "</array></dict></plist>";
}

// SolidState and the NVMe controller in the tree path are what the expected DriveType 4 and
// StorageController 3 rest on.
const char* kInfo =
    "<plist version=\"1.0\"><dict><key>DeviceBlockSize</key><integer>512</integer><key>DeviceTreePath</key>"
    "<string>IODeviceTree:/PCI0/IONVMeController</string><key>Removable</key><false/><key>SolidState</key><true/>"
    "<key>WritableVolume</key><true/><key>Bootable</key><true/></dict></plist>";

// A machine described by a disk list, real folders standing for mount
// points (the listing examines them) and usage by mount point.
struct Machine {
  // The process id keeps parallel runs apart. Machines within one process share the folder, so one
  // must be gone before the next is made.
  fs::path dir = fs::temp_directory_path() / ("listdrive_test_" + std::to_string(::getpid()));
  std::string list;
  std::map<std::string, std::string> info;  // id -> plist; default kInfo
  std::map<std::string, uint64_t> sizes;    // mount point -> total
  // Ids of the info requests in call order; the list request is not recorded.
  std::vector<std::string> asked;
  Machine() { fs::create_directories(dir / "Volumes"); }
  ~Machine() { fs::remove_all(dir); }
  std::string Mount(const std::string& rel) {
    fs::create_directories(dir / rel);
    return (dir / rel).string();
  }
  // The callbacks capture this, so the Settings must not outlive the Machine.
  Settings S() {
    Settings s;
    s.volume_places = {(dir / "Volumes").string() + "/"};
    s.diskutil = [this](const std::vector<std::string>& a) -> base::Result<std::string> {
      // Two arguments mean the list request; an info request carries the disk or partition id as
      // its third.
      if (a.size() == 2) return list;
      asked.push_back(a[2]);
      if (auto it = info.find(a[2]); it != info.end()) {
        // "fail" is a marker rather than a plist: it stands for a run of the tool that ends in an
        // error.
        if (it->second == "fail") return base::Fail("exit status 1");
        return it->second;
      }
      return std::string(kInfo);
    };
    s.usage = [this](const std::string& p) {
      FileSystemUsage u;
      // An unknown mount point reports 0; the count check keeps the lookup from inserting an
      // entry.
      u.Total = sizes.count(p) ? sizes[p] : 0;
      u.Used = u.Total / 4;
      return u;
    };
    s.home = [] { return std::string("/home/me"); };
    return s;
  }
};

// Pins the edge of the size rule: 12582912 units are left out, 12582913 are listed. The root has
// neither a node nor a size here and still appears with size 0, so the rule does not apply to it.
TEST(ListDrive, SizeRuleAndRootEntry) {
  Machine m;
  std::string big = m.Mount("Volumes/Big"), small = m.Mount("Volumes/Small");
  // The nodes claim 1 byte each, so the limit must be compared with the reported usage and not
  // with the size in the plist.
  m.list = ListPlist(Node("disk0", 1, "", Node("disk0s1", 1, small) + Node("disk0s2", 1, big)));
  m.sizes[small] = 12 * GiB;  // exactly 12 GiB: not listed
  m.sizes[big] = 12 * GiB + 1;
  auto d = ReadRootDrives(m.S());
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[0].Name, "Big");
  EXPECT_EQ((*d)[0].Device, "/dev/disk0s2");
  EXPECT_EQ((*d)[0].Size, 12 * GiB + 1);
  EXPECT_EQ((*d)[0].Used, (12 * GiB + 1) / 4);
  EXPECT_EQ((*d)[1].Name, "root");
  EXPECT_EQ((*d)[1].Path, "/");
  EXPECT_EQ((*d)[1].Size, 0u);
  auto h = RootDrivesWithHome(m.S());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->back().Name, "home");
  EXPECT_EQ(h->back().Path, "/home/me");
}

// All three volumes are large enough, so only the mount point decides. System/Volumes/Data is not
// below the configured Volumes folder and drops out; "/" is below no place and stays.
TEST(ListDrive, VolumePlacesDecide) {
  Machine m;
  std::string backup = m.Mount("Volumes/Backup"), data = m.Mount("System/Volumes/Data");
  m.list = ListPlist(Node("disk2", 1, "", Node("disk2s1", 1, backup)) +
                     Node("disk1", 1, "", "", Node("disk1s1", 1, data) + Node("disk1s2", 1, "/")));
  m.sizes[backup] = m.sizes[data] = m.sizes["/"] = 100 * GiB;
  auto fsl = ReadRootFs(m.S());
  ASSERT_EQ(fsl.size(), 2u);
  EXPECT_EQ(fsl[0].DirName, backup);
  EXPECT_EQ(fsl[0].DevName, "/dev/disk2s1");
  EXPECT_EQ(fsl[0].SysTypeName, "Apple_HFS");
  EXPECT_EQ(fsl[1].DirName, "/");
  // Node writes Apple_HFS for this volume too, so the type of an APFS volume must not be taken
  // from its Content.
  EXPECT_EQ(fsl[1].SysTypeName, "APFS Volume");
  auto d = ReadRootDrives(m.S());
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[0].Name, "Backup");
  EXPECT_EQ((*d)[1].Name, "root");
  EXPECT_EQ((*d)[1].Size, 100 * GiB);
  // With the default places a folder of the test is no volume.
  Settings plain = m.S();
  plain.volume_places = Settings{}.volume_places;
  EXPECT_EQ(ReadRootFs(plain).size(), 1u);
}

TEST(ListDrive, OneDeviceCountsOnce) {
  Machine m;
  std::string a = m.Mount("Volumes/A"), b = m.Mount("Volumes/B"), c = m.Mount("Volumes/C");
  // Two partitions of one disk are two devices; one device seen at two
  // mount points is one.
  m.list = ListPlist(Node("disk3", 1, "", Node("disk3s1", 1, a) + Node("disk3s2", 1, b) + Node("disk3s2", 1, c)));
  m.sizes[a] = 20 * GiB;
  m.sizes[b] = m.sizes[c] = 30 * GiB;
  // 20 + 30 = 50 GiB; counting disk3s2 at both mount points would give 80. Used is a quarter of
  // each: 5 + 7.5 = 12.5 GiB.
  auto [total, used] = CalcDiskUsage(m.S());
  EXPECT_EQ(total, 50 * GiB);
  EXPECT_EQ(used, 50 * GiB / 4);
}

// A file system mounted on the disk node itself gives no entry, even at 100 GiB: the listing is
// drawn from partitions.
TEST(ListDrive, MountedDiskNodeAndUnmountedPartitions) {
  Machine m;
  std::string whole = m.Mount("Volumes/Whole");
  m.list = ListPlist(Node("disk4", 1, whole, Node("disk4s1", 1)));
  m.sizes[whole] = 100 * GiB;
  EXPECT_TRUE(ReadRootFs(m.S()).empty());
  // Only the disk was asked about: a partition without a mount point is not.
  EXPECT_EQ(m.asked, std::vector<std::string>{"disk4"});
  auto info = LoadInfo(m.S());
  ASSERT_TRUE(info);
  ASSERT_EQ(info->Disks.size(), 1u);
  EXPECT_EQ(info->Disks[0]->DriveType, 4);
  EXPECT_EQ(info->Disks[0]->StorageController, 3);
}

// Each case spoils one input. LoadInfo must return the error, while the listing functions swallow
// it: no file systems, a drive list holding just the root, and zero totals.
TEST(ListDrive, Failures) {
  struct Case {
    const char* name;
    std::string list;
    std::map<std::string, std::string> info;
    std::string err;
  } cases[] = {
      {"broken plist", "<plist><dict><key>AllDisksAndPartitions</key><array><dict>", {},
       "diskutil list plist unmarshal failed: plist: invalid XML"},
      {"wrong kind", ListPlist("<dict><key>Size</key><string>x</string></dict>"), {},
       "diskutil list plist unmarshal failed: plist: cannot decode string into integer field Size"},
      {"negative disk", ListPlist(Node("disk0", -1)), {}, "invalid size \"-1\" of disk \"disk0\""},
      {"negative partition", ListPlist(Node("disk0", 1, "", Node("disk0s1", -5, "/"))), {},
       "invalid size \"-5\" of partition \"disk0s1\""},
      {"negative block", ListPlist(Node("disk0", 1)),
       {{"disk0", "<plist><dict><key>DeviceBlockSize</key><integer>-4</integer></dict></plist>"}},
       "invalid block size \"-4\" of disk \"disk0\""},
      {"info fails", ListPlist(Node("disk0", 1)), {{"disk0", "fail"}},
       "diskutil info for \"disk0\" failed: exit status 1"},
      {"info broken", ListPlist(Node("disk0", 1)), {{"disk0", "<plist><dict><key>Removable</key></dict></plist>"}},
       "diskutil info plist unmarshal for \"disk0\" failed: plist: key \"Removable\" without value"},
  };
  for (auto& c : cases) {
    Machine m;
    m.list = c.list;
    m.info = c.info;
    auto info = LoadInfo(m.S());
    ASSERT_FALSE(info) << c.name;
    // Compared as a prefix, so the parser may add detail after the expected text.
    EXPECT_TRUE(info.error().Text().starts_with(c.err)) << c.name << ": " << info.error().Text();
    EXPECT_TRUE(ReadRootFs(m.S()).empty()) << c.name;
    auto d = ReadRootDrives(m.S());
    ASSERT_TRUE(d);
    ASSERT_EQ(d->size(), 1u) << c.name;
    EXPECT_EQ((*d)[0].Name, "root");
    EXPECT_EQ(CalcDiskUsage(m.S()), (std::pair<uint64_t, uint64_t>{0, 0})) << c.name;
  }
  Machine m;
  Settings s = m.S();
  // Machine's own fake cannot fail the list request, so this case replaces the whole callback.
  s.diskutil = [](const std::vector<std::string>&) -> base::Result<std::string> { return base::Fail("not found"); };
  auto info = LoadInfo(s);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Text(), "diskutil list failed: not found");
}

// Uses the real settings, so it asserts only what does not depend on the machine's particular
// disks.
TEST(ListDrive, ThisMachine) {
  auto d = ReadRootDrives();
  ASSERT_TRUE(d);
  ASSERT_FALSE(d->empty());
  bool root = false;
  for (const auto& e : *d) root = root || e.Path == "/";
  EXPECT_TRUE(root);
  auto [total, used] = CalcDiskUsage();
  EXPECT_LE(used, total);
}

// The mounts and the listing, in a process of its own (exit 0 when the big
// one is listed and the small one not, 1 or 2 otherwise, 77 without a mount
// namespace).
[[noreturn]] void ListInANamespaceOfItsOwn() {
  // The order matters: unshare first gives this process its own mount table, then every mount in
  // it is made private so that the mounts below do not spread back to the parent's.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
  std::string base = "/mnt/listdrive_test_" + std::to_string(getpid());
  fs::create_directories(base + "/big");
  fs::create_directories(base + "/small");
  int rc = 0;
  // The size of a tmpfs is a limit and not a reservation, so 20g needs no such amount of memory.
  if (mount("tmpfs", (base + "/big").c_str(), "tmpfs", 0, "size=20g") != 0 ||
      mount("tmpfs", (base + "/small").c_str(), "tmpfs", 0, "size=1g") != 0) {
    rc = 77;
  } else {
    auto d = ReadRootDrives();
    bool big = false, small = false;
    for (const auto& e : *d) {
      if (e.Path == base + "/big" && e.Name == "big" && e.Size == 20 * GiB) big = true;
      if (e.Path == base + "/small") small = true;
    }
    // A missing big drive gives 1 whether or not the small one is listed; 2 means that both are.
    rc = big ? (small ? 2 : 0) : 1;
  }
  // Also reached when a mount failed; unmounting then just returns an error, which is ignored. The
  // unmounts come before remove_all because a folder in use as a mount point cannot be removed.
  umount2((base + "/big").c_str(), MNT_DETACH);
  umount2((base + "/small").c_str(), MNT_DETACH);
  fs::remove_all(base);
  // Leaves without exit handlers or a gtest report, so the exit code is all the parent learns.
  _exit(rc);
}

// A 20 GiB memory file system under /mnt is a drive, a 1 GiB one is not.
// Needs root for a mount namespace of its own; nothing shows outside it.
// The child runs this test binary afresh: a child forked from the test's
// threads could find a lock (the allocator's) held for ever.
TEST(ListDrive, MountedMemoryFileSystems) {
  // Comes first because the child enters this same test body; the call never returns, so the child
  // does not fork again.
  if (getenv("LISTDRIVE_TEST_CHILD") != nullptr) ListInANamespaceOfItsOwn();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount in a namespace of its own";
  // Everything the child needs is made before the fork: it only execs.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.emplace_back("LISTDRIVE_TEST_CHILD=1");
  std::vector<char*> envp;
  // The pointers lead into env's strings, so they are taken once env is complete: later growth
  // could move the strings.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = "listdrive_test", filter = "--gtest_filter=ListDrive.MountedMemoryFileSystems";
  char* argv[] = {arg0.data(), filter.data(), nullptr};
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // /proc/self/exe is the running binary itself. execve returns only on failure, which 127
    // reports.
    execve("/proc/self/exe", argv, envp.data());
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 127) << "the test binary did not start again";
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_NE(WEXITSTATUS(status), 1) << "the 20 GiB file system is not listed with its size";
  EXPECT_NE(WEXITSTATUS(status), 2) << "the 1 GiB file system is listed";
}

}  // namespace
}  // namespace quillora::listdrive
