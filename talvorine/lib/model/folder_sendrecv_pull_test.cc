// Pulls between a folder and peers played by the test's model: the peers'
// files live in folders of their own and their blocks are read from there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <fstream>
#include <random>
#include <set>

#include "talvorine/lib/fs/basicfs.h"
#include "talvorine/lib/model/blockstats.h"
#include "talvorine/lib/model/folder_sendrecv.h"
#include "talvorine/lib/model/runner_test.h"
#include "talvorine/lib/protocol/fileinfo.h"
#include "talvorine/lib/protocol/vector.h"
#include "talvorine/lib/scanner/blocks.h"

namespace talvorine::model {
namespace {

using namespace testing;
namespace stdfs = std::filesystem;

// A model whose peers serve blocks from folders on disk.
class peerModel final : public folderModel {
 public:
  // The database handle is copied into db_ rather than moved, because the block finder is built
  // from the same parameter later in the list.
  peerModel(config::WrapperPtr cfg, std::shared_ptr<db::Lowlevel> db, locations::LocationDirs loc, base::Clock& clock)
      : cfg_(std::move(cfg)), db_(db), loc_(std::move(loc)), clock_(clock), finder_(db::NewBlockFinder(db)) {}
  config::WrapperPtr cfg() const override { return cfg_; }
  std::shared_ptr<db::Lowlevel> db() const override { return db_; }
  protocol::ShortID shortID() const override { return TestDev(1).Short(); }
  const locations::LocationDirs& locDirs() const override { return loc_; }
  int numHashers(const std::string&) const override { return 1; }
  std::atomic<int64_t>& foldersRunning() override { return running_; }
  base::Clock& clock() const override { return clock_; }

  protocol::DeviceID id() const override { return TestDev(1); }
  // A peer counts as connected exactly while it has an entry in `roots`. This takes mu, which is
  // not recursive, so it must not be called with mu held.
  bool deviceConnected(const protocol::DeviceID& d) override {
    std::lock_guard l(mu);
    return roots.contains(d);
  }
  // Offers the devices that the snapshot lists for the file, less those that are not connected.
  // The block itself is not looked at. An empty list is what makes a pull report that no connected
  // device has the file, as "nobody" does in CorruptPeerAndNoPeer.
  std::vector<Availability> availabilityInSnapshot(const config::FolderConfiguration&, db::Snapshot& snap,
                                                   const protocol::FileInfo& file,
                                                   const protocol::BlockInfo&) override {
    std::vector<Availability> out;
    for (const auto& d : snap.Availability(file.Name)) {
      if (deviceConnected(d)) out.push_back(Availability{d, false});
    }
    return out;
  }
  // Plays the remote side of a block request by reading `size` bytes at `offset` from the file of
  // that name in the peer's own folder. The expected hash is ignored here, so telling good data
  // from bad is left to the puller.
  base::Result<std::string> requestGlobal(const base::ContextPtr&, const protocol::DeviceID& device,
                                          const std::string&, const std::string& name, int32_t, int64_t offset,
                                          int32_t size, const std::string&, uint32_t, bool) override {
    // Runs before mu is taken, so a hook that blocks does not keep other requests from getting
    // this far.
    if (onRequest) onRequest();
    std::string root;
    bool bad;
    {
      // The lock covers the bookkeeping and the two copied values only; the file is read without
      // it, so that requests can overlap.
      std::lock_guard l(mu);
      // Counted before the connection check, so a request to a device without a folder is counted
      // as well.
      requests++;
      requested.push_back(name);
      auto it = roots.find(device);
      if (it == roots.end()) return base::Fail("not connected");
      root = it->second;
      bad = corrupt.contains(device);
    }
    std::ifstream in(root + "/" + name, std::ios::binary);
    // The buffer has the requested size from the start; bytes that the file does not supply stay
    // zero.
    std::string buf(size_t(size), '\0');
    in.seekg(offset);
    in.read(buf.data(), size);
    // Flipping the lowest bit of the first byte turns "data" into "eata": the length stays right
    // and only the hash can give the block away.
    if (bad) buf[0] ^= 1;
    return buf;
  }
  db::BlockFinder* blockFinder() override { return finder_.get(); }

  std::function<void()> onRequest;  // set before the pull, run as each request comes in
  std::mutex mu;
  std::map<protocol::DeviceID, std::string> roots;  // connected peers; guarded by mu
  std::set<protocol::DeviceID> corrupt;            // guarded by mu
  int requests = 0;                                // guarded by mu
  std::vector<std::string> requested;              // guarded by mu

 private:
  config::WrapperPtr cfg_;
  std::shared_ptr<db::Lowlevel> db_;
  locations::LocationDirs loc_;
  base::Clock& clock_;
  std::unique_ptr<db::BlockFinder> finder_;
  std::atomic<int64_t> running_{0};
};

// A filesystem whose files' flushes fail while `failing` is set, and that
// notes the names opened read-only (directories among them) that were
// flushed.
struct FlakySync {
  // Atomic because the test's thread sets and reads these two while flushes may be running on the
  // folder's threads.
  std::atomic<bool> failing{false};
  std::atomic<int> refused{0};
  std::mutex mu;
  // A multiset, since one directory can be flushed more than once.
  std::multiset<std::string> flushedReadOnly;  // guarded by mu
};
// Forwards to the wrapped file and steps in only at Sync, where it can refuse the flush or note
// the name. An empty readOnlyName marks a file that came through OpenFile and is not to be noted.
class FlakySyncFile final : public fs::File {
 public:
  FlakySyncFile(fs::FilePtr f, FlakySync& s, std::string readOnlyName = "")
      : f_(std::move(f)), s_(s), readOnlyName_(std::move(readOnlyName)) {}
  base::Status Close() override { return f_->Close(); }
  std::string Name() const override { return f_->Name(); }
  base::Result<size_t> Read(std::span<char> b) override { return f_->Read(b); }
  base::Result<size_t> ReadAt(std::span<char> b, int64_t o) override { return f_->ReadAt(b, o); }
  base::Result<int64_t> Seek(int64_t o, int w) override { return f_->Seek(o, w); }
  base::Result<fs::FileInfoPtr> Stat() override { return f_->Stat(); }
  base::Status Sync() override {
    // The refusal comes first, so a refused flush neither reaches the disk nor enters
    // flushedReadOnly.
    if (s_.failing) {
      s_.refused++;
      return base::Fail("input/output error");
    }
    if (!readOnlyName_.empty()) {
      std::lock_guard l(s_.mu);
      s_.flushedReadOnly.insert(readOnlyName_);
    }
    return f_->Sync();
  }
  base::Status Truncate(int64_t n) override { return f_->Truncate(n); }
  base::Result<size_t> Write(std::string_view d) override { return f_->Write(d); }
  base::Result<size_t> WriteAt(std::string_view d, int64_t o) override { return f_->WriteAt(d, o); }

 private:
  fs::FilePtr f_;
  FlakySync& s_;
  const std::string readOnlyName_;
};
class FlakySyncFS final : public fs::WrappingFilesystem {
 public:
  FlakySyncFS(fs::FilesystemPtr next, FlakySync& s) : WrappingFilesystem(std::move(next)), s_(s) {}
  // Passes the name on to the wrapper, which is how flushes of directories get noted: a directory
  // is opened read-only in order to be flushed.
  base::Result<fs::FilePtr> Open(const std::string& n) override {
    auto r = next_->Open(n);
    if (!r) return r;
    return fs::FilePtr(std::make_shared<FlakySyncFile>(*r, s_, n));
  }
  base::Result<fs::FilePtr> OpenFile(const std::string& n, int f, fs::FileMode m) override {
    auto r = next_->OpenFile(n, f, m);
    if (!r) return r;
    // No name is given, so flushing this file can be refused but leaves no entry in
    // flushedReadOnly.
    return fs::FilePtr(std::make_shared<FlakySyncFile>(*r, s_));
  }
  fs::WrapperType GetWrapperType() override { return fs::WrapperNone; }

 private:
  FlakySync& s_;
};

// A file that cannot be opened reads as the empty string, so a test that expects empty content has
// to check for existence separately.
std::string ReadPulled(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The generator is seeded, so the same size and seed give the same bytes again. Tests use this to
// recompute expected content, and give files different seeds to keep them from sharing blocks.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 r(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(r());
  return s;
}

// Drives a real sendReceiveFolder against peerModel. A test writes local files, calls MakeSR to
// start and scan the folder, prepares the peer with PeerWrite, PeerRecord, Announce and Connect,
// and then calls Pull and looks at the disk, the errors and the counters. Settings in fcfg must be
// changed before MakeSR, which builds the folder from them.
class PullTest : public RunnerFixture {
 protected:
  void SetUp() override {
    RunnerFixture::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function, so it has to be checked for
    // here before its results are used.
    if (HasFatalFailure()) return;
    peerRoot = tmp.Join("peer");
    stdfs::create_directories(peerRoot);
    auto [loc, err] = locations::CreateLocations(tmp.Join("home"), tmp.Join("config"), tmp.Join("data"));
    ASSERT_FALSE(err);
    pm = std::make_unique<peerModel>(wrapper, ll_, *loc, clock);
    // A fixed order keeps runs repeatable.
    fcfg.Order = config::PullOrderAlphabetic;
    fcfg.MaxConflicts = 10;
  }
  void TearDown() override {
    // The future is valid only if MakeSR started the runner and nobody has collected it yet.
    // Cancelling comes first, since get() waits for Serve to return, and sr is dropped only after
    // that because Serve runs on it.
    if (served.valid()) {
      cancel_();
      (void)served.get();
    }
    sr.reset();
    RunnerFixture::TearDown();
  }
  // over: the folder's filesystem, when not the configured one.
  void MakeSR(versioner::VersionerPtr ver = nullptr, fs::FilesystemPtr over = nullptr) {
    // `over` replaces the filesystem of the file set only; the ignore patterns below are still
    // read through the configured one.
    auto s = db::NewFileSet(fcfg.ID, over ? over : fcfg.Filesystem(), ll_);
    ASSERT_TRUE(s) << s.error().Text();
    fset = *s;
    ignores = ignore::New(fcfg.Filesystem());
    // A folder without an ignore file is the normal case here; a load error of another kind fails
    // the test.
    if (auto st = ignores->Load(".tvignore"); !st) {
      ASSERT_TRUE(fs::IsNotExist(st.error())) << st.error().Text();
    }
    limiter = newByteSemaphore(0);
    sr = std::make_shared<sendReceiveFolder>(pm.get(), fset, ignores, fcfg, ver, hub.ev, limiter);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    // Serve runs on a thread of its own with a copy of the context, because `ctx` ends with this
    // function. The lambda reaches the folder through `this`, so sr may be reset only after
    // `served` has been collected.
    served = std::async(std::launch::async, [this, c = ctx] { return sr->Serve(c); });
    clock.Advance(base::Duration(0));
    // Brings files written before MakeSR into the database, so tests can look up their local
    // records as soon as it returns.
    ASSERT_TRUE(sr->Scan({}));
  }
  void Connect(uint8_t dev, const std::string& dir) {
    std::lock_guard l(pm->mu);
    pm->roots[TestDev(dev)] = dir;
  }
  // Creates missing parent directories and replaces an earlier file of that name. The folder
  // learns of the file only through Announce, so data and record can be set up separately.
  void PeerWrite(const std::string& name, const std::string& data, const std::string& dir = "") {
    std::string r = dir.empty() ? peerRoot : dir;
    stdfs::create_directories(stdfs::path(r + "/" + name).parent_path());
    std::ofstream(r + "/" + name, std::ios::binary) << data;
  }
  // The record a peer announces for its file; `counter` orders its versions.
  protocol::FileInfo PeerRecord(const std::string& name, uint64_t counter, const std::string& dir = "") {
    std::string r = dir.empty() ? peerRoot : dir;
    auto pfs = fs::NewBasicFilesystem(r);
    protocol::FileInfo f;
    f.Name = name;
    f.Type = protocol::FileInfoTypeFile;
    auto st = pfs->Lstat(name);
    EXPECT_TRUE(st) << name;
    f.Size = (*st)->Size();
    f.Permissions = (*st)->Mode() & 0777;
    // The time follows from the counter: counter 1 gives 1700000001, the value NewFilesArrive
    // expects on disk.
    f.ModifiedS = 1700000000 + int64_t(counter);
    f.RawBlockSize = int32_t(protocol::kDefaultBlockSize);
    // Hashes the file as it is now, so PeerWrite must come before PeerRecord. The block size has
    // to be the one put in RawBlockSize above, or the offsets of the blocks would not fit the
    // record.
    auto blocks = scanner::HashFile(base::Background(), *pfs, name, protocol::kDefaultBlockSize, nullptr, true);
    EXPECT_TRUE(blocks) << (blocks ? "" : blocks.error().Text());
    f.Blocks = *blocks;
    auto h = protocol::BlocksHash(f.Blocks);
    f.BlocksHash.assign(reinterpret_cast<const char*>(h.data()), h.size());
    // The vector holds device 2's counter alone, whichever device announces the record. That suits
    // files new to the folder or pulled from here before. For a file first written locally, tests
    // put in the local version with an update by device 2, as otherwise the two would be
    // concurrent.
    f.Version.Counters.push_back(Ctr(TestDev(2).Short(), counter));
    f.ModifiedBy = TestDev(2).Short();
    return f;
  }
  void Announce(uint8_t dev, std::vector<protocol::FileInfo> fs) { fset->Update(TestDev(dev), fs); }
  // Runs one full pull in the runner's loop, with the scan after it.
  std::pair<bool, std::optional<base::Error>> Pull() {
    std::pair<bool, std::optional<base::Error>> res;
    // Handing the pull to the runner's loop keeps it from overlapping the loop's own work. The
    // lambda returns Ok whatever the pull did: `st` tells whether it ran, `res` how it went.
    auto st = sr->doInSync([&] {
      // The qualified name calls the base class's pull and not the override; that one adds the
      // scan after the pull, which LocalChangeIsNeverOverwritten depends on.
      res = sr->folder::pull();
      return base::Ok();
    });
    EXPECT_TRUE(st);
    return res;
  }
  int Requests() {
    std::lock_guard l(pm->mu);
    return pm->requests;
  }
  // Keyed by path, so a test can look up one item; reading a path that had no error with [] gives
  // an empty text, which then fails the comparison.
  std::map<std::string, std::string> Errors() {
    std::map<std::string, std::string> out;
    for (const auto& e : sr->Errors()) out[e.Path] = e.Err;
    return out;
  }
  // The block counters come from a free function and not from the folder, so tests compare them
  // with a reading taken earlier. With "pulled" at 10 before and 17 now the result is 7; a key
  // missing from the earlier reading counts as 0.
  int64_t Stat(const std::map<std::string, int64_t>& before, const std::string& key) {
    auto now = BlockStats();
    auto b = before.find(key);
    return now[key] - (b == before.end() ? 0 : b->second);
  }
  bool TempFilesLeft() {
    for (auto& e : stdfs::recursive_directory_iterator(root)) {
      // rfind with position 0 is a starts-with test. The closing dot matters: the folder's
      // ".zidov_data" directory does not match, because it has an underscore in that place.
      if (e.path().filename().string().rfind(".zidov.", 0) == 0) return true;
    }
    return false;
  }

  std::string peerRoot;
  std::unique_ptr<peerModel> pm;
  std::shared_ptr<sendReceiveFolder> sr;
};

TEST_F(PullTest, NewFilesArrive) {
  MakeSR();
  const int64_t bs = protocol::kDefaultBlockSize;
  struct Case {
    std::string name;
    std::string data;
    // The mode put in the record, not that of the peer's file on disk; `perms & 0777` is what
    // should arrive.
    uint32_t perms;
  } cases[] = {
      {"small", "hello", 0644},
      {"multi", RandomBytes(size_t(3 * bs + 123), 1), 0600},
      {"empty", "", 0644},
      {"dir/zeros", std::string(size_t(4 * bs), '\0'), 0755},
      // A peer's set-user-ID bit never reaches the disk.
      {"setuid", "x", 04755},
  };
  std::vector<protocol::FileInfo> recs;
  for (const auto& c : cases) {
    PeerWrite(c.name, c.data);
    auto r = PeerRecord(c.name, 1);
    r.Permissions = c.perms;
    recs.push_back(r);
  }
  // Announced after the file inside it, so the pull cannot lean on the order of the records to
  // have the directory in place in time.
  protocol::FileInfo dir;
  dir.Name = "dir";
  dir.Type = protocol::FileInfoTypeDirectory;
  dir.Permissions = 0755;
  dir.Version.Counters.push_back(Ctr(TestDev(2).Short(), 1));
  recs.push_back(dir);
  Announce(2, recs);
  Connect(2, peerRoot);

  auto before = BlockStats();
  auto [ok, err] = Pull();
  EXPECT_TRUE(ok);
  EXPECT_FALSE(err);
  EXPECT_TRUE(Errors().empty());
  for (const auto& c : cases) {
    EXPECT_EQ(ReadPulled(root + "/" + c.name), c.data) << c.name;
    struct stat st {};
    // Also proves that "empty" exists, which the content check above cannot tell from a missing
    // file.
    ASSERT_EQ(::stat((root + "/" + c.name).c_str(), &st), 0);
    // The mask includes the set-user-ID bit, so 04755 has to arrive as 0755 to pass.
    EXPECT_EQ(st.st_mode & 07777, c.perms & 0777) << c.name;
    EXPECT_EQ(st.st_mtime, 1700000001) << c.name;
  }
  // Zero blocks are neither copied nor requested: 1 + 4 + 1 blocks of
  // data, and the empty file's one block of no bytes.
  EXPECT_EQ(Requests(), 1 + 4 + 1 + 1);
  EXPECT_EQ(Stat(before, "pulled"), 7);
  // "multi" makes four blocks, three full ones and one of 123 bytes. The total adds the four zero
  // blocks to the seven requested ones, 7 + 4 = 11.
  EXPECT_EQ(Stat(before, "total"), 7 + 4);
  EXPECT_FALSE(TempFilesLeft());
  // The database holds what arrived: nothing is needed any more.
  auto snap = fset->Snapshot();
  ASSERT_TRUE(snap);
  int needed = 0;
  (*snap)->WithNeedTruncated(protocol::LocalViewDeviceID(), [&](const db::FileIntf&) {
    needed++;
    return true;
  });
  (*snap)->Release();
  EXPECT_EQ(needed, 0);
}

// The blocks of several files are asked for side by side: each request
// waits for the others, so a puller that asked one after another would see
// only one in flight.
TEST_F(PullTest, BlocksAreRequestedSideBySide) {
  constexpr int kFiles = 4;
  std::vector<protocol::FileInfo> recs;
  for (int i = 0; i < kFiles; i++) {
    const std::string name = "side" + std::to_string(i);
    // Different seeds keep the files from sharing content, so no file can be copied from another
    // and each needs a request of its own.
    PeerWrite(name, RandomBytes(1000, uint32_t(40 + i)));
    recs.push_back(PeerRecord(name, 1));
  }
  std::mutex gm;
  std::condition_variable cv;
  int inside = 0;    // guarded by gm
  bool all = false;  // guarded by gm
  // Set before MakeSR starts the runner's thread, because onRequest is not guarded by mu. The hook
  // counts arrivals, and the fourth one opens the gate for the others.
  pm->onRequest = [&] {
    std::unique_lock l(gm);
    if (++inside >= kFiles) {
      all = true;
      cv.notify_all();
    }
    // The predicate is tested before waiting, so the request that opened the gate passes straight
    // through and spurious wakeups do no harm. The time limit keeps a missing request from hanging
    // the test.
    cv.wait_for(l, std::chrono::seconds(60), [&] { return all; });
  };
  MakeSR();
  Connect(2, peerRoot);
  Announce(2, recs);
  auto [ok, err] = Pull();
  {
    std::lock_guard l(gm);
    EXPECT_TRUE(all) << "only " << inside << " requests were ever in flight together";
  }
  EXPECT_TRUE(ok);
  EXPECT_FALSE(err);
  for (int i = 0; i < kFiles; i++) {
    const std::string name = "side" + std::to_string(i);
    EXPECT_EQ(ReadPulled(root + "/" + name), ReadPulled(peerRoot + "/" + name)) << name;
  }
}

// "f" has one bad and one good source and must arrive whole, "only-bad" has just the bad one, and
// the only holder of "nobody" is not connected.
TEST_F(PullTest, CorruptPeerAndNoPeer) {
  MakeSR();
  PeerWrite("f", RandomBytes(200000, 2));
  PeerWrite("only-bad", "data");
  PeerWrite("nobody", "data");
  auto f = PeerRecord("f", 1);
  auto ob = PeerRecord("only-bad", 1);
  auto nb = PeerRecord("nobody", 1);
  Announce(2, {f, ob});
  Announce(3, {f});
  Announce(4, {nb});  // device 4 is never connected
  {
    // Device 2 corrupts every block it sends; device 3 sends good data.
    std::lock_guard l(pm->mu);
    // Both devices serve the same folder; the entry in `corrupt` is all that sets them apart.
    pm->roots[TestDev(2)] = peerRoot;
    pm->roots[TestDev(3)] = peerRoot;
    pm->corrupt.insert(TestDev(2));
  }
  auto [ok, err] = Pull();
  // A failing item is no error of the pull itself: `err` stays empty, `ok` is false and the
  // reasons are in Errors().
  EXPECT_FALSE(err);
  EXPECT_FALSE(ok);  // the failing items stay needed
  EXPECT_EQ(ReadPulled(root + "/f"), RandomBytes(200000, 2));
  auto errs = Errors();
  ASSERT_TRUE(errs.contains("only-bad"));
  // Only the beginning is compared, as more text follows the mismatch.
  EXPECT_EQ(errs["only-bad"].rfind("syncing: pull: hash mismatch ", 0), 0u) << errs["only-bad"];
  EXPECT_EQ(errs["nobody"], "syncing: no connected device has the required version of this file\n");
  EXPECT_FALSE(errs.contains("f"));
  EXPECT_FALSE(stdfs::exists(root + "/nobody"));
  // With no device to ask, the attempt leaves no temporary behind, unlike that of "only-bad"
  // below.
  EXPECT_FALSE(stdfs::exists(root + "/" + pullTempName("nobody")));
  // The failed file's temporary stays for the next attempt.
  EXPECT_TRUE(stdfs::exists(root + "/" + pullTempName("only-bad")));
}

// A failed flush of a pulled file's temporary copy fails that file: the
// copy is not renamed into place (a replaced file keeps its old content)
// nor kept for reuse, and the next pull brings the file whole.
TEST_F(PullTest, FailedFlushFailsTheFile) {
  FlakySync flaky;
  MakeSR(nullptr, std::make_shared<FlakySyncFS>(fcfg.Filesystem(), flaky));
  Connect(2, peerRoot);
  const int64_t bs = protocol::kDefaultBlockSize;
  const std::string oldData = RandomBytes(size_t(2 * bs + 7), 60);
  PeerWrite("replaced", oldData);
  Announce(2, {PeerRecord("replaced", 1)});
  // The first pull runs with working flushes, to give "replaced" an old version that the failing
  // pull must leave alone.
  ASSERT_EQ(Pull(), std::make_pair(true, std::optional<base::Error>()));
  ASSERT_EQ(ReadPulled(root + "/replaced"), oldData);

  // The same length as the old data but other bytes, so no block of the old version can serve the
  // new one.
  const std::string newData = RandomBytes(size_t(2 * bs + 7), 61);
  const std::string freshData = RandomBytes(size_t(3 * bs), 62);
  PeerWrite("replaced", newData);
  PeerWrite("fresh", freshData);
  // Counter 2 follows the counter 1 that was pulled above, so this is a plain newer version and
  // not a conflict.
  Announce(2, {PeerRecord("replaced", 2), PeerRecord("fresh", 1)});
  flaky.failing = true;
  auto [ok, err] = Pull();
  EXPECT_FALSE(ok);
  EXPECT_FALSE(err);
  // One refusal per file is the least; further flushes may be refused too, so the exact number is
  // not fixed.
  EXPECT_GE(flaky.refused.load(), 2);
  auto errs = Errors();
  for (const char* name : {"replaced", "fresh"}) {
    ASSERT_TRUE(errs.contains(name)) << name;
    EXPECT_NE(errs[name].find("flushing temp file: input/output error"), std::string::npos) << errs[name];
    EXPECT_FALSE(stdfs::exists(root + "/" + pullTempName(name))) << name;
  }
  EXPECT_EQ(ReadPulled(root + "/replaced"), oldData);
  EXPECT_FALSE(stdfs::exists(root + "/fresh"));

  flaky.failing = false;
  // The counter runs on from the earlier pulls, so only the difference belongs to this one.
  const int before = Requests();
  EXPECT_EQ(Pull(), std::make_pair(true, std::optional<base::Error>()));
  EXPECT_TRUE(Errors().empty());
  EXPECT_EQ(ReadPulled(root + "/replaced"), newData);
  EXPECT_EQ(ReadPulled(root + "/fresh"), freshData);
  // "replaced" has two full blocks and one of 7 bytes, "fresh" three full ones.
  EXPECT_EQ(Requests() - before, 3 + 3);  // nothing of the failed copies reused
  EXPECT_FALSE(TempFilesLeft());
}

// Every directory that received an entry is flushed before the records
// are written, however many directories the batch touched.
TEST_F(PullTest, ChangedDirectoriesAreFlushed) {
  FlakySync flaky;
  MakeSR(nullptr, std::make_shared<FlakySyncFS>(fcfg.Filesystem(), flaky));
  Connect(2, peerRoot);
  std::vector<protocol::FileInfo> recs;
  std::set<std::string> want;
  // With the folder's root this makes 22 directories changed by one pull.
  for (int i = 0; i < 21; i++) {
    const std::string dir = "dir" + std::to_string(i);
    protocol::FileInfo d;
    d.Name = dir;
    d.Type = protocol::FileInfoTypeDirectory;
    d.Permissions = 0755;
    d.Version.Counters.push_back(Ctr(TestDev(2).Short(), 1));
    recs.push_back(d);
    PeerWrite(dir + "/f", RandomBytes(100, uint32_t(70 + i)));
    recs.push_back(PeerRecord(dir + "/f", 1));
    want.insert(dir);
  }
  PeerWrite("top", "top");
  recs.push_back(PeerRecord("top", 1));
  // The root is flushed under the name ".", because "top" lies directly in it.
  want.insert(".");
  Announce(2, recs);
  ASSERT_EQ(Pull(), std::make_pair(true, std::optional<base::Error>()));
  std::set<std::string> dirs;
  {
    std::lock_guard l(flaky.mu);
    for (const auto& n : flaky.flushedReadOnly) {
      // Other names may have been opened and flushed read-only as well. The test asks only that no
      // wanted directory is missing, and the set folds repeated flushes into one.
      if (want.contains(n)) dirs.insert(n);
    }
  }
  EXPECT_EQ(dirs, want);
  // The root's file is read as "./top", the others as "dir0/f" and so on; an empty result would
  // mean that the file did not arrive.
  for (const auto& d : want) EXPECT_EQ(ReadPulled(root + "/" + d + (d == "." ? "/top" : "/f")).empty(), false) << d;
}

TEST_F(PullTest, TemporariesReusedOrDiscarded) {
  MakeSR();
  const int64_t bs = protocol::kDefaultBlockSize;
  std::string data = RandomBytes(size_t(4 * bs), 3);
  PeerWrite("reuse", data);
  PeerWrite("discard", data);
  // An earlier attempt left the first two blocks of "reuse", and garbage
  // under the name of "discard".
  Write(pullTempName("reuse"), data.substr(0, size_t(2 * bs)));
  // Random bytes from another seed, so no block of the real content matches and none of it may be
  // counted as reused.
  Write(pullTempName("discard"), RandomBytes(size_t(bs), 9));
  Announce(2, {PeerRecord("reuse", 1), PeerRecord("discard", 1)});
  Connect(2, peerRoot);
  auto before = BlockStats();
  auto [ok, err] = Pull();
  EXPECT_TRUE(ok);
  EXPECT_FALSE(err);
  EXPECT_EQ(ReadPulled(root + "/reuse"), data);
  EXPECT_EQ(ReadPulled(root + "/discard"), data);
  // The two blocks kept for "reuse" and nothing from "discard".
  EXPECT_EQ(Stat(before, "reused"), 2);
  // "discard" may copy its blocks from "reuse" once that one is in place;
  // nothing of the garbage is kept and "reuse" asked for two blocks only.
  std::map<std::string, int> per;
  {
    // `requested` is appended to under mu while requests come in, so it is read under mu too.
    std::lock_guard l(pm->mu);
    for (const auto& n : pm->requested) per[n]++;
  }
  EXPECT_EQ(per["reuse"], 2);
  EXPECT_FALSE(TempFilesLeft());
}

TEST_F(PullTest, CopiedFromElsewhereAndRenamed) {
  const int64_t bs = protocol::kDefaultBlockSize;
  std::string a = RandomBytes(size_t(2 * bs), 4);
  Write("old-name", a);
  // Shares its first block with "old-name"; the tail makes it a different file.
  Write("source", a.substr(0, size_t(bs)) + "tail");
  MakeSR();  // scans both
  // The peer renamed old-name and made "copy" out of the first block of
  // "source".
  PeerWrite("new-name", a);
  PeerWrite("copy", a.substr(0, size_t(bs)));
  // Fetches the record and releases the snapshot before the test goes on.
  auto [oldLocal, ok] = [&] {
    auto snap = fset->Snapshot();
    auto r = (*snap)->Get(protocol::LocalViewDeviceID(), "old-name");
    (*snap)->Release();
    return r;
  }();
  ASSERT_TRUE(ok);
  auto del = oldLocal;
  // Updating the local version for device 2 makes the deletion follow what this device has, so it
  // wins without a conflict.
  protocol::Update(del.Version, TestDev(2).Short());
  del.Deleted = true;
  del.Blocks.clear();
  auto renamed = PeerRecord("new-name", 1);
  // The new name gets the very block list and hash of the local record, so the two files differ in
  // name and version but not in content.
  renamed.Blocks = oldLocal.Blocks;
  renamed.BlocksHash = oldLocal.BlocksHash;
  Announce(2, {del, renamed, PeerRecord("copy", 1)});
  Connect(2, peerRoot);
  auto before = BlockStats();
  auto [pok, err] = Pull();
  EXPECT_TRUE(pok);
  EXPECT_FALSE(err);
  EXPECT_TRUE(Errors().empty());
  EXPECT_EQ(ReadPulled(root + "/new-name"), a);
  EXPECT_FALSE(stdfs::exists(root + "/old-name"));
  EXPECT_EQ(ReadPulled(root + "/copy"), a.substr(0, size_t(bs)));
  EXPECT_EQ(Requests(), 0);
  // Both blocks of the renamed file count as renamed, so nothing was copied or fetched for it.
  EXPECT_EQ(Stat(before, "renamed"), 2);
  // The one block of "copy". Its content is found in the renamed file as well as in "source";
  // either way it comes from another local file.
  EXPECT_EQ(Stat(before, "copyElsewhere"), 1);
}

TEST_F(PullTest, LocalChangeIsNeverOverwritten) {
  Write("f", "mine v1");
  MakeSR();
  auto snap = fset->Snapshot();
  auto [cur, ok] = (*snap)->Get(protocol::LocalViewDeviceID(), "f");
  (*snap)->Release();
  ASSERT_TRUE(ok);
  PeerWrite("f", "theirs");
  auto rec = PeerRecord("f", 1);
  rec.ModifiedS = 4000000000;  // newer than the local change: the peer's version wins
  // Built on the version scanned before the second write. Once the rescan has raised this device's
  // own counter, neither version contains the other: the local one lacks device 2's update, the
  // peer's lacks the new local one.
  rec.Version = cur.Version;
  protocol::Update(rec.Version, TestDev(2).Short());
  Announce(2, {rec});
  Connect(2, peerRoot);
  // Changed here since the last scan.
  Write("f", "mine v2, not scanned");
  // Subscribed before the pull so that the event it raises is not missed.
  auto sub = hub.ev->Subscribe(events::FolderErrors);
  auto [pok, err] = Pull();
  EXPECT_FALSE(err);
  EXPECT_FALSE(pok);
  auto ev = Next(*sub);
  ASSERT_TRUE(ev.has_value());
  auto list = std::get<std::vector<std::string>>(MapOf(*ev).values.at("errors"));
  EXPECT_EQ(list, std::vector<std::string>{"f: syncing: file modified but not rescanned; will try again later\n"});
  // The scan after the pull found the change: this device's version now
  // conflicts with the peer's, and the next pull keeps it as a copy.
  auto [pok2, err2] = Pull();
  EXPECT_FALSE(err2);
  EXPECT_EQ(ReadPulled(root + "/f"), "theirs");
  int copies = 0;
  for (auto& e : stdfs::directory_iterator(root)) {
    // Conflict copies keep the directory of the original, so looking through the root is enough.
    // There must be exactly one, with the content that was never scanned before the first pull.
    if (isConflict(e.path().filename().string())) {
      copies++;
      EXPECT_EQ(ReadPulled(e.path().string()), "mine v2, not scanned");
    }
  }
  EXPECT_EQ(copies, 1);
}

TEST_F(PullTest, InternalNamesAndUnknownTypes) {
  MakeSR();
  std::ofstream(root + "/.tvignore") << "";
  auto marker = ReadPulled(root + "/.tvignore");
  PeerWrite(".tvignore", "evil");
  PeerWrite(".zidov_data/x", "evil");
  auto ig = PeerRecord(".tvignore", 1);
  auto mk = PeerRecord(".zidov_data/x", 1);
  protocol::FileInfo odd;
  odd.Name = "odd";
  // The cast makes a value that the pull does not know as an item type; it must be reported for
  // that item, not end the whole pull.
  odd.Type = protocol::FileInfoType(9);
  odd.Version.Counters.push_back(Ctr(TestDev(2).Short(), 1));
  Announce(2, {ig, mk, odd});
  Connect(2, peerRoot);
  auto [ok, err] = Pull();
  EXPECT_FALSE(err);
  EXPECT_EQ(ReadPulled(root + "/.tvignore"), marker);
  EXPECT_FALSE(stdfs::exists(root + "/.zidov_data/x"));
  // The names kept for the folder's own use are turned away before a single block is asked for.
  EXPECT_EQ(Requests(), 0);
  EXPECT_EQ(Errors()["odd"], "syncing: unknown item type 9\n");
}


TEST_F(PullTest, Deletions) {
  for (bool ignoreDelete : {false, true}) {
    SCOPED_TRACE(ignoreDelete ? "IgnoreDelete" : "deletions applied");
    // The second round needs a new folder with the other setting. The old runner is stopped in the
    // same order as in TearDown: cancel, wait, drop.
    if (sr) {
      cancel_();
      (void)served.get();
      sr.reset();
    }
    // Both rounds start from the same tree, whatever the previous one left.
    stdfs::remove_all(root + "/d");
    stdfs::create_directories(root + "/d");
    Write("d/f", "local");
    fcfg.IgnoreDelete = ignoreDelete;
    MakeSR();
    std::vector<protocol::FileInfo> dels;
    // The directory is announced before the file in it, so applying deletions in that order would
    // meet a directory that is not empty.
    for (const std::string name : {"d", "d/f"}) {
      auto snap = fset->Snapshot();
      auto [cur, ok] = (*snap)->Get(protocol::LocalViewDeviceID(), name);
      (*snap)->Release();
      ASSERT_TRUE(ok) << name;
      // Marks the fetched copy of the local record as deleted by device 2, which keeps the
      // deletion a successor of the local version.
      protocol::SetDeleted(cur, TestDev(2).Short());
      dels.push_back(cur);
    }
    Announce(2, dels);
    Connect(2, peerRoot);
    auto [ok, err] = Pull();
    // Deletions passed over because of IgnoreDelete do not count as failures, so both rounds must
    // succeed.
    EXPECT_TRUE(ok);
    EXPECT_FALSE(err);
    EXPECT_TRUE(Errors().empty());
    // The file goes before its directory; with IgnoreDelete nothing goes.
    EXPECT_EQ(stdfs::exists(root + "/d/f"), ignoreDelete);
    EXPECT_EQ(stdfs::exists(root + "/d"), ignoreDelete);
  }
}

TEST_F(PullTest, NothingNeeded) {
  MakeSR();
  auto sub = hub.ev->Subscribe(events::FolderErrors | events::Failure);
  // Calls the folder's own pull directly on the test's thread, without the runner's loop and the
  // scan that Pull() brings.
  auto [ok, err] = sr->pull();
  EXPECT_TRUE(ok);
  EXPECT_FALSE(err);
  ExpectNothingBefore(*hub.ev, *sub);
}

TEST_F(PullTest, ShiftedBlocksOfTheOldVersion) {
  const int64_t bs = protocol::kDefaultBlockSize;
  std::string old = RandomBytes(size_t(4 * bs), 5);
  Write("big", old);
  MakeSR();
  auto snap = fset->Snapshot();
  auto [cur, ok] = (*snap)->Get(protocol::LocalViewDeviceID(), "big");
  (*snap)->Release();
  ASSERT_TRUE(ok);
  // Three bytes inserted at the start: every later block moved.
  PeerWrite("big", "xyz" + old);
  // Four blocks and three bytes make five blocks. Block 1 now holds the old bytes from bs - 3 up
  // to 2 * bs - 3, blocks 2 and 3 follow likewise, and block 4 has the last three bytes.
  auto rec = PeerRecord("big", 1);
  // A successor of the local version, so the old file is replaced without a conflict copy.
  rec.Version = cur.Version;
  protocol::Update(rec.Version, TestDev(2).Short());
  Announce(2, {rec});
  Connect(2, peerRoot);
  auto before = BlockStats();
  auto [pok, err] = Pull();
  EXPECT_TRUE(pok);
  EXPECT_FALSE(err);
  EXPECT_EQ(ReadPulled(root + "/big"), "xyz" + old);
  // Blocks 1 to 3 came from the old file at shifted offsets; the first and
  // the short last one from the peer.
  EXPECT_EQ(Stat(before, "copyOriginShifted"), 3);
  // Two fetched and three copied account for the five blocks.
  EXPECT_EQ(Requests(), 2);
  EXPECT_EQ(Stat(before, "pulled"), 2);
}

TEST_F(PullTest, VersionedFolderKeepsReplacedFiles) {
  // Set before versioner::New, which picks the versioner from this configuration.
  fcfg.Versioning.Type = "trashcan";
  auto ver = versioner::New(fcfg);
  ASSERT_TRUE(ver) << ver.error().Text();
  Write("doc", "first");
  MakeSR(*ver);
  auto snap = fset->Snapshot();
  auto [cur, ok] = (*snap)->Get(protocol::LocalViewDeviceID(), "doc");
  (*snap)->Release();
  ASSERT_TRUE(ok);
  PeerWrite("doc", "second");
  auto rec = PeerRecord("doc", 1);
  rec.Version = cur.Version;
  protocol::Update(rec.Version, TestDev(2).Short());
  Announce(2, {rec});
  Connect(2, peerRoot);
  auto [pok, err] = Pull();
  EXPECT_TRUE(pok);
  EXPECT_FALSE(err);
  EXPECT_EQ(ReadPulled(root + "/doc"), "second");
  // The replaced file is kept under its own name in the versions directory, with the content it
  // had before the pull.
  EXPECT_EQ(ReadPulled(root + "/.tvversions/doc"), "first");
}

TEST_F(PullTest, HostilePeerStaysInsideTheFolder) {
  stdfs::create_directories(tmp.Join("outside"));
  std::ofstream(tmp.Join("outside/secret")) << "outside";
  // The link is inside the folder but leads out of it, so a path such as "out/evil" would end up
  // in the other directory if the link were followed.
  stdfs::create_symlink(tmp.Join("outside"), root + "/out");
  Write("plain", "a file");
  MakeSR();
  // True if the marker directory is empty, since an iterator equals the end iterator only then.
  // The same question after the pull must get the same answer.
  auto marker = stdfs::directory_iterator(root + "/.zidov_data") == stdfs::directory_iterator();

  PeerWrite("out/evil", "evil");
  // On the peer "plain" is a directory, here it is a file, so this item has no directory to go
  // into.
  PeerWrite("plain/evil", "evil");
  auto viaLink = PeerRecord("out/evil", 1);
  auto viaFile = PeerRecord("plain/evil", 1);
  protocol::FileInfo dir;
  dir.Name = "out/dir";
  dir.Type = protocol::FileInfoTypeDirectory;
  dir.Permissions = 0755;
  dir.Version.Counters.push_back(Ctr(TestDev(2).Short(), 1));
  protocol::FileInfo del;
  del.Name = "out/secret";
  del.Deleted = true;
  del.Version.Counters.push_back(Ctr(TestDev(2).Short(), 2));
  // An ordinary file record under an internal name, so the name alone decides what becomes of it.
  auto internal = viaLink;
  internal.Name = ".zidov_data/evil";
  Announce(2, {viaLink, viaFile, dir, del, internal});
  Connect(2, peerRoot);
  auto [ok, err] = Pull();
  EXPECT_FALSE(err);

  // Nothing outside the folder or in its marker changed.
  EXPECT_EQ(ReadPulled(tmp.Join("outside/secret")), "outside");
  // Counts the entries next to "secret": one means that neither "evil" nor "dir" was created
  // there.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(tmp.Join("outside")), stdfs::directory_iterator()), 1);
  EXPECT_EQ(stdfs::directory_iterator(root + "/.zidov_data") == stdfs::directory_iterator(), marker);
  EXPECT_EQ(ReadPulled(root + "/plain"), "a file");
  // The check of the parent directories comes before the blocks are fetched, so a refused item
  // costs no request.
  EXPECT_EQ(Requests(), 0);
  auto errs = Errors();
  for (const std::string name : {"out/evil", "plain/evil", "out/dir"}) {
    EXPECT_EQ(errs[name].rfind("syncing: checking parent dirs: ", 0), 0u) << name << ": " << errs[name];
  }
  // The deletion behind the link is only recorded; the internal name is an
  // ignored entry.
  EXPECT_FALSE(errs.contains("out/secret"));
  EXPECT_FALSE(errs.contains(".zidov_data/evil"));
  // The three items refused above are still needed, so the pull does not count as complete.
  EXPECT_FALSE(ok);
}

// The peer's bytes do not match the announced hashes, and the pull must take them all the same.
TEST_F(PullTest, ReceiveEncryptedTakesBlocksOnTrust) {
  fcfg.Type = config::FolderTypeReceiveEncrypted;
  MakeSR();
  PeerWrite("ENCNAME", "cipher bytes");
  auto rec = PeerRecord("ENCNAME", 1);
  rec.Encrypted = "the plain record, enciphered";
  Announce(2, {rec});
  {
    std::lock_guard l(pm->mu);
    pm->roots[TestDev(2)] = peerRoot;
    pm->corrupt.insert(TestDev(2));  // the hashes are not of these bytes anyway
  }
  auto [ok, err] = Pull();
  EXPECT_TRUE(ok);
  EXPECT_FALSE(err);
  std::string want = "cipher bytes";
  // The peer's flipped bit turns the first letter "c" into "b"; the altered bytes are what must be
  // on disk.
  want[0] ^= 1;
  std::string onDisk = ReadPulled(root + "/ENCNAME");
  // The received blocks are followed by a trailer made from the announced record.
  EXPECT_EQ(onDisk, want + encryptionTrailer(rec));
  auto snap = fset->Snapshot();
  auto [local, found] = (*snap)->Get(protocol::LocalViewDeviceID(), "ENCNAME");
  (*snap)->Release();
  ASSERT_TRUE(found);
  // The local record gives the size on disk, trailer included, and not the size the peer
  // announced.
  EXPECT_EQ(local.Size, int64_t(onDisk.size()));
}

// Runs the same copy with three copy methods. Files from earlier rounds stay in the folder, so a
// later round may take its blocks from them as well as from "source".
TEST_F(PullTest, CopyRangeMethods) {
  const int64_t bs = protocol::kDefaultBlockSize;
  std::string a = RandomBytes(size_t(2 * bs), 6);
  Write("source", a);
  struct Case {
    fs::CopyRangeMethod method;
    std::string name;
  } cases[] = {
      {fs::CopyRangeMethodStandard, "standard"},
      {fs::CopyRangeMethodCopyFileRange, "copy_file_range"},
      {fs::CopyRangeMethodAllWithFallback, "all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (sr) {
      cancel_();
      (void)served.get();
      sr.reset();
    }
    fcfg.CopyRangeMethod = c.method;
    MakeSR();
    // The second block of "source" first, then the first one.
    PeerWrite(c.name, a.substr(size_t(bs)) + a.substr(0, size_t(bs)));
    Announce(2, {PeerRecord(c.name, 1)});
    Connect(2, peerRoot);
    auto [ok, err] = Pull();
    EXPECT_TRUE(ok);
    EXPECT_FALSE(err);
    EXPECT_EQ(ReadPulled(root + "/" + c.name), a.substr(size_t(bs)) + a.substr(0, size_t(bs)));
  }
  // The model lives through the three rounds, so this covers them together: each block was found
  // locally.
  EXPECT_EQ(Requests(), 0);
}

}  // namespace
}  // namespace talvorine::model
