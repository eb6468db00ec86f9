// Free-space requirements: an amount with an optional decimal unit prefix
// (k, M, G, T: powers of 1000), or a percentage of the volume, and the
// check of a requirement against a volume's usage.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "talvorine/lib/fs/filesystem.h"
#include "talvorine/lib/util/fields.h"

namespace talvorine::config {

namespace base = quillora::base;

struct Size {
  double Value = 0;
  // As written: its first character selects the multiplier; a "%" anywhere
  // makes the size a percentage.
  std::string Unit;

  // What the defaults filler calls: the record takes what ParseSize gives.
  base::Status ParseDefault(std::string_view text);
  // The amount in bytes, or in percent.
  double BaseValue() const;
  bool Percentage() const;
  // "1 %", "10 GB", "1e+06 " (the value, a blank, the unit).
  std::string String() const;

  bool operator==(const Size&) const = default;
  static const util::Table& FieldTable();
};

// "1 %" -> 1 and "%"; "10GB" -> 10 and "GB"; "" -> 0 and "". The number is
// digits and dots; a comma, a second dot or no number at all fails.
base::Result<Size> ParseSize(std::string_view text);

// No error when the requirement is met (or is not above zero); otherwise
// "0.8 % < 1 %" or "512.0 MB < 1 G".
base::Status CheckFreeSpace(const Size& req, const fs::Usage& usage);

// "999 ", "1.0 K", "1000.0 G", "1.0 T": a byte count in decimal units,
// followed in messages by "B".
std::string formatSI(uint64_t bytes);

}  // namespace talvorine::config
