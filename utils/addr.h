// The computer's addresses: private-range test, the local addresses that
// carry outbound traffic, the public addresses as echo services see them, an
// interface's IPv4 address, and IPv4 number and network tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/httpclient/client.h"

namespace quillora::utils {

// Outside endpoints, each a deployment setting.
struct AddressSettings {
  // Destination of the unconnected probe that picks the outbound IPv4
  // source address; nothing is sent to it.
  std::string dns_resolver = "1.1.1.1";
  // Base URL of the IPv4 address-echo service ("/dyndns/getip" is added).
  std::string ipv4_echo_url = "http://ipecho.quillora.invalid";
  // The IPv6 address-echo server (also the IPv6 probe's destination).
  std::string ipv6_echo_addr = "2001:db8::9";
  int ipv6_echo_port = 9000;
  // AES-128 key shared with the IPv6 echo server.
  std::string ipv6_echo_key = "Hq3VzRk8WmTd6YcN";
};
AddressSettings GetAddressSettings();
void SetAddressSettings(AddressSettings s);

bool IsPrivateIP(std::string_view ip);
base::Result<std::string> GetOutboundIP();
base::Result<std::string> GetOutboudIPV6();
base::Result<std::string> getDDNSIP2(const httpclient::Client& client, const std::string& url);
// The public IPv4 address, or empty on any failure.
std::string GetDDNSIP(const httpclient::Client& client);
base::Result<std::string> GetDDNSIPV6(std::string_view local_addr);
base::Result<std::string> GetInterfaceIpv4Addr(std::string_view name);
// Big-endian value of an IPv4 address (also of its IPv4-mapped form); 0 for
// anything else.
uint64_t Ipv4ToLong(std::string_view ip);
// True when network b ("10.1.0.0/16") lies inside network a.
bool ContainsCIDR(std::string_view a, std::string_view b);

}  // namespace quillora::utils
