// Crash consistency of file-set updates. Wherever a writer stops (before
// any flush of a large update, killed with SIGKILL at an arbitrary moment,
// or on a full disk), the next open of the database must find every local
// record with its sequence entry and its block-map entries, every sequence
// entry naming its record, global lists and need entries in step with the
// records, and counts equal to a recount.
//
// Reduced: 4 kills and 3 full disks; QUILLORA_LONG=1: 40 kills and 12 full
// disks.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "talvorine/lib/db/dbtest_test.h"

extern char** environ;

namespace talvorine::db {
namespace {

using namespace testing;

const std::string kFolder = "default";

// Round r of the writers: two large local files replaced (13,000 blocks
// each, a batch of about 2 MiB), 300 small local files added, a third of
// round r-1's small files deleted, and a large and many small records of
// a remote device.
std::vector<protocol::FileInfo> LocalRound(int r) {
  std::vector<protocol::FileInfo> fs;
  fs.push_back(File("big/a", Ver({{1, uint64_t(r)}}), Range(r * 100000, 13000)));
  for (int i = 0; i < 300; i++) {
    fs.push_back(File("s/" + std::to_string(r) + "/" + std::to_string(i), Ver({{1, 1}}), Range(r * 1000 + i * 3, 3)));
    if (i == 150) fs.push_back(File("big/c", Ver({{1, uint64_t(r)}}), Range(r * 100000 + 30000, 13000)));
  }
  for (int i = 0; r > 0 && i < 300; i += 3) {
    protocol::FileInfo del = File("s/" + std::to_string(r - 1) + "/" + std::to_string(i), Ver({{1, 2}}));
    del.Deleted = true;
    fs.push_back(del);
  }
  return fs;
}

std::vector<protocol::FileInfo> RemoteRound(int r) {
  std::vector<protocol::FileInfo> fs;
  fs.push_back(File("big/b", Ver({{2, uint64_t(r)}}), Range(r * 100000 + 50000, 13000)));
  for (int i = 0; i < 10; i++) {
    fs.push_back(File("s/" + std::to_string(r) + "/" + std::to_string(i), Ver({{2, 1}}), Range(i, 2)));
  }
  // Enough records that dropping the device takes several flushes.
  for (int i = 0; i < 2000; i++) fs.push_back(File("r/" + std::to_string(r) + "/" + std::to_string(i), Ver({{2, 1}})));
  for (size_t i = 0; i < fs.size(); i++) fs[i].Sequence = int64_t(r) * 100000 + int64_t(i) + 1;
  return fs;
}

bool Exists(backend::Reader& r, std::string_view key) { return static_cast<bool>(r.Get(key)); }

// What is wrong with the folder after an open that loaded `loaded`.
std::vector<std::string> Inconsistencies(Lowlevel& ll, MetadataTracker& loaded) {
  std::vector<std::string> out;
  Keyer& keyer = ll.keyer();
  {
    auto t = ll.NewReadOnlyTransaction();
    if (!t) return {"read transaction: " + t.error().Text()};
    backend::ReadTransaction& raw = (*t)->Raw();
    auto prefix = keyer.GenerateDeviceFileKey("", kFolder, Local().View(), "").value().b;
    auto it = raw.NewPrefixIterator(prefix).value();
    while (it->Next()) {
      std::string key(it->Key());
      std::string name(keyer.NameFromDeviceFileKey(key).value());
      auto f = (*t)->GetFileByKey(key);
      if (!f || !*f) {
        out.push_back("record " + name + " cannot be read whole");
        continue;
      }
      const protocol::FileInfo& fi = **f;
      auto seq = raw.Get(keyer.GenerateSequenceKey("", kFolder, fi.Sequence).value().b);
      if (!seq || *seq != key) out.push_back("record " + name + " lacks its sequence entry " + std::to_string(fi.Sequence));
      if (fi.Blocks.empty() || protocol::IsInvalid(fi) || fi.Size <= 0) continue;
      size_t missing = 0;
      for (const auto& b : fi.Blocks) {
        if (!Exists(raw, keyer.GenerateBlockMapKey("", kFolder, b.Hash, name).value().b)) missing++;
      }
      if (missing > 0) out.push_back("record " + name + " lacks " + std::to_string(missing) + " block-map entries");
      if (!Exists(raw, keyer.GenerateBlockListMapKey("", kFolder, fi.BlocksHash, name).value().b)) {
        out.push_back("record " + name + " lacks its block-list-map entry");
      }
    }
    if (auto st = it->Error(); !st) out.push_back("walking records: " + st.error().Text());
    auto sit = raw.NewPrefixIterator(FolderKeyPrefix(keyer, KeyTypeSequence, kFolder).value()).value();
    while (sit->Next()) {
      int64_t seq = keyer.SequenceFromSequenceKey(sit->Key()).value();
      auto f = (*t)->GetFileTrunc(sit->Value(), true);
      if (!f || !*f || (*f)->SequenceNo() != seq) out.push_back("sequence entry " + std::to_string(seq) + " names no such record");
    }
  }
  auto fresh = ll.RecalcMeta(kFolder);
  if (!fresh) return {"recount: " + fresh.error().Text()};
  for (auto& d : CountsDifferences(loaded, **fresh, {.sequences = true})) out.push_back("counts: " + d);
  auto globals = ll.CheckGlobals(kFolder);
  if (!globals || *globals != 0) out.push_back("global lists needed repair");
  auto need = ll.CheckLocalNeed(kFolder);
  if (!need || *need != 0) out.push_back("need entries needed repair");
  return out;
}

// The engine's open of the store in dir: the handle, then the folder's
// counts as a new file set loads them; then the checks above.
std::vector<std::string> OpenAndCheck(const std::string& dir) {
  auto be = backend::OpenLevelDB(dir, config::TuningSmall);
  if (!be) return {"open: " + be.error().Text()};
  std::vector<std::string> out;
  {
    auto ll = NewLowlevel(*be, std::make_shared<EventRecorder>());
    if (!ll) return {"handle: " + ll.error().Text()};
    auto meta = (*ll)->LoadMetadataTracker(kFolder);
    if (!meta) return {"loading counts: " + meta.error().Text()};
    out = Inconsistencies(**ll, **meta);
  }
  if (auto st = (*be)->Close(); !st) out.push_back("close: " + st.error().Text());
  return out;
}

std::string Lines(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& l : v) s += "\n  " + l;
  return s;
}

// A handle over the store in dir, through a FaultyBackend.
struct Writer {
  explicit Writer(const std::string& dir) {
    auto b = backend::OpenLevelDB(dir, config::TuningSmall);
    EXPECT_TRUE(b) << b.error().Text();
    if (!b) return;
    be = *b;
    faulty = std::make_shared<FaultyBackend>(be);
    auto l = NewLowlevel(faulty, std::make_shared<EventRecorder>());
    EXPECT_TRUE(l) << l.error().Text();
    if (l) ll = *l;
  }
  ~Writer() {
    set.reset();
    ll.reset();
    faulty.reset();
    if (be) (void)be->Close();
  }
  std::shared_ptr<FileSet> Set() {
    auto s = NewFileSet(kFolder, nullptr, ll);
    EXPECT_TRUE(s) << s.error().Text();
    if (s) set = *s;
    return set;
  }
  backend::BackendPtr be;
  std::shared_ptr<FaultyBackend> faulty;
  std::shared_ptr<Lowlevel> ll;
  std::shared_ptr<FileSet> set;
};

// Two rounds written whole, as the state every stopped update starts from.
void WriteBase(const std::string& dir) {
  Writer w(dir);
  auto set = w.Set();
  ASSERT_TRUE(set);
  for (int r = 0; r < 2; r++) {
    set->Update(Local(), LocalRound(r));
    set->Update(Dev(2), RemoteRound(r));
  }
  ASSERT_FALSE(w.ll->Failed());
}

// One change of the folder through the handle, with the counts loaded
// from the store as a file set would.
using Change = std::function<base::Status(Lowlevel&, MetadataTracker&)>;

// Runs `change` over a copy of base, stopping it before flush number
// stop_at (0: never); gives the number of flushes it ran.
int RunStopped(const std::string& base, const std::string& dir, const Change& change, int stop_at) {
  std::filesystem::remove_all(dir);
  std::filesystem::copy(base, dir, std::filesystem::copy_options::recursive);
  Writer w(dir);
  if (!w.ll) return 0;
  auto meta = w.ll->LoadMetadataTracker(kFolder);
  EXPECT_TRUE(meta) << meta.error().Text();
  if (!meta) return 0;
  int flushes = 0;
  w.faulty->at_flush = [&]() -> base::Status {
    if (++flushes == stop_at) return base::Fail("stopped before this flush");
    return base::Ok();
  };
  auto st = change(*w.ll, **meta);
  EXPECT_EQ(static_cast<bool>(st), stop_at == 0) << (st ? std::string("no error") : st.error().Text());
  return flushes;
}

// Stops the change before each of its flushes in turn; the open after
// each stop must find the folder consistent.
void StopAtEveryFlush(const Change& change, int min_flushes) {
  TempDir tmp;
  const std::string base = tmp.Join("base"), dir = tmp.Join("db");
  WriteBase(base);
  int flushes = RunStopped(base, dir, change, 0);
  ASSERT_GE(flushes, min_flushes) << "the change is too small to be written in several flushes";
  auto whole = OpenAndCheck(dir);
  EXPECT_TRUE(whole.empty()) << "after the whole change:" << Lines(whole);
  for (int k = 1; k <= flushes; k++) {
    SCOPED_TRACE(::testing::Message() << "stopped before flush " << k << " of " << flushes);
    RunStopped(base, dir, change, k);
    auto problems = OpenAndCheck(dir);
    EXPECT_TRUE(problems.empty()) << Lines(problems);
  }
}

TEST(CrashConsistency, LocalUpdateStoppedBeforeEveryFlush) {
  StopAtEveryFlush(
      [](Lowlevel& ll, MetadataTracker& meta) {
        auto fs = LocalRound(2);
        return ll.UpdateLocalFiles(kFolder, fs, meta);
      },
      3);
}

TEST(CrashConsistency, RemoteUpdateStoppedBeforeEveryFlush) {
  StopAtEveryFlush(
      [](Lowlevel& ll, MetadataTracker& meta) {
        // The first record's block list alone passes 1 MiB.
        auto fs = RemoteRound(2);
        auto big = File(fs[0].Name, fs[0].Version, Range(900000, 26000));
        big.Sequence = fs[0].Sequence;
        fs[0] = big;
        return ll.UpdateRemoteFiles(kFolder, Dev(2).View(), fs, meta);
      },
      2);
}

// A drop takes several writes before the device's counts are reset:
// stopped anywhere, the stored counts are not trusted at the next open.
TEST(CrashConsistency, DeviceDropStoppedBeforeEveryFlush) {
  StopAtEveryFlush(
      [](Lowlevel& ll, MetadataTracker&) -> base::Status {
        auto set = NewFileSet(kFolder, nullptr, ll.shared_from_this());
        if (!set) return base::Fail(set.error());
        (*set)->Drop(Dev(2));
        if (auto err = ll.FatalError()) return base::Fail(*err);
        return base::Ok();
      },
      3);
}

// ---- writers in processes of their own ----

// The writer processes below run this test binary again with one of these
// helper tests and the store's folder in TVDB_CRASH_DIR.
std::string HelperDir() {
  const char* d = std::getenv("TVDB_CRASH_DIR");
  return d ? d : "";
}

// Writes rounds until killed, telling fd 3 of every round written.
TEST(CrashConsistencyHelper, DISABLED_WriteUntilKilled) {
  if (HelperDir().empty()) GTEST_SKIP() << "run by KilledWriter";
  Writer w(HelperDir());
  auto set = w.Set();
  ASSERT_TRUE(set);
  for (int r = 0;; r++) {
    set->Update(Local(), LocalRound(r));
    set->Update(Dev(2), RemoteRound(r));
    ASSERT_FALSE(w.ll->Failed());
    ASSERT_EQ(::write(3, "r", 1), 1);
  }
}

// Writes rounds until the disk is full, makes room and checks the open.
TEST(CrashConsistencyHelper, DISABLED_WriteUntilFull) {
  if (HelperDir().empty()) GTEST_SKIP() << "run by FullDisk";
  const std::string db = HelperDir() + "/db";
  {
    Writer w(db);
    auto set = w.Set();
    ASSERT_TRUE(set);
    int r = 0;
    for (; r < 100 && !w.ll->Failed(); r++) {
      set->Update(Local(), LocalRound(r));
      if (!w.ll->Failed()) set->Update(Dev(2), RemoteRound(r));
    }
    ASSERT_TRUE(w.ll->Failed()) << "the disk never filled";
    std::fprintf(stderr, "disk full in round %d: %s\n", r - 1, w.ll->FatalError()->Text().c_str());
  }
  ASSERT_EQ(::mount("tmpfs", HelperDir().c_str(), nullptr, MS_REMOUNT, "size=256m"), 0) << std::strerror(errno);
  auto problems = OpenAndCheck(db);
  EXPECT_TRUE(problems.empty()) << Lines(problems);
}

// Runs the helper test `name` with TVDB_CRASH_DIR=dir, optionally behind
// `prefix` (a command and its arguments that end by running the rest), and
// with fd 3 the write end of `report` when that is not -1.
pid_t SpawnHelper(const std::string& name, const std::string& dir, std::vector<std::string> prefix, int report) {
  std::vector<std::string> args = std::move(prefix);
  args.push_back(std::filesystem::canonical("/proc/self/exe").string());
  args.push_back("--gtest_also_run_disabled_tests");
  args.push_back("--gtest_filter=CrashConsistencyHelper.DISABLED_" + name);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s{"TVDB_CRASH_DIR=" + dir};
  for (char** e = environ; *e != nullptr; e++) {
    if (!std::string_view(*e).starts_with("TVDB_CRASH_DIR=")) env_s.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (report >= 0) posix_spawn_file_actions_adddup2(&fa, report, 3);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Waits at most `bound` for the process to end; its wait status, or -1
// after killing it when it did not end.
int WaitBounded(pid_t pid, std::chrono::seconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    ::usleep(10000);
  }
  return status;
}

TEST(CrashConsistency, KilledWriter) {
  int runs = Long() ? 40 : 4;
  for (int i = 0; i < runs; i++) {
    // Kill points spread over the first rounds, where each round writes
    // large batches most of its time.
    int delay_ms = (i * 397) % 1500;
    SCOPED_TRACE(::testing::Message() << "run " << i << ", killed " << delay_ms << " ms after the first round");
    TempDir tmp;
    const std::string dir = tmp.Join("db");
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    pid_t pid = SpawnHelper("WriteUntilKilled", dir, {}, p[1]);
    ::close(p[1]);
    ASSERT_GT(pid, 0) << "cannot start the writer";
    struct pollfd pfd{p[0], POLLIN, 0};
    int ready = ::poll(&pfd, 1, 300000);
    char c;
    bool started = ready == 1 && ::read(p[0], &c, 1) == 1;
    if (started) ::usleep(useconds_t(delay_ms) * 1000);
    ::kill(pid, SIGKILL);
    int status = WaitBounded(pid, std::chrono::seconds(60));
    int rounds = started ? 1 : 0;
    while (started && ::read(p[0], &c, 1) == 1) rounds++;
    ::close(p[0]);
    ASSERT_TRUE(started) << "the writer wrote no round within 300 s";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended by itself: " << status;
    auto problems = OpenAndCheck(dir);
    EXPECT_TRUE(problems.empty()) << "after " << rounds << " rounds:" << Lines(problems);
    if (HasFailure()) return;
  }
}

TEST(CrashConsistency, FullDisk) {
  if (::geteuid() != 0 || std::system("unshare --mount true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs root to mount a small tmpfs in a mount namespace";
  }
  int runs = Long() ? 12 : 3;
  for (int i = 0; i < runs; i++) {
    int mib = 5 + i % 4;
    SCOPED_TRACE(::testing::Message() << "run " << i << ", a tmpfs of " << mib << " MiB");
    TempDir tmp;
    const std::string dir = tmp.Join("mnt");
    std::filesystem::create_directories(dir);
    // The tmpfs lives in the writer's own mount namespace and goes with it.
    pid_t pid = SpawnHelper("WriteUntilFull", dir,
                            {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                             "mount -t tmpfs -o size=" + std::to_string(mib) + "m tmpfs \"$TVDB_CRASH_DIR\" && exec \"$@\"",
                             "sh"},
                            -1);
    ASSERT_GT(pid, 0) << "cannot start the writer";
    int status = WaitBounded(pid, std::chrono::seconds(300));
    ASSERT_NE(status, -1) << "the writer did not end within 300 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer's checks failed (see its output): " << status;
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace talvorine::db
