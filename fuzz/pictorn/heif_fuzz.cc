// Feeds arbitrary bytes to the box reader, the HEIF file model and the
// parameter-set reader that decides on decoder threads: every question the
// converter asks must end in a value or an error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pictorn/ormvale/heif/bmff/box.h"
#include "pictorn/ormvale/heif/bmff/boxes.h"
#include "pictorn/ormvale/heif/heif.h"
#include "pictorn/ormvale/libde265/pps.h"

using namespace pictorn::ormvale::heif;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  (void)pictorn::ormvale::libde265::ParallelDecodable(bytes);

  // Every top-level box, parsed as its kind.
  {
    bmff::StringStream s(bytes);
    bmff::Reader r(&s);
    for (int i = 0; i < 64; i++) {
      auto b = r.ReadBox();
      if (!b) break;
      (void)b->Parse();
    }
  }

  StringReaderAt ra(bytes);
  File f(&ra);
  (void)f.EXIF();
  auto it = f.PrimaryItem();
  if (!it) return 0;
  (void)it->SpatialExtents();
  if (auto h = it->HevcConfig()) (void)pictorn::ormvale::libde265::ParallelDecodable(h->AsHeader());
  (void)f.GetItemData(*it);
  if (const auto* dimg = it->Reference("dimg")) {
    for (size_t i = 0; i < dimg->ToItemIDs.size() && i < 16; i++) {
      if (auto tile = f.ItemByID(dimg->ToItemIDs[i])) {
        (void)f.GetItemData(*tile);
        if (auto h = tile->HevcConfig()) (void)h->AsHeader();
      }
    }
  }
  return 0;
}
