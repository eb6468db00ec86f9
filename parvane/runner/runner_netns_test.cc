// The runner on the TUN device "utun335" in a network namespace of the
// test, with the stand-in listener and the DNS responder: what programs on
// this computer see (dig, curl, kernel sockets).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/base/task.h"
#include "parvane/common/netns_testing.h"
#include "parvane/common/settings.h"
#include "parvane/dnsserver/ldns_include.h"
#include "parvane/runner/runner.h"
#include "tests/linklistener/linklistener.h"

namespace parvane::runner {
namespace {

namespace base = quillora::base;
namespace ll = quillora::tests::linklistener;
namespace nl = quillora::tests::netlab;
using namespace std::chrono_literals;

// A namespace whose programs resolve through 10.255.0.2 (ip netns exec
// mounts /etc/netns/<ns>/resolv.conf), with the runner on "utun335", the
// responder serving its captured datagrams, and the stand-in listener.
class Lab {
 public:
  // The resolver file is written before the first command runs, since ip netns exec mounts it into
  // the command's own view. The device exists only once Start has returned, so the address, link
  // and route commands come after it. If a step throws, the destructor of Lab does not run, and
  // only the members built so far clean up after themselves.
  explicit Lab(const std::string& name) : ns_(name), etc_("/etc/netns/" + ns_.Name()) {
    std::filesystem::create_directories(etc_.path);
    std::ofstream(etc_.path + "/resolv.conf") << "nameserver 10.255.0.2\noptions timeout:2 attempts:1\n";
    RunnerConfig cfg;
    cfg.Device = "utun335";
    runner_ = LinkRunner::NewLinkRunner(cfg);
    // Start runs on the namespace's thread because a network namespace belongs to a thread on
    // Linux. Started from the test's own thread, the device would appear in the host's network
    // instead.
    auto started = ns_.Thread().Run([&] { return runner_->Start(); });
    if (!started) throw std::runtime_error(started.error().Text());
    ns_.Ip({"addr", "add", "10.255.0.1", "peer", "10.255.0.2", "dev", "utun335"});
    ns_.Ip({"link", "set", "utun335", "up"});
    ns_.Ip({"route", "add", "10.255.0.0/16", "dev", "utun335"});
    // The listener's socket is opened on the same thread, so the runner inside the namespace can
    // reach it on loopback.
    auto l = ns_.Thread().Run([&] { return ll::LinkListener::Start(secret_); });
    if (!l) throw std::runtime_error(l.error().Text());
    listener_ = std::move(*l);
    // The runner and the listener must hold the same secret before the first flow, because a
    // runner without one closes each flow at once.
    runner_->SetHeaderSecret(secret_);
    runner_->UpdateIpHost(listener_->Address(), {{"10.255.0.11", "nas." + common::LookupDomain()}});
    dns_ = std::make_unique<dnsserver::DnsServer>(dnsserver::DnsConfig{}, "1.2.0", runner_->DnsPacketConn(),
                                                  runner_.get());
    // Run blocks until Close, hence a thread of its own, which the destructor joins.
    dns_task_ = std::thread([this] { dns_->Run(); });
  }
  // Closing the responder makes Run return, so the join can finish; a thread still joinable at its
  // destruction would end the process. The responder uses the runner's packet connection and host
  // table, so it goes before the runner. A test may already have closed the runner, and the second
  // Close then only returns an error that is ignored here.
  ~Lab() {
    dns_->Close();
    dns_task_.join();
    runner_->Close();
    listener_->Close();
  }
  parvane::testing::Netns& ns() { return ns_; }
  LinkRunner& runner() { return *runner_; }
  ll::LinkListener& listener() { return *listener_; }
  template <typename F>
  auto Run(F&& f) {
    // Runs f on the namespace's thread and hands back its result. A socket opened there stays in
    // the namespace and can be used from the test's thread afterwards.
    return ns_.Thread().Run(std::forward<F>(f));
  }
  // A command inside the namespace; its output, or the failure's text.
  std::string Exec(std::vector<std::string> argv) {
    // For dig the command becomes: ip netns exec, the namespace's name, then dig and its
    // arguments. It has 30 s to finish.
    std::vector<std::string> full{nl::FindTool("ip"), "netns", "exec", ns_.Name()};
    full.insert(full.end(), argv.begin(), argv.end());
    return nl::RunCommand(full, 30s).output;
  }

 private:
  // The namespace's resolver file, removed also when the set-up fails.
  struct EtcDir {
    explicit EtcDir(std::string p) : path(std::move(p)) {}
    ~EtcDir() {
      // The overload with an error code does not throw on a file system error, which matters in a
      // destructor that may run while another exception unwinds.
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
    std::string path;
  };
  // The order of these members matters: etc_ takes its path from ns_, and members are destroyed in
  // reverse, so dns_ goes before the runner_ it points to and the namespace goes last.
  parvane::testing::Netns ns_;
  EtcDir etc_;
  proxy::HeaderSecret secret_ = proxy::NewHeaderSecret();
  std::unique_ptr<LinkRunner> runner_;
  std::unique_ptr<ll::LinkListener> listener_;
  std::unique_ptr<dnsserver::DnsServer> dns_;
  std::thread dns_task_;
};

// GTEST_SKIP returns from the enclosing function, so the macro belongs in the test body itself.
// The tool must be a string literal, as it is joined to the message by the preprocessor.
#define SKIP_WITHOUT(tool) \
  if (nl::FindTool(tool).empty()) GTEST_SKIP() << "needs " tool ": run scripts/setup"

TEST(RunnerNetns, DigAnswers) {
  PARVANE_SKIP_WITHOUT_ROOT();
  SKIP_WITHOUT("dig");
  Lab lab("dig");
  const std::string dom = common::LookupDomain();
  auto dig = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"dig", "@10.255.0.2", "+tries=1", "+time=3"};
    argv.insert(argv.end(), args.begin(), args.end());
    return lab.Exec(argv);
  };
  // Each case gives dig's arguments and the texts that must all occur in its output. The
  // upper-case NAS is found and comes back in the question's own case, although the runner's table
  // is case-sensitive, so the name is folded before the lookup. A name of the zone without an A
  // record, or asked for AAAA, gives SERVFAIL, while a reverse lookup of an unknown address gives
  // REFUSED.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;  // parts the output must hold
  } cases[] = {
      {{"NAS." + dom, "A"}, {"status: NOERROR", "NAS." + dom + ".\t30\tIN\tA\t10.255.0.11"}},
      {{common::EchoName(), "A"}, {"status: NOERROR", "\t30\tIN\tA\t10.255.0.2"}},
      {{"nas." + dom, "AAAA"}, {"status: SERVFAIL"}},
      {{"other." + dom, "A"}, {"status: SERVFAIL"}},
      {{"-x", "10.255.0.2"}, {"status: NOERROR", "PTR\t" + common::EchoName() + "."}},
      {{"-x", "10.255.0.77"}, {"status: REFUSED"}},
      {{"-x", "2001:db8::1"}, {"status: REFUSED"}},
      {{"-c", "CH", "-t", "TXT", "version.bind"}, {"status: NOERROR", "\"1.2.0\"", "flags: qr aa rd ra"}},
      {{"-c", "CH", "-t", "TXT", "id.server"}, {"status: NOERROR", "\"localhost\""}},
      {{"-c", "CH", "-t", "A", "version.bind"}, {"status: SERVFAIL", "flags: qr aa rd ra"}},
      {{"+bufsize=300", "nas." + dom, "A"}, {"status: NOERROR", "10.255.0.11"}},
  };
  for (const auto& c : cases) {
    std::string out = dig(c.args);
    for (const auto& w : c.want) EXPECT_NE(out.find(w), std::string::npos) << c.args.back() << ": " << w << "\n" << out;
  }
}

// Builds the wire form of a recursive A query. The id is chosen by the caller so that replies can
// be matched to queries with IdOf.
std::string Query(const std::string& name, uint16_t id) {
  ldns_pkt* p = nullptr;
  EXPECT_EQ(ldns_pkt_query_new_frm_str(&p, name.c_str(), LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD), LDNS_STATUS_OK);
  dnsserver::Msg m(p);
  ldns_pkt_set_id(p, id);
  return dnsserver::Pack(p);
}

// Reads the id from the first two bytes, high byte first: 02 01 gives 0x0201. The casts through
// uint8_t keep a byte of 0x80 or more from being sign-extended. The input must hold at least two
// bytes.
uint16_t IdOf(std::string_view b) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[0]) << 8) | static_cast<uint8_t>(b[1]));
}

TEST(RunnerNetns, ScreeningOfRawDatagrams) {
  PARVANE_SKIP_WITHOUT_ROOT();
  Lab lab("screen");
  auto sock = lab.Run([] { return base::ListenPacket("udp", "10.255.0.1:0"); });
  ASSERT_TRUE(sock) << sock.error().Text();
  auto& s = **sock;
  const base::Addr dns{"udp", "10.255.0.2:53"};
  std::string good = Query("nas." + common::LookupDomain() + ".", 0x0101);
  // A DNS header is 12 bytes long, so what remains is the bare question, ready to be put behind a
  // handmade header.
  std::string question = good.substr(12);
  // Packs six 16-bit fields, high byte first: id, flags, question count and three record counts of
  // zero.
  auto header = [](uint16_t id, uint16_t flags, uint16_t qd) {
    std::string h;
    for (uint16_t v : {id, flags, qd, uint16_t{0}, uint16_t{0}, uint16_t{0}}) {
      h.push_back(static_cast<char>(v >> 8));
      h.push_back(static_cast<char>(v & 0xFF));
    }
    return h;
  };
  // The flags 0x8100 set the response bit, and 2 << 11 puts 2 into the opcode field. Code 4 means
  // not implemented and 1 a format error. The undecodable name is a compression pointer to offset
  // 12, which is the pointer itself. Its length 6 is given because the literal holds zero bytes.
  // The last datagram is one byte short of a header.
  struct Case {
    std::string name;
    std::string datagram;
    int rcode;  // -1: no answer
  } cases[] = {
      {"response bit", header(0x0201, 0x8100, 1) + question, -1},
      {"opcode 2", header(0x0202, 2 << 11, 1) + question, 4},
      {"two questions", header(0x0203, 0x0100, 2) + question + question, 1},
      {"undecodable", header(0x0204, 0x0100, 1) + std::string("\xc0\x0c\x00\x01\x00\x01", 6), 1},
      {"11 bytes", good.substr(0, 11), -1},
  };
  (void)s.SetReadDeadline(base::RealClock().Now() + 20s);
  // Each datagram is followed by a good query; the workers may answer the
  // two in either order, and an answer that should not exist shows up as
  // an id nobody expects.
  uint16_t probe = 0x0300;
  auto follow = [&] {
    EXPECT_TRUE(s.WriteTo(Query("nas." + common::LookupDomain() + ".", ++probe), dns));
  };
  // A failed read yields two zero bytes, so IdOf stays within bounds and the id 0 matches no
  // probe.
  auto read = [&]() -> std::string {
    std::string buf(1500, '\0');
    auto p = s.ReadFrom(buf);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? buf.substr(0, p->size) : std::string(2, '\0');
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(s.WriteTo(c.datagram, dns)) << c.name;
    follow();
    std::string first = read();
    // With no answer due, the one read must bring the probe. A wrong answer that arrives later
    // would turn up in a following read, under an id that does not fit.
    if (c.rcode < 0) {
      EXPECT_EQ(IdOf(first), probe) << c.name << " got an answer";
      continue;
    }
    std::string second = read();
    // Two answers are due in unknown order; the one without the probe's id is taken as the answer
    // to the case.
    std::string bad = IdOf(first) == probe ? second : first;
    EXPECT_EQ(IdOf(IdOf(first) == probe ? first : second), probe) << c.name;
    ASSERT_EQ(IdOf(bad), IdOf(c.datagram)) << c.name;
    // The response code is the low four bits of the fourth header byte.
    EXPECT_EQ(static_cast<uint8_t>(bad[3]) & 0xF, c.rcode) << c.name;
  }
  // The last case expects silence, so one more probe is needed to catch an answer that came after
  // its read.
  follow();
  EXPECT_EQ(IdOf(read()), probe) << "no late answer";
}

TEST(RunnerNetns, FiveThousandSources) {
  PARVANE_SKIP_WITHOUT_ROOT();
  Lab lab("sources");
  constexpr int kSources = 5000;
  std::string q = Query("nas." + common::LookupDomain() + ".", 7);
  int answered = lab.Run([&] {
    int n = 0;
    for (int i = 0; i < kSources; ++i) {
      // Ports 20000 to 24999 make each socket a source of its own for the runner. A bind, write or
      // read that fails is only left out of the count, and the comparison after the loop then
      // fails.
      auto s = base::ListenPacket("udp", "10.255.0.1:" + std::to_string(20000 + i));
      if (!s) continue;
      (void)(*s)->SetReadDeadline(base::RealClock().Now() + 5s);
      if (!(*s)->WriteTo(q, base::Addr{"udp", "10.255.0.2:53"})) continue;
      std::string buf(600, '\0');
      auto p = (*s)->ReadFrom(buf);
      // More than 12 bytes means there is something behind the header, and a zero code means
      // success.
      if (p && p->size > 12 && (static_cast<uint8_t>(buf[3]) & 0xF) == 0) ++n;
      (*s)->Close();
    }
    return n;
  });
  EXPECT_EQ(answered, kSources);
  EXPECT_LE(lab.runner().DnsPacketConn()->Sources(), kDefaultDnsSourceLimit) << "source entries are capped";
  // The lower bound shows that entries really pile up to the cap, with ten of slack. It needs
  // kSources to stay large enough to fill the table.
  EXPECT_GE(lab.runner().DnsPacketConn()->Sources(), kDefaultDnsSourceLimit - 10);
}

// Answers one HTTP request with the request itself as the body.
class HttpEcho {
 public:
  // One task accepts until the listener closes, and each connection gets a task of its own. The
  // connection is captured by value, because the loop's variable is gone by the time the task
  // runs.
  explicit HttpEcho(base::ListenerPtr l) : l_(std::move(l)) {
    tasks_.Go([this] {
      while (true) {
        auto c = l_->Accept();
        if (!c) return;
        tasks_.Go([c = *c] {
          std::string req;
          char buf[4096];
          // The blank line may be split over two reads, so the whole text so far is searched. An
          // error or an early end stops the loop, and what has arrived is still echoed.
          while (req.find("\r\n\r\n") == std::string::npos) {
            auto n = c->Read(buf);
            if (!n || *n == 0) break;
            req.append(buf, *n);
          }
          (void)c->Write("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(req.size()) + "\r\n\r\n" + req);
          c->Close();
        });
      }
    });
  }
  // Closing the listener makes Accept fail, which ends the accept loop; without it Wait would
  // never return.
  ~HttpEcho() {
    l_->Close();
    tasks_.Wait();
  }
  std::string Address() const { return l_->ListenAddr().address; }

 private:
  base::ListenerPtr l_;
  base::TaskGroup tasks_;
};

TEST(RunnerNetns, CurlByNameReachesTheListener) {
  PARVANE_SKIP_WITHOUT_ROOT();
  SKIP_WITHOUT("curl");
  Lab lab("curl");
  auto hl = lab.Run([] { return base::Listen("tcp", "127.0.0.1:0"); });
  ASSERT_TRUE(hl);
  HttpEcho http(*hl);
  // Sends flows for the invented address to the local HTTP server. Destinations without a mapping
  // are echoed, as the other tests rely on.
  lab.listener().Map("10.255.0.11:80", http.Address());
  std::string host = "nas." + common::LookupDomain();
  std::string out = lab.Exec({"curl", "-sS", "--max-time", "10", "http://" + host + "/hello"});
  EXPECT_NE(out.find("GET /hello HTTP/1.1"), std::string::npos) << out;
  EXPECT_NE(out.find("Host: " + host), std::string::npos) << out;
  auto recs = lab.listener().Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].destination, "10.255.0.11:80");
  EXPECT_EQ(recs[0].length, 45);
  // The length 7 is needed because the literal holds zero bytes. The last two bytes are the port,
  // high byte first: 0x0050 is 80.
  EXPECT_EQ(recs[0].addr, std::string("\x01\x0a\xff\x00\x0b\x00\x50", 7));
  EXPECT_TRUE(recs[0].error.empty());
}

TEST(RunnerNetns, HalfCloseEndsBothEnds) {
  PARVANE_SKIP_WITHOUT_ROOT();
  Lab lab("half");
  auto c = lab.Run([] { return base::Dial("tcp", "10.255.0.11:7", 5s); });
  ASSERT_TRUE(c) << c.error().Text();
  (void)(*c)->SetDeadline(base::RealClock().Now() + 10s);
  ASSERT_TRUE((*c)->Write("echo me"));
  char buf[7];
  ASSERT_TRUE(base::ReadFull(**c, buf));
  EXPECT_EQ(std::string_view(buf, 7), "echo me");
  // Only the sending side is closed here, yet the runner ends the whole flow. The read after it
  // must succeed with 0 bytes, an orderly end and not a reset.
  ASSERT_TRUE((*c)->CloseWrite());
  auto n = (*c)->Read(buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 0u) << "the flow ended: the program reads the end";
  EXPECT_TRUE(lab.listener().WaitIdle(5s)) << "the listener's end was closed too";
  (*c)->Close();
}

// Flows and queries in flight while the runner closes (run it under
// ThreadSanitizer too: scripts/build tsan).
TEST(RunnerNetns, FlowsAndQueriesWhileClosing) {
  PARVANE_SKIP_WITHOUT_ROOT();
  Lab lab("closing");
  std::atomic<bool> stop{false};
  std::atomic<int> echoes{0}, answers{0};
  base::TaskGroup g;
  std::string q = Query("nas." + common::LookupDomain() + ".", 9);
  for (int i = 0; i < 8; ++i) {
    // The tasks are started from the namespace's thread because a new thread inherits the
    // namespace of the one that creates it.
    lab.Run([&] {
      g.Go([&] {
        while (!stop.load()) {
          auto c = base::Dial("tcp", "10.255.0.11:9", 2s);
          // Dials fail once the runner has closed, so the loop keeps trying until stop is set.
          if (!c) continue;
          (void)(*c)->SetDeadline(base::RealClock().Now() + 5s);
          char b[3];
          if ((*c)->Write("abc") && base::ReadFull(**c, b)) ++echoes;
          (*c)->Close();
        }
      });
      g.Go([&] {
        auto s = base::ListenPacket("udp", "10.255.0.1:0");
        if (!s) return;
        while (!stop.load()) {
          (void)(*s)->SetReadDeadline(base::RealClock().Now() + 200ms);
          (void)(*s)->WriteTo(q, base::Addr{"udp", "10.255.0.2:53"});
          std::string buf(600, '\0');
          // The 200 ms deadline lets the loop look at stop again when no answer comes any more.
          if ((*s)->ReadFrom(buf)) ++answers;
        }
        (*s)->Close();
      });
    });
  }
  // Waits up to 1000 times 10 ms, so the runner is closed only when both kinds of traffic are
  // known to flow.
  for (int i = 0; i < 1000 && (echoes.load() < 50 || answers.load() < 50); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(echoes.load(), 50);
  EXPECT_GE(answers.load(), 50);
  // The tasks still run at this point, so Close meets live dials and queries; stop is set only
  // afterwards. The flow count is zero as soon as Close returns, without polling.
  ASSERT_TRUE(lab.runner().Close());
  EXPECT_EQ(lab.runner().Flows(), 0u);
  stop.store(true);
  g.Wait();
  EXPECT_TRUE(lab.listener().WaitIdle(5s));
}

}  // namespace
}  // namespace parvane::runner
