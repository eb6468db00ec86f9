// Random letter texts for nonces, temporary names and request markers; not
// for secrets.
#pragma once

#include <string>

namespace quillora::utils {

// n letters drawn uniformly from a-z and A-Z.
std::string RandStringRunes(int n);

}  // namespace quillora::utils
