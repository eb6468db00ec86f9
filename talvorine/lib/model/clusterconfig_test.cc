/*
 * Runs a model against fake peers and checks both directions of the cluster configuration.
 * Received messages are mostly passed straight to the model, and the effects are read from the
 * index senders, the pending records, the published events and the calls seen on the peer's side.
 * Generated messages are checked either as returned or as they arrive at the peer. The encryption
 * tests build on a fixture that makes folders and offers with chosen passwords and tokens, and the
 * last test covers the token file on its own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "lib/base/base64.h"
#include "talvorine/lib/model/peers_test.h"
#include "talvorine/lib/protocol/encryption.h"

namespace talvorine::model::testing {
namespace {

// Success gives an empty text, so a table can write "" for a message that must be accepted.
std::string ccErrorText(const base::Status& st) { return st ? "" : st.error().Text(); }

TEST_F(PeerTest, ClusterConfigMissingEitherEndIsRefusedBeforeAnythingApplies) {
  raw.Folders.push_back(Folder("a", {2}));
  Start();
  auto p = Connect(2);
  struct Case {
    std::vector<protocol::Folder> folders;
    std::string want;
  };
  const std::vector<Case> cases{
      // The folder missing here comes first: had it been handled, the host
      // would have heard of it.
      {{CCFolder("x", {1, 2}), CCFolder("a", {1})}, "remote device missing in cluster config"},
      {{CCFolder("x", {1, 2}), CCFolder("a", {2})}, "local device missing in cluster config"},
      {{CCFolder("a", {3})}, "remote device missing in cluster config"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ccErrorText(m->ClusterConfig(TestDev(2), CC(c.folders))), c.want);
    EXPECT_TRUE(Manager().Take().empty());
    // Folder "a" is shared with the peer, so a sender here would mean that part of a refused
    // message had been applied.
    EXPECT_TRUE(m->indexSenders(TestDev(2))->running().empty());
  }
  // Through the wire the error ends the connection.
  p->theirs->ClusterConfig(CC({CCFolder("a", {1})}));
  ASSERT_TRUE(p->fm->WaitCount(Call::kClosed, 1));
  EXPECT_NE(p->fm->CallsOf(Call::kClosed)[0].reason.find("remote device missing in cluster config"),
            std::string::npos)
      << p->fm->CallsOf(Call::kClosed)[0].reason;
}

TEST_F(PeerTest, FoldersMissingHereGoToTheHost) {
  // Configured here but shared with device 3 only, so for device 2 it has to be treated like a
  // folder that does not exist.
  raw.Folders.push_back(Folder("notshared", {3}));
  raw.Folders.push_back(Folder("shared", {2}));
  Start();
  auto p = Connect(2);
  auto sub = hub.ev->Subscribe(events::PendingFoldersChanged | events::Failure);
  ASSERT_TRUE(m->ClusterConfig(TestDev(2), CC({CCFolder("unknown", {1, 2}), CCFolder("notshared", {1, 2}),
                                               CCFolder("shared", {1, 2})})));
  using missing = recordingManager::missing;
  // The manager hears of both kinds in the order of the message, and not of the shared folder.
  EXPECT_EQ(Manager().Take(), (std::vector<missing>{{TestDev(1), TestDev(2), "unknown"},
                                                    {TestDev(1), TestDev(2), "notshared"}}));
  EXPECT_EQ(m->indexSenders(TestDev(2))->running(), (std::set<std::string>{"shared"}));
  auto pending = m->PendingFolders(TestDev(2));
  ASSERT_TRUE(pending);
  // Offers passed to the manager leave no pending record behind, and the subscription above shows
  // that no event comes from them either.
  EXPECT_TRUE(pending->empty());
  ExpectNothingBefore(*hub.ev, *sub);
}

// Two devices that share a folder with each other at about the same time:
// the peer's offer may arrive before the folder is shared with it here. The
// peer has no reason to send another message, so sharing the folder here
// (or making it for the offer) must start our index sender by itself.
TEST_F(PeerTest, AFolderSharedAfterThePeersOfferStartsItsIndexSender) {
  raw.Folders.push_back(Folder("late", {3}));
  std::filesystem::create_directories(tmp.Join("folders/late"));
  // Written before the start, so that the folder has a file whose record can reach the peer later.
  std::ofstream(tmp.Join("folders/late/a.txt")) << "from the first device";
  Start();
  auto p = Connect(2);
  ASSERT_TRUE(m->ClusterConfig(TestDev(2), CC({CCFolder("late", {1, 2}), CCFolder("made", {1, 2})})));
  (void)Manager().Take();
  auto senders = m->indexSenders(TestDev(2));
  // Both offers are only pending so far: "late" is not shared with the peer and "made" does not
  // exist.
  EXPECT_TRUE(senders->running().empty());

  ASSERT_TRUE(Commit([](config::Configuration& c) {
    for (auto& f : c.Folders) {
      if (f.ID != "late") continue;
      config::FolderDeviceConfiguration fd;
      fd.DeviceID = TestDev(2);
      f.Devices.push_back(fd);
    }
  }));
  // No further message came from the peer, so this sender can only have started from the info kept
  // for its offer.
  EXPECT_EQ(senders->running(), (std::set<std::string>{"late"}));
  ASSERT_TRUE(Commit([this](config::Configuration& c) { c.Folders.push_back(Folder("made", {2})); }));
  EXPECT_EQ(senders->running(), (std::set<std::string>{"late", "made"}));

  // The peer gets the folder's records without having asked again.
  ASSERT_TRUE(p->fm->WaitCount(Call::kIndex, 1)) << "no index reached the peer";
  // The records may be spread over several index messages, or belong to the other folder, so each
  // is searched by folder and file name.
  bool sawFile = false;
  for (const auto& c : p->fm->CallsOf(Call::kIndex)) {
    if (c.folder != "late") continue;
    for (const auto& f : c.files) sawFile = sawFile || f.Name == "a.txt";
  }
  EXPECT_TRUE(sawFile);
}

TEST_F(PeerTest, PendingRecordsOfThePeerGoWithOneEvent) {
  Start();
  auto p = Connect(2);
  db::PendingRecords pending(ll_, ll_->keyer());
  db::ObservedFolder of;
  ASSERT_TRUE(pending.AddOrUpdatePendingFolder("p1", of, TestDev(2)));
  ASSERT_TRUE(pending.AddOrUpdatePendingFolder("p2", of, TestDev(2)));
  // The same folder offered by another device, whose record must survive the cleanup for device 2.
  ASSERT_TRUE(pending.AddOrUpdatePendingFolder("p1", of, TestDev(3)));
  auto sub = hub.ev->Subscribe(events::PendingFoldersChanged | events::Failure);
  // The message names no folder at all, and the device's pending records still go.
  ASSERT_TRUE(m->ClusterConfig(TestDev(2), CC({})));
  auto e = Next(*sub);
  ASSERT_TRUE(e);
  const std::string d2 = TestDev(2).String();
  // Both removals arrive together in one event, each with its device.
  EXPECT_NE(e->MarshalJSON().find(R"("data":{"added":[],"removed":[{"deviceID":")" + d2 +
                                  R"(","folderID":"p1"},{"deviceID":")" + d2 + R"(","folderID":"p2"}]})"),
            std::string::npos)
      << e->MarshalJSON();
  ExpectNothingBefore(*hub.ev, *sub);
  auto left = m->PendingFolders(protocol::ZeroDeviceID());
  ASSERT_TRUE(left);
  // "p1" remains because device 3 still offers it; "p2" had no other device and is gone.
  ASSERT_EQ(left->size(), 1u);
  EXPECT_TRUE(left->at("p1").OfferedBy.contains(TestDev(3)));
}

TEST_F(PeerTest, PausedHereOrThere) {
  raw.Folders.push_back(Folder("theirs", {2}));
  auto ours = Folder("ours", {2});
  ours.Paused = true;
  raw.Folders.push_back(ours);
  raw.Folders.push_back(Folder("running", {2}));
  Start();
  auto p = Connect(2);
  auto theirs = CCFolder("theirs", {1, 2});
  theirs.Paused = true;
  ASSERT_TRUE(m->ClusterConfig(TestDev(2), CC({theirs, CCFolder("ours", {1, 2}), CCFolder("running", {1, 2})})));
  EXPECT_EQ(m->remotePausedFolders(TestDev(2)), (std::set<std::string>{"theirs"}));
  auto senders = m->indexSenders(TestDev(2));
  // One folder for each state: the one paused by the peer has no sender and no pending info, the
  // one paused here is pending, and the third runs.
  EXPECT_EQ(senders->running(), (std::set<std::string>{"running"}));
  EXPECT_EQ(senders->pending(), (std::set<std::string>{"ours"}));
  // The next message replaces the set, and folders it leaves out stop.
  ASSERT_TRUE(m->ClusterConfig(TestDev(2), CC({CCFolder("theirs", {1, 2})})));
  EXPECT_EQ(m->remotePausedFolders(TestDev(2)), (std::set<std::string>{}));
  EXPECT_EQ(senders->running(), (std::set<std::string>{"theirs"}));
  // "ours" was pending and is missing from the second message, so its info is dropped like a
  // running sender would be.
  EXPECT_TRUE(senders->pending().empty());
}

// One rule of the encryption check per case: the folder as configured
// here, the device's trust and the tokens the peer sent.
class EncryptionTest : public PeerTest {
 protected:
  // The receive-encrypted type borrows the send-receive factory, which is enough for tests of the
  // message handling. The registration is shared by the whole process, hence the once flag.
  void SetUp() override {
    PeerTest::SetUp();
    static std::once_flag once;
    std::call_once(once, [] {
      registerFolderFactory(config::FolderTypeReceiveEncrypted, *lookupFolderFactory(config::FolderTypeSendReceive));
    });
  }
  // The password is put on each device entry of the folder, so rules about encrypting for the peer
  // apply to the given device.
  config::FolderConfiguration EncFolder(const std::string& id, uint8_t dev, bool receiveEncrypted,
                                        const std::string& password) {
    auto f = Folder(id, {dev});
    if (receiveEncrypted) f.Type = config::FolderTypeReceiveEncrypted;
    for (auto& d : f.Devices) d.EncryptionPassword = password;
    return f;
  }
  // The tokens are named from the model's side: localToken sits in the entry about device 1, which
  // is the model, and remoteToken in the entry about the peer. This relies on the order in which
  // the IDs are passed to CCFolder.
  protocol::Folder Offer(const std::string& id, uint8_t dev, const std::string& localToken,
                         const std::string& remoteToken) {
    auto f = CCFolder(id, {1, dev});
    f.Devices[0].EncryptionPasswordToken = localToken;
    f.Devices[1].EncryptionPasswordToken = remoteToken;
    return f;
  }
};

TEST_F(EncryptionTest, TheNineRules) {
  // Made for "r8", since the folder ID is part of the token: the same password in another folder
  // would not match.
  const std::string tokA = protocol::PasswordToken("r8", "secret");
  const std::string tokB = protocol::PasswordToken("r8", "other");
  // Device 3 is untrusted; device 4 holds the receive-encrypted folders
  // (without a token they keep its cluster configuration short, which
  // must not disturb device 2).
  raw.Devices.push_back(Device(4));
  for (auto& d : raw.Devices) {
    if (d.DeviceID == TestDev(3)) d.Untrusted = true;
  }
  raw.Folders.push_back(EncFolder("r1", 3, false, ""));
  raw.Folders.push_back(EncFolder("r2", 2, false, ""));
  raw.Folders.push_back(EncFolder("r3", 4, true, "pw"));
  raw.Folders.push_back(EncFolder("r4", 2, false, ""));
  raw.Folders.push_back(EncFolder("r5", 2, false, "secret"));
  raw.Folders.push_back(EncFolder("r6", 4, true, ""));
  raw.Folders.push_back(EncFolder("r7", 2, false, ""));
  raw.Folders.push_back(EncFolder("r8", 2, false, "secret"));
  Start();
  std::map<uint8_t, std::shared_ptr<Peer>> peers;
  for (uint8_t d : {2, 3, 4}) peers[d] = Connect(d);
  struct Case {
    std::string rule;
    uint8_t dev;
    protocol::Folder offer;
    std::string want;
  };
  // Rules 3, 4 and 7 get along with a dummy "t", because they look only at whether a token is
  // there. As an example, r5 has a password here and an offer without tokens, so the check passes
  // the first four rules and stops where no token was sent.
  const std::vector<Case> cases{
      {"1", 3, Offer("r1", 3, "", ""), "device is untrusted, but configured to receive plain data"},
      {"2", 2, Offer("r2", 2, "", ""), ""},
      {"3", 4, Offer("r3", 4, "", "t"),
       "can't encrypt outgoing data because local data is encrypted (folder-type receive-encrypted)"},
      {"4", 2, Offer("r4", 2, "t", "t"), "remote has encrypted data and encrypts that data for us - this is impossible"},
      {"5", 2, Offer("r5", 2, "", ""), "remote expects to exchange plain data, but is configured to be encrypted"},
      {"6", 4, Offer("r6", 4, "", ""),
       "remote expects to exchange plain data, but local data is encrypted (folder-type receive-encrypted)"},
      {"7", 2, Offer("r7", 2, "", "t"), "remote expects to exchange encrypted data, but is configured for plain data"},
      {"8 local token equal", 2, Offer("r8", 2, tokA, ""), ""},
      {"8 remote token equal", 2, Offer("r8", 2, "", tokA), ""},
      {"8 differs", 2, Offer("r8", 2, tokB, ""), "different encryption passwords used"},
  };
  // Each message carries one folder, so an error can only come from the rule under test.
  for (const auto& c : cases) {
    EXPECT_EQ(ccErrorText(m->ClusterConfig(TestDev(c.dev), CC({c.offer}))), c.want) << "rule " << c.rule;
  }
}

TEST_F(EncryptionTest, RepeatedFailureIsPublishedOnce) {
  raw.Folders.push_back(EncFolder("r8", 2, false, "secret"));
  Start();
  auto p = Connect(2);
  // The second type is subscribed because ExpectNothingBefore below is told to use it.
  auto sub = hub.ev->Subscribe(events::Failure | events::DeviceResumed);
  auto wrong = Offer("r8", 2, protocol::PasswordToken("r8", "other"), "");
  // Both messages are refused with the same error, but the second must not publish it again.
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(ccErrorText(m->ClusterConfig(TestDev(2), CC({wrong}))), "different encryption passwords used");
  }
  auto e = Next(*sub);
  ASSERT_TRUE(e);
  EXPECT_NE(e->MarshalJSON().find(R"("data":"different encryption passwords used")"), std::string::npos)
      << e->MarshalJSON();
  ExpectNothingBefore(*hub.ev, *sub, events::DeviceResumed);
  // A success in between forgets it: the next failure is news again.
  ASSERT_TRUE(m->ClusterConfig(TestDev(2), CC({Offer("r8", 2, protocol::PasswordToken("r8", "secret"), "")})));
  // The accepted message erased the remembered failure, so this one is compared with nothing and
  // published.
  EXPECT_FALSE(m->ClusterConfig(TestDev(2), CC({wrong})));
  e = Next(*sub);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, events::Failure);
}

TEST_F(EncryptionTest, FirstTokenIsKeptOwnerOnlyAndAnnounced) {
  raw.Folders.push_back(EncFolder("enc", 2, true, ""));
  Start();
  auto p = Connect(2);
  // Without a token this device cannot offer the folder yet.
  ASSERT_TRUE(p->fm->WaitCount(Call::kClusterConfig, 1));
  // Generation stopped at the folder without a token, so the first message reached the peer empty.
  EXPECT_TRUE(p->Configs()[0].Folders.empty());

  const std::string token = protocol::PasswordToken("enc", "pw");
  ASSERT_TRUE(m->ClusterConfig(TestDev(2), CC({Offer("enc", 2, "", token)})));
  const std::string file =
      Folder("enc").Path + "/" + std::string(config::DefaultMarkerName) + "/talvorine-encryption_password_token";
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
  // Other local users must not be able to read the token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file);
  std::stringstream body;
  body << in.rdbuf();
  // Compares the exact bytes, including the order of the keys and the newline at the end.
  EXPECT_EQ(body.str(), R"({"FolderID":"enc","Token":")" + base::Base64Std(token) + "\"}\n");
  // A fresh cluster configuration now offers the folder with our token.
  ASSERT_TRUE(p->fm->WaitCount(Call::kClusterConfig, 2));
  // The second message was not asked for by the peer; keeping the token triggered it.
  auto cc = p->Configs()[1];
  ASSERT_EQ(cc.Folders.size(), 1u);
  EXPECT_EQ(cc.Folders[0].ID, "enc");
  for (const auto& d : cc.Folders[0].Devices) {
    if (d.ID == TestDev(1)) {
      EXPECT_EQ(d.EncryptionPasswordToken, token);
    }
  }

  // The same token again changes nothing; another one is refused.
  ASSERT_TRUE(m->ClusterConfig(TestDev(2), CC({Offer("enc", 2, "", token)})));
  EXPECT_EQ(ccErrorText(m->ClusterConfig(TestDev(2), CC({Offer("enc", 2, "", protocol::PasswordToken("enc", "x"))}))),
            "different encryption passwords used");
  struct stat again;
  ASSERT_EQ(::stat(file.c_str(), &again), 0);
  // An unchanged modification time shows that neither the repeated nor the refused token rewrote
  // the file.
  EXPECT_EQ(again.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
  // Still the same two messages: only the first token kept causes a new announcement.
  EXPECT_EQ(p->fm->Count(Call::kClusterConfig), 2u);
  auto tok = readEncryptionToken(Folder("enc"));
  ASSERT_TRUE(tok);
  EXPECT_EQ(*tok, token);
}

TEST_F(EncryptionTest, GenerationStopsAtAReceiveEncryptedFolderWithoutToken) {
  // The order matters: "a" comes before the folder without a token and "z" after it, which shows
  // where generation ends.
  raw.Folders.push_back(Folder("a", {2}));
  raw.Folders.push_back(EncFolder("enc", 2, true, ""));
  raw.Folders.push_back(Folder("z", {2}));
  Start();
  auto [cc, passwords, err] = m->generateClusterConfig(TestDev(2));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "require password token for receive-encrypted token");
  // "a" was finished before the error, and "z" was not reached.
  ASSERT_EQ(cc.Folders.size(), 1u);
  EXPECT_EQ(cc.Folders[0].ID, "a");
  // At connection setup the partial message goes out and the connection
  // stays; a later send closes it with that error.
  auto p = Connect(2);
  ASSERT_TRUE(p->fm->WaitCount(Call::kClusterConfig, 1));
  ASSERT_EQ(p->Configs()[0].Folders.size(), 1u);
  EXPECT_FALSE(p->ours->Closed());
  // Any change that makes the model send its configuration again would do. The copy keeps the
  // devices of the first folder, but needs its own ID and path.
  EXPECT_TRUE(Commit([](config::Configuration& c) {
    config::FolderConfiguration f = c.Folders[0];
    f.ID = "b";
    f.Path += "-b";
    c.Folders.push_back(f);
  }));
  ASSERT_TRUE(p->fm->WaitCount(Call::kClosed, 1));
  EXPECT_NE(p->fm->CallsOf(Call::kClosed)[0].reason.find("require password token for receive-encrypted token"),
            std::string::npos)
      << p->fm->CallsOf(Call::kClosed)[0].reason;
}

TEST_F(PeerTest, GeneratedFolderEntriesAndPasswords) {
  // The send-only type also runs on the send-receive factory here, registered once for the
  // process.
  static std::once_flag once;
  std::call_once(once, [] {
    registerFolderFactory(config::FolderTypeSendOnly, *lookupFolderFactory(config::FolderTypeSendReceive));
  });
  auto ro = Folder("ro", {2, 3});
  ro.Type = config::FolderTypeSendOnly;
  ro.IgnorePerms = true;
  ro.IgnoreDelete = true;
  ro.DisableTempIndexes = true;
  for (auto& d : ro.Devices) {
    // Two different passwords, to tell apart what is meant for the recipient from what belongs to
    // another device.
    if (d.DeviceID == TestDev(2)) d.EncryptionPassword = "pw2";
    if (d.DeviceID == TestDev(3)) d.EncryptionPassword = "pw3";
  }
  raw.Folders.push_back(ro);
  auto paused = Folder("paused", {2});
  paused.Paused = true;
  raw.Folders.push_back(paused);
  for (auto& d : raw.Devices) {
    if (d.DeviceID == TestDev(3)) {
      d.Introducer = true;
      d.Addresses = {"tcp://192.0.2.1:22000"};
      d.CertName = "c3";
    }
  }
  Start();
  auto [cc, passwords, err] = m->generateClusterConfig(TestDev(2));
  ASSERT_FALSE(err);
  // The message is for device 2, so "pw3" must not be handed out with it.
  EXPECT_EQ(passwords, (std::map<std::string, std::string>{{"ro", "pw2"}}));
  // A folder paused here is still listed and marked as paused, not left out.
  ASSERT_EQ(cc.Folders.size(), 2u);
  std::map<std::string, protocol::Folder> byID;
  for (const auto& f : cc.Folders) byID[f.ID] = f;
  const auto& f = byID["ro"];
  EXPECT_TRUE(f.ReadOnly && f.IgnorePermissions && f.IgnoreDelete && f.DisableTempIndexes);
  EXPECT_FALSE(f.Paused);
  EXPECT_TRUE(byID["paused"].Paused);
  // The two devices it is shared with and this device itself.
  ASSERT_EQ(f.Devices.size(), 3u);
  for (const auto& d : f.Devices) {
    if (d.ID == TestDev(1)) {
      EXPECT_TRUE(d.EncryptionPasswordToken.empty());
      // The index ID of our own entry is looked up under the local view ID; a nonzero value shows
      // that the file set knew it.
      EXPECT_NE(d.IndexID, 0u);
    } else if (d.ID == TestDev(2)) {
      EXPECT_EQ(d.EncryptionPasswordToken, protocol::PasswordToken("ro", "pw2"));
    } else {
      // Device 2 does learn the token of device 3, though not the password behind it.
      EXPECT_EQ(d.EncryptionPasswordToken, protocol::PasswordToken("ro", "pw3"));
      EXPECT_TRUE(d.Introducer);
      EXPECT_EQ(d.CertName, "c3");
      EXPECT_EQ(d.Addresses, (std::vector<std::string>{"tcp://192.0.2.1:22000"}));
    }
    EXPECT_FALSE(d.SkipIntroductionRemovals);
  }
}

}  // namespace
}  // namespace talvorine::model::testing

namespace talvorine::model::testing {
namespace {

TEST(EncryptionToken, NeverWrittenOver) {
  TempDir tmp;
  config::FolderConfiguration f;
  f.ID = "enc";
  f.Path = tmp.Join("enc");
  f.FilesystemType = fs::FilesystemTypeBasic;
  f.MarkerName = std::string(config::DefaultMarkerName);
  // Writing a token creates the file but not the directory around it, so the marker has to be
  // there first.
  std::filesystem::create_directories(f.Path + "/" + f.MarkerName);
  ASSERT_TRUE(writeEncryptionToken("first", f));
  // A second writer (another peer's message at the same time) finds it.
  auto again = writeEncryptionToken("second", f);
  ASSERT_FALSE(again);
  EXPECT_TRUE(fs::IsExist(again.error())) << again.error().Text();
  auto tok = readEncryptionToken(f);
  ASSERT_TRUE(tok);
  // The refused write also left the file in place: it returns before the cleanup that removes
  // partial files.
  EXPECT_EQ(*tok, "first");
}

}  // namespace
}  // namespace talvorine::model::testing
