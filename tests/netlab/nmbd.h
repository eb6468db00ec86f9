// A NetBIOS name server (samba's nmbd) on a namespace of the lab, for
// tests that scan a LAN for named hosts.
#pragma once

#include <memory>
#include <string>

#include "tests/netlab/netlab.h"

namespace quillora::tests::netlab {

struct NmbdOptions {
  std::string name;                     // the NetBIOS name it registers
  std::string workgroup = "WORKGROUP";
  std::string interface = "eth0";       // "lan0" on a gateway
};

// Starts nmbd in `ns` with its configuration and state in the lab's folder.
// nmbd keeps a socket in a folder built into it (/run/samba); each one gets
// that folder to itself, bound over it in a mount namespace of its own: an
// nmbd that finds another one's socket there (another host of the lab, or
// another test's samba running at the same time) answers nothing.
std::unique_ptr<Program> StartNmbd(Lab& lab, Namespace& ns, const NmbdOptions& o);

// Asks `server` for its names from `from` (nmblookup -A) until they hold
// `name`, for at most `limit`; nmbd takes a while to register its names on
// a busy machine. False when the name never came.
bool WaitNetbiosName(Namespace& from, const std::string& server, const std::string& name,
                     std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace quillora::tests::netlab
