/*
 * Hands out request ids from one atomic counter and fills new message envelopes with them.
 */
#include "sdkbase/message/request.h"

#include <random>

namespace quillora::sdkbase::message {
namespace {

uint32_t RandomSeed() {
  std::random_device rd;
  // Clearing the top bit keeps the seed below 2^31.
  return static_cast<uint32_t>(rd()) & 0x7fffffffu;
}

}  // namespace

std::atomic<uint32_t> RequestIdCounter{RandomSeed()};

// fetch_add returns the old value, hence the + 1; after 0xFFFFFFFF the result is 0. Relaxed order
// is enough because the counter publishes no other data.
uint32_t NewMessageRequestId() { return RequestIdCounter.fetch_add(1, std::memory_order_relaxed) + 1; }

Message PrepareMessage(std::string version, std::string path, std::string action, std::string fromUser) {
  Message m;
  m.RequestId = NewMessageRequestId();
  m.Version = std::move(version);
  m.Path = std::move(path);
  m.Action = std::move(action);
  m.FromUser = std::move(fromUser);
  return m;
}

}  // namespace quillora::sdkbase::message
