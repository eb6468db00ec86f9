/*
 * Drives the puller state, its writer and inWritableDir against a real temporary directory, then
 * checks what is left on disk: contents, lengths and permission bits. Each test plays the pipeline
 * stages by hand on one thread, writing blocks and reporting them to the counters in the order it
 * wants to examine. Two wrapping filesystems supply conditions a real disk seldom gives: one
 * refuses to change a file's length, the other counts flushes and refuses the first few. Files
 * opened through them still live in the temporary directory, so their contents can be read back
 * directly.
 */
#include "talvorine/lib/model/sharedpullerstate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "auto_close_db/testdir_test.h"
#include "talvorine/lib/fs/basicfs.h"
#include "talvorine/lib/protocol/fileinfo.h"

namespace talvorine::model {
namespace {

using quillora::auto_close_db::testing::TempDir;

mode_t CurrentUmask() {
  // The mask can only be read by setting it, so it is briefly 0 for the whole process and is put
  // back at once.
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // Keeps the set-ID and sticky bits as well, so a test notices if one reaches the disk. A missing
  // path gives 0, which matches none of the modes expected here.
  return st.st_mode & 07777;
}

// A file that cannot be opened reads as an empty string, so callers compare with contents that are
// not empty.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

protocol::FileInfo FileOf(const std::string& name, int64_t size, uint32_t perms, int blocks) {
  protocol::FileInfo f;
  f.Name = name;
  f.Type = protocol::FileInfoTypeFile;
  f.Size = size;
  f.Permissions = perms;
  for (int i = 0; i < blocks; i++) {
    protocol::BlockInfo b;
    b.Offset = int64_t(i) * protocol::kDefaultBlockSize;
    // The last block takes what is left: 300000 bytes in 3 blocks give 131072, 131072 and 37856.
    b.Size = int32_t(std::min<int64_t>(protocol::kDefaultBlockSize, size - b.Offset));
    f.Blocks.push_back(b);
  }
  return f;
}

struct PullerStateTest : ::testing::Test {
  TempDir tmp;
  fs::FilesystemPtr fsys = fs::NewBasicFilesystem(tmp.path());

  // All of the file's blocks count as still to obtain, even when some indexes are given as reused,
  // so a test must report them or fail the state before finalClose will close. Flushing is off
  // here; tests about it build the state themselves.
  std::shared_ptr<sharedPullerState> State(const protocol::FileInfo& f, const std::string& temp,
                                           std::vector<int> reused = {}, bool ignorePerms = false,
                                           bool sparse = true, fs::FilesystemPtr over = nullptr) {
    return std::make_shared<sharedPullerState>(f, over ? over : fsys, "default", temp, f.Blocks, std::move(reused),
                                               ignorePerms, false, protocol::FileInfo{}, sparse, false);
  }
};

TEST_F(PullerStateTest, FinalCloseWaitsForBlocksUnlessFailed) {
  auto f = FileOf("a", 300000, 0644, 3);
  auto s = State(f, ".zidov.a.tmp");
  ASSERT_TRUE(s->tempFile().has_value());
  // None of the 3 blocks is reported yet, so the file stays open and no error is given.
  EXPECT_EQ(s->finalClose(), std::make_pair(false, std::optional<base::Error>()));
  s->copyDone(f.Blocks[0]);
  // Blocks 1 and 2 turn from copies into pulls: nothing is left to copy, and after the pullDone
  // below one pull is outstanding.
  s->pullStarted();
  s->pullStarted();
  s->pullDone(f.Blocks[2]);
  EXPECT_EQ(s->finalClose().first, false);  // one block still outstanding

  base::Error boom("boom");
  s->fail(boom);
  s->fail(base::Error("later"));  // the first error stays
  // Closes although a block is missing, because a failed file no longer waits.
  auto [closed, err] = s->finalClose();
  EXPECT_TRUE(closed);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "boom");
  // The recorded error is still there, but only the call that closed hands it out.
  EXPECT_EQ(s->finalClose(), std::make_pair(false, std::optional<base::Error>()));
  // Blocks are listed by index in the order they finished: offset 262144 / 131072 gives 2. Block 1
  // never arrived.
  EXPECT_EQ(s->Available(), (std::vector<int>{0, 2}));
}

TEST_F(PullerStateTest, CompleteFileClosesOnce) {
  auto f = FileOf("a", 10, 0644, 1);
  auto s = State(f, ".zidov.a.tmp");
  auto w = s->tempFile();
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->WriteAt("0123456789", 0).has_value());
  s->copyDone(f.Blocks[0]);
  auto [closed, err] = s->finalClose();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(err.has_value());
  // The sparse reservation already made the file 10 bytes long, so the write fills it exactly.
  EXPECT_EQ(ReadAll(tmp.Join(".zidov.a.tmp")), "0123456789");
}

TEST_F(PullerStateTest, TempFileAfterFailCreatesNothing) {
  auto f = FileOf("a", 10, 0644, 1);
  auto s = State(f, ".zidov.a.tmp");
  s->fail(base::Error("earlier"));
  auto w = s->tempFile();
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "earlier");
  // The recorded error is checked before the open, so not even an empty file appears.
  EXPECT_FALSE(std::filesystem::exists(tmp.Join(".zidov.a.tmp")));
}

TEST_F(PullerStateTest, TempFileModes) {
  // A fresh file is created through open, which takes the umask off the requested mode, so the
  // expected values below do the same.
  const mode_t um = CurrentUmask();
  struct Case {
    uint32_t perms;
    bool ignorePerms;
    mode_t want;
  } cases[] = {
      {0644, false, 0644}, {0400, false, 0600}, {0000, false, 0600}, {0751, false, 0751},
      // A peer's set-user-ID, set-group-ID and sticky bits stay off the disk.
      {04755, false, 0755}, {02775, false, 0775}, {01777, false, 0777}, {0600, true, 0666},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case needs its own name, since a fresh temporary file must not exist beforehand.
    std::string name = ".zidov.f" + std::to_string(i++) + ".tmp";
    auto f = FileOf("f", 10, c.perms, 1);
    auto s = State(f, name, {}, c.ignorePerms);
    ASSERT_TRUE(s->tempFile().has_value()) << name;
    EXPECT_EQ(ModeOf(tmp.Join(name)), c.want & ~um) << std::oct << c.perms;
    // The single block is never reported, so only a failure lets finalClose release the file.
    s->fail(base::Error("done"));
    s->finalClose();
  }
  // A reused temporary file gets the mode set outright (no umask) and keeps
  // its contents.
  std::ofstream(tmp.Join(".zidov.r.tmp")) << "kept";
  ::chmod(tmp.Join(".zidov.r.tmp").c_str(), 0600);
  auto f = FileOf("r", 4, 06755, 1);
  // A reused index selects the path that opens the existing file. The size of 4 equals the length
  // of "kept", so the reservation neither cuts nor extends it.
  auto s = State(f, ".zidov.r.tmp", {0});
  ASSERT_TRUE(s->tempFile().has_value());
  EXPECT_EQ(ModeOf(tmp.Join(".zidov.r.tmp")), mode_t(0755));
  s->fail(base::Error("done"));
  s->finalClose();
  EXPECT_EQ(ReadAll(tmp.Join(".zidov.r.tmp")), "kept");
}

TEST_F(PullerStateTest, FreshTempFileIsExclusive) {
  std::ofstream(tmp.Join(".zidov.a.tmp")) << "old";
  auto s = State(FileOf("a", 10, 0644, 1), ".zidov.a.tmp");
  auto w = s->tempFile();
  ASSERT_FALSE(w.has_value());
  // Only the prefix is compared, because the rest is the system's own wording.
  EXPECT_NE(w.error().Text().find("opening temp file: "), std::string::npos) << w.error().Text();
  // The error sticks.
  EXPECT_EQ(s->failed()->Text(), w.error().Text());
}

TEST_F(PullerStateTest, SparseReservation) {
  // 8 blocks of 131072 hold 1048576 bytes, so the last one is short; the reservation must follow
  // the file's size and not the block count.
  auto f = FileOf("a", 1000000, 0644, 8);
  auto s = State(f, ".zidov.a.tmp");
  ASSERT_TRUE(s->tempFile().has_value());
  EXPECT_EQ(std::filesystem::file_size(tmp.Join(".zidov.a.tmp")), 1000000u);

  auto noSparse = State(f, ".zidov.b.tmp", {}, false, false);
  ASSERT_TRUE(noSparse->tempFile().has_value());
  // No block has been written, so without a reservation the file is still empty.
  EXPECT_EQ(std::filesystem::file_size(tmp.Join(".zidov.b.tmp")), 0u);

  // A symlink record gets no reservation.
  auto link = f;
  // Size and blocks stay as they were, so the type alone is what stops the reservation.
  link.Type = protocol::FileInfoTypeSymlink;
  auto ls = State(link, ".zidov.c.tmp");
  ASSERT_TRUE(ls->tempFile().has_value());
  EXPECT_EQ(std::filesystem::file_size(tmp.Join(".zidov.c.tmp")), 0u);
}

// A filesystem whose files refuse to change length.
class NoTruncateFile : public fs::File {
 public:
  // Wraps the real file and passes the other calls on, so a failing test can only blame the length
  // change.
  explicit NoTruncateFile(fs::FilePtr f) : f_(std::move(f)) {}
  base::Status Close() override { return f_->Close(); }
  std::string Name() const override { return f_->Name(); }
  base::Result<size_t> Read(std::span<char> b) override { return f_->Read(b); }
  base::Result<size_t> ReadAt(std::span<char> b, int64_t o) override { return f_->ReadAt(b, o); }
  base::Result<int64_t> Seek(int64_t o, int w) override { return f_->Seek(o, w); }
  base::Result<fs::FileInfoPtr> Stat() override { return f_->Stat(); }
  base::Status Sync() override { return f_->Sync(); }
  base::Status Truncate(int64_t) override { return base::Fail("no truncate here"); }
  base::Result<size_t> Write(std::string_view d) override { return f_->Write(d); }
  base::Result<size_t> WriteAt(std::string_view d, int64_t o) override { return f_->WriteAt(d, o); }

 private:
  fs::FilePtr f_;
};
class NoTruncateFS : public fs::WrappingFilesystem {
 public:
  using WrappingFilesystem::WrappingFilesystem;
  base::Result<fs::FilePtr> OpenFile(const std::string& n, int f, fs::FileMode m) override {
    // The real open runs first, so its errors and the file it creates are the same as without the
    // wrapper.
    auto r = next_->OpenFile(n, f, m);
    if (!r) return r;
    return fs::FilePtr(std::make_shared<NoTruncateFile>(*r));
  }
  fs::WrapperType GetWrapperType() override { return fs::WrapperNone; }
};

TEST_F(PullerStateTest, LengthFailure) {
  auto nt = std::make_shared<NoTruncateFS>(fsys);
  auto f = FileOf("a", 1000, 0644, 1);
  // Fresh: the failure is ignored.
  auto fresh = State(f, ".zidov.a.tmp", {}, false, true, nt);
  // A fresh file can grow as blocks are written, so the reservation is optional.
  EXPECT_TRUE(fresh->tempFile().has_value());
  // Reused: the temporary file is removed and the error returned.
  std::ofstream(tmp.Join(".zidov.b.tmp")) << "x";
  // The reused index 0 makes the state open the existing file, where the same refusal counts as an
  // error.
  auto reused = State(f, ".zidov.b.tmp", {0}, false, true, nt);
  auto w = reused->tempFile();
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "no truncate here");
  EXPECT_FALSE(std::filesystem::exists(tmp.Join(".zidov.b.tmp")));
}

// Files that count their flushes; the first failFirst of them fail.
struct SyncLog {
  int calls = 0;
  int failFirst = 0;
};
class SyncCountingFile : public NoTruncateFile {
 public:
  SyncCountingFile(fs::FilePtr f, SyncLog& log) : NoTruncateFile(std::move(f)), log_(log) {}
  base::Status Sync() override {
    // Refused calls are counted too, so a second try after a failure would show up as 2. With
    // failFirst = 1 that second try would succeed, which is the case the writer must not fall for.
    if (++log_.calls <= log_.failFirst) return base::Fail("sync refused");
    return base::Ok();
  }
  // Accepts without changing the length, so the sparse reservation passes and the file grows only
  // through writes.
  base::Status Truncate(int64_t) override { return base::Ok(); }

 private:
  SyncLog& log_;
};
class SyncCountingFS : public fs::WrappingFilesystem {
 public:
  SyncCountingFS(fs::FilesystemPtr next, SyncLog& log) : WrappingFilesystem(std::move(next)), log_(log) {}
  base::Result<fs::FilePtr> OpenFile(const std::string& n, int f, fs::FileMode m) override {
    auto r = next_->OpenFile(n, f, m);
    if (!r) return r;
    return fs::FilePtr(std::make_shared<SyncCountingFile>(*r, log_));
  }
  fs::WrapperType GetWrapperType() override { return fs::WrapperNone; }

 private:
  SyncLog& log_;
};

// The file is flushed once, by whichever of the early flush and the close
// comes first with anything unflushed, and a file with a trailer still to
// write is flushed after it. A failed flush, early or at the close, fails
// the file and is not tried again (a second try can succeed with the data
// still not on disk), and its temporary file is removed.
TEST_F(PullerStateTest, FlushedOnceAfterTheLastBlock) {
  struct Case {
    const char* name;
    bool fsync;
    bool encrypted;
    int failFirst;
    bool earlyBeforeLastBlock;  // an early flush tried while a block is still outstanding
    int afterEarly;             // flushes once the last block's task flushed
    int afterClose;             // flushes once closed
    bool fails;                 // the close reports the failed flush
  } cases[] = {
      {"complete", true, false, 0, false, 1, 1, false},
      {"early flush while incomplete does nothing", true, false, 0, true, 0, 1, false},
      {"failed early flush fails the file", true, false, 1, false, 1, 1, true},
      {"failed flush at the close fails the file", true, true, 1, false, 0, 1, true},
      {"no fsync", false, false, 0, false, 0, 0, false},
      {"trailer comes at the close", true, true, 0, false, 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncLog log;
    log.failFirst = c.failFirst;
    auto counting = std::make_shared<SyncCountingFS>(fsys, log);
    // The case name goes into the file name, so no case meets another's temporary file.
    auto f = FileOf(std::string("f-") + c.name, 20, 0644, 2);
    // FileOf puts the second block at offset 131072, beyond these 20 bytes, and its size would
    // come out negative. The size is set by hand; the offset still maps to index 1.
    f.Blocks[1].Size = 10;
    if (c.encrypted) f.Encrypted = "some encryption data";
    const std::string temp = ".zidov." + f.Name + ".tmp";
    // Built directly because State always turns fsync off.
    auto s = std::make_shared<sharedPullerState>(f, counting, "default", temp, f.Blocks, std::vector<int>{}, false,
                                                 false, protocol::FileInfo{}, true, c.fsync);
    auto w = s->tempFile();
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((*w)->WriteAt("0123456789", 0).has_value());
    s->copyDone(f.Blocks[0]);
    if (c.earlyBeforeLastBlock) {
      // Block 1 is still to copy, so this returns without using up the single early flush.
      s->syncIfComplete();
      EXPECT_EQ(log.calls, 0);
    }
    // The second block becomes a pull, so the last report comes from pullDone and not from
    // copyDone.
    s->pullStarted();
    if (!c.earlyBeforeLastBlock) {
      ASSERT_TRUE((*w)->WriteAt("abcdefghij", 10).has_value());
      s->pullDone(f.Blocks[1]);
      s->syncIfComplete();
      s->syncIfComplete();  // once only
      EXPECT_EQ(log.calls, c.afterEarly);
      // An early failure is recorded at once; with a trailer still to come the flush is left to
      // the close, and the state has no error yet.
      EXPECT_EQ(s->failed().has_value(), c.fails && c.afterEarly > 0);
    } else {
      ASSERT_TRUE((*w)->WriteAt("abcdefghij", 10).has_value());
      s->pullDone(f.Blocks[1]);
    }
    auto [closed, err] = s->finalClose();
    ASSERT_TRUE(closed);
    // An early flush leaves nothing unflushed for the close, so "complete" stays at 1. The
    // encrypted cases go from 0 to 1 here, after the trailer is written.
    EXPECT_EQ(log.calls, c.afterClose);
    if (c.fails) {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->Text(), "flushing temp file: sync refused");
      // The blocks were all written, yet the file is gone: a failed flush removes it so that the
      // next attempt cannot reuse it.
      EXPECT_FALSE(std::filesystem::exists(tmp.Join(temp)));
      continue;
    }
    EXPECT_FALSE(err.has_value());
    // Cut to 20 bytes because the encrypted cases have a trailer behind the data.
    EXPECT_EQ(ReadAll(tmp.Join(temp)).substr(0, 20), "0123456789abcdefghij");
    // After the close nothing is flushed any more.
    EXPECT_TRUE((*w)->Sync().has_value());
    EXPECT_EQ(log.calls, c.afterClose);
  }
}

// An opened file counts as unflushed (a reused temporary file holds
// earlier writes that may never have reached the disk), and a write after
// a flush makes the next one flush again.
TEST_F(PullerStateTest, OpenedFileAndLaterWritesAreFlushed) {
  SyncLog log;
  auto counting = std::make_shared<SyncCountingFS>(fsys, log);
  {
    // The stream is a temporary that closes at the end of this statement, so the contents are
    // written out before the file is opened again.
    std::ofstream(tmp.Join("reused")) << "earlier";
    auto fd = counting->OpenFile("reused", O_RDWR, 0644);
    ASSERT_TRUE(fd.has_value());
    lockedWriterAt w(*fd);
    EXPECT_TRUE(w.SyncClose(true).has_value());
    // Nothing was written through this writer, so the flush comes from its unflushed starting
    // state alone.
    EXPECT_EQ(log.calls, 1);
  }
  log.calls = 0;
  auto fd = counting->OpenFile("w", O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_TRUE(fd.has_value());
  lockedWriterAt w(*fd);
  EXPECT_TRUE(w.Sync().has_value());
  EXPECT_TRUE(w.Sync().has_value());
  // The first Sync clears that starting state and the second finds nothing to do, so the file sees
  // one flush for two calls.
  EXPECT_EQ(log.calls, 1);
  ASSERT_TRUE(w.WriteAt("x", 0).has_value());
  EXPECT_TRUE(w.Sync().has_value());
  EXPECT_EQ(log.calls, 2);
  ASSERT_TRUE(w.WriteAt("y", 1).has_value());
  EXPECT_TRUE(w.SyncClose(true).has_value());
  // The write of "y" came after the last flush, so the close has to flush once more.
  EXPECT_EQ(log.calls, 3);
  EXPECT_EQ(ReadAll(tmp.Join("w")), "xy");
}

// The early flush and the finisher's close race: whichever order they run
// in, a failed flush reaches the close's answer, and the file is not
// flushed a second time.
TEST_F(PullerStateTest, FailedFlushIsKeptForTheClose) {
  SyncLog log;
  log.failFirst = 1;
  auto counting = std::make_shared<SyncCountingFS>(fsys, log);
  auto fd = counting->OpenFile("w", O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_TRUE(fd.has_value());
  lockedWriterAt w(*fd);
  ASSERT_TRUE(w.WriteAt("x", 0).has_value());
  ASSERT_FALSE(w.Sync().has_value());
  // Marks the file unflushed again, so the next Sync would reach the disk if it did not look at
  // the kept error first.
  ASSERT_TRUE(w.WriteAt("y", 1).has_value());
  auto again = w.Sync();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "flushing temp file: sync refused");
  auto closed = w.SyncClose(true);
  // The close itself works, but the kept flush error is what it answers.
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Text(), "flushing temp file: sync refused");
  // The file would accept a second flush, so a count of 1 shows that neither the later Sync nor
  // the close tried one.
  EXPECT_EQ(log.calls, 1);
  EXPECT_TRUE(w.SyncFailed());
}

TEST_F(PullerStateTest, Progress) {
  // Empty block list: no byte estimate.
  auto empty = State(FileOf("e", 0, 0644, 0), ".zidov.e.tmp");
  EXPECT_EQ(empty->Progress(), pullerProgress{});

  // 4 blocks, the last short: 3 × 128 KiB + 1000 bytes; one block reused.
  const int64_t bs = protocol::kDefaultBlockSize;
  auto f = FileOf("a", 3 * bs + 1000, 0644, 4);
  // Block 0 is given as reused, so only blocks 1 to 3 are handed over as still to obtain. State
  // would count all four and make the total 5.
  std::vector<protocol::BlockInfo> rest(f.Blocks.begin() + 1, f.Blocks.end());
  sharedPullerState s(f, fsys, "default", ".zidov.a.tmp", rest, {0}, false, false, {}, true, false);
  // From 3 copies needed this leaves 2, and the two pulls below take both. One copy and one pull
  // are then finished and one pull is running: 1 reused + 1 copied + 2 pulled make the total of 4.
  s.copyDone(rest[0]);
  s.copiedFromOrigin();
  s.pullStarted();
  s.pullStarted();
  s.pullDone(rest[1]);
  pullerProgress want;
  want.Total = 4;
  want.Reused = 1;
  want.CopiedFromOrigin = 1;
  want.CopiedFromElsewhere = 0;
  want.Pulled = 1;
  want.Pulling = 1;
  // n × bs − n × (bs − size mod bs) / 4
  want.BytesTotal = 4 * bs - (4 * (bs - 1000)) / 4;
  // 3 of 4 blocks are done: 393216 - 390216 / 4 = 295662, an estimate that spreads the short last
  // block over all four.
  want.BytesDone = 3 * bs - (3 * (bs - 1000)) / 4;
  EXPECT_EQ(s.Progress(), want);
  EXPECT_EQ(want.BytesTotal, f.Size);
  // The reused index comes first, then the finished ones.
  EXPECT_EQ(s.Available(), (std::vector<int>{0, 1, 2}));
}

TEST_F(PullerStateTest, EncryptionTrailer) {
  // The name is stored decomposed; the trailer's record carries it composed.
  auto f = FileOf("caf\x65\xcc\x81", 10, 0644, 1);
  f.Encrypted = "some encryption data";
  // With a reservation the length is fixed up front, without one it grows by writes; both must end
  // in the same bytes.
  for (bool sparse : {true, false}) {
    std::string temp = sparse ? ".zidov.s.tmp" : ".zidov.n.tmp";
    auto s = State(f, temp, {}, false, sparse);
    auto w = s->tempFile();
    ASSERT_TRUE(w.has_value());
    if (sparse) {
      // Ten bytes of data plus the trailer. The composed name is one byte shorter than the stored
      // one, so a size taken from the stored name would not fit.
      EXPECT_EQ(int64_t(std::filesystem::file_size(tmp.Join(temp))), 10 + encryptionTrailerSize(f));
    }
    ASSERT_TRUE((*w)->WriteAt("0123456789", 0).has_value());
    s->copyDone(f.Blocks[0]);
    auto [closed, err] = s->finalClose();
    ASSERT_TRUE(closed);
    ASSERT_FALSE(err.has_value()) << err->Text();

    auto nfc = f;
    // The expected record differs from the file's own only in this name: 5 bytes, where the
    // decomposed form has 6.
    nfc.Name = "caf\xc3\xa9";
    std::string rec = nfc.Marshal();
    std::string data = ReadAll(tmp.Join(temp));
    ASSERT_EQ(data.size(), 10 + rec.size() + 4);
    EXPECT_EQ(data.substr(0, 10), "0123456789");
    EXPECT_EQ(data.substr(10, rec.size()), rec);
    // Read as unsigned because plain char may be signed, and a length byte of 0x80 or more would
    // then spoil the sum.
    const auto* n = reinterpret_cast<const unsigned char*>(data.data() + 10 + rec.size());
    EXPECT_EQ((uint32_t(n[0]) << 24) | (uint32_t(n[1]) << 16) | (uint32_t(n[2]) << 8) | n[3], rec.size());
  }
}

TEST_F(PullerStateTest, InWritableDir) {
  struct Case {
    mode_t mode;
    mode_t during;
  } cases[] = {
      {0555, 0755},  // only the owner-write bit is added
      {0500, 0700},
      {0755, 0755},
      {0700, 0700},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directory(tmp.Join("d"));
    ::chmod(tmp.Join("d").c_str(), c.mode);
    mode_t seen = 0;
    auto r = inWritableDir(
        [&](const std::string& p) -> base::Status {
          EXPECT_EQ(p, "d/x");
          // Taken while the function runs, since afterwards the directory has its old mode again.
          seen = ModeOf(tmp.Join("d"));
          // Creates a real entry, so the widened mode is not only seen but used.
          return fsys->Mkdir(p, 0755);
        },
        *fsys, "d/x", false);
    EXPECT_TRUE(r.has_value()) << std::oct << c.mode << " " << (r ? "" : r.error().Text());
    EXPECT_EQ(seen, c.during) << std::oct << c.mode;
    EXPECT_EQ(ModeOf(tmp.Join("d")), c.mode) << std::oct << c.mode;
    EXPECT_TRUE(std::filesystem::is_directory(tmp.Join("d/x")));
    ::chmod(tmp.Join("d").c_str(), 0755);
    // The case's mode was restored on the directory, for instance 0555, so the chmod above has to
    // give write access back before its contents can be deleted.
    std::filesystem::remove_all(tmp.Join("d"));
  }

  // The function removes the directory itself: no error, nothing to restore.
  std::filesystem::create_directories(tmp.Join("p/gone"));
  ::chmod(tmp.Join("p/gone").c_str(), 0555);
  // The 0555 directory is first made writable and then removed by the function, so putting its
  // mode back finds nothing; that counts as success.
  auto r = inWritableDir([&](const std::string&) -> base::Status { return fsys->Remove("p/gone"); }, *fsys,
                         "p/gone/x", false);
  EXPECT_TRUE(r.has_value());
  EXPECT_FALSE(std::filesystem::exists(tmp.Join("p/gone")));

  // The function's result is returned as it is.
  auto failing = inWritableDir([](const std::string&) -> base::Status { return base::Fail("inner"); }, *fsys,
                               "p/x", false);
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().Text(), "inner");

  // A parent that is a file.
  std::ofstream(tmp.Join("file")) << "x";
  // Here the parent is "file/sub", which lies below a regular file, so the stat itself fails. Its
  // text depends on the system and is not compared.
  auto nd = inWritableDir([](const std::string&) -> base::Status { return base::Ok(); }, *fsys, "file/sub/x",
                          false);
  ASSERT_FALSE(nd.has_value());
  // Here the parent is the file itself: the stat works and the directory check refuses it, naming
  // the full path.
  auto nd2 = inWritableDir([](const std::string&) -> base::Status { return base::Ok(); }, *fsys, "file/x", false);
  ASSERT_FALSE(nd2.has_value());
  EXPECT_EQ(nd2.error().Text(), "Not a directory: file/x");
  // A missing parent: the stat error, unchanged.
  auto missing = inWritableDir([](const std::string&) -> base::Status { return base::Ok(); }, *fsys, "none/x",
                               false);
  ASSERT_FALSE(missing.has_value());
  // The error must still be recognisable as "does not exist" to the caller, so it is passed on
  // without being turned into plain text.
  EXPECT_TRUE(fs::IsNotExist(missing.error()));
}

}  // namespace
}  // namespace talvorine::model
