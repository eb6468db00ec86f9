/*
 * Builds and tags folder-sync cluster requests. NewClusterRequest fills in the ids and a fresh
 * random text, then hands the request to SignClusterRequest, which must come last because the tag
 * covers those fields. A server key that is too short ends the call with an error instead of a
 * request.
 */
#include "sdkbase/message/cluster.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace quillora::sdkbase::message {

std::string NewClusterRandom() {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out;
  while (out.size() < 32) {
    // 208 is 4 * 52, so each letter stands for exactly four byte values. A batch keeps about 52 of
    // its 64 bytes on average, and the outer loop draws again if fewer than 32 pass.
    unsigned char b[64];
    if (RAND_bytes(b, sizeof b) != 1) std::abort();  // no randomness: nothing safe to do
    for (unsigned char c : b) {
      // 52 letters: drop values that would bias the choice.
      if (c < 208 && out.size() < 32) out += kLetters[c % 52];
    }
  }
  return out;
}

base::Status SignClusterRequest(ZidovClusterRequest& req, std::string_view server_key, std::string_view user_token) {
  if (server_key.size() < kClusterKeyBytes) return base::Fail("server key too short");
  // The tag is computed over a copy with Hash emptied, so an old tag does not feed into the new
  // one.
  ZidovClusterRequest unsigned_req = req;
  unsigned_req.Hash.clear();
  unsigned_req.XXX_unrecognized.clear();
  std::string data = unsigned_req.Marshal();
  data.append(user_token);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), server_key.data(), static_cast<int>(kClusterKeyBytes),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  req.Hash.assign(reinterpret_cast<const char*>(mac), len);
  return {};
}

base::Result<ZidovClusterRequest> NewClusterRequest(int64_t device_bussiness_id, std::string protocol_device_id,
                                                    std::string_view server_key, std::string_view user_token) {
  ZidovClusterRequest req;
  req.DeviceBussinessId = device_bussiness_id;
  req.ProtocolDeviceId = std::move(protocol_device_id);
  req.Random = NewClusterRandom();
  if (auto st = SignClusterRequest(req, server_key, user_token); !st) return base::Fail(st.error());
  return req;
}

}  // namespace quillora::sdkbase::message
