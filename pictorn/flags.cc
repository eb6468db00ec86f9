/*
 * Reads the command line into Flags, from left to right, until the first argument that is not a
 * flag. Texts are stored as given and the two sizes go through parseInt. ParseFlags returns
 * nothing when the program should go on, and otherwise the exit status: 0 after a request for
 * help, 2 after an error, which is printed ahead of the list of flags. Values stored before an
 * error stay in place, and a repeated flag keeps its last value.
 */
#include "pictorn/flags.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace pictorn {

namespace {

const char kDefaults[] =
    "Usage of Pictorn:\n"
    "  -height int\n"
    "    \tOutput file (default 50)\n"
    "  -in string\n"
    "    \tInput file\n"
    "  -mode string\n"
    "    \tconvert mode (default \"file\")\n"
    "  -out string\n"
    "    \tOutput file\n"
    "  -width int\n"
    "    \tOutput file (default 50)\n";

// An integer with an optional sign and base prefix (0x, 0o, 0b, or a
// leading 0 for octal); the error text when it is not one.
std::optional<std::string> parseInt(const std::string& s, int64_t& out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  // A lone "0" is too short for a prefix and stays decimal, while "010" is octal and gives 8.
  if (s.size() - i >= 2 && s[i] == '0') {
    char p = static_cast<char>(s[i + 1] | 0x20);
    if (p == 'x') base = 16, i += 2;
    else if (p == 'o') base = 8, i += 2;
    else if (p == 'b') base = 2, i += 2;
    else base = 8, i += 1;
  }
  if (i >= s.size()) return "parse error";
  uint64_t v = 0;
  bool range = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    // Underscores are skipped only after a base prefix: 0x1_0 is 16, but 1_0 is a parse error.
    if (c == '_' && base != 10) continue;
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') d = (c | 0x20) - 'a' + 10;
    else return "parse error";
    if (d >= base) return "parse error";
    // The test comes before the multiplication, which could wrap around. The loop goes on after an
    // overflow, so a bad character further on is still reported as a parse error.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) range = true;
    else v = v * base + d;
  }
  uint64_t lim = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (range || v > lim) return "value out of range";
  // Negating while unsigned lets the lowest value, with v at 2^63, through without signed
  // overflow.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return std::nullopt;
}

}  // namespace

std::optional<int> ParseFlags(const std::vector<std::string>& args, Flags& f, FILE* err) {
  auto fail = [&](const std::string& msg) {
    std::fputs((msg + "\n").c_str(), err);
    std::fputs(kDefaults, err);
    return 2;
  };
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // first non-flag argument ends the flags
    size_t dashes = 1;
    if (s[1] == '-') {
      if (s.size() == 2) break;  // "--"
      dashes = 2;
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    std::optional<std::string> value;
    // Only the first equals sign splits, so -out=a=b stores "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    std::string* text = nullptr;
    int64_t* num = nullptr;
    if (name == "mode") text = &f.mode;
    else if (name == "in") text = &f.in;
    else if (name == "out") text = &f.out;
    else if (name == "width") num = &f.width;
    else if (name == "height") num = &f.height;
    else if (name == "h" || name == "help") {
      std::fputs(kDefaults, err);
      return 0;
    } else {
      return fail("flag provided but not defined: -" + name);
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken even if it starts with a dash, which is how "-width -5" gives
      // -5.
      value = args[++i];
    }
    if (text != nullptr) {
      *text = *value;
    } else if (auto e = parseInt(*value, *num)) {
      return fail(fmt::format("invalid value \"{}\" for flag -{}: {}", *value, name, *e));
    }
  }
  return std::nullopt;
}

}  // namespace pictorn
