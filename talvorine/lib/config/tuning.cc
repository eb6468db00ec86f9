/*
 * Converts tuning values to their texts and names by switch, with a fallback after it for numbers
 * outside the enum, and reads texts by exact comparison.
 */
#include "talvorine/lib/config/tuning.h"

namespace talvorine::config {

std::string String(Tuning t) {
  switch (t) {
    case TuningAuto: return "auto";
    case TuningSmall: return "small";
    case TuningLarge: return "large";
  }
  return "unknown";
}

Tuning UnmarshalTuningText(std::string_view text) {
  if (text == "small") return TuningSmall;
  if (text == "large") return TuningLarge;
  // "auto" lands here too, as does "unknown", so an out-of-range value written out reads back as
  // auto.
  return TuningAuto;
}

std::string_view NameOf(Tuning t) {
  switch (t) {
    case TuningAuto: return "TUNING_AUTO";
    case TuningSmall: return "TUNING_SMALL";
    case TuningLarge: return "TUNING_LARGE";
  }
  return "";
}

}  // namespace talvorine::config
