/*
 * Stores typed values in a key-value backend as plain bytes, with a prefix put directly before
 * each key. The bytes carry no type mark, so a key must be read with the getter that matches its
 * setter. Getters keep three outcomes apart: a backend or decoding error, an absent key, and a
 * found value. MemoryBackend is a map whose operations each hold one mutex.
 */
#include "talvorine/lib/stats/namespacedkv.h"

namespace talvorine::stats {

base::Result<std::optional<std::string>> MemoryBackend::Get(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = kv_.find(key);
  if (it == kv_.end()) return std::optional<std::string>();
  // Returns a copy, so the caller's value does not depend on the map after the lock is released.
  return std::optional<std::string>(it->second);
}
base::Status MemoryBackend::Put(const std::string& key, std::string_view value) {
  std::lock_guard lk(mu_);
  kv_[key] = std::string(value);
  return base::Ok();
}
base::Status MemoryBackend::Delete(const std::string& key) {
  std::lock_guard lk(mu_);
  // Deleting an absent key also succeeds.
  kv_.erase(key);
  return base::Ok();
}

base::Status NamespacedKV::PutInt64(const std::string& key, int64_t v) {
  std::string b(8, '\0');
  // Big-endian, highest byte first: 258 is stored as six zero bytes, then 1 and 2. The unsigned
  // cast keeps the bit pattern of negative numbers.
  for (int i = 0; i < 8; i++) b[size_t(i)] = char(uint64_t(v) >> (56 - 8 * i));
  return db_->Put(prefix_ + key, b);
}

base::Result<Found<int64_t>> NamespacedKV::Int64(const std::string& key) {
  auto b = db_->Get(prefix_ + key);
  if (!b) return base::Fail(b.error());
  if (!*b) return Found<int64_t>{};
  uint64_t v = 0;
  // Reads at most eight bytes. A shorter value is taken as the low-order bytes, and an empty one
  // gives 0, still marked as found.
  for (size_t i = 0; i < 8 && i < (*b)->size(); i++) v = (v << 8) | uint8_t((**b)[i]);
  return Found<int64_t>{int64_t(v), true};
}

base::Status NamespacedKV::PutTime(const std::string& key, base::TimePoint t) {
  return db_->Put(prefix_ + key, fs::MarshalTime(fs::LocalTime(t)));
}

// Unlike the integer getter, this one can fail on the stored content as well as on the backend.
base::Result<Found<base::TimePoint>> NamespacedKV::Time(const std::string& key) {
  auto b = db_->Get(prefix_ + key);
  if (!b) return base::Fail(b.error());
  if (!*b) return Found<base::TimePoint>{};
  auto t = fs::UnmarshalTime(**b);
  if (!t) return base::Fail(t.error());
  return Found<base::TimePoint>{t->t, true};
}

base::Status NamespacedKV::PutString(const std::string& key, std::string_view v) { return db_->Put(prefix_ + key, v); }

base::Result<Found<std::string>> NamespacedKV::String(const std::string& key) {
  auto b = db_->Get(prefix_ + key);
  if (!b) return base::Fail(b.error());
  if (!*b) return Found<std::string>{};
  // A stored empty string is found, unlike an absent key.
  return Found<std::string>{**b, true};
}

base::Status NamespacedKV::PutBool(const std::string& key, bool v) {
  // True is the zero byte and false is the one byte. Bool relies on this mapping, so both must
  // change together, and stored data with them.
  return db_->Put(prefix_ + key, std::string(1, v ? '\0' : '\1'));
}

base::Result<Found<bool>> NamespacedKV::Bool(const std::string& key) {
  auto b = db_->Get(prefix_ + key);
  if (!b) return base::Fail(b.error());
  if (!*b) return Found<bool>{};
  // An empty value, or a first byte other than zero, reads as false and found.
  return Found<bool>{!(*b)->empty() && (**b)[0] == '\0', true};
}

base::Result<std::optional<std::string>> NamespacedKV::Bytes(const std::string& key) { return db_->Get(prefix_ + key); }
base::Status NamespacedKV::PutBytes(const std::string& key, std::string_view v) { return db_->Put(prefix_ + key, v); }
base::Status NamespacedKV::Delete(const std::string& key) { return db_->Delete(prefix_ + key); }

}  // namespace talvorine::stats
