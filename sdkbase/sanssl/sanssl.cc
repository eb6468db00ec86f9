#include "sdkbase/sanssl/sanssl.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "app/api/settings.h"
#include "sdkbase/sanssl/bindata.h"

namespace quillora::sdkbase::sanssl {
namespace {

struct State {
  std::mutex mu;
  std::string dir;                    // guarded by mu
  std::optional<SanSsl> from_dir;     // guarded by mu; set with dir
  std::optional<SanSsl> built_in;     // guarded by mu; read once
  // The parsed pair and pool of the identity in force; guarded by mu.
  tlsconn::CertificatePtr cert;
  tlsconn::CertPoolPtr pool;
};

State& S() {
  static State s;
  return s;
}

std::string MustAsset(const std::string& name) {
  auto a = Asset(name);
  if (!a) {
    std::fprintf(stderr, "asset: Asset(%s): %s\n", name.c_str(), a.error().Text().c_str());
    std::abort();
  }
  return std::move(*a);
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::Fail("open " + path + ": cannot read");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

SanSsl CurrentLocked(State& s) {
  if (s.from_dir) return *s.from_dir;
  if (!s.built_in) {
    std::string dir = "sanssl/";
    s.built_in = SanSsl{MustAsset(dir + kCertName), MustAsset(dir + kKeyName), MustAsset(dir + kCaName)};
  }
  return *s.built_in;
}

}  // namespace

SanSsl GetSanSsl() {
  State& s = S();
  std::lock_guard lk(s.mu);
  return CurrentLocked(s);
}

base::Result<tlsconn::Config> GetServerTlsConfig() {
  State& s = S();
  tlsconn::Config cfg;
  {
    std::lock_guard lk(s.mu);
    if (!s.cert) {
      SanSsl id = CurrentLocked(s);
      auto pair = tlsconn::LoadX509KeyPair(id.cert, id.key);
      if (!pair) return base::Fail(pair.error());
      auto pool = tlsconn::CertPool::New();
      if (auto a = pool->AppendPEM(id.ca); !a) return base::Fail(a.error());
      s.cert = *pair;
      s.pool = pool;
    }
    cfg.certificate = s.cert;
    cfg.root_cas = s.pool;
  }
  cfg.server_name = app::api::GetCloudSettings().tunnel_host;
  return cfg;
}

base::Status SetIdentityDir(const std::string& dir) {
  std::optional<SanSsl> id;
  if (!dir.empty()) {
    SanSsl read;
    for (auto [name, out] : {std::pair{kCertName, &read.cert}, {kKeyName, &read.key}, {kCaName, &read.ca}}) {
      auto b = ReadFile(dir + "/" + name);
      if (!b) return base::Fail(b.error());
      *out = std::move(*b);
    }
    id = std::move(read);
  }
  State& s = S();
  std::lock_guard lk(s.mu);
  s.dir = dir;
  s.from_dir = std::move(id);
  s.cert.reset();
  s.pool.reset();
  return base::Ok();
}

std::string IdentityDir() {
  State& s = S();
  std::lock_guard lk(s.mu);
  return s.dir;
}

}  // namespace quillora::sdkbase::sanssl
