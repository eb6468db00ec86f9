// The SFTP drive: a directory tree of an SSH server, below a home
// directory, as a network file system. The server is reached over a stream
// that the drive's transport opens (directly or through another device of
// the user); libssh talks over one end of a socket pair whose other end is
// pumped to that stream. Work is spread over two connections chosen by a
// hash of the path; hashes and copies that stay on the server run the
// server's MD5 tool and /bin/cp on exec channels of the same connection.
#pragma once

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

namespace quillora::sftp {

namespace api = app::api;

inline constexpr size_t kPoolSize = 2;
inline constexpr base::Duration kDefaultConnectBound = std::chrono::seconds(15);

// How a connection logs in and which server it accepts.
struct Config {
  std::string user;
  std::string password;
  // The server's host key as its SHA-256 fingerprint ("SHA256:..."). Empty:
  // the key met first is pinned, for the drive's life, and every later
  // handshake accepts only it.
  std::string host_key;
  // Making a connection (stream, handshake, login, SFTP start) takes at most
  // this long; past it everything opened is closed and "timeout" returned.
  base::Duration connect_bound = kDefaultConnectBound;
};

// "host key mismatch": the server presented another key than the pinned one.
const base::Error& ErrHostKeyMismatch();
// "timeout": a connection was not made within the bound.
const base::Error& ErrConnectTimeout();

class Session;
using SessionPtr = std::shared_ptr<Session>;

// Opens a stream to address through transport from device and makes an SFTP
// connection over it. *met_key (when given) receives the fingerprint of the
// key the server presented, also when it was refused.
base::Result<SessionPtr> Connect(api::VirtualTransport& transport, std::string_view device,
                                 std::string_view address, const Config& config, std::string* met_key = nullptr);

// Connects, asks the server for the real path of "." and closes
// everything; the fingerprint met goes to *met_key.
base::Status Verify(api::VirtualTransport& transport, std::string_view device, std::string_view address,
                    const Config& config, std::string* met_key = nullptr);

class SftpNetFileSystem : public netfs::NetFileSystem,
                          public utils::CreatorOwner,
                          public std::enable_shared_from_this<SftpNetFileSystem> {
 public:
  // Makes the slots and probes the server's tools (which connects at once;
  // a server out of reach leaves the drive without tools).
  static std::shared_ptr<SftpNetFileSystem> New(std::string top, std::string root_path,
                                                std::string relative_device_id, std::string addr, Config config,
                                                std::shared_ptr<api::VirtualTransport> transport);
  ~SftpNetFileSystem() override;

  // NetFileSystem.
  base::Status Close() override;
  base::Status CreateNetSymlink(const base::ContextPtr& ctx, const std::string& path,
                                const std::string& target) override;
  base::Result<std::string> HashNetFile(const base::ContextPtr& ctx, const std::string& path,
                                        const netfs::HashType& t) override;
  base::Result<netfs::NetFileInfos> ListNetFile(const base::ContextPtr& ctx, const std::string& path) override;
  base::Status MakeNetDir(const base::ContextPtr& ctx, const std::string& path, netfs::FileMode mode,
                          base::TimePoint t) override;
  netfs::NetFileFeaturePtr NetFileFeature() override { return feature_; }
  base::Result<netfs::NetFilePtr> Open(const std::string& name) override;
  base::Result<netfs::NetFilePtr> OpenNetFile(const base::ContextPtr& ctx, const std::string& path) override;
  base::Result<netfs::WebDavFilePtr> OpenWebDavFile(const base::ContextPtr& ctx, const std::string& path, int flags,
                                                    netfs::FileMode perm) override;
  base::Status RemoveNetFile(const base::ContextPtr& ctx, const std::string& path) override;
  base::Status Rename(const base::ContextPtr& ctx, const std::string& oldPath, const std::string& newPath) override;
  std::string RootPath() override { return root_path_; }
  base::Result<netfs::NetFileInfoPtr> StatNetFile(const base::ContextPtr& ctx, const std::string& path) override;
  // The server path (below top) of a drive path.
  base::Result<std::string> ToAbs(const std::vector<std::string>& parts) override;
  base::Status UploadNetFile(const base::ContextPtr& ctx, const std::string& path, bool hasParent,
                             netfs::NetFileSystem* srcFs, const netfs::NetFileInfoPtr& srcInfo,
                             base::Reader& r) override;

  // CreatorOwner.
  utils::Signal DieChannel() override { return die_; }

  // What the drive's explorer face needs besides.
  base::Result<netfs::NetFileInfos> ReaddirCtx(const base::ContextPtr& ctx, const std::string& path);
  // The server's stat, links followed.
  base::Result<netfs::NetFileInfoPtr> StatFollow(const base::ContextPtr& ctx, const std::string& path);
  base::Status SetTimes(const base::ContextPtr& ctx, const std::string& path, base::TimePoint t);
  base::Status Chmod(const base::ContextPtr& ctx, const std::string& path, uint32_t mode, bool recursive);
  // Copies on the server with its copy tool.
  base::Status ServerCopy(const base::ContextPtr& ctx, const std::string& src, const std::string& dst);

  const std::string& Top() const { return top_; }
  const std::string& Md5Bin() const { return md5bin_; }
  const std::string& CpBin() const { return cpbin_; }
  // The fingerprint pinned for this drive (given or met first).
  std::string PinnedHostKey();

 private:
  SftpNetFileSystem(std::string top, std::string root_path, std::string relative_device_id, std::string addr,
                    Config config, std::shared_ptr<api::VirtualTransport> transport);
  struct Mapped {
    std::string rel;  // below top
    std::string abs;  // on the server
  };
  base::Result<Mapped> map(const std::string& path);
  base::Result<SessionPtr> use(const std::string& mapped);
  base::Result<utils::CreatorObjectPtr> setupCreator();
  bool checkBin(const std::string& path);
  base::Result<netfs::NetFileInfoPtr> statOnce(const std::string& path, bool follow);

  const std::string top_;
  const std::string root_path_;
  const std::string relative_device_id_;
  const std::string addr_;
  const std::shared_ptr<api::VirtualTransport> transport_;
  std::mutex key_mu_;
  Config config_;  // host_key guarded by key_mu_
  std::optional<base::Error> last_err_[kPoolSize];  // per slot, guarded by key_mu_
  std::vector<std::unique_ptr<sync::RWMutex>> creator_mu_;
  std::vector<std::unique_ptr<utils::Creator>> creators_;
  std::string md5bin_;
  std::string cpbin_;
  netfs::NetFileFeaturePtr feature_;
  std::mutex die_mu_;
  utils::Signal die_ = std::make_shared<base::StopSignal>();
};

}  // namespace quillora::sftp
