// The plain process-wide log, beside the facility logger: bare lines
// "2006/01/02 15:04:05 text" in local time, to standard error until the
// desktop shell points it at the log file (nowhere when LOGGER_DISCARD is
// set). A few helpers write here instead of to a facility.
#pragma once

#include <memory>
#include <string_view>

#include "lib/logger/writer.h"

namespace quillora::logger {

// Writes one line; a line feed is added unless text ends with one.
void PlainPrintln(std::string_view text);
// Points the plain log at w and returns the writer it used before.
std::shared_ptr<Writer> SetPlainOutput(std::shared_ptr<Writer> w);

}  // namespace quillora::logger
