// The Failure events of the database: the data is the failure's text.
#pragma once

#include <memory>
#include <string>

#include "talvorine/lib/events/events.h"

namespace talvorine::db {

class TextData final : public events::EventData {
 public:
  explicit TextData(std::string t) : text_(std::move(t)) {}
  void WriteJSON(quillora::base::JsonWriter& w) const override { w.String(text_); }
  std::string String() const override { return text_; }

 private:
  std::string text_;
};

// Logs a Failure event with the text; nothing without an event logger.
inline void LogFailure(const events::LoggerPtr& ev, std::string text) {
  if (ev) ev->Log(events::Failure, std::make_shared<TextData>(std::move(text)));
}

}  // namespace talvorine::db
