// Helpers of the tests of the handle, the file sets, the maintenance and
// the migrations: a handle over a store in a temporary folder on a manual
// clock, an event logger that keeps what it is given, and record builders.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/clock.h"
#include "talvorine/lib/db/lowlevel.h"
#include "talvorine/lib/db/set.h"
#include "talvorine/lib/db/testutil_test.h"
#include "talvorine/lib/protocol/fileinfo.h"
#include "talvorine/lib/protocol/vector.h"

namespace talvorine::db::testing {

// Keeps every logged event; never blocks.
class EventRecorder final : public events::Logger {
 public:
  void Log(events::EventType t, events::DataPtr data) override {
    std::lock_guard l(mu_);
    events_.push_back({t, data ? data->String() : std::string()});
  }
  base::Status Serve(const base::ContextPtr&) override { return base::Ok(); }
  events::SubscriptionPtr Subscribe(events::EventType) override { return nullptr; }
  std::string String() const override { return "EventRecorder"; }

  // The texts of the Failure events so far.
  std::vector<std::string> Failures() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (auto& [t, s] : events_) {
      if (t == events::Failure) out.push_back(s);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<events::EventType, std::string>> events_;  // guarded by mu_
};

inline protocol::DeviceID Dev(uint8_t n) {
  std::array<uint8_t, 32> b{};
  b.fill(n);
  return protocol::DeviceID(b);
}
inline const protocol::DeviceID& Local() { return protocol::LocalViewDeviceID(); }
inline const protocol::DeviceID& Global() { return protocol::GlobalViewDeviceID(); }

// {id: value, ...}
inline protocol::Vector Ver(std::initializer_list<std::pair<uint64_t, uint64_t>> counters) {
  protocol::Vector v;
  for (auto [id, value] : counters) {
    protocol::Counter c;
    c.ID = id;
    c.Value = value;
    v.Counters.push_back(c);
  }
  return v;
}
// Counters 1..n, each of value 1.
inline protocol::Vector LongVer(int n) {
  protocol::Vector v;
  for (int i = 1; i <= n; i++) {
    protocol::Counter c;
    c.ID = static_cast<uint64_t>(i);
    c.Value = 1;
    v.Counters.push_back(c);
  }
  return v;
}

// A 32-byte block hash from a small number.
inline std::string BlockHash(int n) {
  std::string h(32, '\0');
  for (int i = 0; i < 32; i++) h[size_t(i)] = static_cast<char>((n * 131 + i * 7 + 1) & 0xff);
  h[0] = static_cast<char>(n & 0xff);
  h[1] = static_cast<char>((n >> 8) & 0xff);
  return h;
}

inline constexpr int64_t kTestBlockSize = 128 << 10;

// A file whose blocks have the hashes BlockHash(hashes[i]).
inline protocol::FileInfo File(std::string name, protocol::Vector v, std::vector<int> hashes = {}) {
  protocol::FileInfo f;
  f.Name = std::move(name);
  f.Type = protocol::FileInfoTypeFile;
  f.Version = std::move(v);
  f.ModifiedS = 1700000000;
  f.Permissions = 0644;
  for (size_t i = 0; i < hashes.size(); i++) {
    protocol::BlockInfo b;
    b.Hash = BlockHash(hashes[i]);
    b.Offset = static_cast<int64_t>(i) * kTestBlockSize;
    b.Size = kTestBlockSize;
    f.Blocks.push_back(b);
  }
  f.Size = static_cast<int64_t>(hashes.size()) * kTestBlockSize;
  return f;
}
inline std::vector<int> Range(int from, int n) {
  std::vector<int> v;
  for (int i = 0; i < n; i++) v.push_back(from + i);
  return v;
}

// A handle over a store in a temporary folder, on a manual clock.
class DBFixture {
 public:
  explicit DBFixture(std::vector<Option> extra = {}) { Open(std::move(extra)); }
  ~DBFixture() {
    ll.reset();
    if (be) (void)be->Close();
  }

  void Open(std::vector<Option> extra = {}) {
    auto b = backend::OpenLevelDB(dir(), config::TuningSmall);
    ASSERT_TRUE(b) << b.error().Text();
    be = *b;
    OpenHandle(std::move(extra));
  }
  void OpenHandle(std::vector<Option> extra = {}) {
    std::vector<Option> opts{WithClock(clock)};
    for (auto& o : extra) opts.push_back(std::move(o));
    auto l = NewLowlevel(be, ev, std::move(opts));
    ASSERT_TRUE(l) << l.error().Text();
    ll = *l;
  }
  // Closes and reopens the store and the handle.
  void Reopen(std::vector<Option> extra = {}) {
    ll.reset();
    ASSERT_TRUE(be->Close());
    be.reset();
    Open(std::move(extra));
  }
  std::shared_ptr<FileSet> Set(const std::string& folder = "default") {
    auto s = NewFileSet(folder, nullptr, ll);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }
  std::string dir() const { return tmp_.Join("index-v0.14.0.db"); }

  TempDir tmp_;
  base::ManualClock clock;
  std::shared_ptr<EventRecorder> ev = std::make_shared<EventRecorder>();
  backend::BackendPtr be;
  std::shared_ptr<Lowlevel> ll;
};

// Every key under prefix with its value, in order.
inline std::vector<std::pair<std::string, std::string>> Dump(backend::Reader& r, std::string_view prefix) {
  std::vector<std::pair<std::string, std::string>> out;
  auto it = r.NewPrefixIterator(prefix);
  EXPECT_TRUE(it);
  if (!it) return out;
  while ((*it)->Next()) out.emplace_back(std::string((*it)->Key()), std::string((*it)->Value()));
  EXPECT_TRUE((*it)->Error());
  return out;
}
inline size_t CountKeys(backend::Reader& r, uint8_t type) { return Dump(r, std::string(1, char(type))).size(); }

// How the counts of got differ from those of want, one text per entry:
// the items and bytes of every entry, with `sequences` also the sequence of
// each device's own entry (flag 0; the local device's may be higher, as
// its numbers never go back), and the need entries of the devices that
// want lists (and of the local device) unless skip_need.
struct CountsCompare {
  bool skip_need = false;
  bool sequences = false;
};
inline std::vector<std::string> CountsDifferences(MetadataTracker& got, MetadataTracker& want,
                                                  CountsCompare how = {}) {
  std::set<std::pair<std::string, uint32_t>> keys;
  for (auto* m : {&got, &want}) {
    CountsMap copy = m->Snapshot();
    for (const auto& c : copy.Set().Counts) keys.insert({c.DeviceID, c.LocalFlags});
  }
  auto listed = want.Devices();
  std::set<std::string> tracked(listed.begin(), listed.end());
  tracked.insert(std::string(Local().View()));
  std::vector<std::string> out;
  for (const auto& [dev, flag] : keys) {
    if (flag == needCountsFlag && (how.skip_need || !tracked.count(dev))) continue;
    Counts a = got.GetCounts(dev, flag), b = want.GetCounts(dev, flag);
    bool local = dev == Local().View();
    bool seq_differs = how.sequences && flag == 0 && (local ? a.Sequence < b.Sequence : a.Sequence != b.Sequence);
    if (!Equal(a, b) || seq_differs) {
      out.push_back("flag " + std::to_string(flag) + ": stored " + String(a) + " recount " + String(b));
    }
  }
  return out;
}

// QUILLORA_LONG=1 asks for the long form of a trial.
inline bool Long() {
  const char* v = std::getenv("QUILLORA_LONG");
  return v != nullptr && std::string(v) == "1";
}

// Waits up to 10 s of real time for cond.
inline bool Eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

}  // namespace talvorine::db::testing
