// The shell's front handler: what the local port answers for paths that
// no route of the core takes. With a web folder ("webDir") set, GET and
// HEAD are served from files inside that folder; a request can never reach
// a file outside it, through ".." or through a link that leads out. Else
// the bundle "web.zip" beside the program serves them, else the cloud's
// static files.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/api/tunnel.h"
#include "lib/httpserver/router.h"
#include "lib/zipfs/zipfs.h"

namespace quillora::cmd::morvidmac {

// The handler serving dir's files, "index.html" for a folder; other
// methods and missing files get 404.
httpserver::HandlerFunc WebDirHandler(std::string dir);

// The handler serving the files of a zip file system ("web.zip" beside the
// program), "index.html" for a folder.
httpserver::HandlerFunc ZipHandler(std::shared_ptr<zipfs::ZipFS> z);

// Where the cloud keeps the web pages the front handler falls back to: the
// tunnel API's base path, this prefix, the version of the web files and the
// request's whole path.
inline constexpr std::string_view kWebStaticPrefix = "/static/web/";

// The tunnel API of the client instance at the time of a request; none
// while the cloud cannot be reached.
using TunnelSource = std::function<app::api::TunnelApiPtr()>;

// The handler serving GET and HEAD from the cloud's static files
// (ForwardWebStatic with prefix, nothing dropped from the path); other
// methods get 404. Without a tunnel API: 500 "tunnel api not found"; when
// the cloud cannot be asked: 502 with the reason.
httpserver::HandlerFunc WebStaticHandler(TunnelSource tunnel, std::string prefix = std::string(kWebStaticPrefix));

// The front handler and the log line that names what serves it.
struct Front {
  httpserver::HandlerFunc handler;
  std::string source;
};

// The front handler in order: the web folder when web_dir is set; else the
// bundle at bundle_path when it opens as a web bundle (it must hold
// "index.html"); else the cloud's static files.
Front NewFront(const std::string& web_dir, const std::string& bundle_path, TunnelSource tunnel);

// The content type of a file name by its extension.
std::string ContentTypeOf(const std::string& name);

}  // namespace quillora::cmd::morvidmac
