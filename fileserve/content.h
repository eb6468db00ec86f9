// The content server of the byte routes: a seekable body answered with
// byte ranges (RFC 7233: one range as 206 with "Content-Range", several as
// multipart/byteranges, 416 when none can be served) and conditional
// requests (RFC 7232: "If-Match" and "If-None-Match" against the "Etag"
// already set on the reply, "If-Modified-Since", "If-Unmodified-Since",
// "If-Range"; 304 or 412). A "Content-Type" already set is kept, else it
// comes from the name's extension, else from the first 512 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/http.h"
#include "lib/base/io.h"
#include "lib/httpserver/request.h"

namespace quillora::fileserve {

// The content type of a file name's extension (compared without regard to
// case), from the system's table of media types and a few of our own; ""
// when the extension is unknown.
std::string TypeByExtension(std::string_view name);

// An HTTP date in any of the three forms RFC 7231 asks a recipient to read
// (IMF-fixdate, RFC 850, asctime); nullopt when it does not read.
std::optional<base::TimePoint> ParseHttpDate(std::string_view s);

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// "invalid range: failed to overlap": no range of the header lies in the
// content (answered 416).
const base::Error& ErrNoOverlap();

// The ranges of a "Range" value over content of size bytes, in the order
// asked; empty for an empty value. A malformed value fails with "invalid
// range"; ranges that start past the end are left out, and when that
// leaves none the result is ErrNoOverlap.
base::Result<std::vector<ByteRange>> ParseRange(std::string_view s, int64_t size);

// Answers the request from content, named name and modified at mod_time
// (a zero time sends no "Last-Modified" and skips the date conditions).
// The whole of content is served whatever its offset on the call.
// size is content's length when the caller knows it (a regular file's
// status), saving a seek to its end; -1 asks content.
void ServeContent(base::ResponseWriter& w, const httpserver::Request& r, std::string_view name,
                  base::TimePoint mod_time, base::ReadSeeker& content, int64_t size = -1);

}  // namespace quillora::fileserve
