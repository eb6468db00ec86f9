// The device service's hot paths beside their anchors: the mirror listing
// of a 100,000-file tree (the walk, the object stream and the listing
// delta against an empty copy, read back by the peer's side) against
// `find -printf | sort` over the same tree; and device tokens verified per
// second against one HMAC-SHA256 of the same bytes with OpenSSL.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "bench/common/reporter.h"
#include "conn/pack.h"
#include "device/service.h"
#include "easyrsync/syncpath.h"
#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "sdkbase/message/fi.qpb.h"
#include "tests/testdevice/testdevice.h"
#include "utils/blockcipher.h"
#include "utils/timetext.h"

extern char** environ;

namespace {

using namespace quillora;
namespace api = app::api;
namespace msg = sdkbase::message;
namespace stdfs = std::filesystem;

// 100 * 1000 = 100,000 files. Both listing rows report this product as their items, which lets
// main turn their rates into a time ratio.
constexpr int kDirs = 100, kPerDir = 1000;

// Stands for a peer that holds no earlier listing: the first read already meets the end of file,
// so the delta has nothing to build on.
class EmptyCopy final : public easyrsync::SyncPathReader {
 public:
  base::Result<size_t> Read(std::span<char>) override { return base::Fail(base::ErrEOF()); }
  base::Result<size_t> ReadAt(std::span<char>, int64_t) override { return base::Fail(base::ErrEOF()); }
  base::Status SigSent() override { return base::Ok(); }
};

// Drops the data and counts it. Returning the full size tells the caller that nothing is left to
// write.
class CountingWriter final : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view d) override {
    bytes += d.size();
    return d.size();
  }
  size_t bytes = 0;
};

// The tree, the device and the registered user that all rows share. Any set-up step whose failure
// is checked here aborts the process, so the rows never see a half-built fixture.
struct Fixture {
  std::string dir, root;
  // Nothing here advances this clock, so the token made from its tick does not age during the run.
  // The service gets a pointer to it and must not outlive it.
  base::ManualClock clock;
  std::unique_ptr<tests::testdevice::TestDevice> app;
  std::shared_ptr<api::DeviceService> service;
  msg::DeviceUser user;
  std::string token;

  Fixture() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/devusersbenchXXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    root = dir + "/tree";
    for (int d = 0; d < kDirs; ++d) {
      std::string sub = root + "/album" + std::to_string(d);
      stdfs::create_directories(sub);
      // The temporary stream creates an empty file and closes it at the end of the statement.
      for (int f = 0; f < kPerDir; ++f) std::ofstream(sub + "/IMG_" + std::to_string(f) + ".jpg");
    }
    app = std::move(*tests::testdevice::TestDevice::New(
        {.device_id = "BENCH001", .device_type = api::DeviceType::DeviceTypeShare}));
    device::ServiceOptions o;
    o.clock = &clock;
    o.thumbnail_workers = 0;
    service = device::NewService(*app, o);
    user.UserId = 1;
    user.UserToken = "u-1";
    user.DeviceHash = std::string(32, 'h');
    msg::DeviceRoot r;
    r.Name = "main";
    r.AbsPath = root;
    user.RootPaths["main"] = sdkbase::protowire::Box<msg::DeviceRoot>(r);
    if (!service->DeviceUserSetup(user, nullptr)) std::abort();
    // Built from the same device hash and user token that DeviceUserSetup has just registered, and
    // from the service's own clock.
    token = utils::HashSession("r4nd0m-r4nd0m", utils::RefTimeTick(clock), user.DeviceHash, user.UserToken, "1");
  }
  ~Fixture() {
    (void)service->Close();
    // The service was built on the app, so it is released before the app is closed; the tree goes
    // last.
    service.reset();
    (void)app->Close();
    stdfs::remove_all(dir);
  }
};

Fixture* g_fix = nullptr;

void BM_FindSort(benchmark::State& state) {
  // The doubled backslash leaves \n for find itself to expand, and LC_ALL=C makes sort compare
  // plain bytes.
  const std::string cmd = "find " + g_fix->root + " -type f -printf '%P %s %T@ %m\\n' | LC_ALL=C sort > /dev/null";
  for (auto _ : state) {
    const char* argv[] = {"sh", "-c", cmd.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
      state.SkipWithError("spawn failed");
      return;
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  state.SetItemsProcessed(state.iterations() * kDirs * kPerDir);
}
// Wall time, since the work is done in child processes whose CPU time is not this process's own.
BENCHMARK(BM_FindSort)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MirrorListing(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    msg::MirrorPathRequest req;
    msg::MirrorPath mp;
    mp.Root = "main";
    mp.IconVal = 0x7f;
    req.MirrorPath = sdkbase::protowire::Box<msg::MirrorPath>(mp);
    auto [c, s] = base::ConnPair(1 << 20);
    // The request is captured by reference, which holds because the thread is joined before the
    // iteration ends; the connection end is copied.
    std::thread server([&req, s = s] {
      (void)g_fix->service->MirrorPathResponse(base::Background(), req, "u-1", s);
      (void)s->Close();
    });
    msg::MirrorPathMessage head;
    // The first answer arrives on the same connection as the listing, so it has to be taken off
    // before the sync starts reading.
    if (!conn::UnpackConnMessage(*c, head)) state.SkipWithError("no first answer");
    EmptyCopy prev;
    CountingWriter w;
    if (auto sync = easyrsync::CdcSyncPathRequest(base::Background(), prev, w, c)) {
      // The items themselves are not used; draining the queue to its end is what waits for the
      // sync to finish.
      while ((*sync)->Queue().Receive()) {
      }
    }
    (void)c->Close();
    server.join();
    // Overwritten each time, so the counter shows the size of one listing, not a sum.
    bytes = w.bytes;
  }
  state.counters["listing_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * kDirs * kPerDir);
}
BENCHMARK(BM_MirrorListing)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HmacSha256(benchmark::State& state) {
  // The bytes the token's MAC covers: a, b and the user token, under the
  // user's device hash.
  const std::string key = g_fix->user.DeviceHash;
  const std::string data = "r4nd0m-r4nd0m" + utils::RefTimeTick(g_fix->clock) + g_fix->user.UserToken;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &len);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HmacSha256);

void BM_VerifyDeviceToken(benchmark::State& state) {
  for (auto _ : state) {
    // Checks the same token each time and stops at the first refusal, since a rate of refusals
    // would say nothing about verifying.
    auto r = g_fix->service->VerifyDeviceToken(g_fix->token);
    if (!r) {
      state.SkipWithError("the token does not verify");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyDeviceToken);

}  // namespace

int main(int argc, char** argv) {
  // Three repetitions by default: the ratios compare medians.
  quillora::bench::common::InitializeWithRepetitions(argc, argv);
  // Created before any benchmark runs, so making the 100,000 files is not timed.
  auto fix = std::make_unique<Fixture>();
  g_fix = fix.get();
  quillora::bench::common::CounterReporter rep({"items_per_second"});
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Looked up by prefix because the full names carry suffixes such as "/iterations:3/real_time".
  double find = rep.Rate("BM_FindSort"), mirror = rep.Rate("BM_MirrorListing");
  // A row left out by a filter has rate 0, so its line is skipped instead of dividing by zero.
  if (find > 0 && mirror > 0) {
    // The rates are divided the other way round to give a time ratio: 400,000 files/s for find and
    // 200,000 for the mirror print 2.00x.
    std::printf("ratio %-22s %.2fx the time of %s (target <= 1.50x)\n", "BM_MirrorListing", find / mirror,
                "BM_FindSort");
  }
  double hmac = rep.Rate("BM_HmacSha256"), verify = rep.Rate("BM_VerifyDeviceToken");
  if (hmac > 0 && verify > 0) {
    // A plain rate ratio: 500,000 tokens/s against 1,000,000 MACs/s print 0.50x, so higher is
    // better here.
    std::printf("ratio %-22s %.2fx the rate of %s (target >= 0.50x)\n", "BM_VerifyDeviceToken", verify / hmac,
                "BM_HmacSha256");
  }
  g_fix = nullptr;
  fix.reset();
  benchmark::Shutdown();
  return 0;
}
