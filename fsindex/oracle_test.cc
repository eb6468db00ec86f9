// The snapshot against an oracle: random trees (UTF-8 names, blanks, one
// name in many folders, equal times, every icon type, a folder of more than
// 60,000 entries) made with many runs per order. Every index file must equal
// a reference sort, and paging every kind of search to its end must give
// exactly the reference matches, each page repeating only the last entry
// of the one before; with a checker, vanished files are never delivered and
// are marked deleted on disk once the search returns.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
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
using testing::ReadAll;
using testing::TempDir;

constexpr int kPage = 20;

using testing::IconOf;
using testing::RawSnapshot;
using testing::StoredName;

// The tree: a random part and the folder "big" of more than 60,000 files.
std::vector<Ent> RandomTree(uint32_t seed) {
  std::mt19937 rng(seed);
  const std::vector<std::string> files = {
      "same.txt",   "Äpfel.JPG",    "日本語 メモ.pdf", "my file.txt",    "sunset.mp4",  "Sunrise.MP3", "archive.tar.gz",
      "notes",      ".profile",     "İstanbul.png",    "straße.doc",     "a b c.zip",   "x.y.z",       "data.bin",
      "video.MOV",  "photo.jpeg",   "mysun.txt",       "Sunsun.txt",     "ünïcode.md",  "file10",      "file9"};
  const std::vector<std::string> dirs = {"docs", "Photos 2020", "Ünïcode", "a.b", "music", "sub", "deep", "x y"};
  const int64_t base = 1600000000000;
  // Few distinct times, so many entries share one; 0, 1 and a time before
  // 1970 among them.
  auto when = [&] {
    switch (rng() % 12) {
      case 0: return int64_t{0};
      case 1: return int64_t{1};
      case 2: return int64_t{-1000};
      default: return base + static_cast<int64_t>(rng() % 40) * 1000;
    }
  };
  std::set<std::string> seen;
  std::vector<Ent> v;
  std::function<void(const std::string&, int)> fill = [&](const std::string& dir, int depth) {
    int nf = static_cast<int>(rng() % 14);
    for (int i = 0; i < nf; ++i) {
      std::string name = files[rng() % files.size()];
      if (rng() % 3 == 0) name = std::to_string(rng() % 50) + name;
      std::string p = dir.empty() ? name : dir + "/" + name;
      if (!seen.insert(p).second) continue;
      v.push_back(F(p, when(), static_cast<int64_t>(rng() % 2000000)));
    }
    if (depth >= 3) return;
    int nd = static_cast<int>(rng() % 5);
    for (int i = 0; i < nd; ++i) {
      std::string name = dirs[rng() % dirs.size()];
      if (rng() % 2) name += std::to_string(rng() % 9);
      std::string p = dir.empty() ? name : dir + "/" + name;
      if (!seen.insert(p).second) continue;
      v.push_back(D(p, when()));
      fill(p, depth + 1);
    }
  };
  for (int i = 0; i < 8; ++i) fill("", 0);
  v.push_back(D("big", base));
  const std::vector<std::string> exts = {".jpg", ".mp4", ".mp3", ".txt", ".zip", ".xyz", ""};
  for (int i = 0; i < 60500; ++i) {
    char n[16];
    snprintf(n, sizeof n, "f%05d", i);
    v.push_back(F("big/" + std::string(n) + exts[rng() % exts.size()], when(), static_cast<int64_t>(rng() % 1000)));
  }
  testing::WalkOrder(v);
  return v;
}

struct Query {
  const char* name;
  bool byName;
  FsQueryInfo q;
};

std::vector<Query> Queries() {
  auto nameQ = [](const char* n, std::string asc, std::string desc, std::string dir = "", int icon = 255,
                  std::string ext = "", std::string re = "") {
    Query x{n, true, {}};
    x.q.AscText = std::move(asc);
    x.q.DescText = std::move(desc);
    x.q.Dir = std::move(dir);
    x.q.IconType = icon;
    x.q.Ext = std::move(ext);
    x.q.RegexStr = std::move(re);
    x.q.QueryType = 1;
    return x;
  };
  auto timeQ = [](const char* n, int icon, std::string dir = "", std::string ext = "", int qt = 0,
                  std::string asc = "", std::string desc = "", std::string re = "") {
    Query x{n, false, {}};
    x.q.IconType = icon;
    x.q.Dir = std::move(dir);
    x.q.Ext = std::move(ext);
    x.q.QueryType = qt;
    x.q.AscText = std::move(asc);
    x.q.DescText = std::move(desc);
    x.q.RegexStr = std::move(re);
    return x;
  };
  return {
      nameQ("one name in many folders", "same", ""),
      nameQ("prefix and suffix", "sun", "nus"),
      nameQ("UTF-8 prefix", "äp", ""),
      nameQ("blank", "my f", ""),
      nameQ("suffix only", "", "elif"),
      nameQ("prefix with extension", "s", "", "", 255, "txt"),
      nameQ("prefix with pattern", "a", "", "", 255, "", "^a.*e"),
      nameQ("big folder, all types: directory scan", "f0", "", "big/"),
      nameQ("big folder, one type: index scan", "f1", "", "big/", 1),
      nameQ("small folder: directory scan", "s", "nus", "docs/"),
      nameQ("icon type", "f2", "", "", 2),
      nameQ("folder that does not exist", "s", "", "nothing/"),
      timeQ("all types", 255),
      timeQ("folders", 0),
      timeQ("images", 1),
      timeQ("videos", 2),
      timeQ("music", 3),
      timeQ("documents", 4),
      timeQ("archives", 5),
      timeQ("other", 6),
      timeQ("big folder, all types: directory scan", 255, "big/"),
      timeQ("big folder, one type: index scan", 2, "big/"),
      timeQ("small folder, one type: directory scan", 4, "docs/"),
      timeQ("extension", 255, "", "txt"),
      timeQ("substring phase", 255, "", "", 3, "sun", "nus", ".*un.*"),
      timeQ("substring phase in a folder", 255, "docs/", "", 3, "s", "", ".*e.*"),
      timeQ("pattern, one type", 4, "", "", 0, "", "", "^[a-m]"),
  };
}

// Reference semantics of each search.
struct Oracle {
  const std::vector<Ent>& v;
  int64_t now;

  static bool AscHit(const FsQueryInfo& q, const Ent& e) {
    return !q.AscText.empty() && toLower(fsPathName(e.path)).starts_with(q.AscText);
  }
  static bool DescHit(const FsQueryInfo& q, const Ent& e) {
    return !q.DescText.empty() && toLower(fileNameOnly(e.key(), false)).starts_with(q.DescText);
  }
  bool DirScan(const Query& x) const {
    const auto& q = x.q;
    if (q.Dir.size() < 2) return false;
    if (x.byName ? v.size() <= 60000 : (v.size() <= 60000 && q.IconType != 255)) return false;
    int64_t inDir = 0;
    for (const auto& e : v) inDir += e.key().starts_with(q.Dir) ? 1 : 0;
    return !(inDir > 60000 && q.IconType != 255);
  }
  // Match with the query's engine and pattern worked out once.
  bool Match(const Query& x, const Ent& e, bool dirScan, NameMatcher& re) const {
    const auto& q = x.q;
    // Entries under the folder, not the folder itself.
    if (!q.Dir.empty() && (!e.key().starts_with(q.Dir) || e.key() == q.Dir)) return false;
    if (!q.Ext.empty() && fsExt(e.key()) != q.Ext) return false;
    if (q.IconType != 255 && IconOf(e) != q.IconType) return false;
    if (!re.Match(toLower(fileNameOnly(e.key(), true)))) return false;
    const bool asc = AscHit(q, e), desc = DescHit(q, e);
    if (q.QueryType == 3) {
      if (asc || desc) return false;
    } else if (!q.AscText.empty() || !q.DescText.empty()) {
      if (!asc && !desc) return false;
    }
    if (!x.byName && !dirScan) {
      // The time index is read from the present on, from the asked type
      // (folders when all are asked).
      const int g = q.IconType == 255 ? 0 : q.IconType;
      if (IconOf(e) == g && timeKey(e.ms) < timeKey(now)) return false;
    }
    return true;
  }
};

// Pages a search to its end; the entries once each, in delivery order.
std::vector<std::string> PageAll(DiskIndexer& d, const Query& x, std::string& why) {
  FsFrom from;
  from.PageSize = kPage;
  from.QueryType = x.q.QueryType;
  std::vector<std::string> all;
  std::string last;
  for (int page = 0; page < 100000; ++page) {
    FsQueryResult res;
    auto st = x.byName ? d.QueryByName(base::Background(), x.q, from, res)
                       : d.QueryByTime(base::Background(), x.q, from, res);
    if (!st) {
      why = "error " + st.error().Text();
      return all;
    }
    auto paths = testing::Paths(res.Entries);
    size_t start = 0;
    if (page > 0) {
      if (paths.empty() || paths.front() != last) {
        why = "page " + std::to_string(page) + " does not start with the last entry " + last;
        return all;
      }
      start = 1;
    }
    all.insert(all.end(), paths.begin() + static_cast<long>(start), paths.end());
    if (paths.size() <= static_cast<size_t>(kPage)) return all;
    last = paths.back();
  }
  why = "no end";
  return all;
}

void CheckSearches(DiskIndexer& d, const std::vector<Ent>& v, const std::set<std::string>* live) {
  Oracle o{v, std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count()};
  std::map<std::string, const Ent*> byPath;
  for (const auto& e : v) byPath[e.path] = &e;
  for (const auto& x : Queries()) {
    std::string why;
    auto got = PageAll(d, x, why);
    ASSERT_TRUE(why.empty()) << x.name << ": " << why;
    std::multiset<std::string> want, have(got.begin(), got.end());
    const bool dirScan = o.DirScan(x);
    NameMatcher re(x.q.RegexStr);
    for (const auto& e : v) {
      if (live && !live->count(e.path)) continue;
      if (o.Match(x, e, dirScan, re)) want.insert(e.path);
    }
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size()) << x.name << ": duplicates";
    if (have != want) {
      std::vector<std::string> missing, extra;
      std::set_difference(want.begin(), want.end(), have.begin(), have.end(), std::back_inserter(missing));
      std::set_difference(have.begin(), have.end(), want.begin(), want.end(), std::back_inserter(extra));
      ADD_FAILURE() << x.name << ": " << got.size() << " of " << want.size() << ", missing "
                    << (missing.empty() ? "" : missing.front()) << " (" << missing.size() << "), extra "
                    << (extra.empty() ? "" : extra.front()) << " (" << extra.size() << ")";
      continue;
    }
    // The order each engine gives.
    for (size_t i = 1; i < got.size(); ++i) {
      const Ent& a = *byPath.at(got[i - 1]);
      const Ent& b = *byPath.at(got[i]);
      if (dirScan) {
        ASSERT_LT(netfs::PathCompareV2(a.key(), b.key()), 0) << x.name << " at " << i;
      } else if (!x.byName) {
        auto ka = std::make_pair(IconOf(a), timeKey(a.ms)), kb = std::make_pair(IconOf(b), timeKey(b.ms));
        ASSERT_LE(ka, kb) << x.name << " at " << i << ": " << a.path << " " << b.path;
      } else {
        const bool ascA = Oracle::AscHit(x.q, a), ascB = Oracle::AscHit(x.q, b);
        ASSERT_FALSE(!ascA && ascB) << x.name << ": an ascending match after a descending one";
        if (ascA && ascB) {
          ASSERT_LE(toLower(StoredName(a)), toLower(StoredName(b))) << x.name;
        } else if (!ascA && !ascB) {
          ASSERT_LE(reverseFileName(toLower(StoredName(a))), reverseFileName(toLower(StoredName(b)))) << x.name;
        }
      }
    }
  }
}

TEST(Oracle, IndexFilesAndPagedSearches) {
  TempDir t;
  const auto v = RandomTree(65);
  MakerOptions o;
  o.trieSlots = 16384;
  DiskSnapshotMaker::Stats stats;
  ASSERT_TRUE(testing::MakeSnapshot(t.path(), v, o, &stats));
  ASSERT_EQ(stats.items, static_cast<int64_t>(v.size()));
  for (int r : stats.runs) EXPECT_GE(r, 8);

  // Each index file is the reference sort of its keys.
  EXPECT_EQ(testing::IndexFilesAgainstReference(t.path(), v), "");

  {
    auto d = NewDiskIndexer(t.path(), nullptr);
    ASSERT_TRUE(d) << d.error().Text();
    CheckSearches(**d, v, nullptr);
  }

  // With a checker: a share of the files vanish.
  std::mt19937 rng(7);
  std::set<std::string> live;
  std::vector<Ent> liveEnts;
  for (const auto& e : v) {
    if (rng() % 20 != 0) {
      live.insert(e.path);
      liveEnts.push_back(e);
    }
  }
  auto checker = std::make_shared<testing::SetChecker>(liveEnts);
  auto d = NewDiskIndexer(t.path(), checker);
  ASSERT_TRUE(d);
  CheckSearches(**d, v, &live);
  // The search over all types met every entry: each vanished one is marked
  // on disk, and no live one.
  RawSnapshot after(t.path());
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(after.Item(i).GetDeleteFlag(), live.count(v[i].path) == 0) << v[i].path;
  }
  // Searching again gives the same answers from the marks alone.
  CheckSearches(**d, v, &live);
}

}  // namespace
}  // namespace quillora::fsindex
