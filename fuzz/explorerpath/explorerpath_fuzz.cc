// Device paths from arbitrary bytes: cleaning is idempotent and leaves no
// ".", ".." or empty element; the split refuses exactly the empty and
// relative paths; the absolute path of any rest stays inside its root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/api/errors.h"
#include "device/explorerpath.h"
#include "utils/realpath.h"

namespace {

using namespace quillora;

// Aborts instead of using assert, so the checks still hold in builds with NDEBUG.
void Check(bool ok) {
  if (!ok) std::abort();
}

bool CleanElements(std::string_view p) {
  if (p == "/") return true;
  if (p.empty() || p.front() != '/' || p.back() == '/') return false;
  size_t i = 1;
  // Since p does not end in "/", the last element runs to p.size() and i then passes it: for
  // "/a/b", i goes 1, 3, 5 and the loop ends at size 4.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view e = p.substr(i, j - i);
    if (e.empty() || e == "." || e == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::string c = device::CleanVirtualPath(in);
  Check(device::CleanVirtualPath(c) == c);
  const bool rooted = !in.empty() && in.front() == '/';
  if (rooted) {
    Check(CleanElements(c));
  } else {
    Check(c == in);
  }

  auto s = device::SplitCleanPath(in);
  // Tested before the zero byte, so a relative path that contains one must still give
  // ErrEmptyPath, not ErrForbidden.
  if (!rooted) {
    Check(!s && s.error().Is(app::api::ErrEmptyPath()));
    return 0;
  }
  if (in.find('\0') != std::string::npos) {
    Check(!s && s.error().Is(app::api::ErrForbidden()));
    return 0;
  }
  Check(s.has_value());
  Check(s->rest.empty() || s->rest.front() == '/');
  Check(!s->root.empty());
  // The root is one path element, or "/" itself, in which case nothing may be left for rest.
  Check(s->root.find('/') == std::string::npos || s->root == "/");
  if (s->root == "/") Check(s->rest.empty());
  Check(s->device_id.find('-') == std::string::npos);

  // A root of "/" would make top end in a slash, so "r" stands in for it.
  const std::string top = "/roots/" + (s->root == "/" ? std::string("r") : s->root);
  const std::string abs = utils::RealPathNormalize(top, s->rest);
  // The added "/" keeps a sibling out: with top "/roots/a", "/roots/ab" fails.
  Check(abs == top || abs.starts_with(top + "/"));
  return 0;
}
