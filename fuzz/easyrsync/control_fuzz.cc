// Arbitrary bytes as a control frame and as the header of an ".ops" file.
#include <cstddef>
#include <cstdint>

#include "easyrsync/receiver.h"
#include "easyrsync/records.h"
#include "easyrsync/wire.h"
#include "lib/base/conn.h"

using namespace quillora;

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
  return 0;
}
