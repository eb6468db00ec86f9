// Sequential reader of ISO base media file format boxes: byte streams, the
// buffered big-endian reader the box parsers share, and the generic box.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace pictorn::ormvale::heif::bmff {

using quillora::base::Error;
using quillora::base::Result;
using quillora::base::Status;

// A byte stream: Read gives at most n bytes, 0 only at the end of the data.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Result<size_t> Read(char* p, size_t n) = 0;
};

// A stream over bytes in memory; `owner` keeps them alive when set.
class StringStream : public Stream {
 public:
  explicit StringStream(std::string_view data, std::shared_ptr<const std::string> owner = nullptr)
      : data_(data), owner_(std::move(owner)) {}
  Result<size_t> Read(char* p, size_t n) override;

 private:
  std::string_view data_;
  std::shared_ptr<const std::string> owner_;
};

// At most `limit` bytes of another stream.
class LimitedStream : public Stream {
 public:
  LimitedStream(Stream* s, int64_t limit) : s_(s), remain_(limit) {}
  Result<size_t> Read(char* p, size_t n) override;
  int64_t Remaining() const { return remain_; }

 private:
  Stream* s_;
  int64_t remain_;
};

// Largest box payload that is ever held in memory. Children of containers
// are read whole; the limit keeps a hostile size from holding the process
// hostage (the data must also really be there: memory grows as it is read).
inline constexpr int64_t kMaxInMemoryBox = 64 << 20;

// Reads `n` bytes, growing the buffer only as data arrives. A short stream
// gives ErrUnexpectedEOF (or ErrEOF when nothing at all was read).
Result<std::string> ReadExactly(Stream& s, int64_t n);
// Reads to the end of the stream, refusing more than `limit` bytes.
Result<std::string> ReadAllLimited(Stream& s, int64_t limit);

// Buffered big-endian reader with a sticky error: after the first failure
// every read gives 0 or empty.
class bufReader : public Stream {
 public:
  explicit bufReader(Stream* s) : s_(s) {}
  bufReader(const bufReader&) = delete;
  bufReader& operator=(const bufReader&) = delete;
  uint8_t readUint8();
  uint16_t readUint16();
  uint32_t readUint32();
  uint64_t readUint64();
  // Reads `bits` bits: 0, 8, 16, 32 or 64.
  uint64_t readUintN(int bits);
  // Bytes up to a zero byte, without it.
  std::string readString();
  // Exactly n bytes.
  std::string readBytes(int64_t n);
  void discard(int64_t n);
  bool ok() const { return !err_.has_value(); }
  bool anyRemain();
  const Error& err() const { return *err_; }
  void setErr(Error e) {
    if (!err_) err_ = std::move(e);
  }
  // Raw read through the buffer, as a stream (0 at the end).
  Result<size_t> Read(char* p, size_t n) override;

 private:
  bool fill();
  bool need(size_t n);

  Stream* s_;
  char buf_[4096];
  size_t pos_ = 0, end_ = 0;
  std::optional<Error> err_;
};

// Four-character box type.
struct BoxType {
  char c[4] = {0, 0, 0, 0};
  constexpr BoxType() = default;
  constexpr BoxType(const char (&s)[5]) : c{s[0], s[1], s[2], s[3]} {}
  std::string String() const { return std::string(c, 4); }
  bool operator==(const BoxType&) const = default;
};

struct ParsedBox;

// The generic box the reader produces. Copies share the parse cache.
class Box {
 public:
  Box() = default;
  BoxType Type() const { return d_->type; }
  int64_t Size() const { return d_->size; }
  // The payload: the in-memory copy when there is one, else the stream.
  Stream& Body();
  // The parsed box of this kind (cached on success).
  Result<std::shared_ptr<const ParsedBox>> Parse() const;
  // The cached parsed box, or null.
  std::shared_ptr<const ParsedBox> Parsed() const { return d_->parsed; }
  bool valid() const { return d_ != nullptr; }

  static Box FromStream(BoxType t, int64_t size, std::unique_ptr<Stream> body);
  static Box FromBytes(BoxType t, int64_t size, std::string payload);

 private:
  struct Data {
    int64_t size = 0;
    BoxType type;
    std::unique_ptr<Stream> body;
    std::shared_ptr<const std::string> slurp;
    std::unique_ptr<StringStream> slurpStream;
    mutable std::shared_ptr<const ParsedBox> parsed;
  };
  std::shared_ptr<Data> d_;
};

// Sequential box reader.
class Reader {
 public:
  explicit Reader(Stream* s) : br_(s) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // The next box, unparsed; ErrEOF at the end of the data.
  Result<Box> ReadBox();
  // The next box, which must be of type `want`, parsed.
  Result<std::shared_ptr<const ParsedBox>> ReadAndParseBox(BoxType want);

 private:
  bufReader br_;
  Box last_;
  LimitedStream* lastBody_ = nullptr;
  bool noMoreBoxes_ = false;
};

}  // namespace pictorn::ormvale::heif::bmff
