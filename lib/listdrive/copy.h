// Copies of whole trees and moves that also work across volumes, relative
// to opened folders. A copy becomes visible at its name only whole and
// durable (built under a temporary name beside it, synced, renamed); a
// move removes its source only after that, and says so when the removal
// failed. Only regular files, folders and links are copied: a pipe, device
// or socket is skipped and reported, never opened in a way that waits.
#pragma once

#include <string>

#include "lib/base/error.h"
#include "lib/fs/install.h"

namespace quillora::listdrive {

// Creates p and its missing parents with mode (before the process mask).
base::Status MkdirAll(const std::string& p, unsigned mode);

// An entry of an opened folder: the folder (not owned), the entry's name in
// it and the folder's path for messages.
struct Entry {
  int dir = -1;
  std::string name;
  std::string label;
  std::string Path() const;
};

// Copies the file, link (a new link with the same target text) or folder
// tree at src to dst. Files and folders take the source's permission bits
// without the set-user-id and set-group-id bits. The copy is installed at
// dst by the rule of replace. Entries of other kinds below a folder are
// skipped: the rest is copied and installed and the result wraps
// fs::ErrSkipped(). The same entry at both ends fails with "cannot copy the
// file to itself"; a folder whose target lies inside it (links and parent
// links resolved) fails with "cannot copy a folder into itself", and
// nothing is made.
base::Status CopyAt(const Entry& src, const Entry& dst, fs::Replace replace);

// Renames src onto dst by the rule of replace; when the two lie on
// different volumes, copies (CopyAt) and removes the source only once the
// copy is installed and durable. A folder is never moved into itself (as
// CopyAt refuses it). A failed or partial copy keeps the
// source; a failed removal gives an error wrapping fs::ErrSourceStayed().
base::Status MoveAt(const Entry& src, const Entry& dst, fs::Replace replace);

// CopyAt and MoveAt for plain paths, with their folders opened as the
// system resolves them and replace = kYes (a file or an empty folder at the
// target gives way; a full folder stays and fails the copy). CopyAny makes
// the target's missing parents, though none for a folder refused as copied
// into itself.
base::Status CopyAny(const std::string& source, const std::string& target);
base::Status OsRename(const std::string& oldPath, const std::string& newPath);

}  // namespace quillora::listdrive
