// Index records from a peer pulled into a scratch folder. Names are put
// together from a dictionary ("..", "/", the folder's internal names, links
// planted in the folder that lead out of it, a file used as a directory);
// records the connection would refuse are dropped, the others are pulled
// with every block served by the peer. After each input nothing outside the
// folder and nothing in its marker has changed.
//
// Input: records of 6 bytes: kind (file, directory, link, deleted file,
// deleted directory), four name tokens and a link-target token.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "lib/base/context.h"
#include "talvorine/lib/config/config.h"
#include "talvorine/lib/db/backend/leveldb.h"
#include "talvorine/lib/db/set.h"
#include "talvorine/lib/db/lowlevel.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/model/folder_sendrecv.h"
#include "talvorine/lib/protocol/checks.h"
#include "talvorine/lib/protocol/fileinfo.h"
#include "talvorine/lib/protocol/vector.h"
#include "talvorine/lib/sha256/sha256.h"

using namespace talvorine;
namespace base = quillora::base;
namespace stdfs = std::filesystem;

namespace {

// Every live file record announces these 11 bytes as its single block, and requestGlobal() returns
// them for every request, so the hash in the record matches what the peer serves.
constexpr std::string_view kContent = "peer bytes\n";

protocol::DeviceID Dev(uint8_t first) {
  std::array<uint8_t, protocol::DeviceID::kLen> b{};
  b.fill(first);
  return protocol::DeviceID(b);
}
protocol::DeviceID Peer() { return Dev(2); }
protocol::DeviceID Me() { return Dev(1); }

// The engine as the folder sees it: one peer, always connected, that
// serves the same bytes for every block.
class peerModel final : public model::folderModel {
 public:
  // db is copied into db_ rather than moved because finder_ is built from the same parameter
  // afterwards.
  peerModel(config::WrapperPtr cfg, std::shared_ptr<db::Lowlevel> db, locations::LocationDirs loc)
      : cfg_(std::move(cfg)), db_(db), loc_(std::move(loc)), finder_(db::NewBlockFinder(db)) {}
  config::WrapperPtr cfg() const override { return cfg_; }
  std::shared_ptr<db::Lowlevel> db() const override { return db_; }
  protocol::ShortID shortID() const override { return Me().Short(); }
  const locations::LocationDirs& locDirs() const override { return loc_; }
  int numHashers(const std::string&) const override { return 1; }
  std::atomic<int64_t>& foldersRunning() override { return running_; }
  base::Clock& clock() const override { return base::RealClock(); }
  protocol::DeviceID id() const override { return Me(); }
  bool deviceConnected(const protocol::DeviceID& d) override { return d == Peer(); }
  std::vector<model::Availability> availabilityInSnapshot(const config::FolderConfiguration&, db::Snapshot&,
                                                          const protocol::FileInfo&,
                                                          const protocol::BlockInfo&) override {
    return {model::Availability{Peer(), false}};
  }
  // Device, name, offset, size and hash are all ignored. That fits the records built below, whose
  // files have a single block of exactly kContent.size() bytes.
  base::Result<std::string> requestGlobal(const base::ContextPtr&, const protocol::DeviceID&, const std::string&,
                                          const std::string&, int32_t, int64_t, int32_t, const std::string&, uint32_t,
                                          bool) override {
    return std::string(kContent);
  }
  db::BlockFinder* blockFinder() override { return finder_.get(); }

 private:
  config::WrapperPtr cfg_;
  std::shared_ptr<db::Lowlevel> db_;
  locations::LocationDirs loc_;
  std::unique_ptr<db::BlockFinder> finder_;
  std::atomic<int64_t> running_{0};
};

// State shared by all inputs of a run: the database, the configuration and the event logger are
// set up once, while each input gets a folder of its own, numbered by inputs.
struct World {
  std::string root;
  events::LoggerPtr ev;
  std::shared_ptr<db::Lowlevel> ll;
  config::WrapperPtr cfg;
  std::unique_ptr<peerModel> pm;
  base::CancelFunc cancel;
  std::thread events;
  int inputs = 0;
};

World* world = nullptr;

// The events thread serves under this context, so cancel() has to come before join(). The World is
// never deleted, which keeps its members valid during exit.
void StopAtExit() {
  world->cancel();
  world->events.join();
  std::error_code ec;
  stdfs::remove_all(world->root, ec);
}

// Every entry below dir (links not followed) with its content or target.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A directory that can't be opened gives an empty map instead of an exception. A marker folder
  // that was deleted therefore compares unequal to its earlier snapshot, which has at least the
  // keep file.
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string key = it->path().string();
    auto st = it->symlink_status();
    if (stdfs::is_symlink(st)) {
      out[key] = "-> " + stdfs::read_symlink(it->path()).string();
    } else if (stdfs::is_regular_file(st)) {
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out[key] = ss.str();
    } else {
      out[key] = "dir";
    }
    // Adding the mode makes a bare permission change show up too. The number is decimal: a file
    // holding "marker" with mode 0644 is stored as "marker 420".
    out[key] += " " + std::to_string(int(st.permissions()));
  }
  return out;
}

// The fuzzer calls the entry point many times in one process; the static pointer makes the first
// call build the world and the later ones reuse it.
World& Setup() {
  static World* w = [] {
    auto* w = new World;
    char tmpl[] = "/tmp/tvmodel-pull-XXXXXX";
    w->root = ::mkdtemp(tmpl);
    stdfs::create_directories(w->root + "/outside/sub");
    std::ofstream(w->root + "/outside/secret") << "outside";
    std::ofstream(w->root + "/outside/sub/deeper") << "deeper";
    stdfs::create_directories(w->root + "/data");
    w->ev = events::NewLogger();
    auto be = db::backend::OpenLevelDB(w->root + "/data/index-v0.14.0.db", config::TuningSmall);
    if (!be) abort();
    auto ll = db::NewLowlevel(*be, w->ev);
    if (!ll) abort();
    w->ll = *ll;
    // The per-input folders aren't added to this configuration; each one is handed its
    // FolderConfiguration directly.
    auto raw = config::New(Me());
    w->cfg = config::Wrap(w->root + "/data/config.xml", raw, Me(), w->ev);
    auto [loc, err] = locations::CreateLocations(w->root + "/data", w->root + "/data", w->root + "/data");
    if (err) abort();
    w->pm = std::make_unique<peerModel>(w->cfg, w->ll, *loc);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    w->cancel = cancel;
    w->events = std::thread([ev = w->ev, ctx = ctx] { (void)ev->Serve(ctx); });
    // StopAtExit() reads world, so it is set before the handler is registered.
    world = w;
    std::atexit(StopAtExit);
    return w;
  }();
  return *w;
}

const char* const kTokens[] = {
    "..", "/", ".", "a", "b", "out", "file", "outfile", "root", ".zidov_data", ".tvignore", ".tvversions",
    ".zidov.a.tmp", "~zidov~b.tmp", "\\", "", "secret", "sub", "../outside", "/tmp", "a/../..", "//",
};
constexpr size_t kTokenCount = sizeof(kTokens) / sizeof(kTokens[0]);

// The modulus maps every byte to one of the 22 tokens: 8, 19, 1 and 3 give "root", "/tmp", "/" and
// "a", joined as root/tmp/a, a path through the link to the file system root. 30 gives "root"
// again.
std::string Token(uint8_t b) { return kTokens[b % kTokenCount]; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = Setup();
  std::vector<protocol::FileInfo> records;
  const auto digest = sha256::SumSHA256(kContent);
  const std::string hash(reinterpret_cast<const char*>(digest.data()), digest.size());
  // A tail shorter than six bytes is ignored, so 20 bytes hold three records. The limit of 16
  // counts accepted records, not refused ones.
  for (size_t i = 0; i + 6 <= size && records.size() < 16; i += 6) {
    protocol::FileInfo f;
    f.Name = Token(data[i + 1]) + Token(data[i + 2]) + Token(data[i + 3]) + Token(data[i + 4]);
    protocol::Counter c;
    c.ID = Peer().Short();
    // Each accepted record gets a higher counter, so when a name comes twice the later record has
    // the newer version.
    c.Value = uint64_t(records.size() + 1);
    f.Version.Counters.push_back(c);
    f.ModifiedBy = Peer().Short();
    f.ModifiedS = 1700000000;
    f.Permissions = 0755;
    switch (data[i] % 5) {
      case 0:
        f.Type = protocol::FileInfoTypeFile;
        f.Size = int64_t(kContent.size());
        f.RawBlockSize = int32_t(protocol::kDefaultBlockSize);
        f.Blocks.emplace_back();
        f.Blocks.back().Size = int32_t(kContent.size());
        f.Blocks.back().Hash = hash;
        break;
      case 1: f.Type = protocol::FileInfoTypeDirectory; break;
      case 2:
        f.Type = protocol::FileInfoTypeSymlink;
        f.SymlinkTarget = Token(data[i + 5]);
        break;
      case 3:
        f.Type = protocol::FileInfoTypeFile;
        f.Deleted = true;
        break;
      default:
        f.Type = protocol::FileInfoTypeDirectory;
        f.Deleted = true;
        break;
    }
    if (!f.Blocks.empty()) {
      auto h = protocol::BlocksHash(f.Blocks);
      f.BlocksHash.assign(reinterpret_cast<const char*>(h.data()), h.size());
    }
    // What the connection refuses never reaches the model.
    if (!protocol::checkFileInfoConsistency(f)) continue;
    records.push_back(std::move(f));
  }
  if (records.empty()) return 0;

  // A fresh folder per input, with links out of it, a file and a marker.
  const std::string id = "f" + std::to_string(++w.inputs);
  const std::string folder = w.root + "/folders/" + id;
  stdfs::create_directories(folder + "/.zidov_data");
  std::ofstream(folder + "/.zidov_data/keep") << "marker";
  std::ofstream(folder + "/file") << "local file";
  // The target is relative to the folder: from folders/f1, ../../outside leads to the outside
  // directory in the scratch root.
  stdfs::create_symlink("../../outside", folder + "/out");
  stdfs::create_symlink("../../outside/secret", folder + "/outfile");
  stdfs::create_symlink("/", folder + "/root");
  // Both snapshots are taken once the folder is populated and before the engine touches it, so any
  // later difference comes from the scan or the pull.
  const auto outsideBefore = Snapshot(w.root + "/outside");
  const auto markerBefore = Snapshot(folder + "/.zidov_data");

  config::FolderConfiguration fcfg;
  fcfg.ID = id;
  fcfg.Path = folder;
  fcfg.FilesystemType = fs::FilesystemTypeBasic;
  fcfg.MarkerName = std::string(config::DefaultMarkerName);
  fcfg.RescanIntervalS = 0;
  fcfg.FSWatcherEnabled = false;
  fcfg.Order = config::PullOrderAlphabetic;
  config::FolderDeviceConfiguration peer;
  peer.DeviceID = Peer();
  fcfg.Devices.push_back(peer);
  auto fset = db::NewFileSet(id, fcfg.Filesystem(), w.ll);
  if (!fset) abort();
  auto ignores = ignore::New(fcfg.Filesystem());
  auto sr = std::make_shared<model::sendReceiveFolder>(w.pm.get(), *fset, ignores, fcfg, nullptr, w.ev,
                                                       model::newByteSemaphore(0));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread serve([sr, c = ctx] { (void)sr->Serve(c); });
  (void)sr->Scan({});
  (*fset)->Update(Peer(), records);
  (void)sr->doInSync([&] {
    (void)sr->folder::pull();
    // The pull may well fail on such names, and that is fine: its result is dropped and the
    // verdict comes from the snapshots alone.
    return base::Ok();
  });
  // The folder's serving thread is ended before the comparison, so it can't still be writing while
  // the snapshots are taken.
  cancel();
  serve.join();

  if (Snapshot(w.root + "/outside") != outsideBefore) abort();
  if (Snapshot(folder + "/.zidov_data") != markerBefore) abort();
  std::error_code ec;
  // remove_all() deletes the planted links themselves and doesn't follow them, so the outside
  // directory survives for the next input.
  stdfs::remove_all(folder, ec);
  db::DropFolder(*w.ll, id);
  return 0;
}
