/*
 * Decides in which order a file's blocks are fetched. newBlockPullReorderer picks one of three
 * strategies from the folder's setting. The standard one works out this device's position among
 * the sharing devices once, in its constructor, and each Reorder call then cuts the block list
 * into chunks by that position and count.
 */
#include "talvorine/lib/model/blockpullreorderer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "talvorine/lib/rand/rand.h"

namespace talvorine::model {

std::vector<protocol::BlockInfo> inOrderBlockPullReorderer::Reorder(std::vector<protocol::BlockInfo> blocks) const {
  return blocks;
}

std::vector<protocol::BlockInfo> randomOrderBlockPullReorderer::Reorder(
    std::vector<protocol::BlockInfo> blocks) const {
  rand::Shuffle(blocks);
  return blocks;
}

standardBlockPullReorderer::standardBlockPullReorderer(const protocol::DeviceID& id,
                                                       std::vector<protocol::DeviceID> otherDevices,
                                                       shuffleFunc shuffle)
    : shuffle_(shuffle ? std::move(shuffle) : shuffleFunc([](std::vector<int>& v) { rand::Shuffle(v); })) {
  std::vector<protocol::DeviceID> all = std::move(otherDevices);
  all.push_back(id);
  // Devices that sort the same set of IDs get the same order, so each finds a different position
  // without having to talk to the others.
  std::sort(all.begin(), all.end(),
            [](const protocol::DeviceID& a, const protocol::DeviceID& b) { return a.Bytes() < b.Bytes(); });
  // If the own ID is also in otherDevices, the first match is the position and both entries count.
  auto it = std::find(all.begin(), all.end(), id);
  if (it == all.end()) {
    std::fputs("bug: could not find my own index\n", stderr);
    std::abort();
  }
  myIndex_ = static_cast<int>(it - all.begin());
  count_ = static_cast<int>(all.size());
}

std::vector<protocol::BlockInfo> standardBlockPullReorderer::Reorder(std::vector<protocol::BlockInfo> blocks) const {
  if (blocks.empty()) return blocks;
  // Chunks as [begin, end) ranges.
  std::vector<std::pair<size_t, size_t>> chunks;
  if (count_ == 0) {
    chunks.push_back({0, blocks.size()});
  } else {
    // Rounded up, so there are never more chunks than devices: 10 blocks over 3 devices give size
    // 4 and chunks of 4, 4 and 2.
    size_t size = (blocks.size() + static_cast<size_t>(count_) - 1) / static_cast<size_t>(count_);
    for (size_t b = 0; b < blocks.size(); b += size) chunks.push_back({b, std::min(b + size, blocks.size())});
  }
  std::vector<protocol::BlockInfo> out;
  out.reserve(blocks.size());
  auto append = [&](size_t c) {
    for (size_t i = chunks[c].first; i < chunks[c].second; i++) out.push_back(std::move(blocks[i]));
  };
  // Rounding up can leave fewer chunks than devices, and then the last positions have none: 9
  // blocks over 4 devices make 3 chunks of 3, so position 3 owns nothing and takes part in the
  // shuffle alone.
  const bool own = myIndex_ >= 0 && static_cast<size_t>(myIndex_) < chunks.size();
  if (own) append(static_cast<size_t>(myIndex_));
  std::vector<int> rest;
  for (size_t c = 0; c < chunks.size(); c++) {
    if (!own || c != static_cast<size_t>(myIndex_)) rest.push_back(static_cast<int>(c));
  }
  // Chunks are shuffled as whole units; the blocks inside each keep their order.
  shuffle_(rest);
  for (int c : rest) append(static_cast<size_t>(c));
  return out;
}

std::unique_ptr<blockPullReorderer> newStandardBlockPullReorderer(const protocol::DeviceID& id,
                                                                  std::vector<protocol::DeviceID> otherDevices) {
  return std::make_unique<standardBlockPullReorderer>(id, std::move(otherDevices));
}

std::unique_ptr<blockPullReorderer> newBlockPullReorderer(config::BlockPullOrder order, const protocol::DeviceID& id,
                                                          std::vector<protocol::DeviceID> otherDevices) {
  switch (order) {
    case config::BlockPullOrderRandom: return std::make_unique<randomOrderBlockPullReorderer>();
    case config::BlockPullOrderInOrder: return std::make_unique<inOrderBlockPullReorderer>();
    default: return newStandardBlockPullReorderer(id, std::move(otherDevices));
  }
}

}  // namespace talvorine::model
