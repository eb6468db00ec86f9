/*
 * Writes databases in old layouts with raw puts, runs the migrations over them and checks the
 * outcome both in the stored bytes and through an ordinary file set and snapshot. A record written
 * this way brings no counts, sequence entries or need entries with it, so whatever of those is
 * found afterwards came from a migration. Which migrations ran is read back from the captured log,
 * so a run that is to be judged alone needs a cleared log before it. Some tests start the whole
 * update from the stored versions, while others call a single migration with a chosen starting
 * schema.
 */
#include "talvorine/lib/db/schemaupdater.h"

#include <gtest/gtest.h>

#include "talvorine/lib/db/backend/logcapture_test.h"
#include "talvorine/lib/db/dbtest_test.h"
#include "talvorine/lib/db/namespaced.h"

namespace talvorine::db {
namespace {

using namespace testing;
using backend::testing::LogLines;

const std::string kFolder = "default";

// Writes databases in the layouts of older schemas: records stored whole,
// global lists in the deprecated form, the version values as given.
class OldDB {
 public:
  DBFixture d;
  Keyer& k() { return d.ll->keyer(); }

  // An absent argument writes no key at all, which differs from storing 0: the test table uses it
  // for databases that have never recorded that value. A failing ASSERT ends this helper only; the
  // calling test goes on.
  void Versions(std::optional<int64_t> schema, std::optional<int64_t> migration,
                std::optional<std::string> min = std::nullopt) {
    auto kv = NewMiscDataNamespace(d.be);
    if (schema) {
      ASSERT_TRUE(kv.PutInt64(kDBVersionKey, *schema));
    }
    if (migration) {
      ASSERT_TRUE(kv.PutInt64(kDBMigrationVersionKey, *migration));
    }
    if (min) {
      ASSERT_TRUE(kv.PutString(kDBMinTalvorineVersionKey, *min));
    }
  }
  std::tuple<int64_t, int64_t, std::string> Stored() {
    auto kv = NewMiscDataNamespace(d.be);
    return {kv.Int64(kDBVersionKey).value().value, kv.Int64(kDBMigrationVersionKey).value().value,
            kv.String(kDBMinTalvorineVersionKey).value().value};
  }
  // Goes straight to the backend with the blocks and the version inside the record, as older
  // schemas kept them. FileSet::Update would store block lists apart and so hide what the
  // migrations have to do.
  void Record(const protocol::DeviceID& dev, const protocol::FileInfo& f) {
    ASSERT_TRUE(d.be->Put(k().GenerateDeviceFileKey("", kFolder, dev.View(), f.Name).value().b, f.Marshal()));
  }
  // Entries in order: (device, version, invalid).
  void List(const std::string& name, std::vector<std::tuple<protocol::DeviceID, protocol::Vector, bool>> entries) {
    // The entries are stored in the order given, without sorting or checks, so the caller must put
    // the best valid version first and the invalid ones last, as the old layout did. No check is
    // made that a listed device has a record, and one test relies on that.
    VersionListDeprecated vl;
    for (auto& [dev, v, invalid] : entries) {
      FileVersionDeprecated e;
      e.Device = std::string(dev.View());
      e.Version = v;
      e.Invalid = invalid;
      vl.Versions.push_back(e);
    }
    ASSERT_TRUE(d.be->Put(k().GenerateGlobalVersionKey("", kFolder, name).value().b, vl.Marshal()));
  }
  base::Status Run() { return UpdateSchema(d.ll); }
  std::vector<std::string> Migrations() {
    std::vector<std::string> out;
    // Numbers without a migration of their own, such as 4 or 8, are tried too and simply have no
    // log line. The dots after the number keep migration 1 apart from 10 to 18.
    for (int m = 1; m <= 18; m++) {
      if (LogLines::Get().Has(fmt::format("Running database migration {}...", m))) out.push_back(std::to_string(m));
    }
    return out;
  }
  // The log capture is shared by the tests, so lines of an earlier one would otherwise count as
  // migrations of this database. The fixture member is built before this body runs, so its own
  // lines go as well.
  OldDB() { LogLines::Get().Clear(); }
};

// Marks a copy in the old way, with the raw flag. After the migrations a local record like this
// must have the raw flag off and the ignored flag set instead.
protocol::FileInfo Invalid(protocol::FileInfo f) {
  f.RawInvalid = true;
  return f;
}

// A database of the first layout goes through all fourteen rows.
TEST(SchemaUpdater, OldestLayoutBecomesCurrent) {
  // No version values are written here, so the update starts from the very beginning. Each record
  // stands for one conversion: inline blocks, an old link type, a name with a leading slash, a
  // deleted file, an invalid local record and a version with eleven counters.
  OldDB o;
  protocol::FileInfo a = File("a", Ver({{1, 2}}), Range(0, 5));
  protocol::FileInfo link = File("link", Ver({{1, 1}}));
  link.Type = protocol::FileInfoTypeSymlinkFile;
  protocol::FileInfo c = File("c", Ver({{2, 1}}));
  c.Deleted = true;
  o.Record(Local(), a);
  o.Record(Dev(1), File("a", Ver({{1, 1}}), Range(10, 4)));
  o.Record(Local(), link);
  o.Record(Local(), File("/abs", Ver({{1, 1}})));
  o.Record(Dev(1), c);
  // Invalid records are not in the lists of this layout.
  o.Record(Dev(2), File("d", Ver({{2, 1}}), {30}));
  o.Record(Local(), Invalid(File("d", Ver({{3, 1}}))));
  o.Record(Local(), File("long", LongVer(11), Range(40, 4)));
  o.List("a", {{Local(), Ver({{1, 2}}), false}, {Dev(1), Ver({{1, 1}}), false}});
  o.List("link", {{Local(), Ver({{1, 1}}), false}});
  o.List("/abs", {{Local(), Ver({{1, 1}}), false}});
  o.List("c", {{Dev(1), Ver({{2, 1}}), false}});
  o.List("d", {{Dev(2), Ver({{2, 1}}), false}});
  o.List("long", {{Local(), LongVer(11), false}});
  // A record of a folder number that was never handed out, and an index ID.
  ASSERT_TRUE(o.d.be->Put(std::string("\x00\x00\x00\x00\x4d\x00\x00\x00\x01x", 10), "junk"));
  ASSERT_TRUE(o.d.ll->SetIndexID(Dev(1).View(), kFolder, 5));

  ASSERT_TRUE(o.Run());
  EXPECT_EQ(o.Stored(), std::make_tuple(int64_t(14), int64_t(18), std::string("v1.9.0")));
  EXPECT_EQ(o.Migrations().size(), 14u);
  // The length is passed explicitly because the key holds zero bytes; built from a plain C string
  // it would end at the first of them.
  EXPECT_FALSE(o.d.be->Get(std::string("\x00\x00\x00\x00\x4d\x00\x00\x00\x01x", 10)));
  EXPECT_EQ(CountKeys(*o.d.be, KeyTypeIndexID), 0u);

  auto set = o.d.Set(kFolder);
  auto snap = set->Snapshot().value();
  // Records: block lists stored apart, the link type, invalid as ignored.
  auto [la, ok] = snap->Get(Local(), "a");
  ASSERT_TRUE(ok);
  EXPECT_EQ(la.Blocks.size(), 5u);
  // The snapshot joins a record with its separately stored blocks, so only the raw bytes can show
  // that the five blocks have left the record itself.
  protocol::FileInfo raw;
  ASSERT_TRUE(raw.Unmarshal(o.d.be->Get(o.k().GenerateDeviceFileKey("", kFolder, Local().View(), "a").value().b).value()));
  EXPECT_TRUE(raw.Blocks.empty());
  EXPECT_EQ(snap->Get(Local(), "link").first.Type, protocol::FileInfoTypeSymlink);
  EXPECT_FALSE(snap->Get(Local(), "/abs").second);
  auto d = snap->Get(Local(), "d").first;
  EXPECT_FALSE(d.RawInvalid);
  EXPECT_EQ(d.LocalFlags, protocol::LocalFlagIgnored);
  EXPECT_EQ(snap->Get(Local(), "long").first.Version.Counters.size(), 11u);
  // Lists in the current form.
  EXPECT_TRUE(snap->DebugGlobalVersions("/abs").RawVersions.empty());
  auto cl = snap->DebugGlobalVersions("c");
  ASSERT_EQ(cl.RawVersions.size(), 1u);
  EXPECT_TRUE(cl.RawVersions[0].Deleted);
  auto al = snap->DebugGlobalVersions("a");
  ASSERT_EQ(al.RawVersions.size(), 2u);
  EXPECT_EQ(al.RawVersions[0].Devices, std::vector<std::string>{std::string(Local().View())});
  // Sequence entries for every local record, the block-list map, and need
  // entries as the lists give them.
  std::vector<std::string> seq;
  snap->WithHaveSequence(0, [&](const FileIntf& f) {
    seq.emplace_back(f.FileName());
    return true;
  });
  // Records come in sequence order, and the numbers the migration hands out are not what is tested
  // here, so the names are sorted before the comparison.
  std::sort(seq.begin(), seq.end());
  EXPECT_EQ(seq, (std::vector<std::string>{"a", "d", "link", "long"}));
  // Two entries, for "a" and "long": they are the local records that have blocks. The link and the
  // local "d" have none, and "/abs" is gone.
  EXPECT_EQ(Dump(*o.d.be, FolderKeyPrefix(o.k(), KeyTypeBlockListMap, kFolder).value()).size(), 2u);
  std::vector<std::string> need;
  snap->WithNeedTruncated(Local(), [&](const FileIntf& f) {
    need.emplace_back(f.FileName());
    return true;
  });
  // Only "d" is needed: its valid version is held by device 2, while the local one was invalid.
  // "c" is deleted everywhere it is known and the local device never had it, and for the other
  // names the local device has the global version.
  EXPECT_EQ(need, std::vector<std::string>{"d"});
  EXPECT_EQ(o.d.ll->CheckLocalNeed(kFolder).value(), 0);
  // Counts that a recount confirms.
  auto fresh = o.d.ll->RecalcMeta(kFolder).value();
  EXPECT_TRUE(Equal(snap->GlobalSize(), fresh->GetCounts(Global().View(), 0)));
  EXPECT_TRUE(Equal(snap->NeedSize(Local()), fresh->GetCounts(Local().View(), needCountsFlag)));
  EXPECT_EQ(snap->LocalSize().Files, 2);  // "a" and "long"; "d" counts as ignored
}

TEST(SchemaUpdater, WhichRowsRun) {
  struct Case {
    const char* what;
    std::optional<int64_t> schema, migration;
    std::vector<std::string> ran;
    bool writes;
  } cases[] = {
      {"current", 14, 18, {}, false},
      {"current, later migration", 14, 25, {}, false},
      {"14 without a migration number", 14, std::nullopt, {"16", "17", "18"}, true},
      {"7 with migration 3", 7, 3, {"9", "10", "11", "13", "14", "16", "17", "18"}, true},
      // A migration number beyond what schema 11 can have had does not skip
      // schema 11's remaining rows.
      {"11 with migration 18", 11, 18, {"13", "14", "16", "17", "18"}, true},
      {"empty database", std::nullopt, std::nullopt,
       {"1", "2", "3", "5", "6", "7", "9", "10", "11", "13", "14", "16", "17", "18"}, true},
  };
  // Each case runs on a fresh database. The stored index ID gives the dump something to lose: in
  // the cases that must write nothing it has to survive along with every other key, since the
  // whole database is compared byte for byte.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OldDB o;
    o.Versions(c.schema, c.migration);
    ASSERT_TRUE(o.d.ll->SetIndexID(Dev(1).View(), kFolder, 5));
    auto before = Dump(*o.d.be, "");
    ASSERT_TRUE(o.Run());
    EXPECT_EQ(o.Migrations(), c.ran);
    if (!c.writes) {
      EXPECT_EQ(Dump(*o.d.be, ""), before);
      continue;
    }
    EXPECT_EQ(o.Stored(), std::make_tuple(int64_t(14), int64_t(18), std::string("v1.9.0")));
    EXPECT_TRUE(LogLines::Get().Has("Compacting database after migration..."));
  }
}

TEST(SchemaUpdater, NewerDatabaseIsRefused) {
  for (auto min : {std::optional<std::string>("v2.0.0"), std::optional<std::string>()}) {
    OldDB o;
    // Schema 15 is one above the current 14, while migration 3 is far behind 18. The refusal must
    // therefore follow from the schema alone and come before any pending migration writes
    // something, which the equal dumps show.
    o.Versions(15, 3, min);
    auto before = Dump(*o.d.be, "");
    auto st = o.Run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), min ? "Talvorine v2.0.0 required" : "newer Talvorine required");
    ASSERT_NE(st.error().As<DatabaseDowngradeDetail>(), nullptr);
    EXPECT_EQ(Dump(*o.d.be, ""), before);
  }
}

// A failed row leaves the versions of the last finished one; the next run
// starts with the failed row.
TEST(SchemaUpdater, ResumesAfterAFailedRow) {
  OldDB o;
  o.Versions(9, 9, "v1.4.0");
  o.Record(Local(), File("a", Ver({{1, 1}})));
  // The list names device 1, which has no record yet, and that is what migration 10 stops on.
  // Migration 9 is already recorded, so 10 is the first to run and the stored versions must stay
  // exactly as they were.
  o.List("a", {{Local(), Ver({{1, 1}}), false}, {Dev(1), Ver({{1, 1}}), false}});
  auto st = o.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "failed to do migration 10: device present in global list but missing as device/fileinfo entry");
  EXPECT_TRUE(st.error().Is(ErrEntryFromGlobalMissing()));
  EXPECT_EQ(o.Stored(), std::make_tuple(int64_t(9), int64_t(9), std::string("v1.4.0")));

  o.Record(Dev(1), File("a", Ver({{1, 1}})));
  // Without this, the attempt at migration 10 in the first run could stand in for the one expected
  // in the second.
  LogLines::Get().Clear();
  ASSERT_TRUE(o.Run());
  EXPECT_EQ(o.Migrations(), (std::vector<std::string>{"10", "11", "13", "14", "16", "17", "18"}));
  auto vl = o.d.Set(kFolder)->Snapshot().value()->DebugGlobalVersions("a");
  // Both devices hold the version {1:1}, so the converted list has one entry with two devices
  // rather than one entry for each.
  ASSERT_EQ(vl.RawVersions.size(), 1u);
  EXPECT_EQ(vl.RawVersions[0].Devices.size(), 2u);
}

TEST(SchemaUpdater, StepsThatDependOnTheStoredSchema) {
  // Migration 5 rebuilds the need entries only for schemas 3 and 4.
  for (int64_t prev : {2, 3}) {
    // Starting schemas 2 and 3 lie on either side of the limit. The planted entry "stale" has no
    // file behind it, so it survives where need is left alone; where need is rebuilt, only "x"
    // remains, which device 1 has and the local device lacks.
    OldDB o;
    o.Record(Dev(1), File("x", Ver({{2, 1}})));
    o.List("x", {{Dev(1), Ver({{2, 1}}), false}});
    ASSERT_TRUE(o.d.be->Put(o.k().GenerateNeedFileKey("", kFolder, "stale").value().b, ""));
    ASSERT_TRUE(SchemaUpdater(o.d.ll).UpdateSchemaTo5(prev));
    std::vector<std::string> names;
    for (const auto& [key, v] : Dump(*o.d.be, FolderKeyPrefix(o.k(), KeyTypeNeed, kFolder).value())) {
      names.push_back(key.substr(5));
    }
    EXPECT_EQ(names, prev == 3 ? std::vector<std::string>{"x"} : std::vector<std::string>{"stale"}) << prev;
  }
  // Migration 13 rewrites the records too below schema 12.
  for (int64_t prev : {11, 12}) {
    // The list is converted for both starting schemas, but only 11 also rewrites the record, and
    // the one block list stored apart is the sign of that.
    OldDB o;
    o.Record(Local(), File("a", Ver({{1, 1}}), Range(0, 5)));
    o.List("a", {{Local(), Ver({{1, 1}}), false}});
    ASSERT_TRUE(SchemaUpdater(o.d.ll).UpdateSchemaTo13(prev));
    EXPECT_EQ(CountKeys(*o.d.be, KeyTypeBlockList), prev < 12 ? 1u : 0u) << prev;
    VersionList vl;
    ASSERT_TRUE(vl.Unmarshal(o.d.be->Get(o.k().GenerateGlobalVersionKey("", kFolder, "a").value().b).value()));
    EXPECT_EQ(vl.RawVersions[0].Devices, std::vector<std::string>{std::string(Local().View())});
  }
}

// A local record whose block list is gone must be scanned again; its
// version stays, also when it is stored apart.
TEST(SchemaUpdater, MissingBlockListMeansRescan) {
  OldDB o;
  auto set = o.d.Set(kFolder);
  set->Update(Local(), {File("a", LongVer(11), Range(0, 5)), File("b", Ver({{1, 1}}), Range(10, 5))});
  for (const auto& [key, v] : Dump(*o.d.be, std::string(1, char(KeyTypeBlockList)))) {
    BlockList bl;
    ASSERT_TRUE(bl.Unmarshal(v));
    // The two files have different block ranges, so the first hash tells their lists apart: only
    // the list of "a" begins with block 0. "b" keeps its list and must come through unchanged.
    if (bl.Blocks[0].Hash == BlockHash(0)) {
      ASSERT_TRUE(o.d.be->Delete(key));
    }
  }
  ASSERT_TRUE(SchemaUpdater(o.d.ll).UpdateSchemaTo14(13));
  auto t = o.d.ll->NewReadOnlyTransaction().value();
  auto a = t->GetFile(kFolder, Local().View(), "a").value();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->LocalFlags, protocol::LocalFlagMustRescan);
  EXPECT_TRUE(a->Blocks.empty());
  EXPECT_EQ(a->Size, 0);
  EXPECT_EQ(a->Version.Counters.size(), 11u);
  auto b = t->GetFile(kFolder, Local().View(), "b").value();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Blocks.size(), 5u);
  // The counts are stored for a recount at the next load.
  CountsSet cs;
  ASSERT_TRUE(cs.Unmarshal(o.d.be->Get(o.k().GenerateFolderMetaKey("", kFolder).value()).value()));
  EXPECT_EQ(cs.Created, 0);
}

TEST(SchemaUpdater, ConvertVersionList) {
  // "y" is newer than "x", since counter 1 goes from 1 to 2. "z" counts under another ID and is
  // therefore concurrent with both, which covers the case where no order between versions exists.
  protocol::Vector x = Ver({{1, 1}}), y = Ver({{1, 2}}), z = Ver({{2, 1}});
  auto dep = [](std::vector<std::tuple<uint8_t, protocol::Vector, bool>> es) {
    VersionListDeprecated vl;
    for (auto& [d, v, inv] : es) {
      FileVersionDeprecated e;
      e.Device = std::string(Dev(d).View());
      e.Version = v;
      e.Invalid = inv;
      vl.Versions.push_back(e);
    }
    return vl;
  };
  // Builds the expected list from tuples of version, valid devices and invalid devices, in the
  // order the entries must have.
  auto cur = [](std::vector<std::tuple<protocol::Vector, std::vector<uint8_t>, std::vector<uint8_t>>> es) {
    VersionList vl;
    for (auto& [v, valid, invalid] : es) {
      FileVersion fv;
      fv.Version = v;
      for (uint8_t d : valid) fv.Devices.emplace_back(Dev(d).View());
      for (uint8_t d : invalid) fv.InvalidDevices.emplace_back(Dev(d).View());
      vl.RawVersions.push_back(fv);
    }
    return vl;
  };
  struct Case {
    const char* what;
    VersionListDeprecated in;
    VersionList out;
  } cases[] = {
      {"equal valid versions share an entry; older invalid ones get their own",
       dep({{0xA, y, false}, {0xB, y, false}, {0xC, x, true}, {0xD, x, true}}),
       cur({{y, {0xA, 0xB}, {}}, {x, {}, {0xC}}, {x, {}, {0xD}}})},
      {"only invalid entries", dep({{0xC, x, true}, {0xD, x, true}}), cur({{x, {}, {0xC, 0xD}}})},
      {"an invalid device joins its version", dep({{0xA, y, false}, {0xB, x, false}, {0xC, x, true}}),
       cur({{y, {0xA}, {}}, {x, {0xB}, {0xC}}})},
      {"a newer invalid version goes before", dep({{0xA, x, false}, {0xC, y, true}}),
       cur({{y, {}, {0xC}}, {x, {0xA}, {}}})},
      {"a concurrent invalid version goes last", dep({{0xA, x, false}, {0xC, z, true}}),
       cur({{x, {0xA}, {}}, {z, {}, {0xC}}})},
      {"empty", dep({}), cur({})},
  };
  for (const auto& c : cases) EXPECT_EQ(ConvertVersionList(c.in), c.out) << c.what << ": " << String(ConvertVersionList(c.in));
}

}  // namespace
}  // namespace talvorine::db
