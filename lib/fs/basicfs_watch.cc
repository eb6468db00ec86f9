#include "lib/fs/basicfs.h"

namespace quillora::fs {

// Watching the local disk is not available yet: refused, nothing started.
Result<WatchQueues> BasicFilesystem::Watch(std::string_view, std::shared_ptr<const Matcher>, base::ContextPtr,
                                           bool) {
  return base::Fail(ErrNotImplemented());
}

}  // namespace quillora::fs
