// The chunk delta end to end over loopback TCP (signature sections served by
// ServerConn, operations applied by the receiver files), and the receiver
// files' resume rules.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>

#include "easyrsync/cdc.h"
#include "easyrsync/receiver.h"
#include "easyrsync/server.h"
#include "easyrsync/wire.h"
#include "easyrsync/wiretest.h"
#include "file_event/eventpath.h"
#include "lib/fs/basicfs.h"
#include "utils/filehash.h"

namespace quillora::easyrsync {
namespace {

using namespace wiretest;

// The length passed is the exact size of the string, so the hash covers all of it; the tests use
// it where a finished sidecar must match its source.
std::string FastHash(const std::string& data) {
  base::StringReader r(data);
  return *utils::FastHashFile(r, static_cast<int64_t>(data.size()));
}

// A stream that fails once `limit` bytes were written through it.
class CutConn final : public base::ConnWrapper {
 public:
  // A negative limit never cuts, because both tests in Write ask for left_ >= 0; Push relies on
  // this when its default of -1 leaves only the byte counting.
  CutConn(base::ConnPtr c, int64_t limit) : ConnWrapper(std::move(c)), left_(limit) {}
  base::Result<size_t> Write(std::string_view d) override {
    // Counted before the limit is looked at, so a write that gets cut still adds its full size.
    written += static_cast<int64_t>(d.size());
    // With a limit of 100, writes of 60 and 40 both pass and leave 0. Writes of 60 and 50 send
    // only 40 bytes of the second, then close the stream and fail.
    if (left_ >= 0 && static_cast<int64_t>(d.size()) > left_) {
      (void)conn_->Write(d.substr(0, static_cast<size_t>(left_)));
      (void)conn_->Close();
      // At zero, each later write that is not empty takes this branch again and fails too.
      left_ = 0;
      return base::Fail(base::ErrClosed());
    }
    if (left_ >= 0) left_ -= static_cast<int64_t>(d.size());
    return conn_->Write(d);
  }
  int64_t written = 0;

 private:
  int64_t left_;
};

// Lets the hash and size helpers, which take a ReadSeeker, work on an open file. It holds only a
// reference, so the file handle must outlive it.
class FileRs final : public base::ReadSeeker {
 public:
  explicit FileRs(fs::File& f) : f_(f) {}
  base::Result<size_t> Read(std::span<char> b) override { return f_.Read(b); }
  base::Result<int64_t> Seek(int64_t off, base::Whence w) override { return f_.Seek(off, static_cast<int>(w)); }

 private:
  fs::File& f_;
};

// resumedAt is the writer's offset before a single byte has arrived. wireBytes counts only what
// the sender wrote to the main stream; the signature sections travel over the factory's own
// connections and are not in it.
struct PushResult {
  base::Status sender = base::Ok();
  base::Status receiver = base::Ok();
  int64_t resumedAt = 0;
  int64_t wireBytes = 0;
};

// Pushes newData over dest with the chunk delta; cut >= 0 breaks the main
// stream after that many bytes.
PushResult Push(Server& server, const std::string& dest, const std::string& newData, int64_t sectionSize,
                int64_t cut = -1, bool kernelCopy = true) {
  // Both ends run in this process: the writer is opened first to learn the resume offset, then a
  // thread receives while this one produces and sends the operations.
  PushResult out;
  rsyncReq req;
  req.Version = "1.7.5";
  req.Dest = dest;
  req.IsFile = true;
  req.FileMode = 0644;
  req.SourceFileSize = static_cast<int64_t>(newData.size());
  req.FastSourceHash = FastHash(newData);
  rsyncResp resp;
  int64_t destSize = 0;
  {
    // A destination that cannot be opened leaves destSize at 0 and its hash empty, and the push
    // goes on.
    auto f = LocalFs()->Open(dest);
    if (f) {
      FileRs rs(**f);
      destSize = utils::GetFileSize(rs);
      resp.FastDestHash = *utils::FastHashFile(rs, 0);
    }
  }
  MsgBuf rbuf;
  auto w = newCdcWriter(req, resp, rbuf.span(), nullptr);
  EXPECT_TRUE(w) << w.error().Text();
  if (!w) return out;
  // Read here because the receiver thread uses the writer from its start and destroys it at its
  // end.
  out.resumedAt = (*w)->opOffset();
  auto [client, srv] = TcpPair();
  auto cutConn = std::make_shared<CutConn>(client, cut);
  // The thread takes its own reference to the server end. The rest is captured by reference, which
  // holds because Push joins the thread before it returns.
  std::thread receiver([&, srv = srv] {
    // References copied in the kernel from the old file's descriptor, or
    // through the buffer.
    fs::FilePtr p;
    // Without an old file p stays null and no basis descriptor is set. p is declared outside the
    // if so that it lives through the whole receive.
    if (int fd = ::open(dest.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      p = fs::FileFromFd(fd, dest);
      if (kernelCopy) (*w)->setBasisFd(fd);
    }
    out.receiver = (*w)->cdcSaveFromConn(base::Background(), *srv, p, 0, rbuf.span());
    // The marker is sent only after a successful save; after a failed one the stream just closes.
    if (out.receiver) (void)srv->Write(kFinishMarker);
    w->reset();
    (void)srv->Close();
  });
  DialFactory factory(server.Addr());
  cdcSigRequest sigs(dest, destSize, factory, sectionSize);
  base::StringReader reader(newData);
  (void)reader.Seek(out.resumedAt, base::Whence::kStart);
  // The reader was moved to the resume offset above, and the same offset goes to cdcSyncClient and
  // to writeCdcOps. All three must agree with the receiver's offset, or the bytes would land in
  // the wrong place.
  auto ops = cdcSyncClient(base::Background(), reader, out.resumedAt, sigs, sectionSize);
  EXPECT_TRUE(ops);
  // A buffer of its own, since the receiver thread is using rbuf at the same time.
  MsgBuf sbuf;
  auto [total, st] = writeCdcOps(base::Background(), **ops, out.resumedAt, sbuf.span(), *cutConn, nullptr);
  out.sender = st;
  if (st) {
    // Compared with the whole source even when the push resumed, so the total includes the bytes
    // that lie before resumedAt.
    EXPECT_EQ(total, static_cast<int64_t>(newData.size()));
  }
  (void)cutConn->Close();
  // The client end is closed first, so a receiver still waiting for bytes sees the end of the
  // stream and the join can return. The receiver's status is read only after it.
  receiver.join();
  out.wireBytes = cutConn->written;
  return out;
}

// The same string, seed and count give the same result, so a failing round can be repeated.
std::string Edit(std::string d, uint32_t seed, int edits) {
  std::mt19937 g(seed);
  for (int i = 0; i < edits; i++) {
    // The position may equal the size, which appends on an insert and changes nothing on an erase
    // or a replace.
    size_t at = g() % (d.size() + 1);
    size_t n = 1 + g() % 5000;
    // With 100 bytes, at = 98 and n = 5000, an erase clamps itself and leaves 98 bytes. The
    // replace has to clamp by hand so that the new bytes match the removed ones in number; it
    // overwrites 2 and keeps the length.
    switch (g() % 3) {
      case 0: d.insert(at, RandomBytes(n, g())); break;
      case 1: d.erase(at, n); break;
      default: d.replace(at, std::min(n, d.size() - at), RandomBytes(std::min(n, d.size() - at), g())); break;
    }
  }
  return d;
}

class DeltaTest : public ::testing::Test {
 protected:
  DeltaTest() : server_(RsyncUser{"u", {dir_.path()}}) {}
  // Must stay declared before server_, which is built from its path; the reverse order of
  // destruction also stops the server before the folder goes.
  TempDir dir_;
  Server server_;
};

TEST_F(DeltaTest, RandomEditsRebuildByteIdenticalWithSmallSections) {
  std::mutex mu;
  std::vector<std::string> posted;
  // The events can arrive after Push has returned, as the polling loop below allows for, so the
  // list is shared under a mutex.
  file_event::SetEventPathConsumer([&](const std::string& p) {
    std::lock_guard lk(mu);
    posted.push_back(p);
  });
  // Dropped however the test ends: it refers to this test's locals.
  struct ConsumerReset {
    ~ConsumerReset() { file_event::SetEventPathConsumer(nullptr); }
  } reset;
  std::string dest = dir_ / "file.bin";
  std::string old = RandomBytes(6 << 20, 1);
  for (uint32_t round = 0; round < 4; round++) {
    WriteFile(dest, old);
    // Twelve edits insert or overwrite at most 12 * 5000 = 60000 bytes, little beside a file of
    // about 6 MiB. That leaves ample room under the limit of a third, even with whole chunks
    // resent around each edit.
    std::string now = Edit(old, 100 + round, 12);
    // Even rounds copy references in the kernel, odd rounds through the buffer, so both paths must
    // rebuild the same bytes.
    auto r = Push(server_, dest, now, 256 << 10, -1, round % 2 == 0);
    ASSERT_TRUE(r.sender) << r.sender.error().Text();
    ASSERT_TRUE(r.receiver) << r.receiver.error().Text();
    EXPECT_TRUE(ReadFile(dest) == now) << "round " << round;
    EXPECT_FALSE(Exists(SynPath(dest)));
    EXPECT_FALSE(Exists(OpsPath(dest)));
    // Only the chunks around the edits travel.
    EXPECT_LT(r.wireBytes, static_cast<int64_t>(now.size() / 3)) << "round " << round;
    // The next round edits this result, so the destination on disk and old remain the same
    // content.
    old = now;
  }
  // A destination of size zero: everything goes as literal bytes.
  WriteFile(dest, "");
  auto r = Push(server_, dest, old, 256 << 10);
  ASSERT_TRUE(r.receiver);
  EXPECT_TRUE(ReadFile(dest) == old);
  // Waits up to 200 * 10 ms = 2 s for the events of five installs: four rounds and the push over
  // the empty file. The exact comparison below also catches an install that posted twice.
  for (int i = 0; i < 200; i++) {
    {
      std::lock_guard lk(mu);
      if (posted.size() >= 5) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  file_event::SetEventPathConsumer(nullptr);
  std::lock_guard lk(mu);
  ASSERT_EQ(posted.size(), 5u);
  EXPECT_EQ(posted[0], dest);
}

// The full-size run (QUILLORA_LONG=1): a 300 MiB destination with the
// protocol's 128 MiB sections, three of them. By default the same run over
// 40 MiB with 16 MiB sections.
TEST_F(DeltaTest, LargeDestinationAcrossSections) {
  bool full = std::getenv("QUILLORA_LONG") != nullptr;
  // 40 MiB in 16 MiB sections gives 16 + 16 + 8, so the short run also crosses two section borders
  // and ends on a partial section.
  size_t size = full ? (300u << 20) : (40u << 20);
  int64_t section = full ? cdcSectionSize : (16 << 20);
  std::string dest = dir_ / "big.bin";
  std::string old = RandomBytes(size, 7);
  WriteFile(dest, old);
  std::string now = Edit(old, 8, 6);
  auto r = Push(server_, dest, now, section);
  ASSERT_TRUE(r.sender) << r.sender.error().Text();
  ASSERT_TRUE(r.receiver) << r.receiver.error().Text();
  EXPECT_TRUE(ReadFile(dest) == now);
  EXPECT_LT(r.wireBytes, static_cast<int64_t>(size / 20));
}

TEST_F(DeltaTest, CutReceiveResumesAtTheRecordedOffset) {
  std::string dest = dir_ / "cut.bin";
  std::string old = RandomBytes(3 << 20, 2);
  // The shared MiB sits at offset 0 in the old file and at 1 MiB in the new one, so it has to be
  // found by content. The other 2 MiB are random and must travel as literal bytes.
  std::string now = RandomBytes(1 << 20, 3) + old.substr(0, 1 << 20) + RandomBytes(1 << 20, 4);
  std::mt19937 g(5);
  for (int attempt = 0; attempt < 3; attempt++) {
    WriteFile(dest, old);
    std::filesystem::remove(SynPath(dest));
    std::filesystem::remove(OpsPath(dest));
    // The cut falls between 100000 and 1599999 bytes, below the 2097152 literal bytes the push
    // needs, so the first attempt cannot finish.
    int64_t cut = 100000 + g() % 1500000;
    auto first = Push(server_, dest, now, 512 << 10, cut);
    EXPECT_FALSE(first.receiver);
    EXPECT_TRUE(ReadFile(dest) == old) << "the destination stays as it was";
    ASSERT_TRUE(Exists(OpsPath(dest)));
    auto second = Push(server_, dest, now, 512 << 10);
    ASSERT_TRUE(second.receiver) << second.receiver.error().Text();
    EXPECT_GT(second.resumedAt, 0) << "cut at " << cut;
    EXPECT_TRUE(ReadFile(dest) == now);
  }
}

class ReceiverTest : public ::testing::Test {
 protected:
  // The default source hash is a mere label and matches no content. A test whose .syn becomes
  // complete and has to be accepted passes a real FastHash instead.
  rsyncReq Req(int64_t size, std::string srcHash = "src-hash") {
    rsyncReq r;
    r.Dest = dest_;
    r.SourceFileSize = size;
    r.FastSourceHash = std::move(srcHash);
    r.FileMode = 0600;
    return r;
  }
  rsyncResp Resp(std::string destHash = "dest-hash") {
    rsyncResp r;
    r.FastDestHash = std::move(destHash);
    return r;
  }
  // A writer that recorded `n` bytes of an S-byte source, then stopped.
  void Interrupt(const rsyncReq& req, const rsyncResp& resp, std::string_view bytes) {
    MsgBuf buf;
    // The writer is destroyed at the end of this helper without complete(), which leaves both
    // sidecars behind with the given bytes recorded. A failed ASSERT leaves only this helper, not
    // the test that called it.
    auto w = newCdcWriter(req, resp, buf.span(), nullptr);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->WriteOps(bytes, 0));
  }
  // Opening is itself the step under test: it either accepts the sidecars or starts them afresh.
  // The writer dies on return and gives up its claim, so the same destination can be opened again;
  // -1 stands for a failed open.
  int64_t OpenAt(const rsyncReq& req, const rsyncResp& resp, fileRecvJobPtr entry = nullptr) {
    MsgBuf buf;
    auto w = newCdcWriter(req, resp, buf.span(), std::move(entry));
    EXPECT_TRUE(w) << w.error().Text();
    return w ? (*w)->opOffset() : -1;
  }
  TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  std::string dest_ = dir_ / "d.bin";
};

TEST_F(ReceiverTest, FirstTransferAndTheRecordExample) {
  const int64_t S = 8388608;
  {
    MsgBuf buf;
    auto w = newCdcWriter(Req(S), Resp(), buf.span(), nullptr);
    ASSERT_TRUE(w);
    EXPECT_EQ((*w)->opOffset(), 0);
    // The .syn has its full size before the first byte arrives, so its length says nothing about
    // progress; only the record in the .ops does.
    EXPECT_EQ(std::filesystem::file_size(SynPath(dest_)), static_cast<uintmax_t>(S));
    std::string ops = ReadFile(OpsPath(dest_));
    uint32_t L = GetU32(ops.data());
    // The layout is a 4-byte length L, L bytes of JSON and two 8-byte integers, opOffset and
    // doneOffset: 4 + L + 16 = 20 + L.
    EXPECT_EQ(ops.size(), 20u + L);
    EXPECT_EQ(ops.substr(4, L),
              R"({"Magic":"Qw7tHrZ2LmPk9XcV","Dest":")" + dest_ + R"(","FastDestHash":"dest-hash","FastSourceHash":"src-hash"})");
    // opOffset is 0 and doneOffset is 0x800000 = 8388608, the source size, low byte first. The
    // explicit length of 16 is needed because the literal starts with a zero byte.
    EXPECT_EQ(ops.substr(4 + L), std::string("\0\0\0\0\0\0\0\0\0\0\x80\0\0\0\0\0", 16));
    ASSERT_TRUE((*w)->WriteOps(std::string(1048576, 'a'), 0));
    ops = ReadFile(OpsPath(dest_));
    // One write of a full MiB is recorded at once: opOffset is now 0x100000 = 1048576.
    EXPECT_EQ(ops.substr(4 + L), std::string("\x00\x00\x10\x00\x00\x00\x00\x00\x00\x00\x80\x00\x00\x00\x00\x00", 16));
    ASSERT_TRUE((*w)->Close());
    EXPECT_TRUE((*w)->Close().error().Is(ErrAlreadyClosed()));
  }
  // The same source and destination resume at 1 MiB, and the entry starts
  // at that count.
  auto entry = std::make_shared<fileRecvJob>(JobInfo{}, S, base::RealClock().Now());
  EXPECT_EQ(OpenAt(Req(S), Resp(), entry), 1048576);
  EXPECT_EQ(entry->ReadTotal(), 1048576);
}

// A whole copy records its progress in steps: the record on disk is never
// ahead of the bytes written and at most a MiB behind them, and it holds
// every byte once the writer closes, so the next attempt resumes there.
TEST_F(ReceiverTest, RecordTrailsTheWritesByLessThanAStep) {
  // 2.5 MiB, not a whole number of 1 MiB steps, so a remainder is left for Close to record.
  const int64_t S = (5 << 20) / 2;
  const std::string data = RandomBytes(S, 12);
  auto recorded = [&] {
    std::string ops = ReadFile(OpsPath(dest_));
    // opOffset is the first of the two trailing 8-byte integers, hence 16 bytes from the end.
    return GetI64(ops.data() + ops.size() - 16);
  };
  {
    MsgBuf buf;
    auto w = newCdcWriter(Req(S), Resp(), buf.span(), nullptr);
    ASSERT_TRUE(w);
    int64_t last = 0;
    // Pieces of 48 KiB do not divide a MiB evenly, so the steps are crossed in the middle of a
    // piece; the last piece is only 16 KiB.
    for (int64_t at = 0; at < S; at += 48 << 10) {
      const auto n = static_cast<size_t>(std::min<int64_t>(48 << 10, S - at));
      ASSERT_TRUE((*w)->WriteOps(std::string_view(data).substr(static_cast<size_t>(at), n), 0));
      const int64_t held = (*w)->opOffset(), r = recorded();
      ASSERT_LE(r, held) << "the record leads the bytes at " << held;
      ASSERT_GT(r, held - (1 << 20)) << "the record trails by a step or more at " << held;
      // The content is compared only when the record has moved: all it now vouches for must
      // already be in the .syn.
      if (r != last) {
        ASSERT_EQ(ReadFile(SynPath(dest_)).substr(0, static_cast<size_t>(r)), data.substr(0, static_cast<size_t>(r)));
        last = r;
      }
    }
    EXPECT_LT(recorded(), S) << "the last piece is recorded only on close";
    ASSERT_TRUE((*w)->Close());
    EXPECT_EQ(recorded(), S);
  }
  // A file smaller than a step gets no ".ops" while it is written; one that
  // stops unfinished leaves it with every byte recorded, and one installed
  // never has it.
  const std::string small = dir_ / "small";
  {
    // The real hash matters here, because a .syn that is already whole resumes only if it hashes
    // to the source's value.
    rsyncReq req = Req(3000, FastHash(data.substr(0, 3000)));
    req.Dest = small;
    MsgBuf buf;
    auto w = newCdcWriter(req, Resp(), buf.span(), nullptr);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->WriteOps(data.substr(0, 3000), 0));
    EXPECT_FALSE(std::filesystem::exists(OpsPath(small)));
  }
  rsyncReq again = Req(3000, FastHash(data.substr(0, 3000)));
  again.Dest = small;
  EXPECT_EQ(OpenAt(again, Resp()), 3000) << "closed by its destructor with every byte recorded";
  {
    const std::string other = dir_ / "installed";
    rsyncReq req = Req(3000, FastHash(data.substr(0, 3000)));
    req.Dest = other;
    MsgBuf buf;
    auto w = newCdcWriter(req, Resp(), buf.span(), nullptr);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->WriteOps(data.substr(0, 3000), 0));
    // No old file is needed, since the content came entirely as literal bytes.
    fs::FilePtr none;
    ASSERT_TRUE((*w)->complete(none, 0));
    EXPECT_EQ(ReadFile(other), data.substr(0, 3000));
    EXPECT_FALSE(std::filesystem::exists(OpsPath(other)));
    EXPECT_FALSE(std::filesystem::exists(SynPath(other)));
  }
}

TEST_F(ReceiverTest, ResumeTable) {
  const int64_t S = 4 << 20;
  const std::string data = RandomBytes(S, 9);
  struct Case {
    std::string name;
    std::function<void()> prepare;
    rsyncReq req;
    rsyncResp resp;
    int64_t want;
  };
  // The starting point of most cases: 1 MiB of a 4 MiB source written and recorded, then stopped.
  auto base = [&] { Interrupt(Req(S), Resp(), std::string_view(data).substr(0, 1 << 20)); };
  // Rewrites the record (opOffset, doneOffset) at the end of the ".ops".
  auto SetRecord = [&](int64_t op, int64_t done) {
    // The header in front stays untouched, so a case that uses this can be turned down only for
    // its numbers.
    std::string ops = ReadFile(OpsPath(dest_));
    PutI64(ops.data() + ops.size() - 16, op);
    PutI64(ops.data() + ops.size() - 8, done);
    WriteFile(OpsPath(dest_), ops);
  };
  std::vector<Case> cases = {
      {"unchanged", base, Req(S), Resp(), 1 << 20},
      {"destination changed", base, Req(S), Resp("other-dest"), 0},
      {"source changed", base, Req(S, "other-src"), Resp(), 0},
      {"header only", [&] {
         base();
         std::string ops = ReadFile(OpsPath(dest_));
         WriteFile(OpsPath(dest_), ops.substr(0, ops.size() - 16));
       }, Req(S), Resp(), 0},
      {"record with opOffset 0", [&] { Interrupt(Req(S), Resp(), ""); }, Req(S), Resp(), 0},
      {".syn shorter than opOffset", [&] {
         base();
         // The record claims 1048576 bytes but the file now holds 1000, so it cannot be believed.
         std::filesystem::resize_file(SynPath(dest_), 1000);
       }, Req(S), Resp(), 0},
      {".syn missing", [&] {
         base();
         std::filesystem::remove(SynPath(dest_));
       }, Req(S), Resp(), 0},
      {"doneOffset 0 counts as the size", [&] {
         base();
         std::string ops = ReadFile(OpsPath(dest_));
         std::memset(ops.data() + ops.size() - 8, 0, 8);
         WriteFile(OpsPath(dest_), ops);
       }, Req(S), Resp(), 1 << 20},
      {"negative opOffset", [&] { base(); SetRecord(-5, S); }, Req(S), Resp(), 0},
      {"doneOffset beyond the source size", [&] { base(); SetRecord(1 << 20, S + 1); }, Req(S), Resp(), 0},
      {"negative doneOffset", [&] { base(); SetRecord(1 << 20, -1); }, Req(S), Resp(), 0},
      {"complete .syn with another hash", [&] { Interrupt(Req(S), Resp(), data); }, Req(S, FastHash(data + "x")), Resp(), 0},
      {"complete .syn with the source's hash", [&] { Interrupt(Req(S, FastHash(data)), Resp(), data); },
       Req(S, FastHash(data)), Resp(), S},
      {"zero-length source", [&] { Interrupt(Req(0), Resp(), ""); }, Req(0), Resp(), 0},
  };
  for (auto& c : cases) {
    // Each case starts without sidecars, so nothing left by the one before can decide the result.
    std::filesystem::remove(SynPath(dest_));
    std::filesystem::remove(OpsPath(dest_));
    c.prepare();
    EXPECT_EQ(OpenAt(c.req, c.resp), c.want) << c.name;
    // A fresh start leaves a valid record (0, S) and a .syn of the source size.
    if (c.want == 0) {
      std::string ops = ReadFile(OpsPath(dest_));
      EXPECT_EQ(GetI64(ops.data() + ops.size() - 16), 0) << c.name;
      EXPECT_EQ(GetI64(ops.data() + ops.size() - 8), c.req.SourceFileSize) << c.name;
      EXPECT_EQ(std::filesystem::file_size(SynPath(dest_)), static_cast<uintmax_t>(c.req.SourceFileSize)) << c.name;
    }
  }
}

TEST_F(ReceiverTest, StreamFormAndOneWriterPerDestination) {
  MsgBuf buf;
  auto r = Req(0);
  // The stream number goes into the sidecar's name, giving "-7.syn" after the destination.
  r.StreamNum = 7;
  {
    auto w = newCdcStream(r, Resp(), buf.span());
    ASSERT_TRUE(w);
    EXPECT_TRUE(Exists(dest_ + "-7.syn"));
    EXPECT_FALSE(Exists(OpsPath(dest_)));
    // A second writer of the same destination is refused and touches no
    // sidecar.
    auto second = newCdcWriter(Req(10), Resp(), buf.span(), nullptr);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(ErrDestBusy()));
    EXPECT_FALSE(Exists(OpsPath(dest_)));
    EXPECT_FALSE(Exists(SynPath(dest_)));
  }
  // Released with the writer.
  EXPECT_TRUE(newCdcWriter(Req(10), Resp(), buf.span(), nullptr));
  // This succeeds because the writer in the statement above was a temporary and gave up its claim
  // when that statement ended. c1 then holds the claim for the rest of the test.
  auto c1 = ClaimDest(dest_);
  ASSERT_TRUE(c1);
  EXPECT_TRUE(ClaimDest(dest_).error().Is(ErrDestBusy()));
  EXPECT_TRUE(ClaimDest(dest_ + "x"));
}

TEST_F(ReceiverTest, FailedInstallKeepsDestinationAndSidecarsAndInstallsNextTime) {
  const std::string data = "new content";
  // The destination is a non-empty folder: the rename cannot replace it.
  std::filesystem::create_directories(dest_ + "/keep");
  WriteFile(dest_ + "/keep/f", "x");
  MsgBuf buf;
  auto req = Req(static_cast<int64_t>(data.size()), FastHash(data));
  {
    auto w = newCdcWriter(req, Resp(), buf.span(), nullptr);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->WriteOps(data, 0));
    fs::FilePtr none;
    auto s = (*w)->complete(none, 0);
    EXPECT_FALSE(s) << "a failed rename is reported";
  }
  EXPECT_EQ(ReadFile(dest_ + "/keep/f"), "x");
  // After a failed install the .syn is the only copy of the received bytes, so it must survive
  // along with its record.
  EXPECT_EQ(ReadFile(SynPath(dest_)), data);
  EXPECT_TRUE(Exists(OpsPath(dest_)));
  // Once the obstacle is gone, the next attempt resumes at the end and installs.
  std::filesystem::remove_all(dest_);
  // The first writer is gone with its block; while it lived, this open would have been refused as
  // busy.
  auto w = newCdcWriter(req, Resp(), buf.span(), nullptr);
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->opOffset(), static_cast<int64_t>(data.size()));
  fs::FilePtr none;
  ASSERT_TRUE((*w)->complete(none, 1700000000123));
  EXPECT_EQ(ReadFile(dest_), data);
  EXPECT_FALSE(Exists(OpsPath(dest_)));
  // The file clock may count from another epoch, so the time is shifted by the difference between
  // the two clocks' current values. Those are read a moment apart, hence the comparison in whole
  // seconds: the 123 ms in the time set leave some slack.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::filesystem::last_write_time(dest_).time_since_epoch() -
                std::filesystem::file_time_type::clock::now().time_since_epoch() +
                std::chrono::system_clock::now().time_since_epoch())
                    .count() /
                1000,
            1700000000);
}

}  // namespace
}  // namespace quillora::easyrsync
