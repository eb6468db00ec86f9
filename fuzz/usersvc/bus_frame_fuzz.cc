// The websocket bus's frame reader on arbitrary frames: a message or an
// error, never a crash; a message's header and body packed again read back
// the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/base/jsonrec.h"
#include "websock_bus/message.h"

using quillora::httpserver::MessageType;
namespace wb = quillora::websock_bus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the frame's type: mostly text.
  static constexpr MessageType kTypes[] = {MessageType::kText, MessageType::kText, MessageType::kText,
                                           MessageType::kText, MessageType::kBinary, MessageType::kPing,
                                           MessageType::kPong};
  MessageType type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto m = wb::readMessage({type, text});
  if (!m) return 0;
  if (type != MessageType::kText) {
    if (m->header.Path != "/ping" && m->header.Path != "/pong") std::abort();
    return 0;
  }
  if (m->Body().size() >= text.size()) std::abort();
  std::string again = wb::PackFrame(m->header, m->Body());
  auto back = wb::readMessage({MessageType::kText, again});
  if (!back) std::abort();
  if (quillora::base::ToJson(back->header) != quillora::base::ToJson(m->header)) std::abort();
  if (back->Body() != m->Body()) std::abort();
  return 0;
}
