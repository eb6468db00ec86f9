/*
 * Runs NAT-PMP exchanges with one gateway through a libnatpmp handle. Both request methods take
 * the same path: lock, send, let Await resend and poll until an answer or the deadline, then turn
 * the return code into a result or an error. A Client exists only after New has initialised the
 * handle, which is why the destructor can close it without a check.
 */
#include "lib/pmp/client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>

// natpmp.h declares strnatpmperr only when this is defined, so it has to stand before the include.
#define ENABLE_STRNATPMPERR 1
#include <natpmp.h>

namespace quillora::pmp {

struct Client::State {
  natpmp_t n{};
};

namespace {

base::Error NatpmpError(int code) {
  const char* text = strnatpmperr(code);
  std::string msg = std::string("NAT-PMP: ") + (text ? text : "error " + std::to_string(code));
  // The detail lets DiscoverWith recognise a refusal by type, with As<NoGatewaySupport>(), rather
  // than by the library's wording.
  if (code == NATPMP_ERR_NOGATEWAYSUPPORT) return base::Error::WithDetail(std::move(msg), NoGatewaySupport{});
  return base::Error(std::move(msg));
}

}  // namespace

base::Result<std::unique_ptr<Client>> Client::New(const nat::IP& gateway, base::Duration timeout) {
  auto v4 = gateway.To4();
  if (!v4) return base::Fail("NAT-PMP: gateway " + gateway.String() + " is no IPv4 address");
  auto s = std::make_unique<State>();
  in_addr_t addr;
  std::memcpy(&addr, v4->data(), 4);
  // The 1 makes the library use `addr` instead of looking up the default gateway itself.
  if (int r = initnatpmp(&s->n, 1, addr); r < 0) return base::Fail(NatpmpError(r));
  return std::unique_ptr<Client>(new Client(std::move(s), timeout));
}

Client::Client(std::unique_ptr<State> s, base::Duration timeout) : s_(std::move(s)), timeout_(timeout) {}

Client::~Client() { closenatpmp(&s_->n); }

namespace {

// Waits for the answer of the pending request, resending it on the
// library's schedule, until the deadline.
int Await(natpmp_t& n, natpmpresp_t& resp, base::TimePoint deadline) {
  while (true) {
    int r = readnatpmpresponseorretry(&n, &resp);
    if (r != NATPMP_TRYAGAIN) return r;
    base::TimePoint now = base::RealClock().Now();
    // Tested after the read, so an answer that is already in the socket is still taken when the
    // deadline has passed.
    if (now >= deadline) return NATPMP_TRYAGAIN;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    timeval tv{};
    if (getnatpmprequesttimeout(&n, &tv) == 0) {
      // A resend that is already due gives zero or a negative time; the minimum of 1 ms keeps a
      // negative value from reaching poll, which would wait without limit.
      auto retry = std::chrono::milliseconds(static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000);
      wait = std::min(wait, std::max(retry, std::chrono::milliseconds(1)));
    }
    pollfd p{n.s, POLLIN, 0};
    // The casts above drop fractions of a millisecond, so one is added to avoid waking just early
    // and spinning: 0.4 ms left becomes 0, then 1. The result of poll is not needed, since the
    // loop reads again either way.
    poll(&p, 1, static_cast<int>(wait.count()) + 1);
  }
}

// DiscoverWith searches for the words "Timed out", so the text must keep them.
base::Error TimedOut() { return base::Error("NAT-PMP: Timed out waiting for the gateway's answer", base::ErrTimeout()); }

}  // namespace

base::Result<nat::IP> Client::GetExternalAddress() {
  std::lock_guard lk(mu_);
  if (int r = sendpublicaddressrequest(&s_->n); r < 0) return base::Fail(NatpmpError(r));
  natpmpresp_t resp{};
  int r = Await(s_->n, resp, base::RealClock().Now() + timeout_);
  // NATPMP_TRYAGAIN is itself negative, so it must be tested before the general error check or a
  // time-out would lose its own error.
  if (r == NATPMP_TRYAGAIN) return base::Fail(TimedOut());
  if (r < 0) return base::Fail(NatpmpError(r));
  uint8_t b[4];
  std::memcpy(b, &resp.pnu.publicaddress.addr, 4);
  return nat::IP::V4(b[0], b[1], b[2], b[3]);
}

base::Result<int> Client::AddPortMapping(const std::string& protocol, int internal_port, int external_port,
                                         uint32_t lifetime_seconds) {
  int proto;
  if (protocol == "tcp") {
    proto = NATPMP_PROTOCOL_TCP;
  } else if (protocol == "udp") {
    proto = NATPMP_PROTOCOL_UDP;
  } else {
    return base::Fail("NAT-PMP: unknown protocol \"" + protocol + "\"");
  }
  // External port 0 is allowed and means no suggestion; internal port 0 is not. The check precedes
  // the casts to 16 bits, which would turn 65537 into 1.
  if (internal_port <= 0 || internal_port > 65535 || external_port < 0 || external_port > 65535) {
    return base::Fail("NAT-PMP: port out of range");
  }
  std::lock_guard lk(mu_);
  if (int r = sendnewportmappingrequest(&s_->n, proto, static_cast<uint16_t>(internal_port),
                                        static_cast<uint16_t>(external_port), lifetime_seconds);
      r < 0) {
    return base::Fail(NatpmpError(r));
  }
  natpmpresp_t resp{};
  int r = Await(s_->n, resp, base::RealClock().Now() + timeout_);
  if (r == NATPMP_TRYAGAIN) return base::Fail(TimedOut());
  if (r < 0) return base::Fail(NatpmpError(r));
  // The gateway may grant another port than the one suggested, so callers must use this value.
  return static_cast<int>(resp.pnu.newportmapping.mappedpublicport);
}

}  // namespace quillora::pmp
