/*
 * Starts the bepserve program with its configuration as a JSON argument and reads the listening
 * address from its output, so that a caller gets either an object ready to dial or an error.
 */
#include <nlohmann/json.hpp>

#include <sstream>

#include "tests/fakemodel/bepserve.h"

namespace quillora::tests::fakemodel {

base::Result<std::unique_ptr<BepServe>> BepServe::Start(const nlohmann::json& config, const std::string& logdir) {
  std::unique_ptr<BepServe> s(new BepServe());
  try {
    s->prog_ = std::make_unique<netlab::Program>(std::vector<std::string>{BEPSERVE_PROGRAM, config.dump()},
                                                 logdir + "/bepserve.log");
  } catch (const netlab::Error& e) {
    return base::Fail(std::string("bepserve: ") + e.what());
  }
  if (!s->prog_->WaitOutput("\"addr\"", std::chrono::seconds(10)))
    return base::Fail("bepserve did not listen within 10 s: " + s->prog_->Output());
  std::istringstream lines(s->prog_->Output());
  for (std::string line; std::getline(lines, line);) {
    // Lines that are not JSON are skipped, and a later addr line would replace an earlier one.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.contains("addr")) s->addr_ = j["addr"].get<std::string>();
  }
  if (s->addr_.empty()) return base::Fail("bepserve said: " + s->prog_->Output());
  return s;
}

}  // namespace quillora::tests::fakemodel
