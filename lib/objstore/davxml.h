// The multistatus answers of PROPFIND, read one <response> at a time as
// the body arrives, so a large folder is never held whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace quillora::objstore::davxml {

struct Response {
  std::string href;  // as sent (still percent-encoded)
  bool isDir = false;
  int64_t size = 0;
  std::string lastModified, contentType, etag;
  bool ok = false;  // a propstat with status 200 was present
};

class MultistatusParser {
 public:
  // Feeds the next bytes of the body; complete responses are appended to out.
  base::Status Feed(std::string_view chunk, std::vector<Response>& out);
  // The body has ended: nothing may be left unparsed but the closing tag.
  base::Status Finish();

 private:
  std::string buf_;
  bool sawMultistatus_ = false;
};

// The whole body at once.
base::Result<std::vector<Response>> ParseMultistatus(std::string_view body);

}  // namespace quillora::objstore::davxml
