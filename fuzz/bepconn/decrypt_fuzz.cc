// Decryption of what an untrusted or hostile device sends: encrypted names
// and encrypted file records under a fixed folder key. Nothing may stop the
// program; a record that decrypts must carry the name it was filed under.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "talvorine/lib/protocol/encryption.h"
#include "talvorine/lib/protocol/schema.h"

namespace p = talvorine::protocol;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  p::RegisterSchema();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const p::Key key = p::KeyFromPassword("f", "pw");
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Names, as they come: the layout first, then the base32, then the cipher.
  auto name = p::decryptName(in, key);
  if (name && p::encryptName(*name, key) != in) {
    // The same name has one encrypted form, slashes aside.
    auto a = p::deslashify(in), b = p::deslashify(p::encryptName(*name, key));
    if (!a || !b || *a != *b) std::abort();
  }
  // Records: the input as a wrapper record; then its bytes sealed under a
  // real file key, as a device with the password would have sealed them.
  p::FileInfo wrapper;
  if (wrapper.Unmarshal(in)) {
    auto plain = p::DecryptFileInfo(wrapper, key);
    if (plain) {
      auto n = p::decryptName(wrapper.Name, key);
      if (!n || plain->Name != *n) std::abort();
    }
  }
  p::FileInfo outer;
  outer.Name = p::encryptName("dir/file", key);
  outer.Encrypted = p::encryptBytes(in, p::FileKey("dir/file", key));
  auto plain = p::DecryptFileInfo(outer, key);
  if (plain && plain->Name != "dir/file") std::abort();
  return 0;
}
