// TLS helpers of the engine: the self-signed device certificate (whose
// digest is the device's identity) and the TLS settings that still allow
// TLS 1.2 with a fixed list of suites.
#pragma once

#include <openssl/types.h>

#include <string>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/tlsconn/tlsconn.h"

namespace talvorine::tlsutil {

namespace base = quillora::base;
namespace tlsconn = quillora::tlsconn;

// Makes a new ECDSA P-384 key and a self-signed certificate for commonName
// (organisation "Talvorine", unit "Automatically Generated", the name also
// as DNS name) valid from midnight UTC today for lifetimeDays days, for
// server and client authentication; writes both as PEM and loads the pair
// back. Errors read "generate key: ...", "create cert: ...", "save cert:
// ..." or "save key: ...".
//
// Both files are written under temporary names and renamed into place
// only once both are complete, key first: a failure leaves the pair that
// was there loadable. The key file is created 0600 (whatever mode an
// older one had), the certificate 0666 less the process mask; a key path
// that is a symbolic link is refused.
base::Result<tlsconn::CertificatePtr> NewCertificate(const std::string& certFile, const std::string& keyFile,
                                                     const std::string& commonName, int lifetimeDays,
                                                     base::Clock& clock = base::RealClock());

// The PEM text of a private key: "EC PRIVATE KEY" (SEC 1) for ECDSA, "RSA
// PRIVATE KEY" (PKCS #1) for RSA, the error "unknown key type" otherwise.
base::Result<std::string> pemBlockForKey(EVP_PKEY* key);

// The 17 TLS 1.2 suites allowed beside TLS 1.3, by IANA number, in order of
// preference.
const std::vector<uint16_t>& TLS12CipherSuites();

// Settings from TLS 1.2 up whose TLS 1.2 suites are TLS12CipherSuites(),
// chosen by the server's preference, and whose TLS 1.3 suites are
// TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384 and
// TLS_CHACHA20_POLY1305_SHA256 in that order; callers copy and complete
// them.
tlsconn::Config SecureDefaultWithTLS12();

}  // namespace talvorine::tlsutil
