/*
 * Builds the backend's two shared error values once, on first use, and wraps errors together with
 * advice.
 */
#include "talvorine/lib/db/backend/backend.h"

#include <fmt/format.h>

namespace talvorine::db::backend {

const base::Error& ErrClosed() {
  static const base::Error e("database is closed");
  return e;
}

const base::Error& ErrNotFound() {
  static const base::Error e("key not found");
  return e;
}

base::Error ErrorSuggestion(base::Error inner, std::string_view suggestion) {
  // Must come before inner is moved into the wrapper.
  std::string text = fmt::format("{} ({})", inner.Text(), suggestion);
  return base::Error(std::move(text), std::move(inner));
}

}  // namespace talvorine::db::backend
