// Random path lists served by the receiving side inside a scratch root: the
// first byte picks the sub-action ("copy" or "rsync"), the rest is the list.
// Anything that appears outside the root, or a change to the folder beside
// it, is a failure.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "easyrsync/dir_server.h"
#include "easyrsync/wire.h"
#include "fuzz/conn/mem_conn.h"

namespace {

namespace stdfs = std::filesystem;
using namespace quillora;

std::string Scratch() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/pathsfuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    return stdfs::canonical(tmpl).string();
  }();
  return dir;
}

size_t CountBelow(const std::string& p) {
  size_t n = 0;
  for (auto it = stdfs::recursive_directory_iterator(p); it != stdfs::recursive_directory_iterator(); ++it) n++;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string top = Scratch();
  const std::string root = top + "/root";
  const std::string outside = top + "/outside";
  std::error_code ec;
  stdfs::remove_all(root, ec);
  stdfs::create_directories(root + "/d/sub");
  stdfs::create_directories(outside + "/keep");
  {
    FILE* f = fopen((root + "/d/sub/file").c_str(), "w");
    if (f) fclose(f);
  }
  easyrsync::rsyncReq req;
  req.Version = "1.7.5";
  req.Dest = root + "/d";
  req.FileMode = 0x80000000 | 0755;
  req.CopySubAction = (data[0] & 1) ? "rsync" : "copy";
  easyrsync::RsyncUser user{"u", {root}};
  fuzz::MemConn c(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  easyrsync::MsgBuf mb;
  (void)easyrsync::rsyncServerDir(base::Background(), c, req, mb.span(), &user);
  size_t entries = 0;
  for (const auto& e : stdfs::directory_iterator(top)) {
    entries++;
    std::string name = e.path().filename().string();
    if (name != "root" && name != "outside") abort();  // something appeared beside the root
  }
  if (entries != 2 || CountBelow(outside) != 1) abort();
  return 0;
}
