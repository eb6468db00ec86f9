// The explorer's read-side services: digests, opening files, stars and
// recent items, thumbnails, search, the sweep of transfer leftovers and the
// file system of the WebDAV view. The DeviceExplorer methods themselves are
// declared in explorer.h; this header holds their state, the helpers they
// are made of, and the variants of the methods whose interface carries no
// request context (Open, the media and search hooks) for callers that
// have one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/explorer.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/netfs/netfs.h"
#include "lib/webdav/fromnetfs.h"
#include "lib/webdav/webdav.h"

namespace quillora::device {

namespace api = app::api;

class DeviceExplorer;

// What the explorer's services keep between calls.
struct ExplorerServicesState {
  // The time stars and recent actions are stamped with.
  base::Clock* clock = &base::RealClock();
};

// True for a transfer leftover's name: one that ends in ".syn" or ".ops"
// (receiver sidecars and upload temporaries).
bool IsLeftoverName(std::string_view name);

// The search directory of a root as its index takes it, without a leading
// "/": '/<device>/<root>/x' gives 'x' for that root ('<other>/x' for
// another), a path without a second "/" gives "".
std::string ReduceSearchDir(std::string_view root_name, std::string_view dir);

// The methods whose interface carries no request context, for a caller
// that has one: on the client role a caller that is not a local access
// reaches only the root "dl" (anything else answers the not-found error).
// The methods themselves apply the rule as for a caller that is not local.
base::Result<api::HttpFilePtr> OpenFor(DeviceExplorer& ex, const base::ContextPtr& ctx, std::string_view path);
base::Result<api::CachedImage> GetCacheImageFor(DeviceExplorer& ex, const base::ContextPtr& ctx,
                                                std::string_view path, int width, int height);
base::Result<api::VideoFrameFile> GetVideoFrameFor(DeviceExplorer& ex, const base::ContextPtr& ctx,
                                                   std::string_view path, std::string_view format);
base::Result<api::SearchPage> SearchFor(DeviceExplorer& ex, const base::ContextPtr& ctx, std::string_view root_name,
                                        std::string_view filter, std::string_view ext, std::string_view text,
                                        std::string_view dir, std::string_view position, int64_t page_size);
base::Result<api::SearchPage> TimelineFor(DeviceExplorer& ex, const base::ContextPtr& ctx, std::string_view root_name,
                                          std::string_view filter, std::string_view position, int64_t page_size);
base::Result<sdkbase::models::RootSearchStatus> SearchStatusFor(DeviceExplorer& ex, const base::ContextPtr& ctx,
                                                                std::string_view root_name);

// The file system of the explorer's WebDAV view: each operation forwards to
// the merged file system of the user's roots, whose names are
// '/<root name>/<rest>'; results are answered unchanged, and a new folder
// takes the time it is made at.
using WebDavFs = webdav::NetFsAdapter;

}  // namespace quillora::device
