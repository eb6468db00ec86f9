// nginx as the anchor of the HTTP benchmarks: one worker serving the given
// files from <base>/nginx/www on a free loopback port, stopped with the
// object.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "lib/base/conn.h"

namespace quillora::bench::common {

struct NginxFiles {
  std::string dir, addr;
  pid_t pid = -1;
  // files: URL path -> bytes; server_extra: directives added to the server
  // block (such as "index index.json;").
  NginxFiles(const std::string& base, const std::map<std::string, std::string>& files,
             std::string_view server_extra = "")
      : dir(base + "/nginx") {
    for (const auto& [path, body] : files) {
      std::filesystem::create_directories(std::filesystem::path(dir + "/www" + path).parent_path());
      std::ofstream(dir + "/www" + path) << body;
    }
    auto probe = *base::Listen("tcp", "127.0.0.1:0");
    addr = probe->ListenAddr().address;
    (void)probe->Close();
    std::ofstream(dir + "/nginx.conf")
        << "worker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log;\n"
        << "events { worker_connections 256; }\n"
        << "http { access_log off; default_type application/json; client_body_temp_path " << dir << "/tmp;\n"
        << "  server { listen " << addr << "; root " << dir << "/www; " << server_extra << " } }\n";
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execlp("nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), "-g", "daemon off;", nullptr);
      _exit(127);
    }
  }
  ~NginxFiles() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  NginxFiles(const NginxFiles&) = delete;
  NginxFiles& operator=(const NginxFiles&) = delete;
};

}  // namespace quillora::bench::common
