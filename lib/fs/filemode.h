// The file-system layer's mode word: permission bits low, type and special
// bits at the top of the word (not where the platform's stat record keeps
// them). Users store and send this number as it is.
#pragma once

#include <cstdint>
#include <string>

namespace quillora::fs {

inline constexpr uint32_t ModeDir = 0x80000000;
inline constexpr uint32_t ModeAppend = 0x40000000;
inline constexpr uint32_t ModeExclusive = 0x20000000;
inline constexpr uint32_t ModeTemporary = 0x10000000;
inline constexpr uint32_t ModeSymlink = 0x08000000;
inline constexpr uint32_t ModeDevice = 0x04000000;
inline constexpr uint32_t ModeNamedPipe = 0x02000000;
inline constexpr uint32_t ModeSocket = 0x01000000;
inline constexpr uint32_t ModeSetuid = 0x00800000;
inline constexpr uint32_t ModeSetgid = 0x00400000;
inline constexpr uint32_t ModeCharDevice = 0x00200000;
inline constexpr uint32_t ModeSticky = 0x00100000;
inline constexpr uint32_t ModeIrregular = 0x00080000;
// Any of these bits makes a mode something other than a regular file.
inline constexpr uint32_t ModeType = 0x8F280000;
inline constexpr uint32_t ModePerm = 0777;

class FileMode {
 public:
  constexpr FileMode(uint32_t bits = 0) : bits_(bits) {}  // NOLINT: a mode is its word
  constexpr uint32_t Bits() const { return bits_; }
  constexpr operator uint32_t() const { return bits_; }  // NOLINT
  constexpr bool IsDir() const { return (bits_ & ModeDir) != 0; }
  constexpr bool IsRegular() const { return (bits_ & ModeType) == 0; }
  constexpr FileMode Perm() const { return bits_ & ModePerm; }
  constexpr FileMode Type() const { return bits_ & ModeType; }
  // Letters of the set type and special bits (or "-"), then rwxrwxrwx.
  std::string String() const;

 private:
  uint32_t bits_;
};

}  // namespace quillora::fs
