// lighttpd with its WebDAV module as the anchor of the WebDAV benchmarks:
// it serves one folder (read and write) on a free loopback port and is
// stopped with the object.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "lib/base/conn.h"
#include "lib/tlsconn/testing_util.h"

namespace quillora::bench::common {

struct LighttpdDav {
  std::unique_ptr<tlsconn::testing::Process> proc;
  std::string addr, conf;
  // conf_path: where its configuration is written (removed at the end).
  LighttpdDav(const std::string& folder, const std::string& conf_path) : conf(conf_path) {
    int port = tlsconn::testing::FreePort();
    addr = fmt::format("127.0.0.1:{}", port);
    std::ofstream(conf) << "server.document-root = \"" << folder << "\"\n"
                        << "server.bind = \"127.0.0.1\"\nserver.port = " << port << "\n"
                        << "server.modules = (\"mod_webdav\")\nwebdav.activate = \"enable\"\n"
                        << "webdav.is-readonly = \"disable\"\nserver.max-request-size = 4194304\n"
                        << "server.errorlog = \"/dev/null\"\n";
    proc = std::make_unique<tlsconn::testing::Process>(std::vector<std::string>{"lighttpd", "-D", "-f", conf});
    for (int i = 0; i < 200; ++i) {
      if (auto c = base::Dial("tcp", addr, std::chrono::seconds(1)); c) {
        (void)(*c)->Close();
        return;
      }
      usleep(20000);
    }
    std::fprintf(stderr, "lighttpd did not start\n");
  }
  ~LighttpdDav() {
    proc.reset();
    std::remove(conf.c_str());
  }
  LighttpdDav(const LighttpdDav&) = delete;
  LighttpdDav& operator=(const LighttpdDav&) = delete;
};

}  // namespace quillora::bench::common
