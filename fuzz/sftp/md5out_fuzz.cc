// The MD5 tool's output from arbitrary bytes: a digest is given only as 32
// characters taken from the head of the output (after at most one leading
// backslash, the mark of an escaped name); anything else fails with the
// whole output as its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sftp/drivepath.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view out(reinterpret_cast<const char*>(data), size);
  auto d = quillora::sftp::ParseMd5Output(out);
  if (!d) {
    Check(d.error().Text() == out);
    return 0;
  }
  Check(d->size() == 32);
  Check(d->find(' ') == std::string::npos);
  // The digest is the whole first field, or that field after its backslash.
  auto field_at = [&](size_t at) {
    return out.substr(at).starts_with(*d) && (out.size() == at + 32 || out[at + 32] == ' ');
  };
  Check(field_at(0) || (out.starts_with('\\') && field_at(1)));
  return 0;
}
