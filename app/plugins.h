// CGI plugins of the local API: "/api/plugins/<name>/..." runs the plugin's
// program for the request as a CGI/1.1 program (RFC 3875) behind the
// session check. The program runs without a shell, only from the plugin
// folder, with a time limit; a "Proxy" request header never becomes
// HTTP_PROXY.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/api/app.h"
#include "lib/base/clock.h"
#include "lib/httpserver/router.h"

namespace quillora::app {

inline constexpr std::string_view kPluginRoute = "/api/plugins/:pluginName/*filepath";
// The default time a plugin program may run for one request.
inline constexpr base::Duration kDefaultPluginTimeout = std::chrono::minutes(5);

struct CgiHandler {
  // The program: a file inside dir (links out of dir are refused).
  std::string path;
  // The URL root the program serves (SCRIPT_NAME).
  std::string root;
  // Its working folder.
  std::string dir;
  base::Duration timeout = kDefaultPluginTimeout;

  // Runs the program for r and copies its answer to w.
  void ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) const;
};

class Plugins {
 public:
  // pluginsInit: with a plugin folder, the plugin "aria2" (program
  // "aria2.sh" there).
  Plugins(std::string plugin_dir, base::Duration timeout = kDefaultPluginTimeout);
  const CgiHandler* Find(std::string_view name) const;
  // servePluginCgi on kPluginRoute for every method, behind the session
  // check; an unknown plugin gets 400 "handler not found".
  void Register(api::App& app, httpserver::Router& router);

 private:
  std::map<std::string, CgiHandler, std::less<>> plugins_;
};

}  // namespace quillora::app
