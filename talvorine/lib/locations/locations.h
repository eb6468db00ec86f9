// The per-instance table of an engine's file locations, built from its home,
// configuration and data directories.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace talvorine::locations {

namespace base = quillora::base;

using LocationEnum = std::string_view;
using BaseDirEnum = std::string_view;

inline constexpr BaseDirEnum UserHomeBaseDir = "userHome";
inline constexpr BaseDirEnum ConfigBaseDir = "config";
inline constexpr BaseDirEnum DataBaseDir = "data";

inline constexpr LocationEnum ConfigFile = "config";
inline constexpr LocationEnum CertFile = "certFile";
inline constexpr LocationEnum KeyFile = "keyFile";
inline constexpr LocationEnum HTTPSCertFile = "httpsCertFile";
inline constexpr LocationEnum HTTPSKeyFile = "httpsKeyFile";
inline constexpr LocationEnum Database = "database";
inline constexpr LocationEnum LogFile = "logFile";
inline constexpr LocationEnum CsrfTokens = "csrfTokens";
inline constexpr LocationEnum PanicLog = "panicLog";
inline constexpr LocationEnum AuditLog = "auditLog";
inline constexpr LocationEnum GUIAssets = "GUIAssets";
inline constexpr LocationEnum DefFolder = "defFolder";
inline constexpr LocationEnum FailuresFile = "FailuresFile";

// Location name and path template; "${timestamp}" is filled in at use.
inline constexpr std::pair<LocationEnum, std::string_view> kLocationTemplates[] = {
    {ConfigFile, "${config}/config.xml"},
    {CertFile, "${config}/cert.pem"},
    {KeyFile, "${config}/key.pem"},
    {HTTPSCertFile, "${config}/https-cert.pem"},
    {HTTPSKeyFile, "${config}/https-key.pem"},
    {Database, "${data}/index-v0.14.0.db"},
    {LogFile, "${data}/talvorine.log"},
    {CsrfTokens, "${data}/csrftokens.txt"},
    {PanicLog, "${data}/panic-${timestamp}.log"},
    {AuditLog, "${data}/audit-${timestamp}.log"},
    {GUIAssets, "${config}/gui"},
    {DefFolder, "${userHome}/Sync"},
    {FailuresFile, "${data}/failures-unreported.txt"},
};

class LocationDirs {
 public:
  // The path of a location; "" for an unknown name.
  std::string Get(LocationEnum name) const;
  // A base directory; "" for an unknown name.
  std::string GetBaseDir(BaseDirEnum name) const;
  // The path with "${timestamp}" replaced by the local time as
  // YYYYMMDD-HHMMSS.
  std::string GetTimestamped(LocationEnum name, base::Clock& clock = base::RealClock()) const;

 private:
  friend std::pair<std::optional<LocationDirs>, std::optional<base::Error>> CreateLocations(std::string_view,
                                                                                           std::string_view,
                                                                                           std::string_view);
  std::map<std::string, std::string, std::less<>> loc_;
  std::map<std::string, std::string, std::less<>> base_;
};

// The table of one engine instance. Relative directories are made absolute
// against the working directory; failing that, no table. A failed expansion
// returns the table filled so far together with the error.
std::pair<std::optional<LocationDirs>, std::optional<base::Error>> CreateLocations(std::string_view home,
                                                                                  std::string_view config,
                                                                                  std::string_view data);

}  // namespace talvorine::locations
