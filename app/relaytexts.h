// What the relay-assisted downloads and the thumbnail and big-file routes
// read from outside, kept apart from the instance so that each reader can
// be fuzzed alone: the relay's path record and messages, the range bound
// of a Range header, and the cache key of another device's thumbnail.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "chunkrelay/types/types.h"
#include "lib/base/error.h"

namespace quillora::app {

// A file of another device as the relay names it. It crosses devices as
// JSON. ObjectName, 128 random bits in hex chosen by the downloader, names
// the chunks in the bucket in place of the file's name.
struct r2RelayPath final : public chunkrelay::types::DownloadPath {
  std::string RemotePath;
  std::string UserToken;
  std::string SessionID;
  std::string FromDeviceToken;
  int DeviceType = 0;
  int AccessType = 0;
  std::string ObjectName;

  // Builds Extra from the fields; call after changing them.
  void Fill();
  const std::map<std::string, std::any>& Extra() const override { return extra_; }
  std::string Name() const override { return ObjectName; }
  std::string Path() const override { return RemotePath; }

 private:
  std::map<std::string, std::any> extra_;
};

// Hex characters of an object name.
inline constexpr size_t kRelayObjectNameHex = 32;

// The record's JSON; a text that is not one (no remote path, an object
// name other than 32 lowercase hex digits, a field of the wrong type)
// fails with "invalid relay path".
std::string relayPathJson(const r2RelayPath& p);
base::Result<r2RelayPath> relayPathFromJson(std::string_view text);

// A message on either relay route: the sending device, the edge address it
// offers, the file (required where the uploader needs it), the downloader
// and the data (JSON text of the chunk relay's message).
struct relayMessage {
  std::string fromClientID;
  std::string relayIP;
  std::shared_ptr<r2RelayPath> path;
  chunkrelay::types::DownloaderUnique unique;
  std::string data;
};
base::Result<relayMessage> decodeRelayMessage(std::string_view text, bool need_path);

// The range bound of a Range header: the largest end + 1 of its parts, 0
// when a part is malformed or none has an end (0: the whole file).
int64_t parseRangeMax(std::string_view header);

// The cache key of the small thumbnail of rest on device_id; "invalid
// path" when the key would leave that device's folder of the cache.
base::Result<std::string> smallThumbnailKey(std::string_view device_id, std::string_view rest);
// The rest of a thumbnail URL path "/imageonline/small/<device_id>/<rest>";
// "invalid path" for any other form or an empty rest.
base::Result<std::string> smallThumbnailRest(std::string_view device_id, std::string_view url_path);

}  // namespace quillora::app
