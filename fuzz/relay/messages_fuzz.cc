// Fuzzes both relay messages: decoded, then handed to a started file
// downloader (as the sender's message) and to a started uploader (as the
// reader's message). Nothing crashes, and nothing a message says makes the
// queues or the bucket grow past their bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chunkrelay/relay/relay.h"
#include "chunkrelay/relay/sealing.h"
#include "chunkrelay/relay/testing_super.h"

namespace relay = quillora::chunkrelay::relay;
namespace types = quillora::chunkrelay::types;
namespace base = quillora::base;

namespace {

// A reader and a sender device that never hear from each other: each
// message comes from the fuzzer alone.
struct Devices {
  explicit Devices(base::Clock& clock)
      : readerRunner(std::make_shared<relay::DownloadRunner>(3, clock)),
        senderRunner(std::make_shared<relay::DownloadRunner>(3, clock)),
        readerSuper(world, "reader"),
        senderSuper(world, "sender") {
    readerRunner->Start(base::Background());
    senderRunner->Start(base::Background());
    readerMgr = std::make_unique<relay::DownloadManager>("sender", readerRunner, &readerSuper);
    senderMgr = std::make_unique<relay::DownloadManager>("reader", senderRunner, &senderSuper);
  }
  relay::testing::World world;
  std::shared_ptr<relay::DownloadRunner> readerRunner, senderRunner;
  relay::testing::Super readerSuper, senderSuper;
  std::unique_ptr<relay::DownloadManager> readerMgr, senderMgr;
};

struct Rig {
  Rig() : p(clock) {
    p.world.AddFile("/f", relay::testing::Pattern(4 * types::kChunkSize));
    p.readerSuper.captureOpener = true;
    auto o = p.readerMgr->CreateFileDownloader(base::Background(), std::make_shared<relay::testing::TestPath>("/f"),
                                               std::nullopt, 0);
    if (!o) std::abort();
    file = std::move(o->file);
    ranger = std::dynamic_pointer_cast<relay::FileRanger>(p.readerSuper.opener);
    auto r = ranger->OpenRange(base::Background(), 0, 100);
    if (!r || !(*r)->Close()) std::abort();
  }
  base::ManualClock clock;
  Devices p;
  types::RemoteFilePtr file;
  std::shared_ptr<relay::FileRanger> ranger;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto m = types::DataFromUploaderFromJson(in)) {
    auto d = rig->ranger->getDownloader(base::Background(), 0, false);
    if (d) {
      (void)rig->p.readerMgr->RequestFromUploader(base::Background(),
                                                  {rig->ranger->id(), (*d)->id(), rig->ranger->tick()}, *m);
      (void)(*d)->Inspect(base::Background(), [](relay::FileDownloader::State& s) {
        if (s.uploadedChunks.Size() > 32 || s.chunks.Size() > relay::kWindow) std::abort();
        for (auto& c : s.chunks.All()) {
          if (c->chunkID >= s.chunks.assignTotal()) std::abort();
        }
      });
    }
  }
  if (auto m = types::DataFromDownloaderFromJson(in)) {
    m->FileInfo = rig->p.world.infos["/f"];
    if (m->SealKey.empty()) m->SealKey = std::string(64, 'a');
    auto up = rig->p.senderMgr->CreateChunkUploader(base::Background(), {1, 1, 100},
                                                    std::make_shared<relay::testing::TestPath>("/f"), *m);
    if (up) (void)(*up)->ResponseRemote(base::Background(), *m);
  }
  // Only whole chunks of the file are ever stored, one object each.
  if (rig->p.world.Objects() > 4) std::abort();
  return 0;
}
