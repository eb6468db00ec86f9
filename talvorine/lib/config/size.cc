/*
 * Reads free-space requirements such as "10GB" or "1 %" and compares them with a volume's usage.
 * ParseSize splits a text into a number and a unit, and ParseNumber validates the number; the unit
 * is kept as written and interpreted later, by BaseValue for the multiplier and by Percentage for
 * the kind. CheckFreeSpace combines the two and builds its message with formatSI or OneDecimal.
 */
#include "talvorine/lib/config/size.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "lib/base/quote.h"

namespace talvorine::config {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

base::Result<double> ParseNumber(std::string_view num) {
  auto invalid = [&] {
    return base::Fail(fmt::format("strconv.ParseFloat: parsing {}: invalid syntax", base::Quote(num)));
  };
  bool digit = false, dot = false;
  for (char c : num) {
    // ParseSize leaves commas in the number so that "1,5 G" fails here instead of passing as 1
    // with the unit ",5 G".
    if (c == ',') return invalid();
    if (c == '.') {
      if (dot) return invalid();
      dot = true;
    } else {
      digit = true;
    }
  }
  if (!digit) return invalid();
  std::string s(num);
  // strtod sets errno but does not clear it. ERANGE can also report underflow, so v > 1 singles
  // out overflow, and a tiny number passes as strtod returned it.
  errno = 0;
  double v = std::strtod(s.c_str(), nullptr);
  if (errno == ERANGE && v > 1) {
    return base::Fail(fmt::format("strconv.ParseFloat: parsing {}: value out of range", base::Quote(num)));
  }
  return v;
}

// As printf's "%.1f" prints it.
std::string OneDecimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace

const util::Table& Size::FieldTable() {
  static const util::Table t = util::MakeTable<Size>(
      "Size", {
                  util::F<&Size::Value>("Value").XmlText().Json("value").Proto(1, util::ProtoType::Double),
                  util::F<&Size::Unit>("Unit").XmlAttr("unit").Json("unit").Proto(2, util::ProtoType::String),
              });
  return t;
}

base::Result<Size> ParseSize(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return Size{};
  size_t n = 0;
  while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.' || text[n] == ',')) n++;
  std::string_view num = text.substr(0, n);
  std::string_view rest = text.substr(n);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  auto v = ParseNumber(num);
  if (!v) return base::Fail(v.error());
  return Size{*v, std::string(rest)};
}

base::Status Size::ParseDefault(std::string_view text) {
  // A failed parse resets the record to zero and an empty unit before the error is returned, so no
  // earlier value survives it.
  auto s = ParseSize(text);
  *this = s ? *s : Size{};
  if (!s) return base::Fail(s.error());
  return base::Ok();
}

double Size::BaseValue() const {
  double mult = 1;
  if (!Unit.empty()) {
    // Just the first character counts: "GB" and "GiB" both give 1e9, "%" and "B" leave 1, and "k%"
    // multiplies by 1000 though it is a percentage.
    switch (Unit[0]) {
      case 'k': case 'K': mult = 1e3; break;
      case 'm': case 'M': mult = 1e6; break;
      case 'g': case 'G': mult = 1e9; break;
      case 't': case 'T': mult = 1e12; break;
      default: break;
    }
  }
  return Value * mult;
}

bool Size::Percentage() const { return Unit.find('%') != std::string::npos; }

std::string Size::String() const { return base::FormatFloat(Value) + " " + Unit; }

base::Status CheckFreeSpace(const Size& req, const fs::Usage& usage) {
  double val = req.BaseValue();
  if (!(val > 0)) return base::Ok();
  if (req.Percentage()) {
    // With Total at 0 the floating-point quotient is infinite or NaN, neither of which is below
    // val, so the check passes.
    double free_pct = static_cast<double>(usage.Free) / static_cast<double>(usage.Total) * 100;
    if (free_pct < val) return base::Fail(fmt::format("{} % < {}", OneDecimal(free_pct), req.String()));
  } else if (static_cast<double>(usage.Free) < val) {
    return base::Fail(fmt::format("{}B < {}", formatSI(usage.Free), req.String()));
  }
  return base::Ok();
}

std::string formatSI(uint64_t b) {
  auto one = [](double v, char unit) { return OneDecimal(v) + " " + unit; };
  // The unit follows from the byte count before rounding, so 999999 prints as "1000.0 K" and not
  // as "1.0 M".
  if (b < 1000) return fmt::format("{} ", b);
  if (b < 1000 * 1000) return one(static_cast<double>(b) / 1e3, 'K');
  if (b < 1000ull * 1000 * 1000) return one(static_cast<double>(b) / 1e6, 'M');
  if (b < 1000ull * 1000 * 1000 * 1000) return one(static_cast<double>(b) / 1e9, 'G');
  return one(static_cast<double>(b) / 1e12, 'T');
}

}  // namespace talvorine::config
