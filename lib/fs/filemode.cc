/*
 * Renders a mode word as text, high bits first: ModeDir | 0755 becomes drwxr-xr-x.
 */
#include "lib/fs/filemode.h"

namespace quillora::fs {

std::string FileMode::String() const {
  static constexpr char kLetters[] = "dalTLDpSugct?";
  std::string out;
  // Letter i belongs to bit 31 - i, ending at bit 19.
  for (int i = 0; i < 13; ++i) {
    if (bits_ & (uint32_t{1} << (31 - i))) out += kLetters[i];
  }
  if (out.empty()) out.push_back('-');
  static constexpr char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (bits_ & (uint32_t{1} << (8 - i))) ? kRwx[i] : '-';
  return out;
}

}  // namespace quillora::fs
