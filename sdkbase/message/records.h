// The hand-written JSON records shared with the cloud and shown by the local
// API: the device list entry, login results, file-job records, transfer task
// lists, address records and the link status report. Keys are written in
// field order; "omit" fields are left out when empty.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "lib/base/jsonrec.h"
#include "sdkbase/message/session.qpb.h"
#include "sdkbase/message/transport.qpb.h"

namespace quillora::sdkbase::message {

using base::JsonField;
using base::kOmitEmpty;

// One device as listed for a user. JsonFields names the members that go into the JSON, so a member
// added here without an entry there is left out of the text.
struct UserDevice {
  int64_t ID = 0;
  std::string DeviceId;
  int64_t DeviceType = 0;
  std::string DeviceName;
  std::string SpecProp1;
  // Goes out under the key deviceUUID, not deviceToken; a reader looking for the member's name
  // will not find it.
  std::string DeviceToken;
  std::string DeviceHash;
  std::string PublicIp;
  bool Owner = false;
  // Marked omit, so false is written as no key at all. SubscriberAllow below has no such mark and
  // is written even when false.
  bool Online = false;
  bool SubscriberAllow = false;
  // A 1 GiB disk is stored as 1048576; zero drops the key.
  uint64_t DiskTotal = 0;  // KiB
  uint64_t DiskUsed = 0;   // KiB
  std::string LiveOtherDevice;
  std::string SdkVersion;
  // Copies of a UserDevice share this object, so a change through one shows in the others.
  std::shared_ptr<DeviceFeature> Feature;
  std::string RelativeDeviceId;
  std::map<std::string, DeviceRoot> RootPaths;

  // The record as JSON, one tab per level.
  std::string String() const;

  // Each entry ties a JSON key to a member pointer. The order of entries is the order of keys in
  // the text. Renaming a key changes the format shared with the cloud, while renaming a member
  // does not.
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("id", &UserDevice::ID, kOmitEmpty),
                      JsonField("deviceId", &UserDevice::DeviceId, kOmitEmpty),
                      JsonField("deviceType", &UserDevice::DeviceType, kOmitEmpty),
                      JsonField("deviceName", &UserDevice::DeviceName, kOmitEmpty),
                      JsonField("specProp1", &UserDevice::SpecProp1, kOmitEmpty),
                      JsonField("deviceUUID", &UserDevice::DeviceToken, kOmitEmpty),
                      JsonField("deviceHash", &UserDevice::DeviceHash, kOmitEmpty),
                      JsonField("publicIp", &UserDevice::PublicIp, kOmitEmpty),
                      JsonField("owner", &UserDevice::Owner, kOmitEmpty),
                      JsonField("online", &UserDevice::Online, kOmitEmpty),
                      JsonField("subscriberAllow", &UserDevice::SubscriberAllow),
                      JsonField("diskTotal", &UserDevice::DiskTotal, kOmitEmpty),
                      JsonField("diskUsed", &UserDevice::DiskUsed, kOmitEmpty),
                      JsonField("liveOtherDevice", &UserDevice::LiveOtherDevice, kOmitEmpty),
                      JsonField("sdkVersion", &UserDevice::SdkVersion, kOmitEmpty),
                      JsonField("feature", &UserDevice::Feature, kOmitEmpty),
                      JsonField("relativeDeviceId", &UserDevice::RelativeDeviceId, kOmitEmpty),
                      JsonField("rootPaths", &UserDevice::RootPaths, kOmitEmpty));
  }
};

// Ties a related device, by id and type, to its repository roots; a login result carries a list of
// these.
struct UserVersionDevice {
  std::string RelativeDeviceId;
  int64_t RelativeDeviceType = 0;
  std::map<std::string, DeviceRepoRoot> RootRepos;

  static constexpr auto JsonFields() {
    return std::tuple(JsonField("relativeDeviceId", &UserVersionDevice::RelativeDeviceId, kOmitEmpty),
                      JsonField("relativeDeviceType", &UserVersionDevice::RelativeDeviceType, kOmitEmpty),
                      JsonField("rootRepos", &UserVersionDevice::RootRepos, kOmitEmpty));
  }
};

// --- login records ---

struct User {
  // Zero counts as empty and is left out, like the empty strings below, so a default User encodes
  // as an object without keys.
  int64_t UID = 0;
  std::string UUID;
  std::string UserHash;
  std::string TransKey;
  std::string SessionId;
  std::string NickName;
  std::string Avatar;

  static constexpr auto JsonFields() {
    return std::tuple(JsonField("uid", &User::UID, kOmitEmpty), JsonField("uuid", &User::UUID, kOmitEmpty),
                      JsonField("userHash", &User::UserHash, kOmitEmpty),
                      JsonField("transKey", &User::TransKey, kOmitEmpty),
                      JsonField("sessionId", &User::SessionId, kOmitEmpty),
                      JsonField("nickName", &User::NickName, kOmitEmpty),
                      JsonField("avatar", &User::Avatar, kOmitEmpty));
  }
};

// A flat login answer: session, user id and token sit at the top level, whereas
// UserPhoneLoginResult nests the user's data in a User and adds device lists.
struct LoginResult {
  std::string SessionId;
  int64_t UserId = 0;
  // Written as userUUID, so member name and key differ here as they do for
  // UserDevice::DeviceToken.
  std::string UserToken;
  std::string NickName;
  std::string Avatar;

  static constexpr auto JsonFields() {
    return std::tuple(JsonField("sessionId", &LoginResult::SessionId, kOmitEmpty),
                      JsonField("userId", &LoginResult::UserId, kOmitEmpty),
                      JsonField("userUUID", &LoginResult::UserToken, kOmitEmpty),
                      JsonField("nickName", &LoginResult::NickName, kOmitEmpty),
                      JsonField("avatar", &LoginResult::Avatar, kOmitEmpty));
  }
};

// Gathers what a phone login returns: the user, the local device and both device lists. Everything
// but localDevDbID is marked omit, so a default record has just that key, with value 0.
struct UserPhoneLoginResult {
  bool NeedInitial = false;
  // The qualified name is needed because the member User hides the type User within this struct.
  std::shared_ptr<message::User> User;
  int64_t LocalDevDbID = 0;
  std::shared_ptr<DeviceUser> LocalDevice;
  std::vector<UserDevice> Devices;
  std::vector<UserVersionDevice> VersionDevices;

  static constexpr auto JsonFields() {
    return std::tuple(JsonField("needInitial", &UserPhoneLoginResult::NeedInitial, kOmitEmpty),
                      JsonField("user", &UserPhoneLoginResult::User, kOmitEmpty),
                      JsonField("localDevDbID", &UserPhoneLoginResult::LocalDevDbID),
                      JsonField("localDevice", &UserPhoneLoginResult::LocalDevice, kOmitEmpty),
                      JsonField("devices", &UserPhoneLoginResult::Devices, kOmitEmpty),
                      JsonField("versionDevices", &UserPhoneLoginResult::VersionDevices, kOmitEmpty));
  }
};

// Envelope around the login result. A zero Success and an empty Error are both omitted, so a
// default response carries neither key, and a reader has to take a missing success as 0.
struct UserPhoneLoginResponse {
  int64_t Success = 0;
  std::string Error;
  std::shared_ptr<UserPhoneLoginResult> Result;

  static constexpr auto JsonFields() {
    return std::tuple(JsonField("success", &UserPhoneLoginResponse::Success, kOmitEmpty),
                      JsonField("error", &UserPhoneLoginResponse::Error, kOmitEmpty),
                      JsonField("result", &UserPhoneLoginResponse::Result, kOmitEmpty));
  }
};

// --- file-job records ---

struct JobBasicInfo {
  // These fields describe the two devices and the user, which stay the same across a job and its
  // children. The jobs point at one object, so a change made through one reaches them all.
  std::string FromDevice;
  std::string FromDeviceName;
  std::string ToDevice;
  std::string ToDeviceName;
  std::string UserToken;
  int64_t FromDeviceType = 0;
  int64_t ToDeviceType = 0;

  static constexpr auto JsonFields() {
    return std::tuple(JsonField("fromDevice", &JobBasicInfo::FromDevice, kOmitEmpty),
                      JsonField("fromDeviceName", &JobBasicInfo::FromDeviceName, kOmitEmpty),
                      JsonField("toDevice", &JobBasicInfo::ToDevice, kOmitEmpty),
                      JsonField("toDeviceName", &JobBasicInfo::ToDeviceName, kOmitEmpty),
                      JsonField("userToken", &JobBasicInfo::UserToken, kOmitEmpty),
                      JsonField("fromDeviceType", &JobBasicInfo::FromDeviceType, kOmitEmpty),
                      JsonField("toDeviceType", &JobBasicInfo::ToDeviceType, kOmitEmpty));
  }
};

// One job in a tree of file jobs. A child is made with Clone, and its link to the parent is
// ParentKey, which holds a key and not a pointer, so a record can be copied and encoded without
// its parent.
struct JobInfo {
  std::string Key;
  std::string ParentKey;  // the key of the job that spawned this one
  // Clone appends its suffix to this path, to ToRelPath and to Key: with suffix "/a", key "j1" and
  // path "docs" become "j1/a" and "docs/a". No separator is added, so the suffix has to bring its
  // own.
  std::string FromRelPath;
  std::string ToRelPath;
  std::shared_ptr<JobBasicInfo> BasicInfo;  // shared by a job and its children

  // The record of a child job: key and both paths with suffix appended, the
  // same basic information, no parent key (the caller sets it).
  JobInfo Clone(std::string_view suffix) const;

  static constexpr auto JsonFields() {
    return std::tuple(JsonField("key", &JobInfo::Key, kOmitEmpty),
                      JsonField("parentKey", &JobInfo::ParentKey, kOmitEmpty),
                      JsonField("fromRelPath", &JobInfo::FromRelPath, kOmitEmpty),
                      JsonField("toRelPath", &JobInfo::ToRelPath, kOmitEmpty),
                      JsonField("basicInfo", &JobInfo::BasicInfo, kOmitEmpty));
  }
};

// --- transfer task lists ---

struct RsyncJobInfo {
  // A job in the transfer list, with its children nested by value. Unlike JobInfo, which shares
  // them through BasicInfo, each record here repeats the devices and the user token.
  std::string Key;
  std::string ParentKey;
  std::string FromDevice;
  std::string FromDeviceName;
  std::string FromAbsPath;
  std::string ToAbsPath;
  std::string FromRelPath;
  std::string ToRelPath;
  std::string ToDevice;
  std::string ToDeviceName;
  // A job at 0 has no progress key, since zero counts as empty; the same holds for the speeds and
  // totals below.
  int64_t Progress = 0;
  int64_t DownloadSpeed = 0;
  int64_t UploadSpeed = 0;
  uint64_t WriteTotal = 0;
  uint64_t ReadTotal = 0;
  uint64_t TotalSize = 0;
  std::string UserToken;
  bool IsDir = false;
  int64_t DirCount = 0;
  int64_t DirTransfer = 0;
  std::string CopySubAction;
  // Goes out as error and without the omit mark, so a job that has no error still has the key,
  // with an empty string.
  std::string Err;
  // A vector may be declared while its element type is still incomplete, which lets the struct
  // hold itself. Children are owned by value, so copying a job copies its whole subtree.
  std::vector<RsyncJobInfo> Childs;

  static constexpr auto JsonFields() {
    return std::tuple(JsonField("key", &RsyncJobInfo::Key, kOmitEmpty),
                      JsonField("parentKey", &RsyncJobInfo::ParentKey, kOmitEmpty),
                      JsonField("fromDevice", &RsyncJobInfo::FromDevice, kOmitEmpty),
                      JsonField("fromDeviceName", &RsyncJobInfo::FromDeviceName, kOmitEmpty),
                      JsonField("fromAbsPath", &RsyncJobInfo::FromAbsPath, kOmitEmpty),
                      JsonField("toAbsPath", &RsyncJobInfo::ToAbsPath, kOmitEmpty),
                      JsonField("fromRelPath", &RsyncJobInfo::FromRelPath, kOmitEmpty),
                      JsonField("toRelPath", &RsyncJobInfo::ToRelPath, kOmitEmpty),
                      JsonField("toDevice", &RsyncJobInfo::ToDevice, kOmitEmpty),
                      JsonField("toDeviceName", &RsyncJobInfo::ToDeviceName, kOmitEmpty),
                      JsonField("progress", &RsyncJobInfo::Progress, kOmitEmpty),
                      JsonField("downloadSpeed", &RsyncJobInfo::DownloadSpeed, kOmitEmpty),
                      JsonField("uploadSpeed", &RsyncJobInfo::UploadSpeed, kOmitEmpty),
                      JsonField("writeTotal", &RsyncJobInfo::WriteTotal, kOmitEmpty),
                      JsonField("readTotal", &RsyncJobInfo::ReadTotal, kOmitEmpty),
                      JsonField("totalSize", &RsyncJobInfo::TotalSize, kOmitEmpty),
                      JsonField("userToken", &RsyncJobInfo::UserToken, kOmitEmpty),
                      JsonField("isDir", &RsyncJobInfo::IsDir, kOmitEmpty),
                      JsonField("dirCount", &RsyncJobInfo::DirCount, kOmitEmpty),
                      JsonField("dirTransfer", &RsyncJobInfo::DirTransfer, kOmitEmpty),
                      JsonField("copySubAction", &RsyncJobInfo::CopySubAction, kOmitEmpty),
                      JsonField("error", &RsyncJobInfo::Err),
                      JsonField("childs", &RsyncJobInfo::Childs, kOmitEmpty));
  }
};

// Envelope for the transfer list. An empty Result is omitted, so a reader must take a missing
// result as an empty list.
struct RsyncJobResult {
  int64_t Success = 0;
  std::string Error;
  std::vector<RsyncJobInfo> Result;

  static constexpr auto JsonFields() {
    return std::tuple(JsonField("success", &RsyncJobResult::Success, kOmitEmpty),
                      JsonField("error", &RsyncJobResult::Error, kOmitEmpty),
                      JsonField("result", &RsyncJobResult::Result, kOmitEmpty));
  }
};

// --- address records ---

struct SimpleNetInfo {
  // An empty address and a port of 0 are both omitted, so a record with IPv4 alone gives just
  // externalIpv4 and externalIpv4Port.
  std::string ExternalIpv4;
  std::string ExternalIpv6;
  int32_t ExternalIpv4Port = 0;
  int32_t ExternalIpv6Port = 0;

  static constexpr auto JsonFields() {
    return std::tuple(JsonField("externalIpv4", &SimpleNetInfo::ExternalIpv4, kOmitEmpty),
                      JsonField("externalIpv6", &SimpleNetInfo::ExternalIpv6, kOmitEmpty),
                      JsonField("externalIpv4Port", &SimpleNetInfo::ExternalIpv4Port, kOmitEmpty),
                      JsonField("externalIpv6Port", &SimpleNetInfo::ExternalIpv6Port, kOmitEmpty));
  }
};

// Envelope whose result is held by value and has no omit mark. A default record gives
// {"result":{}}, as each field of SimpleNetInfo is omitted when empty.
struct NetInfoResult {
  int64_t Success = 0;
  std::string Error;
  SimpleNetInfo Result;

  static constexpr auto JsonFields() {
    return std::tuple(JsonField("success", &NetInfoResult::Success, kOmitEmpty),
                      JsonField("error", &NetInfoResult::Error, kOmitEmpty),
                      JsonField("result", &NetInfoResult::Result));
  }
};

// Pairs a host name with its address for the localDns list of ServerUrl. Neither key has the omit
// mark, so an empty Ip is written as an empty string.
struct ServerHost {
  std::string Host;
  std::string Ip;

  static constexpr auto JsonFields() {
    return std::tuple(JsonField("host", &ServerHost::Host), JsonField("ip", &ServerHost::Ip));
  }
};

// The cloud's answer to the server lookup.
struct ServerUrl {
  // None of the keys here is marked omit, so an unset address appears as an empty string.
  std::string TunnelAddr;
  std::string PeerAddr;
  std::string PeerForRequest;
  std::string DiscAddr;
  std::vector<ServerHost> LocalDns;

  static constexpr auto JsonFields() {
    return std::tuple(JsonField("tunnelAddr", &ServerUrl::TunnelAddr), JsonField("peerAddr", &ServerUrl::PeerAddr),
                      JsonField("peerForRequest", &ServerUrl::PeerForRequest),
                      JsonField("discAddr", &ServerUrl::DiscAddr), JsonField("localDns", &ServerUrl::LocalDns));
  }
};

// --- link status report (every key always written) ---

struct TransportNetStatus {
  // Three flags for one side of a link; TransportShakeInfo holds one set for each side.
  bool InnerTcpPing = false;
  bool Ipv4Ping = false;
  bool Ipv6Ping = false;

  static constexpr auto JsonFields() {
    return std::tuple(JsonField("innerTcpPing", &TransportNetStatus::InnerTcpPing),
                      JsonField("ipv4Ping", &TransportNetStatus::Ipv4Ping),
                      JsonField("ipv6Ping", &TransportNetStatus::Ipv6Ping));
  }
};

// Sets the local and the remote side next to each other. The nested records are held by value, so
// all four keys are present even when nothing has been filled in.
struct TransportShakeInfo {
  NetInfo LocalNet;
  NetInfo RemoteNet;
  TransportNetStatus LocalNetStatus;
  TransportNetStatus RemoteNetStatus;

  static constexpr auto JsonFields() {
    return std::tuple(JsonField("localNet", &TransportShakeInfo::LocalNet),
                      JsonField("remoteNet", &TransportShakeInfo::RemoteNet),
                      JsonField("localNetStatus", &TransportShakeInfo::LocalNetStatus),
                      JsonField("remoteNetStatus", &TransportShakeInfo::RemoteNetStatus));
  }
};

// Online is written even when false, unlike UserDevice::Online, so here a missing key does not
// mean offline.
struct TransportPeerInfo {
  std::string LocalAddr;
  std::string RemoteAddr;
  bool Online = false;
  int64_t PeerType = 0;

  static constexpr auto JsonFields() {
    return std::tuple(JsonField("localAddr", &TransportPeerInfo::LocalAddr),
                      JsonField("remoteAddr", &TransportPeerInfo::RemoteAddr),
                      JsonField("online", &TransportPeerInfo::Online),
                      JsonField("peerType", &TransportPeerInfo::PeerType));
  }
};

// A struct of one field makes each forwarder an object in the JSON and not a bare string, so a key
// can be added without changing the shape of the list.
struct TransportForwarderInfo {
  std::string ServerAddr;

  static constexpr auto JsonFields() { return std::tuple(JsonField("serverAddr", &TransportForwarderInfo::ServerAddr)); }
};

// The link state towards one device, and the element of the list in TransportStatus.
struct TransportClientInfo {
  std::string ToDeviceId;
  TransportShakeInfo ShakeInfo;
  std::vector<TransportPeerInfo> Peers;
  std::vector<TransportForwarderInfo> Forwarders;
  // A vector of bool packs its elements, so indexing yields a proxy and not a reference to bool;
  // loops that change entries need auto&& and not auto&.
  std::vector<bool> LastPeerStatus;
  int64_t LastShakeTimeTick = 0;
  bool AllFinished = false;

  static constexpr auto JsonFields() {
    return std::tuple(JsonField("toDeviceId", &TransportClientInfo::ToDeviceId),
                      JsonField("shakeInfo", &TransportClientInfo::ShakeInfo),
                      JsonField("peers", &TransportClientInfo::Peers),
                      JsonField("forwarders", &TransportClientInfo::Forwarders),
                      JsonField("lastPeerStatus", &TransportClientInfo::LastPeerStatus),
                      JsonField("lastShakeTimeTick", &TransportClientInfo::LastShakeTimeTick),
                      JsonField("allFinished", &TransportClientInfo::AllFinished));
  }
};

// Wraps the list in an object, so the top level has named keys and an empty list still has its
// own.
struct TransportStatus {
  std::vector<TransportClientInfo> Clients;

  static constexpr auto JsonFields() { return std::tuple(JsonField("clients", &TransportStatus::Clients)); }
};

// Envelope of the report. Here success is written even when 0, whereas the envelopes above omit
// it, and there is no error key.
struct TransportStatusResponse {
  int64_t Success = 0;
  TransportStatus Result;

  static constexpr auto JsonFields() {
    return std::tuple(JsonField("success", &TransportStatusResponse::Success),
                      JsonField("result", &TransportStatusResponse::Result));
  }
};

// Compact JSON text laid out with indent per level (and prefix before every
// line but the first); empty objects and arrays stay "{}" and "[]".
std::string IndentJson(std::string_view compact, std::string_view prefix, std::string_view indent);

}  // namespace quillora::sdkbase::message
