#include "lib/netfs/failure.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "utils/creator.h"

namespace quillora::netfs {

bool IsNetworkFailed(const base::Error& err) {
  const base::Error* e = &err;
  while (e->Unwrap() != nullptr) e = e->Unwrap();
  if (*e == utils::ErrNotReady()) return true;
  static constexpr std::string_view kTexts[] = {
      "network error",          "broken pipe",           "timeout",
      "can't assign requested address", "network is unreachable", "connection reset by peer",
  };
  // The system's error texts begin with a capital ("Connection reset by
  // peer"), so the table is matched without regard to ASCII case.
  std::string text = e->Text();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view t : kTexts) {
    if (text.find(t) != std::string::npos) return true;
  }
  return false;
}

bool IsNetworkFailed(const std::optional<base::Error>& err) { return err && IsNetworkFailed(*err); }

}  // namespace quillora::netfs
