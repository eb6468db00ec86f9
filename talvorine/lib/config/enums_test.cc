// Text forms of the configuration's enumerations: what is written, what is
// read back, and the fallbacks for values and texts outside the tables.
#include <gtest/gtest.h>

#include "talvorine/lib/config/tuning.h"

namespace talvorine::config {
namespace {

TEST(Enums, Tuning) {
  struct Case {
    std::string_view text;
    Tuning want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"auto", TuningAuto}, {"small", TuningSmall}, {"large", TuningLarge},
           {"LARGE", TuningAuto}, {"", TuningAuto}, {"unknown", TuningAuto}, {" small", TuningAuto}}) {
    EXPECT_EQ(UnmarshalTuningText(c.text), c.want) << c.text;
  }
  EXPECT_EQ(String(TuningSmall), "small");
  EXPECT_EQ(String(Tuning(7)), "unknown");
  EXPECT_EQ(NameOf(TuningLarge), "TUNING_LARGE");
  EXPECT_EQ(NameOf(Tuning(7)), "");
}

}  // namespace
}  // namespace talvorine::config
