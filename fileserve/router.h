// The file router: the HTTP face of one file explorer. NewFileRouter
// registers the whole file API of that explorer on one router: the JSON
// routes of the file operations, the upload, the search, timeline, recent
// action, star and recycle-bin routes. Every JSON route answers a failure
// with the error envelope and status 200.
//
// The explorer owns its router; the router holds the explorer weakly and
// takes a strong hold for each request, so neither keeps the other alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/api/explorer.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/httpserver/router.h"
#include "lib/logger/logger.h"

namespace quillora::fileserve {

namespace api = app::api;

// The "fileserve" facility; its debug lines show every routed request.
logger::Logger& Log();

// What a request may make the router hold in memory.
struct Limits {
  // A JSON request body.
  size_t json_body = 8 << 20;
  // Each text field of an upload ("destination", "force", "createdTime").
  size_t upload_field = 4 << 10;
  // The header block of one part of an upload.
  size_t part_header = 16 << 10;
};
// The limits every request reads when it starts.
Limits GetLimits();
void SetLimits(Limits l);

// A JSON route's handler: on success it has written its reply and returns
// no error; on failure it has written nothing and returns the error, which
// the route wrapper answers with the error envelope.
using f = std::function<base::Status(httpserver::ResponseWriter&, httpserver::Request&, const httpserver::Params&,
                                     api::FileExplorer&)>;

// The file router of explorer. etagByHash is for the byte routes (file
// contents by their digest rather than their time and size).
api::HttpHandler NewFileRouter(bool etagByHash, std::weak_ptr<api::FileExplorer> explorer);

// Runs handler for a request with the explorer held for the call; an error
// becomes the error envelope (code -10000, scope "filebasic", unless the
// error carries its own), in the language of the "Lang" header. An
// explorer that is gone answers "not found".
httpserver::Handle wrapExplorerHandler(std::weak_ptr<api::FileExplorer> explorer, f handler);

// The context of a request's explorer calls: the request's own (its
// origin decides what the caller reaches) with "REMOTEADDR", the caller's
// address.
base::ContextPtr requestContext(const httpserver::Request& r);

// The context of a copy, move or download: requestContext with
// "TARGETDEVICE" (the header, when not empty), then "SESSIONID" (the
// caller's session, when there is one) or else "SOURCEDEVICE" (the header,
// when not empty).
base::ContextPtr prepareFileContextFromRequest(const httpserver::Request& r);

// The plain-text answer of an explorer error for the byte routes: a missing
// file "404 page not found" and 404, a refused access (or the explorer's
// "forbidden") "403 Forbidden" and 403, anything else "500 Internal Server Error" and 500. Only the error and
// the error it directly carries are looked at.
std::pair<std::string, int> toHTTPError(const base::Error& err);

// The parameter error of a body that does not decode: "param invalid: " and
// the decoder's text, wrapping the decoder's error.
base::Error paramInvalid(const base::Error& cause);

}  // namespace quillora::fileserve
