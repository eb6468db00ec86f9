/*
 * Stores photo folders per user token in one record file and answers two HTTP routes with a user's
 * share of it. A change reads the whole record, alters one user's entry and writes everything back
 * under a single mutex; the list route holds that mutex just for its read. The JSON answer, with
 * its file system checks, is built after the mutex is released, so a slow folder does not block
 * access to the record.
 */
#include "app/photosync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "app/api/device.h"
#include "app/api/path.h"
#include "app/api/pathresolver.h"
#include "app/wrappers.h"
#include "lib/base/jsonrec.h"
#include "lib/base/jsonrec_read.h"
#include "lib/fs/install.h"
#include "lib/httpserver/request.h"
#include "lib/netfs/netfs.h"
#include "sdkbase/errscope/errscope.h"
#include "sdkbase/message/reply.h"
#include "utils/copy.h"

namespace quillora::app {
namespace msg = sdkbase::message;
namespace photosync_detail {

using base::JsonField;
using base::kOmitEmpty;

// Not recursive: readLocked and writeLocked expect the caller to hold it and must not take it
// themselves.
std::mutex& FileLock() {
  static std::mutex mu;
  return mu;
}

// Only ENOENT counts as an empty record. Other failures, a parse error included, are returned,
// since UpdatePhotoSyncPaths would otherwise write a nearly empty record over a file that merely
// could not be read.
base::Result<msg::DevicePhotoSync> readLocked(const std::string& file) {
  msg::DevicePhotoSync rec;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return rec;
    return base::Fail("open " + file + ": " + std::strerror(errno));
  }
  std::string data;
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the value is kept for the message.
      int e = errno;
      ::close(fd);
      return base::Fail("read " + file + ": " + std::strerror(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (auto st = rec.Unmarshal(data); !st) return base::Fail(st.error());
  return rec;
}

base::Status writeLocked(const std::string& file, const msg::DevicePhotoSync& rec) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
  auto pf = fs::PendingFile::CreateBeside(file, 0600);
  if (!pf) return base::Fail(pf.error());
  // Install comes only after the full record is written, so a failed write leaves the previous
  // file in place.
  if (auto w = pf->Write(rec.Marshal()); !w) {
    pf->Discard();
    return base::Fail(w.error());
  }
  return pf->Install(fs::Replace::kYes);
}

struct DevicePhoneSyncRequest {
  std::string ActionType, Path, PhoneName;
  static constexpr auto JsonFields() {
    using R = DevicePhoneSyncRequest;
    return std::tuple(JsonField("actionType", &R::ActionType, kOmitEmpty), JsonField("path", &R::Path, kOmitEmpty),
                      JsonField("phoneName", &R::PhoneName, kOmitEmpty));
  }
};
struct UserPhotoBackup {
  std::string Path, PhoneName;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("path", &UserPhotoBackup::Path, kOmitEmpty),
                      JsonField("phoneName", &UserPhotoBackup::PhoneName, kOmitEmpty));
  }
};
struct PhotoPathStat {
  std::string Path, Stat;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("path", &PhotoPathStat::Path), JsonField("stat", &PhotoPathStat::Stat));
  }
};
struct UserPhotoPaths {
  std::vector<UserPhotoBackup> Backups;
  std::vector<std::string> Paths;
  std::vector<PhotoPathStat> Stats;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("backups", &UserPhotoPaths::Backups), JsonField("paths", &UserPhotoPaths::Paths),
                      JsonField("stats", &UserPhotoPaths::Stats));
  }
};

std::string PhotoSyncFile(api::App& app) {
  auto* r = app.GetPathResolver();
  if (!r) return "";
  return r->SearchDataPath("", "") + "/photosync.bin";
}

}  // namespace photosync_detail

base::Result<msg::DevicePhotoSync> GetPhotoSyncPaths(const std::string& file) {
  using namespace photosync_detail;
  std::lock_guard lk(FileLock());
  return readLocked(file);
}

// The lock spans read, change and write: two updates that each read the same old record would
// otherwise lose the change written first.
base::Result<PhotoSyncUpdate> UpdatePhotoSyncPaths(const std::string& file, std::string_view user_token,
                                                   std::string path, std::string_view phone_name,
                                                   std::string_view action) {
  using namespace photosync_detail;
  if (path.empty()) return base::Fail("invalid input");
  // Paths are compared as plain text below, so "/a" and "/a/" must become the same string for
  // duplicates and deletions to match.
  if (!path.ends_with('/')) path += '/';
  std::lock_guard lk(FileLock());
  auto rec = readLocked(file);
  if (!rec) return base::Fail(rec.error());
  // A new user gets an entry here whatever the action is, so even a "del" for an unknown token
  // writes an empty entry to the file.
  auto& box = rec->UserSync[std::string(user_token)];
  if (!box) box.emplace().Uuid = std::string(user_token);
  msg::UserPhotoSync& u = *box;
  PhotoSyncUpdate out;
  if (action == "add") {
    // A path already present is not stored twice, yet the "add" is still reported in ops; "del"
    // likewise reports a path that was not found.
    if (std::find(u.Photos.begin(), u.Photos.end(), path) == u.Photos.end()) u.Photos.push_back(path);
    out.ops.push_back({"add", path});
  } else if (action == "del") {
    // The last element fills the gap, so order is not kept: deleting "a/" from "a/", "b/", "c/"
    // leaves "c/", "b/".
    if (auto it = std::find(u.Photos.begin(), u.Photos.end(), path); it != u.Photos.end()) {
      *it = u.Photos.back();
      u.Photos.pop_back();
    }
    out.ops.push_back({"del", path});
  } else if (action == "backup") {
    const std::string phone(phone_name);
    // The old path must be reported before the map entry is overwritten. Moving a phone from "/a/"
    // to "/b/" gives del "/a/", then add "/b/".
    if (auto it = u.Backups.find(phone); it != u.Backups.end()) out.ops.push_back({"del", it->second});
    out.ops.push_back({"add", path});
    u.Backups[phone] = path;
  }
  if (auto st = writeLocked(file, *rec); !st) return base::Fail(st.error());
  // Reached only after a successful write, so a failed save hands out no record.
  out.record = std::move(*rec);
  return out;
}

std::string PhotoPathsJson(const msg::DevicePhotoSync& rec, std::string_view user_token, netfs::NetFileSystem* fs) {
  using namespace photosync_detail;
  UserPhotoPaths res;
  auto it = rec.UserSync.find(std::string(user_token));
  if (it != rec.UserSync.end() && it->second) {
    const auto& u = *it->second;
    res.Paths = u.Photos;
    for (const auto& [phone, path] : u.Backups) res.Backups.push_back({path, phone});
    if (fs) {
      for (const auto& p : u.Photos) {
        PhotoPathStat s{p, "OK"};
        auto split = api::SplitDeviceRoot(p);
        if (!split) {
          s.Stat = split.error().Text();
        } else {
          std::string joined = split->root + split->rest;
          if (!joined.starts_with('/')) joined = "/" + joined;
          auto info = fs->StatNetFile(base::Background(), joined);
          if (!info) {
            // A folder that cannot be checked gets its own Stat and the loop goes on, so one
            // missing folder does not fail the answer.
            s.Stat = sdkbase::errscope::IsNotExist(info.error()) ? "not-exist" : info.error().Text();
          } else if (!(*info)->IsDir()) {
            s.Stat = "not-dir";
          }
        }
        res.Stats.push_back(std::move(s));
      }
    }
  }
  return "{\"result\":" + base::ToJson(res) + "}";
}

void RegisterPhotoSyncRoutes(api::App& app, httpserver::Router& router) {
  using namespace photosync_detail;
  auto answer = [](api::App& a, std::string_view token, const msg::DevicePhotoSync& rec,
                   httpserver::ResponseWriter& w) {
    // Holds a reference while PhotoPathsJson uses the raw pointer. It stays null when there is no
    // device service or the lookup fails, and the answer then has empty stats.
    std::shared_ptr<netfs::NetFileSystem> fs;
    if (auto* ds = a.GetDeviceService()) {
      if (auto f = ds->GetNetFileSystem(token)) fs = *f;
    }
    msg::RespJson(200, PhotoPathsJson(rec, token, fs.get()), w);
  };
  router.POST("/api/device/photosync/do/",
              WrapSession(app, [answer](std::string_view token, httpserver::ResponseWriter& w, httpserver::Request& r,
                                        const httpserver::Params&, api::App& a) -> base::Status {
                auto body = utils::ReadAllLimit(r.Body());
                if (!body) return base::Fail(body.error());
                auto req = base::FromJson<DevicePhoneSyncRequest>(*body);
                if (!req) return base::Fail(req.error());
                auto up = UpdatePhotoSyncPaths(PhotoSyncFile(a), token, req->Path, req->PhoneName, req->ActionType);
                if (!up) return base::Fail(up.error());
                // The answer uses the record returned by the update, so it shows this change even
                // if another request writes in between.
                answer(a, token, up->record, w);
                return base::Ok();
              }));
  RouteGet(router, "/api/device/photosync/list/",
           WrapSession(app, [answer](std::string_view token, httpserver::ResponseWriter& w, httpserver::Request&,
                                     const httpserver::Params&, api::App& a) -> base::Status {
             auto rec = GetPhotoSyncPaths(PhotoSyncFile(a));
             if (!rec) return base::Fail(rec.error());
             answer(a, token, *rec, w);
             return base::Ok();
           }));
}

}  // namespace quillora::app
