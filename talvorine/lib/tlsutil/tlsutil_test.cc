#include "talvorine/lib/tlsutil/tlsutil.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/tlsconn/testing_util.h"
#include "talvorine/lib/protocol/deviceid.h"

namespace talvorine::tlsutil {
namespace {

using namespace std::chrono_literals;
namespace tt = quillora::tlsconn::testing;

class TLSUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tt::HaveCommand("openssl")) GTEST_SKIP() << "the openssl command is not installed";
    char tmpl[] = "/tmp/tvtls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string Der(const tlsconn::CertificatePtr& c) {
    unsigned char* p = nullptr;
    int n = i2d_X509(c->leaf(), &p);
    std::string out(reinterpret_cast<char*>(p), static_cast<size_t>(n));
    OPENSSL_free(p);
    return out;
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::string dir_;
};

TEST_F(TLSUtilTest, CertificateAsOpensslReadsIt) {
  // 2024-03-05 13:45:10 UTC.
  base::ManualClock clock(base::TimePoint(std::chrono::seconds(1709646310)));
  auto cert = NewCertificate(Path("cert.pem"), Path("key.pem"), "talvorine", 0, clock);
  ASSERT_TRUE(cert.has_value()) << cert.error().Text();

  std::string text;
  ASSERT_EQ(tt::Run({"openssl", "x509", "-in", Path("cert.pem"), "-noout", "-text"}, &text), 0) << text;
  for (const char* want : {
           "Version: 3 (0x2)",
           "Signature Algorithm: ecdsa-with-SHA256",
           "Issuer: O = Talvorine, OU = Automatically Generated, CN = talvorine",
           "Subject: O = Talvorine, OU = Automatically Generated, CN = talvorine",
           "Public-Key: (384 bit)",
           "NIST CURVE: P-384",
           "Not Before: Mar  5 00:00:00 2024 GMT",
           "Not After : Mar  5 00:00:00 2024 GMT",  // a lifetime of 0 days
           "X509v3 Key Usage: critical\n                Digital Signature, Key Encipherment",
           "X509v3 Extended Key Usage: \n                TLS Web Server Authentication, TLS Web Client Authentication",
           "X509v3 Basic Constraints: critical\n                CA:FALSE",
           "X509v3 Subject Alternative Name: \n                DNS:talvorine",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << "missing: " << want << "\n" << text;
  }

  std::string check;
  EXPECT_EQ(tt::Run({"openssl", "ec", "-check", "-noout", "-in", Path("key.pem")}, &check), 0) << check;
  EXPECT_NE(check.find("EC Key valid."), std::string::npos) << check;
  EXPECT_TRUE(tt::ReadText(Path("key.pem")).starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_TRUE(tt::ReadText(Path("cert.pem")).starts_with("-----BEGIN CERTIFICATE-----\n"));

  // The device ID is the digest of the certificate as written.
  ASSERT_EQ(tt::Run({"openssl", "x509", "-in", Path("cert.pem"), "-outform", "DER", "-out", Path("cert.der")}), 0);
  std::string sum;
  ASSERT_EQ(tt::Run({"sha256sum", Path("cert.der")}, &sum), 0);
  protocol::DeviceID id = protocol::NewDeviceID(Der(*cert));
  std::string hex;
  for (uint8_t b : id.Bytes()) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(sum.substr(0, 64), hex);

  EXPECT_EQ(Mode(Path("key.pem")), 0600u);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(Mode(Path("cert.pem")), 0666u & ~mask);
}

TEST_F(TLSUtilTest, SameDaySameValidityNewSerialAndFilesReplaced) {
  base::ManualClock clock(base::TimePoint(std::chrono::seconds(1709600000)));
  auto a = NewCertificate(Path("cert.pem"), Path("key.pem"), "device", 7, clock);
  ASSERT_TRUE(a.has_value());
  std::string keyA = tt::ReadText(Path("key.pem"));
  clock.Advance(std::chrono::hours(5));
  auto b = NewCertificate(Path("cert.pem"), Path("key.pem"), "device", 7, clock);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore((*a)->leaf()), 1709596800), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter((*b)->leaf()), 1709596800 + 7 * 86400), 0);
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore((*a)->leaf()), X509_get0_notBefore((*b)->leaf())), 0);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber((*a)->leaf()), X509_get0_serialNumber((*b)->leaf())), 0);
  EXPECT_NE(tt::ReadText(Path("key.pem")), keyA);
  EXPECT_EQ(Der(*b), Der(*tlsconn::LoadX509KeyPairFiles(Path("cert.pem"), Path("key.pem"))));
  // Nothing but the pair is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 2);
}

TEST_F(TLSUtilTest, AFailedWriteKeepsTheOldPair) {
  auto old = NewCertificate(Path("cert.pem"), Path("key.pem"), "device", 30);
  ASSERT_TRUE(old.has_value());
  // A child whose files may grow to 450 bytes: the key fits, the
  // certificate does not.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{450, 450};
    setrlimit(RLIMIT_FSIZE, &lim);
    auto r = NewCertificate(Path("cert.pem"), Path("key.pem"), "device", 30);
    _exit(r ? 0 : r.error().Text().starts_with("save cert: ") ? 3 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  auto now = tlsconn::LoadX509KeyPairFiles(Path("cert.pem"), Path("key.pem"));
  ASSERT_TRUE(now.has_value()) << now.error().Text();
  EXPECT_EQ(Der(*now), Der(*old));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 2);
}

TEST_F(TLSUtilTest, KeyFileModeAndLinks) {
  std::ofstream(Path("key.pem")) << "old";
  chmod(Path("key.pem").c_str(), 0644);
  ASSERT_TRUE(NewCertificate(Path("cert.pem"), Path("key.pem"), "device", 1).has_value());
  EXPECT_EQ(Mode(Path("key.pem")), 0600u);

  // A key path that is a link is refused; what it points to is untouched.
  std::ofstream(Path("elsewhere")) << "precious";
  ASSERT_EQ(symlink(Path("elsewhere").c_str(), Path("link.pem").c_str()), 0);
  auto r = NewCertificate(Path("cert2.pem"), Path("link.pem"), "device", 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("save key: ")) << r.error().Text();
  EXPECT_EQ(tt::ReadText(Path("elsewhere")), "precious");
  EXPECT_FALSE(std::filesystem::exists(Path("cert2.pem")));
}

TEST_F(TLSUtilTest, KeyBlocks) {
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  auto a = pemBlockForKey(ec);
  auto b = pemBlockForKey(rsa);
  auto c = pemBlockForKey(ed);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_TRUE(b->starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "unknown key type");
  EVP_PKEY_free(ec);
  EVP_PKEY_free(rsa);
  EVP_PKEY_free(ed);
}

// An openssl s_client with these options against a server with these
// settings and the given certificate; the suite the server agreed, 0 when
// the handshake failed.
uint16_t ServeOnce(const tlsconn::CertificatePtr& cert, const std::vector<std::string>& clientOptions,
                   std::string* out) {
  tlsconn::Config cfg = SecureDefaultWithTLS12();
  cfg.certificate = cert;
  auto ctx = tlsconn::NewServerContext(cfg);
  if (!ctx) return 0;
  auto l = base::Listen("tcp", "127.0.0.1:0");
  if (!l) return 0;
  uint16_t suite = 0;
  std::thread srv([&] {
    auto raw = (*l)->Accept();
    if (!raw) return;
    auto conn = tlsconn::Server(*raw, *ctx);
    if (conn->Handshake()) suite = conn->State().cipher_suite;
    (void)conn->Close();
  });
  std::vector<std::string> args = {"openssl", "s_client", "-connect", (*l)->ListenAddr().address, "-quiet"};
  args.insert(args.end(), clientOptions.begin(), clientOptions.end());
  tt::Process client(args);
  client.CloseInput();
  client.Wait();
  srv.join();
  (void)(*l)->Close();
  *out = client.Output();
  return suite;
}

// A TLS 1.2 client offering these suites.
uint16_t ServeOnce(const tlsconn::CertificatePtr& cert, const std::string& clientCiphers, std::string* out) {
  return ServeOnce(cert, {"-tls1_2", "-cipher", clientCiphers}, out);
}

TEST_F(TLSUtilTest, TwelveSuitesWithBothKindsOfCertificate) {
  auto ecdsa = NewCertificate(Path("ec.pem"), Path("ec.key"), "device", 1);
  ASSERT_TRUE(ecdsa.has_value());
  ASSERT_EQ(tt::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", Path("rsa.key"), "-out",
                     Path("rsa.pem"), "-days", "1", "-subj", "/CN=device"}),
            0);
  auto rsa = tlsconn::LoadX509KeyPairFiles(Path("rsa.pem"), Path("rsa.key"));
  ASSERT_TRUE(rsa.has_value());

  struct Case {
    uint16_t id;
    std::string name;  // as openssl names it
    bool ecdsa;
  } cases[] = {
      {0xcca8, "ECDHE-RSA-CHACHA20-POLY1305", false}, {0xcca9, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {0xc030, "ECDHE-RSA-AES256-GCM-SHA384", false}, {0xc02c, "ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {0xc02f, "ECDHE-RSA-AES128-GCM-SHA256", false}, {0xc02b, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {0xc027, "ECDHE-RSA-AES128-SHA256", false},     {0xc013, "ECDHE-RSA-AES128-SHA", false},
      {0xc023, "ECDHE-ECDSA-AES128-SHA256", true},    {0xc009, "ECDHE-ECDSA-AES128-SHA", true},
      {0xc014, "ECDHE-RSA-AES256-SHA", false},        {0xc00a, "ECDHE-ECDSA-AES256-SHA", true},
      {0x009c, "AES128-GCM-SHA256", false},           {0x009d, "AES256-GCM-SHA384", false},
      {0x003c, "AES128-SHA256", false},               {0x002f, "AES128-SHA", false},
      {0x0035, "AES256-SHA", false},
  };
  std::vector<uint16_t> order;
  for (const auto& c : cases) {
    order.push_back(c.id);
    std::string out;
    EXPECT_EQ(ServeOnce(c.ecdsa ? *ecdsa : *rsa, c.name, &out), c.id) << c.name << "\n" << out;
  }
  EXPECT_EQ(TLS12CipherSuites(), order);

  std::string out;
  // A suite outside the list is refused.
  EXPECT_EQ(ServeOnce(*rsa, "ECDHE-RSA-AES256-SHA384", &out), 0) << out;
  // The server's order decides.
  EXPECT_EQ(ServeOnce(*rsa, "AES128-SHA:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305", &out), 0xcca8) << out;
}

// TLS 1.3 goes by the server's order, AES-128-GCM first, whatever the
// client's order (openssl's puts AES-256-GCM first).
TEST_F(TLSUtilTest, TLS13PrefersAES128GCM) {
  auto cert = NewCertificate(Path("ec.pem"), Path("ec.key"), "device", 1);
  ASSERT_TRUE(cert.has_value());
  struct Case {
    std::string clientSuites;
    uint16_t want;
  } cases[] = {
      {"TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256", 0x1301},
      {"TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384", 0x1302},
      {"TLS_CHACHA20_POLY1305_SHA256", 0x1303},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(ServeOnce(*cert, {"-tls1_3", "-ciphersuites", c.clientSuites}, &out), c.want) << c.clientSuites << "\n"
                                                                                                << out;
  }
}

}  // namespace
}  // namespace talvorine::tlsutil
