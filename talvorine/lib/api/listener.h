// The REST server's own listener, for a GUI address the host does not
// serve: HTTPS and plain HTTP on one port (or unix socket) with a
// self-signed certificate that is renewed before it runs out.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/tlsconn/tlsconn.h"
#include "talvorine/lib/config/guiconfiguration.h"
#include "talvorine/lib/locations/locations.h"

namespace quillora::httpserver {
class Server;
}

namespace talvorine::api {

namespace base = quillora::base;
namespace tlsconn = quillora::tlsconn;

// Days a new certificate is valid for.
inline constexpr int kHTTPSCertLifetimeDays = 820;

// None: the certificate stays in use; otherwise why it is replaced.
std::optional<base::Error> shouldRegenerateCertificate(const tlsconn::Certificate& cert, base::TimePoint now);

// A host name as a certificate's name: decomposed, only ASCII letters,
// digits, "." and "-", trimmed of "." and "-", in lower case; "no suitable
// name" when nothing is left.
base::Result<std::string> sanitizedHostname(std::string_view name);

// Loads (or makes anew, when missing, unusable or due) the certificate and
// listens on the GUI section's network and address: a unix socket file left
// from an earlier run is removed first and given the section's permissions.
base::Result<base::ListenerPtr> ownListener(const config::GUIConfiguration& gui, const locations::LocationDirs& locs,
                                            const std::string& defaultCommonName,
                                            base::Clock& clock = base::RealClock());

// Serves the own listener: connections that start a TLS handshake are
// served over TLS (their requests carry the value "tls"), the others as
// plain HTTP. Returns when the listener or the server closes.
base::Status serveOwnListener(quillora::httpserver::Server& srv, const base::ListenerPtr& l);

}  // namespace talvorine::api
