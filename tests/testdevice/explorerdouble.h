// A recording double of a file explorer: every call is logged; answers come
// from the hooks (On<Method>), else the shared "not supported" error, which
// is what an explorer answers for an operation it does not offer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/api/errors.h"
#include "app/api/explorer.h"
#include "sdkbase/message/session.qpb.h"
#include "sdkbase/models/listing.h"
#include "tests/testdevice/recorder.h"

namespace quillora::tests::testdevice {

namespace api = app::api;

// Replaces a file explorer with one that touches no file system and does only what a test tells it
// to. A call is logged through the Recorder base, then goes to its hook with the arguments
// unchanged, or ends in the one error built by NotSupported. The context is passed to the hooks
// but left out of the log, as are times, list requests and upload data, so those can be checked
// only inside a hook. Roots and the action database come from public fields instead of hooks.
class FileExplorerDouble : public api::FileExplorer, public Recorder {
 public:
  using Ctx = const base::ContextPtr&;
  using Paths = const std::vector<std::string>&;
  using SV = std::string_view;

  // A test fills this before the call; RootPaths copies it, so changes made later do not reach a
  // map already returned.
  api::RootMap roots;
  // Null until a test sets it, and ActionDB returns it in that state as well.
  std::shared_ptr<actionlvdb::UserActionDB> action_db;

  // The string views in these hooks point into the caller's arguments. A hook that keeps one
  // beyond the call must copy it into a string.
  std::function<base::Status(Ctx, SV, SV)> OnAddRecent;
  std::function<base::Status(Ctx, SV)> OnAddStar;
  std::function<base::Status(Ctx, SV, base::TimePoint)> OnChangeModTime;
  // Returns a Result and not a bare bool, so a hook can tell "the check failed" from "the answer
  // is no".
  std::function<base::Result<bool>(Ctx, SV, base::TimePoint, int64_t)> OnCheckModTime;
  std::function<base::Status(Ctx, Paths, uint32_t, bool)> OnChmod;
  std::function<base::Status(Ctx, Paths, SV, SV)> OnCompress;
  // Has the same signature as OnMove, so one function can serve both; the log still tells the two
  // operations apart.
  std::function<base::Result<api::FileJobKeys>(Ctx, Paths, SV, SV, bool)> OnCopy;
  std::function<base::Status(Ctx, SV, SV)> OnCreateSymlink;
  std::function<base::Status(Ctx, SV, SV, SV)> OnDecompress;
  std::function<base::Status(Ctx, Paths, bool)> OnDelete;
  std::function<base::Result<api::CachedImage>(SV, int, int)> OnGetCacheImage;
  std::function<base::Result<std::string>(Ctx, SV, SV)> OnHash;
  std::function<base::Result<api::ListPage>(Ctx, const sdkbase::models::FileBasicListRequest&)> OnListDir;
  std::function<base::Status(Ctx, SV, uint32_t)> OnMkdir;
  std::function<base::Result<api::FileJobKeys>(Ctx, Paths, SV, SV, bool)> OnMove;
  std::function<base::Result<api::HttpFilePtr>(SV)> OnOpen;
  // The reader is returned in a unique_ptr, so the hook gives up ownership and needs a new one for
  // each call.
  std::function<base::Result<std::unique_ptr<api::ReadCloser>>(Ctx, SV, int64_t, int64_t)> OnOpenFile;
  std::function<base::Status(Ctx, SV)> OnRemoveStar;
  std::function<base::Result<api::FileEntries>(Ctx, Paths)> OnStat;
  std::function<base::Status(Ctx, SV, SV, bool, base::Reader&)> OnUploadFile;

  // Not logged, so fetching the database does not disturb a test that compares the full list of
  // calls.
  std::shared_ptr<actionlvdb::UserActionDB> ActionDB() override { return action_db; }
  base::Status AddRecent(Ctx ctx, SV action, SV path) override {
    Rec("AddRecent", action, path);
    return OnAddRecent ? OnAddRecent(ctx, action, path) : NotSupported();
  }
  base::Status AddStar(Ctx ctx, SV path) override {
    Rec("AddStar", path);
    return OnAddStar ? OnAddStar(ctx, path) : NotSupported();
  }
  base::Status ChangeModTime(Ctx ctx, SV path, base::TimePoint t) override {
    // The new time is missing from the log; a test that checks it needs the hook.
    Rec("ChangeModTime", path);
    return OnChangeModTime ? OnChangeModTime(ctx, path, t) : NotSupported();
  }
  base::Result<bool> CheckModTime(Ctx ctx, SV path, base::TimePoint t, int64_t size) override {
    // Logs the size but not the time, although the hook gets both.
    Rec("CheckModTime", path, size);
    if (OnCheckModTime) return OnCheckModTime(ctx, path, t, size);
    return NotSupported();
  }
  base::Status Chmod(Ctx ctx, Paths paths, uint32_t mode, bool recursive) override {
    // The mode is logged as a plain number, so a test must expect decimal text, such as "420" for
    // octal 0644.
    Rec("Chmod", paths, mode, recursive);
    return OnChmod ? OnChmod(ctx, paths, mode, recursive) : NotSupported();
  }
  base::Status Compress(Ctx ctx, Paths paths, SV destination, SV archive_name) override {
    Rec("Compress", paths, destination, archive_name);
    return OnCompress ? OnCompress(ctx, paths, destination, archive_name) : NotSupported();
  }
  base::Result<api::FileJobKeys> Copy(Ctx ctx, Paths paths, SV destination, SV new_name, bool direct) override {
    Rec("Copy", paths, destination, new_name, direct);
    if (OnCopy) return OnCopy(ctx, paths, destination, new_name, direct);
    return NotSupported();
  }
  base::Status CreateSymlink(Ctx ctx, SV path, SV link) override {
    Rec("CreateSymlink", path, link);
    return OnCreateSymlink ? OnCreateSymlink(ctx, path, link) : NotSupported();
  }
  base::Status Decompress(Ctx ctx, SV archive, SV destination, SV charset) override {
    Rec("Decompress", archive, destination, charset);
    return OnDecompress ? OnDecompress(ctx, archive, destination, charset) : NotSupported();
  }
  base::Status Delete(Ctx ctx, Paths paths, bool force) override {
    Rec("Delete", paths, force);
    return OnDelete ? OnDelete(ctx, paths, force) : NotSupported();
  }
  base::Result<api::CachedImage> GetCacheImage(SV path, int width, int height) override {
    Rec("GetCacheImage", path, width, height);
    if (OnGetCacheImage) return OnGetCacheImage(path, width, height);
    return NotSupported();
  }
  base::Result<std::string> Hash(Ctx ctx, SV path, SV hash_type) override {
    Rec("Hash", path, hash_type);
    if (OnHash) return OnHash(ctx, path, hash_type);
    return NotSupported();
  }
  base::Result<api::ListPage> ListDir(Ctx ctx, const sdkbase::models::FileBasicListRequest& req) override {
    // Logs the bare name: the request's fields are visible to the hook only.
    Rec("ListDir");
    if (OnListDir) return OnListDir(ctx, req);
    return NotSupported();
  }
  base::Status Mkdir(Ctx ctx, SV path, uint32_t mode) override {
    Rec("Mkdir", path, mode);
    return OnMkdir ? OnMkdir(ctx, path, mode) : NotSupported();
  }
  base::Result<api::FileJobKeys> Move(Ctx ctx, Paths paths, SV destination, SV new_name, bool direct) override {
    Rec("Move", paths, destination, new_name, direct);
    if (OnMove) return OnMove(ctx, paths, destination, new_name, direct);
    return NotSupported();
  }
  base::Result<api::HttpFilePtr> Open(SV path) override {
    Rec("Open", path);
    if (OnOpen) return OnOpen(path);
    return NotSupported();
  }
  base::Result<std::unique_ptr<api::ReadCloser>> OpenFile(Ctx ctx, SV path, int64_t offset, int64_t length) override {
    Rec("OpenFile", path, offset, length);
    if (OnOpenFile) return OnOpenFile(ctx, path, offset, length);
    return NotSupported();
  }
  // Has neither a hook nor a result, so the log entry is its whole effect. The unused context
  // stays unnamed.
  void RecentClick(Ctx, SV action, SV path) override { Rec("RecentClick", action, path); }
  base::Status RemoveStar(Ctx ctx, SV path) override {
    Rec("RemoveStar", path);
    return OnRemoveStar ? OnRemoveStar(ctx, path) : NotSupported();
  }
  // Cannot fail: without any roots set it returns an empty map, not the "not supported" error.
  api::RootMap RootPaths() override {
    Rec("RootPaths");
    return roots;
  }
  base::Result<api::FileEntries> Stat(Ctx ctx, Paths paths) override {
    Rec("Stat", paths);
    if (OnStat) return OnStat(ctx, paths);
    return NotSupported();
  }
  base::Status UploadFile(Ctx ctx, SV destination, SV file_name, bool force, base::Reader& data) override {
    Rec("UploadFile", destination, file_name, force);
    // Without a hook the data is left unread, so the caller's reader stays where it was. A hook
    // gets it by reference and moves it on as it reads.
    return OnUploadFile ? OnUploadFile(ctx, destination, file_name, force, data) : NotSupported();
  }

 private:
  // Returns the bare std::unexpected rather than a Status, so the same helper converts to Status
  // and to each Result type used above.
  static std::unexpected<base::Error> NotSupported() { return base::Fail(api::ErrNotSupported()); }
};

}  // namespace quillora::tests::testdevice
