// The XML answers of the S3 API the layer reads: the bucket list, a
// version-2 listing page, an error, the start of a multipart upload and the
// result of a copy (which may be an error inside a 200 answer).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace quillora::objstore::s3xml {

struct Bucket {
  std::string name;
  std::string creationDate;
};
base::Result<std::vector<Bucket>> ParseBuckets(std::string_view xml);

struct Object {
  std::string key;
  std::string lastModified;
  std::string etag;  // quotes removed
  int64_t size = 0;
};
struct ListPage {
  std::vector<Object> contents;
  std::vector<std::string> prefixes;  // common prefixes, ending in the delimiter
  bool truncated = false;
  std::string nextToken;
};
base::Result<ListPage> ParseList(std::string_view xml);

struct ErrorBody {
  std::string code;
  std::string message;
};
// nullopt when the body is no <Error> document.
std::optional<ErrorBody> ParseError(std::string_view xml);

base::Result<std::string> ParseUploadId(std::string_view xml);
// The new object's ETag (quotes removed); an error for an <Error> body.
base::Result<std::string> ParseCopyResult(std::string_view xml);
// CompleteMultipartUpload's answer: its ETag, or the error it carries.
base::Result<std::string> ParseCompleteResult(std::string_view xml);

std::string Unquote(std::string_view etag);

}  // namespace quillora::objstore::s3xml
