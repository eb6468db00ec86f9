// Digests, the selection rules, the benchmark on a stepping clock and the
// rate texts.
#include "talvorine/lib/sha256/sha256.h"

#include <gtest/gtest.h>

namespace talvorine::sha256 {
namespace {

using namespace std::chrono_literals;

// Moves 10 ms forward on every reading, so each measurement does the same
// number of writes whatever the processor.
class SteppingClock final : public base::Clock {
 public:
  base::TimePoint Now() const override { return t_ += 10ms; }
  std::unique_ptr<base::Timer> AfterFunc(base::Duration, std::function<void()>) override { return nullptr; }

 private:
  mutable base::TimePoint t_{std::chrono::seconds(1700000000)};
};

class Capture final : public logger::Writer {
 public:
  base::Result<size_t> Write(std::string_view b) override {
    text += b;
    return b.size();
  }
  std::string text;
};

TEST(SHA256, KnownDigestsStreamingAndOneShot) {
  ResetForTest();
  EXPECT_EQ(Hex(SumSHA256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto h = NewSHA256();
  h->Write("a");
  h->Write("bc");
  EXPECT_EQ(Hex(h->Sum()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  h->Write("d");  // Sum did not end the stream
  EXPECT_EQ(h->Sum(), SumSHA256("abcd"));
  h->Reset();
  EXPECT_EQ(h->Sum(), SumSHA256(""));
}

TEST(SHA256, SelectionByEnvironmentWord) {
  SteppingClock clock;
  ResetForTest();
  SelectAlgoWith("", clock);
  EXPECT_EQ(SelectedName(), kStandardName);
  SelectAlgoWith("other", clock);
  EXPECT_EQ(SelectedName(), kStandardName);
  SelectAlgoWith(kAcceleratedWord, clock);
  EXPECT_EQ(SelectedName(), kAcceleratedName);
  EXPECT_EQ(Hex(SumSHA256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ResetForTest();
}

TEST(SHA256, BenchmarkWithEqualResultsKeepsStandard) {
  SteppingClock clock;
  ResetForTest();
  Capture out;
  auto l = logger::NewLogger(&out, "");
  ReportTo(*l);
  EXPECT_EQ(out.text, "");  // no benchmark ran

  SelectAlgoWith("benchmark", clock);
  EXPECT_EQ(SelectedName(), kStandardName);
  auto [std_rate, accel_rate] = BenchmarkResults();
  EXPECT_GT(std_rate, 0);
  EXPECT_EQ(std_rate, accel_rate);
  ReportTo(*l);
  std::string rate = FormatRate(std_rate);
  EXPECT_NE(out.text.find("INFO: Single thread SHA256 performance is " + rate + " using crypto/sha256 (" + rate +
                          " using sha256-simd).\n"),
            std::string::npos)
      << out.text;
  ResetForTest();
}

TEST(SHA256, MeasureTruncatesToTwoDecimals) {
  SteppingClock clock;
  // Readings 10 ms apart: 14 writes of 100 KiB, then the digest at 160 ms.
  // 1400 KiB / 0.16 s = 8.544 MiB/s, truncated.
  EXPECT_DOUBLE_EQ(Measure(false, 150ms, clock), 8.54);
}

TEST(SHA256, RateTexts) {
  EXPECT_EQ(FormatRate(0.456), "0.46 MB/s");
  EXPECT_EQ(FormatRate(5.27), "5.3 MB/s");
  EXPECT_EQ(FormatRate(731.99), "732 MB/s");
  EXPECT_EQ(FormatRate(10), "10 MB/s");
}

}  // namespace
}  // namespace talvorine::sha256
