// For code that moves threads between network namespaces (test labs).
// Tasks start on reused threads; once this is called, a task starts only on
// a thread in the network namespace of the thread that starts it, as a new
// thread would be. Checking costs a look-up per start, so it stays off
// until somebody switches namespaces.
#pragma once

namespace quillora::base {

void TasksFollowNetworkNamespaces();

}  // namespace quillora::base
