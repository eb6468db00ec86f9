// TLS connections over the foundation's connections, on OpenSSL: client
// and server sides, certificates loaded from PEM with the key-pair check,
// a private root pool (or a shared store such as the built-in one), a fixed
// verification name, client-certificate checks, a handshake under a
// deadline and close_notify.
//
// A connection may be read by one task while another writes (the stream
// multiplexer does that): OpenSSL talks to in-memory buffers, and the
// connection's lock is held only inside OpenSSL calls, never while the
// inner connection reads or writes.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/error.h"

namespace quillora::tlsconn {

// A certificate chain (leaf first) with the leaf's private key.
class Certificate {
 public:
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;
  X509* leaf() const { return leaf_; }
  EVP_PKEY* key() const { return key_; }
  const std::vector<X509*>& intermediates() const { return chain_; }

 private:
  friend base::Result<std::shared_ptr<const Certificate>> LoadX509KeyPair(std::string_view, std::string_view);
  Certificate() = default;
  X509* leaf_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::vector<X509*> chain_;
};
using CertificatePtr = std::shared_ptr<const Certificate>;

// Parses PEM certificates (leaf first) and a PEM private key (PKCS#1,
// PKCS#8 or SEC1); fails when they do not form a pair.
base::Result<CertificatePtr> LoadX509KeyPair(std::string_view cert_pem, std::string_view key_pem);
base::Result<CertificatePtr> LoadX509KeyPairFiles(const std::string& cert_file, const std::string& key_file);

// Trusted certificates.
class CertPool {
 public:
  // An empty pool of its own.
  static std::shared_ptr<CertPool> New();
  // A pool over an existing store (shared, not copied): the built-in roots.
  static std::shared_ptr<CertPool> FromStore(X509_STORE* store);
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;
  // Adds every certificate of a PEM text; fails when it holds none.
  base::Status AppendPEM(std::string_view pem);
  X509_STORE* store() const { return store_; }

 private:
  explicit CertPool(X509_STORE* store) : store_(store) {}
  X509_STORE* store_;
};
using CertPoolPtr = std::shared_ptr<CertPool>;

// What a server asks of a client's certificate.
enum class ClientAuth {
  kNoClientCert,               // none asked for
  kRequestClientCert,          // asked for, not required, not verified
  kRequireAnyClientCert,       // required, not verified
  kVerifyClientCertIfGiven,    // verified when given
  kRequireAndVerifyClientCert  // required and verified against client_cas
};

struct Config {
  // Our certificate: the server's, or the client's when the server asks.
  CertificatePtr certificate;
  // Client: the roots that a server's chain must reach.
  CertPoolPtr root_cas;
  // Client: the name sent and verified; it stays fixed whatever address
  // was dialled. An IP address is verified as one. Dial uses the dialled
  // host when this is empty.
  std::string server_name;
  // Client: accept any server certificate (tests and pinned peers only).
  bool insecure_skip_verify = false;
  // Server: the client-certificate policy and the roots of client chains.
  ClientAuth client_auth = ClientAuth::kNoClientCert;
  CertPoolPtr client_cas;
  // Called after the chain was verified, with the peer's chain in DER (leaf
  // first); a failure ends the handshake with its error.
  std::function<base::Status(const std::vector<std::string>& der_chain)> verify_peer;
  // Limit of the whole handshake (connection deadlines are times of the
  // real clock); zero: only the connection's deadlines.
  base::Duration handshake_timeout{};
  // Application protocols (ALPN), most preferred first: a client offers
  // them, a server picks the first of its own that the client offers and
  // fails the handshake when there is none. Empty: no negotiation.
  std::vector<std::string> next_protos;
  // Lowest protocol version, as its number (0x0303 TLS 1.2, 0x0304 TLS 1.3);
  // 0 means TLS 1.2.
  uint16_t min_version = 0;
  // Cipher suites by their IANA number, in order of preference; TLS 1.3
  // ones (0x13..) order TLS 1.3 apart, which keeps its defaults without.
  // Suites this build lacks are skipped; a list of nothing but such suites
  // fails the configuration. Empty: the library's defaults.
  std::vector<uint16_t> cipher_suites;
  // Server: pick the suite by our order instead of the client's.
  bool prefer_server_cipher_suites = false;
  // No session tickets issued or used (no TLS 1.2 tickets either).
  bool session_tickets_disabled = false;
};

inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

// A configuration made ready for many connections (one OpenSSL context).
class Context;
using ContextPtr = std::shared_ptr<const Context>;
base::Result<ContextPtr> NewClientContext(const Config& config);
base::Result<ContextPtr> NewServerContext(const Config& config);

struct ConnectionState {
  bool handshake_complete = false;
  std::string version;      // "TLSv1.3"
  std::string cipher;       // "TLS_AES_128_GCM_SHA256"
  std::string server_name;  // the name the client sent (server side)
  // The peer's chain in DER, leaf first; empty when it sent none.
  std::vector<std::string> peer_certificates;
  // The peer's common name, "" when it sent no certificate.
  std::string peer_common_name;
  // The version and suite as their IANA numbers (0x0304, 0x1301); 0 before
  // the handshake.
  uint16_t version_number = 0;
  uint16_t cipher_suite = 0;
  // The application protocol agreed through ALPN, "" when none.
  std::string negotiated_protocol;
};

class Conn final : public base::Conn {
 public:
  struct Io;  // the buffers between OpenSSL and the inner connection

  Conn(base::ConnPtr inner, ContextPtr ctx, bool server);
  ~Conn() override;

  // Runs the handshake once (Read and Write run it when it has not run);
  // later calls give its result.
  base::Status Handshake();
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Result<size_t> Write(std::string_view data) override;
  // Sends close_notify (when no write is under way), then closes the inner
  // connection.
  base::Status Close() override;
  // Sends close_notify; reading goes on.
  base::Status CloseWrite() override;
  base::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  base::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  base::Status SetReadDeadline(base::TimePoint t) override;
  base::Status SetWriteDeadline(base::TimePoint t) override;

  ConnectionState State() const;
  const base::ConnPtr& NetConn() const { return inner_; }

 private:
  base::Status DoHandshake();
  // Writes what OpenSSL produced, in order; one task at a time.
  base::Status Flush();
  base::Error SslError(std::string_view what, int ret, int code);

  const base::ConnPtr inner_;
  const ContextPtr ctx_;
  const bool server_;

  // Guards ssl_ and io_ (every OpenSSL call).
  mutable std::mutex mu_;
  SSL* ssl_ = nullptr;
  std::unique_ptr<Io> io_;

  std::mutex hs_mu_;  // serialises the handshake; guards hs_done_, hs_err_
  std::atomic<bool> hs_done_{false};
  std::optional<base::Error> hs_err_;

  std::mutex rmu_;  // one reader at a time; guards read_err_ and io_->rtmp
  std::optional<base::Error> read_err_;

  std::mutex wcall_;  // one Write call at a time; guards write_err_
  std::optional<base::Error> write_err_;
  std::mutex fmu_;  // one flusher at a time; guards ftmp_, flush_err_
  std::string ftmp_;
  std::optional<base::Error> flush_err_;

  std::mutex dl_mu_;  // guards the caller's deadlines
  base::TimePoint read_deadline_{}, write_deadline_{};
  std::atomic<bool> closed_{false};
  bool notify_sent_ = false;  // guarded by mu_
};
using ConnPtr = std::shared_ptr<Conn>;

// Wraps a connection; the handshake runs on the first Read, Write or
// Handshake.
ConnPtr Client(base::ConnPtr inner, ContextPtr ctx);
ConnPtr Server(base::ConnPtr inner, ContextPtr ctx);
base::Result<ConnPtr> Client(base::ConnPtr inner, const Config& config);
base::Result<ConnPtr> Server(base::ConnPtr inner, const Config& config);

// Dials and runs the handshake; timeout covers both (zero: none beyond the
// configuration's handshake limit). The verified name is the configuration's
// server_name, or the dialled host when that is empty.
base::Result<ConnPtr> Dial(std::string_view network, std::string_view address, const Config& config,
                           base::Duration timeout = base::Duration::zero());

// A listener whose connections are TLS server connections (handshake on
// first use, on the task that serves them).
base::ListenerPtr NewListener(base::ListenerPtr inner, ContextPtr ctx);

}  // namespace quillora::tlsconn
