/*
 * Translates between websocket frames and bus messages. readMessage turns control frames into
 * messages with only a path; for text it cuts at the first line feed, has ParseLength read the
 * number, then parses the header and copies the body. PackFrame builds the same layout, and
 * PongFrame keeps one packed result for reuse.
 */
#include "websock_bus/message.h"

#include <charconv>

#include "lib/base/jsonrec_read.h"

namespace quillora::websock_bus {

const base::Error& ErrMsgType() {
  // Allocated once and not deleted, so the returned reference stays valid even during static
  // destruction.
  static const base::Error* e = new base::Error("msg type not matched");
  return *e;
}

const base::Error& ErrMsgFormat() {
  static const base::Error* e = new base::Error("msg format error");
  return *e;
}

namespace {

// The header length: decimal digits with an optional sign.
base::Result<int64_t> ParseLength(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  // std::from_chars takes no leading plus, so the sign is stripped here and applied at the end.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The end check refuses trailing characters such as "16x"; ec reports a number too large for
  // int64_t.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return base::Fail("invalid header length \"" + std::string(s.substr(0, 32)) + "\"");
  }
  return negative ? -n : n;
}

}  // namespace

base::Result<Message> readMessage(const httpserver::WebsocketMessage& frame) {
  Message m;
  switch (frame.type) {
    case httpserver::MessageType::kPing:
      m.header.Path = "/ping";
      return m;
    case httpserver::MessageType::kPong:
      m.header.Path = "/pong";
      return m;
    case httpserver::MessageType::kText:
      break;
    default:
      return base::Fail(ErrMsgType());
  }
  std::string_view text = frame.data;
  size_t lf = text.find('\n');
  if (lf == std::string_view::npos || lf == 0) return base::Fail(ErrMsgFormat());
  auto len = ParseLength(text.substr(0, lf));
  if (!len) return base::Fail(len.error());
  size_t start = lf + 1;
  // The sign is tested before the cast, which would turn a negative length into a huge one. For a
  // 19-byte pong frame, start is 3 and 16 bytes remain, so 16 just fits.
  if (*len < 0 || static_cast<uint64_t>(*len) > text.size() - start) return base::Fail(ErrMsgFormat());
  auto h = base::FromJson<Header>(text.substr(start, static_cast<size_t>(*len)));
  if (!h) return base::Fail(h.error());
  m.header = std::move(*h);
  std::string_view body = text.substr(start + static_cast<size_t>(*len));
  // An empty body leaves data null, which Body() reads as an empty view.
  if (!body.empty()) m.data = std::make_shared<const std::string>(body);
  return m;
}

std::string PackFrame(const Header& h, std::string_view body) {
  std::string head = base::ToJson(h);
  std::string out = std::to_string(head.size());
  out.reserve(out.size() + 1 + head.size() + body.size());
  out += '\n';
  out += head;
  out += body;
  return out;
}

std::string_view PongFrame() {
  static const std::string frame = [] {
    Header h;
    h.Path = "/pong";
    return PackFrame(h, "");
  }();
  return frame;
}

}  // namespace quillora::websock_bus
