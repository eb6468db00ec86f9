/*
 * Creates the device's key and self-signed certificate and supplies the TLS settings.
 * NewCertificate drives the first part: it generates the key, has CreateCert fill and sign the
 * certificate, turns both into PEM in memory, writes them as pending files, installs key then
 * certificate, and loads the pair from disk. OpenSSL objects are held by owning pointers except
 * where a call takes them over, and OpenSSL failures become text through its error queue. The
 * settings part joins fixed suite lists in order of preference.
 */
#include "talvorine/lib/tlsutil/tlsutil.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "lib/fs/install.h"
#include "talvorine/lib/rand/rand.h"

namespace talvorine::tlsutil {

namespace {

std::string OpenSslError() {
  // Takes the oldest queued error, usually the root cause, and clears the rest so that they can't
  // show up in the message of a later, unrelated failure.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* r = ERR_reason_error_string(e);
  return r ? r : "error " + std::to_string(ERR_GET_REASON(e));
}

// One deleter with an overload for each OpenSSL type, so Owned<T> picks the matching free function
// at compile time.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

std::string BioText(BIO* b) {
  char* data = nullptr;
  // The pointer refers to memory inside the BIO, so the text is copied out before the BIO is
  // freed.
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Printable strings where the text allows, UTF-8 strings otherwise.
bool Printable(const std::string& s) {
  // "device" passes and is stored as a PrintableString; "my_host" fails on the underscore and
  // becomes a UTF8String. An empty string passes.
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view(" '()+,-./:=?").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool AddName(X509_NAME* name, int nid, const std::string& value) {
  int type = Printable(value) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
  // The explicit length means the value needs no terminator; -1 and 0 append it as a new component
  // of its own, so the order of the calls is the order in the name.
  return X509_NAME_add_entry_by_NID(name, nid, type, reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

bool AddExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject here, as it signs itself.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so ext is still freed here.
  return ext && X509_add_ext(x, ext.get(), -1) == 1;
}

// The DNS name goes in as data, never through the extension text parser.
bool AddDNSName(X509* x, const std::string& dns) {
  Owned<GENERAL_NAMES> names(GENERAL_NAMES_new());
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  // Until the calls below hand them over, gn and ia5 have no owner and must be freed by hand; the
  // free functions accept null, so one check covers each failed allocation.
  if (!names || !gn || !ia5 || ASN1_STRING_set(ia5, dns.data(), static_cast<int>(dns.size())) != 1) {
    GENERAL_NAME_free(gn);
    ASN1_IA5STRING_free(ia5);
    return false;
  }
  // Ownership moves inward: gn takes ia5, then names takes gn. Freeing names at the end frees all
  // three.
  GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
  sk_GENERAL_NAME_push(names.get(), gn);
  return X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

base::Result<Owned<X509>> CreateCert(EVP_PKEY* key, const std::string& cn, int lifetimeDays, base::Clock& clock) {
  Owned<X509> x(X509_new());
  if (!x) return base::Fail(OpenSslError());
  constexpr int64_t kDay = 24 * 60 * 60;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  // Rounds down to a whole day also before 1970, where plain division would round towards zero:
  // now = -1 gives day -1, not 0. For now = 100000 the day is 1, so notBefore is 86400, and a
  // lifetime of 1 day makes notAfter 172800.
  int64_t day = now >= 0 ? now / kDay : (now - kDay + 1) / kDay;
  time_t notBefore = static_cast<time_t>(day * kDay);
  time_t notAfter = static_cast<time_t>((day + lifetimeDays) * kDay);

  X509_NAME* name = X509_NAME_new();
  bool ok = name && AddName(name, NID_organizationName, "Talvorine") &&
            AddName(name, NID_organizationalUnitName, "Automatically Generated") &&
            AddName(name, NID_commonName, cn);
  // The chain stops at the first failure, so the error queue still tells which step failed.
  // Signing comes last because the signature covers all fields set before it. Using one name for
  // subject and issuer makes the certificate self-issued, and the random serial tells apart
  // certificates made for the same name.
  ok = ok && X509_set_version(x.get(), X509_VERSION_3) == 1 &&
       ASN1_INTEGER_set_uint64(X509_get_serialNumber(x.get()), rand::SecureReader().Uint64()) == 1 &&
       X509_set_subject_name(x.get(), name) == 1 && X509_set_issuer_name(x.get(), name) == 1 &&
       ASN1_TIME_set(X509_getm_notBefore(x.get()), notBefore) != nullptr &&
       ASN1_TIME_set(X509_getm_notAfter(x.get()), notAfter) != nullptr && X509_set_pubkey(x.get(), key) == 1 &&
       AddExt(x.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
       AddExt(x.get(), NID_ext_key_usage, "serverAuth,clientAuth") &&
       AddExt(x.get(), NID_basic_constraints, "critical,CA:FALSE") && AddDNSName(x.get(), cn) &&
       X509_sign(x.get(), key, EVP_sha256()) > 0;
  // The certificate holds its own copies of the name, so this one is freed on success and failure
  // alike.
  X509_NAME_free(name);
  if (!ok) return base::Fail(OpenSslError());
  return x;
}

// A complete temporary file beside target, not yet in place.
base::Result<quillora::fs::PendingFile> WritePending(const std::string& target, unsigned mode,
                                                      std::string_view content) {
  // On success the caller owns the pending file and has to install or discard it.
  auto p = quillora::fs::PendingFile::CreateBeside(target, mode);
  if (!p) return base::Fail(p.error());
  if (auto w = p->Write(content); !w) {
    p->Discard();
    return base::Fail(w.error());
  }
  return std::move(*p);
}

}  // namespace

base::Result<std::string> pemBlockForKey(EVP_PKEY* key) {
  // The type is checked first so that other keys get a clear error instead of whatever the PEM
  // writer reports. The null cipher and password arguments below mean that the PEM is not
  // encrypted.
  int type = EVP_PKEY_get_base_id(key);
  if (type != EVP_PKEY_EC && type != EVP_PKEY_RSA) return base::Fail("unknown key type");
  Owned<BIO> b(BIO_new(BIO_s_mem()));
  // The traditional form is SEC 1 for EC keys and PKCS #1 for RSA keys.
  if (!b || PEM_write_bio_PrivateKey_traditional(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Fail(OpenSslError());
  }
  return BioText(b.get());
}

base::Result<tlsconn::CertificatePtr> NewCertificate(const std::string& certFile, const std::string& keyFile,
                                                     const std::string& commonName, int lifetimeDays,
                                                     base::Clock& clock) {
  // The key exists only in memory until the certificate and both PEM texts are ready, so a failure
  // up to then touches no file.
  Owned<EVP_PKEY> key(EVP_EC_gen("P-384"));
  if (!key) return base::Fail(base::Error("generate key: " + OpenSslError()));

  auto cert = CreateCert(key.get(), commonName, lifetimeDays, clock);
  if (!cert) return base::Fail(base::Wrap("create cert", cert.error()));

  Owned<BIO> cb(BIO_new(BIO_s_mem()));
  if (!cb || PEM_write_bio_X509(cb.get(), cert->get()) != 1) {
    return base::Fail(base::Error("save cert: " + OpenSslError()));
  }
  auto keyPEM = pemBlockForKey(key.get());
  if (!keyPEM) return base::Fail(base::Wrap("save key", keyPEM.error()));

  // A link at the key's name would make the secret land wherever it points.
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it. A missing file makes lstat fail
  // and passes, as on the first run.
  if (lstat(keyFile.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return base::Fail(base::Wrap("save key", base::ErrnoError("open " + keyFile, ELOOP)));
  }

  // Both files complete before either replaces the old pair.
  auto keyTmp = WritePending(keyFile, 0600, *keyPEM);
  if (!keyTmp) return base::Fail(base::Wrap("save key", keyTmp.error()));
  auto certTmp = WritePending(certFile, 0666, BioText(cb.get()));
  if (!certTmp) {
    // The finished key file would otherwise stay behind under its temporary name.
    keyTmp->Discard();
    return base::Fail(base::Wrap("save cert", certTmp.error()));
  }
  // If the key can't be installed, the old certificate is still in place, and the new one is
  // dropped.
  if (auto s = keyTmp->Install(quillora::fs::Replace::kYes); !s) {
    certTmp->Discard();
    return base::Fail(base::Wrap("save key", s.error()));
  }
  if (auto s = certTmp->Install(quillora::fs::Replace::kYes); !s) {
    return base::Fail(base::Wrap("save cert", s.error()));
  }
  // Reading the files back returns the pair as a later start would load it, and reports a pair
  // that doesn't load or match.
  return tlsconn::LoadX509KeyPairFiles(certFile, keyFile);
}

const std::vector<uint16_t>& TLS12CipherSuites() {
  // Suites with ECDHE come first, and among them the AEAD ones before CBC. The last five use plain
  // RSA key exchange, which has no forward secrecy, so they serve only clients that offer nothing
  // better.
  static const std::vector<uint16_t> suites = {
      0xcca8,  // TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256
      0xcca9,  // TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256
      0xc030,  // TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384
      0xc02c,  // TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384
      0xc02f,  // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256
      0xc02b,  // TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256
      0xc027,  // TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256
      0xc013,  // TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA
      0xc023,  // TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256
      0xc009,  // TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA
      0xc014,  // TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA
      0xc00a,  // TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA
      0x009c,  // TLS_RSA_WITH_AES_128_GCM_SHA256
      0x009d,  // TLS_RSA_WITH_AES_256_GCM_SHA384
      0x003c,  // TLS_RSA_WITH_AES_128_CBC_SHA256
      0x002f,  // TLS_RSA_WITH_AES_128_CBC_SHA
      0x0035,  // TLS_RSA_WITH_AES_256_CBC_SHA
  };
  return suites;
}

tlsconn::Config SecureDefaultWithTLS12() {
  tlsconn::Config c;
  c.min_version = tlsconn::kVersionTLS12;
  // TLS 1.3 first takes AES-128-GCM: with the processor's AES instructions
  // it is the cheapest of the three per byte, which bulk block transfers
  // feel.
  c.cipher_suites = {0x1301, 0x1302, 0x1303};
  // Appended after the three TLS 1.3 suites, giving 20 entries. The shared list is copied, so a
  // caller may change its own Config freely.
  c.cipher_suites.insert(c.cipher_suites.end(), TLS12CipherSuites().begin(), TLS12CipherSuites().end());
  // Without this the client's order could decide, and the order of the list above would lose its
  // effect.
  c.prefer_server_cipher_suites = true;
  return c;
}

}  // namespace talvorine::tlsutil
