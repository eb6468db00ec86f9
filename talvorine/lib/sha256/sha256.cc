/*
 * Serves SHA-256 through two function tables, one of which an atomic pointer marks as current.
 * NewSHA256 and SumSHA256 read that pointer on each call, so a switch affects later calls, while
 * an existing hasher keeps the digest it was built with. SelectAlgoWith may move the pointer by a
 * fixed word or by timing both tables, then runs the self-test on whichever is current. The best
 * rates stay under a mutex for ReportTo to log. Failing digest calls abort the process, because
 * the hashing interface has no error result.
 */
#include "talvorine/lib/sha256/sha256.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

namespace talvorine::sha256 {

namespace {

// The standard implementation: a digest context that looks the algorithm up
// for each hasher.
class EvpHasher final : public Hasher {
 public:
  // Reset also does the first initialisation, and its null check covers a failed context
  // allocation.
  explicit EvpHasher(const EVP_MD* md) : md_(md), ctx_(EVP_MD_CTX_new()) { Reset(); }
  ~EvpHasher() override { EVP_MD_CTX_free(ctx_); }
  void Write(std::string_view b) override {
    if (EVP_DigestUpdate(ctx_, b.data(), b.size()) != 1) std::abort();
  }
  // Finalising a context ends its use until the next init, so the copy takes that step and ctx_
  // can accept more writes.
  Digest Sum() override {
    Digest d{};
    // Sum does not end the stream: finish a copy.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned int n = 0;
    if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, ctx_) != 1 || EVP_DigestFinal_ex(copy, d.data(), &n) != 1) {
      std::abort();
    }
    EVP_MD_CTX_free(copy);
    return d;
  }
  void Reset() override {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, md_, nullptr) != 1) std::abort();
  }

 private:
  // Borrowed, not freed here; kept so that Reset can start again with the same algorithm.
  const EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

// The accelerated implementation: OpenSSL's vector-instruction code with the
// algorithm fetched once for the process, so small writes pay no lookup.
const EVP_MD* FetchedMD() {
  // The static makes the fetch happen once, even with concurrent first callers; the result is held
  // until the process ends.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// One selectable implementation. The two operations are separate function pointers, so one-shot
// hashing needs no heap-allocated hasher.
struct Impl {
  std::string_view name;
  std::unique_ptr<Hasher> (*make)();
  Digest (*sum)(std::string_view);
};

Digest OneShot(const EVP_MD* md, std::string_view b) {
  Digest d{};
  unsigned int n = 0;
  if (EVP_Digest(b.data(), b.size(), d.data(), &n, md, nullptr) != 1) std::abort();
  return d;
}

const Impl kStandard{
    kStandardName,
    [] { return std::unique_ptr<Hasher>(new EvpHasher(EVP_sha256())); },
    [](std::string_view b) { return OneShot(EVP_sha256(), b); },
};
const Impl kAccelerated{
    kAcceleratedName,
    [] { return std::unique_ptr<Hasher>(new EvpHasher(FetchedMD())); },
    [](std::string_view b) { return OneShot(FetchedMD(), b); },
};

// Starts at the standard table, so hashing works before any selection has run. Both tables have
// static storage, so a loaded pointer stays valid.
std::atomic<const Impl*> g_impl{&kStandard};

std::mutex g_bench_mu;
double g_std_rate = 0;    // guarded by g_bench_mu
double g_accel_rate = 0;  // guarded by g_bench_mu

constexpr int kPasses = 3;
constexpr base::Duration kMeasureTime = std::chrono::milliseconds(150);
constexpr size_t kBufSize = 102400;

constexpr std::string_view kSelfTestText = "Talvorine sha256 self test 01\n";
// Must be lower-case, since it is compared with the output of Hex; changing the text above means
// recomputing it.
constexpr std::string_view kSelfTestDigest = "6e1c3d6b04b3ddc3b46221ec6c557c6855181d5e08ff5d87f44b52380218abaa";

logger::LoggerPtr Facility() {
  static logger::LoggerPtr l = logger::Default().NewFacility("sha256", "SHA256 hashing package");
  return l;
}

}  // namespace

std::unique_ptr<Hasher> NewSHA256() { return g_impl.load(std::memory_order_acquire)->make(); }

Digest SumSHA256(std::string_view b) { return g_impl.load(std::memory_order_acquire)->sum(b); }

// The high nibble comes first: 0xe3 gives 'e' (14), then '3'.
std::string Hex(const Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string SelectedName() { return std::string(g_impl.load()->name); }

// Hashes one pseudo-random buffer repeatedly until d has passed. The clock has to advance, or the
// loop does not end.
double Measure(bool accelerated, base::Duration d, base::Clock& clock) {
  const Impl& impl = accelerated ? kAccelerated : kStandard;
  auto h = impl.make();
  std::string buf(kBufSize, '\0');
  std::mt19937_64 rng(static_cast<uint64_t>(clock.Now().time_since_epoch().count()));
  for (char& c : buf) c = static_cast<char>(rng());
  base::TimePoint start = clock.Now();
  uint64_t bytes = 0;
  while (clock.Now() - start < d) {
    h->Write(buf);
    bytes += kBufSize;
  }
  (void)h->Sum();
  // Read after Sum, so finishing the digest counts as measured time.
  double secs = std::chrono::duration<double>(clock.Now() - start).count();
  if (secs <= 0) return 0;
  double rate = static_cast<double>(bytes) / secs / (1 << 20);
  // Cuts instead of rounding: 8.544 becomes 854.4, then 854, then 8.54.
  return std::trunc(rate * 100) / 100;
}

std::string FormatRate(double rate) {
  // The unrounded rate picks the precision, so 9.99 gets one decimal and prints as 10.0.
  int decimals = rate < 1 ? 2 : rate < 10 ? 1 : 0;
  return fmt::format("{:.{}f} MB/s", rate, decimals);
}

void SelfTest() {
  auto h = NewSHA256();
  h->Write(kSelfTestText);
  // Checks both the streaming and the one-shot path, since they go through different function
  // pointers.
  if (Hex(h->Sum()) != kSelfTestDigest || Hex(SumSHA256(kSelfTestText)) != kSelfTestDigest) {
    std::fputs("sha256 is broken\n", stderr);
    std::abort();
  }
}

// Words other than the two handled here leave the current selection as it is, but the self-test
// still runs.
void SelectAlgoWith(std::string_view tvhashing, base::Clock& clock) {
  if (tvhashing == kAcceleratedWord) {
    g_impl.store(&kAccelerated, std::memory_order_release);
  } else if (tvhashing == "benchmark") {
    // Held for all the passes, so ReportTo and BenchmarkResults wait until the rates are complete.
    std::lock_guard lk(g_bench_mu);
    for (int i = 0; i < kPasses; i++) {
      // Keeps the best pass, so a briefly busy machine lowers a result less. Rates from an earlier
      // benchmark also take part in the maximum.
      g_std_rate = std::max(g_std_rate, Measure(false, kMeasureTime, clock));
      g_accel_rate = std::max(g_accel_rate, Measure(true, kMeasureTime, clock));
    }
    // A tie does not switch.
    if (g_accel_rate > g_std_rate) g_impl.store(&kAccelerated, std::memory_order_release);
  }
  SelfTest();
}

void SelectAlgo() {
  const char* v = std::getenv("TVHASHING");
  // A string_view must not be built from a null pointer, so an unset variable becomes empty text.
  SelectAlgoWith(v ? v : "");
}

void ReportTo(logger::Logger& l) {
  double selected, other;
  std::string_view other_name;
  {
    std::lock_guard lk(g_bench_mu);
    if (g_impl.load() == &kStandard) {
      selected = g_std_rate;
      other = g_accel_rate;
      other_name = kAcceleratedName;
    } else {
      selected = g_accel_rate;
      other = g_std_rate;
      other_name = kStandardName;
    }
  }
  // Zero is the starting value of both rates, so nothing is logged before a benchmark.
  if (selected == 0) return;
  l.Infof("Single thread SHA256 performance is {} using {} ({} using {}).", FormatRate(selected), SelectedName(),
          FormatRate(other), other_name);
}

void Report() { ReportTo(*Facility()); }

void ResetForTest() {
  std::lock_guard lk(g_bench_mu);
  g_std_rate = g_accel_rate = 0;
  g_impl.store(&kStandard);
}

std::pair<double, double> BenchmarkResults() {
  std::lock_guard lk(g_bench_mu);
  return {g_std_rate, g_accel_rate};
}

}  // namespace talvorine::sha256
