/*
 * Checks the sync TLS settings by real handshakes between a listener in this process and the
 * openssl command as client. Handshake makes a throwaway certificate, serves one connection on a
 * thread while the client runs, and returns what both sides saw. The test is skipped where there
 * is no openssl command.
 */
#include "talvorine/lib/talvorine/synctls.h"

#include <cstdio>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "lib/base/conn.h"
#include "talvorine/lib/talvorine/utils.h"

namespace talvorine::app {
namespace {

namespace fsys = std::filesystem;
namespace tlsconn = quillora::tlsconn;

// What `openssl s_client` reports of a handshake with a sync listener's
// settings, and whether the listener's side completed it.
struct Outcome {
  std::string client;
  bool serverDone = false;
};

Outcome Handshake(bool allowTLS12, const std::string& clientArgs) {
  // mkdtemp writes the final name over the X's, so it needs a string it may change.
  std::string tmpl = (fsys::temp_directory_path() / "tvtls-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  auto [locs, err] = locations::CreateLocations(dir, dir, dir);
  auto cert = LoadOrGenerateCertificate(*locs);
  EXPECT_TRUE(cert.has_value());
  auto ctx = tlsconn::NewServerContext(SyncTLSConfig(*cert, allowTLS12));
  EXPECT_TRUE(ctx.has_value());
  // Port 0 lets the system pick a free port. Listening starts before the client does, so the
  // client cannot come too early.
  auto l = base::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  Outcome out;
  std::thread server([&] {
    auto c = (*l)->Accept();
    if (!c) return;
    auto tc = std::make_shared<tlsconn::Conn>(*c, *ctx, true);
    (void)tc->SetDeadline(base::RealClock().Now() + std::chrono::seconds(20));
    out.serverDone = tc->Handshake().has_value();
    (void)tc->Close();
  });
  // The empty input makes s_client leave once it is connected, and the timeout ends it if it
  // hangs. Its error output is merged in so that the report holds everything.
  const std::string cmd = "timeout 30 openssl s_client -connect " + (*l)->ListenAddr().String() + " " + clientArgs +
                          " </dev/null 2>&1";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.client.append(buf, n);
    ::pclose(p);
  }
  // The thread writes to out by reference, so it must be finished before out is returned.
  server.join();
  (void)(*l)->Close();
  std::error_code ec;
  fsys::remove_all(dir, ec);
  return out;
}

TEST(SyncTLSConfig, TLS12OnlyWhenAllowedAndTheProtocolIsBEP) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  {
    SCOPED_TRACE("TLS 1.2 client, not allowed");
    auto o = Handshake(false, "-tls1_2 -alpn bep/1.0");
    EXPECT_FALSE(o.serverDone);
    EXPECT_EQ(o.client.find("ALPN protocol: bep/1.0"), std::string::npos) << o.client;
  }
  {
    SCOPED_TRACE("TLS 1.2 client, allowed");
    auto o = Handshake(true, "-tls1_2 -alpn bep/1.0");
    EXPECT_TRUE(o.serverDone) << o.client;
    EXPECT_NE(o.client.find("ALPN protocol: bep/1.0"), std::string::npos) << o.client;
    EXPECT_NE(o.client.find("TLSv1.2"), std::string::npos) << o.client;
  }
  {
    SCOPED_TRACE("TLS 1.3 client");
    // No version is named, so the two sides settle on the highest that both support.
    auto o = Handshake(false, "-alpn bep/1.0");
    EXPECT_TRUE(o.serverDone) << o.client;
    EXPECT_NE(o.client.find("ALPN protocol: bep/1.0"), std::string::npos) << o.client;
    EXPECT_NE(o.client.find("TLSv1.3"), std::string::npos) << o.client;
  }
}

}  // namespace
}  // namespace talvorine::app
