// One SSH login with a pseudo-terminal over a stream the caller opened (to
// the server, through another device), and the copy between a terminal
// websocket and the remote shell. Host keys are remembered per device and
// address in a file (mode 0600); a key that changed fails the login.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/error.h"
#include "lib/httpserver/websocket.h"

struct ssh_session_struct;
struct ssh_channel_struct;

namespace quillora::mttyd {

// "host key changed": the server's key differs from the one recorded.
const base::Error& ErrHostKeyChanged();

// The keys seen, one line "<device> <address> <key type> <key base64>".
class HostKeys {
 public:
  explicit HostKeys(std::string path) : path_(std::move(path)) {}
  // Records a key seen first; ErrHostKeyChanged for a different one.
  base::Status Check(std::string_view device_id, std::string_view addr, std::string_view key);
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::mutex mu_;  // one check (read, append) at a time
};

struct RemotelyWidth {
  int Cols = 0;
  int Rows = 0;
  std::string Type;
};

struct RemotelyOption {
  base::ConnPtr conn;
  std::string Addr;
  std::string Username;
  std::string Password;
  std::string Key;
  std::string AuthType;
  base::Duration Timeout{};
  RemotelyWidth width;
  // Where the key check records (none: every key is taken) and the device
  // the key belongs to.
  HostKeys* host_keys = nullptr;
  std::string device_id;
};

// A resize message: "{" first, "type" "resize" and a positive cols or rows.
bool ParseResize(std::string_view data, RemotelyWidth* out);

class Remotely {
 public:
  ~Remotely();
  Remotely(const Remotely&) = delete;
  Remotely& operator=(const Remotely&) = delete;

  // Checks the option, logs in and opens the pseudo-terminal. After a
  // failed login the half-built session comes back with the error (through
  // out) so that the caller closes it.
  static base::Result<std::unique_ptr<Remotely>> New(RemotelyOption opt, std::unique_ptr<Remotely>* out = nullptr);

  // Starts the shell and copies between ws and it until either side ends.
  base::Status Connect(httpserver::Websocket& ws);
  // Closes the channel and then the connection; twice is harmless.
  base::Status Close();

 private:
  Remotely() = default;
  void startPumps();
  // Writes all of data to the shell (under the session lock).
  bool writeShell(std::string_view data);

  RemotelyOption opt_;
  std::mutex mu_;  // guards the libssh session and channel
  ssh_session_struct* session_ = nullptr;
  ssh_channel_struct* channel_ = nullptr;
  int lib_fd_ = -1, our_fd_ = -1;
  std::thread up_, down_;
  bool closed_ = false;
};

}  // namespace quillora::mttyd
