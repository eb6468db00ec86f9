// The first byte picks the case: even, the rest is the photo-path file
// (read, one change applied, answered); odd, the rest is a relative path
// listed and walked below a scratch versions directory, whose results must
// stay inside it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/photosync.h"
#include "app/zidovroutes.h"

namespace {

const std::string& Scratch() {
  static const std::string dir = [] {
    std::string t = "/tmp/zidovroutes-fuzz-XXXXXX";
    if (!mkdtemp(t.data())) std::abort();
    std::filesystem::create_directories(t + "/v/sub/deeper");
    std::ofstream(t + "/v/a~20240101-010203.txt") << "a";
    std::ofstream(t + "/v/sub/b~20240101-010203.txt") << "b";
    std::ofstream(t + "/v/sub/deeper/c") << "c";
    std::ofstream(t + "/secret~20240101-010203.txt") << "outside";
    return t;
  }();
  return dir;
}

bool Climbs(const std::string& p) {
  return p.starts_with("/") || p == ".." || p.starts_with("../") || p.find("/../") != std::string::npos ||
         p.ends_with("/..");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  namespace app = quillora::app;
  const std::string& dir = Scratch();
  if (data[0] % 2 == 0) {
    const std::string file = dir + "/photosync.bin";
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << rest;
    }
    auto rec = app::GetPhotoSyncPaths(file);
    if (!rec) return 0;
    (void)app::PhotoPathsJson(*rec, "u", nullptr);
    auto up = app::UpdatePhotoSyncPaths(file, "u", "/d/r/x", "phone", data[0] % 4 == 0 ? "add" : "backup");
    if (!up) std::abort();  // a file that read must take a change
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) std::abort();
    auto again = app::GetPhotoSyncPaths(file);
    if (!again) std::abort();
    return 0;
  }
  const std::string versions = dir + "/v";
  if (auto list = app::zidovRetrieveVersion(versions, rest)) {
    for (const auto& e : *list) {
      if (Climbs(e.Path)) std::abort();
    }
  }
  if (auto walk = app::zidovWalkVersion(versions, rest)) {
    for (const auto& [path, versions_of] : *walk) {
      if (Climbs(path) || path.find("secret") != std::string::npos) std::abort();
      if (versions_of.empty()) std::abort();
      (void)app::zidovFindDirTime("oldest", versions_of);
    }
  }
  return 0;
}
