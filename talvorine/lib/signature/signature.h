// Checks an ECDSA signature over a data stream, as the upgrade code does for
// downloaded releases: the signed value is the stream's SHA-256 digest
// written as 64 lower-case hexadecimal characters.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "lib/base/error.h"

namespace talvorine::signature {

namespace base = quillora::base;

// Reads up to n bytes into buf; 0 at the end of the stream.
using ReadFunc = std::function<base::Result<size_t>(char* buf, size_t n)>;

// No error when `sig` (PEM) is a valid signature of the data by `pubkey`
// (PEM, a PKIX ECDSA public key).
base::Status Verify(std::string_view pubkey, std::string_view sig, const ReadFunc& data);
base::Status Verify(std::string_view pubkey, std::string_view sig, std::string_view data);

}  // namespace talvorine::signature
