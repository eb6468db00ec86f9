// The WebDAV file system over a browsable file system: each operation
// forwards to the matching one of the NetFileSystem (directories made with
// the zero time), results unchanged.
#pragma once

#include "lib/netfs/netfs.h"
#include "lib/webdav/webdav.h"

namespace quillora::webdav {

FileSystemPtr FromNetFs(netfs::NetFileSystemPtr fs);

}  // namespace quillora::webdav
