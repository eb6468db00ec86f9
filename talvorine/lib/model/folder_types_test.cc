// The send-only, receive-only and receive-encrypted folders over a real
// database and a real folder on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "talvorine/lib/model/folder_recvenc.h"
#include "talvorine/lib/model/folder_recvonly.h"
#include "talvorine/lib/model/folder_sendonly.h"
#include "talvorine/lib/model/runner_test.h"
#include "talvorine/lib/protocol/vector.h"

namespace talvorine::model::testing {
namespace {

namespace stdfs = std::filesystem;

// A model whose one peer, device 2, is connected and serves the blocks of
// the contents the test gives it.
class servingModel final : public folderModel {
 public:
  // The wrapper keeps only a reference, so the wrapped model must outlive it. Most calls pass
  // straight through; the identity, the connection state, the availability and the block requests
  // are answered here.
  explicit servingModel(folderModel& base) : base_(base) {}
  config::WrapperPtr cfg() const override { return base_.cfg(); }
  std::shared_ptr<db::Lowlevel> db() const override { return base_.db(); }
  protocol::ShortID shortID() const override { return base_.shortID(); }
  const locations::LocationDirs& locDirs() const override { return base_.locDirs(); }
  int numHashers(const std::string& folder) const override { return base_.numHashers(folder); }
  std::atomic<int64_t>& foldersRunning() override { return base_.foldersRunning(); }
  base::Clock& clock() const override { return base_.clock(); }
  protocol::DeviceID id() const override { return TestDev(1); }
  bool deviceConnected(const protocol::DeviceID& d) override { return d == TestDev(2); }
  // The devices the snapshot lists for the file name are narrowed to the connected ones. The block
  // argument is ignored, so a device that has the file counts as a source for every block of it.
  std::vector<Availability> availabilityInSnapshot(const config::FolderConfiguration&, db::Snapshot& snap,
                                                   const protocol::FileInfo& file,
                                                   const protocol::BlockInfo&) override {
    std::vector<Availability> out;
    for (const auto& d : snap.Availability(file.Name)) {
      if (deviceConnected(d)) out.push_back(Availability{d, false});
    }
    return out;
  }
  base::Result<std::string> requestGlobal(const base::ContextPtr&, const protocol::DeviceID& device,
                                          const std::string&, const std::string& name, int32_t, int64_t offset,
                                          int32_t size, const std::string&, uint32_t, bool) override {
    // A request from another device, or for a name the test did not set, fails like a peer that
    // lacks the file.
    auto it = contents.find(name);
    if (device != TestDev(2) || it == contents.end()) return base::Fail("no such file");
    // The offset is clamped because substr throws when it lies past the end. A short tail is
    // filled with zero bytes up to the requested size: for "the global content", 18 bytes long, 4
    // bytes at offset 16 give "nt" and two zeros.
    std::string out = it->second.substr(std::min(size_t(offset), it->second.size()), size_t(size));
    out.resize(size_t(size), '\0');
    return out;
  }
  std::map<std::string, std::string> contents;  // set before the folder runs

 private:
  folderModel& base_;
};

// MakeTyped builds the folder and starts its loop on a second thread. The tests then change the
// disk or the database, drive the folder through Rescan, PullNow, Revert or Override, and check
// the outcome through new snapshots. Files written before MakeTyped are part of the first scan.
class TypedFolderTest : public RunnerFixture {
 protected:
  // The folder was given a raw model pointer and the fixture's own objects, so its loop has to end
  // and the folder has to go before the fixture takes those down.
  void TearDown() override {
    StopTyped();
    typed.reset();
    RunnerFixture::TearDown();
  }
  // Builds and serves the folder type over the fixture's folder.
  void MakeTyped(config::FolderType t) {
    fcfg.Type = t;
    Make();
    // A failed ASSERT inside Make() returns only from Make(), so without this check the code would
    // go on with a half-built fixture.
    if (HasFatalFailure()) return;
    // A serving model takes the place of the fixture's model, but only if the test sets it before
    // calling MakeTyped.
    folderModel* m = serving ? static_cast<folderModel*>(serving.get()) : model.get();
    switch (t) {
      case config::FolderTypeSendOnly:
        typed = std::make_shared<sendOnlyFolder>(m, fset, ignores, fcfg, hub.ev, limiter);
        break;
      case config::FolderTypeReceiveOnly:
        typed = std::make_shared<receiveOnlyFolder>(m, fset, ignores, fcfg, nullptr, hub.ev, limiter);
        break;
      // Any type other than the two above ends up here, so a test for a further folder type needs
      // its own case first.
      default:
        typed = std::make_shared<receiveEncryptedFolder>(m, fset, ignores, fcfg, nullptr, hub.ev, limiter);
        break;
    }
    // The context goes into the thread by copy, while the cancel function is kept for StopTyped.
    // Advancing the clock by zero fires what is already due without moving time. After the scan
    // and the barrier the test starts from a settled index.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    tcancel_ = cancel;
    tserved_ = std::async(std::launch::async, [this, c = ctx] { return typed->Serve(c); });
    clock.Advance(base::Duration(0));
    ASSERT_TRUE(typed->Scan({}));
    Barrier();
  }
  void StopTyped() {
    // The get() at the end leaves the future invalid, so a second call, or one in a test that
    // never started a folder, returns here.
    if (!tserved_.valid()) return;
    tcancel_();
    // The future comes from std::async, whose destructor waits for the thread. A loop that never
    // ends would hang the whole run, so the process is aborted after ten seconds instead.
    if (tserved_.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the folder did not stop";
      std::abort();
    }
    (void)tserved_.get();
  }
  // The empty function runs in the folder's loop and the call waits for it, so the loop is not in
  // the middle of other work when this returns.
  void Barrier() { ASSERT_TRUE(typed->doInSync([] { return base::Ok(); })); }
  void Rescan() {
    ASSERT_TRUE(typed->Scan({}));
    Barrier();
  }
  // Runs the folder's pull inside its loop.
  void PullNow() {
    // The cast reaches the pull of the concrete type through its puller base. The pull's own
    // result is dropped, as the tests judge it by the database, the disk and the events.
    ASSERT_TRUE(typed->doInSync([this] {
      (void)dynamic_cast<puller*>(typed.get())->pull();
      return base::Ok();
    }));
  }
  // Counts what the local device still needs. Files and deletions are separate fields, so a test
  // that wants nothing left has to look at both.
  db::Counts Need() {
    auto snap = fset->Snapshot();
    EXPECT_TRUE(snap);
    auto c = (*snap)->NeedSize(protocol::LocalViewDeviceID());
    (*snap)->Release();
    return c;
  }
  protocol::FileInfo Global(const std::string& name) {
    auto snap = fset->Snapshot();
    EXPECT_TRUE(snap);
    auto [f, ok] = (*snap)->GetGlobal(name);
    (*snap)->Release();
    EXPECT_TRUE(ok) << name;
    return f;
  }
  // symlink_status does not follow links, so a link whose target is gone still counts as present.
  bool OnDisk(const std::string& name) { return stdfs::exists(stdfs::symlink_status(root + "/" + name)); }
  protocol::ShortID Me() const { return TestDev(1).Short(); }

  // A file that cannot be opened reads as an empty string, so a comparison with non-empty content
  // also fails when the file is missing.
  std::string Disk(const std::string& name) {
    std::ifstream in(root + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Declared before the folder so that it is destroyed after it, since the folder works through a
  // pointer to this object.
  std::unique_ptr<servingModel> serving;  // the folder's model when set
  std::shared_ptr<folder> typed;
  std::future<base::Status> tserved_;
  base::CancelFunc tcancel_;
};

// ---- send-only ----

TEST_F(TypedFolderTest, SendOnlyNeverFetchesAndMergesEqualFiles) {
  Write("differs", "local content");
  Write("same", "same content");
  MakeTyped(config::FolderTypeSendOnly);
  auto local = Local();
  ASSERT_TRUE(local.contains("differs") && local.contains("same"));

  // Device 2 has another content of one and the same content of the other,
  // each under a newer version.
  protocol::FileInfo differs = local["differs"];
  // Adding a counter for device 2 to a copy of our vector makes a version that contains ours and
  // is newer, rather than one in conflict with it.
  differs.Version.Counters.push_back(Ctr(TestDev(2).Short(), 1));
  differs.Size = 99;
  differs.Blocks[0].Hash = std::string(32, 'x');
  // The copied hash belongs to the old block list and no longer fits once a block hash is changed.
  differs.BlocksHash.clear();
  protocol::FileInfo same = local["same"];
  same.Version.Counters.push_back(Ctr(TestDev(2).Short(), 1));
  // A record we never had, valid but flagged invalid by the sender.
  protocol::FileInfo inv;
  inv.Name = "inv";
  inv.RawInvalid = true;
  inv.Version.Counters.push_back(Ctr(TestDev(2).Short(), 1));
  fset->Update(TestDev(2), {differs, same, inv});
  // Only "differs" and "same" count as needed; the record flagged invalid does not.
  ASSERT_EQ(Need().Files, 2);

  PullNow();
  auto after = Local();
  EXPECT_TRUE(protocol::Equal(after["same"].Version, same.Version)) << "the equal file takes the version";
  EXPECT_FALSE(protocol::Equal(after["differs"].Version, differs.Version)) << "the other is never taken";
  std::ifstream in(root + "/differs");
  std::string data((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(data, "local content");
  EXPECT_EQ(Need().Files, 1) << "the differing file stays needed";
}

// A deleted global is needed only by a device that has the name (the
// database's need rule), so the database never lists the deletion of a name
// we have no record of. What reaches that path is a stray entry of the local
// need index, as a crash between two writes may leave one behind.
TEST_F(TypedFolderTest, SendOnlyNeededDeletionWithoutALocalRecordIsAFailure) {
  MakeTyped(config::FolderTypeSendOnly);
  protocol::FileInfo gone;
  gone.Name = "gone";
  gone.Deleted = true;
  gone.ModifiedS = 1700000000;
  gone.Version.Counters.push_back(Ctr(TestDev(2).Short(), 1));
  fset->Update(TestDev(2), {gone});
  ASSERT_EQ(Need().Deleted, 0) << "the deletion of what we never had is not needed";

  // The need entry is written straight into the store under the key the database itself would use,
  // past the update logic that would not create it.
  auto key = ll_->keyer().GenerateNeedFileKey("", fcfg.ID, "gone");
  ASSERT_TRUE(key);
  ASSERT_TRUE(ll_->Put(key->b, ""));
  std::vector<std::string> needed;
  auto snap = fset->Snapshot();
  ASSERT_TRUE(snap);
  (*snap)->WithNeed(protocol::LocalViewDeviceID(), [&](const db::FileIntf& f) {
    needed.emplace_back(f.FileName());
    return true;
  });
  (*snap)->Release();
  ASSERT_EQ(needed, std::vector<std::string>{"gone"});

  // Subscribed before the pull, so the event cannot be published before anyone listens.
  auto sub = hub.ev->Subscribe(events::Failure);
  PullNow();
  auto e = Next(*sub);
  sub->Unsubscribe();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Data->String(), "got deleted file that doesn't exist locally as needed when pulling on send-only");
  EXPECT_FALSE(Local().contains("gone")) << "nothing is recorded";
}

TEST_F(TypedFolderTest, SendOnlyOverrideMakesOurStateWin) {
  Write("mine", "local content");
  MakeTyped(config::FolderTypeSendOnly);
  auto local = Local();
  protocol::FileInfo theirs = local["mine"];
  // Their version contains ours plus a counter of 3 for device 2, so before the override their
  // content is the global one and ours is out of date.
  theirs.Version.Counters.push_back(Ctr(TestDev(2).Short(), 3));
  theirs.Size = 7;
  theirs.Blocks[0].Hash = std::string(32, 'y');
  theirs.BlocksHash.clear();
  protocol::FileInfo missing;
  missing.Name = "theirs-only";
  missing.Size = 3;
  missing.Version.Counters.push_back(Ctr(TestDev(2).Short(), 1));
  fset->Update(TestDev(2), {theirs, missing});
  ASSERT_EQ(Need().Files, 2);

  typed->Override();
  EXPECT_EQ(Need().Files + Need().Deleted, 0);
  auto after = Local();
  EXPECT_TRUE(after["theirs-only"].Deleted) << "what we do not have is deleted by us";
  // OrderGreater requires that no counter falls behind and at least one is ahead. The deletion
  // must therefore keep device 2's counter at 1 or more; a fresh vector with only our own counter
  // would be in conflict instead.
  EXPECT_EQ(protocol::Compare(after["theirs-only"].Version, missing.Version), protocol::OrderGreater);
  EXPECT_EQ(protocol::Compare(after["mine"].Version, theirs.Version), protocol::OrderGreater);
  EXPECT_EQ(protocol::Compare(after["mine"].Version, local["mine"].Version), protocol::OrderGreater);
  // The override changes the version but not the content: the size stays at our 13 bytes and does
  // not become their 7.
  EXPECT_EQ(after["mine"].Size, int64_t(std::string("local content").size()));
  EXPECT_EQ(Global("mine").Blocks, local["mine"].Blocks) << "our content is the global one";
  EXPECT_EQ(std::get<0>(typed->getState()), FolderIdle);
}

// ---- receive-only ----

TEST_F(TypedFolderTest, ReceiveOnlyRevertsCreatedAndChangedItems) {
  MakeTyped(config::FolderTypeReceiveOnly);
  // A file of the global state, changed here.
  Write("changed", "our edit");
  Rescan();
  protocol::FileInfo changed = Local()["changed"];
  ASSERT_TRUE(protocol::IsReceiveOnlyChanged(changed));
  protocol::FileInfo global = changed;
  // The global version holds device 2's counter alone. The same counter is then added to the local
  // record, which makes the local version the newer one, as for a file that was received first and
  // edited later.
  global.Version = protocol::Vector{};
  global.Version.Counters.push_back(Ctr(TestDev(2).Short(), 1));
  global.LocalFlags = 0;
  global.Size = 5;
  global.Blocks[0].Hash = std::string(32, 'g');
  global.BlocksHash.clear();
  fset->Update(TestDev(2), {global});
  changed.Version.Counters.push_back(Ctr(TestDev(2).Short(), 1));
  fset->Update(protocol::LocalViewDeviceID(), {changed});
  // A file created here, and one created here but ignored (not deletable).
  Write("created", "new");
  Write("keep", "kept");
  Rescan();
  protocol::FileInfo keep = Local()["keep"];
  ASSERT_EQ(keep.Version.Counters.size(), 1u);
  ASSERT_TRUE(protocol::IsReceiveOnlyChanged(keep));
  // The pattern has no (?d) prefix, so the file is ignored but may not be deleted. It is loaded
  // after the scan, which leaves the flagged record in the database.
  std::ofstream(root + "/.tvignore") << "keep\n";
  ASSERT_TRUE(ignores->Load(".tvignore"));

  typed->Revert();

  auto after = Local();
  EXPECT_FALSE(OnDisk("created"));
  EXPECT_TRUE(after["created"].Deleted);
  // An empty version is older than any version with a counter, so this deletion cannot win over a
  // file that another device has under the name.
  EXPECT_TRUE(after["created"].Version.Counters.empty());
  EXPECT_FALSE(protocol::IsReceiveOnlyChanged(after["created"]));

  EXPECT_TRUE(OnDisk("changed")) << "a changed file stays until the pull replaces it";
  EXPECT_TRUE(after["changed"].Version.Counters.empty());
  EXPECT_FALSE(protocol::IsReceiveOnlyChanged(after["changed"]));
  // With its version emptied the local record is older than device 2's. The "created" file adds
  // nothing here, since device 2 has no record of it.
  EXPECT_EQ(Need().Files, 1) << "the global version is needed again";

  EXPECT_TRUE(OnDisk("keep"));
  EXPECT_TRUE(protocol::IsReceiveOnlyChanged(after["keep"])) << "ignored and not deletable: left alone";
}

TEST_F(TypedFolderTest, ReceiveOnlyRevertThenPullRestoresTheGlobalContent) {
  // Device 2 has the global content of the file, and so did we.
  serving = std::make_unique<servingModel>(*model);
  serving->contents["changed"] = "the global content";
  Write("changed", "the global content");
  MakeTyped(config::FolderTypeReceiveOnly);
  protocol::FileInfo global = Local()["changed"];
  global.Version = protocol::Vector{};
  global.Version.Counters.push_back(Ctr(TestDev(2).Short(), 1));
  global.LocalFlags = 0;
  // Both devices get the same record, without the local flag and with the same version, so the
  // file starts out in sync.
  fset->Update(TestDev(2), {global});
  fset->Update(protocol::LocalViewDeviceID(), {global});
  ASSERT_EQ(Need().Files, 0);

  // Changed here: flagged, with a version newer than the global one.
  Write("changed", "our edit, which is longer");
  Rescan();
  ASSERT_TRUE(protocol::IsReceiveOnlyChanged(Local()["changed"]));

  typed->Revert();
  ASSERT_EQ(Need().Files, 1);
  PullNow();
  EXPECT_EQ(Disk("changed"), "the global content");
  EXPECT_EQ(Need().Files, 0);
  auto after = Local()["changed"];
  EXPECT_FALSE(protocol::IsReceiveOnlyChanged(after));
  // The pull takes over the global version as it is. A new counter of ours would make this device
  // look like the author of a change.
  EXPECT_TRUE(protocol::Equal(after.Version, global.Version));
  auto files = stdfs::directory_iterator(root);
  // The emptied version is simply older than the global one, not concurrent with it, so the pull
  // has no conflict to keep a copy for.
  EXPECT_EQ(std::count_if(stdfs::begin(files), stdfs::end(files),
                          [](const stdfs::directory_entry& e) {
                            return e.path().filename().string().find("sync-conflict") != std::string::npos;
                          }),
            0)
      << "no conflict copy";
}

TEST_F(TypedFolderTest, ReceiveOnlyRevertsADirectoryTreeDeepestFirst) {
  MakeTyped(config::FolderTypeReceiveOnly);
  Write("t/u/x", "1");
  Write("t/y", "2");
  Rescan();
  for (const char* n : {"t", "t/u", "t/u/x", "t/y"}) ASSERT_TRUE(protocol::IsReceiveOnlyChanged(Local()[n])) << n;
  // Moves the clock on from the scan, so the time the revert writes into the directory records can
  // be told from the time they were scanned.
  clock.Advance(std::chrono::seconds(100));
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();

  typed->Revert();

  EXPECT_FALSE(OnDisk("t"));
  auto after = Local();
  for (const char* n : {"t", "t/u", "t/u/x", "t/y"}) {
    EXPECT_TRUE(after[n].Deleted) << n;
    EXPECT_TRUE(after[n].Version.Counters.empty()) << n;
  }
  // Reverted directories are recorded as deletions made by this device at the current time, and
  // they keep their directory type.
  for (const char* n : {"t", "t/u"}) {
    EXPECT_EQ(after[n].ModifiedS, now) << n;
    EXPECT_EQ(after[n].ModifiedBy, Me()) << n;
    EXPECT_EQ(after[n].Type, protocol::FileInfoTypeDirectory) << n;
  }
}

// A handler that records what the queue deletes, failing for chosen names.
class recordingHandler final : public deleteQueueHandler {
 public:
  base::Status deleteItemOnDisk(const protocol::FileInfo& item, db::Snapshot&, scanPaths&) override {
    // The name is noted before the failure is decided, so failed attempts show up in the order
    // too. Directories get a trailing slash to tell the two calls apart.
    order.push_back(item.Name);
    if (fail.contains(item.Name)) return base::Fail("cannot " + item.Name);
    return base::Ok();
  }
  base::Status deleteDirOnDisk(const std::string& dir, db::Snapshot&, scanPaths&) override {
    order.push_back(dir + "/");
    if (fail.contains(dir)) return base::Fail("cannot " + dir);
    return base::Ok();
  }
  std::vector<std::string> order;
  std::set<std::string> fail;
};

TEST_F(TypedFolderTest, DeleteQueueOrderAndErrors) {
  MakeTyped(config::FolderTypeReceiveOnly);
  // Both names are ignored, but only "gone" carries the (?d) prefix that permits deletion, so the
  // queue has to skip "keep" and delete "gone".
  std::ofstream(root + "/.tvignore") << "keep\n(?d)gone\n";
  ASSERT_TRUE(ignores->Load(".tvignore"));
  recordingHandler h;
  h.fail = {"bad", "a/b", "z"};
  scanPaths scans;
  deleteQueue q(h, ignores, scans);
  auto snap = fset->Snapshot();
  ASSERT_TRUE(snap);
  auto item = [](const std::string& n, bool dir = false) {
    protocol::FileInfo f;
    f.Name = n;
    if (dir) f.Type = protocol::FileInfoTypeDirectory;
    return f;
  };
  struct Case {
    protocol::FileInfo f;
    bool deleted;
    bool err;
  };
  // Files are passed to the handler at once, and a failed attempt still reports true along with
  // its error, as "bad" shows. Directories are only queued and report false without an error, even
  // those that fail later.
  for (const auto& c : std::vector<Case>{{item("file"), true, false},
                                         {item("keep"), false, false},
                                         {item("gone"), true, false},
                                         {item("bad"), true, true},
                                         {item("a", true), false, false},
                                         {item("a/b", true), false, false},
                                         {item("a/b/c", true), false, false},
                                         {item("z", true), false, false}}) {
    auto [deleted, err] = q.handle(c.f, **snap);
    EXPECT_EQ(deleted, c.deleted) << c.f.Name;
    EXPECT_EQ(err.has_value(), c.err) << c.f.Name;
  }
  auto [dirs, err] = q.flush(**snap);
  (*snap)->Release();
  // Directories are visited in reverse of how they were queued: a, a/b, a/b/c, z becomes z, a/b/c,
  // a/b, a. That puts children before their parents, which a directory must be rid of before it
  // can be removed.
  EXPECT_EQ(h.order, (std::vector<std::string>{"file", "gone", "bad", "z/", "a/b/c/", "a/b/", "a/"}));
  // Only directories whose deletion succeeded are returned. "z" and "a/b" failed, yet the flush
  // went on to the rest; "a" succeeds because this handler never looks at the disk.
  EXPECT_EQ(dirs, (std::vector<std::string>{"a/b/c", "a"}));
  ASSERT_TRUE(err);
  // "z" is visited before "a/b", so its error is the one that is kept.
  EXPECT_EQ(err->Text(), "cannot z") << "the first error only";
}

// ---- receive-encrypted ----

TEST_F(TypedFolderTest, ReceiveEncryptedRevertRemovesWhatAppearedHere) {
  MakeTyped(config::FolderTypeReceiveEncrypted);
  Write("added", "data");
  stdfs::create_directories(root + "/emptydir");
  Rescan();
  auto before = Local();
  ASSERT_TRUE(protocol::IsReceiveOnlyChanged(before["added"]));
  ASSERT_TRUE(protocol::IsReceiveOnlyChanged(before["emptydir"]));

  typed->Revert();

  EXPECT_FALSE(OnDisk("added"));
  EXPECT_FALSE(OnDisk("emptydir"));
  auto after = Local();
  EXPECT_TRUE(after["added"].Deleted);
  EXPECT_TRUE(after["added"].Version.Counters.empty());
  // The revert writes no record of a directory; the scan after it records
  // its deletion, and nothing is left as a local change.
  EXPECT_TRUE(after["emptydir"].Deleted);
  EXPECT_TRUE(typed->Errors().empty());
  // A deletion may still carry the flag, so only records of existing items count as leftover
  // changes.
  for (const auto& [name, f] : after) {
    EXPECT_FALSE(protocol::IsReceiveOnlyChanged(f) && !f.Deleted) << name << " is still a local change";
  }
}

}  // namespace
}  // namespace talvorine::model::testing
