/*
 * Runs the pending-device and pending-folder records against a real test store. The tests add
 * entries through PendingRecords, write damaged entries straight into the backend underneath it,
 * and then check what a listing returns and what is left in the store. A listing is thus also a
 * cleanup: it deletes entries it can't read, and it fails as a whole when that deletion fails.
 * Keys depend on the two small indexes, which number folders and devices as they are first used.
 */
#include "talvorine/lib/db/pending.h"

#include <gtest/gtest.h>

#include "talvorine/lib/db/testutil_test.h"

namespace talvorine::db {
namespace {

using testing::TempStore;

// Fills all 32 bytes with b, so different values of b give different device IDs, and a raw key can
// be aimed at a device with a plain run of one byte.
protocol::DeviceID Dev(uint8_t b) {
  std::array<uint8_t, 32> a;
  a.fill(b);
  return protocol::DeviceID(a);
}

// Members are built in the order they are declared, whatever the initializer list says. The
// indexes need store, keyer needs the indexes, and pending needs all of these and clock, so moving
// a member up would hand out something not yet built.
struct Fixture {
  Fixture()
      : folders(SmallIndex::New(store.be(), KeyTypeFolderIdx).value()),
        devices(SmallIndex::New(store.be(), KeyTypeDeviceIdx).value()),
        keyer(*folders, *devices),
        pending(store.be(), keyer, clock) {}
  TempStore store;
  std::unique_ptr<SmallIndex> folders, devices;
  DefaultKeyer keyer;
  // The extra 700 ms make the cut to whole seconds visible: a record added at 1700000000.7 must
  // read back as 1700000000 with zero nanoseconds.
  quillora::base::ManualClock clock{base::TimePoint(std::chrono::seconds(1700000000) + std::chrono::milliseconds(700))};
  PendingRecords pending;
};

ObservedFolder Offer(const std::string& label) {
  ObservedFolder of;
  // 1600000000 is 2020-09-13T12:26:40Z, the text the JSON check further down expects.
  of.Time = config::Time::Unix(1600000000);
  of.Label = label;
  return of;
}

TEST(Pending, DevicesAddListRemoveAndBadEntries) {
  Fixture fx;
  auto& p = fx.pending;
  ASSERT_TRUE(p.AddOrUpdatePendingDevice(Dev(1), "laptop", "tcp://10.0.0.1:22000"));
  ASSERT_TRUE(p.AddOrUpdatePendingDevice(Dev(2), "phone", "relay://x"));
  ASSERT_TRUE(p.AddOrUpdatePendingDevice(Dev(2), "phone2", "relay://y"));  // replaces
  // A key with 31 device bytes and a value that does not decode.
  std::string short_key = std::string(1, '\x11') + std::string(31, '\x03');
  // The key has 32 bytes, one less than a type byte plus a device ID. Its value is a well-formed
  // record, so the key alone must cause the deletion.
  ASSERT_TRUE(fx.store.be()->Put(short_key, ObservedDevice().Marshal()));
  std::string bad_value = std::string(1, '\x11') + std::string(32, '\x04');
  ASSERT_TRUE(fx.store.be()->Put(bad_value, "\x02"));

  auto list = p.PendingDevices();
  ASSERT_TRUE(list) << list.error().Text();
  // Three adds and two damaged entries leave two: the second add for Dev(2) overwrote the first,
  // and damaged entries are not returned.
  ASSERT_EQ(list->size(), 2u);
  const ObservedDevice& d2 = list->at(Dev(2));
  EXPECT_EQ(d2.Name, "phone2");
  EXPECT_EQ(d2.Address, "relay://y");
  EXPECT_EQ(d2.Time.UnixSec(), 1700000000);  // cut to whole seconds
  EXPECT_EQ(d2.Time.Nanos(), 0);
  // The bad entries are gone.
  EXPECT_TRUE(backend::IsNotFound(fx.store.be()->Get(short_key).error()));
  EXPECT_TRUE(backend::IsNotFound(fx.store.be()->Get(bad_value).error()));

  p.RemovePendingDevice(Dev(1));
  p.RemovePendingDevice(Dev(9));  // absent: nothing to say
  EXPECT_EQ(p.PendingDevices()->count(Dev(1)), 0u);
}

TEST(Pending, FoldersByDeviceAndAcrossDevices) {
  Fixture fx;
  auto& p = fx.pending;
  ASSERT_TRUE(p.AddOrUpdatePendingFolder("photos", Offer("Photos"), Dev(1)));
  ASSERT_TRUE(p.AddOrUpdatePendingFolder("photos", Offer("Pics"), Dev(2)));
  ASSERT_TRUE(p.AddOrUpdatePendingFolder("photos2", Offer("More"), Dev(2)));

  auto all = p.PendingFolders();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  const PendingFolder& ph = all->at("photos");
  ASSERT_EQ(ph.OfferedBy.size(), 2u);  // two devices offering one folder
  EXPECT_EQ(ph.OfferedBy.at(Dev(1)).Label, "Photos");
  EXPECT_EQ(ph.OfferedBy.at(Dev(2)).Label, "Pics");

  auto one = p.PendingFoldersForDevice(Dev(1));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->begin()->first, "photos");

  // A device without a number gets one and has nothing pending.
  EXPECT_FALSE(fx.devices->Values().size() == 3);
  // The lookup itself allocates the number, so the index is checked both before and after this
  // call.
  auto none = p.PendingFoldersForDevice(Dev(7));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(fx.devices->Values().size(), 3u);

  // Removing "photos" leaves "photos2", whose ID it begins.
  p.RemovePendingFolder("photos");
  all = p.PendingFolders();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->begin()->first, "photos2");
  p.RemovePendingFolderForDevice("photos2", Dev(2));
  EXPECT_TRUE(p.PendingFolders()->empty());

  ASSERT_TRUE(p.AddOrUpdatePendingFolder("x", Offer("X"), Dev(1)));
  EXPECT_EQ(p.PendingFolders()->at("x").MarshalJSON(),
            "{\"offeredBy\":{\"" + Dev(1).String() +
                "\":{\"time\":\"2020-09-13T12:26:40Z\",\"label\":\"X\"}}}");
  ObservedFolder far = Offer("far");
  // One second past the maximum is the first instant of the year 10000. The add must fail and
  // leave nothing stored.
  far.Time = config::Time::Unix(kMaxTimestampSeconds + 1);
  EXPECT_FALSE(p.AddOrUpdatePendingFolder("far", far, Dev(1)));
  EXPECT_EQ(p.PendingFolders()->count("far"), 0u);
}

TEST(Pending, UnreadableFolderEntriesAreDeleted) {
  Fixture fx;
  auto& p = fx.pending;
  ASSERT_TRUE(p.AddOrUpdatePendingFolder("good", Offer("G"), Dev(1)));
  auto& be = fx.store.be();
  // Five bytes, the type and the device number, stand before the folder ID. Three bytes are
  // therefore too short, and exactly five leave the ID empty.
  const std::string cases[] = {
      std::string("\x10\x00\x00", 3),                         // shorter than its layout
      std::string("\x10\x00\x00\x00\x63", 5) + "unknown-dev",  // a device number nobody has
      std::string("\x10\x00\x00\x00\x00", 5),                  // no folder ID
  };
  // Each value here is a readable record, so the deletion can only come from the key.
  for (const auto& k : cases) ASSERT_TRUE(be->Put(k, Offer("bad").Marshal()));
  // The opposite case: the key is properly generated for a numbered device, and only the value is
  // bad.
  std::string undecodable = fx.keyer.GeneratePendingFolderKey("", Dev(1).View(), "junk").value();
  ASSERT_TRUE(be->Put(undecodable, "\x0a\x05"));
  auto all = p.PendingFolders();
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->count("good"), 1u);
  for (const auto& k : cases) EXPECT_TRUE(backend::IsNotFound(be->Get(k).error())) << testing::Hex(k);
  EXPECT_TRUE(backend::IsNotFound(be->Get(undecodable).error()));
}

TEST(Pending, ListingThatCannotDeleteFailsWithoutAMap) {
  Fixture fx;
  auto faulty = std::make_shared<testing::FaultyBackend>(fx.store.be());
  PendingRecords p(faulty, fx.keyer, fx.clock);
  // Written through the plain store while p works on the faulty wrapper around it, so the entry is
  // in place before writes start to fail.
  ASSERT_TRUE(fx.store.be()->Put(std::string(1, '\x11') + "short", "x"));
  faulty->fail_writes = true;
  auto list = p.PendingDevices();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "write refused");
}

}  // namespace
}  // namespace talvorine::db
