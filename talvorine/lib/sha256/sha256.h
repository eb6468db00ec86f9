// The engine's only way to compute SHA-256: a process-wide pair of
// operations, switched at start between the standard implementation and an
// accelerated one (TVHASHING), and always checked by a self-test.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "talvorine/lib/logger/logger.h"

namespace talvorine::sha256 {

namespace base = quillora::base;

using Digest = std::array<uint8_t, 32>;

// A streaming hasher: write bytes, then take the digest.
class Hasher {
 public:
  virtual ~Hasher() = default;
  virtual void Write(std::string_view b) = 0;
  virtual Digest Sum() = 0;
  virtual void Reset() = 0;
};

std::unique_ptr<Hasher> NewSHA256();
Digest SumSHA256(std::string_view b);
// 64 lower-case hexadecimal characters.
std::string Hex(const Digest& d);

inline constexpr std::string_view kStandardName = "crypto/sha256";
inline constexpr std::string_view kAcceleratedName = "sha256-simd";
// The TVHASHING word that selects the accelerated implementation.
inline constexpr std::string_view kAcceleratedWord = "simd";

// The name of the implementation in use.
std::string SelectedName();

// Chooses the implementation from TVHASHING and runs the self-test.
void SelectAlgo();
// The same with the TVHASHING text given, for tests; `clock` times the
// benchmark.
void SelectAlgoWith(std::string_view tvhashing, base::Clock& clock = base::RealClock());
// Logs the benchmark result, if a benchmark ran.
void Report();
void ReportTo(logger::Logger& l);

// One measurement in MiB/s (truncated to two decimals) of an implementation:
// the standard one (false) or the accelerated one (true).
double Measure(bool accelerated, base::Duration d, base::Clock& clock);
// "%.*f MB/s": two decimals below 1, one below 10, none from 10 up.
std::string FormatRate(double rate);
// Stops the program with "sha256 is broken" unless both operations in use
// give the known digest of the self-test text.
void SelfTest();

// For tests: forget benchmark results and go back to the standard one.
void ResetForTest();
// The benchmark results so far (0 before any benchmark).
std::pair<double, double> BenchmarkResults();

}  // namespace talvorine::sha256
