// The storage pre-configuration as the desktop shell keeps it in its
// configuration file ("storageConfig"): the record's encoding enciphered with
// the shell's storage key, or the empty text for an empty record.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "sdkbase/message/session.qpb.h"

namespace quillora::sdkbase::message {

// Default of the setting that marks a record as written by this
// application: 8 ASCII characters, the same for writer and reader.
inline constexpr std::string_view kDefaultPreConfigMagic = "QLRPRCFG";

// The stored text of cfg: "nil config" for a null record, the empty text when
// every field is zero, else BlockEncrypt of the encoding under key.
base::Result<std::string> SavePreConfig(const PreConfig* cfg, std::string_view key);

// Reads a stored text: "empty config" for "" or "nil", the decoding error
// unchanged, "magic failed" when the record's magic is not exactly magic
// (also for text that does not decipher).
base::Result<PreConfig> LoadPreConfig(std::string_view text, std::string_view key,
                                      std::string_view magic = kDefaultPreConfigMagic);

}  // namespace quillora::sdkbase::message
