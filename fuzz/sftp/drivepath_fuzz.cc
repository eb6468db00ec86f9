// Explorer paths from arbitrary bytes through the drive face's checks and
// the drive's mapping: every path either is refused or lands on the server
// below the drive's top (the SFTP home, or the SMB share's root, where a
// backslash separates names as a slash does), with no ".", ".." or empty
// element left; a refused climb is refused with "path outside the drive".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sftp/drivepath.h"
#include "sftp/facepath.h"

namespace {

using namespace quillora;

constexpr std::string_view kDevice = "VIRTUAL_SFTP_PC1_7";
constexpr std::string_view kTop = "/home/u/data";

void Check(bool ok) {
  if (!ok) std::abort();
}

// rel names a place below the top: no element is empty, "." or "..", split
// at every separator of seps.
bool Below(std::string_view rel, std::string_view seps) {
  if (rel.empty()) return true;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find_first_of(seps, i);
    if (j == std::string_view::npos) j = rel.size();
    const std::string_view e = rel.substr(i, j - i);
    if (e.empty() || e == "." || e == "..") return false;
    i = j + 1;
  }
  return true;
}

// The drive path as the SFTP drive (below kTop, "/" separates) and the SMB
// drive (below the share's root, "/" and "\" separate) map it.
void Map(const std::string& drive_path) {
  auto rel = sftp::NormalizeDrivePath({drive_path});
  if (rel) {
    Check(Below(*rel, "/"));
    const std::string abs = sftp::JoinTop(kTop, *rel);
    Check(abs == kTop || (abs.starts_with(std::string(kTop) + "/") && abs.size() > kTop.size() + 1));
  } else {
    Check(rel.error().Is(sftp::ErrOutsideRoot()));
  }
  auto share = sftp::NormalizeSharePath({drive_path});
  if (share) {
    Check(Below(*share, "/\\"));
    Check(sftp::JoinTop("", *share) == *share);
  } else {
    Check(share.error().Is(sftp::ErrOutsideRoot()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the form: a path below this drive's root, or the
  // whole explorer path as given.
  const bool own = data[0] & 1;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string path = own ? "/" + std::string(kDevice) + "/abs/" + rest : rest;

  if (auto p = sftp::FaceDrivePath(kDevice, path); p) Map(*p);
  if (auto p = sftp::FaceCheckedPath(path); p) Map(*p);
  if (auto ps = sftp::FaceDrivePaths(kDevice, {path, "/" + std::string(kDevice) + "/abs/x"}); ps) {
    Check(ps->size() == 2);
    for (const auto& p : *ps) Map(p);
  }
  return 0;
}
