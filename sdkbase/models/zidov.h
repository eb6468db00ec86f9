// The folder-sync cluster records of the cloud API: one participant of a
// cluster (ZIdovFolder), one cluster (ZIdovCluster), the list reply of the
// cloud tunnel API and its request. Every key is left out when empty,
// except the three participant lists of a cluster.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "lib/base/jsonrec.h"

namespace quillora::sdkbase::models {

using base::JsonField;
using base::kOmitEmpty;

// One participant as a flat record. A zero, false or empty member is not written, so the receiver
// can't tell it from one that was never set. The tests fill this type with designated
// initializers, which must follow declaration order, so moving a member can stop them from
// compiling.
struct ZIdovFolder {
  int64_t DeviceBusinessId = 0;  // the cloud's number of the device
  std::string DeviceId;          // the application device identifier
  std::string DeviceName;
  int64_t DeviceType = 0;
  int64_t FolderId = 0;
  std::string FolderType;
  // Only true reaches the wire; a record without the key reads as false.
  bool IsDraft = false;
  std::string LocalBackupPath;
  int64_t MemberBelongToDevice = 0;  // a member's storage (its business number)
  int64_t MemberBelongToFolder = 0;
  int64_t MemberId = 0;
  std::string MemberName;
  int64_t ZidovId = 0;
  std::string ZidovName;
  int64_t OperatorId = 0;
  std::string OperatorName;
  std::string ProtocolDeviceId;  // the engine device identity, text form
  // It starts with a slash: "/nas/Data/team" is device nas, root Data and inner path team.
  std::string RelativePath;      // "/DEVICE/ROOT/inner/path"

  // Compares member by member, and the comparison of clusters depends on it through their lists.
  bool operator==(const ZIdovFolder&) const = default;
  // Ties each JSON key to its member; the order of the tuple is the order of the keys in the
  // output. A new member needs an entry here as well, or it takes part in comparisons but is
  // neither written nor read.
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("deviceBusinessId", &ZIdovFolder::DeviceBusinessId, kOmitEmpty),
                      JsonField("deviceId", &ZIdovFolder::DeviceId, kOmitEmpty),
                      JsonField("deviceName", &ZIdovFolder::DeviceName, kOmitEmpty),
                      JsonField("deviceType", &ZIdovFolder::DeviceType, kOmitEmpty),
                      JsonField("folderId", &ZIdovFolder::FolderId, kOmitEmpty),
                      JsonField("folderType", &ZIdovFolder::FolderType, kOmitEmpty),
                      JsonField("isDraft", &ZIdovFolder::IsDraft, kOmitEmpty),
                      JsonField("localBackupPath", &ZIdovFolder::LocalBackupPath, kOmitEmpty),
                      JsonField("memberBelongToDevice", &ZIdovFolder::MemberBelongToDevice, kOmitEmpty),
                      JsonField("memberBelongToFolder", &ZIdovFolder::MemberBelongToFolder, kOmitEmpty),
                      JsonField("memberId", &ZIdovFolder::MemberId, kOmitEmpty),
                      JsonField("memberName", &ZIdovFolder::MemberName, kOmitEmpty),
                      JsonField("zidovId", &ZIdovFolder::ZidovId, kOmitEmpty),
                      JsonField("zidovName", &ZIdovFolder::ZidovName, kOmitEmpty),
                      JsonField("operatorId", &ZIdovFolder::OperatorId, kOmitEmpty),
                      JsonField("operatorName", &ZIdovFolder::OperatorName, kOmitEmpty),
                      JsonField("protocolDeviceId", &ZIdovFolder::ProtocolDeviceId, kOmitEmpty),
                      JsonField("relativePath", &ZIdovFolder::RelativePath, kOmitEmpty));
  }
};

// One cluster with its participants split over three lists of the same record type. Which list a
// participant stands in is told by the list alone, since the participant record has no field for
// it.
struct ZIdovCluster {
  bool HasLocalEndpoint = false;
  int64_t LastUpdateTick = 0;
  // Version 3 is written as "latestVersion":3, while 0 leaves the key out.
  int64_t LatestVersion = 0;
  std::vector<ZIdovFolder> Members;
  int64_t ZidovId = 0;
  std::string ZidovName;
  int64_t OwnerUserId = 0;
  std::string OwnerUsername;
  std::vector<ZIdovFolder> Owners;
  std::string RequestDeviceId;
  std::vector<ZIdovFolder> Storages;

  // The lists compare element by element in order, so two clusters with the same participants in a
  // different order are unequal.
  bool operator==(const ZIdovCluster&) const = default;
  // The three lists carry no kOmitEmpty, so an empty one is written as null: a default cluster
  // gives {"members":null,"owners":null,"storages":null}. Adding the flag would change that text.
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("hasLocalEndpoint", &ZIdovCluster::HasLocalEndpoint, kOmitEmpty),
                      JsonField("lastUpdateTick", &ZIdovCluster::LastUpdateTick, kOmitEmpty),
                      JsonField("latestVersion", &ZIdovCluster::LatestVersion, kOmitEmpty),
                      JsonField("members", &ZIdovCluster::Members),
                      JsonField("zidovId", &ZIdovCluster::ZidovId, kOmitEmpty),
                      JsonField("zidovName", &ZIdovCluster::ZidovName, kOmitEmpty),
                      JsonField("ownerUserId", &ZIdovCluster::OwnerUserId, kOmitEmpty),
                      JsonField("ownerUsername", &ZIdovCluster::OwnerUsername, kOmitEmpty),
                      JsonField("owners", &ZIdovCluster::Owners),
                      JsonField("requestDeviceId", &ZIdovCluster::RequestDeviceId, kOmitEmpty),
                      JsonField("storages", &ZIdovCluster::Storages));
  }
};

// The reply of "/api/zidov/cluster/for-endpoint/": the envelope and the
// clusters of the asking device.
struct ZIdovClusterListResponse {
  // The envelope fields are plain members here, not a nested record, so that the tuple below puts
  // their keys at the top level, next to "result".
  std::string Error;
  std::string Scope;
  int64_t Success = 0;
  std::vector<ZIdovCluster> Result;

  // Only "result" lacks kOmitEmpty. A reply may leave out "error" and "scope"; both then keep
  // their empty defaults, as in {"success":1,"result":[...]}.
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("error", &ZIdovClusterListResponse::Error, kOmitEmpty),
                      JsonField("scope", &ZIdovClusterListResponse::Scope, kOmitEmpty),
                      JsonField("success", &ZIdovClusterListResponse::Success, kOmitEmpty),
                      JsonField("result", &ZIdovClusterListResponse::Result));
  }
};

// The body of that request.
struct ZIdovEndpointRequest {
  // The same two identifiers as in a participant record, with the same key names.
  int64_t DeviceBusinessId = 0;
  std::string ProtocolDeviceId;

  // Neither key is marked kOmitEmpty, so both are sent even when the number is 0 or the text is
  // empty, unlike in ZIdovFolder.
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("deviceBusinessId", &ZIdovEndpointRequest::DeviceBusinessId),
                      JsonField("protocolDeviceId", &ZIdovEndpointRequest::ProtocolDeviceId));
  }
};

}  // namespace quillora::sdkbase::models
