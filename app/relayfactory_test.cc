// The relay bucket's factory (offers, sealed chunks through an S3 stand-in,
// hourly removal), the pool of temporary chunk files and the range bound of
// big-file downloads.
#include "app/relayfactory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <set>

#include "app/filedownload.h"
#include "app/r2filepool.h"
#include "app/relaytexts.h"
#include "app/relaystand_test.h"
#include "app/testing_util_test.h"
#include "chunkrelay/r2/testing_s3.h"
#include "device/testing_util_test.h"
#include "easyrsync/receiver.h"
#include "lib/fs/filesystem.h"
#include "lib/tlsconn/testing_util.h"

namespace quillora::app {

namespace relayfactory_t {

namespace stdfs = std::filesystem;
namespace tt = tlsconn::testing;
namespace dt = device::testing;
using namespace std::chrono_literals;

using relaystand::kAccount;
using relaystand::kBucket;
using relaystand::kBucketHost;
using relaystand::kCreds;
using relaystand::Pki;
using relaystand::Settings;

TEST(RelayFactory, NoSettingsNoFactory) {
  base::ManualClock clock;
  RelayBucketSettings s;
  EXPECT_FALSE(s.Complete());
  EXPECT_FALSE(r2RelayFactory::New("PC1", s, "/tmp", clock));
  s.account = kAccount;
  s.key_id = kCreds.accessKeyId;
  EXPECT_FALSE(r2RelayFactory::New("PC1", s, "/tmp", clock)) << "a factory without a secret";
}

// Offers: consecutive relay numbers, the day number, a random name part and
// a key of their own; no prefix repeats across factories.
TEST(RelayFactory, OffersNeverRepeatAPrefix) {
  base::ManualClock clock(base::TimePoint(std::chrono::seconds(86399)));
  auto f = r2RelayFactory::New("PC1", Settings(1), "/tmp", clock);
  ASSERT_TRUE(f) << f.error().Text();
  auto a = (*f)->CreateRelayReq();
  clock.Advance(1s);
  auto b = (*f)->CreateRelayReq();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->RelayID, a->RelayID + 1);
  EXPECT_EQ(a->Account, kBucket);
  EXPECT_TRUE(a->PathPrefix.starts_with("0/PC1/" + std::to_string(a->RelayID) + "-")) << a->PathPrefix;
  EXPECT_TRUE(b->PathPrefix.starts_with("1/PC1/" + std::to_string(b->RelayID) + "-")) << b->PathPrefix;
  auto sa = splitRelayOffer(a->PathPrefix);
  auto sb = splitRelayOffer(b->PathPrefix);
  ASSERT_TRUE(sa && sb);
  EXPECT_NE(sa->second, sb->second) << "two offers share a key";
  EXPECT_EQ(sa->second.size(), 32u);
  // A second factory of the same device (a restart): no prefix in common.
  auto g = r2RelayFactory::New("PC1", Settings(1), "/tmp", clock);
  ASSERT_TRUE(g);
  std::set<std::string> prefixes;
  for (int i = 0; i < 50; ++i) {
    prefixes.insert(splitRelayOffer((*f)->CreateRelayReq()->PathPrefix)->first);
    prefixes.insert(splitRelayOffer((*g)->CreateRelayReq()->PathPrefix)->first);
  }
  EXPECT_EQ(prefixes.size(), 100u);
}

std::string TempFile(const std::string& dir, const std::string& name, const std::string& data) {
  std::string p = dir + "/" + name;
  std::ofstream(p, std::ios::binary) << data;
  return p;
}

// Relay numbers start at a random 32-bit value: restarted factories of one
// device do not count from the same place, nor within a narrow range.
TEST(RelayFactory, RelayNumbersStartAtRandomAcrossRestarts) {
  base::ManualClock clock;
  std::set<uint32_t> firsts;
  bool above15Bits = false;
  for (int i = 0; i < 8; ++i) {
    auto f = r2RelayFactory::New("PC1", Settings(1), "/tmp", clock);
    ASSERT_TRUE(f) << f.error().Text();
    const uint32_t first = (*f)->NextRelayID();
    firsts.insert(first);
    above15Bits = above15Bits || first > 0x8000;
    EXPECT_EQ((*f)->CreateRelayReq()->RelayID, first + 1);
  }
  EXPECT_EQ(firsts.size(), 8u) << "two restarts began at the same relay number";
  EXPECT_TRUE(above15Bits) << "every start lay below 0x8000";
}

// A whole-file relay begins at the file's last chunk on both sides: the
// partial chunk when there is one, else the last whole one; an empty file
// moves nothing. Before anything moved, each side counts the whole file as
// still to come.
TEST(RelayFactory, ChunksStartAtTheLastOne) {
  auto stand = relaystand::NewStand();
  auto f = r2RelayFactory::New("PC1", Settings(stand->Port()), "/tmp", base::RealClock());
  ASSERT_TRUE(f) << f.error().Text();
  const std::string dir = dt::TempDir("relayfactory-chunks");
  const int64_t MiB = 1 << 20;
  struct Case {
    int64_t size;
    std::vector<int64_t> order;  // chunks put, and fetched, in this order
  } cases[] = {
      {0, {}},
      {8 * MiB, {1, 0}},
      {8 * MiB + 1, {2, 1, 0}},
      {12 * MiB - 1, {2, 1, 0}},
  };
  // The chunk numbers of the requests of one method under prefix, in order.
  auto chunks = [&](const std::string& method, const std::string& prefix) {
    std::vector<int64_t> out;
    std::lock_guard lk(stand->mu);
    for (const auto& r : stand->requests) {
      const std::string head = method + " /" + prefix + "/";
      if (r.starts_with(head)) out.push_back(std::stoll(r.substr(head.size())));
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string data(static_cast<size_t>(c.size), '\0');
    uint32_t x = static_cast<uint32_t>(c.size);
    for (auto& ch : data) {
      x = x * 1103515245 + 12345;
      ch = static_cast<char>(x >> 16);
    }
    const std::string src = TempFile(dir, "src", data);
    const std::string dst = TempFile(dir, "dst", std::string(data.size(), '\0'));
    auto offer = (*f)->CreateRelayReq();
    ASSERT_TRUE(offer);
    const std::string prefix = splitRelayOffer(offer->PathPrefix)->first;
    auto in = easyrsync::LocalFs()->OpenFile(src, fs::OpenReadOnly, 0);
    auto out = easyrsync::LocalFs()->OpenFile(dst, fs::OpenReadWrite, 0);
    ASSERT_TRUE(in && out);

    auto sender = (*f)->CreateSender(std::move(*in), *offer, c.size);
    ASSERT_TRUE(sender) << sender.error().Text();
    EXPECT_EQ((*sender)->DoneOffset(false), c.size);
    ASSERT_TRUE((*sender)->SendFile(base::Background(), c.size, nullptr));
    EXPECT_TRUE(dt::Eventually([&] { return chunks("PUT", prefix).size() >= c.order.size(); }))
        << "the sender put " << chunks("PUT", prefix).size() << " of " << c.order.size() << " chunks";
    (void)(*sender)->Close();  // joins the send: nothing more is put
    EXPECT_EQ(chunks("PUT", prefix), c.order);

    auto receiver = (*f)->CreateReceiver(**out, *offer, c.size);
    ASSERT_TRUE(receiver) << receiver.error().Text();
    EXPECT_EQ((*receiver)->DoneOffset(), std::pair(c.size, c.size));
    ASSERT_TRUE((*receiver)->ReceiveFile(base::Background(), c.size, nullptr));
    EXPECT_TRUE(dt::Eventually([&] { return (*receiver)->DoneOffset().second == 0; }))
        << "the file never arrived whole: done from " << (*receiver)->DoneOffset().second;
    EXPECT_TRUE((*receiver)->Close());
    EXPECT_EQ(chunks("GET", prefix), c.order);
    ASSERT_TRUE((*out)->Close());
    std::ifstream got(dst, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(got), {}) == data) << "the file differs";
  }
  ASSERT_TRUE((*f)->Close());
  stdfs::remove_all(dir);
}

// An edge-address probe runs once at a time: a check while one runs starts
// none. Its first address becomes the endpoint and the address this side
// offers; after it, the other side's offers are ignored. A failed probe
// changes nothing, and the next check probes again.
TEST(RelayFactory, SecondCheckWhileAProbeRunsStartsNone) {
  base::ManualClock clock;
  auto s = Settings(1);
  s.pin_ip.clear();
  const std::string dir = dt::TempDir("relayfactory-probe");
  auto f = r2RelayFactory::New("PC1", s, dir, clock);
  ASSERT_TRUE(f) << f.error().Text();
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;          // guarded by mu
  bool release = false;  // guarded by mu
  (*f)->SetProbe([&]() -> base::Result<std::vector<std::string>> {
    std::unique_lock lk(mu);
    const int run = ++runs;
    cv.notify_all();
    cv.wait_for(lk, 20s, [&] { return release; });
    if (run == 2) return base::Fail("no address answered");
    return std::vector<std::string>{run == 1 ? "127.0.0.5" : "127.0.0.7", "127.0.0.8"};
  });
  std::atomic<int> dials{0};
  (*f)->SetMeasureDial([&](const std::string&, base::Duration) -> base::Result<base::ConnPtr> {
    ++dials;
    return base::Fail("refused");
  });
  auto runsNow = [&] {
    std::lock_guard lk(mu);
    return runs;
  };

  (*f)->check();
  ASSERT_TRUE(dt::Eventually([&] { return runsNow() == 1; })) << "the probe never started";
  (*f)->check();
  (*f)->check();
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(dt::Eventually([&] { return (*f)->GetOneIP() == "127.0.0.5"; })) << "the probe's address was never taken";
  EXPECT_EQ(runsNow(), 1) << "a check started a second probe while one ran";
  EXPECT_EQ((*f)->Storage().EndpointIP().first, "127.0.0.5");

  // This side has measured for itself: an offer, however settled, is not.
  clock.Advance(10min);
  (*f)->AddNewIP("127.0.0.6");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(dials.load(), 0);

  // A failed probe leaves the address; a check after it probes again.
  (*f)->check();
  ASSERT_TRUE(dt::Eventually([&] {
    if (runsNow() < 3) (*f)->check();
    return runsNow() >= 3;
  })) << "no probe after a failed one";
  ASSERT_TRUE(dt::Eventually([&] { return (*f)->GetOneIP() == "127.0.0.7"; }));
  ASSERT_TRUE((*f)->Close());
  stdfs::remove_all(dir);
}

TEST(RelayFactory, OfferForms) {
  const std::string key(64, 'a'), name(32, '0');
  struct Case {
    std::string prefix;
    bool ok;
  } cases[] = {
      {"20000/PC1/7-" + name + "#" + key, true},
      {"20000/PC1/7-" + name, false},                   // no key: nothing unsealed
      {"20000/PC1/7-" + name + "#" + key.substr(1), false},
      {"20000/PC1/7-" + name + "#" + std::string(64, 'G'), false},
      {"20000/PC1/7#" + key, false},                    // no random part
      {"20000/../7-" + name + "#" + key, false},
      {"20000/PC1/x/7-" + name + "#" + key, false},
      {"a/PC1/7-" + name + "#" + key, false},
      {"/PC1/7-" + name + "#" + key, false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(splitRelayOffer(c.prefix).has_value(), c.ok) << c.prefix;
}

// A file sent through the bucket arrives whole; the objects hold no
// plaintext; the receiver refuses another bucket's offer; a tampered object
// is never written into the file.
TEST(RelayFactory, SealedChunksThroughTheBucket) {
  chunkrelay::r2::testing::S3Stand stand(Pki().Pem("bucket"), Pki().Key("bucket"), kBucketHost, kCreds);
  auto f = r2RelayFactory::New("PC1", Settings(stand.Port()), "/tmp", base::RealClock());
  ASSERT_TRUE(f) << f.error().Text();
  (*f)->Start(base::Background());
  std::string dir = dt::TempDir("relayfactory");
  std::string data;
  for (int i = 0; data.size() < 9 * kRelayChunk + 100; ++i) data += "plaintext-marker-" + std::to_string(i) + "\n";
  std::string src = TempFile(dir, "src", data);
  std::string dst = TempFile(dir, "dst.syn", std::string(data.size(), '\0'));

  auto offer = (*f)->CreateRelayReq();
  ASSERT_TRUE(offer);
  auto in = easyrsync::LocalFs()->OpenFile(src, fs::OpenReadOnly, 0);
  ASSERT_TRUE(in);
  auto out = easyrsync::LocalFs()->OpenFile(dst, fs::OpenReadWrite, 0);
  ASSERT_TRUE(out);
  auto other = *offer;
  other.Account = "someone-elses";
  auto refused = (*f)->CreateReceiver(**out, other, static_cast<int64_t>(data.size()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "invalid account");

  auto sender = (*f)->CreateSender(std::move(*in), *offer, static_cast<int64_t>(data.size()));
  ASSERT_TRUE(sender) << sender.error().Text();
  auto receiver = (*f)->CreateReceiver(**out, *offer, static_cast<int64_t>(data.size()));
  ASSERT_TRUE(receiver) << receiver.error().Text();
  const int64_t top = static_cast<int64_t>(data.size());
  ASSERT_TRUE((*sender)->SendFile(base::Background(), top, nullptr));
  // Every object seen is sealed: no marker text in any of them. Each object
  // (chunk keys are never reused) is searched once: the stand serves no
  // request while its lock is held.
  bool plain = false;
  std::set<std::string> keys;
  auto watch = [&] {
    std::lock_guard lk(stand.mu);
    for (const auto& [k, v] : stand.objects) {
      if (!keys.insert(k).second) continue;
      if (v.find("plaintext-marker") != std::string::npos) plain = true;
    }
  };
  ASSERT_TRUE((*receiver)->ReceiveFile(base::Background(), top, nullptr));
  // Whole once every byte from 0 to the end is written (the first number
  // reaches 0 as soon as chunk 0 is begun).
  bool done = false;
  auto end = std::chrono::steady_clock::now() + 180s;
  while (!done && std::chrono::steady_clock::now() < end) {
    watch();
    done = (*receiver)->DoneOffset().second == 0;
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(done) << "the relay never delivered the whole file: done from " << (*receiver)->DoneOffset().second;
  (void)(*receiver)->Close();
  (void)(*sender)->Close();
  EXPECT_FALSE(plain) << "an object held plaintext";
  EXPECT_FALSE(keys.empty());
  for (const auto& k : keys) EXPECT_NE(k.find(splitRelayOffer(offer->PathPrefix)->first), std::string::npos) << k;
  (void)(*out)->Close();
  std::ifstream got(dst, std::ios::binary);
  std::string back((std::istreambuf_iterator<char>(got)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(back == data) << "the file differs";

  // A tampered object: its chunk is refused and nothing of it written.
  std::string dst2 = TempFile(dir, "dst2.syn", std::string(data.size(), '\0'));
  auto offer2 = (*f)->CreateRelayReq();
  auto in2 = easyrsync::LocalFs()->OpenFile(src, fs::OpenReadOnly, 0);
  auto out2 = easyrsync::LocalFs()->OpenFile(dst2, fs::OpenReadWrite, 0);
  ASSERT_TRUE(offer2 && in2 && out2);
  auto s2 = (*f)->CreateSender(std::move(*in2), *offer2, top);
  ASSERT_TRUE(s2);
  ASSERT_TRUE((*s2)->SendFile(base::Background(), top, nullptr));
  // Flip a byte of every object as it lands, before the receiver starts.
  const std::string prefix2 = splitRelayOffer(offer2->PathPrefix)->first;
  end = std::chrono::steady_clock::now() + 60s;
  size_t flipped = 0;
  while (flipped == 0 && std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard lk(stand.mu);
      for (auto& [k, v] : stand.objects) {
        if (k.find(prefix2) != std::string::npos && !v.empty()) {
          v[v.size() / 2] ^= 1;
          ++flipped;
        }
      }
    }
    if (flipped == 0) std::this_thread::sleep_for(2ms);
  }
  ASSERT_GT(flipped, 0u);
  auto r2 = (*f)->CreateReceiver(**out2, *offer2, top);
  ASSERT_TRUE(r2);
  ASSERT_TRUE((*r2)->ReceiveFile(base::Background(), top, nullptr));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ((*r2)->DoneOffset().first, top) << "a tampered chunk counted as received";
  (void)(*r2)->Close();
  (void)(*s2)->Close();
  (void)(*out2)->Close();
  (void)(*f)->Close();
  stdfs::remove_all(dir);
}

// The bucket's name is checked on every address dialled: a server
// certified for another name gets nothing, whether it answers at the
// configured address or at an edge address taken later (one a peer
// offered, say).
TEST(RelayFactory, EndpointCertifiedForAnotherNameGetsNothing) {
  auto put = [](r2RelayFactory& f) {
    base::StringReader body("sealed chunk");
    return f.Storage().UploadFile(base::Background(), "0/PC1/1-" + std::string(32, 'a') + "/0", body);
  };
  {
    chunkrelay::r2::testing::S3Stand other(Pki().Pem("other"), Pki().Key("other"), kBucketHost, kCreds);
    auto f = r2RelayFactory::New("PC1", Settings(other.Port()), "/tmp", base::RealClock());
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_FALSE(put(**f)) << "an upload went to a server certified for another name";
    std::lock_guard lk(other.mu);
    EXPECT_TRUE(other.objects.empty());
  }
  // The right server on 127.0.0.1, the wrong one on 127.0.0.2, same port;
  // no address pinned, so the first edge address offered is taken.
  chunkrelay::r2::testing::S3Stand good(Pki().Pem("bucket"), Pki().Key("bucket"), kBucketHost, kCreds);
  std::unique_ptr<chunkrelay::r2::testing::S3Stand> bad;
  try {
    bad = std::make_unique<chunkrelay::r2::testing::S3Stand>(Pki().Pem("other"), Pki().Key("other"), kBucketHost,
                                                             kCreds, "127.0.0.2:" + std::to_string(good.Port()));
  } catch (...) {
    GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  }
  auto s = Settings(good.Port());
  s.pin_ip.clear();
  auto f = r2RelayFactory::New("PC1", s, "/tmp", base::RealClock());
  ASSERT_TRUE(f) << f.error().Text();
  (*f)->Storage().ChangeEndpointIP("127.0.0.2", 5ms);
  EXPECT_FALSE(put(**f)) << "an upload went to an edge address certified for another name";
  {
    std::lock_guard lk(bad->mu);
    EXPECT_TRUE(bad->objects.empty());
  }
  // A faster address of the bucket itself is taken, and serves.
  (*f)->Storage().ChangeEndpointIP("127.0.0.1", 1ms);
  EXPECT_TRUE(put(**f)) << "the bucket itself refused the upload";
  std::lock_guard lk(good.mu);
  EXPECT_EQ(good.objects.size(), 1u);
}

// An edge address offered by the other device is measured only once the
// address in use has settled for five minutes, and only when it is a
// valid address other than the one in use; a measured one that answers is
// taken.
TEST(RelayFactory, OfferedEdgeAddressWaitsForTheAddressInUseToSettle) {
  base::ManualClock clock;
  auto s = Settings(1);
  s.pin_ip.clear();
  auto f = r2RelayFactory::New("PC1", s, "/tmp", clock);
  ASSERT_TRUE(f) << f.error().Text();
  std::mutex mu;
  std::vector<std::string> dialled;  // guarded by mu
  (*f)->SetMeasureDial([&](const std::string& address, base::Duration) -> base::Result<base::ConnPtr> {
    std::lock_guard g(mu);
    dialled.push_back(address);
    return base::ConnPair().first;
  });
  auto dials = [&] {
    std::lock_guard g(mu);
    return dialled;
  };
  (*f)->Storage().ChangeEndpointIP("127.0.0.2", 1h);
  clock.Advance(4min);
  (*f)->AddNewIP("127.0.0.3");
  clock.Advance(2min);
  for (std::string bad : {"", "127.0.0.2", "not-an-address", "127.0.0.300"}) (*f)->AddNewIP(bad);
  // Nothing is measured in the background either.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(dials().empty()) << dials().front();
  (*f)->AddNewIP("127.0.0.3");
  ASSERT_TRUE(dt::Eventually([&] { return (*f)->Storage().EndpointIP().first == "127.0.0.3"; }))
      << "the offered address was never taken";
  auto d = dials();
  ASSERT_FALSE(d.empty());
  for (const auto& a : d) EXPECT_EQ(a, "127.0.0.3:443");
  // Just switched: the next offer waits again.
  (*f)->AddNewIP("127.0.0.4");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(dials().size(), d.size());
  ASSERT_TRUE((*f)->Close());
}

// A storage that records removals.
class CountingStorage final : public chunkrelay::r2::Storage {
 public:
  void ChangeEndpointIP(const std::string&, base::Duration) override {}
  base::Result<chunkrelay::r2::ReadCloserPtr> DownloadFile(const base::ContextPtr&, const std::string&) override {
    return base::Fail(base::ErrNotExist());
  }
  std::string EndpointHost() override { return "h"; }
  std::pair<std::string, base::TimePoint> EndpointIP() override { return {}; }
  base::Result<bool> IsExists(const std::string&) override { return false; }
  base::Status RemoveFile(const std::string& key) override {
    std::lock_guard g(mu);
    removed.push_back(key);
    return base::Ok();
  }
  base::Status UploadFile(const base::ContextPtr&, const std::string&, base::Reader&) override { return base::Ok(); }
  std::vector<std::string> Removed() {
    std::lock_guard g(mu);
    return removed;
  }
  std::mutex mu;
  std::vector<std::string> removed;
};

// An object uploaded just after a tick goes at the second tick; an early
// removal goes at once.
TEST(RelayFactory, UploadedObjectsGoWithinTwoHours) {
  base::ManualClock clock;
  auto inner = std::make_shared<CountingStorage>();
  storageAutoDelete s(inner, clock);
  s.Start(base::Background());
  ASSERT_TRUE(clock.WaitForTimers(1, 10s)) << "the clean-up task never began its wait";
  clock.Advance(kRelayObjectLife);  // the first tick
  clock.Advance(1s);
  base::StringReader body("x");
  ASSERT_TRUE(s.UploadFile(base::Background(), "a", body));
  ASSERT_TRUE(dt::Eventually([&] { return s.Pending() == 1; }));
  clock.Advance(kRelayObjectLife - 1s);  // second tick: "a" is not yet an hour old
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(inner->Removed().empty());
  clock.Advance(kRelayObjectLife);  // third tick
  EXPECT_TRUE(dt::Eventually([&] { return inner->Removed() == std::vector<std::string>{"a"}; }))
      << "the object stayed past two hours";
  s.RemoveLater("b");
  EXPECT_TRUE(dt::Eventually([&] { return inner->Removed().size() == 2; }));
  s.Stop();
}

// --- the pool of chunk files

// The pool starts before the cache folder it lives in exists, and its
// folder may be removed later (a cleaned cache): chunk files are made all
// the same, in a private folder. Without them a relayed download ends.
TEST(R2FilePool, FolderMissingAtStartOrRemovedLaterIsMadeAgain) {
  base::ManualClock clock;
  const std::string top = dt::TempDir("r2pool-missing");
  const std::string dir = top + "/cache/cdnpool";
  auto pool = R2FilePool::New(2, dir, clock);
  auto check = [&](const char* when) {
    auto f = pool->NewFile();
    EXPECT_TRUE(f) << when << ": " << f.error().Text();
    struct stat st{};
    EXPECT_EQ(::stat(dir.c_str(), &st), 0) << when;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << when;
    return f ? std::move(*f) : nullptr;
  };
  auto first = check("the cache folder missing at start");
  stdfs::remove_all(top + "/cache");
  // The first file is still out, so the second is a new one.
  auto second = check("the folder removed later");
  for (auto* f : {&first, &second}) {
    if (*f) {
      EXPECT_TRUE((*f)->Close());
    }
  }
  ASSERT_TRUE(pool->Close());
  stdfs::remove_all(top);
}

TEST(R2FilePool, PrivateFilesReuseAndEviction) {
  base::ManualClock clock;
  std::string dir = dt::TempDir("r2pool") + "/cdnpool";
  stdfs::create_directories(dir + "/keep.syn");  // a folder stays
  std::ofstream(dir + "/old.syn") << "left over";
  std::ofstream(dir + "/other.txt") << "not ours";
  auto pool = R2FilePool::New(2, dir, clock);
  EXPECT_FALSE(stdfs::exists(dir + "/old.syn"));
  EXPECT_TRUE(stdfs::exists(dir + "/keep.syn"));
  EXPECT_TRUE(stdfs::exists(dir + "/other.txt"));
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto a = pool->NewFile();
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_EQ(::stat((*a)->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, kPoolFileSize);
  ASSERT_TRUE((*a)->WriteAt("hello", 10));
  const std::string pa = (*a)->Path();
  ASSERT_TRUE((*a)->Close());
  // The same file comes back, old bytes included.
  auto again = pool->NewFile();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Path(), pa);
  std::string buf(5, '\0');
  ASSERT_TRUE((*again)->ReadAt(buf, 10));
  EXPECT_EQ(buf, "hello");

  // Three out at once with two slots: the third return evicts the oldest.
  auto b = pool->NewFile();
  auto c = pool->NewFile();
  ASSERT_TRUE(b && c);
  EXPECT_EQ(pool->HandedOut(), 3u);
  const std::string first = (*again)->Path();
  ASSERT_TRUE((*again)->Close());
  clock.Advance(1s);
  ASSERT_TRUE((*b)->Close());
  clock.Advance(1s);
  ASSERT_TRUE((*c)->Close());
  EXPECT_EQ(pool->Idle(), 2u);
  EXPECT_FALSE(stdfs::exists(first)) << "the oldest idle file stayed";

  // Idle for 10 minutes with nothing out: all go.
  clock.Advance(kPoolIdle - 1s);
  EXPECT_EQ(pool->Idle(), 2u);
  clock.Advance(2s);
  EXPECT_TRUE(dt::Eventually([&] { return pool->Idle() == 0; }));
  ASSERT_TRUE(pool->Close());
  auto closed = pool->NewFile();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "already closed");
  stdfs::remove_all(stdfs::path(dir).parent_path());
}

// Idle files go only when the timer fires with nothing handed out, and
// every return that leaves nothing out starts the full 10 minutes again.
TEST(R2FilePool, IdleReleaseWaitsForTheLastReturn) {
  base::ManualClock clock;
  const std::string top = dt::TempDir("r2pool-idle");
  auto pool = R2FilePool::New(4, top + "/cdnpool", clock);
  auto take = [&] {
    auto f = pool->NewFile();
    EXPECT_TRUE(f) << f.error().Text();
    return f ? std::move(*f) : nullptr;
  };
  auto a = take();
  auto b = take();
  ASSERT_TRUE(a && b);
  const std::string pa = a->Path(), pb = b->Path();
  ASSERT_TRUE(a->Close());
  clock.Advance(kPoolIdle + 1min);  // b is out all along
  EXPECT_EQ(pool->Idle(), 1u);

  ASSERT_TRUE(b->Close());  // nothing out: the 10 minutes begin
  clock.Advance(9min);
  auto c = take();  // out when the 10 minutes end
  ASSERT_TRUE(c);
  clock.Advance(2min);
  EXPECT_EQ(pool->Idle(), 1u) << "idle files went while one was out";
  ASSERT_TRUE(c->Close());  // nothing out again: 10 minutes from here
  clock.Advance(kPoolIdle - 1s);
  EXPECT_EQ(pool->Idle(), 2u) << "idle files went before 10 minutes";

  // Out and back before the timer fires: the wait starts again.
  auto d = take();
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->Close());
  clock.Advance(2s);
  EXPECT_EQ(pool->Idle(), 2u) << "a return did not start the 10 minutes again";
  clock.Advance(kPoolIdle - 2s);
  EXPECT_TRUE(dt::Eventually([&] { return pool->Idle() == 0; })) << "idle files stayed";
  EXPECT_FALSE(stdfs::exists(pa));
  EXPECT_FALSE(stdfs::exists(pb));
  ASSERT_TRUE(pool->Close());
  stdfs::remove_all(top);
}

// A name taken by another file is tried again under another number, five
// attempts in all; the file that held the name is left as it was.
TEST(R2FilePool, NameCollisionsAreTriedFiveTimesInAll) {
  struct Case {
    std::vector<uint32_t> taken, numbers;
    std::string made;  // "": no file
    size_t drawn;
  } cases[] = {
      {{}, {7}, "7.syn", 1},
      {{1, 2}, {1, 2, 9}, "9.syn", 3},
      {{1, 2, 3, 4}, {1, 2, 3, 4, 9}, "9.syn", 5},
      {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5, 9}, "", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drawn);
    base::ManualClock clock;
    const std::string top = dt::TempDir("r2pool-names");
    const std::string dir = top + "/cdnpool";
    std::atomic<size_t> drawn{0};
    auto pool = R2FilePool::New(2, dir, clock, [&] {
      size_t i = drawn++;
      return i < c.numbers.size() ? c.numbers[i] : 0u;
    });
    for (uint32_t n : c.taken) std::ofstream(dir + "/" + std::to_string(n) + ".syn") << "someone's " << n;
    auto f = pool->NewFile();
    EXPECT_EQ(drawn.load(), c.drawn);
    if (c.made.empty()) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().Text(), "create file failed");
    } else {
      ASSERT_TRUE(f) << f.error().Text();
      EXPECT_EQ((*f)->Path(), dir + "/" + c.made);
      ASSERT_TRUE((*f)->Close());
    }
    for (uint32_t n : c.taken) {
      std::ifstream in(dir + "/" + std::to_string(n) + ".syn");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone's " + std::to_string(n));
    }
    ASSERT_TRUE(pool->Close());
    stdfs::remove_all(top);
  }
}

TEST(FileDownload, RangeBound) {
  struct Case {
    std::string header;
    int64_t want;
  } cases[] = {
      {"bytes=0-99,200-299", 300}, {"bytes=100-", 0},     {"bytes=0-99,5", 0},   {"0-9", 10},
      {"", 0},                     {"bytes=0-99,x-y", 100}, {"bytes=1-2-3", 0},
      {"bytes=-500", 0},  // the last 500 bytes: the whole file is needed
      {"bytes=0-9,-500", 0},
      {"bytes=0-99999999999999999999", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRangeMax(c.header), c.want) << c.header;
}

// A thumbnail key never leaves its device's folder of the cache.
TEST(MirrorThumbnail, KeysStayInTheDeviceFolder) {
  struct Case {
    std::string device, rest, want;
  } cases[] = {
      {"NAS1", "private/a.jpg", "NAS1/imageonline/small/NAS1/private/a.jpg"},
      {"NAS1", "private//b/./c.jpg", "NAS1/imageonline/small/NAS1/private/b/c.jpg"},
      {"NAS1", "../OTHER/private/a.jpg", ""},
      {"NAS1", "private/../../x", ""},
      {"NAS1", "private\\..\\..\\x", ""},
      {"NAS1", "", ""},
      {"NAS1", ".", ""},
      {"../x", "private/a.jpg", ""},
      {"a/b", "private/a.jpg", ""},
      {"", "private/a.jpg", ""},
  };
  for (const auto& c : cases) {
    auto k = smallThumbnailKey(c.device, c.rest);
    if (c.want.empty()) {
      ASSERT_FALSE(k) << c.device << " " << c.rest << " -> " << *k;
      EXPECT_EQ(k.error().Text(), "invalid path");
    } else {
      ASSERT_TRUE(k) << c.device << " " << c.rest;
      EXPECT_EQ(*k, c.want);
    }
  }
}

}  // namespace relayfactory_t
}  // namespace quillora::app
