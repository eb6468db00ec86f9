/*
 * Checks the in-memory filesystem, the case-checking layer and the two-queue cache through their
 * public calls. Trees are found again by their path, so the tests use different paths to stay
 * apart. The case-layer tests also replace a clock and switch a debug flag that other code shares,
 * and set both back afterwards.
 */
#include "talvorine/lib/fs/fakefs.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <thread>

#include "talvorine/lib/fs/casefs.h"
#include "talvorine/lib/fs/layers.h"
#include "talvorine/lib/fs/newfs.h"

namespace talvorine::fs {
namespace {

// Lists the regular files as sorted "path size time" lines, so two trees can be compared line by
// line. The callback returns Ok for entries without info too, so an unreadable entry is left out
// instead of ending the walk.
std::vector<std::string> AllFiles(const FilesystemPtr& fs) {
  std::vector<std::string> out;
  EXPECT_TRUE(NewWalkFilesystem(fs)->Walk(".", [&](const std::string& p, const FileInfoPtr& i, const base::Error*) {
    if (i && i->IsRegular()) out.push_back(fmt::format("{} {} {}", p, i->Size(), i->ModTime().time_since_epoch().count()));
    return base::Status(base::Ok());
  }));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FakeFS, RandomFilesAreDeterministic) {
  auto a = NewFakeFilesystem("/rand-a?files=3&seed=7");
  auto b = NewFakeFilesystem("/rand-b?files=3&seed=7");
  auto fa = AllFiles(a);
  ASSERT_EQ(fa.size(), 3u);
  // Same names, sizes and times for the same seed.
  for (size_t i = 0; i < fa.size(); i++) EXPECT_EQ(fa[i], AllFiles(b)[i]);
  EXPECT_TRUE(a->Lstat(".tvfolder"));
  EXPECT_EQ(a->URI(), "fake:///rand-a?files=3&seed=7");
  // Filed under the bare path too, with its contents.
  EXPECT_EQ(NewFakeFilesystem("/rand-a"), a);
}

TEST(FakeFS, MaxSizeStopsCreation) {
  auto fs = NewFakeFilesystem("/maxsize?maxsize=2&sizeavg=524288");
  int64_t total = 0, last = 0;
  for (auto& f : AllFiles(fs)) {
    last = std::stoll(f.substr(f.find(' ') + 1));
    total += last;
  }
  // The limit of 2 counts units of 1 << 20 bytes: the sizes must add up to at least 2097152, and
  // without the last file listed they must stay below that.
  EXPECT_GE(total, 2 << 20);
  EXPECT_LT(total - last, 2 << 20);
}

// With no content option, the data read back must depend neither on how it is read nor on the
// directory that holds the file.
TEST(FakeFS, GeneratedDataIsStable) {
  auto fs = NewFakeFilesystem("/gen");
  ASSERT_TRUE(fs->MkdirAll("x", 0755));
  ASSERT_TRUE(fs->MkdirAll("y", 0755));
  for (const char* n : {"x/data", "y/data"}) {
    auto f = fs->Create(n);
    ASSERT_TRUE((*f)->Truncate(40000));
  }
  auto f = *fs->Open("x/data");
  std::string seq(40000, '\0');
  size_t got = 0;
  while (got < seq.size()) {
    auto r = f->Read(std::span<char>(seq.data() + got, seq.size() - got));
    ASSERT_TRUE(r);
    // One Read gives at most 16384 bytes, so 40000 bytes take at least three calls and the loop
    // has to add up short reads.
    ASSERT_LE(*r, 16384u);
    ASSERT_GT(*r, 0u);
    got += *r;
  }
  std::string at(100, '\0');
  ASSERT_TRUE((*fs->Open("x/data"))->ReadAt(at, 20000));
  EXPECT_EQ(at, seq.substr(20000, 100));
  std::string other(40000, '\0');
  ASSERT_TRUE((*fs->Open("y/data"))->ReadAt(other, 0));
  EXPECT_EQ(other, seq);
}

TEST(FakeFS, ContentKeptOrNot) {
  auto kept = NewFakeFilesystem("/content?content=true");
  auto f = *kept->Create("f");
  ASSERT_TRUE(f->WriteAt("abc", 10));
  std::string buf(13, 'x');
  ASSERT_TRUE((*kept->Open("f"))->ReadAt(buf, 0));
  // Three bytes written at offset 10 of an empty file make it 13 bytes long, and the gap reads as
  // zeros.
  EXPECT_EQ(buf, std::string(10, '\0') + "abc");

  auto dropped = NewFakeFilesystem("/nocontent");
  auto g = *dropped->Create("f");
  ASSERT_TRUE(g->WriteAt("abc", 10));
  // The size follows the write, 10 + 3 = 13, even though the bytes are not kept.
  EXPECT_EQ((*dropped->Stat("f"))->Size(), 13);
  std::string b2(13, 'x');
  ASSERT_TRUE((*dropped->Open("f"))->ReadAt(b2, 0));
  EXPECT_NE(b2.substr(10), "abc");
}

TEST(FakeFS, SeekAndErrors) {
  auto fs = NewFakeFilesystem("/seek");
  auto f = *fs->Create("f");
  ASSERT_TRUE(f->Truncate(100));
  EXPECT_EQ(*f->Seek(-5, 2), 95);
  auto r = f->Seek(-1, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "seek before start");
  // An offset of 0 from the current position asks where the handle is: the rejected seek has left
  // it at 0, not at 95.
  EXPECT_EQ(*f->Seek(0, 1), 0);
  ASSERT_TRUE(fs->MkdirAll("d/e", 0755));
  auto rm = fs->Remove("d");
  ASSERT_FALSE(rm);
  EXPECT_EQ(rm.error().Text(), "not empty");
  EXPECT_TRUE(fs->RemoveAll("missing/x"));
  EXPECT_TRUE(IsNotExist(fs->Open("d").error()));
  EXPECT_TRUE(IsExist(fs->Create("d").error()));
  auto before = *fs->DirNames(".");
  ASSERT_TRUE(fs->MkdirAll(".", 0755));
  EXPECT_EQ(fs->DirNames(".")->size(), before.size());
  ASSERT_TRUE(fs->Rename("f", "f"));
  EXPECT_TRUE(fs->Lstat("f"));
  EXPECT_TRUE(fs->Watch(".", nullptr, base::Background(), false).error().Is(ErrWatchNotSupported()));
  // Before this came one Remove, which failed, and one RemoveAll; the counter stands at 1.
  EXPECT_EQ(FakeCounters(fs).Remove, 1);
}

TEST(FakeFS, CaseInsensitiveNames) {
  auto fs = NewFakeFilesystem("/insens?insens=true");
  ASSERT_TRUE(fs->Create("a.txt"));
  auto st = fs->Lstat("A.TXT");
  ASSERT_TRUE(st);
  // The info carries the name as it was asked for, while the listing below shows the stored
  // spelling.
  EXPECT_EQ((*st)->Name(), "A.TXT");
  ASSERT_TRUE(fs->Rename("a.txt", "A.txt"));
  EXPECT_EQ(*fs->DirNames("."), (std::vector<std::string>{".tvfolder", "A.txt"}));
  // Composed and decomposed spellings name one entry.
  ASSERT_TRUE(fs->Create("\xc3\x84.txt"));            // Ä composed
  EXPECT_TRUE(fs->Lstat("A\xcc\x88.txt"));            // A + combining diaeresis
  auto sens = NewFakeFilesystem("/sens");
  ASSERT_TRUE(sens->Create("a.txt"));
  EXPECT_FALSE(sens->Lstat("A.TXT"));
}

// Four threads write the same 200 blocks of 64 bytes, each through its own handles. Which letter a
// block ends up with depends on timing, so the final size, 200 * 64 = 12800, is what gets checked.
TEST(FakeFS, ConcurrentHandlesDoNotRace) {
  auto fs = NewFakeFilesystem("/race?content=true");
  ASSERT_TRUE(fs->Create("f"));
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&, i] {
      auto f = *fs->OpenFile("f", O_RDWR, 0);
      (void)f;
      auto w = *fs->Open("f");
      for (int j = 0; j < 200; j++) {
        ASSERT_TRUE(w->WriteAt(std::string(64, char('a' + i)), j * 64));
        std::string b(64, 0);
        (void)w->ReadAt(b, j * 64);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ((*fs->Stat("f"))->Size(), 200 * 64);
}

// ---- Case-checking layer over a case-insensitive tree ----

TEST(CaseFS, ConflictsOnInsensitiveTree) {
  base::ManualClock clock;
  // The clock is a local of this test, so the hook has to be cleared before it goes out of scope.
  SetCaseClockForTest(&clock);
  auto mem = NewFakeFilesystem("/case-conflicts?insens=true");
  auto fs = NewCaseFilesystem(NewWalkFilesystem(mem));
  EXPECT_EQ(fs->GetWrapperType(), WrapperCase);
  ASSERT_TRUE(fs->Create("Foo"));
  auto st = fs->Stat("foo");
  ASSERT_FALSE(st);
  ASSERT_TRUE(IsErrCaseConflict(st.error()));
  EXPECT_EQ(st.error().Text(), "given name \"foo\" differs from name in filesystem \"Foo\"");
  EXPECT_TRUE(fs->Stat("Foo"));
  EXPECT_TRUE(fs->Stat("."));
  // Another spelling fails every checked operation without touching the tree.
  EXPECT_TRUE(IsErrCaseConflict(fs->Remove("FOO").error()));
  EXPECT_TRUE(mem->Lstat("Foo"));
  // Renaming to another spelling of itself is allowed.
  ASSERT_TRUE(fs->Rename("Foo", "foo"));
  EXPECT_TRUE(fs->Stat("foo"));
  ASSERT_TRUE(fs->Create("bar"));
  EXPECT_TRUE(IsErrCaseConflict(fs->Rename("foo", "BAR").error()));
  // Composition differences are no conflict.
  ASSERT_TRUE(fs->Create("\xc3\xa9t\xc3\xa9"));   // été composed
  EXPECT_TRUE(fs->Stat("e\xcc\x81te\xcc\x81"));   // decomposed
  // A change behind the layer's back shows once the listing expired.
  ASSERT_TRUE(mem->Rename("bar", "Bar"));
  EXPECT_TRUE(fs->Stat("bar"));  // cached listing still says bar
  // Moving the test clock by 1.1 seconds expires the cached listing without a real wait.
  clock.Advance(std::chrono::milliseconds(1100));
  EXPECT_TRUE(IsErrCaseConflict(fs->Stat("bar").error()));
  SetCaseClockForTest(nullptr);
}

TEST(CaseFS, RegistrySharesLayersAndKeepsLoggingOutermost) {
  auto a = NewCaseFilesystem(NewFakeFilesystem("/case-reg"));
  auto b = NewCaseFilesystem(NewFakeFilesystem("/case-reg"));
  EXPECT_EQ(a, b);
  auto& l = logger::Default();
  FsLog();
  // Debugging is on just while the stack is built, which gives it a logging layer. Adding the case
  // layer afterwards must slip it in below that one, so the returned top is still the logging
  // layer.
  l.SetDebug("fs", true);
  auto logged = NewFilesystem(FilesystemTypeFake, "/case-reg-log");
  l.SetDebug("fs", false);
  auto c = NewCaseFilesystem(logged);
  EXPECT_EQ(c->GetWrapperType(), WrapperLog);
  EXPECT_EQ(c->Underlying()->GetWrapperType(), WrapperCase);
}

TEST(TwoQueueCache, RecentFrequentAndGhosts) {
  TwoQueueCache<int> c(4);
  for (int i = 0; i < 4; i++) c.Add("k" + std::to_string(i), i);
  EXPECT_EQ(c.Len(), 4u);
  ASSERT_EQ(c.Get("k0"), 0);  // promoted to frequent
  c.Add("k4", 4);             // evicts the oldest recent entry, k1
  // Touching k0 moved it out of the recent entries, so k1 was the oldest one left there. A
  // remembered key without its value counts as a miss.
  EXPECT_FALSE(c.Get("k1"));
  EXPECT_EQ(c.Get("k0"), 0);
  c.Add("k1", 11);  // remembered as a ghost: goes to frequent
  EXPECT_EQ(c.Get("k1"), 11);
  c.Purge();
  EXPECT_EQ(c.Len(), 0u);
}

}  // namespace
}  // namespace talvorine::fs
