#include "talvorine/lib/config/deviceconfiguration.h"

#include <algorithm>
#include <map>

namespace talvorine::config {

using util::F;
using util::ProtoType;

const util::Table& DeviceConfiguration::FieldTable() {
  using D = DeviceConfiguration;
  static const util::Table t = util::MakeTable<D>(
      "DeviceConfiguration",
      {
          F<&D::DeviceID>("DeviceID").XmlAttr("id").Json("deviceID").Proto(1, ProtoType::Bytes).NoDefault(),
          F<&D::Name>("Name").XmlAttr("name", true).Json("name").Proto(2, ProtoType::String),
          F<&D::Addresses>("Addresses").Xml("address").Json("addresses").Proto(3, ProtoType::String),
          F<&D::Compression>("Compression").XmlAttr("compression").Json("compression").Proto(4, ProtoType::Enum),
          F<&D::CertName>("CertName").XmlAttr("certName", true).Json("certName").Proto(5, ProtoType::String),
          F<&D::Introducer>("Introducer").XmlAttr("introducer").Json("introducer").Proto(6, ProtoType::Bool),
          F<&D::SkipIntroductionRemovals>("SkipIntroductionRemovals")
              .XmlAttr("skipIntroductionRemovals")
              .Json("skipIntroductionRemovals")
              .Proto(7, ProtoType::Bool),
          F<&D::IntroducedBy>("IntroducedBy")
              .XmlAttr("introducedBy")
              .Json("introducedBy")
              .Proto(8, ProtoType::Bytes)
              .NoDefault(),
          F<&D::Paused>("Paused").Xml("paused").Json("paused").Proto(9, ProtoType::Bool),
          F<&D::AllowedNetworks>("AllowedNetworks")
              .Xml("allowedNetwork")
              .Json("allowedNetworks")
              .Proto(10, ProtoType::String),
          F<&D::AutoAcceptFolders>("AutoAcceptFolders")
              .Xml("autoAcceptFolders")
              .Json("autoAcceptFolders")
              .Proto(11, ProtoType::Bool),
          F<&D::MaxSendKbps>("MaxSendKbps").Xml("maxSendKbps").Json("maxSendKbps").Proto(12, ProtoType::Int32),
          F<&D::MaxRecvKbps>("MaxRecvKbps").Xml("maxRecvKbps").Json("maxRecvKbps").Proto(13, ProtoType::Int32),
          F<&D::IgnoredFolders>("IgnoredFolders")
              .Xml("ignoredFolder")
              .Json("ignoredFolders")
              .Proto(14, ProtoType::Message),
          F<&D::DeprecatedPendingFolders>("DeprecatedPendingFolders")
              .Xml("pendingFolder", true)
              .Proto(15, ProtoType::Message),
          F<&D::MaxRequestKiB>("MaxRequestKiB").Xml("maxRequestKiB").Json("maxRequestKiB").Proto(16, ProtoType::Int32),
          F<&D::Untrusted>("Untrusted").Xml("untrusted").Json("untrusted").Proto(17, ProtoType::Bool),
          F<&D::RemoteGUIPort>("RemoteGUIPort").Xml("remoteGUIPort").Json("remoteGUIPort").Proto(18, ProtoType::Int32),
          F<&D::Meta>("Meta").Xml("meta").Json("meta").Proto(19, ProtoType::String),
      });
  return t;
}

void DeviceConfiguration::prepare(const std::vector<std::string>& shared_folders) {
  if (Addresses.empty() || (Addresses.size() == 1 && Addresses[0].empty())) {
    Addresses.assign({"dynamic"});
    Addresses.SetPresent();
  }
  if (IgnoredFolders.empty()) {
    IgnoredFolders.SetPresent();
    return;
  }
  // The latest entry per folder; of entries with equal times the first.
  std::map<std::string, ObservedFolder, std::less<>> latest;
  for (const ObservedFolder& f : IgnoredFolders) {
    auto it = latest.find(f.ID);
    if (it == latest.end()) {
      latest.emplace(f.ID, f);
    } else if (it->second.Time.Before(f.Time)) {
      it->second = f;
    }
  }
  for (const std::string& id : shared_folders) latest.erase(id);
  IgnoredFolders.clear();
  IgnoredFolders.SetPresent();
  for (auto& [id, f] : latest) IgnoredFolders.push_back(std::move(f));
  std::stable_sort(IgnoredFolders.begin(), IgnoredFolders.end(),
                   [](const ObservedFolder& a, const ObservedFolder& b) { return a.Time.Before(b.Time); });
}

DeviceConfiguration DeviceConfiguration::Copy() const {
  DeviceConfiguration c = *this;
  c.Addresses.SetPresent();
  c.AllowedNetworks.SetPresent();
  c.IgnoredFolders.SetPresent();
  return c;
}

bool DeviceConfiguration::IgnoredFolder(std::string_view folder) const {
  return std::any_of(IgnoredFolders.begin(), IgnoredFolders.end(),
                     [&](const ObservedFolder& f) { return f.ID == folder; });
}

}  // namespace talvorine::config
