/*
 * Decides from a peer's version text whether it supports a feature, by comparing it with that
 * feature's gate version. A text that does not parse supports nothing. A version equal to the gate
 * passes for the second relay and group streams, but not for transport control.
 */
#include "transport/version.h"

#include <optional>

#include "utils/semver.h"

namespace quillora::transport {

namespace {

// The comparison with a gate, or nullopt when the version does not parse.
std::optional<int> CompareWith(std::string_view version, std::string_view gate) {
  auto v = utils::ParseSemVersion(version);
  if (!v) return std::nullopt;
  static const utils::SemVersion second_relay = *utils::ParseSemVersion(kGateSecondRelay);
  static const utils::SemVersion ctl = *utils::ParseSemVersion(kGateTransportCtl);
  // Any gate other than kGateSecondRelay is compared as kGateTransportCtl, so a new gate needs its
  // own branch.
  return utils::CompareSemVersion(*v, gate == kGateSecondRelay ? second_relay : ctl);
}

}  // namespace

bool SupportsSecondRelay(std::string_view version) {
  auto c = CompareWith(version, kGateSecondRelay);
  return c && *c >= 0;
}

bool SupportsTransportCtl(std::string_view version) {
  auto c = CompareWith(version, kGateTransportCtl);
  return c && *c > 0;
}

bool SupportsGroupStream(std::string_view version) {
  auto c = CompareWith(version, kGateTransportCtl);
  return c && *c >= 0;
}

}  // namespace quillora::transport
