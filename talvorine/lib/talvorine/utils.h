// What the host runs before it makes an engine instance: the device
// certificate (whose digest is the device ID), the configuration file
// (created on first start, archived before an old format is rewritten),
// the default configuration and the database backend. Every file name
// comes from the instance's locations, so instances of one process keep
// their own files.
#pragma once

#include <memory>
#include <string>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "talvorine/lib/locations/locations.h"

namespace quillora::tlsconn {
class Certificate;
using CertificatePtr = std::shared_ptr<const Certificate>;
}  // namespace quillora::tlsconn

namespace talvorine::config {
class Wrapper;
using WrapperPtr = std::shared_ptr<Wrapper>;
enum class Tuning : int32_t;
}  // namespace talvorine::config

namespace talvorine::events {
class Logger;
using LoggerPtr = std::shared_ptr<Logger>;
}  // namespace talvorine::events

namespace talvorine::db::backend {
class Backend;
using BackendPtr = std::shared_ptr<Backend>;
}  // namespace talvorine::db::backend

namespace talvorine::protocol {
class DeviceID;
}

namespace talvorine::app {

namespace base = quillora::base;
namespace tlsconn = quillora::tlsconn;

inline constexpr const char* kDefaultCommonName = "talvorine";
inline constexpr int kCertificateLifetimeDays = 7300;

// The device's key pair from "certFile" and "keyFile". Only a missing pair
// is made anew (common name "talvorine", 7300 days). A pair that reads but
// does not parse or does not match is moved aside as
// <file>.broken-<UTC time> before a new one is made, so the old identity
// can still be recovered by hand. Any other read failure (permissions, I/O)
// fails and touches nothing: a passing fault never changes the device ID.
base::Result<tlsconn::CertificatePtr> LoadOrGenerateCertificate(const locations::LocationDirs& locs,
                                                                base::Clock& clock = base::RealClock());

// The device ID of a certificate: the digest of its first certificate.
protocol::DeviceID CertificateID(const tlsconn::Certificate& cert);

// The configuration at path. A missing file becomes the default
// configuration, saved; an empty one fails with the truncated-or-empty
// text; a file of another version than the current one is copied to
// <path>.v<version> and saved in the current form (a newer one only with
// allowNewer).
base::Result<config::WrapperPtr> LoadConfigAtStartup(const std::string& path, const tlsconn::Certificate& cert,
                                                     events::LoggerPtr evLogger, bool allowNewer,
                                                     bool noDefaultFolder, const locations::LocationDirs& locs);

// A new configuration with free ports, and unless noDefaultFolder the
// folder "default" at the location "defFolder". Not saved.
base::Result<config::WrapperPtr> DefaultConfig(const std::string& path, const protocol::DeviceID& myID,
                                               events::LoggerPtr evLogger, bool noDefaultFolder,
                                               const locations::LocationDirs& locs);

// The database backend at path.
base::Result<db::backend::BackendPtr> OpenDBBackend(const std::string& path, config::Tuning tuning);

}  // namespace talvorine::app
