/*
 * Writes the message to stderr, flushes it, then aborts the process without returning.
 */
#include "talvorine/lib/protocol/stop.h"

#include <cstdio>
#include <cstdlib>

namespace talvorine::protocol {

void Stop(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace talvorine::protocol
