// What others can make a program hold (tasks per link, listener and
// process; header and idle deadlines): one record per process, set by the
// program at start from its environment and read by each component when it
// is built.
#pragma once

#include <cstddef>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace quillora::base {

// Every bound is positive: an owner may widen one, not switch it off.
struct BudgetSettings {
  // Budgeted tasks of the whole process (ProcessTaskBudget, budget.h).
  size_t process_tasks = 4096;
  // Of those, what peers can make us hold at once (PeerTaskBudget: their
  // links' connections and streams, relayed and grouped streams), so that
  // the rest stays for the callers of the local listener.
  size_t peer_tasks = 2048;
  // Streams served at once from one peer link, relay session, group
  // listener, quick-connect link or cloud session.
  size_t link_streams = 512;
  // Connections one listener serves (or classifies) at once.
  size_t listener_conns = 1024;
  // Group listeners held at once.
  size_t group_listeners = 256;
  // Reading one request's header, and a kept-alive connection's wait for
  // its next request.
  Duration read_header_timeout = std::chrono::seconds(10);
  Duration idle_timeout = std::chrono::seconds(60);
};

BudgetSettings Budgets();
// Also sets the process budget's limit. A zero field keeps the value it
// replaces. Components built before keep what they read.
void SetBudgets(const BudgetSettings& b);

// Reads prefix + "MAX_TASKS", "PEER_TASKS", "LINK_STREAMS",
// "LISTENER_CONNS", "GROUP_LISTENERS" (whole numbers above zero),
// "HEADER_TIMEOUT" and "IDLE_TIMEOUT" (durations above zero such as "30s")
// from the environment over from; an unset or empty variable keeps from's
// value, except that peers get half of a MAX_TASKS given without a
// PEER_TASKS. An error names the first variable that holds anything else.
Result<BudgetSettings> BudgetsFromEnvironment(std::string_view prefix, BudgetSettings from = Budgets());

}  // namespace quillora::base
