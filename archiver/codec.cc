/*
 * Wraps the gzip, bzip2, xz, lz4, zstd, brotli and snappy libraries as stream writers and readers
 * of one shape. NewCompressor and NewDecompressor pick and set up the class for a codec, and Copy
 * moves bytes from a reader to a writer. Writers pass library output on as it appears and need
 * Close to finish the stream, since the destructors written here only free library state. Readers
 * loop until they have at least one byte, because a read of zero means the end. Both sides keep
 * references, so the underlying stream must outlive them.
 */
#include "archiver/codec.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <bzlib.h>
#include <lz4frame.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "lib/snappyframe/snappyframe.h"

namespace quillora::archiver {
namespace {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

constexpr size_t kBuf = 128 * 1024;

// Input buffering shared by the decompressors.
class InBuf {
 public:
  explicit InBuf(base::Reader& in) : in_(in), buf_(kBuf) {}
  // Refills when empty; false at the end of the input.
  Result<bool> Fill() {
    if (pos_ < len_) return true;
    if (eof_) return false;
    auto n = in_.Read(std::span<char>(buf_.data(), buf_.size()));
    if (!n) return Fail(n.error());
    pos_ = 0;
    len_ = *n;
    // A read of zero bytes is taken as the end for good; eof_ keeps later calls from reading the
    // source again.
    if (*n == 0) eof_ = true;
    return *n > 0;
  }
  // Makes at least n bytes available (fewer only at the end).
  Result<size_t> Peek(size_t n) {
    if (len_ - pos_ >= n) return len_ - pos_;
    // Unread bytes move to the front so that a header is contiguous even when it straddles two
    // reads: with 2 bytes left of a 6-byte magic, they go to offset 0 and reading resumes at
    // offset 2. n must not exceed the buffer size, or a read into a full buffer would return zero
    // and pass for the end. Pointers taken from data() earlier are stale after this.
    std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
    while (len_ < n && !eof_) {
      auto r = in_.Read(std::span<char>(buf_.data() + len_, buf_.size() - len_));
      if (!r) return Fail(r.error());
      if (*r == 0) eof_ = true;
      len_ += *r;
    }
    return len_;
  }
  const char* data() const { return buf_.data() + pos_; }
  size_t size() const { return len_ - pos_; }
  void Consume(size_t n) { pos_ += n; }
  // A read error also answers false here, so callers go on to CheckMagic, whose Peek reads the
  // source again.
  bool AtEnd() { auto r = Fill(); return r && !*r; }

 private:
  base::Reader& in_;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

// Only peeks and leaves the magic in the buffer, because the decoder parses the header itself.
// Input shorter than the magic is reported as cut off rather than as a bad header.
Status CheckMagic(InBuf& in, std::string_view magic, std::string_view what) {
  auto n = in.Peek(magic.size());
  if (!n) return Fail(n.error());
  if (*n < magic.size()) return Fail(base::ErrUnexpectedEOF());
  if (std::memcmp(in.data(), magic.data(), magic.size()) != 0) return Fail(fmt::format("{}: invalid header", what));
  return Ok();
}

// ---- gzip ----
class GzipWriter final : public WriteCloser {
 public:
  explicit GzipWriter(base::Writer& out) : out_(out), buf_(kBuf) {}
  ~GzipWriter() override { if (init_) deflateEnd(&z_); }
  Status Init(int level) {
    if (level < -1 || level > 9) return Fail(fmt::format("gzip: invalid compression level: {}", level));
    // 31 is zlib's largest window, 15, plus 16, which selects the gzip header and trailer instead
    // of the zlib wrapper.
    if (deflateInit2(&z_, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return Fail("gzip: init failed");
    init_ = true;
    return Ok();
  }
  Result<size_t> Write(std::string_view data) override {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    if (auto s = Pump(Z_NO_FLUSH); !s) return Fail(s.error());
    return data.size();
  }
  Status Close() override {
    if (closed_) return Ok();
    // Set before the work, so a second Close returns Ok without writing another trailer, even if
    // the first one failed.
    closed_ = true;
    return Pump(Z_FINISH);
  }

 private:
  // A full output buffer may mean that more output is waiting, so without Z_FINISH the loop ends
  // only when the input is used up and room is left. If a pass fills exactly 131072 bytes, another
  // one runs; it may find nothing to do and return Z_BUF_ERROR, which is why only Z_STREAM_ERROR
  // counts as a failure.
  Status Pump(int flush) {
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(buf_.data());
      z_.avail_out = static_cast<uInt>(buf_.size());
      int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return Fail("gzip: deflate failed");
      size_t n = buf_.size() - z_.avail_out;
      if (n > 0) {
        if (auto w = out_.Write(std::string_view(buf_.data(), n)); !w) return Fail(w.error());
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return Ok();
    }
  }
  base::Writer& out_;
  z_stream z_{};
  std::vector<char> buf_;
  bool init_ = false, closed_ = false;
};

class GzipReader final : public base::Reader {
 public:
  explicit GzipReader(base::Reader& in) : in_(in) {}
  ~GzipReader() override { if (init_) inflateEnd(&z_); }
  Status Init() {
    if (auto s = CheckMagic(in_, "\x1f\x8b\x08", "gzip"); !s) return s;
    if (inflateInit2(&z_, 31) != Z_OK) return Fail("gzip: init failed");
    init_ = true;
    return Ok();
  }
  Result<size_t> Read(std::span<char> buf) override {
    if (done_ || buf.empty()) return size_t{0};
    for (;;) {
      auto more = in_.Fill();
      if (!more) return Fail(more.error());
      if (!*more) return Fail(base::ErrUnexpectedEOF());
      // The pointers are set anew on each pass, since InBuf may have refilled or moved its buffer;
      // what inflate leaves in avail_in stays buffered for the next pass.
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in_.data()));
      z_.avail_in = static_cast<uInt>(in_.size());
      z_.next_out = reinterpret_cast<Bytef*>(buf.data());
      z_.avail_out = static_cast<uInt>(buf.size());
      int rc = inflate(&z_, Z_NO_FLUSH);
      in_.Consume(in_.size() - z_.avail_in);
      size_t n = buf.size() - z_.avail_out;
      if (rc == Z_STREAM_END) {
        // Another member may follow.
        if (in_.AtEnd()) done_ = true;
        else {
          // The next header is still unconsumed, so after inflateReset the decoder parses it from
          // the start. Trailing bytes that are not a gzip member make the read fail, and a single
          // stray byte counts as an unexpected end of input.
          if (auto s = CheckMagic(in_, "\x1f\x8b", "gzip"); !s) return Fail(s.error());
          inflateReset(&z_);
        }
        // An empty member yields no bytes, and returning zero would look like the end, so the loop
        // goes on to the next member.
        if (n > 0 || done_) return n;
        continue;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail(fmt::format("gzip: {}", z_.msg ? z_.msg : "invalid data"));
      if (n > 0) return n;
    }
  }

 private:
  InBuf in_;
  z_stream z_{};
  bool init_ = false, done_ = false;
};

// ---- bzip2 ----
class Bzip2Writer final : public WriteCloser {
 public:
  explicit Bzip2Writer(base::Writer& out) : out_(out), buf_(kBuf) {}
  ~Bzip2Writer() override { if (init_) BZ2_bzCompressEnd(&z_); }
  Status Init(int level) {
    // bzip2 levels are block sizes in steps of 100 kB, so -1 becomes 9, the largest, and 0 is
    // refused although gzip accepts it.
    if (level == -1) level = 9;
    if (level < 1 || level > 9) return Fail(fmt::format("bzip2: invalid compression level: {}", level));
    if (BZ2_bzCompressInit(&z_, level, 0, 0) != BZ_OK) return Fail("bzip2: init failed");
    init_ = true;
    return Ok();
  }
  Result<size_t> Write(std::string_view data) override {
    z_.next_in = const_cast<char*>(data.data());
    z_.avail_in = static_cast<unsigned>(data.size());
    // BZ_RUN without input is an error in libbzip2, so an empty write must skip the call.
    // Compressed bytes still held by the library come out on later calls or in Close.
    while (z_.avail_in > 0) {
      z_.next_out = buf_.data();
      z_.avail_out = static_cast<unsigned>(buf_.size());
      if (BZ2_bzCompress(&z_, BZ_RUN) != BZ_RUN_OK) return Fail("bzip2: compress failed");
      if (auto s = Flush(); !s) return Fail(s.error());
    }
    return data.size();
  }
  Status Close() override {
    if (closed_) return Ok();
    closed_ = true;
    // BZ_FINISH_OK means that output is still pending, so the call is repeated with an emptied
    // buffer until BZ_STREAM_END.
    for (;;) {
      z_.next_out = buf_.data();
      z_.avail_out = static_cast<unsigned>(buf_.size());
      int rc = BZ2_bzCompress(&z_, BZ_FINISH);
      if (rc != BZ_FINISH_OK && rc != BZ_STREAM_END) return Fail("bzip2: finish failed");
      if (auto s = Flush(); !s) return s;
      if (rc == BZ_STREAM_END) return Ok();
    }
  }

 private:
  Status Flush() {
    size_t n = buf_.size() - z_.avail_out;
    if (n == 0) return Ok();
    if (auto w = out_.Write(std::string_view(buf_.data(), n)); !w) return Fail(w.error());
    return Ok();
  }
  base::Writer& out_;
  bz_stream z_{};
  std::vector<char> buf_;
  bool init_ = false, closed_ = false;
};

class Bzip2Reader final : public base::Reader {
 public:
  explicit Bzip2Reader(base::Reader& in) : in_(in) {}
  ~Bzip2Reader() override { if (init_) BZ2_bzDecompressEnd(&z_); }
  Status Init() {
    if (auto s = CheckMagic(in_, "BZh", "bzip2"); !s) return s;
    if (BZ2_bzDecompressInit(&z_, 0, 0) != BZ_OK) return Fail("bzip2: init failed");
    init_ = true;
    return Ok();
  }
  Result<size_t> Read(std::span<char> buf) override {
    if (done_ || buf.empty()) return size_t{0};
    for (;;) {
      auto more = in_.Fill();
      if (!more) return Fail(more.error());
      if (!*more) return Fail(base::ErrUnexpectedEOF());
      z_.next_in = const_cast<char*>(in_.data());
      z_.avail_in = static_cast<unsigned>(in_.size());
      z_.next_out = buf.data();
      z_.avail_out = static_cast<unsigned>(buf.size());
      int rc = BZ2_bzDecompress(&z_);
      in_.Consume(in_.size() - z_.avail_in);
      size_t n = buf.size() - z_.avail_out;
      if (rc == BZ_STREAM_END) {
        BZ2_bzDecompressEnd(&z_);
        // libbzip2 has no reset call, so each stream gets a new decoder. With init_ cleared, the
        // destructor does not end the old one again if the magic check or the new init fails.
        init_ = false;
        if (in_.AtEnd()) done_ = true;
        else {
          if (auto s = CheckMagic(in_, "BZh", "bzip2"); !s) return Fail(s.error());
          if (BZ2_bzDecompressInit(&z_, 0, 0) != BZ_OK) return Fail("bzip2: init failed");
          init_ = true;
        }
        if (n > 0 || done_) return n;
        continue;
      }
      if (rc != BZ_OK) return Fail(fmt::format("bzip2: invalid data ({})", rc));
      if (n > 0) return n;
    }
  }

 private:
  InBuf in_;
  bz_stream z_{};
  bool init_ = false, done_ = false;
};

// ---- xz ----
class XzWriter final : public WriteCloser {
 public:
  explicit XzWriter(base::Writer& out) : out_(out), buf_(kBuf) {}
  ~XzWriter() override { lzma_end(&z_); }
  Status Init() {
    // No level reaches this Init: NewCompressor leaves the caller's level out for xz, and the
    // library's default preset applies.
    if (lzma_easy_encoder(&z_, LZMA_PRESET_DEFAULT, LZMA_CHECK_CRC64) != LZMA_OK) return Fail("xz: init failed");
    return Ok();
  }
  Result<size_t> Write(std::string_view data) override {
    z_.next_in = reinterpret_cast<const uint8_t*>(data.data());
    z_.avail_in = data.size();
    if (auto s = Pump(LZMA_RUN); !s) return Fail(s.error());
    return data.size();
  }
  Status Close() override {
    if (closed_) return Ok();
    closed_ = true;
    return Pump(LZMA_FINISH);
  }

 private:
  Status Pump(lzma_action action) {
    for (;;) {
      z_.next_out = reinterpret_cast<uint8_t*>(buf_.data());
      z_.avail_out = buf_.size();
      lzma_ret rc = lzma_code(&z_, action);
      if (rc != LZMA_OK && rc != LZMA_STREAM_END) return Fail(fmt::format("xz: compress failed ({})", static_cast<int>(rc)));
      size_t n = buf_.size() - z_.avail_out;
      if (n > 0) {
        if (auto w = out_.Write(std::string_view(buf_.data(), n)); !w) return Fail(w.error());
      }
      if (action == LZMA_FINISH ? rc == LZMA_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return Ok();
    }
  }
  base::Writer& out_;
  lzma_stream z_ = LZMA_STREAM_INIT;
  std::vector<char> buf_;
  bool closed_ = false;
};

class XzReader final : public base::Reader {
 public:
  explicit XzReader(base::Reader& in) : in_(in) {}
  ~XzReader() override { lzma_end(&z_); }
  Status Init() {
    // The length is given because the magic ends in a zero byte, where a plain C string would stop
    // after 5 of the 6 bytes. The literal is split so that the 7 is not read as another hex digit
    // of the first byte.
    if (auto s = CheckMagic(in_, std::string_view("\xfd" "7zXZ\0", 6), "xz"); !s) return s;
    // 64 << 20 is 67108864 bytes, or 64 MiB, the decoder's memory limit; a stream that needs more
    // fails in Read. LZMA_CONCATENATED makes liblzma go on to following streams itself, so Read
    // has no magic check between them.
    if (lzma_stream_decoder(&z_, 64 << 20, LZMA_CONCATENATED) != LZMA_OK) return Fail("xz: init failed");
    return Ok();
  }
  Result<size_t> Read(std::span<char> buf) override {
    if (done_ || buf.empty()) return size_t{0};
    for (;;) {
      auto more = in_.Fill();
      if (!more) return Fail(more.error());
      z_.next_in = reinterpret_cast<const uint8_t*>(in_.data());
      z_.avail_in = in_.size();
      z_.next_out = reinterpret_cast<uint8_t*>(buf.data());
      z_.avail_out = buf.size();
      // With concatenation on, liblzma cannot know which stream is the last until LZMA_FINISH
      // tells it that no input is left. That is why the decoder is called even when Fill finds
      // nothing.
      lzma_ret rc = lzma_code(&z_, *more ? LZMA_RUN : LZMA_FINISH);
      in_.Consume(in_.size() - z_.avail_in);
      size_t n = buf.size() - z_.avail_out;
      if (rc == LZMA_STREAM_END) {
        done_ = true;
        return n;
      }
      if (rc != LZMA_OK) return Fail(fmt::format("xz: invalid data ({})", static_cast<int>(rc)));
      if (n > 0) return n;
      // With no output, no input left and no LZMA_STREAM_END, the stream was cut off.
      if (!*more) return Fail(base::ErrUnexpectedEOF());
    }
  }

 private:
  InBuf in_;
  lzma_stream z_ = LZMA_STREAM_INIT;
  bool done_ = false;
};

// ---- lz4 frame ----
class Lz4Writer final : public WriteCloser {
 public:
  explicit Lz4Writer(base::Writer& out) : out_(out) {}
  ~Lz4Writer() override { if (ctx_) LZ4F_freeCompressionContext(ctx_); }
  Status Init(int level) {
    if (LZ4F_isError(LZ4F_createCompressionContext(&ctx_, LZ4F_VERSION))) return Fail("lz4: init failed");
    prefs_.compressionLevel = level < 0 ? 0 : level;
    prefs_.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    // Sized once for the worst case of one chunk, which is why Write splits its input. The
    // preferences must be filled in first, because the bound depends on them.
    buf_.resize(LZ4F_compressBound(kChunk, &prefs_) + 64);
    size_t n = LZ4F_compressBegin(ctx_, buf_.data(), buf_.size(), &prefs_);
    if (LZ4F_isError(n)) return Fail(fmt::format("lz4: {}", LZ4F_getErrorName(n)));
    // The frame header goes out here, so making an lz4 compressor already writes to the output.
    return Emit(n);
  }
  Result<size_t> Write(std::string_view data) override {
    // 200000 bytes go in as three chunks of 65536 and one of 3392. lz4 may hold a chunk back and
    // return 0, which Emit skips.
    for (size_t off = 0; off < data.size(); off += kChunk) {
      size_t len = std::min(kChunk, data.size() - off);
      size_t n = LZ4F_compressUpdate(ctx_, buf_.data(), buf_.size(), data.data() + off, len, nullptr);
      if (LZ4F_isError(n)) return Fail(fmt::format("lz4: {}", LZ4F_getErrorName(n)));
      if (auto s = Emit(n); !s) return Fail(s.error());
    }
    return data.size();
  }
  Status Close() override {
    if (closed_) return Ok();
    closed_ = true;
    size_t n = LZ4F_compressEnd(ctx_, buf_.data(), buf_.size(), nullptr);
    if (LZ4F_isError(n)) return Fail(fmt::format("lz4: {}", LZ4F_getErrorName(n)));
    return Emit(n);
  }

 private:
  static constexpr size_t kChunk = 64 * 1024;
  Status Emit(size_t n) {
    if (n == 0) return Ok();
    if (auto w = out_.Write(std::string_view(buf_.data(), n)); !w) return Fail(w.error());
    return Ok();
  }
  base::Writer& out_;
  LZ4F_cctx* ctx_ = nullptr;
  LZ4F_preferences_t prefs_{};
  std::vector<char> buf_;
  bool closed_ = false;
};

class Lz4Reader final : public base::Reader {
 public:
  explicit Lz4Reader(base::Reader& in) : in_(in) {}
  ~Lz4Reader() override { if (ctx_) LZ4F_freeDecompressionContext(ctx_); }
  Status Init() {
    if (auto s = CheckMagic(in_, "\x04\x22\x4d\x18", "lz4"); !s) return s;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx_, LZ4F_VERSION))) return Fail("lz4: init failed");
    return Ok();
  }
  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    for (;;) {
      auto more = in_.Fill();
      if (!more) return Fail(more.error());
      if (!*more) {
        if (frame_done_) return size_t{0};
        return Fail(base::ErrUnexpectedEOF());
      }
      size_t src = in_.size(), dst = buf.size();
      size_t rc = LZ4F_decompress(ctx_, buf.data(), &dst, in_.data(), &src, nullptr);
      in_.Consume(src);
      if (LZ4F_isError(rc)) return Fail(fmt::format("lz4: {}", LZ4F_getErrorName(rc)));
      // Zero means that a frame has just ended, the state in which Read accepts the end of the
      // input. More input may begin another frame, so the flag is updated on each pass and there
      // is no final done state.
      frame_done_ = rc == 0;
      if (dst > 0) return dst;
    }
  }

 private:
  InBuf in_;
  LZ4F_dctx* ctx_ = nullptr;
  bool frame_done_ = true;
};

// ---- zstd ----
class ZstdWriter final : public WriteCloser {
 public:
  explicit ZstdWriter(base::Writer& out) : out_(out), buf_(ZSTD_CStreamOutSize()) {}
  ~ZstdWriter() override { ZSTD_freeCCtx(ctx_); }
  Status Init(int level) {
    ctx_ = ZSTD_createCCtx();
    if (ctx_ == nullptr) return Fail("zstd: init failed");
    if (level != -1) {
      size_t rc = ZSTD_CCtx_setParameter(ctx_, ZSTD_c_compressionLevel, level);
      if (ZSTD_isError(rc)) return Fail(fmt::format("zstd: {}", ZSTD_getErrorName(rc)));
    }
    ZSTD_CCtx_setParameter(ctx_, ZSTD_c_checksumFlag, 1);
    return Ok();
  }
  Result<size_t> Write(std::string_view data) override {
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    // Ends when zstd has taken the input, not when all of it is written out; the library keeps the
    // remainder for later calls, and ZSTD_e_end in Close brings it out.
    while (in.pos < in.size) {
      ZSTD_outBuffer out{buf_.data(), buf_.size(), 0};
      size_t rc = ZSTD_compressStream2(ctx_, &out, &in, ZSTD_e_continue);
      if (ZSTD_isError(rc)) return Fail(fmt::format("zstd: {}", ZSTD_getErrorName(rc)));
      if (auto s = Emit(out.pos); !s) return Fail(s.error());
    }
    return data.size();
  }
  Status Close() override {
    if (closed_) return Ok();
    closed_ = true;
    ZSTD_inBuffer in{nullptr, 0, 0};
    for (;;) {
      ZSTD_outBuffer out{buf_.data(), buf_.size(), 0};
      // The result tells how much is still to be flushed, so only zero ends the loop; stopping
      // earlier would cut off the end of the frame.
      size_t rc = ZSTD_compressStream2(ctx_, &out, &in, ZSTD_e_end);
      if (ZSTD_isError(rc)) return Fail(fmt::format("zstd: {}", ZSTD_getErrorName(rc)));
      if (auto s = Emit(out.pos); !s) return s;
      if (rc == 0) return Ok();
    }
  }

 private:
  Status Emit(size_t n) {
    if (n == 0) return Ok();
    if (auto w = out_.Write(std::string_view(buf_.data(), n)); !w) return Fail(w.error());
    return Ok();
  }
  base::Writer& out_;
  ZSTD_CCtx* ctx_ = nullptr;
  std::vector<char> buf_;
  bool closed_ = false;
};

class ZstdReader final : public base::Reader {
 public:
  explicit ZstdReader(base::Reader& in) : in_(in) {}
  ~ZstdReader() override { ZSTD_freeDCtx(ctx_); }
  Status Init() {
    if (auto s = CheckMagic(in_, "\x28\xb5\x2f\xfd", "zstd"); !s) return s;
    ctx_ = ZSTD_createDCtx();
    if (ctx_ == nullptr) return Fail("zstd: init failed");
    return Ok();
  }
  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    for (;;) {
      auto more = in_.Fill();
      if (!more) return Fail(more.error());
      if (!*more) {
        if (frame_done_) return size_t{0};
        return Fail(base::ErrUnexpectedEOF());
      }
      ZSTD_inBuffer in{in_.data(), in_.size(), 0};
      ZSTD_outBuffer out{buf.data(), buf.size(), 0};
      size_t rc = ZSTD_decompressStream(ctx_, &out, &in);
      in_.Consume(in.pos);
      if (ZSTD_isError(rc)) return Fail(fmt::format("zstd: {}", ZSTD_getErrorName(rc)));
      frame_done_ = rc == 0;
      if (out.pos > 0) return out.pos;
    }
  }

 private:
  InBuf in_;
  ZSTD_DCtx* ctx_ = nullptr;
  bool frame_done_ = true;
};

// ---- brotli ----
class BrotliWriter final : public WriteCloser {
 public:
  explicit BrotliWriter(base::Writer& out) : out_(out), buf_(kBuf) {}
  ~BrotliWriter() override { if (st_) BrotliEncoderDestroyInstance(st_); }
  Status Init(int quality) {
    // -1 becomes 11, which is both the default and the highest quality.
    if (quality == -1) quality = BROTLI_DEFAULT_QUALITY;
    if (quality < BROTLI_MIN_QUALITY || quality > BROTLI_MAX_QUALITY) return Fail(fmt::format("brotli: invalid quality: {}", quality));
    st_ = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    if (st_ == nullptr) return Fail("brotli: init failed");
    BrotliEncoderSetParameter(st_, BROTLI_PARAM_QUALITY, static_cast<uint32_t>(quality));
    return Ok();
  }
  Result<size_t> Write(std::string_view data) override {
    if (auto s = Pump(BROTLI_OPERATION_PROCESS, data); !s) return Fail(s.error());
    return data.size();
  }
  Status Close() override {
    if (closed_) return Ok();
    closed_ = true;
    return Pump(BROTLI_OPERATION_FINISH, {});
  }

 private:
  Status Pump(BrotliEncoderOperation op, std::string_view data) {
    size_t avail_in = data.size();
    auto next_in = reinterpret_cast<const uint8_t*>(data.data());
    for (;;) {
      size_t avail_out = buf_.size();
      auto next_out = reinterpret_cast<uint8_t*>(buf_.data());
      if (!BrotliEncoderCompressStream(st_, op, &avail_in, &next_in, &avail_out, &next_out, nullptr)) return Fail("brotli: compress failed");
      size_t n = buf_.size() - avail_out;
      if (n > 0) {
        if (auto w = out_.Write(std::string_view(buf_.data(), n)); !w) return Fail(w.error());
      }
      // Used-up input is not enough, since the encoder may still hold output that did not fit into
      // buf_; in that case another pass runs with no input. A finish also needs the encoder to
      // report itself finished.
      bool done = op == BROTLI_OPERATION_FINISH ? BrotliEncoderIsFinished(st_) : avail_in == 0;
      if (done && !BrotliEncoderHasMoreOutput(st_)) return Ok();
    }
  }
  base::Writer& out_;
  BrotliEncoderState* st_ = nullptr;
  std::vector<char> buf_;
  bool closed_ = false;
};

class BrotliReader final : public base::Reader {
 public:
  explicit BrotliReader(base::Reader& in) : in_(in) {}
  ~BrotliReader() override { if (st_) BrotliDecoderDestroyInstance(st_); }
  // There is no signature to check, so nothing is read from the input here and bad data first
  // shows up as an error from Read.
  Status Init() {
    st_ = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (st_ == nullptr) return Fail("brotli: init failed");
    return Ok();
  }
  Result<size_t> Read(std::span<char> buf) override {
    if (done_ || buf.empty()) return size_t{0};
    for (;;) {
      auto more = in_.Fill();
      if (!more) return Fail(more.error());
      size_t avail_in = in_.size();
      auto next_in = reinterpret_cast<const uint8_t*>(in_.data());
      size_t avail_out = buf.size();
      auto next_out = reinterpret_cast<uint8_t*>(buf.data());
      // Called even when Fill finds no input, because the decoder may still hold decoded output.
      // Only a request for more input with none left counts as a cut-off stream.
      auto rc = BrotliDecoderDecompressStream(st_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      in_.Consume(in_.size() - avail_in);
      size_t n = buf.size() - avail_out;
      if (rc == BROTLI_DECODER_RESULT_ERROR) return Fail(fmt::format("brotli: {}", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st_))));
      if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
        // One stream ends this reader: bytes after it are ignored, and no second stream is tried.
        done_ = true;
        return n;
      }
      if (n > 0) return n;
      if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && !*more) return Fail(base::ErrUnexpectedEOF());
    }
  }

 private:
  InBuf in_;
  BrotliDecoderState* st_ = nullptr;
  bool done_ = false;
};

// ---- snappy framing (the shared codec) ----
class SnappyWriter final : public WriteCloser {
 public:
  explicit SnappyWriter(base::Writer& out) : w_(out) {}
  Result<size_t> Write(std::string_view data) override { return w_.Write(data); }
  Status Close() override { return w_.Close(); }

 private:
  snappyframe::Writer w_;
};

class SnappyReader final : public base::Reader {
 public:
  explicit SnappyReader(base::Reader& in) : r_(in) {}
  Status Init() { return r_.ReadHeader(); }
  Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }

 private:
  snappyframe::Reader r_;
};

// args is the level, or nothing for xz, whose Init takes none. If Init fails, the half-built
// object is destroyed here, so each destructor must cope with library state that was never set up.
template <typename T, typename... A>
Result<std::unique_ptr<WriteCloser>> MakeWriter(base::Writer& out, A... args) {
  auto w = std::make_unique<T>(out);
  if (auto s = w->Init(args...); !s) return Fail(s.error());
  return std::unique_ptr<WriteCloser>(std::move(w));
}
template <typename T>
Result<std::unique_ptr<base::Reader>> MakeReader(base::Reader& in) {
  auto r = std::make_unique<T>(in);
  if (auto s = r->Init(); !s) return Fail(s.error());
  return std::unique_ptr<base::Reader>(std::move(r));
}

}  // namespace

Result<std::unique_ptr<WriteCloser>> NewCompressor(Codec codec, base::Writer& out, int level) {
  switch (codec) {
    case Codec::kGzip: return MakeWriter<GzipWriter>(out, level);
    case Codec::kBzip2: return MakeWriter<Bzip2Writer>(out, level);
    case Codec::kXz: return MakeWriter<XzWriter>(out);
    case Codec::kLz4: return MakeWriter<Lz4Writer>(out, level);
    // SnappyWriter has no Init that could fail, so it is built directly, and level is not used.
    case Codec::kSnappy: return std::unique_ptr<WriteCloser>(std::make_unique<SnappyWriter>(out));
    case Codec::kZstd: return MakeWriter<ZstdWriter>(out, level);
    case Codec::kBrotli: return MakeWriter<BrotliWriter>(out, level);
  }
  return Fail("unknown codec");
}

// Readers built on InBuf may take up to 128 KiB ahead, so the position of in afterwards does not
// mark where the compressed stream ended.
Result<std::unique_ptr<base::Reader>> NewDecompressor(Codec codec, base::Reader& in) {
  switch (codec) {
    case Codec::kGzip: return MakeReader<GzipReader>(in);
    case Codec::kBzip2: return MakeReader<Bzip2Reader>(in);
    case Codec::kXz: return MakeReader<XzReader>(in);
    case Codec::kLz4: return MakeReader<Lz4Reader>(in);
    case Codec::kSnappy: return MakeReader<SnappyReader>(in);
    case Codec::kZstd: return MakeReader<ZstdReader>(in);
    case Codec::kBrotli: return MakeReader<BrotliReader>(in);
  }
  return Fail("unknown codec");
}

// Relies on readers returning zero only at the end. On an error the count is lost, though the
// bytes copied so far have already gone to w.
Result<int64_t> Copy(base::Writer& w, base::Reader& r) {
  std::vector<char> buf(kBuf);
  int64_t total = 0;
  for (;;) {
    auto n = r.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) return Fail(n.error());
    if (*n == 0) return total;
    if (auto wr = w.Write(std::string_view(buf.data(), *n)); !wr) return Fail(wr.error());
    total += static_cast<int64_t>(*n);
  }
}

}  // namespace quillora::archiver
