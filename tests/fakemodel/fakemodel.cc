/*
 * Stands in for the model behind block exchange connections: it records the calls made to it,
 * serves blocks from files under a root directory and keeps the connections given to it. The
 * protocol callbacks build a Record and pass it to Enter, where a test can stall them, hook them
 * or make them fail, before they do their own work. State is guarded by mu_, and cv_ wakes the
 * waits on it. Calls into a connection and hooks run without mu_, because they can lead back into
 * the model.
 */
#include "tests/fakemodel/fakemodel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "talvorine/lib/sha256/sha256.h"

namespace quillora::tests::fakemodel {

namespace fs = std::filesystem;

namespace {

// Owns its bytes. The counter is shared with the model, so a Close that comes after the model has
// gone still has something to count on.
class Answer final : public p::RequestResponse {
 public:
  Answer(std::string data, std::shared_ptr<std::atomic<int64_t>> closed)
      : data_(std::move(data)), closed_(std::move(closed)) {}
  void Close() override { closed_->fetch_add(1); }
  std::string_view Data() const override { return data_; }
  void Wait() override {}

 private:
  std::string data_;
  std::shared_ptr<std::atomic<int64_t>> closed_;
};

// Names reach the model checked by the connection; this stays on guard for
// the fake's own sake.
bool SafeName(const std::string& name) {
  // Names are compared part by part, so "a/../b" is refused while "a..b" passes.
  if (name.empty() || name[0] == '/') return false;
  for (const auto& part : fs::path(name)) {
    if (part == "..") return false;
  }
  return true;
}

std::string MakeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "fakemodel-XXXXXX").string();
  // mkdtemp writes the final name over the X characters in place. The constructor that calls this
  // has no way to return an error, hence the abort.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

}  // namespace

FakeModel::FakeModel(std::string root) : root_(std::move(root)), ownRoot_(false) {}

FakeModel::FakeModel() : root_(MakeTempDir()), ownRoot_(true) {}

FakeModel::~FakeModel() {
  CloseAll();
  std::unique_lock lk(mu_);
  // Stalled calls wait for closing_ as well as for their own Release, so this one flag frees all
  // kinds without touching their stall settings.
  closing_ = true;
  cv_.notify_all();
  // Stalled calls leave before the model goes.
  cv_.wait(lk, [&] {
    return std::all_of(behaviour_.begin(), behaviour_.end(), [](const auto& b) { return b.second.stalled == 0; });
  });
  // A root given by the caller stays on disk; only the temporary one is removed.
  if (ownRoot_) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

// Gate for the callbacks; the error it returns, if there is one, is what the caller must answer
// with. The call is recorded before it stalls, so WaitCount can see a call that has not returned
// yet. The hook and the error are read after the stall, so a FailWith made while a call is stalled
// applies to that call.
std::optional<base::Error> FakeModel::Enter(Record r) {
  Call kind = r.kind;
  std::function<void()> hook;
  std::optional<base::Error> err;
  {
    std::unique_lock lk(mu_);
    calls_.push_back(std::move(r));
    cv_.notify_all();
    // This reference is held across the wait, during which other threads may add kinds to
    // behaviour_, so the container must keep references valid on insertion.
    Behaviour& b = behaviour_[kind];
    if (b.stall) {
      ++b.stalled;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !b.stall || closing_; });
      // The destructor waits for these counts to reach zero, which is why leaving is announced
      // too.
      --b.stalled;
      cv_.notify_all();
    }
    hook = b.hook;
    err = b.err;
  }
  // The hook runs on a copy and without mu_, so it may call the model's own methods.
  if (hook) hook();
  return err;
}

void FakeModel::Closed(const p::DeviceID& deviceRef, const base::Error& reason) {
  // The reference lives in the connection, which may go with its last
  // reference below.
  const p::DeviceID device = deviceRef;
  {
    std::lock_guard lk(mu_);
    // Only the current connection reports here: a replaced one is closed
    // and waited for before its successor is recorded. Closed connections
    // are kept until the model goes: this runs on their own task.
    if (auto it = conns_.find(device); it != conns_.end()) {
      graveyard_.push_back(std::move(it->second));
      conns_.erase(it);
      base::TimePoint now = base::RealClock().Now();
      auto& st = stats_[device];
      st.LastSeen = now;
      // Fractional seconds since AddConnection recorded the start: 1500 ms gives 1.5.
      st.LastConnectionDurationS = std::chrono::duration<double>(now - connectedAt_[device]).count();
    }
    // Counted even for a device that is not in conns_, as when a connection was made without
    // AddConnection. AddConnection watches this number to learn that the old connection has ended.
    closedCount_[device]++;
    cv_.notify_all();
  }
  // Enter takes mu_ itself, so the block above must have released it. By the time the kClosed
  // record shows up, the connection has left conns_.
  Record r;
  r.kind = Call::kClosed;
  r.device = device;
  r.reason = reason.Text();
  r.reasonError = reason;
  (void)Enter(std::move(r));
}

base::Status FakeModel::ClusterConfig(const p::DeviceID& device, p::ClusterConfig config) {
  Record r;
  r.kind = Call::kClusterConfig;
  r.device = device;
  r.config = std::move(config);
  if (auto err = Enter(std::move(r))) return base::Fail(*err);
  return base::Ok();
}

base::Status FakeModel::DownloadProgress(const p::DeviceID& device, const std::string& folder,
                                         std::vector<p::FileDownloadProgressUpdate> updates) {
  Record r;
  r.kind = Call::kDownloadProgress;
  r.device = device;
  r.folder = folder;
  r.updates = std::move(updates);
  if (auto err = Enter(std::move(r))) return base::Fail(*err);
  return base::Ok();
}

// Replaces all that is held for the folder. Files are kept per folder and not per device, so a
// second device's index for the same folder takes the place of the first one's. After an error set
// by FailWith the old files stay.
base::Status FakeModel::Index(const p::DeviceID& device, const std::string& folder, std::vector<p::FileInfo> files) {
  Record r;
  r.kind = Call::kIndex;
  r.device = device;
  r.folder = folder;
  // A copy, because the loop below moves the files away.
  r.files = files;
  if (auto err = Enter(std::move(r))) return base::Fail(*err);
  std::lock_guard lk(mu_);
  auto& held = files_[folder];
  held.clear();
  // The key is looked up before the assignment moves f, so f.Name is still whole. Of two entries
  // with the same name the later one wins.
  for (auto& f : files) held[f.Name] = std::move(f);
  return base::Ok();
}

base::Status FakeModel::IndexUpdate(const p::DeviceID& device, const std::string& folder,
                                    std::vector<p::FileInfo> files) {
  Record r;
  r.kind = Call::kIndexUpdate;
  r.device = device;
  r.folder = folder;
  r.files = files;
  if (auto err = Enter(std::move(r))) return base::Fail(*err);
  std::lock_guard lk(mu_);
  // Unlike Index this does not clear: names missing from the update keep their entry.
  auto& held = files_[folder];
  for (auto& f : files) held[f.Name] = std::move(f);
  return base::Ok();
}

// Reads the block from disk. The call is recorded before its arguments are checked, so refused
// requests show up in Calls too. The hashes, the block number and fromTemporary are recorded but
// have no influence on the answer.
base::Result<p::RequestResponsePtr> FakeModel::Request(const p::DeviceID& device, const std::string& folder,
                                                       const std::string& name, int32_t blockNo, int32_t size,
                                                       int64_t offset, const std::string& hash, uint32_t weakHash,
                                                       bool fromTemporary) {
  Record r;
  r.kind = Call::kRequest;
  r.device = device;
  r.folder = folder;
  r.name = name;
  r.blockNo = blockNo;
  r.size = size;
  r.offset = offset;
  r.hash = hash;
  r.weakHash = weakHash;
  r.fromTemporary = fromTemporary;
  if (auto err = Enter(std::move(r))) return base::Fail(*err);
  if (!SafeName(folder) || !SafeName(name) || size < 0 || offset < 0) return base::Fail(p::ErrCodeInvalidFile());
  int fd = ::open(PathOf(folder, name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(errno == ENOENT ? p::ErrCodeNoSuchFile() : p::ErrCodeGeneric());
  int64_t want = size;
  {
    std::lock_guard lk(mu_);
    // A negative short_ means no limit. With short_ at 10, a request for 1000 bytes gets at most
    // 10.
    if (short_ >= 0) want = std::min(want, short_);
  }
  // Read straight into the answer, not cleared first. (The size handed to
  // the callback is not relied on: some library versions pass the
  // capacity.)
  std::string data;
  data.resize_and_overwrite(static_cast<size_t>(want), [&](char* p, size_t) {
    const size_t size = static_cast<size_t>(want);
    size_t got = 0;
    while (got < size) {
      ssize_t n = ::pread(fd, p + got, size - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // The returned count becomes the string's length. If 100 bytes are wanted and the file ends 60
    // bytes after the offset, the answer holds 60.
    return got;
  });
  ::close(fd);
  return p::RequestResponsePtr(std::make_unique<Answer>(std::move(data), responsesClosed_));
}

std::vector<Record> FakeModel::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<Record> FakeModel::CallsOf(Call kind) const {
  std::lock_guard lk(mu_);
  std::vector<Record> out;
  for (const Record& r : calls_) {
    if (r.kind == kind) out.push_back(r);
  }
  return out;
}

size_t FakeModel::Count(Call kind) const {
  std::lock_guard lk(mu_);
  return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const Record& r) { return r.kind == kind; }));
}

// Counts all calls of the kind since the model was made, not those since the wait began, so n is a
// total. False means the bound ran out.
bool FakeModel::WaitCount(Call kind, size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, bound, [&] {
    return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const Record& r) { return r.kind == kind; })) >= n;
  });
}

std::map<std::string, p::FileInfo> FakeModel::Files(const std::string& folder) const {
  std::lock_guard lk(mu_);
  auto it = files_.find(folder);
  if (it == files_.end()) return {};
  return it->second;
}

// Holds for later calls of the kind until changed; nullopt makes them succeed again.
void FakeModel::FailWith(Call kind, std::optional<base::Error> err) {
  std::lock_guard lk(mu_);
  behaviour_[kind].err = std::move(err);
}

void FakeModel::Stall(Call kind) {
  std::lock_guard lk(mu_);
  behaviour_[kind].stall = true;
}

void FakeModel::Release(Call kind) {
  std::lock_guard lk(mu_);
  behaviour_[kind].stall = false;
  cv_.notify_all();
}

// Counts calls stalled at this moment, not those that ever were. find is used because operator[]
// would insert, which a const method cannot do.
bool FakeModel::WaitStalled(Call kind, size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, bound, [&] {
    auto it = behaviour_.find(kind);
    return it != behaviour_.end() && it->second.stalled >= n;
  });
}

void FakeModel::ShortAnswers(int64_t n) {
  std::lock_guard lk(mu_);
  short_ = n;
}

void FakeModel::OnCall(Call kind, std::function<void()> hook) {
  std::lock_guard lk(mu_);
  behaviour_[kind].hook = std::move(hook);
}

std::string FakeModel::PathOf(const std::string& folder, const std::string& name) const {
  return root_ + "/" + folder + "/" + name;
}

// Writes in place without truncating: "ab" stored at offset 0 over "wxyz" leaves "abyz". Missing
// parent directories are created, and empty data still creates the file.
base::Status FakeModel::Store(const std::string& folder, const std::string& name, int64_t offset,
                              std::string_view data) {
  if (!SafeName(folder) || !SafeName(name) || offset < 0) return base::Fail("unsafe name or offset");
  std::string path = PathOf(folder, name);
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return base::Fail("mkdir: " + ec.message());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  size_t put = 0;
  while (put < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + put, data.size() - put, static_cast<off_t>(offset + put));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, since close may change errno.
      int e = errno;
      ::close(fd);
      return base::Fail(base::ErrnoError("write " + path, e));
    }
    put += static_cast<size_t>(n);
  }
  ::close(fd);
  return base::Ok();
}

base::Result<std::string> FakeModel::Load(const std::string& folder, const std::string& name) const {
  std::ifstream f(PathOf(folder, name), std::ios::binary);
  // Any failure to open is reported as not existing, whatever the cause.
  if (!f) return base::Fail(base::ErrNotExist());
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

int64_t FakeModel::ResponsesClosed() const { return responsesClosed_->load(); }

// Builds the index that a device would announce for root/folder. Each entry gets a version with
// one counter, owned by `by` and set to 1.
base::Result<std::vector<p::FileInfo>> ScanFolder(const std::string& root, const std::string& folder, p::ShortID by) {
  fs::path base = fs::path(root) / folder;
  std::error_code ec;
  std::vector<fs::path> paths;
  // An error sets ec and ends the loop; the check after it turns that into a failure, so a partial
  // list is not returned.
  for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file() || it->is_directory()) paths.push_back(it->path());
  }
  if (ec) return base::Fail("scan " + base.string() + ": " + ec.message());
  // Iteration order is unspecified, so sorting makes the sequence numbers repeatable. A directory
  // sorts before its contents: "a" gets 1 and "a/b" gets 2.
  std::sort(paths.begin(), paths.end());
  std::vector<p::FileInfo> files;
  int64_t seq = 0;
  for (const fs::path& path : paths) {
    p::FileInfo f;
    f.Name = fs::relative(path, base).generic_string();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path.string(), errno));
    f.ModifiedS = st.st_mtim.tv_sec;
    f.ModifiedNs = st.st_mtim.tv_nsec;
    f.Permissions = st.st_mode & 0777;
    f.ModifiedBy = by;
    f.Sequence = ++seq;
    p::Counter& c = f.Version.Counters.emplace_back();
    c.ID = by;
    c.Value = 1;
    if (S_ISDIR(st.st_mode)) {
      f.Type = p::FileInfoTypeDirectory;
      files.push_back(std::move(f));
      continue;
    }
    f.Type = p::FileInfoTypeFile;
    f.Size = st.st_size;
    std::ifstream in(path, std::ios::binary);
    std::string block(128 << 10, '\0');
    int64_t off = 0;
    // Blocks are 131072 bytes and the last one may be shorter: 300000 bytes give 131072, 131072
    // and 37856. The body runs before the test, so an empty file still gets one block of size 0.
    do {
      in.read(block.data(), static_cast<std::streamsize>(block.size()));
      auto n = static_cast<size_t>(in.gcount());
      p::BlockInfo& b = f.Blocks.emplace_back();
      b.Offset = off;
      b.Size = static_cast<int64_t>(n);
      // Only the first n bytes are hashed; the rest of the buffer can hold bytes of the previous
      // block.
      auto d = talvorine::sha256::SumSHA256(std::string_view(block.data(), n));
      b.Hash.assign(reinterpret_cast<const char*>(d.data()), d.size());
      off += static_cast<int64_t>(n);
    } while (off < f.Size);
    files.push_back(std::move(f));
  }
  return files;
}

}  // namespace quillora::tests::fakemodel

namespace quillora::tests::fakemodel {

// Makes conn the device's current connection, closing an earlier one first. addMu_ is held
// throughout, so two adds cannot interleave. mu_ is taken only in short stretches, because closing
// the old connection leads to Closed, which needs mu_.
void FakeModel::AddConnection(p::ConnectionPtr conn, const p::Hello& hello) {
  std::lock_guard add(addMu_);
  p::DeviceID id = conn->ID();
  p::ConnectionPtr old;
  int closedBefore = 0;
  {
    std::lock_guard lk(mu_);
    if (auto it = conns_.find(id); it != conns_.end()) old = it->second;
    closedBefore = closedCount_[id];
  }
  if (old) {
    old->Close(base::Error("replacing connection"));
    std::unique_lock lk(mu_);
    // If the count stood at 2 when the old connection was looked up, the wait is for 3. After ten
    // seconds it goes on regardless.
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return closedCount_[id] > closedBefore; });
    if (auto it = conns_.find(id); it != conns_.end()) {
      graveyard_.push_back(std::move(it->second));
      conns_.erase(it);
    }
  }
  {
    std::lock_guard lk(mu_);
    // Recorded before Start, so that a Closed arriving right after the start finds the connection
    // and its start time.
    conns_[id] = conn;
    helloes_[id] = hello;
    connectedAt_[id] = base::RealClock().Now();
    stats_[id].LastSeen = connectedAt_[id];
  }
  conn->Start();
  // Counted once started, so that a caller seeing the count also sees the
  // connection's start time set.
  {
    std::lock_guard lk(mu_);
    added_++;
    cv_.notify_all();
  }
  // The model's first word on every connection.
  conn->ClusterConfig(p::ClusterConfig{});
}

std::pair<p::ConnectionPtr, bool> FakeModel::Connection(const p::DeviceID& id) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return {nullptr, false};
  return {it->second, true};
}

base::Result<std::map<p::DeviceID, connections::DeviceStatisticsEntry>> FakeModel::DeviceStatistics() {
  std::lock_guard lk(mu_);
  return stats_;
}

p::Hello FakeModel::GetHello(const p::DeviceID& id) {
  std::lock_guard lk(mu_);
  p::Hello h;
  h.ClientName = clientName_;
  h.ClientVersion = clientVersion_;
  if (cfg_) {
    // A device missing from the configuration gets the client name and version but an empty
    // DeviceName.
    if (cfg_->Device(id).second) {
      auto [me, ok] = cfg_->Device(cfg_->MyID());
      if (ok) h.DeviceName = me.Name;
    }
  }
  return h;
}

int FakeModel::NumConnections() {
  std::lock_guard lk(mu_);
  return static_cast<int>(conns_.size());
}

base::Status FakeModel::OnHello(const p::DeviceID& id, const base::Addr& remote, const p::Hello&) {
  talvorine::config::WrapperPtr cfg;
  {
    std::lock_guard lk(mu_);
    cfg = cfg_;
  }
  // Without a configuration all devices are let in, and the onAccept_ hook is not called.
  if (!cfg) return base::Ok();
  if (cfg->IgnoredDevice(id)) return base::Fail(base::Error("device is ignored"));
  auto [dev, ok] = cfg->Device(id);
  if (!ok) return base::Fail(base::Error("unknown device"));
  if (dev.Paused) return base::Fail(base::Error("device is paused"));
  if (!dev.AllowedNetworks.empty() && !connections::IsAllowedNetwork(remote.address, dev.AllowedNetworks)) {
    return base::Fail(base::Error("network not allowed"));
  }
  int64_t max = cfg->Options().ConnectionLimitMax;
  // Zero or less means no limit; with a limit of 2 and two devices connected, the next hello is
  // refused. NumConnections takes mu_, so it must not be held here.
  if (max > 0 && NumConnections() >= max) return base::Fail(base::Error("connection limit reached"));
  std::function<void(const p::DeviceID&)> hook;
  {
    std::lock_guard lk(mu_);
    hook = onAccept_;
  }
  if (hook) hook(id);
  return base::Ok();
}

void FakeModel::OnAccept(std::function<void(const p::DeviceID&)> hook) {
  std::lock_guard lk(mu_);
  onAccept_ = std::move(hook);
}

void FakeModel::SetConfig(talvorine::config::WrapperPtr cfg) {
  std::lock_guard lk(mu_);
  cfg_ = std::move(cfg);
}

void FakeModel::SetClient(std::string name, std::string version) {
  std::lock_guard lk(mu_);
  clientName_ = std::move(name);
  clientVersion_ = std::move(version);
}

std::optional<p::Hello> FakeModel::RemoteHello(const p::DeviceID& id) const {
  std::lock_guard lk(mu_);
  // helloes_ keeps its entries after a connection ends, so conns_ decides. AddConnection writes
  // both under one lock, which is why at() finds the entry.
  if (!conns_.contains(id)) return std::nullopt;
  return helloes_.at(id);
}

// With connected false this waits for the device to go. A connection becomes visible here before
// it is counted in Added.
bool FakeModel::WaitConnected(const p::DeviceID& id, bool connected, std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, bound, [&] { return conns_.contains(id) == connected; });
}

int FakeModel::Added() const {
  std::lock_guard lk(mu_);
  return added_;
}

void FakeModel::SetStatistics(const p::DeviceID& id, connections::DeviceStatisticsEntry st) {
  std::lock_guard lk(mu_);
  stats_[id] = st;
}

void FakeModel::CloseAll() {
  std::map<p::DeviceID, p::ConnectionPtr> all;
  {
    std::lock_guard lk(mu_);
    // Works on a copy, since Closed takes mu_ and erases from conns_ while the connections are
    // being closed.
    all = conns_;
  }
  for (auto& [id, c] : all) c->Close(base::Error("model closing"));
  {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] {
      for (auto& [id, c] : all) {
        if (conns_.contains(id)) return false;
      }
      return true;
    });
    // Takes out whatever has not reported within ten seconds; the copy in all still holds those
    // connections.
    for (auto& [id, c] : all) conns_.erase(id);
  }
  // Dropping the last references joins the connections' tasks.
  std::vector<p::ConnectionPtr> dead;
  {
    std::lock_guard lk(mu_);
    // Only the swap happens under mu_. Joining a task that is itself waiting for mu_ in Closed
    // would never finish if the lock were held.
    dead.swap(graveyard_);
  }
  dead.clear();
  all.clear();
}

}  // namespace quillora::tests::fakemodel
