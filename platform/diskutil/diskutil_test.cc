/*
 * Checks the tool against a made-up sysfs tree and mount table in a temporary directory, with file
 * system sizes supplied by a function instead of the system. Each test that needs the tree builds
 * its own Fixture, whose Sources are passed to Run, and the destructor deletes the directory.
 * Expected output is matched as fragments of XML, newlines included, so the tests depend on Plist
 * ending each element with a line break. One last test runs on the real system and so checks only
 * what holds on any machine.
 */
#include "platform/diskutil/diskutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quillora::platform::diskutil {
namespace {

namespace fs = std::filesystem;

// Ends the text with a newline, as sysfs does, so the trimming in ReadText is exercised too. The
// temporary stream is closed at the end of the statement, before anything reads the file.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text << "\n";
}

// A machine with a partitioned SATA disk, an NVMe disk formatted whole, an
// unused loop device and a tmpfs under /mnt.
struct Fixture {
  // The process id keeps test processes that run at the same time apart; the constructor clears
  // what an earlier run may have left under the same name.
  fs::path dir = fs::temp_directory_path() / ("diskutil_test_" + std::to_string(::getpid()));
  Sources src;
  Fixture() {
    fs::remove_all(dir);
    auto blk = dir / "block";
    Write(blk / "sda/size", "41943040");  // 20 GiB
    Write(blk / "sda/dev", "8:0");
    Write(blk / "sda/removable", "1");
    Write(blk / "sda/queue/rotational", "1");
    Write(blk / "sda/sda1/partition", "1");
    Write(blk / "sda/sda1/dev", "8:1");
    Write(blk / "sda/sda1/size", "2048");
    Write(blk / "sda/sda2/partition", "2");
    Write(blk / "sda/sda2/dev", "8:2");
    Write(blk / "sda/sda2/size", "41900000");
    Write(blk / "nvme0n1/size", "2000000");
    Write(blk / "nvme0n1/dev", "259:0");
    Write(blk / "nvme0n1/queue/rotational", "0");
    Write(blk / "nvme0n1/queue/logical_block_size", "4096");
    Write(blk / "loop0/size", "0");
    Write(blk / "loop0/dev", "7:0");
    // Device 8:2 appears twice, first whole and read-only, then as a writable bind mount of
    // "/sub", to show which one Load picks. The proc line must be filtered out by type, and the
    // last line must be dropped by the parser.
    Write(dir / "mountinfo",
          "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
          "27 1 259:0 / / rw,relatime - ext4 /dev/nvme0n1 rw\n"
          "40 27 8:2 / /media/My\\040Disk ro,relatime shared:1 - vfat /dev/sda2 ro\n"
          "41 27 8:2 /sub /srv/bind rw - vfat /dev/sda2 rw\n"
          "42 27 0:45 / /mnt/ram rw - tmpfs tmpfs rw,size=20g\n"
          "broken line\n");
    src.mountinfo = (dir / "mountinfo").string();
    src.sys_block = blk.string();
    src.statfs = [](const std::string& mp) -> base::Result<FsStat> {
      // 20 << 30 is 21474836480, the size the list test expects for the tmpfs disk and its volume.
      if (mp == "/mnt/ram") return FsStat{20ull << 30, 19ull << 30};
      return FsStat{1ull << 30, 1ull << 29};
    };
  }
  ~Fixture() { fs::remove_all(dir); }
};

TEST(MountInfo, Parses) {
  // The doubled backslash puts the four characters "\040" into the text; the line "x" has too few
  // fields and must not produce a mount.
  auto m = ParseMountInfo("40 27 8:2 / /media/My\\040Disk ro,relatime shared:1 - vfat /dev/sda2 ro\nx\n");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].mount_point, "/media/My Disk");
  EXPECT_EQ(m[0].major, 8);
  EXPECT_EQ(m[0].minor, 2);
  EXPECT_EQ(m[0].fs_type, "vfat");
  EXPECT_EQ(m[0].source, "/dev/sda2");
  EXPECT_TRUE(m[0].read_only);
}

TEST(Diskutil, ListShowsDisksVolumesAndMemoryFileSystems) {
  Fixture f;
  auto list = diskutil::Run({"list", "-plist"}, f.src);
  ASSERT_TRUE(list) << list.error().Text();
  const std::string& x = *list;
  EXPECT_NE(x.find("<key>DeviceIdentifier</key>\n<string>sda1</string>"), std::string::npos) << x;
  EXPECT_NE(x.find("<string>/media/My Disk</string>"), std::string::npos);
  // The whole-disk file system is a volume of its disk.
  EXPECT_NE(x.find("<key>DeviceIdentifier</key>\n<string>nvme0n1</string>\n<key>MountPoint</key>\n<string>/</string>"),
            std::string::npos)
      << x;
  // 0:45 is the tmpfs device number from the mount table, and the trailing "s1" marks the volume
  // of the made-up disk.
  EXPECT_NE(x.find("<string>vfs0_45s1</string>\n<key>MountPoint</key>\n<string>/mnt/ram</string>\n<key>Size</key>\n"
                   "<integer>21474836480</integer>"),
            std::string::npos)
      << x;
  EXPECT_EQ(x.find("loop0"), std::string::npos) << "an empty device is listed";
  EXPECT_EQ(x.find("/proc"), std::string::npos);
  EXPECT_EQ(x.find("/srv/bind"), std::string::npos) << "a bind mount of a subfolder stands for the volume";
}

TEST(Diskutil, Info) {
  Fixture f;
  auto vol = diskutil::Run({"info", "-plist", "sda2"}, f.src);
  ASSERT_TRUE(vol);
  // Read-only comes from the whole mount of 8:2; the later "rw" bind mount must not change it.
  EXPECT_NE(vol->find("<key>WritableVolume</key>\n<false/>"), std::string::npos) << *vol;
  EXPECT_NE(vol->find("<key>Removable</key>\n<true/>"), std::string::npos);
  EXPECT_NE(vol->find("<key>SolidState</key>\n<false/>"), std::string::npos);
  // nvme0n1 is both a disk and its own single volume, so Info takes the volume branch and can
  // report it writable; the whole-disk branch would give false.
  auto nvme = diskutil::Run({"info", "-plist", "nvme0n1"}, f.src);
  ASSERT_TRUE(nvme);
  EXPECT_NE(nvme->find("IONVMeController</string>"), std::string::npos);
  EXPECT_NE(nvme->find("<key>DeviceBlockSize</key>\n<integer>4096</integer>"), std::string::npos);
  EXPECT_NE(nvme->find("<key>WritableVolume</key>\n<true/>"), std::string::npos);
  EXPECT_FALSE(diskutil::Run({"info", "-plist", "sdz"}, f.src));
  EXPECT_FALSE(diskutil::Run({"list"}, f.src));
}

TEST(Diskutil, ThisMachine) {
  auto list = diskutil::Run({"list", "-plist"});
  ASSERT_TRUE(list);
  // List writes this key even when there are no disks, so the check holds in a container without
  // block devices.
  EXPECT_NE(list->find("<key>AllDisksAndPartitions</key>"), std::string::npos);
}

}  // namespace
}  // namespace quillora::platform::diskutil
