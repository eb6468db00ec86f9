// The messages of the local websocket bus: the JSON header every frame
// carries, the bus's record of a message, and the frame format both ways
// (websocket text frames only): the header's length in decimal digits, a
// line feed, the header JSON, then the body up to the end of the frame.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/jsonrec.h"
#include "lib/httpserver/websocket.h"

namespace quillora::websock_bus {

// Every key is left out when empty or zero.
struct Header {
  std::string Path;               // "/ping" and "/pong" are the keep-alive
  int64_t ReqID = 0;              // the sender's request identifier
  int64_t RecvID = 0;             // the identifier on the receiving side
  std::string FromApp;            // set by the bus to the sender's application
  std::string From;               // the sender of a request; the requester in a reply
  std::string To;                 // the target of a request; the replier in a reply
  int64_t ReplyCode = 0;          // 0: a request; -1: the bus's timeout reply
  bool Broadcast = false;         // to every other client of the application
  std::vector<std::string> Keys;  // carried unchanged

  static constexpr auto JsonFields() {
    using base::JsonField;
    using base::kOmitEmpty;
    return std::tuple(JsonField("path", &Header::Path, kOmitEmpty), JsonField("fromId", &Header::ReqID, kOmitEmpty),
                      JsonField("recvId", &Header::RecvID, kOmitEmpty),
                      JsonField("fromApp", &Header::FromApp, kOmitEmpty), JsonField("from", &Header::From, kOmitEmpty),
                      JsonField("to", &Header::To, kOmitEmpty), JsonField("reply", &Header::ReplyCode, kOmitEmpty),
                      JsonField("broadcast", &Header::Broadcast, kOmitEmpty),
                      JsonField("keys", &Header::Keys, kOmitEmpty));
  }
};

// The body of a client's first frame.
struct ClientRegist {
  std::string Name;
  static constexpr auto JsonFields() { return std::tuple(base::JsonField("name", &ClientRegist::Name)); }
};

// A message as the bus holds it. Only the bus task changes one once it has
// arrived, and only its sent and removed marks; broadcast copies share the
// body.
struct Message {
  Header header;
  std::shared_ptr<const std::string> data;
  bool sent = false;     // handed to a writer
  bool removed = false;  // taken out of the bus's list
  base::TimePoint lastTime{};

  bool IsReply() const { return header.ReplyCode != 0; }
  // fromApp ":" to, and fromApp ":" from.
  std::string ToKey() const { return header.FromApp + ":" + header.To; }
  std::string FromKey() const { return header.FromApp + ":" + header.From; }
  // Where the bus delivers it: a reply to its requester, a request to its
  // target.
  std::string DeliveryKey() const { return IsReply() ? FromKey() : ToKey(); }
  std::string_view Body() const { return data ? std::string_view(*data) : std::string_view(); }
};
using MessagePtr = std::shared_ptr<Message>;

// "msg type not matched": a frame neither text nor ping nor pong.
const base::Error& ErrMsgType();
// "msg format error": no line feed after the length, or a header length
// that is negative or runs past the frame.
const base::Error& ErrMsgFormat();

// One frame as the bus reads it: a ping or pong control frame becomes a
// message with the path "/ping" or "/pong"; a text frame must hold the
// header's length, a line feed, the header and the body.
base::Result<Message> readMessage(const httpserver::WebsocketMessage& frame);

// The text of one frame.
std::string PackFrame(const Header& h, std::string_view body);
// The pong frame the bus writes: 16 "\n" {"path":"/pong"}.
std::string_view PongFrame();

}  // namespace quillora::websock_bus
