// The peer-push nodes' bucket mode: the application's relay factory over a
// real S3 bucket (chunks sealed and named as the application does), wrapped
// so that a node counts the bytes its relay moves (toward its self-kill, and
// for the tests' records). Also the settings file a node process reads (the
// same JSON the `appnode` program takes with -relay) and, for the test
// process, a bucket to relay through: our S3 stand-in on loopback over TLS,
// with a test CA and the bucket as a virtual host.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/relaysettings.h"
#include "easyrsync/relay.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace quillora::chunkrelay::r2::testing {
class S3Stand;
}

namespace quillora::tests::rsyncpeer {

// Reads and writes the bucket's settings file (written 0600: it holds the
// secret). Edge probes stay off: a test never dials the internet.
base::Result<app::RelayBucketSettings> ReadBucketSettings(const std::string& path);
base::Status WriteBucketSettings(const std::string& path, const app::RelayBucketSettings& s);

class BucketRelay final : public easyrsync::RelayFactory {
 public:
  // events (may be empty) hears every byte the relay moves, on the task
  // that moves it.
  static base::Result<std::shared_ptr<BucketRelay>> New(const std::string& deviceId,
                                                        const app::RelayBucketSettings& s,
                                                        const base::ContextPtr& ctx,
                                                        std::function<void(int64_t)> events = nullptr);
  ~BucketRelay() override;

  void AddNewIP(const std::string& ip) override { inner_->AddNewIP(ip); }
  bool CanUseRelay() override { return inner_->CanUseRelay(); }
  base::Status Close() override { return inner_->Close(); }
  base::Result<std::unique_ptr<easyrsync::RelayReceiver>> CreateReceiver(fs::File& syn,
                                                                        const easyrsync::RsyncRelayReq& offer,
                                                                        int64_t size) override;
  base::Result<easyrsync::RsyncRelayReq> CreateRelayReq() override { return inner_->CreateRelayReq(); }
  base::Result<std::unique_ptr<easyrsync::RelaySender>> CreateSender(fs::FilePtr file,
                                                                    const easyrsync::RsyncRelayReq& offer,
                                                                    int64_t size) override;
  std::string GetOneIP() override { return inner_->GetOneIP(); }
  uint32_t NextRelayID() override { return inner_->NextRelayID(); }

  // Bytes the relay moved into receivers and out of senders so far.
  int64_t Downloaded() const { return down_.load(); }
  int64_t Uploaded() const { return up_.load(); }

 private:
  BucketRelay(std::shared_ptr<easyrsync::RelayFactory> inner, std::function<void(int64_t)> events)
      : inner_(std::move(inner)), events_(std::move(events)) {}
  easyrsync::ByteCounter counted(easyrsync::ByteCounter c, bool up);

  std::shared_ptr<easyrsync::RelayFactory> inner_;
  const std::function<void(int64_t)> events_;
  std::atomic<int64_t> up_{0}, down_{0};
};

// A bucket for a test: the S3 stand-in (TLS on loopback, the bucket host
// "<bucket>.<account>.<domain>" pinned to 127.0.0.1, signatures checked
// with random credentials) and its settings, also as a 0600 file.
struct TestBucketOptions {
  // The address the stand-in listens on, and the one the settings pin.
  std::string host = "127.0.0.1";
  // Runs the stand-in's start and stop where it must live (a lab host's
  // task); none: in the caller.
  std::function<void(const std::function<void()>&)> run;
};

class TestBucket {
 public:
  static base::Result<std::unique_ptr<TestBucket>> New(TestBucketOptions o = {});
  ~TestBucket();
  TestBucket(const TestBucket&) = delete;
  TestBucket& operator=(const TestBucket&) = delete;

  const app::RelayBucketSettings& Settings() const { return settings_; }
  // The settings file for an `rsyncpeer` process ("relayFile").
  std::string SettingsFile() const { return dir_ + "/relay.json"; }
  // The stand-in; null once Stop ran.
  chunkrelay::r2::testing::S3Stand* Stand() { return stand_.get(); }
  // The stand-in goes as a killed server would: its listener and every
  // open connection close, and nothing answers on its port any more.
  void Stop();
  // Objects held now, and the most held at once (0 once stopped).
  size_t Objects();
  // The names of the objects held now (for failure messages).
  std::string ObjectNames();
  size_t MostObjects();
  // Every request that was not a success because of its signature.
  int BadSignatures();

 private:
  TestBucket() = default;
  std::string dir_;
  TestBucketOptions opts_;
  app::RelayBucketSettings settings_;
  std::unique_ptr<chunkrelay::r2::testing::S3Stand> stand_;
};

}  // namespace quillora::tests::rsyncpeer
