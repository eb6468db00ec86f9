// The TLS settings of an instance's sync connections: TLS 1.3 only unless
// the options allow TLS 1.2 (then with the engine's suites in the server's
// order), the device certificate, protocol "bep/1.0", client certificates
// asked for but not required, no session tickets, and no chain
// verification: a peer is its certificate's digest, which the connection
// service checks against the configuration.
#pragma once

#include "lib/tlsconn/tlsconn.h"

namespace talvorine::app {

quillora::tlsconn::Config SyncTLSConfig(quillora::tlsconn::CertificatePtr cert, bool allowTLS12);

}  // namespace talvorine::app
