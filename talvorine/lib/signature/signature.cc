/*
 * Verifies an ECDSA signature in steps that each end in their own error. The key and the signature
 * are unwrapped from PEM and parsed before any data is read, so malformed input costs no reading.
 * The data is then pulled in chunks through the callback and hashed, and the hexadecimal digest is
 * checked against the re-encoded signature. The overload for in-memory data wraps its text in such
 * a callback.
 */
#include "talvorine/lib/signature/signature.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "talvorine/lib/sha256/sha256.h"

namespace talvorine::signature {

namespace {

// Turns an OpenSSL free function into a stateless deleter type, so the aliases below release their
// objects on every return path.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;

// The last OpenSSL error as text, clearing the queue.
std::string OpensslError(std::string_view what) {
  // Takes the oldest queued error; the rest are dropped so that they cannot show up in a later
  // message. With an empty queue the text is just `what`.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// The content of the first PEM block of any type; empty when there is none.
std::string FirstPemBlock(std::string_view text) {
  // The block's label and headers are not examined. A block with no content gives the same empty
  // result as no block.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::string out;
  if (bio && PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
    out.assign(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  }
  // PEM_read_bio allocates these three for the caller; freeing them is harmless when they are
  // still null.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  ERR_clear_error();
  return out;
}

}  // namespace

base::Status Verify(std::string_view pubkey, std::string_view sig, const ReadFunc& data) {
  std::string keyder = FirstPemBlock(pubkey);
  if (keyder.empty()) return base::Fail("unsupported public key format");
  // d2i_PUBKEY advances the pointer it is given, so it gets a separate variable; keyder must
  // outlive the parse.
  const auto* p = reinterpret_cast<const unsigned char*>(keyder.data());
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(keyder.size())));
  if (!key) return base::Fail(OpensslError("parse public key"));
  // An RSA key parses without error and is turned away here, with the same text as a missing
  // block.
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_EC) return base::Fail("unsupported public key format");

  std::string sigder = FirstPemBlock(sig);
  if (sigder.empty()) return base::Fail("unsupported signature format");
  const auto* s = reinterpret_cast<const unsigned char*>(sigder.data());
  SigPtr parsed(d2i_ECDSA_SIG(nullptr, &s, static_cast<long>(sigder.size())));
  if (!parsed) return base::Fail(OpensslError("parse signature"));
  // The two integers re-encoded, without anything that followed them.
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the output buffer, which is freed once copied. Verification
  // expects exactly the DER encoding, so trailing bytes would otherwise make it fail.
  int derlen = i2d_ECDSA_SIG(parsed.get(), &der);
  if (derlen <= 0) return base::Fail(OpensslError("encode signature"));
  std::string canonical(reinterpret_cast<char*>(der), static_cast<size_t>(derlen));
  OPENSSL_free(der);

  auto h = sha256::NewSHA256();
  std::vector<char> buf(32 * 1024);
  while (true) {
    auto n = data(buf.data(), buf.size());
    // A read error is passed on unchanged, and the partly fed hash is dropped.
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    h->Write(std::string_view(buf.data(), *n));
  }
  // The signed value is the hexadecimal text of the digest, not its bytes.
  std::string hex = sha256::Hex(h->Sum());

  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return base::Fail(OpensslError("verify"));
  // No digest algorithm is set on the context, so the hexadecimal text is used as the already
  // hashed input.
  int ok = EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(),
                           reinterpret_cast<const unsigned char*>(hex.data()), hex.size());
  ERR_clear_error();
  // OpenSSL returns 0 for a mismatch and a negative value for other failures; both are reported
  // alike.
  if (ok != 1) return base::Fail("incorrect signature");
  return base::Ok();
}

// Each call copies the next piece. 40000 bytes arrive as 32768, then 7232, then 0, which ends the
// stream; empty data gives 0 at once.
base::Status Verify(std::string_view pubkey, std::string_view sig, std::string_view data) {
  size_t pos = 0;
  return Verify(pubkey, sig, [&](char* buf, size_t n) -> base::Result<size_t> {
    size_t k = std::min(n, data.size() - pos);
    std::copy_n(data.data() + pos, k, buf);
    pos += k;
    return k;
  });
}

}  // namespace talvorine::signature
