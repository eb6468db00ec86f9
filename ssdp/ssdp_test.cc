/*
 * Checks the SSDP module at two levels. The first tests call the message builders and readers
 * directly on strings, with no network. The lab tests then run an advertiser, searches and stub
 * devices on separate hosts of a simulated LAN, each opening its sockets on its own host's thread.
 * The interface setting is shared by the whole process, so each lab test sets it before opening a
 * socket through the module. Tests that need the lab are skipped where it is unavailable.
 */
#include "ssdp/ssdp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <thread>

#include "tests/netlab/netlab.h"

namespace quillora::ssdp {
namespace {

namespace netlab = tests::netlab;

// Every field is filled, so the optional LOCATION and SERVER lines appear in the messages built
// from it.
const Ad kAd{"quillora:agent", "unique:DEV1", "http://10.0.0.2:8896", "DEVICE_SERIAL:SN01", 1800};

TEST(SsdpMessages, ByteForByte) {
  // Empty location and server, to show that their lines disappear completely; the other lifetime
  // shows that max-age follows the Ad.
  const Ad bare{"quillora:agent", "unique:DEV1", "", "", 60};
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"alive", AliveMessage(kAd),
       "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: quillora:agent\r\nNTS: ssdp:alive\r\n"
       "USN: unique:DEV1\r\nLOCATION: http://10.0.0.2:8896\r\nSERVER: DEVICE_SERIAL:SN01\r\n"
       "CACHE-CONTROL: max-age=1800\r\n\r\n"},
      {"alive without location and server", AliveMessage(bare),
       "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: quillora:agent\r\nNTS: ssdp:alive\r\n"
       "USN: unique:DEV1\r\nCACHE-CONTROL: max-age=60\r\n\r\n"},
      {"bye", ByeMessage(kAd),
       "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: quillora:agent\r\nNTS: ssdp:byebye\r\n"
       "USN: unique:DEV1\r\n\r\n"},
      {"answer", ResponseMessage(kAd),
       "HTTP/1.1 200 OK\r\nEXT: \r\nST: quillora:agent\r\nUSN: unique:DEV1\r\nLOCATION: http://10.0.0.2:8896\r\n"
       "SERVER: DEVICE_SERIAL:SN01\r\nCACHE-CONTROL: max-age=1800\r\n\r\n"},
      {"answer without location and server", ResponseMessage(bare),
       "HTTP/1.1 200 OK\r\nEXT: \r\nST: quillora:agent\r\nUSN: unique:DEV1\r\nCACHE-CONTROL: max-age=60\r\n\r\n"},
      {"search", SearchMessage("Quillora:agent", 5),
       "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 5\r\n"
       "ST: Quillora:agent\r\n\r\n"},
  };
  // Whole messages are compared, so header order, line ends and the space after "EXT:" are all
  // pinned.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Builds a search by hand instead of with SearchMessage, so that MAN can be varied. It hides the
// module's function of the same name in this namespace; the lab tests therefore write
// ssdp::Search.
std::string Search(std::string_view st, std::string_view man = "\"ssdp:discover\"") {
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: " + std::string(man) +
         "\r\nMX: 2\r\nST: " + std::string(st) + "\r\n\r\n";
}

// Covers the three outcomes of handleRaw: an answer, silence and a failure. "M-SEARCH" without its
// space is silence, since it fails the prefix check, while "M-SEARCH *" passes it and then fails
// for want of a version.
TEST(SsdpHandleRaw, WhatIsAnswered) {
  struct Case {
    const char* name;
    std::string datagram;
    bool answered;
    // A "?" demands a failure but leaves its text open.
    std::string error;  // empty: no failure
  } cases[] = {
      {"own type", Search("quillora:agent"), true, ""},
      {"ssdp:all", Search("ssdp:all"), true, ""},
      {"root devices", Search("upnp:rootdevice"), true, ""},
      {"other letter case", Search("Quillora:agent"), false, ""},
      {"other type", Search("urn:schemas-upnp-org:device:InternetGatewayDevice:1"), false, ""},
      {"MAN without quotes", Search("ssdp:all", "ssdp:discover"), false, "unexpected MAN: ssdp:discover"},
      {"header names in small letters", "M-SEARCH * HTTP/1.1\r\nman: \"ssdp:discover\"\r\nst: ssdp:all\r\n\r\n",
       true, ""},
      {"notice of another host", AliveMessage(kAd), false, ""},
      {"answer of another host", ResponseMessage(kAd), false, ""},
      {"short datagram", "M-SEARCH", false, ""},
      {"head without its end", "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all", false, "?"},
      {"no version", "M-SEARCH *\r\n\r\n", false, "?"},
      {"broken header line", "M-SEARCH * HTTP/1.1\r\nno colon here\r\n\r\n", false, "?"},
  };
  for (const auto& c : cases) {
    auto r = handleRaw(kAd, c.datagram);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      if (c.error != "?") {
        EXPECT_EQ(r.error().Text(), c.error) << c.name;
      }
      // A failed result holds no value, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    // The outer result says whether reading worked, the inner optional whether there is something
    // to send.
    ASSERT_EQ(r->has_value(), c.answered) << c.name;
    // The answer names the advertiser's own type, whatever was searched.
    if (c.answered) {
      EXPECT_EQ(**r, ResponseMessage(kAd)) << c.name;
    }
  }
}

TEST(SsdpParseService, ReadsAnswers) {
  auto s = parseService("192.168.1.5:1900", ResponseMessage(kAd));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Type, "quillora:agent");
  EXPECT_EQ(s->USN, "unique:DEV1");
  EXPECT_EQ(s->Location, "http://10.0.0.2:8896");
  EXPECT_EQ(s->Server, "DEVICE_SERIAL:SN01");
  // Looked up in small letters although it was set in capitals: header names are matched without
  // regard to case.
  EXPECT_EQ(s->rawHeader.Get("server_addr"), "192.168.1.5:1900");
  EXPECT_EQ(s->rawHeader.Get("Cache-Control"), "max-age=1800");
  // The lifetime is available only as the raw header; the field stays empty even though the answer
  // has a max-age.
  EXPECT_FALSE(s->maxAge);

  // Without its final empty line, and with missing fields.
  auto bare = parseService("10.1.1.1:1900", "HTTP/1.1 200 OK\r\nST: x\r\nUSN: unique:A");
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_EQ(bare->USN, "unique:A");
  // A missing header reads as an empty string and is no failure.
  EXPECT_EQ(bare->Location, "");

  // A notice has the same kind of headers but begins with "NOTIFY", so the prefix check rejects it
  // before any parsing.
  auto notice = parseService("10.1.1.1:1900", AliveMessage(kAd));
  ASSERT_FALSE(notice);
  EXPECT_EQ(notice.error().Text(), "without HTTP prefix");
  // This one passes the prefix check and fails later, because its status line has no numeric code.
  EXPECT_FALSE(parseService("10.1.1.1:1900", "HTTP/1.1 OK\r\n\r\n"));
  EXPECT_FALSE(parseService("10.1.1.1:1900", ""));
}

// --- on a LAN of the lab

struct SsdpLab {
  // Declared first because the references below are filled from it, and members are initialised in
  // the order of declaration.
  netlab::Lab lab;
  netlab::Gateway& gw;
  netlab::Host& a;
  netlab::Host& b;
  netlab::Host& c;
  explicit SsdpLab(const char* name)
      : lab(name),
        gw(lab.AddGateway("gw", netlab::Nat::kPortRestricted)),
        a(lab.AddHost(gw, "a")),
        b(lab.AddHost(gw, "b")),
        c(lab.AddHost(gw, "c")) {
    // Names the interface outright, so the hosts do not depend on a list remembered from another
    // host or test.
    SetInterfaces({"eth0"});
  }
  // Gives the setting back, which also forgets the remembered list.
  ~SsdpLab() { SetInterfaces({}); }
};

TEST(SsdpLabTest, AdvertiserAnswersSearches) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  SsdpLab l("SsdpLabTest.AdvertiserAnswersSearches");
  Ad ad = kAd;
  // The location carries the lab address of this run, so the check below proves that the value
  // travelled through the answer.
  ad.location = "http://" + l.a.Address() + ":8896";
  // Run on host a's thread so that the socket belongs to that host. The later calls on the
  // advertiser come from the test's thread, which works because they only hand messages to its
  // tasks.
  auto adv = l.a.Thread().Run([&] { return Advertise(ad.st, ad.usn, ad.location, ad.server, ad.max_age); });
  ASSERT_TRUE(adv) << adv.error().Text();
  EXPECT_EQ((*adv)->LocalAddr().address, "239.255.255.250:1900");

  auto found = l.b.Thread().Run([] { return ssdp::Search("quillora:agent", 1, ""); });
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].USN, "unique:DEV1");
  EXPECT_EQ((*found)[0].Location, ad.location);
  // The answer leaves through the same socket that received the search, so its source port is
  // 1900.
  EXPECT_EQ((*found)[0].rawHeader.Get("SERVER_ADDR"), l.a.Address() + ":1900");

  auto all = l.b.Thread().Run([] { return ssdp::Search("ssdp:all", 1, ""); });
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  // A search for everything is answered with the advertiser's own type, not with "ssdp:all".
  EXPECT_EQ((*all)[0].Type, "quillora:agent");

  auto other_case = l.b.Thread().Run([] { return ssdp::Search("Quillora:agent", 1, ""); });
  ASSERT_TRUE(other_case);
  // The advertiser compares types by exact letter case, so the search succeeds with nothing found.
  EXPECT_TRUE(other_case->empty());

  // Notices reach a listener of the group on another host.
  auto listener = l.c.Thread().Run([] {
    base::ListenConfig lc;
    lc.control = [](std::string_view, std::string_view, int fd) -> base::Status {
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      return base::Ok();
    };
    return lc.ListenPacket("udp4", "239.255.255.250:1900");
  });
  ASSERT_TRUE(listener);
  auto joined = l.c.Thread().Run([&] {
    return base::ControlPacketConn(**listener, [](int fd) -> base::Status {
      ip_mreqn m{};
      inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
      // The index is looked up on host c's thread, since interface numbers belong to the host.
      m.imr_ifindex = static_cast<int>(if_nametoindex("eth0"));
      if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) return base::Fail("join");
      return base::Ok();
    });
  });
  ASSERT_TRUE(joined);
  // The listener has joined by now; notices sent earlier would be lost to it, as nothing repeats
  // them.
  ASSERT_TRUE((*adv)->Alive());
  ASSERT_TRUE((*adv)->Bye());
  std::vector<std::string> nts;
  std::string buf(2048, '\0');
  (void)(*listener)->SetReadDeadline(base::RealClock().Now() + std::chrono::seconds(3));
  // Ends with two notices or at the deadline, so a lost notice fails the comparison below instead
  // of hanging the test.
  while (nts.size() < 2) {
    auto p = (*listener)->ReadFrom(buf);
    if (!p) break;
    std::string_view d(buf.data(), p->size);
    if (d.find("NTS: ssdp:alive") != d.npos) nts.push_back("alive");
    if (d.find("NTS: ssdp:byebye") != d.npos) nts.push_back("byebye");
  }
  // The order holds because both notices pass through one queue and one send task.
  EXPECT_EQ(nts, (std::vector<std::string>{"alive", "byebye"}));
  (void)(*listener)->Close();

  EXPECT_TRUE((*adv)->Close());
  // The second call finds the connection already gone and reports success.
  EXPECT_TRUE((*adv)->Close());
  auto after = (*adv)->Alive();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "already closed");
  EXPECT_EQ((*adv)->Bye().error().Text(), "already closed");
}

// A stub device answers every search with a notice and two answers of
// other types: the search keeps both answers, in their order.
TEST(SsdpLabTest, SearchCollectsEveryAnswerInOrder) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  SsdpLab l("SsdpLabTest.SearchCollectsEveryAnswerInOrder");
  auto stub = l.a.Thread().Run([] {
    base::ListenConfig lc;
    lc.control = [](std::string_view, std::string_view, int fd) -> base::Status {
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // The stub joins the group in the hook itself, because it has no module code to do it.
      ip_mreqn m{};
      inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
      m.imr_ifindex = static_cast<int>(if_nametoindex("eth0"));
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
      return base::Ok();
    };
    return lc.ListenPacket("udp4", "239.255.255.250:1900");
  });
  ASSERT_TRUE(stub) << stub.error().Text();
  // The replies leave from a second socket with another port, so the search must accept answers
  // whatever port they come from.
  base::PacketConnPtr reply_sock = *l.a.Thread().Run([] { return base::ListenPacket("udp4", "0.0.0.0:0"); });
  // Handles a single search and ends. Its own deadline lets the thread finish, and the join below
  // return, even when no search arrives.
  std::thread device([&] {
    std::string buf(2048, '\0');
    (void)(*stub)->SetReadDeadline(base::RealClock().Now() + std::chrono::seconds(5));
    auto p = (*stub)->ReadFrom(buf);
    if (!p) return;
    (void)reply_sock->WriteTo(AliveMessage(kAd), p->from);
    (void)reply_sock->WriteTo("HTTP/1.1 200 OK\r\nST: other:first\r\nUSN: unique:ONE\r\n\r\n", p->from);
    (void)reply_sock->WriteTo("HTTP/1.1 200 OK\r\nST: other:second\r\nUSN: unique:TWO", p->from);
  });
  // Asks for a type that neither answer carries: Search does not filter by type.
  auto found = l.b.Thread().Run([] { return ssdp::Search("Quillora:agent", 1, ""); });
  // Joined before the first ASSERT, which leaves the function on failure; destroying a thread that
  // is still joinable would end the whole program.
  device.join();
  ASSERT_TRUE(found) << found.error().Text();
  // Three datagrams came, but the notice is dropped for its prefix. The second answer lacks its
  // empty line and still counts.
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].USN, "unique:ONE");
  EXPECT_EQ((*found)[1].USN, "unique:TWO");
  EXPECT_EQ((*found)[1].Type, "other:second");
  (void)(*stub)->Close();
  (void)reply_sock->Close();
}

// A host whose only interface with multicast has no IPv4 address.
TEST(SsdpLabTest, NoInterfaces) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  // Builds the lab without SsdpLab, which would name eth0 and so bypass the computed list this
  // test is about.
  netlab::Lab lab("SsdpLabTest.NoInterfaces");
  auto& gw = lab.AddGateway("gw", netlab::Nat::kPortRestricted);
  auto& h = lab.AddHost(gw, "h");
  h.Exec({"ip", "-4", "addr", "flush", "dev", "eth0"});
  // Clears the setting and the remembered list, so the host's interfaces are really examined and
  // none qualifies.
  SetInterfaces({});
  auto adv = h.Thread().Run([] { return Advertise("t", "unique:x", "", "", 1); });
  ASSERT_FALSE(adv);
  // The text of joinGroupIPv4 for an empty list, distinct from the one for interfaces that were
  // tried and failed to join.
  EXPECT_EQ(adv.error().Text(), "no interfaces");
  // Search opens its socket the same way, so it fails at once with the same text instead of
  // waiting out its second.
  auto s = h.Thread().Run([] { return ssdp::Search("t", 1, ""); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "no interfaces");
}

}  // namespace
}  // namespace quillora::ssdp
