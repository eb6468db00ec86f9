// The content server: ranges and conditions over a small body, each case
// with the status, "Content-Range" and the bytes it must give.
#include "fileserve/content.h"

#include <gtest/gtest.h>

#include "fileserve/fileserve_util_test.h"
#include "lib/httpserver/date.h"

namespace quillora::fileserve {
namespace {

using namespace testing;

// Whole seconds, so the time survives being written as an HTTP date and read back.
const base::TimePoint kMod = base::TimePoint(std::chrono::seconds(1700000000));

// The letters a to z over and over, so a body cut at a wrong offset shows up unless it is off by a
// multiple of 26. Bytes 1-2 are "bc", as the "If-Range" cases expect.
std::string Body() {
  std::string s(1000, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Content that can only be read where it stands and moved (a cache copy,
// a stream): the server seeks before each piece instead of reading in place.
class SeekOnly final : public base::ReadSeeker {
 public:
  explicit SeekOnly(std::string data) : r_(std::move(data)) {}
  // Reads and seeks are forwarded, but the class derives from base::ReadSeeker alone, so the cast
  // to base::ReaderAt in the server finds nothing even if the wrapped reader offers it.
  base::Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
  base::Result<int64_t> Seek(int64_t off, base::Whence wh) override { return r_.Seek(off, wh); }

 private:
  base::StringReader r_;
};

// Both kinds of content: read in place (a file) and seek-then-read.
std::unique_ptr<base::ReadSeeker> Content(std::string data, bool in_place) {
  if (in_place) return std::make_unique<base::StringReader>(std::move(data));
  return std::make_unique<SeekOnly>(std::move(data));
}

// Held by value, because the recorder it is filled from is gone when Serve returns.
struct Served {
  int status;
  std::string body;
  base::Headers header;
};

// Runs one request through ServeContent. The default name settles the type by its extension, so no
// sniffing happens, and an empty etag leaves the header off.
Served Serve(std::string method, std::vector<std::pair<std::string, std::string>> headers,
             bool in_place = true, std::string name = "f.txt", std::string etag = "\"abc\"",
             std::string content = Body()) {
  auto r = MakeRequest(method, "/x", "", headers);
  httpserver::ResponseRecorder w;
  // Must be set before the call, since the conditions compare against the reply's own "Etag".
  if (!etag.empty()) w.Header().Set("Etag", etag);
  auto body = Content(std::move(content), in_place);
  // No length is passed, so the server has to seek to the end to learn it.
  ServeContent(w, r, name, kMod, *body);
  return {w.Status(), w.Body(), w.Header()};
}

TEST(ParseRange, Table) {
  struct Case {
    std::string in;
    std::vector<ByteRange> want;
    // Empty when the value must parse; otherwise the exact error text, and want is not looked at.
    std::string err;
  };
  // All are read against 1000 bytes. The pairs worth noting: "1000-,0-0" succeeds because one
  // range is left, while "1000-" alone has none; and the very long number is malformed for its
  // more than 18 digits, not past the end.
  const Case cases[] = {
      {"", {}, ""},
      {"bytes=0-99", {{0, 100}}, ""},
      {"bytes=-100", {{900, 100}}, ""},
      {"bytes=-5000", {{0, 1000}}, ""},
      {"bytes=990-", {{990, 10}}, ""},
      {"bytes=990-5000", {{990, 10}}, ""},
      {"bytes= 0-1 , 5-6,", {{0, 2}, {5, 2}}, ""},
      {"bytes=1000-,0-0", {{0, 1}}, ""},
      {"bytes=1000-", {}, "invalid range: failed to overlap"},
      {"bytes=-0", {}, "invalid range: failed to overlap"},
      {"bytes=5-1", {}, "invalid range"},
      {"bytes=x-1", {}, "invalid range"},
      {"bytes=1", {}, "invalid range"},
      {"bytes=+1-2", {}, "invalid range"},
      {"items=0-1", {}, "invalid range"},
      {"bytes=99999999999999999999-", {}, "invalid range"},
  };
  for (const Case& c : cases) {
    auto got = ParseRange(c.in, 1000);
    if (c.err.empty()) {
      // An assertion, since the result is dereferenced on the next line.
      ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      // Comparing the text tells the two failures apart, as both are answered 416 and differ only
      // there.
      EXPECT_EQ(got.error().Text(), c.err) << c.in;
    }
  }
}

TEST(ServeContent, RangesAndConditions) {
  const std::string body = Body();
  // The same second as kMod, so it stands for a client sending back the date it was given.
  const std::string mod = httpserver::FormatHttpDate(1700000000);
  // Older than kMod by 100000000 seconds, so the content counts as modified since.
  const std::string before = httpserver::FormatHttpDate(1600000000);
  struct Case {
    std::string name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    // Empty when the reply must carry no "Content-Range".
    std::string content_range;
    std::string want;  // the body; "*" for the whole
  };
  const std::string whole = "*";
  // The reply's tag is "abc" throughout. In "none-match wins over date" the tag misses, so the
  // date, which alone would give a 304, is not consulted. In "more than the whole" the two ranges
  // ask for 2000 of 1000 bytes and are dropped.
  const Case cases[] = {
      {"plain", "GET", {}, 200, "", whole},
      {"first 100", "GET", {{"Range", "bytes=0-99"}}, 206, "bytes 0-99/1000", body.substr(0, 100)},
      {"suffix", "GET", {{"Range", "bytes=-100"}}, 206, "bytes 900-999/1000", body.substr(900)},
      {"open end", "GET", {{"Range", "bytes=990-"}}, 206, "bytes 990-999/1000", body.substr(990)},
      {"end past size", "GET", {{"Range", "bytes=995-2000"}}, 206, "bytes 995-999/1000", body.substr(995)},
      {"past the end", "GET", {{"Range", "bytes=1000-"}}, 416, "bytes */1000", "invalid range: failed to overlap\n"},
      {"malformed", "GET", {{"Range", "bytes=5-1"}}, 416, "bytes */1000", "invalid range\n"},
      {"unknown unit ignored", "GET", {{"Range", "items=0-1"}}, 200, "", whole},
      {"more than the whole", "GET", {{"Range", "bytes=0-999,0-999"}}, 200, "", whole},
      {"HEAD range", "HEAD", {{"Range", "bytes=0-99"}}, 206, "bytes 0-99/1000", ""},
      {"range on POST ignored", "POST", {{"Range", "bytes=0-99"}}, 200, "", whole},
      {"none-match hit", "GET", {{"If-None-Match", "\"abc\""}}, 304, "", ""},
      {"none-match weak", "GET", {{"If-None-Match", "\"x\", W/\"abc\""}}, 304, "", ""},
      {"none-match star", "HEAD", {{"If-None-Match", "*"}}, 304, "", ""},
      {"none-match miss", "GET", {{"If-None-Match", "\"zzz\""}}, 200, "", whole},
      {"none-match on POST", "POST", {{"If-None-Match", "\"abc\""}}, 412, "", "Precondition Failed\n"},
      {"match", "GET", {{"If-Match", "\"abc\""}, {"Range", "bytes=0-0"}}, 206, "bytes 0-0/1000", "a"},
      {"match miss", "GET", {{"If-Match", "\"zzz\""}}, 412, "", "Precondition Failed\n"},
      {"match is strong", "GET", {{"If-Match", "W/\"abc\""}}, 412, "", "Precondition Failed\n"},
      {"modified since: no", "GET", {{"If-Modified-Since", mod}}, 304, "", ""},
      {"modified since: yes", "GET", {{"If-Modified-Since", before}}, 200, "", whole},
      {"none-match wins over date", "GET", {{"If-None-Match", "\"zzz\""}, {"If-Modified-Since", mod}}, 200, "", whole},
      {"unmodified since: no", "GET", {{"If-Unmodified-Since", before}}, 412, "", "Precondition Failed\n"},
      {"unmodified since: yes", "GET", {{"If-Unmodified-Since", mod}}, 200, "", whole},
      {"unreadable date", "GET", {{"If-Modified-Since", "yesterday"}}, 200, "", whole},
      {"if-range tag holds", "GET", {{"If-Range", "\"abc\""}, {"Range", "bytes=1-2"}}, 206, "bytes 1-2/1000", "bc"},
      {"if-range tag changed", "GET", {{"If-Range", "\"old\""}, {"Range", "bytes=1-2"}}, 200, "", whole},
      {"if-range weak tag", "GET", {{"If-Range", "W/\"abc\""}, {"Range", "bytes=1-2"}}, 200, "", whole},
      {"if-range date holds", "GET", {{"If-Range", mod}, {"Range", "bytes=1-2"}}, 206, "bytes 1-2/1000", "bc"},
      {"if-range date changed", "GET", {{"If-Range", before}, {"Range", "bytes=1-2"}}, 200, "", whole},
  };
  // Each case runs against both kinds of content and must give the same reply, because the way of
  // reading must not show.
  for (const bool in_place : {true, false})
  for (const Case& c : cases) {
    SCOPED_TRACE(in_place ? "read in place" : "seek and read");
    Served s = Serve(c.method, c.headers, in_place);
    EXPECT_EQ(s.status, c.status) << c.name;
    EXPECT_EQ(s.header.Get("Content-Range"), c.content_range) << c.name;
    // want holds either the literal body or the "*" mark, which is swapped for the full body here.
    EXPECT_EQ(s.body, c.want == whole ? body : c.want) << c.name;
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(s.header.Get("Accept-Ranges"), "bytes") << c.name;
      // Checked for 200 and 206 only: a 304 that carries an "Etag" drops this header.
      EXPECT_EQ(s.header.Get("Last-Modified"), mod) << c.name;
      const size_t len = c.want == whole ? body.size() : c.want.size();
      // For HEAD the expected body is empty while the header still tells the length a GET would
      // send, here 100, so the two can't be compared.
      if (c.method != "HEAD") {
        EXPECT_EQ(s.header.Get("Content-Length"), std::to_string(len)) << c.name;
      }
    }
    if (c.status == 304) {
      EXPECT_EQ(s.header.Get("Content-Type"), "") << c.name;
      // The tag has to survive the removal of the body's headers, as the client needs it to
      // identify its copy.
      EXPECT_EQ(s.header.Get("Etag"), "\"abc\"") << c.name;
    }
  }
}

// The three ranges ask for 10 + 5 + 3 = 18 bytes, well under 1000, so they are kept as parts in
// the order asked.
TEST(ServeContent, SeveralRangesAsMultipart) {
  const std::string body = Body();
  for (const bool in_place : {true, false}) {
  SCOPED_TRACE(in_place ? "read in place" : "seek and read");
  Served s = Serve("GET", {{"Range", "bytes=0-9, 500-504,-3"}}, in_place);
  ASSERT_EQ(s.status, 206);
  const std::string ctype = s.header.Get("Content-Type");
  ASSERT_TRUE(ctype.starts_with("multipart/byteranges; boundary=")) << ctype;
  // The boundary differs from reply to reply, so it is taken from the header and put into the
  // expected body.
  const std::string boundary = ctype.substr(ctype.find('=') + 1);
  // The server adds up this length before writing anything; comparing it with the real body checks
  // that sum, delimiters included.
  EXPECT_EQ(s.header.Get("Content-Length"), std::to_string(s.body.size()));
  // The first delimiter has no line break before it, the later ones do, and the last ends in two
  // dashes. "-3" comes out as 997-999.
  const std::string want = "--" + boundary +
                           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 0-9/1000\r\n\r\n" +
                           body.substr(0, 10) + "\r\n--" + boundary +
                           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 500-504/1000\r\n\r\n" +
                           body.substr(500, 5) + "\r\n--" + boundary +
                           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 997-999/1000\r\n\r\n" +
                           body.substr(997) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(s.body, want);
  }
}

TEST(ServeContent, ContentType) {
  // The length is given for the first piece, and the padding is zero bytes, so this must be built
  // as a counted string and not from a terminated one.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0');
  struct Case {
    // An empty preset means the header is not set before the call.
    std::string name, preset, content, want;
  };
  // The cases follow the order of precedence: a name's extension wins over the content ("hello"
  // named .JPG is still image/jpeg), sniffing is used when there is no extension, and a type
  // already set beats both.
  const Case cases[] = {
      {"a.TXT", "", "hello", "text/plain; charset=utf-8"},
      {"photo.JPG", "", "hello", "image/jpeg"},
      {"noext", "", png, "image/png"},
      {"noext", "", "just words", "text/plain; charset=utf-8"},
      {"a.jpg", "application/x-mine", "x", "application/x-mine"},
  };
  for (const bool in_place : {true, false})
  for (const Case& c : cases) {
    SCOPED_TRACE(in_place ? "read in place" : "seek and read");
    auto r = MakeRequest("GET", "/x", "");
    httpserver::ResponseRecorder w;
    // Setting an empty value would not do, as the server asks whether the header is present and
    // not whether it has text.
    if (!c.preset.empty()) w.Header().Set("Content-Type", c.preset);
    auto body = Content(c.content, in_place);
    ServeContent(w, r, c.name, kMod, *body);
    EXPECT_EQ(w.Header().Get("Content-Type"), c.want) << c.name;
    EXPECT_EQ(w.Body(), c.content) << c.name;  // sniffing reads from the start again
  }
}

// A caller that read some of the file first (its identity hash) still gets
// the whole file, a range from the file's start, and a type sniffed from
// the first bytes.
TEST(ServeContent, ServesFromTheStartWhereverTheOffsetWas) {
  // 8 + 1000 bytes, hence the 1008 in the "Content-Range" values below.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + Body();
  struct Case {
    std::string name, range;
    int status;
    std::string body, type;
  };
  // The case with two ranges leaves body and type empty because its boundary is not known ahead;
  // its parts are looked for in the body instead.
  const Case cases[] = {
      {"f.txt", "", 200, png, "text/plain; charset=utf-8"},
      {"f.txt", "bytes=0-9", 206, png.substr(0, 10), "text/plain; charset=utf-8"},
      {"f.txt", "bytes=0-1,8-9", 206, "", ""},
      {"noext", "", 200, png, "image/png"},
  };
  // Whether the caller names the length (a regular file's status) or not.
  for (const bool in_place : {true, false})
  for (const int64_t known : {int64_t{-1}, static_cast<int64_t>(png.size())})
  for (const Case& c : cases) {
    SCOPED_TRACE(in_place ? "read in place" : "seek and read");
    std::vector<std::pair<std::string, std::string>> h;
    // An empty range sends no header at all.
    if (!c.range.empty()) h.push_back({"Range", c.range});
    auto r = MakeRequest("GET", "/x", "", h);
    httpserver::ResponseRecorder w;
    auto body = Content(png, in_place);
    char skip[7];
    // Moves the offset to 7, inside the first eight bytes, so a server that sniffed or copied from
    // there would give a wrong type and a body short by 7 bytes.
    ASSERT_TRUE(body->Read(skip));
    // With -1 the server also seeks to the end for the length, a second way for the offset to be
    // away from the start.
    ServeContent(w, r, c.name, kMod, *body, known);
    EXPECT_EQ(w.Status(), c.status) << c.name << " " << c.range;
    // A comma marks the multipart case.
    if (c.range.find(',') != std::string::npos) {
      // Each part carries the file's own bytes at its range.
      EXPECT_NE(w.Body().find("Content-Range: bytes 0-1/1008\r\n\r\n" + png.substr(0, 2)), std::string::npos);
      // The blank line ends the part's head, so the bytes right after it are the first of that
      // part.
      EXPECT_NE(w.Body().find("Content-Range: bytes 8-9/1008\r\n\r\n" + png.substr(8, 2)), std::string::npos);
      // The comparisons below are for a plain body and a fixed type, which a multipart reply has
      // not.
      continue;
    }
    EXPECT_EQ(w.Body(), c.body) << c.name << " " << c.range;
    EXPECT_EQ(w.Header().Get("Content-Type"), c.type) << c.name;
  }
}

TEST(ParseHttpDate, TheThreeForms) {
  // One instant written three ways. The last form pads the day with a space and names no zone, and
  // the second has a two-digit year, where 94 reads as 1994.
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    auto t = ParseHttpDate(s);
    ASSERT_TRUE(t) << s;
    // The same count for all three also shows that the fields are taken as UTC and not as local
    // time.
    EXPECT_EQ(t->time_since_epoch(), std::chrono::seconds(784111777)) << s;
  }
  // No weekday and no time of day, so none of the forms fits.
  EXPECT_FALSE(ParseHttpDate("06 Nov 1994"));
  // The first form fits up to the trailing word, and the text left over is what rejects it.
  EXPECT_FALSE(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"));
}

}  // namespace
}  // namespace quillora::fileserve
