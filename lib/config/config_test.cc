/*
 * Checks the description text, that changing a copy leaves its source alone, and the registered
 * log facility.
 */
#include "lib/config/config.h"

#include <gtest/gtest.h>

#include "lib/logger/logger.h"

namespace quillora::config {
namespace {

TEST(FolderConfiguration, DescriptionAndCopy) {
  FolderConfiguration c{"/data/r", fs::FilesystemTypeBasic, 10};
  EXPECT_EQ(c.Description(), "aggregator:/data/r");
  auto d = c.Copy();
  EXPECT_EQ(d, c);
  d.Path = "/other";
  EXPECT_EQ(c.Path, "/data/r");
  // config.cc registers the facility during static initialisation.
  EXPECT_EQ(logger::Default().Facilities().at("config"), "Configuration loading and saving");
}

}  // namespace
}  // namespace quillora::config
