// The hello exchange that opens a peer connection: a magic number naming
// the protocol generation, a 16-bit length and the Hello record.
#pragma once

#include <cstdint>
#include <string>

#include "lib/base/conn.h"
#include "talvorine/lib/protocol/messages.h"

namespace talvorine::protocol {

// What the exchange sends.
class HelloIntf {
 public:
  virtual ~HelloIntf() = default;
  virtual uint32_t Magic() const = 0;
  virtual base::Result<std::string> Marshal() const = 0;
};

// Our own hello record as sent.
class HelloMessage final : public HelloIntf {
 public:
  explicit HelloMessage(Hello h) : h_(std::move(h)) {}
  uint32_t Magic() const override { return kHelloMagic; }
  base::Result<std::string> Marshal() const override { return h_.Marshal(); }

 private:
  Hello h_;
};

inline constexpr size_t kMaxHelloLen = 32767;

const base::Error& ErrOlderProtocol();
const base::Error& ErrUnknownProtocolVersion();

// Writes ours, then reads the peer's. The caller owns deadlines and closing.
base::Result<Hello> ExchangeHello(base::Conn& c, const HelloIntf& h);
// One frame, one write call.
base::Status WriteHello(base::Writer& w, const HelloIntf& h);
base::Result<Hello> ReadHello(base::Reader& r);

}  // namespace talvorine::protocol
