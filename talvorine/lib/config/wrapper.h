// The live configuration of one engine instance: one record behind the
// Wrapper, read as deep copies and changed only by functions that one
// serving task applies in turn. Subscribed components (Committers) may
// reject a change before it takes effect and are told of it afterwards;
// changes reach the file 5 seconds after the first of a burst, and once more
// when the serving task stops.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "talvorine/lib/config/config.h"
#include "talvorine/lib/events/events.h"

namespace talvorine::config {

// A component that follows configuration changes. Verify runs on the
// wrapper's serving task under its lock (it must not call the wrapper);
// Commit runs on a task of its own, concurrently with the other
// committers, and may read the wrapper but must not wait for a change of
// its own. Both get copies shared by all tasks of one change: read-only.
class Committer {
 public:
  virtual ~Committer() = default;
  // True when the change is in use; false when it needs a restart.
  virtual bool CommitConfiguration(const Configuration& from, const Configuration& to) = 0;
  // The component's name in the wrapper's debug lines.
  virtual std::string String() const = 0;
  // No error accepts the change.
  virtual base::Status VerifyConfiguration(const Configuration& from, const Configuration& to) = 0;
};

// Waits until the commits of one change have all returned.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void Wait() = 0;
};
using WaiterPtr = std::shared_ptr<Waiter>;

// The waiter that returns at once (a change that was rejected or changed
// nothing).
WaiterPtr NoopWaiter();

// Changes the record in place; runs on the serving task and must not
// submit another change and wait for it.
using ModifyFunction = std::function<void(Configuration&)>;

// "too many concurrent config modifications": 1000 changes are pending.
const base::Error& ErrTooManyModifications();
// "configuration wrapper stopped": the serving task has ended.
const base::Error& ErrWrapperStopped();

class Wrapper {
 public:
  virtual ~Wrapper() = default;

  virtual std::string ConfigPath() const = 0;
  virtual DeviceConfiguration DefaultDevice() const = 0;
  virtual FolderConfiguration DefaultFolder() const = 0;
  // The first device with all 32 bytes of the ID; an empty record and false.
  virtual std::pair<DeviceConfiguration, bool> Device(const DeviceID& id) const = 0;
  virtual std::vector<DeviceConfiguration> DeviceList() const = 0;
  virtual std::map<DeviceID, DeviceConfiguration> Devices() const = 0;
  virtual std::pair<FolderConfiguration, bool> Folder(std::string_view id) const = 0;
  virtual std::vector<FolderConfiguration> FolderList() const = 0;
  // Folder ID -> the device's non-empty encryption password.
  virtual std::map<std::string, std::string> FolderPasswords(const DeviceID& device) const = 0;
  virtual std::map<std::string, FolderConfiguration> Folders() const = 0;
  virtual GUIConfiguration GUI() const = 0;
  virtual bool IgnoredDevice(const DeviceID& id) const = 0;
  virtual std::vector<ObservedDevice> IgnoredDevices() const = 0;
  // False for a device that is not configured.
  virtual bool IgnoredFolder(const DeviceID& device, std::string_view folder) const = 0;
  virtual LDAPConfiguration LDAP() const = 0;
  // Queues a change and waits until the serving task has applied,
  // rejected or dropped it. The waiter waits for its commits (the no-op
  // waiter when nothing changed). Fails at once with
  // ErrTooManyModifications when 1000 are pending, and with
  // ErrWrapperStopped after the serving task has ended (also for changes
  // still queued then).
  virtual base::Result<WaiterPtr> Modify(ModifyFunction fn) = 0;
  virtual DeviceID MyID() const = 0;
  virtual OptionsConfiguration Options() const = 0;
  virtual Configuration RawCopy() const = 0;
  // Queued changes that remove the first device or folder with the ID.
  virtual base::Result<WaiterPtr> RemoveDevice(const DeviceID& id) = 0;
  virtual base::Result<WaiterPtr> RemoveFolder(std::string_view id) = 0;
  // Whether any committer has answered a commit with false; never cleared.
  virtual bool RequiresRestart() const = 0;
  // Writes the file through an atomic writer (a new file is readable by its
  // owner only; an existing one keeps its permissions) and then logs
  // ConfigSaved with the configuration.
  virtual base::Status Save() = 0;
  // The serving task; returns the context's error once it ends, after a
  // final save.
  virtual base::Status Serve(const base::ContextPtr& ctx) = 0;
  // Appends a committer and returns the configuration of that moment.
  virtual Configuration Subscribe(Committer* c) = 0;
  // Removes the first entry of c and waits until the latest change's
  // commits have returned; c may be destroyed afterwards.
  virtual void Unsubscribe(Committer* c) = 0;
};
using WrapperPtr = std::shared_ptr<Wrapper>;

// A wrapper around a prepared configuration; nothing runs until Serve.
// The clock times the delayed save.
WrapperPtr Wrap(std::string path, Configuration cfg, const DeviceID& my_id, events::LoggerPtr ev_logger,
                base::Clock& clock = base::RealClock());
// Reads (migrating and preparing) the file at path and wraps it; version
// receives the version the file held. Open and read errors come back
// unchanged.
base::Result<WrapperPtr> Load(const std::string& path, const DeviceID& my_id, events::LoggerPtr ev_logger,
                              int64_t* version = nullptr, base::Clock& clock = base::RealClock());

}  // namespace talvorine::config
