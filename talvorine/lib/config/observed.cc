/*
 * Describes the two observed records as tables that tie each member to its XML attribute, JSON
 * name and protobuf number, for generic code to work from.
 */
#include "talvorine/lib/config/observed.h"

namespace talvorine::config {

using util::F;
using util::ProtoType;

// Built on the first call and shared by later ones.
const util::Table& ObservedFolder::FieldTable() {
  static const util::Table t = util::MakeTable<ObservedFolder>(
      "ObservedFolder",
      {
          F<&ObservedFolder::Time>("Time").XmlAttr("time").Json("time").Proto(1, ProtoType::Timestamp),
          F<&ObservedFolder::ID>("ID").XmlAttr("id").Json("id").Proto(2, ProtoType::String),
          F<&ObservedFolder::Label>("Label").XmlAttr("label").Json("label").Proto(3, ProtoType::String),
      });
  return t;
}

// The ID is "id" in XML but "deviceID" in JSON, and bytes in protobuf where ObservedFolder has a
// string.
const util::Table& ObservedDevice::FieldTable() {
  static const util::Table t = util::MakeTable<ObservedDevice>(
      "ObservedDevice",
      {
          F<&ObservedDevice::Time>("Time").XmlAttr("time").Json("time").Proto(1, ProtoType::Timestamp),
          F<&ObservedDevice::ID>("ID").XmlAttr("id").Json("deviceID").Proto(2, ProtoType::Bytes),
          F<&ObservedDevice::Name>("Name").XmlAttr("name").Json("name").Proto(3, ProtoType::String),
          F<&ObservedDevice::Address>("Address").XmlAttr("address").Json("address").Proto(4, ProtoType::String),
      });
  return t;
}

}  // namespace talvorine::config
