// Fuzzes the chunk key: any name and hash give a key that stays under its
// day prefix, has exactly its four parts, and is its own cleaned form, so
// both devices name one object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "chunkrelay/types/types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t split = data[0] % size;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string name = in.substr(0, std::min(split, in.size()));
  std::string hash = in.substr(std::min(split, in.size()));
  quillora::chunkrelay::types::DownloaderUnique u{1, 2, 86400 * 5 + 7};
  auto key = quillora::chunkrelay::types::ChunkKey(u, 3, name, hash);
  if (hash.size() < 6) {
    if (key) std::abort();
    return 0;
  }
  if (!key) std::abort();
  if (key->rfind("5/", 0) != 0) std::abort();
  if (std::count(key->begin(), key->end(), '/') != 3) std::abort();
  if (!name.empty() && std::filesystem::path(*key).lexically_normal().string() != *key) std::abort();
  if (key->substr(key->rfind('/')) != "/3_2_432007") std::abort();
  return 0;
}
