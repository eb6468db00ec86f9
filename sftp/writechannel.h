// Writes one file over an SFTP channel of its own on a connection, with
// many write requests in flight. libssh's SFTP client waits for the answer
// to each write before it sends the next, so a large upload over it runs at
// one request per round trip. A channel of our own keeps its answers apart
// from the requests of the connection's other users: the connection's lock
// is taken only for each call into libssh, never across a wait for the
// server, and a reader of the same connection keeps its read-ahead.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/io.h"
#include "sftp/sftpfs.h"

struct ssh_channel_struct;

namespace quillora::sftp {

// Marks a failure to start the channel itself (the server refused another
// channel or the subsystem on it); the connection is still usable and the
// caller may write through the session's own SFTP client instead.
struct ChannelRefused {};

class WriteChannel final : public base::Writer {
 public:
  // Each write request carries this much; this many are in flight at most.
  static constexpr size_t kChunk = 64 * 1024;
  static constexpr size_t kWindow = 32;

  // Starts an SFTP channel on s and opens path for writing on it. flags:
  // any of O_CREAT, O_EXCL and O_TRUNC (writing is implied); perm: the mode
  // of a file it makes. bound: the longest wait for any answer.
  static base::Result<std::unique_ptr<WriteChannel>> Open(SessionPtr s, const std::string& path, int flags,
                                                          mode_t perm, base::Duration bound);
  // Drops the channel without waiting for answers when Close did not run.
  ~WriteChannel() override;
  WriteChannel(const WriteChannel&) = delete;
  WriteChannel& operator=(const WriteChannel&) = delete;

  // Sequential writes from offset 0. A failed request shows in a later Write
  // or in Close.
  base::Result<size_t> Write(std::string_view data) override;
  // Sends what is buffered, waits for every answer, closes the file and the
  // channel; the first failure of any of them.
  base::Status Close();

 private:
  WriteChannel(SessionPtr s, std::string path, base::Duration bound);
  base::Status start(int flags, mode_t perm);
  base::Status send(std::string_view packet);
  // The next whole answer (its type byte onward), waiting up to the bound
  // when wait is set; an empty string when none is there and wait is unset.
  base::Result<std::string> next(bool wait);
  // Takes one answer to a write; false when it was not one.
  base::Status take(const std::string& answer);
  base::Status ship();
  void drop();

  SessionPtr s_;
  std::string path_;
  base::Duration bound_;
  ssh_channel_struct* ch_ = nullptr;  // used under s_->mu
  std::string handle_;
  uint32_t next_id_ = 1;
  uint64_t offset_ = 0;
  size_t header_ = 0;            // bytes of a write request before its data
  std::string pkt_;              // the request being filled: header, then data
  std::string in_;               // answers read from the channel, not yet parsed
  std::deque<uint32_t> flight_;  // ids of the writes not answered yet
  std::optional<base::Error> failed_;
  bool closed_ = false;
};

}  // namespace quillora::sftp
