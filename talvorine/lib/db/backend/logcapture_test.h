// Collects the engine logger's lines (info and above) for the tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "talvorine/lib/logger/logger.h"

namespace talvorine::db::backend::testing {

// The first Get registers the handler, once for the process, so earlier lines are missed. The
// object is never freed because the handler keeps a pointer to it.
class LogLines {
 public:
  static LogLines& Get() {
    static LogLines* l = [] {
      auto* x = new LogLines;
      logger::Default().AddHandler(logger::LevelInfo, [x](logger::LogLevel, const std::string& m) {
        std::lock_guard g(x->mu_);
        x->lines_.push_back(m);
      });
      return x;
    }();
    return *l;
  }
  void Clear() {
    std::lock_guard g(mu_);
    lines_.clear();
  }
  // Matches a whole message, not a part of one; a prefix added by the logger would prevent a
  // match.
  bool Has(const std::string& line) {
    std::lock_guard g(mu_);
    for (const auto& l : lines_)
      if (l == line) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace talvorine::db::backend::testing
