/*
 * Finds reachable devices in two steps: the discovery server names the candidates, then each one
 * is asked over UDP. NotifyDevices does the asking, and UdpRecv, meant for the same socket,
 * collects the announcements into a map and offers new ones on a queue. GetDevices returns the
 * map's recent entries and drops the rest. The mutex guards the map and the cached trace, and is
 * not held during the trace, the server request or the TCP check.
 */
#include "cross_net_disc/endpoint/client.h"

#include <arpa/inet.h>

#include "cross_net_disc/trace.h"
#include "sdkbase/message/request.h"

namespace quillora::cross_net_disc::endpoint {
namespace {

namespace msg = sdkbase::message;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr base::Duration kTraceReuse = seconds(60);
constexpr base::Duration kValidity = seconds(60);
constexpr int kPasses = 3;
constexpr base::Duration kAfterDevice = milliseconds(50);
constexpr int kMaxHops = 8;

bool NumericIP(const std::string& host) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Low byte first: the magic 0x8897 goes out as 97 88, and kind 2 as 02 00.
void PutHeader(char* p, uint16_t kind) {
  p[0] = static_cast<char>(kMagic & 0xff);
  p[1] = static_cast<char>(kMagic >> 8);
  p[2] = static_cast<char>(kind & 0xff);
  p[3] = static_cast<char>(kind >> 8);
}

}  // namespace

std::string EncodeDatagram(uint16_t kind, const sdkbase::protowire::Record& body) {
  std::string out(kHeaderSize, '\0');
  PutHeader(out.data(), kind);
  return out + body.Marshal();
}

bool ParseDatagram(std::string_view data, uint16_t& kind, msg::DiscPublish& out) {
  // A bare 4-byte header is refused too, as there is no body to decode.
  if (data.size() <= kHeaderSize) return false;
  auto u8 = [&](size_t i) { return static_cast<uint8_t>(data[i]); };
  // The bytes are read as unsigned, because 0x97 in a signed char would be negative and spoil the
  // combined value.
  if ((u8(0) | u8(1) << 8) != kMagic) return false;
  kind = static_cast<uint16_t>(u8(2) | u8(3) << 8);
  return static_cast<bool>(out.Unmarshal(data.substr(kHeaderSize)));
}

CrossNetClient::CrossNetClient(CrossNetSuper& super, ClientOptions opts)
    : super_(super), o_(opts), clock_(opts.clock ? *opts.clock : base::RealClock()) {}

// The checks use this object's lock, map and queue, so they must end before the members are
// destroyed.
CrossNetClient::~CrossNetClient() { checks_.Wait(); }

base::Status CrossNetClient::NotifyDevices(base::PacketConn& socket) {
  std::vector<std::string> traces;
  {
    std::unique_lock lk(mu_);
    if (!traces_.empty() && clock_.Since(traceTime_) < kTraceReuse) {
      traces = traces_;
    } else {
      // The time is set before the lock is released for the slow trace. A second caller in the
      // meantime gets the earlier path if there is one, and otherwise runs its own trace. An empty
      // result leaves the stored path as it was.
      traceTime_ = clock_.Now();
      lk.unlock();
      for (const auto& item : TracePath(base::Background(), TraceTarget(), kMaxHops)) traces.push_back(item.Host);
      if (!traces.empty()) {
        std::lock_guard g(mu_);
        traces_ = traces;
      }
    }
  }
  msg::Message m = msg::PrepareMessage(std::string(kVersion), "/discdevice/search", "POST", "");
  msg::DiscDeviceSearchRequest req;
  msg::DiscDevice& d = req.Device.emplace();
  d.DiscDeviceId = super_.DeviceId();
  auto local = base::SplitHostPort(socket.LocalAddr().address);
  d.UdpPort = local ? std::atoi(local->second.c_str()) : 0;
  d.TcpPort = super_.GetTcpPort();
  d.LocalIPs = super_.GetLocalIPs();
  d.TraceItems = traces;
  msg::DiscDeviceSearchResponse resp;
  // Without the server's answer there is no device to ask, so no datagram is sent.
  if (auto s = super_.DiscRequestPeer(m, req, &resp); !s) return s;
  sendRequests(socket, resp.Founds);
  return base::Ok();
}

void CrossNetClient::sendRequests(base::PacketConn& socket, const std::vector<msg::DiscDevice>& devices) {
  std::string buf(kDatagramSize, '\0');
  const std::string self = super_.DeviceId();
  for (int pass = 0; pass < kPasses; ++pass) {
    for (const auto& dev : devices) {
      for (const auto& ip : dev.LocalIPs) {
        // Only addresses: nothing from the server is looked up by name.
        if (!NumericIP(ip)) continue;
        std::string to = base::JoinHostPort(ip, std::to_string(dev.UdpPort));
        msg::DiscPubReq r;
        r.FromDeviceId = self;
        r.ToDeviceId = dev.DiscDeviceId;
        r.Version = std::string(kVersion);
        size_t n = r.Size();
        // The body may take at most 1300 - 4 = 1296 bytes. The check has to come before MarshalTo,
        // which writes into the fixed buffer.
        if (n > kDatagramSize - kHeaderSize) continue;
        PutHeader(buf.data(), kKindRequest);
        r.MarshalTo(buf.data() + kHeaderSize);
        (void)socket.WriteTo(std::string_view(buf.data(), kHeaderSize + n), base::Addr{"udp", to});
      }
      // The pause follows each device in each pass, even one without a usable address: 10 devices
      // take 10 x 3 x 50 ms = 1.5 s.
      clock_.Sleep(kAfterDevice);
    }
  }
}

void CrossNetClient::UdpRecv(base::PacketConn& socket, base::TimePoint start) {
  // Ignored datagrams return Ok, so only a failed read ends the loop.
  while (udpRecvOnce(socket, start)) {
  }
}

base::Status CrossNetClient::udpRecvOnce(base::PacketConn& socket, base::TimePoint start) {
  std::string buf(kDatagramSize, '\0');
  auto p = socket.ReadFrom(buf);
  if (!p) return base::Fail(p.error());
  uint16_t kind = 0;
  CrossDevice dev;
  if (!ParseDatagram(std::string_view(buf.data(), p->size), kind, dev.Publish)) return base::Ok();
  // sendRequests puts this device's id in FromDeviceId, and only an announcement carrying that id
  // is taken.
  if (dev.Publish.FromDeviceId != super_.DeviceId()) return base::Ok();
  // For a direct reply the sender's address replaces the announced LocalIP, and the TCP check
  // below dials it.
  if (kind == kKindReply) {
    dev.IsReply = true;
    auto hp = base::SplitHostPort(p->from.address);
    dev.Publish.LocalIP = hp ? hp->first : p->from.address;
  }
  dev.GotTime = clock_.Now();
  bool seen, check = false;
  {
    std::lock_guard g(mu_);
    auto it = gotDevices_.find(dev.Publish.DeviceId);
    // An entry from before this scan does not count as seen: it is overwritten and offered again.
    seen = it != gotDevices_.end() && it->second.GotTime > start;
    if (!seen) {
      gotDevices_[dev.Publish.DeviceId] = dev;
    } else {
      // Only a direct reply after an indirect answer is worth a check. Other repeats are dropped
      // and do not renew GotTime.
      check = !it->second.IsReply && dev.IsReply;
    }
  }
  if (!seen) {
    (void)gotDevCh_.TrySend(dev);
  } else if (check) {
    // A direct reply replaces an indirect answer only when the device's
    // service can be reached at the address it came from.
    checks_.Go([this, dev] {
      // The task works on its own copy of `dev`, since udpRecvOnce returns without waiting for the
      // dial. GotTime stays the time of receipt.
      std::string addr = base::JoinHostPort(dev.Publish.LocalIP, std::to_string(dev.Publish.TcpPort));
      auto c = base::Dial("tcp", addr, o_.tcp_check);
      if (!c) return;
      (void)(*c)->Close();
      {
        std::lock_guard g(mu_);
        gotDevices_[dev.Publish.DeviceId] = dev;
      }
      (void)gotDevCh_.TrySend(dev);
    });
  }
  return base::Ok();
}

std::vector<CrossDevice> CrossNetClient::GetDevices() {
  std::lock_guard g(mu_);
  // An entry exactly 60 seconds old is already dropped, because it must be newer than the cutoff.
  base::TimePoint cutoff = clock_.Now() - kValidity;
  std::vector<CrossDevice> out;
  for (auto it = gotDevices_.begin(); it != gotDevices_.end();) {
    if (it->second.GotTime > cutoff) {
      out.push_back(it->second);
      ++it;
    } else {
      it = gotDevices_.erase(it);
    }
  }
  return out;
}

}  // namespace quillora::cross_net_disc::endpoint
