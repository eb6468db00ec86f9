// The cloud's sync clusters driving two processes: a cluster in the fake
// cloud's seed is loaded by the storage and the signed-in client as their
// sessions start; a tree made on the client reaches the storage's folder
// and its backup copy, and a file written on the storage comes back. The
// cloud's pushed signals then rename, move and remove the cluster, and only
// a full load lifts a pause.
//
// The engines find each other through the cloud's announce server.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "tests/appnode/cluster.h"

namespace quillora::tests::appnode {
namespace zidovclusters_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The first transfer waits for the engines to find each other through the
// cloud's announce server: a lookup made before the other's first
// announcement is remembered for a minute.
constexpr base::Duration kFirstSync = std::chrono::seconds(480);

// Random bytes, the same for the same seed.
std::string Random(size_t n, std::mt19937_64& rng) {
  std::string out(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

TEST(AppNodeZidovClusters, ASeededClusterCarriesATreeToTheStorageAndItsBackupAndAFileBack) {
  ClusterPair c;
  auto started = c.StartSeeded();
  ASSERT_TRUE(started) << started.error().Text();
  // The storage's backup engine holds the cluster too, in its own folder.
  ASSERT_TRUE(Eventually([&] { return c.BFolder(1).has_value(); })) << c.Diag();
  EXPECT_EQ(c.BFolder(1)->Path, c.backupDir);

  // 64 MiB in 64 files over 8 directories, made on the client.
  std::mt19937_64 rng(85);
  for (int i = 0; i < 64; ++i)
    WriteFile(c.aDir + "/d" + std::to_string(i % 8) + "/f" + std::to_string(i) + ".bin", Random(1 << 20, rng));
  const auto tree = TreeDigests(c.aDir);
  ASSERT_EQ(tree.size(), 64u);
  EXPECT_FALSE(c.Rescan("").contains("success"));
  std::map<std::string, std::string> onB, onBackup;
  ASSERT_TRUE(Eventually(
      [&] {
        onB = TreeDigests(c.bDir);
        onBackup = TreeDigests(c.backupDir);
        return onB == tree && onBackup == tree;
      },
      kFirstSync))
      << "storage:\n" << Listing(c.bDir) << "backup:\n" << Listing(c.backupDir) << c.Diag();

  // A file written on the storage reaches the client (and the backup).
  WriteFile(c.bDir + "/back/from-storage.bin", Random(300 << 10, rng));
  c.Rescan(c.fwd);
  const auto both = TreeDigests(c.bDir);
  ASSERT_EQ(both.size(), 65u);
  ASSERT_TRUE(Eventually([&] { return TreeDigests(c.aDir) == both && TreeDigests(c.backupDir) == both; }))
      << "client:\n" << Listing(c.aDir) << "backup:\n" << Listing(c.backupDir) << c.Diag();
}

TEST(AppNodeZidovClusters, PushedSignalsRenameMoveAndRemoveAndOnlyAFullLoadUnpauses) {
  ClusterPair c;
  auto started = c.StartSeeded();
  ASSERT_TRUE(started) << started.error().Text();
  auto& h = c.h;
  // Paused on the client; versions kept on the storage.
  ASSERT_FALSE(h.Do("POST", c.AUrl("/api/zidov/folder/pause/"), {{"zidovId", 6}}).contains("success"));
  json wrote = h.Do("POST", c.AUrl("/api/zidov/folder/setting/write/" + c.fwd),
                    {{"zidovId", 6}, {"versionControl", "simple"}, {"versionSimple", {{"keep", 5}}}});
  ASSERT_FALSE(wrote.contains("success")) << wrote.dump();
  ASSERT_TRUE(c.AFolder()->Paused);
  ASSERT_EQ(c.BFolder()->Versioning.Type, "simple");
  const auto a0 = *c.AFolder();
  const auto b0 = *c.BFolder();

  // Renamed: the pushed signal's load changes the label (and the meta that
  // carries the cluster's version) alone on both sides; the pause stays.
  ASSERT_TRUE(
      c.Cloud().Call("POST", "/control/zidov/clusters", {{"clusters", json::array({c.Cluster("Renamed", 2)})}}));
  ASSERT_TRUE(Eventually([&] {
    auto a = c.AFolder();
    auto b = c.BFolder();
    return a && b && a->Label == "Renamed" && b->Label == "Renamed";
  })) << c.Diag();
  for (auto [was, now] : {std::pair{a0, *c.AFolder()}, std::pair{b0, *c.BFolder()}}) {
    EXPECT_EQ(now.Paused, was.Paused) << now.Path;
    EXPECT_EQ(now.Path, was.Path);
    EXPECT_EQ(now.Type, was.Type);
    EXPECT_EQ(now.Versioning, was.Versioning);
    EXPECT_EQ(now.RescanIntervalS, was.RescanIntervalS);
    EXPECT_EQ(now.Devices.size(), was.Devices.size());
    EXPECT_NE(now.Meta, was.Meta);
  }

  // A full load (cluster 0) pushed to the client lifts the pause.
  ASSERT_TRUE(c.Cloud().Call("POST", "/control/zidov/push", {{"deviceId", kPairClient}, {"zidovId", 0}}));
  ASSERT_TRUE(Eventually([&] { return !c.AFolder()->Paused; })) << c.Diag();

  // The storage's directory moved: the folder is removed and added again
  // at the new path, so it starts over with a new storage folder's
  // versioning; the files there are kept.
  const std::string moved = std::filesystem::path(c.bDir).parent_path().string() + "/zmoved";
  WriteFile(c.bDir + "/kept.txt", "kept");
  std::filesystem::rename(c.bDir, moved);
  c.storageRel = "/" + kPairStorage + "/private/zmoved";
  ASSERT_TRUE(c.Cloud().Call("POST", "/control/zidov/clusters", {{"clusters", json::array({c.Cluster("Renamed", 3)})}}));
  ASSERT_TRUE(Eventually([&] {
    auto b = c.BFolder();
    return b && b->Path == moved;
  })) << c.Diag();
  EXPECT_EQ(c.BFolder()->Versioning.Type, "staggered");
  EXPECT_EQ(c.BFolder()->Label, "Renamed");
  EXPECT_EQ(c.AFolder()->Path, a0.Path);
  EXPECT_EQ(ReadFile(moved + "/kept.txt"), "kept");

  // Removed: the cluster leaves both engines (and the backup), its files
  // stay on disk.
  ASSERT_TRUE(c.Cloud().Call("POST", "/control/zidov/clusters", {{"clusters", json::array()}}));
  ASSERT_TRUE(Eventually([&] { return !c.AFolder() && !c.BFolder() && !c.BFolder(1); })) << c.Diag();
  EXPECT_EQ(ReadFile(moved + "/kept.txt"), "kept");
  EXPECT_TRUE(std::filesystem::is_directory(c.aDir));
  EXPECT_TRUE(std::filesystem::is_directory(c.backupDir));
}

}  // namespace
}  // namespace zidovclusters_test
}  // namespace quillora::tests::appnode
