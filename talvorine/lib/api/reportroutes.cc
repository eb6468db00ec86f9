// The report routes of the REST server: device and folder statistics,
// connections, discovery, the system status, the directory browser that
// completes a folder path as the user types it, and QR codes of texts.
#include <malloc.h>
#include <unistd.h>
#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lib/base/json.h"
#include "talvorine/lib/api/service.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/connections/service.h"
#include "talvorine/lib/discover/manager.h"
#include "talvorine/lib/fs/fakefs.h"
#include "talvorine/lib/fs/names.h"
#include "talvorine/lib/fs/newfs.h"
#include "talvorine/lib/model/model.h"
#include "talvorine/lib/ur/cpubench.h"
#include "talvorine/lib/ur/usage.h"

namespace talvorine::api {

namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

// Threads of the process (at least this one).
int64_t liveTasks() {
  std::error_code ec;
  int64_t n = 0;
  // Each thread has a directory in /proc/self/task. The error_code forms end the loop instead of
  // throwing when it cannot be read, and the count gathered so far is used.
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) n++;
  return std::max<int64_t>(n, 1);
}

// Bytes allocated now and bytes taken from the system. The allocator's own
// count when it keeps one; otherwise (another allocator in front of it) the
// resident set and the data segment.
std::pair<uint64_t, uint64_t> memoryUse() {
  const struct mallinfo2 mi = mallinfo2();
  // Blocks mapped on their own (hblkhd) lie outside the arena, so they are added both to the bytes
  // in use and to the bytes obtained.
  uint64_t alloc = mi.uordblks + mi.hblkhd, sys = mi.arena + mi.hblkhd;
  if (alloc == 0 || sys == 0) {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
    // statm counts in pages: 2500 resident pages of 4096 bytes make 10240000. If the file cannot
    // be opened the values stay 0.
    statm >> size >> resident >> shared >> text >> lib >> data;
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    if (alloc == 0) alloc = resident * page;
    if (sys == 0) sys = data * page;
  }
  return {alloc, sys};
}

// 0 when the name begins with the word, 1 when it does so in lower case,
// 2 otherwise.
int checkPrefixMatch(std::string_view name, std::string_view word) {
  // An empty word matches every name here, which is how a path ending in a slash lists a whole
  // directory. "Docs" against "do" gives 1, against "Do" 0.
  if (name.starts_with(word)) return 0;
  auto lower = [](std::string_view s) {
    std::string out(s);
    // tolower is undefined for negative values other than EOF, and bytes of UTF-8 names are
    // negative where char is signed; hence the detour over unsigned char.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  if (lower(name).starts_with(lower(word))) return 1;
  return 2;
}

// The slash path's parent ("/a/b" -> "/a", "/a/" -> "/a", "b" -> ".").
std::string parentDir(const std::string& p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return fs::Clean(p.substr(0, slash));
}

// The filesystems browse over (the fake one for tests has a fixed root, so
// a request cannot set its parameters).
fs::FilesystemPtr browseFilesystem(bool fake) {
  if (fake) return fs::NewFakeFilesystem("/browse");
  return fs::NewFilesystem(fs::FilesystemTypeBasic, "/");
}

// A name for the filesystem rooted at "/".
std::string fsName(const std::string& path) {
  // The filesystem is given names relative to its root: "/home/x" becomes "home/x", and "/"
  // becomes ".".
  std::string rel = path;
  while (rel.starts_with("/")) rel.erase(0, 1);
  return rel.empty() ? "." : rel;
}

// One gray image, 8 bits a pixel, in memory. libpng reports errors by a
// long jump back here: nothing below the jump point is changed after it.
base::Result<std::string> encodePNG(const std::vector<std::vector<png_byte>>& rows, png_uint_32 px) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return base::Fail("png: cannot start");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return base::Fail("png: cannot start");
  }
  // setjmp gives 0 on the first pass; an error in one of the calls below comes back here with
  // another value, and the structs are freed once on either way out.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return base::Fail("png: cannot write");
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  // One byte a pixel, so the caller must pass px rows of at least px bytes each; libpng reads by
  // these sizes and cannot see the vectors' own.
  png_set_IHDR(png, info, px, px, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (const auto& row : rows) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

// The directories that complete a typed path: those whose names begin with
// its last element in the same letter case first, then in another case.
base::JsonWriter browseFiles(const std::string& current, bool fake) {
  base::JsonWriter j;
  auto ffs = browseFilesystem(fake);
  // With nothing typed yet the roots are offered; null, not an empty array, tells that they could
  // not be listed.
  if (current.empty()) {
    auto roots = ffs->Roots();
    if (!roots) {
      j.Null();
      return j;
    }
    j.BeginArray();
    for (const auto& r : *roots) j.String(r);
    j.EndArray();
    return j;
  }
  std::string search = current;
  if (auto e = fs::ExpandTilde(current)) search = *e;
  // The last slash decides what is searched, so it is put back if the expansion of the tilde
  // dropped it. "/home/us" looks in /home for "us"; "/home/us/" looks in /home/us for everything.
  if (current.ends_with("/") && !search.ends_with("/")) search += "/";
  const std::string dir = parentDir(search);
  const std::string word = search.ends_with("/") ? "" : search.substr(search.rfind('/') + 1);

  std::vector<std::string> exact, caseless;
  auto names = ffs->DirNames(fsName(dir));
  // A directory that cannot be read gives an empty list and not an error, as a half-typed path may
  // well name none.
  if (names) {
    for (const auto& n : *names) {
      auto st = ffs->Stat(fsName(fs::Join(dir, n)));
      if (!st || !(*st)->IsDir()) continue;
      const int m = checkPrefixMatch(n, word);
      if (m == 2) continue;
      // The slash at the end lets the client send the entry back as the next path and get the
      // directories inside it.
      std::string full = (dir == "/" ? "/" + n : fs::Join(dir, n)) + "/";
      (m == 0 ? exact : caseless).push_back(std::move(full));
    }
  }
  std::sort(exact.begin(), exact.end());
  std::sort(caseless.begin(), caseless.end());
  j.BeginArray();
  for (const auto& p : exact) j.String(p);
  for (const auto& p : caseless) j.String(p);
  j.EndArray();
  return j;
}

// The text as a QR code (level M, the smallest version, modes by content)
// drawn at 8 pixels per module with the usual 4-module quiet zone, as PNG.
base::Result<std::string> qrPNG(std::string_view text) {
  constexpr int kScale = 8, kQuiet = 4;
  QRcode* code = nullptr;
  // QRcode_encodeString takes a C string and would stop at the first NUL byte, so such a text goes
  // in as plain data with its length.
  if (text.find('\0') == std::string_view::npos) {
    const std::string s(text);
    code = QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  } else {
    code = QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                             QR_ECLEVEL_M);
  }
  // Null comes back for an empty text, too, and for one that does not fit the largest version.
  if (code == nullptr) return base::Fail("Invalid");
  // The smallest code, 21 modules wide, makes 21 + 8 = 29 modules and 232 pixels a side.
  const int modules = code->width + 2 * kQuiet;
  const int px = modules * kScale;
  std::vector<std::vector<png_byte>> rows(static_cast<size_t>(px), std::vector<png_byte>(static_cast<size_t>(px), 255));
  for (int y = 0; y < code->width; y++) {
    for (int x = 0; x < code->width; x++) {
      // The lowest bit of a module's byte is its color, 1 for dark; the others carry notes on its
      // role.
      if (!(code->data[y * code->width + x] & 1)) continue;
      for (int dy = 0; dy < kScale; dy++) {
        auto& row = rows[static_cast<size_t>((y + kQuiet) * kScale + dy)];
        // The module at 0, 0 covers pixels 32 to 39 in both directions, past the quiet zone of 4 *
        // 8 = 32.
        std::fill_n(row.begin() + (x + kQuiet) * kScale, kScale, png_byte{0});
      }
    }
  }
  QRcode_free(code);

  return encodePNG(rows, static_cast<png_uint_32>(px));
}

void addReportRoutes(const std::shared_ptr<service>& s, std::map<std::string, HandlerFunc>& h) {
  const auto& m = s->deps().model;
  // Without a model the three names below are not put in the map at all. The handlers capture a
  // copy of the pointer, although m itself is a reference.
  if (m) {
    h["getDeviceStats"] = [m](ResponseWriter& w, Request&) {
      auto st = m->DeviceStatistics();
      if (!st) {
        httpserver::Error(w, "Internal Server Error", 500);
        return;
      }
      base::JsonWriter j;
      j.BeginObject();
      for (const auto& [id, e] : *st) {
        j.Key(id.String()).BeginObject();
        j.Key("lastSeen").Time(e.LastSeen, base::LocalOffset(e.LastSeen));
        j.Field("lastConnectionDurationS", e.LastConnectionDurationS);
        j.EndObject();
      }
      j.EndObject();
      sendJSONText(w, j.str());
    };
    h["getFolderStats"] = [m](ResponseWriter& w, Request&) {
      auto st = m->FolderStatistics();
      if (!st) {
        httpserver::Error(w, "Internal Server Error", 500);
        return;
      }
      base::JsonWriter j;
      j.BeginObject();
      // Raw puts the text in as it is, so Json() has to return a complete JSON value.
      for (const auto& [id, f] : *st) j.Key(id).Raw(f.Json());
      j.EndObject();
      sendJSONText(w, j.str());
    };
    h["getSystemConnections"] = [m](ResponseWriter& w, Request&) { sendJSONText(w, m->ConnectionStats().MarshalJSON()); };
  }
  auto disco = s->deps().discoverer;
  h["getSystemDiscovery"] = [disco](ResponseWriter& w, Request&) {
    base::JsonWriter j;
    j.BeginObject();
    if (disco) {
      for (const auto& [id, e] : disco->Cache()) {
        j.Key(id.String()).BeginObject().Key("addresses").BeginArray();
        for (const auto& a : e.Addresses) j.String(a);
        j.EndArray().EndObject();
      }
    }
    j.EndObject();
    sendJSONText(w, j.str());
  };
  // A weak pointer, so that the handler does not keep the service alive; a request that comes
  // after its end gets 503. lock() holds the service until the answer is written.
  std::weak_ptr<service> weak = s;
  h["getSystemStatus"] = [weak](ResponseWriter& w, Request&) {
    auto s = weak.lock();
    if (!s) {
      httpserver::Error(w, "service stopped", 503);
      return;
    }
    const Deps& d = s->deps();
    base::JsonWriter j;
    j.BeginObject();
    j.Field("myID", d.id.String());
    j.Field("tasks", liveTasks());
    const auto [alloc, sys] = memoryUse();
    j.Field("alloc", alloc);
    j.Field("sys", sys);
    j.Field("tilde", fs::GetHomeDir());
    const auto opts = d.cfg->Options();
    // The discovery keys appear when local or global announcing is on. The methods are all
    // counted, the errors list just the failing ones: of five methods with two down it says 5 and
    // names two.
    if (opts.LocalAnnEnabled || opts.GlobalAnnEnabled) {
      j.Field("discoveryEnabled", true);
      std::map<std::string, std::optional<base::Error>> errs;
      if (d.discoverer) errs = d.discoverer->ChildErrors();
      j.Field("discoveryMethods", static_cast<int64_t>(errs.size()));
      j.Key("discoveryErrors").BeginObject();
      for (const auto& [name, e] : errs) {
        if (e) j.Field(name, e->Text());
      }
      j.EndObject();
    }
    if (d.connectionsService) {
      j.Key("connectionServiceStatus").Raw(connections::ListenerStatusJSON(d.connectionsService->ListenerStatus()));
      j.Key("lastDialStatus").Raw(connections::ConnectionStatusJSON(d.connectionsService->ConnectionStatus()));
    } else {
      j.Key("connectionServiceStatus").BeginObject().EndObject();
      j.Key("lastDialStatus").BeginObject().EndObject();
    }
    j.Field("cpuPercent", int64_t{0});
    j.Field("pathSeparator", "/");
    j.Field("urVersionMax", int64_t{3});
    j.Field("uptime", d.urService ? d.urService->UptimeS() : ur::UptimeS());
    // Cut to whole seconds before the offset is looked up, so both are for the same instant.
    const auto start = std::chrono::floor<std::chrono::seconds>(ur::StartTime());
    j.Key("startTime").Time(start, base::LocalOffset(start));
    const char* over = std::getenv("TVGUIADDRESS");
    // A variable that is set but empty does not count as an override.
    j.Field("guiAddressOverridden", over != nullptr && *over != '\0');
    j.Field("guiAddressUsed", s->ListenerAddr());
    j.EndObject();
    sendJSONText(w, j.str());
  };

  if (auto urs = s->deps().urService) {
    h["getReport"] = [urs](ResponseWriter& w, Request& r) {
      int version = ur::kUsageReportVersion;
      const std::string text = r.Query().Get("version");
      int v = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The text counts only when it is a positive number to its last character: "3" is taken,
      // while "", "3x" and "-1" keep the default.
      if (ec == std::errc() && end == text.data() + text.size() && v > 0) version = v;
      auto rep = urs->ReportDataPreview(r.ctx ? r.ctx : base::Background(), version);
      if (!rep) {
        httpserver::Error(w, rep.error().Text(), 500);
        return;
      }
      sendJSONText(w, rep->JSON());
    };
  }

  h["getSystemBrowse"] = [](ResponseWriter& w, Request& r) {
    auto q = r.Query();
    sendJSONText(w, browseFiles(q.Get("current"), q.Get("filesystem") == "fake").str());
  };
  h["getQR"] = [](ResponseWriter& w, Request& r) {
    auto png = qrPNG(r.Query().Get("text"));
    if (!png) {
      httpserver::Error(w, "Invalid", 500);
      return;
    }
    w.Header().Set("Content-Type", "image/png");
    (void)w.Write(*png);
  };
}

}  // namespace talvorine::api
