/*
 * Checks the responder mostly through its datagram entry point: queries are built with ldns or
 * byte by byte, passed to Handle, and the reply is decoded again or read as raw bytes. Host data
 * comes from an in-memory table that the server reads by pointer, so a test may add entries after
 * the server is built. Pack and Fit are also tested on their own, against ldns's encoder and at
 * limits one byte either side of a boundary. The last test runs the worker loop over real loopback
 * sockets and ends it with Close.
 */
#include "parvane/dnsserver/dnsserver.h"

#include <gtest/gtest.h>
#include "parvane/dnsserver/ldns_include.h"

#include <map>
#include <thread>

#include "parvane/link/link.h"

namespace parvane::dnsserver {
namespace {

namespace base = quillora::base;
using namespace std::chrono_literals;

// A table like the runner's: exact names without the trailing dot.
class Table final : public Hostfile {
 public:
  // The lookup is exact and folds no letter case, so the mixed-case queries in Answers succeed
  // only if the server lowers the name before it asks. One trailing dot is dropped because the
  // keys of hosts are stored without it.
  base::Result<std::vector<std::string>> FindHosts(std::string_view name) override {
    std::string n(name);
    if (!n.empty() && n.back() == '.') n.pop_back();
    auto it = hosts.find(n);
    if (it == hosts.end()) return base::Fail("not found");
    return it->second;
  }
  // Unlike FindHosts this leaves the trailing dot on, so the keys of reverse must end in ".". Case
  // is not folded here either.
  base::Result<std::string> FindReverse(std::string_view name) override {
    auto it = reverse.find(std::string(name));
    if (it == reverse.end()) return base::Fail("not found");
    return it->second;
  }
  std::map<std::string, std::vector<std::string>> hosts;
  std::map<std::string, std::string> reverse;
};

// Gives the raw address bytes, 4 or 16, that Hostfile returns. The result of the parse is
// dereferenced unchecked, so pass only literals that are valid addresses.
std::string IP(const char* t) { return *link::ParseIP(t); }

// The connection is null, so tests with this fixture call Handle directly and don't use Run. The
// table is declared before the server because members are destroyed in reverse order, and the
// server's pointer to it must stay valid until the server is gone.
struct Fixture {
  Table table;
  DnsServer server{DnsConfig{}, "1.2.0", nullptr, &table, 1};
  Fixture() {
    table.hosts["nas.quillora.internal"] = {IP("10.255.0.11")};
    table.hosts["echo.quillora.internal"] = {IP("10.255.0.2")};
    table.hosts["v6.quillora.internal"] = {IP("2001:db8::5")};
    table.hosts["both.quillora.internal"] = {IP("10.255.0.12"), IP("2001:db8::6")};
    // This host name has no trailing dot while the next one has. Answers expects both replies to
    // print with the dot, so the two spellings must lead to the same form.
    table.reverse["2.0.255.10.in-addr.arpa."] = "echo.quillora.internal";
    table.reverse["5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa."] = "v6.quillora.internal.";
  }
};

// Builds an encoded query with recursion desired and the fixed id 0x1234, which Answers looks for
// in the reply. With edns at 0 no UDP size is set, so the query carries no EDNS record and the
// server has to use its default limit.
std::string Query(const std::string& name, ldns_rr_type type, ldns_rr_class cls = LDNS_RR_CLASS_IN,
                  uint16_t edns = 0) {
  ldns_pkt* p = nullptr;
  EXPECT_EQ(ldns_pkt_query_new_frm_str(&p, name.c_str(), type, cls, LDNS_RD), LDNS_STATUS_OK);
  Msg m(p);
  ldns_pkt_set_id(p, 0x1234);
  if (edns) ldns_pkt_set_edns_udp_size(p, edns);
  return Pack(p);
}

// Null stands both for no reply and for a reply that ldns can't decode, so callers assert on the
// result before they use it.
Msg Parse(const std::optional<std::string>& b) {
  if (!b) return nullptr;
  ldns_pkt* p = nullptr;
  if (ldns_wire2pkt(&p, reinterpret_cast<const uint8_t*>(b->data()), b->size()) != LDNS_STATUS_OK) return nullptr;
  return Msg(p);
}

// Prints only the first rdata field, which is enough for the A, AAAA, PTR and single-string TXT
// records used here. ldns allocates the text with malloc, hence free; a TXT string comes with its
// quotes, as in "\"1.2.0\"".
std::string RdataText(const ldns_rr* rr) {
  char* s = ldns_rdf2str(ldns_rr_rdf(rr, 0));
  std::string out(s);
  free(s);
  return out;
}
std::string OwnerText(const ldns_rr* rr) {
  char* s = ldns_rdf2str(ldns_rr_owner(rr));
  std::string out(s);
  free(s);
  return out;
}

const base::Addr kFrom{"udp", "10.255.0.1:50000"};

// Each case goes through the full path of encoding, Handle and decoding. A known name asked for a
// type it lacks expects a server failure, while an unknown reverse name expects a refusal. The
// CHAOS cases expect the authoritative bit even when they fail.
TEST(DnsServer, Answers) {
  Fixture f;
  struct Case {
    std::string name;
    ldns_rr_type type;
    ldns_rr_class cls;
    int rcode;
    std::vector<std::string> answers;  // rdata texts
    bool aa;
  } cases[] = {
      // Any letter case finds the entry; the answer keeps the name as asked.
      {"NAS.Quillora.Internal.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RCODE_NOERROR, {"10.255.0.11"}, false},
      {"echo.quillora.internal.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RCODE_NOERROR, {"10.255.0.2"}, false},
      {"nas.quillora.internal.", LDNS_RR_TYPE_AAAA, LDNS_RR_CLASS_IN, LDNS_RCODE_SERVFAIL, {}, false},
      {"v6.quillora.internal.", LDNS_RR_TYPE_AAAA, LDNS_RR_CLASS_IN, LDNS_RCODE_NOERROR, {"2001:db8::5"}, false},
      {"v6.quillora.internal.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RCODE_SERVFAIL, {}, false},
      {"both.quillora.internal.", LDNS_RR_TYPE_ANY, LDNS_RR_CLASS_IN, LDNS_RCODE_NOERROR,
       {"10.255.0.12", "2001:db8::6"}, false},
      {"other.quillora.internal.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RCODE_SERVFAIL, {}, false},
      {"nas.quillora.internal.", LDNS_RR_TYPE_MX, LDNS_RR_CLASS_IN, LDNS_RCODE_SERVFAIL, {}, false},
      {"2.0.255.10.in-addr.arpa.", LDNS_RR_TYPE_PTR, LDNS_RR_CLASS_IN, LDNS_RCODE_NOERROR,
       {"echo.quillora.internal."}, false},
      {"3.0.255.10.in-addr.arpa.", LDNS_RR_TYPE_PTR, LDNS_RR_CLASS_IN, LDNS_RCODE_REFUSED, {}, false},
      {"2.0.255.10.in-addr.arpa.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RCODE_SERVFAIL, {}, false},
      // Any type under ip6.arpa goes to the reverse path.
      {"5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.IP6.ARPA.", LDNS_RR_TYPE_TXT,
       LDNS_RR_CLASS_IN, LDNS_RCODE_NOERROR, {"v6.quillora.internal."}, false},
      {"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.", LDNS_RR_TYPE_PTR,
       LDNS_RR_CLASS_IN, LDNS_RCODE_REFUSED, {}, false},
      {"version.bind.", LDNS_RR_TYPE_TXT, LDNS_RR_CLASS_CH, LDNS_RCODE_NOERROR, {"\"1.2.0\""}, true},
      {"VERSION.server.", LDNS_RR_TYPE_TXT, LDNS_RR_CLASS_CH, LDNS_RCODE_NOERROR, {"\"1.2.0\""}, true},
      {"id.server.", LDNS_RR_TYPE_TXT, LDNS_RR_CLASS_CH, LDNS_RCODE_NOERROR, {"\"localhost\""}, true},
      {"hostname.bind.", LDNS_RR_TYPE_TXT, LDNS_RR_CLASS_CH, LDNS_RCODE_NOERROR, {"\"localhost\""}, true},
      {"version.bind.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_CH, LDNS_RCODE_SERVFAIL, {}, true},
      {"other.bind.", LDNS_RR_TYPE_TXT, LDNS_RR_CLASS_CH, LDNS_RCODE_SERVFAIL, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.type));
    Msg r = Parse(f.server.Handle(Query(c.name, c.type, c.cls), kFrom));
    ASSERT_TRUE(r);
    EXPECT_EQ(ldns_pkt_id(r.get()), 0x1234);
    EXPECT_TRUE(ldns_pkt_qr(r.get()));
    EXPECT_TRUE(ldns_pkt_rd(r.get())) << "recursion desired copied";
    EXPECT_TRUE(ldns_pkt_ra(r.get()));
    EXPECT_EQ(ldns_pkt_aa(r.get()), c.aa);
    EXPECT_EQ(ldns_pkt_get_rcode(r.get()), c.rcode);
    ASSERT_EQ(ldns_pkt_qdcount(r.get()), 1);
    // The question must come back in the letter case it was asked in, so lowering the name for the
    // lookup must not alter the message.
    EXPECT_EQ(OwnerText(ldns_rr_list_rr(ldns_pkt_question(r.get()), 0)), c.name);
    ldns_rr_list* an = ldns_pkt_answer(r.get());
    // Asserted, not just expected, because the loop below indexes the answer list by the expected
    // count.
    ASSERT_EQ(ldns_rr_list_rr_count(an), c.answers.size());
    for (size_t i = 0; i < c.answers.size(); ++i) {
      const ldns_rr* rr = ldns_rr_list_rr(an, i);
      EXPECT_EQ(RdataText(rr), c.answers[i]);
      EXPECT_EQ(OwnerText(rr), c.name) << "the name as asked";
      // Host and reverse answers carry the default HostsTtl of 30 seconds; the CHAOS answers carry
      // 0.
      EXPECT_EQ(ldns_rr_ttl(rr), c.cls == LDNS_RR_CLASS_CH ? 0u : 30u);
      EXPECT_EQ(ldns_rr_get_class(rr), c.cls);
    }
  }
}

// Writes the 12-byte DNS header, each field high byte first. It lets a test claim record counts or
// flags that don't match the data behind them: flags 0x8100, for instance, become the bytes 81 00,
// which are the response bit and recursion desired.
std::string Header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
  std::string h;
  for (uint16_t v : {id, flags, qd, an, ns, ar}) {
    h.push_back(static_cast<char>(v >> 8));
    h.push_back(static_cast<char>(v & 0xFF));
  }
  return h;
}

TEST(DnsServer, Screening) {
  Fixture f;
  std::string good = Query("nas.quillora.internal.", LDNS_RR_TYPE_A);
  // The header is 12 bytes, so the rest is the lone question: name, type and class. The cases
  // below put it behind headers of their own.
  std::string question = good.substr(12);
  // A length byte of 63, the longest label allowed, followed by its 63 letters. Five of these make
  // 320 bytes, so the name breaks the 255-byte limit although each label in it is legal.
  std::string label63 = std::string(1, 63) + std::string(63, 'a');
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += label63;
  // An A record of 16 bytes. It starts with c0 0c, a pointer to offset 12 where the question's
  // name begins, followed by type 1, class 1, a TTL of 30 and the address 10.0.0.1. The explicit
  // length is needed because the literal holds zero bytes, which would otherwise end the string
  // early.
  std::string answer_rr = std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x1e\x00\x04\x0a\x00\x00\x01", 16);
  struct Case {
    std::string name;
    std::string datagram;
    int rcode;  // -1: no answer
  } cases[] = {
      {"11 bytes", good.substr(0, 11), -1},
      {"empty", "", -1},
      {"response bit", Header(7, 0x8100, 1, 0, 0, 0) + question, -1},
      {"opcode 2", Header(7, 2 << 11, 1, 0, 0, 0) + question, LDNS_RCODE_NOTIMPL},
      {"opcode 5", Header(7, 5 << 11, 1, 0, 0, 0) + question, LDNS_RCODE_NOTIMPL},
      {"two questions", Header(7, 0x0100, 2, 0, 0, 0) + question + question, LDNS_RCODE_FORMERR},
      {"no question", Header(7, 0x0100, 0, 0, 0, 0), LDNS_RCODE_FORMERR},
      {"two answers", Header(7, 0x0100, 1, 2, 0, 0) + question + answer_rr + answer_rr, LDNS_RCODE_FORMERR},
      {"two authority", Header(7, 0x0100, 1, 0, 2, 0) + question + answer_rr + answer_rr, LDNS_RCODE_FORMERR},
      {"three additional", Header(7, 0x0100, 1, 0, 0, 3) + question, LDNS_RCODE_FORMERR},
      {"counts past the data", Header(7, 0x0100, 1, 1, 0, 0) + question, LDNS_RCODE_FORMERR},
      {"question cut", Header(7, 0x0100, 1, 0, 0, 0) + question.substr(0, 5), LDNS_RCODE_FORMERR},
      {"compression loop", Header(7, 0x0100, 1, 0, 0, 0) + std::string("\xc0\x0c\x00\x01\x00\x01", 6),
       LDNS_RCODE_FORMERR},
      {"label over 63", Header(7, 0x0100, 1, 0, 0, 0) + std::string(1, 64) + std::string(64, 'a') +
                            std::string("\x00\x00\x01\x00\x01", 5),
       LDNS_RCODE_FORMERR},
      {"name over 255", Header(7, 0x0100, 1, 0, 0, 0) + long_name + std::string("\x00\x00\x01\x00\x01", 5),
       LDNS_RCODE_FORMERR},
      {"notify", Header(7, 4 << 11, 1, 0, 0, 0) + question, LDNS_RCODE_NOERROR},
      {"one answer record", Header(7, 0x0100, 1, 1, 0, 0) + question + answer_rr, LDNS_RCODE_NOERROR},
  };
  // The replies are read as raw bytes. The opcode sits in bits 3 to 6 of byte 2, so a query made
  // with 2 << 11 has 0x10 there, which shifts back to 2. The code of the result is the low half of
  // byte 3.
  for (const auto& c : cases) {
    auto reply = f.server.Handle(c.datagram, kFrom);
    // These cases have no reply to look into, so the loop moves on before the checks that
    // dereference it.
    if (c.rcode < 0) {
      EXPECT_FALSE(reply) << c.name;
      continue;
    }
    ASSERT_TRUE(reply) << c.name;
    ASSERT_GE(reply->size(), 12u) << c.name;
    EXPECT_EQ(reply->substr(0, 2), c.datagram.substr(0, 2)) << c.name << ": the id";
    EXPECT_EQ(static_cast<uint8_t>((*reply)[3]) & 0xF, c.rcode) << c.name;
    EXPECT_TRUE(static_cast<uint8_t>((*reply)[2]) & 0x80) << c.name << ": response bit";
    EXPECT_EQ((static_cast<uint8_t>((*reply)[2]) >> 3) & 0xF, (static_cast<uint8_t>(c.datagram[2]) >> 3) & 0xF)
        << c.name << ": opcode";
  }
}

// An advertised size below 512 counts as 512, as does none at all. The 60 answers need 12 bytes of
// header, 28 of question and 60 * 16 of records, 1000 in all, so they overflow the limits 512 and
// 700 but fit in 4096.
TEST(DnsServer, SizeLimitFromEdnsAtLeast512) {
  Fixture f;
  std::vector<std::string> many;
  for (int i = 0; i < 60; ++i) many.push_back(IP(("10.255.1." + std::to_string(i)).c_str()));
  f.table.hosts["many.quillora.internal"] = many;
  struct Case {
    uint16_t edns;
    size_t limit;
  } cases[] = {{0, 512}, {300, 512}, {700, 700}, {4096, 4096}};
  for (const auto& c : cases) {
    auto reply = f.server.Handle(Query("many.quillora.internal.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, c.edns), kFrom);
    ASSERT_TRUE(reply);
    Msg r = Parse(reply);
    ASSERT_TRUE(r);
    size_t n = ldns_rr_list_rr_count(ldns_pkt_answer(r.get()));
    if (c.limit >= 4096) {
      EXPECT_EQ(n, 60u);
      EXPECT_FALSE(ldns_pkt_tc(r.get()));
      continue;
    }
    EXPECT_LT(reply->size(), c.limit) << c.edns;
    // A compressed A record takes 16 bytes, so one more answer would have reached the limit.
    // Counting header, question and answers, 29 answers make 504 bytes under a limit of 512, and a
    // 30th would make 520.
    EXPECT_GT(reply->size() + 16, c.limit) << "the longest run that fits: " << c.edns;
    EXPECT_TRUE(ldns_pkt_tc(r.get()));
    EXPECT_LT(n, 60u);
  }
}

// The message has 12 bytes of header, 25 of question and five records of 16, so 117 in all. A
// limit of 118 leaves it alone, while 117 cuts it to four answers and 101 bytes.
TEST(Fit, EqualLengthCountsAsTooLongAndAtLeastOneAnswerStays) {
  ldns_pkt* p = nullptr;
  ASSERT_EQ(ldns_pkt_query_new_frm_str(&p, "a.quillora.internal.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, 0),
            LDNS_STATUS_OK);
  Msg m(p);
  ldns_rr* q = ldns_rr_list_rr(ldns_pkt_question(p), 0);
  for (int i = 0; i < 5; ++i) {
    ldns_rr* rr = ldns_rr_new();
    // The record takes ownership of its owner name, so it gets a clone; sharing the question's
    // name would free it twice. Pushing the record then hands it to the packet, which Msg frees.
    ldns_rr_set_owner(rr, ldns_rdf_clone(ldns_rr_owner(q)));
    ldns_rr_set_type(rr, LDNS_RR_TYPE_A);
    ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
    uint8_t a[4] = {10, 0, 0, static_cast<uint8_t>(i)};
    ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, 4, a));
    ldns_pkt_push_rr(p, LDNS_SECTION_ANSWER, rr);
  }
  size_t len = Pack(p).size();
  // Fit changes the message it is given, so each check works on its own clone of the full packet.
  Msg same(ldns_pkt_clone(p));
  EXPECT_FALSE(Fit(same.get(), len + 1, false));
  EXPECT_EQ(ldns_rr_list_rr_count(ldns_pkt_answer(same.get())), 5u);
  Msg equal(ldns_pkt_clone(p));
  EXPECT_TRUE(Fit(equal.get(), len, false));
  EXPECT_TRUE(ldns_pkt_tc(equal.get()));
  EXPECT_EQ(ldns_rr_list_rr_count(ldns_pkt_answer(equal.get())), 4u);
  EXPECT_LT(Pack(equal.get()).size(), len);
  Msg tcp(ldns_pkt_clone(p));
  EXPECT_TRUE(Fit(tcp.get(), len, true));
  // Over TCP the answers are still cut, but the truncated bit stays clear.
  EXPECT_FALSE(ldns_pkt_tc(tcp.get()));
  // A limit that only the message without answers stays below.
  Msg bare(ldns_pkt_clone(p));
  while (ldns_rr_list_rr_count(ldns_pkt_answer(bare.get())) > 0) {
    ldns_rr_free(ldns_rr_list_pop_rr(ldns_pkt_answer(bare.get())));
  }
  // Popping records from the list doesn't touch the packet's own count, which is what the encoder
  // writes into the header, so it is reset by hand.
  ldns_pkt_set_ancount(bare.get(), 0);
  Msg tiny(ldns_pkt_clone(p));
  // The limit is 38 bytes, one above the 37 of the message without answers. Even one answer makes
  // 53, so the reply ends up over its limit: keeping one answer wins over the size.
  EXPECT_TRUE(Fit(tiny.get(), Pack(bare.get()).size() + 1, false));
  EXPECT_EQ(ldns_rr_list_rr_count(ldns_pkt_answer(tiny.get())), 1u) << "at least one answer stays";
  EXPECT_EQ(ldns_pkt_ancount(tiny.get()), 1);
}

// Pack gives what the library's own encoder gives, for messages of a few
// bytes up to ones far past the size Pack's buffer starts with.
TEST(Pack, SameBytesAsTheLibraryEncoder) {
  // The owner name repeats in each answer, so compression matters to the result. With 400 answers
  // the message reaches 52 + 400 * 16 = 6452 bytes.
  for (int answers : {0, 1, 30, 400}) {
    ldns_pkt* p = nullptr;
    ASSERT_EQ(ldns_pkt_query_new_frm_str(&p, "some.longer-name.quillora.internal.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, 0),
              LDNS_STATUS_OK);
    Msg m(p);
    ldns_rr* q = ldns_rr_list_rr(ldns_pkt_question(p), 0);
    for (int i = 0; i < answers; ++i) {
      ldns_rr* rr = ldns_rr_new();
      ldns_rr_set_owner(rr, ldns_rdf_clone(ldns_rr_owner(q)));
      ldns_rr_set_type(rr, LDNS_RR_TYPE_A);
      ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
      // The index is spread over two bytes so that addresses stay distinct past 255: answer 399 is
      // 10.0.1.143.
      uint8_t a[4] = {10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
      ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, 4, a));
      ldns_pkt_push_rr(p, LDNS_SECTION_ANSWER, rr);
    }
    uint8_t* wire = nullptr;
    size_t n = 0;
    ASSERT_EQ(ldns_pkt2wire(&wire, p, &n), LDNS_STATUS_OK);
    std::string want(reinterpret_cast<char*>(wire), n);
    free(wire);
    std::string got = Pack(p);
    EXPECT_EQ(got.size(), want.size()) << answers << " answers";
    EXPECT_TRUE(got == want) << answers << " answers";
  }
}

// The encoding Fit hands back is that of the message as Fit leaves it: a
// reply written from it is the one a fresh encoding would give.
TEST(Fit, HandsBackTheEncodingOfWhatItLeaves) {
  ldns_pkt* p = nullptr;
  ASSERT_EQ(ldns_pkt_query_new_frm_str(&p, "a.quillora.internal.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, 0),
            LDNS_STATUS_OK);
  Msg m(p);
  ldns_rr* q = ldns_rr_list_rr(ldns_pkt_question(p), 0);
  // The caller owns the returned record until ldns_pkt_push_rr takes it over.
  auto record = [&](uint8_t last) {
    ldns_rr* rr = ldns_rr_new();
    ldns_rr_set_owner(rr, ldns_rdf_clone(ldns_rr_owner(q)));
    ldns_rr_set_type(rr, LDNS_RR_TYPE_A);
    ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
    uint8_t a[4] = {10, 0, 0, last};
    ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, 4, a));
    return rr;
  };
  for (uint8_t i = 0; i < 3; ++i) ldns_pkt_push_rr(p, LDNS_SECTION_ANSWER, record(i));
  for (uint8_t i = 0; i < 3; ++i) ldns_pkt_push_rr(p, LDNS_SECTION_ADDITIONAL, record(100 + i));
  // With 37 bytes of header and question and six records of 16, the whole is 133 bytes, and 85
  // without the additional section. The three limits below are therefore 134, 86 and 85, and the
  // last one cuts since an equal length is too long.
  const size_t whole = Pack(p).size();
  Msg without(ldns_pkt_clone(p));
  while (ldns_rr_list_rr_count(ldns_pkt_additional(without.get())) > 0) {
    ldns_rr_free(ldns_rr_list_pop_rr(ldns_pkt_additional(without.get())));
  }
  ldns_pkt_set_arcount(without.get(), 0);
  const size_t bare = Pack(without.get()).size();
  struct Case {
    const char* name;
    size_t limit;
    bool cut;
    size_t additional;  // left in the message
  } cases[] = {
      {"fits as it is", whole + 1, false, 3},
      {"fits once the additional section goes", bare + 1, false, 0},
      {"answers cut", bare, true, 0},
  };
  for (const auto& c : cases) {
    Msg t(ldns_pkt_clone(p));
    std::string wire;
    // The result tells only whether answers were cut. In the second case Fit drops the additional
    // section and still answers false, so false does not mean the message is unchanged.
    EXPECT_EQ(Fit(t.get(), c.limit, false, &wire), c.cut) << c.name;
    EXPECT_EQ(ldns_rr_list_rr_count(ldns_pkt_additional(t.get())), c.additional) << c.name;
    if (c.cut) {
      EXPECT_EQ(wire, "") << c.name << ": nothing handed back when answers were cut";
    } else {
      EXPECT_EQ(wire, Pack(t.get())) << c.name;
      EXPECT_LT(wire.size(), c.limit) << c.name;
    }
  }
}

TEST(DnsServer, RepliesNeverExceedTheirLimit) {
  Fixture f;
  // A reverse answer (written without Fit) with a long host name and a long
  // question: still held to 512 bytes.
  std::string label(63, 'h');
  // Three labels of 63 and one of 61 make a name of 255 bytes on the wire, the longest allowed.
  // The question's name below takes 243, so header and question need 259 bytes and the answer 12 +
  // 255 more: 526, just over the limit.
  std::string host = label + "." + label + "." + label + "." + label.substr(0, 61) + ".";
  std::string rev;
  for (int i = 0; i < 32; ++i) rev += "0.";
  rev += "ip6.arpa.";
  std::string qname = label + "." + label + "." + label.substr(0, 40) + "." + rev;
  f.table.reverse[qname] = host;
  auto reply = f.server.Handle(Query(qname, LDNS_RR_TYPE_PTR), kFrom);
  ASSERT_TRUE(reply);
  EXPECT_LE(reply->size(), 512u);
  Msg r = Parse(reply);
  ASSERT_TRUE(r);
  EXPECT_TRUE(ldns_pkt_tc(r.get()));
}

TEST(DnsServer, RunServesWithWorkersUntilClosed) {
  Table table;
  table.hosts["nas.quillora.internal"] = {IP("10.255.0.11")};
  // Port 0 lets the system choose a free port; the client learns it from LocalAddr.
  auto pc = base::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(pc) << pc.error().Text();
  DnsServer server(DnsConfig{}, "1.2.0", *pc, &table, 3);
  std::thread run([&] { EXPECT_TRUE(server.Run()); });
  auto client = base::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(client);
  (void)(*client)->SetReadDeadline(base::RealClock().Now() + 10s);
  // The five-byte datagrams draw no reply, so the client waits for exactly 20. Replies may arrive
  // in any order from three workers, and as the queries are all alike the order doesn't matter.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE((*client)->WriteTo(Query("nas.quillora.internal.", LDNS_RR_TYPE_A), (*pc)->LocalAddr()));
    ASSERT_TRUE((*client)->WriteTo("short", (*pc)->LocalAddr())) << "no answer, serving goes on";
  }
  for (int i = 0; i < 20; ++i) {
    std::string buf(1500, '\0');
    auto p = (*client)->ReadFrom(buf);
    ASSERT_TRUE(p) << p.error().Text();
    Msg r = Parse(buf.substr(0, p->size));
    ASSERT_TRUE(r);
    EXPECT_EQ(ldns_rr_list_rr_count(ldns_pkt_answer(r.get())), 1u);
  }
  // Close is what makes Run return, so it must come before the join.
  EXPECT_TRUE(server.Close());
  run.join();
  EXPECT_TRUE(server.Close()) << "twice is harmless";
}

}  // namespace
}  // namespace parvane::dnsserver
