/*
 * Cuts key texts into cipher key, nonce and seed and passes these parts to the header writer and
 * the cipher connection.
 */
#include "transport/keys.h"

#include "conn/salsa20_conn.h"

namespace quillora::transport {

const base::Error& ErrShortKey() {
  static const base::Error e("key shorter than 56 bytes");
  return e;
}

base::Result<LinkKey> SplitLinkKey(std::string_view k, std::string_view what) {
  // Only the first 56 bytes count: a 60-byte key is accepted and its last 4 bytes are left out of
  // the parts.
  if (k.size() < kLinkKeySize) return base::Fail(base::Wrap(what, ErrShortKey()));
  return LinkKey{std::string(k.substr(0, 32)), std::string(k.substr(32, 8)), std::string(k.substr(40, 16))};
}

// The server key is checked first, so when both are too short the error names that one.
base::Result<LinkKeys> SplitLinkKeys(std::string_view server_key, std::string_view trans_key) {
  auto s = SplitLinkKey(server_key, "server key");
  if (!s) return base::Fail(s.error());
  auto t = SplitLinkKey(trans_key, "transfer key");
  if (!t) return base::Fail(t.error());
  return LinkKeys{std::move(*s), std::move(*t), std::string(server_key), std::string(trans_key)};
}

base::Result<std::unique_ptr<conn::MessageHeaderWriter>> NewHeaderWriter(const LinkKey& k, base::ConnPtr c) {
  return conn::NewMessageHeaderWriter(k.key, k.nonce, k.seed, std::move(c));
}

base::ConnPtr NewCipherConn(base::ConnPtr c, const LinkKey& k, std::optional<std::array<char, 32>> ran_bytes) {
  return conn::NewSalsa20Conn(std::move(c), k.key, k.nonce, k.seed, ran_bytes);
}

}  // namespace quillora::transport
