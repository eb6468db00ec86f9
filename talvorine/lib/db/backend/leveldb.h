// The backend on a LevelDB store kept in one directory per engine instance.
// Opening goes through the one opening procedure of the process's LevelDB
// databases (auto_close_db): a corrupted store is repaired, and one that
// repair cannot bring back is moved aside as <dir>.broken-<UTC time> and
// replaced by an empty store. The store is shared with the operations
// under way and the iterators, so nothing ever reads a closed store: after
// Close every use gives ErrClosed.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "talvorine/lib/config/tuning.h"
#include "talvorine/lib/db/backend/backend.h"
#include "talvorine/lib/db/backend/options.h"

namespace talvorine::db::backend {

// Opens (creating when missing) the store at location with the options of
// OptsFor. When the override "CompactEverything" is set, the whole key range
// is compacted once after opening.
base::Result<BackendPtr> OpenLevelDB(std::string_view location, config::Tuning tuning,
                                     base::Clock& clock = base::RealClock());

// The same with options given.
base::Result<BackendPtr> OpenLevelDBWithOptions(std::string_view location, const StoreOptions& opts,
                                                base::Clock& clock = base::RealClock());

// A write transaction's batch is written at Checkpoint once it holds this
// many bytes, and at Commit; never by Put or Delete.
inline constexpr size_t kCheckpointBytes = 64 << 10;

}  // namespace talvorine::db::backend
