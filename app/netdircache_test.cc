// The directory cache over a device double that counts its requests, on
// the manual clock.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "app/netdircache.h"
#include "app/remotefs.h"

namespace quillora::app {
namespace dircache_test {

using namespace std::chrono_literals;

// A device's tree as "path" -> directory flag, paths without a leading "/".
class FakeSystem final : public NetCacheSystem {
 public:
  std::map<std::string, bool> tree;
  // Requests per directory, without a trailing "/"; the top level counts under "".
  std::map<std::string, int> lists;
  int stats = 0;
  std::mutex mu;

  bool HasParent(const std::string& p) override { return !p.empty() && p != "/"; }
  // A directory the tree lacks gives an empty listing, not an error, which lets a test ask for a
  // removed folder. An entry's parent is what stands before its last "/", so "r/a/x" is listed in
  // "r/a" and "top.txt" in "".
  base::Result<netfs::NetFileInfos> ListFileNoneCache(const base::ContextPtr&, const std::string& dir) override {
    std::lock_guard<std::mutex> l(mu);
    std::string d = dir;
    while (d.ends_with('/')) d.pop_back();
    lists[d]++;
    netfs::NetFileInfos out;
    for (const auto& [p, isDir] : tree) {
      size_t slash = p.rfind('/');
      std::string parent = slash == std::string::npos ? "" : p.substr(0, slash);
      if (parent != d) continue;
      out.push_back(Info(netfs::JoinPath(dir, p.substr(slash == std::string::npos ? 0 : slash + 1)), isDir));
    }
    return out;
  }
  base::Result<netfs::NetFileInfoPtr> StatFileNoneCache(const base::ContextPtr&, const std::string& p) override {
    std::lock_guard<std::mutex> l(mu);
    // Counted before the lookup, so misses count too.
    ++stats;
    auto it = tree.find(p);
    if (it == tree.end()) return base::Fail(base::ErrNotExist());
    return Info(p, it->second);
  }
  static netfs::NetFileInfoPtr Info(const std::string& p, bool dir) {
    auto i = std::make_shared<remoteFileInfo>();
    i->p = p;
    i->mode = dir ? netfs::kModeDir | 0755 : 0644;
    return i;
  }
};

// The cache gets a period of 10 seconds: a test moves the clock by 11 to make a listing stale
// while its records last, and by 21 to let the records expire.
class DirCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_ = std::make_shared<FakeSystem>();
    cache_ = std::make_unique<NetDirCache>(
        [s = sys_]() -> base::Result<std::shared_ptr<NetCacheSystem>> { return std::shared_ptr<NetCacheSystem>(s); },
        10, clock_);
  }
  // A failed listing marks the test as failed and gives no names.
  std::vector<std::string> Names(const std::string& dir) {
    auto l = cache_->List(base::Background(), dir);
    EXPECT_TRUE(l) << l.error().Text();
    std::vector<std::string> out;
    if (l) {
      for (auto& e : *l) out.push_back(e->Name());
    }
    return out;
  }
  int Lists(const std::string& d) {
    std::lock_guard<std::mutex> l(sys_->mu);
    return sys_->lists[d];
  }

  // Declared before the cache, which is given a reference to it, so it is destroyed after the
  // cache.
  base::ManualClock clock_;
  std::shared_ptr<FakeSystem> sys_;
  std::unique_ptr<NetDirCache> cache_;
};

TEST_F(DirCacheTest, OneListingPerDirectoryAndPeriodFilesFirst) {
  sys_->tree = {{"r", true}, {"r/b", false}, {"r/a", false}, {"r/sub", true}, {"r/c", false}};
  EXPECT_EQ(Names("r"), (std::vector<std::string>{"a", "b", "c", "sub"}));
  // Both spellings share the key "r/", so the second is served from the first listing.
  EXPECT_EQ(Names("/r/"), (std::vector<std::string>{"a", "b", "c", "sub"}));
  EXPECT_EQ(Lists("r"), 1);
  // Stats inside a fresh listing cost nothing.
  auto st = cache_->Stat(base::Background(), "r/b");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->Name(), "b");
  EXPECT_EQ(sys_->stats, 0);
  clock_.Advance(11s);
  // The listing is 11 seconds old and is made again; the four entries replace their old records
  // instead of being added to them.
  EXPECT_EQ(Names("r").size(), 4u);
  EXPECT_EQ(Lists("r"), 2);
  // The empty path is never cached.
  (void)Names("");
  (void)Names("");
  EXPECT_EQ(Lists(""), 2);
}

// "r/ab" and "r/abc" begin like the key "r/a/" up to its slash, so dropping everything below the
// folder must not match on the name alone.
TEST_F(DirCacheTest, AVanishedFolderTakesWhatIsBelowItButNotItsNamesakes) {
  sys_->tree = {{"r", true}, {"r/ab", false}, {"r/a", true}, {"r/a/x", false}, {"r/abc", false}};
  EXPECT_EQ(Names("r").size(), 3u);
  EXPECT_EQ(Names("r/a"), std::vector<std::string>{"x"});
  sys_->tree.erase("r/a");
  sys_->tree.erase("r/a/x");
  clock_.Advance(11s);
  EXPECT_EQ(Names("r"), (std::vector<std::string>{"ab", "abc"}));
  // r/a/ and its listing are gone: asking again lists the device.
  EXPECT_EQ(Names("r/a"), std::vector<std::string>{});
  EXPECT_EQ(Lists("r/a"), 2);
}

TEST_F(DirCacheTest, StatOfAMissingPathDependsOnWhoListed) {
  sys_->tree = {{"r", true}, {"r/a", false}};
  // Listed by this very call: not there.
  auto st = cache_->Stat(base::Background(), "r/new");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrNotExist()));
  EXPECT_EQ(sys_->stats, 0);
  // Appeared after a listing that is still fresh: asked, and the folder is
  // listed again next time.
  sys_->tree["r/new"] = false;
  // The listing is one second old, so refreshPath reports that it listed nothing, and the miss
  // goes to the device.
  clock_.Advance(1s);
  st = cache_->Stat(base::Background(), "r/new");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(sys_->stats, 1);
  EXPECT_EQ(Names("r"), (std::vector<std::string>{"a", "new"}));
  EXPECT_EQ(Lists("r"), 2);
}

TEST_F(DirCacheTest, RootsAreFoundAfterListingsOfTheDeviceAndOfARoot) {
  // The listings of "" and "private" leave nothing under the key "./", so the first stat lists the
  // top level and the others reuse it. "private" is then found as "./private/".
  sys_->tree = {{"private", true}, {"private/f", false}, {"top.txt", false}};
  (void)Names("");
  (void)Names("private");
  for (const char* p : {"private", "/private/", "top.txt"}) {
    auto st = cache_->Stat(base::Background(), p);
    ASSERT_TRUE(st) << p << ": " << st.error().Text();
  }
  EXPECT_TRUE((*cache_->Stat(base::Background(), "private"))->IsDir());
  EXPECT_EQ(Lists(""), 2);  // the top level was listed once for the stats
  EXPECT_EQ(sys_->stats, 0);
  // The top level is still fresh here, so this miss is passed on and the device's own error comes
  // back.
  auto missing = cache_->Stat(base::Background(), "nothere");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist()));
}

TEST_F(DirCacheTest, FlushDropsOneLevelOrEverythingBelow) {
  sys_->tree = {{"a", true}, {"a/b", true}, {"a/b/f", false}, {"a/b/c", true}, {"a/b/c/g", false}};
  auto fill = [&] {
    // Starts each fill empty, so the count does not depend on the steps before.
    cache_->Flush(base::Background(), "", true);
    (void)Names("a/b");
    (void)Names("a/b/c");
    // a/b/ (listed), a/b/f, a/b/c/ (seen and listed), a/b/c/g.
    EXPECT_EQ(cache_->Count(), 4u);
  };
  fill();
  // Takes a/b/, a/b/f and a/b/c/; a/b/c/g lies one level deeper.
  cache_->Flush(base::Background(), "a/b", false);
  EXPECT_EQ(cache_->Count(), 1u) << "only a/b/c/g is kept";
  fill();
  cache_->Flush(base::Background(), "/a/b/", true);
  EXPECT_EQ(cache_->Count(), 0u);

  fill();
  // An empty path without deep drops nothing.
  cache_->Flush(base::Background(), "", false);
  EXPECT_EQ(cache_->Count(), 4u);
  cache_->Flush(base::Background(), "", true);
  EXPECT_EQ(cache_->Count(), 0u);
  // The three fills have each listed a/b, so the check compares with the count so far.
  const int lists = Lists("a/b");
  (void)Names("a/b");
  EXPECT_EQ(Lists("a/b"), lists + 1);
}

TEST_F(DirCacheTest, AnExpiredFolderTakesItsEntriesWithIt) {
  sys_->tree = {{"r", true}, {"r/a", false}, {"r/b", false}};
  (void)Names("r");
  // One record for r/ and one for each file.
  EXPECT_EQ(cache_->Count(), 3u);
  clock_.Advance(21s);
  // The expiry runs on the expiring cache's own task.
  for (int i = 0; i < 500 && cache_->Count() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cache_->Count(), 0u);
  EXPECT_EQ(Names("r").size(), 2u);
}

}  // namespace dircache_test
}  // namespace quillora::app
