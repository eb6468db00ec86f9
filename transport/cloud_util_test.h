// The fake cloud as a device's relay list: "/transport/fetchForwarders" on
// its peer server, over TLS with the devices' client identity, as the
// application asks it.
#pragma once

#include "app/api/settings.h"
#include "conn/pack.h"
#include "lib/tlsconn/tlsconn.h"
#include "sdkbase/message/request.h"
#include "tests/fakecloud/client.h"
#include "transport/testing_util_test.h"

namespace quillora::transport {

namespace fakecloud = tests::fakecloud;

inline base::Result<msg::FetchForwarderResponse> CloudFetch(const fakecloud::FakeCloud& fc,
                                                            std::string_view user_token,
                                                            const msg::FetchForwarderRequest& req) {
  tlsconn::Config cfg;
  auto cert = tlsconn::LoadX509KeyPair(fc.Id().client_cert, fc.Id().client_key);
  if (!cert) return base::Fail(cert.error());
  cfg.certificate = *cert;
  cfg.root_cas = tlsconn::CertPool::New();
  (void)cfg.root_cas->AppendPEM(fc.Id().ca_pem);
  cfg.server_name = app::api::GetCloudSettings().tunnel_host;
  cfg.handshake_timeout = kBound;
  auto c = tlsconn::Dial("tcp", fc.Addrs().peer, cfg, kBound);
  if (!c) return base::Fail(c.error());
  msg::Message m =
      msg::PrepareMessage(std::string(api::kVersion), "/transport/fetchForwarders", "POST", std::string(user_token));
  if (auto w = (*c)->Write(fakecloud::FakeCloud::Frame(m) + fakecloud::FakeCloud::Frame(req)); !w) {
    return base::Fail(w.error());
  }
  (void)(*c)->SetReadDeadline(Soon());
  msg::FetchForwarderResponse resp;
  auto r = conn::UnpackConnMessage(**c, resp);
  (void)(*c)->Close();
  if (!r) return base::Fail(r.error());
  // The application takes only an "OK" answer.
  if (resp.Status != "OK") return base::Fail(base::Error(resp.Status));
  return resp;
}

// d asks fc for its relays.
inline void UseCloudRelays(TestDevice& d, const fakecloud::FakeCloud& fc) {
  d.hooks.FetchForwarders = [&fc](std::string_view user, const msg::FetchForwarderRequest& req) {
    return CloudFetch(fc, user, req);
  };
}

}  // namespace quillora::transport
