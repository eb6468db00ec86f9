// The desktop shell of Quillora: start-up in order (flags, data root,
// configuration, device id, log file, channel, local port, the client
// instance, the front handler, the stored session), then it waits until the
// user quits (SIGINT or SIGTERM) and stops in order.
//
// Settings read from the environment (tests and the launcher use them):
//   QUILLORA_IDENTITY_DIR      folder holding server.crt, base.key.pem and
//                              cacert.pem: the TLS identity of the link to
//                              the cloud instead of the built-in one
//   QUILLORA_PORT_MAPPING      "off": ask no gateway for port mappings
//   QUILLORA_ABOOT_WAIT        seconds -aboot waits for a network (30)
//   QUILLORA_MONITOR_PERIOD    seconds between the monitors' ticks (10)
#pragma once

#include <string>

namespace quillora::cmd::morvidmac {

// The data root: $XDG_DATA_HOME/Quillora, else $HOME/.local/share/Quillora.
std::string DataRoot();

// The program; its exit status (255 after a fatal start-up error).
int Main(int argc, char** argv);

}  // namespace quillora::cmd::morvidmac
