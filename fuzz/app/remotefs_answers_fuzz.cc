// Answers of another device's file API, as the remote device file system
// reads them: the input is the raw answer (status line, headers, body) that
// the device writes on every stream, fed to each operation in turn over an
// in-memory stream. No answer crashes an operation, makes it ask more than
// its own exchanges, or leaves a stream open.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/api/errors.h"
#include "app/remotefs.h"
#include "lib/base/conn.h"
#include "lib/netfs/netfs.h"
#include "tests/testdevice/testdevice.h"
#include "tests/testdevice/transportdouble.h"

namespace {

using namespace quillora;
namespace api = quillora::app::api;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Tasks that stay alive between runs: starting two threads per stream
// under the sanitizers cost more than the operations themselves. A job
// that finds no idle task starts one, so jobs never wait for each other
// (a drain may block until its operation lets go of the stream).
class Tasks {
 public:
  ~Tasks() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Run(std::function<void()> job) {
    std::lock_guard<std::mutex> l(mu_);
    jobs_.push_back(std::move(job));
    ++pending_;
    if (idle_ < jobs_.size()) threads_.emplace_back([this] { Loop(); });
    cv_.notify_one();
  }
  // Waits until every job handed over so far has ended.
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    done_.wait(l, [&] { return pending_ == 0; });
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(l, [&] { return stop_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      job();
      l.lock();
      if (--pending_ == 0) done_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_, done_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  size_t idle_ = 0;                         // guarded by mu_
  size_t pending_ = 0;                      // guarded by mu_
  bool stop_ = false;                       // guarded by mu_
  std::vector<std::thread> threads_;        // guarded by mu_
};

// Every stream leads to a device that reads whatever the request holds and
// answers with the input.
class AnswerTransport final : public tests::testdevice::TransportDouble {
 public:
  std::string answer;
  int opened = 0;

  void Join() { tasks_.Wait(); }

  base::Result<base::ConnPtr> OpenStream(const base::ContextPtr&, std::string_view, std::string_view,
                                         api::DeviceType, api::AccessType) override {
    ++opened;
    auto [mine, theirs] = base::ConnPair();
    // The device drains the request on one task and answers on another, so
    // that neither side waits for the other whatever the order. The drain
    // ends when the operation lets go of its stream: a stream kept open
    // hangs the run.
    tasks_.Run([c = theirs] {
      char buf[16 << 10];
      while (true) {
        auto n = c->Read(std::span<char>(buf, sizeof buf));
        if (!n || *n == 0) break;
      }
    });
    tasks_.Run([c = theirs, a = answer] {
      (void)c->Write(a);
      // The answer ends here; the request may still be on its way.
      (void)c->CloseWrite();
    });
    return mine;
  }

 private:
  Tasks tasks_;
};

struct World {
  AnswerTransport tr;
  std::unique_ptr<tests::testdevice::TestDevice> a;
  std::shared_ptr<app::RemoteNetFileSystem> fs;
  World() {
    auto d = tests::testdevice::TestDevice::New(tests::testdevice::Options{.device_id = "FZLOCALA"});
    Check(d.has_value());
    a = std::move(*d);
    a->SetTransport(&tr);
    sdkbase::message::UserDevice dev;
    dev.DeviceId = "FZREMOTEB";
    dev.DeviceHash = "hash-b";
    sdkbase::message::DeviceRoot r;
    r.Name = "private";
    r.AbsPath = "/nowhere/private";
    dev.RootPaths["private"] = r;
    fs = std::make_shared<app::RemoteNetFileSystem>(*a, "sess", "user-1", "1", dev);
  }
};

// Runs op and checks it asked for at most `most` streams.
template <typename F>
void Exchange(World& w, int most, F&& op) {
  w.tr.opened = 0;
  op();
  w.tr.Join();
  Check(w.tr.opened >= 1 && w.tr.opened <= most);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  w->tr.answer.assign(reinterpret_cast<const char*>(data), size);
  const auto ctx = base::Background();
  Exchange(*w, 1, [&] {
    auto st = w->fs->StatFileNoneCache(ctx, "private/a/f.txt");
    if (st) Check((*st)->Path() == "private/a/f.txt");
  });
  // A listing follows "next" while it changes; the same answer again stops it.
  Exchange(*w, 2, [&] {
    auto l = w->fs->ListFileNoneCache(ctx, "private/a");
    if (l) {
      for (const auto& e : *l) Check(e->Path().starts_with("private/a/") || e->Path() == "private/a");
    }
  });
  Exchange(*w, 1, [&] { (void)w->fs->HashNetFile(ctx, "private/a/f.txt", netfs::kHashMD5); });
  Exchange(*w, 1, [&] { (void)w->fs->rangeInfo(ctx, "private/a/f.txt", 4 << 20, 4 << 20); });
  Exchange(*w, 1, [&] { (void)w->fs->RemoveNetFile(ctx, "private/a/f.txt"); });
  Exchange(*w, 1, [&] { (void)w->fs->MakeNetDir(ctx, "private/a/d", 0755, {}); });
  // A stat of the old name first, then the move.
  Exchange(*w, 2, [&] { (void)w->fs->Rename(ctx, "private/a/f.txt", "private/b/g.txt"); });
  Exchange(*w, 1, [&] {
    base::StringReader body("contents");
    auto info = std::make_shared<netfs::SourceFile>();
    info->FileSize = 8;
    (void)w->fs->UploadNetFile(ctx, "private/a/up.txt", false, nullptr, info, body);
  });
  Exchange(*w, 1, [&] { (void)w->fs->etagFile(ctx, "private/a/f.txt"); });
  Exchange(*w, 1, [&] {
    constexpr int64_t kOffset = 10, kLength = 20;
    auto r = w->fs->openRangeFile(ctx, "private/a/f.txt", kOffset, kLength, 100);
    if (!r) return;
    // Read as the file's range reader reads it: to the range's length and
    // one byte past it, whatever length the answer claims.
    char buf[256];
    int64_t total = 0;
    while (total <= kLength) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, kLength + 1 - total));
      auto n = (*r)->Read(std::span<char>(buf, want));
      if (!n || *n == 0) break;
      total += static_cast<int64_t>(*n);
    }
    (void)(*r)->Close();
  });
  return 0;
}
