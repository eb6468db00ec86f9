/*
 * Holds the process-wide set-up of the storage layer, opens remotes by name, walks directory trees
 * and supplies small helpers to the back ends. The setters store the configuration getter, TLS
 * roots and dialer source under one mutex, and NewFs, RootStore and DialerFor read them back. A
 * getter must therefore be installed before the first NewFs, which picks the back end from the
 * remote's "type" setting. Walk needs only an Fs, whichever back end made it.
 */
#include "lib/objstore/objstore.h"

#include <openssl/evp.h>
#include <openssl/md5.h>

#include <atomic>
#include <ctime>
#include <mutex>

#include "lib/logger/logger.h"

namespace quillora::objstore {

// Each of these functions builds its error on the first call and returns a reference to the same
// object ever after, which is what lets callers compare by identity.
const base::Error& ErrObjectNotFound() {
  static const base::Error e("object not found");
  return e;
}
const base::Error& ErrDirNotFound() {
  static const base::Error e("directory not found");
  return e;
}
const base::Error& ErrHashUnsupported() {
  static const base::Error e("hash type not supported");
  return e;
}
const base::Error& ErrCantSetModTime() {
  static const base::Error e("can't set modified time");
  return e;
}
const base::Error& ErrDirNotEmpty() {
  static const base::Error e("directory not empty");
  return e;
}

// These defaults let a back end override only the optional operations it announces in its
// Features.
base::Status Fs::Purge(const base::ContextPtr&, const std::string&) { return base::Fail(base::ErrNotSupported()); }
base::Result<Entry> Fs::Copy(const base::ContextPtr&, const Entry&, const std::string&) {
  return base::Fail(base::ErrNotSupported());
}
base::Result<Entry> Fs::Move(const base::ContextPtr&, const Entry&, const std::string&) {
  return base::Fail(base::ErrNotSupported());
}
base::Status Fs::DirMove(const base::ContextPtr&, const std::string&, const std::string&) {
  return base::Fail(base::ErrNotSupported());
}

namespace {

struct setup {
  std::mutex mu;  // guards the fields below
  ConfigGetter getter;
  X509_STORE* roots = nullptr;
  DialerSource dialers;
};
setup& state() {
  static setup* s = new setup;  // lives as long as the process; read by any task
  return *s;
}
// Kept outside the mutex so that testing it before each log line costs no lock.
std::atomic<bool> g_debug{false};

}  // namespace

void SetConfigGetter(ConfigGetter g) {
  std::lock_guard lk(state().mu);
  state().getter = std::move(g);
}
void SetRootStore(X509_STORE* roots) {
  std::lock_guard lk(state().mu);
  state().roots = roots;
}
void SetDialerSource(DialerSource s) {
  std::lock_guard lk(state().mu);
  state().dialers = std::move(s);
}
void SetDebug(bool on) { g_debug = on; }

base::Result<FsPtr> NewFs(const base::ContextPtr& ctx, std::string_view path) {
  size_t colon = path.find(':');
  if (colon == std::string_view::npos || colon == 0) return base::Fail("didn't find section in config file");
  std::string remote(path.substr(0, colon));
  std::string_view rest = path.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  while (rest.starts_with("/")) rest.remove_prefix(1);
  while (rest.ends_with("/")) rest.remove_suffix(1);
  ConfigGetter getter;
  {
    std::lock_guard lk(state().mu);
    // Copied so that the getter runs without the lock held; it may take long or call a setter,
    // which would deadlock on this mutex. A later SetConfigGetter does not affect an opening
    // already under way.
    getter = state().getter;
  }
  if (!getter) return base::Fail("no configuration getter installed");
  detail::Settings s{remote, [getter, remote](std::string_view key) { return getter(remote, key); }};
  auto type = s.get("type");
  // A remote without a type is treated as one that is not configured at all.
  if (!type) return base::Fail("didn't find section in config file");
  if (*type == "s3") return detail::NewS3(ctx, s, std::string(rest));
  if (*type == "webdav") return detail::NewWebdav(ctx, s, std::string(rest));
  return base::Fail("didn't find backend called \"" + *type + "\"");
}

base::Status Walk(const base::ContextPtr& ctx, Fs& fs, const std::string& dir, const WalkFn& fn) {
  // An explicit stack replaces recursion, so deep trees do not use up the call stack.
  std::vector<std::string> todo{dir};
  while (!todo.empty()) {
    // Checked before each listing, so a cancelled walk ends without a further request, and fn is
    // not told.
    if (auto e = ctx->Err()) return base::Fail(*e);
    std::string d = std::move(todo.back());
    todo.pop_back();
    auto entries = fs.List(ctx, d);
    if (!entries) {
      // When fn accepts the error, only this directory's subtree is skipped and the walk goes on.
      if (auto st = fn(d, {}, entries.error()); !st) return st;
      continue;
    }
    if (auto st = fn(d, *entries, std::nullopt); !st) return st;
    // Pushed in reverse so that the first entry is popped first: for directories a and b, the
    // order is a, everything below a, then b.
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
      if (it->isDir) todo.push_back(it->path);
    }
  }
  return base::Ok();
}

namespace detail {

X509_STORE* RootStore() {
  std::lock_guard lk(state().mu);
  return state().roots;
}
DialFunc DialerFor(std::string_view name) {
  DialerSource src;
  {
    std::lock_guard lk(state().mu);
    src = state().dialers;
  }
  // An empty function stands for both a missing source and an unknown name, so callers must test
  // the result before calling it.
  return src ? src(name) : DialFunc{};
}
bool Debug() { return g_debug; }
logger::Logger& Log() { return logger::Facility("objstore", "cloud-storage layer requests"); }

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(a) + "/" + std::string(b);
}
// "a/b/c" gives "a/b"; a single element such as "a" gives "", the top.
std::string Parent(std::string_view p) {
  size_t s = p.rfind('/');
  return s == std::string_view::npos ? "" : std::string(p.substr(0, s));
}

std::optional<base::TimePoint> ParseHttpTime(std::string_view s) {
  std::tm tm{};
  std::string str(s);
  const char* end = strptime(str.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (end == nullptr) return std::nullopt;
  // The fields are read as UTC through timegm, independent of the local time zone; the text after
  // the seconds is not examined.
  return base::TimePoint(std::chrono::seconds(timegm(&tm)));
}

std::optional<base::TimePoint> ParseIsoTime(std::string_view s) {
  std::tm tm{};
  std::string str(s);
  const char* end = strptime(str.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr) return std::nullopt;
  base::TimePoint t(std::chrono::seconds(timegm(&tm)));
  if (*end == '.') {
    // Each digit is worth a tenth of the one before: ".25" adds 200000000 and then 50000000
    // nanoseconds. Digits after the ninth are passed over, as they are finer than a nanosecond.
    int64_t frac = 0, scale = 1000000000;
    for (++end; *end >= '0' && *end <= '9'; ++end) {
      if (scale > 1) {
        scale /= 10;
        frac += (*end - '0') * scale;
      }
    }
    t += std::chrono::nanoseconds(frac);
  }
  return t;
}

std::string Md5Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned i = 0; i < len; ++i) {
    // High half first, and always two digits per byte, so 0x0a becomes "0a" and an MD5 digest
    // gives 32 characters.
    h += d[out[i] >> 4];
    h += d[out[i] & 15];
  }
  return h;
}

}  // namespace detail

}  // namespace quillora::objstore
