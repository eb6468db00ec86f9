// URL pieces the HTTP server and its handlers read: query texts, escaped
// paths and lexical path cleaning.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace quillora::httpserver {

// Query parameters: each name with its values in the order given.
class QueryValues {
 public:
  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;
  bool Has(std::string_view name) const { return m_.find(name) != m_.end(); }
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // "a=1&b=x+y", names in ascending order.
  std::string Encode() const;
  auto begin() const { return m_.begin(); }
  auto end() const { return m_.end(); }
  bool empty() const { return m_.empty(); }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> m_;
};

// Parses "a=1&b=2&a=3". Pairs that do not unescape are skipped; the first
// such failure is returned beside the values that did parse.
QueryValues ParseQuery(std::string_view raw, base::Error* first_error = nullptr);

// "%41+b" -> "A b" (query form: '+' is a blank).
base::Result<std::string> QueryUnescape(std::string_view s);
// "%41+b" -> "A+b" (path form).
base::Result<std::string> PathUnescape(std::string_view s);
// Escapes for a query value (blank as '+') and for one path segment.
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
// Escapes a whole path, keeping its "/" separators.
std::string EscapePath(std::string_view path);

// Lexical cleaning of a URL path: one leading "/", no "//", "." or ".."
// elements; a trailing "/" is kept. "" -> "/".
std::string CleanPath(std::string_view p);

}  // namespace quillora::httpserver
