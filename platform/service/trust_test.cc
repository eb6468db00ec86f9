/*
 * Runs EnsureOwnDir and TrustedFile against real files in temporary folders, since owners, modes
 * and links are what they judge. The cases that need another user's files run only as root. Each
 * table case changes one thing, so a failure points to one rule.
 */
#include "platform/service/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/service/service_testing.h"

namespace quillora::platform::service {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Uses lstat, so a link would report its own mode and not its target's. The mask keeps the
// permission, setuid, setgid and sticky bits and drops the file type, so results compare directly
// with values such as 0755.
mode_t ModeOf(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(EnsureOwnDir, MakesOrKeepsOurFolder) {
  TempDir dir;
  auto made = EnsureOwnDir(dir / "sock", 0755);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(*made, "");
  EXPECT_EQ(ModeOf(dir / "sock"), 0755u);
  // The file marks this very folder: it would be missing if the second call had moved the folder
  // aside and made a new one.
  testing::WriteFile(dir / "sock/keep", "x");
  ::chmod((dir / "sock").c_str(), 0700);
  auto kept = EnsureOwnDir(dir / "sock", 0755);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "");
  EXPECT_EQ(ModeOf(dir / "sock"), 0755u) << "our own folder gets its mode";
  EXPECT_TRUE(fs::exists(dir / "sock/keep"));
}

// Whatever else stands at the path is renamed aside untouched: a link is
// never followed (its target keeps its mode and gains nothing), and a
// folder of another user or one that others may write is not used.
TEST(EnsureOwnDir, AnythingElseIsRenamedAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (folders of another user); CI runs as root";
  struct Case {
    std::string name;
    // Puts the unwanted entry at the first path; the second is a place outside it for links to
    // point to.
    std::function<void(const std::string& at, const std::string& elsewhere)> plant;
  } cases[] = {
      {"link to a folder", [](const std::string& at, const std::string& elsewhere) {
         fs::create_directory(elsewhere);
         ::chmod(elsewhere.c_str(), 0700);
         fs::create_directory_symlink(elsewhere, at);
       }},
      {"dangling link", [](const std::string& at, const std::string& elsewhere) { fs::create_symlink(elsewhere, at); }},
      {"plain file", [](const std::string& at, const std::string&) { testing::WriteFile(at, "x", 0600); }},
      {"another user's folder", [](const std::string& at, const std::string&) {
         fs::create_directory(at);
         ::chmod(at.c_str(), 0700);
         // Uid 65534 is neither root nor the effective user of this test, which is root, so the
         // owner check alone rejects the folder; its mode 0700 would pass.
         ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
       }},
      {"folder others may write", [](const std::string& at, const std::string&) {
         // The mode is set by a separate chmod because the umask would take bits away from the
         // mode given at creation.
         fs::create_directory(at);
         ::chmod(at.c_str(), 0777);
       }},
      {"folder its group may write", [](const std::string& at, const std::string&) {
         fs::create_directory(at);
         ::chmod(at.c_str(), 0775);
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string at = dir / "velkarun", elsewhere = dir / "elsewhere";
    c.plant(at, elsewhere);
    // Taken before the call, to compare with what stands under the aside name afterwards. A rename
    // keeps the inode, while a copy would get a new one.
    struct stat before{};
    ::lstat(at.c_str(), &before);
    auto r = EnsureOwnDir(at, 0755);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    ASSERT_NE(*r, "") << c.name;
    EXPECT_TRUE(r->starts_with(at + ".aside-")) << c.name << ": " << *r;
    struct stat moved{};
    // lstat again, so that a moved link is examined itself; for the dangling link, stat would
    // fail.
    ASSERT_EQ(::lstat(r->c_str(), &moved), 0) << c.name;
    EXPECT_EQ(moved.st_ino, before.st_ino) << c.name << ": the same entry, moved";
    EXPECT_EQ(moved.st_mode, before.st_mode) << c.name << ": never chmod-ed";
    EXPECT_EQ(moved.st_uid, before.st_uid) << c.name;
    struct stat fresh{};
    ASSERT_EQ(::lstat(at.c_str(), &fresh), 0) << c.name;
    EXPECT_TRUE(S_ISDIR(fresh.st_mode)) << c.name;
    EXPECT_EQ(fresh.st_mode & 07777, 0755u) << c.name;
    EXPECT_EQ(fresh.st_uid, 0u) << c.name;
    // Of the cases above, only the link to a folder creates this path.
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(ModeOf(elsewhere), 0700u) << c.name << ": the link's target is untouched";
      EXPECT_TRUE(fs::is_empty(elsewhere)) << c.name;
    }
  }
}

TEST(TrustedFile, OwnerAndWritersOfTheFileAndItsFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (files of another user); CI runs as root";
  TempDir dir;
  fs::create_directories(dir / "bin");
  testing::WriteScript(dir / "bin/tool", "exit 0\n");
  // Shows that the untouched file and all folders above it pass, so each failure below comes from
  // the change made by its case.
  ASSERT_TRUE(TrustedFile(dir / "bin/tool"));
  fs::create_symlink(dir / "bin/tool", dir / "link");
  EXPECT_TRUE(TrustedFile(dir / "link")) << "a link is resolved, then its target checked";

  struct Case {
    std::string name;
    // The two run around a single check. The undo is verified as well, so that a case does not
    // start with the damage of the one before.
    std::function<void()> change, undo;
    // The path before the colon tells which part failed: "/bin: writable by others" matches the
    // folder's error, while the file's error has "/bin/tool: ".
    std::string want;  // part of the error
  } cases[] = {
      {"group-writable file", [&] { ::chmod((dir / "bin/tool").c_str(), 0775); },
       [&] { ::chmod((dir / "bin/tool").c_str(), 0755); }, "writable by others (mode 0775)"},
      {"world-writable file", [&] { ::chmod((dir / "bin/tool").c_str(), 0757); },
       [&] { ::chmod((dir / "bin/tool").c_str(), 0755); }, "writable by others"},
      {"another user's file", [&] { (void)!::chown((dir / "bin/tool").c_str(), 65534, 0); },
       [&] { (void)!::chown((dir / "bin/tool").c_str(), 0, 0); }, "owned by uid 65534"},
      {"group-writable folder", [&] { ::chmod((dir / "bin").c_str(), 0775); },
       [&] { ::chmod((dir / "bin").c_str(), 0755); }, "/bin: writable by others"},
      {"another user's folder", [&] { (void)!::chown((dir / "bin").c_str(), 65534, 0); },
       [&] { (void)!::chown((dir / "bin").c_str(), 0, 0); }, "/bin: owned by uid 65534"},
  };
  for (const auto& c : cases) {
    c.change();
    auto r = TrustedFile(dir / "bin/tool");
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << c.name << ": " << r.error().Text();
    c.undo();
    EXPECT_TRUE(TrustedFile(dir / "bin/tool")) << c.name << " undone";
  }
  // A sticky folder that everyone may write (as /tmp) still holds our file.
  ::chmod((dir / "bin").c_str(), 01777);
  // Mode 01777 has both write bits set, yet passes because the sticky bit excuses a folder. The
  // 0775 folder above had no such bit and was refused.
  EXPECT_TRUE(TrustedFile(dir / "bin/tool"));
  EXPECT_FALSE(TrustedFile(dir / "bin")) << "a folder is no regular file";
  // Fails already at realpath, which needs the path to exist.
  EXPECT_FALSE(TrustedFile(dir / "missing"));
}

}  // namespace
}  // namespace quillora::platform::service
