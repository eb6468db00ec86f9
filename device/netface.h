// What a drive over a network file system shows through the explorer: its
// entries as listing records, its files as the HTTP file server's files and
// as readers of a length.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "app/api/explorer.h"
#include "lib/netfs/netfs.h"
#include "sdkbase/models/listing.h"

namespace quillora::device {

// The listing record of fi, an entry of the folder rest below root.
sdkbase::models::FileBasicEntry NetEntry(const netfs::NetFileInfo& fi, std::string_view root,
                                         std::string_view rest);

// f as a file of the HTTP file server; closing it closes f.
app::api::HttpFilePtr NetHttpFile(netfs::NetFilePtr f);

// The next n bytes of f (all that is left when n < 0), then the end;
// closing it closes f.
std::unique_ptr<app::api::ReadCloser> NetLimitedReader(netfs::NetFilePtr f, int64_t n);

}  // namespace quillora::device
