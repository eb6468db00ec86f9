/*
 * Splits a session address at its only "://" and fills in the default port for web schemes.
 */
#include "utils/muxurl.h"

namespace quillora::utils {

base::Result<MuxUrl> ParseMuxUrl(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || url.find("://", sep + 3) != std::string_view::npos) {
    return base::Fail("url error");
  }
  std::string scheme(url.substr(0, sep));
  std::string rest(url.substr(sep + 3));
  if (scheme == "http") {
    if (rest.find(':') == std::string::npos) rest += ":80";
    return MuxUrl{"tcp", rest};
  }
  if (scheme == "https") {
    if (rest.find(':') == std::string::npos) rest += ":443";
    return MuxUrl{"tcp", rest};
  }
  return MuxUrl{scheme, rest};
}

}  // namespace quillora::utils
