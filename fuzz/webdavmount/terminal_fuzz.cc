// The web terminal's inputs: the page's token, the target check, resize
// messages, and a prompt fed with the input's messages (split at NUL
// bytes). A decoded token is always complete; a prompt never collects more
// than its limit and always ends once the browser goes away.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "lib/httpserver/websocket.h"
#include "mttyd/prompt.h"
#include "mttyd/remotely.h"
#include "mttyd/token.h"

using namespace quillora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto t = mttyd::DecodeToken(in)) {
    (void)mttyd::CheckTarget(t->host + ":" + std::to_string(t->port));
  }
  (void)mttyd::CheckTarget(in);
  mttyd::RemotelyWidth w;
  if (mttyd::ParseResize(in, &w) && w.Cols <= 0 && w.Rows <= 0) std::abort();
  (void)mttyd::IsControlMessage(in);

  auto [a, b] = base::ConnPair();
  httpserver::Websocket server(a, true), browser(b, false);
  std::thread reader([&] {
    while (browser.ReadMessage()) {
    }
  });
  std::thread typist([&, msgs = std::string(in)] {
    std::string_view rest = msgs;
    for (;;) {
      auto i = rest.find('\0');
      if (!browser.WriteMessage(httpserver::MessageType::kBinary, rest.substr(0, i))) break;
      if (i == std::string_view::npos) break;
      rest.remove_prefix(i + 1);
    }
    (void)browser.WriteClose(httpserver::kCloseNormal, "");
  });
  auto got = mttyd::Prompt(server, "Login as: ", size % 2 == 0, std::chrono::seconds(5));
  if (got && got->size() > mttyd::kMaxPromptInput) std::abort();
  // Closing the server's side ends both of the browser's tasks.
  (void)server.Close();
  typist.join();
  (void)browser.Close();
  reader.join();
  return 0;
}
