/*
 * Keeps one process-wide CloudSettings value behind a mutex; a reader gets a copy, which later
 * sets leave unchanged.
 */
#include "app/api/settings.h"

#include <mutex>

namespace quillora::app::api {
namespace {

std::mutex mu;
CloudSettings& Current() {
  static CloudSettings s;
  return s;
}

}  // namespace

CloudSettings GetCloudSettings() {
  std::lock_guard lk(mu);
  return Current();
}

void SetCloudSettings(CloudSettings s) {
  std::lock_guard lk(mu);
  Current() = std::move(s);
}

}  // namespace quillora::app::api
