// The model's logger facility, "model".
#pragma once

#include "talvorine/lib/logger/logger.h"

namespace talvorine::model {

logger::Logger& Log();
const logger::LoggerPtr& LogPtr();

}  // namespace talvorine::model
