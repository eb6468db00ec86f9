// The stand-in explorer of a user whose roots the real explorer cannot
// serve (no root but "cache"): it knows the user's roots and keeps what
// the service gives it (indexes, action database, media cache); every file
// operation answers "not supported". As a device it is this computer with those roots.
#pragma once

#include <string>

#include "device/factories.h"

namespace quillora::device {

UserExplorerPtr NewRootsExplorer(std::string device_id, api::RootMap roots);

}  // namespace quillora::device
