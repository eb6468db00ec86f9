// Decoder fuzzing of the database records: the first byte picks the record;
// a decoded record must re-encode to exactly its size and decode back
// equal, and its texts must not stop on any field values.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "talvorine/lib/db/counts.h"
#include "talvorine/lib/db/fileintf.h"
#include "talvorine/lib/db/structs.h"
#include "talvorine/lib/db/versionlist.h"

namespace db = talvorine::db;

namespace {

// Instantiated once per record type by the switch below; a returned call means the input was
// refused or passed, and a broken round trip aborts.
template <typename T>
void One(std::string_view in) {
  T r;
  if (!r.Unmarshal(in)) return;
  std::string enc = r.Marshal();
  if (enc.size() != r.ProtoSize()) std::abort();
  T back;
  // The comparison runs only once the second decode has succeeded, so a half-filled record is
  // never compared.
  if (!back.Unmarshal(enc) || !(back == r)) std::abort();
  (void)r.String();
  (void)r.MarshalJson();
  // A discarded constexpr branch is not instantiated, so the other record types need not support
  // these calls.
  if constexpr (std::is_same_v<T, db::FileInfoTruncated>) {
    (void)db::String(r);
    db::FileRef f(r);
    (void)f.FileSize();
    (void)f.ModTime();
    (void)db::CopyToFileInfo(r);
  }
  if constexpr (std::is_same_v<T, db::VersionList>) {
    (void)db::String(r);
    (void)db::GetGlobal(r);
    // Walks r while Pop is given back, equal to r at the start, so the loop's iterators stay valid
    // whatever Pop removes.
    for (const auto& fv : r.RawVersions) {
      for (const auto& d : fv.Devices) (void)db::Pop(back, d);
    }
  }
  if constexpr (std::is_same_v<T, db::Counts>) (void)db::String(r);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // libFuzzer runs this once, before the first input.
  db::RegisterSchema();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no selector, and size - 1 would wrap around.
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The modulus must match the number of cases: byte 13 gives 2, a FileInfoTruncated. Changing it
  // sends existing corpus inputs to other records.
  switch (data[0] % 11) {
    case 0: One<db::FileVersion>(in); break;
    case 1: One<db::VersionList>(in); break;
    case 2: One<db::FileInfoTruncated>(in); break;
    case 3: One<db::BlockList>(in); break;
    case 4: One<db::IndirectionHashesOnly>(in); break;
    case 5: One<db::Counts>(in); break;
    case 6: One<db::CountsSet>(in); break;
    case 7: One<db::FileVersionDeprecated>(in); break;
    case 8: One<db::VersionListDeprecated>(in); break;
    case 9: One<db::ObservedFolder>(in); break;
    case 10: One<db::ObservedDevice>(in); break;
  }
  return 0;
}
