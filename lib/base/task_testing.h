// For tests of what happens when the system has no thread to give.
// TaskGroup::Go throws std::system_error then (the group stays usable);
// work that others ask for starts through TryGo (budget.h), which refuses
// instead.
#pragma once

#include <chrono>
#include <cstddef>

namespace quillora::base {

// The next n thread creations of any task group fail as the system's do
// when it has no thread to give (std::system_error, EAGAIN).
void FailThreadStartsForTest(int n);

// Threads parked for the next task, and how long one waits before it ends
// (a second unless set).
size_t ParkedThreadsForTest();
void SetParkedIdleForTest(std::chrono::milliseconds idle);

}  // namespace quillora::base
