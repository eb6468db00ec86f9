// A small index: gives each folder ID (or device ID) a 4-byte number that
// file-related keys carry in its place. Entries are stored at once under the
// prefix byte, the number (4 bytes big-endian) and 4 zero bytes, holding the
// value; a retired number keeps its key with an empty value and is never
// handed out again, also after a restart.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/base/error.h"
#include "talvorine/lib/db/backend/backend.h"
#include "talvorine/lib/sync/sync.h"

namespace talvorine::db {

namespace base = quillora::base;

class SmallIndex {
 public:
  // Makes the index over db and loads it. The load failing is an error the
  // database cannot start with: "loading small index: <error>".
  static base::Result<std::unique_ptr<SmallIndex>> New(backend::BackendPtr db, uint8_t prefix);

  // The number of val, allocated and stored when val is new. When storing
  // fails nothing changes and the error is returned.
  base::Result<uint32_t> ID(std::string_view val);
  // The value of a live number.
  std::optional<std::string> Val(uint32_t id);
  // Retires val's number; unknown values are no error.
  base::Status Delete(std::string_view val);
  // Every live value in ascending byte order.
  std::vector<std::string> Values();

 private:
  SmallIndex(backend::BackendPtr db, uint8_t prefix) : db_(std::move(db)), prefix_(prefix) {}
  base::Status Load();
  std::string Key(uint32_t id) const;

  backend::BackendPtr db_;
  const uint8_t prefix_;
  std::unique_ptr<sync::Mutex> mut_ = sync::NewMutex();  // guards the fields below and the stores
  std::unordered_map<uint32_t, std::string> id2val_;
  std::map<std::string, uint32_t, std::less<>> val2id_;
  uint32_t next_id_ = 0;
};

}  // namespace talvorine::db
