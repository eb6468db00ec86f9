/*
 * Tests how a peer's index and progress messages are taken in, with device 2 as the peer and a
 * model started per test. Most tests call the model's handlers directly; one sends the index from
 * the peer's end of the connection and waits for the event. Folders are put into the raw
 * configuration before Start, and results are read from the file set, the download state or the
 * event stream.
 */
#include <gtest/gtest.h>

#include "talvorine/lib/model/peers_test.h"

namespace talvorine::model::testing {
namespace {

// Only a live file gets a size, 10 bytes, and one block covering it; directories, symlinks and
// deletions have size 0 and no blocks. The version is the same single counter of device 2 for
// every record.
protocol::FileInfo remoteRecord(const std::string& name, protocol::FileInfoType type = protocol::FileInfoTypeFile,
                                bool deleted = false) {
  protocol::FileInfo f;
  f.Name = name;
  f.Type = type;
  f.Deleted = deleted;
  f.Size = type == protocol::FileInfoTypeFile && !deleted ? 10 : 0;
  f.Sequence = 1;
  f.Version.Counters.push_back(Ctr(TestDev(2).Short(), 1));
  if (f.Size > 0) {
    protocol::BlockInfo b;
    b.Size = static_cast<int32_t>(f.Size);
    b.Hash = std::string(32, 'h');
    f.Blocks.push_back(b);
  }
  return f;
}

// A missing file set or a failed snapshot gives an empty set, just like a device without records,
// so it shows up as a mismatch wherever names are expected.
std::set<std::string> namesOf(model& m, const std::string& folder, const protocol::DeviceID& dev) {
  std::set<std::string> out;
  auto fset = m.folderFileSet(folder);
  if (!fset) return out;
  auto snap = fset->Snapshot();
  if (!snap) return out;
  (*snap)->WithHaveTruncated(dev, [&](const db::FileIntf& f) {
    // Returning true keeps the walk going to the next record.
    out.insert(std::string(f.FileName()));
    return true;
  });
  (*snap)->Release();
  return out;
}

TEST_F(PeerTest, IndexForAFolderWeCannotTakeIsRefused) {
  raw.Folders.push_back(Folder("shared", {2}));
  raw.Folders.push_back(Folder("notshared", {3}));
  // Shared with device 2, so the refusal can only come from the pause and not from the share
  // check.
  auto paused = Folder("paused", {2});
  paused.Paused = true;
  raw.Folders.push_back(paused);
  Start();
  auto p = Connect(2);
  struct Case {
    std::string folder;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"unknown", "unknown: no such folder"},
                                         {"notshared", "notshared: no such folder"},
                                         {"paused", "paused: folder is paused"},
                                         {"shared", ""}}) {
    for (bool update : {false, true}) {
      auto st = update ? m->IndexUpdate(TestDev(2), c.folder, {remoteRecord("f")})
                       : m->Index(TestDev(2), c.folder, {remoteRecord("f")});
      // An empty text stands for success; the last case shows that the same call is accepted for a
      // shared, running folder.
      EXPECT_EQ(st ? "" : st.error().Text(), c.want) << c.folder << " update=" << update;
    }
  }
}

TEST_F(PeerTest, FullIndexReplacesWhatThePeerSentBefore) {
  raw.Folders.push_back(Folder("f", {2}));
  Start();
  auto p = Connect(2);
  // Two updates add up to three names; the whole index after them leaves just its own.
  ASSERT_TRUE(m->IndexUpdate(TestDev(2), "f", {remoteRecord("a"), remoteRecord("b")}));
  ASSERT_TRUE(m->IndexUpdate(TestDev(2), "f", {remoteRecord("c")}));
  EXPECT_EQ(namesOf(*m, "f", TestDev(2)), (std::set<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(m->Index(TestDev(2), "f", {remoteRecord("d")}));
  EXPECT_EQ(namesOf(*m, "f", TestDev(2)), (std::set<std::string>{"d"}));
}

TEST_F(PeerTest, LocalOnlyAttributesNeverComeFromTheWire) {
  raw.Folders.push_back(Folder("f", {2}));
  Start();
  auto p = Connect(2);
  auto r = remoteRecord("flagged");
  // Both fields get values that are not empty, so that the clearing can be seen.
  r.LocalFlags = protocol::LocalFlagIgnored;
  r.VersionHash = "forged";
  ASSERT_TRUE(m->Index(TestDev(2), "f", {r}));
  auto fset = m->folderFileSet("f");
  ASSERT_TRUE(fset);
  auto snap = fset->Snapshot();
  ASSERT_TRUE(snap);
  auto [got, ok] = (*snap)->Get(TestDev(2), "flagged");
  (*snap)->Release();
  ASSERT_TRUE(ok);
  EXPECT_EQ(got.LocalFlags, 0u);
  EXPECT_TRUE(got.VersionHash.empty());
}

TEST_F(PeerTest, NewVersionsEndAnnouncedDownloadProgress) {
  raw.Folders.push_back(Folder("f", {2}));
  Start();
  auto p = Connect(2);
  // Announces blocks 0 and 1, hence the count of 2 per name. The version equals that of
  // remoteRecord, which the later index message brings along.
  const auto announce = [&](const std::string& name) {
    protocol::FileDownloadProgressUpdate u;
    u.Name = name;
    u.Version = remoteRecord(name).Version;
    u.BlockIndexes = {0, 1};
    EXPECT_TRUE(m->DownloadProgress(TestDev(2), "f", {u}));
  };
  // One name for each kind of record that the index handler tells apart.
  for (auto n : {"file", "dir", "link", "gone"}) announce(n);
  const auto counts = [&] { return GetBlockCounts(m->downloadState(TestDev(2)), "f").value_or(std::map<std::string, int>{}); };
  ASSERT_EQ(counts().size(), 4u);
  // Directories, links and deletions leave the progress alone.
  ASSERT_TRUE(m->IndexUpdate(TestDev(2), "f",
                             {remoteRecord("dir", protocol::FileInfoTypeDirectory),
                              remoteRecord("link", protocol::FileInfoTypeSymlink),
                              remoteRecord("gone", protocol::FileInfoTypeFile, true)}));
  EXPECT_EQ(counts().size(), 4u);
  ASSERT_TRUE(m->IndexUpdate(TestDev(2), "f", {remoteRecord("file")}));
  // Only the live file's progress is gone; the other three entries keep their 2 blocks.
  EXPECT_EQ(counts(), (std::map<std::string, int>{{"dir", 2}, {"gone", 2}, {"link", 2}}));
}

TEST_F(PeerTest, IndexOverTheWireIsStoredAndAnnounced) {
  raw.Folders.push_back(Folder("f", {2}));
  Start();
  auto p = Connect(2);
  // Subscribed before the index is sent, or its event could be missed.
  auto sub = hub.ev->Subscribe(events::RemoteIndexUpdated);
  p->theirs->ClusterConfig(CC({CCFolder("f", {1, 2})}));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  auto a = remoteRecord("a"), b = remoteRecord("b");
  // Both records would otherwise carry sequence 1; with 2 as the highest the event has a value
  // that differs from the default.
  b.Sequence = 2;
  ASSERT_TRUE(p->theirs->Index(ctx, "f", {a, b}));
  // The message is handled on the other end's own time. The event is logged after the records are
  // stored, so once it is here the names can be read.
  auto e = Next(*sub);
  ASSERT_TRUE(e);
  EXPECT_NE(e->MarshalJSON().find(R"("data":{"device":")" + TestDev(2).String() +
                                  R"(","folder":"f","items":2,"sequence":2,"version":2})"),
            std::string::npos)
      << e->MarshalJSON();
  EXPECT_EQ(namesOf(*m, "f", TestDev(2)), (std::set<std::string>{"a", "b"}));
  cancel();
}

TEST_F(PeerTest, DownloadProgressWithoutTemporaryIndexesPublishesNothing) {
  auto f = Folder("f", {2});
  // The folder is shared and not paused, so this flag alone keeps the update out.
  f.DisableTempIndexes = true;
  raw.Folders.push_back(f);
  Start();
  auto p = Connect(2);
  auto sub = hub.ev->Subscribe(events::RemoteDownloadProgress | events::Failure);
  protocol::FileDownloadProgressUpdate u;
  u.Name = "file";
  u.BlockIndexes = {0};
  // The update is dropped, yet the call reports success.
  EXPECT_TRUE(m->DownloadProgress(TestDev(2), "f", {u}));
  ExpectNothingBefore(*hub.ev, *sub);
}

}  // namespace
}  // namespace talvorine::model::testing
