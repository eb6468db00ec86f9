#include "talvorine/lib/db/dirkeys.h"

#include <string>

namespace talvorine::db {

namespace {

// The first key after every key that begins with p; empty when there is
// none (p is all 0xff bytes).
std::string PrefixEnd(std::string_view p) {
  std::string s(p);
  while (!s.empty()) {
    if (static_cast<unsigned char>(s.back()) != 0xff) {
      s.back() = static_cast<char>(static_cast<unsigned char>(s.back()) + 1);
      return s;
    }
    s.pop_back();
  }
  return s;
}

}  // namespace

base::Status WithDirKeys(backend::Reader& r, std::string_view prefix, std::string_view dir,
                         const std::function<bool(std::string_view, std::string_view)>& fn) {
  std::string first(prefix);
  if (!dir.empty() && dir != ".") {
    first += dir;
    first += '/';
  }
  const size_t names_at = first.size();
  const std::string last = PrefixEnd(first);
  for (;;) {
    auto it = r.NewRangeIterator(first, last);
    if (!it) return base::Fail(it.error());
    bool jumped = false;
    while ((*it)->Next()) {
      std::string_view key = (*it)->Key();
      std::string_view rest = key.substr(names_at);
      size_t slash = rest.find('/');
      if (slash != std::string_view::npos) {
        // Below the child directory key[:names_at+slash]: every such key
        // sorts before that name followed by '0', the byte after '/'.
        first.assign(key.substr(0, names_at + slash));
        first += '0';
        jumped = true;
        break;
      }
      if (!fn(key.substr(prefix.size()), (*it)->Value())) return base::Ok();
    }
    if (auto st = (*it)->Error(); !st) return st;
    if (!jumped) return base::Ok();
  }
}

}  // namespace talvorine::db
