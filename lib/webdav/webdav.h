// The WebDAV view of a file system: a class 2 handler (properties, locks)
// for the HTTP server, the file system of five operations it serves, and
// the lock system it keeps its locks in.
//
// Names the file system sees are cleaned slash paths below the handler's
// prefix: "/" for the prefix itself, "/docs/a.txt" for
// "<prefix>/docs/a.txt". No name ever holds "." or ".." elements, repeated
// or trailing slashes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/httpserver/request.h"
#include "lib/httpserver/response.h"
#include "lib/netfs/netfs.h"

namespace quillora::logger {
class Logger;
}

namespace quillora::webdav {

// An open file or directory: read, seek, list, status, and write when
// opened for writing.
using File = netfs::WebDavFile;
using FilePtr = netfs::WebDavFilePtr;
using FileInfoPtr = netfs::NetFileInfoPtr;

// What the handler needs of a file system. A missing name fails with an
// error that Is(base::ErrNotExist()); a name that exists where it must not
// with base::ErrExist(); a refusal with base::ErrPermission().
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Creates the directory name (its parent exists: the handler checks).
  virtual base::Status Mkdir(const base::ContextPtr& ctx, const std::string& name, netfs::FileMode perm) = 0;
  // Opens name with the system's open flags (O_RDONLY, O_WRONLY | O_CREAT |
  // O_TRUNC, ...); directories open read-only and list through Readdir.
  virtual base::Result<FilePtr> OpenFile(const base::ContextPtr& ctx, const std::string& name, int flags,
                                         netfs::FileMode perm) = 0;
  // Removes a file, or a directory with all it holds.
  virtual base::Status RemoveAll(const base::ContextPtr& ctx, const std::string& name) = 0;
  // Moves oldName to newName (which does not exist: the handler removes an
  // overwritten destination first).
  virtual base::Status Rename(const base::ContextPtr& ctx, const std::string& oldName,
                              const std::string& newName) = 0;
  virtual base::Result<FileInfoPtr> Stat(const base::ContextPtr& ctx, const std::string& name) = 0;

  // The one-step forms, for file systems that can make them durable. Each
  // answers ErrNoOneStep() by default, and the handler then falls
  // back on the operations above.
  // Publishes the written, closed file tmp (beside name) at name,
  // replacing a file there.
  virtual base::Status Install(const base::ContextPtr& ctx, const std::string& tmp, const std::string& name);
  // Moves from to name; with replace, whatever stands at name (a full
  // collection too) gives way in the same step.
  virtual base::Status MoveReplacing(const base::ContextPtr& ctx, const std::string& from, const std::string& name,
                                     bool replace);
  // Copies the tree at from to name, made whole before it appears there;
  // with replace, whatever stands at name gives way in the same step.
  virtual base::Status CopyReplacing(const base::ContextPtr& ctx, const std::string& from, const std::string& name,
                                     bool replace);
};
using FileSystemPtr = std::shared_ptr<FileSystem>;

// Lock errors.
const base::Error& ErrLocked();          // "locked": a lock conflicts
const base::Error& ErrNoSuchLock();      // "no such lock"
const base::Error& ErrForbidden();       // "forbidden": the token does not cover the name
// A file system without the one-step forms of FileSystem.
const base::Error& ErrNoOneStep();

// A lock as asked for and as kept.
struct LockDetails {
  // The locked name.
  std::string root;
  // How long the lock lasts after its creation or last refresh; zero: for
  // good (until unlocked).
  base::Duration duration{};
  // The client's "owner" element as it sent it (XML), or "".
  std::string owner_xml;
  // Depth 0 (the name alone) instead of infinity (the name and everything
  // below it).
  bool zero_depth = false;
  // A shared lock instead of an exclusive one.
  bool shared = false;
};

struct ActiveLock {
  std::string token;  // "opaquelocktoken:<uuid>"
  LockDetails details;
  // When the lock ends unless refreshed; none for a lock without timeout.
  std::optional<base::TimePoint> expiry;
};

// Where the handler keeps its locks. Expired locks count as gone.
class LockSystem {
 public:
  virtual ~LockSystem() = default;
  // A new lock; ErrLocked when an existing lock conflicts (an exclusive
  // lock with any lock on the same or an overlapping tree, a shared lock
  // with an exclusive one).
  virtual base::Result<ActiveLock> Create(const LockDetails& details) = 0;
  // Restarts the lock's time with a new duration; ErrNoSuchLock.
  virtual base::Result<ActiveLock> Refresh(const std::string& token, base::Duration duration) = 0;
  // Ends the lock; ErrNoSuchLock, or ErrForbidden when the lock does not
  // cover name.
  virtual base::Status Unlock(const std::string& token, const std::string& name) = 0;
  // The locks that cover name (on it, or of depth infinity on a folder above
  // it), and with subtree also the locks on names below it.
  virtual std::vector<ActiveLock> Locks(const std::string& name, bool subtree) = 0;
  // Drops every lock on name and below it (the resources are gone).
  virtual void RemoveTree(const std::string& name) = 0;
};
using LockSystemPtr = std::shared_ptr<LockSystem>;

// Locks kept in memory; times from clock (which must outlive the system).
LockSystemPtr NewMemLS(base::Clock& clock = base::RealClock());

// Called for a request that ended in an error: the request and the error.
using Logger = std::function<void(const httpserver::Request& r, const base::Error& err)>;
// A logger writing the debug line "webdav r=<request URI> err=<error>" to
// facility (which must outlive it).
Logger DebugLogger(logger::Logger& facility);

class Handler {
 public:
  // Serves the names below prefix ("/webdav/<device id>": requests whose
  // path does not begin with it get 404). ls may be shared by handlers over
  // the same file system; logger may be empty.
  Handler(std::string prefix, FileSystemPtr fs, LockSystemPtr ls, Logger logger = {});
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  void ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r);

  const std::string& Prefix() const { return prefix_; }

 private:
  struct Impl;
  const std::string prefix_;
  std::unique_ptr<Impl> impl_;
};

// The handler as the HTTP server's or a router's handler (sharing it).
std::function<void(httpserver::ResponseWriter&, httpserver::Request&)> AsHandlerFunc(std::shared_ptr<Handler> h);

}  // namespace quillora::webdav
