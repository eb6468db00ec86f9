// Asking in the terminal for what the token left out (user name,
// password): typed messages are echoed (or shown as "*"), the delete byte
// erases the last byte, a carriage return ends the input, and control
// messages (JSON objects with a "type", such as a resize) are ignored.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/httpserver/websocket.h"

namespace quillora::mttyd {

// The longest input a prompt takes.
inline constexpr size_t kMaxPromptInput = 1024;
// "input too long".
const base::Error& ErrInputTooLong();

// Whether a terminal message is a control message: a JSON object with a
// non-empty "type" text.
bool IsControlMessage(std::string_view data);

// Shows text and reads the input; every wait (the prompt's write, each
// message and each echo) is bounded by wait.
base::Result<std::string> Prompt(httpserver::Websocket& ws, std::string_view text, bool echo, base::Duration wait);

}  // namespace quillora::mttyd
