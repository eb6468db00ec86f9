/*
 * Fails each call at once with ErrNotSupported; the script is neither read nor run.
 */
#include "platform/osascript/osascript.h"

namespace quillora::platform::osascript {

base::Result<RunResult> Run(const std::string&) {
  return base::Fail(base::Error("osascript: not supported on this platform", base::ErrNotSupported()));
}

}  // namespace quillora::platform::osascript
