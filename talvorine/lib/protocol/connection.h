// The live block exchange connection with one peer device: the interfaces
// through which the engine uses it (Connection) and through which it reaches
// the engine's model (Model), its construction with the name-form and
// encryption layers, the response codes and the connection's settings.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "talvorine/lib/protocol/messages.h"

namespace talvorine::protocol {

const base::Error& ErrConnectionClosed();  // "connection closed"
const base::Error& ErrReadTimeout();       // "read timeout"
// The errors that response codes 1 to 3 stand for.
const base::Error& ErrCodeGeneric();      // "generic error"
const base::Error& ErrCodeNoSuchFile();   // "no such file"
const base::Error& ErrCodeInvalidFile();  // "file is invalid"

// No error gives 0; the three values above (by identity) give 1 to 3; any
// other error gives 1.
ErrorCode codeFromError(const base::Error* err);
// 0 gives none, 1 to 3 the three values, any other code ErrCodeGeneric.
std::optional<base::Error> errorFromCode(ErrorCode code);

// A model error that breaks a rule of the protocol (a record that fails
// its checks once decrypted): the connection ends with "protocol error on
// <message>: <cause>" instead of "handling <message>: <cause>".
base::Error ProtocolError(base::Error cause);
bool IsProtocolError(const base::Error& err);

// Incoming requests run on at most this many tasks per connection; while
// all of them are busy the requests wait in line and the dispatcher goes
// on, so that the peer's responses and further messages are still read.
inline constexpr int kDefaultRequestTasks = 16;
// The line of requests waiting for a task; only past it does the
// dispatcher wait (a peer with this many blocks asked and unread).
inline constexpr size_t kMaxWaitingRequests = 1 << 16;
// Process-wide; set at start (at least 1).
void SetRequestTasks(int n);
int RequestTasks();

// Bytes read and written by all connections of the process.
std::pair<int64_t, int64_t> TotalBytesInOut();

// What the connection service knows of the transport connection; the
// connection offers it unchanged.
class ConnectionInfo {
 public:
  virtual ~ConnectionInfo() = default;
  virtual std::string Crypto() const = 0;
  virtual base::TimePoint EstablishedAt() const = 0;
  virtual int Priority() const = 0;
  virtual base::Addr RemoteAddr() const = 0;
  virtual std::string String() const = 0;
  virtual std::string Transport() const = 0;
  virtual std::string Type() const = 0;
};
using ConnectionInfoPtr = std::shared_ptr<const ConnectionInfo>;

struct Statistics {
  base::TimePoint At;  // now, in whole seconds
  int64_t InBytesTotal = 0;
  int64_t OutBytesTotal = 0;
  base::TimePoint StartedAt;
};

// The model's answer to a block request. Close releases the data (the model
// may recycle its buffer) once the connection has written it.
class RequestResponse {
 public:
  virtual ~RequestResponse() = default;
  virtual void Close() = 0;
  virtual std::string_view Data() const = 0;
  virtual void Wait() = 0;
};
using RequestResponsePtr = std::unique_ptr<RequestResponse>;

// What a connection calls, always with the peer's device ID first.
// ClusterConfig, Index, IndexUpdate and DownloadProgress come one at a time
// on the connection's dispatcher task, in the order of arrival, and an
// error from them ends the connection. Request comes on a request task,
// several at once; its error becomes the response's code. Closed comes
// once, after the dispatcher's last call. Lists handed over belong to the
// model.
class Model {
 public:
  virtual ~Model() = default;
  virtual void Closed(const DeviceID& device, const base::Error& reason) = 0;
  virtual base::Status ClusterConfig(const DeviceID& device, protocol::ClusterConfig config) = 0;
  virtual base::Status DownloadProgress(const DeviceID& device, const std::string& folder,
                                        std::vector<FileDownloadProgressUpdate> updates) = 0;
  virtual base::Status Index(const DeviceID& device, const std::string& folder, std::vector<FileInfo> files) = 0;
  virtual base::Status IndexUpdate(const DeviceID& device, const std::string& folder,
                                   std::vector<FileInfo> files) = 0;
  virtual base::Result<RequestResponsePtr> Request(const DeviceID& device, const std::string& folder,
                                                   const std::string& name, int32_t blockNo, int32_t size,
                                                   int64_t offset, const std::string& hash, uint32_t weakHash,
                                                   bool fromTemporary) = 0;
};

// What the engine holds for a peer. Any number of tasks may call it at once.
class Connection : public ConnectionInfo {
 public:
  // Tells the peer why (waiting at most 10 s for the writer), then closes
  // on a task of its own, so that a model callback may call it.
  virtual void Close(const base::Error& reason) = 0;
  virtual bool Closed() const = 0;
  // Returns once the writer took it or the connection closed.
  virtual void ClusterConfig(protocol::ClusterConfig config) = 0;
  virtual void DownloadProgress(const base::ContextPtr& ctx, const std::string& folder,
                                std::vector<FileDownloadProgressUpdate> updates) = 0;
  virtual DeviceID ID() const = 0;
  // ErrConnectionClosed, or the context's error, when the writer did not
  // take the message. The list is the connection's; pass a copy to keep
  // yours.
  virtual base::Status Index(const base::ContextPtr& ctx, const std::string& folder, std::vector<FileInfo> files) = 0;
  virtual base::Status IndexUpdate(const base::ContextPtr& ctx, const std::string& folder,
                                   std::vector<FileInfo> files) = 0;
  // The response's data, or the error of its code; ErrConnectionClosed when
  // the connection closes first; the context's error when it ends first.
  virtual base::Result<std::string> Request(const base::ContextPtr& ctx, const std::string& folder,
                                            const std::string& name, int64_t blockNo, int64_t offset, int64_t size,
                                            const std::string& hash, uint32_t weakHash, bool fromTemporary) = 0;
  // Folder ID to password: the folders this peer stores encrypted.
  virtual void SetFolderPasswords(const std::map<std::string, std::string>& passwords) = 0;
  // Starts the connection's tasks; called once.
  virtual void Start() = 0;
  virtual protocol::Statistics Statistics() const = 0;
};
using ConnectionPtr = std::shared_ptr<Connection>;

struct ConnectionOptions {
  // The pings, the read time-out, the Close message's wait and the
  // statistics run on it.
  base::Clock* clock = &base::RealClock();
};

// The transport's close handle.
using CloseFunc = std::function<base::Status()>;

// A connection with the peer `id` over the transport's reading and writing
// sides, delivering to `model` (which must outlive it). Names go out in
// form C and reach the model in the native form; folders with a password
// are encrypted for the peer. Nothing is read or written before Start.
// Dropping the last reference closes it and joins its tasks.
ConnectionPtr NewConnection(const DeviceID& id, std::shared_ptr<base::Reader> reader,
                            std::shared_ptr<base::Writer> writer, CloseFunc closer, Model& model,
                            ConnectionInfoPtr info, Compression compression,
                            const std::map<std::string, std::string>& passwords, ConnectionOptions opts = {});
// The same over one connection that reads, writes and closes.
ConnectionPtr NewConnection(const DeviceID& id, base::ConnPtr conn, Model& model, ConnectionInfoPtr info,
                            Compression compression, const std::map<std::string, std::string>& passwords,
                            ConnectionOptions opts = {});

}  // namespace talvorine::protocol
