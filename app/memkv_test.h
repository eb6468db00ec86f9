// An in-memory key-value store for the drive tests: records by key, the
// deletions logged, and a switch that makes every write fail.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "auto_close_db/kvdb.h"

namespace quillora::app::testing_kv {

// A store that keeps records in memory and logs deletions.
class MemKV : public auto_close_db::KVDB {
 public:
  // Ids count up from 1. The id is set before marshalling so that the stored bytes include it; a
  // failed marshal uses the id up.
  base::Result<int64_t> Add(std::string_view prefix, auto_close_db::KVValue& v) override {
    if (fail_writes) return base::Fail("store failed");
    int64_t id = ++next;
    v.SetID(id);
    auto m = v.Marshal();
    if (!m) return base::Fail(m.error());
    recs[auto_close_db::KVKey(prefix, id)] = *m;
    return id;
  }
  base::Status Delete(std::string_view prefix, int64_t id) override {
    // Logged whether or not the record exists: prefix "p/" with id 7 gives "p/7".
    deleted.push_back(std::string(prefix) + std::to_string(id));
    recs.erase(auto_close_db::KVKey(prefix, id));
    return base::Ok();
  }
  base::Status Fetch(std::string_view prefix, const auto_close_db::FetchFunc& fn) override {
    base::Status first;
    // The loop steps on from the current record after the call, so fn must not delete that record.
    for (auto it = recs.lower_bound(std::string(prefix)); it != recs.end() && it->first.starts_with(prefix); ++it) {
      // A key is the prefix and eight id bytes; other lengths belong to a longer prefix, as "ab"
      // when "a" is asked for.
      if (it->first.size() != prefix.size() + 8) continue;
      int64_t id = 0;
      // Big-endian: final bytes 1 and 2 after zeros give 1 * 256 + 2 = 258.
      for (size_t i = prefix.size(); i < it->first.size(); ++i) id = id * 256 + static_cast<unsigned char>(it->first[i]);
      // An error does not stop the walk; the first one is returned at the end.
      auto st = fn(id, prefix, it->second);
      if (!st && first) first = st;
    }
    return first;
  }
  base::Result<std::string> Get(std::string_view prefix, int64_t id) override {
    auto it = recs.find(auto_close_db::KVKey(prefix, id));
    if (it == recs.end()) return base::Fail("not found");
    return it->second;
  }
  base::Status Set(std::string_view prefix, const auto_close_db::KVValue& v) override {
    if (fail_writes) return base::Fail("store failed");
    auto m = v.Marshal();
    if (!m) return base::Fail(m.error());
    recs[auto_close_db::KVKey(prefix, v.ID())] = *m;
    return base::Ok();
  }
  std::map<std::string, std::string> recs;
  std::vector<std::string> deleted;
  int64_t next = 0;
  bool fail_writes = false;
};


}  // namespace quillora::app::testing_kv
