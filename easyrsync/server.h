// The serving side of the transfer protocol: ServerConn reads the request
// that opens a transfer stream and dispatches it by command; the fast-hash
// exchange and the small answers live here too. The file branch is
// registered by the code that serves it and answers "not supported" until
// then; directory requests go to rsyncServerDir.
//
// Access: a request is served only for a user, and only for a destination
// inside that user's roots once the links of its existing parent folders
// are resolved ("user not allowed", "dest not allowed"); nothing is created,
// opened, hashed or listed for a refused request.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "easyrsync/job.h"
#include "easyrsync/records.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/fs/beneath.h"
#include "lib/fs/filesystem.h"

namespace quillora::easyrsync {

class RsyncTaskManager;

// The requesting user and that user's absolute roots (the route takes them
// from the peer link and the device service).
struct RsyncUser {
  std::string name;
  std::vector<std::string> roots;
};

// "user not allowed", "dest not allowed", "cannot copy file, dir exists".
const base::Error& ErrUserNotAllowed();
const base::Error& ErrDestNotAllowed();

// Ok when the cleaned absolute path dest lies inside one of the user's
// roots, after the links of its existing parents (and of the roots) are
// resolved; the last element itself is not resolved.
base::Status CheckDestAllowed(const RsyncUser& user, const std::string& dest);

// Ok when a link at the absolute path link with the target text target
// leads into one of the user's roots: read from the link's folder, with
// the links on the way that exist followed ("dest not allowed" otherwise).
base::Status CheckLinkAllowed(const RsyncUser& user, const std::string& link, const std::string& target);

// The user's root that holds a destination, opened, and the destination's
// path below it ("" for the root itself). Everything a request touches is
// reached from that root, so a link that appears later and leads out is
// refused whenever it appears.
struct UserDest {
  std::shared_ptr<const fs::RootDir> root;
  std::string rel;
};
// The root of the user's roots that holds the cleaned absolute path dest,
// by its path as given or, where a link of the way leads into another
// root, by where the link leads; "dest not allowed" when none does. A null
// user gets the whole disk (callers that check nothing).
base::Result<UserDest> LocateDest(const RsyncUser* user, const std::string& dest);
// The destination of a signature or hash request opened for reading from
// its root, without waiting on a pipe; null when nothing or a link is
// there (a link is never followed).
base::Result<fs::FilePtr> OpenDestForRead(const UserDest& where);

// What a branch gets to serve one request; the stream may be replaced by a
// compressed one.
struct ServerRequest {
  base::ContextPtr ctx;
  base::ConnPtr stream;
  std::span<char> buf;
  rsyncReq& req;
  rsyncResp& resp;
  RsyncTaskManager* manager;
  const RsyncUser& user;
  const UserDest* dest = nullptr;  // where req.Dest lies; null: as the system resolves it
};
using ServerBranch = std::function<base::Status(ServerRequest&)>;
// The file branch (commands "Rsync" and "CdcSync" with IsFile) and the
// directory branch (the same without IsFile); a null file branch answers
// "not supported", a null directory branch serves rsyncServerDir.
void SetServerFileBranch(ServerBranch branch);
void SetServerDirBranch(ServerBranch branch);

// Serves one request stream to its end and closes it; the request's error.
// user is null when the link names no user.
base::Status ServerConn(const base::ContextPtr& ctx, base::ConnPtr stream, RsyncTaskManager* manager,
                        const RsyncUser* user);

// Sets Err to err's text and writes the response with a 60-second deadline.
base::Status responseErrorMsg(base::Conn& stream, rsyncResp& resp, std::span<char> buf, const base::Error& err);

// The server side of "FastHash" over the opened destination (null: none).
base::Status rsyncServerFastHash(const base::ContextPtr& ctx, base::Conn& stream, fs::FilePtr file,
                                 rsyncResp& resp, std::span<char> buf);

// The client side: the request sent as "FastHash" on a stream of its own;
// "network error" when no stream opens.
base::Result<rsyncResp> requestDestFastHash(const base::ContextPtr& ctx, StreamFactory& factory, rsyncReq req,
                                            std::span<char> buf);

}  // namespace quillora::easyrsync
