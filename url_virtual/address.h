// Drive addresses: the one text that stores how to reach an SMB share, an
// SFTP server, an S3-compatible bucket or a WebDAV server attached as a
// virtual device, made from the drive's settings record and read back into
// one. Every value comes back as it was given: user parts, keys, ACLs and
// query values are escaped on the way in and decoded exactly once on the
// way out, so a plain value still gives the address one would write by hand.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "lib/base/error.h"
#include "lib/base/jsonrec.h"
#include "lib/httpserver/url.h"

namespace quillora::url_virtual {

using base::JsonField;
using base::kOmitEmpty;

// The settings of an SMB drive (also what its address parses into).
struct DeviceVirtualAddSamba {
  std::string DeviceID;
  std::string DeviceName;
  std::string Domain;
  std::string Home;
  std::string IP;
  std::string Password;
  std::string Port;
  std::string RelativeDeviceID;
  int64_t RemoteID = 0;
  std::string Username;
  static constexpr auto JsonFields() {
    using T = DeviceVirtualAddSamba;
    return std::tuple(JsonField("deviceId", &T::DeviceID, kOmitEmpty), JsonField("deviceName", &T::DeviceName, kOmitEmpty),
                      JsonField("domain", &T::Domain, kOmitEmpty), JsonField("home", &T::Home, kOmitEmpty),
                      JsonField("ip", &T::IP, kOmitEmpty), JsonField("password", &T::Password, kOmitEmpty),
                      JsonField("port", &T::Port, kOmitEmpty),
                      JsonField("relativeDeviceId", &T::RelativeDeviceID, kOmitEmpty),
                      JsonField("remoteId", &T::RemoteID, kOmitEmpty), JsonField("username", &T::Username, kOmitEmpty));
  }
};

struct DeviceVirtualAddSftp {
  std::string DeviceID;
  std::string DeviceName;
  std::string Home;
  // The SHA-256 fingerprint ("SHA256:...") of the server's host key; kept
  // in the address as the query parameter "hostkey".
  std::string HostKey;
  std::string IP;
  std::string Password;
  std::string Port;
  std::string RelativeDeviceID;
  int64_t RemoteID = 0;
  std::string Username;
  static constexpr auto JsonFields() {
    using T = DeviceVirtualAddSftp;
    return std::tuple(JsonField("deviceId", &T::DeviceID, kOmitEmpty), JsonField("deviceName", &T::DeviceName, kOmitEmpty),
                      JsonField("home", &T::Home, kOmitEmpty), JsonField("hostKey", &T::HostKey, kOmitEmpty),
                      JsonField("ip", &T::IP, kOmitEmpty),
                      JsonField("password", &T::Password, kOmitEmpty), JsonField("port", &T::Port, kOmitEmpty),
                      JsonField("relativeDeviceId", &T::RelativeDeviceID, kOmitEmpty),
                      JsonField("remoteId", &T::RemoteID, kOmitEmpty), JsonField("username", &T::Username, kOmitEmpty));
  }
};

struct DeviceVirtualAddS3 {
  std::string AccessKey;
  std::string ACL;
  std::string BucketACL;
  std::string DeviceID;
  std::string DeviceName;
  std::string Endpoint;
  std::string Password;  // the secret key
  std::string Provider;
  std::string Region;
  std::string RelativeDeviceID;
  int64_t RemoteID = 0;
  std::string UserToken;
  static constexpr auto JsonFields() {
    using T = DeviceVirtualAddS3;
    return std::tuple(JsonField("accessKey", &T::AccessKey, kOmitEmpty), JsonField("acl", &T::ACL, kOmitEmpty),
                      JsonField("bucketAcl", &T::BucketACL, kOmitEmpty), JsonField("deviceId", &T::DeviceID, kOmitEmpty),
                      JsonField("deviceName", &T::DeviceName, kOmitEmpty),
                      JsonField("endpoint", &T::Endpoint, kOmitEmpty), JsonField("password", &T::Password, kOmitEmpty),
                      JsonField("provider", &T::Provider, kOmitEmpty), JsonField("region", &T::Region, kOmitEmpty),
                      JsonField("relativeDeviceId", &T::RelativeDeviceID, kOmitEmpty),
                      JsonField("remoteId", &T::RemoteID, kOmitEmpty), JsonField("userToken", &T::UserToken, kOmitEmpty));
  }
};

struct DeviceVirtualAddWebdav {
  std::string DeviceID;
  std::string DeviceName;
  std::string Host;
  std::string Password;
  std::string RelativeDeviceID;
  int64_t RemoteID = 0;
  std::string URL;
  std::string UserToken;
  std::string Username;
  static constexpr auto JsonFields() {
    using T = DeviceVirtualAddWebdav;
    return std::tuple(JsonField("deviceId", &T::DeviceID, kOmitEmpty), JsonField("deviceName", &T::DeviceName, kOmitEmpty),
                      JsonField("host", &T::Host, kOmitEmpty), JsonField("password", &T::Password, kOmitEmpty),
                      JsonField("relativeDeviceId", &T::RelativeDeviceID, kOmitEmpty),
                      JsonField("remoteId", &T::RemoteID, kOmitEmpty), JsonField("url", &T::URL, kOmitEmpty),
                      JsonField("userToken", &T::UserToken, kOmitEmpty), JsonField("username", &T::Username, kOmitEmpty));
  }
};

// A parsed address: the settings and the decoded query parameters.
template <typename T>
struct Parsed {
  T settings;
  httpserver::QueryValues query;
};

std::string CreateSambaUrl(const DeviceVirtualAddSamba& s);
std::string CreateSftpUrl(const DeviceVirtualAddSftp& s);
std::string CreateS3Url(const DeviceVirtualAddS3& s);
// "" when the host must come from a URL that does not parse.
std::string CreateWebdavUrl(const DeviceVirtualAddWebdav& s);

base::Result<Parsed<DeviceVirtualAddSamba>> ParseSambaUrlQs(std::string_view address);
base::Result<Parsed<DeviceVirtualAddSftp>> ParseSftpUrlQs(std::string_view address);
base::Result<Parsed<DeviceVirtualAddS3>> ParseS3UrlQs(std::string_view address);
base::Result<Parsed<DeviceVirtualAddWebdav>> ParseWebdavUrlQs(std::string_view address);

// The parts of an address as written: scheme://[user[:password]@]host[path][?query].
struct AddressParts {
  std::string scheme;
  bool has_user = false;
  std::string user, password;  // decoded
  bool has_password = false;
  std::string host;      // as written, with its port
  std::string path;      // decoded
  std::string raw_query;
  // Host name without port (brackets of an IPv6 literal removed) and port.
  std::string Hostname() const;
  std::string Port() const;
};
// Fails for a text that is no "scheme://..." address or holds a bad escape.
// Error texts never repeat the address (it may carry a password).
base::Result<AddressParts> SplitAddress(std::string_view address);

// The address with its password and secret values emptied, for logs and
// the cloud's drive list.
std::string RedactAddress(std::string_view address);

}  // namespace quillora::url_virtual
