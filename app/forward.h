// Forwarding a local API request to another device of the caller: the
// session header and cookie are taken out and a fresh device token of that
// device put in, with the forwarding count and the devices named; the
// request goes over a stream of the peer transport (every link allowed)
// with 16-second idle deadlines, and the answer is copied back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/api/app.h"
#include "lib/base/error.h"
#include "lib/httpserver/request.h"
#include "sdkbase/message/records.h"

namespace quillora::app {

// Headers of a forwarded request; the devices travel as EncodeTargetDevice
// texts: TARGETDEVICE the device forwarded to (a transfer's destination, see
// transferDevices), SOURCEDEVICE only on transfers from a drive.
inline constexpr std::string_view kDeviceTokenHeader = "DEVICETOKEN";
inline constexpr std::string_view kRequestDeviceHeader = "REQUESTDEVICE";
inline constexpr std::string_view kInnerForwardHeader = "INNERFORWARD";
inline constexpr std::string_view kTargetDeviceHeader = "TARGETDEVICE";
inline constexpr std::string_view kSourceDeviceHeader = "SOURCEDEVICE";
// A request that arrives having been forwarded more often than this is not
// forwarded again.
inline constexpr int kMaxInnerForward = 5;
// Idle limit of reads and writes on the forwarding stream, in seconds.
inline constexpr int kForwardIdleSeconds = 16;

// "too many inner forward".
const base::Error& ErrTooManyInnerForward();

// The forwarding count a request arrived with: its "INNERFORWARD" header as
// a decimal number, 0 when absent; malformed or negative texts count as
// over the limit.
int InnerForwardCount(const httpserver::Request& r);

// A fresh device token of device_id for the user of session_id.
base::Result<std::string> genDeviceToken(api::App& app, std::string_view session_id, std::string_view device_id);

// A copy, move or download ("/api/file/basic/copy", ".../move",
// ".../download"): the devices it names travel with it.
bool IsTransferPath(std::string_view path);

// The devices a forwarded transfer names: TARGETDEVICE is the user's record
// of the destination ("destination" of the body: another device or a
// drive); SOURCEDEVICE, only when the source is a drive (not a versioned
// device) living on the same device as the destination, the user's record
// of that drive, from which the receiver builds it. r's body is read (at
// most 1 MiB) and r replaced by a copy that reads it again. A body naming
// no destination names no device.
struct TransferDevices {
  std::optional<sdkbase::message::UserDevice> target;
  std::optional<sdkbase::message::UserDevice> source;
};
base::Result<TransferDevices> transferDevices(api::App& app, std::string_view session_id, httpserver::Request& r);

// How the HTTP cache treats a forwarded request: thumbnails and first
// frames of another device are kept and revalidated with a HEAD carrying
// the kept copy's identity hash; everything else is relayed.
int ForwardCachePolicy(const httpserver::Request& r);
// The cache key of a forwarded request: one per user, device and path;
// empty when it cannot be made.
std::string ForwardCacheKey(std::string_view user_token, std::string_view device_id, const httpserver::Request& r);

// Forwards r to device_id for the user of the verified session (user_token
// is the session's user) and copies the answer to w, through the user's
// HTTP cache when the device service has one. Refuses this device
// itself, a count above kMaxInnerForward and a missing transport; once the
// answer's status is written, later failures only end the body.
base::Status forwardTo(api::App& app, std::string_view session_id, std::string_view user_token,
                       std::string_view device_id, httpserver::ResponseWriter& w, httpserver::Request& r);

}  // namespace quillora::app
