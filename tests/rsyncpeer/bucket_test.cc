// Whole-file pushes between two processes whose relay goes through a real
// bucket: our S3 stand-in on loopback over TLS (test CA, virtual-host name,
// every signature checked), the application's relay factory on both sides
// (sealed chunks, the key inside the offer). A large push meets in the
// middle and leaves nothing in the bucket; a bucket that dies or fails
// every request mid-push leaves the stream to carry the rest.
#include <openssl/evp.h>

#include <thread>

#include "chunkrelay/r2/testing_s3.h"
#include "easyrsync/receiver.h"
#include "easyrsync/relay.h"
#include "tests/rsyncpeer/testing_util_test.h"

namespace quillora::tests::rsyncpeer {
namespace {

using easyrsync::kRelayChunkSize;

std::string Sha256(std::string_view b) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(b.data(), b.size(), out, &len, EVP_sha256(), nullptr);
  static const char x[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    s += x[out[i] >> 4];
    s += x[out[i] & 15];
  }
  return s;
}

class BucketPushTest : public TwoProcessTest {
 protected:
  void SetUp() override {
    auto b = TestBucket::New();
    ASSERT_TRUE(b) << b.error().Text();
    s3_ = std::move(*b);
    TwoProcessTest::SetUp();
  }
  TestBucket* RelayBucket() override { return s3_.get(); }

  int64_t RelayDown() { return receiver_->Call({{"cmd", "records"}}).value("relayDown", int64_t{0}); }
  // Waits (bounded) until the bucket holds no object; false if it still does.
  bool BucketEmpties() {
    auto until = std::chrono::steady_clock::now() + kBound;
    while (s3_->Objects() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return s3_->Objects() == 0;
  }

  std::unique_ptr<TestBucket> s3_;
};

// 100 MiB over a slowed stream: the stream brings the head, the bucket the
// tail from the top down, the two meet, the file is the source byte for
// byte, every object of the offer is gone and no more than five waited at
// once.
TEST_F(BucketPushTest, HundredMiBMeetInTheMiddle) {
  sender_->hooks.peerType = 1;
  // About 12 MiB/s on the stream (256 KiB writes).
  sender_->hooks.writeDelayUs = 20000;
  const int64_t size = 100 * kMiB;
  std::string data = RandomBytes(static_cast<size_t>(size), 81);
  WriteFile(Src("big"), data);
  const std::string want = Sha256(data);
  data.clear();
  auto r = Push(Src("big"), Dst("big"));
  ASSERT_TRUE(r.done) << "the push did not end within its bound";
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Sha256(ReadFile(Dst("big"))), want);
  auto f = FileRequests(1);
  ASSERT_EQ(f.size(), 1u);
  ASSERT_TRUE(f[0].resp.Relay.has_value() && f[0].resp.Relay->Choose) << "the receiver took no relay";
  const int64_t down = RelayDown();
  std::printf("stream %lld bytes, bucket %lld bytes, most objects at once %zu\n", static_cast<long long>(f[0].in),
              static_cast<long long>(down), s3_->MostObjects());
  EXPECT_GE(down, 2 * kRelayChunkSize) << "the bucket carried too little to meet in the middle";
  EXPECT_GE(f[0].in, 2 * kRelayChunkSize) << "the stream carried too little to meet in the middle";
  EXPECT_LT(f[0].in, size) << "the stream carried everything";
  EXPECT_TRUE(BucketEmpties()) << "left in the bucket: " << s3_->ObjectNames();
  EXPECT_LE(s3_->MostObjects(), 5u);
  EXPECT_EQ(s3_->BadSignatures(), 0);
  EXPECT_FALSE(Exists(easyrsync::SynPath(Dst("big"))));
  EXPECT_FALSE(Exists(easyrsync::OpsPath(Dst("big"))));
}

// The bucket fails once the relay is under way: every request answered
// with an error, or the server gone (listener and connections closed). The
// push completes over the stream with the right bytes.
TEST_F(BucketPushTest, BucketLostMidPushStreamCarriesTheRest) {
  sender_->hooks.peerType = 1;
  const int64_t size = 40 * kMiB;
  auto answerAll = [&](std::function<chunkrelay::r2::testing::S3Stand::Answer(const httpserver::Request&)> h) {
    std::lock_guard lk(s3_->Stand()->mu);
    s3_->Stand()->hook = std::move(h);
  };
  struct Case {
    std::string name;
    std::function<void()> fail, reset;
  } cases[] = {
      {"every request fails",
       [&] {
         answerAll([](const httpserver::Request&) {
           return chunkrelay::r2::testing::S3Stand::Answer{503, "ServiceUnavailable", "Please reduce your request rate."};
         });
       },
       [&] { answerAll(nullptr); }},
      // Last: nothing answers on the bucket's port afterwards.
      {"server gone", [&] { s3_->Stop(); }, [] {}},
  };
  int seed = 82;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    std::string data = RandomBytes(static_cast<size_t>(size), seed++);
    const std::string name = "lost" + std::to_string(seed);
    WriteFile(Src(name), data);
    sender_->hooks.writeDelayUs = 20000;
    PushResult r;
    std::thread push([&] { r = Push(Src(name), Dst(name)); });
    // The fault comes once the first chunk has come through the bucket.
    auto until = std::chrono::steady_clock::now() + kBound;
    int64_t before = RelayDown();
    while (RelayDown() - before < kRelayChunkSize && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool relayed = RelayDown() - before >= kRelayChunkSize;
    c.fail();
    // The stream's pace no longer matters.
    sender_->hooks.writeDelayUs = 0;
    push.join();
    c.reset();
    EXPECT_TRUE(relayed) << "no chunk came through the bucket within " << kBound.count() << " s";
    ASSERT_TRUE(r.done) << "the push did not end within its bound";
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(ReadFile(Dst(name)) == data) << "the destination is not the source";
    auto f = FileRequests(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].err, "");
    EXPECT_FALSE(Exists(easyrsync::SynPath(Dst(name))));
  }
}

}  // namespace
}  // namespace quillora::tests::rsyncpeer
