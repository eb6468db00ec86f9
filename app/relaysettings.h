// The relay bucket's settings. No credential is built into the program:
// without an account, a key id and a secret the instance has no relay and
// every transfer goes over the peer link alone.
#pragma once

#include <string>

namespace quillora::app {

struct RelayBucketSettings {
  std::string bucket = "relay02";
  std::string account;  // selects the endpoint host: <account>.<endpoint_domain>
  std::string key_id;
  std::string secret;
  // The endpoint's domain and port; empty: the bucket client's defaults.
  std::string endpoint_domain;
  int port = 443;
  // PEM certificates the endpoint must chain to; empty: the system's roots.
  // The endpoint's host name is checked whatever address is dialled.
  std::string roots_pem;
  // An address to dial for the endpoint from the start (tests); the chosen
  // edge address replaces it.
  std::string pin_ip;
  // Probe the edge addresses on network changes (tests switch it off: the
  // probe dials addresses on the internet).
  bool probe_edges = true;

  bool Complete() const { return !account.empty() && !key_id.empty() && !secret.empty(); }
};

}  // namespace quillora::app
