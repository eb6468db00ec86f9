/*
 * Builds a request signature in layers: the request is flattened to canonical text, its hash goes
 * into the string to sign, and a key derived through chained HMACs signs that. The verifying
 * server rebuilds the same text, so a single differing byte in order, case or spacing makes the
 * signature fail.
 */
#include "lib/sigv4/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace quillora::sigv4 {

namespace {

std::string hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

// Returns the raw digest bytes, not hex, because the key derivation feeds each result in as the
// next key.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string scope(const SignInput& in) {
  return in.amzDate.substr(0, 8) + "/" + in.region + "/" + in.service + "/aws4_request";
}

std::string signedHeaders(const SignInput& in) {
  std::string out;
  for (const auto& [k, v] : in.headers) {
    if (!out.empty()) out += ';';
    out += k;
  }
  return out;
}

std::string trimSpaces(std::string_view v) {
  // Leading and trailing blanks go; inner runs become one space.
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered, then written before the next non-blank, so trailing blanks
      // vanish: " a  b " gives "a b".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return hex(md, sizeof md);
}

std::string UriEncode(std::string_view s, bool encodeSlash) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || (c == '/' && !encodeSlash)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += d[c >> 4];
      out += d[c & 15];
    }
  }
  return out;
}

std::string CanonicalQuery(const std::map<std::string, std::string>& q) {
  std::map<std::string, std::string> enc;
  // The second map sorts by encoded name, which can differ from the raw order: "A" precedes "[",
  // but "%5B" precedes "A".
  for (const auto& [k, v] : q) enc[UriEncode(k, true)] = UriEncode(v, true);
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

std::string CanonicalRequest(const SignInput& in) {
  std::string out = in.method + "\n" + in.canonicalURI + "\n" + in.canonicalQuery + "\n";
  for (const auto& [k, v] : in.headers) out += k + ":" + trimSpaces(v) + "\n";
  // Each header line already ends in a newline, so this one adds the blank line that closes the
  // header block.
  out += "\n" + signedHeaders(in) + "\n" + in.payloadHash;
  return out;
}

std::string Signature(const Credentials& c, const SignInput& in) {
  std::string toSign =
      "AWS4-HMAC-SHA256\n" + in.amzDate + "\n" + scope(in) + "\n" + Sha256Hex(CanonicalRequest(in));
  // The order of the chain is fixed: date, region, service, terminator. The date must be the same
  // eight characters that scope uses.
  std::string k = hmac("AWS4" + c.secretAccessKey, in.amzDate.substr(0, 8));
  k = hmac(k, in.region);
  k = hmac(k, in.service);
  k = hmac(k, "aws4_request");
  std::string sig = hmac(k, toSign);
  return hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

std::string Authorization(const Credentials& c, const SignInput& in) {
  return "AWS4-HMAC-SHA256 Credential=" + c.accessKeyId + "/" + scope(in) + ", SignedHeaders=" + signedHeaders(in) +
         ", Signature=" + Signature(c, in);
}

}  // namespace quillora::sigv4
