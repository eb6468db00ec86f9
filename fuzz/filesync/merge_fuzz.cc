// Arbitrary listings from the other device merged into a mirror's listings
// over a scratch database: the input is the listing byte stream itself
// (object-stream records, or anything else), sent with the listing delta.
// Whatever arrives, the merge writes only under the mirror's own path and
// time prefixes: a sentinel key, another user's mirror of the same folder
// and another mirror's records stay as they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "auto_close_db/db.h"
#include "easyrsync/syncpath.h"
#include "filesync/mirrorpath.h"
#include "lib/base/conn.h"

namespace {

using namespace quillora;
using namespace quillora::filesync;

class DirCacher final : public MirrorCacher {
 public:
  explicit DirCacher(std::string dir) : dir_(std::move(dir)) {}
  void AddCache(std::string_view, std::string_view) override {}
  void RemoveCache(std::string_view) override {}
  std::string SetForPath(std::string_view path) override {
    std::filesystem::path p = std::filesystem::path(dir_) / std::string(path);
    std::filesystem::create_directories(p.parent_path());
    return p.string();
  }

 private:
  std::string dir_;
};

MirrorPath Target(std::string target) {
  MirrorPath mp;
  mp.DeviceId = "B";
  mp.Root = "main";
  mp.TargetPath = std::move(target);
  mp.IconVal = 2;
  return mp;
}

struct Harness {
  std::string dir;
  DbPtr db;
  std::shared_ptr<DirCacher> cacher;
  std::unique_ptr<MirrorPathProcess> mirror;
  std::map<std::string, std::string> outside;

  Harness() {
    char tmpl[] = "/tmp/mergefuzzXXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    auto d = auto_close_db::OpenDb(dir + "/db");
    if (!d) std::abort();
    db = std::move(*d);
    cacher = std::make_shared<DirCacher>(dir + "/cache");
    mirror = std::make_unique<MirrorPathProcess>(db, "alice", Target("pics"), cacher);
    MirrorPathProcess bobs(db, "bob", Target("pics"), cacher);
    MirrorPathProcess other(db, "alice", Target("pics/sub"), cacher);
    auto ops = SyncOps::New(db);
    if (!ops) std::abort();
    for (auto* m : {mirror.get(), &bobs, &other}) {
      (void)m->AddPathFromLocal(**ops, "a.jpg", 1700000000000, 1);
      (void)m->AddPathFromLocal(**ops, "sub/b.jpg", 1700000100000, 2);
    }
    (void)(*ops)->Close();
    (void)db->Put("sentinel", "v");
    other.saveTotal(2);
    bobs.saveTotal(2);
    outside = Outside();
  }

  std::map<std::string, std::string> Outside() {
    std::map<std::string, std::string> out;
    auto it = db->NewIterator();
    for (bool ok = it->First(); ok; ok = it->Next()) {
      std::string_view k = it->Key();
      if (k.starts_with("sf2p:" + mirror->Key()) || k.starts_with("sf2t:" + mirror->Key())) continue;
      out[std::string(k)] = std::string(it->Value());
    }
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = new Harness();
  std::string listing(reinterpret_cast<const char*>(data), size);
  auto [c, s] = base::ConnPair(1 << 20);
  std::thread peer([listing, s = s] {
    base::StringReader rd(listing);
    (void)easyrsync::CdcSyncPathResponse(base::Background(), rd, s);
    (void)s->Close();
  });
  (void)h->mirror->doSync(base::Background(), c, 1700000000000, nullptr);
  (void)c->Close();
  peer.join();
  if (h->Outside() != h->outside) std::abort();
  return 0;
}
