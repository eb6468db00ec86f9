// Fuzzes the configuration and password files with random nicknames,
// display names and paths: the configuration keeps the template's lines,
// one section per share that has a safe path, and the password file one
// line per user with a valid name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "samba/config.h"

namespace {

std::string Next(std::string_view& in) {
  size_t n = in.empty() ? 0 : uint8_t(in[0]) % 24;
  if (!in.empty()) in.remove_prefix(1);
  n = std::min(n, in.size());
  std::string out(in.substr(0, n));
  in.remove_prefix(n);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace s = quillora::samba;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  s::SmbConfig cfg;
  cfg.ConfigPath = "/c";
  cfg.Interface = "127.0.0.1";
  cfg.Port1 = 10045;
  cfg.Port2 = 10039;
  size_t want_sections = 1, want_users = 0;
  while (!in.empty()) {
    std::string nick = "u" + Next(in), display = Next(in), path = "/" + Next(in);
    if (s::ValidSmbUserName(nick)) want_users++;
    cfg.Users.push_back({nick, "pw", ""});
    std::string list = s::ValidSmbUserName(nick) ? s::SmbUserList({nick}) : "";
    cfg.Shares.push_back({display, path, list, "", list});
    if (s::SafeSharePath(path) && !display.empty()) want_sections++;
  }
  std::string conf = s::GenSmbConfig(cfg);
  size_t sections = 0;
  for (size_t pos = 0; pos < conf.size();) {
    size_t nl = conf.find('\n', pos);
    if (nl == std::string::npos) std::abort();  // every line ends
    std::string_view line(conf.data() + pos, nl - pos);
    pos = nl + 1;
    if (line.starts_with("[")) {
      sections++;
    } else if (!line.empty() && !line.starts_with("        ") && !line.starts_with("#        ")) {
      std::abort();
    }
  }
  if (sections != want_sections) std::abort();
  std::string pw = s::GenSmbPasswd(cfg.Users);
  size_t lines = 0;
  for (char c : pw) lines += c == '\n';
  if (lines != want_users) std::abort();
  return 0;
}
