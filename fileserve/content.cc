/*
 * Answers a request from seekable content in a fixed order: conditions first, then the media type,
 * the length and the ranges, and last the status and body. The reply's headers are shared state:
 * the conditions compare against the "Etag" found there, so it must be set before ServeContent is
 * called. A step that decides the answer early writes the reply itself and tells its caller to
 * stop. The body is read through one small class that hides whether the content is read in place
 * or after a seek.
 */
#include "fileserve/content.h"

#include <time.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "easyrsync/mimesniff.h"
#include "lib/base/readat.h"
#include "lib/httpserver/date.h"
#include "lib/httpserver/filebody.h"
#include "lib/httpserver/response.h"

namespace quillora::fileserve {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes from 0x80 up can be in a plain char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips spaces and tabs only. The result is a view into the caller's storage, so it must not
// outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const std::map<std::string, std::string>& mediaTypes() {
  // Built once, on the first call, under the language's thread-safe initialisation of statics.
  // Later changes to the system's table are not seen by a running process.
  static const std::map<std::string, std::string> types = [] {
    // Ours first: what browsers expect for the web pages we serve.
    std::map<std::string, std::string> m = {
        {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".txt", "text/plain; charset=utf-8"},
        {".json", "application/json"},         {".xml", "text/xml; charset=utf-8"},
        {".svg", "image/svg+xml"},             {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},               {".png", "image/png"},
        {".gif", "image/gif"},                 {".webp", "image/webp"},
        {".heic", "image/heic"},               {".mp4", "video/mp4"},
        {".mov", "video/quicktime"},           {".pdf", "application/pdf"},
        {".wasm", "application/wasm"},         {".zip", "application/zip"},
    };
    // When the file can't be opened, the first getline fails and the table above stands alone.
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      // A line is a type followed by its extensions without dots. emplace leaves an existing key
      // alone, so "text/plain txt asc" adds ".asc" but keeps our ".txt" with its charset, and an
      // earlier line wins over a later one.
      std::istringstream fields(line);
      std::string type, ext;
      if (!(fields >> type)) continue;
      while (fields >> ext) m.emplace("." + lower(ext), type);
    }
    return m;
  }();
  return types;
}

// An entity tag at the start of s: W/"x" or "x"; the tag (with quotes) and
// the rest, or nullopt.
struct ETag {
  bool weak = false;
  std::string_view opaque;  // with its quotes
};
// From W/"x", "y" it gives weak, the opaque part "x" with its quotes, and the rest from the comma
// on. Both views point into s.
std::optional<std::pair<ETag, std::string_view>> scanETag(std::string_view s) {
  s = trim(s);
  ETag t;
  if (s.starts_with("W/")) {
    t.weak = true;
    s.remove_prefix(2);
  }
  // Two characters are the least a tag can have, its two quotes; an empty tag of just the quotes
  // is accepted.
  if (s.size() < 2 || s[0] != '"') return std::nullopt;
  for (size_t i = 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      t.opaque = s.substr(0, i + 1);
      return std::make_pair(t, s.substr(i + 1));
    }
    // etagc: %x21 / %x23-7E / obs-text
    if (c != 0x21 && !(c >= 0x23 && c <= 0x7e) && c < 0x80) return std::nullopt;
  }
  // The closing quote was not found.
  return std::nullopt;
}

// Whether the list of tags in header matches current: "*" always, else
// one tag compared strongly (both strong and equal) or weakly (equal
// opaque parts).
bool tagListMatches(std::string_view header, std::string_view current, bool strong) {
  // With no "Etag" on the reply cur is empty and no listed tag can match, though "*" still does.
  auto cur = scanETag(current);
  header = trim(header);
  if (header == "*") return true;
  while (!header.empty()) {
    header = trim(header);
    if (header.empty()) break;
    // Commas are skipped one at a time, so empty list elements do no harm.
    if (header[0] == ',') {
      header.remove_prefix(1);
      continue;
    }
    auto t = scanETag(header);
    // A malformed tag ends the scan without a match, but a match before it has already returned
    // true.
    if (!t) return false;
    // W/"a" against "a" matches weakly and fails strongly, because the strong form needs both
    // sides without the W/ mark.
    if (cur && t->first.opaque == cur->first.opaque && (!strong || (!t->first.weak && !cur->first.weak))) {
      return true;
    }
    header = t->second;
  }
  return false;
}

// Drops the part below a second, since HTTP dates carry whole seconds and a finer time would
// compare as newer than its own date.
int64_t unixSeconds(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The epoch itself and times before it count as no time at all.
bool isZero(base::TimePoint t) { return unixSeconds(t) <= 0; }

bool isGetOrHead(const httpserver::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// kNone means the header is absent or can't be applied, which lets checkPreconditions go on to the
// next condition; kFalse ends the request.
enum class Cond { kNone, kTrue, kFalse };

Cond checkIfMatch(base::ResponseWriter& w, const httpserver::Request& r) {
  auto* v = r.header.Values("If-Match");
  if (v == nullptr) return Cond::kNone;
  std::string all;
  // Repeated header lines are joined with commas and so read as one list.
  for (const auto& s : *v) all += (all.empty() ? "" : ",") + s;
  return tagListMatches(all, w.Header().Get("Etag"), true) ? Cond::kTrue : Cond::kFalse;
}

Cond checkIfNoneMatch(base::ResponseWriter& w, const httpserver::Request& r) {
  auto* v = r.header.Values("If-None-Match");
  if (v == nullptr) return Cond::kNone;
  std::string all;
  for (const auto& s : *v) all += (all.empty() ? "" : ",") + s;
  // The sense is reversed from checkIfMatch: a listed tag that matches makes the condition false.
  // The comparison is weak, so W/"a" matches "a".
  return tagListMatches(all, w.Header().Get("Etag"), false) ? Cond::kFalse : Cond::kTrue;
}

Cond checkIfUnmodifiedSince(const httpserver::Request& r, base::TimePoint mod) {
  std::string v = r.header.Get("If-Unmodified-Since");
  if (v.empty() || isZero(mod)) return Cond::kNone;
  auto t = ParseHttpDate(v);
  // A date that doesn't read counts as an absent header, not as a failed condition.
  if (!t) return Cond::kNone;
  return unixSeconds(mod) <= unixSeconds(*t) ? Cond::kTrue : Cond::kFalse;
}

Cond checkIfModifiedSince(const httpserver::Request& r, base::TimePoint mod) {
  if (!isGetOrHead(r)) return Cond::kNone;
  std::string v = r.header.Get("If-Modified-Since");
  if (v.empty() || isZero(mod)) return Cond::kNone;
  auto t = ParseHttpDate(v);
  if (!t) return Cond::kNone;
  // Equal seconds count as not modified, so a client sending back our own "Last-Modified" gets a
  // 304.
  return unixSeconds(mod) <= unixSeconds(*t) ? Cond::kFalse : Cond::kTrue;
}

// Whether a "Range" may be honoured under "If-Range".
bool ifRangeHolds(base::ResponseWriter& w, const httpserver::Request& r, base::TimePoint mod) {
  std::string v = r.header.Get("If-Range");
  if (v.empty()) return true;
  // The value is taken as a tag only if nothing follows the tag; otherwise it is tried as a date.
  if (auto t = scanETag(v); t && trim(t->second).empty()) {
    // Kept in a local because cur holds views into it.
    const std::string current = w.Header().Get("Etag");
    auto cur = scanETag(current);
    return !t->first.weak && cur && !cur->first.weak && cur->first.opaque == t->first.opaque;
  }
  if (isZero(mod)) return false;
  auto t = ParseHttpDate(v);
  // The dates must be equal; a later date than the content's does not hold either.
  return t && unixSeconds(*t) == unixSeconds(mod);
}

// Headers that describe a body are removed before WriteHeader sends the rest. "Last-Modified"
// stays only when there is no "Etag" to identify the content.
void writeNotModified(base::ResponseWriter& w) {
  base::Headers& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// RFC 7232 section 6: the answer when a condition decides it, else the
// "Range" value still to be served.
std::optional<std::string> checkPreconditions(base::ResponseWriter& w, const httpserver::Request& r,
                                              base::TimePoint mod) {
  // An empty optional returned from here means the reply is already written; an empty string means
  // serve the whole.
  Cond c = checkIfMatch(w, r);
  // The date is consulted only when "If-Match" is absent, so a matching tag outweighs an older
  // date.
  if (c == Cond::kNone) c = checkIfUnmodifiedSince(r, mod);
  if (c == Cond::kFalse) {
    httpserver::Error(w, "Precondition Failed", 412);
    return std::nullopt;
  }
  c = checkIfNoneMatch(w, r);
  if (c == Cond::kFalse) {
    if (isGetOrHead(r)) {
      writeNotModified(w);
    } else {
      httpserver::Error(w, "Precondition Failed", 412);
    }
    return std::nullopt;
  }
  // Likewise "If-Modified-Since" counts only without "If-None-Match": a tag that missed gives
  // kTrue and the date is not looked at.
  if (c == Cond::kNone && checkIfModifiedSince(r, mod) == Cond::kFalse) {
    writeNotModified(w);
    return std::nullopt;
  }
  std::string range = r.header.Get("Range");
  // A range that may not be honoured is dropped rather than refused, and the reply becomes a plain
  // 200.
  if (!range.empty() && (!isGetOrHead(r) || !ifRangeHolds(w, r, mod))) range.clear();
  return range;
}

std::optional<int64_t> parseDigits(std::string_view s) {
  // Eighteen digits stay below the int64_t limit of about 9.2e18, so the sum below can't overflow.
  // Leading zeros count towards the eighteen.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The content's bytes from an offset: read in place where the content can
// (a file: one system call a piece, its position never moved), else after
// a seek. An open file's bytes go to a writer that takes them from the
// file itself without being read here.
class source {
 public:
  // The casts give null when content lacks the interface. content is only borrowed and must
  // outlive this object.
  explicit source(base::ReadSeeker& content)
      : content_(content),
        at_(dynamic_cast<base::ReaderAt*>(&content)),
        fd_at_(dynamic_cast<base::FdReaderAt*>(&content)) {}

  // For content read in place this just records the offset and succeeds; otherwise the content
  // itself is moved.
  bool seek(int64_t off) {
    off_ = off;
    return at_ != nullptr || content_.Seek(off, base::Whence::kStart).has_value();
  }
  // May return fewer bytes than asked, so callers loop. off_ advances by what was read and stays
  // put on an error.
  base::Result<size_t> read(std::span<char> buf) {
    auto n = at_ != nullptr ? at_->ReadAt(buf, off_) : content_.Read(buf);
    if (n) off_ += static_cast<int64_t>(*n);
    return n;
  }
  // Copies n bytes from the current offset to w.
  bool copyN(base::ResponseWriter& w, int64_t n) {
    // Below kSendFileFrom a read and a write cost less than the system
    // calls the kernel's way takes.
    constexpr int64_t kSendFileFrom = 16 << 10;
    auto* fw = n >= kSendFileFrom ? dynamic_cast<httpserver::FileBodyWriter*>(&w) : nullptr;
    if (fw != nullptr && fd_at_ != nullptr && fd_at_->ReadFd() >= 0) {
      auto s = fw->WriteFile(fd_at_->ReadFd(), off_, n);
      if (s) {
        off_ += n;
        return true;
      }
      // The loop below starts again at off_ with the full n, which is right only if nothing was
      // sent yet, so any other error ends the copy.
      if (!s.error().Is(base::ErrNotSupported())) return false;
    }
    // The buffer is as large as n but at least 1 byte and at most 256 KiB; longer bodies go out in
    // several pieces.
    std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(n, 1), 256 << 10)));
    while (n > 0) {
      auto got = read(std::span<char>(buf.data(), static_cast<size_t>(std::min<int64_t>(n, buf.size()))));
      // Zero bytes while n is still positive means the content ended short of the length already
      // announced.
      if (!got || *got == 0) return false;
      if (!w.Write(std::string_view(buf.data(), *got))) return false;
      n -= static_cast<int64_t>(*got);
    }
    return true;
  }

 private:
  base::ReadSeeker& content_;
  base::ReaderAt* at_;
  base::FdReaderAt* fd_at_;
  // The next offset to read. Without at_ it matches the content's own position only after a seek,
  // so seek must come before the first read.
  int64_t off_ = 0;
};

std::string newBoundary() {
  static std::mutex mu;
  // The low bit is set because the shifts and xors below would keep a zero state at zero for ever.
  // The state is shared by all threads, hence the lock.
  static uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) | 1;
  std::lock_guard lk(mu);
  std::string out;
  for (int i = 0; i < 2; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    out += fmt::format("{:016x}", x);
  }
  // Two rounds of 16 hex digits give 32 characters, cut to 30.
  return out.substr(0, 30);
}

}  // namespace

std::string TypeByExtension(std::string_view name) {
  size_t slash = name.find_last_of('/');
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a directory: "a.d/file" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  const auto& m = mediaTypes();
  auto it = m.find(lower(name.substr(dot)));
  return it == m.end() ? "" : it->second;
}

std::optional<base::TimePoint> ParseHttpDate(std::string_view s) {
  static const char* const forms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                      "%a %b %e %H:%M:%S %Y"};
  // strptime needs a terminated string, which a string_view does not promise.
  const std::string text(trim(s));
  for (const char* f : forms) {
    // Cleared for each form, so fields filled by a failed attempt don't leak into the next.
    struct tm tm = {};
    const char* end = strptime(text.c_str(), f, &tm);
    // The form must use up the whole text; anything trailing rejects it.
    if (end == nullptr || *end != '\0') continue;
    // timegm reads the fields as UTC whatever the local time zone is.
    time_t t = timegm(&tm);
    return base::TimePoint(std::chrono::seconds(t));
  }
  return std::nullopt;
}

const base::Error& ErrNoOverlap() {
  static const base::Error e("invalid range: failed to overlap");
  return e;
}

base::Result<std::vector<ByteRange>> ParseRange(std::string_view s, int64_t size) {
  std::vector<ByteRange> out;
  if (s.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return base::Fail("invalid range");
  s.remove_prefix(kPrefix.size());
  // Tells ranges that were out of reach from a list with nothing in it: "bytes=," gives an empty
  // success, "bytes=1000-" over 1000 bytes gives ErrNoOverlap.
  bool skipped = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view spec = trim(s.substr(0, comma));
    if (!spec.empty()) {
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return base::Fail("invalid range");
      // Split at the first dash, so a second one lands in b and fails as a digit.
      std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
      ByteRange r;
      if (a.empty()) {
        // The last b bytes.
        auto n = parseDigits(b);
        if (!n) return base::Fail("invalid range");
        if (*n == 0 || size == 0) {
          skipped = true;
        } else {
          // A suffix longer than the content is cut to it: "-5000" over 1000 bytes becomes start
          // 0, length 1000.
          r.length = std::min(*n, size);
          r.start = size - r.length;
          out.push_back(r);
        }
      } else {
        auto first = parseDigits(a);
        if (!first) return base::Fail("invalid range");
        std::optional<int64_t> last;
        if (!b.empty()) {
          last = parseDigits(b);
          // A reversed range makes the whole header malformed, unlike one past the end, which is
          // just left out.
          if (!last || *first > *last) return base::Fail("invalid range");
        }
        if (*first >= size) {
          skipped = true;
        } else {
          r.start = *first;
          // Both ends are inclusive: "990-5000" over 1000 bytes ends at 999 and has length 10.
          int64_t end = last ? std::min(*last, size - 1) : size - 1;
          r.length = end - r.start + 1;
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (out.empty() && skipped) return base::Fail(ErrNoOverlap());
  return out;
}

void ServeContent(base::ResponseWriter& w, const httpserver::Request& r, std::string_view name,
                  base::TimePoint mod_time, base::ReadSeeker& content, int64_t known_size) {
  if (!isZero(mod_time)) w.Header().Set("Last-Modified", httpserver::FormatHttpDate(unixSeconds(mod_time)));
  auto range_header = checkPreconditions(w, r, mod_time);
  if (!range_header) return;

  source src(content);
  // Kept apart from the header because a multipart reply replaces "Content-Type", while each part
  // still names this one.
  std::string ctype = w.Header().Get("Content-Type");
  if (!w.Header().Has("Content-Type")) {
    ctype = TypeByExtension(name);
    if (ctype.empty()) {
      // The content is sniffed from its start wherever the caller left it.
      if (!src.seek(0)) {
        httpserver::Error(w, "seeker can't seek", 500);
        return;
      }
      std::string head(easyrsync::kSniffLen512, '\0');
      size_t got = 0;
      // A read may give less than asked. An error or the end just stops the loop, and the type is
      // judged from what was gathered.
      while (got < head.size()) {
        auto n = src.read(std::span<char>(head.data() + got, head.size() - got));
        if (!n || *n == 0) break;
        got += *n;
      }
      head.resize(got);
      ctype = easyrsync::DetectContentType(head);
    }
    w.Header().Set("Content-Type", ctype);
  }
  // The length; the offset is set below where the body starts.
  auto size = known_size >= 0 ? base::Result<int64_t>(known_size) : content.Seek(0, base::Whence::kEnd);
  if (!size) {
    httpserver::Error(w, "seeker can't seek", 500);
    return;
  }
  // A range unit other than bytes is ignored (RFC 7233 section 3.1).
  if (!range_header->starts_with("bytes=")) range_header->clear();
  auto ranges = ParseRange(*range_header, *size);
  if (!ranges) {
    // Every 416 names the current length (RFC 7233 section 4.4).
    w.Header().Set("Content-Range", fmt::format("bytes */{}", *size));
    httpserver::Error(w, ranges.error().Text(), 416);
    return;
  }
  // Ranges asking for more than the whole get the whole: a long list of
  // overlapping ranges must not multiply the work.
  int64_t asked = 0;
  for (const ByteRange& br : *ranges) asked += br.length;
  // Two ranges of 0-999 over 1000 bytes ask for 2000 and get a plain 200; a sum equal to the size
  // is still served as ranges.
  if (asked > *size) ranges->clear();

  int code = 200;
  int64_t send = *size;
  std::string boundary;
  std::vector<std::string> part_heads;
  if (ranges->size() == 1) {
    const ByteRange& br = ranges->front();
    // The seek comes before the status is written, so a failure can still be answered with an
    // error.
    if (!src.seek(br.start)) {
      httpserver::Error(w, "seeker can't seek", 416);
      return;
    }
    send = br.length;
    code = 206;
    w.Header().Set("Content-Range", fmt::format("bytes {}-{}/{}", br.start, br.start + br.length - 1, *size));
  } else if (ranges->size() == 0 && !src.seek(0)) {
    // Sniffing or asking for the length may have moved the content, so the whole is served only
    // after going back to its start.
    httpserver::Error(w, "seeker can't seek", 500);
    return;
  } else if (ranges->size() > 1) {
    code = 206;
    boundary = newBoundary();
    send = 0;
    // The part heads are made in advance so that send can count each byte of the body before the
    // headers go out.
    for (size_t i = 0; i < ranges->size(); ++i) {
      const ByteRange& br = (*ranges)[i];
      part_heads.push_back(fmt::format("{}--{}\r\nContent-Type: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n",
                                       i == 0 ? "" : "\r\n", boundary, ctype, br.start,
                                       br.start + br.length - 1, *size));
      send += static_cast<int64_t>(part_heads.back().size()) + br.length;
    }
    send += static_cast<int64_t>(fmt::format("\r\n--{}--\r\n", boundary).size());
    w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.Header().Set("Accept-Ranges", "bytes");
  // send counts the content's own bytes, so a reply already marked with an encoding gets no length
  // here.
  if (w.Header().Get("Content-Encoding").empty()) w.Header().Set("Content-Length", std::to_string(send));
  w.WriteHeader(code);
  if (r.method == "HEAD") return;
  if (boundary.empty()) {
    (void)src.copyN(w, send);  // a client gone mid-way only ends the reply
    return;
  }
  for (size_t i = 0; i < ranges->size(); ++i) {
    const ByteRange& br = (*ranges)[i];
    // The order matters: head, seek, then bytes. On a failure nothing more is written, not even
    // the closing boundary.
    if (!w.Write(part_heads[i]) || !src.seek(br.start) || !src.copyN(w, br.length)) {
      return;
    }
  }
  (void)w.Write(fmt::format("\r\n--{}--\r\n", boundary));
}

}  // namespace quillora::fileserve
