/*
 * Converts file names at the border between the wire and the local model by wrapping the two
 * interfaces on either side. Calls going out pass through a Connection wrapper that puts names in
 * form C before the inner connection sees them; calls coming in pass through a Model wrapper that
 * puts them in the native form before the inner model does. Both wrappers hold no state but the
 * inner object, so results, errors and ordering are those of the inner object. They differ in
 * ownership: the connection wrapper owns what it wraps, the model wrapper only refers to it.
 */
#include "talvorine/lib/protocol/nameforms.h"

#include "talvorine/lib/osutil/osutil.h"

namespace talvorine::protocol {

namespace {

// The outgoing layer. Three methods change their arguments; the rest must stay plain forwards, so
// that a caller can't tell the wrapper from the connection inside it.
class wireFormatConnection final : public Connection {
 public:
  explicit wireFormatConnection(std::unique_ptr<Connection> inner) : inner_(std::move(inner)) {}

  // The list is this layer's own (the caller passed a copy or gave it up),
  // so its names are converted in place.
  base::Status Index(const base::ContextPtr& ctx, const std::string& folder, std::vector<FileInfo> files) override {
    // The loop variable is a reference, since a copy would leave the list unconverted. For
    // example, "cafe" followed by U+0301 (6 bytes) becomes "caf" followed by U+00E9 (5 bytes), and
    // a name already in form C stays as it is.
    for (FileInfo& f : files) f.Name = osutil::NormalizedFilename(f.Name);
    return inner_->Index(ctx, folder, std::move(files));
  }
  base::Status IndexUpdate(const base::ContextPtr& ctx, const std::string& folder,
                           std::vector<FileInfo> files) override {
    for (FileInfo& f : files) f.Name = osutil::NormalizedFilename(f.Name);
    return inner_->IndexUpdate(ctx, folder, std::move(files));
  }
  // The name arrives by const reference, so the converted one is a temporary that lives until the
  // inner call returns. Here offset comes before size, while Model::Request takes size before
  // offset; both are integers, so a swap would still compile.
  base::Result<std::string> Request(const base::ContextPtr& ctx, const std::string& folder, const std::string& name,
                                    int64_t blockNo, int64_t offset, int64_t size, const std::string& hash,
                                    uint32_t weakHash, bool fromTemporary) override {
    return inner_->Request(ctx, folder, osutil::NormalizedFilename(name), blockNo, offset, size, hash, weakHash,
                           fromTemporary);
  }

  void Close(const base::Error& reason) override { inner_->Close(reason); }
  bool Closed() const override { return inner_->Closed(); }
  // The type is qualified because inside the class the plain name means this method.
  void ClusterConfig(protocol::ClusterConfig config) override { inner_->ClusterConfig(std::move(config)); }
  // Names in progress updates pass in the form the caller gave them; the tests hold this.
  void DownloadProgress(const base::ContextPtr& ctx, const std::string& folder,
                        std::vector<FileDownloadProgressUpdate> updates) override {
    inner_->DownloadProgress(ctx, folder, std::move(updates));
  }
  DeviceID ID() const override { return inner_->ID(); }
  void SetFolderPasswords(const std::map<std::string, std::string>& passwords) override {
    inner_->SetFolderPasswords(passwords);
  }
  void Start() override { inner_->Start(); }
  protocol::Statistics Statistics() const override { return inner_->Statistics(); }
  std::string Crypto() const override { return inner_->Crypto(); }
  base::TimePoint EstablishedAt() const override { return inner_->EstablishedAt(); }
  int Priority() const override { return inner_->Priority(); }
  base::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string String() const override { return inner_->String(); }
  std::string Transport() const override { return inner_->Transport(); }
  std::string Type() const override { return inner_->Type(); }

 private:
  const std::unique_ptr<Connection> inner_;
};

// The incoming layer, mirror image of the one above: the same three kinds of call are converted,
// towards the native form.
class nativeModel final : public Model {
 public:
  explicit nativeModel(Model& inner) : inner_(inner) {}

  base::Status Index(const DeviceID& device, const std::string& folder, std::vector<FileInfo> files) override {
    for (FileInfo& f : files) f.Name = osutil::NativeFilename(f.Name);
    return inner_.Index(device, folder, std::move(files));
  }
  base::Status IndexUpdate(const DeviceID& device, const std::string& folder, std::vector<FileInfo> files) override {
    for (FileInfo& f : files) f.Name = osutil::NativeFilename(f.Name);
    return inner_.IndexUpdate(device, folder, std::move(files));
  }
  // A peer asks with the name in form C, but the model looks files up under their native names, so
  // without the conversion a file with a decomposed name would not be found.
  base::Result<RequestResponsePtr> Request(const DeviceID& device, const std::string& folder, const std::string& name,
                                           int32_t blockNo, int32_t size, int64_t offset, const std::string& hash,
                                           uint32_t weakHash, bool fromTemporary) override {
    return inner_.Request(device, folder, osutil::NativeFilename(name), blockNo, size, offset, hash, weakHash,
                          fromTemporary);
  }

  void Closed(const DeviceID& device, const base::Error& reason) override { inner_.Closed(device, reason); }
  base::Status ClusterConfig(const DeviceID& device, protocol::ClusterConfig config) override {
    return inner_.ClusterConfig(device, std::move(config));
  }
  // Not converted, so the model sees progress names as the peer sent them.
  base::Status DownloadProgress(const DeviceID& device, const std::string& folder,
                                std::vector<FileDownloadProgressUpdate> updates) override {
    return inner_.DownloadProgress(device, folder, std::move(updates));
  }

 private:
  // Not owned; each call goes through this reference, so the model has to live as long as the
  // wrapper is in use.
  Model& inner_;
};

}  // namespace

// Takes ownership: the caller's pointer is null afterwards, and the inner connection is destroyed
// with the wrapper.
std::unique_ptr<Connection> newWireFormatConnection(std::unique_ptr<Connection> inner) {
  return std::make_unique<wireFormatConnection>(std::move(inner));
}

std::unique_ptr<Model> newNativeModel(Model& inner) { return std::make_unique<nativeModel>(inner); }

}  // namespace talvorine::protocol
