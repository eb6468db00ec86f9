/*
 * Checks the ordering of version lists without a database. Put plays the part of a write: it
 * updates the list and then records the file in FakeGetter, from which later updates read when
 * versions are concurrent. Shape reduces a list to short texts, so that a test can compare the
 * whole order at once, and the getter's counter and fail switch show when a read takes place and
 * what its error does.
 */
#include "talvorine/lib/db/versionlist.h"

#include <gtest/gtest.h>

#include <map>

#include "talvorine/lib/protocol/messages.h"

namespace talvorine::db {
namespace {

// Device IDs of 32 equal bytes. Shape turns the first byte back into the letter, 0x0a to A.
const std::string A(32, '\x0a'), B(32, '\x0b'), C(32, '\x0c');

protocol::Vector Vec(std::initializer_list<std::pair<uint64_t, uint64_t>> cs) {
  protocol::Vector v;
  for (auto [id, val] : cs) {
    auto& c = v.Counters.emplace_back();
    c.ID = id;
    c.Value = val;
  }
  return v;
}

// The name is fixed, as FakeGetter expects exactly this one. The modification time matters only
// between concurrent versions.
protocol::FileInfo File(protocol::Vector v, int64_t mtime = 100, bool invalid = false, bool deleted = false) {
  protocol::FileInfo f;
  f.Name = "name";
  f.Version = std::move(v);
  f.ModifiedS = mtime;
  f.RawInvalid = invalid;
  f.Deleted = deleted;
  return f;
}

// The stored records of the test: what GetFile reads.
class FakeGetter final : public FileGetter {
 public:
  std::map<std::string, protocol::FileInfo> stored;  // by device
  int reads = 0;
  bool fail = false;
  base::Result<std::optional<protocol::FileInfo>> GetFile(std::string_view folder, std::string_view device,
                                                          std::string_view name) override {
    // Counted before the fail switch is looked at, so failed reads count too.
    reads++;
    EXPECT_EQ(folder, "fold");
    EXPECT_EQ(name, "name");
    if (fail) return base::Fail("read failed");
    auto it = stored.find(std::string(device));
    // No record is a successful read with an empty optional, which the ordering treats differently
    // from the error above.
    if (it == stored.end()) return std::optional<protocol::FileInfo>();
    return std::optional<protocol::FileInfo>(it->second);
  }
};

// Stores the device's record and updates the list with it.
UpdateResult Put(VersionList& vl, FakeGetter& g, const std::string& dev, const protocol::FileInfo& f) {
  // The list is updated first and the record stored afterwards, so during the update the getter
  // holds only what earlier calls left.
  auto r = Update(vl, "fold", dev, FileRef(f), g);
  EXPECT_TRUE(r) << r.error().Text();
  g.stored[dev] = f;
  return r ? *r : UpdateResult{};
}

// The entries as "v:devices|invalid" texts, first entry first, devices by
// their first byte.
std::vector<std::string> Shape(const VersionList& vl) {
  std::vector<std::string> out;
  for (const auto& fv : vl.RawVersions) {
    std::string s = protocol::String(fv.Version) + ":";
    // Valid devices stand before the bar and invalid ones after it: "AB|C" means that A and B are
    // valid and C is not.
    for (const auto& d : fv.Devices) s += static_cast<char>('A' + d[0] - 0x0a);
    s += "|";
    for (const auto& d : fv.InvalidDevices) s += static_cast<char>('A' + d[0] - 0x0a);
    out.push_back(s);
  }
  return out;
}

// V2 is newer than V1. VB counts under another ID and is concurrent with both.
const std::string V1 = "{[{1 1}]}", V2 = "{[{1 2}]}", VB = "{[{2 1}]}", VAB = "{[{1 1} {2 1}]}";

TEST(VersionList, FirstRecordOnEmptyList) {
  for (bool invalid : {false, true}) {
    VersionList vl;
    FakeGetter g;
    auto r = Put(vl, g, A, File(Vec({{1, 1}}), 100, invalid));
    EXPECT_EQ(Shape(vl), std::vector<std::string>{invalid ? V1 + ":|A" : V1 + ":A|"});
    EXPECT_FALSE(r.have_old_global);
    EXPECT_FALSE(r.have_removed);
    EXPECT_TRUE(r.global_changed);
    EXPECT_EQ(r.global, vl.RawVersions[0]);
  }
}

TEST(VersionList, EqualVersionJoinsAndNewerInvalidStaysBehindTheGlobal) {
  VersionList vl;
  FakeGetter g;
  Put(vl, g, A, File(Vec({{1, 1}})));
  // An equal version joins A's entry behind A and makes no second one. B was not in the list
  // before, so nothing is reported as removed.
  auto r = Put(vl, g, B, File(Vec({{1, 1}})));
  EXPECT_EQ(Shape(vl), std::vector<std::string>{V1 + ":AB|"});
  EXPECT_FALSE(r.global_changed);
  EXPECT_TRUE(r.have_old_global);
  EXPECT_FALSE(r.have_removed);

  // A strictly newer invalid version goes first, yet the global stays.
  r = Put(vl, g, C, File(Vec({{1, 2}}), 100, true));
  EXPECT_EQ(Shape(vl), (std::vector<std::string>{V2 + ":|C", V1 + ":AB|"}));
  EXPECT_FALSE(r.global_changed);
  // Entry 0 has only an invalid device, so the search moves on to V1.
  EXPECT_EQ(FindGlobal(vl), 1);
  EXPECT_EQ(GetGlobal(vl)->Devices.size(), 2u);
  EXPECT_EQ(g.reads, 0);  // no concurrent versions: nothing read
  EXPECT_EQ(String(vl), "{{Version:{[{1 2}]}, Deleted:false, Devices:{}, Invalid:{BQGAYDA}}, "
                        "{Version:{[{1 1}]}, Deleted:false, Devices:{BIFAUCQ, BMFQWCY}, Invalid:{}}}");
}

TEST(VersionList, AllInvalidListHasAnInvalidGlobal) {
  VersionList vl;
  FakeGetter g;
  Put(vl, g, A, File(Vec({{1, 1}}), 100, true));
  // The newer version goes in front although both are invalid, and with no valid entry to find,
  // the global falls back to position 0.
  Put(vl, g, B, File(Vec({{1, 2}}), 100, true));
  const FileVersion* gl = GetGlobal(vl);
  ASSERT_NE(gl, nullptr);
  EXPECT_EQ(FindGlobal(vl), 0);
  EXPECT_TRUE(IsInvalid(*gl));
  EXPECT_EQ(GetGlobal(VersionList{}), nullptr);
  EXPECT_EQ(FindGlobal(VersionList{}), -1);
}

// Concurrent versions: validity first, then the conflict rule against the
// stored record of the entry's first device.
TEST(VersionList, ConcurrentVersionsOrder) {
  // The two versions of each case share no counter and are therefore concurrent, which leaves the
  // order to validity, deletion and modification time.
  struct Case {
    const char* what;
    // The first record is already stored when the second is put, so the second always plays the
    // new record and the first the existing one.
    protocol::FileInfo first, second;  // A's record, then B's
    std::vector<std::string> want;
  } cases[] = {
      {"later modification first", File(Vec({{1, 1}}), 100), File(Vec({{2, 1}}), 200), {VB + ":B|", V1 + ":A|"}},
      {"earlier modification behind", File(Vec({{1, 1}}), 200), File(Vec({{2, 1}}), 100), {V1 + ":A|", VB + ":B|"}},
      // Equal times: the new record wins when its vector compares
      // concurrent-greater: {1 1} against {2 1} does, not the other way.
      {"equal times, new wins", File(Vec({{2, 1}}), 100), File(Vec({{1, 1}}), 100), {V1 + ":B|", VB + ":A|"}},
      {"equal times, new loses", File(Vec({{1, 1}}), 100), File(Vec({{2, 1}}), 100), {V1 + ":A|", VB + ":B|"}},
      {"deletion behind modification", File(Vec({{1, 1}}), 100), File(Vec({{2, 1}}), 300, false, true),
       {V1 + ":A|", VB + ":B|"}},
      {"modification ahead of deletion", File(Vec({{1, 1}}), 300, false, true), File(Vec({{2, 1}}), 100),
       {VB + ":B|", V1 + ":A|"}},
      {"valid ahead of invalid", File(Vec({{1, 1}}), 100, true), File(Vec({{2, 1}}), 50), {VB + ":B|", V1 + ":|A"}},
      {"invalid behind valid", File(Vec({{1, 1}}), 50), File(Vec({{2, 1}}), 100, true), {V1 + ":A|", VB + ":|B"}},
  };
  // Time is the weaker criterion: a deletion at 300 stays behind a modification at 100, and a
  // valid record at 50 goes ahead of an invalid one at 100.
  for (const auto& c : cases) {
    VersionList vl;
    FakeGetter g;
    Put(vl, g, A, c.first);
    Put(vl, g, B, c.second);
    EXPECT_EQ(Shape(vl), c.want) << c.what;
  }
}

TEST(VersionList, ConcurrentEntryWithoutStoredRecordLosesItsPlace) {
  VersionList vl;
  FakeGetter g;
  Put(vl, g, A, File(Vec({{1, 1}}), 500));
  // By time, 1 against 500, B would lose. With A's record gone there is nothing to compare with,
  // and B goes first.
  g.stored.clear();
  Put(vl, g, B, File(Vec({{2, 1}}), 1));
  EXPECT_EQ(Shape(vl), (std::vector<std::string>{VB + ":B|", V1 + ":A|"}));
}

TEST(VersionList, ReadErrorEndsTheUpdate) {
  VersionList vl;
  FakeGetter g;
  Put(vl, g, A, File(Vec({{1, 1}})));
  g.fail = true;
  // The versions are concurrent and both records valid, so the update has to read A's record. The
  // getter's error comes back with its text unchanged.
  auto r = Update(vl, "fold", B, FileRef(File(Vec({{2, 1}}))), g);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "read failed");
}

TEST(VersionList, SameVersionAgainRejoins) {
  VersionList vl;
  FakeGetter g;
  Put(vl, g, A, File(Vec({{1, 1}})));
  Put(vl, g, B, File(Vec({{1, 1}})));
  // A is taken out, which leaves B, and is then appended to the same entry: hence BA. The entry
  // never lost its last valid device, so the global stays.
  auto r = Put(vl, g, A, File(Vec({{1, 1}})));
  EXPECT_EQ(Shape(vl), std::vector<std::string>{V1 + ":BA|"});
  EXPECT_TRUE(r.have_removed);
  EXPECT_EQ(r.removed.Devices.size(), 2u);  // the entry as it was
  EXPECT_FALSE(r.global_changed);

  // As the only device of its entry, the entry is made again where the
  // rule puts it.
  VersionList two;
  FakeGetter g2;
  Put(two, g2, A, File(Vec({{1, 1}}), 100));
  Put(two, g2, B, File(Vec({{2, 1}}), 50));
  ASSERT_EQ(Shape(two), (std::vector<std::string>{V1 + ":A|", VB + ":B|"}));
  // B's entry disappears with its only device and is built anew. Against A's stored record, 50
  // loses to 100 again, so it ends up in the same place.
  Put(two, g2, B, File(Vec({{2, 1}}), 50));
  EXPECT_EQ(Shape(two), (std::vector<std::string>{V1 + ":A|", VB + ":B|"}));
}

TEST(VersionList, ValidityAloneChangesTheGlobal) {
  VersionList vl;
  FakeGetter g;
  Put(vl, g, A, File(Vec({{1, 1}})));
  // The version is the same and only validity differs, which is enough for a changed global. A was
  // the only device, so the list was empty for a moment between removal and insertion.
  auto r = Put(vl, g, A, File(Vec({{1, 1}}), 100, true));
  EXPECT_TRUE(r.global_changed);
  EXPECT_TRUE(IsInvalid(r.global));
  EXPECT_FALSE(IsInvalid(r.old_global));
  // {1 2} {2 1} includes {1 1} and is newer, so it goes in front without a look at stored records.
  r = Put(vl, g, B, File(Vec({{1, 2}, {2, 1}})));
  EXPECT_TRUE(r.global_changed);
  EXPECT_EQ(Shape(vl), (std::vector<std::string>{"{[{1 2} {2 1}]}:B|", V1 + ":|A"}));
}

TEST(VersionList, Pop) {
  VersionList vl;
  FakeGetter g;
  Put(vl, g, A, File(Vec({{1, 2}})));
  // Same version as A's, so B joins that entry on the invalid side.
  Put(vl, g, B, File(Vec({{1, 2}}), 100, true));
  Put(vl, g, C, File(Vec({{1, 1}})));
  ASSERT_EQ(Shape(vl), (std::vector<std::string>{V2 + ":A|B", V1 + ":C|"}));

  auto none = Pop(vl, std::string(32, '\x01'));
  EXPECT_FALSE(none.found);
  EXPECT_FALSE(none.global_changed);
  EXPECT_EQ(Shape(vl).size(), 2u);

  // The global entry's last valid device leaves; the invalid one stays.
  auto p = Pop(vl, A);
  EXPECT_TRUE(p.found);
  EXPECT_TRUE(p.global_changed);
  EXPECT_EQ(p.removed.Devices, std::vector<std::string>{A});  // as it was
  EXPECT_EQ(Shape(vl), (std::vector<std::string>{V2 + ":|B", V1 + ":C|"}));
  EXPECT_EQ(FindGlobal(vl), 1);

  // An invalid device that is not the global's: no change.
  p = Pop(vl, B);
  EXPECT_TRUE(p.found);
  EXPECT_FALSE(p.global_changed);
  EXPECT_EQ(Shape(vl), std::vector<std::string>{V1 + ":C|"});

  // The only entry goes away with its device.
  p = Pop(vl, C);
  EXPECT_TRUE(p.global_changed);
  EXPECT_TRUE(Empty(vl));

  // The same, now invalid, entry stays global.
  VersionList same;
  FakeGetter g2;
  Put(same, g2, A, File(Vec({{1, 1}})));
  Put(same, g2, B, File(Vec({{1, 1}}), 100, true));
  // Here no other entry can take over. The entry remains global through the fallback, yet the
  // change is reported because it turned from valid to invalid.
  p = Pop(same, A);
  EXPECT_TRUE(p.global_changed);
  EXPECT_TRUE(IsInvalid(*GetGlobal(same)));
}

TEST(VersionList, FindAndGet) {
  VersionList vl;
  FakeGetter g;
  Put(vl, g, A, File(Vec({{1, 2}})));
  Put(vl, g, B, File(Vec({{1, 1}}), 100, true));
  DevicePosition p = FindDevice(vl, B);
  EXPECT_TRUE(p.found);
  EXPECT_TRUE(p.invalid);
  // The older version stands second. index is 0 because it counts within InvalidDevices alone.
  EXPECT_EQ(p.entry, 1);
  EXPECT_EQ(p.index, 0);
  ASSERT_NE(Get(vl, B), nullptr);
  EXPECT_EQ(Get(vl, B)->InvalidDevices[0], B);
  EXPECT_EQ(Get(vl, C), nullptr);
  EXPECT_EQ(FirstDevice(vl.RawVersions[1]).value(), B);
  // An entry without any device gives nullopt, where the one above fell back to its invalid
  // device.
  EXPECT_FALSE(FirstDevice(FileVersion{}));
}

}  // namespace
}  // namespace talvorine::db
