/*
 * Wraps a Connection and a Model so that traffic of folders with a key is encrypted when sent and
 * decrypted when received. Each folder call looks its key up in the shared folderKeyRegistry;
 * without a key it goes through to the wrapped object. Requests need the most work: names, sizes,
 * offsets and hashes are translated between the plain file and its encrypted layout, and the two
 * Request methods mirror each other's arithmetic. Replacing the passwords through the connection
 * also changes what the model side sees, provided both were built with the same registry.
 */
#include "talvorine/lib/protocol/encrypted.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "lib/base/quote.h"
#include "talvorine/lib/protocol/buffers.h"
#include "talvorine/lib/protocol/checks.h"
#include "talvorine/lib/protocol/stop.h"
#include "talvorine/lib/rand/rand.h"

namespace talvorine::protocol {

namespace {

// The error is allocated once and never deleted, so the reference stays valid even while the
// program shuts down.
const base::Error& ErrShortRequest() {
  static const base::Error* e = new base::Error("short request");
  return *e;
}
const base::Error& ErrShortResponse() {
  static const base::Error* e = new base::Error("short response");
  return *e;
}

// Owns the ciphertext that replaces the inner model's response. Close and Wait have nothing to do,
// and the view from Data lasts as long as this object.
class rawResponse final : public RequestResponse {
 public:
  explicit rawResponse(std::string data) : data_(std::move(data)) {}
  void Close() override {}
  std::string_view Data() const override { return data_; }
  void Wait() override {}

 private:
  std::string data_;
};

class encryptedConnection final : public Connection {
 public:
  encryptedConnection(std::unique_ptr<Connection> raw, std::shared_ptr<folderKeyRegistry> keys)
      : raw_(std::move(raw)), keys_(std::move(keys)) {}

  base::Status Index(const base::ContextPtr& ctx, const std::string& folder, std::vector<FileInfo> files) override {
    // files was passed by value, so encrypting in place leaves the caller's own list alone. The
    // key is a copy too and stays usable if the passwords change during the call.
    if (auto key = keys_->get(folder)) encryptAll(files, *key);
    return raw_->Index(ctx, folder, std::move(files));
  }
  base::Status IndexUpdate(const base::ContextPtr& ctx, const std::string& folder,
                           std::vector<FileInfo> files) override {
    if (auto key = keys_->get(folder)) encryptAll(files, *key);
    return raw_->IndexUpdate(ctx, folder, std::move(files));
  }

  // Asks for the encrypted counterpart of a plain block, opens the answer with the file's key and
  // returns exactly the size asked for. Folders without a key are requested with the arguments
  // unchanged.
  base::Result<std::string> Request(const base::ContextPtr& ctx, const std::string& folder, const std::string& name,
                                    int64_t blockNo, int64_t offset, int64_t size, const std::string& hash,
                                    uint32_t weakHash, bool fromTemporary) override {
    auto key = keys_->get(folder);
    if (!key) return raw_->Request(ctx, folder, name, blockNo, offset, size, hash, weakHash, fromTemporary);
    // The untrusted peer stores the blocks as encrypted: each one 40 bytes
    // longer and at least 1024 bytes before that, at the fake offsets.
    std::string encName = encryptName(name, *key);
    // Each earlier block has grown by the overhead, so block 3 at 393216 is found at 393216 + 3 *
    // 40 = 393336. A size of 131072 becomes 131112, and 500 becomes 1024 + 40 = 1064.
    int64_t encOffset = offset + blockNo * kBlockOverhead;
    int64_t encSize = std::max(size, kMinPaddedSize) + kBlockOverhead;
    // The hashes describe plain data, which the peer does not hold, so they are left out.
    auto data = raw_->Request(ctx, folder, encName, blockNo, encOffset, encSize, std::string(), 0, false);
    if (!data) return data;
    auto plain = DecryptBytes(*data, FileKey(name, *key));
    if (!plain) return plain;
    // Must come before the resize, which would otherwise lengthen a short answer with zero bytes.
    if (static_cast<int64_t>(plain->size()) < size) return base::Fail(ErrShortResponse());
    // Cuts off the padding, for example from 1024 bytes to the 500 asked for. The max keeps a
    // negative size from turning into a huge unsigned one.
    plain->resize(static_cast<size_t>(std::max<int64_t>(size, 0)));
    return plain;
  }

  void DownloadProgress(const base::ContextPtr& ctx, const std::string& folder,
                        std::vector<FileDownloadProgressUpdate> updates) override {
    // An untrusted peer has no use for the names it would reveal.
    if (keys_->get(folder)) return;
    raw_->DownloadProgress(ctx, folder, std::move(updates));
  }

  void SetFolderPasswords(const std::map<std::string, std::string>& passwords) override {
    keys_->setPasswords(passwords);
  }

  void Close(const base::Error& reason) override { raw_->Close(reason); }
  bool Closed() const override { return raw_->Closed(); }
  // Forwarded as it is, whether or not its folders have keys.
  void ClusterConfig(protocol::ClusterConfig config) override { raw_->ClusterConfig(std::move(config)); }
  DeviceID ID() const override { return raw_->ID(); }
  void Start() override { raw_->Start(); }
  protocol::Statistics Statistics() const override { return raw_->Statistics(); }
  std::string Crypto() const override { return raw_->Crypto(); }
  base::TimePoint EstablishedAt() const override { return raw_->EstablishedAt(); }
  int Priority() const override { return raw_->Priority(); }
  base::Addr RemoteAddr() const override { return raw_->RemoteAddr(); }
  std::string String() const override { return raw_->String(); }
  std::string Transport() const override { return raw_->Transport(); }
  std::string Type() const override { return raw_->Type(); }

 private:
  static void encryptAll(std::vector<FileInfo>& files, const Key& key) {
    for (FileInfo& f : files) f = encryptFileInfo(f, key);
  }

  const std::unique_ptr<Connection> raw_;
  const std::shared_ptr<folderKeyRegistry> keys_;
};

class encryptedModel final : public Model {
 public:
  encryptedModel(std::unique_ptr<Model> inner, std::shared_ptr<folderKeyRegistry> keys)
      : inner_(std::move(inner)), keys_(std::move(keys)) {}

  base::Status Index(const DeviceID& device, const std::string& folder, std::vector<FileInfo> files) override {
    if (auto key = keys_->get(folder)) {
      // One bad record rejects the whole list before the inner model sees any of it.
      if (auto st = decryptChecked(files, *key); !st) return st;
    }
    return inner_->Index(device, folder, std::move(files));
  }
  base::Status IndexUpdate(const DeviceID& device, const std::string& folder, std::vector<FileInfo> files) override {
    if (auto key = keys_->get(folder)) {
      if (auto st = decryptChecked(files, *key); !st) return st;
    }
    return inner_->IndexUpdate(device, folder, std::move(files));
  }

  // Undoes the translation made by encryptedConnection::Request, asks the inner model for the
  // plain block, then pads and encrypts the answer. The checks come before the inner call, so a
  // refused request never reaches the model.
  base::Result<RequestResponsePtr> Request(const DeviceID& device, const std::string& folder, const std::string& name,
                                           int32_t blockNo, int32_t size, int64_t offset, const std::string& hash,
                                           uint32_t weakHash, bool fromTemporary) override {
    auto key = keys_->get(folder);
    if (!key) {
      if (size > static_cast<int64_t>(kMaxBlockSize)) return base::Fail(ErrCodeInvalidFile());
      return inner_->Request(device, folder, name, blockNo, size, offset, hash, weakHash, fromTemporary);
    }
    auto plainName = decryptName(name, *key);
    if (!plainName) return base::Fail(base::Wrap("decrypting name", plainName.error()));
    // The decrypted name is held to the rules the wire name was held to.
    if (!checkFilename(*plainName)) return base::Fail(ErrCodeInvalidFile());
    // Keeps the subtraction below positive. The sending half asks for at least 1064 bytes, which
    // becomes 1024 here even if the block itself is shorter.
    if (size < kMinPaddedSize) return base::Fail(ErrShortRequest());
    int32_t plainSize = static_cast<int32_t>(size - kBlockOverhead);
    // Widened to 64 bits before multiplying. Offset 393336 for block 3 gives 393216 again, while
    // offset 100 for block 5 gives -100 and is refused.
    int64_t plainOffset = offset - int64_t{blockNo} * kBlockOverhead;
    if (plainOffset < 0) return base::Fail(ErrCodeInvalidFile());
    // The file key depends on the plain name, so the name has to be decrypted first.
    Key fileKey = FileKey(*plainName, *key);

    // Hashes are encrypted with the block's offset as additional data;
    // records written without it still decrypt.
    auto plainHash = decryptDeterministic(hash, fileKey, blockHashAdditionalData(plainOffset));
    // If this second attempt fails as well, its error is the one reported.
    if (!plainHash) plainHash = decryptDeterministic(hash, fileKey);
    if (!plainHash) return base::Fail(base::Wrap("decrypting block hash", plainHash.error()));

    auto res = inner_->Request(device, folder, *plainName, blockNo, plainSize, plainOffset, *plainHash, 0, false);
    if (!res) return res;
    // A view into the response, which therefore must stay open until the data has been encrypted
    // below.
    std::string_view data = (*res)->Data();
    std::string padded;
    // A short block is filled up with random bytes: 10 bytes of data become 1024, and 1064 once
    // encrypted. The requester knows the real size and cuts the rest away.
    if (data.size() < static_cast<size_t>(kMinPaddedSize)) {
      padded.resize(static_cast<size_t>(kMinPaddedSize));
      std::memcpy(padded.data(), data.data(), data.size());
      auto [got, err] = rand::Read(padded.data() + data.size(), padded.size() - data.size());
      // A partial read counts as a failure too, since the remaining bytes would be zeros instead
      // of random.
      if (err || got != padded.size() - data.size())
        Stop("catastrophic randomness failure" + (err ? ": " + err->Text() : std::string()));
      data = padded;
    }
    std::string enc = encryptBytes(data, fileKey);
    (*res)->Close();
    return RequestResponsePtr(std::make_unique<rawResponse>(std::move(enc)));
  }

  base::Status DownloadProgress(const DeviceID& device, const std::string& folder,
                                std::vector<FileDownloadProgressUpdate> updates) override {
    // Dropped for folders with a key, yet reported as success so that the caller sees no failure.
    if (keys_->get(folder)) return base::Ok();
    return inner_->DownloadProgress(device, folder, std::move(updates));
  }

  void Closed(const DeviceID& device, const base::Error& reason) override { inner_->Closed(device, reason); }
  base::Status ClusterConfig(const DeviceID& device, protocol::ClusterConfig config) override {
    return inner_->ClusterConfig(device, std::move(config));
  }

 private:
  // Decrypts the records in place and holds them to the name rules again:
  // the sealed name is what the model files the record under.
  static base::Status decryptChecked(std::vector<FileInfo>& files, const Key& key) {
    if (auto st = decryptFileInfos(files, key); !st) {
      // A record that opens but disagrees with its encrypted name is a protocol error; other
      // decryption failures are returned unchanged.
      if (st.error().Is(ErrEncryptedNameMismatch())) return base::Fail(ProtocolError(st.error()));
      return st;
    }
    // Runs after decryption because the real names are only readable then. The first bad name ends
    // the check and is quoted in the error.
    for (const FileInfo& f : files) {
      if (auto st = checkNames(f); !st) return base::Fail(ProtocolError(base::Wrap(base::Quote(f.Name), st.error())));
    }
    return base::Ok();
  }

  const std::unique_ptr<Model> inner_;
  const std::shared_ptr<folderKeyRegistry> keys_;
};

}  // namespace

folderKeyRegistry::folderKeyRegistry(std::map<std::string, Key> keys, KeyDerivation derive)
    : derive_(std::move(derive)), mut_(sync::NewRWMutex()), keys_(std::move(keys)) {}

// Returns a copy made under the shared lock, so callers can go on using the key after a later
// swap. An unknown folder gives nullopt, which callers treat as unencrypted.
std::optional<Key> folderKeyRegistry::get(const std::string& folder) const {
  std::shared_lock lk(*mut_);
  auto it = keys_.find(folder);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

void folderKeyRegistry::setPasswords(const std::map<std::string, std::string>& passwords) {
  // Held to the end of the call, and always taken before mut_.
  std::lock_guard serial(setMu_);
  std::map<std::string, Key> keys = derive_(passwords);
  std::lock_guard lk(*mut_);
  // The old table moves into the local map, which is destroyed after mut_ is released, so lookups
  // do not wait for it to be freed.
  keys_.swap(keys);
}

// Takes ownership of raw. Pass the same registry to newEncryptedModel, or a password change will
// reach only the outgoing side.
std::unique_ptr<Connection> newEncryptedConnection(std::unique_ptr<Connection> raw,
                                                   std::shared_ptr<folderKeyRegistry> keys) {
  return std::make_unique<encryptedConnection>(std::move(raw), std::move(keys));
}

std::unique_ptr<Model> newEncryptedModel(std::unique_ptr<Model> inner, std::shared_ptr<folderKeyRegistry> keys) {
  return std::make_unique<encryptedModel>(std::move(inner), std::move(keys));
}

}  // namespace talvorine::protocol
