// Whole-file copies over loopback TCP: the client's send loops with and
// without a relay, the server's receives, and the relay's guards (a
// mismatching assembly is never installed; a refused receiver still
// completes from what an earlier attempt relayed).
#include "easyrsync/whole.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "easyrsync/file_transfer.h"
#include "easyrsync/wiretest.h"
#include "tests/durable/recorder.h"
#include "utils/filehash.h"

namespace quillora::easyrsync {
namespace {

using namespace wiretest;
using namespace std::chrono_literals;

std::string FastHash(const std::string& data) {
  base::StringReader r(data);
  return *utils::FastHashFile(r, static_cast<int64_t>(data.size()));
}

fs::FilePtr OpenRead(const std::string& p) {
  auto f = LocalFs()->Open(p);
  EXPECT_TRUE(f) << p;
  return f ? std::move(*f) : nullptr;
}

class countingJob final : public cdcOpsJob {
 public:
  explicit countingJob(int64_t total) : total_(total) {}
  void AddWritten(int64_t n) override { written += n; }
  int64_t TotalSize() const override { return total_; }
  void UpdateProgress(int64_t p) override { progress = p; }
  std::atomic<int64_t> written{0};
  std::atomic<int64_t> progress{0};

 private:
  int64_t total_;
};

// A sender whose receiving side takes everything from `takenFrom` on as
// soon as the upload starts.
class scriptedSender final : public RelaySender {
 public:
  explicit scriptedSender(int64_t takenFrom) : takenFrom_(takenFrom) {}
  base::Status Close() override {
    closed = true;
    return base::Ok();
  }
  int64_t DoneOffset(bool check) override {
    if (check) checked = true;
    return started ? takenFrom_ : size;
  }
  base::Status SendFile(const base::ContextPtr&, int64_t start, ByteCounter) override {
    started = true;
    startedAt = start;
    return base::Ok();
  }
  int64_t size = 0;
  bool started = false, closed = false, checked = false;
  int64_t startedAt = -1;

 private:
  int64_t takenFrom_;
};

// A receiver that writes the given tail into the ".syn" file at once.
class scriptedReceiver final : public RelayReceiver {
 public:
  scriptedReceiver(fs::File& syn, std::string tail, int64_t at) : syn_(syn), tail_(std::move(tail)), at_(at) {}
  base::Status Close() override { return base::Ok(); }
  std::pair<int64_t, int64_t> DoneOffset() override { return {done_, done_}; }
  base::Status ReceiveFile(const base::ContextPtr&, int64_t start, ByteCounter counter) override {
    done_ = start;
    if (!tail_.empty()) {
      (void)syn_.WriteAt(tail_, at_);
      if (counter) counter(static_cast<int64_t>(tail_.size()));
      done_ = at_;
    }
    return base::Ok();
  }

 private:
  fs::File& syn_;
  std::string tail_;
  int64_t at_;
  int64_t done_ = 0;
};

class WholeTest : public ::testing::Test {
 protected:
  // A writer for dest receiving `source` (the destination is missing).
  cdcWriterPtr Writer(const std::string& dest, const std::string& source, std::span<char> buf) {
    rsyncReq req;
    req.Dest = dest;
    req.SourceFileSize = static_cast<int64_t>(source.size());
    req.FastSourceHash = FastHash(source);
    req.FileMode = 0644;
    rsyncResp resp;
    auto w = newCdcWriter(req, resp, buf, nullptr);
    EXPECT_TRUE(w) << w.error().Text();
    return w ? std::move(*w) : nullptr;
  }
  rsyncReq Req(const std::string& dest, const std::string& source) {
    rsyncReq req;
    req.Dest = dest;
    req.SourceFileSize = static_cast<int64_t>(source.size());
    req.FastSourceHash = FastHash(source);
    return req;
  }
  TempDir dir_;
};

TEST_F(WholeTest, StartAtTheEndSendsNothing) {
  std::string data = RandomBytes(100000, 1);
  WriteFile(dir_ / "src", data);
  auto src = OpenRead(dir_ / "src");
  // With a job: done at once, the finish check reads the marker.
  {
    auto [c, s] = TcpPair();
    countingJob job(static_cast<int64_t>(data.size()));
    EXPECT_TRUE(writeDirectly(base::Background(), *src, 100000, 100000, *c, &job));
    EXPECT_EQ(job.written, 0);
    (void)c->Close();
    char x;
    auto r = s->Read(std::span<char>(&x, 1));
    EXPECT_TRUE(!r || *r == 0) << "nothing was sent";
  }
  // Without a job: it still waits for the marker; a wrong one fails.
  for (std::string answer : {std::string(kFinishMarker), std::string("vezoz-markas-wrong!")}) {
    auto [c, s] = TcpPair();
    ASSERT_TRUE(s->Write(answer));
    auto st = writeDirectly(base::Background(), *src, 100000, 100000, *c, nullptr);
    if (answer == kFinishMarker) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(ErrWriteDirectly()));
    }
  }
}

// The source grows after it was opened: the client sends to the new end and
// fails; the server stops at the announced size and completes the file.
TEST_F(WholeTest, GrowingSourceFailsTheSenderAndCompletesTheAnnouncedSize) {
  std::string data = RandomBytes(3 << 20, 2);
  WriteFile(dir_ / "src", data);
  auto src = OpenRead(dir_ / "src");
  {
    std::ofstream f(dir_ / "src", std::ios::binary | std::ios::app);
    f << "appended while sending";
  }
  std::string dest = dir_ / "dest";
  MsgBuf rbuf;
  auto w = Writer(dest, data, rbuf.span());
  ASSERT_TRUE(w);
  auto [c, s] = TcpPair();
  base::Status recv = base::Ok();
  std::thread t([&, s = s] {
    fs::FilePtr prev;
    recv = saveDirectly(base::Background(), *s, *w, prev, static_cast<int64_t>(data.size()), 0, rbuf.span());
  });
  countingJob job(static_cast<int64_t>(data.size()));
  auto st = writeDirectly(base::Background(), *src, 0, static_cast<int64_t>(data.size()), *c, &job);
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrUnexpectedClosed()));
  EXPECT_TRUE(recv) << recv.error().Text();
  EXPECT_TRUE(ReadFile(dest) == data);
  EXPECT_EQ(job.written, static_cast<int64_t>(data.size()) + 22);
}

// A send blocked on a peer that reads nothing ends with the context.
TEST_F(WholeTest, CancelledSendEndsWithTheContext) {
  std::string data = RandomBytes(64 << 20, 3);
  WriteFile(dir_ / "src", data);
  auto src = OpenRead(dir_ / "src");
  auto [c, s] = TcpPair();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread stopper([&, cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto begin = std::chrono::steady_clock::now();
  auto st = writeDirectly(ctx, *src, 0, static_cast<int64_t>(data.size()), *c, nullptr);
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled())) << st.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s) << "not held for the write deadline";
}

// The relay takes the tail from 8 MiB on: the stream stops there and the
// sender is closed.
TEST_F(WholeTest, RelayFinishingFirstStopsTheStream) {
  const int64_t size = 20 << 20;
  std::string data = RandomBytes(size, 4);
  WriteFile(dir_ / "src", data);
  auto src = OpenRead(dir_ / "src");
  auto [c, s] = TcpPair();
  std::atomic<int64_t> got{0};
  std::thread reader([&, s = s] {
    std::vector<char> b(1 << 20);
    for (;;) {
      auto r = s->Read(b);
      if (!r || *r == 0) return;
      got += static_cast<int64_t>(*r);
    }
  });
  auto sender = std::make_unique<scriptedSender>(8 << 20);
  sender->size = size;
  countingJob job(size);
  auto st = relaySendDirectly(base::Background(), *src, 0, size, size, *c, &job, std::move(sender));
  (void)c->Close();
  reader.join();
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_GE(got.load(), int64_t{8} << 20);
  EXPECT_LT(got.load(), size) << "the stream stopped once the relay held the rest";
}

// A relayed assembly whose fast hash is not the source's is never installed,
// and its sidecars go, so that the next attempt starts afresh.
TEST_F(WholeTest, RelayMismatchInstallsNothingAndResetsTheSidecars) {
  const int64_t size = 12 << 20;
  std::string data = RandomBytes(size, 5);
  std::string dest = dir_ / "dest";
  WriteFile(dest, "old content");
  MsgBuf rbuf;
  rsyncReq req = Req(dest, data);
  rsyncResp resp;
  resp.FastDestHash = FastHash("old content");
  auto wr = newCdcWriter(req, resp, rbuf.span(), nullptr);
  ASSERT_TRUE(wr);
  cdcWriterPtr w = std::move(*wr);
  w->useRelayOps();
  // The bucket held a damaged tail: 4 MiB from 8 MiB on, bytes flipped.
  std::string tail = data.substr(8 << 20);
  tail[100] = static_cast<char>(~tail[100]);
  auto receiver = std::make_unique<scriptedReceiver>(*w->synFile(), tail, 8 << 20);
  auto [c, s] = TcpPair();
  std::thread client([&, c = c] { (void)c->Write(std::string_view(data).substr(0, 8 << 20)); });
  auto prev = OpenRead(dest);
  auto got = relayReceiveDirectly(base::Background(), *s, *w, prev, req, rbuf.span(), std::move(receiver), nullptr);
  client.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrRelayMismatch()));
  EXPECT_EQ(ReadFile(dest), "old content");
  EXPECT_FALSE(Exists(SynPath(dest)));
  EXPECT_FALSE(Exists(OpsPath(dest)));
  (void)c->SetReadDeadline(base::RealClock().Now() + 1s);
  char m[19];
  EXPECT_FALSE(base::ReadFull(*c, m)) << "no finish marker";
}

// The tail relayed on an earlier attempt stays held when the next attempt's
// receiver is refused: the stream brings the rest below it and the file is
// installed and confirmed.
TEST_F(WholeTest, RefusedReceiverCompletesFromTheHeldTail) {
  const int64_t size = 12 << 20;
  const int64_t held = 8 << 20;
  std::string data = RandomBytes(size, 6);
  std::string dest = dir_ / "dest";
  MsgBuf rbuf;
  rsyncReq req = Req(dest, data);
  {
    // The earlier attempt: 1 MiB in order and the tail from 8 MiB relayed.
    rsyncResp resp;
    auto w = newCdcWriter(req, resp, rbuf.span(), nullptr);
    ASSERT_TRUE(w);
    (*w)->useRelayOps();
    ASSERT_TRUE((*w)->synFile()->WriteAt(std::string_view(data).substr(held), held));
    ASSERT_TRUE((*w)->WriteOps(std::string_view(data).substr(0, 1 << 20), held));
  }
  rsyncResp resp;
  auto wr = newCdcWriter(req, resp, rbuf.span(), nullptr);
  ASSERT_TRUE(wr);
  cdcWriterPtr w = std::move(*wr);
  ASSERT_EQ(w->opOffset(), 1 << 20);
  ASSERT_EQ(w->doneOffset(), held);
  w->useRelayOps();
  auto [c, s] = TcpPair();
  // The client sends everything from the resume point (it has no sender).
  std::thread client([&, c = c] { (void)c->Write(std::string_view(data).substr(1 << 20)); });
  fs::FilePtr prev;
  tests::durable::Recorder rec;
  auto got = relayReceiveDirectly(base::Background(), *s, *w, prev, req, rbuf.span(), nullptr, nullptr);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(*got) << "the bytes above the held tail were read and dropped";
  client.join();
  EXPECT_TRUE(ReadFile(dest) == data);
  // Synced before its rename, its folder after, and only then confirmed.
  EXPECT_EQ(rec.Faults(), std::vector<std::string>{});
  auto steps = rec.Steps();
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].step, fs::DurableStep::kSyncFile);
  EXPECT_EQ(steps[0].path, SynPath(dest));
  EXPECT_EQ(steps[1].step, fs::DurableStep::kRename);
  EXPECT_EQ(steps[2].step, fs::DurableStep::kSyncDir);
  EXPECT_EQ(steps[3].step, fs::DurableStep::kConfirm);
  char m[19];
  ASSERT_TRUE(base::ReadFull(*c, m));
  EXPECT_EQ(std::string_view(m, 19), kFinishMarker);
}

// An empty file installs like any other, and a sidecar whose rename fails
// stays for the next attempt while the target keeps what it held.
TEST_F(WholeTest, CompleteInstallsEmptyFilesAndKeepsTheSidecarOnFailure) {
  MsgBuf rbuf;
  std::string dest = dir_ / "empty";
  auto w = Writer(dest, "", rbuf.span());
  ASSERT_TRUE(w);
  fs::FilePtr prev;
  ASSERT_TRUE(w->complete(prev, 0));
  EXPECT_TRUE(Exists(dest));
  EXPECT_EQ(ReadFile(dest), "");
  EXPECT_FALSE(Exists(SynPath(dest)));

  std::string full = dir_ / "full";
  std::filesystem::create_directories(full + "/inside");
  auto w2 = Writer(full, "abc", rbuf.span());
  ASSERT_TRUE(w2);
  ASSERT_TRUE(w2->WriteOps("abc", 3));
  auto st = w2->complete(prev, 0);
  EXPECT_FALSE(st);
  EXPECT_TRUE(std::filesystem::is_directory(full + "/inside"));
  EXPECT_EQ(ReadFile(SynPath(full)), "abc");
}

TEST(FileTransfer, ResponseTimeouts) {
  struct Case {
    int64_t destSize;
    bool hashed;
    int want;
  } cases[] = {
      {100 << 20, true, 60},                // 10 s of hashing: the 60-s floor
      {int64_t{1200} << 20, true, 120},     // 1,200 MiB at 10 MiB/s
      {int64_t{1200} << 20, false, 60},     // nothing to hash first
      {0, true, 60},
  };
  for (const auto& c : cases) EXPECT_EQ(responseTimeoutSeconds(c.destSize, c.hashed), c.want) << c.destSize;
}

}  // namespace
}  // namespace quillora::easyrsync
