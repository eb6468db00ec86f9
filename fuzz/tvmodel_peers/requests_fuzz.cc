// Block requests from a peer against a folder in a scratch directory that
// holds links leading out of it: to a file and a folder beside the folder,
// by relative and absolute targets, below a subfolder, and as the
// temporary file of a real one. Names are built from those entries, "..",
// "." and bytes of the input; offsets, sizes, hashes and the temporary
// flag come from the input. No response may carry a byte of the file
// outside, which holds only the byte 0xA5 (no file inside has one).
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "fuzz/tvmodel_peers/world.h"
#include "talvorine/lib/fs/names.h"

using namespace tvfuzz;

namespace {

constexpr char kOutsideByte = '\xA5';

// Requests answered (with data) and refused, printed at the end so that a
// run shows it reached the reads.
std::atomic<int64_t> answered{0}, refused{0};

void Put(const std::string& path, const std::string& data) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

void Link(const std::string& target, const std::string& at) {
  stdfs::create_directories(stdfs::path(at).parent_path());
  if (::symlink(target.c_str(), at.c_str()) != 0) std::abort();
}

std::string Name(FuzzedDataProvider& in) {
  static const char* const parts[] = {"inside.txt", "link-file", "link-dir", "abs-link", "sub",  "up",
                                      "secret",     "..",        ".",        "",         "deep", "x"};
  if (in.ConsumeIntegralInRange<int>(0, 4) == 0) return in.ConsumeRandomLengthString(40);
  std::string name = in.ConsumeBool() ? "" : "/";
  for (int n = in.ConsumeIntegralInRange<int>(1, 4); n > 0; n--) {
    if (name.size() > 1 || (name.size() == 1 && name != "/")) name += "/";
    name += parts[in.ConsumeIntegralInRange<size_t>(0, std::size(parts) - 1)];
  }
  if (in.ConsumeIntegralInRange<int>(0, 5) == 0) name = std::string(fs::kTempPrefix) + name;
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World& w = MakeWorld("tvmodel-requests", [](World& w, config::Configuration& c) {
    const std::string outside = w.root + "/outside";
    Put(outside + "/secret", std::string(300 << 10, kOutsideByte));
    for (const std::string& dir : {w.root + "/req", w.root + "/enc"}) {
      Put(dir + "/inside.txt", std::string(200 << 10, 'i'));
      Put(dir + "/sub/deep/x", "below");
      Link("../outside/secret", dir + "/link-file");
      Link("../outside", dir + "/link-dir");
      Link(outside + "/secret", dir + "/abs-link");
      Link("../../outside", dir + "/sub/up");
      Link("../outside/secret", dir + "/" + fs::TempNameWithPrefix("inside.txt", fs::kTempPrefix));
      Link("../../outside/secret", dir + "/sub/" + fs::TempNameWithPrefix("x", fs::kTempPrefix));
    }
    config::FolderConfiguration f;
    f.ID = "req";
    f.Path = w.root + "/req";
    f.FilesystemType = fs::FilesystemTypeBasic;
    f.RescanIntervalS = 0;
    f.FSWatcherEnabled = false;
    for (auto id : {w.me, w.peer}) {
      config::FolderDeviceConfiguration fd;
      fd.DeviceID = id;
      f.Devices.push_back(fd);
    }
    c.Folders.push_back(f);
    auto enc = f;
    enc.ID = "enc";
    enc.Path = w.root + "/enc";
    enc.Type = config::FolderTypeReceiveEncrypted;
    c.Folders.push_back(enc);
  });

  FuzzedDataProvider in(data, size);
  static bool connected = [] {
    theWorld->atEnd = [] {
      std::fprintf(stderr, "requests answered: %lld, refused: %lld\n", static_cast<long long>(answered.load()),
                   static_cast<long long>(refused.load()));
    };
    theWorld->Connect("peer");
    return true;
  }();
  (void)connected;
  for (int steps = 0; steps < 8 && in.remaining_bytes() > 0; steps++) {
    const std::string folder = in.ConsumeBool() ? "req" : "enc";
    const std::string name = Name(in);
    const int32_t blockNo = in.ConsumeIntegral<int32_t>();
    // The connection refuses sizes past a block and 40 bytes of sealing.
    const int32_t want = in.ConsumeIntegralInRange<int32_t>(-2, (1 << 20) + 40);
    const int64_t offset = in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(-2, 400 << 10)
                                            : in.ConsumeIntegral<int64_t>();
    const std::string hash = in.ConsumeBool() ? "" : in.ConsumeRandomLengthString(32);
    const uint32_t weak = in.ConsumeIntegral<uint32_t>();
    const bool temp = in.ConsumeBool();
    auto r = w.m->Request(w.peer, folder, name, blockNo, want, offset, hash, weak, temp);
    if (!r) {
      refused++;
      continue;
    }
    answered++;
    const std::string_view got = (*r)->Data();
    if (got.find(kOutsideByte) != std::string_view::npos) {
      std::fprintf(stderr, "request for %s in %s at %lld carried bytes from outside\n", name.c_str(),
                   folder.c_str(), static_cast<long long>(offset));
      std::abort();
    }
    (*r)->Close();
  }
  return 0;
}
