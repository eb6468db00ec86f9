/*
 * Browses for service instances by asking multicast DNS questions and piecing the answers together
 * until a deadline. Run repeats its question through MdnsQuestion and Send, feeds each datagram it
 * reads to ParseMdnsAnswer, and merges the records into maps keyed by lower-cased name. An
 * instance goes to the queue once its SRV record and an address of its target are both known,
 * whichever datagrams they came in. The maps are local to Run, so each browse starts from nothing.
 */
#include "netbios/mdns.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>

#include "lib/base/conn.h"

// ldns defines bool, true and false as macros unless <stdbool.h> came first.
#include <stdbool.h>  // NOLINT

#include <ldns/ldns.h>

namespace quillora::netbios {
namespace {

struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Pkt = std::unique_ptr<ldns_pkt, PktFree>;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A name as text with its final dot, as written.
std::string NameText(const ldns_rdf* rdf) {
  if (!rdf) return "";
  char* s = ldns_rdf2str(rdf);
  if (!s) return "";
  std::string out(s);
  // ldns allocates the text with malloc, so it is released with free once copied.
  free(s);
  return out;
}

// Copies what it needs as strings, so nothing in out points into the packet. A missing list, other
// record types and records with too few fields are passed over.
void Collect(ldns_rr_list* list, MdnsRecords& out) {
  if (!list) return;
  for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
    ldns_rr* rr = ldns_rr_list_rr(list, i);
    std::string owner = NameText(ldns_rr_owner(rr));
    switch (ldns_rr_get_type(rr)) {
      case LDNS_RR_TYPE_PTR:
        if (ldns_rr_rd_count(rr) >= 1) out.ptr.emplace_back(owner, NameText(ldns_rr_rdf(rr, 0)));
        break;
      case LDNS_RR_TYPE_SRV:
        if (ldns_rr_rd_count(rr) >= 4) {
          // SRV data is priority, weight, port and target, hence fields 2 and 3. A port field that
          // is not two bytes long is recorded as port 0.
          const ldns_rdf* port = ldns_rr_rdf(rr, 2);
          int p = ldns_rdf_size(port) == 2 ? ldns_rdf2native_int16(port) : 0;
          out.srv.push_back({owner, NameText(ldns_rr_rdf(rr, 3)), p});
        }
        break;
      case LDNS_RR_TYPE_A:
        // inet_ntop reads four bytes, so the size is checked first.
        if (ldns_rr_rd_count(rr) >= 1 && ldns_rdf_size(ldns_rr_rdf(rr, 0)) == 4) {
          char text[INET_ADDRSTRLEN];
          inet_ntop(AF_INET, ldns_rdf_data(ldns_rr_rdf(rr, 0)), text, sizeof text);
          out.a.emplace_back(owner, text);
        }
        break;
      default:
        break;
    }
  }
}

// Up, multicast-capable interfaces with an IPv4 address: their indexes.
std::vector<unsigned> MulticastInterfaces() {
  // getifaddrs lists an interface once per address; the set keeps one with two IPv4 addresses from
  // getting each question twice.
  std::set<unsigned> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_MULTICAST)) continue;
    if (unsigned idx = if_nametoindex(a->ifa_name)) out.insert(idx);
  }
  freeifaddrs(list);
  return {out.begin(), out.end()};
}

class MdnsBrowser final : public Browser {
 public:
  explicit MdnsBrowser(MdnsOptions o) : o_(std::move(o)) {}

  base::Status Browse(std::string_view service, std::string_view domain, base::TimePoint deadline,
                      MdnsQueue& entries) override {
    auto st = Run(service, domain, deadline, entries);
    // Runs whether Run succeeded or failed, so a reader of the queue sees its end even when the
    // socket could not be opened.
    entries.Close();
    return st;
  }

 private:
  base::Status Run(std::string_view service, std::string_view domain, base::TimePoint deadline,
                   MdnsQueue& entries) {
    // Questions from a port of our own get their answers sent straight back.
    auto sock = base::ListenPacket("udp4", "0.0.0.0:0");
    if (!sock) return base::Fail(sock.error());
    base::PacketConnPtr pc = *sock;
    const std::string type = Lower(std::string(service) + "." + std::string(domain));
    std::set<std::string> instances, delivered;
    std::map<std::string, std::string> shown;  // instance -> as written
    std::map<std::string, MdnsRecords::Srv> srv;               // instance ->
    std::map<std::string, std::vector<std::string>> addresses;  // host ->
    // The clock's epoch, so the first pass asks without waiting for an interval.
    base::TimePoint next_ask{};
    std::string buf(9000, '\0');
    while (base::RealClock().Now() < deadline) {
      base::TimePoint now = base::RealClock().Now();
      if (now >= next_ask) {
        // The PTR question is repeated each round, so late instances are still found. Others are
        // added only for what is missing: an instance known by its pointer alone gets an SRV
        // question, and in a later round, once the target is known, an A question.
        std::vector<std::pair<std::string, int>> qs{{type, LDNS_RR_TYPE_PTR}};
        for (const auto& i : instances) {
          auto s = srv.find(i);
          if (s == srv.end()) {
            qs.emplace_back(i, LDNS_RR_TYPE_SRV);
          } else if (!addresses.contains(Lower(s->second.target))) {
            qs.emplace_back(s->second.target, LDNS_RR_TYPE_A);
          }
        }
        if (auto q = MdnsQuestion(qs)) Send(*pc, *q);
        // Moves on even when the question could not be built; otherwise the loop would retry at
        // once without pause.
        next_ask = now + o_.interval;
      }
      (void)pc->SetReadDeadline(std::min(deadline, next_ask));
      // The read deadline is the nearer of the next question and the end, so a silent network
      // still brings the loop round on time.
      auto p = pc->ReadFrom(buf);
      if (!p) {
        if (p.error().Timeout()) continue;
        break;
      }
      auto recs = ParseMdnsAnswer(std::string_view(buf.data(), p->size));
      if (!recs) continue;
      // Names compare without regard to case.
      for (const auto& [svc, inst] : recs->ptr) {
        if (Lower(svc) == type) {
          instances.insert(Lower(inst));
          // emplace keeps the first spelling seen; later answers in another case do not change
          // what is delivered.
          shown.emplace(Lower(inst), inst);
        }
      }
      // A newer SRV record replaces the older one, while addresses below accumulate without
      // duplicates.
      for (const auto& s : recs->srv) srv[Lower(s.instance)] = s;
      for (const auto& [host, ip] : recs->a) {
        auto& list = addresses[Lower(host)];
        if (std::find(list.begin(), list.end(), ip) == list.end()) list.push_back(ip);
      }
      // Every known instance is looked at again after each datagram, since any of its records may
      // have been the last one needed.
      for (const auto& i : instances) {
        auto s = srv.find(i);
        if (delivered.contains(i) || s == srv.end()) continue;
        auto a = addresses.find(Lower(s->second.target));
        if (a == addresses.end()) continue;
        // Marked once, so repeated answers do not deliver it again; addresses that arrive later
        // are not reported.
        delivered.insert(i);
        if (!entries.Send(MdnsEntry{shown[i], s->second.target, s->second.port, a->second})) break;
      }
    }
    (void)pc->Close();
    return base::Ok();
  }

  // The question goes out on every multicast interface.
  void Send(base::PacketConn& pc, const std::string& q) {
    base::Addr to{"udp", o_.group};
    auto hp = base::SplitHostPort(o_.group);
    in_addr ip{};
    bool multicast = hp && inet_pton(AF_INET, hp->first.c_str(), &ip) == 1 && IN_MULTICAST(ntohl(ip.s_addr));
    if (!multicast) {
      (void)pc.WriteTo(q, to);
      return;
    }
    for (unsigned idx : MulticastInterfaces()) {
      // The option changes the shared socket, so it has to be set right before the write it is
      // meant for. An interface that refuses it is skipped and the others still get the question.
      auto set = base::ControlPacketConn(pc, [idx](int fd) -> base::Status {
        ip_mreqn via{};
        via.imr_ifindex = static_cast<int>(idx);
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0) {
          return base::Fail(base::ErrnoError("setsockopt IP_MULTICAST_IF", errno));
        }
        return base::Ok();
      });
      if (set) (void)pc.WriteTo(q, to);
    }
  }

  MdnsOptions o_;
};

}  // namespace

base::Result<MdnsRecords> ParseMdnsAnswer(std::string_view datagram) {
  ldns_pkt* raw = nullptr;
  if (ldns_wire2pkt(&raw, reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size()) != LDNS_STATUS_OK) {
    return base::Fail("malformed mDNS message");
  }
  Pkt pkt(raw);
  // Questions, including our own when looped back, have this bit clear and are turned away here.
  if (!ldns_pkt_qr(pkt.get())) return base::Fail("not an answer");
  MdnsRecords out;
  Collect(ldns_pkt_answer(pkt.get()), out);
  // Responders often put the SRV and A records that go with a pointer here, which saves asking for
  // them.
  Collect(ldns_pkt_additional(pkt.get()), out);
  return out;
}

base::Result<std::string> MdnsQuestion(const std::vector<std::pair<std::string, int>>& questions) {
  Pkt pkt(ldns_pkt_new());
  if (!pkt) return base::Fail("out of memory");
  // Borrowed: the list belongs to pkt, so the early return on a bad name also frees the records
  // pushed so far.
  ldns_rr_list* qs = ldns_pkt_question(pkt.get());
  for (const auto& [name, type] : questions) {
    ldns_rdf* owner = ldns_dname_new_frm_str(name.c_str());
    if (!owner) return base::Fail("bad name " + name);
    ldns_rr* rr = ldns_rr_new();
    // The record takes over owner, and the list takes over rr below, so neither is freed here.
    ldns_rr_set_owner(rr, owner);
    ldns_rr_set_type(rr, static_cast<ldns_rr_type>(type));
    ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
    ldns_rr_set_question(rr, true);
    ldns_rr_list_push_rr(qs, rr);
  }
  // Pushing straight onto the list leaves the header's count alone; without this the datagram
  // would announce no questions.
  ldns_pkt_set_qdcount(pkt.get(), static_cast<uint16_t>(ldns_rr_list_rr_count(qs)));
  uint8_t* wire = nullptr;
  size_t size = 0;
  if (ldns_pkt2wire(&wire, pkt.get(), &size) != LDNS_STATUS_OK) return base::Fail("cannot encode question");
  std::string out(reinterpret_cast<char*>(wire), size);
  free(wire);
  return out;
}

base::Result<std::unique_ptr<Browser>> NewMdnsBrowser(MdnsOptions opts) {
  return std::unique_ptr<Browser>(new MdnsBrowser(std::move(opts)));
}

}  // namespace quillora::netbios
