#include "utils/rootcerts.h"

#include <openssl/err.h>
#include <openssl/pem.h>

// The bundle: Debian's public root certificates at build time.
asm(R"(
  .section .rodata
  .global quillora_root_cert_bundle
  .type quillora_root_cert_bundle, @object
quillora_root_cert_bundle:
  .incbin "/etc/ssl/certs/ca-certificates.crt"
  .byte 0
  .previous
)");
extern "C" const char quillora_root_cert_bundle[];

namespace quillora::utils {
namespace {

struct Pool {
  X509_STORE* store = X509_STORE_new();
  int count = 0;
  Pool() {
    BIO* bio = BIO_new_mem_buf(quillora_root_cert_bundle, -1);
    // Bounded: every failed block has been read past.
    for (int i = 0; i < 100000; i++) {
      X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (cert == nullptr) {
        // Skip a block that does not parse; stop at the end of the text.
        unsigned long err = ERR_peek_last_error();
        ERR_clear_error();
        if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE || err == 0) break;
        continue;
      }
      if (X509_STORE_add_cert(store, cert) == 1) count++;
      X509_free(cert);
    }
    BIO_free(bio);
  }
};

const Pool& Get() {
  static const Pool pool;
  return pool;
}

}  // namespace

X509_STORE* RootCertPool() { return Get().store; }
int RootCertCount() { return Get().count; }

}  // namespace quillora::utils
