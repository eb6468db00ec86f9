// Writes arbitrary bytes as the cloud's reload signal stream and reads one
// frame the way the signal route does. The reader takes a frame exactly
// when four length bytes, a length of at most 8 MiB, that many bytes and a
// decodable record are there, and then gives that record. (The in-process
// pipe still hands out bytes buffered before its end was closed, so the
// close is not checked here.)
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "app/zidovclusters.h"
#include "conn/pack.h"
#include "lib/nio/pipe.h"
#include "sdkbase/message/zidov.qpb.h"

namespace msg = quillora::sdkbase::message;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);

  // What the frame should give.
  bool want = false;
  msg::ZidovClusterSignal expected;
  if (in.size() >= 4) {
    const uint32_t len = quillora::conn::GetLE32(in.data());
    if (len <= 8u * 1024 * 1024 && in.size() - 4 >= len)
      want = static_cast<bool>(expected.Unmarshal(std::string_view(in).substr(4, len)));
  }

  auto [mine, theirs] = quillora::nio::NetPipe();
  std::thread writer([&in, t = theirs] {
    (void)t->Write(in);
    (void)t->Close();
  });
  auto got = quillora::app::readZidovSignalRequest(mine);
  writer.join();

  Check(got.has_value() == want);
  if (got) Check(got->Marshal() == expected.Marshal());
  return 0;
}
