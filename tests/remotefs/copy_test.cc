// The copy tables of tests/memnetfs with the storage B as one side and as
// both: B runs in an `appnode` process and A reaches its file API through
// the remote device file system made at sign-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/api/user.h"
#include "easyrsync/netcopy.h"
#include "easyrsync/netcopy_dir.h"
#include "tests/appnode/pair.h"
#include "tests/memnetfs/copytest.h"

namespace quillora::tests::appnode {
namespace {

namespace sfs = std::filesystem;
using easyrsync::JobOf;
using easyrsync::NewNetDirJob;
using easyrsync::NewNetFileJob;
using memnetfs::JobInfoOf;
using memnetfs::Manager;
using memnetfs::RunJob;
using memnetfs::Side;

// The pattern is fixed by length and seed, so a test can rebuild what it expects. The i / 251 term
// keeps it from repeating every 256 bytes, which i * 7 alone would do: with seed 'a' (97), byte 0
// is 97 but byte 256 is 97 + 1792 + 1, which wraps to 98. A block written at the wrong offset
// therefore shows up in the comparison.
std::string bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(seed + i * 7 + i / 251);
  return s;
}

// Each test gets its own pair of nodes, and B keeps its disk for the whole test. Cases that share
// a test must therefore use separate folders on B.
class RemoteCopyTable : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, but TearDown still runs, so it has to cope with
  // pointers that were never set.
  void SetUp() override {
    auto p = StartPair();
    ASSERT_TRUE(p) << p.error().Text();
    pair_ = std::move(*p);
    auto d = pair_->a->app->GetUserService()->GetRemoteDevice(kPairSession, kPairStorage);
    ASSERT_TRUE(d) << d.error().Text();
    ASSERT_NE(*d, nullptr) << "sign-in made no remote device for B";
    fs_ = (*d)->NetFileSystem();
    ASSERT_NE(fs_, nullptr);
    // The file API names this directory "/private": "/private/t0/src/f" there is root_ +
    // "/t0/src/f" on disk. put and get take the part after "/private/".
    root_ = pair_->b->dir + "/" + kPairUser + "/private";
  }
  // The file system came from A's application, which the pair owns, so it is let go first.
  void TearDown() override {
    fs_.reset();
    pair_.reset();
  }
  // B's disk, written and read behind the file system's back.
  void put(const std::string& p, const std::string& c) {
    // Parent folders are made on the way, so putting a ".keep" file is also how the tests create a
    // folder on B.
    sfs::create_directories(sfs::path(root_ + "/" + p).parent_path());
    std::ofstream(root_ + "/" + p, std::ios::binary) << c;
  }
  // A missing file gives nullopt and an empty one gives "", a difference the empty source case
  // depends on.
  std::optional<std::string> get(const std::string& p) {
    if (!sfs::is_regular_file(root_ + "/" + p)) return std::nullopt;
    std::ifstream f(root_ + "/" + p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  std::unique_ptr<Pair> pair_;
  netfs::NetFileSystemPtr fs_;
  std::string root_;
};

enum Dir { kLocalToB, kBToLocal, kBToB };
const char* name(Dir d) { return d == kLocalToB ? "local->B" : d == kBToLocal ? "B->local" : "B->B"; }

TEST_F(RemoteCopyTable, OneFileWithBOnEitherSideAndBoth) {
  // One manager runs all the jobs of the test, so each job gets its own id from k.
  Manager m;
  struct Case {
    // An existing value of "-" means that nothing is at the destination beforehand; it is never
    // written as content.
    std::string name, content, existing, action;
  } cases[] = {
      {"fresh", bytes(300000, 'a'), "-", "copy"},
      {"empty source", "", "-", "copy"},
      {"over an older file", bytes(5000, 'b'), "old content", "copy"},
      {"identical destination", bytes(5000, 'c'), bytes(5000, 'c'), "copy"},
      {"larger than one upload piece", bytes(9 << 20, 'l'), "-", "copy"},
      {"move", bytes(70000, 'd'), "-", "move"},
  };
  int k = 0;
  for (Dir dir : {kLocalToB, kBToLocal, kBToB}) {
    for (const auto& c : cases) {
      std::string what = std::string(name(dir)) + " " + c.name;
      // The tag is taken before k goes up in the job's id below, so folder t0 belongs to job k0,
      // and so on up to t17 for three directions of six cases. The local side is made anew in each
      // round and needs no tag.
      std::string tag = "t" + std::to_string(k);
      Side local = Side::Local();
      // For B->B both ends are the same fs_ object, so one file system reads and writes within a
      // single job.
      netfs::NetFileSystemPtr from = dir == kLocalToB ? local.fs() : fs_;
      netfs::NetFileSystemPtr to = dir == kBToLocal ? local.fs() : fs_;
      if (dir == kLocalToB) {
        local.put("src/f", c.content);
      } else {
        put(tag + "/src/f", c.content);
      }
      if (dir == kBToLocal) {
        local.mkdir("dst");
        if (c.existing != "-") local.put("dst/f", c.existing);
      } else {
        // The destination folder must exist before a single file is copied into it; on B the
        // ".keep" file brings it about, on the local side mkdir does.
        put(tag + "/dst/.keep", "");
        if (c.existing != "-") put(tag + "/dst/f", c.existing);
      }
      // Local paths start at the side's own root, while paths on B carry the "/private/" prefix
      // and the case's tag.
      std::string src = dir == kLocalToB ? "/src/f" : "/private/" + tag + "/src/f";
      std::string dst = dir == kBToLocal ? "/dst/f" : "/private/" + tag + "/dst/f";
      auto job = NewNetFileJob(from, to, nullptr, src, dst, c.action, JobInfoOf("k" + std::to_string(k++)));
      auto err = RunJob(*m.mgr, JobOf(job));
      ASSERT_FALSE(err) << what << ": " << err->Text();
      // The result is read from disk and not through the file system under test. A missing file is
      // nullopt, which never equals the content, not even an empty one.
      auto got = dir == kBToLocal ? local.get("dst/f") : get(tag + "/dst/f");
      EXPECT_TRUE(got == c.content) << what << ": " << (got ? std::to_string(got->size()) : "no file") << " bytes";
      bool srcLeft = dir == kLocalToB ? local.exists("src/f") : get(tag + "/src/f").has_value();
      EXPECT_EQ(srcLeft, c.action != "move") << what;
      EXPECT_EQ(job->Progress(), 100) << what;
    }
  }
}

TEST_F(RemoteCopyTable, ATreeWithBOnEitherSideAndBoth) {
  Manager m;
  // The tree has a file at the top, two levels of folders and an empty file, so folder creation
  // and zero-length files are both covered.
  const std::map<std::string, std::string> tree = {
      {"a.txt", "a"}, {"sub/b.txt", bytes(100000, 'b')}, {"sub/deeper/c.txt", "c"}, {"sub/empty.txt", ""}};
  int k = 0;
  for (Dir dir : {kLocalToB, kBToLocal, kBToB}) {
    for (std::string action : {"copy", "move"}) {
      std::string what = std::string(name(dir)) + " " + action;
      std::string tag = "d" + std::to_string(k);
      Side local = Side::Local();
      netfs::NetFileSystemPtr from = dir == kLocalToB ? local.fs() : fs_;
      netfs::NetFileSystemPtr to = dir == kBToLocal ? local.fs() : fs_;
      for (const auto& [p, c] : tree) {
        if (dir == kLocalToB) {
          local.put("src/" + p, c);
        } else {
          put(tag + "/src/" + p, c);
        }
      }
      // Only the parent of the destination is prepared; "dst" itself is left for the job to
      // create. With a local source nothing else would have made the tag's folder on B.
      if (dir != kBToLocal) put(tag + "/.keep", "");
      std::string src = dir == kLocalToB ? "/src" : "/private/" + tag + "/src";
      std::string dst = dir == kBToLocal ? "/dst" : "/private/" + tag + "/dst";
      auto job = NewNetDirJob(from, to, src, dst, action, JobInfoOf("dir" + std::to_string(k++)));
      auto err = RunJob(*m.mgr, JobOf(job));
      ASSERT_FALSE(err) << what << ": " << err->Text();
      for (const auto& [p, c] : tree) {
        auto got = dir == kBToLocal ? local.get("dst/" + p) : get(tag + "/dst/" + p);
        EXPECT_TRUE(got == c) << what << " " << p << ": " << (got ? std::to_string(got->size()) + " bytes" : "no file");
        // The source is checked file by file: a copy must leave each one and a move must remove
        // each one. Folders left behind by a move are not looked at.
        bool left = dir == kLocalToB ? local.exists("src/" + p) : get(tag + "/src/" + p).has_value();
        EXPECT_EQ(left, action != "move") << what << " " << p;
      }
      EXPECT_EQ(job->Progress(), 100) << what;
    }
  }
}

}  // namespace
}  // namespace quillora::tests::appnode
