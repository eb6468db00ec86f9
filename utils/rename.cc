#include "utils/rename.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quillora::utils {
namespace {

base::Error RenameError(const std::string& from, const std::string& to, int err) {
  return base::ErrnoError("rename " + from + " " + to, err);
}

}  // namespace

base::Status ForceRename(const std::string& from, const std::string& to) {
  // An existing directory target counts as "already exists", whatever the
  // system would make of it, so a file never lands inside it.
  struct stat st{};
  bool exists = ::lstat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!exists) {
    if (::rename(from.c_str(), to.c_str()) == 0) return base::Ok();
    int err = errno;
    if (err != EEXIST && err != ENOTEMPTY) return base::Fail(RenameError(from, to, err));
  }
  if (::unlink(to.c_str()) != 0) (void)::rmdir(to.c_str());
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(RenameError(from, to, errno));
  return base::Ok();
}

}  // namespace quillora::utils
