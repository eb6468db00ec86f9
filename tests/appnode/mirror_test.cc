// Mirrors between two processes over the real peer transport, on a fake
// cloud: the client A mirrors a folder of the storage B, re-syncs after B
// changed part of it, backs local files up into it, and is SIGKILLed in the
// middle of syncs. A's mirror client is driven through its test routes
// (node.h); B answers with its device service on its disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "filesync/mirrorpath.h"
#include "lib/httpclient/client.h"
#include "tests/appnode/pair.h"
#include "utils/filekind.h"

// Named apart: the test files of this folder are compiled together.
namespace quillora::tests::appnode::mirrors {
namespace {

using nlohmann::json;
namespace fsys = std::filesystem;
using namespace std::chrono_literals;

constexpr base::Duration kBound = 120s;

// path -> size, modification time in ms.
using Files = std::map<std::string, std::pair<uint64_t, uint64_t>>;

bool Eventually(const std::function<bool()>& cond, base::Duration bound = kBound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// B's mirrored folder: pictures over many days among other files, changed
// at random.
struct Folder {
  std::string root;
  std::mt19937 rng{92};
  int next = 0;

  static int64_t Day(int n) { return 1700000000 + n * 86400LL; }
  void Put(const std::string& rel, size_t size, int64_t mtime_s) {
    fsys::path p = fsys::path(root) / rel;
    fsys::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << std::string(size, 'm');
    Touch(rel, mtime_s);
  }
  void Touch(const std::string& rel, int64_t mtime_s) {
    struct timespec ts[2] = {{mtime_s, 0}, {mtime_s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (fsys::path(root) / rel).c_str(), ts, 0), 0) << rel;
  }
  void Add(int n) {
    static const char* dirs[] = {"", "2023/", "2023/trip/", "phone/", "phone/dcim a/"};
    static const char* exts[] = {".jpg", ".png", ".heic", ".txt"};
    for (int i = 0; i < n; ++i) {
      std::string rel = std::string(dirs[rng() % 5]) + "f" + std::to_string(next++) + exts[rng() % 4];
      // Sparse days, so that changes empty some of them.
      Put(rel, 1 + rng() % 200, Day(static_cast<int>(rng() % 2000)) + static_cast<int64_t>(rng() % 86400));
    }
  }
  std::vector<std::string> All() const {
    std::vector<std::string> out;
    for (auto& e : fsys::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) out.push_back(fsys::relative(e.path(), root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Removes, grows or moves to another day about share of the files.
  void Change(double share) {
    for (const auto& rel : All()) {
      if (std::uniform_real_distribution<double>(0, 1)(rng) >= share) continue;
      fsys::path p = fsys::path(root) / rel;
      switch (rng() % 3) {
        case 0:
          fsys::remove(p);
          break;
        case 1: {
          struct stat st {};
          ::stat(p.c_str(), &st);
          { std::ofstream(p, std::ios::app) << "grown"; }
          Touch(rel, st.st_mtim.tv_sec);
          break;
        }
        default:
          Touch(rel, Day(2000 + static_cast<int>(rng() % 1000)) + static_cast<int64_t>(rng() % 86400));
      }
    }
  }
  // The files a mirror of pictures lists.
  Files Images() const {
    Files out;
    for (const auto& rel : All()) {
      if (utils::GetFileIcon(rel, false) != "image") continue;
      struct stat st {};
      ::stat((fsys::path(root) / rel).c_str(), &st);
      out[rel] = {static_cast<uint64_t>(st.st_size),
                  static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000};
    }
    return out;
  }
};

// What differs between two listings, a few entries of each kind.
std::string Diff(const Files& got, const Files& want) {
  std::string out;
  int shown = 0;
  for (const auto& [p, v] : want) {
    auto it = got.find(p);
    if (it == got.end()) {
      if (shown++ < 5) out += "missing " + p + "\n";
    } else if (it->second != v) {
      if (shown++ < 5) out += "stale " + p + "\n";
    }
  }
  for (const auto& [p, v] : got) {
    if (!want.contains(p) && shown++ < 10) out += "extra " + p + "\n";
  }
  if (shown > 0) out += std::to_string(shown) + " differences, " + std::to_string(got.size()) + " against " +
                        std::to_string(want.size()) + " entries";
  return out;
}

// A's listings (from the listing route) are exactly want: the path listing,
// the time listing with each file under its time path, the year, month and
// day entries in use and no others, and the total.
void ExpectMirror(const json& l, const Files& want) {
  ASSERT_TRUE(l.contains("paths")) << l.dump().substr(0, 400);
  Files paths;
  for (auto& [p, v] : l["paths"].items()) paths[p] = {v[0].get<uint64_t>(), v[1].get<uint64_t>()};
  EXPECT_EQ(Diff(paths, want), "");
  std::map<std::string, std::string> times, want_times;
  for (auto& [tp, key] : l["times"].items()) times[tp] = key.get<std::string>();
  std::set<std::string> dirs, want_dirs;
  for (auto& d : l["dirs"]) dirs.insert(d.get<std::string>());
  for (const auto& [p, v] : want) {
    const std::string tp = filesync::TimePath(p, static_cast<int64_t>(v.second));
    want_times[tp] = p;
    for (auto& d : filesync::getParents(tp)) want_dirs.insert(d);
  }
  EXPECT_TRUE(times == want_times) << times.size() << " time entries against " << want_times.size();
  std::vector<std::string> extra, missing;
  std::set_difference(dirs.begin(), dirs.end(), want_dirs.begin(), want_dirs.end(), std::back_inserter(extra));
  std::set_difference(want_dirs.begin(), want_dirs.end(), dirs.begin(), dirs.end(), std::back_inserter(missing));
  EXPECT_TRUE(extra.empty()) << "a day, month or year entry no file uses: " << extra.front();
  EXPECT_TRUE(missing.empty()) << "a day, month or year entry missing: " << missing.front();
  EXPECT_EQ(l.value("total", int64_t{-1}), static_cast<int64_t>(want.size()));
}

// The cloud, B (a storage process) and A (a client process), each node on a
// folder of its own that outlives it, so that a killed A starts again as
// the same device with the same database.
class MirrorPair : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = "/tmp/appnode-mirror-XXXXXX";
    ASSERT_TRUE(mkdtemp(t.data()));
    dir_ = t;
    auto id = fakecloud::MakeIdentity(dir_ + "/cloud");
    ASSERT_TRUE(id) << id.error().Text();
    auto device_dir = UseDeviceIdentity(*id);
    ASSERT_TRUE(device_dir) << device_dir.error().Text();
    device_dir_ = *device_dir;
    auto cloud = fakecloud::FakeCloud::Start({.identity = *id, .seed = PairSeed()});
    ASSERT_TRUE(cloud) << cloud.error().Text();
    cloud_ = std::move(*cloud);
    auto b = StartNodeProcess({"-id", kPairStorage, "-type", "0", "-server", cloud_->Addrs().ApiUrl(), "-identity",
                               device_dir_, "-dir", dir_ + "/b"});
    ASSERT_TRUE(b) << b.error().Text();
    b_ = std::move(*b);
    ASSERT_NE(b_->program->Output().find("\"peer\":\"ok\""), std::string::npos) << b_->program->Output();
    folder_.root = dir_ + "/b/" + kPairUser + "/private/pics";
    fsys::create_directories(folder_.root);
    ASSERT_NO_FATAL_FAILURE(StartA());
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    if (cloud_) cloud_->Stop();
    if (!dir_.empty()) fsys::remove_all(dir_);
  }

  void StartA() {
    auto a = StartNodeProcess({"-id", kPairClient, "-type", "1", "-server", cloud_->Addrs().ApiUrl(), "-identity",
                               device_dir_, "-dir", ADir()},
                              nullptr, 60s);
    ASSERT_TRUE(a) << a.error().Text();
    a_ = std::move(*a);
    json login = Do("/api/user/loginSession/", {{"uuid", kPairUser}, {"sessionId", kPairSession}});
    ASSERT_FALSE(login.contains("transport") || (login.contains("success") && login["success"] != 0))
        << login.dump();
  }
  std::string ADir() const { return dir_ + "/a"; }

  json Do(const std::string& route, const json& body) {
    httpclient::Request req;
    req.method = "POST";
    req.url = "http://" + a_->port + route;
    req.headers.Set("SESSIONID", kPairSession);
    req.body = body.dump();
    auto r = http_.Do(req);
    if (!r) return json{{"transport", r.error().Text()}};
    auto j = json::parse(r->body, nullptr, false);
    return j.is_discarded() ? json{{"raw", r->body}} : j;
  }
  json Mirror(json extra = json::object()) {
    json m = {{"deviceId", kPairStorage}, {"root", "private"}, {"targetPath", "pics/"}, {"iconVal", 2}};
    m.update(extra);
    return m;
  }
  json Sync(json extra = json::object()) { return Do("/api/appnode/mirror/sync/", Mirror(std::move(extra))); }
  json Listing() { return Do("/api/appnode/mirror/listing/", Mirror()); }
  std::string Log() { return a_ ? a_->program->Output().substr(0, 4000) : std::string(); }
  void KillTrial(int first_offset);

  httpclient::Client http_{httpclient::Options{.timeout = 120s}};
  std::string dir_, device_dir_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::unique_ptr<NodeProcess> b_, a_;
  Folder folder_;
};

TEST_F(MirrorPair, MirrorsResyncsAfterAOnePercentChangeAndBacksUp) {
  folder_.Add(3000);
  json first = Sync();
  ASSERT_FALSE(first.contains("error") || first.contains("transport")) << first.dump() << Log();
  EXPECT_TRUE(first.value("full", false));
  const Files before = folder_.Images();
  ASSERT_GT(before.size(), 2000u);
  EXPECT_EQ(first.value("stored", -1), static_cast<int64_t>(before.size()));
  json l = Listing();
  ASSERT_NO_FATAL_FAILURE(ExpectMirror(l, before));
  EXPECT_GT(l.value("tick", int64_t{0}), 0) << "the next request offers no cached listing";

  // B changes 1% of its files; the re-sync takes only those.
  folder_.Change(0.01);
  folder_.Add(10);
  const Files now = folder_.Images();
  int64_t changed = 0;
  for (const auto& [p, v] : now) changed += before.contains(p) && before.at(p) == v ? 0 : 1;
  for (const auto& [p, v] : before) changed += now.contains(p) ? 0 : 1;
  json again = Sync();
  ASSERT_FALSE(again.contains("error") || again.contains("transport")) << again.dump() << Log();
  EXPECT_FALSE(again.value("full", true));
  EXPECT_LE(again.value("stored", 0) + again.value("dropped", 0), 2 * changed) << again.dump();
  EXPECT_GT(again.value("stored", 0) + again.value("dropped", 0), 0) << again.dump();
  ASSERT_NO_FATAL_FAILURE(ExpectMirror(Listing(), now));

  // A backs up 100 of its own files (from its download folder, the one root
  // of a client that a job on no local request reaches) into the mirrored
  // folder: B holds them, and A's listings show them without another sync.
  const std::string src = ADir() + "/" + kPairUser + "/cache/download/camera";
  json files = json::array();
  Files backed;
  for (int i = 0; i < 100; ++i) {
    const std::string rel = "backup/b" + std::to_string(1000 + i) + ".jpg";
    const std::string abs = src + "/" + rel;
    fsys::create_directories(fsys::path(abs).parent_path());
    std::ofstream(abs, std::ios::binary) << std::string(100 + i, 'b');
    files.push_back({abs, rel});
    backed[rel] = {100u + i, 0};
  }
  json queued = Do("/api/appnode/mirror/backup/", Mirror({{"files", files}}));
  ASSERT_FALSE(queued.contains("success") || queued.contains("transport")) << queued.dump();
  Files onB;
  json state;
  ASSERT_TRUE(Eventually([&] {
    state = Do("/api/appnode/mirror/backup/", Mirror());
    if (!state.value("failed", json::object()).empty()) return true;
    onB.clear();
    for (const auto& [rel, v] : folder_.Images()) {
      if (rel.starts_with("backup/")) onB[rel] = v;
    }
    if (onB.size() != backed.size()) return false;
    for (const auto& [rel, v] : onB) {
      if (v.first != backed[rel].first) return false;
    }
    return true;
  })) << onB.size() << " of 100 on B; backup " << state.dump() << "\n" << Log();
  ASSERT_TRUE(state.value("failed", json::object()).empty()) << state.dump().substr(0, 2000);
  json shown;
  ASSERT_TRUE(Eventually([&] {
    shown = Listing();
    int n = 0;
    for (auto& [p, v] : shown["paths"].items()) n += p.starts_with("backup/") ? 1 : 0;
    return n == 100;
  })) << "A's listings lack the backed-up files";
  for (const auto& [rel, v] : backed) {
    ASSERT_TRUE(shown["paths"].contains(rel)) << rel;
    EXPECT_EQ(shown["paths"][rel][0].get<uint64_t>(), v.first) << rel;
  }

  // The next sync brings B's listing, the backed-up files with it.
  json after = Sync();
  ASSERT_FALSE(after.contains("error") || after.contains("transport")) << after.dump() << Log();
  ASSERT_NO_FATAL_FAILURE(ExpectMirror(Listing(), folder_.Images()));
}

// A is SIGKILLed during syncs (as the listing starts to flow and after
// every 256 records up to 19 times that), B changing between them: after
// the restart, the next sync gives B's listing exactly. The 20 points are
// split over two tests so that each stays well inside the test time limit
// on a loaded machine; under QUILLORA_LONG each half takes 50 points.
void MirrorPair::KillTrial(int first_offset) {
  const bool long_run = std::getenv("QUILLORA_LONG") != nullptr;
  const int points = long_run ? 50 : 10;
  folder_.Add(8000);
  json first = Sync();
  ASSERT_FALSE(first.contains("error") || first.contains("transport")) << first.dump() << Log();
  ASSERT_GT(folder_.Images().size(), 20u * 256u);
  for (int i = 0; i < points; ++i) {
    const int64_t kill_after = (first_offset + i % 10) * 256;
    SCOPED_TRACE("kill after " + std::to_string(kill_after) + " records, trial " + std::to_string(i));
    folder_.Change(0.03);
    folder_.Add(40);
    json killed = Sync({{"killAfter", kill_after}});
    EXPECT_TRUE(killed.contains("transport")) << "A answered: " << killed.dump();
    ASSERT_TRUE(Eventually([&] { return !a_->program->Running(); })) << "A outlived its kill";
    a_.reset();
    ASSERT_NO_FATAL_FAILURE(StartA());
    json repaired = Sync();
    ASSERT_FALSE(repaired.contains("error") || repaired.contains("transport")) << repaired.dump() << Log();
    ASSERT_NO_FATAL_FAILURE(ExpectMirror(Listing(), folder_.Images()));
  }
}

TEST_F(MirrorPair, KillTrialASyncKilledEarlyIsRepairedByTheNext) { KillTrial(0); }

TEST_F(MirrorPair, KillTrialASyncKilledLateIsRepairedByTheNext) { KillTrial(10); }

}  // namespace
}  // namespace quillora::tests::appnode::mirrors
