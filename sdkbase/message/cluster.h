// The folder-sync cluster request and its authentication tag: HMAC-SHA256,
// keyed with the first 48 bytes of the device's server key, over the
// request's encoding (without the tag) followed by the user token that the
// envelope carries as fromUser.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "sdkbase/message/zidov.qpb.h"

namespace quillora::sdkbase::message {

// Bytes of the server key that key the tag.
inline constexpr size_t kClusterKeyBytes = 48;

// 32 random letters a-z and A-Z, new for each request.
std::string NewClusterRandom();

// Sets req.Hash to the tag of req's other fields. A server key shorter than
// 48 bytes is refused with "server key too short" (req unchanged).
base::Status SignClusterRequest(ZidovClusterRequest& req, std::string_view server_key, std::string_view user_token);

// A signed request for the device's clusters.
base::Result<ZidovClusterRequest> NewClusterRequest(int64_t device_bussiness_id, std::string protocol_device_id,
                                                    std::string_view server_key, std::string_view user_token);

}  // namespace quillora::sdkbase::message
