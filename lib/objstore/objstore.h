// The cloud-storage layer: object stores and WebDAV servers reached as one
// kind of file system. A file system is opened on "remote://top"; the
// remote's settings (its back end, keys, URL, ...) are read through the
// process-wide configuration getter while it opens and never after. Paths
// are layer paths: no leading "/", "" is the top; on S3 the first element
// is the bucket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/io.h"
#include "lib/netfs/remotefile.h"

namespace quillora::logger {
class Logger;
}

namespace quillora::objstore {

// One entry of a listing, or an object found by its path.
struct Entry {
  std::string path;  // layer path
  bool isDir = false;
  int64_t size = 0;  // 0 for directories
  base::TimePoint modTime{};
  std::string etag;      // as the server gave it, quotes removed
  std::string mimeType;  // "" when the server named none
};

enum class HashKind { kMD5, kSHA1 };

// What to store: the target path, the length (-1: unknown until the reader
// ends), the time to keep with the object, and optional sources of the
// data's digest and type the layer may ask for instead of computing them.
struct PutInfo {
  std::string remote;
  int64_t size = -1;
  base::TimePoint modTime{};
  std::function<base::Result<std::string>(const base::ContextPtr&, HashKind)> hashFn;
  std::function<std::string(const base::ContextPtr&)> mimeTypeFn;
};

// Errors callers tell apart (by identity).
const base::Error& ErrObjectNotFound();   // "object not found"
const base::Error& ErrDirNotFound();      // "directory not found"
const base::Error& ErrHashUnsupported();  // "hash type not supported"
const base::Error& ErrCantSetModTime();   // "can't set modified time"
const base::Error& ErrDirNotEmpty();      // "directory not empty"

// The optional abilities of a back end.
struct Features {
  bool purge = false;
  bool copy = false;
  bool move = false;
  bool dirMove = false;
  bool mimeType = false;
};

// One opened remote. Safe for concurrent use.
class Fs {
 public:
  virtual ~Fs() = default;
  virtual const Features& Abilities() const = 0;
  // The top the file system was opened on ("" for the remote's top).
  virtual const std::string& Root() const = 0;
  // Entries of dir in the server's order; a missing directory may list empty.
  virtual base::Result<std::vector<Entry>> List(const base::ContextPtr& ctx, const std::string& dir) = 0;
  // The object at path; ErrObjectNotFound when there is none (also for a
  // directory).
  virtual base::Result<Entry> NewObject(const base::ContextPtr& ctx, const std::string& path) = 0;
  // length bytes from offset (length < 0: to the end).
  virtual base::Result<netfs::ReadCloserPtr> Open(const base::ContextPtr& ctx, const Entry& obj, int64_t offset,
                                                  int64_t length) = 0;
  virtual base::Result<Entry> Put(const base::ContextPtr& ctx, base::Reader& in, const PutInfo& info) = 0;
  virtual base::Status Mkdir(const base::ContextPtr& ctx, const std::string& dir) = 0;
  // Removes an empty directory.
  virtual base::Status Rmdir(const base::ContextPtr& ctx, const std::string& dir) = 0;
  virtual base::Status Remove(const base::ContextPtr& ctx, const Entry& obj) = 0;
  virtual base::Result<std::string> Hash(const base::ContextPtr& ctx, const Entry& obj, HashKind kind) = 0;
  virtual base::Status SetModTime(const base::ContextPtr& ctx, const Entry& obj, base::TimePoint t) = 0;
  // Optional: ErrNotSupported unless Abilities() says so.
  virtual base::Status Purge(const base::ContextPtr& ctx, const std::string& dir);
  virtual base::Result<Entry> Copy(const base::ContextPtr& ctx, const Entry& src, const std::string& remote);
  virtual base::Result<Entry> Move(const base::ContextPtr& ctx, const Entry& src, const std::string& remote);
  virtual base::Status DirMove(const base::ContextPtr& ctx, const std::string& src, const std::string& dst);
};
using FsPtr = std::shared_ptr<Fs>;

// Set-up, once at program start.

// (remote name, setting) -> value; nullopt when the remote does not set it.
using ConfigGetter = std::function<std::optional<std::string>(std::string_view remote, std::string_view key)>;
void SetConfigGetter(ConfigGetter g);
// The roots TLS servers must chain to (shared, not owned); nullptr: the
// system's store.
void SetRootStore(X509_STORE* roots);
// A dial function for a connection name ("host:port" in, a connection out).
using DialFunc = std::function<base::Result<base::ConnPtr>(const base::ContextPtr&, const std::string& address)>;
// name -> dial function; consulted when a remote's settings name a connection.
using DialerSource = std::function<DialFunc(std::string_view name)>;
void SetDialerSource(DialerSource s);
// Debug lines of the layer (requests, never their credentials).
void SetDebug(bool on);

// Opens "remote://top" (or "remote:top"), reading the remote's settings now.
base::Result<FsPtr> NewFs(const base::ContextPtr& ctx, std::string_view path);

// Calls fn for dir and every directory below it with its entries, or with
// the error its listing met (fn's error ends the walk).
using WalkFn = std::function<base::Status(const std::string& dir, const std::vector<Entry>& entries,
                                          const std::optional<base::Error>& err)>;
base::Status Walk(const base::ContextPtr& ctx, Fs& fs, const std::string& dir, const WalkFn& fn);

// Helpers shared by the back ends.
namespace detail {
struct Settings {
  std::string remote;
  std::function<std::optional<std::string>(std::string_view)> get;
  std::string Get(std::string_view key, std::string def = "") const {
    auto v = get(key);
    return v ? *v : def;
  }
};
X509_STORE* RootStore();
DialFunc DialerFor(std::string_view name);
bool Debug();
// The layer's log facility.
logger::Logger& Log();
base::Result<FsPtr> NewS3(const base::ContextPtr& ctx, const Settings& s, std::string root);
base::Result<FsPtr> NewWebdav(const base::ContextPtr& ctx, const Settings& s, std::string root);
// "a/b" + "c" = "a/b/c"; either may be empty.
std::string Join(std::string_view a, std::string_view b);
std::string Parent(std::string_view p);
// RFC 1123 ("Mon, 02 Jan 2006 15:04:05 GMT") and ISO 8601 ("2006-01-02T15:04:05.000Z").
std::optional<base::TimePoint> ParseHttpTime(std::string_view s);
std::optional<base::TimePoint> ParseIsoTime(std::string_view s);
std::string Md5Hex(std::string_view data);
}  // namespace detail

}  // namespace quillora::objstore
