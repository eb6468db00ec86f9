/*
 * Turns the command line into Flags and then lets the configuration file supply addresses.
 * ApplyConfig works on the result of ParseFlags and knows an untouched flag only by its value, so
 * a default typed by hand yields to the file as well.
 */
#include "cmd/morvidmac/flags.h"

namespace quillora::cmd::morvidmac {

base::Result<Flags> ParseFlags(const std::vector<std::string>& args) {
  Flags f;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-' || a == "--") return base::Fail("unexpected argument " + a);
    // Drops one or two dashes and splits at the first '=', so "--server=a=b" gives the value
    // "a=b".
    std::string name = a.substr(a[1] == '-' ? 2 : 1), value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (name == "aboot") {
      // The value comes only after '=': in "-aboot false" the second word fails as an unexpected
      // argument.
      if (!has_value || value == "true" || value == "1") {
        f.aboot = true;
      } else if (value == "false" || value == "0") {
        f.aboot = false;
      } else {
        return base::Fail("invalid boolean value \"" + value + "\" for -aboot");
      }
      continue;
    }
    if (name != "server" && name != "local") return base::Fail("flag provided but not defined: -" + name);
    if (!has_value) {
      if (i + 1 >= args.size()) return base::Fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    (name == "server" ? f.server : f.local) = value;
  }
  return f;
}

Flags ApplyConfig(Flags f, const Config& c) {
  if (f.server == kDefaultServer && !c.serverAddr.empty()) f.server = c.serverAddr;
  if (f.local == kDefaultLocal && !c.localAddr.empty()) f.local = c.localAddr;
  return f;
}

}  // namespace quillora::cmd::morvidmac
