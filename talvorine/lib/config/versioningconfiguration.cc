/*
 * Describes the versioning record once, as a table binding each member to its XML, JSON and
 * protobuf forms, which the codecs use to read and write it. It also makes copies whose parameter
 * map is present.
 */
#include "talvorine/lib/config/versioningconfiguration.h"

namespace talvorine::config {

using util::F;
using util::ProtoType;

const util::Table& VersioningConfiguration::FieldTable() {
  using V = VersioningConfiguration;
  // Built on the first call and shared afterwards. The 3600 applies when decoding; a record made
  // in code starts with an interval of 0.
  static const util::Table t =
      util::MakeTable<V>(
          "VersioningConfiguration",
          {
              F<&V::Type>("Type").XmlAttr("type", true).Json("type").Proto(1, ProtoType::String),
              F<&V::Params>("Params").Xml("param").Json("params").Proto(2, ProtoType::Map),
              F<&V::CleanupIntervalS>("CleanupIntervalS")
                  .Xml("cleanupIntervalS")
                  .Json("cleanupIntervalS")
                  .Proto(3, ProtoType::Int32)
                  .Default("3600"),
              F<&V::FSPath>("FSPath").Xml("fsPath").Json("fsPath").Proto(4, ProtoType::String),
              F<&V::FSType>("FSType").Xml("fsType").Json("fsType").Proto(5, ProtoType::Enum),
          })
          .DecodeFromDefaults();
  return t;
}

VersioningConfiguration VersioningConfiguration::Copy() const {
  VersioningConfiguration c = *this;
  // Set on the copy alone, so a source without a map stays without one.
  c.Params.SetPresent();
  return c;
}

}  // namespace talvorine::config
