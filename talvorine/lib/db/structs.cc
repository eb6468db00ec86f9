/*
 * Registers the record schema and puts checks around the records: a length check before stored
 * bytes become a device ID, and a time check before an observed folder or device is encoded.
 */
#include "talvorine/lib/db/structs.h"

#include <mutex>

#include "sdkbase/protowire/registry.h"

namespace talvorine::db {

void RegisterSchema() {
  static std::once_flag once;
  // Callers that arrive while the first registration runs wait for it, so none returns before the
  // types are there.
  std::call_once(once, [] { RegisterLibDbStructsProto(quillora::sdkbase::protowire::Registry::Global()); });
}

const base::Error& ErrDeviceIDLength() {
  static const base::Error e("incorrect length of byte slice representing device ID");
  return e;
}

base::Result<protocol::DeviceID> DeviceIDFromStored(std::string_view b) {
  if (b.size() != protocol::DeviceID::kLen) return base::Fail(ErrDeviceIDLength());
  protocol::DeviceID id;
  if (auto st = id.Unmarshal(b); !st) return base::Fail(st.error());
  return id;
}

base::Result<std::string> MarshalChecked(const ObservedFolder& r) {
  // Marshal returns a plain string and cannot report an error, so the range check has to come
  // first.
  if (auto st = CheckTimestamp(r.Time); !st) return base::Fail(st.error());
  return r.Marshal();
}

base::Result<std::string> MarshalChecked(const ObservedDevice& r) {
  if (auto st = CheckTimestamp(r.Time); !st) return base::Fail(st.error());
  return r.Marshal();
}

}  // namespace talvorine::db
