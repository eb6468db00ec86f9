// Searches as a client can shape them: the cursor text and the fields of
// the query run, page after page, through the name and the time search of a
// view of a LevelDB layer and a snapshot. Nothing may crash or hang, and
// every entry handed out must lie inside the asked folder.
//
// Input: the cursor text, the extension, the folder, the ascending and the
// descending text and the pattern, separated by zero bytes, then the icon
// type, the query type, the page size and the size minimum, one byte each.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auto_close_db/db.h"
#include "fsindex/leveldb.h"
#include "fsindex/maker.h"
#include "fsindex/merge.h"
#include "fsindex/pathops.h"
#include "fsindex/wrapper.h"

namespace {

using namespace quillora;
using namespace quillora::fsindex;

netfs::NetFileInfoPtr Entry(std::string path, bool dir, int64_t size, int64_t ms) {
  auto e = std::make_shared<netfs::SourceFile>();
  e->FilePath = std::move(path);
  e->FileSize = size;
  e->FileTime = ms;
  e->FileMode = dir ? (netfs::kModeDir | 0755) : 0644;
  return e;
}

struct View {
  std::unique_ptr<auto_close_db::DbWrapper> db;
  std::shared_ptr<MergeIndexer> view;
  View() {
    char tmpl[] = "/tmp/quillora-fuzz-fsquery-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    // The snapshot: folders and files in walk order.
    std::vector<netfs::NetFileInfoPtr> snap;
    const char* names[] = {"a.jpg", "Sun.txt", "sunset.mp4", "x", ".hidden", "日本.pdf", "b b.zip"};
    for (const char* n : names) snap.push_back(Entry(n, false, 10, 1600000000000));
    for (const char* d : {"docs", "docs2", "photos"}) snap.push_back(Entry(d, true, 0, 1600000000000));
    for (const char* d : {"docs", "docs2", "photos"}) {
      for (const char* n : names) snap.push_back(Entry(std::string(d) + "/" + n, false, 20, 1600000500000));
    }
    std::filesystem::create_directories(dir + "/1_1");
    auto q = std::make_shared<netfs::NetFileInfoQueue>(1024);
    for (auto& e : snap) q->Send(e);
    q->Send(netfs::EndFileInfo());
    q->Close();
    MakerOptions o;
    o.sync = false;
    DiskSnapshotMaker m(q, o);
    if (!m.Make(base::Background(), dir + "/1_1")) std::abort();
    auto w = NewDiskWrapper(dir + "/1_1", nullptr);
    if (!w) std::abort();
    auto d = auto_close_db::OpenDb(dir + "/db");
    if (!d) std::abort();
    db = std::move(*d);
    auto layer = std::make_shared<LevelDBIndexer>(*db, "rn2", nullptr);
    auto ops = NewIndexPathOps(*db);
    if (!ops) std::abort();
    for (const char* p : {"docs/new.jpg", "docs/sun2.txt", "photos/sub", "photos/sub/deep.png", "top.mp3"}) {
      const bool isDir = std::string_view(p) == "photos/sub";
      (void)layer->IndexPath(base::Background(), ops->get(), *Entry(p, isDir, 5, 1700000000000));
    }
    if (!(*ops)->Close()) std::abort();
    view = std::make_shared<MergeIndexer>(std::vector<FsIndexerPtr>{layer, *w});
  }
};

View& TheView() {
  static View v;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string fields[6];
  for (auto& f : fields) {
    auto z = in.find('\0');
    f = std::string(in.substr(0, z));
    in = z == std::string_view::npos ? std::string_view() : in.substr(z + 1);
  }
  auto byte = [&](size_t i) { return i < in.size() ? static_cast<uint8_t>(in[i]) : 0; };
  FsQueryInfo q;
  q.Ext = fields[1];
  q.Dir = fields[2];
  // As the search record of a request is made: a folder ends in "/".
  if (!q.Dir.empty() && !q.Dir.ends_with('/')) q.Dir += '/';
  q.AscText = fields[3];
  q.DescText = fields[4];
  q.RegexStr = fields[5];
  q.IconType = byte(0) % 8 == 7 ? 255 : byte(0) % 8;
  q.QueryType = byte(1) % 4;
  q.SizeFrom = byte(3);
  const int64_t pageSize = byte(2) % 8;
  auto& v = *TheView().view;
  for (bool byName : {true, false}) {
    FsFrom from = toFsFrom(fields[0], pageSize);
    for (int page = 0; page < 64; ++page) {
      FsQueryResult res;
      auto st = byName ? v.QueryByName(base::Background(), q, from, res)
                       : v.QueryByTime(base::Background(), q, from, res);
      if (!st) break;
      for (const auto& e : res.Entries) {
        if (!q.Dir.empty() && !e->Path().starts_with(q.Dir)) std::abort();
      }
      if (static_cast<int64_t>(res.Entries.size()) <= from.PageSize) break;
    }
  }
  return 0;
}
