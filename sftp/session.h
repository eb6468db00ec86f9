// One live SFTP connection of a drive: libssh's session and SFTP client
// over one end of a socket pair, two tasks pumping the other end to the
// stream, and one lock that every call into libssh holds (the library is
// not thread-safe per session). Read-ahead keeps several read requests in
// flight on one handle.
#pragma once

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <mutex>
#include <string>
#include <thread>

#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "sftp/sftpfs.h"
#include "utils/creator.h"

namespace quillora::sftp {

// Marks an error after which the connection is no longer usable.
struct ConnectionLost {};

class Session : public utils::CreatorObject {
 public:
  ~Session() override;
  // Handshake, host-key check and password login over stream, then the SFTP
  // client; bounded by config.connect_bound.
  static base::Result<SessionPtr> Start(base::ConnPtr stream, std::string_view address, const Config& config,
                                        std::string* met_key);

  base::Status Close() override;
  utils::Signal DieChannel() override { return die_; }
  bool IsClosed() override { return die_->Closed(); }
  // True when err shows the connection is broken and this call closed it.
  bool checkErr(const base::Error& err);

  // Every call into libssh holds this.
  std::mutex mu;
  ssh_session ssh = nullptr;
  sftp_session sftp = nullptr;

  // The error of the last failed call on path (mu held): the server's status
  // ("no such file" wraps ErrNotExist), or the connection's error, marked
  // ConnectionLost when the connection is gone.
  base::Error LastError(std::string_view op, std::string_view path);
  // Runs command on an exec channel; its standard output, or an error for a
  // non-zero exit status. Takes mu itself, a slice at a time.
  base::Result<std::string> Exec(const base::ContextPtr& ctx, const std::string& command);

 private:
  Session() = default;
  void startPumps(base::ConnPtr stream);
  void stopPumps();

  base::ConnPtr stream_;
  int lib_fd_ = -1;  // libssh's end; libssh closes it
  int our_fd_ = -1;
  std::thread up_, down_;
  std::mutex die_mu_;
  utils::Signal die_ = std::make_shared<base::StopSignal>();
};

}  // namespace quillora::sftp
