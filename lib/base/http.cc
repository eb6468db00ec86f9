/*
 * Stores header fields in a map ordered without regard to case, so lookups accept a name in
 * whichever case the caller writes it. Set and Add put new names in canonical form first.
 */
#include "lib/base/http.h"

#include <algorithm>
#include <cctype>

namespace quillora::base {

bool HeaderLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // The casts matter because tolower is undefined for negative char values.
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

std::string Headers::Get(std::string_view name) const {
  auto it = fields_.find(name);
  return it == fields_.end() || it->second.empty() ? "" : it->second.front();
}

const std::vector<std::string>* Headers::Values(std::string_view name) const {
  auto it = fields_.find(name);
  return it == fields_.end() ? nullptr : &it->second;
}

void Headers::Set(std::string_view name, std::string value) {
  // Replaces all earlier values of the name with this one, where Add appends.
  fields_[CanonicalHeaderKey(name)] = {std::move(value)};
}

void Headers::Add(std::string_view name, std::string value) {
  auto it = fields_.find(name);
  if (it == fields_.end()) it = fields_.emplace(CanonicalHeaderKey(name), std::vector<std::string>{}).first;
  it->second.push_back(std::move(value));
}

void Headers::Del(std::string_view name) {
  auto it = fields_.find(name);
  if (it != fields_.end()) fields_.erase(it);
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (c == ' ') return std::string(name);  // not a valid token: left as it is
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    // The letter after a hyphen is raised and the others lowered: "x-request-ID" becomes
    // "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

}  // namespace quillora::base
