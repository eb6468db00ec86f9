// Page and perpage values of every need list, and download-progress updates
// from the peer followed by its completion, against a served model whose
// folder holds a fixed set of needed and locally changed records. Every
// page must be exactly the slice (page - 1) × perpage onwards of the whole
// list (empty for a page or perpage below 1 and past the end, never a
// wrapped skip), and a completion stays within 0 and 100 % with its need
// bytes between 0 and what the peer needs without its downloads.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "fuzz/tvmodel_peers/world.h"
#include "talvorine/lib/model/statistics.h"

using namespace tvfuzz;

namespace {

constexpr const char* kFolder = "f";

// The whole lists, read once with the biggest page.
struct Lists {
  std::vector<std::string> need, remoteNeed, localChanged;
  int64_t peerNeedBytes = 0;
};

protocol::Counter Ctr(protocol::ShortID id, uint64_t v) {
  protocol::Counter c;
  c.ID = id;
  c.Value = v;
  return c;
}

protocol::FileInfo Record(const std::string& name, int64_t size, protocol::ShortID by, uint64_t v, bool deleted) {
  protocol::FileInfo f;
  f.Name = name;
  f.Size = deleted ? 0 : size;
  f.Deleted = deleted;
  f.ModifiedS = 1700000000;
  f.Version.Counters.push_back(Ctr(by, v));
  return f;
}

std::vector<std::string> Names(const std::vector<db::FileInfoTruncated>& l) {
  std::vector<std::string> out;
  for (const auto& f : l) out.push_back(f.Name);
  return out;
}

[[noreturn]] void Fault(const std::string& what) {
  std::fprintf(stderr, "fault: %s\n", what.c_str());
  std::abort();
}

World& Setup(Lists& lists) {
  static World* w = [&] {
    World& world = MakeWorld("tvmodel-needs", [](World& x, config::Configuration& c) {
      config::FolderConfiguration f;
      f.ID = kFolder;
      f.Path = x.root + "/folder";
      f.FilesystemType = fs::FilesystemTypeBasic;
      f.RescanIntervalS = 0;
      f.FSWatcherEnabled = false;
      config::FolderDeviceConfiguration fd;
      fd.DeviceID = x.peer;
      f.Devices.push_back(fd);
      c.Folders.push_back(f);
    });
    // The first scans are over before the records go in: the folder on
    // disk is empty, and no later scan runs (no interval, no watcher).
    if (!world.m->ScanFolder(kFolder)) std::abort();
    auto fset = world.m->folderFileSet(kFolder);
    if (!fset) std::abort();
    // The peer holds 37 names, some deleted; we hold a few of its older
    // versions, changes of our own (flagged as local changes of a
    // receive-only folder would be) and one name it lacks, so each list
    // has entries on both sides.
    std::vector<protocol::FileInfo> theirs, ours;
    const auto peer = world.peer.Short(), me = world.me.Short();
    for (int i = 0; i < 37; i++) {
      const std::string name = "n" + std::to_string(100 + i);
      theirs.push_back(Record(name, 1000 + i * 4096, peer, 2, i % 9 == 4));
      if (i % 3 == 0) ours.push_back(Record(name, 10, peer, 1, false));
      if (i % 5 == 1 && i % 3 != 0) {
        auto f = Record(name, 77, me, 1, false);
        f.Version.Counters.push_back(Ctr(peer, 3));
        f.LocalFlags = protocol::LocalFlagReceiveOnlyChanged;
        ours.push_back(f);
      }
    }
    ours.push_back(Record("only-ours", 5, me, 1, false));
    fset->Update(world.peer, theirs);
    fset->Update(protocol::LocalViewDeviceID(), ours);
    world.Connect("peer");

    const int all = std::numeric_limits<int>::max();
    auto need = world.m->NeedFolderFiles(kFolder, 1, all);
    auto remote = world.m->RemoteNeedFolderFiles(kFolder, world.peer, 1, all);
    auto changed = world.m->LocalChangedFolderFiles(kFolder, 1, all);
    auto comp = world.m->Completion(world.peer, kFolder);
    if (!need || !remote || !changed || !comp) std::abort();
    lists.need = Names(need->rest);
    lists.remoteNeed = Names(*remote);
    lists.localChanged = Names(*changed);
    lists.peerNeedBytes = comp->NeedBytes;
    if (lists.need.empty() || lists.remoteNeed.empty() || lists.localChanged.empty()) {
      Fault("the world's lists are empty");
    }
    std::fprintf(stderr, "lists: need %zu, remote need %zu, local changes %zu, peer needs %lld bytes\n",
                 lists.need.size(), lists.remoteNeed.size(), lists.localChanged.size(),
                 static_cast<long long>(lists.peerNeedBytes));
    return &world;
  }();
  return *w;
}

// Page values: mostly the edges (0, 1, negatives, the int limits, around
// the list's length), sometimes any int.
int PageValue(FuzzedDataProvider& in) {
  static const int edges[] = {1, 0, -1, 2, 3, 5, 7, 16, 37, 38, 65536, std::numeric_limits<int>::max(),
                              std::numeric_limits<int>::min(), std::numeric_limits<int>::max() / 2 + 1,
                              46341 /* its square passes 2^31 */, 1 << 16, (1 << 16) + 1};
  if (in.ConsumeBool()) return edges[in.ConsumeIntegralInRange<size_t>(0, std::size(edges) - 1)];
  return in.ConsumeIntegral<int>();
}

// The slice a page must be.
std::vector<std::string> Slice(const std::vector<std::string>& all, int page, int perpage) {
  if (page < 1 || perpage < 1) return {};
  const int64_t skip = (int64_t(page) - 1) * int64_t(perpage);
  if (skip >= int64_t(all.size())) return {};
  const int64_t end = std::min<int64_t>(int64_t(all.size()), skip + perpage);
  return {all.begin() + skip, all.begin() + end};
}

void CheckPage(const char* what, const std::vector<std::string>& got, const std::vector<std::string>& all, int page,
               int perpage) {
  if (got != Slice(all, page, perpage)) {
    Fault(std::string(what) + ": page " + std::to_string(page) + " of " + std::to_string(perpage) + " has " +
          std::to_string(got.size()) + " entries, not its slice");
  }
}

std::vector<protocol::FileDownloadProgressUpdate> Updates(FuzzedDataProvider& in, const Lists& lists) {
  std::vector<protocol::FileDownloadProgressUpdate> out;
  for (int n = in.ConsumeIntegralInRange<int>(1, 4); n > 0; n--) {
    protocol::FileDownloadProgressUpdate u;
    u.UpdateType = static_cast<protocol::FileDownloadProgressUpdateType>(in.ConsumeIntegralInRange<int>(0, 2));
    u.Name = in.ConsumeBool() ? lists.remoteNeed[in.ConsumeIntegralInRange<size_t>(0, lists.remoteNeed.size() - 1)]
                              : in.ConsumeRandomLengthString(12);
    if (in.ConsumeBool()) u.Version.Counters.push_back(Ctr(Dev(2).Short(), in.ConsumeIntegralInRange<uint64_t>(1, 3)));
    for (int b = in.ConsumeIntegralInRange<int>(0, 6); b > 0; b--) u.BlockIndexes.push_back(in.ConsumeIntegral<int32_t>());
    static const int32_t sizes[] = {0, 128 << 10, 16 << 20, -1, std::numeric_limits<int32_t>::min(),
                                    std::numeric_limits<int32_t>::max(), 1};
    u.BlockSize = in.ConsumeBool() ? sizes[in.ConsumeIntegralInRange<size_t>(0, std::size(sizes) - 1)]
                                   : in.ConsumeIntegral<int32_t>();
    out.push_back(std::move(u));
  }
  return out;
}

void CheckCompletion(World& w, const Lists& lists) {
  auto c = w.m->Completion(w.peer, kFolder);
  if (!c) Fault("completion: " + c.error().Text());
  if (!std::isfinite(c->CompletionPct) || c->CompletionPct < 0 || c->CompletionPct > 100) {
    Fault("completion of " + std::to_string(c->CompletionPct) + " %");
  }
  if (c->NeedBytes < 0 || c->NeedBytes > lists.peerNeedBytes) {
    Fault("need bytes " + std::to_string(c->NeedBytes) + " beyond 0.." + std::to_string(lists.peerNeedBytes));
  }
  // Every folder shared with the peer, summed, holds the same bounds.
  auto agg = w.m->Completion(w.peer, "");
  if (!agg || !std::isfinite(agg->CompletionPct) || agg->CompletionPct < 0 || agg->CompletionPct > 100) {
    Fault("aggregate completion out of bounds");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Lists lists;
  World& w = Setup(lists);
  // A fresh connection: the peer's download state starts empty.
  w.Disconnect();
  w.Connect("peer");
  FuzzedDataProvider in(data, size);
  for (int ops = 0; ops < 16 && in.remaining_bytes() > 0; ops++) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: {
        const int page = PageValue(in), perpage = PageValue(in);
        auto r = w.m->NeedFolderFiles(kFolder, page, perpage);
        if (!r) Fault("need list: " + r.error().Text());
        if (!r->progress.empty() || !r->queued.empty()) Fault("need list: jobs of a runner that has none");
        CheckPage("need list", Names(r->rest), lists.need, page, perpage);
        break;
      }
      case 1: {
        const int page = PageValue(in), perpage = PageValue(in);
        auto r = w.m->RemoteNeedFolderFiles(kFolder, w.peer, page, perpage);
        if (!r) Fault("remote need list: " + r.error().Text());
        CheckPage("remote need list", Names(*r), lists.remoteNeed, page, perpage);
        break;
      }
      case 2: {
        const int page = PageValue(in), perpage = PageValue(in);
        auto r = w.m->LocalChangedFolderFiles(kFolder, page, perpage);
        if (!r) Fault("local changes: " + r.error().Text());
        CheckPage("local changes", Names(*r), lists.localChanged, page, perpage);
        break;
      }
      default:
        (void)w.m->DownloadProgress(w.peer, kFolder, Updates(in, lists));
        CheckCompletion(w, lists);
        break;
    }
  }
  return 0;
}
