#include "talvorine/lib/config/constants.h"

#include "talvorine/lib/util/utils.h"

namespace talvorine::config {

namespace {

std::string ListenAddress(std::string_view scheme, int port) {
  return util::Address(scheme, "0.0.0.0:" + std::to_string(port));
}

std::string DiscoveryAddress(std::string_view host, std::string_view key, std::string_view id) {
  return "https://" + std::string(host) + "/v2/?" + std::string(key) + "&id=" + std::string(id);
}

}  // namespace

const std::vector<std::string>& DefaultListenAddresses() {
  static const std::vector<std::string> v = {ListenAddress("tcp", DefaultTCPPort), std::string(kRelayPoolAddress),
                                             ListenAddress("quic", DefaultQUICPort)};
  return v;
}

const std::vector<std::string>& DefaultDiscoveryServersV4() {
  static const std::vector<std::string> v = {DiscoveryAddress(kDiscoveryMainHost, "noannounce", kDiscoveryMainID),
                                             DiscoveryAddress(kDiscoveryV4Host, "nolookup", kDiscoveryV4ID)};
  return v;
}

const std::vector<std::string>& DefaultDiscoveryServersV6() {
  static const std::vector<std::string> v = {DiscoveryAddress(kDiscoveryMainHost, "noannounce", kDiscoveryMainID),
                                             DiscoveryAddress(kDiscoveryV6Host, "nolookup", kDiscoveryV6ID)};
  return v;
}

const std::vector<std::string>& DefaultDiscoveryServers() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> all = DefaultDiscoveryServersV4();
    all.insert(all.end(), DefaultDiscoveryServersV6().begin(), DefaultDiscoveryServersV6().end());
    return all;
  }();
  return v;
}

const std::vector<std::string>& DefaultPrimaryStunServers() {
  static const std::vector<std::string> v = {std::string(kPrimaryStunServer)};
  return v;
}

const std::vector<std::string>& DefaultFallbackStunServers() {
  static const std::vector<std::string> v(kFallbackStunServers.begin(), kFallbackStunServers.end());
  return v;
}

}  // namespace talvorine::config
