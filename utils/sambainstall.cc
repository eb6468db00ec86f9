#include "utils/sambainstall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "lib/base/path.h"
#include "utils/archive.h"

namespace quillora::utils {

namespace {
void RemoveAll(const std::string& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
}
std::string Parent(const std::string& p) {
  std::string c = base::CleanPath(p);
  size_t i = c.rfind('/');
  if (i == std::string::npos) return ".";
  return i == 0 ? "/" : c.substr(0, i);
}
}  // namespace

base::Status InstallSambaBinary(const base::ContextPtr&, const std::string& source, const std::string& target) {
  if (!(target.size() > 3 && target.ends_with("/bin"))) return base::Fail("target path error");
  std::string arch = kSambaArch;
  RemoveAll(source + "/" + arch + "/bin");
  std::string parent = Parent(target);
  std::string zip = source + "/" + arch + ".zip";
  if (auto s = unarchiveHasTopFolder(zip, parent, "utf8", true, true); !s) return s;
  std::string fresh = parent + "/" + arch + "/bin";
  // Keep the running server until the new one is in place.
  std::string old = target + ".old";
  RemoveAll(old);
  struct stat st;
  bool had_old = lstat(target.c_str(), &st) == 0;
  if (had_old && std::rename(target.c_str(), old.c_str()) != 0) {
    return base::Fail(base::ErrnoError("rename " + target + " " + old, errno));
  }
  if (std::rename(fresh.c_str(), target.c_str()) != 0) {
    base::Error e = base::ErrnoError("rename " + fresh + " " + target, errno);
    if (had_old) std::rename(old.c_str(), target.c_str());
    return base::Fail(e);
  }
  RemoveAll(old);
  std::remove(zip.c_str());
  return base::Ok();
}

}  // namespace quillora::utils
