// The order in which files are made durable, recorded while a test runs:
// every rename that publishes something must come after the sync of what
// it publishes and be followed by the sync of its folder, and both must
// come before any source removal or confirmation that follows.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lib/fs/install.h"

namespace quillora::tests::durable {

struct Step {
  fs::DurableStep step;
  std::string path, to;
};

// Observes the installer's steps while it lives (one at a time).
class Recorder {
 public:
  Recorder();
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  std::vector<Step> Steps() const;
  // The order faults found, one line each; empty when every rename was
  // synced before and after, ahead of every later removal or confirmation.
  std::vector<std::string> Faults() const;
  // How many steps of a kind were seen.
  size_t Count(fs::DurableStep step) const;

 private:
  mutable std::mutex mu_;
  std::vector<Step> steps_;  // guarded by mu_
};

}  // namespace quillora::tests::durable
