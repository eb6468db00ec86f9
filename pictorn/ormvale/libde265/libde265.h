// Owner of one HEVC decoder context: takes the length-prefixed NAL units of
// HEIF items and gives back one decoded picture whose planes the caller owns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "pictorn/image/image.h"

namespace pictorn::ormvale::libde265 {

using quillora::base::Result;
using quillora::base::Status;

// Initialises the library; once per process, before any decoder exists.
void Init();

class Decoder;
using Option = std::function<void(Decoder&)>;
// Copies the planes of every picture out of the library's memory.
Option WithSafeEncoding(bool on);
// Lets the library decode on `n` threads of its own (none below 2). Only
// streams with wavefront rows or tiles gain from them (ParallelDecodable).
Option WithWorkerThreads(int n);

// A sample of `bits` bits (9 to 16) scaled to 8 bits with rounding, the
// sample an 8-bit picture of the same content holds.
inline uint8_t SampleTo8(uint16_t v, int bits) {
  uint32_t r = (uint32_t{v} + (uint32_t{1} << (bits - 9))) >> (bits - 8);
  return static_cast<uint8_t>(r > 255 ? 255 : r);
}

class Decoder {
 public:
  static Result<std::unique_ptr<Decoder>> NewDecoder(const std::vector<Option>& opts = {});
  ~Decoder() { Free(); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Feeds NAL units, each after its length as 4 bytes big-endian.
  Status Push(std::string_view data);
  // Feeds `data` (when not empty), decodes and returns one picture.
  Result<image::YCbCr> DecodeImage(std::string_view data);
  // Releases a held picture and readies the context for the next one.
  void Reset();
  void Free();

  bool safeEncode = false;
  int workerThreads = 0;

 private:
  Decoder() = default;
  void* ctx_ = nullptr;  // de265_decoder_context
  bool hasImage_ = false;
};

}  // namespace pictorn::ormvale::libde265
