// Mirror listings: a peer asks for the files of one folder below one of a
// user's roots; this device answers with its time, then with the listing
// (one MirrorTransferFile per file, in the sorted walk's order) sent as a
// delta against the copy the peer already has.
#include "device/mirror.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "app/api/errors.h"
#include "app/api/settings.h"
#include "conn/pack.h"
#include "device/errors.h"
#include "device/log.h"
#include "device/service_impl.h"
#include "easyrsync/syncpath.h"
#include "lib/fs/basicfs.h"
#include "lib/fs/beneath.h"
#include "lib/fs/path.h"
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

bool IsDataDir(std::string_view base) { return base == ".quillora_data" || base == ".quillora_recycle"; }

// The names in the opened folder dir, sorted; false when it cannot be read.
bool sortedNames(int dir, std::vector<std::string>* names) {
  int listFd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (d == nullptr) {
    if (listFd >= 0) ::close(listFd);
    return false;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names->push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names->begin(), names->end());
  return true;
}

// Writes the listing of the opened folder dir, whose entries are named
// prefix + name: first its files, in name order, then the folders below
// it, each opened from its parent without following links (a link is
// listed as nothing and never walked, whenever it appears). A folder that
// cannot be read is left out.
base::Status walkListing(int dir, const std::string& prefix, uint32_t icons, base::Writer& out) {
  std::vector<std::string> names;
  if (!sortedNames(dir, &names)) return base::Ok();
  const auto& values = utils::IconTypeValues();
  std::vector<std::string> folders;
  for (const auto& n : names) {
    struct stat st;
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::Fail(base::ErrnoError("lstat " + prefix + n, errno));
    }
    const std::string path = prefix + n;
    if (S_ISDIR(st.st_mode)) {
      // The folders of the data and recycle bins are left out at any depth.
      if (!IsDataDir(n)) folders.push_back(n);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    auto v = values.find(utils::GetFileIcon(path, false));
    if (v == values.end() || v->second >= 32 || (icons & (1u << v->second)) == 0) continue;
    msg::MirrorTransferFile f;
    f.Path = path;
    f.Mode = fs::FileModeFromStat(st.st_mode).Bits();
    f.FileSize = static_cast<uint64_t>(st.st_size);
    f.ModTime = UnixMilli(base::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) +
                                          std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (auto w = msg::WriteOneProtobufObject(out, f); !w) return w;
  }
  for (const auto& n : folders) {
    fs::UniqueFd sub(::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) continue;
    if (auto s = walkListing(sub.Get(), prefix + n + "/", icons, out); !s) return s;
  }
  return base::Ok();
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
  // Opened from the root, and walked from there over opened folders.
  fs::RootDir rd(root->second.AbsPath);
  auto opened = rd.Open(target, O_RDONLY | O_DIRECTORY);
  if (!opened) {
    if (opened.error().Is(fs::ErrOutsideRoot())) return base::Fail(api::ErrForbidden());
    return base::Fail(base::ErrNotExist());
  }
  const std::string dir = rd.Label(target);
  Log().Debugln("mirroring absPath=", dir);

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
  std::thread walker([dir, top = std::make_shared<fs::UniqueFd>(std::move(*opened)), icons, pw] {
    pieceWriter out(pw);
    base::Status s = walkListing(top->Get(), "", icons, out);
    if (s) s = out.Flush();
    if (!s) {
      Log().Warnln("mirror path=", dir, "failed, err=", s.error().Text());
      // A walk that stopped must not read as a complete listing: the peer
      // would take every file after this point for gone.
      pw->CloseWithError(s.error());
      return;
    }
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
