// The byte routes of the file router (file contents, directory pages,
// thumbnails, HEIF previews and first-frame clips) and the directory page.
#pragma once

#include <memory>

#include "app/api/explorer.h"
#include "fileserve/router.h"
#include "lib/httpserver/router.h"

namespace quillora::fileserve {

// Registers "/fileserve/*filepath" (GET, HEAD), "/imageonline/:img/*filepath"
// and "/videoframe/:video/*filepath" (GET).
void registerByteRoutes(httpserver::Router& router, bool etagByHash, const std::weak_ptr<api::FileExplorer>& ex);

// The page of a directory: its entries sorted by name, folders with a
// closing "/", each link carrying the request's query (less the keys that
// carry a credential: "deviceToken", "sessionid").
void dirList(base::ResponseWriter& w, const httpserver::Request& r, api::HttpFile& dir);

}  // namespace quillora::fileserve
