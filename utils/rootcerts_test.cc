/*
 * Checks that the bundled trust store accepts one of its own roots and refuses a freshly made
 * self-signed certificate.
 */
#include "utils/rootcerts.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace quillora::utils {
namespace {

bool Verifies(X509* cert) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // No extra chain certificates are given, so trust can come only from the pool.
  X509_STORE_CTX_init(ctx, RootCertPool(), cert, nullptr);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  return ok;
}

TEST(RootCertPool, HoldsTheBundleAndRefusesOthers) {
  EXPECT_GT(RootCertCount(), 100);
  // A self-signed certificate of our own is not trusted.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Zero-based: 2 means X.509 version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  // Valid for an hour from now, so that expiry cannot be the reason for the refusal.
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("not trusted"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  // Signed last, because the signature covers the fields set above.
  X509_sign(cert, key, EVP_sha256());
  EXPECT_FALSE(Verifies(cert));
  X509_free(cert);
  EVP_PKEY_free(key);
  // A root of the bundle verifies.
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(RootCertPool());
  ASSERT_GT(sk_X509_OBJECT_num(objs), 0);
  EXPECT_TRUE(Verifies(X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, 0))));
}

}  // namespace
}  // namespace quillora::utils
