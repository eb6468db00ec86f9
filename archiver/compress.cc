/*
 * Gives single-file formats one shared way to check names, compress and decompress, with codec,
 * extension and level as the differences.
 */
#include "archiver/compress.h"

#include <fmt/format.h>

namespace quillora::archiver {

using base::Fail;
using base::Ok;
using base::Status;

Status Compressor::CheckExt(std::string_view name) const {
  // Only the text from the last dot on counts, with its case kept: "a.tar.gz" gives ".gz", and a
  // name without a dot fails.
  std::string base = BaseName(name);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos || base.substr(dot) != ext_) return Fail(fmt::format("filename must have a {} extension", ext_));
  return Ok();
}

Status Compressor::Compress(base::Reader& in, base::Writer& out) {
  auto w = NewCompressor(codec_, out, Level());
  if (!w) return Fail(w.error());
  auto n = Copy(**w, in);
  // The copy's result is the call's: a failed final close is not reported.
  (*w)->Close();
  if (!n) return Fail(n.error());
  return Ok();
}

Status Compressor::Decompress(base::Reader& in, base::Writer& out) {
  auto r = NewDecompressor(codec_, in);
  if (!r) return Fail(r.error());
  auto n = Copy(out, **r);
  if (!n) return Fail(n.error());
  return Ok();
}

}  // namespace quillora::archiver
