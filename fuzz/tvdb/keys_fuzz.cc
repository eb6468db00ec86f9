// Taking keys apart: any bytes given to any of the key readers give an
// error or a part of the key, never a read outside it. The indexes live in
// a store in a temporary folder with a few folders and devices.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "talvorine/lib/db/backend/leveldb.h"
#include "talvorine/lib/db/keyer.h"
#include "talvorine/lib/db/pending.h"

namespace db = talvorine::db;

namespace {

struct State {
  db::backend::BackendPtr be;
  std::unique_ptr<db::SmallIndex> folders, devices;
  std::unique_ptr<db::DefaultKeyer> keyer;
};

State* st = nullptr;
std::string* dir = nullptr;

// The store and its folder go when the run ends.
void CleanUp() {
  if (st != nullptr) (void)st->be->Close();
  if (dir != nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl = "/tmp/tvdb-keys-fuzz-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  st = new State;
  dir = new std::string(tmpl);
  std::atexit(CleanUp);
  auto be = db::backend::OpenLevelDB(tmpl + "/db", talvorine::config::TuningSmall);
  if (!be) std::abort();
  st->be = *be;
  st->folders = db::SmallIndex::New(st->be, db::KeyTypeFolderIdx).value();
  st->devices = db::SmallIndex::New(st->be, db::KeyTypeDeviceIdx).value();
  st->keyer = std::make_unique<db::DefaultKeyer>(*st->folders, *st->devices);
  for (int i = 0; i < 3; i++) {
    (void)st->folders->ID("folder" + std::to_string(i));
    (void)st->devices->ID(std::string(32, static_cast<char>(i)));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A heap copy of exactly the input, so that a read past it is seen.
  std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  std::string_view key(copy.get(), size);
  auto& k = *st->keyer;
  (void)k.NameFromDeviceFileKey(key);
  (void)k.NameFromGlobalVersionKey(key);
  (void)k.NameFromBlockMapKey(key);
  (void)k.NameFromBlockListMapKey(key);
  (void)k.SequenceFromSequenceKey(key);
  (void)k.FolderFromDeviceFileKey(key);
  (void)k.DeviceFromDeviceFileKey(key);
  (void)k.FolderFromIndexIDKey(key);
  (void)k.DeviceFromPendingFolderKey(key);
  (void)k.FolderFromPendingFolderKey(key);
  (void)k.DeviceFromPendingDeviceKey(key);
  return 0;
}
