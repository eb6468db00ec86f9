/*
 * Checks the vector functions against small literal vectors, mostly through tables of input and
 * wanted result. The update cases pass the time in through UpdateWithNow, so no result depends on
 * the clock. Failing table rows print their vectors as text, which identifies the row.
 */
#include "talvorine/lib/protocol/vector.h"

#include <gtest/gtest.h>

#include "talvorine/lib/protocol/fileinfo.h"
#include "talvorine/lib/sha256/sha256.h"

namespace talvorine::protocol {
namespace {

// Stores the pairs as given without sorting, so callers must list them in ascending ID order.
Vector V(std::initializer_list<std::pair<uint64_t, uint64_t>> cs) {
  Vector v;
  for (auto [id, val] : cs) {
    Counter c;
    c.ID = id;
    c.Value = val;
    v.Counters.push_back(c);
  }
  return v;
}

TEST(Vector, Update) {
  struct {
    Vector in;
    uint64_t id, now;
    Vector want;
  } cases[] = {
      {V({}), 1, 1000, V({{1, 1000}})},
      {V({}), 1, 0, V({{1, 1}})},
      {V({{1, 5}}), 1, 3, V({{1, 6}})},
      {V({{1, 5}}), 1, 1000, V({{1, 1000}})},
      {V({{5, 1}}), 2, 0, V({{2, 1}, {5, 1}})},
      {V({{5, 1}}), 9, 0, V({{5, 1}, {9, 1}})},
      // A counter at its maximum stays at its maximum instead of wrapping.
      {V({{1, UINT64_MAX}}), 1, 1000, V({{1, UINT64_MAX}})},
      {V({{1, UINT64_MAX - 1}}), 1, 0, V({{1, UINT64_MAX}})},
  };
  for (auto& c : cases) {
    // UpdateWithNow changes its argument, so it works on a copy and the row keeps its input.
    Vector v = c.in;
    EXPECT_EQ(UpdateWithNow(v, c.id, c.now), c.want) << "got " << String(v) << ", want " << String(c.want);
  }
}

TEST(Vector, Merge) {
  Vector a = V({{1, 5}, {3, 1}});
  // Covers an ID inserted between two others and a shared ID that takes the larger value; the
  // cases after it cover an empty vector on either side.
  EXPECT_EQ(Merge(a, V({{2, 4}, {3, 7}})), V({{1, 5}, {2, 4}, {3, 7}}));
  Vector b = V({{1, 5}});
  EXPECT_EQ(Merge(b, V({})), V({{1, 5}}));
  Vector e;
  EXPECT_EQ(Merge(e, V({{2, 4}})), V({{2, 4}}));
}

// The name of a conflict follows the lowest ID that differs: {1:2, 2:1} against {1:1, 2:2} is
// ahead at ID 1, hence OrderConflictHigherFirst, and swapping the two gives
// OrderConflictLowerFirst.
TEST(Vector, Compare) {
  struct {
    Vector a, b;
    Ordering want;
  } cases[] = {
      {V({}), V({}), OrderEqual},
      {V({{1, 1}}), V({{1, 1}, {2, 0}}), OrderEqual},
      {V({{1, 2}}), V({{1, 1}}), OrderGreater},
      {V({{1, 1}}), V({{1, 2}}), OrderLesser},
      {V({{1, 2}, {2, 1}}), V({{1, 1}, {2, 2}}), OrderConflictHigherFirst},
      {V({{1, 1}, {2, 2}}), V({{1, 2}, {2, 1}}), OrderConflictLowerFirst},
      {V({{1, 1}}), V({{2, 1}}), OrderConflictHigherFirst},
      {V({{2, 1}}), V({{1, 1}}), OrderConflictLowerFirst},
      {V({{1, 1}, {2, 1}}), V({{1, 1}}), OrderGreater},
      {V({{0xFFFFFFFFFFFFFFFF, 1}}), V({{1, 1}, {0xFFFFFFFFFFFFFFFF, 1}}), OrderLesser},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << String(c.a) << " vs " << String(c.b);
  }
  EXPECT_TRUE(Concurrent(V({{1, 1}}), V({{2, 1}})));
  // Equal vectors must satisfy LesserEqual as well, not only smaller ones.
  EXPECT_TRUE(LesserEqual(V({{1, 1}}), V({{1, 1}})));
  EXPECT_TRUE(GreaterEqual(V({{1, 2}}), V({{1, 1}})));
}

TEST(Vector, Helpers) {
  Vector v = V({{1, 5}, {3, 1}});
  EXPECT_EQ(CounterOf(v, 3), 1u);
  // An absent counter reads as 0, the same value that Compare gives it.
  EXPECT_EQ(CounterOf(v, 2), 0u);
  EXPECT_EQ(DropOthers(v, 3), V({{3, 1}}));
  EXPECT_TRUE(IsEmpty(DropOthers(v, 2)));
  // SHA-256 of no bytes.
  EXPECT_EQ(sha256::Hex(VectorHash(V({}))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace talvorine::protocol
