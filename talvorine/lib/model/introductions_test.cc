/*
 * Checks on two levels how a peer's announcements end up in the configuration. The AutoAccept
 * tests call handleAutoAccepts with tables of cases, and the Introductions fixture runs
 * applyIntroductions on a configuration in memory, where device 1 is this device and device 2 the
 * introducer. The PeerTest cases then pass cluster configurations to a started model and look at
 * the stored configuration, the running senders and the disk.
 */
#include "talvorine/lib/model/introductions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "talvorine/lib/model/peers_test.h"

namespace talvorine::model::testing {
namespace {

protocol::Folder offered(const std::string& id, const std::string& label) {
  protocol::Folder f;
  f.ID = id;
  f.Label = label;
  return f;
}

// Sets the token on the remote side; its text does not matter, as only emptiness is looked at.
indexSenderStartInfo withToken(bool token) {
  indexSenderStartInfo si;
  if (token) si.remote.EncryptionPasswordToken = "token";
  return si;
}

TEST(AutoAccept, NewFoldersStayBelowTheDefaultPath) {
  TempDir tmp;
  const std::string base = tmp.Join("default");
  std::filesystem::create_directories(base + "/Taken");
  // The refusal case needs both names in use, since one free name would be taken.
  std::filesystem::create_directories(base + "/both");
  std::filesystem::create_directories(base + "/Both");
  config::FolderConfiguration tmpl;
  // A value no case sets itself, so finding it in the result proves that the template was copied.
  tmpl.RescanIntervalS = 77;
  struct Case {
    std::string id, label;
    std::string want;  // path below base, "" when refused
  };
  // The calls look at the disk but create nothing, so "abcd" is still free when it comes up again.
  // In the last case the separators become blanks, which turns a path leading upwards into one
  // plain name below the base.
  const std::vector<Case> cases{
      {"abcd", "Photos", "Photos"},
      {"abcd", "", "abcd"},
      {"abcd", "Taken", "abcd"},       // the label is in use: the ID
      {"both", "Both", ""},            // both in use
      {"x/y", "a:b", "a b"},           // made safe for one name
      {".", "..", ""},                 // never the default path or its parent
      {"..", "", ""},
      {"ok", "..", "ok"},
      {"ok", "../../etc", ".. .. etc"},
  };
  for (const auto& c : cases) {
    auto [fc, changed] = handleAutoAccepts(TestDev(2), offered(c.id, c.label), withToken(false), {}, false, base, tmpl);
    if (c.want.empty()) {
      EXPECT_FALSE(changed) << c.id << "/" << c.label;
      continue;
    }
    ASSERT_TRUE(changed) << c.id << "/" << c.label;
    EXPECT_EQ(fc.Path, base + "/" + c.want);
    EXPECT_EQ(fc.ID, c.id);
    // The label is stored as offered: "a:b" stays the label although the directory is "a b".
    EXPECT_EQ(fc.Label, c.label);
    EXPECT_EQ(fc.RescanIntervalS, 77);
    // No token and no type in the template, so the default type remains.
    EXPECT_EQ(fc.Type, config::FolderTypeSendReceive);
    ASSERT_EQ(fc.Devices.size(), 1u);
    EXPECT_EQ(fc.Devices[0].DeviceID, TestDev(2));
  }
  auto [enc, changed] = handleAutoAccepts(TestDev(2), offered("e", "E"), withToken(true), {}, false, base, tmpl);
  ASSERT_TRUE(changed);
  EXPECT_EQ(enc.Type, config::FolderTypeReceiveEncrypted);
}

TEST(AutoAccept, ExistingFoldersAreSharedWhenTheEncryptionAgrees) {
  config::FolderConfiguration plain;
  plain.ID = "f";
  config::FolderDeviceConfiguration fd;
  fd.DeviceID = TestDev(3);
  plain.Devices.push_back(fd);
  auto encrypted = plain;
  encrypted.Type = config::FolderTypeReceiveEncrypted;
  auto shared = plain;
  // Reusing fd is fine here, as push_back stored a copy: `plain` and `encrypted` keep device 3,
  // and `shared` gets device 2 in addition.
  fd.DeviceID = TestDev(2);
  shared.Devices.push_back(fd);
  struct Case {
    std::string name;
    config::FolderConfiguration existing;
    bool token;
    bool want;
  };
  const std::vector<Case> cases{
      {"plain offered plain", plain, false, true},
      {"plain offered encrypted", plain, true, false},
      {"encrypted offered plain", encrypted, false, false},
      {"encrypted offered encrypted", encrypted, true, true},
      {"already shared", shared, false, false},
  };
  for (const auto& c : cases) {
    // The default path "/x" must play no part for an existing folder. The configured paths are
    // empty in these cases, so a path built from it would show up in the comparison below.
    auto [fc, changed] = handleAutoAccepts(TestDev(2), offered("f", ""), withToken(c.token), c.existing, true, "/x", {});
    EXPECT_EQ(changed, c.want) << c.name;
    // "already shared" reports no change, yet the returned folder has the device, because a
    // refusal hands back the existing folder.
    EXPECT_EQ(fc.SharedWith(TestDev(2)), c.want || c.name == "already shared") << c.name;
    EXPECT_EQ(fc.Path, c.existing.Path) << c.name;
  }
}

// An introducer (device 2) and the configuration it works on.
class Introductions : public ::testing::Test {
 protected:
  void SetUp() override {
    introducer.DeviceID = TestDev(2);
    introducer.Introducer = true;
    // Differs from the CompressionNever that Listing announces, so the test can tell which of the
    // two a new device gets. MaxRequestKiB does the same for the template.
    introducer.Compression = protocol::CompressionAlways;
    dflt.Addresses = {"dynamic"};
    dflt.MaxRequestKiB = 12;
    cfg.Devices.push_back(Dev(1));
    cfg.Devices.push_back(introducer);
    cfg.Folders.push_back(Shared("common", {{2, {}}}));
    cfg.Defaults.Device = dflt;
  }
  static config::DeviceConfiguration Dev(uint8_t b) {
    config::DeviceConfiguration d;
    d.DeviceID = TestDev(b);
    return d;
  }
  // (device, introduced by; 0 for none)
  static config::FolderConfiguration Shared(const std::string& id, std::vector<std::pair<uint8_t, uint8_t>> devs) {
    config::FolderConfiguration f;
    f.ID = id;
    for (auto [d, by] : devs) {
      config::FolderDeviceConfiguration fd;
      fd.DeviceID = TestDev(d);
      // With 0 the field keeps its default, which stands for a share that no introducer made.
      if (by) fd.IntroducedBy = TestDev(by);
      f.Devices.push_back(fd);
    }
    return f;
  }
  protocol::Folder Listing(const std::string& id, std::vector<uint8_t> devs) {
    protocol::Folder f;
    f.ID = id;
    for (auto d : devs) {
      protocol::Device pd;
      pd.ID = TestDev(d);
      pd.Name = "dev" + std::to_string(d);
      // Announces "dynamic" itself, so a result with a single "dynamic" shows that it is not added
      // twice.
      pd.Addresses = {"dynamic", "tcp://192.0.2.7:22000"};
      pd.CertName = "cert" + std::to_string(d);
      pd.Compression = protocol::CompressionNever;
      f.Devices.push_back(pd);
    }
    return f;
  }
  // Points into cfg.Folders, which applyIntroductions clears and fills anew, so the pointer has to
  // be fetched again after each call. The same goes for DeviceOf.
  const config::FolderConfiguration* FolderOf(const std::string& id) const {
    for (const auto& f : cfg.Folders) {
      if (f.ID == id) return &f;
    }
    return nullptr;
  }
  const config::DeviceConfiguration* DeviceOf(uint8_t b) const {
    for (const auto& d : cfg.Devices) {
      if (d.DeviceID == TestDev(b)) return &d;
    }
    return nullptr;
  }

  config::DeviceConfiguration introducer, dflt;
  config::Configuration cfg;
};

TEST_F(Introductions, ListedDeviceIsAddedAndShared) {
  auto listing = Listing("common", {1, 2, 7});
  // Index 2 is device 7, as Listing keeps the order of its arguments.
  listing.Devices[2].Introducer = true;
  listing.Devices[2].SkipIntroductionRemovals = true;
  applyIntroductions(cfg, TestDev(1), introducer, {listing, Listing("elsewhere", {1, 2, 8})});
  const auto* c = DeviceOf(7);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Name, "dev7");
  EXPECT_EQ(c->CertName, "cert7");
  EXPECT_EQ(c->Addresses, (util::List<std::string>{"dynamic", "tcp://192.0.2.7:22000"}));
  EXPECT_EQ(c->Compression, protocol::CompressionAlways);
  EXPECT_EQ(c->IntroducedBy, TestDev(2));
  EXPECT_EQ(c->MaxRequestKiB, 12);
  EXPECT_TRUE(c->Introducer);
  EXPECT_TRUE(c->SkipIntroductionRemovals);
  auto [fd, shared] = FolderOf("common")->Device(TestDev(7));
  ASSERT_TRUE(shared);
  EXPECT_EQ(fd.IntroducedBy, TestDev(2));
  // A folder not configured here brings nobody in.
  EXPECT_EQ(DeviceOf(8), nullptr);
  // Never this device itself.
  EXPECT_EQ(std::count_if(cfg.Devices.begin(), cfg.Devices.end(),
                          [](const auto& d) { return d.DeviceID == TestDev(1); }),
            1);
  // The listing names device 1 as well, but a folder is never shared with this device's own ID.
  EXPECT_FALSE(FolderOf("common")->SharedWith(TestDev(1)));
}

TEST_F(Introductions, WhatTheIntroducerNoLongerListsIsTakenAway) {
  cfg.Devices.push_back([] {
    auto d = Dev(7);
    d.IntroducedBy = TestDev(2);
    return d;
  }());
  cfg.Devices.push_back([] {
    auto d = Dev(8);
    d.IntroducedBy = TestDev(2);
    return d;
  }());
  // Devices 7 and 8 both came from the introducer; the difference is the share of 8 in "own",
  // which did not.
  cfg.Folders = {Shared("common", {{2, 0}, {7, 2}, {8, 2}}), Shared("own", {{8, 0}})};
  struct Case {
    std::string name;
    bool skipRemovals;
    std::vector<uint8_t> listed;  // in "common"
    bool shares7, has7, shares8, has8;
  };
  // When unlisted, 7 loses its share and, having no other, the device entry too. With removals
  // skipped, the same listing changes nothing.
  const std::vector<Case> cases{
      {"still listed", false, {1, 2, 7, 8}, true, true, true, true},
      // 8 is still shared in "own" by other means: kept, not removed.
      {"unlisted", false, {1, 2}, false, false, false, true},
      {"skip removals", true, {1, 2}, true, true, true, true},
  };
  const auto start = cfg;
  for (const auto& c : cases) {
    // applyIntroductions works in place, so each case starts again from the saved configuration.
    cfg = start;
    auto intro = introducer;
    intro.SkipIntroductionRemovals = c.skipRemovals;
    applyIntroductions(cfg, TestDev(1), intro, {Listing("common", c.listed)});
    EXPECT_EQ(FolderOf("common")->SharedWith(TestDev(7)), c.shares7) << c.name;
    EXPECT_EQ(DeviceOf(7) != nullptr, c.has7) << c.name;
    EXPECT_EQ(FolderOf("common")->SharedWith(TestDev(8)), c.shares8) << c.name;
    EXPECT_EQ(DeviceOf(8) != nullptr, c.has8) << c.name;
    // The introducer does not list "own" at all, yet the share stays, because it does not carry
    // the introducer's mark.
    EXPECT_TRUE(FolderOf("own")->SharedWith(TestDev(8))) << c.name;
  }
}

TEST_F(PeerTest, AutoAcceptedFolderAppearsUnderTheDefaultPathAndRuns) {
  for (auto& d : raw.Devices) {
    if (d.DeviceID == TestDev(2)) d.AutoAcceptFolders = true;
  }
  Start();
  auto p = Connect(2);
  auto offer = CCFolder("new", {1, 2});
  offer.Label = "Holiday";
  // The handler waits for the change to commit: the folder runs when it
  // returns.
  ASSERT_TRUE(m->ClusterConfig(TestDev(2), CC({offer})));
  auto [fc, ok] = wrapper->Folder("new");
  ASSERT_TRUE(ok);
  // The directory is named after the label, not after the ID "new".
  EXPECT_EQ(fc.Path, tmp.Join("default") + "/Holiday");
  EXPECT_TRUE(fc.SharedWith(TestDev(2)));
  EXPECT_EQ(m->indexSenders(TestDev(2))->running(), (std::set<std::string>{"new"}));
  // handleAutoAccepts merely works out the path, so the directory must have been made when the
  // folder was brought into use.
  EXPECT_TRUE(std::filesystem::is_directory(tmp.Join("default") + "/Holiday"));
}

TEST_F(PeerTest, IntroducerBringsInADeviceOverTheWire) {
  // The folder has to be configured here too, as handleIntroductions passes over folders it does
  // not know.
  raw.Folders.push_back(Folder("common", {2}));
  for (auto& d : raw.Devices) {
    if (d.DeviceID == TestDev(2)) d.Introducer = true;
  }
  Start();
  auto p = Connect(2);
  // Sent from the peer's end of the connection, so it arrives on its own time and the result has
  // to be polled for.
  p->theirs->ClusterConfig(CC({CCFolder("common", {1, 2, 7})}));
  ASSERT_TRUE(WaitFor([&] { return wrapper->Folder("common").first.SharedWith(TestDev(7)); }))
      << "device 7 was not introduced";
  auto [d7, known] = wrapper->Device(TestDev(7));
  ASSERT_TRUE(known);
  EXPECT_EQ(d7.IntroducedBy, TestDev(2));
  // Dropped again once the introducer stops listing it.
  p->theirs->ClusterConfig(CC({CCFolder("common", {1, 2})}));
  // Waits for the device entry, which goes last: handleDeintroductions drops the share and then
  // the device in one pass, so the share can be checked afterwards without another wait.
  ASSERT_TRUE(WaitFor([&] { return !wrapper->Device(TestDev(7)).second; })) << "device 7 stayed";
  EXPECT_FALSE(wrapper->Folder("common").first.SharedWith(TestDev(7)));
}

}  // namespace
}  // namespace talvorine::model::testing
