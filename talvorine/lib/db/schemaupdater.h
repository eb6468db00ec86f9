// The schema migrations of the engine database. The misc-data values
// "dbVersion", "dbMigrationVersion" and "dbMinTalvorineVersion" say what a
// database has had; at every start the updater refuses a database of a
// newer engine and runs, in order, each migration the database has not had
// yet, recording the versions after each, and compacts the database unless
// it was current. Several migrations read the deprecated form of the
// global version lists (one entry per device, valid entries first).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "talvorine/lib/db/lowlevel.h"

namespace talvorine::db {

inline constexpr int64_t kDBVersion = 14;
inline constexpr int64_t kDBMigrationVersion = 18;
inline constexpr std::string_view kDBMinTalvorineVersion = "v1.9.0";

inline constexpr std::string_view kDBVersionKey = "dbVersion";
inline constexpr std::string_view kDBMigrationVersionKey = "dbMigrationVersion";
inline constexpr std::string_view kDBMinTalvorineVersionKey = "dbMinTalvorineVersion";

// A database written by a newer engine: "Talvorine <version> required", or
// "newer Talvorine required" when no minimum version is stored.
struct DatabaseDowngradeDetail {
  std::string minTalvorineVersion;
};
base::Error DatabaseDowngradeError(std::string min_version);

class SchemaUpdater {
 public:
  explicit SchemaUpdater(std::shared_ptr<Lowlevel> db) : db_(std::move(db)) {}
  base::Status UpdateSchema();

  // The migrations; each gets the schema version stored at the start of
  // the run.
  base::Status UpdateSchema0to1(int64_t prev);
  base::Status UpdateSchema1to2(int64_t prev);
  base::Status UpdateSchema2to3(int64_t prev);
  base::Status UpdateSchemaTo5(int64_t prev);
  base::Status UpdateSchema5to6(int64_t prev);
  base::Status UpdateSchema6to7(int64_t prev);
  base::Status UpdateSchemaTo9(int64_t prev);
  base::Status UpdateSchemaTo10(int64_t prev);
  base::Status UpdateSchemaTo11(int64_t prev);
  base::Status UpdateSchemaTo13(int64_t prev);
  base::Status UpdateSchemaTo14(int64_t prev);
  base::Status CheckRepairMigration(int64_t prev);
  base::Status Migration17(int64_t prev);
  base::Status DropIndexIDsMigration(int64_t prev);

  base::Status WriteVersions(int64_t version, int64_t migration, std::string_view min_version);

 private:
  std::shared_ptr<Lowlevel> db_;
};

inline base::Status UpdateSchema(std::shared_ptr<Lowlevel> db) { return SchemaUpdater(std::move(db)).UpdateSchema(); }

// ---- the deprecated global list ----

// The first entry of the device; null when it has none.
const FileVersionDeprecated* Get(const VersionListDeprecated& vl, std::string_view device);
// "{{<version>, <device>}, ...}"
std::string String(const VersionListDeprecated& vl);
// The current form of a deprecated list: equal valid versions share an
// entry; each invalid device joins an entry of its version or gets its own
// in version order.
VersionList ConvertVersionList(const VersionListDeprecated& vl);
// Whether the local device needed a global version under the old rule.
bool NeedDeprecated(const protocol::Vector& global_version, bool global_invalid, bool global_deleted,
                    bool have_local, const protocol::Vector& local_version);

}  // namespace talvorine::db
