/*
 * Serves one mount request from parsing to reply. The route handler reads the JSON body, wraps an
 * HTTP call to the core's check route in a function and passes it to MountSmb, which knows nothing
 * of HTTP. MountSmb asks that function first and touches the forwarder only when the answer names
 * a port. The entry is then written in one Forwarder::Edit call, and the address it was given
 * travels back in the check's own answer.
 */
#include "cmd/morvidmac/smbclient.h"

#include <nlohmann/json.hpp>

#include "app/api/path.h"
#include "app/wrappers.h"
#include "lib/base/io.h"
#include "lib/base/jsonrec_read.h"
#include "lib/httpclient/client.h"
#include "lib/httpserver/router.h"
#include "lib/httpserver/url.h"
#include "sdkbase/message/reply.h"

namespace quillora::cmd::morvidmac {

namespace {

// 65536 bytes, applied both to the caller's request body and to the answer of the check.
constexpr size_t kBodyLimit = 64 << 10;
// The device's answer may come over a relay; the core's own forwarding
// limits each read and write, this bounds the whole exchange.
constexpr auto kCheckLimit = std::chrono::seconds(60);

}  // namespace

// The label rule, name before device id, is repeated for entry.Name in MountSmb; keep the two in
// step. Entries are matched by this host name, so two devices mounted under one name share a
// single entry and the later mount wins.
base::Result<std::string> SmbHostName(const SmbMountRequest& req, std::string_view domain) {
  return fproxy::PrivateHostName("smb-" + (req.Name.empty() ? req.DeviceId : req.Name), domain);
}

base::Result<samba::SarquellCheck> MountSmb(Forwarder& fwd, const SmbMountRequest& req, const SmbCheckFunc& check) {
  if (req.DeviceId.empty()) return base::Fail("deviceId required");
  // Built before the check, so a label that gives no valid host name fails without asking the
  // device.
  auto host = SmbHostName(req, fwd.Domain());
  if (!host) return base::Fail(host.error());
  auto ans = check(req);
  if (!ans) return ans;
  // Must come before the port test: an answer such as PasswordNotMatched may carry no ports and
  // would otherwise turn into the "no SMB port" error.
  if (!ans->CheckStatus.empty()) return ans;
  // One port is enough: 20045 with 0 passes, 0 with 0 fails.
  if (ans->SmbPort445 <= 0 && ans->SmbPort139 <= 0) return base::Fail("the device named no SMB port");
  fproxy::FProxyHost entry;
  entry.Host = *host;
  entry.Name = req.Name.empty() ? req.DeviceId : req.Name;
  entry.RemoteIp = "127.0.0.1";
  entry.RemoteId = req.DeviceId;
  entry.SambaPort445 = ans->SmbPort445;
  entry.SambaPort139 = ans->SmbPort139;
  std::string tun_ip;
  auto s = fwd.Edit(
      [&](fproxy::FProxyJson& cfg) -> base::Status {
        // The whole list plus the new entry; the old names keep their
        // addresses, so an update of this device keeps its own.
        std::vector<fproxy::FProxyHost> hosts;
        // Copies rather than moves, so cfg still holds the earlier entries and their addresses
        // when the update runs. A device mounted again loses its old place and goes to the end of
        // the list.
        for (const auto& h : cfg.Hosts) {
          if (h.Host != entry.Host) hosts.push_back(h);
        }
        hosts.push_back(entry);
        if (auto u = fproxy::UpdateConfigByProxyHosts(cfg, std::move(hosts), false); !u) return u;
        // The address is assigned during the update, so it has to be read back from cfg; the local
        // entry never receives it.
        for (const auto& h : cfg.Hosts) {
          if (h.Host == entry.Host) tun_ip = h.TunIp;
        }
        return base::Ok();
      },
      fproxy::kReloadHosts);
  if (!s) return base::Fail(s.error());
  ans->ShareTunIP = tun_ip;
  return ans;
}

void RegisterSmbClientRoute(httpserver::Router& router, app::api::App& app, Forwarder& fwd,
                            std::function<std::string()> local_api,
                            std::function<base::Status(httpserver::Request&)> allowed) {
  // The handler keeps this pointer, so the forwarder must live as long as the route can be called.
  Forwarder* f = &fwd;
  router.POST(kSmbClientMountRoute,
              app::WrapPlain(app, [f, local_api, allowed](base::ResponseWriter& w, httpserver::Request& r,
                                                         const httpserver::Params&, app::api::App&) -> base::Status {
                if (auto s = allowed(r); !s) return s;
                auto body = base::ReadAll(r.Body(), kBodyLimit);
                if (!body) return base::Fail(body.error());
                auto in = base::FromJson<SmbMountRequest>(*body);
                if (!in) return base::Fail(in.error());
                // Passed on in the inner request, so the check runs under the caller's session and
                // not one of the shell's.
                const std::string session = app::api::FindSessionId(r);
                // Captures by reference, which holds because MountSmb calls it before the handler
                // returns and doesn't keep it.
                auto check = [&](const SmbMountRequest& q) -> base::Result<samba::SarquellCheck> {
                  httpclient::Request req;
                  req.method = "POST";
                  req.url = "http://" + local_api() + "/api/samba/mount/check/?deviceId=" +
                            httpserver::QueryEscape(q.DeviceId);
                  req.headers.Set("SESSIONID", session);
                  req.headers.Set("Content-Type", "application/json");
                  req.body = nlohmann::json{{"password", q.Password}, {"root", q.Root}}.dump();
                  req.timeout = kCheckLimit;
                  httpclient::Client client;
                  auto resp = client.Do(req, kBodyLimit);
                  if (!resp) return base::Fail(resp.error());
                  // With exceptions turned off, bad JSON comes back as a discarded value, which
                  // the next line tests.
                  auto j = nlohmann::json::parse(resp->body, nullptr, false);
                  if (j.is_discarded() || !j.is_object()) return base::Fail("mount check: undecodable answer");
                  // A result object wins whatever the HTTP status is; the status is only used in
                  // the last message, when there is neither a result nor an error text.
                  if (auto it = j.find("result"); it != j.end() && it->is_object()) {
                    return base::FromJson<samba::SarquellCheck>(it->dump());
                  }
                  if (auto it = j.find("error"); it != j.end() && it->is_string() && !it->get<std::string>().empty()) {
                    return base::Fail(it->get<std::string>());
                  }
                  return base::Fail("mount check failed, status " + std::to_string(resp->status));
                };
                auto ans = MountSmb(*f, *in, check);
                if (!ans) return base::Fail(ans.error());
                // An answer with a CheckStatus also ends here, as a 200 with a result, so the
                // caller must look at that field to learn whether the mount worked.
                sdkbase::message::RespJson(200, "{\"result\":" + base::ToJson(*ans) + "}", w);
                return base::Ok();
              }));
}

}  // namespace quillora::cmd::morvidmac
