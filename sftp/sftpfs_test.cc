/*
 * Runs the SFTP drive against a real OpenSSH server on this machine, so that results can be
 * checked from two sides: through the drive, and on disk in the server's home folder. A fixture
 * starts one server per test and makes drives that show that home as "abs"; they connect through a
 * transport that counts dials and can be led to another address. Several tests break something
 * first, such as the host key, the connections or the server's answers, and then look at what the
 * drive reports and whether it recovers. Where the server cannot run, the tests skip.
 */
#include "sftp/sftpfs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "lib/base/conn.h"
#include "lib/base/task_testing.h"
#include "sftp/killtrial_test.h"
#include "sftp/testsshd_test.h"

namespace quillora::sftp {
namespace {

using testing::TestSshd;

// Streams straight to the address (this device), or to a stand-in address
// while redirect is set.
class DirectTransport final : public api::VirtualTransport {
 public:
  api::App* GetApp() override { return nullptr; }
  // Counts the attempt before dialling, so failed dials count too. The target is copied under the
  // lock and dialled outside it, so a slow dial does not hold up a test that is changing redirect.
  base::Result<base::ConnPtr> OpenStream(std::string_view, std::string_view address) override {
    ++opened;
    std::string to(address);
    {
      std::lock_guard l(mu);
      if (!redirect.empty()) to = redirect;
    }
    return base::Dial("tcp", to, std::chrono::seconds(10));
  }
  std::string UserUUID() override { return "u1"; }
  std::mutex mu;
  std::string redirect;  // guarded by mu
  std::atomic<int> opened{0};
};

class SftpDrive : public ::testing::Test {
 protected:
  // A skip here leaves transport_ null, which does no harm because gtest does not run the body of
  // a test skipped in SetUp.
  void SetUp() override {
    std::string why;
    sshd_ = TestSshd::Start(&why);
    if (!sshd_) GTEST_SKIP() << "sshd not available: " << why;
    transport_ = std::make_shared<DirectTransport>();
  }
  Config config() const { return Config{sshd_->user, sshd_->password, sshd_->fingerprint}; }
  // Drives made in one test share transport_, so its dial count covers all of them.
  std::shared_ptr<SftpNetFileSystem> drive(Config c) {
    return SftpNetFileSystem::New(sshd_->home, "abs", "dev", sshd_->addr, std::move(c), transport_);
  }
  std::shared_ptr<SftpNetFileSystem> drive() { return drive(config()); }
  // Uses EXPECT because ASSERT cannot return from a function with a result. A failed read gives
  // "", so compare with non-empty content to tell the two apart.
  std::string read(SftpNetFileSystem& d, const std::string& p) {
    auto f = d.OpenNetFile(base::Background(), p);
    EXPECT_TRUE(f) << p << ": " << (f ? "" : f.error().Text());
    if (!f) return "";
    auto all = base::ReadAll(**f);
    EXPECT_TRUE(all);
    EXPECT_TRUE((*f)->Close());
    return all ? *all : "";
  }
  // size is only what the source claims, independent of data.size(); a test can promise ten bytes
  // and deliver nine. The default of -1 claims nothing.
  base::Status upload(SftpNetFileSystem& d, const std::string& p, const std::string& data, int64_t size = -1) {
    base::StringReader r(data);
    auto info = std::make_shared<netfs::SourceFileInfo>(0644, base::TimePoint{}, size);
    return d.UploadNetFile(base::Background(), p, false, nullptr, info, r);
  }
  // Searches the whole tree below the home, because a temporary file may lie beside a target in
  // any subfolder.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(sshd_->home)) {
      if (e.path().string().ends_with(".syn")) out.push_back(e.path().string());
    }
    return out;
  }
  // Declared before transport_ and so destroyed after it. Drives are locals of the test body and
  // are gone before the server stops.
  std::unique_ptr<TestSshd> sshd_;
  std::shared_ptr<DirectTransport> transport_;
};

TEST_F(SftpDrive, ListsStatsReadsAndMapsBelowTheHome) {
  sshd_->Put("dir/a.txt", "hello");
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // i * 7 alone repeats every 256 bytes, so swapped blocks would look the same. i / 4096 shifts
  // the pattern by one per 4 KiB: byte 0 is 0, byte 4096 is 1.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  sshd_->Put("dir/big.bin", big);
  ASSERT_EQ(::symlink("a.txt", sshd_->Path("dir/ln").c_str()), 0);
  auto d = drive();
  EXPECT_EQ(d->Md5Bin(), "/usr/bin/md5sum");
  EXPECT_EQ(d->CpBin(), "/bin/cp");
  EXPECT_TRUE(d->NetFileFeature()->ServerFileCopyFn);
  EXPECT_EQ(*d->ToAbs({"/abs/dir/a.txt"}), sshd_->home + "/dir/a.txt");

  auto list = d->ListNetFile(base::Background(), "/abs/dir");
  ASSERT_TRUE(list) << list.error().Text();
  // Keyed by name so that the test does not depend on the order of the listing.
  std::map<std::string, netfs::NetFileInfoPtr> by;
  for (auto& e : *list) by[e->Name()] = e;
  ASSERT_EQ(by.size(), 3u);
  // The path comes back without a leading slash although the listing was asked for with one; both
  // forms are accepted as input.
  EXPECT_EQ(by["a.txt"]->Path(), "abs/dir/a.txt");
  EXPECT_EQ(by["a.txt"]->Size(), 5);
  EXPECT_TRUE(by["ln"]->IsSymlink());
  EXPECT_EQ(by["ln"]->Link(), "a.txt");

  // Stat describes the link itself; had it followed the link, there would be no link text to
  // report.
  auto st = d->StatNetFile(base::Background(), "abs/dir/ln");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->Link(), "a.txt");
  auto root = d->StatNetFile(base::Background(), "abs");
  ASSERT_TRUE(root);
  EXPECT_TRUE((*root)->IsDir());

  EXPECT_EQ(read(*d, "abs/dir/a.txt"), "hello");
  // Compared inside EXPECT_TRUE so that a mismatch does not print three megabytes.
  EXPECT_TRUE(read(*d, "/abs/dir/big.bin") == big);

  // Positioned reads with requests in flight.
  auto f = d->OpenNetFile(base::Background(), "abs/dir/big.bin");
  ASSERT_TRUE(f);
  std::string buf(10, '\0');
  // Moves the position to 3 before the seek, so that data fetched for the old position would show
  // up as wrong bytes at 1000000.
  ASSERT_TRUE((*f)->Read(std::span<char>(buf.data(), 3)));
  ASSERT_EQ(*(*f)->Seek(1000000, base::Whence::kStart), 1000000);
  ASSERT_TRUE(base::ReadFull(**f, buf));
  EXPECT_EQ(buf, big.substr(1000000, 10));
  // The file has 3145745 bytes, so this lands on 3145740 and the rest is exactly five bytes.
  ASSERT_EQ(*(*f)->Seek(-5, base::Whence::kEnd), static_cast<int64_t>(big.size() - 5));
  auto tail = base::ReadAll(**f);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, big.substr(big.size() - 5));
  EXPECT_TRUE((*f)->Close());

  // A link opens as an object that cannot be read.
  auto lf = d->OpenNetFile(base::Background(), "abs/dir/ln");
  ASSERT_TRUE(lf);
  EXPECT_FALSE((*lf)->Read(buf));
  EXPECT_FALSE((*lf)->ReaddirCtx(base::Background()));

  auto missing = d->StatNetFile(base::Background(), "abs/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist()));
}

// The copy tool is probed on a task beside the MD5 tool; without a task
// to start, the drive still comes up, probing both in turn.
TEST_F(SftpDrive, ProbesItsToolsWithoutATaskToSpare) {
  base::FailThreadStartsForTest(1);
  std::shared_ptr<SftpNetFileSystem> d;
  // EXPECT rather than ASSERT: a fatal failure would leave the test before the next line and keep
  // thread starts failing for the tests after it.
  EXPECT_NO_THROW(d = drive());
  base::FailThreadStartsForTest(0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Md5Bin(), "/usr/bin/md5sum");
  EXPECT_EQ(d->CpBin(), "/bin/cp");
  EXPECT_TRUE(d->NetFileFeature()->ServerFileCopyFn);
}

TEST_F(SftpDrive, PathsAboveTheHomeAreRefused) {
  auto d = drive();
  // The last path goes down one folder and up two, so it passes only if the whole path is
  // resolved; looking at its beginning alone would not reveal that it leaves "abs".
  for (std::string p : {"abs/../x", "/abs/../../etc/passwd", "abs/a/../../b"}) {
    auto st = d->StatNetFile(base::Background(), p);
    ASSERT_FALSE(st) << p;
    EXPECT_TRUE(st.error().Is(ErrOutsideRoot())) << p;
    EXPECT_FALSE(upload(*d, p, "x")) << p;
    EXPECT_FALSE(d->RemoveNetFile(base::Background(), p)) << p;
  }
  // The home is dir + "/home", so "abs/../x" taken literally would have created this very file.
  EXPECT_FALSE(std::filesystem::exists(sshd_->dir + "/x"));
}

TEST_F(SftpDrive, UploadReplacesTheOldFileOnlyOnceTheNewOneIsWhole) {
  sshd_->Put("a.txt", "old content");
  auto d = drive();
  ASSERT_TRUE(upload(*d, "abs/a.txt", "new content"));
  EXPECT_EQ(sshd_->Get("a.txt"), "new content");
  EXPECT_TRUE(leftovers().empty());

  // Short source: refused, old content kept, no temporary file left.
  auto bad = upload(*d, "abs/a.txt", "123456789", 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "size not match");
  EXPECT_EQ(sshd_->Get("a.txt"), "new content");
  EXPECT_TRUE(leftovers().empty());

  // Size -1 is never refused; a missing parent fails.
  ASSERT_TRUE(upload(*d, "abs/b.txt", std::string(200000, 'b'), -1));
  EXPECT_EQ(sshd_->Get("b.txt").size(), 200000u);
  EXPECT_FALSE(upload(*d, "abs/no/dir/c.txt", "c"));

  // The time given is set.
  base::StringReader r("t");
  // Whole seconds, because SFTP version 3 carries no fraction and a finer time would not come back
  // equal.
  auto when = base::TimePoint(std::chrono::seconds(1600000000));
  auto info = std::make_shared<netfs::SourceFileInfo>(0600, when, 1);
  ASSERT_TRUE(d->UploadNetFile(base::Background(), "abs/t.txt", false, nullptr, info, r));
  auto st = d->StatNetFile(base::Background(), "abs/t.txt");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->ModTime(), when);
}

// Content in which a piece written at the wrong place or twice shows: each
// 8-byte group holds its own offset.
std::string Numbered(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i / 8) >> (8 * (i % 8)));
  return out;
}

TEST_F(SftpDrive, LargeUploadsArriveWholeFromEverySource) {
  auto d = drive();
  // The odd length leaves a partly filled last block whatever even block size the upload uses.
  const std::string data = Numbered(5 * 1024 * 1024 + 123);
  // The first round creates the file with its size announced; the second replaces it with the size
  // unknown.
  for (int64_t size : {static_cast<int64_t>(data.size()), int64_t{-1}}) {
    ASSERT_TRUE(upload(*d, "abs/big.bin", data, size));
    EXPECT_TRUE(sshd_->Get("big.bin") == data) << "size given: " << size;
  }
  // A file of the same drive as the source: its read-ahead and the writes
  // go over one connection at once.
  auto f = d->OpenNetFile(base::Background(), "abs/big.bin");
  ASSERT_TRUE(f);
  auto info = std::make_shared<netfs::SourceFileInfo>(0644, base::TimePoint{}, static_cast<int64_t>(data.size()));
  // The upload pulls its bytes from f while it writes, so f has to stay open until the call
  // returns.
  auto st = d->UploadNetFile(base::Background(), "abs/copy.bin", false, d.get(), info, **f);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE((*f)->Close());
  EXPECT_TRUE(sshd_->Get("copy.bin") == data);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SftpDrive, AnUploadWhoseConnectionDiesFailsAndTheNextOneLands) {
  sshd_->Put("a.bin", "old");
  auto d = drive();
  const std::string data = Numbered(8 * 1024 * 1024);
  testing::KillingReader<TestSshd> r(data, *sshd_);
  auto info = std::make_shared<netfs::SourceFileInfo>(0644, base::TimePoint{}, static_cast<int64_t>(data.size()));
  auto st = d->UploadNetFile(base::Background(), "abs/a.bin", false, nullptr, info, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(sshd_->Get("a.bin"), "old");
  // The same drive is used again on purpose: one failed upload must not leave it unusable.
  ASSERT_TRUE(upload(*d, "abs/a.bin", data, static_cast<int64_t>(data.size())));
  EXPECT_TRUE(sshd_->Get("a.bin") == data);
}

// Needs a server with its own settings, hence no fixture. The extra line comes first in the
// configuration, and sshd keeps the first value, so MaxSessions 1 wins over the default of 64. A
// connection then allows one session channel, and the upload has to succeed without a second.
TEST(SftpDriveOneChannel, UploadsWhenTheServerRefusesASecondChannel) {
  std::string why;
  auto sshd = TestSshd::Start(&why, 0, "127.0.0.1", "MaxSessions 1\n");
  if (!sshd) GTEST_SKIP() << "sshd not available: " << why;
  sshd->Put("a.bin", "old");
  auto d = SftpNetFileSystem::New(sshd->home, "abs", "dev", sshd->addr,
                                  Config{sshd->user, sshd->password, sshd->fingerprint},
                                  std::make_shared<DirectTransport>());
  const std::string data = Numbered(3 * 1024 * 1024 + 5);
  base::StringReader r(data);
  auto info = std::make_shared<netfs::SourceFileInfo>(0644, base::TimePoint{}, static_cast<int64_t>(data.size()));
  auto st = d->UploadNetFile(base::Background(), "abs/a.bin", false, nullptr, info, r);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(sshd->Get("a.bin") == data);
  // The target lies directly in the home, so a scan of that one level is enough.
  for (auto& e : std::filesystem::directory_iterator(sshd->home)) {
    EXPECT_FALSE(e.path().string().ends_with(".syn")) << e.path();
  }
  ASSERT_TRUE(d->Close());
}

TEST_F(SftpDrive, DirectoriesLinksRenamesAndRemoval) {
  auto d = drive();
  auto ctx = base::Background();
  ASSERT_TRUE(d->MakeNetDir(ctx, "abs/x/y/z", 0755, {}));
  EXPECT_TRUE(std::filesystem::is_directory(sshd_->Path("x/y/z")));
  // Making a directory that is already there succeeds; only something else at that path, like the
  // file below, is an error.
  ASSERT_TRUE(d->MakeNetDir(ctx, "abs/x/y", 0755, {}));
  sshd_->Put("f.txt", "f");
  auto nd = d->MakeNetDir(ctx, "abs/f.txt", 0755, {});
  ASSERT_FALSE(nd);
  EXPECT_EQ(nd.error().Text(), "not dir");

  // A non-empty directory is not removed.
  EXPECT_FALSE(d->RemoveNetFile(ctx, "abs/x"));
  EXPECT_TRUE(std::filesystem::exists(sshd_->Path("x/y/z")));
  // Only the named directory goes. Its parents stay, and the rename below needs x.
  ASSERT_TRUE(d->RemoveNetFile(ctx, "abs/x/y/z"));
  EXPECT_FALSE(std::filesystem::exists(sshd_->Path("x/y/z")));

  ASSERT_TRUE(d->Rename(ctx, "abs/f.txt", "abs/x/g.txt"));
  EXPECT_EQ(sshd_->Get("x/g.txt"), "f");

  // The link's own path comes first, the text it holds second. A regular file at that path is
  // refused and not replaced.
  auto ex = d->CreateNetSymlink(ctx, "abs/x/g.txt", "f.txt");
  ASSERT_FALSE(ex);
  EXPECT_EQ(ex.error().Text(), "target exists and not a symlink");
  ASSERT_TRUE(d->CreateNetSymlink(ctx, "abs/l", "x/g.txt"));
  EXPECT_EQ(std::filesystem::read_symlink(sshd_->Path("l")).string(), "x/g.txt");
  // Repeating the same link succeeds, and a different text replaces the old link. The new text
  // need not name an existing file.
  ASSERT_TRUE(d->CreateNetSymlink(ctx, "abs/l", "x/g.txt"));
  ASSERT_TRUE(d->CreateNetSymlink(ctx, "abs/l", "other"));
  EXPECT_EQ(std::filesystem::read_symlink(sshd_->Path("l")).string(), "other");

  // The mode is checked on the file inside x, which shows that the last argument carries the
  // change down the tree.
  ASSERT_TRUE(d->Chmod(ctx, "abs/x", 0700, true));
  EXPECT_EQ(std::filesystem::status(sshd_->Path("x/g.txt")).permissions(), std::filesystem::perms(0700));
}

// Names the shell would take apart are hashed and copied exactly, and
// nothing else runs.
TEST_F(SftpDrive, HashAndServerCopyQuoteEveryName) {
  ::unlink("/tmp/p");
  // The last name contains slashes, so on disk it is a file p in a folder tmp inside a folder "x;
  // touch "; Put creates these folders. Run unquoted, it would create /tmp/p, which is why that
  // file is removed first and looked for at the end.
  const std::string names[] = {"plain.txt", "it's.txt", "dq\".txt", "$HOME.txt", "back`tick`.txt",
                               "semi;colon.txt", "two  blanks .txt", "new\nline.txt", "x; touch /tmp/p"};
  auto d = drive();
  auto ctx = base::Background();
  for (const auto& n : names) {
    // The content includes the name, so a hash or copy taken from another file of the list cannot
    // match.
    const std::string content = "content of " + n;
    sshd_->Put(n, content);
    auto h = d->HashNetFile(ctx, "abs/" + n, netfs::kHashMD5);
    ASSERT_TRUE(h) << n << ": " << h.error().Text();
    auto want = netfs::kHashMD5.New();
    ASSERT_TRUE(want->Write(content));
    EXPECT_EQ(*h, want->HexSum()) << n;
    auto cp = d->NetFileFeature()->ServerFileCopyFn(ctx, *d, "abs/" + n, "abs/" + n + " copy");
    ASSERT_TRUE(cp) << n << ": " << cp.error().Text();
    EXPECT_EQ(sshd_->Get(n + " copy"), content) << n;
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/p"));
  auto dir = d->HashNetFile(ctx, "abs", netfs::kHashMD5);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), "checksum not support for dir");
  EXPECT_FALSE(d->HashNetFile(ctx, "abs/missing", netfs::kHashMD5));
}

TEST_F(SftpDrive, HostKeyIsPinned) {
  Config wrong = config();
  wrong.host_key = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  // Filled with the key the server presented even though the check fails, so a caller can report
  // it.
  std::string met;
  auto v = Verify(*transport_, "dev", sshd_->addr, wrong, &met);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(ErrHostKeyMismatch()));
  EXPECT_EQ(met, sshd_->fingerprint);
  EXPECT_TRUE(Verify(*transport_, "dev", sshd_->addr, config()));

  // Without a key the first one met is pinned.
  Config open = config();
  open.host_key.clear();
  // No operation runs before the key is read, so the connection made while the drive is created
  // must already have pinned it.
  auto d = drive(open);
  EXPECT_EQ(d->PinnedHostKey(), sshd_->fingerprint);

  // A wrong key does not stop the drive from being created. Its tool probe finds nothing, and the
  // mismatch is reported by the first operation.
  auto dw = drive(wrong);
  EXPECT_EQ(dw->Md5Bin(), "");
  auto st = dw->StatNetFile(base::Background(), "abs");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrHostKeyMismatch())) << "[" << st.error().Text() << "]";
}

TEST_F(SftpDrive, WrongPasswordFails) {
  Config c = config();
  // The host key stays right, so the failure must come from the login.
  c.password = "nope";
  auto v = Verify(*transport_, "dev", sshd_->addr, c);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Text().find("login failed"), std::string::npos) << v.error().Text();
}

TEST_F(SftpDrive, ABrokenConnectionIsReplacedOnTheSecondAttempt) {
  sshd_->Put("a.txt", "A");
  auto d = drive();
  EXPECT_EQ(read(*d, "abs/a.txt"), "A");
  const int before = transport_->opened;
  // Only processes below the listening sshd are killed. The listener itself lives on, so a new
  // connection finds a server.
  ASSERT_GT(sshd_->KillClients(), 0);
  // Every slot's connection is dead now; each operation reconnects once.
  EXPECT_EQ(read(*d, "abs/a.txt"), "A");
  auto list = d->ListNetFile(base::Background(), "abs");
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_GT(transport_->opened, before);
}

TEST_F(SftpDrive, AServerThatNeverAnswersTimesOutWithinTheBound) {
  auto silent = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(silent);
  // Keeps the accepted connections open. If they were closed, the client would see a lost
  // connection at once instead of waiting for its bound. Only the acceptor thread touches the list
  // until it is joined.
  std::vector<base::ConnPtr> held;
  std::thread acceptor([&] {
    for (;;) {
      auto c = (*silent)->Accept();
      if (!c) return;
      held.push_back(*c);
    }
  });
  {
    std::lock_guard l(transport_->mu);
    transport_->redirect = (*silent)->ListenAddr().String();
  }
  Config c = config();
  c.connect_bound = std::chrono::seconds(2);
  const auto start = std::chrono::steady_clock::now();
  auto v = Verify(*transport_, "dev", sshd_->addr, c);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(ErrConnectTimeout())) << v.error().Text();
  // Generous: only a bound that is not kept at all fails this.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

  // Creation succeeds even while nothing answers. Once the redirect is cleared the same drive must
  // work, so a failed connect may not be remembered as final.
  auto d = drive(c);
  EXPECT_FALSE(d->StatNetFile(base::Background(), "abs"));
  {
    std::lock_guard l(transport_->mu);
    transport_->redirect.clear();
  }
  auto st = d->StatNetFile(base::Background(), "abs");
  EXPECT_TRUE(st) << st.error().Text();
  // Closing the listener makes Accept fail, which ends the acceptor; joining first would wait
  // forever.
  ASSERT_TRUE((*silent)->Close());
  acceptor.join();
}

TEST_F(SftpDrive, CloseEndsTheDrive) {
  auto d = drive();
  ASSERT_TRUE(d->StatNetFile(base::Background(), "abs"));
  ASSERT_TRUE(d->Close());
  auto again = d->Close();
  // A second Close is an error, not a silent success, and a later operation does not reconnect.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "already die");
  EXPECT_FALSE(d->StatNetFile(base::Background(), "abs"));
}

TEST_F(SftpDrive, ConcurrentWorkSharesTheConnections) {
  // Each file differs in letter and in length, from 300000 to 300007 bytes, so data mixed up
  // between threads cannot pass.
  for (int i = 0; i < 8; ++i) sshd_->Put("f" + std::to_string(i), std::string(300000 + i, static_cast<char>('a' + i)));
  auto d = drive();
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while the threads run. A thread that
    // fails just returns, which leaves ok below 8 * 3 = 24.
    ts.emplace_back([&, i] {
      for (int k = 0; k < 3; ++k) {
        auto f = d->OpenNetFile(base::Background(), "abs/f" + std::to_string(i));
        if (!f) return;
        auto all = base::ReadAll(**f);
        if (all && *all == std::string(300000 + i, static_cast<char>('a' + i))) ++ok;
        if (!(*f)->Close()) return;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 24);
  // Also counts the connections opened while the drive was created.
  EXPECT_LE(transport_->opened, 2);
}

// The helper process of the kill trial: uploads QKILL_SIZE bytes of 'n'
// over QKILL_PATH below the home on the server at QKILL_ADDR. Runs only
// when the trial starts it.
TEST(SftpKillHelper, Upload) {
  // Only this variable is tested for null. The others must be set together with it, as the trial
  // does, because strings are built from them directly.
  const char* addr = std::getenv("QKILL_ADDR");
  if (addr == nullptr) GTEST_SKIP() << "started by the kill trial only";
  auto fs = SftpNetFileSystem::New(std::getenv("QKILL_HOME"), "abs", "dev", addr,
                                   Config{std::getenv("QKILL_USER"), std::getenv("QKILL_PW"), std::getenv("QKILL_KEY")},
                                   std::make_shared<DirectTransport>());
  // A fatal failure inside the called function returns from that function only; this wrapper ends
  // the test as well.
  ASSERT_NO_FATAL_FAILURE(testing::KillTrialUpload(*fs));
  ASSERT_TRUE(fs->Close());
}

// An upload over an existing file killed at random points: the old content
// is at the target or, between the two renames, under its aside name; the
// new content is whole or absent.
TEST(SftpKillTrial, OldContentSurvivesAKilledUpload) {
  std::string why;
  auto sshd = TestSshd::Start(&why);
  if (!sshd) GTEST_SKIP() << "sshd not available: " << why;
  const size_t size = 8 * 1024 * 1024;
  // The helper's name must match the test above. dir is the server's home on the local disk, so
  // the outcome can be examined without the server's help.
  testing::RunKillTrial({.helper = "SftpKillHelper.Upload",
                         .env = {"QKILL_ADDR=" + sshd->addr, "QKILL_HOME=" + sshd->home, "QKILL_USER=" + sshd->user,
                                 "QKILL_PW=" + sshd->password, "QKILL_KEY=" + sshd->fingerprint,
                                 "QKILL_SIZE=" + std::to_string(size), "QKILL_PATH=t.bin"},
                         .dir = sshd->home,
                         .name = "t.bin",
                         .size = size,
                         .put_old = [&](const std::string& c) { sshd->Put("t.bin", c); }});
}

}  // namespace
}  // namespace quillora::sftp
