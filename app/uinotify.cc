/*
 * Runs offered callbacks on a thread the constructor starts; Close sets the flag before closing
 * the queue, so the loop stops instead of draining it.
 */
#include "app/uinotify.h"

namespace quillora::app {

UINotifier::UINotifier() {
  task_ = std::thread([this] {
    while (auto p = queue_.Receive()) {
      if (closed_.load()) break;
      if (p->second) p->second(p->first);
    }
  });
}

UINotifier::~UINotifier() { Close(); }

bool UINotifier::UINotify(std::any value, Callback callback) {
  if (closed_.load()) return false;
  return queue_.TrySend({std::move(value), std::move(callback)});
}

void UINotifier::Close() {
  closed_.store(true);
  queue_.Close();
  // A thread cannot join itself.
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

}  // namespace quillora::app
