// Paths below a user's root, reached from the root opened once: every
// element is looked up relative to the folder before it (openat2 with
// RESOLVE_BENEATH, or a walk that opens one element at a time with
// O_NOFOLLOW where that is missing), so no link, ".." or folder swapped for
// a link between a check and a use leads out of the root. Links that stay
// inside (relative ones, and absolute ones naming a place inside the root)
// are followed as the system would.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace quillora::fs {

// "path leads out of its root": a link or ".." that would leave the root.
// It wraps base::ErrPermission(); callers answer it with their own "not
// allowed" error.
const base::Error& ErrOutsideRoot();

// An open file descriptor, closed with the object.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int Get() const { return fd_; }
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A folder below the root, opened, with its place for messages.
struct BeneathDir {
  UniqueFd fd;
  std::string label;  // the root's path joined with the folder's path below it
};

// One root. The folder is opened on first use and opened again when the
// root's path comes to name another folder (removed and made anew).
class RootDir {
 public:
  explicit RootDir(std::string path);
  // A root that is the folder dir, already opened (by the caller, from a
  // root of its own), named label; it is never opened again by its path.
  RootDir(UniqueFd dir, std::string label);
  RootDir(const RootDir&) = delete;
  RootDir& operator=(const RootDir&) = delete;

  const std::string& Path() const { return path_; }

  // Opens rel (a slash path below the root; "", "." and "/" are the root
  // itself; a leading "/" is ignored) with openat's flags and mode. The last
  // element is followed when it is a link unless flags hold O_NOFOLLOW.
  base::Result<UniqueFd> Open(std::string_view rel, int flags, unsigned mode = 0) const;
  // The folder holding rel's last element, opened (O_RDONLY or, where it
  // cannot be read, O_PATH), and that element's name in *last. rel must
  // name something below the root, not the root itself.
  base::Result<BeneathDir> OpenParent(std::string_view rel, std::string* last) const;
  // rel opened as a folder (O_RDONLY|O_DIRECTORY), links followed.
  base::Result<BeneathDir> OpenDir(std::string_view rel) const;
  // The path below the root of what fd (opened through this root) is now,
  // "" for the root itself; ErrOutsideRoot when it lies elsewhere.
  base::Result<std::string> RelOf(int fd) const;
  // The rule for a new link in the folder dirRel whose target text is
  // target: read from that folder (absolute targets as the system reads
  // them), with the links on the way that exist followed, it must name a
  // place inside the root; ErrOutsideRoot otherwise.
  base::Status CheckLinkTarget(std::string_view dirRel, std::string_view target) const;
  // Creates rel and its missing parents below the root with mode (before
  // the process mask); an existing folder is fine.
  base::Status MkdirAll(std::string_view rel, unsigned mode) const;
  // The root's path joined with rel, for messages and for code that still
  // takes paths.
  std::string Label(std::string_view rel) const;

 private:
  struct Opened;
  // The root folder, opened (O_PATH) and still the folder at path_.
  base::Result<std::shared_ptr<const Opened>> root() const;

  const std::string path_;
  const bool fixed_ = false;  // opened by the caller, open_ set for good
  mutable std::mutex mu_;
  mutable std::shared_ptr<const Opened> open_;  // guarded by mu_
};

// Whether the lookup may use openat2 (on by default where the system has
// it); off, every lookup walks element by element, as on older systems.
void SetOpenat2(bool on);

// rel cut into its elements ("" and "." dropped); false when it holds a
// NUL byte.
bool SplitBeneath(std::string_view rel, std::string* dir, std::string* last);

}  // namespace quillora::fs
