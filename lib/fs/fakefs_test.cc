/*
 * Exercises the fake file system through its public calls: trees generated from uri parameters,
 * content derived from name and offset, seeking, tree edits with their errors, and concurrent use.
 * Each test has its own uri path, because an instance outlives the test that made it and a reused
 * path would bring along the earlier test's files. The first test goes through NewFilesystem and
 * so gets the walk wrapper; the others hold the bare fakefs.
 */
#include "lib/fs/fakefs.h"

#include <gtest/gtest.h>

#include <thread>

namespace quillora::fs {
namespace {

std::string ReadAll(File& f, int64_t off, size_t n) {
  std::string buf(n, '\0');
  auto r = f.ReadAt(std::span<char>(buf.data(), n), off);
  EXPECT_TRUE(r);
  // Cut to the count read, so a short read at the end of the file shows in the result's length; an
  // error gives an empty string.
  buf.resize(r ? *r : 0);
  return buf;
}

TEST(FakeFilesystem, GeneratedTreeIsSharedPerPath) {
  auto a = NewFilesystem(FilesystemTypeFake, "/x?files=3&seed=1");
  auto b = NewFilesystem(FilesystemTypeFake, "/x?files=9");
  EXPECT_EQ(a->URI(), "fake:///");
  ASSERT_TRUE(a->Stat(".tvfolder"));
  int files = 0;
  ASSERT_TRUE(b->Walk(".", [&](const std::string& p, const FileInfoPtr& info, const std::optional<Error>&) -> Status {
    if (info->IsRegular()) {
      ++files;
      // Two slashes mean that generated files lie exactly two directories below the root.
      EXPECT_EQ(std::count(p.begin(), p.end(), '/'), 2) << p;
      // Without sizeavg, sizes run from half of 1 MiB up to one byte short of 1.5 MiB.
      EXPECT_GE(info->Size(), 524288);
      EXPECT_LE(info->Size(), 1572863);
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(info->ModTime().time_since_epoch()).count();
      EXPECT_GE(secs, 1000000000);
      // 315360000 seconds are 3650 days, so times spread over ten 365-day years.
      EXPECT_LT(secs, 1000000000 + 315360000);
    }
    return base::Ok();
  }));
  EXPECT_EQ(files, 3);  // the later call's parameters are ignored
}

TEST(FakeFilesystem, MaxSizeStopsGeneration) {
  auto fs = NewFakeFilesystem("/y?maxsize=1&sizeavg=1000");
  int64_t total = 0, last = 0, count = 0;
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    auto names = *fs->DirNames(dir);
    for (const auto& n : names) {
      // Names come back without their directory, so the path is joined here, with no "./" at the
      // root.
      std::string p = dir == "." ? n : dir + "/" + n;
      auto fi = *fs->Lstat(p);
      if (fi->IsDir()) {
        walk(p);
      } else {
        EXPECT_GE(fi->Size(), 500);
        EXPECT_LT(fi->Size(), 1500);
        total += fi->Size();
        last = fi->Size();
        ++count;
      }
    }
  };
  walk(".");
  EXPECT_GE(total, 1 << 20);
  // Generation stops with the file that reaches 1 MiB, so the overshoot is less than one file,
  // under 1500 bytes.
  EXPECT_LT(total - 1500, 1 << 20);
  // At no more than 1499 bytes a file, reaching 1048576 takes at least 700 files.
  EXPECT_GT(count, 600);
  (void)last;
}

TEST(FakeFilesystem, ContentIsByNameAndBlock) {
  auto fs = NewFakeFilesystem("/content");
  ASSERT_TRUE(fs->MkdirAll("d1", 0755));
  ASSERT_TRUE(fs->MkdirAll("d2", 0755));
  auto f = *fs->Create("d1/same");
  ASSERT_TRUE(f->Truncate(20000));
  auto g = *fs->Create("d2/same");
  ASSERT_TRUE(g->Truncate(30000));

  std::string buf(32768, '\0');
  auto r1 = f->Read(std::span<char>(buf.data(), buf.size()));
  // Read stops at the 16384-byte block edge even though buf has room; the next call gets the
  // remaining 20000 - 16384 = 3616.
  EXPECT_EQ(*r1, 16384u);
  std::string first = buf.substr(0, 16384);
  auto r2 = f->Read(std::span<char>(buf.data(), buf.size()));
  EXPECT_EQ(*r2, 3616u);
  std::string second = buf.substr(0, 3616);
  auto r3 = f->Read(std::span<char>(buf.data(), buf.size()));
  EXPECT_EQ(*r3, 0u);

  // ReadAt does cross the edge: 4 bytes from the first block, then 96 from the second.
  EXPECT_EQ(ReadAll(*f, 16380, 100), first.substr(16380) + second.substr(0, 96));
  EXPECT_EQ(ReadAll(*g, 0, 20000), first + second);  // same base name, same bytes
  EXPECT_EQ(ReadAll(*f, 19990, 100).size(), 10u);

  auto e = *fs->Create("empty");
  EXPECT_EQ(*e->Write("0123456789"), 10u);
  EXPECT_EQ((*fs->Stat("empty"))->Size(), 10);
  // The write only grew the size; its bytes are dropped and reads stay pseudo-random.
  EXPECT_NE(ReadAll(*e, 0, 10), "0123456789");
}

TEST(FakeFilesystem, Seek) {
  auto fs = NewFakeFilesystem("/seek");
  auto f = *fs->Create("f");
  ASSERT_TRUE(f->Truncate(10));
  // With SeekEnd the offset counts back from the end: 10 - 3 = 7.
  EXPECT_EQ(*f->Seek(3, SeekEnd), 7);
  auto neg = f->Seek(-1, SeekStart);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().Text(), "seek before start");
  ASSERT_TRUE(f->Seek(8, SeekStart));
  auto past = f->Seek(5, SeekCurrent);
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().Is(base::ErrEOF()));
  // The failed seek to 8 + 5 = 13 still moved the position, to the end of the file.
  EXPECT_EQ(*f->Seek(0, SeekCurrent), 10);
}

TEST(FakeFilesystem, TreeOperations) {
  auto fs = NewFakeFilesystem("/ops");
  auto text = [](const auto& r) { return r ? std::string("ok") : r.error().Text(); };
  auto missing = [](const auto& r) { return !r && IsNotExist(r.error()); };

  auto rm = fs->Remove(".");
  EXPECT_EQ(text(rm), "not empty");  // .tvfolder is there
  // Removing the root reports success but leaves .tvfolder in place.
  EXPECT_TRUE(fs->RemoveAll("."));
  EXPECT_TRUE(fs->Stat(".tvfolder"));

  ASSERT_TRUE(fs->MkdirAll("a", 0755));
  ASSERT_TRUE(fs->Mkdir("b", 0755));
  EXPECT_TRUE(!fs->Mkdir("b", 0755) && IsExist(fs->Mkdir("b", 0755).error()));
  EXPECT_TRUE(missing(fs->Mkdir("nope/c", 0755)));
  ASSERT_TRUE(fs->Create("a/f"));
  ASSERT_TRUE(fs->Rename("a/f", "b/g"));
  EXPECT_EQ((*fs->Stat("b/g"))->Name(), "g");
  EXPECT_TRUE(missing(fs->Stat("a/f")));
  EXPECT_EQ(text(fs->Rename("b/g", "a")), "is a directory");
  // A directory can't move below itself, which would cut it off from the root.
  EXPECT_FALSE(fs->Rename("a", "a/inside"));

  // Opening a directory reports not-exist, although Stat would find it.
  EXPECT_TRUE(missing(fs->Open("a")));
  EXPECT_TRUE(missing(fs->OpenFile("a/none", OpenReadOnly, 0)));
  ASSERT_TRUE(fs->Create("file"));
  EXPECT_EQ(text(fs->Create("file/x")), "not a directory");
  EXPECT_EQ(text(fs->MkdirAll("file/x", 0755)), "not a directory");
  EXPECT_TRUE(IsExist(fs->OpenFile("file", OpenCreate | OpenExclusive, 0644).error()));
  EXPECT_TRUE(IsExist(fs->Create("a").error()));

  ASSERT_TRUE(fs->CreateSymlink("target", "link"));
  EXPECT_EQ(*fs->ReadSymlink("link"), "target");
  EXPECT_TRUE((*fs->Lstat("link"))->IsSymlink());
  // Creating over a link is refused; the link is neither followed nor replaced.
  EXPECT_EQ(text(fs->Create("link")), "following symlink not supported");
  EXPECT_EQ(text(fs->ReadSymlink("file")), "not a symlink");

  ASSERT_TRUE(fs->Chmod("file", 0600));
  ASSERT_TRUE(fs->Lchown("file", 5, 6));
  auto fi = *fs->Stat("file");
  EXPECT_EQ(fi->Mode().Bits(), 0600u);
  EXPECT_EQ(fi->Owner(), 5);
  EXPECT_EQ(fi->Group(), 6);
  EXPECT_TRUE(missing(fs->Chmod("none", 0600)));
  EXPECT_TRUE(missing(fs->RemoveAll("none/x")));
  EXPECT_TRUE(fs->RemoveAll("a"));
  EXPECT_TRUE(missing(fs->Stat("a")));
  EXPECT_EQ(text(fs->Watch(".", nullptr, base::Background(), false)), "watching is not supported");
  EXPECT_EQ(text(fs->Glob("*")), "not implemented");
  EXPECT_EQ(text(fs->GetUsage(".")), "not implemented");
}

// Handles and tree operations on one entry from several tasks at once.
TEST(FakeFilesystem, ConcurrentHandlesAndTree) {
  auto fs = NewFakeFilesystem("/race");
  ASSERT_TRUE(fs->Create("f"));
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      // Each thread needs its own handle, as a File serves one task at a time.
      auto f = *fs->Open("f");
      for (int k = 0; k < 200; ++k) {
        (void)f->WriteAt("abc", k * 10 + i);
        std::string b(64, '\0');
        (void)f->ReadAt(std::span<char>(b.data(), b.size()), k);
        (void)fs->Stat("f");
        (void)fs->Rename("f", "f");
      }
    });
  }
  for (auto& t : ts) t.join();
  // Task 0's last write, at k = 199, starts at 1990 and is 3 bytes long.
  EXPECT_GE((*fs->Stat("f"))->Size(), 1990 + 3);
}

}  // namespace
}  // namespace quillora::fs
