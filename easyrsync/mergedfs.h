// The merged file system: several NetFileSystems shown as one tree under a
// virtual root, each member under its own name (/home/docs reaches the
// member "home"). The virtual root and the members' roots are answered here
// as read-only directories; they cannot be removed, renamed or mapped to an
// absolute path.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "lib/netfs/netfs.h"

namespace quillora::easyrsync {

// Every member's RootPath must be rootPath joined with its name ("root
// path not match") and every member must share one capability record
// ("net feature not the same"); an empty map fails with "the nfs is empty".
base::Result<netfs::NetFileSystemPtr> NewMergeNetFileSystem(std::string rootPath,
                                                            std::map<std::string, netfs::NetFileSystemPtr> members);

}  // namespace quillora::easyrsync
