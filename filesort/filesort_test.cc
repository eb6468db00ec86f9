/*
 * Exercises the directory listing sort: the name comparison, the extension and integer helpers,
 * the text form of a page position, and SortAndPage, which is checked with several keys and
 * directions. Entries live in a vector and SortAndPage works on a list of pointers to them, so a
 * fresh list from Ptrs puts the next call back at the original order. A page's next string is
 * passed in as the position of the following call, and an empty one ends the paging. The small
 * tests pin exact orders; the later ones compare paged output with one full sort.
 */
#include "filesort/filesort.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace quillora::filesort {
namespace {

// Dir and File fill the first four fields by position, so their order matters. HeapIdx starts at
// 0, which lets a test tell whether a call wrote to it.
struct Entry {
  std::string FileType;
  std::string Name;
  std::string Size;
  std::string ModifiedTick;
  int64_t HeapIdx = 0;
};

Entry Dir(std::string name, std::string size = "0", std::string tick = "0") {
  return Entry{"dir", std::move(name), std::move(size), std::move(tick)};
}
Entry File(std::string name, std::string size = "0", std::string tick = "0") {
  return Entry{"file", std::move(name), std::move(size), std::move(tick)};
}

// The pointers refer into v, so v must outlive the list and must not grow while the list is in
// use.
std::vector<Entry*> Ptrs(std::vector<Entry>& v) {
  std::vector<Entry*> p;
  for (auto& e : v) p.push_back(&e);
  return p;
}

// Copies the names, so the result stays usable after the list behind the page is rebuilt.
std::vector<std::string> Names(std::span<Entry*> page) {
  std::vector<std::string> n;
  for (auto* e : page) n.push_back(e->Name);
  return n;
}

TEST(CompareName, Examples) {
  struct Case {
    const char* a;
    const char* b;
  } before[] = {
      {"2 apples", "10 apples"}, {"10a", "10b"},     {"10", "abc"},       {"file10", "file9"}, {"9.txt", "10.txt"},
      {"10.txt", "100.txt"},     {"a10.txt", "a9.txt"}, {"B", "a"},       {" 3x", "4"},
  };
  // Only a leading number counts as a number: 2 sorts before 10 in "2 apples", but "file10" sorts
  // before "file9" because the byte '1' is below '9'. Both directions are checked, so a comparison
  // that calls the two names equal fails too.
  for (const auto& c : before) {
    EXPECT_TRUE(CompareName(c.a, c.b)) << c.a << " < " << c.b;
    EXPECT_FALSE(CompareName(c.b, c.a)) << c.b << " !< " << c.a;
  }
  // Equivalent: neither sorts first.
  EXPECT_FALSE(CompareName("7.txt", "007.txt"));
  // Both names start with the value 7 and continue with ".txt"; the leading zeros do not count
  // here.
  EXPECT_FALSE(CompareName("007.txt", "7.txt"));
}

TEST(FileSortLess, Kinds) {
  EXPECT_EQ(Kind("archive.tar.gz"), ".gz");
  // A leading dot counts as the start of an extension, so the whole name is the kind.
  EXPECT_EQ(Kind(".profile"), ".profile");
  EXPECT_EQ(Kind("README"), "");
  EXPECT_EQ(Kind("X.JPG"), ".jpg");
  // Lowercasing has to cover letters outside ASCII as well.
  EXPECT_EQ(Kind("Ä.ÄÖ"), ".äö");
  Entry readme = File("README"), a = File("a.TXT"), b = File("b.txt"), d = Dir("z.txt"), c = File("c.gz");
  EXPECT_TRUE(lessByKind(readme, c));  // no extension first
  EXPECT_TRUE(lessByKind(c, a));
  // ".TXT" and ".txt" are one kind, so the names decide.
  EXPECT_TRUE(lessByKind(a, b));
  EXPECT_TRUE(lessByKind(d, a));  // same kind: directories first
  EXPECT_EQ(ParseInt64("12"), 12);
  EXPECT_EQ(ParseInt64("x"), 0);
  EXPECT_EQ(ParseInt64(""), 0);
  EXPECT_EQ(ParseInt64("-5"), -5);
  // Values outside the range clamp to the nearest limit, while text that is no number gives 0.
  EXPECT_EQ(ParseInt64("99999999999999999999"), INT64_MAX);
  EXPECT_EQ(ParseInt64("-99999999999999999999"), INT64_MIN);
}

TEST(FileSortPosition, RoundTrip) {
  Entry f = File("a_b.txt", "12", "5");
  // The layout is type, size, tick, name, with 1 for a file and 0 for a directory. The name comes
  // last, so its own underscore survives: only the first three separate fields.
  EXPECT_EQ(fileEntryToPosition(f), "1_12_5_a_b.txt");
  Entry p;
  ASSERT_TRUE(positionToFileEntry("1_12_5_a_b.txt", p));
  EXPECT_EQ(p.FileType, "file");
  EXPECT_EQ(p.Size, "12");
  EXPECT_EQ(p.ModifiedTick, "5");
  EXPECT_EQ(p.Name, "a_b.txt");
  EXPECT_EQ(fileEntryToPosition(Dir("d", "96", "30")), "0_96_30_d");
  // A type digit of 2 is read as a file, not refused.
  ASSERT_TRUE(positionToFileEntry("2_1_1_x", p));
  EXPECT_EQ(p.FileType, "file");
  // Three underscores are enough even when the fields between them are empty; p still holds "x"
  // from the previous parse, so the name must be overwritten.
  ASSERT_TRUE(positionToFileEntry("0___", p));
  EXPECT_EQ(p.FileType, "dir");
  EXPECT_EQ(p.Name, "");
  // Two underscores leave a field missing, so the parse fails.
  EXPECT_FALSE(positionToFileEntry("1_2_x", p));
}

TEST(SortAndPage, WorkedExample) {
  std::vector<Entry> v{Dir("b", "96", "30"), File("a", "5", "10"), File("c", "1", "20")};
  auto list = Ptrs(v);
  // Ascending by size puts files before directories: c (1), a (5), then b.
  auto page = SortAndPage(list, "size", "", 2, true);
  EXPECT_EQ(Names(page.entries), (std::vector<std::string>{"c", "a"}));
  // The position describes the last entry on the page, here file a with size 5 and tick 10, not
  // the first entry of the next page.
  EXPECT_EQ(page.next, "1_5_10_a");
  EXPECT_EQ(page.total, 3);
  // A page shorter than the list leaves -1 in the entries it returns.
  for (auto* e : page.entries) EXPECT_EQ(e->HeapIdx, -1);

  list = Ptrs(v);
  auto second = SortAndPage(list, "size", page.next, 2, true);
  EXPECT_EQ(Names(second.entries), (std::vector<std::string>{"b"}));
  EXPECT_EQ(second.next, "");
  // The total counts the whole list, not what remains after the position.
  EXPECT_EQ(second.total, 3);

  list = Ptrs(v);
  // Date defaults to descending, so c (20) comes before a (10). Directory b has the newest tick,
  // 30, yet misses the page because files come first here.
  auto date = SortAndPage(list, "date", "", 2, AscendingFromOrderBy("", "date"));
  EXPECT_EQ(Names(date.entries), (std::vector<std::string>{"c", "a"}));
}

TEST(SortAndPage, EdgesOfThePage) {
  std::vector<Entry*> none;
  auto empty = SortAndPage(none, "filename", "", 5, true);
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_EQ(empty.next, "");
  EXPECT_EQ(empty.total, 0);

  std::vector<Entry> v{File("c"), File("a"), File("b")};
  auto list = Ptrs(v);
  // A page size equal to the entry count already holds everything, so there is no next position.
  auto whole = SortAndPage(list, "filename", "", 3, true);
  EXPECT_EQ(Names(whole.entries), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(whole.next, "");
  EXPECT_EQ(whole.entries[0]->HeapIdx, 0);  // a sorted page leaves HeapIdx alone
  list = Ptrs(v);
  auto cut = SortAndPage(list, "filename", "", 2, true);
  EXPECT_EQ(Names(cut.entries), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cut.next, "1_0_0_b");
  // A page size below 1 counts as 1; a short position as a first page.
  list = Ptrs(v);
  auto one = SortAndPage(list, "filename", "junk", 0, true);
  EXPECT_EQ(Names(one.entries), (std::vector<std::string>{"a"}));
}

TEST(SortAndPage, SizeOrderBothWays) {
  std::vector<Entry> v{Dir("x"), File("big", "100"), Dir("b"), File("small", "1"), File("mid", "50"), File("a", "50")};
  auto list = Ptrs(v);
  auto asc = SortAndPage(list, "size", "", 100, true);
  // Ties on size fall back to the name: a and mid are both 50, and the directories b and x are
  // both 0.
  EXPECT_EQ(Names(asc.entries), (std::vector<std::string>{"small", "a", "mid", "big", "b", "x"}));
  list = Ptrs(v);
  auto desc = SortAndPage(list, "size", "", 100, false);
  // Descending is the exact reverse, so directories now lead and tied names run backwards too.
  EXPECT_EQ(Names(desc.entries), (std::vector<std::string>{"x", "b", "big", "mid", "a", "small"}));
  list = Ptrs(v);
  auto heapDesc = SortAndPage(list, "size", "", 4, false);
  // A page of 4 out of 6 must agree with the start of the full descending order.
  EXPECT_EQ(Names(heapDesc.entries), (std::vector<std::string>{"x", "b", "big", "mid"}));
}

TEST(SortAndPage, DefaultDirections) {
  EXPECT_FALSE(AscendingFromOrderBy("", "date"));
  // An order text other than "asc" or "desc" leaves the choice to the key.
  EXPECT_FALSE(AscendingFromOrderBy("whatever", "size"));
  EXPECT_TRUE(AscendingFromOrderBy("", "filename"));
  EXPECT_TRUE(AscendingFromOrderBy("", "filetype"));
  EXPECT_TRUE(AscendingFromOrderBy("", ""));
  EXPECT_TRUE(AscendingFromOrderBy("asc", "date"));
  EXPECT_FALSE(AscendingFromOrderBy("desc", "filename"));
}

// Pages through with the returned positions; every page at most pageSize.
std::vector<std::string> PageThrough(std::vector<Entry>& v, const char* key, bool asc, int64_t pageSize) {
  std::vector<std::string> got;
  std::string pos;
  // Pages hold at least one entry, so this bound is never reached by paging that advances; it
  // stops a position that repeats from looping forever.
  for (size_t pages = 0; pages <= v.size() + 1; ++pages) {
    auto list = Ptrs(v);
    auto page = SortAndPage(list, key, pos, pageSize, asc);
    // Callers must pass a pageSize of at least 1, since 0 is treated as 1 and would fail here.
    EXPECT_LE(static_cast<int64_t>(page.entries.size()), pageSize);
    for (auto* e : page.entries) got.push_back(e->Name);
    if (page.next.empty()) break;
    pos = page.next;
  }
  return got;
}

// Names the key finds equal fall at every page boundary: each entry still
// comes exactly once, equivalents in byte order of their names.
TEST(SortAndPage, EqualNamesAtEveryBoundary) {
  std::vector<Entry> v{File("7.txt"), File("007.txt"), File("8.txt"), File("07.txt"), File("0007.txt"),
                       Dir("7"),      Dir("07"),       File("7.TXT"), File("00007.txt")};
  for (const char* key : {"filename", "filetype"}) {
    for (bool asc : {true, false}) {
      std::vector<Entry*> full = Ptrs(v);
      auto want = Names(SortAndPage(full, key, "", 1000, asc).entries);
      // Nine entries with page sizes 1 to 4 let a page end after each of them at least once.
      for (int64_t pageSize = 1; pageSize <= 4; ++pageSize) {
        EXPECT_EQ(PageThrough(v, key, asc, pageSize), want) << key << " asc=" << asc << " pageSize=" << pageSize;
      }
    }
  }
  std::vector<Entry*> list = Ptrs(v);
  // Directories lead, then the number 7 with its rest: ".TXT" precedes ".txt" in bytes, and the
  // equivalent "7.txt" names follow in byte order before 8.
  EXPECT_EQ(Names(SortAndPage(list, "filename", "", 1000, true).entries),
            (std::vector<std::string>{"07", "7", "7.TXT", "00007.txt", "0007.txt", "007.txt", "07.txt", "7.txt", "8.txt"}));
}

TEST(SortAndPage, DeletedPositionStillContinues) {
  std::vector<Entry> v{File("a"), File("b"), File("c"), File("d")};
  auto list = Ptrs(v);
  auto first = SortAndPage(list, "filename", "", 2, true);
  ASSERT_EQ(first.next, "1_0_0_b");
  std::vector<Entry> after{File("a"), File("c"), File("d")};
  list = Ptrs(after);
  // The position is compared with the entries rather than looked up, so c follows although b is
  // gone.
  auto second = SortAndPage(list, "filename", first.next, 2, true);
  EXPECT_EQ(Names(second.entries), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(second.next, "");
}

// Leading numbers that overflow fall back to bytes, which makes the name
// order cyclic; sorting such a directory must still stay in bounds.
TEST(SortAndPage, CyclicNamesAreSafe) {
  std::vector<Entry> v;
  for (int i = 0; i < 200; ++i) {
    // "3" is below "10" as numbers, "10" is below the 2 with zeros as bytes, and that one is below
    // "3" as bytes, which closes the cycle.
    for (const char* n : {"3", "10", "20000000000000000000000", "2", "99999999999999999999"}) v.push_back(File(n));
  }
  for (const char* key : {"filename", "filetype"}) {
    auto list = Ptrs(v);
    auto all = SortAndPage(list, key, "", 10000, true);
    // With no consistent order to expect, only the counts can be checked.
    EXPECT_EQ(all.entries.size(), v.size());
    list = Ptrs(v);
    auto page = SortAndPage(list, key, "1_0_0_10", 7, false);
    EXPECT_LE(page.entries.size(), 7u);
  }
}

// Paging through with the returned positions yields every entry exactly
// once, in the order of one full sort, for every key and direction, also
// when names share their leading number ('7_', '07_', '007_').
TEST(SortAndPage, PagingIsComplete) {
  // The fixed seed makes the rounds repeatable.
  std::mt19937 rng(11);
  const std::vector<std::string> exts{"", ".txt", ".TXT", ".jpg", ".tar.gz", ".a_b"};
  for (int round = 0; round < 60; ++round) {
    std::vector<Entry> v;
    std::set<std::string> used;
    const int n = static_cast<int>(rng() % 60);
    while (static_cast<int>(v.size()) < n) {
      std::string name = (rng() % 2 ? std::string(rng() % 3, '0') + std::to_string(rng() % 8) + "_"
                                    : "n" + std::to_string(rng() % 20)) +
                         exts[rng() % exts.size()];
      // Names must be unique, because the check at the end counts entries by distinct name.
      if (!used.insert(name).second) continue;
      const bool dir = rng() % 4 == 0;
      // Few distinct sizes and ticks force many ties, so the fallback to names is used often.
      v.push_back(Entry{dir ? "dir" : "file", name, std::to_string(rng() % 5), std::to_string(rng() % 4)});
    }
    for (const char* key : {"filename", "date", "size", "filetype", "other"}) {
      for (bool asc : {true, false}) {
        const int64_t pageSize = 1 + static_cast<int64_t>(rng() % 7);
        std::vector<Entry*> full = Ptrs(v);
        // At most 59 entries exist, so 1000 gives the full sort in a single page.
        auto all = SortAndPage(full, key, "", 1000, asc);
        EXPECT_EQ(all.total, n);
        std::vector<std::string> want = Names(all.entries);
        std::vector<std::string> got = PageThrough(v, key, asc, pageSize);
        EXPECT_EQ(got, want) << key << " asc=" << asc << " pageSize=" << pageSize;
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), static_cast<size_t>(n));
      }
    }
  }
}

}  // namespace
}  // namespace quillora::filesort
