// The local API that attaches drives (SMB shares, SFTP servers, WebDAV
// servers, S3-compatible buckets) as virtual devices of the user's devices:
// adding and editing them, their settings for editing, and the LAN lists to
// choose from. Every drive is kept as an enciphered record in the
// instance's key-value store and announced, without its secret, to the
// cloud's drive list; the stored drives come back to the user service at
// login.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/app.h"
#include "app/virtualdevice.h"
#include "auto_close_db/kvdb.h"
#include "lib/httpserver/router.h"
#include "sdkbase/message/records.h"

namespace quillora::app {

// The stored value of a drive: TYPE ":" then the drive's device record as
// JSON, AES-CBC enciphered under the first 16 bytes of the user's transfer
// key (random vector in front, web-safe base64). The format carries no MAC.
class EncryptUserDevice : public auto_close_db::KVValue {
 public:
  EncryptUserDevice(sdkbase::message::UserDevice dev, std::string user_uuid, std::string virtual_name,
                    std::string user_key)
      : dev_(std::move(dev)), user_uuid_(std::move(user_uuid)), virtual_name_(std::move(virtual_name)),
        user_key_(std::move(user_key)) {}
  // The decimal number after the last "_" of the device id (0 when none).
  int64_t ID() const override;
  base::Result<std::string> Marshal() const override;
  // ID = n and the device id's first three "_" parts followed by "_" n.
  void SetID(int64_t n) override;
  // Reads a stored value; the device record is replaced.
  base::Status Unmarshal(std::string_view data);
  const sdkbase::message::UserDevice& Device() const { return dev_; }
  const std::string& VirtualName() const { return virtual_name_; }

 private:
  sdkbase::message::UserDevice dev_;
  std::string user_uuid_;
  std::string virtual_name_;
  std::string user_key_;
};

// The record key of a user: the first 16 bytes of the transfer key.
base::Result<std::string> DriveRecordKey(const sdkbase::message::User& user);

// The user's stored drives in key order; undecodable records are passed
// over (the first such error is the answer when no record decodes).
base::Result<std::vector<sdkbase::message::UserDevice>> FetchLocalVirtualDevices(
    auto_close_db::KVDB* kv, const sdkbase::message::User& user);

// What the LAN lists ask of the LAN services (the instance's scanner); the
// routes answer "not supported" without one.
struct SambaServer {
  std::string Domain, NetbiosIp, NetbiosName;
};
struct ScannedHost {
  std::string DeviceIp, Hostname;
};
class LanScanner {
 public:
  virtual ~LanScanner() = default;
  // network: "a.b.c.d/24".
  virtual base::Result<std::vector<SambaServer>> ScanSambaServers(std::string_view network) = 0;
  virtual base::Result<std::vector<ScannedHost>> ScanHosts(std::string_view network) = 0;
  virtual base::Result<std::vector<std::string>> ListShares(const url_virtual::DeviceVirtualAddSamba& s) = 0;
};

// Registers the drive routes. scanner may be null; vd must outlive the
// router.
void RegisterVirtualRoutes(api::App& app, httpserver::Router& router, VirtualDevices& vd,
                           LanScanner* scanner = nullptr);

}  // namespace quillora::app
