// The login and CSRF layers of the engine REST server under hostile
// header fields: the input's lines are the path, then the values of
// "Authorization", "Cookie", "X-API-Key" and the CSRF token header. Nothing
// may crash, and a request reaches the routes below "/rest" only with the
// API key, or with a token the guard issued and the right credentials or a
// session they made.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/base64.h"
#include "lib/base/context.h"
#include "lib/httpserver/recorder.h"
#include "talvorine/lib/api/auth.h"
#include "talvorine/lib/api/bcrypt.h"

namespace {

using namespace quillora;
namespace api = talvorine::api;
namespace config = talvorine::config;

struct layers {
  config::GUIConfiguration gui;
  std::shared_ptr<api::csrfManager> csrf;
  httpserver::HandlerFunc chain;
  std::string token;
  bool reached = false;
};

layers& L() {
  static layers* l = [] {
    auto* s = new layers;
    s->gui.User = "admin";
    s->gui.Password = *api::BcryptHash("secret", 4);  // cheap: the fuzzer makes many attempts
    s->gui.APIKey = "the-api-key";
    s->csrf = std::make_shared<api::csrfManager>(
        "ABCDE", "/rest", s->gui,
        [s](httpserver::ResponseWriter& w, httpserver::Request&) {
          s->reached = true;
          (void)w.Write("inside");
        },
        "");
    auto csrf = s->csrf;
    api::authOptions o;
    o.owner = "fuzz";
    o.delayRefusals = false;
    s->chain = api::basicAuthAndSessionMiddleware(
        "sessionid-ABCDE", s->gui, {},
        [csrf](httpserver::ResponseWriter& w, httpserver::Request& r) { csrf->ServeHTTP(w, r); }, nullptr, o);
    s->token = s->csrf->newToken();
    return s;
  }();
  return *l;
}

std::vector<std::string> Lines(const uint8_t* data, size_t size) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < size; i++) {
    if (data[i] == '\n') {
      out.emplace_back();
    } else {
      out.back() += static_cast<char>(data[i]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& l = L();
  auto lines = Lines(data, size);
  while (lines.size() < 5) lines.emplace_back();
  // "$TOKEN" stands for the token the guard issued, so that the fuzzer
  // reaches the login checks behind it.
  for (auto& s : lines) {
    if (auto at = s.find("$TOKEN"); at != std::string::npos) s.replace(at, 6, l.token);
  }
  httpserver::Request r;
  r.method = "GET";
  r.path = lines[0].empty() ? "/rest/x" : lines[0];
  r.target = r.path;
  r.raw_path = r.path;
  r.host = "localhost";
  r.remote_addr = "127.0.0.1:1";
  const char* names[] = {"Authorization", "Cookie", "X-API-Key", "X-CSRF-Token-ABCDE"};
  for (int i = 0; i < 4; i++) {
    if (!lines[static_cast<size_t>(i) + 1].empty()) r.header.Add(names[i], lines[static_cast<size_t>(i) + 1]);
  }
  r.ctx = base::Background();
  r.body = httpserver::BodyFromString("");
  httpserver::ResponseRecorder w;
  l.reached = false;
  l.chain(w, r);
  if (l.reached && r.path.starts_with("/rest")) {
    const bool key = r.header.Get("X-API-Key") == l.gui.APIKey;
    const std::string auth = r.header.Get("Authorization");
    auto creds = auth.starts_with("Basic ") ? base::DecodeBase64Std(std::string_view(auth).substr(6))
                                            : base::Result<std::string>(base::Fail("none"));
    const bool login = creds && *creds == "admin:secret";
    const bool session = r.header.Get("Cookie").find("sessionid-ABCDE=") != std::string::npos;
    const bool token = !r.header.Get("X-CSRF-Token-ABCDE").empty();
    if (!key && !(token && (login || session))) __builtin_trap();
  }
  return 0;
}
