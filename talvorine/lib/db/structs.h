// The records of the engine database (generated from structs.proto: eleven
// records of package "db", registered under "lib/db/structs.proto") and the
// small helpers every layer of the database shares.
#pragma once

#include <string_view>

#include "lib/base/error.h"
#include "talvorine/lib/db/structs.qpb.h"
#include "talvorine/lib/protocol/deviceid.h"

namespace talvorine::db {

namespace base = quillora::base;

// Registers the schema once; later calls do nothing.
void RegisterSchema();

// "incorrect length of byte slice representing device ID".
const base::Error& ErrDeviceIDLength();
// A stored device ID: exactly 32 bytes.
base::Result<protocol::DeviceID> DeviceIDFromStored(std::string_view b);

// The records that hold a point in time, encoded only when a Timestamp can
// hold it (years 1 to 9999); otherwise the error and nothing encoded.
base::Result<std::string> MarshalChecked(const ObservedFolder& r);
base::Result<std::string> MarshalChecked(const ObservedDevice& r);

}  // namespace talvorine::db
