// The two optional event services of an engine instance: the audit service
// writes every event of the instance as one JSON line to a byte sink, the
// verbose service writes a short description of most events to the "app"
// log at verbose level.
#pragma once

#include <memory>
#include <string>

#include "lib/base/io.h"
#include "talvorine/lib/svcutil/supervisor.h"

namespace talvorine::events {
class Logger;
using LoggerPtr = std::shared_ptr<Logger>;
struct Event;
}  // namespace talvorine::events

namespace talvorine::app {

namespace base = quillora::base;

// Writes each event to w as {"id","globalID","time","type","data"} and a
// line feed; a failed write is skipped. Returns when ctx ends.
class auditService final : public svcutil::Service {
 public:
  auditService(std::shared_ptr<base::Writer> w, events::LoggerPtr evLogger)
      : w_(std::move(w)), evLogger_(std::move(evLogger)) {}
  base::Status Serve(const base::ContextPtr& ctx) override;
  std::string String() const override;

 private:
  std::shared_ptr<base::Writer> w_;
  events::LoggerPtr evLogger_;
};

class verboseService final : public svcutil::Service {
 public:
  explicit verboseService(events::LoggerPtr evLogger) : evLogger_(std::move(evLogger)) {}
  base::Status Serve(const base::ContextPtr& ctx) override;
  std::string String() const override;

 private:
  events::LoggerPtr evLogger_;
};

// The verbose line of an event; "" for the kinds that get none and for data
// of an unexpected shape.
std::string formatEvent(const events::Event& ev);

}  // namespace talvorine::app
