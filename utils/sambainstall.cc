/*
 * Unpacks the server zip beside the running server's folder, syncs the unpacked files to disk,
 * then exchanges the two folders under the name "bin". Extraction, opening and syncing return on
 * their first failure, so until the exchange the running server keeps its name and the zip stays
 * in source. Once the zip is unpacked, the steps work relative to open folder descriptors, with
 * paths passed along beside them.
 */
#include "utils/sambainstall.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/base/path.h"
#include "lib/fs/beneath.h"
#include "lib/fs/install.h"
#include "utils/archive.h"

namespace quillora::utils {

namespace {
// Best effort: an error lands in ec and is dropped instead of thrown.
void RemoveAll(const std::string& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
}
// The folder that holds p: "/app/samba/bin" gives "/app/samba", "/bin" gives "/" and a bare "bin"
// gives ".".
std::string Parent(const std::string& p) {
  std::string c = base::CleanPath(p);
  size_t i = c.rfind('/');
  if (i == std::string::npos) return ".";
  return i == 0 ? "/" : c.substr(0, i);
}

// fsync of every file and folder below the opened folder dir, and of dir.
base::Status syncTree(int dir, const std::string& label) {
  // A second descriptor for the listing: closedir closes it, while dir stays open for the fstatat,
  // openat and fsync calls below.
  int listFd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (d == nullptr) {
    // Saved first, since close may overwrite errno. A failed fdopendir leaves listFd open, so it
    // is closed by hand.
    int e = errno;
    if (listFd >= 0) ::close(listFd);
    return base::Fail(base::ErrnoError("open " + label, e));
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // The listing is already closed here, so no level of nesting holds a directory stream while it
  // recurses.
  for (const auto& n : names) {
    struct stat st;
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::Fail(base::ErrnoError("lstat " + label + "/" + n, errno));
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    fs::UniqueFd f(::openat(dir, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0)));
    if (!f) return base::Fail(base::ErrnoError("open " + label + "/" + n, errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto s = syncTree(f.Get(), label + "/" + n); !s) return s;
    } else if (::fsync(f.Get()) != 0) {
      return base::Fail(base::ErrnoError("fsync " + label + "/" + n, errno));
    }
  }
  // Comes last, after the contents of the entries have been synced.
  if (::fsync(dir) != 0) return base::Fail(base::ErrnoError("fsync " + label, errno));
  return base::Ok();
}

}  // namespace

base::Status InstallSambaBinary(const base::ContextPtr&, const std::string& source, const std::string& target) {
  // The last part must be "bin" because the exchange below uses that fixed name inside the parent.
  // Checked before anything is deleted or unpacked.
  if (!(target.size() > 3 && target.ends_with("/bin"))) return base::Fail("target path error");
  std::string arch = kSambaArch;
  RemoveAll(source + "/" + arch + "/bin");
  std::string parent = Parent(target);
  std::string zip = source + "/" + arch + ".zip";
  if (auto s = unarchiveHasTopFolder(zip, parent, "utf8", true, true); !s) return s;
  const std::string archDir = parent + "/" + arch;
  fs::UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parentFd) return base::Fail(base::ErrnoError("open " + parent, errno));
  // O_NOFOLLOW makes the open fail when a symbolic link stands where the unpacked folder should
  // be.
  fs::UniqueFd archFd(::openat(parentFd.Get(), arch.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!archFd) return base::Fail(base::ErrnoError("open " + archDir, errno));
  {
    // The new server's files reach the disk before it takes the name.
    fs::UniqueFd fresh(::openat(archFd.Get(), "bin", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fresh) return base::Fail(base::ErrnoError("open " + archDir + "/bin", errno));
    if (fs::InstallSync()) {
      if (auto s = syncTree(fresh.Get(), archDir + "/bin"); !s) return s;
    }
  }
  // One step: the name holds the running server or the new one at every
  // moment, and the old one goes only once the new one is in place.
  if (auto s = fs::RenameAt(archFd.Get(), archDir, "bin", parentFd.Get(), parent, "bin", fs::Replace::kSwap); !s) {
    return s;
  }
  // Reached only after the exchange succeeded, so a failed install can be run again from the same
  // zip. A failed removal does not fail the install.
  std::remove(zip.c_str());
  return base::Ok();
}

}  // namespace quillora::utils
