// Fuzzes the reading of a password file: every user read back writes one
// line, and reading that output again gives the same users.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "samba/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto users = quillora::samba::ParseSmbPasswd(text);
  std::string out = quillora::samba::GenSmbPasswd(users);
  size_t lines = 0;
  for (char c : out) lines += c == '\n';
  if (lines != users.size()) std::abort();
  auto again = quillora::samba::ParseSmbPasswd(out);
  if (again.size() != users.size()) std::abort();
  for (size_t i = 0; i < users.size(); i++) {
    if (again[i].Name != users[i].Name || again[i].HashPasswd != users[i].HashPasswd) std::abort();
  }
  return 0;
}
