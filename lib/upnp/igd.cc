/*
 * Finds Internet gateways on the local network and drives their port mapping services. Discover
 * starts one search per usable interface and gateway version; each search multicasts a request and
 * hands the answers to parseResponse, which fetches the description, picks the services through
 * getServiceDescriptions and returns them for a shared queue. Discover drains that queue, drops
 * duplicates and returns the rest as devices. From then on each IGDService works by itself,
 * sending a SOAP request per operation to the URL found during the search.
 */
#include "lib/upnp/igd.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "lib/base/conn.h"
#include "lib/base/queue.h"
#include "lib/base/task.h"
#include "lib/upnp/httpmsg.h"
#include "lib/upnp/log.h"
#include "lib/upnp/settings.h"
#include "lib/upnp/soap.h"
#include "lib/upnp/ssdp.h"

namespace quillora::upnp {
namespace {

// One gateway version with the device and service types that belong to it. Types are matched
// within a single row, so a version 1 root with version 2 devices below it yields nothing.
struct TypeRow {
  const char* igd;
  const char* wan;
  const char* conn;
  const char* services[2];
};

// The order of `services` is a preference: IP connections come before PPP connections in the
// result, whatever order the description uses.
constexpr TypeRow kRows[] = {
    {kIGDv1,
     "urn:schemas-upnp-org:device:WANDevice:1",
     "urn:schemas-upnp-org:device:WANConnectionDevice:1",
     {"urn:schemas-upnp-org:service:WANIPConnection:1", "urn:schemas-upnp-org:service:WANPPPConnection:1"}},
    {kIGDv2,
     "urn:schemas-upnp-org:device:WANDevice:2",
     "urn:schemas-upnp-org:device:WANConnectionDevice:2",
     {"urn:schemas-upnp-org:service:WANIPConnection:2", "urn:schemas-upnp-org:service:WANPPPConnection:2"}},
};

constexpr base::Duration kLocalProbe = std::chrono::seconds(1);

base::TimePoint Now() { return base::RealClock().Now(); }

}  // namespace

base::Result<nat::IP> localIP(const Url& u) {
  auto c = base::Dial("tcp", u.host, kLocalProbe);
  if (!c) return base::Fail(c.error());
  std::string local = (*c)->LocalAddr().address;
  (*c)->Close();
  auto hp = base::SplitHostPort(local);
  if (!hp) return base::Fail(hp.error());
  auto ip = nat::IP::Parse(hp->first);
  if (!ip) return base::Fail("local address " + local + " is no IP address");
  return *ip;
}

namespace {

// One search on one interface; every service found goes to `out`.
void discover(const std::string& ifname, unsigned ifindex, const char* search_type, base::Duration timeout,
              base::Queue<IGDService>& out) {
  const std::string msg = SearchMessage(search_type, timeout);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The message is built before close, which may change errno. The descriptor is tested because
  // this also handles a failed socket call.
  auto fail_listen = [&](const char* what) {
    Log().Debugln("UPnP discovery: listening to udp multicast:", std::string(what) + ": " + std::strerror(errno),
                  "on", ifname);
    if (fd >= 0) close(fd);
  };
  if (fd < 0) return fail_listen("socket");
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Address and port are left at zero, so the system picks a free port. Gateways answer a search
  // directly to the port it was sent from, so the same socket sends and receives.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return fail_listen("bind");
  ip_mreqn mreq{};
  inet_pton(AF_INET, kSsdpGroup, &mreq.imr_multiaddr);
  mreq.imr_ifindex = static_cast<int>(ifindex);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) return fail_listen("join");
  // Without this the system would choose the outgoing interface by its routes, and the searches
  // for the different interfaces could all leave through the same one.
  ip_mreqn via{};
  via.imr_ifindex = static_cast<int>(ifindex);
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0) return fail_listen("interface");
  // Keeps the host from receiving its own search request back.
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &zero, sizeof zero);

  const base::TimePoint deadline = Now() + timeout;
  // Fetching descriptions may run past the search, but never longer than
  // one more time-out: a LAN host cannot hold the search any longer.
  const base::TimePoint fetch_limit = deadline + timeout;
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kSsdpPort);
  inet_pton(AF_INET, kSsdpGroup, &group.sin_addr);
  Log().Debugln("Sending search request for device type", search_type, "on", ifname);
  if (sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group) < 0) {
    if (errno != EAGAIN && errno != ETIMEDOUT) {
      Log().Debugln("UPnP discovery: sending search request:", std::strerror(errno));
    }
    close(fd);
    return;
  }
  Log().Debugln("Listening for UPnP response for device type", search_type, "on", ifname);
  // Larger than any UDP payload, so a datagram is never cut off.
  std::string buf(65536, '\0');
  while (true) {
    // Time is measured anew in each round, because parseResponse below runs in this loop and may
    // take long. Less than a millisecond counts as zero and ends the search; answers still waiting
    // in the socket are then not read.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    // An interrupted poll starts over with the time that is left, not with the full time-out.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Log().Infoln("UPnP read:", std::strerror(errno));
      break;
    }
    if (n == 0) break;
    ssize_t got = recv(fd, buf.data(), buf.size(), 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      Log().Infoln("UPnP read:", std::strerror(errno));
      break;
    }
    std::string_view datagram(buf.data(), static_cast<size_t>(got));
    Log().Debugln("UPnP discovery result", std::string(datagram));
    base::TimePoint fetch_deadline = std::min(Now() + timeout, fetch_limit);
    auto services = parseResponse(search_type, datagram, fetch_deadline, timeout);
    if (!services) {
      // Other devices may answer as well, so an unsupported type is logged only at debug level.
      // Either kind of error skips this one answer and keeps the search going.
      if (services.error().As<UnsupportedDeviceType>()) {
        Log().Debugln(services.error().Text());
      } else {
        Log().Infoln("UPnP parse:", services.error().Text());
      }
      continue;
    }
    for (auto& s : *services) out.Send(std::move(s));
  }
  Log().Debugln("Discovery for device type", search_type, "on", ifname, "finished.");
  close(fd);
}

}  // namespace

// Walks exactly three levels: the root, its direct WAN devices, and their direct connection
// devices. Types are compared as whole strings, and only services with a control URL are taken.
base::Result<std::vector<IGDService>> getServiceDescriptions(const std::string& location, const Url& location_url,
                                                             const upnpRoot& root, const std::string& uuid,
                                                             const nat::IP& local_ip) {
  const TypeRow* row = nullptr;
  for (const auto& r : kRows) {
    if (root.Device.DeviceType == r.igd) row = &r;
  }
  if (!row) return base::Fail("[" + location + "] Malformed root device description: not an InternetGatewayDevice.");

  std::vector<IGDService> out;
  // These pointers refer into `root`, which stays unchanged during the call; whatever ends up in
  // the result is copied.
  std::vector<const upnpDevice*> wans;
  for (const auto& d : root.Device.Devices) {
    if (d.DeviceType == row->wan) wans.push_back(&d);
  }
  // Only logs: with nothing to walk, the loop is skipped and the empty result becomes the error at
  // the end.
  if (wans.empty()) {
    Log().Infoln(location, "- malformed InternetGatewayDevice description: no WANDevices specified.");
  }
  for (const upnpDevice* wan : wans) {
    std::vector<const upnpDevice*> conns;
    for (const auto& d : wan->Devices) {
      if (d.DeviceType == row->conn) conns.push_back(&d);
    }
    if (conns.empty()) {
      Log().Infoln(location, "- malformed", row->wan, "description: no WANConnectionDevices specified.");
      continue;
    }
    for (const upnpDevice* conn : conns) {
      // The type loop encloses the service loop, which puts every IP service of a connection
      // device ahead of its PPP services.
      for (const char* type : row->services) {
        for (const auto& svc : conn->Services) {
          if (svc.Type != type) continue;
          if (svc.ControlURL.empty()) {
            Log().Infoln(location, "- malformed", type, "description: no control URL.");
            continue;
          }
          IGDService s;
          s.UUID = uuid;
          // The WAN device is stored, not the connection device holding the service, because its
          // friendly name becomes part of the ID.
          s.Device = *wan;
          s.ServiceID = svc.ID;
          s.URL = replaceRawPath(location_url, svc.ControlURL).String();
          s.URN = type;
          s.LocalIP = local_ip;
          Log().Debugln(location, "- found", type, "with URL", s.URL);
          out.push_back(std::move(s));
        }
      }
    }
  }
  if (out.empty()) {
    return base::Fail("[" + location + "] Malformed device description: no compatible service descriptions found.");
  }
  return out;
}

// Turns one search answer into services: read the answer, fetch the description, decode it, find
// the local address, select. The first failing step ends the chain with its error, except an
// invalid location, which is logged here and gives an empty list.
base::Result<std::vector<IGDService>> parseResponse(std::string_view search_type, std::string_view datagram,
                                                    base::TimePoint deadline, base::Duration timeout) {
  auto answer = ParseSearchAnswer(datagram, search_type);
  if (!answer) {
    if (answer.error().As<InvalidLocation>()) {
      Log().Infoln("Invalid IGD location: " + answer.error().Text());
      return std::vector<IGDService>{};
    }
    return base::Fail(answer.error());
  }
  Request req;
  req.url = answer->location_url;
  // Asking the server to close matters for answers with neither a length nor chunks, since
  // Exchange then reads until the stream ends.
  req.headers = {{"User-Agent", "quillora/1.0"}, {"Connection", "close"}};
  auto resp = Exchange(req, deadline, GetSettings().max_body);
  if (!resp) return base::Fail(resp.error());
  if (resp->head.code >= 400) return base::Fail("bad status code:" + resp->head.status);
  auto root = DecodeDescription(resp->body);
  if (!root) return base::Fail(root.error());
  // The probe has its own limit of one second and does not count against `deadline`.
  auto local = localIP(answer->location_url);
  if (!local) return base::Fail(local.error());
  auto services = getServiceDescriptions(answer->location, answer->location_url, *root, answer->uuid, *local);
  if (!services) return services;
  // The search time-out is kept in each service and later limits its SOAP calls.
  for (auto& s : *services) s.Timeout = timeout;
  return services;
}

// Discover uses this as the key for duplicates. It includes the control URL, so two services of
// one gateway stay distinct.
std::string IGDService::ID() { return UUID + "/" + Device.FriendlyName + "/" + ServiceID + "/" + URN + "/" + URL; }

base::Result<int> IGDService::AddPortMapping(const nat::Protocol& protocol, int internal_port, int external_port,
                                             const std::string& description, base::Duration lease) {
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(lease).count();
  std::string element =
      AddPortMappingElement(URN, protocol, external_port, internal_port, LocalIP.String(), description, seconds);
  SoapAnswer ans = soapRequest(URL, URN, "AddPortMapping", element, Now() + Timeout);
  // A failed request with a limited lease gets a second look: error code 725 in the answer leads
  // to one more try with lease zero. That second call cannot come back here, since its lease is
  // not above zero, so there are at most two requests. If the answer holds no readable SOAP fault,
  // the decoding error is returned instead of the request's own.
  if (!ans.status && lease > base::Duration::zero()) {
    auto fault = DecodeSoapError(ans.body);
    if (!fault) return base::Fail(fault.error());
    if (fault->ErrorCode == 725) {
      // The gateway takes only permanent leases.
      return AddPortMapping(protocol, internal_port, external_port, description, base::Duration::zero());
    }
  }
  if (!ans.status) return base::Fail(ans.status.error());
  // The requested external port is returned as it is; the body of a successful answer is not
  // examined.
  return external_port;
}

base::Status IGDService::DeletePortMapping(const nat::Protocol& protocol, int external_port) {
  SoapAnswer ans = soapRequest(URL, URN, "DeletePortMapping", DeletePortMappingElement(URN, protocol, external_port),
                               Now() + Timeout);
  return ans.status;
}

// Can fail in two places: the request itself, or an answer that arrives but does not decode to an
// address.
base::Result<nat::IP> IGDService::GetExternalIPAddress() {
  SoapAnswer ans =
      soapRequest(URL, URN, "GetExternalIPAddress", GetExternalIPAddressElement(URN), Now() + Timeout);
  if (!ans.status) return base::Fail(ans.status.error());
  return DecodeExternalIPAddress(ans.body);
}

std::vector<nat::DevicePtr> Discover(base::Duration /*renewal*/, base::Duration timeout) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    Log().Infoln("Listing network interfaces:", std::strerror(errno));
    return {};
  }
  std::set<std::string> names;
  std::vector<std::pair<std::string, unsigned>> usable;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name || !(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_MULTICAST)) continue;
    // The system lists an interface once per address, so one with an IPv4 and an IPv6 address
    // appears at least twice; only its first entry starts searches.
    if (!names.insert(a->ifa_name).second) continue;
    unsigned index = if_nametoindex(a->ifa_name);
    if (index != 0) usable.emplace_back(a->ifa_name, index);
  }
  freeifaddrs(list);

  // Declared before the task groups and therefore destroyed after them, since the tasks hold
  // references to it.
  base::Queue<IGDService> results(0);
  base::TaskGroup searches, closer;
  for (const auto& [name, index] : usable) {
    for (const char* type : {kIGDv1, kIGDv2}) {
      // The loop variables are copied because the task outlives the iteration; the time-out and
      // queue may be references, since this function waits for the tasks before it returns.
      searches.Go([&, name = name, index = index, type] { discover(name, index, type, timeout, results); });
    }
  }
  // A task of its own waits for the searches and closes the queue, so this thread can receive
  // results while they still run. Without the close, the loop below would never end.
  closer.Go([&] {
    searches.Wait();
    results.Close();
  });
  std::vector<nat::DevicePtr> out;
  std::set<std::string> seen;
  while (auto s = results.Receive()) {
    std::string id = s->ID();
    // A gateway can answer more than one search, for example when two interfaces are on its
    // network. The first result wins, along with the local address found for it.
    if (!seen.insert(id).second) {
      Log().Debugln("Skipping duplicate result", id);
      continue;
    }
    Log().Debugln("UPnP discovery result", id);
    out.push_back(std::make_shared<IGDService>(std::move(*s)));
  }
  closer.Wait();
  return out;
}

void Register() { nat::Register(&Discover); }

}  // namespace quillora::upnp
