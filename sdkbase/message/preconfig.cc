#include "sdkbase/message/preconfig.h"

#include "utils/blockcipher.h"

namespace quillora::sdkbase::message {

base::Result<std::string> SavePreConfig(const PreConfig* cfg, std::string_view key) {
  if (cfg == nullptr) return base::Fail("nil config");
  std::string enc = cfg->Marshal();
  if (enc.empty()) return std::string();
  return utils::BlockEncrypt(key, enc);
}

base::Result<PreConfig> LoadPreConfig(std::string_view text, std::string_view key, std::string_view magic) {
  if (text.empty() || text == "nil") return base::Fail("empty config");
  PreConfig cfg;
  // Text that does not decipher is read as an empty record, which the magic
  // check then refuses.
  if (auto plain = utils::BlockDecrypt(key, text); plain) {
    if (auto st = cfg.Unmarshal(*plain); !st) return base::Fail(st.error());
  }
  if (cfg.Magic != magic) return base::Fail("magic failed");
  return cfg;
}

}  // namespace quillora::sdkbase::message
