// The encryption layer of every connection: folders that this device shares
// with the peer under a password are encrypted on the way out
// (encryptedConnection) and decrypted on the way in (encryptedModel); all
// other folders pass unchanged. Both halves read one key table.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "talvorine/lib/protocol/connection.h"
#include "talvorine/lib/protocol/encryption.h"
#include "talvorine/lib/sync/sync.h"

namespace talvorine::protocol {

using KeyDerivation = std::function<std::map<std::string, Key>(const std::map<std::string, std::string>&)>;

// Folder ID to folder key, for one connection.
class folderKeyRegistry {
 public:
  // derive makes the keys of new passwords (tests replace it).
  explicit folderKeyRegistry(std::map<std::string, Key> keys, KeyDerivation derive = keysFromPasswords);
  std::optional<Key> get(const std::string& folder) const;
  // Derives the keys of all entries, then swaps them in whole: folders
  // missing from the map lose their key. The derivation (scrypt per
  // folder) runs before the lock is taken, so traffic of the connection
  // never waits for it. Calls of their own follow one another, so the
  // last call's keys are the ones that stay.
  void setPasswords(const std::map<std::string, std::string>& passwords);

 private:
  const KeyDerivation derive_;
  std::mutex setMu_;  // one setPasswords at a time
  std::unique_ptr<sync::RWMutex> mut_;
  std::map<std::string, Key> keys_;  // guarded by mut_
};

std::unique_ptr<Connection> newEncryptedConnection(std::unique_ptr<Connection> raw,
                                                   std::shared_ptr<folderKeyRegistry> keys);
std::unique_ptr<Model> newEncryptedModel(std::unique_ptr<Model> inner, std::shared_ptr<folderKeyRegistry> keys);

}  // namespace talvorine::protocol
