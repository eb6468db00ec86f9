// Feeds arbitrary bytes to the WebDAV handler's readers: the XML bodies of
// PROPFIND, PROPPATCH and LOCK, the "If", "Destination", "Depth" and
// "Timeout" headers, and whole requests over an in-memory file system.
//
// Input: a selector byte, then the text. Selector 7 splits the text at
// line feeds into method, path, If, Destination, Depth, Timeout, and the
// body (the rest).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/base/path.h"
#include "lib/httpserver/recorder.h"
#include "lib/webdav/fromnetfs.h"
#include "lib/webdav/headers.h"
#include "lib/webdav/webdav.h"
#include "lib/webdav/xml.h"
#include "tests/memnetfs/memnetfs.h"

namespace {

using namespace quillora;

constexpr std::string_view kPrefix = "/webdav/dev1";

// A name handed on must be clean and rooted.
void CheckName(const std::string& n) {
  if (n.empty() || n[0] != '/' || base::CleanPath(n) != n) std::abort();
}

std::string_view Line(std::string_view& s) {
  size_t nl = s.find('\n');
  std::string_view l = s.substr(0, nl);
  s = nl == std::string_view::npos ? std::string_view{} : s.substr(nl + 1);
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: (void)webdav::ParsePropfind(in); break;
    case 1: {
      auto ops = webdav::ParseProppatch(in);
      // A kept value must parse again as a property of its own.
      if (ops) {
        for (const auto& o : *ops) {
          if (o.remove) continue;
          std::string again = "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop>" + o.xml +
                              "</D:prop></D:set></D:propertyupdate>";
          auto back = webdav::ParseProppatch(again);
          if (!back || back->size() != 1 || (*back)[0].name != o.name) std::abort();
        }
      }
      break;
    }
    case 2: (void)webdav::ParseLockInfo(in); break;
    case 3: (void)webdav::ParseIf(in); break;
    case 4: {
      auto d = webdav::ParseDestination(in, kPrefix);
      if (d) CheckName(*d);
      break;
    }
    case 5: {
      int d = webdav::ParseDepth(in, 1);
      if (d < webdav::kDepthInvalid || d > 1) std::abort();
      break;
    }
    case 6: {
      auto t = webdav::ParseTimeout(in, std::chrono::seconds(5));
      if (t && (t->count() < 0 || *t > std::chrono::seconds(UINT32_MAX))) std::abort();
      break;
    }
    default: {
      // A fresh tree and lock system for every input.
      auto mem = tests::memnetfs::MemNetFs::New();
      mem->PutDir("/d");
      mem->PutFile("/d/f.txt", "hello");
      mem->PutFile("/g.txt", "world");
      base::ManualClock clock;
      webdav::Handler h(std::string(kPrefix), webdav::FromNetFs(mem), webdav::NewMemLS(clock));
      httpserver::Request r;
      r.method = std::string(Line(in));
      std::string_view target = Line(in);
      r.target = std::string(target);
      r.path = std::string(kPrefix) + "/" + std::string(target);
      const char* names[] = {"If", "Destination", "Depth", "Timeout"};
      for (const char* n : names) {
        std::string_view v = Line(in);
        if (!v.empty()) r.header.Set(n, std::string(v));
      }
      r.content_length = static_cast<int64_t>(in.size());
      r.body = httpserver::BodyFromString(std::string(in));
      r.ctx = base::Background();
      httpserver::ResponseRecorder w;
      w.DiscardBody();
      h.ServeHTTP(w, r);
      if (w.Status() < 100 || w.Status() > 599) std::abort();
      break;
    }
  }
  return 0;
}
