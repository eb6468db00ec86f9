// Request signing of the object-storage API (signature version 4 with
// HMAC-SHA256): the canonical request, the string to sign, the derived key
// and the Authorization header.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quillora::sigv4 {

struct Credentials {
  std::string accessKeyId;
  std::string secretAccessKey;
};

inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// What a signature covers. Header names are lower case; every header in
// headers is signed.
struct SignInput {
  std::string method;
  std::string canonicalURI;    // the path as sent (already encoded)
  std::string canonicalQuery;  // sorted, encoded "a=1&b=2"
  std::map<std::string, std::string> headers;
  std::string payloadHash;  // hex SHA-256 of the body
  std::string amzDate;      // "20261215T140000Z"
  std::string region;
  std::string service;
};

std::string Sha256Hex(std::string_view data);
// Percent-encodes all but A-Z a-z 0-9 - . _ ~ (and '/' unless encodeSlash).
std::string UriEncode(std::string_view s, bool encodeSlash);
// "k1=v1&k2=v2" from a map (keys and values encoded, keys sorted).
std::string CanonicalQuery(const std::map<std::string, std::string>& q);
std::string CanonicalRequest(const SignInput& in);
std::string Signature(const Credentials& c, const SignInput& in);
// "AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=...".
std::string Authorization(const Credentials& c, const SignInput& in);

}  // namespace quillora::sigv4
