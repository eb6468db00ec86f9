/*
 * Runs TLS over a base::Conn while keeping OpenSSL away from the network: a custom BIO reads and
 * writes memory buffers, and Conn moves the bytes between these and the inner connection. A Config
 * becomes a Context around an SSL_CTX, which many connections can share, and a connection
 * handshakes on first use. The SSL calls that process data run under mu_, but inner reads and
 * writes run without it, so a blocked read does not stop a writer. Outgoing bytes leave through
 * Flush, which keeps them in order. TLS failures are remembered and returned again by later calls.
 */
#include "lib/tlsconn/tlsconn.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quillora::tlsconn {

namespace {

// Reads from the inner connection start at kReadSize and grow to
// kBulkReadSize once one fills its buffer: a bulk stream then costs a
// quarter of the system calls and wake-ups, an idle connection keeps the
// small buffers.
constexpr size_t kReadSize = 64 * 1024;
constexpr size_t kBulkReadSize = 256 * 1024;
// A write is enciphered this much at a time, and each part sent in one
// write of the inner connection.
constexpr size_t kWriteChunk = 1024 * 1024;

// The text of the first error OpenSSL queued on this task, "" when none.
std::string TakeOpenSslError() {
  unsigned long e = ERR_get_error();
  std::string text;
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    text = reason ? reason : "error " + std::to_string(ERR_GET_REASON(e));
  }
  // Later errors in the queue are dropped too: SSL_get_error looks at this queue, so a leftover
  // entry would distort the result of the next SSL call.
  ERR_clear_error();
  return text;
}

// The caller owns each X509 returned. PEM blocks of other kinds, such as a key, are passed over,
// and reading stops at the first certificate that does not parse.
std::vector<X509*> ReadCerts(std::string_view pem) {
  std::vector<X509*> out;
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) out.push_back(x);
  BIO_free(b);
  ERR_clear_error();  // the end of the text reads as "no start line"
  return out;
}

bool IsIp(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise. Sixteen bytes hold
  // an address of either family.
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// *ok tells only whether the file opened: an empty file gives true and an empty text, which then
// fails in the PEM parsing.
std::string ReadFileText(const std::string& path, bool* ok) {
  std::ifstream f(path, std::ios::binary);
  *ok = static_cast<bool>(f);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

// The OpenSSL free functions accept null, so a Certificate whose key failed to load can be
// destroyed as well.
Certificate::~Certificate() {
  X509_free(leaf_);
  EVP_PKEY_free(key_);
  for (X509* x : chain_) X509_free(x);
}

// The first certificate in the text is the leaf and the rest are its intermediates, so a text of
// three gives a leaf and a chain of two. Order in the PEM text therefore matters.
base::Result<CertificatePtr> LoadX509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  std::vector<X509*> certs = ReadCerts(cert_pem);
  if (certs.empty()) return base::Fail("tls: no certificate found in the PEM text");
  std::shared_ptr<Certificate> c(new Certificate());
  // From here the Certificate owns every X509 read, and the early returns below free them through
  // its destructor.
  c->leaf_ = certs.front();
  c->chain_.assign(certs.begin() + 1, certs.end());
  BIO* b = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  c->key_ = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!c->key_) {
    std::string why = TakeOpenSslError();
    return base::Fail("tls: failed to parse private key" + (why.empty() ? "" : ": " + why));
  }
  // Catches a mixed-up pair at load time instead of when a context is built from it.
  if (X509_check_private_key(c->leaf_, c->key_) != 1) {
    ERR_clear_error();
    return base::Fail("tls: private key does not match public key");
  }
  return CertificatePtr(std::move(c));
}

base::Result<CertificatePtr> LoadX509KeyPairFiles(const std::string& cert_file, const std::string& key_file) {
  bool ok = false;
  std::string cert = ReadFileText(cert_file, &ok);
  if (!ok) return base::Fail(base::Error("open " + cert_file + ": no such file or directory", base::ErrNotExist()));
  std::string key = ReadFileText(key_file, &ok);
  if (!ok) return base::Fail(base::Error("open " + key_file + ": no such file or directory", base::ErrNotExist()));
  return LoadX509KeyPair(cert, key);
}

std::shared_ptr<CertPool> CertPool::New() { return std::shared_ptr<CertPool>(new CertPool(X509_STORE_new())); }

// Takes a reference of its own, which the destructor gives back; the caller's reference stays the
// caller's. New() instead hands over the one reference it created.
std::shared_ptr<CertPool> CertPool::FromStore(X509_STORE* store) {
  X509_STORE_up_ref(store);
  return std::shared_ptr<CertPool>(new CertPool(store));
}

CertPool::~CertPool() { X509_STORE_free(store_); }

base::Status CertPool::AppendPEM(std::string_view pem) {
  std::vector<X509*> certs = ReadCerts(pem);
  if (certs.empty()) return base::Fail("tls: no certificate found in the PEM text");
  for (X509* x : certs) {
    // The store takes its own reference, so the one from ReadCerts is released right after.
    X509_STORE_add_cert(store_, x);
    X509_free(x);
  }
  ERR_clear_error();  // a certificate already in the store is no failure
  return base::Ok();
}

// Owns the SSL_CTX and keeps a copy of the Config beside it. The copy must live as long as the
// SSL_CTX, because the ALPN callback holds a pointer into it and connections read their settings
// from it.
class Context {
 public:
  ~Context() { SSL_CTX_free(ctx); }
  SSL_CTX* ctx = nullptr;
  Config config;
  bool server = false;
};

namespace {

// The OpenSSL names of the suites given by IANA number, in order, joined
// for SSL_CTX_set_cipher_list (TLS 1.2) and SSL_CTX_set_ciphersuites
// (TLS 1.3); suites OpenSSL lacks are skipped.
struct CipherLists {
  std::string tls12, tls13;
};

// SSL_CIPHER_find needs an SSL, so a temporary one is made just for the lookup. If that fails both
// lists stay empty, which NewCtx reports as no suite being available.
CipherLists CipherListsFor(SSL_CTX* ctx, const std::vector<uint16_t>& suites) {
  CipherLists lists;
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return lists;
  for (uint16_t id : suites) {
    // The suite number in wire order, high byte first: 0x1301 becomes 0x13, 0x01.
    const unsigned char b[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
    const SSL_CIPHER* c = SSL_CIPHER_find(ssl, b);
    if (!c) continue;
    // TLS 1.3 suites are those with the high byte 0x13, so 0x1301 goes to tls13 and 0xC02F to
    // tls12. OpenSSL configures the two groups through separate calls.
    std::string& list = (id >> 8) == 0x13 ? lists.tls13 : lists.tls12;
    if (!list.empty()) list += ':';
    list += SSL_CIPHER_get_name(c);
  }
  SSL_free(ssl);
  ERR_clear_error();
  return lists;
}

// The ALPN list in its wire form: each name behind its length byte.
std::string AlpnWire(const std::vector<std::string>& protos) {
  std::string w;
  for (const auto& p : protos) {
    // One length byte can't describe a name over 255 bytes, and the protocol forbids empty names,
    // so both are left out. For h2 and http/1.1 the result is 2, h2, 8, http/1.1: 12 bytes in all.
    if (p.empty() || p.size() > 255) continue;
    w += static_cast<char>(p.size());
    w += p;
  }
  return w;
}

// Server side: the first of our protocols that the client offered.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  const auto* ours = static_cast<const std::vector<std::string>*>(arg);
  // Our list is the outer loop, so the server's order decides and not the client's. If we list h2
  // before http/1.1 and the client offers them the other way round, h2 is chosen.
  for (const auto& p : *ours) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int n = in[i];
      // A name said to run past the end of the list ends the walk. With inlen 3, a name of 2 bytes
      // at offset 0 just fits, as 0 + 1 + 2 is 3.
      if (i + 1 + n > inlen) break;
      if (n == p.size() && std::memcmp(in + i + 1, p.data(), n) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
  }
  // No protocol in common ends the handshake with an alert. A client that sends no ALPN extension
  // does not reach this callback and connects without a protocol.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Builds the part that client and server contexts share. The caller owns the SSL_CTX returned;
// each failure after its creation frees it and empties the error queue before returning.
base::Result<SSL_CTX*> NewCtx(const Config& config, bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!ctx) return base::Fail("tls: " + TakeOpenSslError());
  // Zero stands for TLS 1.2. No maximum is set, so newer versions stay open to negotiation.
  int min_version = config.min_version == 0 ? TLS1_2_VERSION : config.min_version;
  if (SSL_CTX_set_min_proto_version(ctx, min_version) != 1) {
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return base::Fail("tls: unsupported minimum version " + std::to_string(config.min_version));
  }
  // With the second option, a peer that closes without close_notify looks like an ordinary end of
  // stream, so Read returns 0 instead of an error.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (config.prefer_server_cipher_suites) SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (config.session_tickets_disabled) SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  if (!config.cipher_suites.empty()) {
    CipherLists lists = CipherListsFor(ctx, config.cipher_suites);
    // One usable suite in either group is enough. A group with none configured keeps OpenSSL's
    // default list: giving only 0xC02F narrows TLS 1.2 and leaves the TLS 1.3 suites as they were.
    bool ok = !lists.tls12.empty() || !lists.tls13.empty();
    if (ok && !lists.tls12.empty()) ok = SSL_CTX_set_cipher_list(ctx, lists.tls12.c_str()) == 1;
    if (ok && !lists.tls13.empty()) ok = SSL_CTX_set_ciphersuites(ctx, lists.tls13.c_str()) == 1;
    if (!ok) {
      SSL_CTX_free(ctx);
      ERR_clear_error();
      return base::Fail("tls: none of the configured cipher suites is available");
    }
  }
  // Only a client sends its list up front; a server answers through SelectAlpn, installed by
  // NewServerContext. OpenSSL copies the bytes, so the local string may go.
  if (!config.next_protos.empty() && !server) {
    std::string wire = AlpnWire(config.next_protos);
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned int>(wire.size()));
  }
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Lets OpenSSL take more from the BIO than the record it is working on. Received bytes can then
  // wait inside OpenSSL as well as in Io::in, which is why Read checks both places.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // The server sends no TLS 1.3 session tickets after the handshake; session_tickets_disabled
  // above also covers those of TLS 1.2.
  if (server) SSL_CTX_set_num_tickets(ctx, 0);
  if (config.certificate) {
    const Certificate& c = *config.certificate;
    // The SSL_CTX takes its own references here and for the chain, so the Certificate can be
    // shared by several contexts. After a failure the remaining steps are skipped, and the first
    // error is the one reported.
    bool ok = SSL_CTX_use_certificate(ctx, c.leaf()) == 1 && SSL_CTX_use_PrivateKey(ctx, c.key()) == 1;
    for (X509* x : c.intermediates()) ok = ok && SSL_CTX_add1_chain_cert(ctx, x) == 1;
    if (!ok) {
      std::string why = TakeOpenSslError();
      SSL_CTX_free(ctx);
      return base::Fail("tls: certificate refused: " + why);
    }
  }
  return ctx;
}

// Returning 1 overrides the verdict of the chain check, so a client certificate from an unknown
// issuer does not stop the handshake. The two server modes that ask for a certificate without
// verifying it use this.
int AcceptAny(int, X509_STORE_CTX*) { return 1; }

}  // namespace

base::Result<ContextPtr> NewClientContext(const Config& config) {
  // Checked before anything is built: with verification on and no roots, every server would be
  // refused later with a less clear error.
  if (!config.insecure_skip_verify && !config.root_cas) {
    return base::Fail("tls: no root certificates to verify the server against");
  }
  auto ctx = NewCtx(config, false);
  if (!ctx) return std::unexpected(ctx.error());
  auto c = std::make_shared<Context>();
  // The Context owns the SSL_CTX from here and frees it.
  c->ctx = *ctx;
  c->config = config;
  if (config.insecure_skip_verify) {
    SSL_CTX_set_verify(c->ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    // Shares the pool's store by reference, so certificates appended to the pool later count for
    // this context too.
    SSL_CTX_set1_verify_cert_store(c->ctx, config.root_cas->store());
    SSL_CTX_set_verify(c->ctx, SSL_VERIFY_PEER, nullptr);
  }
  return ContextPtr(std::move(c));
}

base::Result<ContextPtr> NewServerContext(const Config& config) {
  if (!config.certificate) return base::Fail("tls: a server needs a certificate");
  bool verify = config.client_auth == ClientAuth::kVerifyClientCertIfGiven ||
                config.client_auth == ClientAuth::kRequireAndVerifyClientCert;
  if (verify && !config.client_cas) return base::Fail("tls: no client roots to verify client certificates against");
  auto ctx = NewCtx(config, true);
  if (!ctx) return std::unexpected(ctx.error());
  auto c = std::make_shared<Context>();
  c->ctx = *ctx;
  c->config = config;
  c->server = true;
  // The pointer must go to the context's own copy of the list, not to the parameter, since the
  // callback uses it in each later handshake.
  if (!c->config.next_protos.empty()) SSL_CTX_set_alpn_select_cb(c->ctx, SelectAlpn, &c->config.next_protos);
  // On a server SSL_VERIFY_PEER asks the client for a certificate, and
  // SSL_VERIFY_FAIL_IF_NO_PEER_CERT makes a missing one fatal. AcceptAny drops the check of the
  // chain; without it the chain must lead to client_cas.
  switch (config.client_auth) {
    case ClientAuth::kNoClientCert:
      SSL_CTX_set_verify(c->ctx, SSL_VERIFY_NONE, nullptr);
      break;
    case ClientAuth::kRequestClientCert:
      SSL_CTX_set_verify(c->ctx, SSL_VERIFY_PEER, AcceptAny);
      break;
    case ClientAuth::kRequireAnyClientCert:
      SSL_CTX_set_verify(c->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAny);
      break;
    case ClientAuth::kVerifyClientCertIfGiven:
      SSL_CTX_set1_verify_cert_store(c->ctx, config.client_cas->store());
      SSL_CTX_set_verify(c->ctx, SSL_VERIFY_PEER, nullptr);
      break;
    case ClientAuth::kRequireAndVerifyClientCert:
      SSL_CTX_set1_verify_cert_store(c->ctx, config.client_cas->store());
      SSL_CTX_set_verify(c->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      break;
  }
  return ContextPtr(std::move(c));
}

// The buffers between OpenSSL and the inner connection, reached by the BIO
// under the connection's lock.
struct Conn::Io {
  // The unread bytes are those from pos up to len; cap is the size of the array.
  struct Buf {
    std::unique_ptr<char[]> p;
    size_t cap = 0, len = 0, pos = 0;
    // Growing replaces the array without carrying the old bytes over, and the new memory is
    // uninitialised. A buffer that is already large enough is left as it is.
    void Reserve(size_t n) {
      if (cap < n) {
        p = std::make_unique_for_overwrite<char[]>(n);
        cap = n;
      }
    }
  };
  Buf in;           // bytes read from the inner connection, not yet taken by OpenSSL
  bool eof = false;  // the inner connection ended
  std::string out;  // bytes OpenSSL wrote, not yet sent
  Buf rtmp;         // the reading task's buffer (guarded by the reader lock)
  size_t read_size = kReadSize;  // of the next inner read (reader lock)

  static BIO_METHOD* Method();
};

namespace {

// Takes everything offered and asks for no retry, so SSL_write does not end in
// SSL_ERROR_WANT_WRITE. Nothing reaches the peer until Flush runs.
int BioWrite(BIO* b, const char* data, int len) {
  auto* io = static_cast<Conn::Io*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  io->out.append(data, static_cast<size_t>(len));
  return len;
}

// Gives OpenSSL the bytes already received. An empty buffer returns -1 with the retry flag, which
// surfaces as SSL_ERROR_WANT_READ and tells DoHandshake and Read to fetch more from the inner
// connection. The end is reported only once the buffer is drained.
int BioRead(BIO* b, char* buf, int len) {
  auto* io = static_cast<Conn::Io*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  size_t avail = io->in.len - io->in.pos;
  if (avail == 0) {
    if (io->eof) return 0;
    BIO_set_retry_read(b);
    return -1;
  }
  size_t n = std::min(avail, static_cast<size_t>(len));
  std::memcpy(buf, io->in.p.get() + io->in.pos, n);
  io->in.pos += n;
  // A drained buffer goes back to 0, 0. With 100 bytes held and 60 asked for, pos becomes 60; the
  // next call takes the other 40 and resets both.
  if (io->in.pos == io->in.len) io->in.pos = io->in.len = 0;
  return static_cast<int>(n);
}

long BioCtrl(BIO* b, int cmd, long, void*) {
  auto* io = static_cast<Conn::Io*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      // OpenSSL flushes the BIO during the handshake and takes 0 for a failure, so success is
      // reported although the sending is left to Flush.
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(io->in.len - io->in.pos);
    case BIO_CTRL_WPENDING:
      return static_cast<long>(io->out.size());
    // OpenSSL asks this after a read that returned nothing, to tell an ended transport from a
    // failed one. SSL_OP_IGNORE_UNEXPECTED_EOF depends on the answer.
    case BIO_CTRL_EOF:
      return io->eof && io->in.len == io->in.pos;
    default:
      return 0;
  }
}

int BioCreate(BIO* b) {
  // BIO reads and writes are refused until the init flag is set.
  BIO_set_init(b, 1);
  return 1;
}

// Nothing to free: the Io behind the BIO belongs to the Conn.
int BioDestroy(BIO*) { return 1; }

}  // namespace

BIO_METHOD* Conn::Io::Method() {
  // Built once, on first use, and shared by every connection; the initialisation of a local static
  // is thread-safe.
  static BIO_METHOD* m = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillora conn");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    BIO_meth_set_destroy(m, BioDestroy);
    return m;
  }();
  return m;
}

Conn::Conn(base::ConnPtr inner, ContextPtr ctx, bool server)
    : inner_(std::move(inner)), ctx_(std::move(ctx)), server_(server), io_(std::make_unique<Io>()) {
  ssl_ = SSL_new(ctx_->ctx);
  BIO* bio = BIO_new(Io::Method());
  BIO_set_data(bio, io_.get());
  // The same BIO serves both directions, and its ownership passes to ssl_.
  SSL_set_bio(ssl_, bio, bio);
  if (server_) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
    const std::string& name = ctx_->config.server_name;
    if (!name.empty()) {
      if (IsIp(name)) {
        if (!ctx_->config.insecure_skip_verify) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str());
      } else {
        SSL_set_tlsext_host_name(ssl_, name.c_str());
        if (!ctx_->config.insecure_skip_verify) SSL_set1_host(ssl_, name.c_str());
      }
    }
  }
}

// Frees the BIO along with ssl_. io_ is a member and goes after this body, so the BIO's pointer to
// it stays valid until then.
Conn::~Conn() { SSL_free(ssl_); }

// Call it under mu_ and straight after the failing SSL call, since it empties the error queue. A
// failed certificate check gives the clearer text and replaces what the queue said. An empty queue
// with SSL_ERROR_SYSCALL reads as "connection closed by peer".
base::Error Conn::SslError(std::string_view what, int ret, int code) {
  std::string why = TakeOpenSslError();
  long vr = SSL_get_verify_result(ssl_);
  if (vr != X509_V_OK && code == SSL_ERROR_SSL) {
    why = std::string("certificate verify failed: ") + X509_verify_cert_error_string(vr);
  }
  if (why.empty()) {
    why = code == SSL_ERROR_SYSCALL || ret == 0 ? "connection closed by peer" : "error " + std::to_string(code);
  }
  return base::Error("tls: " + std::string(what) + ": " + why);
}

// Sends what OpenSSL has written until nothing is left, including bytes added meanwhile. fmu_ is
// held from taking the bytes to writing them, so two callers can't send records out of order. The
// lock order is fmu_, then mu_, so don't call this with mu_ held.
base::Status Conn::Flush() {
  std::lock_guard fl(fmu_);
  if (flush_err_) return base::Fail(*flush_err_);
  while (true) {
    {
      std::lock_guard lk(mu_);
      if (io_->out.empty()) return base::Ok();
      // The swap empties out under a short lock, and the slow write then runs without mu_. ftmp_
      // is empty here because it is cleared after each write, failed or not.
      std::swap(io_->out, ftmp_);
    }
    auto s = inner_->Write(ftmp_);
    ftmp_.clear();
    if (!s) {
      // A failed write may have sent part of a record, so the stream can't be continued, and each
      // later Flush returns this error.
      flush_err_ = s.error();
      return base::Fail(s.error());
    }
  }
}

// Runs the handshake once and keeps its result, so a failed one is not tried again. Concurrent
// callers wait on hs_mu_ and then share the outcome.
base::Status Conn::Handshake() {
  if (hs_done_.load(std::memory_order_acquire)) {
    if (hs_err_) return base::Fail(*hs_err_);
    return base::Ok();
  }
  std::lock_guard lk(hs_mu_);
  if (!hs_done_.load(std::memory_order_acquire)) {
    auto s = DoHandshake();
    if (!s) hs_err_ = s.error();
    // Set after hs_err_, with release order: a caller that sees true on the path without a lock
    // also sees the error.
    hs_done_.store(true, std::memory_order_release);
  }
  if (hs_err_) return base::Fail(*hs_err_);
  return base::Ok();
}

base::Status Conn::DoHandshake() {
  const Config& cfg = ctx_->config;
  if (!server_ && !cfg.insecure_skip_verify && cfg.server_name.empty()) {
    return base::Fail("tls: a server name (or insecure_skip_verify) is required");
  }
  bool limited = cfg.handshake_timeout > base::Duration::zero();
  base::TimePoint rd{}, wd{};
  if (limited) {
    // The earlier limit wins. With a timeout of 10 seconds, a read deadline 3 seconds away stays
    // in force, and one 30 seconds away is replaced until the handshake ends.
    base::TimePoint limit = base::RealClock().Now() + cfg.handshake_timeout;
    {
      std::lock_guard dl(dl_mu_);
      rd = read_deadline_;
      wd = write_deadline_;
    }
    (void)inner_->SetReadDeadline(base::HasDeadline(rd) ? std::min(rd, limit) : limit);
    (void)inner_->SetWriteDeadline(base::HasDeadline(wd) ? std::min(wd, limit) : limit);
  }
  auto restore = [&] {
    if (limited) {
      (void)inner_->SetReadDeadline(rd);
      (void)inner_->SetWriteDeadline(wd);
    }
  };
  // No read runs before the handshake ends, so its buffer serves here.
  Io::Buf& buf = io_->rtmp;
  while (true) {
    int r, code = 0;
    std::optional<base::Error> err;
    {
      std::lock_guard lk(mu_);
      ERR_clear_error();
      r = SSL_do_handshake(ssl_);
      if (r != 1) {
        code = SSL_get_error(ssl_, r);
        // SSL_ERROR_WANT_READ only means that more bytes are needed. Any other code is final, but
        // the error is returned after the Flush below, so that the alert still goes out.
        if (code != SSL_ERROR_WANT_READ) err = SslError("handshake failed", r, code);
      }
    }
    auto fs = Flush();  // handshake messages, or the alert that ends it
    if (err) {
      restore();
      return base::Fail(*err);
    }
    if (!fs) {
      restore();
      return base::Fail(base::Error("tls: handshake: " + fs.error().Text(), fs.error()));
    }
    // Leaves only after the Flush, since the step that completes the handshake may have produced a
    // last message the peer is waiting for.
    if (r == 1) break;
    buf.Reserve(kReadSize);
    auto n = inner_->Read(std::span<char>(buf.p.get(), buf.cap));
    if (!n) {
      restore();
      return base::Fail(base::Error("tls: handshake: " + n.error().Text(), n.error()));
    }
    std::lock_guard lk(mu_);
    if (*n == 0) {
      // Not yet an error here: the next SSL_do_handshake meets the end through BioRead and decides
      // what it means.
      io_->eof = true;
    } else if (io_->in.pos == io_->in.len) {
      // The full buffer trades places with the drained one, so nothing is copied and both arrays
      // are used again.
      buf.len = *n;
      buf.pos = 0;
      std::swap(io_->in, buf);
    } else {
      io_->in.Reserve(io_->in.len + *n);  // never reached with whole reads; kept safe
      std::memcpy(io_->in.p.get() + io_->in.len, buf.p.get(), *n);
      io_->in.len += *n;
    }
  }
  restore();
  // Runs before Handshake sets hs_done_, so a refusal becomes the handshake's lasting error and no
  // application data passes. For the same reason State() still says the handshake is incomplete
  // here, but it fills in the certificates.
  if (cfg.verify_peer) {
    ConnectionState st = State();
    if (auto s = cfg.verify_peer(st.peer_certificates); !s) {
      return base::Fail(base::Error("tls: peer certificate refused: " + s.error().Text(), s.error()));
    }
  }
  return base::Ok();
}

// Returns 0 at the end of the stream, and also for an empty buf. rmu_ admits one reader at a time,
// while mu_ is released around the inner read so that writers can go on.
base::Result<size_t> Conn::Read(std::span<char> buf) {
  if (auto s = Handshake(); !s) return std::unexpected(s.error());
  if (buf.empty()) return size_t{0};
  std::lock_guard rl(rmu_);
  if (read_err_) return std::unexpected(*read_err_);
  Io::Buf& tmp = io_->rtmp;
  // Whole records already received go to the caller in one call: a large
  // read takes several records without a return per record.
  size_t total = 0;
  while (true) {
    int r, code = 0;
    bool out_pending, more = false;
    std::optional<base::Error> err;
    {
      std::lock_guard lk(mu_);
      ERR_clear_error();
      r = SSL_read(ssl_, buf.data() + total, static_cast<int>(std::min<size_t>(buf.size() - total, INT_MAX)));
      if (r > 0) {
        total += static_cast<size_t>(r);
        // Goes round again only if bytes are already at hand. When they turn out to be part of a
        // record, SSL_read wants more, and the total so far is returned without waiting for the
        // network.
        more = total < buf.size() && (SSL_has_pending(ssl_) == 1 || io_->in.pos < io_->in.len);
      } else {
        code = SSL_get_error(ssl_, r);
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_ZERO_RETURN) err = SslError("read", r, code);
      }
      out_pending = !io_->out.empty();
    }
    // The result can be dropped because Flush keeps its error, which the next Write then returns.
    if (out_pending) (void)Flush();  // answers the peer's key updates
    if (more) continue;
    if (total > 0) {
      // What failed after the bytes given here is the next call's result;
      // the end of the stream comes again by itself.
      if (err) read_err_ = *err;
      return total;
    }
    if (code == SSL_ERROR_ZERO_RETURN) return size_t{0};
    if (err) {
      read_err_ = *err;
      return std::unexpected(*err);
    }
    tmp.Reserve(io_->read_size);
    auto n = inner_->Read(std::span<char>(tmp.p.get(), tmp.cap));
    // Not kept in read_err_: the TLS state is untouched, so a read that ran into its deadline can
    // be repeated later.
    if (!n) return std::unexpected(n.error());
    // A read that fills the 65536 bytes raises the next one to 262144. The size does not go back
    // down.
    if (*n == tmp.cap) io_->read_size = kBulkReadSize;
    std::lock_guard lk(mu_);
    if (*n == 0) {
      io_->eof = true;
    } else if (io_->in.pos == io_->in.len) {
      tmp.len = *n;
      tmp.pos = 0;
      std::swap(io_->in, tmp);
    } else {
      // Unread bytes must stay in front of the new ones, so both go into a fresh buffer. With len
      // 100, pos 60 and 500 new bytes it holds 40 + 500 = 540, starting at 0.
      Io::Buf merged;
      merged.Reserve(io_->in.len - io_->in.pos + *n);
      std::memcpy(merged.p.get(), io_->in.p.get() + io_->in.pos, io_->in.len - io_->in.pos);
      std::memcpy(merged.p.get() + io_->in.len - io_->in.pos, tmp.p.get(), *n);
      merged.len = io_->in.len - io_->in.pos + *n;
      std::swap(io_->in, merged);
    }
  }
}

// Returns the full size or an error, not a partial count. wcall_ is held for the whole call, so
// the parts of two large writes do not mix. Empty data still runs the handshake but sends nothing.
base::Result<size_t> Conn::Write(std::string_view data) {
  if (auto s = Handshake(); !s) return std::unexpected(s.error());
  std::lock_guard wl(wcall_);
  if (write_err_) return std::unexpected(*write_err_);
  size_t done = 0;
  while (done < data.size()) {
    // 2.5 MiB goes out as parts of 1, 1 and 0.5 MiB, which limits how much ciphertext piles up
    // before it is sent.
    size_t chunk = std::min(data.size() - done, kWriteChunk);
    int r;
    std::optional<base::Error> err;
    {
      std::lock_guard lk(mu_);
      ERR_clear_error();
      r = SSL_write(ssl_, data.data() + done, static_cast<int>(chunk));
      if (r <= 0) err = SslError("write", r, SSL_get_error(ssl_, r));
    }
    if (err) {
      // Kept because records can't be resumed after a failure; each later Write returns it at
      // once.
      write_err_ = *err;
      return std::unexpected(*err);
    }
    done += static_cast<size_t>(r);
    if (auto s = Flush(); !s) {
      write_err_ = s.error();
      return std::unexpected(s.error());
    }
  }
  return done;
}

// Sends close_notify and leaves the reading side open. notify_sent_ is shared with Close, so the
// notice is produced only once whichever runs first, and a repeated call only flushes.
base::Status Conn::CloseWrite() {
  if (auto s = Handshake(); !s) return s;
  std::lock_guard wl(wcall_);
  {
    std::lock_guard lk(mu_);
    if (!notify_sent_) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
      notify_sent_ = true;
    }
  }
  return Flush();
}

base::Status Conn::Close() {
  // Only the first call tries to send the notice; later ones go straight to the inner connection.
  if (closed_.exchange(true)) return inner_->Close();
  // close_notify, unless a write holds the stream (then the close alone
  // wakes it).
  if (hs_done_.load(std::memory_order_acquire) && !hs_err_ && wcall_.try_lock()) {
    std::lock_guard wl(wcall_, std::adopt_lock);
    bool send = false;
    {
      std::lock_guard lk(mu_);
      if (!notify_sent_) {
        ERR_clear_error();
        SSL_shutdown(ssl_);
        ERR_clear_error();
        notify_sent_ = true;
        send = !io_->out.empty();
      }
    }
    // Skips the notice if a flush is under way, as one waiting on a stuck peer would hold up the
    // close. The lock is given back at once because Flush takes it itself, and the write deadline
    // of 5 seconds bounds the send.
    if (send && fmu_.try_lock()) {
      fmu_.unlock();
      (void)inner_->SetWriteDeadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
      (void)Flush();
    }
  }
  return inner_->Close();
}

base::Status Conn::SetReadDeadline(base::TimePoint t) {
  {
    std::lock_guard dl(dl_mu_);
    // Remembered so that DoHandshake can compare it with its own limit and put it back afterwards.
    read_deadline_ = t;
  }
  return inner_->SetReadDeadline(t);
}

base::Status Conn::SetWriteDeadline(base::TimePoint t) {
  {
    std::lock_guard dl(dl_mu_);
    write_deadline_ = t;
  }
  return inner_->SetWriteDeadline(t);
}

// Can be called at any time. The version number, suite number and protocol are filled in only
// after a successful handshake; the certificates appear as soon as OpenSSL has them.
ConnectionState Conn::State() const {
  ConnectionState st;
  st.handshake_complete = hs_done_.load(std::memory_order_acquire) && !hs_err_;
  std::lock_guard lk(mu_);
  st.version = SSL_get_version(ssl_);
  if (const char* c = SSL_get_cipher_name(ssl_)) st.cipher = c;
  if (const char* n = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name)) st.server_name = n;
  if (st.handshake_complete) {
    st.version_number = static_cast<uint16_t>(SSL_version(ssl_));
    if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) st.cipher_suite = SSL_CIPHER_get_protocol_id(c);
    const unsigned char* proto = nullptr;
    unsigned int proto_len = 0;
    SSL_get0_alpn_selected(ssl_, &proto, &proto_len);
    if (proto) st.negotiated_protocol.assign(reinterpret_cast<const char*>(proto), proto_len);
  }
  auto der = [](X509* x) {
    unsigned char* p = nullptr;
    // With a null pointer i2d_X509 allocates the output itself, so it is freed below. A failed
    // encoding gives an empty string.
    int n = i2d_X509(x, &p);
    std::string s;
    if (n > 0) s.assign(reinterpret_cast<char*>(p), static_cast<size_t>(n));
    OPENSSL_free(p);
    return s;
  };
  // Borrowed from ssl_, so it is not freed. Its encoding goes first in peer_certificates, ahead of
  // the rest of the chain.
  X509* leaf = SSL_get0_peer_certificate(ssl_);
  if (leaf) {
    st.peer_certificates.push_back(der(leaf));
    char cn[256] = {};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, cn, sizeof cn) > 0) {
      st.peer_common_name = cn;
    }
    // A client's chain includes its leaf; a server's omits it on our side.
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_)) {
      for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* x = sk_X509_value(chain, i);
        // The leaf was added above, so it is skipped where the chain contains it.
        if (X509_cmp(x, leaf) != 0) st.peer_certificates.push_back(der(x));
      }
    }
  }
  ERR_clear_error();
  return st;
}

// Neither call touches the network: the handshake waits for the first Handshake, Read, Write or
// CloseWrite.
ConnPtr Client(base::ConnPtr inner, ContextPtr ctx) { return std::make_shared<Conn>(std::move(inner), std::move(ctx), false); }
ConnPtr Server(base::ConnPtr inner, ContextPtr ctx) { return std::make_shared<Conn>(std::move(inner), std::move(ctx), true); }

// Builds a new context for this one connection; callers with many connections can build it once
// and use the overload above.
base::Result<ConnPtr> Client(base::ConnPtr inner, const Config& config) {
  auto ctx = NewClientContext(config);
  if (!ctx) return std::unexpected(ctx.error());
  return Client(std::move(inner), *ctx);
}

base::Result<ConnPtr> Server(base::ConnPtr inner, const Config& config) {
  auto ctx = NewServerContext(config);
  if (!ctx) return std::unexpected(ctx.error());
  return Server(std::move(inner), *ctx);
}

// Connects and completes the handshake before returning, so a refused certificate shows up here
// and not at the first read. An empty server_name is filled in with the host part of the address.
base::Result<ConnPtr> Dial(std::string_view network, std::string_view address, const Config& config,
                           base::Duration timeout) {
  Config cfg = config;
  if (cfg.server_name.empty()) {
    auto hp = base::SplitHostPort(address);
    if (!hp) return std::unexpected(hp.error());
    cfg.server_name = hp->first;
  }
  base::TimePoint start = base::RealClock().Now();
  auto raw = base::Dial(network, address, timeout);
  if (!raw) return std::unexpected(raw.error());
  if (timeout > base::Duration::zero()) {
    // The timeout covers both steps: of 10 seconds, a connect that took 4 leaves 6, which shortens
    // a handshake limit of 8 but not one of 2. At least a nanosecond remains, because zero would
    // mean no limit.
    base::Duration left = std::max<base::Duration>(timeout - base::RealClock().Since(start), std::chrono::nanoseconds(1));
    if (cfg.handshake_timeout == base::Duration::zero() || cfg.handshake_timeout > left) cfg.handshake_timeout = left;
  }
  auto ctx = NewClientContext(cfg);
  if (!ctx) {
    (void)(*raw)->Close();
    return std::unexpected(ctx.error());
  }
  ConnPtr c = Client(*raw, *ctx);
  if (auto s = c->Handshake(); !s) {
    (void)(*raw)->Close();
    return std::unexpected(s.error());
  }
  return c;
}

namespace {

// Wraps each accepted connection with one shared context. Accept does not handshake, so a slow
// client can't hold up the next one, and a handshake failure appears when the connection is first
// used.
class TlsListener final : public base::Listener {
 public:
  TlsListener(base::ListenerPtr inner, ContextPtr ctx) : inner_(std::move(inner)), ctx_(std::move(ctx)) {}
  base::Result<base::ConnPtr> Accept() override {
    auto c = inner_->Accept();
    if (!c) return std::unexpected(c.error());
    return base::ConnPtr(Server(*c, ctx_));
  }
  base::Status Close() override { return inner_->Close(); }
  base::Addr ListenAddr() const override { return inner_->ListenAddr(); }

 private:
  base::ListenerPtr inner_;
  ContextPtr ctx_;
};

}  // namespace

base::ListenerPtr NewListener(base::ListenerPtr inner, ContextPtr ctx) {
  return std::make_shared<TlsListener>(std::move(inner), std::move(ctx));
}

}  // namespace quillora::tlsconn
