// Object streams: encoded records one after another on a byte stream, each
// followed by the delimiter 5F 3E 2D 0A. No length prefix, no escaping, no
// header; the last record may stand without a delimiter at the end.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/io.h"
#include "sdkbase/protowire/record.h"

namespace quillora::sdkbase::message {

class MirrorTransferFile;

inline constexpr std::string_view kObjectDelimiter{"\x5F\x3E\x2D\x0A", 4};

// Writes obj's encoding, then the delimiter in a second write. A record
// whose encoding holds the delimiter cannot be read back intact and is
// refused before anything is written. Returns the first error.
base::Status WriteOneProtobufObject(base::Writer& w, const protowire::Record& obj);
base::Status WriteMirrorTransferFile(base::Writer& w, const MirrorTransferFile& file);

// One step of splitting a stream: how many bytes to consume and the record
// found (without its delimiter), if any.
struct ScanStep {
  size_t advance = 0;
  std::optional<std::string_view> token;
};

// Split function over the unconsumed bytes read so far; atEnd says the
// stream has ended. No token and no advance means "read more" (or, at the
// end, that the stream is finished).
ScanStep ScanProtobufObject(std::string_view data, bool atEnd);
inline ScanStep ScanMirrorTransferFile(std::string_view data, bool atEnd) { return ScanProtobufObject(data, atEnd); }

// Reads a stream record by record with ScanProtobufObject.
//
//   ObjectScanner s(reader, 65536);
//   while (s.Scan()) decode(s.Object());
//   if (!s.Err()) ...
class ObjectScanner {
 public:
  // maxSize bounds a record with its delimiter; 0 means no bound.
  explicit ObjectScanner(base::Reader& r, size_t maxSize = 0) : r_(r), max_(maxSize) {}

  // Moves to the next record; false at the end of the stream or on error.
  bool Scan();
  // The current record, valid until the next Scan.
  std::string_view Object() const { return token_; }
  // The read error that ended the scan, or "object stream: record too
  // long"; none at the ordinary end of the stream.
  base::Status Err() const { return err_ ? base::Status(base::Fail(*err_)) : base::Ok(); }

 private:
  base::Reader& r_;
  const size_t max_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool done_ = false;
  std::optional<base::Error> err_;
  std::string_view token_;
};

}  // namespace quillora::sdkbase::message
