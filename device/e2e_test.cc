// Two devices on the fake cloud with their peer transports: a stream the
// cloud relays, and a LAN link whose handshake went through the cloud.
#include <gtest/gtest.h>

#include "device/testing_util_test.h"
#include "lib/httpserver/router.h"
#include "transport/transport.h"

namespace quillora::device {
namespace {

using namespace testing;

// What the transport's own quick-connect route does with a cloud-relayed
// stream (serve it as a peer stream), for transports that do not have the
// route yet.
void EnsureQuickConnect(td::TestDevice& app) {
  msg::Message probe = msg::PrepareMessage("1.7.5", "/transport/quick_connect", "POST", "");
  auto [mine, theirs] = base::ConnPair();
  (void)theirs->Close();
  auto served = app.GetSystemRouter().ServeMux(base::Background(), probe, mine);
  if (served || !served.error().Is(msgrouter::ErrPathNotFound())) return;
  app.GetSystemRouter().Handle("POST", "/transport/quick_connect",
                               [&app](const base::ContextPtr& ctx, const msg::Message&, const base::ConnPtr& s,
                                      const msgrouter::Params&) -> base::Status {
                                 app.ServeNatStream(ctx, s, true);
                                 return base::Ok();
                               });
}

std::string Get(base::Conn& c, const std::string& path) {
  (void)c.SetDeadline(base::RealClock().Now() + kBound);
  if (!c.Write("GET " + path + " HTTP/1.1\r\nHost: pc1\r\nConnection: close\r\n\r\n")) return "write failed";
  auto all = base::ReadAll(c);
  return all ? *all : "read: " + all.error().Text();
}

TEST(EndToEnd, CloudRelayedStreamAndLanLink) {
  auto cloud = StartCloud();
  ASSERT_TRUE(cloud);
  auto a = NewDevice(cloud.get());
  auto b = NewDevice(cloud.get(), {.id = kClient, .type = api::DeviceType::DeviceTypeUser, .serial = ""});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->link->GetServerPeer(10));
  ASSERT_TRUE(b->link->GetServerPeer(10));
  b->app->GetHttpRouter().GET("/api/e2e/", [](base::ResponseWriter& w, httpserver::Request&,
                                              const httpserver::Params&) { (void)w.Write("hello from PC1"); });
  auto ta = transport::NewTransport(*a->app);
  auto tb = transport::NewTransport(*b->app);
  a->app->SetTransport(ta.get());
  b->app->SetTransport(tb.get());
  EnsureQuickConnect(*b->app);

  // No link yet and the cloud allowed: a stream through the cloud at once.
  auto relayed = ta->OpenStream2(base::Background(), kUser, kClient, api::DeviceType::DeviceTypeUser, 0x203,
                                 api::kTransportNormal);
  ASSERT_TRUE(relayed) << relayed.error().Text();
  EXPECT_EQ(relayed->peer_type, api::kPeerCloud);
  std::string got = Get(*relayed->conn, "/api/e2e/");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_TRUE(got.ends_with("hello from PC1")) << got;
  auto quick = cloud->WaitRecord("p2povertcp", [](const json& r) {
    return r["request"].value("path", "") == "/transport/quick_connect";
  });
  ASSERT_TRUE(quick);
  EXPECT_EQ((*quick)["fromUser"], kUser);
  EXPECT_EQ((*quick)["targetDeviceId"], kClient);

  // Every direct path: the handshake goes through the cloud, then a LAN
  // link carries the stream.
  auto lan = ta->OpenStream2(base::Background(), kUser, kClient, api::DeviceType::DeviceTypeUser, api::kAllPaths,
                             api::kTransportNormal);
  ASSERT_TRUE(lan) << lan.error().Text();
  EXPECT_EQ(lan->peer_type, api::kPeerInnerTcp);
  got = Get(*lan->conn, "/api/e2e/");
  EXPECT_TRUE(got.ends_with("hello from PC1")) << got;
  EXPECT_TRUE(cloud->WaitRecord("p2povertcp", [](const json& r) {
    return r["request"].value("path", "") == "/transport/netinfo";
  }));

  (void)relayed->conn->Close();
  (void)lan->conn->Close();
  (void)ta->Close();
  (void)tb->Close();
}

}  // namespace
}  // namespace quillora::device
