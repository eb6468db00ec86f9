/*
 * Looks up values by key in a map of std::any, and finds cookies by scanning the request's Cookie
 * headers on every call, with nothing parsed kept.
 */
#include "lib/httpserver/request.h"

#include <fmt/format.h>

namespace quillora::httpserver {

void Values::Del(std::string_view key) {
  auto it = m_.find(key);
  if (it != m_.end()) m_.erase(it);
}

const std::any* Values::Get(std::string_view key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : &it->second;
}

std::string Values::Text(std::string_view key) const {
  const std::any* a = Get(key);
  if (!a) return "";
  // Given a pointer, any_cast returns null for another type instead of throwing, so each type is
  // tried in turn and the rest yield an empty string.
  if (auto s = std::any_cast<std::string>(a)) return *s;
  if (auto s = std::any_cast<const char*>(a)) return *s ? *s : "";
  return "";
}

namespace {
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

// The first cookie of that name wins, across all header lines; names match by exact case.
std::optional<std::string> Request::Cookie(std::string_view name) const {
  const auto* lines = header.Values("Cookie");
  if (!lines) return std::nullopt;
  for (const auto& line : *lines) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (Trim(part.substr(0, eq)) != name) continue;
      // Only the first equals sign splits, so a=b=c gives the value b=c.
      std::string_view v = Trim(part.substr(eq + 1));
      // The size check keeps a lone quote from counting as both ends.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

std::string Request::Proto() const { return fmt::format("HTTP/{}.{}", proto_major, proto_minor); }

std::shared_ptr<base::Reader> BodyFromString(std::string data) {
  return std::make_shared<base::StringReader>(std::move(data));
}

}  // namespace quillora::httpserver
