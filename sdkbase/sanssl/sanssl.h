// The built-in TLS identity of the device's link to the cloud: the client
// certificate every installation presents, its private key and the one CA
// the cloud's servers must chain to. The build stores them among the
// program's assets (bindata.h); a runtime setting may point at a folder
// holding another identity instead.
#pragma once

#include <string>

#include "lib/base/error.h"
#include "lib/tlsconn/tlsconn.h"

namespace quillora::sdkbase::sanssl {

// The names of the three documents, as assets under "sanssl/" and as files
// in an identity folder.
inline constexpr const char* kCertName = "server.crt";
inline constexpr const char* kKeyName = "base.key.pem";
inline constexpr const char* kCaName = "cacert.pem";

struct SanSsl {
  std::string cert;  // PEM of the client certificate
  std::string key;   // PEM of its private key
  std::string ca;    // PEM of the trust anchor of the cloud's servers
};

// The three documents. A missing or damaged built-in asset is a fault of
// the build: the program stops with "asset: Asset(<name>): <error>".
SanSsl GetSanSsl();

// The TLS client configuration of every connection to the cloud: the
// client certificate, the CA as the only trusted root (no system roots),
// and the server name fixed to the tunnel-host setting (app/api/settings.h)
// whatever address was dialled. The certificate parser's error when the
// certificate and key do not form a pair.
base::Result<tlsconn::Config> GetServerTlsConfig();

// Setting: a folder holding server.crt, base.key.pem and cacert.pem (PEM)
// to use instead of the built-in identity; empty returns to the built-in
// one. Fails, changing nothing, when a file cannot be read.
base::Status SetIdentityDir(const std::string& dir);
// The folder in force; empty for the built-in identity.
std::string IdentityDir();

}  // namespace quillora::sdkbase::sanssl
