/*
 * Stores log lines in a bounded vector and serves copies of them. NewRecorder hooks a MemRecorder
 * into a logger as a handler, so each accepted line arrives through Append, while readers call
 * Since and Clear. One mutex guards the vector between them.
 */
#include "talvorine/lib/logger/recorder.h"

#include <cstdlib>

#include "lib/base/json.h"

namespace talvorine::logger {

namespace {

class MemRecorder final : public Recorder {
 public:
  MemRecorder(size_t size, size_t initial, base::Clock& clock) : size_(size), initial_(initial), clock_(clock) {
    lines_.reserve(size);
  }

  void Append(LogLevel level, const std::string& msg) {
    base::TimePoint now = clock_.Now();
    std::lock_guard lk(mut_);
    if (lines_.size() == size_) {
      // Keep the first lines and the marker; shift the rest towards the front.
      size_t from = initial_ > 0 ? initial_ + 1 : 0;
      // With 5 places and 1 first line, from is 2: places 0 and 1 stay, 3 and 4 move down to 2 and
      // 3, and the new line overwrites the last.
      for (size_t i = from; i + 1 < lines_.size(); i++) lines_[i] = std::move(lines_[i + 1]);
      lines_.back() = Line{now, msg, level};
      return;
    }
    lines_.push_back(Line{now, msg, level});
    // The size equals initial_ just once after a start or Clear, as the marker pushes it past that
    // value.
    if (initial_ > 0 && lines_.size() == initial_) {
      lines_.push_back(Line{clock_.Now(), "...", level});
    }
  }

  void Clear() override {
    std::lock_guard lk(mut_);
    lines_.clear();
  }

  std::vector<Line> Since(base::TimePoint t) override {
    std::lock_guard lk(mut_);
    for (size_t i = 0; i < lines_.size(); i++) {
      if (lines_[i].When > t) return {lines_.begin() + static_cast<ptrdiff_t>(i), lines_.end()};
    }
    return {};
  }

 private:
  const size_t size_;
  const size_t initial_;
  base::Clock& clock_;
  std::mutex mut_;
  std::vector<Line> lines_;  // guarded by mut_; capacity fixed at size_
};

}  // namespace

std::string Line::MarshalJSON() const {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("when").Time(When, base::LocalOffset(When));
  w.Field("message", Message);
  w.Field("level", static_cast<int64_t>(Level));
  w.EndObject();
  return w.Take();
}

std::shared_ptr<Recorder> NewRecorder(Logger& l, LogLevel level, size_t size, size_t initial, base::Clock& clock) {
  // The shifting of a full recorder must stay inside the kept lines.
  if (size < 1 || (initial != 0 && initial + 2 > size)) std::abort();
  auto r = std::make_shared<MemRecorder>(size, initial, clock);
  // The handler shares ownership, so the recorder lives on with it even if the caller drops the
  // returned pointer.
  l.AddHandler(level, [r](LogLevel lvl, const std::string& msg) { r->Append(lvl, msg); });
  return r;
}

}  // namespace talvorine::logger
