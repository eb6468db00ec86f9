/*
 * Pushes hand-built path lists through ServerConn over an in-process connection pair and checks
 * the reply's error, the text ServerConn returned and what then lies on disk. A push writes the
 * request and the list from the test's thread while a second thread serves them, and joins that
 * thread before it hands back the result. Tests prepare the destination directly through the file
 * system, and later pushes in a test often build on what earlier ones left. The last test feeds
 * sequencePaths from a queue, without a connection.
 */
#include "easyrsync/dir_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "easyrsync/wire.h"
#include "easyrsync/wiretest.h"
#include "lib/fs/sortwalkfs.h"

namespace quillora::easyrsync {
namespace {

namespace stdfs = std::filesystem;
using wiretest::Exists;
using wiretest::TempDir;
using wiretest::WriteFile;

constexpr uint32_t kDir = 0x80000000;

// With end false the list lacks its end record, as if the sender had been cut off. The two zero
// bytes follow either way; their length is passed because append would otherwise take "\0\0" as an
// empty C string.
std::string List(const std::vector<pathInfo>& recs, bool end = true) {
  std::string out;
  for (const auto& r : recs) AppendPathRecord(out, r);
  if (end) AppendPathRecord(out, {"", kPathEnd, 0});
  out.append("\0\0", 2);
  return out;
}

struct Served {
  std::string err;       // the reply's Err
  std::string returned;  // ServerConn's result text
};

// The user's one root is dir_/root, the destination is root/d, and dir_/outside lies beside the
// root for records that try to leave it. SetUp does not create the destination, so a test can see
// whether a push makes it.
class DirServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "root";
    dest_ = root_ + "/d";
    stdfs::create_directories(root_);
    stdfs::create_directories(dir_ / "outside");
    user_.name = "u";
    user_.roots = {root_};
  }
  // One request with its list over an in-process pair, served by ServerConn.
  Served Push(const std::string& sub, const std::string& list, std::string version = "1.7.5",
              std::string ignore = "") {
    auto [c, s] = base::ConnPair(1 << 20);
    Served out;
    // The thread keeps its own copy of s and writes out.returned by reference, while the calling
    // thread writes out.err. The join below must therefore come before out is returned.
    std::thread t([&, s = s] {
      auto st = ServerConn(base::Background(), s, nullptr, &user_);
      out.returned = st ? "" : st.error().Text();
    });
    rsyncReq req;
    req.Version = std::move(version);
    req.Dest = dest_;
    req.FileMode = kDir | 0755;
    req.CopySubAction = sub;
    req.IgnorePatterns = std::move(ignore);
    MsgBuf buf;
    EXPECT_TRUE(writeMsg(*c, req, buf.span()));
    EXPECT_TRUE(base::WriteAll(*c, list));
    rsyncResp resp;
    EXPECT_TRUE(readMsgTimeout(*c, resp, buf.span(), 10));
    out.err = resp.Err;
    (void)c->Close();
    t.join();
    return out;
  }
  // lstat reads the entry itself, so a link gives its own bits and not its target's. The mask
  // 07777 keeps the setuid, setgid and sticky bits beside the nine permission bits; FolderModes
  // relies on the sticky one.
  uint32_t Perm(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // The destination's entries (relative, sorted; links as "name->target").
  std::vector<std::string> Tree() {
    std::vector<std::string> out;
    for (auto it = stdfs::recursive_directory_iterator(dest_); it != stdfs::recursive_directory_iterator(); ++it) {
      std::string rel = it->path().string().substr(dest_.size());
      // Links are tested first because is_directory follows them: a link to a folder would
      // otherwise be listed as a folder.
      if (it->is_symlink()) rel += "->" + stdfs::read_symlink(it->path()).string();
      else if (it->is_directory()) rel += "/";
      out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
  std::string root_, dest_;
  RsyncUser user_;
};

TEST_F(DirServerTest, EmptyListCreatesDestAndRsyncClearsAllButKeptKinds) {
  EXPECT_EQ(Push("copy", List({})).err, "");
  EXPECT_TRUE(stdfs::is_directory(dest_));
  stdfs::create_directories(dest_ + "/sub/deep");
  stdfs::create_directories(dest_ + "/.quillora_data/x");
  WriteFile(dest_ + "/f", "f");
  WriteFile(dest_ + "/sub/deep/g", "g");
  WriteFile(dest_ + "/a.ops", "o");
  WriteFile(dest_ + "/sub/b.syn", "s");
  stdfs::create_symlink("f", dest_ + "/ln");
  Served r = Push("rsync", List({}));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.returned, "");
  // sub/b.syn is gone although a.ops stays, because its folder is missing from the list and is
  // removed whole. The link stays too, even though its target f was removed.
  EXPECT_EQ(Tree(), (std::vector<std::string>{"/.quillora_data/", "/.quillora_data/x/", "/a.ops", "/ln->f"}));
}

TEST_F(DirServerTest, FileWhereTheListHasAFolder) {
  stdfs::create_directories(dest_);
  WriteFile(dest_ + "/a", "x");
  ::chmod((dest_ + "/a").c_str(), 0600);
  EXPECT_EQ(Push("copy", List({{"/a", kPathDir, kDir | 0750}})).err, "");
  EXPECT_TRUE(stdfs::is_regular_file(dest_ + "/a"));  // kept, only given the folder's bits
  EXPECT_EQ(Perm(dest_ + "/a"), 0750u);
  // Under "rsync" nothing is left at /a: the file is removed and the same push makes no folder in
  // its place.
  EXPECT_EQ(Push("rsync", List({{"/a", kPathDir, kDir | 0750}})).err, "");
  EXPECT_FALSE(Exists(dest_ + "/a"));  // the comparison reports the file
}

TEST_F(DirServerTest, FolderModes) {
  stdfs::create_directories(dest_ + "/m");
  ::chmod((dest_ + "/m").c_str(), 0700);
  EXPECT_EQ(Push("copy", List({{"/m", kPathDir, kDir | 0751}, {"/n", kPathDir, kDir | 0705 | 0x00100000}})).err, "");
  EXPECT_EQ(Perm(dest_ + "/m"), 0751u);
  // The umask can only be read by setting it, so it is set to 0 and put back at once.
  mode_t um = ::umask(0);
  ::umask(um);
  // The existing /m got exactly 0751, while a new folder is subject to the process's umask: with
  // 027, the listed 0705 becomes 0700.
  EXPECT_EQ(Perm(dest_ + "/n") & 0777, 0705u & ~static_cast<uint32_t>(um));
  EXPECT_TRUE(Perm(dest_ + "/n") & S_ISVTX);  // the sticky bit goes with the permission bits
}

TEST_F(DirServerTest, Links) {
  stdfs::create_directories(dest_);
  stdfs::create_symlink("old", dest_ + "/l1");
  WriteFile(dest_ + "/l2", "file");
  // A link record carries name and target in one path, split at the newline. "copy" replaces the
  // old link l1 but leaves the regular file at l2 alone.
  auto recs = std::vector<pathInfo>{{"/l1\nnew", kPathLink, 0x08000000 | 0777},
                                    {"/l2\nt2", kPathLink, 0x08000000 | 0777},
                                    {"/l3", kPathLink, 0x08000000 | 0777},           // no target: ignored
                                    {"/sub/l4\n../x", kPathLink, 0x08000000 | 0777}};  // parent created
  EXPECT_EQ(Push("copy", List(recs)).err, "");
  EXPECT_EQ(Tree(), (std::vector<std::string>{"/l1->new", "/l2", "/sub/", "/sub/l4->../x"}));
  // "rsync": the file under the link's name is removed, no link made there.
  EXPECT_EQ(Push("rsync", List({{"/sub", kPathDir, kDir | 0755}, {"/l2\nt2", kPathLink, 0x08000000 | 0777}})).err, "");
  EXPECT_EQ(Tree(), (std::vector<std::string>{"/l1->new", "/sub/", "/sub/l4->../x"}));
}

TEST_F(DirServerTest, RsyncKeepsWhatTheListHolds) {
  stdfs::create_directories(dest_ + "/b/c");
  std::string ctl = "/\x01name";
  WriteFile(dest_ + ctl, "c");
  WriteFile(dest_ + "/a", "a");
  WriteFile(dest_ + "/b/x", "x");
  WriteFile(dest_ + "/b/c/keep", "k");
  WriteFile(dest_ + "/b/c/drop", "d");
  WriteFile(dest_ + "/zz", "z");
  // The records run folder by folder: the top's entries, then those of /b, then those of /b/c.
  // Measured against them, /zz, /b/x and /b/c/drop are surplus. The name holding byte 0x01 sorts
  // before "/a" and has to survive like the other listed files.
  auto recs = std::vector<pathInfo>{{ctl, kPathFile, 0644}, {"", kPathFile, 0},  // L = 6
                                    {"/a", kPathFile, 0644},  {"/b", kPathDir, kDir | 0755},
                                    {"/b/c", kPathDir, kDir | 0755}, {"/b/c/keep", kPathFile, 0644}};
  Served r = Push("rsync", List(recs));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Tree(), (std::vector<std::string>{ctl, "/a", "/b/", "/b/c/", "/b/c/keep"}));
}

TEST_F(DirServerTest, CutListAndVersions) {
  stdfs::create_directories(dest_ + "/a");
  WriteFile(dest_ + "/extra", "e");
  WriteFile(dest_ + "/a/extra", "e");
  auto recs = std::vector<pathInfo>{{"/a", kPathDir, kDir | 0755}, {"/b", kPathDir, kDir | 0755}};
  EXPECT_EQ(Push("copy", List(recs, false)).err, "");
  // Without the end record an entry not yet sent looks the same as one the sender lacks, so
  // "rsync" fails and removes nothing, where "copy" has just accepted the same list.
  Served r = Push("rsync", List(recs, false));
  EXPECT_EQ(r.err, "unexpected closed");
  EXPECT_EQ(r.returned, "unexpected closed");
  EXPECT_TRUE(Exists(dest_ + "/extra"));
  EXPECT_TRUE(Exists(dest_ + "/a/extra"));
  // 0.1.35 is the lowest version accepted, so 0.1.34 falls just below the limit. The accepted push
  // at the end then removes the extra file that the cut list had spared.
  EXPECT_EQ(Push("rsync", List(recs), "0.1.34").err, "version not match");
  EXPECT_NE(Push("rsync", List(recs), "bogus").err, "");
  EXPECT_EQ(Push("rsync", List(recs), "0.1.35").err, "");
  EXPECT_FALSE(Exists(dest_ + "/extra"));
}

TEST_F(DirServerTest, RsyncKeepsWhatTheSenderIgnores) {
  stdfs::create_directories(dest_ + "/build/o");
  WriteFile(dest_ + "/x.log", "l");
  WriteFile(dest_ + "/build/o/f", "f");
  WriteFile(dest_ + "/gone", "g");
  // The list is empty, so the ignore rule alone protects entries: x.log by its pattern, and build
  // with everything below it by the folder pattern. Only /gone matches neither.
  EXPECT_EQ(Push("rsync", List({}), "1.7.5", "*.log\nbuild/\n").err, "");
  EXPECT_EQ(Tree(), (std::vector<std::string>{"/build/", "/build/o/", "/build/o/f", "/x.log"}));
}

TEST_F(DirServerTest, HostileListsCreateNothingOutside) {
  struct Case {
    std::vector<pathInfo> recs;
    std::string err;
  };
  // The "/ok" case shows that a good record does not excuse a bad one after it. The path with a
  // zero byte is given its length, 11, since a plain C string would end at "/a" and hide the ".."
  // elements. "/in" sits in root/d, so its target "../../outside" resolves to dir_/outside, beyond
  // the root.
  const Case cases[] = {
      {{{"x", kPathDir, kDir | 0755}}, "path not allowed"},
      {{{"/../x", kPathDir, kDir | 0755}}, "path not allowed"},
      {{{"/a/../../x", kPathDir, kDir | 0755}}, "path not allowed"},
      {{{"/../x\ny", kPathLink, 0x08000000}}, "path not allowed"},
      {{{"/ok", kPathFile, 0644}, {"x", kPathFile, 0644}}, "path not allowed"},
      {{{std::string("/a\0/../../x", 11), kPathDir, kDir | 0755}}, "path not allowed"},
      // A link leading out of the user's roots is refused itself, as the
      // explorer refuses it.
      {{{"/a\n" + dir_.path(), kPathLink, 0x08000000}, {"/a/outside/x", kPathDir, kDir | 0755}}, "forbidden"},
      {{{"/l\n/", kPathLink, 0x08000000}, {"/l/sub\n/tmp", kPathLink, 0x08000000}}, "forbidden"},
      {{{"/in\n../../outside", kPathLink, 0x08000000}}, "forbidden"},
  };
  for (const auto& c : cases) {
    for (const char* sub : {"copy", "rsync"}) {
      stdfs::remove_all(dest_);
      Served r = Push(sub, List(c.recs));
      EXPECT_EQ(r.err, c.err) << sub << " " << c.recs.front().Path;
      EXPECT_FALSE(Exists(dir_ / "x"));
      // "/../x" seen from root/d is root/x, which is inside the user's root but outside the
      // destination, so that place is checked as well.
      EXPECT_FALSE(Exists(dir_ / "root/x"));
      EXPECT_FALSE(Exists(dir_ / "outside/x"));
      // Had the link /l to "/" been made, the record below it would have created /sub at the top
      // of the file system.
      EXPECT_FALSE(Exists("/sub"));
      EXPECT_FALSE(stdfs::is_symlink(dest_ + "/a") || stdfs::is_symlink(dest_ + "/l") ||
                   stdfs::is_symlink(dest_ + "/in"));
      EXPECT_EQ(stdfs::directory_entry(dir_ / "outside").exists(), true);
    }
  }
}

// A helper swaps a folder of the destination for a link out of the root,
// over and over, while lists create folders and links below it and remove
// what they lack: nothing outside changes.
TEST_F(DirServerTest, FolderSwappedForALinkDuringPushes) {
  const std::string s = dest_ + "/s", aside = dest_ + "/aside";
  stdfs::create_directories(s);
  WriteFile(dir_ / "outside/keep", "k");
  stdfs::create_directories(dir_ / "outside/keepdir");
  const uint32_t outsideMode = Perm(dir_ / "outside");
  std::atomic<bool> stop{false};
  // The error_code overloads keep a failed step from throwing, which would end the process from
  // this thread. Steps do fail here, since pushes create and remove the same names meanwhile.
  // stdfs::remove takes away the link itself, not the folder it points to.
  std::thread swapper([&] {
    while (!stop.load()) {
      std::error_code ec;
      stdfs::rename(s, aside, ec);
      stdfs::create_directory_symlink(dir_ / "outside", s, ec);
      std::this_thread::yield();
      stdfs::remove(s, ec);
      stdfs::rename(aside, s, ec);
    }
  });
  // /s is listed with 0700 so that, under a usual umask, a mode applied through the link would
  // show as a change of outside's bits.
  std::vector<pathInfo> recs{{"/s", kPathDir, kDir | 0700}};
  for (int i = 0; i < 20; ++i) {
    recs.push_back({"/s/d" + std::to_string(i), kPathDir, kDir | 0755});
    recs.push_back({"/s/d" + std::to_string(i) + "/l\n../x", kPathLink, 0x08000000 | 0777});
  }
  std::sort(recs.begin(), recs.end(), [](const pathInfo& a, const pathInfo& b) { return fs::PathCompare(a.Path, b.Path); });
  // The results are ignored because timing decides whether a push meets the folder or the link;
  // what counts is the state of outside afterwards.
  for (int i = 0; i < 40; ++i) (void)Push(i % 2 ? "rsync" : "copy", List(recs));
  stop = true;
  swapper.join();
  std::vector<std::string> outside;
  for (const auto& e : stdfs::directory_iterator(dir_ / "outside")) outside.push_back(e.path().filename());
  std::sort(outside.begin(), outside.end());
  EXPECT_EQ(outside, (std::vector<std::string>{"keep", "keepdir"}));
  EXPECT_EQ(wiretest::ReadFile(dir_ / "outside/keep"), "k");
  EXPECT_EQ(Perm(dir_ / "outside"), outsideMode);
}

// The queue is filled and closed before the first read, so the whole test runs on one thread.
TEST(SequencePathsTest, FolderByFolder) {
  auto q = std::make_shared<pathQueue>(100);
  for (const auto& p : std::vector<std::string>{"/a", "/b", "/c", "/a/x", "/a/y", "/b/z", "/b/z/q"}) {
    ASSERT_TRUE(q->Send({p, kPathFile, 0}));
  }
  ASSERT_TRUE(q->Send({"", kPathEnd, 0}));
  q->Close();
  sequencePaths seq(q);
  auto ctx = base::Background();
  auto paths = [](const base::Result<std::vector<pathInfo>>& r) {
    std::vector<std::string> out;
    for (const auto& p : *r) out.push_back(p.Path);
    return out;
  };
  // A folder without its closing "/" is refused before anything is consumed: the next call still
  // gets the full top level.
  EXPECT_EQ(seq.readDir(ctx, "/a").error().Text(), "read paths param error");
  EXPECT_EQ(paths(seq.readDir(ctx, "/")), (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_EQ(seq.readDir(ctx, "/").error().Text(), "cannot read the path little then before");
  EXPECT_EQ(paths(seq.readDir(ctx, "/a/")), (std::vector<std::string>{"/a/x", "/a/y"}));
  // A folder the list has no entries for gives an empty result, not an error, and the record read
  // past it, /b/z, is kept for the later call.
  EXPECT_TRUE(paths(seq.readDir(ctx, "/a/x/")).empty());
  EXPECT_EQ(paths(seq.readDir(ctx, "/b/")), (std::vector<std::string>{"/b/z"}));
  EXPECT_EQ(paths(seq.readDir(ctx, "/b/z/")), (std::vector<std::string>{"/b/z/q"}));
  EXPECT_TRUE(seq.readEnd(ctx));
  auto q2 = std::make_shared<pathQueue>(10);
  ASSERT_TRUE(q2->Send({"/a", kPathFile, 0}));
  q2->Close();
  sequencePaths cut(q2);
  // /a did arrive, but without an end record the folder may be incomplete, so readDir reports the
  // cut instead of returning it.
  EXPECT_EQ(cut.readDir(ctx, "/").error().Text(), "unexpected closed");
  EXPECT_EQ(cut.readEnd(ctx).error().Text(), "unexpected closed");
}

}  // namespace
}  // namespace quillora::easyrsync
