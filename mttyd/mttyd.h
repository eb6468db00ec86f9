// The web SSH terminal: the terminal page's websocket becomes an SSH shell
// on a server in the network of one of the user's devices. The token of the
// page names the server (and may carry the user name and password; what is
// missing is asked in the terminal); the Connector opens the TCP stream
// from that device.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/error.h"
#include "lib/httpserver/request.h"
#include "lib/httpserver/response.h"
#include "mttyd/remotely.h"

namespace quillora::mttyd {

// Opens a TCP stream to host:port from device_id for the user.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual base::Result<base::ConnPtr> NewWebSSHConn(std::string_view user_token, std::string_view device_id,
                                                    std::string_view host, int port) = 0;
};

// The largest terminal message read.
inline constexpr uint64_t kMaxTerminalMessage = 1 << 20;

// The red form of a text for the terminal.
std::string Red(std::string_view text);

struct MttydOptions {
  // Where host keys are recorded; empty: they are not (every key taken).
  std::string host_keys_file;
  // The bound of each prompt message.
  base::Duration prompt_wait = std::chrono::seconds(30);
};

class MttydServer {
 public:
  // connector must outlive the server.
  explicit MttydServer(Connector& connector, MttydOptions opts = {});
  ~MttydServer();

  // Serves one terminal session; an error only when the upgrade failed
  // (then already answered).
  base::Status SSHWebSocket(httpserver::ResponseWriter& w, httpserver::Request& r, std::string_view device_id,
                            std::string_view user_token);

 private:
  Connector& connector_;
  MttydOptions opts_;
  std::unique_ptr<HostKeys> host_keys_;
};

}  // namespace quillora::mttyd
