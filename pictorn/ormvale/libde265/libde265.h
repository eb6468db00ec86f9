// Owner of one HEVC decoder context: takes the length-prefixed NAL units of
// HEIF items and gives back one decoded picture whose planes the caller owns.
#pragma once

#include <cstdint>
#include <functional>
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

 private:
  Decoder() = default;
  void* ctx_ = nullptr;  // de265_decoder_context
  bool hasImage_ = false;
};

}  // namespace pictorn::ormvale::libde265
