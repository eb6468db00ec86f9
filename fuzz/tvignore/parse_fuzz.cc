// An ignore file through the matcher's parser, every line through the glob
// compiler, and the paths after the NUL byte through both: the compiled
// shortcuts must answer as the general automaton does, and the parser must
// neither crash nor leave patterns after a failure.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/io.h"
#include "talvorine/lib/ignore/glob.h"
#include "talvorine/lib/ignore/ignore.h"

namespace ignore = talvorine::ignore;
namespace base = quillora::base;

namespace {

std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view file = in.substr(0, nul);
  std::vector<std::string_view> paths;
  if (nul != std::string_view::npos) paths = SplitLines(in.substr(nul + 1));
  paths.push_back("a/b/c");

  for (std::string_view line : SplitLines(file)) {
    auto g = ignore::Glob::Compile(line);
    if (!g) continue;
    for (auto p : paths) {
      if (g->Match(p) != g->MatchGeneral(p)) std::abort();
    }
  }

  auto m = ignore::New(nullptr, {ignore::WithCache(true)});
  base::StringReader r{std::string(file)};
  auto st = m->Parse(r, ".tvignore");
  if (!st && !m->Patterns().empty()) std::abort();
  for (auto p : paths) {
    auto first = m->Match(p);
    if (m->Match(p) != first) std::abort();  // cached answer
    (void)m->ShouldIgnore(p);
  }
  (void)m->SkipIgnoredDirs();
  return 0;
}
