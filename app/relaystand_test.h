// The relay bucket of the tests: an S3 stand-in's certificates and name,
// and relay settings that point an instance at it on loopback.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "app/relaysettings.h"
#include "chunkrelay/r2/testing_s3.h"
#include "lib/tlsconn/testing_util.h"

namespace quillora::app::relaystand {

inline const chunkrelay::r2::Credentials kCreds{"0a1b2c3d4e5f60718293a4b5c6d7e8f9",
                                                "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"};
inline constexpr char kAccount[] = "acct";
inline constexpr char kDomain[] = "r2.test";
inline constexpr char kBucket[] = "relay";
inline constexpr char kBucketHost[] = "relay.acct.r2.test";

// A CA, the bucket's certificate and one for another name.
inline tlsconn::testing::Pki& Pki() {
  static tlsconn::testing::Pki* p = [] {
    auto* k = new tlsconn::testing::Pki();
    EXPECT_TRUE(k->MakeCa("ca"));
    EXPECT_TRUE(k->MakeCert("bucket", "ca", kBucketHost, std::string("DNS:") + kBucketHost + ",IP:127.0.0.1"));
    EXPECT_TRUE(k->MakeCert("other", "ca", "other.test", "DNS:other.test"));
    return k;
  }();
  return *p;
}

// The settings of the stand listening on port, edge probes off.
inline RelayBucketSettings Settings(int port) {
  RelayBucketSettings s;
  s.bucket = kBucket;
  s.account = kAccount;
  s.key_id = kCreds.accessKeyId;
  s.secret = kCreds.secretAccessKey;
  s.endpoint_domain = kDomain;
  s.port = port;
  s.roots_pem = Pki().Pem("ca");
  s.pin_ip = "127.0.0.1";
  s.probe_edges = false;
  return s;
}

// A stand serving the bucket's certificate.
inline std::unique_ptr<chunkrelay::r2::testing::S3Stand> NewStand() {
  return std::make_unique<chunkrelay::r2::testing::S3Stand>(Pki().Pem("bucket"), Pki().Key("bucket"), kBucketHost,
                                                            kCreds);
}

}  // namespace quillora::app::relaystand
