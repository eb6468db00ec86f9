// Random path lists (one per line) narrowed for a scan; the database "has"
// a name when its length is even, so widening runs on every input. Kept
// paths must be clean and inside the folder, none may lie in or repeat
// another, and every path that could be cleaned must stay covered.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "talvorine/lib/fs/names.h"
#include "talvorine/lib/model/scan.h"

using namespace talvorine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> in;
  std::string cur;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == '\n') {
      in.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  in.push_back(cur);

  auto out = model::unifySubs(in, [](const std::string& p) { return p.size() % 2 == 0; });
  for (size_t i = 0; i < out.size(); i++) {
    const std::string& p = out[i];
    auto c = fs::Canonicalize(p);
    if (!c || *c != p || p.empty() || p == "." || p.starts_with("/") || p == ".." || p.starts_with("../")) abort();
    for (size_t j = 0; j < out.size(); j++) {
      if (i != j && (p == out[j] || fs::IsParent(p, out[j]))) abort();
    }
  }
  if (out.empty()) return 0;  // the whole folder
  for (const auto& s : in) {
    auto c = fs::Canonicalize(s);
    if (!c) continue;
    bool covered = false;
    for (const auto& p : out) covered = covered || *c == p || fs::IsParent(*c, p);
    if (!covered) abort();
  }
  return 0;
}
