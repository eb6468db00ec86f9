// Name and time helpers that every index layer stores or compares against:
// stems, reversed names, extensions, the lower-casing of names, the time
// text that orders entries newest first, and the name pattern of a search.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace quillora::fsindex {

// Unix milliseconds of 2040-11-27 00:18:20.715 UTC: the latest time the
// time texts tell apart.
inline constexpr int64_t MaxIndexTime = 2237588300715;
// The largest value 11 hexadecimal digits hold.
inline constexpr int64_t kMaxTimeKey = 0xFFFFFFFFFFF;

// The last component, a trailing "/" removed first.
std::string_view fsPathName(std::string_view path);
// "dir" for a path ending in "/"; else what follows the path's last ".",
// "" when there is none.
std::string fsExt(std::string_view path);
// The stem of an entry: its last component (a directory's "/" removed) up to
// the last "." in it when that "." is not the component's first byte; a
// directory's stem is its whole last component.
std::string_view splitFileName(std::string_view path);
// The stem, kept as it is or with its code points reversed.
std::string fileNameOnly(std::string_view path, bool keepOrder);
// A single name with the part before its extension reversed by code
// points: "photo.jpg" gives "otohp.jpg", "album/" gives "mubla/", ".profile"
// gives "eliforp.". Invalid bytes decode to U+FFFD.
std::string reverseFileName(std::string_view name);
// Code points reversed (invalid bytes become U+FFFD).
std::string reverseRunes(std::string_view s);

// The number behind a time text: MaxIndexTime minus the time, 0 counting
// as 1 and times at or after MaxIndexTime as MaxIndexTime - 1; times too
// early for 11 digits all get kMaxTimeKey. Smaller is newer.
int64_t timeKey(int64_t unixMillis);
// timeKey as 11 lower-case hexadecimal digits: ascending order is newest
// first.
std::string modTimeToString(int64_t unixMillis);

// Each code point by the Unicode simple lower-case mapping; bytes that are
// not UTF-8 stay as they are.
std::string toLower(std::string_view s);
// toLower(s) appended to out.
void appendLower(std::string& out, std::string_view s);

// A name pattern (RE2 syntax: matching takes time linear in the name),
// searched anywhere in the lower-case stem. An empty pattern matches
// everything; one that does not compile matches nothing and is logged once
// per search as "match regex err=".
class NameMatcher {
 public:
  explicit NameMatcher(std::string_view pattern);
  ~NameMatcher();
  NameMatcher(const NameMatcher&) = delete;
  NameMatcher& operator=(const NameMatcher&) = delete;
  bool Empty() const { return empty_; }
  bool Match(std::string_view lowerStem);

 private:
  bool empty_ = true;
  bool logged_ = false;
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace quillora::fsindex
