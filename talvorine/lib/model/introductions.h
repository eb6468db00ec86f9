// The two ways a peer's cluster configuration may change this device's
// configuration: folders accepted automatically from a device whose record
// says so, and devices brought in (and taken away again) by an introducer.
// Both are configuration changes applied to a copy of the configuration.
#pragma once

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "talvorine/lib/config/config.h"
#include "talvorine/lib/model/indexsender.h"
#include "talvorine/lib/protocol/messages.h"

namespace talvorine::model {

// For each folder ID, the devices an introducer lists in it.
class folderDeviceSet {
 public:
  void set(const protocol::DeviceID& dev, const std::string& folder) { m_[folder].insert(dev); }
  bool has(const protocol::DeviceID& dev, const std::string& folder) const {
    auto it = m_.find(folder);
    return it != m_.end() && it->second.contains(dev);
  }
  bool hasDevice(const protocol::DeviceID& dev) const {
    for (const auto& [_, devs] : m_) {
      if (devs.contains(dev)) return true;
    }
    return false;
  }

 private:
  std::map<std::string, std::set<protocol::DeviceID>> m_;
};

// One folder offered by `from`: the folder to store (a new one below
// defaultPath, or the configured one shared with `from`) and whether
// anything changed. `defaultFolder` is the template of new folders.
std::pair<config::FolderConfiguration, bool> handleAutoAccepts(const protocol::DeviceID& from,
                                                               const protocol::Folder& folder,
                                                               const indexSenderStartInfo& startInfo,
                                                               const config::FolderConfiguration& existing,
                                                               bool exists, const std::string& defaultPath,
                                                               const config::FolderConfiguration& defaultFolder);

// Applies auto-accepts of the offered folders to the configuration.
void applyAutoAccepts(config::Configuration& cfg, const protocol::DeviceID& from,
                      const std::vector<protocol::Folder>& folders,
                      const std::map<std::string, indexSenderStartInfo>& startInfos);

using foldersByID = std::map<std::string, config::FolderConfiguration>;
using devicesByID = std::map<protocol::DeviceID, config::DeviceConfiguration>;

// (folders, devices, what the introducer lists, whether anything changed)
std::tuple<foldersByID, devicesByID, folderDeviceSet, bool> handleIntroductions(
    const protocol::DeviceID& myID, const config::DeviceConfiguration& introducer,
    const std::vector<protocol::Folder>& folders, foldersByID fcfgs, devicesByID dcfgs,
    const config::DeviceConfiguration& defaultDevice);
// (folders, devices, whether anything changed)
std::tuple<foldersByID, devicesByID, bool> handleDeintroductions(const config::DeviceConfiguration& introducer,
                                                                 const folderDeviceSet& foldersDevices,
                                                                 foldersByID fcfgs, devicesByID dcfgs);
config::DeviceConfiguration introduceDevice(const protocol::Device& device,
                                            const config::DeviceConfiguration& introducer,
                                            const config::DeviceConfiguration& defaultDevice);

// Applies the introducer's folders to the configuration.
void applyIntroductions(config::Configuration& cfg, const protocol::DeviceID& myID,
                        const config::DeviceConfiguration& introducer, const std::vector<protocol::Folder>& folders);

}  // namespace talvorine::model
