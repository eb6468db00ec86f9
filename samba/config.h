// The SMB server's two files: the configuration "smb.conf" rendered from
// SmbConfig, and the password file "smbpasswd" (one line per user, NT hash
// only). Both are pure text handling; the manager decides where and when
// they are written. Every name and path that reaches them is checked or
// made safe here, so that no input can add a line, a section or a
// parameter of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace quillora::samba {

struct SmbUser {
  std::string Name;
  std::string Password;    // the plain password when this process learnt it; never written
  std::string HashPasswd;  // 32 upper-case hex digits, or empty when only Password is known
};

struct SmbShare {
  std::string ShareName;
  std::string SharePath;
  std::string ValidUsers;    // a user list (SmbUserList)
  std::string InvalidUsers;  // may be empty
  std::string Writers;
};

struct SmbConfig {
  std::string ConfigPath;       // the server's state tree
  std::string Interface;        // "interfaces"
  std::string DisableSendFile;  // "#" turns "use sendfile" into a comment
  std::string Hiddens;          // appended to "veto files", "/"-separated
  int Port1 = 0, Port2 = 0;     // "smb ports"
  int LogLevel = 0;
  std::vector<SmbUser> Users;
  std::vector<SmbShare> Shares;
};

// "invalid smb user name".
const base::Error& ErrInvalidUserName();

// A name the two files can carry: not empty, no control character, none of
// ':' (the password file's separator), '"' (the quote of user lists), '%'
// (the server's substitutions) or '\' (domain separator).
bool ValidSmbUserName(std::string_view name);

// Names joined by one blank; a name holding a blank or a comma is put in
// double quotes so that it stays one item of the list.
std::string SmbUserList(const std::vector<std::string>& names);

// A section name made of letters, digits, '_', '-' and '.' (every other
// byte becomes '_').
std::string SafeShareName(std::string_view name);

// A folder path the configuration can carry: absolute, with no control
// character and no '%'.
bool SafeSharePath(std::string_view path);

// True when a and b are the same NT hash, upper or lower case, compared in
// constant time for hashes of one length.
bool HashEqual(std::string_view a, std::string_view b);

// The password file: "name:0:" + 32 X + ":" + hash + ":[U          ]:LCT-64D31922:\n"
// per user in order, the hash being HashPasswd or else the hash of
// Password. Users with an invalid name or a malformed stored hash are left
// out.
std::string GenSmbPasswd(const std::vector<SmbUser>& users);

// Reads a password file's text: lines that split at ':' into exactly five
// parts (the fifth holding the rest) give a user with the first part as
// name and the fourth as hash. Lines longer than 64 KiB end the reading;
// invalid names and hashes that are not 32 hex digits are skipped.
std::vector<SmbUser> ParseSmbPasswd(std::string_view text);
// The same from a file; an unreadable file gives no users.
std::vector<SmbUser> LoadSmbPasswd(const std::string& path);

// Renders "smb.conf": the global section, then one section per share in
// order. Shares whose path is not SafeSharePath are left out; share names
// pass through SafeShareName; user lists are written as given after any
// line break is removed.
std::string GenSmbConfig(const SmbConfig& cfg);

// Brings cfg.Users in line with the device's SMB user names: users not
// among names are dropped, kept users with a plain password get its hash.
void UpdateSambaUsers(SmbConfig& cfg, const std::vector<std::string>& names);

}  // namespace quillora::samba
