// The cryptographic random source of the package, with a seam that lets
// tests make it fail.
#pragma once

#include <functional>
#include <span>

#include "lib/base/error.h"

namespace quillora::conn {

// Fills buf from the system's random source. A failure is an error: callers
// never fall back to predictable bytes.
base::Status RandBytes(std::span<char> buf);

// Replaces the source (nullptr restores the system's); for tests.
void SetRandSourceForTest(std::function<base::Status(std::span<char>)> src);

}  // namespace quillora::conn
