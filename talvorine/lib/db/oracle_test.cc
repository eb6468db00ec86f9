// A property test against a model of what each device holds: random local
// and remote updates and drops over three devices and 200 names, with 0 to
// 6 blocks, deleted and invalid records. After every step the stored
// records equal the model, every global list holds exactly the devices
// that have the name (valid ones as valid, each with its record's version),
// the local need entries are exactly what Need gives over the lists, and
// the stored counts equal a fresh recount.
//
// Removing a device from a global list keeps the need counts and entries
// only partly in step (kept as designed: no device but the removed one gets
// a need count for the new global, and a dropped local device keeps need
// entries of deletions): after a drop the need counts and entries are left
// out of the comparison, the folder goes through the checks and recount of
// a load, and the reloaded file set must then match in everything.
//
// Reduced: 4 seeds of 120 steps; QUILLORA_LONG=1: 40 seeds of 1000 steps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "talvorine/lib/db/dbtest_test.h"

namespace talvorine::db {
namespace {

using namespace testing;

const std::string kFolder = "default";

struct Model {
  // device bytes -> name -> the stored record
  std::map<std::string, std::map<std::string, protocol::FileInfo>> have;
};

class Oracle {
 public:
  explicit Oracle(uint64_t seed) : rng_(seed) {
    devices_ = {Local(), Dev(0xA1), Dev(0xB2)};
    set_ = db_.Set(kFolder);
  }

  void Run(int steps) {
    for (int step = 0; step < steps; step++) {
      SCOPED_TRACE(::testing::Message() << "step " << step);
      bool drop = Pick(100) < 4;
      last_op_.clear();
      if (drop) {
        DoDrop(devices_[Pick(3)]);
      } else {
        DoUpdate(devices_[Pick(3)]);
      }
      Check(drop);
      if (::testing::Test::HasFailure()) std::fprintf(stderr, "last step: %s\n", last_op_.c_str());
      if (::testing::Test::HasFailure()) return;
    }
  }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  protocol::Vector RandomVersion() {
    protocol::Vector v;
    for (uint64_t id = 1; id <= 3; id++) {
      int value = Pick(4);
      if (value == 0) continue;
      protocol::Counter c;
      c.ID = id;
      c.Value = static_cast<uint64_t>(value);
      v.Counters.push_back(c);
    }
    if (v.Counters.empty()) v = Ver({{1, 1}});
    return v;
  }

  // The content follows from the name and the version, as it does between
  // real devices; validity is each device's own.
  protocol::FileInfo RandomRecord(const protocol::DeviceID& dev) {
    int n = Pick(200);
    char name[16];
    std::snprintf(name, sizeof name, "d%d/f%03d", n % 7, n);
    protocol::Vector v = RandomVersion();
    std::mt19937_64 content(std::hash<std::string>()(std::string(name) + protocol::String(v)));
    auto pick = [&](int k) { return static_cast<int>(content() % static_cast<uint64_t>(k)); };
    int kind = pick(10);
    protocol::FileInfo f;
    if (kind < 7) {
      std::vector<int> hashes;
      int nb = pick(7);
      for (int i = 0; i < nb; i++) hashes.push_back(pick(40));
      f = File(name, v, hashes);
    } else {
      f = File(name, v);
      f.Type = kind == 7 ? protocol::FileInfoTypeDirectory : protocol::FileInfoTypeSymlink;
    }
    f.ModifiedS = 1700000000 + pick(3);
    if (pick(8) == 0) {
      f.Deleted = true;
      f.Blocks.clear();
      f.Size = 0;
    }
    if (dev == Local()) {
      static const uint32_t kFlags[] = {0, 0, 0, 0, 0, 1, 2, 4, 8, 2 | 8};
      f.LocalFlags = kFlags[Pick(10)];
    } else {
      f.RawInvalid = Pick(8) == 0;
      f.Sequence = ++remote_seq_[std::string(dev.View())];
    }
    return f;
  }

  void DoUpdate(const protocol::DeviceID& dev) {
    std::vector<protocol::FileInfo> batch;
    int n = 1 + Pick(12);
    for (int i = 0; i < n; i++) batch.push_back(RandomRecord(dev));
    last_op_ = "update " + dev.String();
    for (const auto& f : batch) {
      last_op_ += "\n  " + f.Name + " " + protocol::String(f.Version) + (f.Deleted ? " deleted" : "") +
                  (protocol::IsInvalid(f) ? " invalid" : "");
    }
    set_->Update(dev, batch);
    // The model: the last record of a name wins; unchanged records stay.
    std::map<std::string, const protocol::FileInfo*> last;
    std::vector<std::string> order;
    for (const auto& f : batch) {
      if (!last.count(f.Name)) order.push_back(f.Name);
      last[f.Name] = &f;
    }
    auto& have = model_.have[std::string(dev.View())];
    for (const auto& name : order) {
      const protocol::FileInfo& f = *last[name];
      auto it = have.find(name);
      if (it != have.end() && Unchanged(FileRef(f), FileRef(it->second))) continue;
      have[name] = f;
    }
  }

  void DoDrop(const protocol::DeviceID& dev) {
    last_op_ = "drop " + dev.String();
    last_drop_local_ = dev == Local();
    set_->Drop(dev);
    model_.have.erase(std::string(dev.View()));
  }

  void Check(bool after_drop) {
    ASSERT_FALSE(db_.ll->Failed()) << db_.ll->FatalError()->Text();
    auto snap = set_->Snapshot();
    ASSERT_TRUE(snap);
    // Records.
    for (const auto& dev : devices_) {
      std::map<std::string, FileInfoTruncated> got;
      (*snap)->WithHaveTruncated(dev, [&](const FileIntf& f) {
        got[std::string(f.FileName())] = *f.AsTruncated();
        return true;
      });
      const auto& want = model_.have[std::string(dev.View())];
      ASSERT_EQ(got.size(), want.size()) << "records of " << dev.String();
      for (const auto& [name, w] : want) {
        auto it = got.find(name);
        ASSERT_NE(it, got.end()) << name;
        EXPECT_TRUE(protocol::Equal(it->second.Version, w.Version)) << name;
        EXPECT_EQ(it->second.Deleted, w.Deleted) << name;
        EXPECT_EQ(IsInvalid(it->second), protocol::IsInvalid(w)) << name;
        EXPECT_EQ(it->second.LocalFlags, w.LocalFlags) << name;
      }
    }
    // Global lists and the local need entries.
    std::set<std::string> want_need;
    std::map<std::string, std::set<std::string>> holders;
    for (const auto& [dev, files] : model_.have) {
      for (const auto& [name, f] : files) holders[name].insert(dev);
    }
    auto prefix = FolderKeyPrefix(db_.ll->keyer(), KeyTypeGlobal, kFolder);
    ASSERT_TRUE(prefix);
    size_t lists = 0;
    std::map<std::string, std::string> lists_text;
    for (const auto& [key, value] : Dump(*db_.be, *prefix)) {
      lists++;
      std::string name = key.substr(5);
      VersionList vl;
      ASSERT_TRUE(vl.Unmarshal(value));
      lists_text[name] = String(vl);
      std::set<std::string> in_list;
      for (const auto& fv : vl.RawVersions) {
        for (int invalid = 0; invalid < 2; invalid++) {
          for (const auto& d : invalid ? fv.InvalidDevices : fv.Devices) {
            in_list.insert(d);
            const auto& f = model_.have[d][name];
            EXPECT_EQ(protocol::IsInvalid(f), invalid == 1) << name;
            EXPECT_TRUE(protocol::Equal(f.Version, fv.Version)) << name;
          }
        }
      }
      EXPECT_EQ(in_list, holders[name]) << name;
      const FileVersion* g = GetGlobal(vl);
      ASSERT_NE(g, nullptr) << name;
      const FileVersion* l = db::Get(vl, Local().View());
      if (Need(*g, l != nullptr, l ? l->Version : protocol::Vector())) want_need.insert(name);
    }
    EXPECT_EQ(lists, holders.size());
    std::set<std::string> need_keys;
    auto nprefix = FolderKeyPrefix(db_.ll->keyer(), KeyTypeNeed, kFolder);
    for (const auto& [key, value] : Dump(*db_.be, *nprefix)) need_keys.insert(key.substr(5));
    if (after_drop) {
      // Everything but the need is exact already.
      (*snap)->Release();
      MetadataTracker stored(db_.ll->keyer(), nullptr);
      auto loaded = stored.FromDB(*db_.be, kFolder);
      // Dropping the local device where it held a global over an older
      // deletion takes a need count it never had: the count is set back to
      // zero and marked for a recount (part of the drift above).
      ASSERT_TRUE(loaded || (last_drop_local_ && loaded.error().Is(ErrInconsistentCounts())))
          << loaded.error().Text();
      auto fresh = db_.ll->RecalcMeta(kFolder);
      ASSERT_TRUE(fresh) << fresh.error().Text();
      CompareCounts(stored, **fresh, true);
      // The drift of a drop, repaired by the checks and recount of a load.
      auto repaired = db_.ll->GetMetaAndCheck(kFolder);
      ASSERT_TRUE(repaired) << repaired.error().Text();
      set_ = db_.Set(kFolder);
      return Check(false);
    }
    for (const auto& n : need_keys) {
      EXPECT_TRUE(want_need.count(n)) << "need entry for " << n << " that is not needed: " << lists_text[n];
    }
    for (const auto& n : want_need) {
      EXPECT_TRUE(need_keys.count(n)) << "no need entry for " << n << ": " << lists_text[n];
    }
    (*snap)->Release();

    // Counts: what the file set stored against a fresh recount.
    MetadataTracker stored(db_.ll->keyer(), nullptr);
    auto st = stored.FromDB(*db_.be, kFolder);
    ASSERT_TRUE(st || st.error().Is(ErrInconsistentCounts())) << st.error().Text();
    EXPECT_TRUE(st) << "a count dropped below zero";
    auto fresh = db_.ll->RecalcMeta(kFolder);
    ASSERT_TRUE(fresh) << fresh.error().Text();
    CompareCounts(stored, **fresh, false);
  }

  void CompareCounts(MetadataTracker& got, MetadataTracker& want, bool skip_need) {
    for (const auto& d : CountsDifferences(got, want, {.skip_need = skip_need})) ADD_FAILURE() << d;
  }

  DBFixture db_;
  std::mt19937_64 rng_;
  std::vector<protocol::DeviceID> devices_;
  std::shared_ptr<FileSet> set_;
  Model model_;
  std::map<std::string, int64_t> remote_seq_;
  std::string last_op_;
  bool last_drop_local_ = false;
};

TEST(Oracle, RandomUpdatesAndDrops) {
  int seeds = Long() ? 40 : 4;
  int steps = Long() ? 1000 : 120;
  for (int seed = 1; seed <= seeds; seed++) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    Oracle(static_cast<uint64_t>(seed) * 7919).Run(steps);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace talvorine::db
