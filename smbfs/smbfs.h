// The SMB drive: one share of an SMB server as a network file system, over
// libsmbclient. Work is spread over five connection slots by a hash of the
// path, each slot with a client context of its own. A drive of this device
// lets the client dial the server itself; a drive whose server lies behind
// another device gets, per slot, a loopback relay that takes the client's
// one connection and pumps it to a stream the transport opened there.
#pragma once

#include <libsmbclient.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/explorer.h"
#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/error.h"
#include "lib/netfs/netfs.h"
#include "lib/sync/sync.h"
#include "utils/creator.h"

namespace quillora::smbfs {

namespace api = app::api;

inline constexpr size_t kPoolSize = 5;
inline constexpr base::Duration kDefaultConnectBound = std::chrono::seconds(15);

// How a connection logs in and how long making one may take.
struct Dialer {
  std::string user;
  std::string password;
  std::string domain = "WORKGROUP";
  // Making a connection (stream, negotiation, login, mount) takes at most
  // this long; past it everything opened is closed and "timeout" returned.
  base::Duration connect_bound = kDefaultConnectBound;
};

// "timeout": the server did not answer within the bound.
const base::Error& ErrConnectTimeout();
// Marks an error after which the connection is no longer usable.
struct ConnectionLost {};
// The one place that decides whether an error of the client (its errno)
// means the connection is broken.
bool IsConnectionLost(int err);

// The lock of every call into the client library. The library keeps its
// temporary memory on one stack for the whole process (the set-up that
// would make it one per thread is not exported by the library), so two
// calls running at once, even on two contexts, free each other's memory.
std::mutex& ClientMu();

class Smbfs;
using SmbfsPtr = std::shared_ptr<Smbfs>;

// One live connection: a client context, and the relay when the server is
// reached through another device. Every call into the client library
// holds mu, which is one lock for the whole process (ClientMu).
class Smbfs : public utils::CreatorObject {
 public:
  ~Smbfs() override;
  // Opens a connection to share on addr ("host:port"): through a relay over
  // transport's stream from device, or directly when direct is set.
  static base::Result<SmbfsPtr> Connect(api::VirtualTransport* transport, std::string_view device, bool direct,
                                        std::string_view addr, std::string_view share, const Dialer& d);
  base::Status Close() override;
  utils::Signal DieChannel() override { return die_; }
  bool IsClosed() override { return die_->Closed(); }
  // True when err shows the connection is broken and this call closed it.
  bool checkErr(const base::Error& err);

  // The client's URL of a path on the share ("" is the share's root).
  std::string Url(std::string_view path) const;
  // The error of the last failed call (errno err) on path.
  base::Error Fail(std::string_view op, std::string_view path, int err);

  std::mutex& mu = ClientMu();
  SMBCCTX* ctx = nullptr;

 private:
  struct Impl;
  Smbfs();
  std::unique_ptr<Impl> impl_;
  std::mutex die_mu_;
  utils::Signal die_ = std::make_shared<base::StopSignal>();
};

class SmbNetFileSystem : public netfs::NetFileSystem,
                         public utils::CreatorOwner,
                         public std::enable_shared_from_this<SmbNetFileSystem> {
 public:
  // Makes the slots; opens no connection. direct: the server is dialled
  // from this process (a drive of this device).
  static std::shared_ptr<SmbNetFileSystem> New(std::string top, std::string rootPath, std::string homePath,
                                               std::string relativeDeviceId, bool direct, std::string addr,
                                               std::shared_ptr<api::VirtualTransport> transport, Dialer dialer);
  ~SmbNetFileSystem() override;

  base::Status Close() override;
  base::Status CreateNetSymlink(const base::ContextPtr& ctx, const std::string& path,
                                const std::string& target) override;
  base::Result<std::string> HashNetFile(const base::ContextPtr& ctx, const std::string& path,
                                        const netfs::HashType& t) override;
  base::Result<netfs::NetFileInfos> ListNetFile(const base::ContextPtr& ctx, const std::string& path) override;
  base::Status MakeNetDir(const base::ContextPtr& ctx, const std::string& path, netfs::FileMode mode,
                          base::TimePoint t) override;
  netfs::NetFileFeaturePtr NetFileFeature() override;
  base::Result<netfs::NetFilePtr> Open(const std::string& name) override;
  base::Result<netfs::NetFilePtr> OpenNetFile(const base::ContextPtr& ctx, const std::string& path) override;
  base::Result<netfs::WebDavFilePtr> OpenWebDavFile(const base::ContextPtr& ctx, const std::string& path, int flags,
                                                    netfs::FileMode perm) override;
  base::Status RemoveNetFile(const base::ContextPtr& ctx, const std::string& path) override;
  base::Status Rename(const base::ContextPtr& ctx, const std::string& oldPath, const std::string& newPath) override;
  std::string RootPath() override { return root_path_; }
  base::Result<netfs::NetFileInfoPtr> StatNetFile(const base::ContextPtr& ctx, const std::string& path) override;
  // The path on the share (below top) of a drive path.
  base::Result<std::string> ToAbs(const std::vector<std::string>& parts) override;
  base::Status UploadNetFile(const base::ContextPtr& ctx, const std::string& path, bool hasParent,
                             netfs::NetFileSystem* srcFs, const netfs::NetFileInfoPtr& srcInfo,
                             base::Reader& r) override;

  utils::Signal DieChannel() override { return die_; }

  base::Status SetTimes(const base::ContextPtr& ctx, const std::string& path, base::TimePoint t);
  // The hooks of the feature record: copy through this process over one
  // connection, and rename on the share.
  base::Status ServerCopy(const base::ContextPtr& ctx, const std::string& src, const std::string& dst);
  base::Status ServerMove(const base::ContextPtr& ctx, const std::string& src, const std::string& dst);

 private:
  SmbNetFileSystem(std::string top, std::string rootPath, std::string homePath, std::string relativeDeviceId,
                   bool direct, std::string addr, std::shared_ptr<api::VirtualTransport> transport, Dialer dialer);
  base::Result<std::string> map(const std::string& path);
  base::Result<SmbfsPtr> use(const std::string& mapped);
  // Runs op up to twice on the slot of mapped: again after any failure
  // (any) or only after a broken connection.
  template <typename T, typename Op>
  base::Result<T> attempts(const std::string& mapped, bool any, Op op);
  base::Result<netfs::NetFileInfoPtr> stat(const std::string& mapped, bool any);
  base::Status ServerMoveMapped(const std::string& a, const std::string& b);

  const std::string top_, root_path_, home_path_, relative_device_id_;
  const bool direct_;
  const std::string addr_;
  const std::shared_ptr<api::VirtualTransport> transport_;
  const Dialer dialer_;
  std::mutex err_mu_;
  std::optional<base::Error> last_err_[kPoolSize];  // guarded by err_mu_
  std::vector<std::unique_ptr<sync::RWMutex>> creator_mu_;
  std::vector<std::unique_ptr<utils::Creator>> creators_;
  std::mutex die_mu_;
  utils::Signal die_ = std::make_shared<base::StopSignal>();
};

// Logs in to host:445 directly (domain "WORKGROUP") and lists the shares.
base::Status CheckMount(std::string_view host, std::string_view user, std::string_view password,
                        base::Duration bound = kDefaultConnectBound);
// The same against addr ("host:port").
base::Status CheckMountAt(std::string_view addr, std::string_view user, std::string_view password,
                          base::Duration bound = kDefaultConnectBound);
// Connects and mounts share; everything opened is closed again.
base::Status VerifyShare(api::VirtualTransport* transport, std::string_view device, bool direct,
                         std::string_view addr, std::string_view share, const Dialer& d);
// The share names of the server, without those ending in "$".
base::Result<std::vector<std::string>> ShareList(api::VirtualTransport* transport, std::string_view device,
                                                 bool direct, std::string_view addr, const Dialer& d);

}  // namespace quillora::smbfs
