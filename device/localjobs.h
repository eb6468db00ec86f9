// Copies and moves within this computer, and compress and extract requests,
// as jobs of the instance's transfer task manager: they run in the
// background, show up in the task list with their progress and can be
// cancelled. A move is a rename first; only a move across file systems
// becomes a job. Compress and extract callers wait for their job at most
// 8 seconds: short work answers its real result, long work answers success
// and goes on in the task list.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/explorer.h"
#include "app/api/transport.h"
#include "easyrsync/task_manager.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "sdkbase/models/listing.h"

namespace quillora::device {

namespace api = app::api;

// What the local jobs need of the application instance.
class AppCopy {
 public:
  virtual ~AppCopy() = default;
  virtual std::string DeviceId() = 0;
  virtual api::DeviceType DeviceType() = 0;
  // The instance's task manager; null once the instance closed. Callers
  // hold it only for the call.
  virtual std::shared_ptr<easyrsync::RsyncTaskManager> RsyncManager() = 0;
};

// "cannot copy parent dir to sub dir": a folder copied or moved into itself
// or below itself.
const base::Error& ErrCopyToSubDir();
// "cannot copy the file to itself": the target is the source (the same
// cleaned path, or the same file by device and inode).
const base::Error& ErrCopyToItself();

// ctx carrying the caller's roots (absolute paths) for the copies and
// moves it starts: each source and target is reached from the root it
// lands in (by its path, or by where a link of its folders leads when that
// is another of these roots) and everything below is opened from that
// root, so a path that lands in none of them, or a link that leads out of
// its root whenever it appears, is refused ("forbidden"). Links that a
// copy makes may lead into any of these roots. Without roots a path is
// reached as the system resolves it (the instance's own callers).
base::ContextPtr WithCallerRoots(const base::ContextPtr& ctx, std::vector<std::string> roots);
// The roots WithCallerRoots put on ctx; null when there are none.
const std::vector<std::string>* CallerRootsOf(const base::ContextPtr& ctx);

// How long compress and extract callers wait for their job.
inline constexpr base::Duration kArchiveJobWait = std::chrono::seconds(8);

// Copies the absolute sources into the absolute destination folder, whose
// device path ('/<device>/<root>/<rest>') names the jobs. One source may
// take new_name; a new name that is absolute or holds an empty, "." or ".."
// element is refused ("forbidden") before anything is written. Several
// sources keep their base names; the first failure ends the call (jobs
// already queued keep running). The keys of the started jobs, in source
// order; a symbolic link is copied at once and has no key.
base::Result<api::FileJobKeys> LocalCopy(const base::ContextPtr& ctx, const std::vector<std::string>& sources,
                                         std::string_view destination, std::string_view destination_path,
                                         std::string_view new_name, AppCopy& app);

// Moves by rename; a source on another file system than the destination
// becomes a move job. Every source is tried; the keys of the started jobs
// and the first failure. The new name is checked as LocalCopy's.
base::Result<api::FileJobKeys> LocalMove(const base::ContextPtr& ctx, const std::vector<std::string>& sources,
                                         std::string_view destination, std::string_view destination_path,
                                         std::string_view new_name, AppCopy& app);

// One copy ("copy") or move ("move") job from source to target, named by
// display_path ('<root>/<rest>/<name>'); none when a symbolic link was
// copied at once.
base::Result<std::optional<sdkbase::models::FileJobKey>> localCopyAny(const base::ContextPtr& ctx,
                                                                      const std::string& source,
                                                                      const std::string& target,
                                                                      const std::string& display_path,
                                                                      const std::string& sub_action, AppCopy& app);

// Packs the sources into the archive (the kind follows its extension) as a
// job named by the archive's device path; waits for it up to 8 seconds on
// clock. The job opens each source's folder and the archive's folder from
// the root of ctx's caller roots they land in (see WithCallerRoots) and
// walks and writes only from there: a folder swapped for a link that leads
// out, whenever it appears, fails the job ("forbidden"), never leads it
// outside.
base::Status CompressJob(const base::ContextPtr& ctx, const std::vector<std::string>& sources,
                         std::string_view archive, std::string_view device_path, AppCopy& app,
                         base::Clock& clock = base::RealClock());

// Extracts the archive into the destination folder as a job (entries that
// share no top folder go into a folder named after the archive; existing
// files are kept); charset names the zip file-name encoding. Waits as
// CompressJob. The archive (a regular file only) and the destination are
// opened from ctx's caller roots as CompressJob's places are; a missing
// destination is made beneath its root at the first entry.
base::Status DecompressJob(const base::ContextPtr& ctx, std::string_view archive, std::string_view destination,
                           std::string_view device_path, std::string_view charset, AppCopy& app,
                           base::Clock& clock = base::RealClock());

}  // namespace quillora::device
