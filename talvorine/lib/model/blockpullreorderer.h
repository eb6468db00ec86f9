// The order in which the puller fetches the missing blocks of one file.
// The standard order splits the blocks into one chunk per device sharing
// the folder and starts with this device's own chunk, so that devices
// pulling the same file from each other begin with different parts.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "talvorine/lib/config/folderconfiguration.h"
#include "talvorine/lib/protocol/deviceid.h"
#include "talvorine/lib/protocol/messages.h"

namespace talvorine::model {

class blockPullReorderer {
 public:
  virtual ~blockPullReorderer() = default;
  // May reorder the caller's list in place; returns the new order.
  virtual std::vector<protocol::BlockInfo> Reorder(std::vector<protocol::BlockInfo> blocks) const = 0;
};

class inOrderBlockPullReorderer final : public blockPullReorderer {
 public:
  std::vector<protocol::BlockInfo> Reorder(std::vector<protocol::BlockInfo> blocks) const override;
};

class randomOrderBlockPullReorderer final : public blockPullReorderer {
 public:
  std::vector<protocol::BlockInfo> Reorder(std::vector<protocol::BlockInfo> blocks) const override;
};

// Shuffles a list of chunk positions in place.
using shuffleFunc = std::function<void(std::vector<int>&)>;

class standardBlockPullReorderer final : public blockPullReorderer {
 public:
  // The folder's devices and this one, sorted by their bytes; this device's
  // first position is its own chunk. Stops the program with "bug: could not
  // find my own index" when the list lacks it (it never does).
  standardBlockPullReorderer(const protocol::DeviceID& id, std::vector<protocol::DeviceID> otherDevices,
                             shuffleFunc shuffle = nullptr);
  std::vector<protocol::BlockInfo> Reorder(std::vector<protocol::BlockInfo> blocks) const override;

  int myIndex() const { return myIndex_; }
  int count() const { return count_; }

 private:
  int myIndex_ = 0;
  int count_ = 0;
  shuffleFunc shuffle_;
};

std::unique_ptr<blockPullReorderer> newStandardBlockPullReorderer(const protocol::DeviceID& id,
                                                                  std::vector<protocol::DeviceID> otherDevices);
// "random" and "inOrder" by name; every other value the standard order.
std::unique_ptr<blockPullReorderer> newBlockPullReorderer(config::BlockPullOrder order, const protocol::DeviceID& id,
                                                          std::vector<protocol::DeviceID> otherDevices);

}  // namespace talvorine::model
