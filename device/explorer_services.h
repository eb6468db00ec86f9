// The explorer's read-side services: digests, opening files, stars and
// recent items, thumbnails, search, temporary-file sweeping, the WebDAV view.
#pragma once

namespace quillora::device {

// What the explorer's services keep between calls.
struct ExplorerServicesState {};

}  // namespace quillora::device
