/*
 * Drives one model instance end to end against real directories under a temporary root, a real
 * database behind ll_ and recording connections. A test fills the raw configuration, calls
 * Start(), then changes things through Commit() or direct calls on m, and judges the result by
 * accessors, error texts, files on disk and bus events. Edits to raw therefore come before
 * Start(), and records that the start itself must find are written to the database before it.
 * Event subscriptions are opened just before the step under test, so that the first event received
 * belongs to that step.
 */
#include "talvorine/lib/model/model.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "talvorine/lib/model/fakeconn_test.h"
#include "talvorine/lib/model/modelfixture_test.h"
#include "talvorine/lib/model/runner_test.h"
#include "talvorine/lib/svcutil/svcutil.h"

namespace talvorine::model::testing {
namespace {

// Checks the conversion from KiB to bytes first as a plain function, then on the live limiters,
// both at start and after a commit. A negative option means no limit and shows up as capacity 0,
// whereas option 0 selects the default, so the two must not be mixed up.
TEST_F(ModelTest, RequestLimiterFromTheOption) {
  struct Case {
    int64_t kib;
    int64_t want;
  };
  // Small positive values are raised to a floor: 1 and 100 KiB both give 33554432 bytes (32 MiB),
  // although 100 * 1024 is just 102400. Above the floor the value is multiplied out, so 40000 KiB
  // gives 40960000. Option 0 gives 268435456 (256 MiB).
  for (const auto& c : {Case{-1, 0}, Case{0, 268435456}, Case{1, 33554432}, Case{100, 33554432},
                        Case{40000, 40000 * 1024}, Case{50000, 50000 * 1024}}) {
    config::OptionsConfiguration o;
    o.RawMaxCIRequestKiB = c.kib;
    EXPECT_EQ(requestLimiterCapacity(o), c.want) << c.kib;
  }
  raw.Options.RawMaxCIRequestKiB = 50000;
  raw.Options.RawMaxFolderConcurrency = 3;
  Start();
  EXPECT_EQ(m->globalRequestLimiterCapacity(), 50000 * 1024);
  EXPECT_EQ(m->folderIOLimiterCapacity(), 3);
  EXPECT_TRUE(Commit([](config::Configuration& c) {
    c.Options.RawMaxCIRequestKiB = -1;
    c.Options.RawMaxFolderConcurrency = -5;
  }));
  EXPECT_EQ(m->globalRequestLimiterCapacity(), 0) << "no limit";
  EXPECT_EQ(m->folderIOLimiterCapacity(), 0);
  // Goes from unlimited back to the default, which shows that a limiter at capacity 0 can be given
  // a limit again while the model runs.
  Commit([](config::Configuration& c) { c.Options.RawMaxCIRequestKiB = 0; });
  EXPECT_EQ(m->globalRequestLimiterCapacity(), 268435456);
}

TEST_F(ModelTest, PausedFolderAtStartGetsItsRootOnly) {
  auto f = Folder("p", {3});
  f.Paused = true;
  raw.Folders.push_back(f);
  raw.Folders.push_back(Folder("r", {2}));
  Start();
  EXPECT_TRUE(stdfs::is_directory(f.Path));
  EXPECT_FALSE(stdfs::exists(f.Path + "/.zidov_data")) << "no marker for a paused folder";
  EXPECT_EQ(RunnerState("p"), "");
  EXPECT_EQ(m->FolderErrors("p").error().Text(), "folder is paused");
  // Device 3 shares just the paused folder, so the start sends it no cluster configuration. A
  // paused folder added later by a commit is treated differently: its devices do hear of it.
  EXPECT_EQ(m->lastClusterConfigDevices(), std::set<protocol::DeviceID>{TestDev(2)});
  // The running folder got its root and marker.
  EXPECT_TRUE(stdfs::is_directory(tmp.Join("folders/r/.zidov_data")));
}

// Seeds one file per remote device before the start. The folder is shared with device 2 alone, so
// the start has to discard what device 3 once announced, or its file would still count in the
// global view.
TEST_F(ModelTest, StartDropsRecordsOfDevicesNoLongerSharing) {
  auto f = Folder("f", {2});
  raw.Folders.push_back(f);
  {
    // The inner block ends the life of this file set before Start() opens the same folder on the
    // same database.
    auto s = db::NewFileSet("f", f.Filesystem(), ll_);
    ASSERT_TRUE(s);
    for (uint8_t d : {2, 3}) {
      protocol::FileInfo r;
      r.Name = "from" + std::to_string(d);
      r.Sequence = 4;
      r.Version.Counters.push_back(Ctr(TestDev(d).Short(), 1));
      (*s)->Update(TestDev(d), {r});
    }
  }
  Start();
  // Empty prefix, depth -1 and dirsOnly false ask for the whole tree. It is built from the records
  // of the devices, so a surviving record of device 3 would appear as "from3".
  auto snap = m->GlobalDirectoryTree("f", "", -1, false);
  ASSERT_TRUE(snap) << snap.error().Text();
  std::vector<std::string> names;
  for (const auto& e : *snap) names.push_back(e.Name);
  EXPECT_EQ(names, std::vector<std::string>{"from2"}) << "device 3 does not share the folder";
}

// A stored local record proves that the folder had content before, so a missing root is taken as
// an error and not as a new folder. Creating an empty root here would make the old files look
// deleted.
TEST_F(ModelTest, FolderThatStoredRecordsIsStartedWithoutRootOrMarker) {
  auto f = Folder("f", {2});
  raw.Folders.push_back(f);
  {
    auto s = db::NewFileSet("f", f.Filesystem(), ll_);
    ASSERT_TRUE(s);
    protocol::FileInfo r;
    r.Name = "old";
    r.Version.Counters.push_back(Ctr(TestDev(1).Short(), 1));
    (*s)->Update(protocol::LocalViewDeviceID(), {r});
  }
  Start();
  // An unmounted disk: the root stays missing and the runner reports it.
  EXPECT_FALSE(stdfs::exists(f.Path));
  // The runner works on its own thread of control, so the error state is polled for and not
  // expected right after Start().
  EXPECT_TRUE(Eventually([&] {
    auto [state, when, err] = m->State("f");
    return state == "error" && err && err->Text().find("folder path missing") != std::string::npos;
  })) << std::get<0>(m->State("f"));
}

// Walks through the three outcomes for the marker directory when a folder leaves the
// configuration: kept while another folder uses the path, renamed when it has content, deleted
// when it is empty.
TEST_F(ModelTest, RemoveFolderKeepsOrRenamesTheMarker) {
  raw.Folders.push_back(Folder("a"));
  auto b = Folder("b");
  b.Path = tmp.Join("folders/a");  // the same path as a
  raw.Folders.push_back(b);
  raw.Folders.push_back(Folder("c"));
  Start();
  const std::string markerA = tmp.Join("folders/a/.zidov_data");
  ASSERT_TRUE(stdfs::is_directory(markerA));
  // Both folders point at one directory. Deleting the marker along with b would leave the still
  // configured a without one.
  Commit([](config::Configuration& c) { std::erase_if(c.Folders, [](auto& f) { return f.ID == "b"; }); });
  EXPECT_TRUE(stdfs::is_directory(markerA)) << "a still uses the path";
  EXPECT_EQ(RunnerState("b"), "");

  // c's marker holds a file: renamed, the folder's other files untouched.
  std::ofstream(tmp.Join("folders/c/.zidov_data/keep")) << "x";
  std::ofstream(tmp.Join("folders/c/data")) << "y";
  Commit([](config::Configuration& c) { std::erase_if(c.Folders, [](auto& f) { return f.ID == "c"; }); });
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(tmp.Join("folders/c"))) names.push_back(e.path().filename());
  // Directory iteration has no defined order. After sorting, the renamed marker comes first
  // because '.' sorts before 'd'.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  // The fixed prefix is 20 characters long, so substr(20) is the variable rest and this line
  // checks the prefix alone. The next one pins the rest to eight digits, a dash and six digits.
  EXPECT_EQ(names[0], ".zidov_data.removed-" + names[0].substr(20));
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\.zidov_data\.removed-\d{8}-\d{6})"))) << names[0];
  EXPECT_EQ(names[1], "data");

  // a alone: its empty marker goes.
  Commit([](config::Configuration& c) { c.Folders.clear(); });
  EXPECT_FALSE(stdfs::exists(markerA));
}

// Applies a chain of commits to folder f and leaves g alone, so that g's device 3 must stay out of
// the set of devices told about a change. The steps build on each other: the label set first is
// expected in the later pause event.
TEST_F(ModelTest, CommitRestartsOnlyForRestartRelevantChanges) {
  raw.Folders.push_back(Folder("f", {2}));
  raw.Folders.push_back(Folder("g", {3}));
  Start();
  ASSERT_TRUE(Eventually([&] { return RunnerState("f") == "idle"; }));
  // Failure is in the mask on purpose: an unexpected failure event would be received first and
  // break the type check that follows.
  auto sub = hub.ev->Subscribe(events::FolderPaused | events::FolderResumed | events::Failure);

  // Label only: nothing restarts, nobody gets a cluster configuration.
  EXPECT_TRUE(Commit([](config::Configuration& c) { c.Folders[0].Label = "New label"; }));
  // The set describes the latest commit and does not accumulate; otherwise the devices told at
  // start would still be in it.
  EXPECT_EQ(m->lastClusterConfigDevices(), std::set<protocol::DeviceID>{});
  // (The runner may be scanning what the watcher saw meanwhile; a restart
  // would have sent the cluster configuration above.)
  EXPECT_TRUE(Eventually([&] { return RunnerState("f") == "idle"; }));

  // The rescan interval restarts it and its devices hear of it.
  EXPECT_TRUE(Commit([](config::Configuration& c) { c.Folders[0].RescanIntervalS = 7; }));
  EXPECT_EQ(m->lastClusterConfigDevices(), std::set<protocol::DeviceID>{TestDev(2)});

  // Pausing stops the runner and says so; paused twice is skipped.
  EXPECT_TRUE(Commit([](config::Configuration& c) { c.Folders[0].Paused = true; }));
  auto e = Next(*sub);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, events::FolderPaused);
  EXPECT_EQ(Text(MapOf(*e), "id"), "f");
  // The new label arrives here although the label change restarted nothing, so such a change still
  // reaches the model.
  EXPECT_EQ(Text(MapOf(*e), "label"), "New label");
  EXPECT_EQ(RunnerState("f"), "");
  EXPECT_EQ(m->ScanFolder("f").error().Text(), "folder is paused");
  // The same kind of change restarted the running folder above. While it is paused there is
  // nothing to restart, and no second pause event may appear.
  EXPECT_TRUE(Commit([](config::Configuration& c) { c.Folders[0].RescanIntervalS = 9; }));
  ExpectNothingBefore(*hub.ev, *sub);

  EXPECT_TRUE(Commit([](config::Configuration& c) { c.Folders[0].Paused = false; }));
  e = Next(*sub);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, events::FolderResumed);
  EXPECT_TRUE(Eventually([&] { return RunnerState("f") == "idle"; }));
  EXPECT_TRUE(m->ScanFolder("f"));
}

// Contrasts two folders added at run time. The paused one gets no runner, yet the device sharing
// it is sent a cluster configuration; the running one can be scanned as soon as the commit
// returns.
TEST_F(ModelTest, AddedPausedFolderStartsNothingButItsDevicesHear) {
  Start();
  EXPECT_TRUE(Commit([&](config::Configuration& c) {
    auto f = Folder("new", {3});
    f.Paused = true;
    c.Folders.push_back(f);
  }));
  EXPECT_EQ(RunnerState("new"), "");
  EXPECT_EQ(m->lastClusterConfigDevices(), std::set<protocol::DeviceID>{TestDev(3)});
  // Added running: scanned.
  EXPECT_TRUE(Commit([&](config::Configuration& c) { c.Folders.push_back(Folder("run", {2})); }));
  // Opening an output stream creates no directories, so this write relies on the commit having
  // made the folder's root already. The four bytes of "data" are the size expected from the
  // scanned record.
  std::ofstream(tmp.Join("folders/run/file")) << "data";
  ASSERT_TRUE(m->ScanFolder("run"));
  auto [rec, found, err] = m->CurrentFolderFile("run", "file");
  EXPECT_TRUE(found);
  EXPECT_FALSE(err);
  EXPECT_EQ(rec.Size, 4);
}

// One commit covers four cases: device 2 is paused, 3 is removed, 4 stays as it is, and 5 is
// resumed with its ignored list emptied. Devices 2 and 3 come from the fixture's own
// configuration.
TEST_F(ModelTest, PausedAndRemovedDevicesLoseTheirConnections) {
  raw.Devices.push_back(Device(4));
  auto d5 = Device(5);
  config::ObservedFolder ign;
  ign.ID = "x";
  d5.IgnoredFolders.push_back(ign);
  // Starting device 5 paused and with an ignored folder lets the single commit below both resume
  // it and shorten its list.
  d5.Paused = true;
  raw.Devices.push_back(d5);
  Start();
  std::map<uint8_t, std::shared_ptr<recordingConn>> conns;
  for (uint8_t d : {2, 3, 4, 5}) {
    conns[d] = std::make_shared<recordingConn>(TestDev(d));
    m->AddConnection(conns[d], protocol::Hello{});
  }
  auto sub = hub.ev->Subscribe(events::DevicePaused | events::DeviceResumed);
  EXPECT_TRUE(Commit([](config::Configuration& c) {
    for (auto& d : c.Devices) {
      if (d.DeviceID == TestDev(2)) d.Paused = true;
      if (d.DeviceID == TestDev(5)) {
        d.Paused = false;
        d.IgnoredFolders.clear();
      }
    }
    std::erase_if(c.Devices, [](auto& d) { return d.DeviceID == TestDev(3); });
  }));
  // The close reason is read after waiting for the close, since the connection need not be closed
  // yet when the commit returns.
  ASSERT_TRUE(conns[2]->waitClosed());
  EXPECT_EQ(conns[2]->closeReason(), "device is paused");
  ASSERT_TRUE(conns[3]->waitClosed());
  EXPECT_EQ(conns[3]->closeReason(), "device has been removed");
  ASSERT_TRUE(conns[5]->waitClosed()) << "resumed with fewer ignored folders";
  // Looked at after the other three connections have closed, so a wrong close of the untouched
  // device 4 has had time to show.
  EXPECT_FALSE(conns[4]->closeReason().has_value());
  EXPECT_FALSE(m->hasDeviceStatistics(TestDev(3)));
  // Collected in a set because the order of the pause and resume events is not part of what is
  // tested.
  std::set<std::string> seen;
  for (int i = 0; i < 2; i++) {
    auto e = Next(*sub);
    ASSERT_TRUE(e);
    seen.insert(events::String(e->Type) + " " + Text(MapOf(*e), "device"));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"DevicePaused " + TestDev(2).String(),
                                        "DeviceResumed " + TestDev(5).String()}));
  for (auto& [d, c] : conns) m->Closed(TestDev(d), base::Error("test over"));
}

// CommitConfiguration answers false when a change cannot take effect without a restart, and true
// when it can be applied or ignored while running.
TEST_F(ModelTest, OnlyDatabaseTuningNeedsARestart) {
  Start();
  // Calls the model directly and never stores the result in the wrapper, so each case is compared
  // with the same unchanged configuration and not with the previous case.
  auto commit = [&](const std::function<void(config::Configuration&)>& change) {
    auto from = wrapper->RawCopy();
    auto to = from.Copy();
    change(to);
    return m->CommitConfiguration(from, to);
  };
  EXPECT_FALSE(commit([](config::Configuration& c) { c.Options.DatabaseTuning = config::TuningLarge; }));
  EXPECT_TRUE(commit([](config::Configuration& c) { c.Options.RawListenAddresses = {"tcp://127.0.0.1:1"}; }));
  EXPECT_TRUE(commit([](config::Configuration& c) { c.GUI.RawAddress = "127.0.0.1:9"; }));
}

TEST_F(ModelTest, PendingFolderOfARemovedFolderIsDroppedForAllDevices) {
  raw.Folders.push_back(Folder("gone", {2}));
  Start();
  db::PendingRecords pending(ll_, ll_->keyer());
  config::ObservedFolder of;
  of.ID = "gone";
  of.Label = "Gone";
  db::ObservedFolder dof;
  // Written straight into the database for device 3, which does not share the folder, so the
  // commit that removes the folder has an entry to clear.
  ASSERT_TRUE(pending.AddOrUpdatePendingFolder("gone", dof, TestDev(3)));
  auto sub = hub.ev->Subscribe(events::PendingFoldersChanged);
  EXPECT_TRUE(Commit([](config::Configuration& c) { c.Folders.clear(); }));
  auto e = Next(*sub);
  ASSERT_TRUE(e);
  // The match includes the closing bracket right after folderID. An entry that also named a device
  // would fail here; its absence means the folder is dropped for all devices at once.
  EXPECT_EQ(e->MarshalJSON().find(R"("data":{"removed":[{"folderID":"gone"}]})") != std::string::npos, true)
      << e->MarshalJSON();
  auto left = m->PendingFolders(protocol::ZeroDeviceID());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

// The failure comes back as the end status of the instance, carrying an exit status, so whoever
// runs the model can decide what to do. The type is printed in hexadecimal, hence 0x9 for 9.
TEST_F(ModelTest, UnknownFolderTypeEndsOnlyThisEngineInstance) {
  auto f = Folder("enc");
  f.Type = static_cast<config::FolderType>(9);  // no factory serves it
  raw.Folders.push_back(f);
  Start();
  auto st = Ended();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "unknown folder type 0x9");
  EXPECT_EQ(svcutil::ExitStatusOf(st.error()), svcutil::ExitStatus::Error);
}

TEST_F(ModelTest, VersionerThatCannotBeMadeEndsTheInstance) {
  auto f = Folder("v");
  f.Versioning.Type = "nonexistent";
  raw.Folders.push_back(f);
  Start();
  auto st = Ended();
  ASSERT_FALSE(st);
  // rfind with position 0 is a prefix test. The rest of the text comes from the versioner and is
  // left open.
  EXPECT_EQ(st.error().Text().rfind("creating versioner: ", 0), 0u) << st.error().Text();
  EXPECT_EQ(svcutil::ExitStatusOf(st.error()), svcutil::ExitStatus::Error);
}

// Pins down which error each query gives for an unknown, a paused and a configured but stopped
// folder, since callers see these texts. State is the exception: for an unknown folder it returns
// empty values and no error.
TEST_F(ModelTest, RunningTestOfTheQueries) {
  auto p = Folder("paused");
  p.Paused = true;
  raw.Folders.push_back(p);
  raw.Folders.push_back(Folder("run"));
  Start();
  EXPECT_EQ(m->State("nope"), std::make_tuple(std::string(), base::TimePoint{}, std::optional<base::Error>()));
  EXPECT_EQ(m->FolderErrors("nope").error().Text(), "no such folder");
  EXPECT_EQ(m->FolderErrors("paused").error().Text(), "folder is paused");
  EXPECT_FALSE(m->WatchError("paused").has_value());
  EXPECT_EQ(m->ScanFolder("nope").error().Text(), "no such folder");
  EXPECT_EQ(m->GetFolderVersions("run").error().Text(), "folder has no versioner");
  EXPECT_EQ(m->GetFolderVersions("paused").error().Text(), "folder is paused");
  // File and tree lookups do not tell paused from unknown: both give "no such folder", unlike the
  // folder queries above, which say that it is paused.
  EXPECT_EQ(std::get<2>(m->CurrentFolderFile("paused", "x"))->Text(), "no such folder");
  EXPECT_EQ(m->GlobalDirectoryTree("paused", "", -1, false).error().Text(), "no such folder");
  auto scans = m->ScanFolders();
  // The result holds failures by folder. A scan attempted on the paused folder would have failed
  // and left an entry.
  EXPECT_TRUE(scans.empty()) << "the paused folder is not scanned";
  // Configured and not paused, yet without a runner.
  m->removeFolder(Folder("run"));
  EXPECT_EQ(m->FolderErrors("run").error().Text(), "folder is not running");
  EXPECT_EQ(RunnerState("run"), "");
  EXPECT_EQ(m->numHashers("run"), 1);
}

TEST_F(ModelTest, IgnoresOfRunningPausedAndEncryptedFolders) {
  auto p = Folder("paused");
  p.Paused = true;
  raw.Folders.push_back(p);
  auto e = Folder("enc");
  e.Type = config::FolderTypeReceiveEncrypted;
  e.Paused = true;
  raw.Folders.push_back(e);
  raw.Folders.push_back(Folder("run"));
  Start();
  // The start creates the root of a paused folder, so the ignore files can be written only after
  // it; before that the streams would fail without a sound.
  std::ofstream(p.Path + "/.tvignore") << "*.tmp\n";
  std::ofstream(e.Path + "/.tvignore") << "*.tmp\n";
  auto [lines, pats, err] = m->LoadIgnores("paused");
  EXPECT_FALSE(err);
  EXPECT_EQ(lines, std::vector<std::string>{"*.tmp"}) << "read from disk with a fresh matcher, marker missing";
  auto [elines, epats, eerr] = m->LoadIgnores("enc");
  // The ignore file exists and has the same content as the one above, but a receive-encrypted
  // folder reports no patterns and no error.
  EXPECT_TRUE(elines.empty());
  EXPECT_FALSE(eerr);
  EXPECT_EQ(std::get<2>(m->LoadIgnores("nope"))->Text(), "folder nope does not exist");
  EXPECT_EQ(m->SetIgnores("nope", {"a"}).error().Text(), "folder nope does not exist");

  // The running matcher changes only through SetIgnores or LoadIgnores
  // (and a scan, which reloads it: the initial one is over first).
  ASSERT_TRUE(m->ScanFolder("run"));
  std::ofstream(tmp.Join("folders/run/.tvignore")) << "disk\n";
  // Still empty although the file now holds a line: CurrentIgnores answers from the matcher in
  // memory and does not read the disk.
  EXPECT_TRUE(std::get<0>(m->CurrentIgnores("run")).empty());
  ASSERT_TRUE(m->SetIgnores("run", {"x*"}));
  EXPECT_EQ(std::get<0>(m->CurrentIgnores("run")), std::vector<std::string>{"x*"});

  // A folder whose directory is gone: made again, the file written.
  stdfs::remove_all(p.Path);
  ASSERT_TRUE(m->SetIgnores("paused", {"y"}));
  EXPECT_TRUE(stdfs::exists(p.Path + "/.tvignore"));
}

// Starts a single folder "t" before the test body runs, so tests deriving from it can no longer
// change raw and supply content through Global() instead.
class TreeTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    raw.Folders.push_back(Folder("t"));
    Start();
  }
  // Stores the given records as device 2's announcement, numbered from 1 in list order, with files
  // of 5 bytes and directories of 0. It runs after Start(), which would discard records of a
  // device not sharing the folder. A failed assertion in here leaves just this helper, and the
  // test body goes on.
  void Global(std::vector<std::tuple<std::string, protocol::FileInfoType, bool>> recs) {
    auto s = db::NewFileSet("t", Folder("t").Filesystem(), ll_);
    ASSERT_TRUE(s);
    std::vector<protocol::FileInfo> fs;
    int64_t seq = 1;
    for (auto& [name, type, deleted] : recs) {
      protocol::FileInfo f;
      f.Name = name;
      f.Type = type;
      f.Deleted = deleted;
      f.Size = type == protocol::FileInfoTypeFile ? 5 : 0;
      f.Sequence = seq++;
      f.Version.Counters.push_back(Ctr(TestDev(2).Short(), 1));
      fs.push_back(f);
    }
    (*s)->Update(TestDev(2), fs);
  }
  // Flattens a tree into one comparable string, with children in parentheses and a space between
  // siblings. A directory docs holding a (with deep inside) and f becomes "docs(a(deep) f)". Each
  // recursion level drops its own trailing space, and a directory without children looks the same
  // as a file.
  static std::string Names(const std::vector<TreeEntry>& l) {
    std::string out;
    for (const auto& e : l) {
      out += e.Name;
      if (!e.Children.empty()) out += "(" + Names(e.Children) + ")";
      out += " ";
    }
    if (!out.empty()) out.pop_back();
    return out;
  }
};

// "docsx" begins with the letters of the prefix "docs" but lies outside that directory, so
// matching must go by path component. "gone" is deleted and must not appear in the listing.
TEST_F(TreeTest, PrefixLevelsAndDirsOnly) {
  const auto D = protocol::FileInfoTypeDirectory, F = protocol::FileInfoTypeFile;
  Global({{"docs", D, false}, {"docs/a", D, false}, {"docs/a/deep", F, false}, {"docs/f", F, false},
          {"docsx", F, false}, {"gone", F, true}});
  // levels counts how far to descend below the prefix: 0 lists its direct entries without
  // children, -1 has no limit. Expected names are relative to the prefix.
  struct Case {
    std::string prefix;
    int levels;
    bool dirsOnly;
    std::string want;
  };
  // With prefix "docs", level 0 gives "a f" because deep is one level further down, and dirsOnly
  // leaves just "a". A trailing slash on the prefix changes nothing.
  for (const auto& c : {Case{"", -1, false, "docs(a(deep) f) docsx"}, Case{"docs", 0, false, "a f"},
                        Case{"docs/", -1, false, "a(deep) f"}, Case{"docs", -1, true, "a"},
                        Case{"", 0, false, "docs docsx"}}) {
    auto r = m->GlobalDirectoryTree("t", c.prefix, c.levels, c.dirsOnly);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(Names(*r), c.want) << c.prefix << " " << c.levels << " " << c.dirsOnly;
  }
}

// The directory a/b is deleted while a/b/c is not, so the walk finds a, then no child b to hang c
// on. The call fails as a whole and returns no partial tree.
TEST_F(TreeTest, MissingParentFailsTheCall) {
  const auto D = protocol::FileInfoTypeDirectory, F = protocol::FileInfoTypeFile;
  Global({{"a", D, false}, {"a/b", D, true}, {"a/b/c", F, false}});
  auto r = m->GlobalDirectoryTree("t", "", -1, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "could not find child 'b' for path 'a/b/c' in parent 'a'");
  EXPECT_FALSE(m->GlobalDirectoryTree("t", "", -1, true)) << "dirsOnly still walks the parents";
}

TEST_F(TreeTest, EmptyFolderIsAnEmptyList) {
  auto r = m->GlobalDirectoryTree("t", "", -1, false);
  // No records is a success with an empty list, so callers can tell an empty folder from an error.
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

// Asks for one relative and one absolute name that lead out of the folder, along with an ordinary
// one. The call itself succeeds, and refused names come back in the result map.
TEST_F(ModelTest, RestoreNeverLeavesTheFolder) {
  auto f = Folder("v");
  f.Versioning.Type = "simple";
  f.FSWatcherEnabled = true;
  raw.Folders.push_back(f);
  Start();
  std::ofstream(tmp.Join("outside")) << "keep";
  stdfs::create_directories(tmp.Join("folders/v/.tvversions"));
  std::ofstream(tmp.Join("folders/v/.tvversions/x~20200101-000000")) << "old";
  // The time is compared as well as the content, since rewriting the file with the same bytes
  // would leave the content check satisfied.
  auto before = stdfs::last_write_time(tmp.Join("outside"));
  auto r = m->RestoreFolderVersions(
      "v", {{"../outside", base::TimePoint{}}, {tmp.Join("outside"), base::TimePoint{}}, {"x", base::TimePoint{}}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->contains("../outside"));
  EXPECT_TRUE(r->contains(tmp.Join("outside")));
  std::ifstream in(tmp.Join("outside"));
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "keep");
  EXPECT_EQ(stdfs::last_write_time(tmp.Join("outside")), before);
}

// Three folders sit on the directory holding the configuration file, and they differ just in type
// and pause state. This makes the number of warnings show which of them was judged to endanger the
// file.
TEST_F(ModelTest, ProtectedFilesInsideAFolderAreNamedUnlessIgnoredOrSendOnly) {
  struct Lines {
    std::mutex m;
    std::vector<std::string> v;
  };
  // The handler is never removed from the default logger here, so it may be called after this test
  // has returned. Shared ownership, captured by value, keeps the list and its mutex alive for it.
  auto got = std::make_shared<Lines>();
  const std::string cfgFile = tmp.Join("config/config.xml");
  logger::Default().AddHandler(logger::LevelWarn, [got, cfgFile](logger::LogLevel, const std::string& line) {
    if (line.find("The at risk files are:") == std::string::npos || line.find(cfgFile) == std::string::npos) return;
    std::lock_guard g(got->m);
    got->v.push_back(line);
  });
  auto atRisk = Folder("risk");
  atRisk.Path = tmp.Join("config");
  auto sendOnly = Folder("sendonly");
  sendOnly.Path = tmp.Join("config");
  sendOnly.Type = config::FolderTypeSendOnly;
  auto ignored = Folder("ignored");
  ignored.Path = tmp.Join("config");
  // Paused at first so that it stays silent at start; it is resumed below once the ignore file
  // exists.
  ignored.Paused = true;
  raw.Folders.push_back(atRisk);
  raw.Folders.push_back(sendOnly);
  raw.Folders.push_back(ignored);
  // Gives send-only folders the factory used for send-receive ones, because a type that no factory
  // serves would end the instance at start.
  registerFolderFactory(config::FolderTypeSendOnly, *lookupFolderFactory(config::FolderTypeSendReceive));
  Start();
  {
    // The block releases the mutex before the commit below. The log handler takes the same mutex,
    // so a warning logged during the commit would otherwise be stuck on it.
    std::lock_guard g(got->m);
    ASSERT_EQ(got->v.size(), 1u) << "only the send-receive folder warns";
    EXPECT_NE(got->v[0].find("Some protected files may be overwritten"), std::string::npos) << got->v[0];
    EXPECT_EQ(got->v[0].find(tmp.Join("data/index")), std::string::npos) << "the database lies elsewhere";
  }
  // The same folder ignoring the file: no warning on its start.
  std::ofstream(tmp.Join("config/.tvignore")) << "config.xml\n";
  ASSERT_TRUE(Commit([](config::Configuration& c) {
    for (auto& f : c.Folders) {
      if (f.ID == "ignored") f.Paused = false;
    }
  }));
  std::lock_guard g(got->m);
  // The count still stands at the one warning from the start, so resuming the folder added none.
  EXPECT_EQ(got->v.size(), 1u);
}

// Sends three updates that must be ignored and then one that counts. Ignored updates still return
// success, so they are told apart by the missing event and the empty download record.
TEST_F(ModelTest, DownloadProgressOnlyForSharedFoldersWithTempIndexes) {
  auto shared = Folder("s", {2});
  auto noTemp = Folder("n", {2});
  noTemp.DisableTempIndexes = true;
  raw.Folders.push_back(shared);
  raw.Folders.push_back(noTemp);
  Start();
  m->AddConnection(std::make_shared<recordingConn>(TestDev(2)), protocol::Hello{});
  m->AddConnection(std::make_shared<recordingConn>(TestDev(3)), protocol::Hello{});
  auto sub = hub.ev->Subscribe(events::RemoteDownloadProgress | events::Failure);
  protocol::FileDownloadProgressUpdate u;
  u.Name = "big";
  u.Version.Counters.push_back(Ctr(TestDev(2).Short(), 1));
  u.BlockIndexes = {0, 1, 2};
  EXPECT_TRUE(m->DownloadProgress(TestDev(2), "n", {u}));      // temp indexes off
  EXPECT_TRUE(m->DownloadProgress(TestDev(3), "s", {u}));      // not shared with 3
  EXPECT_TRUE(m->DownloadProgress(TestDev(2), "nope", {u}));   // not configured
  EXPECT_TRUE(m->DownloadProgress(TestDev(2), "s", {u}));
  // The first event received has to be the one for "s"; had an earlier update been let through,
  // its event would come out here instead.
  auto e = Next(*sub);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, events::RemoteDownloadProgress);
  auto json = e->MarshalJSON();
  // The 3 is the number of blocks reported for "big", from the indexes 0, 1 and 2, and not the
  // highest index.
  EXPECT_NE(json.find(R"("data":{"device":")" + TestDev(2).String() + R"(","folder":"s","state":{"big":3}})"),
            std::string::npos)
      << json;
  EXPECT_EQ(BytesDownloaded(m->downloadState(TestDev(2)), "n"), 0);
  EXPECT_EQ(BytesDownloaded(m->downloadState(TestDev(3)), "s"), 0);
  // A new connection starts with an empty record.
  m->Closed(TestDev(2), base::Error("gone"));
  m->AddConnection(std::make_shared<recordingConn>(TestDev(2)), protocol::Hello{});
  EXPECT_EQ(BytesDownloaded(m->downloadState(TestDev(2)), "s"), 0);
  for (uint8_t d : {2, 3}) m->Closed(TestDev(d), base::Error("test over"));
}

TEST_F(ModelTest, RestoreWithTheWatcherOffScansEvenWhenEveryRestoreFailed) {
  auto f = Folder("v");
  f.Versioning.Type = "simple";
  f.FSWatcherEnabled = false;
  raw.Folders.push_back(f);
  Start();
  // Waiting here and subscribing afterwards keeps the initial scan's state changes from being
  // mistaken for the scan that follows the restore.
  ASSERT_TRUE(m->ScanFolder("v"));  // the initial scan is over
  auto sub = hub.ev->Subscribe(events::StateChanged);
  auto r = m->RestoreFolderVersions("v", {{"missing", base::TimePoint{}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
  // Skips other state changes until the folder turns to scanning. If no further event comes, the
  // assertion ends the loop and the test.
  for (;;) {
    auto e = Next(*sub);
    ASSERT_TRUE(e) << "no scan after the restore";
    if (Text(MapOf(*e), "folder") == "v" && Text(MapOf(*e), "to") == "scanning") break;
  }
}

// Both devices announce the same version of the file, but just device 2 is connected. It is first
// not counted as a source, then counted once it reports a block from an unfinished download.
TEST_F(ModelTest, AvailabilityCountsConnectedSharersAndTemporaryHolders) {
  raw.Folders.push_back(Folder("a", {2, 3}));
  Start();
  auto s = db::NewFileSet("a", Folder("a").Filesystem(), ll_);
  ASSERT_TRUE(s);
  protocol::FileInfo f;
  f.Name = "file";
  f.Size = 10;
  f.Sequence = 1;
  f.Version.Counters.push_back(Ctr(TestDev(2).Short(), 1));
  (*s)->Update(TestDev(2), {f});
  (*s)->Update(TestDev(3), {f});
  auto c2 = std::make_shared<recordingConn>(TestDev(2));
  m->AddConnection(c2, protocol::Hello{});
  protocol::BlockInfo b;
  // Neither device has sent its paused folders yet.
  auto av = m->Availability("a", f, b);
  ASSERT_TRUE(av);
  EXPECT_TRUE(av->empty());
  // Device 2 reports the block in a temporary file.
  protocol::FileDownloadProgressUpdate u;
  u.Name = "file";
  // The report carries the version of the record asked about, so it describes the same state of
  // the file as the query.
  u.Version = f.Version;
  u.BlockIndexes = {0};
  EXPECT_TRUE(m->DownloadProgress(TestDev(2), "a", {u}));
  av = m->Availability("a", f, b);
  ASSERT_TRUE(av);
  // The second field marks a temporary source: device 2 is offered for its partial file, not for a
  // finished copy.
  EXPECT_EQ(*av, (availabilityList{{TestDev(2), true}}));
  EXPECT_EQ(m->Availability("nope", f, b).error().Text(), "no such folder");
  m->Closed(TestDev(2), base::Error("test over"));
}

}  // namespace
}  // namespace talvorine::model::testing
