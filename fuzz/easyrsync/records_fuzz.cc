// Arbitrary bytes as signature and operation lists: the receiver applying
// operations into a scratch folder, the listing rebuild, the signature table.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "easyrsync/receiver.h"
#include "easyrsync/syncpath.h"
#include "easyrsync/wire.h"
#include "lib/base/conn.h"

using namespace quillora;

namespace {
// Runs the same input through three readers in turn, each on a fresh connection already filled
// with the bytes and closed for writing. Their results are dropped, so a crash or a stray file is
// what counts as failure. The third stage writes to disk, in one scratch folder that all inputs of
// the process share.
class Discard final : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view d) override { return d.size(); }
};
const std::string& Scratch() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/easyrsync-fuzz-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto feed = [&] {
    auto [a, b] = base::ConnPair(size + 16);
    (void)a->Write(in);
    (void)a->Close();
    return b;
  };
  {
    auto c = feed();
    base::StringReader prev("previous listing bytes");
    Discard w;
    (void)easyrsync::syncPathReadOps(base::Background(), prev, *c, w);
  }
  {
    auto c = feed();
    easyrsync::MsgBuf buf;
    (void)easyrsync::cdcSyncPathReadSigs(base::Background(), *c, buf.span());
  }
  {
    std::string dest = Scratch() + "/dest";
    // Leftovers of an earlier input could let the writer resume, and the outcome would then depend
    // on the order of inputs.
    std::filesystem::remove(easyrsync::SynPath(dest));
    std::filesystem::remove(easyrsync::OpsPath(dest));
    easyrsync::rsyncReq req;
    req.Dest = dest;
    req.SourceFileSize = 1 << 16;
    easyrsync::rsyncResp resp;
    easyrsync::MsgBuf buf;
    auto w = easyrsync::newCdcWriter(req, resp, buf.span(), nullptr);
    if (w) {
      auto c = feed();
      auto prev = easyrsync::LocalFs()->Open("/etc/hostname");
      // If the file cannot be opened, the previous version is null and the save still runs.
      fs::FilePtr p = prev ? std::move(*prev) : nullptr;
      (void)(*w)->cdcSaveFromConn(base::Background(), *c, p, 0, buf.span());
    }
    // Just the destination and its two side files may exist here; another name traps.
    for (const auto& e : std::filesystem::directory_iterator(Scratch())) {
      auto name = e.path().filename().string();
      if (name != "dest" && name != "dest.syn" && name != "dest.ops") __builtin_trap();
    }
    std::filesystem::remove(dest);
  }
  return 0;
}
