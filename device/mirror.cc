// Mirror listings: a peer asks for the files of one folder below one of a
// user's roots; this device answers with its time, then with the listing
// (one MirrorTransferFile per file, in the sorted walk's order) sent as a
// delta against the copy the peer already has.
#include "device/mirror.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "app/api/errors.h"
#include "app/api/settings.h"
#include "conn/pack.h"
#include "device/errors.h"
#include "device/log.h"
#include "device/service_impl.h"
#include "easyrsync/syncpath.h"
#include "lib/fs/path.h"
#include "lib/fs/sortwalkfs.h"
#include "lib/nio/pipe.h"
#include "sdkbase/message/fi.qpb.h"
#include "sdkbase/message/session.qpb.h"
#include "sdkbase/message/objstream.h"
#include "utils/filekind.h"
#include "utils/realpath.h"

namespace quillora::device {
namespace {

using namespace std::chrono_literals;

// The listing passes from the walk to the sender through a pipe of this
// size, in pieces of up to kListingPiece bytes.
constexpr int64_t kListingPipe = 256 * 1024;
constexpr size_t kListingPiece = 64 * 1024;

uint64_t UnixMilli(base::TimePoint t) {
  return static_cast<uint64_t>(std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

class pipeReader final : public base::Reader {
 public:
  explicit pipeReader(std::shared_ptr<nio::PipeReader> r) : r_(std::move(r)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    nio::IOResult res = r_->Read(buf);
    if (res.n > 0 || !res.err) return res.n;
    return base::Fail(*res.err);
  }

 private:
  std::shared_ptr<nio::PipeReader> r_;
};

// Gathers small writes into pieces for the pipe.
class pieceWriter final : public base::Writer {
 public:
  explicit pieceWriter(std::shared_ptr<nio::PipeWriter> w) : w_(std::move(w)) {}
  base::Result<size_t> Write(std::string_view data) override {
    buf_.append(data);
    if (buf_.size() >= kListingPiece) {
      if (auto s = Flush(); !s) return base::Fail(s.error());
    }
    return data.size();
  }
  base::Status Flush() {
    if (buf_.empty()) return base::Ok();
    nio::IOResult r = w_->Write(buf_);
    buf_.clear();
    if (r.err) return base::Fail(*r.err);
    return base::Ok();
  }

 private:
  std::shared_ptr<nio::PipeWriter> w_;
  std::string buf_;
};

bool Within(std::string_view path, std::string_view root) {
  if (root == "/") return true;
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

bool IsDataDir(std::string_view base) { return base == ".quillora_data" || base == ".quillora_recycle"; }

// Writes the listing of dir: every file below it whose icon kind's bit is
// set in icons, with its path relative to dir; the folders of the data and
// recycle bins at any depth are left out with everything in them.
base::Status WalkListing(const std::string& dir, uint32_t icons, base::Writer& out) {
  fs::sortWalkFilesystem walker(fs::NewFilesystem(fs::FilesystemTypeBasic, dir));
  const auto& values = utils::IconTypeValues();
  return walker.Walk(".", [&](const std::string& path, const fs::FileInfoPtr& info,
                              const std::optional<base::Error>& err) -> base::Status {
    if (err || !info || !info->IsRegular()) {
      // Only a folder is skipped whole: skipping at a link or a special
      // file would end the walk of the folder it is in.
      bool dir_entry = !info || info->IsDir();
      if (dir_entry && IsDataDir(fs::BasePath(path))) return base::Fail(fs::SkipDirectory());
      return base::Ok();
    }
    auto v = values.find(utils::GetFileIcon(path, false));
    if (v == values.end() || v->second >= 32 || (icons & (1u << v->second)) == 0) return base::Ok();
    msg::MirrorTransferFile f;
    f.Path = path;
    f.Mode = info->Mode().Bits();
    f.FileSize = static_cast<uint64_t>(info->Size());
    f.ModTime = UnixMilli(info->ModTime());
    return msg::WriteOneProtobufObject(out, f);
  });
}

}  // namespace

base::Status deviceService::MirrorPathResponse(const base::ContextPtr& ctx, const msg::MirrorPathRequest& req,
                                               std::string_view user_token, base::ConnPtr stream) {
  auto ex = GetExplorer(user_token);
  if (!ex) return base::Fail(ex.error());
  static const msg::MirrorPath kNone;
  const msg::MirrorPath& mp = req.MirrorPath ? *req.MirrorPath : kNone;
  api::RootMap roots = (*ex)->RootPaths();
  auto root = roots.find(mp.Root);
  if (root == roots.end() || !MayReachRoot(app_, ctx, mp.Root)) return base::Fail(base::ErrNotExist());
  // The folder stays inside its root: no climbing, no absolute path, and
  // no link that leads out.
  const std::string& target = mp.TargetPath;
  if (target.starts_with("/") || target.starts_with("\\") || utils::ContainsDotDot(target)) {
    return base::Fail(api::ErrForbidden());
  }
  const std::string dir = utils::RealPathNormalize(root->second.AbsPath, target);
  Log().Debugln("mirroring absPath=", dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Fail(base::ErrNotExist());
  std::error_code ec1, ec2;
  const std::string real_dir = std::filesystem::canonical(dir, ec1).string();
  const std::string real_root = std::filesystem::canonical(root->second.AbsPath, ec2).string();
  if (ec1 || ec2) return base::Fail(base::ErrNotExist());
  if (!Within(real_dir, real_root)) return base::Fail(api::ErrForbidden());

  msg::MirrorPathMessage head;
  head.ModTime = UnixMilli(clock_.Now());
  (void)stream->SetWriteDeadline(After(kIoTimeout));
  if (auto w = conn::PackConnMessage(*stream, head); !w) {
    Log().Debugln("mirrorPathResponse err=", w.error().Text());
    return base::Ok();
  }
  (void)stream->SetWriteDeadline(base::TimePoint{});

  auto [pr, pw] = nio::Pipe(nio_buffer::NewMemory(kListingPipe));
  const uint32_t icons = mp.IconVal;
  std::thread walker([dir = real_dir, icons, pw] {
    pieceWriter out(pw);
    base::Status s = WalkListing(dir, icons, out);
    if (s) s = out.Flush();
    if (!s) Log().Warnln("mirror path=", dir, "failed, err=", s.error().Text());
    pw->Close();
  });
  pipeReader listing(pr);
  base::Status s = easyrsync::CdcSyncPathResponse(ctx, listing, stream);
  pr->Close();
  walker.join();
  return s;
}

bool MayReachRoot(api::App& app, const base::ContextPtr& ctx, std::string_view root) {
  return root == "dl" || app.DeviceType() != api::DeviceType::DeviceTypeUser || app.IsAccessFromLocal(ctx);
}

void RegisterMirrorPathRoute(msgrouter::MuxRouter& router, api::App& app) {
  router.Handle("POST", "/filesync/mirror_path",
                [&app](const base::ContextPtr& ctx, const msg::Message& m, const base::ConnPtr& s,
                       const msgrouter::Params&) -> base::Status {
                  auto refuse = [&](const base::Error& e) -> base::Status {
                    msg::MirrorPathMessage answer;
                    answer.Err = e.Text();
                    (void)s->SetWriteDeadline(After(kIoTimeout));
                    (void)conn::PackConnMessage(*s, answer);
                    (void)s->Close();
                    return base::Fail(e);
                  };
                  // Only the link's own user, or the cloud's, may ask.
                  const std::string* link = api::LinkUser(ctx);
                  if (!link || (*link != m.FromUser && *link != api::GetCloudSettings().system_user_token)) {
                    return refuse(ErrUserNotMatch());
                  }
                  msg::MirrorPathRequest req;
                  (void)s->SetReadDeadline(After(kIoTimeout));
                  if (auto r = conn::UnpackConnMessage(*s, req); !r) {
                    (void)s->Close();
                    return r;
                  }
                  (void)s->SetReadDeadline(base::TimePoint{});
                  api::DeviceService* svc = app.GetDeviceService();
                  if (!svc) return refuse(api::ErrNotSupported());
                  if (auto st = svc->MirrorPathResponse(ctx, req, m.FromUser, s); !st) return refuse(st.error());
                  (void)s->Close();
                  return base::Ok();
                });
}

}  // namespace quillora::device
