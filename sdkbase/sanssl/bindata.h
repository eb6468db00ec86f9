// The program's assets: the documents the build stores compressed with
// gzip, looked up by name ("sanssl/server.crt"; backslashes read as
// slashes) and handed out decompressed, each with a file-information
// record. The asset tree has one directory, "sanssl".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace quillora::sdkbase::sanssl {

// What the build recorded of an asset's source file.
class AssetFileInfo {
 public:
  AssetFileInfo(std::string name, int64_t size, uint32_t mode, base::TimePoint mod_time)
      : name_(std::move(name)), size_(size), mode_(mode), mod_time_(mod_time) {}
  const std::string& Name() const { return name_; }
  // Bytes after decompression.
  int64_t Size() const { return size_; }
  // Permission bits, and the directory bit for a directory.
  uint32_t Mode() const { return mode_; }
  base::TimePoint ModTime() const { return mod_time_; }
  bool IsDir() const { return (mode_ & kModeDir) != 0; }
  // Assets carry no system data.
  const void* Sys() const { return nullptr; }

  static constexpr uint32_t kModeDir = 1u << 31;

 private:
  std::string name_;
  int64_t size_;
  uint32_t mode_;
  base::TimePoint mod_time_;
};

struct LoadedAsset {
  std::string bytes;
  AssetFileInfo info;
};

// The decompressed bytes; "Asset <name> not found", or "Asset <name> can't
// read by error: <error>" when the stored data does not decompress.
base::Result<std::string> Asset(std::string_view name);
// "AssetInfo <name> not found" / "AssetInfo <name> can't read by error: ...".
base::Result<AssetFileInfo> AssetInfo(std::string_view name);
// Every asset name, in the order the build stored them.
std::vector<std::string> AssetNames();
// The names directly under a directory of the asset tree ("" is the root);
// "Asset <name> not found" for anything else.
base::Result<std::vector<std::string>> AssetDir(std::string_view name);

namespace internal {

// One asset as the build stores it.
struct EmbeddedAsset {
  const char* name;
  const unsigned char* gz;
  size_t gz_size;
  uint32_t mode;
  int64_t mod_time;  // seconds since 1970
};
extern const EmbeddedAsset kEmbedded[];
extern const size_t kEmbeddedCount;

// The loader of one stored asset: decompresses it; "read \"<name>\": <error>"
// when that fails.
base::Result<LoadedAsset> Load(const EmbeddedAsset& a);

}  // namespace internal
}  // namespace quillora::sdkbase::sanssl
