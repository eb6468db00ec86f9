/*
 * Pins down the byte layout of database keys and the numbering of folders and devices behind them.
 * The keyer tests build two indexes and a keyer on a temporary store, then compare generated keys
 * with literal bytes or take them apart again. Numbers are handed out in order of first use, so
 * the expected bytes depend on the order of calls within a test. The index tests also reopen the
 * store, make its reads or writes fail, and race several threads for one value.
 */
#include "talvorine/lib/db/keyer.h"

#include <gtest/gtest.h>

#include <thread>

#include "talvorine/lib/db/testutil_test.h"

namespace talvorine::db {
namespace {

using testing::FaultyBackend;
using testing::Hex;
using testing::TempStore;

// Each is 32 bytes of one repeated value, so a shifted or cut field is easy to spot in a hex dump.
const std::string kDev1(32, '\x11');
const std::string kDev2(32, '\x22');
const std::string kHash(32, '\xab');

struct Indexes {
  // Building a second set on the same backend loads the numbers already stored there, which the
  // restart test relies on.
  explicit Indexes(const backend::BackendPtr& be)
      : folders(SmallIndex::New(be, KeyTypeFolderIdx).value()),
        devices(SmallIndex::New(be, KeyTypeDeviceIdx).value()),
        keyer(*folders, *devices) {}
  // Must stay declared before keyer: members are initialised in declaration order, and keyer's
  // initialiser dereferences both pointers.
  std::unique_ptr<SmallIndex> folders, devices;
  DefaultKeyer keyer;
};

// Every key type, on an empty database: "default" becomes folder 0 and
// "f2" folder 1; kDev1 becomes device 0 and kDev2 device 1.
TEST(Keyer, GoldenKeysOfEveryType) {
  TempStore s;
  Indexes ix(s.be());
  auto& k = ix.keyer;
  // The layout is the type byte, four bytes of folder number, four bytes of device number, then
  // the raw name: 61 2f 62 is "a/b".
  EXPECT_EQ(Hex(k.GenerateDeviceFileKey("", "default", kDev1, "a/b").value().b), "00 00 00 00 00 00 00 00 00 61 2f 62");
  EXPECT_EQ(Hex(k.GenerateDeviceFileKey("", "f2", kDev2, "").value().b), "00 00 00 00 01 00 00 00 01");
  EXPECT_EQ(Hex(k.GenerateGlobalVersionKey("", "f2", "x").value().b), "01 00 00 00 01 78");
  EXPECT_EQ(Hex(k.GenerateBlockMapKey("", "default", kHash, "n").value().b),
            "02 00 00 00 00 " + Hex(kHash) + " 6e");
  EXPECT_EQ(Hex(k.GenerateMtimesKey("", "f2").value()), "05 00 00 00 01");
  // Here the device number comes before the folder number, the reverse of the device file key.
  EXPECT_EQ(Hex(k.GenerateIndexIDKey("", kDev2, "default").value()), "08 00 00 00 01 00 00 00 00");
  EXPECT_EQ(Hex(k.GenerateFolderMetaKey("", "f2").value()), "09 00 00 00 01");
  EXPECT_EQ(Hex(k.GenerateSequenceKey("", "f2", 1).value().b), "0b 00 00 00 01 00 00 00 00 00 00 00 01");
  // A negative sequence is written as its 64-bit two's complement, so -2 ends in fe after seven ff
  // bytes.
  EXPECT_EQ(Hex(k.GenerateSequenceKey("", "f2", -2).value().b), "0b 00 00 00 01 ff ff ff ff ff ff ff fe");
  EXPECT_EQ(Hex(k.GenerateNeedFileKey("", "default", "q").value().b), "0c 00 00 00 00 71");
  // No folder or device number goes into this key, so the call returns it directly instead of a
  // result that can fail.
  EXPECT_EQ(Hex(k.GenerateBlockListKey("", "\x01\x02").b), "0d 01 02");
  EXPECT_EQ(Hex(k.GenerateBlockListMapKey("", "f2", kHash, "z").value().b), "0e 00 00 00 01 " + Hex(kHash) + " 7a");
  EXPECT_EQ(Hex(k.GenerateVersionKey("", "\x09").b), "0f 09");
  // The device goes in as its number, but the folder as plain text: 66 6f 6c 64 is "fold".
  EXPECT_EQ(Hex(k.GeneratePendingFolderKey("", kDev2, "fold").value()), "10 00 00 00 01 66 6f 6c 64");
  // The device ID is stored whole after the type byte, not as an index number.
  EXPECT_EQ(Hex(k.GeneratePendingDeviceKey("", kDev1)), "11 " + Hex(kDev1));

  // The index entries themselves: 9-byte keys holding the IDs.
  EXPECT_EQ(s.be()->Get(std::string("\x06\x00\x00\x00\x00\x00\x00\x00\x00", 9)).value(), "default");
  // The explicit length 9 is needed because the literal holds zero bytes, at which a plain C
  // string would end.
  EXPECT_EQ(s.be()->Get(std::string("\x06\x00\x00\x00\x01\x00\x00\x00\x00", 9)).value(), "f2");
  EXPECT_EQ(s.be()->Get(std::string("\x07\x00\x00\x00\x01\x00\x00\x00\x00", 9)).value(), kDev2);

  // Hashes go into a 32-byte slot: a longer one is cut.
  EXPECT_EQ(Hex(k.GenerateBlockMapKey("", "default", kHash + "tail", "n").value().b),
            "02 00 00 00 00 " + Hex(kHash) + " 6e");
}

// Takes generated keys apart with the matching accessors. A 5-byte prefix is the type and folder
// number; a 9-byte one adds the device number.
TEST(Keyer, SubKeysAndTakingApart) {
  TempStore s;
  Indexes ix(s.be());
  auto& k = ix.keyer;
  auto dk = k.GenerateDeviceFileKey("", "default", kDev1, "dir/file").value();
  EXPECT_EQ(Hex(dk.WithoutNameAndDevice()), "00 00 00 00 00");
  EXPECT_EQ(Hex(dk.WithoutName()), "00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(k.NameFromDeviceFileKey(dk.b).value(), "dir/file");
  EXPECT_EQ(k.FolderFromDeviceFileKey(dk.b).value(), "default");
  EXPECT_EQ(k.DeviceFromDeviceFileKey(dk.b).value(), kDev1);
  auto gk = k.GenerateGlobalVersionKey("", "default", "g").value();
  EXPECT_EQ(k.NameFromGlobalVersionKey(gk.b).value(), "g");
  EXPECT_EQ(gk.WithoutName().size(), 5u);
  auto bm = k.GenerateBlockMapKey("", "default", kHash, "bm").value();
  EXPECT_EQ(k.NameFromBlockMapKey(bm.b).value(), "bm");
  EXPECT_EQ(bm.WithoutHashAndName().size(), 5u);
  auto blm = k.GenerateBlockListMapKey("", "default", kHash, "blm").value();
  EXPECT_EQ(k.NameFromBlockListMapKey(blm.b).value(), "blm");
  auto sk = k.GenerateSequenceKey("", "default", 4242).value();
  EXPECT_EQ(k.SequenceFromSequenceKey(sk.b).value(), 4242);
  EXPECT_EQ(sk.WithoutSequence().size(), 5u);
  EXPECT_EQ(k.GenerateBlockListKey("", kHash).Hash(), kHash);
  EXPECT_EQ(k.GenerateVersionKey("", kHash).Hash(), kHash);
  auto ik = k.GenerateIndexIDKey("", kDev1, "default").value();
  EXPECT_EQ(k.FolderFromIndexIDKey(ik).value(), "default");
  auto pf = k.GeneratePendingFolderKey("", kDev1, "pf").value();
  EXPECT_EQ(k.DeviceFromPendingFolderKey(pf).value(), kDev1);
  EXPECT_EQ(k.FolderFromPendingFolderKey(pf).value(), "pf");
  EXPECT_EQ(k.DeviceFromPendingDeviceKey(k.GeneratePendingDeviceKey("", kDev1)).value(), kDev1);

  // Numbers unknown to the indexes.
  std::string unknown = dk.b;
  // Bytes 4 and 8 are the low bytes of the big-endian folder and device numbers, so the key now
  // asks for number 7 in both indexes.
  unknown[4] = '\x07';
  unknown[8] = '\x07';
  EXPECT_FALSE(k.FolderFromDeviceFileKey(unknown));
  EXPECT_FALSE(k.DeviceFromDeviceFileKey(unknown));
}

// Keys that came out of the store shorter than their type never read out
// of range: they are errors or unknown.
TEST(Keyer, ShortKeysAreErrors) {
  TempStore s;
  Indexes ix(s.be());
  auto& k = ix.keyer;
  // Without them the folder and device lookups would fail on an unknown number, and a missing
  // length check would go unnoticed.
  ASSERT_TRUE(k.GenerateDeviceFileKey("", "default", kDev1, ""));  // numbers 0 exist
  const std::string zeros(36, '\0');
  struct Case {
    const char* what;
    // For example, 36 is one less than type 1 + folder 4 + hash 32, and 12 is one less than type 1
    // + folder 4 + sequence 8.
    size_t len;  // one byte short of the layout
    std::function<bool(std::string_view)> fails;
  } cases[] = {
      {"NameFromDeviceFileKey", 8, [&](std::string_view b) { return !k.NameFromDeviceFileKey(b); }},
      {"NameFromGlobalVersionKey", 4, [&](std::string_view b) { return !k.NameFromGlobalVersionKey(b); }},
      {"NameFromBlockMapKey", 36, [&](std::string_view b) { return !k.NameFromBlockMapKey(b); }},
      {"NameFromBlockListMapKey", 36, [&](std::string_view b) { return !k.NameFromBlockListMapKey(b); }},
      {"SequenceFromSequenceKey", 12, [&](std::string_view b) { return !k.SequenceFromSequenceKey(b); }},
      {"FolderFromPendingFolderKey", 4, [&](std::string_view b) { return !k.FolderFromPendingFolderKey(b); }},
      {"DeviceFromPendingDeviceKey", 0, [&](std::string_view b) { return !k.DeviceFromPendingDeviceKey(b); }},
      {"DeviceFromDeviceFileKey", 8, [&](std::string_view b) { return !k.DeviceFromDeviceFileKey(b); }},
      {"FolderFromDeviceFileKey", 4, [&](std::string_view b) { return !k.FolderFromDeviceFileKey(b); }},
      {"FolderFromIndexIDKey", 8, [&](std::string_view b) { return !k.FolderFromIndexIDKey(b); }},
      {"DeviceFromPendingFolderKey", 4, [&](std::string_view b) { return !k.DeviceFromPendingFolderKey(b); }},
  };
  for (const auto& c : cases) {
    // A heap copy of exactly that length, so that ASan sees any read past it.
    auto* buf = new char[c.len + 1];
    std::memcpy(buf, zeros.data(), c.len);
    EXPECT_TRUE(c.fails(std::string_view(buf, c.len))) << c.what;
    delete[] buf;
  }
  EXPECT_TRUE(k.NameFromDeviceFileKey(std::string(8, '\0')).error().Is(ErrShortKey()));
  // At exactly the layout's length the name is empty.
  EXPECT_EQ(k.NameFromDeviceFileKey(std::string(9, '\0')).value(), "");
}

TEST(Keyer, BuffersAreReused) {
  TempStore s;
  Indexes ix(s.be());
  auto& k = ix.keyer;
  std::string buf;
  // Room for both keys below, 9 + 11 = 20 bytes and 6 bytes, so neither call has a reason to
  // reallocate and the data pointer must stay the same.
  buf.reserve(64);
  const char* storage = buf.data();
  auto a = k.GenerateDeviceFileKey(std::move(buf), "default", kDev1, "a-long-name").value();
  EXPECT_EQ(a.b.data(), storage);
  auto b = k.GenerateGlobalVersionKey(std::move(a.b), "default", "b").value();
  EXPECT_EQ(b.b.data(), storage);
  // This key is shorter than the one the buffer held before, so a leftover tail would show up
  // here.
  EXPECT_EQ(Hex(b.b), "01 00 00 00 00 62");
  // Too small: a new buffer of the key's length.
  std::string small;
  auto c = k.GenerateSequenceKey(std::move(small), "default", 1).value();
  EXPECT_EQ(c.b.size(), 13u);
}

// Keys are compared byte by byte, so numeric order needs big-endian numbers. The value 256 tests
// this: in little-endian it would start with 00 and sort before 1, which would start with 01.
TEST(Keyer, SequenceKeysSortNumerically) {
  TempStore s;
  Indexes ix(s.be());
  auto k1 = ix.keyer.GenerateSequenceKey("", "f", 1).value().b;
  auto k2 = ix.keyer.GenerateSequenceKey("", "f", 2).value().b;
  auto k256 = ix.keyer.GenerateSequenceKey("", "f", 256).value().b;
  // Skips the type byte and the folder number.
  EXPECT_EQ(Hex(k1.substr(5)), "00 00 00 00 00 00 00 01");
  EXPECT_LT(k1, k2);
  EXPECT_LT(k2, k256);
}

TEST(SmallIndex, NumbersSurviveRestartAndRetiredOnesStayRetired) {
  TempStore s;
  std::string key;
  {
    // The scope ends this set before the store is reopened, so the second set knows only what was
    // stored.
    Indexes ix(s.be());
    EXPECT_EQ(ix.folders->ID("a").value(), 0u);
    EXPECT_EQ(ix.folders->ID("b").value(), 1u);
    EXPECT_EQ(ix.folders->ID("a").value(), 0u);
    ASSERT_TRUE(ix.folders->Delete("b"));
    // Deleting a value that has no number succeeds and changes nothing.
    ASSERT_TRUE(ix.folders->Delete("never-seen"));
    EXPECT_FALSE(ix.folders->Val(1));
    key = ix.keyer.GenerateDeviceFileKey("", "a", kDev1, "file").value().b;
  }
  // A damaged index entry, shorter than its layout, is passed over.
  ASSERT_TRUE(s.be()->Put(std::string("\x06\x00\x00\x09", 4), "short"));
  s.Reopen();
  Indexes ix(s.be());
  EXPECT_EQ(ix.folders->Val(0).value(), "a");
  EXPECT_FALSE(ix.folders->Val(1));
  EXPECT_EQ(ix.folders->Values(), std::vector<std::string>{"a"});
  EXPECT_EQ(ix.folders->ID("c").value(), 2u);  // above the retired number
  EXPECT_EQ(ix.folders->ID("b").value(), 3u);  // a retired value comes back with a new number
  // The values come back sorted by text, not by number: "b" now has 3 and "c" has 2.
  EXPECT_EQ(ix.folders->Values(), (std::vector<std::string>{"a", "b", "c"}));
  // A key read back after the restart still names its folder and device.
  EXPECT_EQ(ix.keyer.FolderFromDeviceFileKey(key).value(), "a");
  EXPECT_EQ(ix.keyer.DeviceFromDeviceFileKey(key).value(), kDev1);
}

// A failed store hands out nothing: the maps and the next number stay.
TEST(SmallIndex, FailedStoreChangesNothing) {
  TempStore s;
  auto faulty = std::make_shared<FaultyBackend>(s.be());
  auto idx = SmallIndex::New(faulty, KeyTypeDeviceIdx).value();
  faulty->fail_writes = true;
  auto id = idx->ID("x");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "write refused");
  EXPECT_TRUE(idx->Values().empty());
  EXPECT_FALSE(idx->Val(0));
  faulty->fail_writes = false;
  // The refused store for "x" did not use up number 0.
  EXPECT_EQ(idx->ID("y").value(), 0u);
  faulty->fail_writes = true;
  EXPECT_FALSE(idx->Delete("y"));
  // A refused delete leaves the value and its number in place.
  EXPECT_EQ(idx->Val(0).value(), "y");
  faulty->fail_writes = false;
  faulty->fail_reads = true;
  auto broken = SmallIndex::New(faulty, KeyTypeFolderIdx);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "loading small index: read refused");
}

TEST(SmallIndex, ConcurrentFirstUseGivesOneNumber) {
  TempStore s;
  auto idx = SmallIndex::New(s.be(), KeyTypeFolderIdx).value();
  std::vector<uint32_t> got(8);
  std::vector<std::thread> ts;
  // Every thread writes only its own element of got, which has its full size beforehand, so the
  // results need no lock.
  for (size_t i = 0; i < got.size(); i++) ts.emplace_back([&, i] { got[i] = idx->ID("same").value(); });
  for (auto& t : ts) t.join();
  for (uint32_t g : got) EXPECT_EQ(g, 0u);
  // Getting 1 shows that the eight racing calls used up a single number.
  EXPECT_EQ(idx->ID("other").value(), 1u);
}

}  // namespace
}  // namespace talvorine::db
