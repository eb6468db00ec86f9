// The routes of the basic file operations: each decodes its request, makes
// one explorer call (or one per path) and writes the reply.

#include <charconv>
#include <limits>

#include "fileserve/handlers.h"
#include "lib/fs/filesystem.h"
#include "sdkbase/errscope/errscope.h"
#include "utils/timetext.h"

namespace quillora::fileserve {

namespace models = sdkbase::models;
using base::Fail;
using base::Ok;
using base::Status;

namespace {

// A listing's page size when the request names none.
constexpr int64_t kDefaultPageSize = 601;

// "fileSize": empty or not a number gives 0 (any size); a number out of
// range gives the nearest limit.
int64_t sizeFromText(std::string_view text) {
  // The number has to fill the whole text: "12kb" gives 0, not 12.
  int64_t v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  // std::from_chars accepts a leading minus but no plus, so the plus is stepped over by hand:
  // "+42" gives 42. The b != e test keeps empty text from being read.
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  // On overflow from_chars leaves v unchanged, so the limit is chosen by the sign in the text:
  // "-99999999999999999999" gives the lowest int64_t, the same digits without the minus the
  // highest.
  if (ec == std::errc::result_out_of_range) {
    return text.starts_with("-") ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (ec != std::errc() || p != e) return 0;
  return v;
}

// The missing folder of a failed listing: -1000 when the root folder
// itself is missing, -1001 for a folder below it.
int64_t missingFolderCode(api::FileExplorer& ex, const base::ContextPtr& ctx, std::string_view path) {
  // The first three pieces of the path split at "/" (at most 4 pieces):
  // "/<device>/<root>".
  size_t first = path.find('/');
  // With fewer than two slashes the path names no root folder, so the answer is -1001 without
  // asking the explorer.
  if (first == std::string_view::npos) return -1001;
  size_t second = path.find('/', first + 1);
  if (second == std::string_view::npos) return -1001;
  // For "/dev/root/a/b" the slashes are at 0, 4 and 9, so root is "/dev/root". For "/dev/root"
  // itself there is no third slash; third is then npos and substr takes the whole path.
  size_t third = path.find('/', second + 1);
  std::string root(path.substr(0, third));
  auto st = ex.Stat(ctx, {root});
  // Only a root that is reported as missing gives -1000. A root that exists, or a Stat that fails
  // for another reason, gives -1001.
  if (!st && sdkbase::errscope::IsNotExist(st.error())) return -1000;
  return -1001;
}

// Takes the keys by value so that copy and move can hand theirs over without copying the strings.
models::FileBasicCopyResponseResult jobsReply(api::FileJobKeys keys) {
  models::FileBasicCopyResponseResult res;
  res.Jobs = std::move(keys);
  return res;
}

}  // namespace

// Like the other handlers here, it either writes one reply and returns Ok, or writes nothing and
// returns the failure. wrapExplorerHandler writes the error body for a failed Status, so a handler
// that wrote first and failed later would send two bodies.
Status fileList(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                api::FileExplorer& ex) {
  auto req = decodeBody<models::FileBasicListRequest>(r);
  if (!req) return Fail(req.error());
  // An explicit 0 gets the default too. This has to come before ListDir, which takes the whole
  // request; a negative size is passed on as it is.
  if (req->PageSize == 0) req->PageSize = kDefaultPageSize;
  base::ContextPtr ctx = requestContext(r);
  auto page = ex.ListDir(ctx, *req);
  if (!page) {
    // Errors other than a missing folder go back unchanged. Only a missing one costs a second
    // explorer call, which picks the code that tells a lost root from a lost subfolder.
    if (!sdkbase::errscope::IsNotExist(page.error())) return Fail(page.error());
    // The same context serves both calls, so the root is looked up for the same caller as the
    // listing.
    int64_t code = missingFolderCode(ex, ctx, req->Path);
    return Fail(sdkbase::errscope::NewScopeErr(page.error(), code, "filebasic"));
  }
  models::FileBasicListResponseResult res;
  res.Entries = std::move(page->entries);
  res.Next = std::move(page->next);
  res.Total = page->total;
  respondResult(w, std::move(res));
  return Ok();
}

Status fileRemove(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                  api::FileExplorer& ex) {
  auto req = decodeBody<models::FileBasicRemoveRequest>(r);
  if (!req) return Fail(req.error());
  if (auto s = ex.Delete(requestContext(r), req->Paths, req->Force); !s) return s;
  sdkbase::message::RespSuccess(w);
  return Ok();
}

Status createFolder(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                    api::FileExplorer& ex) {
  auto req = decodeBody<models::FileBasicCreateFolderRequest>(r);
  if (!req) return Fail(req.error());
  if (auto s = ex.Mkdir(requestContext(r), req->Path, req->Mode); !s) return s;
  sdkbase::message::RespSuccess(w);
  return Ok();
}

Status createSymlink(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                     api::FileExplorer& ex) {
  auto req = decodeBody<models::FileBasicCreateSymlinkRequest>(r);
  if (!req) return Fail(req.error());
  if (auto s = ex.CreateSymlink(requestContext(r), req->Path, req->Link); !s) return s;
  sdkbase::message::RespSuccess(w);
  return Ok();
}

// Also serves the download route. The context comes from prepareFileContextFromRequest, not
// requestContext, because it adds the device and session values of the headers. The reply carries
// the job keys that Copy returned.
Status fileCopy(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                api::FileExplorer& ex) {
  auto req = decodeBody<models::FileBasicCopyRequest>(r);
  if (!req) return Fail(req.error());
  std::vector<std::string> paths = req->Paths;
  auto keys = ex.Copy(prepareFileContextFromRequest(r), paths, req->Destination, req->SingleFileName, false);
  if (!keys) return Fail(keys.error());
  respondResult(w, jobsReply(std::move(*keys)));
  return Ok();
}

// Reads the same request record as fileCopy and differs from it only in the explorer call, so a
// change to the arguments or the context usually belongs in both.
Status fileMove(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                api::FileExplorer& ex) {
  auto req = decodeBody<models::FileBasicCopyRequest>(r);
  if (!req) return Fail(req.error());
  std::vector<std::string> paths = req->Paths;
  auto keys = ex.Move(prepareFileContextFromRequest(r), paths, req->Destination, req->SingleFileName, false);
  if (!keys) return Fail(keys.error());
  respondResult(w, jobsReply(std::move(*keys)));
  return Ok();
}

Status fileChmod(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                 api::FileExplorer& ex) {
  auto req = decodeBody<models::FileBasicChmodRequest>(r);
  if (!req) return Fail(req.error());
  if (auto s = ex.Chmod(requestContext(r), req->Paths, req->Mode, req->Recursive); !s) return s;
  sdkbase::message::RespSuccess(w);
  return Ok();
}

Status fileStat(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                api::FileExplorer& ex) {
  auto req = decodeBody<models::FileBasicStatRequest>(r);
  if (!req) return Fail(req.error());
  auto entries = ex.Stat(requestContext(r), req->Paths);
  if (!entries) {
    const base::Error& e = entries.error();
    const base::Error* cause = e.Unwrap();
    // Looks at the error and one level of cause, as isDirect does in router.cc. A missing file
    // gets one fixed text, which leaves out the path and the system's wording; a deeper cause is
    // passed on as it came.
    if (e == base::ErrNotExist() || (cause != nullptr && *cause == base::ErrNotExist())) {
      return Fail("file does not exist");
    }
    return Fail(e);
  }
  // Borrows the listing's record and fills in Entries alone; Next and Total keep their initial
  // values.
  models::FileBasicListResponseResult res;
  res.Entries = std::move(*entries);
  respondResult(w, std::move(res));
  return Ok();
}

Status fileCheckModTime(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                        api::FileExplorer& ex) {
  auto req = decodeBody<models::FileBasicCheckModTimeRequest>(r);
  if (!req) return Fail(req.error());
  auto t = utils::StringToTime(req->ModifiedTick);
  // An unreadable time is reported as a parameter error, just like a body that does not decode.
  if (!t) return Fail(paramInvalid(t.error()));
  // The size cannot fail the request, unlike the time above: unreadable text becomes 0.
  int64_t size = sizeFromText(req->FileSize);
  auto need = ex.CheckModTime(requestContext(r), req->Path, *t, size);
  if (!need) return Fail(need.error());
  models::FileBasicCheckModTimeResponseResult res;
  res.NeedModified = *need;
  respondResult(w, res);
  return Ok();
}

Status fileHash(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                api::FileExplorer& ex) {
  auto req = decodeBody<models::FileBasicHashRequest>(r);
  if (!req) return Fail(req.error());
  // These two values reach HashRange when the request leaves the fields empty.
  int64_t offset = 0;
  int64_t length = -1;
  // Empty text is tested first because parseInt64 treats it as a syntax error, while here it means
  // that the default stands.
  if (!req->Offset.empty()) {
    auto v = parseInt64(req->Offset);
    if (!v) return Fail(v.error());
    offset = *v;
  }
  if (!req->Length.empty()) {
    auto v = parseInt64(req->Length);
    if (!v) return Fail(v.error());
    length = *v;
  }
  base::ContextPtr ctx = requestContext(r);
  models::FileBasicHashResponseResult res;
  // Hashing part of a file is an optional ability of an explorer, found at run time by the cast.
  // Malformed offsets and lengths have already failed the request by now, whichever branch is
  // taken.
  if (auto* rh = dynamic_cast<api::RangeHasher*>(&ex)) {
    auto h = rh->HashRange(ctx, req->Path, req->HashType, offset, length);
    if (!h) return Fail(h.error());
    res.HashValue = std::move(h->hash);
    // The file's time and size are added only when the hasher supplied them; otherwise both fields
    // keep their initial values.
    if (h->info) {
      res.ModifiedTick = utils::TimeToString(h->info->ModTime());
      res.FileSize = std::to_string(h->info->Size());
    }
  } else {
    auto h = ex.Hash(ctx, req->Path, req->HashType);
    if (!h) return Fail(h.error());
    res.HashValue = std::move(*h);
  }
  respondResult(w, std::move(res));
  return Ok();
}

Status fileCompress(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                    api::FileExplorer& ex) {
  auto req = decodeBody<models::FileBasicCompressRequest>(r);
  if (!req) return Fail(req.error());
  // No job keys come back here, unlike in copy and move: the plain success is written once
  // Compress has returned without an error.
  if (auto s = ex.Compress(requestContext(r), req->Paths, req->Destination, req->SingleFileName); !s) return s;
  sdkbase::message::RespSuccess(w);
  return Ok();
}

Status fileDecompress(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                      api::FileExplorer& ex) {
  auto req = decodeBody<models::FileBasicDecompressRequest>(r);
  if (!req) return Fail(req.error());
  if (auto s = ex.Decompress(requestContext(r), req->Path, req->Destination, req->Encoding); !s) return s;
  sdkbase::message::RespSuccess(w);
  return Ok();
}

}  // namespace quillora::fileserve
