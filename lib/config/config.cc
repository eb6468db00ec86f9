#include "lib/config/config.h"

#include "lib/logger/logger.h"

namespace quillora::config {

namespace {
// Registered at program start; debug follows TVTRACE ("config" or "all").
[[maybe_unused]] logger::Logger& l = logger::Facility("config", "Configuration loading and saving");
}  // namespace

std::string FolderConfiguration::Description() const { return "aggregator:" + Path; }

}  // namespace quillora::config
