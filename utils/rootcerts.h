// The trust store of the application's outgoing TLS clients: the
// certificate bundle compiled into the program, not the system's store.
#pragma once

#include <openssl/x509.h>

namespace quillora::utils {

// Built once from the bundle; blocks that do not parse are skipped. The
// store is shared and must not be changed or freed.
X509_STORE* RootCertPool();

// How many certificates the pool holds.
int RootCertCount();

}  // namespace quillora::utils
