#include "lib/netfs/netfs.h"

#include <gtest/gtest.h>

#include "tests/memnetfs/memnetfs.h"

namespace quillora::netfs {
namespace {

using tests::memnetfs::MemNetFs;

TEST(PathCompareV2, Table) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"b", "a/x", -1},       // a level before anything deeper
      {"a/", "b", 1},         // directory after file on one level
      {"a/b", "a/c/", -1},    // file before directory below a shared parent
      {"", "a", -1},          // empty paths by bytes
      {"", "", 0},            //
      {"x/", "x/", 0},        //
      {"x", "x/", -1},        // same name, file first
      {"a/x", "b/a", -1},     // deeper: components decide
      {"b/a", "a/x", 1},      //
      {"a/b/c", "a/b", 1},    //
      {"/a", "/b", -1},       // a leading "/" is an empty first component
      {"a b", "a/b", -1},     // the last components compare as whole bytes
      {"d/", "c/x", -1},      // the walk's own example: c/x after d
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathCompareV2(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(PathCompareV2(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(HashType, NewAndDigests) {
  struct Case {
    HashType t;
    std::string hex;
  } cases[] = {
      {"md5", "900150983cd24fb0d6963f7d28e17f72"},
      {"sha1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (auto& c : cases) {
    auto h = c.t.New();
    ASSERT_NE(h, nullptr) << c.t.String();
    (void)h->Write("ab");
    (void)h->Write("c");
    EXPECT_EQ(h->HexSum(), c.hex);
  }
  EXPECT_EQ(HashType("SHA256").New(), nullptr);
  EXPECT_EQ(HashType("crc32").New(), nullptr);
}

TEST(Records, SourceFileAndEnd) {
  SourceFile root;
  EXPECT_EQ(root.Name(), "root");
  SourceFile d;
  d.FilePath = "a/b/c";
  d.FileMode = 0x800001ED;
  EXPECT_EQ(d.Name(), "c");
  EXPECT_TRUE(d.IsDir());
  EXPECT_TRUE(d.Readonly());
  EXPECT_EQ(EndFileInfo()->Path(), "////////////END");
  EXPECT_EQ(EndFileInfo()->Name(), "");
  EXPECT_EQ(EndFileInfo()->Size(), -1);
  EXPECT_FALSE(EndFileInfo()->IsDir());
  EXPECT_TRUE(IsEnd(EndFileInfo()));
  SourceFile fake;
  fake.FilePath = "////////////END";
  EXPECT_TRUE(IsEnd(std::make_shared<SourceFile>(fake)));
  EXPECT_EQ(UnknownFileInfo()->Mode(), 0755u);
}

// Drains a walk with a bound; the paths and whether END came.
std::pair<std::vector<std::string>, bool> drain(SortWalk& w) {
  std::vector<std::string> out;
  bool end = false;
  while (true) {
    auto e = w.Queue()->ReceiveFor(std::chrono::seconds(10));
    if (!e) {
      EXPECT_TRUE(e.error().Is(base::ErrClosed())) << "walk stalled: " << e.error().Text();
      break;
    }
    if (IsEnd(*e)) {
      end = true;
      continue;
    }
    out.push_back((*e)->Path() + ((*e)->IsDir() ? "/" : ""));
  }
  return {out, end};
}

TEST(GetSortNetFiles, OrderAndLeftOut) {
  auto fs = MemNetFs::New();
  for (auto p : {"t/b", "t/a", "t/c/x", "t/f.ops", "t/f.syn", "t/fsyn", "t/fsy", "t/.profile", "t/.git/config",
                 "t/@cache/x", "t/$tmp/x", "t/.quillora_recycle/x", "t/c/y.ops"}) {
    fs->PutFile(p, "1");
  }
  fs->PutDir("t/d");
  fs->PutDir("t/e");
  fs->PutFile("t/d/z/deep", "2");
  fs->PutFile("other", "3");
  auto w = GetSortNetFiles(base::Background(), fs, "/t");
  auto [paths, end] = drain(*w);
  EXPECT_TRUE(end);
  std::vector<std::string> want = {"t/.profile", "t/a", "t/b", "t/fsy", "t/c/", "t/d/", "t/e/",
                                   "t/c/x",      "t/d/z/", "t/d/z/deep"};
  EXPECT_EQ(paths, want);
  // The order is the one PathCompareV2 gives, relative to the top.
  for (size_t i = 1; i < paths.size(); i++) {
    EXPECT_EQ(PathCompareV2(paths[i - 1].substr(2), paths[i].substr(2)), -1) << paths[i - 1] << " " << paths[i];
  }
}

TEST(GetSortNetFiles, MissingTopIsEmptyWithEnd) {
  auto fs = MemNetFs::New();
  auto w = GetSortNetFiles(base::Background(), fs, "nothing");
  auto [paths, end] = drain(*w);
  EXPECT_TRUE(paths.empty());
  EXPECT_TRUE(end);
}

TEST(GetSortNetFiles, ListingErrorEndsWithoutEnd) {
  struct Case {
    std::string name;
    base::Error err;
  } cases[] = {
      {"permission", base::Error("open t/c: permission denied", base::ErrPermission())},
      {"network", base::Error("network error")},
  };
  for (auto& c : cases) {
    auto fs = MemNetFs::New();
    fs->PutFile("t/a", "1");
    fs->PutFile("t/c/x", "1");
    fs->PutFile("t/d/y", "1");
    fs->Inject("list", "t/c", c.err);
    auto w = GetSortNetFiles(base::Background(), fs, "t");
    auto [paths, end] = drain(*w);
    EXPECT_FALSE(end) << c.name;
    // Everything of the level came before the failing listing.
    EXPECT_EQ(paths, (std::vector<std::string>{"t/a", "t/c/", "t/d/"})) << c.name;
  }
}

TEST(GetSortNetFiles, CancelClosesWithoutEnd) {
  auto fs = MemNetFs::New();
  for (int i = 0; i < 1500; i++) fs->PutFile("t/f" + std::to_string(i), "");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto w = GetSortNetFiles(ctx, fs, "t");
  // The walker fills the queue's 1,000 places and waits; a cancel ends it.
  auto first = w->Queue()->ReceiveFor(std::chrono::seconds(10));
  ASSERT_TRUE(first.has_value());
  cancel();
  auto [paths, end] = drain(*w);
  EXPECT_FALSE(end);
  EXPECT_LT(paths.size(), 1500u);
}

TEST(GetSortNetFiles, DroppedWalkEndsItsTask) {
  auto fs = MemNetFs::New();
  for (int i = 0; i < 1500; i++) fs->PutFile("t/f" + std::to_string(i), "");
  auto w = GetSortNetFiles(base::Background(), fs, "t");
  ASSERT_TRUE(w->Queue()->ReceiveFor(std::chrono::seconds(10)).has_value());
  w.reset();  // joins the walker, which was waiting for room
}

}  // namespace
}  // namespace quillora::netfs
