// Arbitrary bytes as a zip archive: NewZipFS fails or gives a file system
// whose every folder lists and every file reads without fault.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/zipfs/zipfs.h"

namespace {

void Walk(const quillora::zipfs::ZipFS& z, const std::string& dir, int depth) {
  if (depth > 8) return;
  auto list = z.ReadDir(dir);
  if (!list) return;
  for (const auto& info : *list) {
    std::string name = dir == "." ? info.name : dir + "/" + info.name;
    if (!quillora::zipfs::ValidPath(name)) continue;
    if (info.IsDir()) {
      Walk(z, name, depth + 1);
    } else {
      (void)z.ReadFile(name);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("zip", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  auto z = quillora::zipfs::ZipFS::New(fd, static_cast<int64_t>(size));  // owns fd
  if (z) Walk(**z, ".", 0);
  return 0;
}
