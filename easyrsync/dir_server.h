// The receiving side of a directory push: reads the sender's path list,
// creates its folders and links under the destination and, for "rsync",
// compares the list with the local tree while it arrives and removes what
// the list lacks (the sender's ignore rules, links, sidecars and data
// folders excepted). Regular files come on streams of their own.
//
// Records stay inside the destination: a path that does not begin with "/"
// or holds a ".." element fails the list ("path not allowed"), and nothing
// is created through a link that leads outside the user's roots.
#pragma once

#include <deque>
#include <span>
#include <string>
#include <vector>

#include "easyrsync/paths.h"
#include "easyrsync/records.h"
#include "easyrsync/server.h"

namespace quillora::easyrsync {

// The oldest sender whose list "rsync" accepts.
inline constexpr std::string_view kMinDirRsyncVersion = "0.1.35";

// "read paths param error", "cannot read the path little then before".
const base::Error& ErrReadPathsParam();
const base::Error& ErrReadPathsOrder();

// The receiver's reader over the records of one list, asked folder by
// folder in ascending order.
class sequencePaths {
 public:
  explicit sequencePaths(pathQueuePtr in) : in_(std::move(in)) {}
  // The list's entries directly inside dir (a relative folder ending in
  // "/", "/" for the top), in list order.
  base::Result<std::vector<pathInfo>> readDir(const base::ContextPtr& ctx, const std::string& dir);
  // Takes the rest of the list; "unexpected closed" when it ends without
  // its end record.
  base::Status readEnd(const base::ContextPtr& ctx);

 private:
  base::Status drain(const base::ContextPtr& ctx);

  pathQueuePtr in_;
  std::deque<pathInfo> cache_;
  std::string lastPath_;
  bool end_ = false;
};

// True when entry stands for the local entry rel with info: the same path,
// and a folder for a folder or a non-folder for a non-folder (type 0).
bool pathInfoEqualFi(const pathInfo& entry, std::string_view rel, const fs::FileInfo& info);

// Queues on out, folder by folder in sorted order, each local entry under
// top/reldir that the list lacks or lists as another kind. top is where
// lies below root (read from there) and topPath its path for the rule.
base::Status diffWalkPaths(const base::ContextPtr& ctx, sequencePaths& seq, const IgnoreRule& rule,
                           const UserDest& top, const std::string& topPath, const std::string& reldir,
                           pathQueue& out);

// Serves one directory request whose list follows on stream. user (may be
// null: no root check) bounds where records may create anything: the
// destination's root is opened once and every record is reached from it,
// so a folder swapped for a link that leads out is refused ("dest not
// allowed") whenever it appears.
base::Status rsyncServerDir(const base::ContextPtr& ctx, base::Conn& stream, const rsyncReq& req,
                            std::span<char> buf, const RsyncUser* user);

// The directory branch of ServerConn.
base::Status rsyncServerDirRequest(ServerRequest& r);

}  // namespace quillora::easyrsync
