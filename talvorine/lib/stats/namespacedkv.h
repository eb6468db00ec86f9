// A small in-memory stand-in for the engine database's typed values under a
// key prefix, until the database itself is built: the backend (get, put,
// delete of byte keys) and the typed view the statistics and the
// modification-time layer use.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "talvorine/lib/fs/layers.h"

namespace talvorine::stats {

namespace base = quillora::base;

class Backend {
 public:
  virtual ~Backend() = default;
  // nullopt when the key is not stored.
  virtual base::Result<std::optional<std::string>> Get(const std::string& key) = 0;
  virtual base::Status Put(const std::string& key, std::string_view value) = 0;
  virtual base::Status Delete(const std::string& key) = 0;
};
using BackendPtr = std::shared_ptr<Backend>;

class MemoryBackend final : public Backend {
 public:
  base::Result<std::optional<std::string>> Get(const std::string& key) override;
  base::Status Put(const std::string& key, std::string_view value) override;
  base::Status Delete(const std::string& key) override;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> kv_;  // guarded by mu_
};

template <typename T>
struct Found {
  T value{};
  bool found = false;
};

class NamespacedKV final : public fs::MtimeDatabase {
 public:
  NamespacedKV(BackendPtr db, std::string prefix) : db_(std::move(db)), prefix_(std::move(prefix)) {}

  base::Status PutInt64(const std::string& key, int64_t v);
  base::Result<Found<int64_t>> Int64(const std::string& key);
  // The database's binary time form; times are kept in the local zone.
  base::Status PutTime(const std::string& key, base::TimePoint t);
  base::Result<Found<base::TimePoint>> Time(const std::string& key);
  base::Status PutString(const std::string& key, std::string_view v);
  base::Result<Found<std::string>> String(const std::string& key);
  // One byte: 0 for true, 1 for false.
  base::Status PutBool(const std::string& key, bool v);
  base::Result<Found<bool>> Bool(const std::string& key);

  base::Result<std::optional<std::string>> Bytes(const std::string& key) override;
  base::Status PutBytes(const std::string& key, std::string_view v) override;
  base::Status Delete(const std::string& key) override;

  Backend& DB() { return *db_; }
  const std::string& Prefix() const { return prefix_; }

 private:
  BackendPtr db_;
  std::string prefix_;
};

}  // namespace talvorine::stats
