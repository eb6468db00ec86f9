// Version vectors: one counter per device that changed an entry, kept in
// ascending ID order; update, merge and the five-way comparison.
#pragma once

#include <array>
#include <cstdint>

#include "talvorine/lib/protocol/messages.h"

namespace talvorine::protocol {

enum class Ordering : int {
  OrderEqual = 0,
  OrderGreater = 1,
  OrderLesser = 2,
  OrderConflictLowerFirst = 3,
  OrderConflictHigherFirst = 4,
};
inline constexpr Ordering OrderEqual = Ordering::OrderEqual;
inline constexpr Ordering OrderGreater = Ordering::OrderGreater;
inline constexpr Ordering OrderLesser = Ordering::OrderLesser;
inline constexpr Ordering OrderConflictLowerFirst = Ordering::OrderConflictLowerFirst;
inline constexpr Ordering OrderConflictHigherFirst = Ordering::OrderConflictHigherFirst;

// Bumps id's counter to max(value + 1, now seconds); a new counter starts
// at max(1, now).
Vector& Update(Vector& v, ShortID id);
Vector& UpdateWithNow(Vector& v, ShortID id, uint64_t now);
// Per ID the larger value of the two.
Vector& Merge(Vector& v, const Vector& other);
Ordering Compare(const Vector& a, const Vector& b);
inline bool Equal(const Vector& a, const Vector& b) { return Compare(a, b) == OrderEqual; }
inline bool LesserEqual(const Vector& a, const Vector& b) {
  Ordering o = Compare(a, b);
  return o == OrderEqual || o == OrderLesser;
}
inline bool GreaterEqual(const Vector& a, const Vector& b) {
  Ordering o = Compare(a, b);
  return o == OrderEqual || o == OrderGreater;
}
inline bool Concurrent(const Vector& a, const Vector& b) {
  Ordering o = Compare(a, b);
  return o == OrderConflictLowerFirst || o == OrderConflictHigherFirst;
}
// The value of id's counter, 0 when absent.
uint64_t CounterOf(const Vector& v, ShortID id);
inline bool IsEmpty(const Vector& v) { return v.Counters.empty(); }
// Only id's counter; empty when absent.
Vector DropOthers(const Vector& v, ShortID id);
// SHA-256 over each counter's ID and value, 8 bytes big-endian each.
std::array<uint8_t, 32> VectorHash(const Vector& v);

}  // namespace talvorine::protocol
