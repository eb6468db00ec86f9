/*
 * Updates, merges, compares and hashes version vectors whose counters sit in ascending ID order.
 * Update, merge and comparison walk that order and give wrong answers without it, so every
 * insertion here goes to the place that keeps it. The hash depends on the order too, since it
 * takes the counters as they are stored. The mutating functions change their first argument in
 * place and return it.
 */
#include "talvorine/lib/protocol/vector.h"

#include <chrono>
#include <cstdint>

#include "talvorine/lib/sha256/sha256.h"

namespace talvorine::protocol {

Vector& Update(Vector& v, ShortID id) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return UpdateWithNow(v, id, static_cast<uint64_t>(now.count()));
}

// With now = 3, {1:5} becomes {1:6} for ID 1; with now = 1000 it becomes {1:1000}. The value
// therefore rises even when the clock lags behind the counter.
Vector& UpdateWithNow(Vector& v, ShortID id, uint64_t now) {
  auto& cs = v.Counters;
  for (size_t i = 0; i < cs.size(); i++) {
    if (cs[i].ID == id) {
      // A counter at its maximum stays there: wrapping would make the new
      // version look older than the one it replaces.
      uint64_t next = cs[i].Value == UINT64_MAX ? UINT64_MAX : cs[i].Value + 1;
      cs[i].Value = std::max(next, now);
      return v;
    }
    // The first larger ID marks the insertion point, and it also proves that id is absent.
    if (cs[i].ID > id) {
      Counter c;
      c.ID = id;
      c.Value = std::max<uint64_t>(1, now);
      cs.insert(cs.begin() + static_cast<ptrdiff_t>(i), c);
      return v;
    }
  }
  Counter c;
  c.ID = id;
  c.Value = std::max<uint64_t>(1, now);
  cs.push_back(c);
  return v;
}

Vector& Merge(Vector& v, const Vector& other) {
  auto& a = v.Counters;
  const auto& b = other.Counters;
  size_t i = 0, j = 0;
  while (j < b.size()) {
    if (i == a.size()) {
      a.insert(a.end(), b.begin() + static_cast<ptrdiff_t>(j), b.end());
      return v;
    }
    // After the insertion a[i] equals b[j], so the next test holds and moves j on. Merging {2:4,
    // 3:7} into {1:5, 3:1} passes 1, inserts 2 before 3, then raises 3 to 7.
    if (a[i].ID > b[j].ID) a.insert(a.begin() + static_cast<ptrdiff_t>(i), b[j]);
    if (a[i].ID == b[j].ID) {
      a[i].Value = std::max(a[i].Value, b[j].Value);
      j++;
    }
    i++;
  }
  return v;
}

// A missing counter counts as 0, so {1:1} equals {1:1, 2:0}. For {1:1} against {2:1}, ID 1 makes
// the result greater, then ID 2 pulls the other way and OrderConflictHigherFirst is returned.
Ordering Compare(const Vector& va, const Vector& vb) {
  const auto& a = va.Counters;
  const auto& b = vb.Counters;
  Ordering result = OrderEqual;
  size_t ai = 0, bi = 0;
  while (ai < a.size() || bi < b.size()) {
    bool a_missing = ai >= a.size(), b_missing = bi >= b.size();
    uint64_t aid = a_missing ? 0 : a[ai].ID, av = a_missing ? 0 : a[ai].Value;
    uint64_t bid = b_missing ? 0 : b[bi].ID, bv = b_missing ? 0 : b[bi].Value;
    int step = 0;  // 1 up, -1 down
    if (!a_missing && !b_missing && aid == bid) {
      if (av > bv) step = 1;
      else if (av < bv) step = -1;
    } else if (!a_missing && (b_missing || aid < bid)) {
      if (av > 0) step = 1;
    } else {
      if (bv > 0) step = -1;
    }
    if (step == 1) {
      if (result == OrderLesser) return OrderConflictLowerFirst;
      result = OrderGreater;
    } else if (step == -1) {
      if (result == OrderGreater) return OrderConflictHigherFirst;
      result = OrderLesser;
    }
    // Only the side with the lower ID moves, or both on a match. The missing flags are needed
    // because an exhausted side reports ID 0, which would otherwise look like the lowest.
    bool adv_a = !a_missing && (b_missing || aid <= bid);
    bool adv_b = !b_missing && (a_missing || bid <= aid);
    if (adv_a) ai++;
    if (adv_b) bi++;
  }
  return result;
}

uint64_t CounterOf(const Vector& v, ShortID id) {
  for (const auto& c : v.Counters)
    if (c.ID == id) return c.Value;
  return 0;
}

Vector DropOthers(const Vector& v, ShortID id) {
  Vector out;
  for (const auto& c : v.Counters) {
    if (c.ID == id) {
      out.Counters.push_back(c);
      break;
    }
  }
  return out;
}

std::array<uint8_t, 32> VectorHash(const Vector& v) {
  auto h = sha256::NewSHA256();
  char buf[16];
  for (const auto& c : v.Counters) {
    for (int i = 0; i < 8; i++) {
      buf[i] = static_cast<char>(c.ID >> (56 - 8 * i));
      buf[8 + i] = static_cast<char>(c.Value >> (56 - 8 * i));
    }
    h->Write(std::string_view(buf, 16));
  }
  return h->Sum();
}

}  // namespace talvorine::protocol
