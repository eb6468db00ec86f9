// The listening socket of a shared port (sharedport.h), as the program
// opens it; defined beside the port in sharedport.cc.
#pragma once

#include <string_view>

#include "lib/base/conn.h"

namespace quillora::app {

// Listens on address for a shared port. Every protocol of the port has the
// client speak first, so the kernel hands over a connection only once its
// first bytes are there (or, for a silent one, after about a second): the
// connection is then classified on the accepting task instead of waiting
// for them on the waiter's.
base::Result<base::ListenerPtr> ListenSharedPort(std::string_view address);

}  // namespace quillora::app
