// Folders of the other types between linked syncnodes on loopback: a
// send-only folder never takes a peer's edits until its override makes its
// own versions win; a receive-only folder flags its own edits, announces
// them so that no peer takes them, and its revert brings the global content
// back; an untrusted node with a receive-encrypted folder holds only
// encrypted names and data, yet serves a trusted node the plain files of
// another; a node's completion is full exactly when its tree matches what
// was announced, with summary and completion events while a client polls.
// In a network lab, a node serves blocks of the file it is still pulling
// from its temporary file to a third node.
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "auto_close_db/testdir_test.h"
#include "tests/syncnode/client.h"

namespace quillora::tests::syncnode::typedfolders {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using nlohmann::json;
using quillora::auto_close_db::testing::TempDir;

void PutText(const std::string& path, const std::string& data) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string RandomText(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

bool IsTempName(const std::string& rel) {
  const auto base = stdfs::path(rel).filename().string();
  return base.starts_with(".zidov.") || base.starts_with("~zidov~");
}

// A folder's items by name: "<dir>" for a directory, a file's content, a
// link's target; the marker folder, versions and temporaries left out.
std::map<std::string, std::string> Items(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (rel == ".zidov_data" || rel == ".tvversions") {
      it.disable_recursion_pending();
      continue;
    }
    if (IsTempName(rel)) continue;
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec) continue;  // gone meanwhile
    if (stdfs::is_directory(st)) {
      out[rel] = "<dir>";
    } else if (stdfs::is_symlink(st)) {
      out[rel] = "<link " + stdfs::read_symlink(it->path(), sec).string() + ">";
    } else {
      out[rel] = Slurp(it->path().string());
    }
  }
  return out;
}

// The first difference between two item maps, "" when equal.
std::string FirstDifference(const std::map<std::string, std::string>& want,
                            const std::map<std::string, std::string>& got) {
  for (const auto& [name, data] : want) {
    auto it = got.find(name);
    if (it == got.end()) return "missing " + name;
    if (it->second != data) return fmt::format("differs {} ({} bytes, want {})", name, it->second.size(), data.size());
  }
  for (const auto& [name, data] : got) {
    if (!want.contains(name)) return "extra " + name;
  }
  return "";
}

// Waits until `got` holds `want`; the last difference when it does not
// within the bound.
std::string WaitItems(const std::map<std::string, std::string>& want, const std::string& got,
                      std::chrono::seconds bound = 180s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto diff = FirstDifference(want, Items(got));
    if (diff.empty() || std::chrono::steady_clock::now() > end) return diff;
    std::this_thread::sleep_for(100ms);
  }
}

// Polls until pred holds (bounded); false otherwise.
bool Eventually(const std::function<bool()>& pred, std::chrono::seconds bound = 120s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

void AddFolder(SyncNode& n, const std::string& path, const std::string& type = "sendreceive") {
  ASSERT_TRUE(n.Command({{"cmd", "folder"}, {"id", "f"}, {"path", path}, {"type", type}}));
}

void ScanNow(SyncNode& n) {
  auto s = n.Ask({{"cmd", "scan"}, {"id", "f"}}, "scanned", std::chrono::minutes(3));
  ASSERT_TRUE(s) << n.Program().Output();
  EXPECT_FALSE(s->contains("error")) << s->dump();
}

// Both know each other, share "f" (from `a` under `password` when given, so
// `b` gets it encrypted) and are connected.
void Link(SyncNode& a, const std::string& aName, SyncNode& b, const std::string& bName,
          const std::string& password = "") {
  const json bAsSeenByA = password.empty() ? json::object() : json{{"untrusted", true}};
  ASSERT_TRUE(Introduce(a, aName, b, bName, json::object(), bAsSeenByA));
  ASSERT_TRUE(a.Command({{"cmd", "share"}, {"id", "f"}, {"device", b.ID()}, {"password", password}}));
  ASSERT_TRUE(b.Command({{"cmd", "share"}, {"id", "f"}, {"device", a.ID()}}));
  ASSERT_TRUE(Connected(a, b.ID())) << a.Program().Output();
  ASSERT_TRUE(Connected(b, a.ID())) << b.Program().Output();
}

json CompletionOf(SyncNode& n, const std::string& device = "") {
  json cmd{{"cmd", "completion"}, {"id", "f"}};
  if (!device.empty()) cmd["device"] = device;
  auto c = n.Ask(cmd, "completion");
  return c ? (*c)["completion"] : json();
}

// The names of the node's need list, in progress, queued and the rest.
std::set<std::string> NeedNames(SyncNode& n) {
  std::set<std::string> out;
  auto l = n.Ask({{"cmd", "need"}, {"id", "f"}}, "need");
  if (!l || (*l)["need"].is_null()) return {"<no answer>"};
  for (const char* k : {"progress", "queued", "rest"}) {
    for (const auto& name : (*l)["need"][k]) out.insert(name.get<std::string>());
  }
  return out;
}

std::map<std::string, int> LocalChanged(SyncNode& n) {
  std::map<std::string, int> out;
  auto l = n.Ask({{"cmd", "localChanged"}, {"id", "f"}}, "localChanged");
  if (!l || (*l)["localChanged"].is_null()) return {{"<no answer>", -1}};
  for (const auto& f : (*l)["localChanged"]) out[f["name"].get<std::string>()] = f["flags"].get<int>();
  return out;
}

// The summary of a FolderSummary event line; an empty object for any other.
json SummaryOf(const json& line) {
  if (line.value("event", "") != "FolderSummary" || !line["data"].is_object()) return json::object();
  return line["data"].value("summary", json::object());
}

int EventsFrom(SyncNode& n, const std::string& type, const std::string& peer) {
  int count = 0;
  for (const auto& j : n.Lines("event")) {
    if (j["event"] == type && j["data"].is_object() && j["data"].value("device", "") == peer) count++;
  }
  return count;
}

// The names of a set or the keys of a map, for messages.
template <typename C>
std::string Joined(const C& c) {
  std::string out;
  for (const auto& e : c) {
    if constexpr (requires { e.first; }) {
      out += e.first + " ";
    } else {
      out += e + " ";
    }
  }
  return out;
}

constexpr int kReceiveOnlyChanged = 8;

TEST(SyncNodeTyped, SendOnlyNeverTakesEditsAndOverrideMakesItsVersionsWin) {
  TempDir tmp;
  const std::string fa = tmp.Join("fa"), fb = tmp.Join("fb");
  PutText(fa + "/keep.txt", "A's content");
  PutText(fa + "/d/other.txt", "other");
  auto a = LinkedNode(tmp.path(), "A"), b = LinkedNode(tmp.path(), "B");
  ASSERT_TRUE(a->Ready()) << a->Program().Output();
  ASSERT_TRUE(b->Ready()) << b->Program().Output();
  AddFolder(*a, fa, "sendonly");
  ScanNow(*a);
  AddFolder(*b, fb);
  Link(*a, "A", *b, "B");
  const auto mine = Items(fa);
  ASSERT_EQ(WaitItems(mine, fb), "") << b->Program().Output();

  // B edits one file and adds another: A learns of both and takes neither.
  PutText(fb + "/keep.txt", "B's edit, which is longer");
  PutText(fb + "/fromB.txt", "made on B");
  ScanNow(*b);
  ASSERT_TRUE(Eventually([&] {
    auto need = NeedNames(*a);
    return need.contains("keep.txt") && need.contains("fromB.txt");
  })) << a->Program().Output();
  ScanNow(*a);  // a pass of A's loop after the pull the index asked for
  EXPECT_EQ(FirstDifference(mine, Items(fa)), "");
  auto c = CompletionOf(*a);
  ASSERT_TRUE(c.is_object());
  EXPECT_LT(c["completion"].get<double>(), 100);

  // The override makes A's state the global one: B gets A's content back
  // and loses its new file, without a conflict copy.
  ASSERT_TRUE(a->Ask({{"cmd", "override"}, {"id", "f"}}, "overridden"));
  EXPECT_EQ(WaitItems(mine, fb), "") << b->Program().Output();
  EXPECT_EQ(FirstDifference(mine, Items(fa)), "");
  EXPECT_TRUE(Eventually([&] { return NeedNames(*a).empty(); })) << a->Program().Output();
  EXPECT_EQ(CompletionOf(*a)["completion"], 100.0);
  EXPECT_EQ(a->Stop(), 0) << a->Program().Output();
  EXPECT_EQ(b->Stop(), 0) << b->Program().Output();
}

TEST(SyncNodeTyped, ReceiveOnlyFlagsItsEditsAndRevertBringsBackTheGlobalState) {
  TempDir tmp;
  const std::string fa = tmp.Join("fa"), fb = tmp.Join("fb");
  PutText(fa + "/x.txt", "A's x");
  PutText(fa + "/d/y.txt", "A's y");
  auto a = LinkedNode(tmp.path(), "A"), b = LinkedNode(tmp.path(), "B");
  ASSERT_TRUE(a->Ready()) << a->Program().Output();
  ASSERT_TRUE(b->Ready()) << b->Program().Output();
  AddFolder(*a, fa);
  ScanNow(*a);
  AddFolder(*b, fb, "receiveonly");
  Link(*a, "A", *b, "B");
  const auto global = Items(fa);
  ASSERT_EQ(WaitItems(global, fb), "") << b->Program().Output();
  EXPECT_TRUE(LocalChanged(*b).empty());

  // B's edit and its new files are flagged as its own changes.
  const int updatesBefore = int(a->Lines("event").size());
  PutText(fb + "/x.txt", "B's edit of x");
  PutText(fb + "/new/z.txt", "made on B");
  ScanNow(*b);
  const auto changed = LocalChanged(*b);
  EXPECT_EQ(changed.size(), 3u);
  for (const char* n : {"x.txt", "new", "new/z.txt"}) {
    ASSERT_TRUE(changed.contains(n)) << n;
    EXPECT_EQ(changed.at(n) & kReceiveOnlyChanged, kReceiveOnlyChanged) << n;
  }
  auto s = b->Ask({{"cmd", "summary"}, {"id", "f"}}, "summary");
  ASSERT_TRUE(s && (*s)["summary"].is_object());
  EXPECT_EQ((*s)["summary"]["receiveOnlyChangedFiles"], 2);
  EXPECT_EQ((*s)["summary"]["receiveOnlyChangedDirectories"], 1);

  // A hears of them, as invalid records, and takes none.
  ASSERT_TRUE(Eventually([&] {
    auto ev = a->Lines("event");
    for (size_t i = size_t(updatesBefore); i < ev.size(); i++) {
      if (ev[i]["event"] == "RemoteIndexUpdated" && ev[i]["data"].value("device", "") == b->ID()) return true;
    }
    return false;
  })) << a->Program().Output();
  ScanNow(*a);
  EXPECT_EQ(FirstDifference(global, Items(fa)), "");
  auto g = a->Ask({{"cmd", "global"}, {"id", "f"}, {"name", "x.txt"}}, "global");
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)["global"]["size"], 5) << "A's own version stays the global one";
  EXPECT_TRUE(NeedNames(*a).empty());

  // The revert removes B's new files and brings back A's content of x.
  ASSERT_TRUE(b->Ask({{"cmd", "revert"}, {"id", "f"}}, "reverted"));
  EXPECT_EQ(WaitItems(global, fb), "") << b->Program().Output();
  EXPECT_TRUE(Eventually([&] { return LocalChanged(*b).empty(); }));
  EXPECT_TRUE(Eventually([&] { return CompletionOf(*b)["completion"] == 100.0; }));
  EXPECT_EQ(a->Stop(), 0) << a->Program().Output();
  EXPECT_EQ(b->Stop(), 0) << b->Program().Output();
}

// Every path and every file's bytes below root, for the plain-data check.
std::vector<std::pair<std::string, std::string>> Everything(const std::string& root) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code sec;
    const bool file = it->is_regular_file(sec);
    out.emplace_back(it->path().lexically_relative(root).string(), file ? Slurp(it->path().string()) : "");
  }
  return out;
}

TEST(SyncNodeTyped, AnUntrustedNodeHoldsOnlyEncryptedDataAndServesItToTrustedOnes) {
  TempDir tmp;
  const std::string fa = tmp.Join("fa"), fu = tmp.Join("fu"), fb = tmp.Join("fb");
  const std::string password = "a folder password";
  for (int i = 0; i < 8; i++) {
    PutText(fmt::format("{}/plainname{}/plainname-{}.txt", fa, i % 3, i),
            fmt::format("plain-marker-{} ", i) + RandomText(size_t(100 + i * 1000), uint64_t(i)));
  }
  // Several blocks, each with the marker.
  std::string big;
  for (int i = 0; i < 40; i++) big += "plain-marker-big " + RandomText(16 << 10, 100 + uint64_t(i));
  PutText(fa + "/plainname-big.bin", big);

  auto a = LinkedNode(tmp.path(), "A"), u = LinkedNode(tmp.path(), "U");
  ASSERT_TRUE(a->Ready()) << a->Program().Output();
  ASSERT_TRUE(u->Ready()) << u->Program().Output();
  AddFolder(*a, fa);
  ScanNow(*a);
  AddFolder(*u, fu, "receiveencrypted");
  Link(*a, "A", *u, "U", password);
  // A sees U holding all of it.
  ASSERT_TRUE(Eventually([&] { return CompletionOf(*a, u->ID())["completion"] == 100.0; }, 180s))
      << a->Program().Output() << u->Program().Output();
  auto plainCheck = [&] {
    int files = 0;
    for (const auto& [name, data] : Everything(fu)) {
      EXPECT_EQ(name.find("plainname"), std::string::npos) << name;
      EXPECT_EQ(data.find("plain-marker"), std::string::npos) << name << " holds plain data";
      files += !data.empty();
    }
    return files;
  };
  const int encrypted = plainCheck();
  EXPECT_GE(encrypted, 9) << "every file arrived encrypted";
  EXPECT_EQ(a->Stop(), 0) << a->Program().Output();

  // With A gone, B (trusted, knowing the password) gets A's plain files
  // from U.
  auto b = LinkedNode(tmp.path(), "B");
  ASSERT_TRUE(b->Ready()) << b->Program().Output();
  AddFolder(*b, fb);
  Link(*b, "B", *u, "U", password);
  EXPECT_EQ(WaitItems(Items(fa), fb), "") << b->Program().Output() << u->Program().Output();
  EXPECT_EQ(plainCheck(), encrypted);

  // What appears on U by itself is its own change, and the revert removes
  // it; the encrypted data stays.
  PutText(fu + "/added-on-U", "not from a peer");
  stdfs::create_directories(fu + "/added-dir");
  ScanNow(*u);
  const auto changed = LocalChanged(*u);
  EXPECT_TRUE(changed.contains("added-on-U"));
  ASSERT_TRUE(u->Ask({{"cmd", "revert"}, {"id", "f"}}, "reverted"));
  EXPECT_TRUE(Eventually([&] { return !stdfs::exists(fu + "/added-on-U") && !stdfs::exists(fu + "/added-dir"); }));
  EXPECT_TRUE(Eventually([&] { return LocalChanged(*u).empty(); })) << Joined(LocalChanged(*u));
  EXPECT_EQ(plainCheck(), encrypted);
  EXPECT_EQ(FirstDifference(Items(fa), Items(fb)), "") << "B keeps what it has";
  EXPECT_EQ(b->Stop(), 0) << b->Program().Output();
  EXPECT_EQ(u->Stop(), 0) << u->Program().Output();
}

// A's big file is announced but taken away before anyone fetches it: B
// takes the rest and stays below 100 % while the file is missing; once A
// has it again, B's completion reaches 100 % and at that moment its tree is
// what A announced.
TEST(SyncNodeTyped, CompletionIsFullExactlyWhenTheTreesMatch) {
  TempDir tmp;
  const std::string fa = tmp.Join("fa"), fb = tmp.Join("fb");
  for (int i = 0; i < 60; i++) {
    PutText(fmt::format("{}/d{}/f{:03}", fa, i % 6, i), RandomText(size_t(i * 300), uint64_t(i)));
  }
  const std::string big = RandomText(3 << 20, 7);
  PutText(fa + "/big.bin", big);
  const auto announced = Items(fa);

  auto a = LinkedNode(tmp.path(), "A", {}, nullptr, {"FolderCompletion"});
  auto b = LinkedNode(tmp.path(), "B", {}, nullptr, {"FolderSummary", "FolderCompletion"});
  ASSERT_TRUE(a->Ready()) << a->Program().Output();
  ASSERT_TRUE(b->Ready()) << b->Program().Output();
  AddFolder(*a, fa);
  ScanNow(*a);
  const auto own = CompletionOf(*a);
  ASSERT_TRUE(own.is_object());
  const int64_t globalItems = own["globalItems"];
  // B's folder starts paused: A's folder restarts for the share and scans
  // the file in, then the file goes, and only then does B ask for A's index.
  ASSERT_TRUE(b->Command({{"cmd", "folder"}, {"id", "f"}, {"path", fb}, {"paused", true}}));
  Link(*a, "A", *b, "B");
  ScanNow(*a);
  stdfs::rename(fa + "/big.bin", tmp.Join("big.aside"));
  // Clients poll both for events.
  ASSERT_TRUE(a->Command({{"cmd", "poll"}}));
  ASSERT_TRUE(b->Command({{"cmd", "poll"}}));
  ASSERT_TRUE(b->Command({{"cmd", "folder"}, {"id", "f"}, {"paused", false}}));

  ASSERT_TRUE(Eventually([&] { return NeedNames(*b) == std::set<std::string>{"big.bin"}; }, 180s))
      << Joined(NeedNames(*b)) << b->Program().Output();
  auto c = CompletionOf(*b);
  ASSERT_TRUE(c.is_object());
  EXPECT_EQ(c["globalItems"], globalItems);
  EXPECT_EQ(c["needBytes"], int64_t(big.size()));
  EXPECT_LT(c["completion"].get<double>(), 100);
  EXPECT_NE(FirstDifference(announced, Items(fb)), "");
  auto needing = b->WaitLine("event", [&](const json& j) {
    return SummaryOf(j).value("needBytes", int64_t(-1)) == int64_t(big.size());
  });
  EXPECT_TRUE(needing) << b->Program().Output();

  // A has the file again (a new time, so a new version of the same data).
  stdfs::rename(tmp.Join("big.aside"), fa + "/big.bin");
  timespec ts[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (fa + "/big.bin").c_str(), ts, 0), 0);
  ASSERT_TRUE(a->Command({{"cmd", "poll"}}));
  ASSERT_TRUE(b->Command({{"cmd", "poll"}}));
  ScanNow(*a);
  const auto end = std::chrono::steady_clock::now() + 180s;
  int samples = 0;
  for (;;) {
    c = CompletionOf(*b);
    ASSERT_TRUE(c.is_object()) << b->Program().Output();
    samples++;
    if (c["completion"] == 100.0) {
      // Read after the completion: nothing changes B's tree any more.
      EXPECT_EQ(FirstDifference(announced, Items(fb)), "") << "100 % after " << samples << " samples";
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "completion stays at " << c.dump();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(c["needBytes"], 0);
  EXPECT_EQ(c["globalItems"], globalItems);

  // The summaries and completions while the clients poll.
  EXPECT_TRUE(b->WaitLine("event", [&](const json& j) {
    const json s = SummaryOf(j);
    return s.value("needBytes", int64_t(-1)) == 0 && s.value("needTotalItems", int64_t(-1)) == 0;
  })) << b->Program().Output();
  EXPECT_TRUE(a->WaitLine("event", [&](const json& j) {
    return j.value("event", "") == "FolderCompletion" && j["data"].is_object() &&
           j["data"].value("device", "") == b->ID() && j["data"].value("completion", 0.0) == 100.0;
  })) << a->Program().Output();
  // Each names the peer, never the node itself.
  EXPECT_GT(EventsFrom(*b, "FolderCompletion", a->ID()), 0);
  EXPECT_EQ(EventsFrom(*b, "FolderCompletion", b->ID()), 0);
  EXPECT_EQ(EventsFrom(*a, "FolderCompletion", a->ID()), 0);
  EXPECT_EQ(a->Stop(), 0) << a->Program().Output();
  EXPECT_EQ(b->Stop(), 0) << b->Program().Output();
}

// The number of lines of the node's output holding every one of the texts.
int LinesWith(SyncNode& n, const std::vector<std::string>& texts) {
  std::istringstream in(n.Program().Output());
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const auto& t : texts) all = all && line.find(t) != std::string::npos;
    count += all;
  }
  return count;
}

// A's uplink carries 20 Mbit/s; B pulls A's big file, and C, on the same
// switch as B and linked to it from the start, is linked to A once B is a
// quarter through and has told C so. B announces the blocks of its
// temporary file to C, which fetches them from there while B still pulls.
TEST(SyncNodeTypedLab, APullingNodeServesBlocksOfItsTemporaryFile) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  netlab::Lab lab("SyncNodeTypedLab.TemporaryBlocks");
  auto& ha = lab.AddPublicHost("a");
  auto& hb = lab.AddPublicHost("b");
  auto& hc = lab.AddPublicHost("c");
  ha.Uplink().SetRate(netlab::Dir::kUp, 20000);
  const std::string root = lab.Folder() + "/nodes";
  const std::string fa = root + "/fa", fb = root + "/fb", fc = root + "/fc";
  PutText(fa + "/big.bin", RandomText(40 << 20, 81));
  auto a = LinkedNode(root, "A", {}, &ha), b = LinkedNode(root, "B", {"TVTRACE=model"}, &hb),
       c = LinkedNode(root, "C", {"TVTRACE=model"}, &hc, {"RemoteDownloadProgress"});
  ASSERT_TRUE(a->Ready()) << a->Program().Output();
  ASSERT_TRUE(b->Ready()) << b->Program().Output();
  ASSERT_TRUE(c->Ready()) << c->Program().Output();
  AddFolder(*a, fa);
  ScanNow(*a);
  AddFolder(*b, fb);
  AddFolder(*c, fc);
  Link(*b, "B", *c, "C");
  Link(*a, "A", *b, "B");
  auto temporaryHolds = [](const std::string& dir, int64_t bytes) {
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(dir, ec)) {
      struct stat st {};
      const auto name = e.path().filename().string();
      if (IsTempName(name) && name.find("big.bin") != std::string::npos && ::lstat(e.path().c_str(), &st) == 0 &&
          int64_t(st.st_blocks) * 512 >= bytes) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(Eventually([&] { return temporaryHolds(fb, 10 << 20); }, 300s)) << b->Program().Output();
  // C learns of the file from A only, so it chooses where to fetch each
  // block knowing what B holds (B reports its progress every few seconds;
  // a C pulling before the first report asks A for every block).
  auto bHolds = [&](int blocks) {
    return c->WaitLine(
        "event",
        [&](const json& j) {
          return j.value("event", "") == "RemoteDownloadProgress" && j["data"].is_object() &&
                 j["data"].value("device", "") == b->ID() && j["data"]["state"].is_object() &&
                 j["data"]["state"].value("big.bin", 0) >= blocks;
        },
        60s);
  };
  ASSERT_TRUE(bHolds(40)) << c->Program().Output();
  Link(*a, "A", *c, "C");

  // C's temporary holds data while B has no final file yet (checked in
  // that order: once B's file is there, it stays).
  bool whileBPulls = false;
  const auto end = std::chrono::steady_clock::now() + 300s;
  while (!stdfs::exists(fc + "/big.bin")) {
    if (!whileBPulls && temporaryHolds(fc, 256 << 10) && !stdfs::exists(fb + "/big.bin")) whileBPulls = true;
    ASSERT_LT(std::chrono::steady_clock::now(), end) << c->Program().Output();
    std::this_thread::sleep_for(20ms);
  }
  const auto want = Items(fa);
  EXPECT_EQ(WaitItems(want, fc), "") << c->Program().Output();
  EXPECT_EQ(WaitItems(want, fb), "") << b->Program().Output();
  EXPECT_TRUE(whileBPulls) << "C had nothing before B finished";
  // B answered requests for its temporary file: every such request that
  // failed left one line saying so.
  const int fromTemporary = LinesWith(*b, {"REQ(in): " + c->ID(), "big.bin", "t=true"});
  const int failed = LinesWith(*b, {"REQ(in) failed", c->ID()});
  EXPECT_GT(fromTemporary - failed, 0) << fromTemporary << " requests from the temporary, " << failed << " failed; "
                                       << LinesWith(*c, {"RemoteDownloadProgress", b->ID()})
                                       << " progress reports of B reached C";
  if (HasFailure()) {
    std::ofstream("/tmp/h81-lab-b.log") << b->Program().Output();
    std::ofstream("/tmp/h81-lab-c.log") << c->Program().Output();
  }
  EXPECT_EQ(a->Stop(), 0) << a->Program().Output();
  EXPECT_EQ(b->Stop(), 0) << b->Program().Output();
  EXPECT_EQ(c->Stop(), 0) << c->Program().Output();
}

}  // namespace
}  // namespace quillora::tests::syncnode::typedfolders
