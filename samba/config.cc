/*
 * Turns users and shares into the text of Samba's smbpasswd and smb.conf files, and reads
 * smbpasswd text back into users. Names, paths and settings are checked or cleaned before they
 * enter a line, because a stray line break or separator would change how the file is read. An
 * existing hash takes precedence over a plain password when users are written, so UpdateSambaUsers
 * has to refresh the hashes before GenSmbPasswd if a password has changed.
 */
#include "samba/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "samba/md4.h"

namespace quillora::samba {
namespace {

// The cast makes bytes from 0x80 up positive, so the bytes of UTF-8 text do not count as control
// characters.
bool IsControl(char c) { return uint8_t(c) < 0x20 || c == 0x7f; }

bool IsHexHash(std::string_view h) {
  return h.size() == 32 && std::all_of(h.begin(), h.end(), [](char c) { return std::isxdigit(uint8_t(c)) != 0; });
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::toupper(uint8_t(c)));
  return out;
}

// Our own settings reach the file as written, but never with a line break.
std::string OneLine(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (!IsControl(c)) out.push_back(c);
  }
  return out;
}

std::string UserHash(const SmbUser& u) {
  // A malformed stored hash gives an empty string, which makes GenSmbPasswd leave the user out;
  // the password is not tried instead.
  if (!u.HashPasswd.empty()) return IsHexHash(u.HashPasswd) ? Upper(u.HashPasswd) : std::string();
  return NtHash(u.Password);
}

}  // namespace

const base::Error& ErrInvalidUserName() {
  static const base::Error e("invalid smb user name");
  return e;
}

bool ValidSmbUserName(std::string_view name) {
  if (name.empty()) return false;
  // A colon would shift the fields of an smbpasswd line, a quote would end the quoting in
  // SmbUserList, and Samba expands "%" in settings.
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return IsControl(c) || c == ':' || c == '"' || c == '%' || c == '\\'; });
}

std::string SmbUserList(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out.push_back(' ');
    // Samba splits user lists at blanks and commas, so such names need quotes: "ann" and "bob lee"
    // give ann "bob lee".
    if (n.find_first_of(" ,\t") != std::string::npos) {
      out += '"' + n + '"';
    } else {
      out += n;
    }
  }
  return out;
}

std::string SafeShareName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Brackets and line breaks are replaced too, so a name cannot end its section header early:
    // "My Share]" becomes "My_Share_".
    if (!std::isalnum(uint8_t(c)) && c != '_' && c != '-' && c != '.') c = '_';
  }
  return out;
}

bool SafeSharePath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  return std::none_of(path.begin(), path.end(), [](char c) { return IsControl(c) || c == '%'; });
}

bool HashEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned diff = 0;
  // Collects the differences of all characters without stopping at the first, so the time taken
  // does not tell where two hashes differ. Letter case is ignored.
  for (size_t i = 0; i < a.size(); i++) diff |= unsigned(std::toupper(uint8_t(a[i])) ^ std::toupper(uint8_t(b[i])));
  return diff == 0;
}

std::string GenSmbPasswd(const std::vector<SmbUser>& users) {
  std::string out;
  for (const auto& u : users) {
    std::string hash = UserHash(u);
    if (!ValidSmbUserName(u.Name) || hash.empty()) continue;
    // The hash is the fourth field and has a colon after it, which is what ParseSmbPasswd looks
    // for.
    out += fmt::format("{}:0:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:{}:[U          ]:LCT-64D31922:\n", u.Name, hash);
  }
  return out;
}

std::vector<SmbUser> ParseSmbPasswd(std::string_view text) {
  std::vector<SmbUser> users;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // An overlong line ends the parsing; users found before it are still returned.
    if (line.size() > 64 * 1024) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> parts;
    // Cuts four fields, each ended by a colon, and ignores the rest of the line. A line that stops
    // right after the hash, with no colon, has only three and is skipped.
    while (parts.size() < 4) {
      size_t c = line.find(':');
      if (c == std::string_view::npos) break;
      parts.push_back(line.substr(0, c));
      line = line.substr(c + 1);
    }
    if (parts.size() != 4) continue;  // fewer than four colons
    if (!ValidSmbUserName(parts[0]) || !IsHexHash(parts[3])) continue;
    users.push_back(SmbUser{std::string(parts[0]), "", Upper(parts[3])});
  }
  return users;
}

std::vector<SmbUser> LoadSmbPasswd(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened gives the same answer as one without users.
  if (!f) return {};
  std::stringstream ss;
  ss << f.rdbuf();
  return ParseSmbPasswd(ss.str());
}

std::string GenSmbConfig(const SmbConfig& cfg) {
  const std::string base = OneLine(cfg.ConfigPath);
  std::string out;
  auto p = [&out](std::string_view key, std::string_view value) {
    out += fmt::format("        {} = {}\n", key, value);
  };
  out += "[global]\n";
  p("netbios name", "Quillora");
  p("interfaces", OneLine(cfg.Interface));
  p("server string", "Samba on Quillora");
  p("unix charset", "UTF-8");
  p("workgroup", "WORKGROUP");
  p("deadtime", "15");
  p("enable core files", "no");
  p("guest ok", "no");
  p("security", "user");
  p("passdb backend", "smbpasswd");
  p("smb passwd file", base + "/etc/samba/smbpasswd ");
  p("socket options", "IPTOS_LOWDELAY TCP_NODELAY SO_KEEPALIVE");
  // Written without a line break, so it becomes the start of the next setting's line: with "#",
  // that line turns into a comment and sendfile is not switched on.
  out += OneLine(cfg.DisableSendFile);
  p("use sendfile", "yes");
  p("load printers", "No");
  p("printcap name", "/dev/null");
  p("disable spoolss", "yes");
  p("printing", "bsd");
  p("disable netbios", "Yes");
  // The list is separated by slashes and the fixed part ends with one, so the configured names
  // simply continue it.
  p("veto files", "/Thumbs.db/.DS_Store/._.DS_Store/.apdisk/" + OneLine(cfg.Hiddens));
  p("delete veto files", "yes");
  p("smb ports", fmt::format("{} {}", cfg.Port1, cfg.Port2));
  p("state directory", base + "/var");
  p("log file", base + "/var/log/smbd.log");
  p("log level", std::to_string(cfg.LogLevel));
  p("lock directory", base + "/var/lock");
  p("pid directory", base + "/var/lock");
  p("private directory", base + "/etc/samba");
  p("cache directory", base + "/cache");
  p("ncalrpc dir", base + "/var/run/samba");
  for (const auto& s : cfg.Shares) {
    // A share with an unusable path or no name is left out, and the others are still written. The
    // path needs no OneLine below, since control characters were refused here.
    if (!SafeSharePath(s.SharePath) || s.ShareName.empty()) continue;
    out += fmt::format("\n[{}]\n", SafeShareName(s.ShareName));
    p("path", s.SharePath);
    p("create mask", "0666");
    p("directory mask", "0777");
    // Read-only is the default for the share; users in the write list below may write all the
    // same.
    p("read only", "yes");
    p("browseable", "yes");
    p("inherit owner", "yes");
    p("valid users", OneLine(s.ValidUsers));
    p("write list", OneLine(s.Writers));
    p("fruit:encoding", "native");
    p("fruit:metadata", "stream");
    p("fruit:veto_appledouble", "no");
    p("hide unreadable", "Yes");
    p("access based share enum", "Yes");
    p("vfs objects", "catia fruit streams_xattr");
    if (!s.InvalidUsers.empty()) p("invalid users", OneLine(s.InvalidUsers));
  }
  return out;
}

void UpdateSambaUsers(SmbConfig& cfg, const std::vector<std::string>& names) {
  // Views into names, which outlives this set, so no strings are copied.
  std::set<std::string_view> known(names.begin(), names.end());
  std::vector<SmbUser> kept;
  bool changed = false;
  for (const auto& u : cfg.Users) {
    if (!known.contains(u.Name)) {
      changed = true;
      continue;
    }
    SmbUser k = u;
    if (!k.Password.empty()) {
      std::string h = NtHash(k.Password);
      // An empty or outdated hash differs and is replaced. One that differs only in letter case is
      // kept and does not count as a change.
      if (!HashEqual(h, k.HashPasswd)) {
        k.HashPasswd = h;
        changed = true;
      }
    }
    kept.push_back(std::move(k));
  }
  // When nothing changed, the user list is not touched. Names without an entry in it are not
  // added.
  if (changed) cfg.Users = std::move(kept);
}

}  // namespace quillora::samba
