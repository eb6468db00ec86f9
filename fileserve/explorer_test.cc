// The router over the local explorer on scratch roots: what the routes do
// to real files, who sees which root, and what an upload leaves behind
// when it fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "actionlvdb/actiondb.h"
#include "auto_close_db/db.h"
#include "device/explorer.h"
#include "easyrsync/wiretest.h"
#include "fileserve/fileserve_util_test.h"
#include "fileserve/router.h"
#include "lib/base/conn.h"
#include "lib/base/origin.h"
#include "lib/httpserver/server.h"
#include "lib/httpserver/wire.h"
#include "lib/httpserver/url.h"
#include "tests/testdevice/pathresolverdouble.h"
#include "tests/testdevice/testdevice.h"

namespace quillora::fileserve {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace td = tests::testdevice;
using easyrsync::wiretest::ReadFile;
using easyrsync::wiretest::TempDir;
using easyrsync::wiretest::WriteFile;

// Drives the HTTP handler of a device explorer with test requests, then checks both the replies
// and the real files. A test first calls Build, which makes the folders "private" and "dl" as
// roots and takes the handler from the explorer. After that P gives the path a request names and
// Abs the path on disk for the same root. Tree lists what is in a root, so a leftover shows up as
// well as a missing file. Two tests swap in their own body readers, to break an upload off or to
// make a huge one, and one runs the handler behind a real socket.
constexpr std::string_view kDevice = "TD000001";

// Every name below dir, as "rel" paths, sorted.
std::vector<std::string> Tree(const std::string& dir) {
  // Folders are listed as well as files, so an upload into "in" shows "in" and "in/a.bin". A
  // recursive iterator gives its entries in no fixed order, and without the sort the comparisons
  // with fixed lists would depend on the file system.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    out.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The members are declared in the order they depend on each other and so are destroyed in reverse:
// the explorer before the app it was built on, and the app before the path resolver it was given
// by address. Keep that order when adding a member.
class ExplorerRoutes : public ::testing::Test {
 protected:
  // Has to run before Abs or h_ is used, since it fills roots_ and sets the handler. The role
  // decides what a peer caller may reach, so tests about access pass DeviceTypeUser and the plain
  // file tests DeviceTypeShare. It returns void because the ASSERT macros need that.
  void Build(api::DeviceType role, bool recycle = true) {
    auto d = td::TestDevice::New(td::Options{.device_id = std::string(kDevice), .device_type = role});
    ASSERT_TRUE(d) << d.error().Text();
    app_ = std::move(*d);
    // The app gets a plain pointer to a member of the fixture, so resolver_ has to outlive app_.
    app_->SetPathResolver(&resolver_);
    for (const char* name : {"private", "dl"}) {
      std::filesystem::create_directories(tmp_ / name);
      sdkbase::message::DeviceRoot r;
      r.Name = name;
      r.AbsPath = tmp_ / name;
      r.DisplayName = name;
      roots_[name] = r;
    }
    // The folders exist and roots_ is filled by this point, as the explorer takes the roots when
    // it is made.
    ex_ = device::newDeviceExplorer("user-1", roots_, recycle, *app_);
    ASSERT_TRUE(ex_);
    h_ = ex_->FileRouter();
  }
  // Goes from the user to the used: the handler came from the explorer, and the explorer was built
  // on the app, so the app is closed last. app_ is null if Build stopped before setting it, hence
  // the test.
  void TearDown() override {
    h_ = nullptr;
    ex_.reset();
    if (app_) (void)app_->Close();
  }
  // Gives the path as a request names it, device first: P("private", "/a.txt") is
  // "/TD000001/private/a.txt". The rest must bring its own leading slash, unlike the second
  // argument of Abs.
  static std::string P(std::string_view root, std::string_view rest = "") {
    return "/" + std::string(kDevice) + "/" + std::string(root) + std::string(rest);
  }
  // Gives the place on disk and adds the slash itself, so rel comes without one. An unknown root
  // throws from at() instead of giving a path outside the scratch folder.
  std::string Abs(std::string_view root, std::string_view rel = "") {
    std::string a = roots_.at(std::string(root)).AbsPath;
    if (!rel.empty()) a += "/" + std::string(rel);
    return a;
  }

  TempDir tmp_;
  td::PathResolverDouble resolver_;
  std::unique_ptr<td::TestDevice> app_;
  api::RootMap roots_;
  std::shared_ptr<device::DeviceExplorer> ex_;
  api::HttpHandler h_;
};

TEST_F(ExplorerRoutes, OnTheClientRoleAPeerCallerSeesOnlyDl) {
  Build(api::DeviceType::DeviceTypeUser);
  WriteFile(Abs("private", "secret.txt"), "s");
  WriteFile(Abs("dl", "shared.txt"), "d");
  struct Case {
    bool local;
    const char* path;
    const char* body;
    int64_t code;
    const char* name;  // the first entry, or "" for an error
  };
  const std::string priv = P("private");
  const std::string dl = P("dl");
  const Case cases[] = {
      {true, "/api/file/basic/list/", "private", 0, "secret.txt"},
      {false, "/api/file/basic/list/", "private", -1000, ""},
      {false, "/api/file/basic/list/", "dl", 0, "shared.txt"},
      {false, "/api/file/basic/stat/", "private", -10000, ""},
      {false, "/api/file/basic/search/", "private", -1005, ""},
      {false, "/api/file/basic/timeline/", "private", -1005, ""},
      {false, "/api/file/search/status/", "private", -1005, ""},
  };
  // One body carries the keys of the different routes at once, "path", "paths" and "rootName", so
  // the table needs no body of its own for each row. Each root holds a single file, which makes
  // the first entry certain where a list is expected to work.
  for (const Case& c : cases) {
    std::string root = c.body;
    nlohmann::json body = {{"path", P(root)}, {"paths", {P(root, "/secret.txt")}}, {"rootName", root}};
    Reply rep = Post(h_, c.path, body.dump(), {}, c.local);
    if (c.code == 0) {
      EXPECT_EQ(rep.Json()["result"]["entries"][0]["name"], c.name) << c.path << " " << root;
    } else {
      EXPECT_NE(rep.Code(), 0) << c.path << " " << root << " -> " << rep.body;
      // A root the caller may not reach is answered as missing, never
      // with its content; the search routes answer it like an unknown root.
      EXPECT_EQ(rep.body.find("secret"), std::string::npos) << rep.body;
      // For the search routes the -1005 in the table serves as a mark: their answer must be an
      // error without the file's name, but its exact code is left open. The list and stat rows
      // must match to the number.
      if (c.code != -1005) {
        EXPECT_EQ(rep.Code(), c.code) << c.path << " -> " << rep.body;
      }
    }
  }
}

// On the client role a caller over a peer link reaches "dl" alone: every
// route that would read or change "private" is refused and leaves both
// roots as they were; the same caller still works in "dl".
TEST_F(ExplorerRoutes, OnTheClientRoleAPeerCallerChangesNothingOutsideDl) {
  Build(api::DeviceType::DeviceTypeUser);
  WriteFile(Abs("private", "secret.txt"), "s");
  std::filesystem::create_directories(Abs("private", "d"));
  WriteFile(Abs("dl", "shared.txt"), "d");
  // Both trees are taken before the first request. A copy or move out of "private" would show as a
  // new name in "dl", and one into "private" as a new name there.
  const std::vector<std::string> priv_before = Tree(Abs("private"));
  const std::vector<std::string> dl_before = Tree(Abs("dl"));
  const std::string secret = P("private", "/secret.txt");
  const std::string shared = P("dl", "/shared.txt");
  using nlohmann::json;
  struct Case {
    const char* path;
    json body;
  };
  // Copy and move come in both directions, since a check of the source alone would let a peer
  // write into "private" and a check of the destination alone would let it take files out. Mode
  // 511 is octal 0777, which the stat further down looks for.
  const Case cases[] = {
      {"/api/file/basic/list/", {{"path", P("private", "/d")}}},
      {"/api/file/basic/remove/", {{"paths", {secret}}, {"force", true}}},
      {"/api/file/basic/remove/", {{"paths", {secret}}}},
      {"/api/file/basic/createFolder/", {{"path", P("private", "/new")}}},
      {"/api/file/basic/createSymlink/", {{"path", P("private", "/l")}, {"link", "secret.txt"}}},
      {"/api/file/basic/copy/", {{"paths", {secret}}, {"destination", P("dl")}}},
      {"/api/file/basic/copy/", {{"paths", {shared}}, {"destination", P("private")}}},
      {"/api/file/basic/download/", {{"paths", {secret}}, {"destination", P("dl")}}},
      {"/api/file/basic/move/", {{"paths", {secret}}, {"destination", P("dl")}}},
      {"/api/file/basic/move/", {{"paths", {shared}}, {"destination", P("private")}}},
      {"/api/file/basic/chmod/", {{"paths", {secret}}, {"mode", 511}}},
      {"/api/file/basic/stat/", {{"paths", {secret}}}},
      {"/api/file/basic/hash/", {{"path", secret}, {"hashType", "md5"}}},
      {"/api/file/basic/compress/", {{"paths", {secret}}, {"destination", P("dl")}, {"singleFileName", "x.zip"}}},
      {"/api/file/basic/decompress/", {{"path", P("private", "/a.zip")}, {"destination", P("dl")}}},
      {"/api/file/basic/recycle/list/", {{"path", P("private")}}},
      {"/api/file/basic/recycle/clear/", {{"path", P("private")}}},
      {"/api/file/basic/recycle/restore/", {{"paths", {secret}}}},
      {"/api/file/basic/recycle/remove/", {{"paths", {secret}}}},
      {"/api/star/action/add/", {{"path", secret}}},
  };
  for (const Case& c : cases) {
    Reply rep = Post(h_, c.path, c.body.dump(), {}, /*local=*/false);
    EXPECT_NE(rep.Code(), 0) << c.path << " " << c.body.dump() << " -> " << rep.body;
    // Nothing of the file shows: its md5 ("s") or its size.
    EXPECT_EQ(rep.body.find("03c7c0ace395d80182db07ae2c30f034"), std::string::npos) << c.path;
    // The closing quote is part of the search, so this finds the name at the end of a JSON string,
    // as an entry would give it.
    EXPECT_EQ(rep.body.find("secret.txt\""), std::string::npos) << c.path << " -> " << rep.body;
  }
  Reply up = Upload(h_, {{"destination", "", P("private")}, {"file", "in.txt", "x"}}, "", /*local=*/false);
  EXPECT_NE(up.Code(), 0) << up.body;
  // Compared after the whole table and the upload have run, but before the peer's own upload to
  // "dl" below, which does change that tree.
  EXPECT_EQ(Tree(Abs("private")), priv_before);
  EXPECT_EQ(Tree(Abs("dl")), dl_before);
  EXPECT_EQ(ReadFile(Abs("private", "secret.txt")), "s");
  // A chmod leaves names and contents as they were, so the trees cannot show it; the permission
  // bits have to be read by themselves.
  struct stat st;
  ASSERT_EQ(::stat(Abs("private", "secret.txt").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0777, 0777u);

  // "dl" is the peer's to use.
  EXPECT_EQ(Upload(h_, {{"destination", "", P("dl")}, {"file", "in.txt", "x"}}, "", false).body, "{}\n");
  EXPECT_EQ(ReadFile(Abs("dl", "in.txt")), "x");
  // The size is a JSON string, "1" for the one byte of shared.txt, not a number.
  Reply st_dl = Post(h_, "/api/file/basic/stat/", json{{"paths", {shared}}}.dump(), {}, false);
  EXPECT_EQ(st_dl.Json()["result"]["entries"][0]["size"], "1") << st_dl.body;
}

// The recent actions and stars of the explorer's own store through the
// routes: a list of actions starts at "position" when it is above 0, else
// at "actionGroupId"; a star list's "pageSize" that is no number is 0 (the
// store's default page of 20), and no "next" starts at the first star.
TEST_F(ExplorerRoutes, RecentActionsAndStarsPageThroughTheStore) {
  Build(api::DeviceType::DeviceTypeShare);
  // The names are padded to two digits, f00 to f24, so that their sorted order is also the order
  // of this vector. The last loop of the test compares by index and depends on that.
  std::vector<std::string> files;
  for (int i = 0; i < 25; ++i) {
    const std::string name = std::string(i < 10 ? "f0" : "f") + std::to_string(i) + ".txt";
    WriteFile(Abs("private", name), "x");
    files.push_back(P("private", "/" + name));
  }
  // The database lies beside the two root folders, not in one of them, so its files do not appear
  // among the user's.
  auto db = auto_close_db::OpenDb(tmp_.path() + "/actions");
  ASSERT_TRUE(db) << db.error().Text();
  auto store = std::make_shared<actionlvdb::UserActionDB>(db->get(), ex_, std::string(kDevice), "user-1");
  ex_->SetActionDB(store);
  // The store goes before its database.
  struct Unset {
    // Declared after db and store, so it is destroyed first: the explorer lets go of the store,
    // then the local pointer does, then the database closes. As a destructor it also runs when an
    // ASSERT leaves the test early.
    device::DeviceExplorer& ex;
    ~Unset() { ex.SetActionDB(nullptr); }
  } unset{*ex_};
  const base::ContextPtr ctx = CallerContext(true);
  // Twelve uploads are expected to fall into one group, which the group list below confirms with
  // its single entry.
  for (int i = 0; i < 12; ++i) {
    auto added = ex_->AddRecent(ctx, "upload", files[i]);
    ASSERT_TRUE(added) << added.error().Text();
  }

  auto get = [&](const std::string& target) { return Serve(h_, MakeRequest("GET", target, "")); };
  auto ids = [](const Reply& rep) {
    std::vector<int64_t> out;
    // The parsed reply is held in a local so that it lives as long as the loop over its entries.
    const nlohmann::json j = rep.Json();
    for (const auto& e : j["result"]["entries"]) out.push_back(e.value("id", int64_t{0}));
    return out;
  };
  Reply groups = get("/api/recent/actionGroup/list/");
  ASSERT_EQ(groups.Json()["result"]["entries"].size(), 1u) << groups.body;
  const int64_t group = groups.Json()["result"]["entries"][0]["id"];
  // A page of 100 is larger than the 12 actions, so this is the full order of ids, against which
  // the paged requests below are measured.
  const std::vector<int64_t> all =
      ids(Post(h_, "/api/recent/action/list/", nlohmann::json{{"actionGroupId", group}, {"pageSize", 100}}.dump()));
  ASSERT_EQ(all.size(), 12u);
  struct Case {
    int64_t group, position;
    int64_t first;
  };
  // The first row leaves position at 0 and starts at the group id, here all[3]. In the second,
  // position all[8] wins over group all[3]. In the third, -1 is not above 0, so the group id
  // all[8] counts again.
  for (const Case& c : {Case{all[3], 0, all[3]}, Case{all[3], all[8], all[8]}, Case{all[8], -1, all[8]}}) {
    auto got = ids(Post(h_, "/api/recent/action/list/",
                        nlohmann::json{{"actionGroupId", c.group}, {"position", c.position}, {"pageSize", 2}}.dump()));
    ASSERT_FALSE(got.empty()) << c.group << " " << c.position;
    EXPECT_EQ(got[0], c.first) << c.group << " " << c.position;
  }
  EXPECT_EQ(Serve(h_, MakeRequest("DELETE", "/api/recent/actionGroup/" + std::to_string(group) + "/", "")).body,
            "{}\n");
  // Bodies are compared to the byte: with no group left the list is an empty array, whereas an
  // empty recycle bin answers null.
  EXPECT_EQ(get("/api/recent/actionGroup/list/").body, "{\"result\":{\"entries\":[]}}\n");

  nlohmann::json paths = files;
  ASSERT_EQ(Post(h_, "/api/star/action/add_list/", nlohmann::json{{"paths", paths}}.dump()).body, "{}\n");
  auto names = [](const Reply& rep) {
    std::vector<std::string> out;
    const nlohmann::json j = rep.Json();
    for (const auto& e : j["result"]["entries"]) out.push_back(e.value("rootPath", ""));
    return out;
  };
  Reply not_a_number = get("/api/star/action/list/?pageSize=many");
  // 25 files were starred, so 20 entries show that the default page was used and not the whole
  // list.
  EXPECT_EQ(names(not_a_number).size(), 20u) << not_a_number.body;
  Reply three = get("/api/star/action/list/?pageSize=3");
  ASSERT_EQ(names(three).size(), 3u) << three.body;
  EXPECT_TRUE(names(three)[0].ends_with("/private/f00.txt")) << three.body;
  const std::string next = three.Json()["result"].value("next", "");
  ASSERT_FALSE(next.empty()) << three.body;
  // The next page goes on after the first; following "next" to its end
  // lists every star once, in order.
  std::vector<std::string> listed = names(three);
  std::string at = next;
  // After the first three, 22 stars remain, which takes eight pages, the last with a single star.
  // The bound of 20 stops the loop if "next" were to go round in a circle, and the size check
  // after it would then fail.
  for (int page = 0; page < 20 && !at.empty(); ++page) {
    // The cursor goes back as a query value and has to be escaped, or a character such as "&" in
    // it would end the value early.
    Reply more = get("/api/star/action/list/?pageSize=3&next=" + httpserver::QueryEscape(at));
    ASSERT_FALSE(names(more).empty()) << at << " -> " << more.body;
    for (const auto& n : names(more)) listed.push_back(n);
    at = more.Json()["result"].value("next", "");
  }
  // Must stop the test on a mismatch, since the loop below indexes listed by the length of files.
  ASSERT_EQ(listed.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    // Compares from "/private/" on, for example "/private/f07.txt", and leaves open what rootPath
    // has in front of it.
    EXPECT_TRUE(listed[i].ends_with(files[i].substr(files[i].find("/private/")))) << i << " " << listed[i];
  }
}

TEST_F(ExplorerRoutes, ListMissingFolderCodes) {
  Build(api::DeviceType::DeviceTypeShare);
  struct Case {
    std::string path;
    int64_t code;
  };
  // Three ways to be missing have three codes: a folder absent from a known root is -1001, an
  // unknown root is -1000, and another device, here "TD000001x", is -1003. The last one also shows
  // that the device name is matched whole and not as a prefix.
  for (const Case& c : {Case{P("private", "/nope"), -1001}, Case{P("nothere", "/x"), -1000},
                        Case{"/" + std::string(kDevice) + "x", -1003}}) {
    Reply rep = Post(h_, "/api/file/basic/list/", nlohmann::json{{"path", c.path}}.dump());
    EXPECT_EQ(rep.Code(), c.code) << c.path << " -> " << rep.body;
  }
}

TEST_F(ExplorerRoutes, FileOperationsOnDisk) {
  Build(api::DeviceType::DeviceTypeShare);
  WriteFile(Abs("private", "a.txt"), "hello world");
  EXPECT_EQ(Post(h_, "/api/file/basic/createFolder/", nlohmann::json{{"path", P("private", "/d")}}.dump()).body,
            "{}\n");
  EXPECT_TRUE(std::filesystem::is_directory(Abs("private", "d")));
  Reply st = Post(h_, "/api/file/basic/stat/", nlohmann::json{{"paths", {P("private", "/a.txt")}}}.dump());
  EXPECT_EQ(st.Json()["result"]["entries"][0]["size"], "11");
  EXPECT_EQ(Post(h_, "/api/file/basic/stat/", nlohmann::json{{"paths", {P("private", "/zz")}}}.dump()).Error(),
            "file does not exist");
  // Offset 6 skips "hello " and leaves "world" to be hashed, while fileSize still gives the full
  // 11 bytes. Offset and size travel as strings.
  Reply hash = Post(h_, "/api/file/basic/hash/",
                    nlohmann::json{{"path", P("private", "/a.txt")}, {"hashType", "md5"}, {"offset", "6"}}.dump());
  EXPECT_EQ(hash.Json()["result"]["hashValue"], "7d793037a0760186574b0282f2f435e7");  // "world"
  EXPECT_EQ(hash.Json()["result"]["fileSize"], "11");
  // new.txt does not exist in the root, and a file that is not there counts as needing the upload.
  Reply check = Post(h_, "/api/file/basic/checkModTime/",
                     nlohmann::json{{"path", P("private", "/new.txt")}, {"modifiedTick", "1"}}.dump());
  EXPECT_EQ(check.body, "{\"result\":{\"needModified\":true}}\n");
  // Removed at once with force; the bin of the root answers, empty.
  Reply rm = Post(h_, "/api/file/basic/remove/",
                  nlohmann::json{{"paths", {P("private", "/a.txt")}}, {"force", true}}.dump());
  EXPECT_EQ(rm.body, "{}\n");
  EXPECT_FALSE(std::filesystem::exists(Abs("private", "a.txt")));
  Reply bin = Post(h_, "/api/file/basic/recycle/list/", nlohmann::json{{"path", P("private")}}.dump());
  EXPECT_EQ(bin.body, "{\"result\":{\"entries\":null}}\n");
}

TEST_F(ExplorerRoutes, UploadsLandWholeAndNothingElse) {
  Build(api::DeviceType::DeviceTypeShare);
  // The destination "in" does not exist yet and is made by the upload. Of the file name
  // "sub/a.bin" only the last element counts, so it lands as in/a.bin and no "sub" appears.
  Reply rep = Upload(h_, {{"destination", "", P("private", "/in")},
                          {"force", "", "true"},
                          {"createdTime", "", "1600000000000"},
                          {"file", "sub/a.bin", std::string(100000, 'a')},
                          {"file", "b.bin", "b"}});
  EXPECT_EQ(rep.body, "{}\n");
  EXPECT_EQ(Tree(Abs("private")), (std::vector<std::string>{"in", "in/a.bin", "in/b.bin"}));
  EXPECT_EQ(ReadFile(Abs("private", "in/a.bin")), std::string(100000, 'a'));
  struct stat st;
  ASSERT_EQ(::stat(Abs("private", "in/b.bin").c_str(), &st), 0);
  // createdTime is in milliseconds and st_mtime in seconds, so 1600000000000 becomes 1600000000.
  EXPECT_EQ(st.st_mtime, 1600000000);
  // A name that names no file writes nothing.
  for (const char* name : {"..", "x/.."}) {
    Reply bad = Upload(h_, {{"destination", "", P("private", "/in")}, {"file", name, "evil"}});
    EXPECT_EQ(bad.Code(), -10000) << name;
  }
  EXPECT_EQ(Tree(Abs("private")), (std::vector<std::string>{"in", "in/a.bin", "in/b.bin"}));
}

// The longest names the file system takes upload like any other, whole
// and with nothing beside them; one byte more is refused and leaves nothing.
TEST_F(ExplorerRoutes, NamesOfTheFullLengthUpload) {
  Build(api::DeviceType::DeviceTypeShare);
  // The limit of 255 counts bytes, not characters: 127 two-byte letters make 254, and the "x"
  // fills the last byte. A name cut or counted by characters would go wrong here.
  std::string accented;
  while (accented.size() + 2 <= 255) accented += "\xc3\xa9";  // 127 x "e-acute", 254 bytes
  accented += "x";
  struct Case {
    std::string name;
    bool stored;
  };
  // A working name made by adding a suffix to the final one would pass 255 bytes and fail for the
  // first three rows, so these guard how an upload names its file while it is being written.
  const Case cases[] = {
      {std::string(255, 'n'), true},
      {std::string(251, 'm') + ".jpg", true},
      {accented, true},
      {std::string(256, 'o'), false},
  };
  for (const Case& c : cases) {
    // The root is emptied for each row, so that the tree holds that row's file or nothing.
    std::filesystem::remove_all(Abs("private"));
    std::filesystem::create_directories(Abs("private"));
    const std::string content(70000, 'q');
    Reply rep = Upload(h_, {{"destination", "", P("private")}, {"file", c.name, content}});
    if (c.stored) {
      EXPECT_EQ(rep.body, "{}\n") << c.name.size();
      EXPECT_EQ(Tree(Abs("private")), std::vector<std::string>{c.name}) << c.name.size();
      EXPECT_EQ(ReadFile(Abs("private", c.name)), content) << c.name.size();
    } else {
      EXPECT_NE(rep.Code(), 0) << c.name.size() << ": " << rep.body;
      EXPECT_EQ(Tree(Abs("private")), std::vector<std::string>{}) << c.name.size();
    }
  }
}

// The byte route on the local explorer: contents tagged by their hash,
// answered 304 for that tag, read by ranges; on the client role a caller
// over a peer link reads only "dl" there too.
TEST_F(ExplorerRoutes, FileContentsWithTagsAndRanges) {
  Build(api::DeviceType::DeviceTypeUser);
  std::string content(300000, '\0');
  // The bytes repeat after 251, a prime, so a range that starts a few bytes off, or at a block
  // boundary instead, gives different content.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  WriteFile(Abs("private", "a.bin"), content);
  WriteFile(Abs("dl", "d.txt"), "shared");
  auto get = [&](const std::string& target, std::vector<std::pair<std::string, std::string>> h = {},
                 bool local = true) { return Serve(h_, MakeRequest("GET", target, "", std::move(h), local)); };

  Reply whole = get("/fileserve" + P("private", "/a.bin"));
  ASSERT_EQ(whole.status, 200) << whole.body.substr(0, 200);
  EXPECT_EQ(whole.body, content);
  const std::string tag = whole.header.Get("Etag");
  // The tag is 32 hex digits between two quotes, 34 characters. The search starts behind the
  // opening quote at 0, and the first character that is no hex digit must be the closing quote at
  // 33.
  EXPECT_EQ(tag.size(), 34u) << tag;
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef", 1), 33u) << tag;
  Reply same = get("/fileserve" + P("private", "/a.bin"), {{"If-None-Match", tag}});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(get("/fileserve" + P("private", "/a.bin") + "?noetag=true").header.Get("Etag"), "");
  // Both ends of a byte range are included, so 1000-1099 is 100 bytes.
  Reply part = get("/fileserve" + P("private", "/a.bin"), {{"Range", "bytes=1000-1099"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, content.substr(1000, 100));

  // The peer gets 404, the same status as for a file that does not exist, so the answer does not
  // tell that a.bin is there.
  EXPECT_EQ(get("/fileserve" + P("private", "/a.bin"), {}, false).status, 404);
  Reply shared = get("/fileserve" + P("dl", "/d.txt"), {}, false);
  EXPECT_EQ(shared.status, 200);
  EXPECT_EQ(shared.body, "shared");
  EXPECT_EQ(get("/fileserve" + P("private", "/nope")).status, 404);
  Reply moved = get("/fileserve" + P("private"));
  EXPECT_EQ(moved.status, 301);
  // P starts with a slash of its own, so the expected address has two in a row:
  // "/fileserve//TD000001/private/".
  EXPECT_EQ(moved.header.Get("Location"), "/fileserve/" + P("private") + "/");
  Reply page = get("/fileserve" + P("private") + "/");
  EXPECT_EQ(page.body, "<pre>\n<a href=\"a.bin\">a.bin</a>\n</pre>\n");
}

// The same requests over a socket, where a file's bytes leave by the
// kernel's sendfile, and straight into a recorder: the same statuses, the
// same header fields (the multipart boundary aside) and the same bytes,
// one kept-alive connection carrying them all in turn.
TEST_F(ExplorerRoutes, FileBytesOverASocketAreTheRecordedAnswer) {
  Build(api::DeviceType::DeviceTypeUser);
  std::string content(300013, '\0');
  // Unlike the 251-byte cycle of the test above, this pattern does not repeat within the file, so
  // a block sent twice or from the wrong offset cannot match by chance of the period.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
  WriteFile(Abs("private", "a.bin"), content);
  const std::string target = "/fileserve" + P("private", "/a.bin");
  // Taken before the table below, which uses it for If-None-Match and If-Range.
  const std::string tag = Serve(h_, MakeRequest("HEAD", target, "")).header.Get("Etag");
  ASSERT_FALSE(tag.empty());

  httpserver::Server server(h_);
  // Port 0 lets the kernel pick a free one, so the address has to be read back from the listener
  // before dialling.
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Text();
  const std::string addr = (*l)->ListenAddr().address;
  // On the client role "private" is closed to peers, so a connection has to count as a local
  // caller, as the recorded requests do; otherwise the two sides would not be comparable.
  server.Start(*l, httpserver::ConnOptions{.origin = [](const base::Conn&) {
                 return base::Origin{base::OriginKind::kLocal, std::string(kLocalCaller), {}};
               }});

  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> header;
    int status;
  };
  // The file has 300013 bytes: "-70000" therefore starts at 230013, and "400000-" starts past the
  // end and gives 416. If-Range with the current tag keeps the range, with another tag it yields
  // the whole file and 200. The plain GET at the end shows that the connection is still in step
  // after the answers without a body.
  const Case cases[] = {
      {"GET", {}, 200},
      {"GET", {{"Range", "bytes=1000-200999"}}, 206},
      {"GET", {{"Range", "bytes=-70000"}}, 206},
      {"GET", {{"Range", "bytes=5-104"}}, 206},
      {"GET", {{"Range", "bytes=0-99,100000-199999,-20000"}}, 206},
      {"HEAD", {{"Range", "bytes=1000-200999"}}, 206},
      {"HEAD", {}, 200},
      {"GET", {{"If-None-Match", tag}}, 304},
      {"GET", {{"Range", "bytes=400000-"}}, 416},
      {"GET", {{"Range", "bytes=20000-99999"}, {"If-Range", tag}}, 206},
      {"GET", {{"Range", "bytes=20000-99999"}, {"If-Range", "\"other\""}}, 200},
      {"GET", {}, 200},
  };
  // The requests are joined into one string and sent before any answer is read, so the server has
  // to answer them in order and keep their bytes apart.
  std::string reqs;
  for (const Case& c : cases) {
    reqs += c.method + " " + target + " HTTP/1.1\r\nHost: a\r\n";
    for (const auto& [k, v] : c.header) reqs += k + ": " + v + "\r\n";
    reqs += "\r\n";
  }
  auto conn = base::Dial("tcp", addr, 10s);
  ASSERT_TRUE(conn) << conn.error().Text();
  // One deadline covers the whole exchange, so an answer that stays short fails the test after 60
  // seconds instead of hanging it.
  ASSERT_TRUE((*conn)->SetDeadline(base::RealClock().Now() + 60s));
  ASSERT_TRUE((*conn)->Write(reqs));
  httpserver::MessageReader rd(*conn);
  for (const Case& c : cases) {
    std::string what = c.method;
    for (const auto& [k, v] : c.header) what += " " + k + ": " + v;
    const Reply want = Serve(h_, MakeRequest(c.method, target, "", c.header));
    ASSERT_EQ(want.status, c.status) << what;
    // The reader needs the method, because an answer to HEAD may announce a length and yet has no
    // body to wait for.
    auto got = rd.ReadResponse(c.method);
    ASSERT_TRUE(got) << what << ": " << got.error().Text();
    // The body is read to its end even where it is not compared, since the next answer starts
    // right behind it on the same connection.
    auto body = base::ReadAll(*got->body);
    ASSERT_TRUE(body) << what << ": " << body.error().Text();
    EXPECT_EQ(got->status, c.status) << what;
    std::string want_body = want.body, boundary;
    // Walks the fields of the recorded answer and looks up each in the one from the socket, by
    // first value. Fields that the socket answer has in addition are not compared.
    for (const auto& [name, values] : want.header) {
      std::string value = values.front();
      // The boundary differs from answer to answer, so the one from the socket is put in place of
      // the recorded one, both in this field and throughout the expected body.
      if (value.starts_with("multipart/byteranges; boundary=")) {
        boundary = value.substr(value.find('=') + 1);
        const std::string theirs = got->header.Get(name);
        value = "multipart/byteranges; boundary=" + theirs.substr(theirs.find('=') + 1);
        for (size_t at = 0; (at = want_body.find(boundary, at)) != std::string::npos;) {
          want_body.replace(at, boundary.size(), theirs.substr(theirs.find('=') + 1));
        }
      }
      EXPECT_EQ(got->header.Get(name), value) << what << ": " << name;
    }
    // A comma in the range means several parts. Without this check an answer in some other form
    // would skip the replacement above unnoticed.
    if (c.status == 206 && !c.header.empty() && c.header.front().second.find(',') != std::string::npos) {
      EXPECT_FALSE(boundary.empty()) << what;
    }
    if (c.method == "HEAD") {
      EXPECT_EQ(*body, "") << what;
      continue;
    }
    // The sizes are compared first, and the contents through a plain bool, so that a mismatch does
    // not print hundreds of kilobytes of binary data.
    ASSERT_EQ(body->size(), want_body.size()) << what;
    EXPECT_TRUE(*body == want_body) << what;
  }
  (void)(*conn)->Close();
  (void)server.Close();
}

// The file bytes of a link: one into another of the user's roots is served
// from there, one that leads out of them (or a folder on the way that
// does) answers 403 and nothing of what lies outside.
TEST_F(ExplorerRoutes, FileBytesFollowLinksOnlyInsideTheRoots) {
  Build(api::DeviceType::DeviceTypeShare);
  WriteFile(Abs("dl", "d.txt"), "shared");
  // This folder is a sibling of the two roots in the scratch folder and belongs to neither, so a
  // link to it leads out.
  std::filesystem::create_directories(tmp_.path() + "/outside");
  WriteFile(tmp_.path() + "/outside/secret.txt", "outside bytes");
  std::filesystem::create_symlink(Abs("dl", "d.txt"), Abs("private", "to_dl"));
  std::filesystem::create_directory_symlink(tmp_.path() + "/outside", Abs("private", "out"));
  // A relative target is resolved from the folder that holds the link, so this one climbs out of
  // "private" into its sibling. The link above covers an absolute target.
  std::filesystem::create_symlink("../outside/secret.txt", Abs("private", "to_secret"));
  auto get = [&](const std::string& target) { return Serve(h_, MakeRequest("GET", target, "", {}, true)); };

  Reply in = get("/fileserve" + P("private", "/to_dl"));
  EXPECT_EQ(in.status, 200);
  EXPECT_EQ(in.body, "shared");
  // Covers a file behind a linked folder, a link to the file itself, the listing of the linked
  // folder and a name that does not exist behind it. The last must be 403 and not 404, or the
  // answers would tell which names exist outside.
  for (const std::string rest : {"/out/secret.txt", "/to_secret", "/out/", "/out/none"}) {
    Reply r = get("/fileserve" + P("private", rest));
    EXPECT_EQ(r.status, 403) << rest << " -> " << r.body;
    EXPECT_EQ(r.body.find("outside bytes"), std::string::npos) << rest;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << rest;
  }
}

// A body that breaks off after the given bytes, as a client that goes away.
class CutReader final : public base::Reader {
 public:
  CutReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // Running out of data is an error here, not the 0 that marks a proper end, so the handler sees
    // a lost connection and not a short body.
    if (pos_ >= data_.size()) return base::Fail(base::ErrnoError("read", ECONNRESET));
    // Hands out at most step_ bytes at a time, so the content and the delimiters reach the parser
    // in pieces.
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t step_;
};

TEST_F(ExplorerRoutes, AClientGoneInsideAFileLeavesNoFile) {
  Build(api::DeviceType::DeviceTypeShare);
  std::string whole = FormBody({{"destination", "", P("private")},
                                {"file", "first.bin", "1"},
                                {"file", "cut.bin", std::string(300000, 'c')}});
  // Cut at several places inside the second file's content (and inside
  // the delimiter after it).
  size_t content = whole.find(std::string(1000, 'c'));
  size_t after = content + 300000;
  // At "after" the content has arrived in full but its delimiter has not, and at "after + 3" just
  // the line break and one dash have. A file counts as whole once its delimiter is read, so
  // cut.bin must be gone in these cases too, while first.bin, already ended, stays.
  for (size_t cut : {content + 1, content + 150000, after, after + 3}) {
    std::filesystem::remove_all(Abs("private"));
    std::filesystem::create_directories(Abs("private"));
    auto r = MakeRequest("POST", "/api/file/basic/upload/", "",
                         {{"Content-Type", "multipart/form-data; boundary=BOUNDARYqz"}});
    r.body = std::make_shared<CutReader>(whole.substr(0, cut), 7777);
    Reply rep = Serve(h_, std::move(r));
    EXPECT_NE(rep.Code(), 0) << cut << ": " << rep.body;
    EXPECT_EQ(Tree(Abs("private")), (std::vector<std::string>{"first.bin"})) << cut;
  }
}

// A multipart body made as it is read: a destination and one file part of
// `size` bytes.
class GeneratedUpload final : public base::Reader {
 public:
  // The sizes of head_ and tail_ frame the generated part, and the total length is head_ + size_ +
  // tail_. The boundary has to equal the one in the request's Content-Type.
  GeneratedUpload(std::string dest, uint64_t size) : size_(size) {
    head_ = "--BOUNDARYqz\r\nContent-Disposition: form-data; name=\"destination\"\r\n\r\n" + dest +
            "\r\n--BOUNDARYqz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"huge.bin\"\r\n\r\n";
    tail_ = "\r\n--BOUNDARYqz--\r\n";
  }
  // pos_ is the place in the whole virtual body, and comparing it with the section ends picks the
  // source of the next bytes. One call can run from the head into the content or from there into
  // the tail. Once the tail is used up it returns 0, which ends the body.
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = 0;
    while (n < buf.size()) {
      if (pos_ < head_.size()) {
        buf[n++] = head_[pos_++];
      } else if (pos_ < head_.size() + size_) {
        // The minimum is taken in 64 bits and narrowed afterwards; the result is no larger than
        // the buffer, so the cast loses nothing.
        size_t k = static_cast<size_t>(std::min<uint64_t>(buf.size() - n, head_.size() + size_ - pos_));
        std::memset(buf.data() + n, 'z', k);
        n += k;
        pos_ += k;
      } else if (pos_ < head_.size() + size_ + tail_.size()) {
        buf[n++] = tail_[pos_ - head_.size() - size_];
        ++pos_;
      } else {
        break;
      }
    }
    return n;
  }

 private:
  std::string head_, tail_;
  uint64_t size_;
  uint64_t pos_ = 0;
};

// The key includes the colon, so "VmRSS:" matches that one field. A line looks like "VmRSS:
// 5120 kB": stoll skips the blanks and stops at the unit, giving 5120. A key that is not there
// gives -1.
int64_t StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoll(line.substr(std::strlen(key)));
  }
  return -1;
}

// 1 GiB with QUILLORA_LONG=1; 256 MiB otherwise, still far past what a
// buffer of the part could hide in the bound.
TEST_F(ExplorerRoutes, AGigabytePartPassesThroughAFixedBuffer) {
  Build(api::DeviceType::DeviceTypeShare);
  // The variable just has to be set; its value is not looked at. The sizes are 1073741824 or
  // 268435456 bytes.
  const uint64_t size = std::getenv("QUILLORA_LONG") ? uint64_t{1} << 30 : uint64_t{256} << 20;
  // The peak is measured from here on.
  std::ofstream("/proc/self/clear_refs") << "5";
  const int64_t before = StatusKb("VmRSS:");
  auto r = MakeRequest("POST", "/api/file/basic/upload/", "",
                       {{"Content-Type", "multipart/form-data; boundary=BOUNDARYqz"}});
  r.body = std::make_shared<GeneratedUpload>(P("private"), size);
  Reply rep = Serve(h_, std::move(r));
  // Read right after the request, before the checks below can use memory of their own.
  const int64_t peak = StatusKb("VmHWM:");
  EXPECT_EQ(rep.body, "{}\n");
  EXPECT_EQ(std::filesystem::file_size(Abs("private", "huge.bin")), size);
  // StatusKb gives -1 when it finds no value, and a difference from that would mean nothing.
  ASSERT_GT(before, 0);
  // The values are in KiB, so the bound is 16 MiB, a sixteenth of the smaller upload. Holding the
  // part in memory would break it by far, while fixed buffers fit.
  EXPECT_LT(peak - before, 16 * 1024) << "grew by " << (peak - before) << " KiB";
  std::filesystem::remove(Abs("private", "huge.bin"));
}

}  // namespace
}  // namespace quillora::fileserve
