// Searches of a root's index as a client shapes them: the filter, the
// extension, the text, the folder and the cursor text, with a page size,
// through RootIndex::Search over a small indexed folder, page after page.
// Nothing may crash or hang, and every entry must lie inside the folder
// asked for.
//
// Input: filter, extension, text, folder and cursor, separated by zero
// bytes, then the page size in one byte.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fsindex/rootindex.h"
#include "lib/base/path.h"
#include "lib/events/events.h"

namespace {

using namespace quillora;

struct Index {
  std::unique_ptr<file_event::FileWatchManager> watches;
  std::unique_ptr<file_event::FileEventManager> events;
  events::Logger bus;
  std::shared_ptr<fsindex::RootIndex> ri;

  Index() {
    char tmpl[] = "/tmp/quillora-fuzz-rootsearch-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string root = dir + "/root";
    const char* names[] = {"a.jpg", "Sun.txt", "sunset.mp4", "x", ".hidden", "日本.pdf", "b b.zip", "abcabc.doc"};
    for (const char* d : {"", "docs/", "docs2/", "photos/sub/"}) {
      std::filesystem::create_directories(root + "/" + d);
      for (const char* n : names) std::ofstream(root + "/" + d + n) << "data";
    }
    file_event::FileWatchOptions wo;
    wo.start = [](const base::ContextPtr&, const std::string&, file_event::MatcherPtr) -> base::Result<fs::WatchQueues> {
      return base::Fail(base::Error("not watched"));
    };
    watches = std::make_unique<file_event::FileWatchManager>(wo);
    file_event::FileEventOptions eo;
    eo.watches = watches.get();
    events = std::make_unique<file_event::FileEventManager>(eo);
    fsindex::RootIndexOptions o;
    o.events = events.get();
    o.watches = watches.get();
    o.runner.maker.sync = false;
    auto r = fsindex::NewRootIndex(base::Background(), "main", root, dir + "/index", bus, nullptr, o);
    if (!r) std::abort();
    ri = *r;
    app::api::IndexProgress p{std::make_shared<base::Queue<int64_t>>(1),
                              std::make_shared<base::Queue<base::Error>>(1)};
    ri->IndexFs(p);
    while (auto e = p.ErrorCh->ReceiveFor(std::chrono::seconds(60))) {
    }
  }
};

Index& TheIndex() {
  static auto* i = new Index;
  return *i;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size - 1);
  const int64_t page = static_cast<int8_t>(data[size - 1]);
  std::vector<std::string> f;
  size_t start = 0;
  while (f.size() < 4) {
    size_t z = in.find('\0', start);
    if (z == std::string_view::npos) break;
    f.emplace_back(in.substr(start, z - start));
    start = z + 1;
  }
  f.emplace_back(in.substr(std::min(start, in.size())));
  f.resize(5);
  auto& idx = TheIndex();
  const std::string& folder = f[3];
  // Entries lie under the root and, for a folder without ".." or empty
  // elements, under that folder.
  std::string want = "/main/";
  const bool plain = !folder.empty() && folder.find("..") == std::string::npos &&
                     folder.find("//") == std::string::npos && !folder.starts_with("/");
  if (plain) want = base::CleanPath("/main/" + folder) + "/";
  std::string cursor = f[4];
  for (int i = 0; i < 8; i++) {
    auto r = idx.ri->Search(f[0], f[1], f[2], folder, cursor, page);
    if (!r) break;
    for (const auto& e : r->entries) {
      if (!e.RootPath.starts_with(want)) std::abort();
    }
    if (r->entries.empty() || r->next == cursor) break;
    cursor = r->next;
  }
  return 0;
}
