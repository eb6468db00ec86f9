// What the configuration tests share: device IDs of one repeated byte, whole
// files as text, and the engine logger's lines as the tests see them.
#pragma once

#include <array>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "talvorine/lib/logger/logger.h"
#include "talvorine/lib/protocol/deviceid.h"

namespace talvorine::config::testing {

inline protocol::DeviceID Id(uint8_t b) {
  std::array<uint8_t, 32> a{};
  a.fill(b);
  return protocol::DeviceID(a);
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One process-wide handler (handlers stay for the process) keeps the lines
// of every level while a capture is open.
class LogCapture {
 public:
  LogCapture() {
    static std::once_flag once;
    std::call_once(once, [] {
      logger::Default().AddHandler(logger::LevelDebug, [](logger::LogLevel level, const std::string& msg) {
        std::lock_guard lk(Mu());
        if (Open()) Lines().push_back({level, msg});
      });
    });
    std::lock_guard lk(Mu());
    Lines().clear();
    Open() = true;
  }
  ~LogCapture() {
    std::lock_guard lk(Mu());
    Open() = false;
  }

  struct Line {
    logger::LogLevel level;
    std::string text;
  };
  std::vector<Line> Take() {
    std::lock_guard lk(Mu());
    return Lines();
  }
  // The lines of one level that contain `part`.
  size_t Count(logger::LogLevel level, std::string_view part) {
    size_t n = 0;
    for (const Line& l : Take()) n += l.level == level && l.text.find(part) != std::string::npos;
    return n;
  }

 private:
  static std::mutex& Mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<Line>& Lines() {
    static std::vector<Line> l;
    return l;
  }
  static bool& Open() {
    static bool o = false;
    return o;
  }
};

}  // namespace talvorine::config::testing
