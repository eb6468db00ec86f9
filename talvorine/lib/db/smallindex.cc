/*
 * Keeps a two-way map between strings and 32-bit numbers in memory and writes each change to the
 * backend before the maps follow. New fills the maps from the stored entries before anyone else
 * can reach the object; after that ID, Val, Delete and Values work under one mutex, and only ID
 * and Delete touch the backend.
 */
#include "talvorine/lib/db/smallindex.h"

#include <mutex>

namespace talvorine::db {

namespace {

uint32_t GetBE32(std::string_view b) {
  return (uint32_t{static_cast<uint8_t>(b[0])} << 24) | (uint32_t{static_cast<uint8_t>(b[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(b[2])} << 8) | uint32_t{static_cast<uint8_t>(b[3])};
}

}  // namespace

base::Result<std::unique_ptr<SmallIndex>> SmallIndex::New(backend::BackendPtr db, uint8_t prefix) {
  // Plain new, because make_unique cannot reach the private constructor. Load takes no lock, as
  // nobody else holds the object yet.
  std::unique_ptr<SmallIndex> idx(new SmallIndex(std::move(db), prefix));
  if (auto st = idx->Load(); !st) return base::Fail(base::Wrap("loading small index", st.error()));
  return idx;
}

std::string SmallIndex::Key(uint32_t id) const {
  // All nine bytes start as zero and only the first five are set, so the tail stays zero. Prefix 2
  // with id 258 gives 02 00 00 01 02 00 00 00 00.
  std::string k(9, '\0');
  k[0] = static_cast<char>(prefix_);
  for (int i = 0; i < 4; i++) k[size_t(1 + i)] = static_cast<char>(id >> (24 - 8 * i));
  return k;
}

base::Status SmallIndex::Load() {
  auto it = db_->NewPrefixIterator(std::string(1, static_cast<char>(prefix_)));
  if (!it) return base::Fail(it.error());
  while ((*it)->Next()) {
    std::string_view key = (*it)->Key();
    // An entry shorter than its layout was never written by us: passed over.
    if (key.size() < 9) continue;
    uint32_t id = GetBE32(key.substr(1, 4));
    std::string_view val = (*it)->Value();
    if (!val.empty()) {
      id2val_[id] = std::string(val);
      val2id_[std::string(val)] = id;
    }
    // Runs for retired entries too: stored numbers 0, 1 and 5 leave 6 as the next one, even when 5
    // holds an empty value.
    if (id >= next_id_) next_id_ = id + 1;
  }
  // A partly loaded index would hand out numbers that are taken.
  return (*it)->Error();
}

base::Result<uint32_t> SmallIndex::ID(std::string_view val) {
  std::lock_guard l(*mut_);
  if (auto f = val2id_.find(val); f != val2id_.end()) return f->second;
  uint32_t id = next_id_;
  if (auto st = db_->Put(Key(id), val); !st) return base::Fail(st.error());
  // Moves on only after the store took the entry, so a failed Put leaves the same number for the
  // next call.
  next_id_++;
  id2val_[id] = std::string(val);
  val2id_[std::string(val)] = id;
  return id;
}

std::optional<std::string> SmallIndex::Val(uint32_t id) {
  std::lock_guard l(*mut_);
  auto f = id2val_.find(id);
  if (f == id2val_.end()) return std::nullopt;
  return f->second;
}

base::Status SmallIndex::Delete(std::string_view val) {
  std::lock_guard l(*mut_);
  auto f = val2id_.find(val);
  if (f == val2id_.end()) return base::Ok();
  // The key stays, empty, so the number is never handed out again.
  if (auto st = db_->Put(Key(f->second), ""); !st) return st;
  // The number is read through f, so this erase must come before the one that invalidates f.
  id2val_.erase(f->second);
  val2id_.erase(f);
  return base::Ok();
}

std::vector<std::string> SmallIndex::Values() {
  std::lock_guard l(*mut_);
  std::vector<std::string> out;
  out.reserve(val2id_.size());
  for (const auto& [v, id] : val2id_) out.push_back(v);
  return out;
}

}  // namespace talvorine::db
