// The notifier of the user interface: pairs of a value and a callback run
// one after another, in the order offered, on one task of their own (fixed
// to its system thread, as the interface's toolkits want), until the
// instance ends. Offering never waits: a pair is lost when the queue is
// full or the notifier has closed.
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <thread>
#include <utility>

#include "lib/base/queue.h"

namespace quillora::app {

class UINotifier {
 public:
  static constexpr size_t kQueueSize = 256;
  using Callback = std::function<void(const std::any&)>;

  UINotifier();
  ~UINotifier();
  UINotifier(const UINotifier&) = delete;
  UINotifier& operator=(const UINotifier&) = delete;

  // Offers (value, callback); false when it was dropped.
  bool UINotify(std::any value, Callback callback);
  // Ends the task after the callback running now; pairs still queued are
  // dropped. Twice is harmless; not from inside a callback.
  void Close();

 private:
  base::Queue<std::pair<std::any, Callback>> queue_{kQueueSize};
  std::atomic<bool> closed_{false};
  std::thread task_;
};

}  // namespace quillora::app
