// Arbitrary requests and bodies into ServerConn for a user whose one root
// is a scratch folder: whatever the request names, nothing may appear or
// change outside that root.
//
// Input: byte 0 picks the command and whether the destination is absolute;
// up to the first newline, the destination (under the root unless
// absolute); bytes 1-8 of the rest the source size; the rest the body
// after the request frame. When byte 0 is 0xff the whole rest goes to the
// stream as it is.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "easyrsync/file_transfer.h"
#include "easyrsync/records.h"
#include "easyrsync/server.h"
#include "easyrsync/wire.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"

using namespace quillora;
namespace stdfs = std::filesystem;

namespace {

struct Scratch {
  std::string top, root, outside;
  Scratch() {
    char tmpl[] = "/tmp/easyrsync-fuzz-server-XXXXXX";
    top = mkdtemp(tmpl);
    root = top + "/root";
    outside = top + "/outside";
    stdfs::create_directories(root + "/dir");
    stdfs::create_directories(outside);
    std::ofstream(outside + "/keep") << "keep";
    std::ofstream(root + "/file") << std::string(5000, 'x');
    stdfs::create_symlink(outside, root + "/out-link");
    easyrsync::RegisterFileServer();
  }
};

const Scratch& S() {
  static const Scratch s;
  return s;
}

// Every path under top that is not under the root.
std::set<std::string> Outside(const std::string& top, const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(top, stdfs::directory_options::none, ec);
       it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string p = it->path().string();
    if (p == root) {
      it.disable_recursion_pending();
      continue;
    }
    out.insert(p);
  }
  return out;
}

const char* const kCommands[] = {"Rsync", "CdcSync", "FastHash", "CdcSigs", "", "Nope"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Scratch& s = S();
  static const std::set<std::string> before = Outside(s.top, s.root);
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string wire;
  std::string absDest;
  if (!in.empty() && static_cast<uint8_t>(in[0]) == 0xff) {
    wire = in.substr(1);
  } else {
    uint8_t sel = in.empty() ? 0 : static_cast<uint8_t>(in[0]);
    std::string rest = in.empty() ? "" : in.substr(1);
    size_t nl = rest.find('\n');
    std::string dest = rest.substr(0, nl);
    rest = nl == std::string::npos ? "" : rest.substr(nl + 1);
    easyrsync::rsyncReq req;
    req.Version = std::string(easyrsync::kRsyncVersion);
    req.Command = kCommands[sel % std::size(kCommands)];
    req.IsFile = (sel & 0x10) == 0;
    if (sel & 0x20) {
      req.Dest = dest;
      if (!dest.empty() && dest[0] == '/') absDest = dest;
    } else {
      req.Dest = s.root + "/" + dest;
    }
    req.StreamNum = (sel & 0x40) ? 1 : 0;
    req.Compress = (sel & 0x80) != 0;
    req.FileMode = 0644;
    req.AcceptSize = easyrsync::kAcceptSize;
    req.AcceptMinSize = easyrsync::kAcceptMinSize;
    if (rest.size() >= 8) {
      int64_t n = 0;
      for (int i = 0; i < 8; i++) n = (n << 8) | static_cast<uint8_t>(rest[static_cast<size_t>(i)]);
      req.SourceFileSize = n % (int64_t{1} << 24);
      rest = rest.substr(8);
    }
    std::string json = base::ToJson(req);
    char len[4];
    easyrsync::PutU32(len, static_cast<uint32_t>(json.size()));
    wire = std::string(len, 4) + json + rest;
  }
  bool absExisted = !absDest.empty() && stdfs::exists(stdfs::symlink_status(absDest));

  auto [a, b] = base::ConnPair(wire.size() + 65536);
  (void)a->Write(wire);
  (void)a->Close();
  easyrsync::RsyncUser user{"fuzz-user", {s.root}};
  (void)easyrsync::ServerConn(base::Background(), b, nullptr, &user);

  if (Outside(s.top, s.root) != before) __builtin_trap();
  {
    std::ifstream k(s.outside + "/keep");
    std::string got;
    k >> got;
    if (got != "keep") __builtin_trap();
  }
  if (!absDest.empty() && !absExisted && absDest.rfind(s.root + "/", 0) != 0 &&
      stdfs::exists(stdfs::symlink_status(absDest))) {
    __builtin_trap();
  }
  return 0;
}
