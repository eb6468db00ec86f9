// Range and conditional headers against a small file: every answer is
// well formed (a known status; 206 with a "Content-Range" inside the file
// and exactly those bytes, several ranges as parts of those bytes; 200 with
// the whole file; nothing for 304) and no byte comes from outside the file.
//
// Input: lines "Name: value" of request headers (Range, If-Match,
// If-None-Match, If-Modified-Since, If-Unmodified-Since, If-Range), the
// first line being the method.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fileserve/content.h"
#include "lib/httpserver/recorder.h"
#include "lib/httpserver/request.h"

namespace {

using namespace quillora;

const std::string& File() {
  static const std::string f = [] {
    std::string s(777, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('A' + i % 53);
    return s;
  }();
  return f;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

// "bytes a-b/size" -> (a, b).
bool ParseContentRange(const std::string& v, int64_t& a, int64_t& b) {
  return std::sscanf(v.c_str(), "bytes %ld-%ld/777", &a, &b) == 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  httpserver::Request r;
  size_t nl = in.find('\n');
  r.method = in.substr(0, nl) == "HEAD" ? "HEAD" : in.substr(0, nl) == "POST" ? "POST" : "GET";
  while (nl != std::string::npos) {
    size_t next = in.find('\n', nl + 1);
    std::string line = in.substr(nl + 1, next == std::string::npos ? std::string::npos : next - nl - 1);
    if (size_t colon = line.find(": "); colon != std::string::npos) r.header.Add(line.substr(0, colon), line.substr(colon + 2));
    nl = next;
  }
  r.path = "/f.txt";
  httpserver::ResponseRecorder w;
  w.Header().Set("Etag", "\"tag\"");
  base::StringReader body(File());
  fileserve::ServeContent(w, r, "f.txt", base::TimePoint(std::chrono::seconds(1700000000)), body);
  const int status = w.Status();
  const std::string& got = w.Body();
  const bool head = r.method == "HEAD";
  switch (status) {
    case 200:
      Check(head ? got.empty() : got == File());
      break;
    case 206: {
      const std::string ctype = w.Header().Get("Content-Type");
      if (ctype.starts_with("multipart/byteranges")) {
        // Every part's bytes are the file's bytes at its range.
        size_t pos = 0;
        int parts = 0;
        while ((pos = got.find("Content-Range: ", pos)) != std::string::npos) {
          size_t eol = got.find("\r\n", pos);
          int64_t a = 0, b = 0;
          Check(ParseContentRange(got.substr(pos + 15, eol - pos - 15), a, b));
          Check(0 <= a && a <= b && b < 777);
          size_t start = got.find("\r\n\r\n", pos) + 4;
          Check(got.compare(start, static_cast<size_t>(b - a + 1), File(), static_cast<size_t>(a),
                            static_cast<size_t>(b - a + 1)) == 0);
          pos = start;
          ++parts;
        }
        Check(head || parts >= 2);
      } else {
        int64_t a = 0, b = 0;
        Check(ParseContentRange(w.Header().Get("Content-Range"), a, b));
        Check(0 <= a && a <= b && b < 777);
        Check(head ? got.empty() : got == File().substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1)));
      }
      break;
    }
    case 304:
      Check(got.empty());
      break;
    case 412:
    case 416:
      Check(got.find(File().substr(0, 20)) == std::string::npos);
      break;
    default:
      std::abort();
  }
  return 0;
}
