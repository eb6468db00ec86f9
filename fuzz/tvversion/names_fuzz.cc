// Version names come from the versions folder, which peers fill; command
// lines from the configuration. Neither may crash a parser, and untagging
// must invert tagging for every name without "~" in its last element.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "talvorine/lib/versioner/internal.h"

namespace tv = talvorine::versioner;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // A tag that runs from a "~" at the start can leave no name; the
  // listing then takes the file as an untagged copy.
  auto [name, tag] = tv::UntagFilename(in);
  if (tag.empty() && !name.empty()) std::abort();
  (void)tv::timeOfTag(tag);

  // Tagging a name (made relative and cleaned the way the engine's names
  // are) and untagging it gives the name back.
  std::string path(in);
  for (char& c : path) {
    if (c == '\0') c = '_';
  }
  std::string_view last = std::string_view(path).substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  bool clean = !path.empty() && path.front() != '/' && path.back() != '/' && path.find("//") == std::string::npos &&
               last.find('~') == std::string_view::npos && last != "." && last != ".." &&
               path.find("/./") == std::string::npos && path.find("/../") == std::string::npos &&
               !path.starts_with("./") && !path.starts_with("../");
  if (clean) {
    auto [back, t] = tv::UntagFilename(tv::TagFilename(path, "20240131-235959"));
    if (back != path || t != "20240131-235959") std::abort();
  }

  auto words = tv::splitWords(in);
  if (words) {
    for (const auto& w : *words) {
      std::string r = tv::replacePlaceholders(w, {{"%FILE_PATH%", w}, {"%FOLDER_PATH%", "/f"}});
      if (w.find('%') == std::string::npos && r != w) std::abort();
    }
  }
  return 0;
}
