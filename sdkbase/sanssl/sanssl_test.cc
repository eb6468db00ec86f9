#include "sdkbase/sanssl/sanssl.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/api/settings.h"
#include "lib/base/conn.h"
#include "sdkbase/sanssl/bindata.h"
#include "lib/tlsconn/testing_util.h"
#include "tests/fakecloud/client.h"

namespace quillora::sdkbase::sanssl {
namespace {

using namespace std::chrono_literals;
namespace fc = tests::fakecloud;

std::unique_ptr<X509, decltype(&X509_free)> ParseCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return {x, X509_free};
}

std::string Asn1Time(const ASN1_TIME* t) {
  BIO* b = BIO_new(BIO_s_mem());
  ASN1_TIME_print(b, t);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// The built-in identity has the form the cloud expects, whatever its
// content: a v3 RSA-2048 SHA-256 client certificate for wildcard names,
// with no extension but the names, issued by the CA; a PKCS#1 key; a
// self-signed CA with critical CA:TRUE and equal key identifiers.
TEST(SanSsl, BuiltInIdentityHasItsForm) {
  ASSERT_TRUE(SetIdentityDir(""));
  SanSsl id = GetSanSsl();
  EXPECT_TRUE(id.key.starts_with("-----BEGIN RSA PRIVATE KEY-----")) << id.key.substr(0, 40);
  auto cert = ParseCert(id.cert);
  auto ca = ParseCert(id.ca);
  ASSERT_TRUE(cert && ca);

  EXPECT_EQ(X509_get_version(cert.get()), 2);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert.get())), 2048);
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(cert.get())), EVP_PKEY_RSA);
  EXPECT_EQ(X509_get_ext_count(cert.get()), 1);
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 2);
  for (int i = 0; i < 2; ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    ASSERT_EQ(g->type, GEN_DNS);
    std::string dns(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)), ASN1_STRING_length(g->d.dNSName));
    EXPECT_TRUE(dns.starts_with("*.")) << dns;
  }
  GENERAL_NAMES_free(names);
  EXPECT_EQ(Asn1Time(X509_get0_notBefore(cert.get())), "Mar  1 00:00:00 2022 GMT");
  EXPECT_EQ(Asn1Time(X509_get0_notAfter(cert.get())), "Feb 24 00:00:00 2042 GMT");
  EXPECT_EQ(X509_check_issued(ca.get(), cert.get()), X509_V_OK);

  EXPECT_EQ(X509_check_issued(ca.get(), ca.get()), X509_V_OK);  // self-signed
  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  int crit = 0;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(ca.get(), NID_basic_constraints, &crit, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_TRUE(bc->ca);
  EXPECT_EQ(crit, 1);
  BASIC_CONSTRAINTS_free(bc);
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(ca.get());
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(ca.get());
  ASSERT_TRUE(ski && aki);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(ski, aki), 0);
  EXPECT_EQ(Asn1Time(X509_get0_notAfter(ca.get())), "Feb 24 00:00:00 2042 GMT");

  auto cfg = GetServerTlsConfig();
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->server_name, app::api::GetCloudSettings().tunnel_host);
  EXPECT_FALSE(cfg->insecure_skip_verify);
}

TEST(SanSsl, AssetTable) {
  EXPECT_EQ(AssetNames(), (std::vector<std::string>{"sanssl/server.crt", "sanssl/base.key.pem", "sanssl/cacert.pem"}));
  auto root = AssetDir("");
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, std::vector<std::string>{"sanssl"});
  auto dir = AssetDir("sanssl");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, (std::vector<std::string>{"server.crt", "base.key.pem", "cacert.pem"}));
  EXPECT_EQ(AssetDir("sanssl/server.crt").error().Text(), "Asset sanssl/server.crt not found");
  EXPECT_EQ(AssetDir("other").error().Text(), "Asset other not found");

  // Backslashes read as slashes; the information describes the bytes.
  auto bytes = Asset("sanssl\\cacert.pem");
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_TRUE(bytes->starts_with("-----BEGIN CERTIFICATE-----"));
  auto info = AssetInfo("sanssl/cacert.pem");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name(), "sanssl/cacert.pem");
  EXPECT_EQ(info->Size(), static_cast<int64_t>(bytes->size()));
  EXPECT_FALSE(info->IsDir());
  EXPECT_EQ(info->Sys(), nullptr);
  EXPECT_NE(info->Mode() & 0400, 0u);

  EXPECT_EQ(Asset("sanssl/missing.pem").error().Text(), "Asset sanssl/missing.pem not found");
  EXPECT_EQ(AssetInfo("nope").error().Text(), "AssetInfo nope not found");

  // Data that is no gzip stream fails in the loader with the name quoted.
  const unsigned char junk[] = {1, 2, 3, 4};
  internal::EmbeddedAsset bad{"sanssl/bad", junk, sizeof junk, 0644, 0};
  auto l = internal::Load(bad);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Text().starts_with("read \"sanssl/bad\": ")) << l.error().Text();
}

class IdentityFolder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/sanssl-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto id = fc::MakeIdentity(dir_ + "/cloud");
    ASSERT_TRUE(id) << id.error().Text();
    id_ = new fc::Identity(*id);
  }
  static void TearDownTestSuite() {
    (void)SetIdentityDir("");
    std::filesystem::remove_all(dir_);
    delete id_;
  }
  void TearDown() override { (void)SetIdentityDir(""); }

  // A folder with the three documents under the names of the setting.
  static std::string Write(const std::string& name, const std::string& cert, const std::string& key,
                           const std::string& ca) {
    std::string d = dir_ + "/" + name;
    std::filesystem::create_directories(d);
    std::ofstream(d + "/server.crt") << cert;
    std::ofstream(d + "/base.key.pem") << key;
    std::ofstream(d + "/cacert.pem") << ca;
    return d;
  }

  static inline std::string dir_;
  static inline fc::Identity* id_ = nullptr;
};

// The configuration verifies the server against the identity's CA only and
// under the tunnel host name, and presents the client certificate.
TEST_F(IdentityFolder, HandshakeWithTheCloudsNameAndCaOnly) {
  std::string d = Write("good", id_->client_cert, id_->client_key, id_->ca_pem);
  ASSERT_TRUE(SetIdentityDir(d));
  EXPECT_EQ(IdentityDir(), d);
  EXPECT_EQ(GetSanSsl().cert, id_->client_cert);

  auto serve = [&](const std::string& cert, const std::string& key) {
    tlsconn::Config sc;
    sc.certificate = *tlsconn::LoadX509KeyPair(cert, key);
    sc.client_auth = tlsconn::ClientAuth::kRequireAndVerifyClientCert;
    sc.client_cas = tlsconn::CertPool::New();
    EXPECT_TRUE(sc.client_cas->AppendPEM(id_->ca_pem));
    auto l = base::Listen("tcp", "127.0.0.1:0");
    auto ctx = tlsconn::NewServerContext(sc);
    std::string addr = (*l)->ListenAddr().address;
    std::thread t([l = *l, ctx = *ctx] {
      auto c = l->Accept();
      if (!c) return;
      auto s = tlsconn::Server(*c, ctx);
      (void)s->SetReadDeadline(base::RealClock().Now() + 10s);
      (void)s->Handshake();
      char b[1];
      (void)s->Read(b);
      (void)s->Close();
    });
    auto cfg = GetServerTlsConfig();
    EXPECT_TRUE(cfg) << cfg.error().Text();
    auto c = tlsconn::Dial("tcp", addr, *cfg, 10s);
    base::Status st = c ? (*c)->Handshake() : base::Status(base::Fail(c.error()));
    if (c) (void)(*c)->Close();
    (void)(*l)->Close();
    t.join();
    return st;
  };
  EXPECT_TRUE(serve(id_->server_cert, id_->server_key));

  // The right name from another CA.
  auto other = fc::MakeIdentity(dir_ + "/other");
  ASSERT_TRUE(other);
  EXPECT_FALSE(serve(other->server_cert, other->server_key));

  // Another name from the right CA.
  namespace tt = tlsconn::testing;
  std::string p = dir_ + "/cloud/";
  std::ofstream(p + "elsewhere.ext") << "subjectAltName=DNS:tunnel.elsewhere.invalid,IP:127.0.0.1\n";
  ASSERT_EQ(tt::Run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", p + "elsewhere.key", "-out",
                     p + "elsewhere.csr", "-subj", "/CN=tunnel.elsewhere.invalid"}),
            0);
  ASSERT_EQ(tt::Run({"openssl", "x509", "-req", "-in", p + "elsewhere.csr", "-CA", p + "ca.pem", "-CAkey",
                     p + "ca.key", "-CAcreateserial", "-out", p + "elsewhere.pem", "-days", "2", "-extfile",
                     p + "elsewhere.ext"}),
            0);
  EXPECT_FALSE(serve(tt::ReadText(p + "elsewhere.pem"), tt::ReadText(p + "elsewhere.key")));
}

TEST_F(IdentityFolder, RefusedSettingsAndBrokenPairs) {
  // A folder without the key is refused and changes nothing.
  std::string partial = dir_ + "/partial";
  std::filesystem::create_directories(partial);
  std::ofstream(partial + "/server.crt") << id_->client_cert;
  std::ofstream(partial + "/cacert.pem") << id_->ca_pem;
  EXPECT_FALSE(SetIdentityDir(partial));
  EXPECT_EQ(IdentityDir(), "");

  // A certificate with the key of another: the parser's error.
  std::string d = Write("mismatch", id_->client_cert, id_->server_key, id_->ca_pem);
  ASSERT_TRUE(SetIdentityDir(d));
  auto cfg = GetServerTlsConfig();
  ASSERT_FALSE(cfg);
  EXPECT_FALSE(cfg.error().Text().empty());

  // Back to the built-in identity.
  ASSERT_TRUE(SetIdentityDir(""));
  EXPECT_TRUE(GetServerTlsConfig());
}

}  // namespace
}  // namespace quillora::sdkbase::sanssl
