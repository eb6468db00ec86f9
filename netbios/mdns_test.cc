/*
 * Tests the parser on datagrams built from zone-file text, and the browser against a responder on
 * loopback. Answer does the encoding for both. Responder runs its own thread, replies from a fixed
 * table and notes what it was asked, so the test can check the questions as well as the entries.
 * Giving the browser the responder's address as its group makes it send by unicast, and no
 * multicast network is needed.
 */
#include "netbios/mdns.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "lib/base/conn.h"

// ldns defines bool, true and false as macros unless <stdbool.h> came first.
#include <stdbool.h>  // NOLINT

#include <ldns/ldns.h>

namespace quillora::netbios {
namespace {

// An answer datagram holding the records, written in zone-file form.
std::string Answer(const std::vector<std::string>& answers, const std::vector<std::string>& additional = {}) {
  ldns_pkt* p = ldns_pkt_new();
  // Without the answer bit ParseMdnsAnswer refuses the datagram.
  ldns_pkt_set_qr(p, true);
  ldns_pkt_set_aa(p, true);
  auto add = [&](const std::string& text, ldns_pkt_section sec) {
    ldns_rr* rr = nullptr;
    EXPECT_EQ(ldns_rr_new_frm_str(&rr, text.c_str(), 120, nullptr, nullptr), LDNS_STATUS_OK) << text;
    // The packet takes over the record and counts it in its header, so one ldns_pkt_free at the
    // end covers all of them.
    ldns_pkt_push_rr(p, sec, rr);
  };
  for (const auto& a : answers) add(a, LDNS_SECTION_ANSWER);
  for (const auto& a : additional) add(a, LDNS_SECTION_ADDITIONAL);
  uint8_t* wire = nullptr;
  size_t size = 0;
  EXPECT_EQ(ldns_pkt2wire(&wire, p, &size), LDNS_STATUS_OK);
  std::string out(reinterpret_cast<char*>(wire), size);
  free(wire);
  ldns_pkt_free(p);
  return out;
}

TEST(MdnsAnswer, Records) {
  auto r = ParseMdnsAnswer(Answer({"_smb._tcp.local. 120 IN PTR NAS._smb._tcp.local."},
                                  {"NAS._smb._tcp.local. 120 IN SRV 0 0 445 nas.local.",
                                   "nas.local. 120 IN A 192.168.1.20", "nas.local. 120 IN AAAA fe80::1",
                                   "nas.local. 120 IN TXT \"x=y\""}));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->ptr.size(), 1u);
  EXPECT_EQ(r->ptr[0].second, "NAS._smb._tcp.local.");
  ASSERT_EQ(r->srv.size(), 1u);
  EXPECT_EQ(r->srv[0].target, "nas.local.");
  EXPECT_EQ(r->srv[0].port, 445);
  // The AAAA and TXT records were in the datagram too, but only the A record is collected.
  ASSERT_EQ(r->a.size(), 1u);
  EXPECT_EQ(r->a[0].second, "192.168.1.20");

  EXPECT_FALSE(ParseMdnsAnswer(""));
  // Twelve bytes are just a header; with every bit set it announces 65535 records in each section
  // and none follow.
  EXPECT_FALSE(ParseMdnsAnswer(std::string(12, '\xff')));
  auto q = MdnsQuestion({{"_smb._tcp.local.", 12}});
  ASSERT_TRUE(q);
  EXPECT_FALSE(ParseMdnsAnswer(*q)) << "a question is no answer";
}

// A responder on loopback: each question is answered from a table of
// answers by the name and type asked.
class Responder {
 public:
  explicit Responder(std::map<std::pair<std::string, int>, std::string> table) : table_(std::move(table)) {
    // Port 0 lets the system choose a free one, which Addr then reports to the test.
    sock_ = *base::ListenPacket("udp4", "127.0.0.1:0");
    task_ = std::thread([this] {
      std::string buf(1500, '\0');
      while (true) {
        auto p = sock_->ReadFrom(buf);
        if (!p) return;
        ldns_pkt* q = nullptr;
        if (ldns_wire2pkt(&q, reinterpret_cast<uint8_t*>(buf.data()), p->size) != LDNS_STATUS_OK) continue;
        ldns_rr_list* qs = ldns_pkt_question(q);
        for (size_t i = 0; i < ldns_rr_list_rr_count(qs); ++i) {
          ldns_rr* rr = ldns_rr_list_rr(qs, i);
          char* name = ldns_rdf2str(ldns_rr_owner(rr));
          std::string n(name);
          free(name);
          // The table's keys are lower case, while the browser may ask for a target as its SRV
          // record spells it.
          for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          {
            // The test thread reads this list through Asked while the responder is still running.
            std::lock_guard g(mu_);
            asked_.push_back(n + "/" + std::to_string(ldns_rr_get_type(rr)));
          }
          auto it = table_.find({n, ldns_rr_get_type(rr)});
          // An unlisted question gets silence, as with real multicast DNS. That is how v6.local.
          // stays without an IPv4 address.
          if (it != table_.end()) (void)sock_->WriteTo(it->second, p->from);
        }
        ldns_pkt_free(q);
      }
    });
  }
  ~Responder() {
    (void)sock_->Close();
    // The thread sits in ReadFrom, and closing the socket makes that read fail; joining before the
    // close would hang.
    task_.join();
  }
  std::string Addr() const { return sock_->LocalAddr().address; }
  std::vector<std::string> Asked() {
    std::lock_guard g(mu_);
    return asked_;
  }

 private:
  std::map<std::pair<std::string, int>, std::string> table_;
  base::PacketConnPtr sock_;
  std::mutex mu_;
  std::vector<std::string> asked_;
  std::thread task_;
};

// One instance comes whole with its pointer; the other needs its SRV
// record and its host's address asked for; one without an IPv4 address
// never comes; a pointer of another type is ignored.
TEST(MdnsBrowser, FindsInstancesAndAsksForWhatIsMissing) {
  Responder r({
      {{"_smb._tcp.local.", 12},
       Answer({"_smb._tcp.local. 120 IN PTR NAS._smb._tcp.local.", "_smb._tcp.local. 120 IN PTR tv._smb._tcp.local.",
               "_smb._tcp.local. 120 IN PTR v6._smb._tcp.local.", "_http._tcp.local. 120 IN PTR web._http._tcp.local."},
              {"NAS._smb._tcp.local. 120 IN SRV 0 0 445 NAS.local.", "nas.local. 120 IN A 192.168.1.20",
               "nas.local. 120 IN A 192.168.1.21", "v6._smb._tcp.local. 120 IN SRV 0 0 445 v6.local.",
               "v6.local. 120 IN AAAA fe80::2", "web._http._tcp.local. 120 IN SRV 0 0 80 web.local.",
               "web.local. 120 IN A 192.168.1.99"})},
      {{"tv._smb._tcp.local.", 33}, Answer({"tv._smb._tcp.local. 120 IN SRV 0 0 139 tv.local."})},
      {{"tv.local.", 1}, Answer({"tv.local. 120 IN A 192.168.1.30"})},
  });
  // The instance "tv" needs three rounds, for PTR, SRV and A. At 100 ms apart they fit well within
  // the two seconds given to Browse.
  auto b = NewMdnsBrowser({.group = r.Addr(), .interval = std::chrono::milliseconds(100)});
  ASSERT_TRUE(b);
  // Nothing is received until Browse returns, so the queue has room for more than the two expected
  // entries.
  MdnsQueue q(16);
  auto deadline = base::RealClock().Now() + std::chrono::seconds(2);
  ASSERT_TRUE((*b)->Browse("_smb._tcp", "local.", deadline, q));
  EXPECT_TRUE(q.Closed());
  std::vector<MdnsEntry> got;
  while (auto e = q.TryReceive()) got.push_back(*e);
  // "v6" is left out for want of an IPv4 address, and "web" for its type, although its SRV and A
  // records came complete.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Instance, "NAS._smb._tcp.local.");
  // The SRV record says "NAS.local." and the A records "nas.local.": they are matched without
  // regard to case, yet the name is delivered as the SRV record wrote it.
  EXPECT_EQ(got[0].HostName, "NAS.local.");
  EXPECT_EQ(got[0].AddrIPv4, (std::vector<std::string>{"192.168.1.20", "192.168.1.21"}));
  EXPECT_EQ(got[1].HostName, "tv.local.");
  EXPECT_EQ(got[1].Port, 139);
  EXPECT_EQ(got[1].AddrIPv4, std::vector<std::string>{"192.168.1.30"});
  auto asked = r.Asked();
  // Entries are numbered by record type: 33 is SRV and 1 is A. Both records were absent from the
  // first answer, so the browser had to ask.
  EXPECT_NE(std::find(asked.begin(), asked.end(), "tv._smb._tcp.local./33"), asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), "tv.local./1"), asked.end());
}

}  // namespace
}  // namespace quillora::netbios
