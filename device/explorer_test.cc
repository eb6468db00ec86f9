// The local explorer over temporary roots: path cleaning and its refusals,
// the client role's "dl"-only rule for remote callers, listings (root list,
// filter, links, the bare "abs" root, the hidden "share" folder, paging),
// status records, the virtual root as a file and the device-level methods.
#include "device/explorer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/api/errors.h"
#include "lib/httpserver/request.h"
#include "lib/httpserver/response.h"
#include "lib/httpserver/url.h"
#include "device/explorer_util_test.h"
#include "device/searchfilter.h"
#include "sdkbase/errscope/errscope.h"

namespace quillora::device::explorertest {
namespace {

using sdkbase::models::FileBasicEntry;
using sdkbase::models::FileBasicListRequest;

// The scope error's code, 0 for a plain error.
int64_t CodeOf(const base::Error& e) {
  const auto* s = sdkbase::errscope::FindScopeErr(e);
  return s ? s->code : 0;
}

// Keeps the order of the entries, so comparing the result directly also checks the listing's
// order. Tests wrap it in Sorted when only the set of names matters.
std::vector<std::string> Names(const api::FileEntries& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.Name);
  return out;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Gives a page size above the entry count of any folder filled here. A test that wants several
// pages lowers PageSize itself, as ListingFiltersAndPages does with 10.
FileBasicListRequest List(std::string path) {
  FileBasicListRequest r;
  r.Path = std::move(path);
  r.PageSize = 601;
  return r;
}

// Ok means that no error is expected. The status table further down also uses it as a filler in
// rows that compare the error's text instead.
enum class Want { Ok, EmptyPath, NotMatched, NotSupported, NotFound };

// Matches with Is, so an error that wraps the expected one with more text still passes. The caller
// must first assert that the result failed, because only then is there an error to hand over.
// Calling it with Want::Ok is itself a failure.
void ExpectErr(const base::Error& e, Want w, const std::string& what) {
  switch (w) {
    case Want::EmptyPath: EXPECT_TRUE(e.Is(api::ErrEmptyPath())) << what << ": " << e.Text(); break;
    case Want::NotMatched: EXPECT_TRUE(e.Is(api::ErrDeviceNotMatched())) << what << ": " << e.Text(); break;
    case Want::NotSupported: EXPECT_TRUE(e.Is(api::ErrNotSupported())) << what << ": " << e.Text(); break;
    case Want::NotFound: EXPECT_TRUE(e.Is(base::ErrNotExist())) << what << ": " << e.Text(); break;
    case Want::Ok: ADD_FAILURE() << what << ": unexpected error " << e.Text(); break;
  }
}

using ExplorerTest = ExplorerFixture;

// Cleaning works on the whole virtual path, device id included. "/<id>/home/../desktop/a" becomes
// "/<id>/desktop/a" and lands in another root, while "/<id>/home/../../etc" loses the id as well,
// becomes "/etc" and is refused because "etc" is not this device.
TEST_F(ExplorerTest, ToAbsPathCleansThenRefuses) {
  AddRoot("home");
  AddRoot("desktop");
  Build();
  const std::string id(kDeviceId);
  struct Case {
    std::string path;
    Want want;
    std::string abs;  // when Ok
  };
  // The refusals are distinct: an empty or relative path is EmptyPath, a first part that is not
  // this device is NotMatched, the device without a root is NotSupported, and an unknown root is
  // NotFound. A first part that ends in "-<id>", such as "x-y-<id>", still counts as this device.
  const std::vector<Case> cases = {
      {P("home", "/a/b.txt"), Want::Ok, Abs("home", "a/b.txt")},
      {P("home"), Want::Ok, Abs("home")},
      {P("home", "/"), Want::Ok, Abs("home")},
      {"/x-y-" + id + "/home/a", Want::Ok, Abs("home", "a")},
      {"//" + id + "//home/./a//", Want::Ok, Abs("home", "a")},
      {P("home", "/../desktop/a"), Want::Ok, Abs("desktop", "a")},
      // Cleaning never climbs above the root's own folder.
      {P("home", "/a/../../desktop"), Want::Ok, Abs("desktop")},
      {P("home", "/../../etc"), Want::NotMatched, ""},
      {P("home", "/../../../etc/passwd"), Want::NotMatched, ""},
      {"", Want::EmptyPath, ""},
      {"home/a", Want::EmptyPath, ""},
      {"/", Want::NotMatched, ""},
      {"/OTHER/home/a", Want::NotMatched, ""},
      {"/" + id, Want::NotSupported, ""},
      {"/" + id + "/", Want::NotSupported, ""},
      {P("nosuch", "/a"), Want::NotFound, ""},
  };
  for (const auto& c : cases) {
    auto r = ex_->toAbsPath(Local(), c.path);
    if (c.want == Want::Ok) {
      // The assertion ends the test on failure, so the result is never dereferenced while it holds
      // an error.
      ASSERT_TRUE(r) << c.path << ": " << r.error().Text();
      EXPECT_EQ(*r, c.abs) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path << " gave " << *r;
      ExpectErr(r.error(), c.want, c.path);
    }
  }
}

// Unlike toAbsPath, the plural form refuses a path that names a whole root. The check comes after
// cleaning, so "/home/x/.." is refused just like "/home". One bad path fails the whole call, even
// when the other paths are good.
TEST_F(ExplorerTest, ToAbsPathsRefusesWholeRootsAndStopsAtFirstRefusal) {
  AddRoot("home");
  Build();
  auto ok = ex_->toAbsPaths(Local(), {P("home", "/a"), P("dl", "/b/../c")});
  ASSERT_TRUE(ok) << ok.error().Text();
  // Results come back in the order of the input, already cleaned: "/b/../c" under "dl" resolves to
  // "c".
  EXPECT_EQ(*ok, (std::vector<std::string>{Abs("home", "a"), Abs("dl", "c")}));

  struct Case {
    std::vector<std::string> paths;
    Want want;
  };
  const std::vector<Case> cases = {
      {{P("home", "/a"), P("home")}, Want::NotSupported},
      {{P("home", "/a"), P("home", "/x/..")}, Want::NotSupported},
      {{P("home", "/a"), "/" + std::string(kDeviceId)}, Want::NotSupported},
      {{P("home", "/a"), "/OTHER/home/a"}, Want::NotMatched},
      {{P("home", "/a"), "relative"}, Want::EmptyPath},
      {{P("nosuch", "/a"), P("home", "/a")}, Want::NotFound},
  };
  for (const auto& c : cases) {
    auto r = ex_->toAbsPaths(Local(), c.paths);
    ASSERT_FALSE(r) << c.paths.back();
    ExpectErr(r.error(), c.want, c.paths.back());
  }
}

// On the client role a caller that is not a local access reaches "dl" and
// nothing else, through every way in: listing, status, path resolution.
TEST_F(ExplorerTest, ClientRoleRemoteCallerReachesOnlyDl) {
  AddRoot("home");
  // The role is set before Build here and again at the end of the test, so the explorer is built
  // under the role being checked.
  SetRole(api::DeviceType::DeviceTypeUser);
  Build();
  WriteFile(Abs("dl", "f.txt"), "x");
  WriteFile(Abs("home", "g.txt"), "y");

  // A null context and one without an address count as remote: only a context from Local() reaches
  // "home". A refused root answers NotFound, the same as a root that does not exist, so the caller
  // cannot tell the two apart.
  struct Case {
    std::string name;
    base::ContextPtr ctx;
    std::string root;
    bool reach;
  };
  const std::vector<Case> cases = {
      {"remote dl", Remote(), "dl", true},       {"remote home", Remote(), "home", false},
      {"remote private", Remote(), "private", false}, {"no address", base::Background(), "home", false},
      {"null context", nullptr, "home", false},  {"local home", Local(), "home", true},
      {"local dl", Local(), "dl", true},
  };
  for (const auto& c : cases) {
    auto l = ex_->ListDir(c.ctx, List(P(c.root)));
    // Asks for a file that exists under "dl" and "home", and for the root itself under "private".
    // A refusal therefore comes from the role rule and not from a missing file.
    auto s = ex_->Stat(c.ctx, {P(c.root, c.root == "dl" ? "/f.txt" : (c.root == "home" ? "/g.txt" : ""))});
    // No file "x" is ever created, yet the reachable cases succeed: resolving a path does not
    // require its target to exist.
    auto a = ex_->toAbsPath(c.ctx, P(c.root, "/x"));
    auto as = ex_->toAbsPaths(c.ctx, {P(c.root, "/x")});
    auto sp = ex_->splitClean(c.ctx, P(c.root, "/x"));
    if (c.reach) {
      // The streamed error text is evaluated only when the expectation fails, so error() is not
      // called on a good result.
      EXPECT_TRUE(l) << c.name << ": " << l.error().Text();
      EXPECT_TRUE(s) << c.name << ": " << s.error().Text();
      EXPECT_TRUE(a) << c.name;
      EXPECT_TRUE(as) << c.name;
      EXPECT_TRUE(sp) << c.name;
    } else {
      ASSERT_FALSE(l) << c.name;
      ExpectErr(l.error(), Want::NotFound, c.name + " list");
      ASSERT_FALSE(s) << c.name;
      ExpectErr(s.error(), Want::NotFound, c.name + " stat");
      ASSERT_FALSE(a) << c.name;
      ExpectErr(a.error(), Want::NotFound, c.name + " toAbsPath");
      ASSERT_FALSE(as) << c.name;
      ExpectErr(as.error(), Want::NotFound, c.name + " toAbsPaths");
      ASSERT_FALSE(sp) << c.name;
      ExpectErr(sp.error(), Want::NotFound, c.name + " splitClean");
    }
  }
  // The storage role has no such rule.
  SetRole(api::DeviceType::DeviceTypeShare);
  Build();
  EXPECT_TRUE(ex_->ListDir(Remote(), List(P("home"))));
  // Even a null context resolves "home" once the role has changed, which shows that the refusals
  // above depend on the role and not on the context alone.
  EXPECT_TRUE(ex_->toAbsPath(nullptr, P("home", "/g.txt")));
}

TEST_F(ExplorerTest, ListingTheVirtualRoot) {
  AddRoot("home");
  AddRoot("cache");
  Build();
  // A bare "/" is not the root list. The list needs the device id, either alone, with a trailing
  // slash or behind a "-" prefix.
  auto top = ex_->ListDir(Local(), List("/"));
  ASSERT_FALSE(top);
  ExpectErr(top.error(), Want::NotSupported, "/");

  for (const std::string& p : {"/" + std::string(kDeviceId), "/" + std::string(kDeviceId) + "/",
                              "/a-b-" + std::string(kDeviceId)}) {
    auto l = ex_->ListDir(Remote(), List(p));
    ASSERT_TRUE(l) << p << ": " << l.error().Text();
    EXPECT_EQ(l->next, "") << p;
    // Four roots: the two added above, plus "dl" and "private", which the fixture brings by
    // itself.
    EXPECT_EQ(l->total, 4) << p;
    EXPECT_EQ(Sorted(Names(l->entries)), (std::vector<std::string>{"cache", "dl", "home", "private"})) << p;
    // Root entries carry fixed values, not the status of the folder on disk. They are read-only
    // although the mode is 0777, and the rights, time and link stay empty.
    for (const auto& e : l->entries) {
      EXPECT_EQ(e.FileType, "dir");
      EXPECT_EQ(e.Mode, 0777u);
      EXPECT_EQ(e.Size, "0");
      EXPECT_TRUE(e.Readonly);
      EXPECT_EQ(e.Rights, "");
      EXPECT_EQ(e.ModifiedTime, "");
      EXPECT_EQ(e.Link, "");
    }
  }
  auto other = ex_->ListDir(Local(), List("/OTHER/home"));
  ASSERT_FALSE(other);
  ExpectErr(other.error(), Want::NotMatched, "other device");
  auto missing = ex_->ListDir(Local(), List(P("nosuch")));
  ASSERT_FALSE(missing);
  ExpectErr(missing.error(), Want::NotFound, "unknown root");
}

TEST_F(ExplorerTest, CleaningComesBeforeTheSplit) {
  AddRoot("home");
  AddRoot("desktop");
  Build();
  WriteFile(Abs("desktop", "a"), "abc");
  // Splitting before cleaning would take "home" as the root and look for the file below it. The
  // record must instead show "/desktop/a" as its root path and the three bytes of the file in
  // "desktop".
  auto s = ex_->Stat(Local(), {P("home", "/../desktop/a")});
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(s->size(), 1u);
  EXPECT_EQ((*s)[0].Name, "a");
  EXPECT_EQ((*s)[0].Size, "3");
  EXPECT_EQ((*s)[0].RootPath, "/desktop/a");

  auto etc = ex_->ListDir(Local(), List(P("home", "/../../etc")));
  ASSERT_FALSE(etc);
  ExpectErr(etc.error(), Want::NotMatched, "climbing");
}

TEST_F(ExplorerTest, BareAbsRootWithLinkSetting) {
  AddRoot("abs");
  Build();
  // Gives the root one folder with one file, so a real listing of the top ("sub") can be told from
  // one of the level below ("f").
  std::filesystem::create_directories(Abs("abs", "sub"));
  WriteFile(Abs("abs", "sub/f"), "1");

  // No link setting: an ordinary root.
  auto plain = ex_->ListDir(Local(), List(P("abs")));
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(Names(plain->entries), (std::vector<std::string>{"sub"}));

  // Set after Build, without building again: the explorer must read this setting when it is asked,
  // not keep a copy from construction.
  app_->StaticInfo().AbsLinkTo = "Users/me";
  auto bare = ex_->ListDir(Local(), List(P("abs")));
  ASSERT_FALSE(bare);
  // With the setting in place, listing the bare root fails on purpose. The error carries a scope
  // and a code, and its text is no message but the path that the setting points to: "/<id>/abs/"
  // followed by "Users/me" and a closing slash.
  EXPECT_EQ(CodeOf(bare.error()), -1007);
  EXPECT_EQ(sdkbase::errscope::FindScopeErr(bare.error())->scope, "filebasic");
  EXPECT_EQ(bare.error().Text(), "/" + std::string(kDeviceId) + "/abs/Users/me/");

  // The setting affects only the bare root; a path below it is still listed from disk.
  auto below = ex_->ListDir(Local(), List(P("abs", "/sub")));
  ASSERT_TRUE(below) << below.error().Text();
  EXPECT_EQ(Names(below->entries), (std::vector<std::string>{"f"}));

  // The root list puts the same target into the Link of "abs" and leaves it empty for the other
  // roots, so a client can learn it without meeting the error first.
  auto roots = ex_->ListDir(Local(), List("/" + std::string(kDeviceId)));
  ASSERT_TRUE(roots);
  for (const auto& e : roots->entries) {
    EXPECT_EQ(e.Link, e.Name == "abs" ? "/" + std::string(kDeviceId) + "/abs/Users/me/" : "") << e.Name;
  }
}

// Hiding needs three things together: the administrator as user, a listing of the top of
// "private", and a "share" root that lies inside it. Each of the last three cases breaks exactly
// one of them and must show the folder.
TEST_F(ExplorerTest, AdministratorsPrivateTopHidesTheShareRoot) {
  struct Case {
    std::string name;
    std::string share_rel;  // where the "share" root lies
    std::string user;
    std::string rest;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"admin, share inside private", "private/share", "admin-token", "", false},
      {"other user", "private/share", std::string(kUser), "", true},
      {"deeper listing", "private/share", "admin-token", "/deeper", true},
      {"share elsewhere", "elsewhere/share", "admin-token", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the root left by the previous case, so that this case's location takes its place.
    roots_.erase("share");
    AddRoot("share", c.share_rel);
    // A folder named "share" exists at both levels in every case. If it is absent from a listing,
    // it was hidden and not simply never there.
    std::filesystem::create_directories(Abs("private", "share"));
    std::filesystem::create_directories(Abs("private", "deeper/share"));
    WriteFile(Abs("private", "zfile"), "z");
    WriteFile(Abs("private", "deeper/zfile"), "z");
    // Calls the factory directly instead of Build because the user changes from case to case.
    ex_ = newDeviceExplorer(c.user, roots_, false, *app_);
    ASSERT_TRUE(ex_);
    auto l = ex_->ListDir(Local(), List(P("private", c.rest)));
    ASSERT_TRUE(l) << l.error().Text();
    const auto names = Names(l->entries);
    const bool has = std::find(names.begin(), names.end(), "share") != names.end();
    EXPECT_EQ(has, c.shown);
    // The neighbouring file must stay visible, which rules out a listing that lost more than the
    // one entry.
    EXPECT_NE(std::find(names.begin(), names.end(), "zfile"), names.end());
  }
}

TEST_F(ExplorerTest, LinksInAListing) {
  Build();
  std::filesystem::create_directories(Abs("private", "d"));
  WriteFile(Abs("private", "f.txt"), "hello");
  // The links are relative, and Link must return the target exactly as stored ("f.txt", not an
  // absolute path). The target "gone" is never created.
  ASSERT_EQ(::symlink("f.txt", Abs("private", "lf").c_str()), 0);
  ASSERT_EQ(::symlink("d", Abs("private", "ld").c_str()), 0);
  ASSERT_EQ(::symlink("gone", Abs("private", "dangling").c_str()), 0);

  auto l = ex_->ListDir(Local(), List(P("private")));
  ASSERT_TRUE(l) << l.error().Text();
  std::map<std::string, FileBasicEntry> by;
  for (const auto& e : l->entries) by[e.Name] = e;
  // Two real entries and three links; the dangling link is not dropped. The count must be checked
  // before the lookups below, since indexing the map with a missing name would insert a blank
  // entry.
  ASSERT_EQ(by.size(), 5u);
  // A listing describes the link itself and not its target, so even the link to a folder has the
  // type "file". The ten characters of Rights are a type letter and nine permission characters.
  for (const char* n : {"lf", "ld", "dangling"}) {
    const auto& e = by[n];
    EXPECT_EQ(e.FileType, "file") << n;
    EXPECT_TRUE(e.Mode & fs::ModeSymlink) << n;
    EXPECT_EQ(e.Rights.front(), 'L') << n;
    EXPECT_EQ(e.Rights.size(), 10u) << n;
  }
  EXPECT_EQ(by["lf"].Link, "f.txt");
  EXPECT_EQ(by["ld"].Link, "d");
  EXPECT_EQ(by["dangling"].Link, "gone");
  EXPECT_EQ(by["f.txt"].Link, "");
  EXPECT_EQ(by["d"].FileType, "dir");
  EXPECT_EQ(by["d"].Rights.front(), 'd');
  EXPECT_TRUE(by["d"].Mode & fs::ModeDir);
  EXPECT_EQ(by["d"].IconType, "dir");
  EXPECT_EQ(by["f.txt"].IconType, "doc");
  EXPECT_EQ(by["f.txt"].Size, "5");
  EXPECT_EQ(by["f.txt"].RootPath, "/private/f.txt");
  EXPECT_EQ(by["f.txt"].Rights.front(), '-');
  EXPECT_FALSE(by["f.txt"].Readonly);
}

TEST_F(ExplorerTest, RecordTimesAndModeText) {
  Build();
  const std::string f = Abs("private", "t.bin");
  WriteFile(f, "");
  // The mode is set explicitly because the one given at creation depends on the process's umask.
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  // 2024-05-01 05:04:05 UTC, shown 8 hours east.
  const struct timespec ts[2] = {{1714539845, 0}, {1714539845, 0}};
  // Must follow the write, which would otherwise set the modification time to now. The second
  // element of ts is the modification time, the first the access time.
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
  auto s = ex_->Stat(Local(), {P("private", "/t.bin")});
  ASSERT_TRUE(s) << s.error().Text();
  const auto& e = (*s)[0];
  EXPECT_EQ(e.ModifiedTime, "2024-05-01 13:04:05");
  // The tick is in milliseconds and is not shifted by a time zone: 1714539845 seconds times 1000.
  EXPECT_EQ(e.ModifiedTick, "1714539845000");
  EXPECT_EQ(e.Mode, 0640u);
  // 0640 reads as "rw-", "r--" and "---", after a leading "-" for a regular file.
  EXPECT_EQ(e.Rights, "-rw-r-----");
  EXPECT_EQ(e.FileType, "file");
  EXPECT_EQ(e.Link, "");
  EXPECT_FALSE(e.Readonly);
}

TEST_F(ExplorerTest, ListingFiltersAndPages) {
  Build();
  // File number i holds i bytes, which gives the files known sizes from 0 to 24 for the size order
  // below. Only "f1.txt" and the one-byte picture tie.
  for (int i = 0; i < 25; ++i) WriteFile(Abs("private", "f" + std::to_string(i) + ".txt"), std::string(i, 'x'));
  WriteFile(Abs("private", "pic.JPG"), "j");
  WriteFile(Abs("private", ".hidden"), "h");
  std::filesystem::create_directories(Abs("private", ".quillora_data"));
  std::filesystem::create_directories(Abs("private", ".quillora_recycle"));
  std::filesystem::create_directories(Abs("private", ".dotdir"));
  std::filesystem::create_directories(Abs("private", "dir"));
  ASSERT_EQ(::mkfifo(Abs("private", "pipe").c_str(), 0600), 0);

  auto all = ex_->ListDir(Local(), List(P("private")));
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->total, 27);  // 25 texts, the picture, "dir"
  EXPECT_EQ(all->entries.front().Name, "dir");

  auto hidden = List(P("private"));
  // Adds dot folders only. A dot file stays out either way, hence 28 and not 29.
  hidden.ShowHidden = true;
  auto h = ex_->ListDir(Local(), hidden);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->total, 28);  // plus ".dotdir", never the hidden file or the system's folders
  const auto hn = Names(h->entries);
  EXPECT_NE(std::find(hn.begin(), hn.end(), ".dotdir"), hn.end());

  auto images = List(P("private"));
  // The parts between "|" are alternatives: "dir" keeps folders, and "image" keeps files by their
  // icon type, here with an upper-case extension.
  images.Filter = "image|dir";
  auto im = ex_->ListDir(Local(), images);
  ASSERT_TRUE(im);
  EXPECT_EQ(Names(im->entries), (std::vector<std::string>{"dir", "pic.JPG"}));

  auto search = List(P("private"));
  // The search ignores case and matches part of the name: "F2" finds "f2.txt" and "f20.txt" to
  // "f24.txt", six in all.
  search.Search = "F2";
  auto se = ex_->ListDir(Local(), search);
  ASSERT_TRUE(se);
  EXPECT_EQ(Names(se->entries), (std::vector<std::string>{"f2.txt", "f20.txt", "f21.txt", "f22.txt", "f23.txt",
                                                          "f24.txt"}));

  // Pages of 10 by size (descending by default) cover everything once.
  auto req = List(P("private"));
  req.Order = "size";
  req.PageSize = 10;
  std::vector<std::string> seen;
  // 27 entries in pages of 10 need three rounds (10, 10 and 7). The guard ends the loop if the
  // next position never becomes empty.
  for (int guard = 0; guard < 10; ++guard) {
    auto p = ex_->ListDir(Local(), req);
    ASSERT_TRUE(p) << p.error().Text();
    // The total counts all matching entries, not those on the page, so it stays the same on each
    // round.
    EXPECT_EQ(p->total, 27);
    for (const auto& e : p->entries) seen.push_back(e.Name);
    if (p->next.empty()) break;
    // The position is passed back exactly as received; the first request leaves it unset.
    req.Position = p->next;
  }
  ASSERT_EQ(seen.size(), 27u);
  EXPECT_EQ(seen[0], "dir");
  EXPECT_EQ(seen[1], "f24.txt");
  EXPECT_EQ(seen.back(), "f0.txt");
  // 27 names seen and 27 distinct ones mean that no entry was repeated or skipped at a page
  // border.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 27u);
}

TEST_F(ExplorerTest, ListingAMissingFolderKeepsTheNotFoundCause) {
  Build();
  auto l = ex_->ListDir(Local(), List(P("private", "/nowhere")));
  ASSERT_FALSE(l);
  // The text gains a prefix, yet the cause must remain findable, both through Is and through the
  // scope helper. rfind with position 0 tests for "starts with".
  EXPECT_EQ(l.error().Text().rfind("readdir failed: ", 0), 0u) << l.error().Text();
  EXPECT_TRUE(l.error().Is(base::ErrNotExist()));
  EXPECT_TRUE(sdkbase::errscope::IsNotExist(l.error()));
}

TEST_F(ExplorerTest, StatRecordsAndRefusals) {
  AddRoot("cache", "tmp");
  Build();
  WriteFile(Abs("private", "a"), "1");
  WriteFile(Abs("private", "b"), "22");
  ASSERT_EQ(::mkfifo(Abs("private", "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("b", Abs("private", "lb").c_str()), 0);

  auto two = ex_->Stat(Local(), {P("private", "/b"), P("private", "/a")});
  ASSERT_TRUE(two) << two.error().Text();
  // Records follow the order of the request, "b" before "a", not the order of names.
  EXPECT_EQ(Names(*two), (std::vector<std::string>{"b", "a"}));

  // Status follows links.
  auto lb = ex_->Stat(Local(), {P("private", "/lb")});
  ASSERT_TRUE(lb);
  // The size is that of "b", two bytes. A listing would have described the link instead.
  EXPECT_EQ((*lb)[0].Size, "2");
  EXPECT_FALSE((*lb)[0].Mode & fs::ModeSymlink);

  // The device alone can be asked for its status, although toAbsPath refuses it. The answer has
  // the name "/" and fixed values, since no single folder stands behind it.
  auto dev = ex_->Stat(Local(), {"/" + std::string(kDeviceId)});
  ASSERT_TRUE(dev) << dev.error().Text();
  EXPECT_EQ((*dev)[0].Name, "/");
  EXPECT_EQ((*dev)[0].FileType, "dir");
  EXPECT_EQ((*dev)[0].Mode, 0777u);
  EXPECT_EQ((*dev)[0].Size, "0");
  EXPECT_EQ((*dev)[0].ModifiedTime, "");

  auto root = ex_->Stat(Local(), {P("private")});
  ASSERT_TRUE(root);
  EXPECT_EQ((*root)[0].FileType, "dir");
  // RootPath begins at the root and leaves out the device id.
  EXPECT_EQ((*root)[0].RootPath, "/private");

  struct Case {
    std::vector<std::string> paths;
    std::string text;  // plain error text, or empty with want
    Want want;
  };
  // One failing path fails the whole request, as in the first row, where "a" exists. The pipe
  // exists too and is refused for its kind.
  const std::vector<Case> cases = {
      {{P("private", "/a"), P("private", "/missing")}, "", Want::NotFound},
      {{P("private", "/fifo")}, "stat not support", Want::Ok},
      {{P("cache")}, "stat cache not support", Want::Ok},
      {{"/"}, "", Want::NotSupported},
      {{P("private", "/a"), "/OTHER/x/y"}, "", Want::NotMatched},
      {{P("nosuch")}, "", Want::NotFound},
      {{""}, "", Want::EmptyPath},
  };
  for (const auto& c : cases) {
    auto r = ex_->Stat(Local(), c.paths);
    ASSERT_FALSE(r) << c.paths.back();
    // When a text is given, it alone is compared and the want is ignored.
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Text(), c.text) << c.paths.back();
    } else {
      ExpectErr(r.error(), c.want, c.paths.back());
    }
  }
}

TEST_F(ExplorerTest, SearchFilterDropsSpecialAndOwnEntries) {
  // Builds entries in memory, so devices and sockets can be covered without creating them. The
  // filter gets only a name and the type bits to work with.
  auto mk = [](std::string name, mode_t type) {
    DirEntry d;
    d.name = std::move(name);
    d.st.st_mode = type | 0644;
    return d;
  };
  const std::vector<DirEntry> base = {
      mk("a.txt", S_IFREG),      mk("b.mp4", S_IFREG),         mk("tmp", S_IFDIR),
      mk(".h", S_IFREG),         mk(".hd", S_IFDIR),           mk(".quillora_data", S_IFDIR),
      mk(".quillora_recycle", S_IFDIR), mk("chr", S_IFCHR),   mk("blk", S_IFBLK),
      mk("fifo", S_IFIFO),       mk("sock", S_IFSOCK),         mk("Photo.PNG", S_IFREG),
      mk("noext", S_IFREG),      mk("link", S_IFLNK),
  };
  struct Case {
    std::string name;
    std::string root, rest, search, filter;
    bool hidden;
    std::vector<std::string> kept;
  };
  // "tmp" is dropped only at the top of the "cache" root; with "/x" as the rest it stays. Links
  // are kept, while devices, pipes and sockets never are. An extension may be written with or
  // without its dot and in any case: "txt|.png" keeps "a.txt" and "Photo.PNG". A filter and a
  // search must both match.
  const std::vector<Case> cases = {
      {"plain", "home", "", "", "", false, {"a.txt", "b.mp4", "tmp", "Photo.PNG", "noext", "link"}},
      {"top of cache", "cache", "", "", "", false, {"a.txt", "b.mp4", "Photo.PNG", "noext", "link"}},
      {"deeper in cache", "cache", "/x", "", "", false, {"a.txt", "b.mp4", "tmp", "Photo.PNG", "noext", "link"}},
      {"show hidden", "home", "", "", "", true, {"a.txt", "b.mp4", "tmp", ".hd", "Photo.PNG", "noext", "link"}},
      {"dirs only", "home", "", "", "dir", false, {"tmp"}},
      {"icon type", "home", "", "", "video", false, {"b.mp4"}},
      {"extensions", "home", "", "", "txt|.png", false, {"a.txt", "Photo.PNG"}},
      {"search any case", "home", "", "PHO", "", false, {"Photo.PNG"}},
      {"filter and search", "home", "", "a", "doc|image", false, {"a.txt"}},
  };
  for (const auto& c : cases) {
    // SearchFilter removes entries from the vector it is given, so each case works on a fresh
    // copy.
    auto v = base;
    SearchFilter(v, c.root, c.rest, c.search, c.filter, c.hidden);
    std::vector<std::string> got;
    for (const auto& d : v) got.push_back(d.name);
    EXPECT_EQ(got, c.kept) << c.name;
  }
}

TEST_F(ExplorerTest, SearchFilterNetfsKeepsOrderAndHiddenWhenAsked) {
  // An entry of the network kind is described by its full path and mode; Name() yields the last
  // part, such as "b.jpg" for "/r/b.jpg".
  auto mk = [](std::string path, uint32_t mode) {
    auto f = std::make_shared<netfs::SourceFile>();
    f->FilePath = std::move(path);
    f->FileMode = mode;
    return netfs::NetFileInfoPtr(f);
  };
  const netfs::NetFileInfos in = {mk("/r/b.jpg", 0644), mk("/r/.h", 0644), mk("/r/d", netfs::kModeDir | 0755),
                                  mk("/r/a.txt", 0644)};
  // Here showing hidden entries brings back the dot file too, unlike in SearchFilter, which still
  // drops it. The input is left alone and a new list is returned.
  EXPECT_EQ(SearchFilterNetfs(in, "r", "", "", "", true), in);
  auto plain = SearchFilterNetfs(in, "r", "", "", "", false);
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0]->Name(), "b.jpg");
  EXPECT_EQ(plain[1]->Name(), "d");
  EXPECT_EQ(plain[2]->Name(), "a.txt");
  auto dirs = SearchFilterNetfs(in, "r", "", "", "dir|image", false);
  ASSERT_EQ(dirs.size(), 2u);
  // The order is that of the input, not of the filter's parts: "dir" comes first in the filter,
  // yet the picture stays in front.
  EXPECT_EQ(dirs[0]->Name(), "b.jpg");
  EXPECT_EQ(dirs[1]->Name(), "d");
}

TEST_F(ExplorerTest, RootFileListsReadableRoots) {
  AddRoot("gone");
  AddRoot("home");
  // The folder disappears while its root stays in the map, so the listing below must skip a root
  // it cannot read instead of failing.
  std::filesystem::remove(Abs("gone"));
  Build();
  auto f = NewRootFile(std::string(kDeviceId), roots_);
  auto all = f->Readdir(0);
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const auto& i : *all) {
    names.push_back(i->Name());
    EXPECT_TRUE(i->IsDir());
    EXPECT_TRUE(i->Mode() & fs::ModeDir);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"dl", "home", "private"}));
  // A count above zero limits the result. Two entries still come back after the full listing, so
  // that earlier call has not used them up.
  auto one = f->Readdir(2);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 2u);
  auto st = f->Stat();
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->Name(), std::string(kDeviceId));
  EXPECT_TRUE((*st)->IsDir());
  EXPECT_EQ((*st)->Mode().Bits(), 0777u);
  EXPECT_EQ((*st)->Size(), 0);
  // The virtual root has no bytes of its own, so reading and seeking are refused, while Close
  // succeeds.
  char buf[4];
  auto r = f->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(api::ErrNotSupported()));
  auto sk = f->Seek(0, base::Whence::kStart);
  ASSERT_FALSE(sk);
  EXPECT_TRUE(sk.error().Is(api::ErrNotSupported()));
  EXPECT_TRUE(f->Close());
}

TEST_F(ExplorerTest, DeviceLevelAnswers) {
  AddRoot("home");
  AddRoot("cache");
  Build();
  WriteFile(Abs("home", "a.txt"), "abc");
  EXPECT_EQ(ex_->DeviceId(), std::string(kDeviceId));
  EXPECT_EQ(ex_->RelativeDeviceId(), std::string(kDeviceId));
  EXPECT_EQ(ex_->ReliativeDeviceId(), std::string(kDeviceId));
  EXPECT_EQ(ex_->VirtualName(), "LOCAL");
  EXPECT_EQ(ex_->String(), "device explorer:" + std::string(kDeviceId));
  // The explorer serves several interfaces itself. The casts give the address of the matching
  // base, which can differ from that of the whole object.
  EXPECT_EQ(ex_->FileExplorer(), static_cast<api::FileExplorer*>(ex_.get()));
  EXPECT_EQ(ex_->Recycle(), static_cast<api::ActionRecycle*>(ex_.get()));
  // The calls after this one go on using the same explorer, so Close must leave it working.
  EXPECT_TRUE(ex_->Close());
  EXPECT_EQ(ex_->RootPaths().size(), roots_.size());

  const auto d = ex_->UserDevice();
  EXPECT_EQ(d.DeviceId, std::string(kDeviceId));
  EXPECT_EQ(d.DeviceName, std::string(kDeviceId));
  EXPECT_EQ(d.DeviceType, static_cast<int64_t>(app_->DeviceType()));
  EXPECT_EQ(d.SdkVersion, "1.7.5");
  EXPECT_EQ(d.RootPaths.size(), roots_.size());

  // The parts are joined before they are resolved, so a root and a file may come separately or as
  // one string.
  EXPECT_EQ(ex_->ToAbs({"home", "a.txt"}), Abs("home", "a.txt"));
  EXPECT_EQ(ex_->ToAbs({"home/a.txt"}), Abs("home", "a.txt"));
  EXPECT_EQ(ex_->ToAbs({"cache", "x"}), "");  // the cache root is not merged

  // The merged file system reaches the roots but the cache.
  auto fs = ex_->NetFileSystem();
  ASSERT_TRUE(fs);
  // Listed with a context that has no address, and sorted before comparing because the order is
  // not part of the check.
  auto top = fs->ListNetFile(base::Background(), "/");
  ASSERT_TRUE(top) << top.error().Text();
  std::vector<std::string> names;
  for (const auto& i : *top) names.push_back(i->Name());
  EXPECT_EQ(Sorted(names), (std::vector<std::string>{"dl", "home", "private"}));

  // The explorer is its own device and UserExplorer.
  EXPECT_EQ(ex_->Explorer().get(), static_cast<api::FileExplorer*>(ex_.get()));
  EXPECT_EQ(ex_->LocalDevice().get(), static_cast<api::UserVirtualDevice*>(ex_.get()));
}

// A reply kept in memory.
class Recorder final : public httpserver::ResponseWriter {
 public:
  base::Headers& Header() override { return h_; }
  // The first status wins and later ones are ignored; 0 means that none has been sent yet.
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  base::Result<size_t> Write(std::string_view b) override {
    // A body written without a status implies 200. If a status was already set, this call changes
    // nothing.
    WriteHeader(200);
    body_.append(b);
    return b.size();
  }
  base::Status Flush() override { return base::Ok(); }
  base::Result<base::ConnPtr> Hijack() override { return base::Fail("no hijack"); }
  int Status() const override { return status_; }
  uint64_t Written() const override { return body_.size(); }
  std::string body_;

 private:
  base::Headers h_;
  int status_ = 0;
};

// Runs a handler directly on a request built by hand, with no socket involved. The target must be
// validly escaped, since the unescaped path is taken without a check.
std::pair<int, std::string> Serve(const api::HttpHandler& h, const std::string& method, const std::string& target,
                                  std::string body = "") {
  httpserver::Request r;
  r.method = method;
  r.target = target;
  r.raw_path = target;
  r.path = *httpserver::PathUnescape(target);
  r.host = "127.0.0.1";
  // The length has to be read before the next line moves the body away.
  r.content_length = static_cast<int64_t>(body.size());
  r.body = httpserver::BodyFromString(std::move(body));
  r.ctx = base::Background();
  Recorder w;
  h(w, r);
  return {w.Status(), w.body_};
}

TEST_F(ExplorerTest, WebDavViewOfTheMergedRoots) {
  AddRoot("home");
  AddRoot("cache");
  Build();
  const std::string prefix = "/webdav/" + std::string(kDeviceId);
  auto put = Serve(ex_->WebDavRouter(), "PUT", prefix + "/home/a.txt", "hello");
  // 201 because the file did not exist before. The next check reads it from disk, which shows that
  // the write reached the real root.
  EXPECT_EQ(put.first, 201);
  EXPECT_EQ(ReadFile(Abs("home", "a.txt")), "hello");
  auto get = Serve(ex_->WebDavRouter(), "GET", prefix + "/home/a.txt");
  EXPECT_EQ(get.first, 200);
  EXPECT_EQ(get.second, "hello");
  // Cleaning keeps a request inside the roots; the cache root is not shown.
  WriteFile(Abs("cache", "c.txt"), "c");
  // (The merged file system answers a root it lacks with a plain error,
  // which the handler shows as 500.)
  for (const char* t : {"/cache/c.txt", "/home/../../cache/c.txt", "/home/../cache/c.txt"}) {
    // The third path cleans to the first one, "/cache/c.txt" below the device. Since a refusal can
    // have different statuses, the test only demands that it is not 200 and that the file's
    // content does not leak into the reply.
    auto r = Serve(ex_->WebDavRouter(), "GET", prefix + t);
    EXPECT_NE(r.first, 200) << t;
    EXPECT_NE(r.second, "c") << t;
  }
  EXPECT_EQ(Serve(ex_->WebDavRouter(), "GET", "/webdav/OTHER/home/a.txt").first, 404);
  // The file API answers: its list route takes POST only.
  EXPECT_EQ(Serve(ex_->FileRouter(), "GET", "/api/file/basic/list/").first, 405);
}

TEST_F(ExplorerTest, ABinPerRootOnlyWhenAsked) {
  AddRoot("cache");
  Build(/*recycle=*/true);
  // With recycling on, each root has a bin, including "cache", which the merged file system leaves
  // out.
  for (const auto& [name, r] : roots_) EXPECT_NE(ex_->recycle(name), nullptr) << name;
  EXPECT_NE(ex_->recycle("cache"), ex_->recycle("dl"));
  // An unknown root yields null; asking does not create a bin.
  EXPECT_EQ(ex_->recycle("nosuch"), nullptr);
  Build(/*recycle=*/false);
  for (const auto& [name, r] : roots_) EXPECT_EQ(ex_->recycle(name), nullptr) << name;
}

TEST_F(ExplorerTest, OnlyACacheRootCannotBeMerged) {
  // Also removes the "dl" and "private" roots that the fixture brings. With only "cache" left
  // there is nothing to merge, and the factory returns null instead of an empty explorer.
  roots_.clear();
  AddRoot("cache");
  EXPECT_EQ(newDeviceExplorer(kUser, roots_, false, *app_), nullptr);
}

// The cleaning is purely textual. Surplus ".." parts at the top are dropped: in "/a/../../b" the
// first removes "a", the second has nothing left to remove, and "/b" remains. An empty or relative
// path comes back unchanged, so that the caller can still recognise and refuse it.
TEST(ExplorerPaths, CleanVirtualPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"},         {"//a//b/", "/a/b"}, {"/a/./b/..", "/a"}, {"/../..", "/"},
      {"/a/../../b", "/b"}, {"", ""},          {"rel/../x", "rel/../x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanVirtualPath(in), want) << in;
}

}  // namespace
}  // namespace quillora::device::explorertest
