/*
 * Runs the registration against real loopback connections and checks both the returned result and
 * what the device's service and key cache hold afterwards. The far end is a scripted TlsPeer where
 * the raw bytes matter, a configurable fake cloud for refusals and certificates, and a bare
 * listener for the silent peer. Each test builds a device, directs its dialling to that far end
 * and calls NewServerPeer. Data passed from a far-end thread to the test is guarded by a mutex or
 * read after the thread has been joined.
 */
#include "device/serverpeer.h"

#include <gtest/gtest.h>

#include "app/api/errors.h"
#include "device/errors.h"
#include "device/testing_util_test.h"
#include "lib/tlsconn/testing_util.h"
#include "lib/tlsconn/tlsconn.h"
#include "smux/session.h"

namespace quillora::device {
namespace {

using namespace testing;

// A peer server of the test's own on loopback: TLS with the fake cloud's
// server identity, a client certificate of its CA required; the test
// serves the one connection.
class TlsPeer {
 public:
  // The listener is bound before the thread starts, so Addr() is valid as soon as the constructor
  // returns and a client may dial before Accept runs. The thread takes its own copy of serve, so
  // the caller's function object need not outlive this call.
  explicit TlsPeer(std::function<void(base::ConnPtr)> serve) {
    const fc::Identity& id = SharedIdentity();
    tlsconn::Config sc;
    sc.certificate = *tlsconn::LoadX509KeyPair(id.server_cert, id.server_key);
    sc.client_auth = tlsconn::ClientAuth::kRequireAndVerifyClientCert;
    sc.client_cas = tlsconn::CertPool::New();
    EXPECT_TRUE(sc.client_cas->AppendPEM(id.ca_pem));
    ctx_ = *tlsconn::NewServerContext(sc);
    // Port 0 lets the system choose a free port, which Addr() then reports, so tests do not
    // collide.
    l_ = *base::Listen("tcp", "127.0.0.1:0");
    task_ = std::thread([this, serve] {
      auto c = l_->Accept();
      if (!c) return;
      auto s = tlsconn::Server(*c, ctx_);
      (void)s->SetDeadline(base::RealClock().Now() + kBound);
      // The deadline set above covers the handshake and whatever serve reads or writes, so a stuck
      // exchange ends by itself. A serve function that goes on to run a session has to clear it.
      serve(s);
    });
  }
  // The listener is closed first because the thread may still be waiting in Accept when no client
  // ever came; join would then not return. If serve is running, join waits for it to finish.
  ~TlsPeer() {
    (void)l_->Close();
    task_.join();
  }
  std::string Addr() const { return l_->ListenAddr().address; }

 private:
  tlsconn::ContextPtr ctx_;
  base::ListenerPtr l_;
  std::thread task_;
};

// 56 is the shortest length the registration accepts, so these keys sit exactly on the limit.
std::string Key56(char c) { return std::string(56, c); }

msg::DeviceUser User(int32_t id, std::string token, std::string nick) {
  msg::DeviceUser u;
  u.UserId = id;
  u.UserToken = std::move(token);
  u.UserAddr = "127.0.0.1:1";
  u.TransKey = Key56('t');
  u.Nickname = std::move(nick);
  return u;
}

// The registration leaves in one write: both framed records arrive in one
// read. The features map one to one; the answer's later duplicate user
// wins; the session serves the streams the cloud opens.
TEST(ServerPeer, RegistrationAndSession) {
  // Declared before peer on purpose: peer is destroyed first and joins its thread, so the thread
  // never touches variables that are already gone.
  std::string first_read;
  std::mutex mu;
  std::shared_ptr<smux::Session> cloud_side;
  base::StopSignal done;
  TlsPeer peer([&](base::ConnPtr c) {
    std::string buf(64 * 1024, '\0');
    auto n = c->Read(buf);
    if (!n) return;
    {
      // Stored before the answer is sent, so first_read is complete by the time NewServerPeer
      // returns.
      std::lock_guard lk(mu);
      first_read.assign(buf.data(), *n);
    }
    msg::DeviceRegistResponse resp;
    resp.ServerKey = Key56('k');
    resp.ExternalIpv4 = "203.0.113.7";
    resp.DeviceBussinessId = 77;
    resp.OwnerUserId = 9;
    // Three entries but two tokens: the map keeps "tok-b" and the later "tok-a", hence the size of
    // 2 and the nickname "second" expected below.
    resp.DeviceUsers = {User(9, "tok-a", "first"), User(4, "tok-b", "other"), User(9, "tok-a", "second")};
    if (!conn::PackConnMessage(*c, resp)) return;
    (void)c->SetDeadline(base::TimePoint{});
    // The cloud takes the client role because the device runs Session::Server on its end; the two
    // ends must differ.
    auto s = smux::Session::Client(c, api::ControlSessionConfig());
    if (!s) return;
    {
      std::lock_guard lk(mu);
      cloud_side = *s;
    }
    // Keeps this thread inside serve until the test has finished with the session, or for kBound
    // at most.
    done.WaitFor(kBound);
  });
  auto d = NewDevice(nullptr);
  ASSERT_TRUE(d);
  api::AppFeature& f = d->app->Feature();
  // Seven features are switched on and five are left off. The checks below cover both groups, so a
  // flag copied into the wrong field shows up in one of them.
  f.SearchSupported = true;
  f.SMBSupported = true;
  f.ArchiveSupported = true;
  f.ImageThumbnail = true;
  f.SFTPSupported = true;
  f.RecycleSupported = true;
  f.RelaySupported = true;
  f.MemoryTotal = 123456789;
  d->app->StaticInfo().InitialName = "my nas";
  d->app->StaticInfo().SupplierCode = "sup-1";
  std::string addr = peer.Addr();
  d->app->hooks.DialPeer = [addr]() { return base::Dial("tcp", addr, kBound); };

  auto p = NewServerPeer(*d->app, "SN1", kStorage, "", api::DeviceType::DeviceTypeShare);
  ASSERT_TRUE(p) << p.error().Text();
  api::ServerPeerPtr sp = *p;

  std::string got;
  {
    std::lock_guard lk(mu);
    got = first_read;
  }
  // Each length is checked before it is used. With l1 = 30, the second length is read at offset 34
  // and its body starts at 38, so at least 38 bytes must be there.
  ASSERT_GE(got.size(), 8u);
  uint32_t l1 = conn::GetLE32(got.data());
  ASSERT_LE(8u + l1, got.size());
  uint32_t l2 = conn::GetLE32(got.data() + 4 + l1);
  ASSERT_EQ(got.size(), 8u + l1 + l2) << "both records in the first read";
  msg::Message m;
  ASSERT_TRUE(m.Unmarshal(std::string_view(got).substr(4, l1)));
  msg::DeviceRegistRequest req;
  ASSERT_TRUE(req.Unmarshal(std::string_view(got).substr(8 + l1, l2)));
  EXPECT_EQ(m.Path, "/device/peer");
  EXPECT_EQ(m.Action, "POST");
  EXPECT_EQ(m.Version, "1.7.5");
  EXPECT_EQ(m.FromUser, "");
  EXPECT_EQ(req.DeviceId, kStorage);
  EXPECT_EQ(req.AuthCode, "SN1");
  EXPECT_EQ(req.DeviceType, api::DeviceType::DeviceTypeShare);
  EXPECT_EQ(req.LocalIpv4, "127.0.0.1");
  EXPECT_NE(req.LocalPort, 0);
  EXPECT_EQ(req.InitialName, "my nas");
  EXPECT_EQ(req.Platform, "darwin");
  EXPECT_EQ(req.Supplier, "sup-1");
  ASSERT_TRUE(req.Feature);
  const msg::DeviceFeature& df = *req.Feature;
  EXPECT_TRUE(df.Search && df.Smb && df.Archive && df.ImageThumbnail && df.Sftp && df.Recycle && df.Relay);
  EXPECT_FALSE(df.Action || df.Bisync || df.S3CIncrement || df.VideoThumbnail || df.Webdav);
  EXPECT_EQ(df.MemoryTotal, 123456789);

  EXPECT_EQ(sp->ID(), m.RequestId);
  EXPECT_EQ(sp->DeviceBussinessId(), 77);
  EXPECT_EQ(sp->ServerKey(), Key56('k'));
  auto a = sp->GetDeviceUser("tok-a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Nickname, "second");
  EXPECT_EQ(sp->GetDeviceUsers().size(), 2u);
  auto missing = sp->GetDeviceUser("nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "device user not found");
  EXPECT_FALSE(sp->GetDeviceUserRepos().has_value());
  api::DeviceRepoMap repos;
  repos["tok-a"].UserToken = "tok-a";
  sp->UpdateUserRepos(repos);
  auto copy = sp->GetDeviceUserRepos();
  ASSERT_TRUE(copy);
  // Erasing from the returned map must leave the peer's own map whole, which shows that callers
  // get a copy.
  copy->erase("tok-a");
  EXPECT_EQ(sp->GetDeviceUserRepos()->size(), 1u);
  EXPECT_EQ(sp->Addr().address.rfind("127.0.0.1:", 0), 0u);

  // What the registration hands on: the external address, the owner, the
  // key cache.
  msg::NetInfo facts;
  ASSERT_TRUE(d->service->GetLocalNetInfo(facts));
  EXPECT_EQ(facts.ExternalIpv4, "203.0.113.7");
  // The answer names owner 9, and the user entries with that id carry "tok-a".
  EXPECT_EQ(d->service->GetOwnerUserToken(), "tok-a");
  EXPECT_EQ(d->link->KeyCache()->ServerKey(), Key56('k'));
  EXPECT_EQ(d->link->KeyCache()->DeviceBussinessId(), 77);
  EXPECT_EQ(d->link->KeyCache()->GetDeviceUsers().size(), 2u);

  // The cloud opens a stream; the device accepts it.
  std::shared_ptr<smux::Session> cs;
  // The far end creates its session after sending the answer, so NewServerPeer can return before
  // cloud_side is set; hence the polling.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    cs = cloud_side;
    return cs != nullptr;
  }));
  auto st = cs->Open();
  ASSERT_TRUE(st);
  ASSERT_TRUE((*st)->Write("ping"));
  auto acc = sp->Accept();
  ASSERT_TRUE(acc);
  char b[4];
  ASSERT_TRUE(base::ReadFull(**acc, b));
  EXPECT_EQ(std::string(b, 4), "ping");

  ASSERT_TRUE(sp->Close());
  // The signal is reached through the session's own end, not set by Close directly, so the test
  // waits for it. Only then are IsClosed and the failing Accept checked.
  EXPECT_TRUE(sp->DieChannel()->WaitFor(kBound));
  EXPECT_TRUE(sp->IsClosed());
  EXPECT_FALSE(sp->Accept());
  // Releases the far-end thread; without it the destructor of peer could wait for as long as
  // kBound.
  done.Close();
}

// The answer's status decides the error; a refused token or a deleted
// device is published before the error returns.
TEST(ServerPeer, RefusedRegistrations) {
  struct Case {
    int success;
    std::string text;
    std::string item;  // the StateChanged item, "" for none
  };
  // The first four rows each have a case of their own in the code; 7 stands for any other status,
  // whose number must appear in the text.
  const Case cases[] = {{-101, "token error", "tokenerror"},
                        {-102, "device deleted error", "devicedeleted"},
                        {-201, "multiple progress", ""},
                        {-300, "server error", ""},
                        {7, "server error=7", ""}};
  auto cloud = StartCloud();
  ASSERT_TRUE(cloud);
  auto d = NewDevice(cloud.get());
  ASSERT_TRUE(d);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.success);
    ASSERT_TRUE(cloud->Settings({{"registSuccess", {{"*", c.success}}}}));
    // Subscribed before the call, since the event is published while NewServerPeer is still
    // running.
    Events ev(d->app->Logger(), events::StateChanged);
    auto p = NewServerPeer(*d->app, "SN1", kStorage, "", api::DeviceType::DeviceTypeShare);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), c.text);
    if (c.success == -102) {
      EXPECT_TRUE(p.error().Is(api::ErrDeviceDeleted()));
    }
    if (c.item.empty()) {
      EXPECT_TRUE(ev.Quiet());
    } else {
      auto e = ev.Next();
      ASSERT_TRUE(e) << e.error().Text();
      EXPECT_EQ(e->data, json({{"item", c.item}}));
      EXPECT_TRUE(ev.Quiet());
    }
  }
  // Checked after all the cases, so it shows that none of the refusals put a server key in the
  // cache.
  EXPECT_TRUE(d->link->KeyCache()->ServerKey().empty());
}

// A registration whose server key is too short to split is refused whole:
// nothing is handed on and no session stays.
TEST(ServerPeer, ShortServerKeyRefused) {
  auto cloud = StartCloud();
  ASSERT_TRUE(cloud);
  // 40 bytes is below the minimum of 56, while the status still reports success, so it is the key
  // check that has to refuse.
  ASSERT_TRUE(cloud->Settings({{"serverKeyLen", 40}}));
  auto d = NewDevice(cloud.get());
  ASSERT_TRUE(d);
  auto p = NewServerPeer(*d->app, "SN1", kStorage, "", api::DeviceType::DeviceTypeShare);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(ErrKeyTooShort())) << p.error().Text();
  EXPECT_TRUE(d->link->KeyCache()->ServerKey().empty());
  EXPECT_EQ(d->service->GetOwnerUserToken(), "");
  msg::NetInfo facts;
  ASSERT_TRUE(d->service->GetLocalNetInfo(facts));
  EXPECT_EQ(facts.ExternalIpv4, "");
  // The cloud learns of the closed connection in its own time, so the device's absence is polled
  // for.
  EXPECT_TRUE(Eventually([&] {
    auto on = cloud->Online();
    return on && std::find(on->begin(), on->end(), kStorage) == on->end();
  }));
}

// The server must present a certificate for the tunnel host chained to the
// built-in CA: another name from that CA, or the right name from another
// CA, fails the handshake.
TEST(ServerPeer, HandshakeNeedsTheNameAndTheCa) {
  namespace tt = tlsconn::testing;
  const fc::Identity& shared = SharedIdentity();
  std::string dir = TempDir("cloudlink-ids");
  // The right CA, another name: the shared folder with another server
  // certificate.
  fc::Identity other_name = shared;
  // The altered certificate goes into a folder of its own, so the shared identity used by the
  // other tests stays as it is.
  other_name.dir = dir + "/other-name";
  std::filesystem::create_directories(other_name.dir);
  for (const char* f : {"ca.pem", "ca.key"}) std::filesystem::copy_file(shared.Path(f), other_name.Path(f));
  // The loopback address stays in the certificate, so a client that matched the address it dialled
  // instead of the tunnel host's name would wrongly succeed.
  std::ofstream(other_name.Path("server.ext")) << "subjectAltName=DNS:tunnel.elsewhere.invalid,IP:127.0.0.1\n";
  ASSERT_EQ(tt::Run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", other_name.Path("server.key"),
                     "-out", other_name.Path("server.csr"), "-subj", "/CN=tunnel.elsewhere.invalid"}),
            0);
  // Signed with the copied CA key, so the chain itself verifies and the name is what has to be
  // rejected.
  ASSERT_EQ(tt::Run({"openssl", "x509", "-req", "-in", other_name.Path("server.csr"), "-CA", other_name.Path("ca.pem"),
                     "-CAkey", other_name.Path("ca.key"), "-CAcreateserial", "-out", other_name.Path("server.pem"),
                     "-days", "2", "-extfile", other_name.Path("server.ext")}),
            0);
  // Another CA, the right name.
  auto other_ca = fc::MakeIdentity(dir + "/other-ca");
  ASSERT_TRUE(other_ca);

  for (const fc::Identity* id : {&other_name, &*other_ca}) {
    SCOPED_TRACE(id->dir);
    auto cloud = StartCloud(DefaultSeed(), *id);
    ASSERT_TRUE(cloud);
    auto d = NewDevice(cloud.get());
    ASSERT_TRUE(d);
    auto p = NewServerPeer(*d->app, "SN1", kStorage, "", api::DeviceType::DeviceTypeShare);
    EXPECT_FALSE(p);
    // A failed handshake must stop the registration before it is written, so the cloud has no
    // record of one.
    EXPECT_TRUE(cloud->Records("regist")->empty());
  }
  std::filesystem::remove_all(dir);
}

// A peer that takes the connection and never speaks TLS: the handshake is
// bounded by the write time-out (10 s; shortened here, whole with
// QUILLORA_LONG=1).
TEST(ServerPeer, SilentPeerTimesOut) {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->ListenAddr().address;
  std::vector<base::ConnPtr> held;
  // The accepted connections are kept open in held; dropping them could show the device a closed
  // connection instead of silence.
  std::thread t([&] {
    while (auto c = (*l)->Accept()) held.push_back(*c);
  });
  auto d = NewDevice(nullptr);
  ASSERT_TRUE(d);
  d->app->hooks.DialPeer = [addr]() { return base::Dial("tcp", addr, kBound); };
  bool full = std::getenv("QUILLORA_LONG") != nullptr;
  ServerPeerOptions o;
  if (!full) o.write_timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto p = NewServerPeer(*d->app, "SN1", kStorage, "", api::DeviceType::DeviceTypeShare, o);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Timeout()) << p.error().Text();
  // The lower bound proves that the time-out ended the call and not an early refusal; the upper
  // one leaves kBound for a slow machine.
  EXPECT_GE(took, o.write_timeout);
  EXPECT_LT(took, o.write_timeout + kBound);
  (void)(*l)->Close();
  // Closing the listener ends the accept loop. The join has to come before held is read, as the
  // thread fills it without a lock.
  t.join();
  for (auto& c : held) (void)c->Close();
}

}  // namespace
}  // namespace quillora::device
