// Link keys: the server key of the registration, a user's transfer key and
// a relay's key are 56 bytes or more, used as a cipher key (bytes 0-31), a
// nonce (32-39) and a seed (40-55) for the message header and the Salsa20
// connections. A shorter key fails the operation that needs it.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "conn/header.h"
#include "lib/base/conn.h"
#include "lib/base/error.h"

namespace quillora::transport {

inline constexpr size_t kLinkKeySize = 56;

// "key shorter than 56 bytes" (wrapped with the key's name).
const base::Error& ErrShortKey();

struct LinkKey {
  std::string key;    // 32 bytes
  std::string nonce;  // 8 bytes
  std::string seed;   // 16 bytes
};

// what names the key in the error: "server key", "transfer key", ...
base::Result<LinkKey> SplitLinkKey(std::string_view k, std::string_view what);

// The server key and the user's transfer key, both split.
struct LinkKeys {
  LinkKey server;
  LinkKey trans;
  // The texts as the application gave them.
  std::string server_text, trans_text;
};
base::Result<LinkKeys> SplitLinkKeys(std::string_view server_key, std::string_view trans_key);

// A header writer over conn keyed by k.
base::Result<std::unique_ptr<conn::MessageHeaderWriter>> NewHeaderWriter(const LinkKey& k, base::ConnPtr conn);
// The Salsa20 connection over conn keyed by k, continuing past a header's
// random bytes (or exchanging its own prefixes when there are none).
base::ConnPtr NewCipherConn(base::ConnPtr conn, const LinkKey& k,
                            std::optional<std::array<char, 32>> ran_bytes = std::nullopt);

}  // namespace quillora::transport
