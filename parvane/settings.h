// The link service's settings, read from the environment. "install" copies
// the ones that are set (and the installing user) into the service
// definition, so that the service body runs with the same values.
//
//   PARVANE_PROBE_TARGETS    host:port list (commas) the network wait dials
//   PARVANE_SOCKET_DIR       folder of the control socket "api.sock"
//   PARVANE_CALLERS          users (uids or names, commas) besides root and
//                            the installing user who may use the socket
//   PARVANE_STATE_DIR        the keeper's definitions and output
//   PARVANE_LOOKUP_DOMAIN    the private lookup domain
//   PARVANE_ECHO_NAME        the echo name (always 10.255.0.2)
//   PARVANE_SERVICE_MANAGER  "systemd", "keeper", or empty to take systemd
//                            when it runs
//   PARVANE_INSTALLER_UID    written by "install": SUDO_UID or PKEXEC_UID
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parvane {

inline constexpr std::string_view kDefaultProbeTargets = "1.1.1.1:80,8.8.8.8:80,www.example.com:80";
inline constexpr std::string_view kDefaultSocketDir = "/tmp/velkarun";
inline constexpr std::string_view kDefaultStateDir = "/var/lib/parvane";

inline constexpr size_t kDefaultApiConns = 32;

struct Settings {
  std::vector<std::string> probe_targets;
  std::string socket_dir{kDefaultSocketDir};
  // Callers as written (uids or names).
  std::vector<std::string> callers;
  std::string state_dir{kDefaultStateDir};
  std::string lookup_domain;  // empty: the default
  std::string echo_name;      // empty: the default
  std::string service_manager;
  std::optional<uid_t> installer;
  // Control connections of allowed callers served at once
  // (PARVANE_API_CONNS, a whole number above zero).
  size_t api_conns = kDefaultApiConns;

  std::string SocketPath() const { return socket_dir + "/api.sock"; }
  // The uids that may use the control socket: root, the installing user
  // and the callers (names that name no user are left out).
  std::vector<uid_t> AllowedUids() const;
};

// The settings from `env` (the process's environment when null).
Settings ReadSettings(const std::map<std::string, std::string>* env = nullptr);
// Sets the shared lookup domain and echo name from the settings.
void ApplyShared(const Settings& s);
// What "install" keeps in the definition: every PARVANE_ setting that is
// set, PARVANE_INSTALLER_UID from SUDO_UID or PKEXEC_UID, and TMPDIR, PATH
// and TVTRACE when set.
std::map<std::string, std::string> ServiceEnvironment();

}  // namespace parvane
