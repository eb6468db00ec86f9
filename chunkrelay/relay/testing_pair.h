// Two relay devices in one process for tests.
#pragma once

#include <gtest/gtest.h>

#include "chunkrelay/relay/testing_super.h"

namespace quillora::chunkrelay::relay::testing {

inline constexpr int64_t CS = types::kChunkSize;

// Two devices in one process: "reader" opens files of "sender".
struct Pair {
  // The managers are made in the body, once the runners have started, and only then can each Super
  // be pointed at the opposite manager. Each manager is given the other device's id, while each
  // Super holds its own.
  explicit Pair(base::Clock& clock = base::RealClock())
      : readerRunner(std::make_shared<DownloadRunner>(3, clock)),
        senderRunner(std::make_shared<DownloadRunner>(3, clock)),
        readerSuper(world, "reader"),
        senderSuper(world, "sender") {
    readerRunner->Start(base::Background());
    senderRunner->Start(base::Background());
    readerMgr = std::make_unique<DownloadManager>("sender", readerRunner, &readerSuper);
    senderMgr = std::make_unique<DownloadManager>("reader", senderRunner, &senderSuper);
    readerSuper.peer = senderMgr.get();
    senderSuper.peer = readerMgr.get();
  }
  // Both managers close before either runner, while everything they call into still exists.
  ~Pair() {
    (void)readerMgr->Close();
    (void)senderMgr->Close();
    (void)readerRunner->Close();
    (void)senderRunner->Close();
  }
  DownloadManager::Opened Open(const std::string& path, int64_t rangeMax = 0) {
    auto o = readerMgr->CreateFileDownloader(base::Background(), std::make_shared<TestPath>(path), std::nullopt,
                                             rangeMax);
    EXPECT_TRUE(o) << o.error().Text();
    return std::move(*o);
  }

  // Both Supers keep a reference to this, so it is declared before them and destroyed after them.
  testing::World world;
  std::shared_ptr<DownloadRunner> readerRunner, senderRunner;
  testing::Super readerSuper, senderSuper;
  std::unique_ptr<DownloadManager> readerMgr, senderMgr;
};

}  // namespace quillora::chunkrelay::relay::testing
