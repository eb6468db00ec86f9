/*
 * Keeps one process-wide Settings behind a mutex; GetSettings returns a copy, which later changes
 * by SetSettings do not touch.
 */
#include "zidov/settings.h"

#include <mutex>

namespace quillora::zidov {

namespace {

std::mutex& settingsMu() {
  static std::mutex mu;
  return mu;
}

Settings& current() {
  static Settings s;
  return s;
}

}  // namespace

Settings GetSettings() {
  std::lock_guard g(settingsMu());
  return current();
}

void SetSettings(Settings s) {
  std::lock_guard g(settingsMu());
  current() = std::move(s);
}

}  // namespace quillora::zidov
