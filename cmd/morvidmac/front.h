// The shell's front handler: what the local port answers for paths that
// no route of the core takes. With a web folder ("webDir") set, GET and
// HEAD are served from files inside that folder; a request can never reach
// a file outside it, through ".." or through a link that leads out.
#pragma once

#include <string>

#include "lib/httpserver/router.h"

namespace quillora::cmd::morvidmac {

// The handler serving dir's files, "index.html" for a folder; other
// methods and missing files get 404.
httpserver::HandlerFunc WebDirHandler(std::string dir);

// The content type of a file name by its extension.
std::string ContentTypeOf(const std::string& name);

}  // namespace quillora::cmd::morvidmac
