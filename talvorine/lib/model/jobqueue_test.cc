/*
 * Exercises the queue through its public methods, reading its contents back with Jobs. Small
 * helpers fill a queue and fetch one of the two lists, and the tests check first-in-first-out
 * order with duplicates, moves to the front, paging at the limits of int, and the sort orders.
 * Table cases that share a queue run in sequence, so a case that changes the queue affects those
 * after it.
 */
#include "talvorine/lib/model/jobqueue.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>

namespace talvorine::model {
namespace {

using JobNames = std::vector<std::string>;

JobNames QueuedNames(jobQueue& q) {
  // A page of 65536 names is far larger than the queues built here, so page 1 holds the complete
  // content.
  auto [p, qu, s] = q.Jobs(1, 1 << 16);
  return qu;
}

JobNames InProgress(jobQueue& q) {
  auto [p, qu, s] = q.Jobs(1, 1 << 16);
  return p;
}

void FillQueue(jobQueue& q, int n, const std::string& prefix) {
  // Size equals the index and the time is the same for each entry, so names come out in push order
  // unless something reorders them.
  for (int i = 0; i < n; i++) q.Push(prefix + std::to_string(i), i, base::TimePoint{});
}

TEST(JobQueue, PushPopDone) {
  jobQueue q;
  // An empty queue gives an empty name and false instead of blocking or failing.
  EXPECT_EQ(q.Pop(), std::make_pair(std::string(), false));
  q.Push("a", 1, {});
  q.Push("b", 2, {});
  q.Push("a", 3, {});
  EXPECT_EQ(q.Pop(), std::make_pair(std::string("a"), true));
  EXPECT_EQ(q.Pop(), std::make_pair(std::string("b"), true));
  EXPECT_EQ(q.Pop(), std::make_pair(std::string("a"), true));
  EXPECT_EQ(InProgress(q), (JobNames{"a", "b", "a"}));
  // Only the first occurrence goes; an unknown name changes nothing.
  q.Done("a");
  EXPECT_EQ(InProgress(q), (JobNames{"b", "a"}));
  q.Done("zzz");
  EXPECT_EQ(InProgress(q), (JobNames{"b", "a"}));
  q.Reset();
  EXPECT_EQ(q.Jobs(1, 10), std::make_tuple(JobNames{}, JobNames{}, 0));
}

TEST(JobQueue, BringToFront) {
  jobQueue q;
  FillQueue(q, 6, "f");
  q.Pop();  // f0 in progress
  // The moves add up over the table: the last case starts from f5, f1, f2, f3, f4 as the case
  // before left it, which is why f5 comes second in its result.
  struct Case {
    std::string name;
    JobNames want;
  } cases[] = {
      {"f0", {"f1", "f2", "f3", "f4", "f5"}},   // only in progress
      {"nope", {"f1", "f2", "f3", "f4", "f5"}},  // in neither list
      {"f1", {"f1", "f2", "f3", "f4", "f5"}},   // already first
      {"f5", {"f5", "f1", "f2", "f3", "f4"}},   // fifth: the first four move back one
      {"f3", {"f3", "f5", "f1", "f2", "f4"}},
  };
  for (const auto& c : cases) {
    q.BringToFront(c.name);
    EXPECT_EQ(QueuedNames(q), c.want) << c.name;
  }
  EXPECT_EQ(InProgress(q), JobNames{"f0"});
}

TEST(JobQueue, JobsPages) {
  jobQueue q;
  for (int i = 0; i < 3; i++) q.Push("p" + std::to_string(i), 0, {});
  for (int i = 0; i < 3; i++) q.Pop();
  FillQueue(q, 20, "q");
  // The queue holds 3 names in progress and 20 queued. Page 2 of size 10 skips 10, of which 3 are
  // in progress, so it starts at q7 and ends at q16.
  struct Case {
    int page, perpage;
    JobNames prog, queued;
    int skipped;
  } cases[] = {
      {1, 10, {"p0", "p1", "p2"}, {"q0", "q1", "q2", "q3", "q4", "q5", "q6"}, 0},
      {2, 10, {}, {"q7", "q8", "q9", "q10", "q11", "q12", "q13", "q14", "q15", "q16"}, 10},
      {3, 10, {}, {"q17", "q18", "q19"}, 20},
      {4, 10, {}, {}, 23},
      {1, 2, {"p0", "p1"}, {}, 0},
      {2, 2, {"p2"}, {"q0"}, 2},
      // Values that would overflow an int product give an empty page.
      {INT_MAX, INT_MAX, {}, {}, 23},
      {INT_MAX, 10, {}, {}, 23},
      {2, INT_MAX, {}, {}, 23},
      // Below 1: an empty page.
      {0, 10, {}, {}, 0},
      {1, 0, {}, {}, 0},
      {-5, -5, {}, {}, 0},
  };
  for (const auto& c : cases) {
    auto [p, qu, s] = q.Jobs(c.page, c.perpage);
    EXPECT_EQ(p, c.prog) << c.page << "/" << c.perpage;
    EXPECT_EQ(qu, c.queued) << c.page << "/" << c.perpage;
    EXPECT_EQ(s, c.skipped) << c.page << "/" << c.perpage;
  }
  // The largest page size is valid on page 1, where nothing is skipped, and must return all 23
  // names.
  auto [p, qu, s] = q.Jobs(1, INT_MAX);
  EXPECT_EQ(p.size() + qu.size(), 23u);
}

TEST(JobQueue, ManyInProgress) {
  jobQueue q;
  FillQueue(q, 15, "p");
  for (int i = 0; i < 15; i++) q.Pop();
  FillQueue(q, 2, "q");
  // With 15 names in progress a page of 10 fills up before the queued ones are reached, so q0 and
  // q1 must not show.
  auto [p, qu, s] = q.Jobs(1, 10);
  EXPECT_EQ(p, (JobNames{"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9"}));
  EXPECT_TRUE(qu.empty());
  EXPECT_EQ(s, 0);
}

TEST(JobQueue, Orders) {
  using namespace std::chrono;
  auto at = [](int s) { return base::TimePoint(seconds(s)); };
  auto make = [&] {
    auto q = std::make_unique<jobQueue>();
    q->Push("mid", 50, at(300));
    q->Push("big", 90, at(100));
    q->Push("small", 10, at(200));
    q->Push("huge", 1000, at(400));
    return q;
  };
  struct Case {
    void (jobQueue::*sort)();
    JobNames want;
  } cases[] = {
      {&jobQueue::SortSmallestFirst, {"small", "mid", "big", "huge"}},
      {&jobQueue::SortLargestFirst, {"huge", "big", "mid", "small"}},
      {&jobQueue::SortOldestFirst, {"big", "small", "mid", "huge"}},
      {&jobQueue::SortNewestFirst, {"huge", "mid", "small", "big"}},
  };
  for (const auto& c : cases) {
    auto q = make();
    // The wanted orders list all four names; "mid" was pushed first, so the Pop takes it out of
    // reach of the sort and the loop below drops it from the expectation.
    q->Pop();  // "mid" is in progress and stays where it is
    ((*q).*c.sort)();
    JobNames want;
    for (const auto& n : c.want)
      if (n != "mid") want.push_back(n);
    EXPECT_EQ(QueuedNames(*q), want);
    EXPECT_EQ(InProgress(*q), JobNames{"mid"});
  }
  // A shuffle keeps the entries; over many rounds more than one order shows.
  std::set<JobNames> seen;
  for (int i = 0; i < 50; i++) {
    auto q = make();
    q->Shuffle();
    JobNames got = QueuedNames(*q);
    JobNames sorted = got;
    std::sort(sorted.begin(), sorted.end());
    // Sorting a copy by name compares the contents regardless of the shuffled order, so a lost or
    // doubled entry fails here.
    ASSERT_EQ(sorted, (JobNames{"big", "huge", "mid", "small"}));
    seen.insert(got);
  }
  EXPECT_GT(seen.size(), 1u);
}

}  // namespace
}  // namespace talvorine::model
