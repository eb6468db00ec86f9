// The two thin layers that keep file names in one Unicode form on the wire
// (form C) and hand them to the model in the platform's native form: the
// outgoing side wraps a Connection, the incoming side a Model. Only the
// names of file records and of block requests are converted.
#pragma once

#include <memory>

#include "talvorine/lib/protocol/connection.h"

namespace talvorine::protocol {

// Index, IndexUpdate and Request with names in form C; all else passes.
std::unique_ptr<Connection> newWireFormatConnection(std::unique_ptr<Connection> inner);
// Index, IndexUpdate and Request with names in the native form
// (osutil::NativeNameForm); all else passes. inner must outlive it.
std::unique_ptr<Model> newNativeModel(Model& inner);

}  // namespace talvorine::protocol
