/*
 * Derives a per-file key and uses it to seal chunk objects on their way out and open them on their
 * way in. The hex key from NewSealKey goes through FileSealKey, and the raw result must be the
 * same on both sides for SealedChunkBody and ReceiveSealed to understand each other. Both number
 * blocks by their plain position in the chunk, while the object carries them last block first.
 */
#include "chunkrelay/relay/sealing.h"

#include <fmt/format.h>
#include <sodium.h>

#include "chunkrelay/range_transfer/seal.h"
#include "lib/base/json.h"

namespace quillora::chunkrelay::relay {

namespace rt = range_transfer;

const int64_t kSealedBlock = rt::kSealedBlock;
const int64_t kSealedChunk = rt::SealedSize(types::kChunkSize);

const base::Error& ErrSealBroken() {
  static const base::Error e("sealed block does not open");
  return e;
}

std::string NewSealKey() {
  std::string k = rt::NewRelayKey();
  // sodium_bin2hex also writes a terminating NUL, so a 32-byte key needs 65 characters here;
  // pop_back then leaves the 64 digits.
  std::string hex(k.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(k.data()), k.size());
  hex.pop_back();
  return hex;
}

base::Result<std::string> FileSealKey(std::string_view sealKeyHex, const types::StorageFileInfo& info) {
  std::string key(rt::kKeySize, '\0');
  size_t n = 0;
  const char* end = nullptr;
  // With an end pointer given, sodium_hex2bin reports success even if it stops at a non-hex
  // character. The count check catches that: 62 good digits followed by "zz" yield n = 31.
  if (sealKeyHex.size() != rt::kKeySize * 2 ||
      sodium_hex2bin(reinterpret_cast<unsigned char*>(key.data()), key.size(), sealKeyHex.data(), sealKeyHex.size(),
                     nullptr, &n, &end) != 0 ||
      n != rt::kKeySize) {
    return base::Fail("invalid seal key");
  }
  // The file's identity goes into the key: a chunk of another version of
  // the file does not open.
  std::string bound = std::to_string(info.TotalSize) + "\n" + base::FormatRFC3339Nano(info.ModTime) + "\n" + info.Hash1;
  std::string out(rt::kKeySize, '\0');
  // The secret is the hash's key and the identity its message, so a change in size, time (to the
  // nanosecond) or Hash1 gives an unrelated file key.
  crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), out.size(),
                     reinterpret_cast<const unsigned char*>(bound.data()), bound.size(),
                     reinterpret_cast<const unsigned char*>(key.data()), key.size());
  return out;
}

namespace {

class sealedBody final : public types::ReadSeekCloser {
 public:
  sealedBody(types::ReadSeekCloserPtr reversed, std::string key, int64_t chunk)
      : src_(std::move(reversed)),
        sealed_(
            [this](std::span<char> buf, int64_t off) -> base::Result<size_t> {
              // Plain block b sits at object block 63 - b of the reversed chunk.
              int64_t b = off / types::kBlockSize, in = off % types::kBlockSize;
              // With 64 blocks of 65536 bytes, plain offset 100 (b = 0, in = 100) is read at 63 *
              // 65536 + 100 = 4128868.
              int64_t at = (types::kChunkSize / types::kBlockSize - 1 - b) * types::kBlockSize + in;
              if (auto p = src_->Seek(at, base::Whence::kStart); !p) return base::Fail(p.error());
              // A read must stop at the block's end, because the next plain block lies before this
              // one in the source, not after it.
              size_t want = std::min<size_t>(buf.size(), types::kBlockSize - in);
              return src_->Read(buf.first(want));
            },
            types::kChunkSize, std::move(key), chunk, true) {}
  ~sealedBody() override { (void)Close(); }
  base::Result<size_t> Read(std::span<char> buf) override { return sealed_.Read(buf); }
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override { return sealed_.Seek(offset, whence); }
  base::Status Close() override {
    // The destructor closes again after an explicit Close; the flag makes that a no-op.
    if (!src_ || closed_) return base::Ok();
    closed_ = true;
    return src_->Close();
  }

 private:
  // Declared before sealed_, whose callback reads through it, so it is built first and destroyed
  // last.
  types::ReadSeekCloserPtr src_;
  rt::sealedReader sealed_;
  bool closed_ = false;
};

}  // namespace

types::ReadSeekCloserPtr SealedChunkBody(types::ReadSeekCloserPtr reversed, std::string fileKey, int64_t chunk) {
  return std::make_unique<sealedBody>(std::move(reversed), std::move(fileKey), chunk);
}

ReceiveResult ReceiveSealed(const base::Context& ctx, std::span<char> buf, base::Reader& src, ChunkAppender& dst,
                            std::string_view fileKey, int64_t chunk) {
  ReceiveResult r;
  if (static_cast<int64_t>(buf.size()) != kSealedBlock) {
    r.status = base::Fail(fmt::format("buffer size must be {}", kSealedBlock));
    return r;
  }
  constexpr int64_t blocks = types::kChunkSize / types::kBlockSize;
  for (int64_t i = 0; i < blocks; ++i) {
    if (ctx.Done().Closed()) {
      r.status = base::Fail(ctx.Err().value_or(base::ErrCanceled()));
      return r;
    }
    netfs::ReadResult got = netfs::ReadFill(src, buf);
    // A short block is an error even at a plain end of stream: EOF becomes ErrUnexpectedEOF, and
    // other read errors pass through.
    if (got.n != buf.size()) {
      r.status = base::Fail(got.err && !got.err->Is(base::ErrEOF()) ? *got.err : base::ErrUnexpectedEOF());
      return r;
    }
    // The first block to arrive is the chunk's last: i = 0 gives block 63. After a failure dst
    // therefore holds a filled tail, and r.written says how many bytes of it.
    int64_t block = blocks - 1 - i;
    auto plain = rt::OpenBlock(fileKey, chunk, block, std::string_view(buf.data(), buf.size()));
    if (!plain) {
      r.status = base::Fail(ErrSealBroken());
      return r;
    }
    auto n = dst.WriteAt(*plain, block * types::kBlockSize);
    if (!n) {
      r.status = base::Fail(n.error());
      return r;
    }
    r.written += static_cast<int64_t>(*n);
  }
  return r;
}

}  // namespace quillora::chunkrelay::relay
