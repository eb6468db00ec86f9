// The cloud's view of an engine device or folder, kept in the free "meta"
// text of the engine's own configuration entry: the encoded ZidovDevice or
// ZidovFolder record in URL-safe base64 without padding. The empty text is
// the empty record.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "sdkbase/message/zidov.qpb.h"

namespace quillora::zidov {

base::Result<std::string> toDeviceMeta(const sdkbase::message::ZidovDevice& d);
// A text that is not URL-safe base64 fails; bytes that do not decode as the
// record fail with the decoder's error.
base::Result<sdkbase::message::ZidovDevice> fromDeviceMeta(std::string_view text);
base::Result<std::string> toFolderMeta(const sdkbase::message::ZidovFolder& f);
base::Result<sdkbase::message::ZidovFolder> fromFolderMeta(std::string_view text);

// Whether an engine device's meta names the application device `device`.
bool MetaNamesDevice(std::string_view meta, std::string_view device);

}  // namespace quillora::zidov
