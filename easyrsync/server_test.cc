/*
 * Runs ServerConn against real loopback TCP connections and checks its answers, its returned
 * status and the state of the disk. Ask plays the client for one request while ServerConn runs on
 * a second thread; tests that need to see raw bytes or break the exchange drive the connection by
 * hand. The fixture builds a temporary tree with a permitted "root" beside a forbidden "outside".
 * Since the registered branches are process-wide, each fixture test starts and ends with none.
 */
#include "easyrsync/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "app/api/errors.h"
#include "easyrsync/cdc.h"
#include "easyrsync/file_transfer.h"
#include "easyrsync/wire.h"
#include "easyrsync/wiretest.h"
#include "utils/filehash.h"

namespace quillora::easyrsync {
namespace {

using namespace wiretest;

// Sends one request to ServerConn over loopback TCP and reads its answer.
struct Exchange {
  base::Status served = base::Ok();
  std::optional<rsyncResp> resp;
  base::ConnPtr client;
};
// An empty resp means the server sent no readable answer, which is different from an answer with
// empty fields. served is written by the server thread and may be read only after the join.
Exchange Ask(const rsyncReq& req, const RsyncUser* user) {
  auto [c, s] = TcpPair();
  Exchange ex;
  ex.client = c;
  std::thread t([&, s = s] { ex.served = ServerConn(base::Background(), s, nullptr, user); });
  MsgBuf buf;
  EXPECT_TRUE(writeMsg(*c, req, buf.span()));
  rsyncResp resp;
  if (readMsgTimeout(*c, resp, buf.span(), 10)) ex.resp = resp;
  // Signature requests wait for the marker after their list.
  if (req.Command == kCmdCdcSigs && ex.resp) {
    char rec[kSigRecordSize];
    // A refused signature request has no list; the server's close then makes ReadFull fail, which
    // ends the loop as well.
    while (base::ReadFull(*c, rec) && GetI64(rec) != cdcEndMark) {
    }
    (void)c->Write(kFinishMarker);
  }
  t.join();
  return ex;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "root/sub");
    std::filesystem::create_directories(dir_ / "outside");
    user_.name = "u1";
    user_.roots = {dir_ / "root"};
  }
  // The registered lambdas capture locals of the test body by reference, so they must not outlive
  // the test.
  void TearDown() override {
    SetServerFileBranch(nullptr);
    SetServerDirBranch(nullptr);
  }
  // The defaults describe a file request from a peer new enough for the 0.6.0 gate; tests change
  // single fields from there.
  rsyncReq Req(std::string_view cmd, std::string dest) {
    rsyncReq r;
    r.Version = "1.7.5";
    r.Command = std::string(cmd);
    r.Dest = std::move(dest);
    r.IsFile = true;
    return r;
  }
  TempDir dir_;
  RsyncUser user_;
};

TEST_F(ServerTest, DispatchByCommandVersionAndKind) {
  int files = 0, dirs = 0;
  SetServerFileBranch([&](ServerRequest& r) {
    files++;
    EXPECT_EQ(r.req.Command, kCmdCdcSync);  // "Rsync" and empty become "CdcSync"
    // The marker serves as a recognisable text: finding it in Err proves that the answer came from
    // this branch.
    r.resp.Err = std::string(kFinishMarker);
    return writeResp(*r.stream, r.resp, r.buf);
  });
  // This branch writes nothing itself, so "dir failed" reaching the client shows that ServerConn
  // turns the returned error into the response.
  SetServerDirBranch([&](ServerRequest&) -> base::Status {
    dirs++;
    return base::Fail("dir failed");
  });
  std::string dest = dir_ / "root/f";
  // The counters tell where a request stopped. An empty command at 0.5.9 ends at the version gate
  // with both at 0, while at 0.6.0 it reaches the file branch; "bogus" does not pass as a version.
  struct Case {
    std::string cmd, version;
    bool isFile;
    std::string wantErr;
    int wantFiles, wantDirs;
  } cases[] = {
      {"CdcSync", "0.1.0", true, std::string(kFinishMarker), 1, 0},  // no gate for CdcSync
      {"Rsync", "0.1.0", true, "not supported", 0, 0},
      {"", "0.5.9", true, "not supported", 0, 0},                    // empty behaves as Rsync
      {"", "0.6.0", true, std::string(kFinishMarker), 1, 0},
      {"Rsync", "bogus", true, "not supported", 0, 0},
      {"Rsync", "1.7.5", false, "dir failed", 0, 1},
      {"Sigs", "1.7.5", true, "not supported", 0, 0},
      {"Frobnicate", "1.7.5", true, "unknown command", 0, 0},
  };
  for (const auto& c : cases) {
    // Plain ints are enough although the branches run on the server thread, because Ask joins it
    // before returning.
    files = dirs = 0;
    auto r = Req(c.cmd, dest);
    r.Version = c.version;
    r.IsFile = c.isFile;
    auto ex = Ask(r, &user_);
    ASSERT_TRUE(ex.resp) << c.cmd << " " << c.version;
    EXPECT_EQ(ex.resp->Err, c.wantErr) << c.cmd << " " << c.version;
    EXPECT_EQ(ex.resp->Version, kRsyncVersion);
    EXPECT_EQ(files, c.wantFiles) << c.cmd << " " << c.version;
    EXPECT_EQ(dirs, c.wantDirs) << c.cmd << " " << c.version;
  }
  // Without a registered branch a file request is answered "not supported".
  SetServerFileBranch(nullptr);
  auto ex = Ask(Req(kCmdCdcSync, dest), &user_);
  EXPECT_EQ(ex.resp->Err, "not supported");
  EXPECT_TRUE(ex.served.error().Is(app::api::ErrNotSupported()));
}

TEST_F(ServerTest, TooBigRequestIsRefusedAndUnanswered) {
  auto [c, s] = TcpPair();
  base::Status served = base::Ok();
  std::thread t([&, s = s] { served = ServerConn(base::Background(), s, nullptr, &user_); });
  char head[4];
  // The header announces one byte more than the buffer holds and no body follows, so the refusal
  // has to come from the length alone.
  PutU32(head, kMsgBufSize + 1);
  ASSERT_TRUE(c->Write(std::string_view(head, 4)));
  t.join();
  EXPECT_TRUE(served.error().Is(ErrTooBig()));
  char x;
  auto r = c->Read(std::span<char>(&x, 1));
  // The server's close may show as a failed read or as end of stream, and both mean that no byte
  // came back.
  EXPECT_TRUE(!r || *r == 0) << "nothing is answered";
}

TEST_F(ServerTest, FastHashAnswers) {
  std::string f = dir_ / "root/f";
  // 30 << 20 is 31457280 bytes.
  std::string data = RandomBytes(30 << 20, 3);  // above the fast-hash threshold: sampled
  WriteFile(f, data);
  auto ex = Ask(Req(kCmdFastHash, f), &user_);
  ASSERT_TRUE(ex.resp);
  EXPECT_EQ(ex.resp->DestFileSize, static_cast<int64_t>(data.size()));
  EXPECT_EQ(ex.resp->FastDestHash.size(), 32u);
  EXPECT_GT(ex.resp->Mtime, 0);
  // Missing, and a final link (even to a file inside the root), answer size
  // 0 and omit the hash.
  std::filesystem::create_symlink(f, dir_ / "root/link");
  for (std::string p : {dir_ / "root/missing", dir_ / "root/link"}) {
    auto m = Ask(Req(kCmdFastHash, p), &user_);
    ASSERT_TRUE(m.resp) << p;
    EXPECT_TRUE(m.served) << p;
    EXPECT_EQ(m.resp->DestFileSize, 0) << p;
    EXPECT_EQ(m.resp->FastDestHash, "") << p;
    // The whole text is compared, so a zero size, a zero Mtime or an empty hash written out as a
    // field would fail here.
    EXPECT_EQ(base::ToJson(*m.resp), R"({"Version":"1.7.5"})");
  }
}

// Every refused request is answered and leaves the disk as it was.
TEST_F(ServerTest, ConfinementTable) {
  int files = 0;
  SetServerFileBranch([&](ServerRequest& r) {
    files++;
    return writeResp(*r.stream, r.resp, r.buf);
  });
  WriteFile(dir_ / "outside/secret", "secret");
  // The two links take different routes: "escape" stands among the parents, is resolved and gets
  // the request refused, while "final" is a last element, is not followed and reads as a missing
  // file.
  std::filesystem::create_symlink(dir_ / "outside", dir_ / "root/escape");
  std::filesystem::create_symlink(dir_ / "outside/secret", dir_ / "root/final");
  // The first row is joined as plain text so that the ".." reaches the server. The row with a/b/c
  // makes the server climb over missing folders before it meets the link.
  struct Case {
    std::string name, cmd, dest;
    bool withUser;
    std::string wantErr;
  } cases[] = {
      {"dot-dot", "CdcSync", dir_.path() + "/root/../outside/new", true, "dest not allowed"},
      {"absolute elsewhere", "CdcSync", dir_ / "outside/new", true, "dest not allowed"},
      {"relative", "CdcSync", "root/new", true, "dest not allowed"},
      {"parent link leading out", "CdcSync", dir_ / "root/escape/new", true, "dest not allowed"},
      {"parent link, fast hash", "FastHash", dir_ / "root/escape/secret", true, "dest not allowed"},
      {"parent link, signatures", "CdcSigs", dir_ / "root/escape/secret", true, "dest not allowed"},
      {"deeper missing parents below a link", "CdcSync", dir_ / "root/escape/a/b/c", true, "dest not allowed"},
      {"no user", "CdcSync", dir_ / "root/new", false, "user not allowed"},
      {"no user, fast hash", "FastHash", dir_ / "root/sub", false, "user not allowed"},
  };
  for (const auto& c : cases) {
    files = 0;
    auto ex = Ask(Req(c.cmd, c.dest), c.withUser ? &user_ : nullptr);
    ASSERT_TRUE(ex.resp) << c.name;
    EXPECT_EQ(ex.resp->Err, c.wantErr) << c.name;
    EXPECT_EQ(ex.resp->FastDestHash, "") << c.name;
    // Refusals must fail the server's own status too, not only fill in Err for the client.
    EXPECT_FALSE(ex.served) << c.name;
    EXPECT_EQ(files, 0) << c.name;
  }
  EXPECT_FALSE(Exists(dir_ / "outside/new"));
  // A server that created the missing parents of escape/a/b/c would leave this folder behind.
  EXPECT_FALSE(Exists(dir_ / "outside/a"));
  EXPECT_EQ(ReadFile(dir_ / "outside/secret"), "secret");
  // A final link inside the root: its target is never read.
  auto sig = Ask(Req(kCmdCdcSigs, dir_ / "root/final"), &user_);
  ASSERT_TRUE(sig.resp);
  EXPECT_EQ(sig.resp->Err, "");
  // Inside the root, a missing folder below an existing one is fine.
  auto ok = Ask(Req(kCmdCdcSync, dir_ / "root/sub/new/deeper"), &user_);
  EXPECT_EQ(ok.resp->Err, "");
  EXPECT_EQ(files, 1);
}

TEST_F(ServerTest, SignatureAnswersForEmptyMissingAndPastTheEnd) {
  std::string empty = dir_ / "root/empty";
  WriteFile(empty, "");
  // An empty file and a missing one must give the same list, so both run through the same checks.
  for (std::string p : {empty, dir_ / "root/missing"}) {
    auto [c, s] = TcpPair();
    base::Status served = base::Ok();
    std::thread t([&, s = s] { served = ServerConn(base::Background(), s, nullptr, &user_); });
    MsgBuf buf;
    ASSERT_TRUE(writeMsg(*c, Req(kCmdCdcSigs, p), buf.span()));
    rsyncResp resp;
    ASSERT_TRUE(readMsgTimeout(*c, resp, buf.span(), 10));
    char rec[kSigRecordSize];
    ASSERT_TRUE(base::ReadFull(*c, rec));
    EXPECT_EQ(GetI64(rec), cdcEndMark) << "only the end record";
    // The end record is a full-length record: after the 8-byte mark its 40 remaining bytes are
    // zero.
    EXPECT_EQ(std::string(rec + 8, 40), std::string(40, '\0'));
    ASSERT_TRUE(c->Write(kFinishMarker));
    t.join();
    EXPECT_TRUE(served) << p;
  }
  // Asking for signatures must not create the file.
  EXPECT_FALSE(Exists(dir_ / "root/missing"));
  // SigOffset at the size of a non-empty file: no answer at all.
  WriteFile(dir_ / "root/f", "0123456789");
  auto r = Req(kCmdCdcSigs, dir_ / "root/f");
  // The file holds ten bytes, so offset 10 is the first position past its data.
  r.SigOffset = 10;
  auto ex = Ask(r, &user_);
  EXPECT_FALSE(ex.resp);
  // A sender that closes instead of confirming fails the list with the read
  // error, not "writeSigs failed".
  auto [c, s] = TcpPair();
  base::Status served = base::Ok();
  std::thread t([&, s = s] { served = ServerConn(base::Background(), s, nullptr, &user_); });
  MsgBuf buf;
  ASSERT_TRUE(writeMsg(*c, Req(kCmdCdcSigs, dir_ / "root/f"), buf.span()));
  rsyncResp resp;
  ASSERT_TRUE(readMsgTimeout(*c, resp, buf.span(), 10));
  char rec[kSigRecordSize];
  // Ten bytes give a single signature record, so the second read must return the end record.
  ASSERT_TRUE(base::ReadFull(*c, rec));
  ASSERT_TRUE(base::ReadFull(*c, rec));
  EXPECT_EQ(GetI64(rec), cdcEndMark);
  (void)c->Close();
  t.join();
  ASSERT_FALSE(served);
  EXPECT_FALSE(served.error().Is(ErrWriteSigs()));
}

// A helper swaps a folder of the root for a link out of it, over and over,
// while files are pushed below it, their hashes and signatures asked: each
// push lands inside the root or fails, nothing reaches the outside folder,
// nothing of it is read.
TEST_F(ServerTest, PushesBelowAFolderSwappedForALinkStayInside) {
  RegisterFileServer();
  Server server(user_);
  DialFactory factory(server.Addr());
  const std::string sub = dir_ / "root/sub", aside = dir_ / "root/aside";
  WriteFile(dir_ / "outside/f0", "outside");
  WriteFile(dir_ / "src", std::string(20000, 'x'));
  // Hash of the 7 bytes in outside/f0; seeing it in an answer would prove that the server read
  // through the link.
  base::StringReader outsideBytes("outside");
  const std::string outsideHash = utils::FastHashFile(outsideBytes, 7).value_or("?");
  std::atomic<bool> stop{false};
  // The calls take an error_code because a step may fail while a push is using the folder, and an
  // exception leaving the thread would end the process. Removing sub while it is a link deletes
  // the link, not the folder it leads to.
  std::thread swapper([&] {
    while (!stop.load()) {
      std::error_code ec;
      std::filesystem::rename(sub, aside, ec);
      std::filesystem::create_directory_symlink(dir_ / "outside", sub, ec);
      std::this_thread::yield();
      std::filesystem::remove(sub, ec);
      std::filesystem::rename(aside, sub, ec);
    }
  });
  int landed = 0;
  for (int i = 0; i < 150; ++i) {
    // i % 3 cycles through f0, f1 and f2, so later pushes meet files that already exist, and f0
    // also exists outside, where a followed link would overwrite it.
    const std::string dest = sub + "/f" + std::to_string(i % 3);
    // Failed pushes are allowed and the count is only printed, since it depends on how the two
    // threads interleave.
    if (cdcClientConn(base::Background(), factory, dir_ / "src", dest, "copy", nullptr)) landed++;
    auto h = Ask(Req(kCmdFastHash, dest), &user_);
    if (h.resp) {
      EXPECT_NE(h.resp->FastDestHash, outsideHash);
    }
  }
  // The swapper must have ended before the folder is listed and before the locals it refers to go
  // away.
  stop = true;
  swapper.join();
  std::printf("%d of 150 pushes landed while the folder was swapped\n", landed);
  std::vector<std::string> outside;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "outside")) outside.push_back(e.path().filename());
  // The full listing is compared, so a stray temporary file would fail the test just as f1 or f2
  // would.
  EXPECT_EQ(outside, std::vector<std::string>{"f0"});
  EXPECT_EQ(ReadFile(dir_ / "outside/f0"), "outside");
}

TEST(Confinement, ResolvesParentLinksAndRoots) {
  TempDir d;
  std::filesystem::create_directories(d / "real/inside");
  std::filesystem::create_symlink(d / "real", d / "rootlink");
  // "up" points back to the folder that holds "real", so real/up/other resolves to "other" beside
  // the root, although its text begins with the root's real path.
  std::filesystem::create_symlink(d.path(), d / "real/up");
  RsyncUser u{"u", {d / "rootlink"}};
  EXPECT_TRUE(CheckDestAllowed(u, d / "real/inside/x"));        // the root is a link itself
  EXPECT_TRUE(CheckDestAllowed(u, d / "rootlink/inside/x"));
  EXPECT_FALSE(CheckDestAllowed(u, d / "real/up/other"));       // a link inside leading up and out
  EXPECT_FALSE(CheckDestAllowed(u, d / "realx"));               // a sibling sharing the prefix
  // Without roots nothing matches, so even a path accepted above is refused.
  EXPECT_FALSE(CheckDestAllowed(RsyncUser{"u", {}}, d / "real/inside/x"));
}

}  // namespace
}  // namespace quillora::easyrsync
