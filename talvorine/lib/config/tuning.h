// The database tuning setting of the engine's options: automatic, or the
// small or large profile, with its text forms for the file and the REST form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "talvorine/lib/util/fields.h"

namespace talvorine::config {

namespace base = quillora::base;

enum class Tuning : int32_t {
  TUNING_AUTO = 0,
  TUNING_SMALL = 1,
  TUNING_LARGE = 2,
};
inline constexpr Tuning TuningAuto = Tuning::TUNING_AUTO;
inline constexpr Tuning TuningSmall = Tuning::TUNING_SMALL;
inline constexpr Tuning TuningLarge = Tuning::TUNING_LARGE;

// "auto", "small" or "large"; "unknown" for any other value.
std::string String(Tuning t);
inline std::string MarshalText(Tuning t) { return String(t); }
// Exactly "small" or "large"; any other text (letter case counts) is auto.
Tuning UnmarshalTuningText(std::string_view text);
// The schema's value name ("TUNING_AUTO", ...), empty for other values.
std::string_view NameOf(Tuning t);

}  // namespace talvorine::config

template <>
struct talvorine::util::TextForm<talvorine::config::Tuning> {
  static std::string ToText(talvorine::config::Tuning t) { return talvorine::config::String(t); }
  static quillora::base::Status FromText(talvorine::config::Tuning& t, std::string_view s) {
    t = talvorine::config::UnmarshalTuningText(s);
    return quillora::base::Ok();
  }
};
