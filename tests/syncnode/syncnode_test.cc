// One engine instance in a process of its own (syncnode), driven as the
// host will drive it: configuration changes add, pause, restart and remove
// folders; a folder emptied while the node was down is not taken for a
// folder whose files were deleted.
#include "tests/syncnode/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "auto_close_db/testdir_test.h"

namespace quillora::tests::syncnode {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using quillora::auto_close_db::testing::TempDir;
using nlohmann::json;

void Write(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

bool EventOf(const json& j, const std::string& type, const std::string& key, const std::string& value) {
  return j["event"] == type && j["data"].is_object() && j["data"].value(key, "") == value;
}

std::string StateOf(SyncNode& n, const std::string& folder) {
  auto s = n.Ask({{"cmd", "state"}, {"id", folder}}, "state");
  return s ? (*s)["state"].value("state", "?") : "no answer";
}

TEST(SyncNode, FolderLifecycleThroughConfigurationChanges) {
  TempDir tmp;
  const std::string folder = tmp.Join("f");
  Write(folder + "/a.txt", "hello");
  Write(folder + "/sub/b.txt", "world!");
  SyncNode n(tmp.Join("node"), {"StateChanged", "FolderPaused", "FolderResumed", "LocalIndexUpdated"});
  ASSERT_TRUE(n.Ready()) << n.Program().Output();

  // Added: scanned into the database.
  ASSERT_TRUE(n.Command({{"cmd", "folder"}, {"id", "f"}, {"path", folder}}));
  ASSERT_TRUE(n.WaitLine("event", [](const json& j) { return EventOf(j, "LocalIndexUpdated", "folder", "f"); }))
      << n.Program().Output();
  auto scanned = n.Ask({{"cmd", "scan"}, {"id", "f"}}, "scanned");
  ASSERT_TRUE(scanned);
  auto fileLine = n.Ask({{"cmd", "file"}, {"id", "f"}, {"name", "sub/b.txt"}}, "file");
  ASSERT_TRUE(fileLine);
  auto file = &(*fileLine)["file"];
  EXPECT_TRUE((*file)["found"].get<bool>());
  EXPECT_EQ((*file)["size"], 6);
  EXPECT_TRUE(fs::is_directory(folder + "/.zidov_data"));

  // Paused: no runner, the event says so.
  ASSERT_TRUE(n.Command({{"cmd", "folder"}, {"id", "f"}, {"paused", true}}));
  ASSERT_TRUE(n.WaitLine("event", [](const json& j) { return EventOf(j, "FolderPaused", "id", "f"); }));
  EXPECT_EQ(StateOf(n, "f"), "");
  auto paused = n.Ask({{"cmd", "scan"}, {"id", "f"}}, "scanned");
  ASSERT_TRUE(paused);
  EXPECT_EQ((*paused)["error"], "folder is paused");

  // Unpaused: running again and idle after its scan.
  ASSERT_TRUE(n.Command({{"cmd", "folder"}, {"id", "f"}, {"paused", false}}));
  ASSERT_TRUE(n.WaitLine("event", [](const json& j) { return EventOf(j, "FolderResumed", "id", "f"); }));
  auto again = n.Ask({{"cmd", "scan"}, {"id", "f"}}, "scanned");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->contains("error")) << again->dump();
  EXPECT_EQ(StateOf(n, "f"), "idle");

  // Restarted by a rescan interval change: a new runner that scans.
  Write(folder + "/c.txt", "new");
  size_t idleBefore = 0;
  for (const auto& j : n.Lines("event")) idleBefore += EventOf(j, "StateChanged", "to", "idle");
  ASSERT_TRUE(n.Command({{"cmd", "folder"}, {"id", "f"}, {"rescan", 60}}));
  auto restarted = n.Ask({{"cmd", "scan"}, {"id", "f"}}, "scanned");
  ASSERT_TRUE(restarted);
  auto cLine = n.Ask({{"cmd", "file"}, {"id", "f"}, {"name", "c.txt"}}, "file");
  ASSERT_TRUE(cLine);
  auto c = &(*cLine)["file"];
  EXPECT_TRUE((*c)["found"].get<bool>());
  size_t idleAfter = 0;
  for (const auto& j : n.Lines("event")) idleAfter += EventOf(j, "StateChanged", "to", "idle");
  EXPECT_GT(idleAfter, idleBefore);

  // Removed: gone from the model, the empty marker with it, files kept.
  ASSERT_TRUE(n.Command({{"cmd", "remove"}, {"id", "f"}}));
  for (int i = 0; i < 500 && fs::exists(folder + "/.zidov_data"); i++) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(folder + "/.zidov_data"));
  EXPECT_TRUE(fs::exists(folder + "/a.txt"));
  auto removed = n.Ask({{"cmd", "scan"}, {"id", "f"}}, "scanned");
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)["error"], "no such folder");
  EXPECT_EQ(n.Stop(), 0) << n.Program().Output();
}

TEST(SyncNode, FolderEmptiedWhileDownIsAnErrorNotADeletion) {
  TempDir tmp;
  const std::string folder = tmp.Join("disk");
  Write(folder + "/photo.jpg", "jpeg bytes");
  {
    SyncNode n(tmp.Join("node"), {"StateChanged"});
    ASSERT_TRUE(n.Ready()) << n.Program().Output();
    ASSERT_TRUE(n.Command({{"cmd", "folder"}, {"id", "d"}, {"path", folder}}));
    auto s = n.Ask({{"cmd", "scan"}, {"id", "d"}}, "scanned");
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->contains("error")) << s->dump();
    EXPECT_EQ(n.Stop(), 0);
  }
  // The disk is unmounted: the mount point is there, empty.
  fs::remove_all(folder);
  fs::create_directories(folder);

  SyncNode n(tmp.Join("node"), {"StateChanged"});
  ASSERT_TRUE(n.Ready()) << n.Program().Output();
  auto s = n.Ask({{"cmd", "scan"}, {"id", "d"}}, "scanned");
  ASSERT_TRUE(s);
  EXPECT_NE(s->value("error", "").find("folder marker missing"), std::string::npos) << s->dump();
  auto stLine = n.Ask({{"cmd", "state"}, {"id", "d"}}, "state");
  ASSERT_TRUE(stLine);
  auto st = &(*stLine)["state"];
  EXPECT_EQ((*st)["state"], "error");
  EXPECT_NE(st->value("error", "").find("folder marker missing"), std::string::npos) << st->dump();
  EXPECT_FALSE(fs::exists(folder + "/.zidov_data")) << "no marker made for a folder that stored records";
  auto fLine = n.Ask({{"cmd", "file"}, {"id", "d"}, {"name", "photo.jpg"}}, "file");
  ASSERT_TRUE(fLine);
  auto f = &(*fLine)["file"];
  EXPECT_TRUE((*f)["found"].get<bool>());
  EXPECT_FALSE((*f)["deleted"].get<bool>()) << "no deletion recorded";
  EXPECT_EQ(n.Stop(), 0);
}

// SIGKILL at random points of the initial scan of 20,000 files, restarted
// each time: the database stays consistent and the scan completes.
TEST(SyncNode, KilledDuringTheInitialScanRecoversEveryTime) {
  const bool longRun = std::getenv("QUILLORA_LONG") != nullptr;
  const int kills = longRun ? 100 : 20;
  const int files = 20000;
  TempDir tmp;
  const std::string folder = tmp.Join("many");
  for (int i = 0; i < files; i++) Write(folder + "/d" + std::to_string(i % 100) + "/f" + std::to_string(i), "x");

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pause(0, 1500);
  for (int k = 0; k < kills; k++) {
    SyncNode n(tmp.Join("node"), {});
    ASSERT_TRUE(n.Ready()) << "start " << k << ": " << n.Program().Output();
    if (k == 0) {
      ASSERT_TRUE(n.Command({{"cmd", "folder"}, {"id", "m"}, {"path", folder}}));
      // Commands are taken in order: once the state is answered, the folder
      // is in the saved configuration, and no kill can take it back.
      ASSERT_TRUE(n.Ask({{"cmd", "state"}, {"id", "m"}}, "state")) << n.Program().Output();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
    n.Kill();
  }
  EXPECT_FALSE(fs::exists(tmp.Join("node/index-v0.14.0.db.needsrepair")));

  SyncNode n(tmp.Join("node"), {});
  ASSERT_TRUE(n.Ready()) << n.Program().Output();
  auto s = n.Ask({{"cmd", "scan"}, {"id", "m"}}, "scanned", std::chrono::minutes(5));
  ASSERT_TRUE(s) << n.Program().Output();
  EXPECT_FALSE(s->contains("error")) << s->dump();
  auto c = n.Ask({{"cmd", "check"}, {"id", "m"}}, "check", std::chrono::minutes(2));
  ASSERT_TRUE(c);
  const auto& check = (*c)["check"];
  EXPECT_EQ(check["globals"], 0) << check.dump();
  EXPECT_EQ(check["localNeed"], 0) << check.dump();
  EXPECT_EQ(check["counts"], "") << check.dump();
  EXPECT_EQ(check["localFiles"], files) << check.dump();
  EXPECT_EQ(n.Stop(), 0);
}

}  // namespace
}  // namespace quillora::tests::syncnode
