// Cluster configurations, index records and download-progress updates from
// a peer that is our introducer and whose folders we accept on our own,
// into a served model. Folder and device IDs come from small pools (so
// that offers, introductions and removals meet each other), labels, names
// and file names from a list of awkward texts or the input. After every
// input: every folder of the configuration is one of ours or lies below
// the default folder path, nothing appeared beside them, and the
// configuration still prepares cleanly with each folder device configured.
// The configuration goes back to where it started once it has grown.
#include <fuzzer/FuzzedDataProvider.h>

#include <set>

#include "fuzz/tvmodel_peers/world.h"

using namespace tvfuzz;

namespace {

std::string defaultPath, ownPath;
// Inputs after which a folder had been accepted or a device introduced,
// printed at the end so that a run shows it reached both.
int64_t accepted = 0, introduced = 0, inputs = 0;

// The input's zero bytes pick the first entries, so that short inputs
// already make plain offers; the rest are awkward.
const char* const kTexts[] = {"docs", "",       ".",    "..",     "/",           "../x",    "a/../..", "x/y",
                              "~",    "..\\..", " ",    "a",      ".zidov_data", "dir/",    "/etc",    "\\",
                              "f1",   "f2",     "shared", "..//..", "./.",        "a\\..\\.."};

std::string Text(FuzzedDataProvider& in) {
  if (!in.ConsumeBool()) return kTexts[in.ConsumeIntegralInRange<size_t>(0, std::size(kTexts) - 1)];
  return in.ConsumeRandomLengthString(24);
}

protocol::DeviceID PoolDevice(FuzzedDataProvider& in) {
  // Three others, ours, the introducer and now and then any ID at all.
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 3: return Dev(1);
    case 4: return Dev(2);
    case 5: {
      std::array<uint8_t, 32> b{};
      auto raw = in.ConsumeBytes<uint8_t>(32);
      std::copy(raw.begin(), raw.end(), b.begin());
      return protocol::DeviceID(b);
    }
    default: return Dev(static_cast<uint8_t>(3 + in.ConsumeIntegralInRange<int>(0, 2)));
  }
}

// The i-th folder of a message: by default ours ("shared") first, then new
// ones.
std::string FolderID(FuzzedDataProvider& in, size_t i = 0) {
  static const char* const ids[] = {"shared", "f1", "f2", "f3"};
  if (!in.ConsumeBool()) return ids[(i + in.ConsumeIntegralInRange<size_t>(0, 3)) % std::size(ids)];
  return Text(in);
}

protocol::Vector Version(FuzzedDataProvider& in) {
  protocol::Vector v;
  for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; n--) {
    protocol::Counter c;
    c.ID = PoolDevice(in).Short();
    c.Value = in.ConsumeIntegral<uint64_t>();
    v.Counters.push_back(c);
  }
  return v;
}

protocol::ClusterConfig MakeClusterConfig(FuzzedDataProvider& in) {
  protocol::ClusterConfig cc;
  const size_t n = 2 + in.ConsumeIntegralInRange<size_t>(0, 1);
  for (size_t i = 0; i < n; i++) {
    protocol::Folder f;
    f.ID = FolderID(in, i);
    f.Label = Text(in);
    f.ReadOnly = in.ConsumeBool();
    f.IgnorePermissions = in.ConsumeBool();
    f.IgnoreDelete = in.ConsumeBool();
    f.DisableTempIndexes = in.ConsumeBool();
    f.Paused = in.ConsumeBool();
    // Both ends unless the input leaves one out, then others.
    std::vector<protocol::DeviceID> listed;
    if (!in.ConsumeBool()) listed.push_back(Dev(1));
    if (!in.ConsumeBool()) listed.push_back(Dev(2));
    for (int k = (1 + in.ConsumeIntegralInRange<int>(0, 3)) % 4; k > 0; k--) listed.push_back(PoolDevice(in));
    for (const auto& id : listed) {
      protocol::Device d;
      d.ID = id;
      d.Name = Text(in);
      for (int a = in.ConsumeIntegralInRange<int>(0, 2); a > 0; a--) d.Addresses.push_back(Text(in));
      d.Compression = static_cast<protocol::Compression>(in.ConsumeIntegralInRange<int>(0, 3));
      d.CertName = Text(in);
      d.MaxSequence = in.ConsumeIntegral<int64_t>();
      d.Introducer = in.ConsumeBool();
      d.IndexID = static_cast<protocol::IndexID>(in.ConsumeIntegral<uint64_t>());
      d.SkipIntroductionRemovals = in.ConsumeBool();
      if (in.ConsumeBool()) d.EncryptionPasswordToken = in.ConsumeRandomLengthString(48);
      f.Devices.push_back(std::move(d));
    }
    cc.Folders.push_back(std::move(f));
  }
  return cc;
}

std::vector<protocol::FileInfo> MakeFiles(FuzzedDataProvider& in) {
  std::vector<protocol::FileInfo> files;
  for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; n--) {
    protocol::FileInfo f;
    f.Name = Text(in);
    f.Type = static_cast<protocol::FileInfoType>(in.ConsumeIntegralInRange<int>(0, 5));
    f.Size = in.ConsumeIntegral<int64_t>();
    f.Permissions = in.ConsumeIntegral<uint32_t>();
    f.ModifiedS = in.ConsumeIntegral<int64_t>();
    f.ModifiedNs = in.ConsumeIntegral<int32_t>();
    f.Deleted = in.ConsumeBool();
    f.RawInvalid = in.ConsumeBool();
    f.NoPermissions = in.ConsumeBool();
    f.Version = Version(in);
    f.Sequence = in.ConsumeIntegral<int64_t>();
    f.RawBlockSize = in.ConsumeIntegral<int32_t>();
    f.LocalFlags = in.ConsumeIntegral<uint32_t>();
    for (int b = in.ConsumeIntegralInRange<int>(0, 3); b > 0; b--) {
      protocol::BlockInfo bi;
      bi.Offset = in.ConsumeIntegral<int64_t>();
      bi.Size = in.ConsumeIntegral<int32_t>();
      bi.Hash = in.ConsumeRandomLengthString(40);
      bi.WeakHash = in.ConsumeIntegral<uint32_t>();
      f.Blocks.push_back(std::move(bi));
    }
    if (in.ConsumeBool()) f.SymlinkTarget = Text(in);
    if (in.ConsumeBool()) f.BlocksHash = in.ConsumeRandomLengthString(40);
    if (in.ConsumeBool()) f.Encrypted = in.ConsumeRandomLengthString(64);
    files.push_back(std::move(f));
  }
  return files;
}

std::vector<protocol::FileDownloadProgressUpdate> MakeUpdates(FuzzedDataProvider& in) {
  std::vector<protocol::FileDownloadProgressUpdate> out;
  for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; n--) {
    protocol::FileDownloadProgressUpdate u;
    u.UpdateType = static_cast<protocol::FileDownloadProgressUpdateType>(in.ConsumeIntegralInRange<int>(0, 2));
    u.Name = Text(in);
    u.Version = Version(in);
    for (int b = in.ConsumeIntegralInRange<int>(0, 4); b > 0; b--) u.BlockIndexes.push_back(in.ConsumeIntegral<int32_t>());
    u.BlockSize = in.ConsumeIntegral<int32_t>();
    out.push_back(std::move(u));
  }
  return out;
}

// A folder path is ours or strictly below the default path, with no step
// back up on the way.
bool Placed(const std::string& path) {
  if (path == ownPath) return true;
  if (!path.starts_with(defaultPath + "/")) return false;
  const stdfs::path rel = stdfs::path(path.substr(defaultPath.size() + 1));
  if (rel.empty()) return false;
  for (const auto& part : rel) {
    if (part == ".." || part == "." || part.empty()) return false;
  }
  return true;
}

void Check(World& w, const std::set<std::string>& topBefore) {
  const auto c = w.cfg->RawCopy();
  std::set<protocol::DeviceID> devices;
  for (const auto& d : c.Devices) devices.insert(d.DeviceID);
  std::set<std::string> ids;
  for (const auto& f : c.Folders) {
    if (!Placed(f.Path)) {
      std::fprintf(stderr, "folder %s at %s, outside %s\n", f.ID.c_str(), f.Path.c_str(), defaultPath.c_str());
      std::abort();
    }
    if (f.ID.empty() || !ids.insert(f.ID).second) std::abort();
    std::set<protocol::DeviceID> seen;
    for (const auto& fd : f.Devices) {
      if (!devices.contains(fd.DeviceID) || !seen.insert(fd.DeviceID).second) {
        std::fprintf(stderr, "folder %s lists device %s twice or unconfigured\n", f.ID.c_str(),
                     fd.DeviceID.String().c_str());
        std::abort();
      }
    }
  }
  accepted += c.Folders.size() > w.initial.Folders.size();
  introduced += c.Devices.size() > w.initial.Devices.size();
  auto again = c.Copy();
  if (auto st = again.prepare(w.me); !st) {
    std::fprintf(stderr, "configuration no longer prepares: %s\n", st.error().Text().c_str());
    std::abort();
  }
  std::set<std::string> top;
  for (const auto& e : stdfs::directory_iterator(w.root)) top.insert(e.path().filename());
  if (top != topBefore) {
    for (const auto& t : top) std::fprintf(stderr, "now: %s\n", t.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World& w = MakeWorld("tvmodel-peers", [](World& w, config::Configuration& c) {
    defaultPath = w.root + "/default";
    ownPath = w.root + "/shared";
    stdfs::create_directories(defaultPath);
    c.Defaults.Folder.Path = defaultPath;
    for (auto& d : c.Devices) {
      if (d.DeviceID != w.peer) continue;
      d.Introducer = true;
      d.AutoAcceptFolders = true;
    }
    config::FolderConfiguration f;
    f.ID = "shared";
    f.Label = "Shared";
    f.Path = ownPath;
    f.FilesystemType = fs::FilesystemTypeBasic;
    f.RescanIntervalS = 0;
    f.FSWatcherEnabled = false;
    for (auto id : {w.me, w.peer}) {
      config::FolderDeviceConfiguration fd;
      fd.DeviceID = id;
      f.Devices.push_back(fd);
    }
    c.Folders.push_back(f);
  });
  static const std::set<std::string> topBefore = [&] {
    std::set<std::string> s;
    for (const auto& e : stdfs::directory_iterator(w.root)) s.insert(e.path().filename());
    s.insert("shared");
    return s;
  }();

  static bool reporting = [&] {
    w.atEnd = [] {
      std::fprintf(stderr, "inputs: %lld, with a folder accepted: %lld, with a device introduced: %lld\n",
                   static_cast<long long>(inputs), static_cast<long long>(accepted),
                   static_cast<long long>(introduced));
    };
    return true;
  }();
  (void)reporting;
  inputs++;

  FuzzedDataProvider in(data, size);
  w.Connect(Text(in));
  for (int steps = 0; steps < 8 && (steps == 0 || in.remaining_bytes() > 0); steps++) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: (void)w.m->ClusterConfig(w.peer, MakeClusterConfig(in)); break;
      case 1: (void)w.m->Index(w.peer, FolderID(in), MakeFiles(in)); break;
      case 2: (void)w.m->IndexUpdate(w.peer, FolderID(in), MakeFiles(in)); break;
      default: (void)w.m->DownloadProgress(w.peer, FolderID(in), MakeUpdates(in)); break;
    }
  }
  w.Disconnect();
  Check(w, topBefore);
  // Back to the start now and then (a reset stops every accepted folder,
  // which is slow); the folders accepted meanwhile turn later offers of the
  // same names into path conflicts, which are worth meeting too.
  const auto now = w.cfg->RawCopy();
  if (now.Folders.size() > w.initial.Folders.size() + 4 || now.Devices.size() > w.initial.Devices.size() + 4) {
    w.Reset();
    for (const auto& e : stdfs::directory_iterator(defaultPath)) stdfs::remove_all(e.path());
  }
  return 0;
}
