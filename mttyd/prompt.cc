/*
 * Runs one question and answer over a websocket, taking each received message as a unit: a lone
 * carriage return or delete byte acts as a key, a control message is dropped, and anything else is
 * appended whole.
 */
#include "mttyd/prompt.h"

#include <nlohmann/json.hpp>

namespace quillora::mttyd {

const base::Error& ErrInputTooLong() {
  static const base::Error e("input too long");
  return e;
}

bool IsControlMessage(std::string_view data) {
  if (data.empty() || data.front() != '{') return false;
  // With exceptions off, malformed JSON yields a discarded value, which is no object, so typed
  // text such as "{abc" stays input.
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (!j.is_object()) return false;
  auto it = j.find("type");
  return it != j.end() && it->is_string() && !it->get<std::string>().empty();
}

namespace {

base::Status promptSend(httpserver::Websocket& ws, std::string_view data, base::Duration wait) {
  if (auto s = ws.SetWriteDeadline(base::RealClock().Now() + wait); !s) return s;
  return ws.WriteMessage(httpserver::MessageType::kBinary, data);
}

}  // namespace

base::Result<std::string> Prompt(httpserver::Websocket& ws, std::string_view text, bool echo, base::Duration wait) {
  if (auto s = promptSend(ws, text, wait); !s) return base::Fail(s.error());
  std::string input;
  for (;;) {
    // Renewed for each message, so wait limits the silence between messages, not the whole answer.
    if (auto s = ws.SetReadDeadline(base::RealClock().Now() + wait); !s) return base::Fail(s.error());
    auto m = ws.ReadMessage();
    if (!m) return base::Fail(m.error());
    const std::string& d = m->data;
    if (d == "\r") {
      if (auto s = promptSend(ws, "\r\n", wait); !s) return base::Fail(s.error());
      return input;
    }
    if (d == "\x7f") {
      if (!input.empty()) {
        input.pop_back();
        if (auto s = promptSend(ws, "\b\x1b[K", wait); !s) return base::Fail(s.error());
      }
      continue;
    }
    if (IsControlMessage(d)) continue;
    // Checked before appending: exactly 1024 bytes still fit, while 1000 held plus 100 more fail.
    if (input.size() + d.size() > kMaxPromptInput) return base::Fail(ErrInputTooLong());
    input += d;
    if (auto s = promptSend(ws, echo ? std::string_view(d) : std::string_view("*"), wait); !s) return base::Fail(s.error());
  }
}

}  // namespace quillora::mttyd
