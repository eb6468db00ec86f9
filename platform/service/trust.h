// What a privileged service may trust on disk: folders it keeps its socket,
// log and definitions in, and executables it is about to run. Trusted means
// owned by root (or by the service's own user) and writable by no one else,
// checked with lstat so that a link is never followed into someone else's
// place.
#pragma once

#include <sys/types.h>

#include <string>

#include "lib/base/error.h"

namespace quillora::platform::service {

// Makes `path` a folder of ours with `mode`: made when missing; kept (and
// given `mode`, through a descriptor opened without following links) when
// lstat shows a real directory owned by us that neither group nor others
// may write; anything else there (a link, a file, another user's folder, a
// folder others may write) is renamed aside to "<path>.aside-<seconds>-<pid>"
// untouched and a new folder made. Answers the aside name, or "" when
// nothing was moved.
base::Result<std::string> EnsureOwnDir(const std::string& path, mode_t mode);

// Whether `path` names a regular file that root or this process's user owns
// and neither group nor others may write, in folders held the same way (a
// sticky folder such as /tmp counts as held: no one else can rename what we
// own in it). Links in `path` are resolved first and the result checked.
// The error says which part fails.
base::Status TrustedFile(const std::string& path);

}  // namespace quillora::platform::service
