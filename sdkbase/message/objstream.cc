/*
 * Splits a byte stream into records at a four-byte delimiter and writes records in that form. Both
 * directions rest on the same search: the writer refuses an encoding that contains the delimiter,
 * and the scanner cuts where it first occurs. The scanner keeps unconsumed bytes in buf_ between
 * start_ and end_, asks the split function for a record, and reads more when none is complete.
 * Tokens are views into that buffer, so a record must be used before the next Scan.
 */
#include "sdkbase/message/objstream.h"

#include <algorithm>
#include <cstring>

#include "sdkbase/message/fi.qpb.h"

namespace quillora::sdkbase::message {
namespace {

// Position of the first delimiter in data, or npos.
size_t FindDelimiter(std::string_view data) {
  const char* p = data.data();
  const char* end = p + data.size();
  while (end - p >= 4) {
    // Leaving out the last three bytes means a hit has four bytes for memcmp; 10 bytes of data
    // give 7 possible starts.
    p = static_cast<const char*>(std::memchr(p, kObjectDelimiter[0], static_cast<size_t>(end - p - 3)));
    if (p == nullptr) break;
    if (std::memcmp(p, kObjectDelimiter.data(), 4) == 0) return static_cast<size_t>(p - data.data());
    p++;
  }
  return std::string_view::npos;
}

}  // namespace

base::Status WriteOneProtobufObject(base::Writer& w, const protowire::Record& obj) {
  std::string enc = obj.Marshal();
  if (FindDelimiter(enc) != std::string_view::npos) {
    return base::Fail("object stream: record encoding holds the delimiter");
  }
  if (auto n = w.Write(enc); !n) return base::Fail(n.error());
  if (auto n = w.Write(kObjectDelimiter); !n) return base::Fail(n.error());
  return base::Ok();
}

base::Status WriteMirrorTransferFile(base::Writer& w, const MirrorTransferFile& file) {
  return WriteOneProtobufObject(w, file);
}

ScanStep ScanProtobufObject(std::string_view data, bool atEnd) {
  if (atEnd && data.empty()) return {};
  size_t i = FindDelimiter(data);
  if (i != std::string_view::npos) return {i + kObjectDelimiter.size(), data.substr(0, i)};
  if (atEnd) return {data.size(), data};
  return {};
}

bool ObjectScanner::Scan() {
  constexpr size_t kInitial = 4096;
  token_ = {};
  if (done_) return false;
  for (;;) {
    if (end_ > start_ || eof_) {
      ScanStep step = ScanProtobufObject(std::string_view(buf_).substr(start_, end_ - start_), eof_);
      start_ += step.advance;
      if (step.token) {
        token_ = *step.token;
        return true;
      }
      // An empty remainder at the end yields no token; unterminated bytes would have been handed
      // out as the last record above.
      if (eof_) {
        done_ = true;
        return false;
      }
    }
    // Need more bytes: move what is left to the front, grow when full.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      if (max_ > 0 && buf_.size() >= max_) {
        err_ = base::Error("object stream: record too long");
        done_ = true;
        return false;
      }
      size_t n = std::max(kInitial, buf_.size() * 2);
      // With a bound of 6000 the buffer grows to 4096, then 6000; full again without a delimiter,
      // it ends the scan.
      if (max_ > 0) n = std::min(n, max_);
      buf_.resize(n);
    }
    auto n = r_.Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
    if (!n) {
      // What was read before the error still yields its records.
      if (!n.error().Is(base::ErrEOF())) err_ = n.error();
      eof_ = true;
    } else if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

}  // namespace quillora::sdkbase::message
