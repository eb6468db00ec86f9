/*
 * Walks a directory tree on a background thread and hands its entries through a bounded queue, in
 * the order PathCompareV2 gives their paths. NetFileNameLess sorts one listing, and descending
 * only after a level is sent extends that order to the whole tree, so the two must change
 * together. A receiver tells a complete walk from a broken one by the END entry before the queue
 * closes. The rest supplies OpenSSL-backed hashers and small helpers for entries and paths.
 */
#include "lib/netfs/netfs.h"

#include <openssl/evp.h>

#include <algorithm>

#include "lib/logger/logger.h"

namespace quillora::netfs {

namespace {

logger::Logger& l() {
  static logger::Logger& f = logger::Facility("netfs", "Netfs log");
  return f;
}

class evpHasher final : public Hasher {
 public:
  explicit evpHasher(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, md, nullptr); }
  ~evpHasher() override { EVP_MD_CTX_free(ctx_); }
  Result<size_t> Write(std::string_view data) override {
    EVP_DigestUpdate(ctx_, data.data(), data.size());
    return data.size();
  }
  std::string HexSum() override {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // Finalising ends a digest context, so a copy is finalised and ctx_ can still take more writes
    // or give another sum.
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(c, ctx_);
    EVP_DigestFinal_ex(c, md, &n);
    EVP_MD_CTX_free(c);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; i++) {
      out += kHex[md[i] >> 4];
      out += kHex[md[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// compare() promises only the sign of its result, which is reduced here to exactly -1, 0 or 1.
int cmpBytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool skippedDir(std::string_view name) {
  return name == ".quillora_data" || name == ".quillora_recycle" || name.starts_with('.') || name.starts_with('@') ||
         name.starts_with('$');
}

}  // namespace

std::unique_ptr<Hasher> HashType::New() const {
  if (name_ == "md5") return std::make_unique<evpHasher>(EVP_md5());
  if (name_ == "sha1") return std::make_unique<evpHasher>(EVP_sha1());
  if (name_ == "sha256") return std::make_unique<evpHasher>(EVP_sha256());
  return nullptr;
}

const base::Error& ErrHashNotSupported() {
  static const base::Error e("hash type not supported");
  return e;
}

// The order of a's list decides: {md5, sha1} against {sha1, md5} gives md5, and swapping the
// arguments gives sha1.
std::optional<HashType> CommonHash(const NetFileFeature& a, const NetFileFeature& b) {
  for (const auto& h : a.Hashes) {
    if (std::find(b.Hashes.begin(), b.Hashes.end(), h) != b.Hashes.end()) return h;
  }
  return std::nullopt;
}

base::TimePoint SourceFile::ModTime() const { return base::TimePoint(std::chrono::milliseconds(FileTime)); }

std::string SourceFile::Name() const {
  if (FilePath.empty()) return "root";
  auto i = FilePath.rfind('/');
  return i == std::string::npos ? FilePath : FilePath.substr(i + 1);
}

const NetFileInfoPtr& UnknownFileInfo() {
  static const NetFileInfoPtr e = std::make_shared<SourceFileInfo>(0755, base::TimePoint{}, -1);
  return e;
}

namespace {
class endFileInfo final : public SourceFileInfo {
 public:
  endFileInfo() : SourceFileInfo(0755, base::TimePoint{}, -1) {}
  std::string Path() const override { return std::string(kEndPath); }
};
}  // namespace

const NetFileInfoPtr& EndFileInfo() {
  static const NetFileInfoPtr e = std::make_shared<endFileInfo>();
  return e;
}

// Matching the path as well accepts an END entry that is a different object; a null pointer gives
// false.
bool IsEnd(const NetFileInfoPtr& e) { return e == EndFileInfo() || (e && e->Path() == kEndPath); }

bool NetFileNameLess(const NetFileInfo& a, const NetFileInfo& b) {
  if (a.IsDir() != b.IsDir()) return !a.IsDir();
  return a.Name() < b.Name();
}

int PathCompareV2(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return cmpBytes(a, b);
  bool aDir = a.ends_with('/'), bDir = b.ends_with('/');
  if (aDir) a.remove_suffix(1);
  if (bDir) b.remove_suffix(1);
  while (true) {
    auto ai = a.find('/'), bi = b.find('/');
    bool aLast = ai == std::string_view::npos, bLast = bi == std::string_view::npos;
    std::string_view ca = a.substr(0, ai), cb = b.substr(0, bi);
    // While both paths go deeper, the first differing component decides. Once one path is at its
    // last component, depth decides before names: "b" against "a/x" gives -1 although "b" sorts
    // after "a".
    if (!aLast && !bLast) {
      if (ca != cb) return cmpBytes(ca, cb);
      a.remove_prefix(ai + 1);
      b.remove_prefix(bi + 1);
      continue;
    }
    if (!aLast) return 1;
    if (!bLast) return -1;
    // Both paths end on this level, so the directory marks removed above decide before the names
    // do: "a/" against "b" gives 1.
    if (aDir != bDir) return aDir ? 1 : -1;
    return cmpBytes(ca, cb);
  }
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.ends_with('/')) return std::string(dir) + std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

SortWalk::SortWalk(const base::ContextPtr& ctx, NetFileSystemPtr fs, std::string top)
    : q_(std::make_shared<NetFileInfoQueue>(kSortWalkQueueSize)) {
  // The context must be set before the thread starts, because run() uses ctx_ from its first
  // listing.
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
  task_ = std::thread([this, fs = std::move(fs), top = std::move(top)]() mutable { run(std::move(fs), std::move(top)); });
}

SortWalk::~SortWalk() {
  // Cancel comes before join: a walker waiting for room in a full queue would otherwise never
  // wake, and the join would hang.
  cancel_();
  if (task_.joinable()) task_.join();
}

void SortWalk::run(NetFileSystemPtr fs, std::string top) {
  std::function<Status(const std::string&)> walk = [&](const std::string& dir) -> Status {
    auto list = fs->ListNetFile(ctx_, dir);
    if (!list) {
      // This also covers a subdirectory that disappears after its parent was listed; the walk goes
      // on with the next one.
      if (list.error().Is(base::ErrNotExist())) return base::Ok();
      return base::Fail(list.error());
    }
    std::sort(list->begin(), list->end(),
              [](const NetFileInfoPtr& x, const NetFileInfoPtr& y) { return NetFileNameLess(*x, *y); });
    // Subdirectories wait here until the whole level is sent. Descending at once would put "c/x"
    // ahead of "d/", against PathCompareV2.
    std::vector<std::string> subdirs;
    for (const auto& e : *list) {
      std::string p = JoinPath(dir, e->Name());
      if (e->IsDir()) {
        if (skippedDir(e->Name())) continue;
        subdirs.push_back(p);
      } else if (p.ends_with(".ops") || p.ends_with("syn")) {
        continue;
      }
      // Blocks while the queue is full, so a slow receiver holds the walk back; a refused send
      // ends the walk as a failure.
      if (!q_->Send(e, *ctx_)) {
        return base::Fail(ctx_->Err().value_or(base::Error("already closed")));
      }
    }
    for (const auto& d : subdirs) {
      if (auto st = walk(d); !st) return st;
    }
    return base::Ok();
  };
  auto st = walk(top);
  // A context that ended during the walk turns even a successful result into a failure, so END is
  // not sent for it.
  if (st && ctx_->Err()) st = base::Fail(*ctx_->Err());
  if (st) {
    (void)q_->Send(EndFileInfo(), *ctx_);
  } else {
    l().Warnln("file walk failed", st.error().Text(), "top=", top);
  }
  // Closing on both outcomes lets a receiver finish even when no END came.
  q_->Close();
}

std::unique_ptr<SortWalk> GetSortNetFiles(const base::ContextPtr& ctx, NetFileSystemPtr fs, const std::string& top) {
  return std::make_unique<SortWalk>(ctx, std::move(fs), top);
}

}  // namespace quillora::netfs
