#include "utils/memory.h"

namespace quillora::utils {

// Unknown: nothing in the application measures it.
int64_t SysMemoryTotal = -1;

}  // namespace quillora::utils
