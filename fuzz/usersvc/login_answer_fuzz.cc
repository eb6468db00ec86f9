// The login answer as the user service decodes it (from the cloud and from
// the stored device list): a record or an error, never a crash; a decoded
// record written again decodes to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/base/jsonrec.h"
#include "lib/base/jsonrec_read.h"
#include "sdkbase/message/records.h"

namespace msg = quillora::sdkbase::message;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = quillora::base::FromJson<msg::UserPhoneLoginResponse>(text);
  if (!r) return 0;
  std::string once = quillora::base::ToJson(*r);
  auto back = quillora::base::FromJson<msg::UserPhoneLoginResponse>(once);
  if (!back) std::abort();
  if (quillora::base::ToJson(*back) != once) std::abort();
  return 0;
}
