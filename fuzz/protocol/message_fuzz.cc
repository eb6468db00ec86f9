// Decoder fuzzing of the block exchange records: the first byte picks the
// record; a decoded record must re-encode to bytes that decode equal, and
// its JSON form and the file-record rules must not stop on any field
// values. Seeds: seeds/protocol_message_fuzz.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "talvorine/lib/protocol/fileinfo.h"
#include "talvorine/lib/protocol/messages.h"
#include "talvorine/lib/protocol/schema.h"
#include "talvorine/lib/protocol/vector.h"

namespace p = talvorine::protocol;

namespace {

template <typename T>
void One(std::string_view in) {
  T r;
  if (!r.Unmarshal(in)) return;
  std::string enc = r.Marshal();
  if (enc.size() != r.ProtoSize()) std::abort();
  T back;
  if (!back.Unmarshal(enc) || !(back == r)) std::abort();
  (void)r.MarshalJson();
  if constexpr (std::is_same_v<T, p::FileInfo>) {
    (void)p::String(r);
    (void)p::IsEquivalent(r, back, std::chrono::seconds(1));
    (void)p::WinsConflict(r, back);
    (void)p::FileSize(r);
    (void)p::Compare(r.Version, back.Version);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  p::RegisterSchema();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 11) {
    case 0: One<p::Hello>(in); break;
    case 1: One<p::Header>(in); break;
    case 2: One<p::ClusterConfig>(in); break;
    case 3: One<p::Index>(in); break;
    case 4: One<p::IndexUpdate>(in); break;
    case 5: One<p::FileInfo>(in); break;
    case 6: One<p::Request>(in); break;
    case 7: One<p::Response>(in); break;
    case 8: One<p::DownloadProgress>(in); break;
    case 9: One<p::Close>(in); break;
    default: One<p::Vector>(in); break;
  }
  return 0;
}
