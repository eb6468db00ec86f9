// The shell's front handler: what the local port answers for paths that
// no route of the core takes. With a web folder ("webDir") set, GET and
// HEAD are served from files inside that folder; a request can never reach
// a file outside it, through ".." or through a link that leads out.
#pragma once

#include <memory>
#include <string>

#include "lib/httpserver/router.h"
#include "lib/zipfs/zipfs.h"

namespace quillora::cmd::morvidmac {

// The handler serving dir's files, "index.html" for a folder; other
// methods and missing files get 404.
httpserver::HandlerFunc WebDirHandler(std::string dir);

// The handler serving the files of a zip file system ("web.zip" beside the
// program), "index.html" for a folder.
httpserver::HandlerFunc ZipHandler(std::shared_ptr<zipfs::ZipFS> z);

// The content type of a file name by its extension.
std::string ContentTypeOf(const std::string& name);

}  // namespace quillora::cmd::morvidmac
