// How an application instance hosts its sync engines (zidovservice.h).
#pragma once

#include <functional>

namespace quillora::app {

struct ZidovOptions {
  // Off: the instance hosts no engine (its accessors answer empty).
  bool enabled = true;
  // Runs on the creating task, under the slot's lock, before each engine
  // is made (tests hold a creation there).
  std::function<void(int slot)> before_create;
};

}  // namespace quillora::app
