// The first byte picks the reader (and, for multistatus, the piece size);
// the rest is the server's body.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "lib/objstore/davxml.h"
#include "lib/objstore/s3xml.h"

namespace s3xml = quillora::objstore::s3xml;
namespace davxml = quillora::objstore::davxml;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (pick % 7) {
    case 0:
      (void)s3xml::ParseBuckets(body);
      break;
    case 1:
      (void)s3xml::ParseList(body);
      break;
    case 2:
      (void)s3xml::ParseError(body);
      break;
    case 3:
      (void)s3xml::ParseUploadId(body);
      (void)s3xml::ParseCompleteResult(body);
      break;
    case 4:
      (void)s3xml::ParseCopyResult(body);
      break;
    default: {
      // Multistatus in pieces of 1 to 32 bytes, as a response streams in.
      size_t step = (pick >> 3) % 32 + 1;
      davxml::MultistatusParser p;
      std::vector<davxml::Response> out;
      bool ok = true;
      for (size_t i = 0; i < body.size() && ok; i += step) ok = p.Feed(body.substr(i, step), out).has_value();
      if (ok) (void)p.Finish();
      break;
    }
  }
  return 0;
}
