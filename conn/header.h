// The encrypted message header of the own request protocol on raw
// connections: a 32-byte random prefix, an 8-byte head (version 2, reserved
// 0, message length M as u16 LE, data length D as u32 LE), the Message
// encoding and D bytes of data, all enciphered as one Salsa20Stream.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "conn/pack.h"
#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/salsa20stream/salsa20stream.h"
#include "sdkbase/message/msg.qpb.h"

namespace quillora::conn {

inline constexpr uint8_t kHeaderVersion = 2;
inline constexpr size_t kHeadSize = 40;  // random prefix and head
// Scratch size of the header and the enciphered connections (frame size).
inline constexpr size_t kScratchSize = 36864;
// How long ReadMessage waits for each part of a header.
inline constexpr base::Duration kHeaderReadTimeout = std::chrono::seconds(10);

const base::Error& ErrVersionNotMatch();  // "version not match"
const base::Error& ErrHeaderLenIllegal();  // "header len illegal"

// True when the first seven bytes start with one of the 16 HTTP request
// method prefixes the shared port recognises (case-sensitive).
bool IsHttpConn(std::string_view b);
// True when the first three bytes look like a TLS record or an SSL 2 hello.
bool IsTlsHello(std::string_view b);

class MessageHeaderWriter {
 public:
  // key 32, nonce 8 and seed 16 bytes: the pieces of a 56-byte key. Fails
  // only when the random source fails.
  static base::Result<std::unique_ptr<MessageHeaderWriter>> New(std::string_view key, std::string_view nonce,
                                                                std::string_view seed, base::ConnPtr conn);

  // Sends one header announcing `data_len` bytes of data.
  base::Status WriteMessage(const MessageBody& msg, uint32_t data_len);
  // Sends data after a header, at most what is still announced: the count
  // may be less than the input with no error. 0 announced bytes left: EOF.
  base::Result<size_t> Write(std::string_view data);
  // A header announcing the body's encoding, then the encoding.
  base::Status WriteMessageData(const MessageBody& msg, const MessageBody& body);

  // The same with the Message envelope and a generated body.
  base::Status WriteMessage(const sdkbase::message::Message& msg, uint32_t data_len) {
    return WriteMessage(RecordBody(msg), data_len);
  }
  base::Status WriteMessageData(const sdkbase::message::Message& msg, const sdkbase::protowire::Record& body) {
    return WriteMessageData(RecordBody(msg), RecordBody(body));
  }

  const std::array<char, 32>& RanBytes() const { return ran_bytes_; }
  const base::ConnPtr& OrigConn() const { return conn_; }

 private:
  MessageHeaderWriter(std::string_view key, std::string_view nonce, std::string_view seed, base::ConnPtr conn);
  base::Status ChoosePrefix();

  base::ConnPtr conn_;
  int64_t write_data_len_ = -1;
  salsa20stream::Salsa20Stream enc_;
  std::array<char, 32> ran_bytes_{};
  std::string scratch_;
};

base::Result<std::unique_ptr<MessageHeaderWriter>> NewMessageHeaderWriter(std::string_view key,
                                                                          std::string_view nonce,
                                                                          std::string_view seed,
                                                                          base::ConnPtr conn);

class MessageHeaderReader final : public base::Reader {
 public:
  // serverKey: at least 56 bytes (key, nonce, seed).
  MessageHeaderReader(std::string_view server_key, base::ConnPtr conn, base::Clock& clock = base::RealClock());

  struct Header {
    sdkbase::message::Message msg;
    uint32_t data_len = 0;
  };
  // Reads one header: a new Message and the announced data length.
  base::Result<Header> ReadMessage();
  // The same, decoding the envelope into msg (an empty record).
  base::Result<uint32_t> ReadMessage(MessageBody& msg);
  // Deciphered data, never beyond the announced remainder; 0 once it is used up.
  base::Result<size_t> Read(std::span<char> buf) override;
  // Reads the whole announced data and decodes it into body. A length
  // above kMaxMessageSize is refused with "data size max".
  base::Status ReadData(MessageBody& body);
  base::Status ReadData(sdkbase::protowire::Record& body) {
    RecordBody b(body);
    return ReadData(b);
  }

  const std::array<char, 32>& RanBytes() const { return ran_bytes_; }
  const base::ConnPtr& OrigConn() const { return conn_; }
  int64_t ReadDataLen() const { return read_data_len_; }

 private:
  base::ConnPtr conn_;
  base::Clock& clock_;
  int64_t read_data_len_ = -1;
  salsa20stream::Salsa20Stream dec_;
  std::array<char, 32> ran_bytes_{};
};

std::unique_ptr<MessageHeaderReader> NewMessageReader(std::string_view server_key, base::ConnPtr conn,
                                                      base::Clock& clock = base::RealClock());

// A misuse that a correct program never commits: report and stop.
[[noreturn]] void Fatal(std::string_view what);

}  // namespace quillora::conn
