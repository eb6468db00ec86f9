/*
 * Answers DNS queries on a packet connection from a hosts table. Run starts worker tasks that read
 * a datagram, pass it to Handle and send back what it returns; a connection that can serve inline
 * is given Handle as a callback. Handle screens the raw header, parses the message and runs
 * ServeDNS with a writer that keeps one reply within the client's size limit. ServeDNS tries
 * address records, then reverse names, then CHAOS-class identity names, and otherwise replies with
 * a server failure. Close shuts the connection and waits for Run to finish.
 */
#include "parvane/dnsserver/dnsserver.h"

#include "parvane/dnsserver/ldns_include.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "lib/base/quote.h"
#include "lib/logger/logger.h"
#include "parvane/common/info/info.h"

namespace parvane::dnsserver {

namespace base = quillora::base;

namespace {

quillora::logger::Logger& L() {
  static quillora::logger::Logger& l = quillora::logger::Facility("dnsserver", "dnsserver log");
  return l;
}

constexpr size_t kHeaderLen = 12;
constexpr size_t kMinLimit = 512;
constexpr uint16_t kQR = 0x8000, kRD = 0x0100, kCD = 0x0010;

uint16_t Get16(const char* p) {
  // The casts to uint8_t stop a byte above 0x7F from being sign-extended where char is signed,
  // which would spoil the high bits.
  return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}

// A header-only reply to the raw header `q` with `rcode` (the screening's
// answers, for messages that are not read any further).
std::string HeaderReply(std::string_view q, uint8_t rcode) {
  // Needs at least 12 bytes, which Handle checks first. The section counts stay zero. Example: an
  // opcode 5 message with RD has flags 0x2900; with NOTIMPL (4) the reply gets 0x8000 | 0x2800 | 4
  // = 0xA804, without RD because that bit is copied for standard queries only.
  uint16_t flags = Get16(q.data() + 2);
  uint16_t opcode = (flags >> 11) & 0xF;
  uint16_t out = kQR | static_cast<uint16_t>(opcode << 11) | rcode;
  if (opcode == LDNS_PACKET_QUERY) out |= flags & (kRD | kCD);
  std::string r(kHeaderLen, '\0');
  r[0] = q[0];
  r[1] = q[1];
  r[2] = static_cast<char>(out >> 8);
  r[3] = static_cast<char>(out & 0xFF);
  return r;
}

// Sets a message's header counts to its sections' sizes.
void Recount(ldns_pkt* m) {
  // The encoder writes the header from these counts but the records from the lists, so any
  // replaced list needs a recount to keep the message well formed.
  ldns_pkt_set_qdcount(m, static_cast<uint16_t>(ldns_rr_list_rr_count(ldns_pkt_question(m))));
  ldns_pkt_set_ancount(m, static_cast<uint16_t>(ldns_rr_list_rr_count(ldns_pkt_answer(m))));
  ldns_pkt_set_nscount(m, static_cast<uint16_t>(ldns_rr_list_rr_count(ldns_pkt_authority(m))));
  ldns_pkt_set_arcount(m, static_cast<uint16_t>(ldns_rr_list_rr_count(ldns_pkt_additional(m))));
}

void ClearSection(ldns_pkt* m, ldns_pkt_section s) {
  // The old list is freed together with its records, so pointers into that section are invalid
  // afterwards.
  ldns_rr_list* fresh = ldns_rr_list_new();
  switch (s) {
    case LDNS_SECTION_ANSWER:
      ldns_rr_list_deep_free(ldns_pkt_answer(m));
      ldns_pkt_set_answer(m, fresh);
      break;
    case LDNS_SECTION_AUTHORITY:
      ldns_rr_list_deep_free(ldns_pkt_authority(m));
      ldns_pkt_set_authority(m, fresh);
      break;
    case LDNS_SECTION_ADDITIONAL:
      ldns_rr_list_deep_free(ldns_pkt_additional(m));
      ldns_pkt_set_additional(m, fresh);
      break;
    default:
      ldns_rr_list_free(fresh);
      return;
  }
  Recount(m);
}

// A reply to `query`: same id and opcode, RD and CD copied for a standard
// query, response bit set, code success, the first question copied.
Msg SetReply(const ldns_pkt* query) {
  Msg r(ldns_pkt_new());
  ldns_pkt_set_id(r.get(), ldns_pkt_id(query));
  ldns_pkt_set_qr(r.get(), true);
  ldns_pkt_set_opcode(r.get(), ldns_pkt_get_opcode(query));
  if (ldns_pkt_get_opcode(query) == LDNS_PACKET_QUERY) {
    ldns_pkt_set_rd(r.get(), ldns_pkt_rd(query));
    ldns_pkt_set_cd(r.get(), ldns_pkt_cd(query));
  }
  ldns_pkt_set_rcode(r.get(), LDNS_RCODE_NOERROR);
  if (ldns_rr_list_rr_count(ldns_pkt_question(query)) > 0) {
    // Cloned because both packets free their own records.
    ldns_pkt_push_rr(r.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(ldns_rr_list_rr(ldns_pkt_question(query), 0)));
  }
  Recount(r.get());
  return r;
}

// Turns `m` into a reply to `query` with `rcode`: the header fields of a
// reply set again, the question copied again; other bits (authoritative,
// recursion available) and the other sections stay.
void SetRcode(ldns_pkt* m, const ldns_pkt* query, uint8_t rcode) {
  ldns_pkt_set_id(m, ldns_pkt_id(query));
  ldns_pkt_set_qr(m, true);
  ldns_pkt_set_opcode(m, ldns_pkt_get_opcode(query));
  if (ldns_pkt_get_opcode(query) == LDNS_PACKET_QUERY) {
    ldns_pkt_set_rd(m, ldns_pkt_rd(query));
    ldns_pkt_set_cd(m, ldns_pkt_cd(query));
  }
  // Frees the question of m before reading that of query, so the two must be different packets.
  ldns_rr_list_deep_free(ldns_pkt_question(m));
  ldns_rr_list* q = ldns_rr_list_new();
  if (ldns_rr_list_rr_count(ldns_pkt_question(query)) > 0) {
    ldns_rr_list_push_rr(q, ldns_rr_clone(ldns_rr_list_rr(ldns_pkt_question(query), 0)));
  }
  ldns_pkt_set_question(m, q);
  ldns_pkt_set_rcode(m, rcode);
  Recount(m);
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the unsigned char parameter.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string NameText(const ldns_rdf* name) {
  // ldns allocates this text with malloc, so it is copied and released with free.
  char* s = ldns_rdf2str(name);
  if (s == nullptr) return "";
  std::string out(s);
  free(s);
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The length check comes first because the subtraction would wrap for a text shorter than the
  // suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string TypeName(ldns_rr_type t) {
  const ldns_rr_descriptor* d = ldns_rr_descript(t);
  if (d == nullptr || d->_name == nullptr) return "";
  return d->_name;
}

ldns_rr* NewRR(const ldns_rr* question, ldns_rr_type type, ldns_rr_class cls, uint32_t ttl, ldns_rdf* data) {
  ldns_rr* rr = ldns_rr_new();
  // The record gets its own copy of the owner name but takes over data, which the caller must not
  // free.
  ldns_rr_set_owner(rr, ldns_rdf_clone(ldns_rr_owner(question)));
  ldns_rr_set_type(rr, type);
  ldns_rr_set_class(rr, cls);
  ldns_rr_set_ttl(rr, ttl);
  ldns_rr_push_rdf(rr, data);
  return rr;
}

ldns_rdf* TxtData(std::string_view text) {
  // A TXT string starts with one length byte, so text may have at most 255 bytes. "localhost"
  // becomes the byte 9 followed by nine characters.
  std::string b(1, static_cast<char>(text.size()));
  b += text;
  return ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, b.size(), b.data());
}

// The writer of one query: the first reply is kept, packed and held within
// the query's size limit; later replies are refused.
class OnceWriter final : public ResponseWriter {
 public:
  OnceWriter(base::Addr remote, size_t limit) : remote_(std::move(remote)), limit_(limit) {}
  base::Status WriteMsg(const ldns_pkt* m) override {
    if (reply_) return base::Fail("reply already written");
    return WritePacked(m, Pack(m));
  }
  base::Status WritePacked(const ldns_pkt* m, std::string b) override {
    if (reply_) return base::Fail("reply already written");
    if (b.empty()) return base::Fail("pack failed");
    if (b.size() > limit_) {
      // m is const, so the trimming works on a clone. If the message is still too long after Fit,
      // for example because a single answer exceeds the limit, only the header and question go
      // out, with the truncation bit set.
      Msg c(ldns_pkt_clone(m));
      Fit(c.get(), limit_, false);
      b = Pack(c.get());
      if (b.size() > limit_) {
        ldns_pkt_set_tc(c.get(), true);
        ClearSection(c.get(), LDNS_SECTION_ANSWER);
        ClearSection(c.get(), LDNS_SECTION_AUTHORITY);
        ClearSection(c.get(), LDNS_SECTION_ADDITIONAL);
        b = Pack(c.get());
      }
      if (b.empty() || b.size() > limit_) return base::Fail("reply too long");
    }
    reply_ = std::move(b);
    return base::Ok();
  }
  base::Addr RemoteAddr() const override { return remote_; }
  // Call it once, after serving. The optional stays engaged after the move, so later writes are
  // still refused; if nothing was written it is empty and no datagram is sent.
  std::optional<std::string> Take() { return std::move(reply_); }

 private:
  base::Addr remote_;
  size_t limit_;
  std::optional<std::string> reply_;
};

}  // namespace

const base::Error& ErrDie() {
  // Never freed, so a task still running at process exit can compare against it.
  static const base::Error* e = new base::Error("die");
  return *e;
}

void PktFree::operator()(ldns_struct_pkt* p) const { ldns_pkt_free(p); }
void RRListFree::operator()(ldns_struct_rr_list* l) const { ldns_rr_list_deep_free(l); }

std::string Pack(const ldns_pkt* m) {
  // A buffer of a plain reply's size that grows when a message needs more:
  // ldns_pkt2wire starts every message with one of 64 KiB, whose allocation
  // and free cost more than the encoding of a small reply.
  ldns_buffer* b = ldns_buffer_new(kMinLimit);
  if (b == nullptr) return "";
  // Stays empty when encoding fails. Fit lets an empty result through as fitting, and WritePacked
  // then refuses it with "pack failed".
  std::string out;
  if (ldns_pkt2buffer_wire(b, m) == LDNS_STATUS_OK && ldns_buffer_status_ok(b)) {
    out.assign(reinterpret_cast<const char*>(ldns_buffer_begin(b)), ldns_buffer_position(b));
  }
  ldns_buffer_free(b);
  return out;
}

bool Fit(ldns_pkt* m, size_t size, bool tcp, std::string* wire) {
  // Most replies fit as they are: one encoding, handed back for the write.
  std::string b = Pack(m);
  if (b.size() > size) {
    // Additional records are given up first, and losing them alone does not set the truncation
    // bit.
    ClearSection(m, LDNS_SECTION_ADDITIONAL);
    b = Pack(m);
  }
  if (b.size() < size) {
    if (wire != nullptr) *wire = std::move(b);
    return false;
  }
  // The bit tells a UDP client to ask again over TCP; a reply already on TCP has no such second
  // way.
  if (!tcp) ldns_pkt_set_tc(m, true);
  ldns_rr_list* an = ldns_pkt_answer(m);
  const size_t n = ldns_rr_list_rr_count(an);
  // The answer list is shortened by its count alone while searching; the
  // records past it stay allocated until the cut below.
  auto len_with = [&](size_t k) {
    // List length and header count must change together, or the trial encoding would disagree with
    // itself. Both are put back before returning, so each trial starts from all n records.
    ldns_rr_list_set_rr_count(an, k);
    ldns_pkt_set_ancount(m, static_cast<uint16_t>(k));
    size_t l = Pack(m).size();
    ldns_rr_list_set_rr_count(an, n);
    ldns_pkt_set_ancount(m, static_cast<uint16_t>(n));
    return l;
  };
  size_t lower = 0, upper = n;
  while (lower != upper) {
    size_t middle = (lower + upper) / 2;
    if (len_with(middle) < size) {
      lower = lower + 1;
    } else {
      upper = middle;
    }
  }
  size_t keep = upper > 1 ? upper - 1 : upper;
  while (ldns_rr_list_rr_count(an) > keep) ldns_rr_free(ldns_rr_list_pop_rr(an));
  Recount(m);
  return true;
}

// hosts is a bare pointer that lookups use without a null check, so it must be set before queries
// arrive and outlive the server. A worker count of zero or less means one per hardware thread, but
// at least two, which also covers hardware_concurrency returning 0.
DnsServer::DnsServer(DnsConfig config, std::string version, base::PacketConnPtr conn, Hostfile* hosts, int workers)
    : config_(std::move(config)),
      version_(std::move(version)),
      conn_(std::move(conn)),
      hosts_(hosts),
      workers_(workers > 0 ? workers : std::max(2, static_cast<int>(std::thread::hardware_concurrency()))) {
  // Looks up the log facility now instead of at the first logged line.
  L();
}

DnsServer::~DnsServer() { Close(); }

base::Status DnsServer::Run() {
  {
    std::lock_guard lk(mu_);
    // A second Run, or a Run after Close, returns at once with success; nothing here resets
    // running_, so a server serves only once.
    if (running_ || served_.Closed()) return base::Ok();
    running_ = true;
  }
  if (auto* in = dynamic_cast<InlineServedConn*>(conn_.get())) {
    in->ServeInline([this](std::string_view d, const base::Addr& from) { return Handle(d, from); });
  }
  for (int i = 0; i < workers_; ++i) tasks_.Go([this] { Serve(); });
  tasks_.Wait();
  // Inline calls end before served_ is closed, because Close may return then and the destructor
  // may free what Handle uses.
  StopInline();
  served_.Close();
  return base::Ok();
}

void DnsServer::Serve() {
  std::string buf(65535, '\0');
  while (true) {
    auto p = conn_->ReadFrom(buf);
    if (!p) {
      if (p.error().Is(ErrDie()) || p.error().Is(base::ErrClosed())) {
        // All workers see the closed connection, but only the first one logs it.
        std::call_once(ended_, [&] { L().Warnln("active and serve err=", p.error().Text()); });
        return;
      }
      continue;  // that datagram is lost; serving goes on
    }
    auto reply = Handle(std::string_view(buf.data(), p->size), p->from);
    if (!reply) continue;
    if (auto w = conn_->WriteTo(*reply, p->from); !w) {
      L().Warnf("Failed to return reply {}", base::Quote(w.error().Text()));
    }
  }
}

void DnsServer::StopInline() {
  if (auto* in = dynamic_cast<InlineServedConn*>(conn_.get())) in->ServeInline(nullptr);
}

base::Status DnsServer::Close() {
  // Closing the connection makes pending reads fail, which ends the workers; without it the wait
  // below would not finish.
  if (conn_) (void)conn_->Close();
  // No receiving task is inside Handle once this returns.
  StopInline();
  bool running;
  {
    // The lock settles a race with Run: either Run finds served_ closed and never starts, or
    // running_ is already true and this call waits. The wait is outside the lock. Calling Close
    // from a worker would deadlock, since Run waits for that worker and Close waits for Run.
    std::lock_guard lk(mu_);
    running = running_;
    if (!running) served_.Close();
  }
  if (running) served_.Wait();
  return base::Ok();
}

std::optional<std::string> DnsServer::Handle(std::string_view d, const base::Addr& from) {
  if (d.size() < kHeaderLen) return std::nullopt;
  uint16_t flags = Get16(d.data() + 2);
  // A message that is itself a reply gets no answer, so two servers cannot keep replying to each
  // other.
  if (flags & kQR) return std::nullopt;
  uint16_t opcode = (flags >> 11) & 0xF;
  if (opcode != LDNS_PACKET_QUERY && opcode != LDNS_PACKET_NOTIFY) return HeaderReply(d, LDNS_RCODE_NOTIMPL);
  // Reads the four section counts from the raw header: exactly one question, at most one answer
  // and one authority record, and at most two additional records, which leaves room for EDNS.
  // Anything else is refused before the costlier parse.
  if (Get16(d.data() + 4) != 1 || Get16(d.data() + 6) > 1 || Get16(d.data() + 8) > 1 || Get16(d.data() + 10) > 2) {
    return HeaderReply(d, LDNS_RCODE_FORMERR);
  }
  ldns_pkt* raw = nullptr;
  if (ldns_wire2pkt(&raw, reinterpret_cast<const uint8_t*>(d.data()), d.size()) != LDNS_STATUS_OK || raw == nullptr ||
      ldns_rr_list_rr_count(ldns_pkt_question(raw)) != 1) {
    if (raw != nullptr) ldns_pkt_free(raw);
    return HeaderReply(d, LDNS_RCODE_FORMERR);
  }
  Msg query(raw);
  size_t limit = kMinLimit;
  // An advertised size can only raise the limit: 4096 gives 4096, while 100 or no EDNS gives 512.
  if (ldns_pkt_edns(query.get())) limit = std::max<size_t>(kMinLimit, ldns_pkt_edns_udp_size(query.get()));
  OnceWriter w(from, limit);
  ServeDNS(w, query.get());
  return w.Take();
}

void DnsServer::ServeDNS(ResponseWriter& w, const ldns_pkt* query) {
  auto start = std::chrono::steady_clock::now();
  uint16_t id = ldns_pkt_id(query);
  struct Timing {
    uint16_t id;
    std::chrono::steady_clock::time_point start;
    // Runs on every way out of ServeDNS, including the early return for reverse lookups.
    ~Timing() {
      // The duration's text is made only when it is written.
      if (L().DebugOn()) L().Debugf("[{}] Response time: {}\n", id, base::V(std::chrono::steady_clock::now() - start));
    }
  } timing{id, start};

  Msg m = SetReply(query);
  ldns_pkt_set_aa(m.get(), false);
  ldns_pkt_set_ra(m.get(), true);

  const ldns_rr* q = ldns_rr_list_rr(ldns_pkt_question(query), 0);
  std::string asked = NameText(ldns_rr_owner(q));
  std::string lname = Lower(asked);
  ldns_rr_type type = ldns_rr_get_type(q);
  ldns_rr_class cls = ldns_rr_get_class(q);

  size_t limit = kMinLimit;
  // The same limit as in Handle, so a reply trimmed here normally passes the writer without a
  // second trim.
  if (ldns_pkt_edns(query)) limit = std::max<size_t>(kMinLimit, ldns_pkt_edns_udp_size(query));
  if (L().DebugOn()) L().Debugf("[{}] Got query for '{} {}' from {}", id, TypeName(type), asked, w.RemoteAddr().address);

  bool failure = false;
  bool answered = false;
  if (type == LDNS_RR_TYPE_A || type == LDNS_RR_TYPE_AAAA || type == LDNS_RR_TYPE_ANY) {
    auto rrs = AddressRecords(q, lname);
    if (!rrs) {
      L().Debugf("Error looking up hostsfile records: {}", rrs.error().Text());
    } else if (ldns_rr_list_rr_count(rrs->get()) > 0) {
      L().Debugf("[{}] Found name in hostsfile records", id);
      // Ownership moves record by record: the list gives up its records to the reply, and then
      // only the empty shell may be freed, not the records.
      ldns_rr_list* list = rrs->release();
      for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
        ldns_pkt_push_rr(m.get(), LDNS_SECTION_ANSWER, ldns_rr_list_rr(list, i));
      }
      ldns_rr_list_free(list);  // the records now belong to the reply
      answered = true;
    }
  }
  if (!answered) {
    if ((type == LDNS_RR_TYPE_PTR && EndsWith(lname, ".in-addr.arpa.")) || EndsWith(lname, ".ip6.arpa.")) {
      // The reverse path builds and writes its own reply, so m is dropped unsent.
      ServeDNSReverse(w, query);
      return;
    }
    if (cls == LDNS_RR_CLASS_CH) {
      // Set before the name is known to match; SetRcode leaves this bit alone, so a failed CHAOS
      // query also carries it.
      ldns_pkt_set_aa(m.get(), true);
      std::optional<std::string> txt;
      if (type == LDNS_RR_TYPE_TXT) {
        if (lname == "id.server." || lname == "hostname.bind.") txt = "localhost";
        if (lname == "version.bind." || lname == "version.server.") txt = version_;
      }
      if (txt) {
        ldns_pkt_push_rr(m.get(), LDNS_SECTION_ANSWER, NewRR(q, LDNS_RR_TYPE_TXT, LDNS_RR_CLASS_CH, 0, TxtData(*txt)));
      } else {
        failure = true;
      }
    } else {
      failure = true;
    }
  }
  std::string wire;
  if (failure) {
    SetRcode(m.get(), query, LDNS_RCODE_SERVFAIL);
  } else {
    Fit(m.get(), limit, false, &wire);
  }
  // wire is filled only when Fit found that the message fits, which saves a second encoding. After
  // a truncation or a failure it is empty and WriteMsg encodes m afresh.
  auto s = wire.empty() ? w.WriteMsg(m.get()) : w.WritePacked(m.get(), std::move(wire));
  if (!s) L().Warnf("Failed to return reply {}", base::Quote(s.error().Text()));
}

Msg DnsServer::ServeDNSReverse(ResponseWriter& w, const ldns_pkt* query) {
  Msg m = SetReply(query);
  ldns_pkt_set_aa(m.get(), false);
  ldns_pkt_set_ra(m.get(), true);
  const ldns_rr* q = ldns_rr_list_rr(ldns_pkt_question(query), 0);
  auto rrs = PTRRecords(q);
  // A lookup error and an unknown address get the same REFUSED reply, unlike the server failure
  // that ServeDNS uses.
  if (!rrs || ldns_rr_list_rr_count(rrs->get()) == 0) {
    ClearSection(m.get(), LDNS_SECTION_ANSWER);
    SetRcode(m.get(), query, LDNS_RCODE_REFUSED);
  } else {
    ldns_rr_list* list = rrs->release();
    for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
      ldns_pkt_push_rr(m.get(), LDNS_SECTION_ANSWER, ldns_rr_list_rr(list, i));
    }
    ldns_rr_list_free(list);
  }
  // There is no Fit call on this path; the writer itself trims a reply over the limit.
  if (auto s = w.WriteMsg(m.get()); !s) {
    L().Warnf("[{}] Failed to return reply: {}", ldns_pkt_id(query), s.error().Text());
  }
  return m;
}

base::Result<RRList> DnsServer::AddressRecords(const ldns_rr* question, std::string_view lname) {
  auto ips = hosts_->FindHosts(lname);
  if (!ips) return base::Fail(ips.error());
  RRList out(ldns_rr_list_new());
  ldns_rr_type t = ldns_rr_get_type(question);
  for (const auto& ip : *ips) {
    // Anything To4 accepts can only become an A record; a 16-byte address it declines can only
    // become AAAA. An ANY query collects both kinds.
    if (auto v4 = common::info::To4(ip)) {
      if (t == LDNS_RR_TYPE_A || t == LDNS_RR_TYPE_ANY) {
        ldns_rr_list_push_rr(out.get(), NewRR(question, LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, config_.HostsTtl,
                                              ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, 4, v4->data())));
      }
    } else if (ip.size() == 16 && (t == LDNS_RR_TYPE_AAAA || t == LDNS_RR_TYPE_ANY)) {
      ldns_rr_list_push_rr(out.get(), NewRR(question, LDNS_RR_TYPE_AAAA, LDNS_RR_CLASS_IN, config_.HostsTtl,
                                            ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, 16, ip.data())));
    }
  }
  return out;
}

base::Result<RRList> DnsServer::PTRRecords(const ldns_rr* question) {
  std::string name = Lower(NameText(ldns_rr_owner(question)));
  auto host = hosts_->FindReverse(name);
  if (!host) return base::Fail(host.error());
  RRList out(ldns_rr_list_new());
  // An empty list means no host is known for this address, which ServeDNSReverse turns into
  // REFUSED.
  if (host->empty()) return out;
  std::string fq = *host;
  // Makes the name fully qualified, so "nas" becomes "nas." before it is parsed.
  if (fq.back() != '.') fq += '.';
  ldns_rdf* target = ldns_dname_new_frm_str(fq.c_str());
  if (target == nullptr) return base::Fail("bad host name");
  ldns_rr_list_push_rr(out.get(), NewRR(question, LDNS_RR_TYPE_PTR, LDNS_RR_CLASS_IN, config_.HostsTtl, target));
  return out;
}

}  // namespace parvane::dnsserver
