// The engine's record of one peer device: identity and name, how it is
// reached, compression, its role in introductions, limits, and the
// folders it offered that the user declined.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "talvorine/lib/config/observed.h"
#include "talvorine/lib/config/textforms.h"
#include "talvorine/lib/protocol/deviceid.h"
#include "talvorine/lib/protocol/messages.h"
#include "talvorine/lib/util/fields.h"

namespace talvorine::config {

struct DeviceConfiguration {
  protocol::DeviceID DeviceID;
  std::string Name;
  // Address URLs; "dynamic" stands for what discovery finds.
  util::List<std::string> Addresses;
  protocol::Compression Compression = protocol::CompressionMetadata;
  std::string CertName;
  bool Introducer = false;
  bool SkipIntroductionRemovals = false;
  protocol::DeviceID IntroducedBy;
  bool Paused = false;
  util::List<std::string> AllowedNetworks;
  bool AutoAcceptFolders = false;
  // KiB per second; 0 or less is unlimited.
  int64_t MaxSendKbps = 0;
  int64_t MaxRecvKbps = 0;
  util::List<ObservedFolder> IgnoredFolders;
  util::List<ObservedFolder> DeprecatedPendingFolders;
  int64_t MaxRequestKiB = 0;
  bool Untrusted = false;
  int64_t RemoteGUIPort = 0;
  // The host application's text; the engine never reads it.
  std::string Meta;

  // Gives an empty address list "dynamic" and keeps the latest declined
  // entry per folder, none for folders shared with the device, oldest first.
  void prepare(const std::vector<std::string>& shared_folders);
  DeviceConfiguration Copy() const;
  bool IgnoredFolder(std::string_view folder) const;

  bool operator==(const DeviceConfiguration&) const = default;
  static const util::Table& FieldTable();
};

}  // namespace talvorine::config
