// The file router's handlers and the helpers they share (the package's own
// header: it brings in the JSON library, so only the package's .cc files
// include it).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fileserve/router.h"
#include "lib/base/jsonrec.h"
#include "lib/base/jsonrec_read.h"
#include "sdkbase/message/reply.h"
#include "sdkbase/models/filebasic.h"

namespace quillora::fileserve {

// The first JSON value of the body (text after it is not looked at): the
// body is read up to the JSON limit; an empty body gives ErrEOF.
base::Result<nlohmann::json> readJsonBody(httpserver::Request& r);

// The body decoded into T; any failure is the parameter error.
template <typename T>
base::Result<T> decodeBody(httpserver::Request& r) {
  auto j = readJsonBody(r);
  if (!j) return base::Fail(paramInvalid(j.error()));
  T out{};
  if (auto s = base::ReadJsonValue(*j, out, ""); !s) return base::Fail(paramInvalid(s.error()));
  return out;
}

// A reply record as the body: status 200, the JSON and a line feed.
template <typename T>
void respondJson(base::ResponseWriter& w, const T& reply) {
  sdkbase::message::RespJson(200, base::ToJson(reply), w);
}
// The reply with only "result".
template <typename R>
void respondResult(base::ResponseWriter& w, R result) {
  sdkbase::models::ResultResponse<R> reply;
  reply.Result = std::move(result);
  respondJson(w, reply);
}

// A decimal 64-bit number; the parser's error ('parsing
// "x": invalid syntax' style) when it is not one.
base::Result<int64_t> parseInt64(std::string_view text);

// Handlers (type f).
#define FILESERVE_HANDLER(name)                                                                         \
  base::Status name(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params& ps, \
                    api::FileExplorer& ex)
FILESERVE_HANDLER(fileList);
FILESERVE_HANDLER(fileRemove);
FILESERVE_HANDLER(createFolder);
FILESERVE_HANDLER(createSymlink);
FILESERVE_HANDLER(fileCopy);
FILESERVE_HANDLER(fileMove);
FILESERVE_HANDLER(fileChmod);
FILESERVE_HANDLER(fileStat);
FILESERVE_HANDLER(fileCheckModTime);
FILESERVE_HANDLER(fileHash);
FILESERVE_HANDLER(fileCompress);
FILESERVE_HANDLER(fileDecompress);
FILESERVE_HANDLER(fileUpload);
FILESERVE_HANDLER(fileTimeline);
FILESERVE_HANDLER(fileRecycleList);
FILESERVE_HANDLER(fileRecycleClear);
FILESERVE_HANDLER(fileRecycleRestore);
FILESERVE_HANDLER(fileRecycleRemove);
FILESERVE_HANDLER(imageTimeline);
FILESERVE_HANDLER(fileSearch);
FILESERVE_HANDLER(fileIndex);
FILESERVE_HANDLER(fileSearchStatus);
FILESERVE_HANDLER(recentActionGroupList);
FILESERVE_HANDLER(recentActionGroupDelete);
FILESERVE_HANDLER(recentActionList);
FILESERVE_HANDLER(starActionAdd);
FILESERVE_HANDLER(starActionAddList);
FILESERVE_HANDLER(starActionRemoveList);
FILESERVE_HANDLER(starActionList);
#undef FILESERVE_HANDLER

}  // namespace quillora::fileserve
