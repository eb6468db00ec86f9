// SambaManager drives the SMB server executable "sarquell_bin": it keeps
// the configuration in memory, writes the password and configuration
// files, checks the installed executable and its version, has the
// application install it, starts, pings, reloads and shuts down the
// server, and answers whether a folder is shared for a user with a given
// password. What is shared for whom, where the files lie and how the
// server is installed come from the application through SambaApp.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/jsonrec.h"
#include "samba/config.h"

namespace quillora::samba {

// The answer of a check of a folder and password.
struct SarquellCheck {
  std::string CheckStatus;
  std::string ShareName;
  std::string ShareTunIP;
  int64_t SmbPort139 = 0;
  int64_t SmbPort445 = 0;
  static constexpr auto JsonFields() {
    using base::JsonField;
    using base::kOmitEmpty;
    return std::tuple(JsonField("checkStatus", &SarquellCheck::CheckStatus, kOmitEmpty),
                      JsonField("shareName", &SarquellCheck::ShareName, kOmitEmpty),
                      JsonField("shareTunIp", &SarquellCheck::ShareTunIP, kOmitEmpty),
                      JsonField("smbPort139", &SarquellCheck::SmbPort139, kOmitEmpty),
                      JsonField("smbPort445", &SarquellCheck::SmbPort445, kOmitEmpty));
  }
};

struct SambaPaths {
  std::string bin_dir;    // holds sarquell_bin
  std::string conf_dir;   // the server's state tree
  std::string conf_file;  // "smb.conf"
};

struct SortShares {
  std::vector<std::string> users;  // SMB names of the device's users, sorted
  std::vector<SmbShare> shares;
};

struct InstallResult {
  std::string version;  // also set when the unpacking failed
  base::Status status;
};

class SambaApp {
 public:
  virtual ~SambaApp() = default;
  virtual SambaPaths GetSambaPaths() = 0;
  virtual base::Result<SortShares> GetSortShares() = 0;
  virtual InstallResult InstallSamba(const base::ContextPtr& ctx, const std::string& cache_dir,
                                     const std::string& bin_dir) = 0;
  // True when the manager installs the executable itself.
  virtual bool NeedInstall() = 0;
};

// Sentinels, compared by identity.
const base::Error& ErrInstalling();         // "Installing"
const base::Error& ErrPasswordNotFound();   // "PasswordNotFound"
const base::Error& ErrPasswordNotMatched(); // "PasswordNotMatched"
const base::Error& ErrPathNotFound();       // "PathNotFound"

inline constexpr const char* kMinVersion = "1.0.2";
inline constexpr const char* kBinaryName = "sarquell_bin";

class SambaManager {
 public:
  // Loads the users of conf_dir/etc/samba/smbpasswd into cfg.
  SambaManager(SambaApp* app, SmbConfig cfg);
  ~SambaManager();
  SambaManager(const SambaManager&) = delete;
  SambaManager& operator=(const SambaManager&) = delete;

  base::Status TryInstall();
  base::Status Reload();
  base::Status RestartIfNeed();
  base::Status Start();
  base::Status Stop();
  base::Status Control(const std::string& command);
  base::Result<SarquellCheck> CheckPathAndUser(const std::string& path, const std::string& user,
                                               const std::string& password);
  base::Result<bool> AddUser(const std::string& name, const std::string& password, bool override_password);
  // Waits for a running installation.
  void Close();

  // The installation check of a binary directory.
  base::Status CheckBinaryPath(const std::string& bin_dir);
  // A copy of the current configuration (for tests and the service).
  SmbConfig Config();
  bool Installing();

 private:
  base::Status Prelude(bool* installing_started);
  void StartInstall();
  void StopOwnServer(const SambaPaths& paths);
  base::Status PathCheck(const std::string& path, const std::string& user, const std::string& password,
                         SarquellCheck& ans);
  base::Result<std::string> Run(const SambaPaths& paths, const std::vector<std::string>& args, bool control);
  base::Status Ping(const SambaPaths& paths);

  SambaApp* app_;
  std::mutex mu_;  // guards cfg_, installing_, install_task_
  std::shared_ptr<const SmbConfig> cfg_;
  bool installing_ = false;
  std::thread install_task_;
  base::CancelFunc cancel_;
};

}  // namespace quillora::samba
