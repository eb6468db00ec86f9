// The converter's command line: single-dash flags, each with its value as
// the next argument or joined with "=".
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace pictorn {

struct Flags {
  std::string mode = "file";
  std::string in;
  int64_t width = 50;
  int64_t height = 50;
  std::string out;
};

// Parses `args` (without the program name) into `f`. Returns an exit status
// when the program must end now (2 for a bad flag, 0 for -h), after printing
// the flag list to `err`.
std::optional<int> ParseFlags(const std::vector<std::string>& args, Flags& f, FILE* err);

}  // namespace pictorn
