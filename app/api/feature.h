// What one application instance is and may do: its feature flags and its
// static settings, given by the shell when the instance is built and read
// only afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/api/fwd.h"
#include "lib/base/context.h"
#include "lib/base/queue.h"

namespace quillora::app::api {

// The capability flags of an instance, reported to the cloud with the
// registration and read by the services to decide what they build.
struct AppFeature {
  bool SearchSupported = false;
  bool ActionSupported = false;
  bool BisyncSupported = false;
  bool ArchiveSupported = false;
  bool SMBSupported = false;
  bool SFTPSupported = false;
  bool WebDavSupported = false;
  bool S3CIncrement = false;
  bool WebdavLocalMount = false;
  bool ImageThumbnail = false;
  bool VideoThumbnail = false;
  bool SsdpAdvertise = false;
  bool RecycleSupported = false;
  bool RelaySupported = false;
  // The machine's memory in bytes, -1 when unknown.
  int64_t MemoryTotal = 0;
};

// A root's files for the search index, delivered on a queue that ends with
// the end-of-walk entry; used instead of walking the root's file system.
using NetFileInfoQueue = base::Queue<std::shared_ptr<netfs::NetFileInfo>>;
using GetAllFilesFn = std::function<std::shared_ptr<NetFileInfoQueue>(const base::ContextPtr& ctx)>;

// The static settings of an instance.
struct AppStaticInfo {
  // Sent as the device's first name with registrations and logins.
  std::string InitialName;
  std::string SupplierCode;
  // The network interface whose address the LAN scans use; may be empty.
  std::string NetbiosIntr;
  // The device identifier of the other instance of this process (the client
  // gets the storage instance's, also when it is only configured; the
  // storage instance the client's); empty when there is none. May be unset.
  std::function<std::string()> LiveOtherDevice;
  // Whether new roots are searchable.
  bool SearchDefault = false;
  // Whether the app user gets the "home" and "desktop" roots.
  bool ShowHomeDir = false;
  // The media tool and the HEIF converter; empty when not found.
  std::string FfmpegPath;
  std::string HeicPath;
  // Set when a media tool was found: videos are processed on this computer.
  bool LocalProcessVideo = false;
  // Roots indexed from a list of files instead of a walk, by root name.
  std::map<std::string, GetAllFilesFn> FileTrees;
  // The path that the "abs" root stands for; empty when none.
  std::string AbsLinkTo;
  // Where the SMB server program lives; empty: downloaded when needed.
  std::string SambaBinary;
  std::string PluginDir;
  bool DisableWebDavMount = false;
  // The host name the SSDP advertisement names.
  std::string SsdpHost;

  // LiveOtherDevice's answer, empty when it is unset.
  std::string OtherDevice() const { return LiveOtherDevice ? LiveOtherDevice() : std::string(); }
};

}  // namespace quillora::app::api
