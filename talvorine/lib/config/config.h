// The root of one engine instance's settings: format version, folders,
// devices, GUI, LDAP and options, ignored devices and the templates of new
// folders and devices; with its XML file and JSON forms, the building of a
// default configuration and the preparation every loaded or replaced
// configuration goes through (validation, sorting, clean-up, migration).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/io.h"
#include "talvorine/lib/config/constants.h"
#include "talvorine/lib/config/deviceconfiguration.h"
#include "talvorine/lib/config/folderconfiguration.h"
#include "talvorine/lib/config/guiconfiguration.h"
#include "talvorine/lib/config/ldapconfiguration.h"
#include "talvorine/lib/config/observed.h"
#include "talvorine/lib/config/optionsconfiguration.h"
#include "talvorine/lib/config/size.h"
#include "talvorine/lib/config/versioningconfiguration.h"
#include "talvorine/lib/protocol/deviceid.h"
#include "talvorine/lib/util/fields.h"

namespace talvorine::config {

// "folder has empty ID", "folder has duplicate ID", "folder has empty path".
const base::Error& ErrFolderIDEmpty();
const base::Error& ErrFolderIDDuplicate();
const base::Error& ErrFolderPathEmpty();

// Templates for new folders and devices.
struct Defaults {
  FolderConfiguration Folder;
  DeviceConfiguration Device;

  // Clears the fields marked "nodefault" (the folder ID, the device ID and
  // its introducer) and prepares both templates.
  void prepare(const DeviceID& my_id, const DeviceIDSet& existing_devices);

  bool operator==(const Defaults&) const = default;
  static const util::Table& FieldTable();
};

struct Configuration {
  int64_t Version = 0;
  util::List<FolderConfiguration> Folders;
  util::List<DeviceConfiguration> Devices;
  GUIConfiguration GUI;
  LDAPConfiguration LDAP;
  OptionsConfiguration Options;
  util::List<ObservedDevice> IgnoredDevices;
  util::List<ObservedDevice> DeprecatedPendingDevices;
  config::Defaults Defaults;

  // An independent copy, made with the members' own Copy.
  Configuration Copy() const;
  // Normalises the record in place, in this order: the own device is
  // added; devices without an ID or repeated are dropped and the rest
  // sorted; folders are checked ("folder has empty ID", then "folder %q:
  // folder has empty path", then "folder %q: folder has duplicate ID"),
  // prepared and sorted; devices, GUI and options prepare themselves;
  // configured devices leave the ignored list; the templates are prepared;
  // kcp addresses are dropped; absent lists and maps become empty; old
  // versions are migrated. A folder error stops it part way.
  base::Status prepare(const DeviceID& my_id);

  // The first record with the ID, its index and true; else an empty
  // record, 0 and false.
  std::tuple<DeviceConfiguration, size_t, bool> Device(const DeviceID& id) const;
  std::map<DeviceID, DeviceConfiguration> DeviceMap() const;
  // Replaces the records whose IDs are configured, in place, and appends
  // the others in the given order.
  void SetDevice(const DeviceConfiguration& d);
  void SetDevices(const std::vector<DeviceConfiguration>& ds);
  std::tuple<FolderConfiguration, size_t, bool> Folder(std::string_view id) const;
  std::map<std::string, FolderConfiguration> FolderMap() const;
  void SetFolder(const FolderConfiguration& f);
  void SetFolders(const std::vector<FolderConfiguration>& fs);
  // Folder ID -> the device's non-empty encryption password.
  std::map<std::string, std::string> FolderPasswords(const DeviceID& device) const;

  // The file form: the XML text and a final line feed, written in pieces
  // of 4096 bytes; the first write error is returned.
  base::Status WriteXML(base::Writer& w) const;

  bool operator==(const Configuration&) const = default;
  static const util::Table& FieldTable();
};

// A prepared default configuration: the own device (named after the
// computer), no folders, version 35.
Configuration New(const DeviceID& my_id);
// Like New, with the GUI on 127.0.0.1 and the peer listener on 0.0.0.0 at
// their default ports when those are free, else on ports the system
// chooses.
base::Result<Configuration> NewWithFreePorts(const DeviceID& my_id);

// Reads, prepares and migrates a configuration file. `version` receives
// the version the input held (0 when it did not decode). An empty input
// fails with base::ErrEOF().
base::Result<Configuration> ReadXML(base::Reader& r, const DeviceID& my_id, int64_t* version = nullptr);
base::Result<Configuration> ReadXML(std::string_view data, const DeviceID& my_id, int64_t* version = nullptr);
// Reads and prepares the JSON form, over the defaults.
base::Result<Configuration> ReadJSON(base::Reader& r, const DeviceID& my_id);
base::Result<Configuration> ReadJSON(std::string_view data, const DeviceID& my_id);

// The file's text, with its final line feed.
std::string MarshalXML(const Configuration& cfg);
// The JSON form.
std::string MarshalJSON(const Configuration& cfg);

// Drops the addresses that parse as URLs whose scheme begins with `prefix`.
void filterURLSchemePrefix(util::List<std::string>& addrs, std::string_view prefix);

// The computer's host name as New and preparation name the own device; ""
// when it cannot be read. Tests put a fixed name in its place.
using HostnameFunc = std::string (*)();
void SetHostnameFunc(HostnameFunc f);

}  // namespace talvorine::config
