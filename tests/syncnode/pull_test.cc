// Linked syncnodes pulling on loopback: a seeded tree arrives equal in
// content, modes, times and links, and its edits, renames and deletions
// follow; a file edited on both sides while apart gives one conflict copy
// and both converge; a middle node carries changes on and keeps what it
// replaced as versions; a node killed at random points while it pulls
// never shows a half-written file and ends equal, with no conflict copy and
// no temporary left. QUILLORA_LONG=1 runs the full sizes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "auto_close_db/testdir_test.h"
#include "talvorine/lib/sha256/sha256.h"
#include "tests/syncnode/client.h"

namespace quillora::tests::syncnode {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using nlohmann::json;
using quillora::auto_close_db::testing::TempDir;

bool LongRun() { return std::getenv("QUILLORA_LONG") != nullptr; }

std::string Hex(const talvorine::sha256::Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string ShaOf(const std::string& path) { return Hex(talvorine::sha256::SumSHA256(ReadAll(path))); }

std::string Random(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

void PutFile(const std::string& path, const std::string& data, mode_t mode = 0644, int64_t mtimeS = 0,
               long mtimeNs = 0) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  if (mtimeS != 0) {
    timespec ts[2] = {{mtimeS, mtimeNs}, {mtimeS, mtimeNs}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
}

// A file of `size` bytes with data only in its first and last 64 KiB.
void WriteSparse(const std::string& path, int64_t size, std::mt19937_64& rng) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, size), 0);
  std::string head = Random(rng, 64 << 10), tail = Random(rng, 64 << 10);
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), ssize_t(head.size()));
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), size - int64_t(tail.size())), ssize_t(tail.size()));
  ::close(fd);
}

bool IsTemporary(const std::string& name) {
  auto base = stdfs::path(name).filename().string();
  return base.starts_with(".zidov.") || base.starts_with("~zidov~");
}
bool IsConflictCopy(const std::string& name) { return name.find(".sync-conflict-") != std::string::npos; }

// What a tree holds, by relative name; the marker and the versions are not
// part of it, temporaries are listed apart.
struct Entry {
  char type = 'f';  // f, d or l
  int64_t size = 0;
  mode_t mode = 0;
  int64_t mtimeS = 0;
  long mtimeNs = 0;
  std::string target;  // a link's
  std::string sha;     // a file's, when asked for
  ino_t ino = 0;
  int64_t allocated = 0;
  bool operator==(const Entry& o) const {
    // Directory times are not carried; link times are not set.
    return type == o.type && target == o.target && sha == o.sha &&
           (type != 'f' || (size == o.size && mtimeS == o.mtimeS && mtimeNs == o.mtimeNs)) &&
           (type == 'l' || mode == o.mode);
  }
};
struct Tree {
  std::map<std::string, Entry> entries;
  std::vector<std::string> temporaries;
};

Tree Walk(const std::string& root, bool hashes) {
  Tree t;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (rel == ".zidov_data" || rel == ".tvversions") {
      it.disable_recursion_pending();
      continue;
    }
    if (IsTemporary(rel)) {
      t.temporaries.push_back(rel);
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;  // gone meanwhile
    Entry e;
    e.mode = st.st_mode & 07777;
    e.ino = st.st_ino;
    e.allocated = int64_t(st.st_blocks) * 512;
    if (S_ISDIR(st.st_mode)) {
      e.type = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      e.type = 'l';
      e.target = stdfs::read_symlink(it->path(), ec).string();
    } else {
      e.size = st.st_size;
      e.mtimeS = st.st_mtim.tv_sec;
      e.mtimeNs = st.st_mtim.tv_nsec;
      if (hashes) e.sha = ShaOf(it->path().string());
    }
    t.entries[rel] = e;
  }
  return t;
}

// The first difference of two trees, "" when equal.
std::string Difference(const Tree& a, const Tree& b) {
  for (const auto& [name, e] : a.entries) {
    auto it = b.entries.find(name);
    if (it == b.entries.end()) return "missing " + name;
    if (!(it->second == e)) {
      return fmt::format("differs {}: type {}/{} size {}/{} mode {:o}/{:o} mtime {}.{}/{}.{} target {}/{}", name,
                         e.type, it->second.type, e.size, it->second.size, e.mode, it->second.mode, e.mtimeS,
                         e.mtimeNs, it->second.mtimeS, it->second.mtimeNs, e.target, it->second.target);
    }
  }
  for (const auto& [name, e] : b.entries) {
    if (!a.entries.contains(name)) return "extra " + name;
  }
  return "";
}

// Waits until `to` holds what `from` holds, content included; the last
// difference when it does not within the bound.
std::string WaitEqual(const std::string& from, const std::string& to, std::chrono::seconds bound = 300s) {
  auto end = std::chrono::steady_clock::now() + bound;
  std::string diff;
  for (;;) {
    // Metadata first; content only once that agrees.
    diff = Difference(Walk(from, false), Walk(to, false));
    if (diff.empty()) {
      diff = Difference(Walk(from, true), Walk(to, true));
      if (diff.empty()) return "";
    }
    if (std::chrono::steady_clock::now() > end) return diff;
    std::this_thread::sleep_for(200ms);
  }
}

int CountConflicts(const Tree& t) {
  int n = 0;
  for (const auto& [name, e] : t.entries) n += IsConflictCopy(name);
  return n;
}

// The seeded tree: `files` entries over nested folders, with empty files,
// modes, times to the nanosecond, links, two sparse files and one big one.
void SeedTree(const std::string& root, int files, int64_t bigSize, uint64_t seed) {
  std::mt19937_64 rng(seed);
  int made = 0;
  PutFile(root + "/big.bin", Random(rng, size_t(bigSize)), 0644, 1700000000, 123456789);
  made++;
  WriteSparse(root + "/sparse/holes.img", 4 << 20, rng);
  WriteSparse(root + "/sparse/more/holes2.img", 2 << 20, rng);
  made += 2;
  for (int i = 0; made < files; i++, made++) {
    const std::string name = fmt::format("{}/d{:02}/s{}/f{:04}.txt", root, i % 20, (i / 20) % 5, i);
    const size_t size = i % 50 == 0 ? 0 : size_t(rng() % 9000);
    const mode_t mode = i % 7 == 0 ? 0755 : (i % 11 == 0 ? 0600 : 0644);
    PutFile(name, Random(rng, size), mode, 1600000000 + i * 37, long(rng() % 1000000000));
  }
  stdfs::create_directories(root + "/private");
  PutFile(root + "/private/key.txt", "secret", 0600, 1650000000, 1);
  ASSERT_EQ(::chmod((root + "/private").c_str(), 0700), 0);
  stdfs::create_symlink("../big.bin", root + "/d00/to-big");
  stdfs::create_symlink("s1", root + "/d01/to-dir");
  stdfs::create_symlink("nowhere/at/all", root + "/d02/dangling");
}

// A and B share folder "f" (A's at fa, B's at fb) and are connected.
void Share(SyncNode& a, const std::string& aName, const std::string& aPath, SyncNode& b, const std::string& bName,
           const std::string& bPath, const std::string& bVersioning = "") {
  ASSERT_TRUE(a.Command({{"cmd", "folder"}, {"id", "f"}, {"path", aPath}}));
  ASSERT_TRUE(b.Command({{"cmd", "folder"}, {"id", "f"}, {"path", bPath}, {"versioning", bVersioning}}));
  ASSERT_TRUE(Introduce(a, aName, b, bName));
  ASSERT_TRUE(a.Command({{"cmd", "share"}, {"id", "f"}, {"device", b.ID()}}));
  ASSERT_TRUE(b.Command({{"cmd", "share"}, {"id", "f"}, {"device", a.ID()}}));
  ASSERT_TRUE(Connected(a, b.ID())) << a.Program().Output();
  ASSERT_TRUE(Connected(b, a.ID())) << b.Program().Output();
}

void Scan(SyncNode& n) {
  auto s = n.Ask({{"cmd", "scan"}, {"id", "f"}}, "scanned", std::chrono::minutes(5));
  ASSERT_TRUE(s) << n.Program().Output();
  EXPECT_FALSE(s->contains("error")) << s->dump();
}

TEST(SyncNodePull, SeededTreeArrivesChangesFollowAndAConflictConverges) {
  TempDir tmp;
  const std::string fa = tmp.Join("fa"), fb = tmp.Join("fb");
  SeedTree(fa, 2000, LongRun() ? (64 << 20) : (8 << 20), 80);
  auto a = LinkedNode(tmp.path(), "A"), b = LinkedNode(tmp.path(), "B");
  ASSERT_TRUE(a->Ready()) << a->Program().Output();
  ASSERT_TRUE(b->Ready()) << b->Program().Output();
  ASSERT_TRUE(a->Command({{"cmd", "folder"}, {"id", "f"}, {"path", fa}}));
  Scan(*a);
  Share(*a, "A", fa, *b, "B", fb);
  ASSERT_EQ(WaitEqual(fa, fb), "") << b->Program().Output();
  {
    const Tree tb = Walk(fb, false);
    ASSERT_EQ(tb.entries.size(), Walk(fa, false).entries.size());
    EXPECT_TRUE(tb.temporaries.empty()) << tb.temporaries.front();
    // Holes stay holes.
    struct stat st {};
    ASSERT_EQ(::stat((fa + "/sparse/holes.img").c_str(), &st), 0);
    if (int64_t(st.st_blocks) * 512 < st.st_size) {
      EXPECT_LT(tb.entries.at("sparse/holes.img").allocated, 4 << 20);
    }
  }

  // Edits, a rename, deletions of a file and of a folder, a new file.
  PutFile(fa + "/d03/s0/f0003.txt", "edited on A", 0640, 1700000100, 5);
  stdfs::rename(fa + "/d04/s0/f0004.txt", fa + "/d04/s0/renamed.txt");
  stdfs::remove(fa + "/d05/s0/f0005.txt");
  stdfs::remove_all(fa + "/d06/s1");
  PutFile(fa + "/new/deep/file.txt", "new", 0644, 1700000200, 7);
  stdfs::remove(fa + "/d02/dangling");
  stdfs::create_symlink("elsewhere", fa + "/d02/dangling");
  Scan(*a);
  ASSERT_EQ(WaitEqual(fa, fb), "") << b->Program().Output();
  EXPECT_FALSE(stdfs::exists(fb + "/d06/s1"));

  // Apart, both edit the same file; B's edit is the later one and wins, A's
  // becomes the conflict copy on both.
  ASSERT_TRUE(a->Command({{"cmd", "device"}, {"id", b->ID()}, {"paused", true}}));
  ASSERT_TRUE(b->Command({{"cmd", "device"}, {"id", a->ID()}, {"paused", true}}));
  ASSERT_TRUE(a->WaitLine("event", [&](const json& j) {
    return j["event"] == "DeviceDisconnected" && j["data"].value("id", "") == b->ID();
  })) << a->Program().Output();
  ASSERT_TRUE(b->WaitLine("event", [&](const json& j) {
    return j["event"] == "DeviceDisconnected" && j["data"].value("id", "") == a->ID();
  })) << b->Program().Output();
  PutFile(fa + "/d07/s0/f0007.txt", "A's side of the story", 0644, 1700001000, 0);
  PutFile(fb + "/d07/s0/f0007.txt", "B's side, written later", 0644, 1700002000, 0);
  Scan(*a);
  Scan(*b);
  ASSERT_TRUE(a->Command({{"cmd", "device"}, {"id", b->ID()}, {"paused", false}}));
  ASSERT_TRUE(b->Command({{"cmd", "device"}, {"id", a->ID()}, {"paused", false}}));
  std::string diff;
  auto end = std::chrono::steady_clock::now() + 300s;
  do {
    diff = WaitEqual(fa, fb, 10s);
    if (diff.empty() && CountConflicts(Walk(fa, false)) == 1) break;
  } while (std::chrono::steady_clock::now() < end);
  ASSERT_EQ(diff, "") << a->Program().Output() << b->Program().Output();
  const Tree ta = Walk(fa, true);
  ASSERT_EQ(CountConflicts(ta), 1);
  EXPECT_EQ(CountConflicts(Walk(fb, false)), 1);
  EXPECT_EQ(ReadAll(fa + "/d07/s0/f0007.txt"), "B's side, written later");
  for (const auto& [name, e] : ta.entries) {
    if (IsConflictCopy(name)) {
      EXPECT_EQ(ReadAll(fa + "/" + name), "A's side of the story") << name;
    }
  }
  EXPECT_EQ(a->Stop(), 0) << a->Program().Output();
  EXPECT_EQ(b->Stop(), 0) << b->Program().Output();
}

TEST(SyncNodePull, AMiddleNodeCarriesChangesOnAndKeepsWhatItReplaced) {
  TempDir tmp;
  const std::string fa = tmp.Join("fa"), fb = tmp.Join("fb"), fc = tmp.Join("fc");
  SeedTree(fa, 200, 1 << 20, 81);
  auto a = LinkedNode(tmp.path(), "A"), b = LinkedNode(tmp.path(), "B"), c = LinkedNode(tmp.path(), "C");
  ASSERT_TRUE(a->Ready()) << a->Program().Output();
  ASSERT_TRUE(b->Ready()) << b->Program().Output();
  ASSERT_TRUE(c->Ready()) << c->Program().Output();
  ASSERT_TRUE(a->Command({{"cmd", "folder"}, {"id", "f"}, {"path", fa}}));
  Scan(*a);
  // C knows only B.
  Share(*a, "A", fa, *b, "B", fb, "trashcan");
  ASSERT_TRUE(c->Command({{"cmd", "folder"}, {"id", "f"}, {"path", fc}}));
  ASSERT_TRUE(Introduce(*b, "B", *c, "C"));
  ASSERT_TRUE(b->Command({{"cmd", "share"}, {"id", "f"}, {"device", c->ID()}}));
  ASSERT_TRUE(c->Command({{"cmd", "share"}, {"id", "f"}, {"device", b->ID()}}));
  ASSERT_EQ(WaitEqual(fa, fc), "") << b->Program().Output() << c->Program().Output();

  const std::string old = ReadAll(fa + "/d01/s0/f0001.txt");
  PutFile(fa + "/d01/s0/f0001.txt", "replaced on A", 0644, 1700003000, 0);
  stdfs::remove(fa + "/d02/s0/f0002.txt");
  Scan(*a);
  ASSERT_EQ(WaitEqual(fa, fc), "") << b->Program().Output() << c->Program().Output();
  ASSERT_EQ(WaitEqual(fa, fb), "");
  // B kept the replaced and the deleted file among its versions.
  EXPECT_EQ(ReadAll(fb + "/.tvversions/d01/s0/f0001.txt"), old);
  EXPECT_TRUE(stdfs::exists(fb + "/.tvversions/d02/s0/f0002.txt"));
  EXPECT_FALSE(stdfs::exists(fc + "/.tvversions"));
  EXPECT_EQ(a->Stop(), 0) << a->Program().Output();
  EXPECT_EQ(b->Stop(), 0) << b->Program().Output();
  EXPECT_EQ(c->Stop(), 0) << c->Program().Output();
}

// B pulls a changed tree from A and is killed at random points: a file at
// its final name is always A's new or B's earlier content, the database is
// consistent at every start, a partly pulled temporary is taken up again,
// and at the end the trees are equal with no conflict copy and no
// temporary.
TEST(SyncNodePull, KilledWhilePullingNeverShowsAMixAndResumes) {
  const bool longRun = LongRun();
  const int kills = longRun ? 100 : 6;
  const int files = longRun ? 1200 : 300;
  const size_t smallMax = longRun ? (1 << 20) : (64 << 10);
  const int64_t bigSize = longRun ? (256 << 20) : (24 << 20);
  TempDir tmp;
  const std::string fa = tmp.Join("fa"), fb = tmp.Join("fb");
  std::mt19937_64 rng(82);
  for (int i = 0; i < files; i++) {
    PutFile(fmt::format("{}/d{}/f{:04}", fa, i % 10, i), Random(rng, size_t(rng() % smallMax)), 0644,
              1600000000 + i, 0);
  }
  PutFile(fa + "/big.bin", Random(rng, size_t(bigSize)), 0644, 1600000000, 0);

  const json startCheck{{"checkAtStart", true}};
  auto a = LinkedNode(tmp.path(), "A");
  ASSERT_TRUE(a->Ready()) << a->Program().Output();
  ASSERT_TRUE(a->Command({{"cmd", "folder"}, {"id", "f"}, {"path", fa}}));
  Scan(*a);
  {
    auto b = LinkedNode(tmp.path(), "B", {}, nullptr, {}, startCheck);
    ASSERT_TRUE(b->Ready()) << b->Program().Output();
    Share(*a, "A", fa, *b, "B", fb);
    ASSERT_EQ(WaitEqual(fa, fb), "") << b->Program().Output();
    ASSERT_EQ(b->Stop(), 0);
  }
  std::map<std::string, std::string> earlier, newer;
  for (const auto& [name, e] : Walk(fb, true).entries) {
    if (e.type == 'f') earlier[name] = e.sha;
  }

  // A changes most of it: new content, new files, deletions, a new big file.
  for (int i = 0; i < files; i++) {
    const std::string name = fmt::format("{}/d{}/f{:04}", fa, i % 10, i);
    if (i % 5 == 0) {
      stdfs::remove(name);
    } else if (i % 5 != 1) {
      PutFile(name, Random(rng, size_t(rng() % (2 * smallMax))), 0644, 1700000000 + i, 0);
    }
  }
  for (int i = 0; i < files / 4; i++) {
    PutFile(fmt::format("{}/new{}/g{:04}", fa, i % 7, i), Random(rng, size_t(rng() % smallMax)), 0644,
              1700000000 + i, 0);
  }
  PutFile(fa + "/big.bin", Random(rng, size_t(bigSize)), 0644, 1700000000, 0);
  Scan(*a);
  for (const auto& [name, e] : Walk(fa, true).entries) {
    if (e.type == 'f') newer[name] = e.sha;
  }

  auto startB = [&](int k) {
    auto b = LinkedNode(tmp.path(), "B", {}, nullptr, {}, startCheck);
    EXPECT_TRUE(b->Ready()) << "start " << k << ": " << b->Program().Output();
    auto check = b->WaitLine("startCheck", [](const json&) { return true; });
    EXPECT_TRUE(check) << b->Program().Output();
    if (check) {
      const auto& c = (*check)["startCheck"]["f"];
      EXPECT_EQ(c["globals"], 0) << "start " << k << ": " << c.dump();
      EXPECT_EQ(c["localNeed"], 0) << "start " << k << ": " << c.dump();
      EXPECT_EQ(c["counts"], "") << "start " << k << ": " << c.dump();
    }
    // B's address changes with every start; it dials A.
    EXPECT_TRUE(b->Command({{"cmd", "peer"}, {"url", URLOf("A")}, {"addr", a->Addr()}}));
    EXPECT_TRUE(a->Command({{"cmd", "peer"}, {"url", URLOf("B")}, {"addr", b->Addr()}}));
    return b;
  };
  auto noMix = [&](int k) {
    const Tree t = Walk(fb, true);
    for (const auto& [name, e] : t.entries) {
      if (e.type != 'f') continue;
      EXPECT_FALSE(IsConflictCopy(name)) << "after kill " << k << ": " << name;
      auto o = earlier.find(name);
      auto n = newer.find(name);
      const bool known = (o != earlier.end() && o->second == e.sha) || (n != newer.end() && n->second == e.sha);
      EXPECT_TRUE(known) << "after kill " << k << ": " << name << " holds neither version";
    }
  };

  std::uniform_int_distribution<int> pause(0, longRun ? 8000 : 2500);
  std::optional<ino_t> keptTemp;  // a temporary of the big file with data, after a kill
  bool bigArrived = false;
  // The temporary of the big file when it holds 1 MiB or more.
  auto bigTemp = [&]() -> std::optional<ino_t> {
    for (const auto& name : Walk(fb, false).temporaries) {
      struct stat st {};
      if (name.find("big.bin") != std::string::npos && ::lstat((fb + "/" + name).c_str(), &st) == 0 &&
          int64_t(st.st_blocks) * 512 >= (1 << 20)) {
        return st.st_ino;
      }
    }
    return std::nullopt;
  };
  for (int k = 0; k < kills; k++) {
    auto b = startB(k);
    if (!keptTemp && !bigArrived) {
      // Killed once its temporary of the big file holds a few blocks.
      const auto end = std::chrono::steady_clock::now() + 120s;
      while (std::chrono::steady_clock::now() < end && !bigTemp()) {
        struct stat st {};
        if (::lstat((fb + "/big.bin").c_str(), &st) == 0 && st.st_mtim.tv_sec == 1700000000) {
          bigArrived = true;
          break;
        }
        std::this_thread::sleep_for(2ms);
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
    }
    b->Kill();
    if (!keptTemp) keptTemp = bigTemp();
    noMix(k);
    if (HasFailure()) return;
  }
  ASSERT_TRUE(keptTemp) << "no kill found a partly pulled temporary of big.bin";

  auto b = startB(kills);
  ASSERT_EQ(WaitEqual(fa, fb), "") << b->Program().Output();
  const Tree t = Walk(fb, false);
  EXPECT_EQ(CountConflicts(t), 0);
  EXPECT_TRUE(t.temporaries.empty()) << t.temporaries.front();
  // The temporary was taken up again, not pulled anew.
  EXPECT_EQ(t.entries.at("big.bin").ino, *keptTemp);
  auto c = b->Ask({{"cmd", "check"}, {"id", "f"}}, "check", std::chrono::minutes(2));
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)["check"]["counts"], "") << c->dump();
  EXPECT_EQ(b->Stop(), 0) << b->Program().Output();
  EXPECT_EQ(a->Stop(), 0) << a->Program().Output();
}

// Distinct blocks of `name` the node asked its peers for in its output
// from byte `from` on (with TVTRACE=model).
std::set<int64_t> BlocksAskedFor(SyncNode& n, size_t from, const std::string& name) {
  const std::string out = n.Program().Output();
  const std::string key = "/ \"" + name + "\" b=";
  std::set<int64_t> blocks;
  for (size_t at = out.find(key, from); at != std::string::npos; at = out.find(key, at + key.size())) {
    const size_t line = out.rfind('\n', at);
    if (out.find("REQ(out)", line == std::string::npos ? 0 : line) > at) continue;
    blocks.insert(std::atoll(out.c_str() + at + key.size()));
  }
  return blocks;
}

// The node's events of one kind from index `skip` on.
std::vector<json> EventsFrom(SyncNode& n, size_t skip, const std::string& type) {
  std::vector<json> out;
  auto events = n.Lines("event");
  for (size_t i = skip; i < events.size(); i++) {
    if (events[i]["event"] == type) out.push_back(events[i]);
  }
  return out;
}

// B pulls A's tree over a slow, lossy link with a round trip of 20 ms (10 ms
// each way, 50 Mbit/s and 1% loss each way). The cable is pulled while the
// big file is partly in its temporary: the pull fails with that file's
// error; plugged in again, the pull goes on from the temporary (the blocks
// it holds are not asked for again, and the file keeps its inode) and the
// tree arrives intact. QUILLORA_LONG=1 moves 200 MiB.
TEST(SyncNodeLab, APullOverASlowLossyLinkFailsWhenCutAndResumesOnItsTemporaries) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  const bool longRun = LongRun();
  const int64_t bigSize = longRun ? (128 << 20) : (12 << 20);
  const int files = longRun ? 1000 : 150;
  const size_t smallMax = longRun ? (144 << 10) : (48 << 10);
  netlab::Lab lab("SyncNodeLab.Pull");
  auto& ha = lab.AddPublicHost("a");
  auto& hb = lab.AddPublicHost("b");
  for (netlab::Host* h : {&ha, &hb}) {
    // A dead link is noticed, and a connect while the cable is out given
    // up, within seconds.
    h->Sysctl("net.ipv4.tcp_retries2", "4");
    h->Sysctl("net.ipv4.tcp_syn_retries", "2");
  }
  for (netlab::Dir d : {netlab::Dir::kUp, netlab::Dir::kDown}) {
    hb.Uplink().SetRate(d, 50000);
    hb.Uplink().SetLoss(d, 0.01);
  }
  ha.Uplink().SetDelay(10ms);
  hb.Uplink().SetDelay(10ms);
  const std::string root = lab.Folder() + "/nodes";
  const std::string fa = root + "/fa", fb = root + "/fb";
  std::mt19937_64 rng(84);
  PutFile(fa + "/big.bin", Random(rng, size_t(bigSize)), 0644, 1700000000, 0);
  for (int i = 0; i < files; i++) {
    PutFile(fmt::format("{}/d{}/f{:04}", fa, i % 10, i), Random(rng, size_t(rng() % smallMax)), 0644,
            1600000000 + i, 0);
  }
  auto a = LinkedNode(root, "A", {}, &ha);
  auto b = LinkedNode(root, "B", {"TVTRACE=model"}, &hb, {"FolderErrors"});
  ASSERT_TRUE(a->Ready()) << a->Program().Output();
  ASSERT_TRUE(b->Ready()) << b->Program().Output();
  ASSERT_TRUE(a->Command({{"cmd", "folder"}, {"id", "f"}, {"path", fa}}));
  Scan(*a);
  Share(*a, "A", fa, *b, "B", fb);
  std::optional<json> global;
  for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
    global = b->Ask({{"cmd", "global"}, {"id", "f"}, {"name", "big.bin"}}, "global");
    if (global && (*global)["global"]["found"].get<bool>()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(global && (*global)["global"]["found"].get<bool>()) << b->Program().Output();
  const int64_t total = int64_t((*global)["global"]["blocks"].size());
  ASSERT_GT(total, 8);
  const int64_t blockSize = (bigSize + total - 1) / total;

  // The temporary of big.bin with its inode and the bytes it holds.
  auto bigTemp = [&]() -> std::optional<std::pair<ino_t, int64_t>> {
    for (const auto& name : Walk(fb, false).temporaries) {
      struct stat st {};
      if (name.find("big.bin") != std::string::npos && ::lstat((fb + "/" + name).c_str(), &st) == 0) {
        return std::pair{st.st_ino, int64_t(st.st_blocks) * 512};
      }
    }
    return std::nullopt;
  };
  // Cut once a quarter of it is there.
  for (auto end = std::chrono::steady_clock::now() + 600s;;) {
    auto t = bigTemp();
    if (t && t->second >= bigSize / 4) break;
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "big.bin's temporary did not fill a quarter\n"
                                                     << b->Program().Output();
    std::this_thread::sleep_for(20ms);
  }
  const size_t bEvents = b->Lines("event").size();
  ha.Uplink().Cut(true);
  ASSERT_TRUE(b->WaitLine("event", [&](const json& j) {
    return j["event"] == "DeviceDisconnected" && j["data"].value("id", "") == a->ID();
  }, 180s)) << b->Program().Output();
  // The pull fails: big.bin gets its error, and stays unfinished.
  bool bigFailed = false;
  for (auto end = std::chrono::steady_clock::now() + 120s; !bigFailed && std::chrono::steady_clock::now() < end;) {
    for (const auto& e : EventsFrom(*b, bEvents, "FolderErrors")) {
      // Each error as "path: error".
      for (const auto& err : e["data"]["errors"]) {
        bigFailed |= err.is_string() && err.get<std::string>().starts_with("big.bin: ");
      }
    }
    if (!bigFailed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(bigFailed) << "no pull error for big.bin after the cut\n" << b->Program().Output();
  EXPECT_FALSE(stdfs::exists(fb + "/big.bin"));
  const auto atCut = bigTemp();
  ASSERT_TRUE(atCut) << "the temporary went with the failed pull";
  const size_t mark = b->Program().Output().size();

  ha.Uplink().Cut(false);
  ASSERT_EQ(WaitEqual(fa, fb, longRun ? 1800s : 600s), "") << b->Program().Output();
  const Tree t = Walk(fb, false);
  EXPECT_TRUE(t.temporaries.empty()) << t.temporaries.front();
  EXPECT_EQ(t.entries.at("big.bin").ino, atCut->first) << "big.bin was pulled anew, not from its temporary";
  // What the temporary held was not asked for again: at most the blocks it
  // lacked (its last one may be partly there).
  const int64_t held = atCut->second / blockSize - 1;
  const auto asked = BlocksAskedFor(*b, mark, "big.bin");
  EXPECT_LE(int64_t(asked.size()), total - held) << "held " << held << " of " << total << " blocks at the cut";
  EXPECT_GT(asked.size(), 0u);
  EXPECT_EQ(a->Stop(), 0) << a->Program().Output();
  EXPECT_EQ(b->Stop(), 0) << b->Program().Output();
}

}  // namespace
}  // namespace quillora::tests::syncnode
