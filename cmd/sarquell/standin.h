// The SMB server executable "sarquell_bin" the application drives, over
// the system's smbd and smbcontrol. It takes the configuration the
// application wrote (SMB_CONF_PATH) and derives the one smbd reads: every
// user of the password file becomes an account of its own for the server
// only (an nss_wrapper passwd file, no system account), while files are
// read and written as the account this program runs as ("force user").
// Without root, uid_wrapper lets smbd believe it has it.
#pragma once

#include <string>
#include <vector>

#include "lib/base/error.h"

namespace quillora::sarquell {

inline constexpr const char* kSmbd = "/usr/sbin/smbd";
inline constexpr const char* kSmbcontrol = "/usr/bin/smbcontrol";

struct Account {
  std::string name;
  unsigned uid = 0, gid = 0;
};

// The server's state tree: the "private directory" of the configuration
// less its "/etc/samba".
base::Result<std::string> StateDir(const std::string& conf_text);

// The configuration smbd reads: ours with the lines that make the accounts
// work added to its global section. With a socket folder, smbd's lock and
// RPC socket folders move into it (see SocketDir).
std::string DeriveConfig(const std::string& conf_text, const Account& runner, const std::string& socket_dir = {});

// The folder under which the server of a state tree keeps its sockets. A
// unix socket's path holds at most 107 bytes and smbd puts its messaging
// sockets at "<lock directory>/msg.sock/<pid>", so below a long data folder
// the server could not start. The sockets therefore live in a short private
// folder of ours, "/tmp/quillora-smb-XXXXXX" (0700, made with mkdtemp, one
// per server start), recorded in "<state>/var/sockdir" so that the control
// commands reach the same server. fresh: a new folder replaces the recorded
// one; otherwise the recorded folder when it is still ours and private, else
// empty.
std::string SocketDir(const std::string& state, bool fresh);
// Removes the recorded socket folder and its record.
void RemoveSocketDir(const std::string& state);

// The nss_wrapper passwd and group files: the runner, "nobody" and one
// account per user name, with ids no system account uses.
std::string PasswdFile(const std::vector<std::string>& users, const Account& runner);
std::string GroupFile(const Account& runner);

// The user names of a password file's text.
std::vector<std::string> PasswdUsers(const std::string& smbpasswd_text);

// Runs the command of args (empty: start the server; "-V"; "smbd" and a
// control command) and returns the exit status.
int Main(const std::vector<std::string>& args);

}  // namespace quillora::sarquell
