// A relay of whole-file copies for tests: chunk objects are files in a
// bucket folder that the sending and the receiving process share. The
// sender writes chunk k of an offer as "<bucket>/<prefix>/<k>" (whole, by
// rename), from the top down, staying a few chunks ahead of what the
// receiver has taken; the receiver writes each chunk at its offset, removes
// the object and leaves "<k>.taken", by which the sender sees its progress.
//
// Faults a test injects: a delay before every chunk, a chunk the sender
// never uploads (its upload ends there), a chunk uploaded corrupted, and
// refused senders or receivers. Relay numbers start at random, so offers
// made by a restarted process never reuse an object-name prefix.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "easyrsync/relay.h"
#include "lib/base/clock.h"

namespace quillora::tests::rsyncpeer {

struct RelayFaults {
  std::atomic<int64_t> chunkDelayMs{0};  // before each upload and each download
  std::atomic<int64_t> missingChunk{-1};  // the sender stops before uploading it
  std::atomic<int64_t> corruptChunk{-1};  // uploaded with its first bytes flipped
  std::atomic<bool> refuseSender{false};
  std::atomic<bool> refuseReceiver{false};
  std::atomic<bool> canUse{true};
  // The receiver's waits for a chunk not there yet: 5 more tries, the first
  // wait this long, doubling, at most 30 s.
  std::atomic<int64_t> firstWaitMs{2000};
};

class FakeRelayFactory final : public easyrsync::RelayFactory {
 public:
  // bucket is created when missing. events (may be empty) hears every byte
  // a chunk moves, on the task that moves it.
  FakeRelayFactory(std::string bucket, std::string deviceId, std::function<void(int64_t)> events = nullptr);

  RelayFaults faults;
  static constexpr std::string_view kAccount = "test-relay-account";
  // How many chunks the sender keeps uploaded but not yet taken.
  static constexpr int kAhead = 2;

  void AddNewIP(const std::string& ip) override;
  bool CanUseRelay() override { return faults.canUse.load(); }
  base::Status Close() override { return base::Ok(); }
  base::Result<std::unique_ptr<easyrsync::RelayReceiver>> CreateReceiver(fs::File& syn,
                                                                        const easyrsync::RsyncRelayReq& offer,
                                                                        int64_t size) override;
  base::Result<easyrsync::RsyncRelayReq> CreateRelayReq() override;
  base::Result<std::unique_ptr<easyrsync::RelaySender>> CreateSender(fs::FilePtr file,
                                                                    const easyrsync::RsyncRelayReq& offer,
                                                                    int64_t size) override;
  std::string GetOneIP() override { return "127.0.0.1"; }
  uint32_t NextRelayID() override { return ++relayId_; }

  // Bytes written into receivers so far (for tests).
  int64_t Downloaded() const { return downloaded_.load(); }
  int64_t Uploaded() const { return uploaded_.load(); }
  std::string LastAddedIP();

  const std::string& Bucket() const { return bucket_; }

 private:
  friend class fakeSender;
  friend class fakeReceiver;
  void Moved(int64_t n, bool up);

  const std::string bucket_;
  const std::string deviceId_;
  const std::function<void(int64_t)> events_;
  std::atomic<uint32_t> relayId_;
  std::atomic<int64_t> downloaded_{0}, uploaded_{0};
  std::mutex mu_;
  std::string lastIP_;  // guarded by mu_
};

}  // namespace quillora::tests::rsyncpeer
