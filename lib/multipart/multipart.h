// A streaming reader of multipart bodies (RFC 2046, with the form-data
// parts of RFC 7578): parts come in the order they were sent, each read as
// a stream while the body arrives, so a part of any size passes through a
// fixed buffer. A delimiter split across reads of the body is found all
// the same.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/io.h"
#include "lib/base/viewreader.h"

namespace quillora::multipart {

// "request Content-Type isn't multipart/form-data": the body is not of a
// multipart type this reader takes (form-data or mixed).
const base::Error& ErrNotMultipart();
// "no multipart boundary param in Content-Type".
const base::Error& ErrNoBoundary();
// "multipart: part header too large": a part's header block is longer than
// the reader's limit.
const base::Error& ErrHeaderTooLarge();

// The boundary of a "multipart/form-data" or "multipart/mixed" content
// type (the type compared without regard to case, the boundary 1 to 70
// characters).
base::Result<std::string> BoundaryOf(std::string_view content_type);

// A media type's parameters: "form-data; name=\"a\"; filename=\"b\"" gives
// the type "form-data" (lower case) and the parameters by lower-case name.
// A "name*" parameter in the RFC 5987 form (UTF-8 or US-ASCII) is decoded
// and takes the place of "name".
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  // The value of name, or "" when absent.
  std::string Param(std::string_view name) const;
  bool Has(std::string_view name) const;
};
base::Result<MediaType> ParseMediaType(std::string_view text);

class Reader;

// One part: its header fields and its content as a stream, which ends at
// the next delimiter. Valid until the reader moves to the next part.
class Part final : public base::Reader, public base::ViewReader {
 public:
  // Header fields in the order sent; names as sent.
  std::vector<std::pair<std::string, std::string>> header;

  // The first value of the header field name (compared without case).
  std::string Header(std::string_view name) const;
  // The "Content-Disposition" type is "form-data" (any case).
  bool IsFormData() const;
  // The disposition's "name" parameter.
  std::string FormName() const;
  // The disposition's "filename" parameter without its folders (anything
  // up to the last "/" or "\"); nullopt when the parameter is absent or
  // empty (the part is not a file). The result may be empty ("a/").
  std::optional<std::string> FileName() const;

  // Content bytes; 0 at the end of the part, ErrUnexpectedEOF when the body
  // ends inside it.
  base::Result<size_t> Read(std::span<char> buf) override;
  // Content bytes lent from the reader's buffer, gathered into runs of up
  // to max bytes while the part goes on (an empty view at its end); the
  // same errors as Read.
  base::Result<std::string_view> ReadView(size_t max) override;

 private:
  friend class multipart::Reader;
  explicit Part(multipart::Reader* r) : r_(r) {}
  multipart::Reader* r_;
  std::optional<MediaType> disposition_;
};

class Reader {
 public:
  // Reads the parts of body, delimited by boundary; a part's header block
  // may take at most max_header bytes.
  Reader(base::Reader& body, std::string boundary, size_t max_header = 16 << 10);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next part, after skipping what is left of the current one (and the
  // preamble before the first). ErrEOF after the closing delimiter;
  // ErrUnexpectedEOF when the body ends before it.
  base::Result<Part*> NextPart();

 private:
  friend class Part;
  // Content bytes of the current part into out; 0 at its end.
  base::Result<size_t> readContent(std::span<char> out);
  // The same, lent from the buffer instead of copied.
  base::Result<std::string_view> viewContent(size_t max);
  // Reads more of the body into the buffer; false at the end of the body.
  base::Result<bool> fill();
  // Where the current part's content ends in the buffer when the
  // delimiter is there; npos when not (yet); the bytes before safe can be
  // handed out.
  size_t findDelimiter(size_t& safe, bool& need_more);
  base::Result<size_t> readHeaderBlock();

  base::Reader& body_;
  const std::string delim_;  // "\r\n--" + boundary
  const size_t maxHeader_;
  std::vector<char> buf_;
  size_t start_ = 0;  // unread bytes are buf_[start_, end_)
  size_t end_ = 0;
  size_t clean_ = 0;  // no delimiter starts in buf_[start_, clean_)
  bool eof_ = false;      // the body has ended
  bool inPart_ = true;    // content (the preamble at first) is being read
  bool finished_ = false;  // the closing delimiter was read
  Part part_{this};
};

}  // namespace quillora::multipart
