// The control records of the transfer protocol: the request that opens
// every transfer stream, the server's response, and the relay offer and
// answer they may carry. JSON keys are the field names in upper camel case
// ("streamNum" and "directly" excepted), written in this order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "lib/base/jsonrec.h"
#include "sdkbase/message/records.h"

namespace quillora::easyrsync {

using base::JsonField;
using base::kOmitEmpty;

// Commands of a request.
inline constexpr std::string_view kCmdRsync = "Rsync";
// These strings travel as the Command value of a request, so their spelling is part of the
// protocol: changing one changes what older peers receive.
inline constexpr std::string_view kCmdCdcSync = "CdcSync";
inline constexpr std::string_view kCmdCdcSigs = "CdcSigs";
inline constexpr std::string_view kCmdFastHash = "FastHash";
inline constexpr std::string_view kCmdSigs = "Sigs";

// The offer RelayFactory::CreateRelayReq makes, carried in rsyncReq::Relay. CreateSender and
// CreateReceiver both take this record, so the uploading and the downloading side work from the
// same PathPrefix.
struct RsyncRelayReq {
  std::string Account;
  uint32_t RelayID = 0;
  int64_t Tick = 0;
  std::string RelayIP;
  std::string PathPrefix;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("Account", &RsyncRelayReq::Account), JsonField("RelayID", &RsyncRelayReq::RelayID),
                      JsonField("Tick", &RsyncRelayReq::Tick), JsonField("RelayIP", &RsyncRelayReq::RelayIP),
                      JsonField("PathPrefix", &RsyncRelayReq::PathPrefix));
  }
};

// The answer to an offer, carried in rsyncResp::Relay. No field here is marked kOmitEmpty, so
// Choose false and DoneOffset 0 are written out, which keeps a declined offer distinct from a
// response with no Relay at all.
struct RsyncRelayResp {
  bool Choose = false;
  int64_t DoneOffset = 0;
  std::string RelayIP;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("Choose", &RsyncRelayResp::Choose), JsonField("DoneOffset", &RsyncRelayResp::DoneOffset),
                      JsonField("RelayIP", &RsyncRelayResp::RelayIP));
  }
};

struct rsyncReq {
  std::string Version;
  std::string Command;
  std::string Dest;
  std::string FastSourceHash;
  std::string SourceHash;
  int64_t AcceptSize = 0;
  int64_t AcceptMinSize = 0;
  int64_t SourceFileSize = 0;
  bool IsFile = false;
  uint32_t FileMode = 0;
  int64_t Mtime = 0;
  bool Compress = false;
  std::string CopySubAction;
  int64_t SigOffset = 0;
  int64_t StreamNum = 0;
  std::optional<sdkbase::message::JobInfo> JobInfo;
  // Left unset when no relay is offered, and the key is then absent; an offer whose fields are all
  // zero still writes its object.
  std::optional<RsyncRelayReq> Relay;
  // The one field here without kOmitEmpty: it is written even when 0.
  int64_t PeerType = 0;
  // A directory push's ".gitignore" text: a "rsync" receiver keeps what it
  // matches. Older peers skip the key.
  std::string IgnorePatterns;
  // A new member reaches the peer only once it is listed here, and its place in the tuple is its
  // place in the JSON. Under kOmitEmpty a zero value leaves no key: SigOffset 0 and Compress false
  // look the same to the reader as a sender that does not know those fields, so zero must stay a
  // harmless meaning for any field added.
  static constexpr auto JsonFields() {
    return std::tuple(
        JsonField("Version", &rsyncReq::Version, kOmitEmpty), JsonField("Command", &rsyncReq::Command, kOmitEmpty),
        JsonField("Dest", &rsyncReq::Dest, kOmitEmpty), JsonField("FastSourceHash", &rsyncReq::FastSourceHash, kOmitEmpty),
        JsonField("SourceHash", &rsyncReq::SourceHash, kOmitEmpty),
        JsonField("AcceptSize", &rsyncReq::AcceptSize, kOmitEmpty),
        JsonField("AcceptMinSize", &rsyncReq::AcceptMinSize, kOmitEmpty),
        JsonField("SourceFileSize", &rsyncReq::SourceFileSize, kOmitEmpty),
        JsonField("IsFile", &rsyncReq::IsFile, kOmitEmpty), JsonField("FileMode", &rsyncReq::FileMode, kOmitEmpty),
        JsonField("Mtime", &rsyncReq::Mtime, kOmitEmpty), JsonField("Compress", &rsyncReq::Compress, kOmitEmpty),
        JsonField("CopySubAction", &rsyncReq::CopySubAction, kOmitEmpty),
        JsonField("SigOffset", &rsyncReq::SigOffset, kOmitEmpty), JsonField("streamNum", &rsyncReq::StreamNum, kOmitEmpty),
        JsonField("JobInfo", &rsyncReq::JobInfo, kOmitEmpty), JsonField("Relay", &rsyncReq::Relay, kOmitEmpty),
        JsonField("PeerType", &rsyncReq::PeerType),
        JsonField("IgnorePatterns", &rsyncReq::IgnorePatterns, kOmitEmpty));
  }
};

struct rsyncResp {
  std::string Version;
  std::string Command;
  int64_t DestFileSize = 0;
  // Offset 0 leaves no key, so a start from the beginning and an unset offset read the same.
  int64_t OpOffset = 0;
  std::string Err;
  std::string DestHash;
  // newCdcWriter needs this filled in; an empty hash is dropped from the JSON like any other empty
  // field.
  std::string FastDestHash;
  int64_t Directly = 0;
  int64_t Mtime = 0;
  std::optional<RsyncRelayResp> Relay;
  static constexpr auto JsonFields() {
    return std::tuple(
        JsonField("Version", &rsyncResp::Version, kOmitEmpty), JsonField("Command", &rsyncResp::Command, kOmitEmpty),
        JsonField("DestFileSize", &rsyncResp::DestFileSize, kOmitEmpty),
        JsonField("OpOffset", &rsyncResp::OpOffset, kOmitEmpty), JsonField("Err", &rsyncResp::Err, kOmitEmpty),
        JsonField("DestHash", &rsyncResp::DestHash, kOmitEmpty),
        JsonField("FastDestHash", &rsyncResp::FastDestHash, kOmitEmpty),
        JsonField("directly", &rsyncResp::Directly, kOmitEmpty), JsonField("Mtime", &rsyncResp::Mtime, kOmitEmpty),
        JsonField("Relay", &rsyncResp::Relay, kOmitEmpty));
  }
};

}  // namespace quillora::easyrsync
