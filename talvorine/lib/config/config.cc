/*
 * Builds, reads, prepares and writes the settings record. XML or JSON input is decoded over a
 * record filled with defaults, then goes through Configuration::prepare, which validates, sorts,
 * cleans and migrates it in place; New takes the same path without input. The field tables tie
 * members to their names in each form, so one table serves both decoding and encoding. The Set
 * methods change the lists without checking them, so prepare has to run again before order and
 * unique IDs can be relied on. The host name function is process-wide state that SetHostnameFunc
 * replaces.
 */
#include "talvorine/lib/config/config.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "lib/base/conn.h"
#include "lib/base/quote.h"
#include "talvorine/lib/config/jsoncodec.h"
#include "talvorine/lib/config/log.h"
#include "talvorine/lib/config/migrations.h"
#include "talvorine/lib/config/xmlcodec.h"
#include "talvorine/lib/util/url.h"
#include "talvorine/lib/util/utils.h"

namespace talvorine::config {

using util::F;
using util::ProtoType;

namespace {

std::string OsHostname() {
  // The buffer starts zeroed and its last byte is kept from gethostname, so a name cut short still
  // ends in a zero byte.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Returns a reference to the one stored function pointer, so that SetHostnameFunc can assign
// through it.
HostnameFunc& Hostname() {
  static HostnameFunc f = &OsHostname;
  return f;
}

// "true" or nothing; any other marker is a fault of our own tables.
bool NoDefaultTag(std::string_view v) {
  if (v.empty()) return false;
  if (v == "true") return true;
  util::Fatal("unexpected tag value: " + std::string(v) + ". expected untagged or \"true\"");
}

// The port of the first candidate that can be listened on at host, else
// one the system chooses.
base::Result<int> getFreePort(std::string_view host, const std::vector<int>& ports) {
  for (int port : ports) {
    auto l = base::Listen("tcp", fmt::format("{}:{}", host, port));
    // The listener is closed again before returning: the caller gets a port number, not a held
    // port.
    if (l) {
      (void)(*l)->Close();
      return port;
    }
  }
  auto l = base::Listen("tcp", fmt::format("{}:0", host));
  if (!l) return base::Fail(l.error());
  std::string addr = (*l)->ListenAddr().address;
  (void)(*l)->Close();
  auto hp = base::SplitHostPort(addr);
  if (!hp) return base::Fail(hp.error());
  return std::stoi(hp->second);
}

// Sorts a list of large records: a list that is in order already (as a
// file this package wrote is) is left alone; otherwise the order is found
// on indexes and each record moved once.
template <typename T, typename Less>
void SortBy(util::List<T>& list, Less less) {
  if (std::is_sorted(list.begin(), list.end(), less)) return;
  std::vector<size_t> idx(list.size());
  for (size_t i = 0; i < idx.size(); i++) idx[i] = i;
  // Comparing through indexes leaves the records where they are while sorting. std::sort may
  // reorder equal keys, but both callers have removed repeated IDs by then, so the order is fully
  // determined.
  std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return less(list[a], list[b]); });
  std::vector<T> sorted;
  sorted.reserve(list.size());
  for (size_t i : idx) sorted.push_back(std::move(list[i]));
  // The records go back into the list's own slots, so the list object and its size stay as they
  // were.
  for (size_t i = 0; i < sorted.size(); i++) list[i] = std::move(sorted[i]);
}

// Leaves an own device that is already listed untouched, even a nameless one. Runs before the IDs
// are collected, so that the own ID counts as configured everywhere later.
void ensureMyDevice(Configuration& cfg, const DeviceID& my_id) {
  for (const auto& d : cfg.Devices) {
    if (d.DeviceID == my_id) return;
  }
  DeviceConfiguration me;
  me.DeviceID = my_id;
  me.Name = Hostname()();
  cfg.Devices.push_back(std::move(me));
}

// Drops zero and repeated IDs, each overwritten by the last entry, which
// is looked at next in its place; sorts the rest. The set of what stays.
DeviceIDSet prepareDeviceList(util::List<DeviceConfiguration>& devices) {
  DeviceIDSet seen;
  // The list B, zero, A, B' becomes B, B', A, then B, A, and is sorted to A, B. The index moves on
  // only when an entry is kept, because a dropped one has a new entry in its place.
  for (size_t j = 0; j < devices.size();) {
    const DeviceID& id = devices[j].DeviceID;
    if (id == protocol::ZeroDeviceID() || seen.contains(id)) {
      // id refers into this slot, so it must not be read after the overwrite.
      devices[j] = std::move(devices.back());
      devices.pop_back();
    } else {
      seen.insert(id);
      j++;
    }
  }
  SortBy(devices, [](const DeviceConfiguration& a, const DeviceConfiguration& b) { return a.DeviceID < b.DeviceID; });
  return seen;
}

using SharedFolders = std::unordered_map<DeviceID, std::vector<std::string>, DeviceIDHash>;

// The folders shared with each device are needed only where a device has
// declined folders to clean up.
base::Result<SharedFolders> prepareFolders(util::List<FolderConfiguration>& folders, const DeviceID& my_id,
                                           const DeviceIDSet& existing, bool want_shared) {
  SharedFolders shared;
  // IDs as the file gives them back: two IDs that differ only in
  // characters the file cannot hold would come back as one, and the saved
  // file would no longer load.
  std::unordered_set<std::string> seen;
  for (FolderConfiguration& f : folders) {
    // The ID is checked first because the other two errors quote it.
    if (f.ID.empty()) return base::Fail(ErrFolderIDEmpty());
    if (f.Path.empty()) return base::Fail(base::Wrap("folder " + base::Quote(f.ID), ErrFolderPathEmpty()));
    if (!seen.insert(XMLReadBackText(f.ID)).second) {
      return base::Fail(base::Wrap("folder " + base::Quote(f.ID), ErrFolderIDDuplicate()));
    }
    // Preparing a folder can change its device list, so the sharing map below is filled from the
    // result and not from the input.
    f.prepare(my_id, existing);
    if (want_shared) {
      for (const auto& d : f.Devices) shared[d.DeviceID].push_back(f.ID);
    }
  }
  SortBy(folders, [](const FolderConfiguration& a, const FolderConfiguration& b) { return a.ID < b.ID; });
  return shared;
}

void WriteAll(base::Writer& w, std::string_view data, std::optional<base::Error>& err) {
  // Once err is set, later calls do nothing, which keeps the first error and stops further writes.
  if (err || data.empty()) return;
  if (auto r = w.Write(data); !r) err = r.error();
}

}  // namespace

const base::Error& ErrFolderIDEmpty() {
  static const base::Error e("folder has empty ID");
  return e;
}
const base::Error& ErrFolderIDDuplicate() {
  static const base::Error e("folder has duplicate ID");
  return e;
}
const base::Error& ErrFolderPathEmpty() {
  static const base::Error e("folder has empty path");
  return e;
}

// A null pointer brings the system's host name back.
void SetHostnameFunc(HostnameFunc f) { Hostname() = f != nullptr ? f : &OsHostname; }

const util::Table& Defaults::FieldTable() {
  static const util::Table t = util::MakeTable<Defaults>(
      "Defaults", {
                      F<&Defaults::Folder>("Folder").Xml("folder").Json("folder").Proto(1, ProtoType::Message),
                      F<&Defaults::Device>("Device").Xml("device").Json("device").Proto(2, ProtoType::Message),
                  });
  return t;
}

void Defaults::prepare(const DeviceID& my_id, const DeviceIDSet& existing_devices) {
  // Marked fields take the value they have in an empty record, while unmarked ones keep what the
  // user set. This comes before the templates are prepared, so preparation sees the cleared IDs.
  util::CopyMatchingTag(FolderConfiguration{}, Folder, "nodefault", NoDefaultTag);
  util::CopyMatchingTag(DeviceConfiguration{}, Device, "nodefault", NoDefaultTag);
  Folder.prepare(my_id, existing_devices);
  Device.prepare({});
}

// For lists the XML name is that of one entry ("folder") and the JSON key that of the array
// ("folders"). DeprecatedPendingDevices has no JSON key, so it exists in the file form but not in
// the JSON form.
const util::Table& Configuration::FieldTable() {
  using C = Configuration;
  static const util::Table t = util::MakeTable<C>(
      "Configuration",
      {
          F<&C::Version>("Version").XmlAttr("version").Json("version").Proto(1, ProtoType::Int32),
          F<&C::Folders>("Folders").Xml("folder").Json("folders").Proto(2, ProtoType::Message),
          F<&C::Devices>("Devices").Xml("device").Json("devices").Proto(3, ProtoType::Message),
          F<&C::GUI>("GUI").Xml("gui").Json("gui").Proto(4, ProtoType::Message),
          F<&C::LDAP>("LDAP").Xml("ldap").Json("ldap").Proto(5, ProtoType::Message),
          F<&C::Options>("Options").Xml("options").Json("options").Proto(6, ProtoType::Message),
          F<&C::IgnoredDevices>("IgnoredDevices")
              .Xml("remoteIgnoredDevice")
              .Json("remoteIgnoredDevices")
              .Proto(7, ProtoType::Message),
          F<&C::DeprecatedPendingDevices>("DeprecatedPendingDevices")
              .Xml("pendingDevice", true)
              .Proto(8, ProtoType::Message),
          F<&C::Defaults>("Defaults").Xml("defaults").Json("defaults").Proto(9, ProtoType::Message),
      });
  return t;
}

// Folders, Devices and IgnoredDevices are marked present even when the source has them absent, so
// a copy can hold an empty list where the original had none. DeprecatedPendingDevices gets no such
// mark.
Configuration Configuration::Copy() const {
  Configuration c;
  c.Version = Version;
  c.Folders.SetPresent();
  c.Folders.reserve(Folders.size());
  for (const auto& f : Folders) c.Folders.push_back(f.Copy());
  c.Devices.SetPresent();
  c.Devices.reserve(Devices.size());
  for (const auto& d : Devices) c.Devices.push_back(d.Copy());
  c.GUI = GUI.Copy();
  c.LDAP = LDAP;
  c.Options = Options.Copy();
  c.IgnoredDevices = IgnoredDevices;
  c.IgnoredDevices.SetPresent();
  c.DeprecatedPendingDevices = DeprecatedPendingDevices;
  c.Defaults = Defaults;
  return c;
}

// The steps feed each other: the own device must be in the list before IDs are collected, the ID
// set is needed by the folders, and the prepared folders tell the devices what is shared with
// them. After a folder error the devices are already cleaned and sorted, but the later steps have
// not run.
base::Status Configuration::prepare(const DeviceID& my_id) {
  ensureMyDevice(*this, my_id);
  DeviceIDSet existing = prepareDeviceList(Devices);
  bool want_shared = std::any_of(Devices.begin(), Devices.end(),
                                 [](const DeviceConfiguration& d) { return !d.IgnoredFolders.empty(); });
  auto shared = prepareFolders(Folders, my_id, existing, want_shared);
  if (!shared) return base::Fail(shared.error());
  // A device without shared folders gets this one empty list; when no device has declined folders
  // the map stays empty and that goes for all devices.
  static const std::vector<std::string> kNone;
  for (auto& d : Devices) {
    auto it = shared->find(d.DeviceID);
    d.prepare(it != shared->end() ? it->second : kNone);
  }
  GUI.prepare();
  // GUI is prepared first, so this looks at its final user and password; a user name with an empty
  // password gives false.
  Options.prepare(!GUI.User.empty() && !GUI.Password.empty());
  // The set includes the own device, so its ID leaves the ignored list as well.
  std::erase_if(IgnoredDevices, [&](const ObservedDevice& d) { return existing.contains(d.ID); });
  Defaults.prepare(my_id, existing);
  // Comes after the options and devices have prepared themselves, so a list that this filter
  // empties is not seen by those steps. The prefix covers "kcp6" as well as "kcp".
  filterURLSchemePrefix(Options.RawListenAddresses, "kcp");
  for (auto& d : Devices) filterURLSchemePrefix(d.Addresses, "kcp");
  util::FillNilExceptDeprecated(*this);
  // Migration runs last, on a record whose lists are already checked, sorted and filled in.
  applyMigrations(*this);
  return base::Ok();
}

// The caller gets a copy, so changes to it must go back through SetDevice. Index 0 is also a real
// position: check the flag before using it.
std::tuple<DeviceConfiguration, size_t, bool> Configuration::Device(const DeviceID& id) const {
  for (size_t i = 0; i < Devices.size(); i++) {
    if (Devices[i].DeviceID == id) return {Devices[i].Copy(), i, true};
  }
  return {DeviceConfiguration{}, 0, false};
}

// With repeated IDs the first record wins, as in Device, because emplace leaves an existing key
// alone.
std::map<DeviceID, DeviceConfiguration> Configuration::DeviceMap() const {
  std::map<DeviceID, DeviceConfiguration> m;
  for (const auto& d : Devices) m.emplace(d.DeviceID, d.Copy());
  return m;
}

void Configuration::SetDevice(const DeviceConfiguration& d) { SetDevices({d}); }

// New records are gathered apart and are not put in the index, so two new ones with the same ID
// are both appended, while for a configured ID the last one given wins. The list is neither sorted
// nor checked here.
void Configuration::SetDevices(const std::vector<DeviceConfiguration>& ds) {
  std::map<DeviceID, size_t> index;
  for (size_t i = 0; i < Devices.size(); i++) index.emplace(Devices[i].DeviceID, i);
  std::vector<DeviceConfiguration> added;
  for (const auto& d : ds) {
    if (auto it = index.find(d.DeviceID); it != index.end()) {
      // The whole record is replaced; nothing of the old one is merged in.
      Devices[it->second] = d;
    } else {
      added.push_back(d);
    }
  }
  Devices.insert(Devices.end(), added.begin(), added.end());
  Devices.SetPresent();
}

std::tuple<FolderConfiguration, size_t, bool> Configuration::Folder(std::string_view id) const {
  for (size_t i = 0; i < Folders.size(); i++) {
    if (Folders[i].ID == id) return {Folders[i].Copy(), i, true};
  }
  return {FolderConfiguration{}, 0, false};
}

std::map<std::string, FolderConfiguration> Configuration::FolderMap() const {
  std::map<std::string, FolderConfiguration> m;
  for (const auto& f : Folders) m.emplace(f.ID, f.Copy());
  return m;
}

void Configuration::SetFolder(const FolderConfiguration& f) { SetFolders({f}); }

// Works as SetDevices does, by folder ID: with "a" configured, setting c, a, b replaces a and
// gives a, c, b, unsorted until prepare runs.
void Configuration::SetFolders(const std::vector<FolderConfiguration>& fs) {
  std::map<std::string, size_t, std::less<>> index;
  for (size_t i = 0; i < Folders.size(); i++) index.emplace(Folders[i].ID, i);
  std::vector<FolderConfiguration> added;
  for (const auto& f : fs) {
    if (auto it = index.find(f.ID); it != index.end()) {
      Folders[it->second] = f;
    } else {
      added.push_back(f);
    }
  }
  Folders.insert(Folders.end(), added.begin(), added.end());
  Folders.SetPresent();
}

std::map<std::string, std::string> Configuration::FolderPasswords(const DeviceID& device) const {
  std::map<std::string, std::string> m;
  for (const auto& f : Folders) {
    for (const auto& d : f.Devices) {
      // An entry with an empty password does not end the search, so a later entry for the same
      // device in that folder can still supply one.
      if (d.DeviceID == device && !d.EncryptionPassword.empty()) {
        m.emplace(f.ID, d.EncryptionPassword);
        break;
      }
    }
  }
  return m;
}

std::string MarshalXML(const Configuration& cfg) {
  std::string out;
  AppendXML(out, Configuration::FieldTable(), &cfg, "configuration");
  out += '\n';
  return out;
}

// The text is complete in memory before the first write, so a partly written document comes from a
// write error and not from encoding.
base::Status Configuration::WriteXML(base::Writer& w) const {
  std::string text;
  AppendXML(text, FieldTable(), this, "configuration");
  // The document goes out through a 4096-byte buffer; the final line feed
  // is written on its own.
  std::optional<base::Error> err;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t n = std::min<size_t>(rest.size(), 4096);
    // A text of 10000 bytes goes out as 4096, 4096 and 1808. After an error the loop still runs to
    // its end, but WriteAll then ignores the pieces.
    WriteAll(w, rest.substr(0, n), err);
    rest.remove_prefix(n);
  }
  WriteAll(w, "\n", err);
  if (err) return base::Fail(*err);
  return base::Ok();
}

std::string MarshalJSON(const Configuration& cfg) { return EncodeJSON(Configuration::FieldTable(), &cfg); }

Configuration New(const DeviceID& my_id) {
  Configuration cfg;
  // Starting at the current version leaves prepare no older version to migrate from.
  cfg.Version = CurrentVersion;
  cfg.Options.UnackedNotificationIDs = {"authenticationUserAndPassword"};
  util::SetDefaults(cfg);
  // Folder errors are the one way prepare fails, and there are no folders here, so a failure is
  // treated as fatal.
  if (auto st = cfg.prepare(my_id); !st) {
    Log().Warnln("bug: error in preparing new folder:", st.error().Text());
    util::Fatal("error in preparing new folder");
  }
  return cfg;
}

base::Result<Configuration> NewWithFreePorts(const DeviceID& my_id) {
  Configuration cfg = New(my_id);
  auto gui_port = getFreePort("127.0.0.1", {DefaultGUIPort});
  if (!gui_port) return base::Fail(base::Wrap("get free port (GUI)", gui_port.error()));
  cfg.GUI.RawAddress = fmt::format("127.0.0.1:{}", *gui_port);
  auto port = getFreePort("0.0.0.0", {DefaultTCPPort});
  if (!port) return base::Fail(base::Wrap("get free port (BEP)", port.error()));
  if (*port == DefaultTCPPort) {
    cfg.Options.RawListenAddresses = {"default"};
  } else {
    cfg.Options.RawListenAddresses = {
        util::Address("tcp", fmt::format("0.0.0.0:{}", *port)),
        std::string(kRelayPoolAddress),
        util::Address("quic", fmt::format("0.0.0.0:{}", *port)),
    };
  }
  return cfg;
}

base::Result<Configuration> ReadXML(std::string_view data, const DeviceID& my_id, int64_t* version) {
  if (version != nullptr) *version = 0;
  Configuration cfg;
  // Defaults go in before decoding, so that what the input leaves out keeps its default.
  util::SetDefaults(cfg);
  if (auto st = DecodeXML(data, "configuration", Configuration::FieldTable(), &cfg); !st) return base::Fail(st.error());
  // Must sit between decoding and preparing: migration changes Version, and a preparation error
  // should still leave the caller the version that was read.
  if (version != nullptr) *version = cfg.Version;
  if (auto st = cfg.prepare(my_id); !st) return base::Fail(st.error());
  return cfg;
}

base::Result<Configuration> ReadXML(base::Reader& r, const DeviceID& my_id, int64_t* version) {
  // Reading can fail before the other overload gets to clear the version, so it is cleared here
  // too.
  if (version != nullptr) *version = 0;
  auto data = base::ReadAll(r);
  if (!data) return base::Fail(data.error());
  return ReadXML(*data, my_id, version);
}

base::Result<Configuration> ReadJSON(std::string_view data, const DeviceID& my_id) {
  Configuration cfg;
  util::SetDefaults(cfg);
  if (auto st = DecodeJSON(data, Configuration::FieldTable(), &cfg); !st) return base::Fail(st.error());
  if (auto st = cfg.prepare(my_id); !st) return base::Fail(st.error());
  return cfg;
}

base::Result<Configuration> ReadJSON(base::Reader& r, const DeviceID& my_id) {
  auto data = base::ReadAll(r);
  if (!data) return base::Fail(data.error());
  return ReadJSON(*data, my_id);
}

void filterURLSchemePrefix(util::List<std::string>& addrs, std::string_view prefix) {
  std::erase_if(addrs, [&](const std::string& a) {
    // The scheme begins the text: without the prefix there, nothing to parse.
    if (a.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); i++) {
      // The text is lowered but the prefix is not, so the prefix must be given in lower case.
      if (std::tolower(static_cast<unsigned char>(a[i])) != prefix[i]) return false;
    }
    // Letters alone do not decide: an address that fails to parse is kept.
    auto u = util::ParseURL(a);
    return u && u->Scheme.starts_with(prefix);
  });
}

}  // namespace talvorine::config
