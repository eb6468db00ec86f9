// Frames from a peer fed to a started connection with the fake model behind
// it: whatever arrives, the connection must close (no hang), hand the model
// its Closed once, and leave nothing running or leaked. The input is the
// byte stream after the hellos; the peer reads all we write.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>
#include <thread>

#include "lib/base/conn.h"
#include "lib/base/io.h"
#include "talvorine/lib/protocol/connection.h"
#include "talvorine/lib/protocol/schema.h"
#include "tests/fakemodel/fakemodel.h"

namespace p = talvorine::protocol;
namespace base = quillora::base;
using quillora::tests::fakemodel::Call;
using quillora::tests::fakemodel::FakeConnectionInfo;
using quillora::tests::fakemodel::FakeModel;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  p::RegisterSchema();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FakeModel* served = [] {
    auto* m = new FakeModel();
    (void)m->Store("f", "a", 0, std::string(5000, 'a'));
    return m;
  }();
  FakeModel model(served->Root());
  auto [ours, peer] = base::ConnPair();
  std::array<uint8_t, 32> id{};
  id.fill(2);
  {
    auto conn = p::NewConnection(p::DeviceID(id), ours, model, std::make_shared<FakeConnectionInfo>(),
                                 p::CompressionMetadata, {});
    conn->Start();
    conn->ClusterConfig(p::ClusterConfig());
    // The peer reads everything we write, so that no write blocks.
    std::thread drain([c = peer] {
      char buf[4096];
      while (c->Read(std::span<char>(buf, sizeof buf))) {
      }
    });
    (void)base::WriteAll(*peer, std::string_view(reinterpret_cast<const char*>(data), size));
    // Hanging up ends the connection, unless the frames already did.
    (void)peer->CloseWrite();
    if (!model.WaitCount(Call::kClosed, 1, std::chrono::seconds(20))) {
      std::fprintf(stderr, "the connection did not close within 20 s\n");
      std::abort();
    }
    conn.reset();
    (void)peer->Close();
    drain.join();
  }
  if (model.Count(Call::kClosed) != 1) {
    std::fprintf(stderr, "Closed came %zu times\n", model.Count(Call::kClosed));
    std::abort();
  }
  return 0;
}
