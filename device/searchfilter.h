// The filter every directory listing passes through before it is sorted:
// special files and the system's own folders are dropped, hidden names
// unless asked for, then the requested types and the search text decide.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/netfs/netfs.h"

namespace quillora::device {

// One entry of a directory and its own status (links not followed).
struct DirEntry {
  std::string name;
  struct stat st {};
};

// Keeps, in order, the entries of the folder rest of root_name that a
// listing shows: no devices, named pipes, sockets or character devices; not
// "tmp" at the top of the root "cache"; no file with a hidden name; no
// folder with a hidden name unless show_hidden, in which case only
// ".quillora_data" and ".quillora_recycle" are dropped. Then, when filter
// is set, only the types it names ("|"-separated: "dir", an icon type such
// as "image", or an extension with or without its "."), and, when search
// is set, only names that hold it (letters of either case alike).
void SearchFilter(std::vector<DirEntry>& entries, std::string_view root_name, std::string_view rest,
                  std::string_view search, std::string_view filter, bool show_hidden);

// The entries of another file system that pass the search text and the
// filter as above, hidden names dropped unless show_hidden; in their order.
netfs::NetFileInfos SearchFilterNetfs(const netfs::NetFileInfos& entries, std::string_view root_name,
                                      std::string_view rest, std::string_view search, std::string_view filter,
                                      bool show_hidden);

}  // namespace quillora::device
