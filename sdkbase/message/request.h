// Request ids and the envelope of the requests this application originates.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "sdkbase/message/msg.qpb.h"

namespace quillora::sdkbase::message {

// The process-wide request counter, seeded at start with a random number
// below 2^31; wraps at 2^32.
extern std::atomic<uint32_t> RequestIdCounter;

// The counter's value after an atomic increment.
uint32_t NewMessageRequestId();

// A new envelope with a fresh request id and the four fields given;
// accessToken and extra stay empty.
Message PrepareMessage(std::string version, std::string path, std::string action, std::string fromUser);

}  // namespace quillora::sdkbase::message
