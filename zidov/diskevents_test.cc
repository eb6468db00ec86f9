/*
 * Checks the per-folder rings through DiskEventSubscription: paging, field copying, skipped
 * events, idle sweeps and live delivery. Except in the last test, the subscription is null, so no
 * polling thread starts and events go straight into Add, which keeps the results independent of
 * timing. The sweep test drives a manual clock, and the last test runs a real hub on its own
 * thread.
 */
#include "zidov/diskevents.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/base/context.h"
#include "talvorine/lib/events/events.h"

namespace quillora::zidov {
namespace {

namespace events = talvorine::events;
using namespace std::chrono_literals;

// With no path given, the path is made from the number, so Change(3, "f") carries "f3".
events::Event Change(int64_t seq, const std::string& folder, const std::string& path = "",
                     events::EventType t = events::LocalChangeDetected) {
  events::Event e;
  e.SubscriptionID = seq;
  e.Type = t;
  e.Data = events::Map({{"folder", folder},
                        {"path", path.empty() ? "f" + std::to_string(seq) : path},
                        {"action", std::string("modified")},
                        {"modifiedBy", std::string("ABCDEFG")}});
  return e;
}

std::vector<int64_t> Seqs(const std::vector<DiskEvent>& evs) {
  std::vector<int64_t> out;
  for (const auto& e : evs) out.push_back(e.SubscriptionID);
  return out;
}

// Counts down with both ends included: Range(600, 89) gives the 512 numbers a full ring keeps
// after 600 events.
std::vector<int64_t> Range(int64_t from, int64_t downTo) {
  std::vector<int64_t> out;
  for (int64_t i = from; i >= downTo; i--) out.push_back(i);
  return out;
}

// Number n lands in slot (n - 1) mod 512. After 512 events the write position is back at 0 and the
// newest sits in slot 511; after 600 the newest is in slot 87 and the oldest kept is 600 - 512 + 1
// = 89, so paging below 89 finds nothing.
TEST(DiskEvents, PagesNewestFirstAcrossTheRingsWrap) {
  struct Case {
    const char* name;
    int added;
    int64_t before;
    size_t limit;
    std::vector<int64_t> want;
  } cases[] = {
      {"three newest of ten", 10, 0, 3, {10, 9, 8}},
      {"below seven", 10, 7, 100, {6, 5, 4, 3, 2, 1}},
      {"exactly full, next back at 0", 512, 0, 1, {512}},
      {"past full, all kept", 600, 0, 0, Range(600, 89)},
      {"past full, second page", 600, 100, 5, {99, 98, 97, 96, 95}},
      {"past full, below the oldest kept", 600, 89, 0, {}},
      {"empty", 0, 0, 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiskEventSubscription sub(nullptr, 512);
    for (int i = 1; i <= c.added; i++) sub.Add(Change(i, "folder-1"));
    EXPECT_EQ(Seqs(sub.FolderSince("folder-1", c.before, c.limit)), c.want);
  }
}

TEST(DiskEvents, RecordsTheEventsFieldsPerFolder) {
  DiskEventSubscription sub(nullptr, 4);
  base::TimePoint t(std::chrono::seconds(1000));
  auto e = Change(1, "folder-7", "a/b.txt", events::RemoteChangeDetected);
  e.Time = t;
  sub.Add(e);
  sub.Add(Change(2, "folder-8"));
  auto got = sub.FolderSince("folder-7", 0, 10);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (DiskEvent{1, t, "a/b.txt", "modified", "RemoteChangeDetected", "ABCDEFG"}));
  EXPECT_EQ(Seqs(sub.FolderSince("folder-8", 0, 10)), std::vector<int64_t>{2});
}

TEST(DiskEvents, SkipsEventsWhoseDataIsNotAMapOfTexts) {
  DiskEventSubscription sub(nullptr, 8);
  events::Event noData = Change(1, "f");
  noData.Data = nullptr;
  events::Event number = Change(2, "f");
  // One integer among texts is enough to reject the event, although its folder and path are
  // usable.
  number.Data = events::Map({{"folder", std::string("f")}, {"path", std::string("x")}, {"size", int64_t(3)}});
  sub.Add(noData);
  sub.Add(number);
  sub.Add(Change(3, "f"));
  EXPECT_EQ(Seqs(sub.FolderSince("f", 0, 0)), std::vector<int64_t>{3});
}

// Reading takes the same getFolder path as writing, which is why the count rises to 1 without an
// event.
TEST(DiskEvents, AQueryForAnUnknownFolderMakesItsEmptyRing) {
  DiskEventSubscription sub(nullptr, 512);
  EXPECT_TRUE(sub.FolderSince("folder-9", 0, 10).empty());
  EXPECT_EQ(sub.Folders(), 1u);
}

// Sweeps run inside lookups, at most once a day, and drop the rings idle
// for more than a day; the ring looked up is never dropped.
TEST(DiskEvents, IdleRingsGoAtTheNextSweep) {
  base::ManualClock clock;
  DiskEventSubscription sub(nullptr, 8, clock);
  sub.Add(Change(1, "a"));  // sweeps (never swept before)
  clock.Advance(1h);
  sub.Add(Change(2, "a"));  // a last used at 1 h
  clock.Advance(23h + 30min);
  (void)sub.FolderSince("b", 0, 1);  // 24.5 h: sweep; a idle 23.5 h stays
  EXPECT_EQ(sub.Folders(), 2u);
  clock.Advance(1h);
  (void)sub.FolderSince("b", 0, 1);  // a idle 24.5 h, but the last sweep was 1 h ago
  EXPECT_EQ(sub.Folders(), 2u);
  // The next lookup is at 48 h 31 min: 24 h 1 min after the last sweep, with a idle for 47 h 31
  // min.
  clock.Advance(23h + 1min);
  (void)sub.FolderSince("b", 0, 1);  // a sweep again: a goes
  EXPECT_EQ(sub.Folders(), 1u);
  // A dropped folder starts afresh.
  EXPECT_TRUE(sub.FolderSince("a", 0, 0).empty());
}

// The polling task takes the hub's change events.
TEST(DiskEvents, FillsFromTheHub) {
  auto hub = events::NewLogger();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread serving([hub, ctx = ctx] { (void)hub->Serve(ctx); });
  {
    DiskEventSubscription sub(hub->Subscribe(events::LocalChangeDetected | events::RemoteChangeDetected), 512);
    // This type is outside the subscribed mask, so it must take no number: the three changes after
    // it are numbered 1 to 3.
    hub->Log(events::StateChanged, events::Map({{"folder", std::string("f")}}));
    for (int i = 0; i < 3; i++) {
      hub->Log(events::LocalChangeDetected, events::Map({{"folder", std::string("f")}, {"path", "p" + std::to_string(i)}}));
    }
    std::vector<DiskEvent> got;
    for (int i = 0; i < 1000 && got.size() < 3; i++) {
      got = sub.FolderSince("f", 0, 0);
      if (got.size() < 3) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(got.size(), 3u) << "the hub's events did not arrive within 10 s";
    EXPECT_EQ(got[0].Path, "p2");
    EXPECT_EQ(got[0].SubscriptionID, 3);
  }
  // The inner block has ended, so the subscription was removed and its thread joined while the hub
  // was still being served.
  cancel();
  serving.join();
}

}  // namespace
}  // namespace quillora::zidov
