// The two resolvers over folders of a temporary directory.
#include "cmd/pathresolver/pathresolver.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "sdkbase/message/reply.h"

namespace quillora::cmd::pathresolver {
namespace {

namespace stdfs = std::filesystem;

}  // namespace
}  // namespace quillora::cmd::pathresolver

namespace quillora::app::api {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// RootPath. It makes a failed comparison show the display name and the path instead of raw bytes.
void PrintTo(const RootPath& p, std::ostream* os) { *os << "{\"" << p.display_name << "\", \"" << p.abs_path << "\"}"; }
}  // namespace quillora::app::api

namespace quillora::cmd::pathresolver {
namespace {

// Gives each test a temporary directory of its own, named by dir_ and removed with all its content
// afterwards. The resolvers get folders below it, so the expected paths are built with the same P
// as the options.
class Resolvers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected display names are the English ones. The assertion after this call stops a test
    // early when another language is already in effect.
    sdkbase::message::SetDefaultLangIfEmpty("en");
    ASSERT_EQ(sdkbase::message::DisplayLanguage(), "en");
    // mkdtemp writes the chosen name over the X's, which is why it needs a modifiable string. dir_
    // is set only after it succeeded, so a failed SetUp leaves TearDown an empty path.
    std::string t = "/tmp/pathresolver-XXXXXX";
    ASSERT_TRUE(mkdtemp(t.data()));
    dir_ = t;
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  std::string P(std::string_view rel) { return dir_ + "/" + std::string(rel); }
  std::string dir_;
};

struct RootCase {
  std::string token, root;
  api::RootPath want;
};

TEST_F(Resolvers, ClientRoots) {
  // The folder has to exist before the lookup, since "desktop" is answered only for an existing
  // one.
  stdfs::create_directories(P("home/alice/Desktop"));
  PathResolverPc pc({.root_dir = P("root"), .cache_dir = P("cache"), .home_dir = P("home/alice")});
  // The token u1 shows up only in the paths of "private" and of the names without a rule of their
  // own; "cache" and "share" are the same for every user.
  std::vector<RootCase> cases = {
      {"u1", "abs", {"AllPaths", "/"}},
      {"u1", "home", {"alice", P("home/alice")}},
      {"u1", "desktop", {"Desktop", P("home/alice/Desktop")}},
      {"u1", "cache", {"Temp", P("cache/tmp")}},
      {"u1", "share", {"Share", P("root/share")}},
      {"u1", "private", {"Personal", P("root/u1/private")}},
      {"u1", "photos", {"photos", P("root/u1/photos")}},
      // Another name is its own display name even when the table has one.
      {"u1", "dl", {"dl", P("root/u1/dl")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(pc.DefaultDeviceRootPath(c.token, c.root), c.want);
  }
  EXPECT_EQ(pc.GetAdminUserToken(), "");
  EXPECT_EQ(pc.ActionDBPath(), P("root/.quillora_data/actiondb/leveldb"));
  EXPECT_EQ(pc.BisyncRoot(), P("root/.quillora_data"));
}

// "home" shows its base name only when it has 1 to 15 characters (counted
// as characters, not bytes); "desktop" needs the folder; no home folder
// gives neither.
TEST_F(Resolvers, ClientHomeAndDesktop) {
  struct Case {
    std::string home;  // relative to the temporary folder; "" for none
    bool make_desktop;
    api::RootPath home_want, desktop_want;
  };
  // Two bytes a letter puts this name on the upper limit when characters are counted, while a
  // count of bytes would give 30 and "Home" as the display name. The next row has 16 characters,
  // one too many.
  std::string fifteen = "ααααααααααααααα";  // 15 characters, 30 bytes
  std::vector<Case> cases = {
      {"h/" + fifteen, true, {fifteen, P("h/" + fifteen)}, {"Desktop", P("h/" + fifteen + "/Desktop")}},
      {"h/a-sixteen-letter", false, {"Home", P("h/a-sixteen-letter")}, {}},
      {"", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    // An empty home must stay empty: P("") would give the temporary directory with a slash, which
    // is a folder that exists.
    std::string home = c.home.empty() ? "" : P(c.home);
    if (!home.empty()) stdfs::create_directories(home);
    if (c.make_desktop) stdfs::create_directories(home + "/Desktop");
    PathResolverPc pc({.root_dir = P("root"), .cache_dir = P("cache"), .home_dir = home});
    EXPECT_EQ(pc.DefaultDeviceRootPath("u1", "home"), c.home_want);
    EXPECT_EQ(pc.DefaultDeviceRootPath("u1", "desktop"), c.desktop_want);
  }
}

TEST_F(Resolvers, StorageRoots) {
  PathResolverV2 v2({.data_dir = P("data"), .cache_dir = P("cache"), .admin_user_token = "admin"});
  // Unlike the client, the storage shows "dl" as "Downloads", though the path keeps "dl". The
  // token "admin" equals the configured one and so gets the data folder itself for "private".
  std::vector<RootCase> cases = {
      {"u1", "abs", {"AllPaths", "/"}},
      {"u1", "cache", {"Temp", P("cache/u1")}},
      {"u1", "share", {"Share", P("data/share")}},
      {"admin", "private", {"MainDir", P("data")}},
      {"u1", "private", {"Personal", P("data/.quillora_data/u1/private")}},
      {"u1", "photos", {"photos", P("data/u1/photos")}},
      {"u1", "dl", {"Downloads", P("data/u1/dl")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token + "/" + c.root);
    EXPECT_EQ(v2.DefaultDeviceRootPath(c.token, c.root), c.want);
  }
  EXPECT_EQ(v2.GetAdminUserToken(), "admin");
  // Without an own folder the instance keeps its state in the data folder.
  EXPECT_EQ(v2.ActionDBPath(), P("data/.quillora_data/actiondb/leveldb"));
  // With a root_dir of its own the instance's state moves to "state", while the users' roots stay
  // under "data".
  PathResolverV2 apart({.root_dir = P("state"), .data_dir = P("data"), .cache_dir = P("cache")});
  EXPECT_EQ(apart.BisyncRoot(), P("state/.quillora_data"));
  // No administrator configured: nobody's "private" is the data folder.
  EXPECT_EQ(apart.DefaultDeviceRootPath("", "private").abs_path, P("data/.quillora_data/private"));
}

TEST_F(Resolvers, CacheAndIndexFoldersAreMade) {
  PathResolverPc pc({.root_dir = P("root"), .cache_dir = P("cache")});
  PathResolverV2 v2({.data_dir = P("data"), .cache_dir = P("cache2")});
  struct Case {
    std::string got, want;
  };
  // The calls run while this table is built, so the folders have to be there when the loop looks
  // for them. "D:" loses its colon and gives "D-722245873"; "/" has an empty base name, so its
  // folder name begins with the "-".
  std::vector<Case> cases = {
      {pc.HttpCachePath("u1", ""), P("cache/tmp/u1")},
      {pc.HttpCachePath("", ""), P("cache/tmp")},
      {v2.HttpCachePath("u1", ""), P("cache2/u1/tmp")},
      {pc.SearchDataPath("", ""), P("root/.quillora_data/search")},
      // Base name, "-", FNV-1a 32 of the parent folder.
      {pc.SearchDataPath("/Volumes/Data", "main"), P("root/.quillora_data/search/Data-1034335625")},
      {v2.SearchDataPath("D:", "d"), P("data/.quillora_data/search/D-722245873")},
      {v2.SearchDataPath("/", "abs"), P("data/.quillora_data/search/-705468254")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
    EXPECT_TRUE(stdfs::is_directory(c.want)) << c.want;
  }
}

}  // namespace
}  // namespace quillora::cmd::pathresolver
