// The relay's request signing is the shared signature-version-4 signer.
#pragma once

#include "lib/sigv4/sigv4.h"

namespace quillora::chunkrelay::r2 {

using sigv4::Authorization;
using sigv4::CanonicalQuery;
using sigv4::CanonicalRequest;
using sigv4::Credentials;
using sigv4::kEmptyPayloadHash;
using sigv4::Sha256Hex;
using sigv4::Signature;
using sigv4::SignInput;
using sigv4::UriEncode;

}  // namespace quillora::chunkrelay::r2
