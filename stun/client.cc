/*
 * Finds the NAT type from which of up to four binding transactions get an answer, and from where.
 * Discover settles the server address and the socket, test runs the transactions in order over
 * that one socket, and transact does the sending, waiting and matching for each. transact keeps
 * three outcomes apart: an error, silence and a response; test reads silence as a finding about
 * the path, not as a failure. The default server address is shared by the whole process, so a
 * mutex guards it.
 */
#include "stun/client.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>

#include "sdkbase/message/relaykeys.h"

namespace quillora::stun {

namespace {

std::mutex settings_mu;
std::string default_server = std::string(kDefaultServerAddr);  // guarded by settings_mu

// The waits double from 100 ms up to the cap: 100 + 200 + 400 + 800 + 5 × 1600 = 9500 ms for a
// silent transaction.
constexpr int kMaxSends = 9;
constexpr base::Duration kFirstWait = std::chrono::milliseconds(100);
constexpr base::Duration kLongestWait = std::chrono::milliseconds(1600);
constexpr size_t kReceiveBuffer = 1024;

// Whether ip is an address of one of this host's interfaces.
bool IsInterfaceIP(const nat::IP& ip) {
  ifaddrs* list = nullptr;
  // Failure counts as no match, so a host whose interfaces can't be listed can be classified as if
  // it were behind a NAT.
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* s = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      found = nat::IP::FromBytes({reinterpret_cast<const uint8_t*>(&s->sin_addr), 4}) == ip;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* s = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      found = nat::IP::FromBytes({s->sin6_addr.s6_addr, 16}) == ip;
    }
  }
  freeifaddrs(list);
  return found;
}

// The mapped address is this host's own: the socket's IP when it has a
// specific one, else any interface address.
bool Identical(const Host& mapped, const base::Addr& local) {
  auto mip = nat::IP::Parse(mapped.ip);
  if (!mip) return false;
  if (auto l = ParseHost(local.address)) {
    auto lip = nat::IP::Parse(l->ip);
    if (lip && !lip->IsUnspecified()) return *lip == *mip;
  }
  return IsInterfaceIP(*mip);
}

Discovery Result(NATType t, const std::optional<Host>& host, std::optional<base::Error> err = std::nullopt) {
  return Discovery{t, host, std::move(err)};
}

Discovery Failed(const std::optional<Host>& host, std::string_view text) {
  return Result(NATError, host, base::Error(std::string(text)));
}

}  // namespace

std::string DefaultServerAddr() {
  std::lock_guard lk(settings_mu);
  return default_server;
}

void SetDefaultServerAddr(std::string_view addr) {
  std::lock_guard lk(settings_mu);
  default_server = std::string(addr);
}

std::string_view NATTypeText(NATType t) { return sdkbase::message::NatTypeText(t); }

Client::Client(base::PacketConnPtr conn) : conn_(std::move(conn)) {}

std::unique_ptr<Client> NewClient() { return std::make_unique<Client>(nullptr); }

std::unique_ptr<Client> NewClientWithConnection(base::PacketConnPtr conn) {
  return std::make_unique<Client>(std::move(conn));
}

Discovery Client::Discover() {
  std::string addr = serverAddr_.empty() ? DefaultServerAddr() : serverAddr_;
  auto server = ResolveUDPAddr(addr);
  if (!server) return Result(NATError, std::nullopt, server.error());
  // A connection handed in is left open for further runs; only the socket opened below is closed
  // here.
  if (conn_) return test(*conn_, *server);
  // The wildcard socket takes the server's family, since an IPv4 socket can't send to an IPv6
  // address.
  bool v4 = server->family == kFamilyIPv4;
  auto sock = base::ListenPacket(v4 ? "udp4" : "udp6", v4 ? "0.0.0.0:0" : "[::]:0");
  if (!sock) return Result(NATError, std::nullopt, sock.error());
  Discovery d = test(**sock, *server);
  (void)(*sock)->Close();
  return d;
}

Discovery Client::test(base::PacketConn& conn, const Host& server) {
  // Test I: is there a server, and where does it answer from otherwise?
  logger_.Debugln("Do Test1");
  auto r1 = transact(conn, server, false, false);
  if (!r1) return Result(NATError, std::nullopt, r1.error());
  if (!*r1) return Result(NATBlocked, std::nullopt);
  const Response& first = **r1;
  const std::optional<Host>& mapped = first.mappedAddr;
  if (!first.serverAddr || !first.serverAddr->Same(server)) return Failed(mapped, kErrResponseAddr);
  std::optional<Host> changed = first.changedAddr ? first.changedAddr : first.otherAddr;
  if (!changed) return Failed(mapped, kErrNoChangedAddr);

  // Test II: does an answer from the other IP and port get in?
  logger_.Debugln("Do Test2");
  // This has to come before anything is sent to the changed address: once the client has sent
  // there, an address-restricted NAT would let the answer in too and look like a full cone.
  auto r2 = transact(conn, server, true, true);
  if (!r2) return Result(NATError, mapped, r2.error());
  // An answer that still carries the server's IP says nothing about how unknown addresses are
  // filtered.
  if (*r2 && (!(*r2)->serverAddr || (*r2)->serverAddr->ip == server.ip)) return Failed(mapped, kErrResponseAddr);
  if (first.identical) return Result(*r2 ? NATNone : NATSymmetricUDPFirewall, mapped);
  if (*r2) return Result(NATFull, mapped);

  // Test I to the other address: does the mapping depend on the target?
  logger_.Debugln("Do Test1");
  auto other = ResolveUDPAddr(changed->TransportAddr());
  if (!other) {
    logger_.Debugln(fmt::format("ResolveUDPAddr error: {}", other.error().Text()));
    return Result(NATError, mapped, other.error());
  }
  auto r3 = transact(conn, *other, false, false);
  if (!r3) return Result(NATError, mapped, r3.error());
  if (!*r3) return Result(NATUnexpected, mapped);
  if (!(*r3)->serverAddr || !(*r3)->serverAddr->Same(*other)) return Failed(mapped, kErrResponseAddr);
  // Both mapped addresses are needed to compare them.
  if (!mapped || !(*r3)->mappedAddr) return Failed(mapped, kErrNoMappedAddr);
  if (!(*r3)->mappedAddr->Same(*mapped)) return Result(NATSymmetric, mapped);

  // Test III: does an answer from another port of the same IP get in?
  logger_.Debugln("Do Test3");
  // The request goes to the changed address, already contacted by the transaction before, and asks
  // for a reply from its other port. A NAT that filters by IP alone passes it; one that also
  // checks the port leaves silence.
  auto r4 = transact(conn, *other, false, true);
  if (!r4) return Result(NATError, mapped, r4.error());
  if (!*r4) return Result(NATPortRestricted, mapped);
  const auto& from = (*r4)->serverAddr;
  if (from && from->ip == other->ip && from->port != other->port) return Result(NATRestricted, mapped);
  return Failed(mapped, kErrResponseAddr);
}

base::Result<std::optional<Response>> Client::transact(base::PacketConn& conn, const Host& to, bool change_ip,
                                                       bool change_port) {
  auto req = BindingRequest(softwareName_, change_ip, change_port);
  if (!req) return base::Fail(req.error());
  // Built once, so resends share one transaction ID and a late answer to an earlier send still
  // matches.
  const std::string bytes = req->Bytes();
  logger_.Infoln("\n" + HexDump(bytes));
  const base::Addr target{"udp", to.TransportAddr()};
  std::string buf(kReceiveBuffer, '\0');
  base::Duration wait = kFirstWait;
  for (int i = 0; i < kMaxSends; ++i) {
    logger_.Debugln("Send To:", target.address);
    auto n = conn.WriteTo(bytes, target);
    if (!n) return base::Fail(n.error());
    if (*n < bytes.size()) return base::Fail(std::string(kErrShortSend));
    (void)conn.SetReadDeadline(clock_->Now() + wait);
    if (wait < kLongestWait) wait *= 2;
    // The deadline is not renewed in this loop, so skipped datagrams can't stretch the wait before
    // the next send.
    while (true) {
      auto got = conn.ReadFrom(buf);
      if (!got) {
        if (got.error().Timeout()) break;
        return base::Fail(got.error());
      }
      std::string_view data(buf.data(), got->size);
      auto resp = ParseResponse(data);
      if (!resp) return base::Fail(resp.error());
      // An answer to another request (an earlier run's, a stray datagram).
      if (resp->packet.transID != req->transID) continue;
      logger_.Infoln("\n" + HexDump(data));
      // The sender comes from the socket, not from the message, so test can check where the answer
      // really came from.
      resp->serverAddr = ParseHost(got->from.address);
      if (resp->mappedAddr) resp->identical = Identical(*resp->mappedAddr, conn.LocalAddr());
      logger_.Debugln("Received:", resp->String());
      (void)conn.SetReadDeadline({});
      return std::optional<Response>(std::move(*resp));
    }
  }
  logger_.Debugln("Received:", ResponseText(nullptr));
  (void)conn.SetReadDeadline({});
  return std::optional<Response>();
}

}  // namespace quillora::stun
