/*
 * Opens the TLS listener of the GUI and serves the connections it accepts. ownListener loads the
 * certificate, lets shouldRegenerateCertificate judge it and makes a new one where needed, then
 * wraps the plain listener in a DowngradingListener. serveOwnListener recognises that wrapper by
 * its type and runs its own accept loop with a limit on connections; other listeners go to the
 * server's own loop.
 */
#include "talvorine/lib/api/listener.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <cstdlib>

#include "lib/base/budgetsettings.h"
#include "lib/base/task.h"
#include "lib/httpserver/server.h"
#include "talvorine/lib/api/service.h"
#include "talvorine/lib/logger/logger.h"
#include "talvorine/lib/tlsutil/downgrading.h"
#include "talvorine/lib/tlsutil/tlsutil.h"

namespace talvorine::api {

namespace {

// Certificates made after this date must not last longer than 825 days.
constexpr int64_t kPlatformLimitFrom = 1561939200;  // 2019-07-01T00:00:00Z
constexpr base::Duration kPlatformMaxValidity = std::chrono::hours(24 * 825);
constexpr base::Duration kRenewalMargin = std::chrono::hours(24 * 30);

// Given a null buffer, X509_NAME_oneline allocates the text, which must go back through
// OPENSSL_free.
std::string nameText(const X509_NAME* n) {
  char* s = X509_NAME_oneline(n, nullptr, 0);
  std::string out = s ? s : "";
  OPENSSL_free(s);
  return out;
}

std::string issuerCommonName(X509* x) {
  const X509_NAME* n = X509_get_issuer_name(x);
  // Starting at -1 finds the first common name; later ones are not looked at.
  const int i = X509_NAME_get_index_by_NID(n, NID_commonName, -1);
  if (i < 0) return "";
  const ASN1_STRING* d = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(d)), static_cast<size_t>(ASN1_STRING_length(d)));
}

std::optional<base::TimePoint> asn1Time(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // timegm reads the fields as UTC, as ASN.1 times are; mktime would shift them by the local
  // offset.
  return base::TimePoint(std::chrono::seconds(timegm(&tm)));
}

}  // namespace

// An error is the reason to replace the certificate; nullopt means keep it.
std::optional<base::Error> shouldRegenerateCertificate(const tlsconn::Certificate& cert, base::TimePoint now) {
  X509* x = cert.leaf();
  if (x == nullptr) return base::Error("no certificate in certificate");
  // Only certificates this program made itself are renewed: self-issued,
  // no IP address, at most one DNS name and that one the issuer's name.
  if (nameText(X509_get_subject_name(x)) != nameText(X509_get_issuer_name(x))) return std::nullopt;
  std::vector<std::string> dns;
  bool ip = false;
  // Null when the certificate has no alternative names; dns then stays empty and the validity
  // checks below still apply.
  if (auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); i++) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
      if (g->type == GEN_IPADD) ip = true;
      if (g->type == GEN_DNS) {
        dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                         static_cast<size_t>(ASN1_STRING_length(g->d.dNSName)));
      }
    }
    GENERAL_NAMES_free(sans);
  }
  // These tests come before the dates, so a certificate the user installed is kept even when it
  // has expired.
  if (ip || dns.size() > 1) return std::nullopt;
  if (dns.size() == 1 && dns[0] != issuerCommonName(x)) return std::nullopt;

  auto notBefore = asn1Time(X509_get0_notBefore(x)), notAfter = asn1Time(X509_get0_notAfter(x));
  if (!notBefore || !notAfter) return base::Error("certificate has unreadable validity");
  if (*notAfter < now) return base::Error("certificate has expired");
  // With 20 days left this asks for renewal, with 31 it does not.
  if (*notAfter < now + kRenewalMargin) return base::Error("certificate will soon expire");
  if (*notBefore > base::TimePoint(std::chrono::seconds(kPlatformLimitFrom)) &&
      *notAfter - *notBefore > kPlatformMaxValidity) {
    return base::Error("certificate incompatible with macOS 10.15 (Catalina)");
  }
  return std::nullopt;
}

// Reduces a host name to lower-case ASCII letters, digits, dots and hyphens. Decomposing first
// splits "ö" into "o" and a combining mark, and only the mark is dropped: "Jörg's Mac.local"
// becomes "jorgsmac.local".
base::Result<std::string> sanitizedHostname(std::string_view name) {
  std::string decomposed(name);
  utf8proc_uint8_t* out = nullptr;
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.data()),
                              static_cast<utf8proc_ssize_t>(name.size()), &out,
                              static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE));
  // On a negative result the undecomposed name is used, so accented letters are then dropped
  // whole.
  if (n >= 0) decomposed.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  std::free(out);
  std::string kept;
  for (unsigned char c : decomposed) {
    if (c > 127) continue;
    if (std::isalnum(c) || c == '.' || c == '-') kept += static_cast<char>(std::tolower(c));
  }
  const size_t b = kept.find_first_not_of(".-"), e = kept.find_last_not_of(".-");
  // Nothing but dots and hyphens, or nothing at all, was left; the caller keeps its default name.
  if (b == std::string::npos) return base::Fail("no suitable name");
  return kept.substr(b, e - b + 1);
}

base::Result<base::ListenerPtr> ownListener(const config::GUIConfiguration& gui, const locations::LocationDirs& locs,
                                            const std::string& defaultCommonName, base::Clock& clock) {
  const std::string certFile = locs.Get(locations::HTTPSCertFile), keyFile = locs.Get(locations::HTTPSKeyFile);
  auto cert = tlsconn::LoadX509KeyPairFiles(certFile, keyFile);
  std::optional<base::Error> why;
  if (!cert) {
    why = cert.error();
  } else {
    why = shouldRegenerateCertificate(**cert, clock.Now());
  }
  // A certificate that cannot be loaded and one judged due for renewal take the same path.
  if (why) {
    Log().Infoln("Loading HTTPS certificate:", why->Text());
    Log().Infoln("Creating new HTTPS certificate");
    std::string name = defaultCommonName;
    // Zeroed and passed one byte short, so the name is terminated even if gethostname truncates
    // it.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) {
      if (auto s = sanitizedHostname(host)) name = *s;
    }
    cert = tlsutil::NewCertificate(certFile, keyFile, name, kHTTPSCertLifetimeDays, clock);
    if (!cert) return base::Fail(cert.error());
  }

  tlsconn::Config tc;
  tc.certificate = *cert;
  tc.min_version = 0x0303;
  tc.cipher_suites = tlsutil::TLS12CipherSuites();
  tc.prefer_server_cipher_suites = true;
  auto ctx = tlsconn::NewServerContext(tc);
  if (!ctx) return base::Fail(ctx.error());

  const std::string network = gui.Network(), address = gui.Address();
  if (network == "unix") {
    // A socket left by an earlier run would stop the listen.
    (void)::unlink(address.c_str());
  }
  auto l = base::Listen(network, address);
  if (!l) return base::Fail(l.error());
  // Permissions of 0 leave the socket's mode as the listen made it.
  if (network == "unix" && gui.UnixSocketPermissions() != 0) {
    if (::chmod(address.c_str(), gui.UnixSocketPermissions()) != 0) {
      // Saved first, because closing the listener may overwrite errno.
      const int e = errno;
      (void)(*l)->Close();
      return base::Fail(base::Error("chmod " + address + ": " + std::strerror(e)));
    }
  }
  return base::ListenerPtr(std::make_shared<tlsutil::DowngradingListener>(*l, *ctx));
}

// Blocks until Accept fails or the server is closed, and then until the connections already taken
// have ended.
base::Status serveOwnListener(quillora::httpserver::Server& srv, const base::ListenerPtr& l) {
  if (!dynamic_cast<tlsutil::DowngradingListener*>(l.get())) return srv.Serve(l);
  const size_t maxConns = base::Budgets().listener_conns;
  auto active = std::make_shared<std::atomic<size_t>>(0);
  base::TaskGroup conns;
  base::Status result = base::Ok();
  for (;;) {
    auto c = l->Accept();
    if (!c) {
      result = base::Fail(c.error());
      break;
    }
    if (srv.IsClosed()) {
      (void)(*c)->Close();
      result = base::Fail(quillora::httpserver::ErrServerClosed());
      break;
    }
    // Only this loop raises the count, so testing it before the increment cannot overshoot the
    // limit. With a limit of 2 and 2 active, the third connection is refused and accepting goes
    // on.
    if (active->load() >= maxConns) {
      quillora::httpserver::RefuseBusy(*c);
      continue;
    }
    quillora::httpserver::ConnOptions o;
    // The listener wraps the connections that start a TLS handshake.
    if (dynamic_cast<tlsconn::Conn*>(c->get()) != nullptr) o.values.Set("tls", true);
    active->fetch_add(1);
    // The task refers to srv, which stays valid because conns.Wait() below runs before this
    // function returns.
    conns.Go([&srv, conn = *c, o = std::move(o), active] {
      (void)srv.ServeConn(conn, o);
      active->fetch_sub(1);
    });
  }
  conns.Wait();
  return result;
}

}  // namespace talvorine::api
