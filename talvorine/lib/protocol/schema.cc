/*
 * Puts the generated schema into the global registry; call_once keeps this to one run even with
 * concurrent callers.
 */
#include "talvorine/lib/protocol/schema.h"

#include <mutex>

#include "sdkbase/protowire/registry.h"
#include "talvorine/lib/protocol/bep.qpb.h"

namespace talvorine::protocol {

void RegisterSchema() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterLibProtocolBepProto(quillora::sdkbase::protowire::Registry::Global()); });
}

}  // namespace talvorine::protocol
