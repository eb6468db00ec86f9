// Compression of transfer streams: compStream runs both directions of a
// stream through the Snappy framing format, and the already-compressed sets
// (file extensions and MIME types, with a content sniffer of our own over
// the first 261 bytes) decide when compressing is not worth it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/conn.h"
#include "lib/snappyframe/snappyframe.h"

namespace quillora::easyrsync {

// The number of bytes the sniffer looks at.
inline constexpr size_t kSniffLen = 261;

// Reads decode the framing, every write leaves as complete chunks at once.
// Close, addresses and deadlines go to the wrapped stream; closing flushes
// nothing further.
class compStream final : public base::ConnWrapper {
 public:
  explicit compStream(base::ConnPtr inner) : ConnWrapper(std::move(inner)), r_(*conn_), w_(*conn_) {}
  base::Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
  base::Result<size_t> Write(std::string_view data) override { return w_.Write(data); }

 private:
  snappyframe::Reader r_;
  snappyframe::Writer w_;
};
inline base::ConnPtr NewCompStream(base::ConnPtr inner) { return std::make_shared<compStream>(std::move(inner)); }

// A type the sniffer recognised.
struct SniffedType {
  std::string_view ext;   // lower case, without the dot
  std::string_view mime;
};
// Recognises a type of the already-compressed kinds (archives, audio,
// video, images, fonts) from the first bytes of a file; one table entry
// per type, tried in order.
std::optional<SniffedType> SniffType(std::string_view head);

// The extension of a path: after the last "." that follows the last "/",
// trimmed of spaces and lower-cased; empty when there is none.
std::string PathExt(std::string_view path);

bool InCompressedExts(std::string_view ext);
bool InCompressedMimes(std::string_view mime);
size_t CompressedExtsCount();
size_t CompressedMimesCount();

// True when the path's extension or the MIME type (byte for byte) is in the
// already-compressed sets.
bool IsCompressFileType(std::string_view path, std::string_view mime);
// True when the path's extension is in the set, or when at least 261 bytes
// are given and the sniffer recognises a type whose extension is.
bool isCompressFile(std::string_view path, std::string_view head);

}  // namespace quillora::easyrsync
