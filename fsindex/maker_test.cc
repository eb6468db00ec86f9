/*
 * Builds snapshots from small entry lists in temporary directories and checks them in two ways:
 * byte for byte against records packed by the helpers below, and by opening them again with
 * NewDiskIndexer. Entry lists that are not written in walk order go through testing::WalkOrder
 * first, because the maker relies on that order for finding parents. The tests of a canceled or
 * failed make share one contract: an error comes back, no run file stays behind, and the indexer
 * refuses the directory with ErrFileNotReady.
 */
#include "fsindex/maker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <set>

#include "fsindex/names.h"
#include "fsindex/reader.h"
#include "fsindex/snaptest_test.h"
#include "utils/filekind.h"

namespace quillora::fsindex {
namespace {

using testing::D;
using testing::Ent;
using testing::F;
using testing::le64;
using testing::ReadAll;
using testing::TempDir;

// The packed header takes 24 bytes, which is why other tests skip it with substr(24). A notReady
// of 0 marks a committed item or name file.
std::string header(std::string_view magic, int64_t count, uint32_t notReady) {
  return FileHeader{std::string(magic), count, 1, notReady}.Pack();
}

// A record takes 17 bytes plus the name: two 8-byte integers and the closing NUL. Offsets in the
// tests follow from this, so "docs/" takes 22 bytes and the next record starts at 22.
std::string nameRecord(int64_t parent, int64_t item, std::string_view name) {
  return le64(parent) + le64(item) + std::string(name) +
         std::string(1, '\0');
}

int icon(std::string_view name, bool dir) { return utils::IconTypeValues().at(utils::GetFileIcon(name, dir)); }

// The order of directory_iterator is unspecified, so the result is good for emptiness checks but
// not for comparing lists.
std::vector<std::string> runFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().string().ends_with(".trie")) out.push_back(e.path().filename().string());
  }
  return out;
}

TEST(Maker, DocsSnapshotByteForByte) {
  TempDir t;
  const int64_t ms = 1600000000123;
  ASSERT_TRUE(testing::MakeSnapshot(t.path(), {D("docs", ms), F("docs/a.txt", ms + 1, 10)}));

  // A top-level entry has parent index 0, the same as a child of item 0. Only the parent offset of
  // -1 in its name record tells the two apart.
  DiskSnapshotItem dir{0, 0, 0, static_cast<uint64_t>(ms), netfs::kModeDir | 0755, 0};
  dir.SetFileIcon(icon("docs", true));
  DiskSnapshotItem file{0, 22, 10, static_cast<uint64_t>(ms + 1), 0644, 0};
  file.SetFileIcon(icon("a.txt", false));
  EXPECT_EQ(ReadAll(t.Join("item.bin")), header("fsname21", 2, 0) + dir.Pack() + file.Pack());
  EXPECT_EQ(ReadAll(t.Join("item.bin")).size(), 24u + 80u);
  // The magics run opposite to the file names: item.bin starts with "fsname21" and name.bin with
  // "fsitem21".
  EXPECT_EQ(ReadAll(t.Join("name.bin")), header("fsitem21", 2, 0) + nameRecord(-1, 0, "docs/") + nameRecord(0, 1, "a.txt"));
  // Index files keep their not-ready flag; a.txt sorts before docs/ by name
  // and by reversed name, and the directory (icon 0) first by time.
  EXPECT_EQ(ReadAll(t.Join("idx.asc")), header("fsasc321", 0, 1) + le64(22) + le64(0));
  EXPECT_EQ(ReadAll(t.Join("idx.desc")), header("fsdesc21", 0, 1) + le64(22) + le64(0));
  // The time index holds item indexes (0, 1), while the two name indexes hold offsets into
  // name.bin (22, 0).
  EXPECT_EQ(ReadAll(t.Join("idx.ts")), header("fstime21", 0, 1) + le64(0) + le64(1));
  for (const char* f : {"item.bin", "name.bin", "idx.asc", "idx.desc", "idx.ts"}) {
    struct stat st{};
    ASSERT_EQ(stat(t.Join(f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  EXPECT_TRUE(runFiles(t.path()).empty());
}

TEST(Maker, MissingParentsGetNameOnlyRecords) {
  TempDir t;
  DiskSnapshotMaker::Stats stats;
  ASSERT_TRUE(testing::MakeSnapshot(t.path(), {F("a/b/c.txt")}, {}, &stats));
  EXPECT_EQ(stats.nameOnly, 2);
  // Name-only records take no item index: both carry 0, and c.txt still becomes item 0. Each is 19
  // bytes long, so "b/" starts at 19 and c.txt at 38, with 19 as its parent offset.
  EXPECT_EQ(ReadAll(t.Join("name.bin")).substr(24),
            nameRecord(-1, 0, "a/") + nameRecord(0, 0, "b/") + nameRecord(19, 0, "c.txt"));
  auto item = DiskSnapshotItem::Unpack(ReadAll(t.Join("item.bin")).substr(24));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->ParentIndex, 0);
  EXPECT_EQ(item->NamePos, 38);
  auto d = NewDiskIndexer(t.path(), nullptr);
  ASSERT_TRUE(d) << d.error().Text();
  auto s = (*d)->Stat(base::Background(), "a/b/c.txt");
  ASSERT_TRUE(s) << s.error().Text();
  // Neither a nor b has an item, so the full path can only come from the name-only records.
  EXPECT_EQ((*s)->Path(), "a/b/c.txt");
}

// A source whose entries come from a merged view can lack a directory's
// own entry deep inside the tree, or have lost its table slot: the entry
// is never dropped and its path reads back whole.
TEST(Maker, ParentsPrunedOrMissingDeepInTheTree) {
  TempDir t;
  std::vector<Ent> v;
  v.push_back(D("top"));
  for (int i = 0; i < 40; ++i) v.push_back(D("top/d" + std::to_string(i)));
  for (int i = 0; i < 40; ++i) {
    // every other directory has no entry of its own for its child folder
    std::string d = "top/d" + std::to_string(i);
    if (i % 2 == 0) v.push_back(D(d + "/sub"));
    v.push_back(F(d + "/sub/f.txt"));
  }
  testing::WalkOrder(v);
  MakerOptions o;
  o.delCap = 4;  // sweeps the table often
  DiskSnapshotMaker::Stats stats;
  ASSERT_TRUE(testing::MakeSnapshot(t.path(), v, o, &stats));
  // The 20 odd-numbered directories lack an entry for sub, and each needs at least one name-only
  // record. The count is a lower bound because a pruned directory may need one as well.
  EXPECT_GE(stats.nameOnly, 20);
  auto d = NewDiskIndexer(t.path(), nullptr);
  ASSERT_TRUE(d);
  std::vector<std::string> got;
  auto it = (*d)->Iterator(base::Background(), "", false);
  while (it->Next()) got.push_back(it->Path());
  // The wanted list holds source entries only, so the iterator must not return the name-only
  // directories.
  std::vector<std::string> want;
  for (const auto& e : v) want.push_back(e.key());
  EXPECT_EQ(got, want);
}

TEST(Maker, NameWithBlanksSurvivesManyRuns) {
  TempDir t;
  std::vector<Ent> v = {D("x")};
  for (int i = 0; i < 300; ++i) v.push_back(F("x/f" + std::to_string(i) + ".dat"));
  v.push_back(F("x/my file.txt"));
  testing::WalkOrder(v);
  MakerOptions o;
  // The slot estimate starts at 256 before any key is counted, so the smallest buffer already
  // exceeds this limit and the 302 entries spread over many runs.
  o.trieSlots = 256;  // spill whenever a trie needs a second block
  DiskSnapshotMaker::Stats stats;
  ASSERT_TRUE(testing::MakeSnapshot(t.path(), v, o, &stats));
  for (int r : stats.runs) EXPECT_GE(r, 8);
  EXPECT_TRUE(runFiles(t.path()).empty());
  auto d = NewDiskIndexer(t.path(), nullptr);
  ASSERT_TRUE(d) << d.error().Text();
  FsQueryInfo q;
  q.AscText = "my f";
  FsFrom from;
  FsQueryResult res;
  ASSERT_TRUE((*d)->QueryByName(base::Background(), q, from, res));
  EXPECT_EQ(testing::Paths(res.Entries), std::vector<std::string>{"x/my file.txt"});
}

// An empty source is a success for Make but gives no readable snapshot, so a caller cannot take a
// good status as proof that the directory can be opened.
TEST(Maker, EmptySourceStaysNotReady) {
  TempDir t;
  DiskSnapshotMaker::Stats stats;
  ASSERT_TRUE(testing::MakeSnapshot(t.path(), {}, {}, &stats));
  EXPECT_EQ(stats.runs[0], 0);
  EXPECT_EQ(ReadAll(t.Join("item.bin")), header("fsname21", 0, 1));
  EXPECT_EQ(ReadAll(t.Join("name.bin")), header("fsitem21", 0, 1));
  for (const char* f : {"idx.asc", "idx.desc", "idx.ts"}) EXPECT_FALSE(testing::Exists(t.Join(f))) << f;
  auto d = NewDiskIndexer(t.path(), nullptr);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error() == ErrFileNotReady());
}

TEST(Maker, StopsAtTheEndEntry) {
  TempDir t;
  auto q = std::make_shared<netfs::NetFileInfoQueue>(16);
  ASSERT_TRUE(q->Send(F("a.txt").info()));
  ASSERT_TRUE(q->Send(netfs::EndFileInfo()));
  ASSERT_TRUE(q->Send(F("b.txt").info()));
  // Closing the queue lets the make finish even if it reads past the end entry; the test then
  // fails on the counts instead of hanging.
  q->Close();
  DiskSnapshotMaker m(q);
  ASSERT_TRUE(m.Make(base::Background(), t.path()));
  EXPECT_EQ(m.stats().items, 1);
  EXPECT_EQ(q->Size(), 1u);  // b.txt was not read
}

TEST(Maker, OverlongNamesAreLeftOut) {
  TempDir t;
  // Names this long do not come from local file systems; a merged view of
  // damaged layers could still hand one over.
  const std::string longName(kMaxStoredName + 1, 'n');
  std::vector<Ent> v = {F("a.txt"), D(longName), F(longName + "/inside.txt"), F("z.txt"), F("ctl\x01.txt")};
  testing::WalkOrder(v);
  DiskSnapshotMaker::Stats stats;
  ASSERT_TRUE(testing::MakeSnapshot(t.path(), v, {}, &stats));
  EXPECT_EQ(stats.items, 2);
  // The three are the long directory, the file inside it, whose own name is short but whose parent
  // cannot be stored, and the name with a control byte.
  EXPECT_EQ(stats.skipped, 3);
  auto d = NewDiskIndexer(t.path(), nullptr);
  ASSERT_TRUE(d);
  EXPECT_TRUE((*d)->Stat(base::Background(), "z.txt"));
}

// Equal paths must give false, which keeps the order strict, and a directory must come before what
// is inside it.
TEST(Maker, IsKeySmaller) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"a/b", "a/c", true}, {"a/c", "a/b", false}, {"a/b", "a/b", false}, {"a/x", "b", true},
      {"b", "a/z", false},  {"a", "a/b", true},    {"a/b", "a", false},   {"a/b/c", "a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isKeySmaller(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(Maker, FindParentIndex) {
  DiskSnapshotMaker m(std::make_shared<netfs::NetFileInfoQueue>(1));
  EXPECT_EQ(m.findParentIndex("top.txt"), std::make_pair(int64_t{0}, int64_t{-1}));
  // The table is empty because Make has not run. The -1 sits in the first field for an unknown
  // parent and in the second for the top level, so the two cases cannot be confused.
  EXPECT_EQ(m.findParentIndex("dir/x"), std::make_pair(int64_t{-1}, int64_t{0}));
}

TEST(Maker, CanceledMakeLeavesNoRunsAndNoSnapshot) {
  TempDir t;
  // The queue has room for all 2000 entries because they are sent before the maker thread starts
  // to take them.
  auto q = std::make_shared<netfs::NetFileInfoQueue>(4096);
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(q->Send(F("f" + std::to_string(i)).info()));
  // No end entry: the source stays open until the context ends.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  MakerOptions o;
  o.trieSlots = 256;
  DiskSnapshotMaker m(q, o);
  base::Status st;
  std::thread maker([&] { st = m.Make(ctx, t.path()); });
  // Waits up to 10 seconds for the queue to drain, so that the cancel hits a maker that has
  // already taken entries and is waiting for more.
  for (int i = 0; i < 1000 && q->Size() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(q->Size(), 0u) << "the maker did not take the entries";
  cancel();
  // The join must come before st is read, since the maker thread writes it.
  maker.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled())) << st.error().Text();
  EXPECT_TRUE(runFiles(t.path()).empty());
  auto d = NewDiskIndexer(t.path(), nullptr);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error() == ErrFileNotReady());
}

// For n = 20000 this gives dir0 to dir20 with 1000 files in each but the last, which stays empty.
std::vector<Ent> bigTree(int n, const std::string& pad) {
  std::vector<Ent> v;
  for (int d = 0; d < n / 1000 + 1; ++d) v.push_back(D("dir" + std::to_string(d)));
  for (int i = 0; i < n; ++i) v.push_back(F("dir" + std::to_string(i / 1000) + "/" + pad + std::to_string(i) + ".txt"));
  testing::WalkOrder(v);
  return v;
}

// Every write fails once a file passes the size limit, as on a full disk.
TEST(Maker, FileSizeLimitFailsTheMake) {
  TempDir t;
  struct rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG,
  // which the maker can report.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  // At 40 bytes an item, item.bin would need about 800 KB for this tree, well over the 256 KiB
  // allowed. Only the soft limit is lowered, so it can be raised again without privileges.
  lim.rlim_cur = 256 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  auto st = testing::MakeSnapshot(t.path(), bigTree(20000, "file-"));
  // The limit covers the whole process, so it is restored before the first assertion can leave the
  // test.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("too large"), std::string::npos) << st.error().Text();
  EXPECT_TRUE(runFiles(t.path()).empty());
  auto d = NewDiskIndexer(t.path(), nullptr);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error() == ErrFileNotReady()) << d.error().Text();
}

TEST(Maker, FullTmpfsFailsTheMake) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  TempDir t;
  const std::string mnt = testing::SubDir(t, "mnt");
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  // Declared after t and so destroyed before it: the mount is detached before the temporary
  // directory goes away, also when an assertion returns early.
  struct unmounter {
    std::string p;
    ~unmounter() { umount2(p.c_str(), MNT_DETACH); }
  } um{mnt};
  const std::string dir = mnt + "/1_1";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // Most of the disk is taken; the snapshot and its runs need about 3 MiB.
  testing::WriteAll(mnt + "/filler", std::string(15 * 1024 * 1024, 'x'));
  auto st = testing::MakeSnapshot(dir, bigTree(20000, "file-"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("No space left"), std::string::npos) << st.error().Text();
  EXPECT_TRUE(runFiles(dir).empty());
  // The whole file must equal the initial header, so no item records may remain after the failure.
  EXPECT_EQ(ReadAll(dir + "/item.bin"), header("fsname21", 0, 1));
  auto d = NewDiskIndexer(dir, nullptr);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error() == ErrFileNotReady()) << d.error().Text();
}

}  // namespace
}  // namespace quillora::fsindex
