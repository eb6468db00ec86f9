/*
 * Handles names as plain text: the disk is not touched, and just GetHomeDir reads the environment.
 * Clean is the base: Join, Canonicalize, CommonPrefix and the temporary names go through it, with
 * AlreadyClean as a shortcut around the rebuild. A second group steps through UTF-8 with NextRune
 * and AppendRune to turn labels into directory names and to fold case before NFC composes the
 * result. The helpers keep no changing state, so calls need no order.
 */
#include "talvorine/lib/fs/names.h"

#include <utf8proc.h>

#include <cctype>
#include <cstdlib>

#include "talvorine/lib/sha256/sha256.h"

namespace talvorine::fs {

namespace {

// A trailing slash leaves an empty last element, so IsTemporary answers false for ".zidov.x/".
std::string_view LastElement(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Directory and last element of a name, as the path functions split them:
// trailing slashes do not count, a bare name lives in ".".
std::pair<std::string, std::string> DirBase(std::string_view name) {
  std::string_view trimmed = name;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  size_t slash = trimmed.rfind('/');
  std::string base = std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
  // Nothing behind the slash means the name was all slashes, so the base is "/"; an empty name
  // gets ".".
  if (base.empty()) base.assign(1, trimmed.empty() ? '.' : '/');
  // The index was found in trimmed but holds for name too, as only the end was cut: "a/b/" gives
  // "a" and "b".
  std::string dir = Clean(slash == std::string_view::npos ? "" : name.substr(0, slash + 1));
  return {dir, base};
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Reads one character; invalid encoding reads as U+FFFD of one byte.
utf8proc_int32_t NextRune(std::string_view s, size_t& pos) {
  utf8proc_int32_t r = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                            static_cast<utf8proc_ssize_t>(s.size() - pos), &r);
  if (n <= 0) {
    // Stepping on by one byte even after a failure is what lets the callers' loops end.
    pos++;
    return 0xFFFD;
  }
  pos += static_cast<size_t>(n);
  return r;
}

void AppendRune(std::string& out, utf8proc_int32_t r) {
  // Four bytes hold the longest UTF-8 sequence.
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(r, buf);
  out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(utf8proc_int32_t r) {
  if (r == ' ') return true;
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    // Other separators end up here: U+00A0 is a space separator, so SanitizePath turns it into an
    // ASCII space.
    default:
      return false;
  }
}

// The characters SanitizePath replaces: those unsafe in names on some file
// systems or shells, and the control characters.
bool Replaced(utf8proc_int32_t r) {
  static constexpr std::string_view kSet = "<>:\"'/\\|?*[]{};:!@$%&^#";
  if (r < 0x20) return true;
  // The bound keeps the cast from folding a larger code point onto the set: U+012F would otherwise
  // become 0x2F, the slash.
  return r < 0x80 && kSet.find(static_cast<char>(r)) != std::string_view::npos;
}

// Device names on Windows, in upper case because SanitizePath compares them with an upper-cased
// copy.
constexpr std::string_view kReserved[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM0", "COM1", "COM2", "COM3",
                                          "COM4", "COM5", "COM6", "COM7", "COM8", "COM9", "LPT0", "LPT1",
                                          "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// Going through upper case first joins small letters that share a capital: final sigma U+03C2
// becomes U+03A3 and then U+03C3, the ordinary sigma.
utf8proc_int32_t Fold(utf8proc_int32_t r) { return utf8proc_tolower(utf8proc_toupper(r)); }

bool isASCII(std::string_view s) {
  // The bytes must be unsigned, since a signed char from 0x80 up is negative and would pass for
  // ASCII.
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

// NFC of valid UTF-8; invalid input is returned as it is.
std::string NFC(std::string_view s) {
  if (isASCII(s)) return std::string(s);
  utf8proc_uint8_t* out = nullptr;
  // The length is passed, so the view needs no terminating zero. On success the buffer comes from
  // malloc and has to be freed here.
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
                        &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return std::string(s);
  std::string r(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  std::free(out);
  return r;
}

bool IsTemporary(std::string_view name) {
  std::string_view last = LastElement(name);
  for (auto p : kTempPrefixes) {
    if (last.starts_with(p)) return true;
  }
  return false;
}

std::string TempName(std::string_view name) { return TempNameWithPrefix(name, kTempPrefix); }

std::string TempNameWithPrefix(std::string_view name, std::string_view prefix) {
  auto [dir, base] = DirBase(name);
  // The limit is on the base in bytes, but the hash covers the whole name, so equal long bases in
  // different directories get different elements.
  if (base.size() >= kMaxTempNameElement) base = sha256::Hex(sha256::SumSHA256(name));
  std::string element(prefix);
  element += base;
  element += ".tmp";
  return Join(dir, element);
}

bool IsInternal(std::string_view name) {
  for (auto internal : kInternalNames) {
    // This compares text, so name must already be canonical: "./.tvfolder" would match neither
    // test.
    if (name == internal || IsParent(name, internal)) return true;
  }
  return false;
}

namespace {
// True when Clean would give path back unchanged: "/" or elements that are
// neither empty, "." nor "..". Most names a walk makes are so.
bool AlreadyClean(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/") return true;
  // The leading slash is skipped, or its empty first element would count as unclean; a later empty
  // element means a doubled or trailing slash.
  size_t pos = path[0] == '/' ? 1 : 0;
  for (;;) {
    size_t slash = path.find('/', pos);
    std::string_view elem = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    pos = slash + 1;
  }
}
}  // namespace

std::string Clean(std::string_view path) {
  if (AlreadyClean(path)) return std::string(path);
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // With "<=" a trailing slash yields one last empty element, which is dropped; pos then stands at
  // size + 1 and the loop ends.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view elem = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." takes back the last real element. With none to take back it is kept in a relative
      // path and dropped at the root: "../../a" stays, "/../a" becomes "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // A relative path whose elements cancel out, such as "a/..", leaves nothing and reads as ".".
  return out.empty() ? "." : out;
}

std::string Join(std::string_view a, std::string_view b) {
  // Two empty parts give "", although Clean("") would give ".".
  if (a.empty()) return b.empty() ? "" : Clean(b);
  if (b.empty()) return Clean(a);
  std::string s;
  s.reserve(a.size() + 1 + b.size());
  s += a;
  s += '/';
  s += b;
  // Tested here as well, because Clean would copy s even with nothing to change.
  if (AlreadyClean(s)) return s;
  return Clean(s);
}

base::Result<std::string> Canonicalize(std::string_view name) {
  static const base::Error kNotRelative("not a relative path");
  // This has to come before Clean, which would turn "//a" into "/a" and let it through.
  if (name.starts_with("//")) return base::Fail(kNotRelative);
  std::string c = Clean(name);
  // After Clean a ".." can stand only at the front of a relative path, so these two tests catch
  // each climb above the top: "a/../.." has become "..".
  if (c == ".." || c.starts_with("../")) return base::Fail(kNotRelative);
  if (c == "/") return std::string(".");
  if (c.starts_with('/')) return c.substr(1);
  return c;
}

std::string GetHomeDirFrom(const char* home, const char* tmpdir) {
  // A variable that is set but empty counts as missing.
  if (home != nullptr && *home != '\0') return home;
  std::string tmp = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
  return Join(tmp, ".zidov");
}

std::string GetHomeDir() { return GetHomeDirFrom(std::getenv("HOME"), std::getenv("TMPDIR")); }

base::Result<std::string> ExpandTilde(std::string_view path) {
  if (path == "~") return GetHomeDir();
  if (path.starts_with("~/")) return Join(GetHomeDir(), path.substr(2));
  return std::string(path);
}

std::string SanitizePath(std::string_view label) {
  std::string out;
  // Starting with true drops leading blanks, and a run of blanks shrinks to its first.
  bool prev_space = true;
  for (size_t pos = 0; pos < label.size();) {
    utf8proc_int32_t r = NextRune(label, pos);
    if (!IsPrint(r) || r == 0xFFFD || Replaced(r)) r = ' ';
    bool space = r == ' ';
    if (space && prev_space) continue;
    AppendRune(out, r);
    prev_space = space;
  }
  std::string result(TrimSpace(out));
  std::string upper = result;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (auto reserved : kReserved) {
    // A device name is matched alone or before a dot: "Con.txt" gets the dash, "console" does not.
    if (upper == reserved || (upper.starts_with(reserved) && upper.size() > reserved.size() &&
                              upper[reserved.size()] == '.')) {
      return "-" + result;
    }
  }
  return result;
}

bool IsParent(std::string_view path, std::string_view parent) {
  if (path == parent) return false;
  bool pabs = path.starts_with('/'), qabs = parent.starts_with('/');
  if (pabs != qabs) return false;
  if (parent.empty() || parent == ".") return !path.empty() && path != ".";
  if (parent == "/") return path != "/";
  if (parent.ends_with('/')) return path.starts_with(parent);
  // The size test guards the index, and the slash test keeps "ab" from counting as below "a".
  return path.size() > parent.size() && path[parent.size()] == '/' && path.starts_with(parent);
}

std::vector<std::string> PathComponents(std::string_view path) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t slash = path.find('/', pos);
    out.emplace_back(path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

std::string CommonPrefix(std::string_view first, std::string_view second) {
  bool fabs = first.starts_with('/'), sabs = second.starts_with('/');
  if (fabs != sabs) return "";
  auto a = PathComponents(Clean(first));
  auto b = PathComponents(Clean(second));
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) n++;
  // Absolute paths both begin with an empty element, so a single match means they share just the
  // root.
  if (fabs && sabs && n == 1) return "/";
  if (n == 0) return "";
  std::string joined;
  for (size_t i = 0; i < n; i++) {
    if (i > 0) joined += '/';
    joined += a[i];
  }
  return Clean(joined);
}

int FirstCaseChange(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    // NextRune moves pos past the character, so the index to return is saved first.
    size_t start = pos;
    utf8proc_int32_t r = NextRune(s, pos);
    if (r < 0x80) {
      if (r >= 'A' && r <= 'Z') return static_cast<int>(start);
    } else if (Fold(r) != r) {
      return static_cast<int>(start);
    }
  }
  return -1;
}

std::string UnicodeLowercaseNormalized(std::string_view s) {
  int i = FirstCaseChange(s);
  if (i < 0) return NFC(s);
  std::string out(s.substr(0, static_cast<size_t>(i)));
  // Composing must follow folding: "A" with U+0308 first becomes "a" with U+0308, and NFC then
  // makes U+00E4 of it.
  for (size_t pos = static_cast<size_t>(i); pos < s.size();) AppendRune(out, Fold(NextRune(s, pos)));
  return NFC(out);
}

}  // namespace talvorine::fs
