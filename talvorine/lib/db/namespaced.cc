/*
 * Turns typed values into bytes and hands them to the backend under the prefix and the name. The
 * setters encode first and then make one Put. The getters share GetRaw, which makes an absent name
 * an empty optional, so that found = false means "no such name" and an error means a failed read
 * or bytes that do not decode. No type is stored with a value: the reader must ask for the type
 * that was written.
 */
#include "talvorine/lib/db/namespaced.h"

#include <fmt/format.h>

#include "lib/base/quote.h"
#include "talvorine/lib/db/dirkeys.h"
#include "talvorine/lib/db/keyer.h"

namespace talvorine::db {

// Built on the first call and shared from then on, so the reference stays valid for callers that
// keep it.
const base::Error& ErrZoneOffset() {
  static const base::Error e("Time.MarshalBinary: unexpected zone offset");
  return e;
}

// No separator goes in: prefix "p/" and name "i" give "p/i". A caller that wants one has to make
// it part of the prefix.
std::string NamespacedKV::Key(std::string_view name) const {
  std::string k;
  k.reserve(prefix_.size() + name.size());
  k += prefix_;
  k += name;
  return k;
}

base::Result<std::optional<std::string>> NamespacedKV::GetRaw(std::string_view name) {
  auto v = db_->Get(Key(name));
  if (!v) {
    // Only not-found becomes an empty result; a closed or failing store still comes out as an
    // error.
    if (backend::IsNotFound(v.error())) return std::optional<std::string>();
    return base::Fail(v.error());
  }
  return std::optional<std::string>(std::move(*v));
}

base::Status NamespacedKV::PutInt64(std::string_view name, int64_t v) {
  std::string b(8, '\0');
  // The shifts run 56, 48, down to 0, so the highest byte comes first: -2 is stored as seven ff
  // bytes and fe.
  for (int i = 0; i < 8; i++) b[size_t(i)] = static_cast<char>(static_cast<uint64_t>(v) >> (56 - 8 * i));
  return db_->Put(Key(name), b);
}

base::Result<Found<int64_t>> NamespacedKV::Int64(std::string_view name) {
  auto b = GetRaw(name);
  if (!b) return base::Fail(b.error());
  if (!*b) return Found<int64_t>{};
  if ((*b)->size() < 8) {
    return base::Fail(fmt::format("named value {}: {} bytes, an integer takes 8", base::Quote(name), (*b)->size()));
  }
  uint64_t v = 0;
  // The cast to uint8_t is needed where char is signed: a byte such as 0xfe would otherwise widen
  // to a negative number and set every higher bit of v.
  for (size_t i = 0; i < 8; i++) v = (v << 8) | static_cast<uint8_t>((**b)[i]);
  return Found<int64_t>{static_cast<int64_t>(v), true};
}

base::Status NamespacedKV::PutTime(std::string_view name, const fs::ZonedTime& t) {
  if (!t.utc) {
    // The division drops the remainder towards zero: -30 seconds is minute 0 and passes, while -60
    // to -119 give -1, whose 16 bits ff ff stand for UTC in the stored form.
    int minutes = t.offset / 60;
    if (minutes == -1 || minutes < -32768 || minutes > 32767) return base::Fail(ErrZoneOffset());
  }
  return db_->Put(Key(name), fs::MarshalTime(t));
}

base::Status NamespacedKV::PutTime(std::string_view name, base::TimePoint t) {
  return PutTime(name, fs::LocalTime(t));
}

base::Result<Found<fs::ZonedTime>> NamespacedKV::Time(std::string_view name) {
  auto b = GetRaw(name);
  if (!b) return base::Fail(b.error());
  if (!*b) return Found<fs::ZonedTime>{};
  auto t = fs::UnmarshalTime(**b);
  if (!t) return base::Fail(t.error());
  return Found<fs::ZonedTime>{*t, true};
}

base::Status NamespacedKV::PutString(std::string_view name, std::string_view v) { return db_->Put(Key(name), v); }

base::Result<Found<std::string>> NamespacedKV::String(std::string_view name) {
  auto b = GetRaw(name);
  if (!b) return base::Fail(b.error());
  if (!*b) return Found<std::string>{};
  return Found<std::string>{std::move(**b), true};
}

base::Status NamespacedKV::PutBool(std::string_view name, bool v) {
  return db_->Put(Key(name), std::string(1, v ? '\x00' : '\x01'));
}

base::Result<Found<bool>> NamespacedKV::Bool(std::string_view name) {
  auto b = GetRaw(name);
  if (!b) return base::Fail(b.error());
  if (!*b) return Found<bool>{};
  // Without this check an empty value would read as true, since [0] of an empty std::string is a
  // zero byte.
  if ((*b)->empty()) return base::Fail(fmt::format("named value {}: empty, a boolean takes 1 byte", base::Quote(name)));
  return Found<bool>{(**b)[0] == '\x00', true};
}

base::Result<std::optional<std::string>> NamespacedKV::Bytes(const std::string& name) { return GetRaw(name); }

base::Status NamespacedKV::PutBytes(const std::string& name, std::string_view v) { return db_->Put(Key(name), v); }

base::Status NamespacedKV::Delete(const std::string& name) { return db_->Delete(Key(name)); }

NamespacedKV NewNamespacedKV(backend::BackendPtr db, std::string prefix) {
  return NamespacedKV(std::move(db), std::move(prefix));
}

NamespacedKV NewMiscDataNamespace(backend::BackendPtr db) {
  return NamespacedKV(std::move(db), std::string(1, static_cast<char>(KeyTypeMiscData)));
}

NamespacedKV NewDeviceStatisticsNamespace(backend::BackendPtr db, std::string_view device) {
  return NamespacedKV(std::move(db), std::string(1, static_cast<char>(KeyTypeDeviceStatistic)) + std::string(device));
}

NamespacedKV NewFolderStatisticsNamespace(backend::BackendPtr db, std::string_view folder) {
  return NamespacedKV(std::move(db), std::string(1, static_cast<char>(KeyTypeFolderStatistic)) + std::string(folder));
}

base::Result<std::optional<fs::MtimeDatabase::KeyValues>> NamespacedKV::DirBytes(const std::string& dir) {
  KeyValues out;
  auto st = WithDirKeys(*db_, prefix_, dir, [&](std::string_view name, std::string_view value) {
    out.emplace_back(std::string(name), std::string(value));
    return true;
  });
  if (!st) return base::Fail(st.error());
  // A directory without entries gives an empty list, not nullopt.
  return std::optional<KeyValues>(std::move(out));
}

}  // namespace talvorine::db
