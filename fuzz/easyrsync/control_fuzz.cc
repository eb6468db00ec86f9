// Arbitrary bytes as a control frame and as an ".ops" file: the header and
// record a receiver reads to decide whether it resumes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "easyrsync/receiver.h"
#include "easyrsync/records.h"
#include "easyrsync/wire.h"
#include "lib/base/conn.h"

using namespace quillora;

namespace {
const std::string& Scratch() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/easyrsync-fuzz-ops-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [a, b] = base::ConnPair(size + 16);
  (void)a->Write(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)a->Close();
  easyrsync::MsgBuf buf;
  easyrsync::rsyncReq req;
  if (easyrsync::readMsgTimeout(*b, req, buf.span(), 5)) (void)easyrsync::writeMsg(*b, req, buf.span());
  auto h = base::FromJson<easyrsync::rsyncHeader>(std::string_view(reinterpret_cast<const char*>(data), size));
  auto r = base::FromJson<easyrsync::rsyncResp>(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)h;
  (void)r;

  // The same bytes as the ".ops" file beside a ".syn" of the source size,
  // or, when the first byte is odd, the rest after this transfer's own
  // header (so that the record behind it is reached); whatever they hold,
  // the writer either resumes within the ".syn" or starts afresh.
  const std::string dest = Scratch() + "/dest";
  {
    std::string ops(reinterpret_cast<const char*>(data), size);
    if (size > 0 && (data[0] & 1)) {
      std::string json = base::ToJson(easyrsync::rsyncHeader{std::string(easyrsync::kRsyncMagic), dest, "dst", "src"});
      char len[4];
      easyrsync::PutU32(len, static_cast<uint32_t>(json.size()));
      ops = std::string(len, 4) + json + ops.substr(1);
    }
    std::ofstream(easyrsync::OpsPath(dest), std::ios::binary | std::ios::trunc)
        .write(ops.data(), static_cast<std::streamsize>(ops.size()));
    std::ofstream syn(easyrsync::SynPath(dest), std::ios::binary | std::ios::trunc);
    syn << std::string(4096, 's');
  }
  easyrsync::rsyncReq oreq;
  oreq.Dest = dest;
  oreq.SourceFileSize = 4096;
  oreq.FastSourceHash = "src";
  easyrsync::rsyncResp oresp;
  oresp.FastDestHash = "dst";
  auto w = easyrsync::newCdcWriter(oreq, oresp, buf.span(), nullptr);
  if (w && ((*w)->opOffset() < 0 || (*w)->opOffset() > 4096)) __builtin_trap();
  return 0;
}
