// Helpers of the application core's tests: the "appbase" log lines and
// bounded waits.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/log.h"
#include "lib/base/clock.h"
#include "lib/logger/logger.h"
#include "lib/logger/writer.h"

namespace quillora::app {

using namespace std::chrono_literals;

// Every wait of these tests fails after this long (real time).
inline constexpr base::Duration kBound = 10s;

// Lines of the logger, debug of "appbase" included; nothing is printed.
class LogCapture {
 public:
  static void Install() {
    static bool once = [] {
      (void)logger::SwitchDefault(logger::Discard());
      (void)Log();  // registered first, or registering would reset its debug switch
      logger::Default().SetDebug("appbase", true);
      logger::Default().AddHandler(logger::LevelDebug, [](logger::LogLevel, const std::string& line) {
        std::lock_guard lk(mu());
        lines().push_back(line);
      });
      return true;
    }();
    (void)once;
  }
  static size_t Count(std::string_view part) {
    std::lock_guard lk(mu());
    return static_cast<size_t>(std::count_if(lines().begin(), lines().end(),
                                             [&](const std::string& l) { return l.find(part) != l.npos; }));
  }
  // Waits until a line holds every part; the line, or "" after kBound.
  static std::string WaitFor(std::vector<std::string_view> parts) {
    auto end = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lk(mu());
        for (const std::string& l : lines()) {
          if (std::all_of(parts.begin(), parts.end(), [&](std::string_view p) { return l.find(p) != l.npos; })) {
            return l;
          }
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    return "";
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
};

}  // namespace quillora::app
