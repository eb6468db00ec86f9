// ldns for C++: its common header defines true, false and bool as macros
// unless <stdbool.h> came first, which would break every later header.
#pragma once

#include <stdbool.h>  // NOLINT: must precede ldns

#include <ldns/ldns.h>
