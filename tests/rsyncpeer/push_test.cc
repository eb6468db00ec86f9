// The transfer of one file between two processes (a sending node here, an
// `rsyncpeer` receiver): the mode the receiver chooses, identical files,
// the response time-outs, a resumed delta, stream uploads, destinations
// that are folders or links, compression on remote links and the user
// check of the request route.
#include <sys/stat.h>

#include "conn/pack.h"
#include "easyrsync/file_transfer.h"
#include "easyrsync/receiver.h"
#include "easyrsync/wire.h"
#include "sdkbase/message/request.h"
#include "tests/rsyncpeer/testing_util_test.h"
#include "utils/filehash.h"

namespace quillora::tests::rsyncpeer {
namespace {

using easyrsync::kFinishMarker;

std::string FastHash(const std::string& path) {
  auto f = easyrsync::LocalFs()->Open(path);
  if (!f) return "";
  easyrsync::FileReadSeeker rs(**f);
  auto h = utils::FastHashFile(rs, 0);
  (void)(*f)->Close();
  return h ? *h : "";
}
std::string FullHash(const std::string& path) {
  auto f = easyrsync::LocalFs()->Open(path);
  if (!f) return "";
  easyrsync::FileReadSeeker rs(**f);
  auto h = utils::HashFile(rs);
  (void)(*f)->Close();
  return h ? *h : "";
}

class PushTest : public TwoProcessTest {};

// An empty source to a path that does not exist: the receiver creates it,
// finds equal contents and confirms at once; "move" removes the source.
TEST_F(PushTest, EmptySourceToAMissingPath) {
  for (std::string action : {"copy", "move"}) {
    Clear();
    WriteFile(Src("empty"), "");
    std::string dest = Dst("new/" + action);
    auto r = Push(Src("empty"), dest, action);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.err, "") << action;
    EXPECT_EQ(r.progress, 100);
    EXPECT_EQ(r.writeTotal, 0u);
    ASSERT_TRUE(Exists(dest)) << action;
    EXPECT_EQ(ReadFile(dest), "");
    EXPECT_EQ(Exists(Src("empty")), action == "copy");
    auto f = FileRequests(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].resp.Err, kFinishMarker);
  }
}

// The server's choice between a delta and a whole copy.
TEST_F(PushTest, ModeTable) {
  struct Case {
    int64_t source, dest;
    int64_t directly;
  } cases[] = {
      {30 * kMiB, 20 * kMiB, 2},   // 30 >= 20 / 2 and 20 >= 30 / 2
      {30 * kMiB, 10 * kMiB, 1},   // 10 < 30 / 2
      {1 * kMiB, 100 * kMiB, 1},   // the source is below the 2 MiB minimum
  };
  int i = 0;
  for (const auto& c : cases) {
    Clear();
    std::string name = "mode" + std::to_string(i++);
    std::string old = RandomBytes(static_cast<size_t>(c.dest), 10 + i);
    std::string now = old.substr(0, static_cast<size_t>(std::min(c.source, c.dest)));
    now += RandomBytes(static_cast<size_t>(c.source - static_cast<int64_t>(now.size())), 20 + i);
    WriteFile(Src(name), now);
    WriteFile(Dst(name), old);
    auto r = Push(Src(name), Dst(name));
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.err, "") << name;
    EXPECT_TRUE(ReadFile(Dst(name)) == now) << name;
    auto f = FileRequests(1);
    ASSERT_EQ(f.size(), 1u) << name;
    EXPECT_EQ(f[0].resp.Directly, c.directly) << name;
    EXPECT_EQ(f[0].resp.DestFileSize, c.dest) << name;
    EXPECT_FALSE(Exists(easyrsync::SynPath(Dst(name))));
    EXPECT_FALSE(Exists(easyrsync::OpsPath(Dst(name))));
  }
}

// Files above 2 GiB with the same time and fast hash: "copy" sends nothing
// and opens no main stream; "move" goes on to the full MD5 first and only
// then removes its source. 3 GiB with QUILLORA_LONG=1, else just above
// 2 GiB.
TEST_F(PushTest, IdenticalLargeFilesSkippedForCopyAndHashedForMove) {
  int64_t size = LongRun() ? 3 * 1024 * kMiB : 2 * 1024 * kMiB + kMiB;
  std::vector<std::pair<int64_t, std::string>> marks = {{0, "head"}, {size / 2, "middle"}, {size - 4, "tail"}};
  for (std::string action : {"copy", "move"}) {
    Clear();
    std::string src = Src("big-" + action), dst = Dst("big-" + action);
    SparseFile(src, size, marks);
    SparseFile(dst, size, marks);
    auto t = std::filesystem::last_write_time(src);
    std::filesystem::last_write_time(dst, t);
    std::string full = action == "move" ? FullHash(src) : "";
    auto r = Push(src, dst, action);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.err, "") << action;
    EXPECT_EQ(r.progress, 100);
    EXPECT_EQ(r.writeTotal, 0u);
    auto all = Served(action == "copy" ? 1 : 2);
    auto files = FileRequests(action == "copy" ? 0 : 1);
    if (action == "copy") {
      EXPECT_EQ(all.size(), 1u) << "only the fast-hash exchange";
      EXPECT_EQ(all[0].req.Command, easyrsync::kCmdFastHash);
      EXPECT_TRUE(files.empty());
      EXPECT_TRUE(Exists(src));
    } else {
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(files[0].req.SourceHash, full) << "the whole source was hashed";
      EXPECT_EQ(files[0].resp.DestHash, files[0].req.SourceHash);
      EXPECT_EQ(files[0].resp.Err, kFinishMarker);
      EXPECT_FALSE(Exists(src));
    }
  }
}

// Equal fast hashes but different contents: the client sends the full MD5,
// the server hashes the destination before it answers (the client waits
// max(60, size / 10 MiB) seconds for that: 60 s at 100 MiB, 120 s at
// 1,200 MiB, checked in the engine's tests), finds them different and the
// delta goes on. 1,200 MiB too with QUILLORA_LONG=1.
TEST_F(PushTest, EqualFastHashesSendTheFullHash) {
  std::vector<int64_t> sizes = {100 * kMiB};
  if (LongRun()) sizes.push_back(1200 * kMiB);
  for (int64_t size : sizes) {
    Clear();
    std::string name = "fast" + std::to_string(size);
    // The byte at 1 MiB lies between the fast hash's first two samples.
    SparseFile(Src(name), size, {{0, "start"}, {kMiB, "new"}});
    SparseFile(Dst(name), size, {{0, "start"}, {kMiB, "old"}});
    ASSERT_EQ(FastHash(Src(name)), FastHash(Dst(name)));
    auto r = Push(Src(name), Dst(name));
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.err, "");
    auto f = FileRequests(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].req.SourceHash, FullHash(Src(name)));
    EXPECT_NE(f[0].resp.DestHash, "");
    EXPECT_NE(f[0].resp.DestHash, f[0].req.SourceHash);
    EXPECT_EQ(f[0].resp.Directly, 2);
    EXPECT_EQ(FullHash(Dst(name)), FullHash(Src(name)));
    EXPECT_LT(sender_->WireOut(), size / 20) << "a delta, not the whole file";
  }
}

// Sidecars of an attempt cut at 50 MiB: the response resumes there, the
// signatures are fetched from that offset of the destination and the file
// ends byte-identical.
TEST_F(PushTest, DeltaResumesAt50MiB) {
  const int64_t at = 50 * kMiB;
  std::string old = RandomBytes(60 * kMiB, 31);
  std::string now = Edited(old, 32, 40);
  WriteFile(Src("resume"), now);
  std::string dest = Dst("resume");
  WriteFile(dest, old);
  {
    easyrsync::rsyncHeader h{std::string(easyrsync::kRsyncMagic), dest, FastHash(dest), FastHash(Src("resume"))};
    std::string json = base::ToJson(h);
    std::string ops(4, '\0');
    easyrsync::PutU32(ops.data(), static_cast<uint32_t>(json.size()));
    ops += json;
    char rec[16];
    easyrsync::PutI64(rec, at);
    easyrsync::PutI64(rec + 8, static_cast<int64_t>(now.size()));
    ops.append(rec, 16);
    WriteFile(easyrsync::OpsPath(dest), ops);
    std::string syn = now.substr(0, static_cast<size_t>(at));
    syn.resize(now.size(), '\0');
    WriteFile(easyrsync::SynPath(dest), syn);
  }
  auto r = Push(Src("resume"), dest);
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(ReadFile(dest) == now);
  auto all = Served(3);
  int64_t firstSig = -1;
  for (auto& s : all) {
    if (s.req.Command == easyrsync::kCmdCdcSigs && firstSig < 0) firstSig = s.req.SigOffset;
  }
  EXPECT_EQ(firstSig, at);
  auto f = FileRequests(1);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].resp.OpOffset, at);
  EXPECT_EQ(f[0].resp.Directly, 2);
  // Only the tail's changes travel.
  EXPECT_LT(f[0].in, 4 * kMiB);
}

// A reader that fails after n bytes.
class FailingReader final : public base::Reader {
 public:
  FailingReader(std::string data, size_t failAt) : data_(std::move(data)), failAt_(failAt) {}
  base::Result<size_t> Read(std::span<char> b) override {
    if (pos_ >= failAt_) return base::Fail("reader broke");
    size_t n = std::min({b.size(), data_.size() - pos_, failAt_ - pos_});
    if (n == 0) return size_t{0};
    std::memcpy(b.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t failAt_;
  size_t pos_ = 0;
};

// Stream uploads: always a delta, never a relay, no sidecar left when they
// fail (and a destination they created is removed).
TEST_F(PushTest, StreamUploadRules) {
  sender_->hooks.peerType = 1;  // a remote link: a relay would be possible
  auto factory = sender_->Factory(kReceiverId);
  std::string data = RandomBytes(12 * kMiB, 41);
  std::string old = Edited(data, 42, 10);
  WriteFile(Dst("up"), old);
  base::StringReader reader(data);
  auto n = easyrsync::CdcStreamConn(base::Background(), *factory, reader, 7, true, Dst("up"));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(ReadFile(Dst("up")) == data);
  auto f = FileRequests(1);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].req.StreamNum, 7);
  EXPECT_EQ(f[0].resp.Directly, 2);
  EXPECT_FALSE(f[0].resp.Relay.has_value());
  EXPECT_FALSE(Exists(Dst("up") + "-7.syn"));
  EXPECT_FALSE(Exists(easyrsync::OpsPath(Dst("up"))));

  // A failing upload to a new path.
  Clear();
  FailingReader broken(RandomBytes(6 * kMiB, 43), 3 * kMiB);
  auto bad = easyrsync::CdcStreamConn(base::Background(), *factory, broken, 9, false, Dst("fresh"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(FileRequests(1).size(), 1u);
  EXPECT_FALSE(Exists(Dst("fresh") + "-9.syn"));
  EXPECT_FALSE(Exists(Dst("fresh"))) << "the destination it created is removed again";
}

// A destination that is a folder is refused; a link is replaced by a file
// and its target is left alone.
TEST_F(PushTest, DestinationFolderOrLink) {
  std::filesystem::create_directories(Dst("dir/inner"));
  WriteFile(Src("f"), "content");
  auto r = Push(Src("f"), Dst("dir"));
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.err, "cannot copy file, dir exists");
  EXPECT_TRUE(std::filesystem::is_directory(Dst("dir/inner")));

  WriteFile(Dst("target"), "target stays");
  std::filesystem::create_symlink(Dst("target"), Dst("link"));
  r = Push(Src("f"), Dst("link"));
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::is_symlink(Dst("link")));
  EXPECT_EQ(ReadFile(Dst("link")), "content");
  EXPECT_EQ(ReadFile(Dst("target")), "target stays");
}

// On a LAN link (peer type 0) nothing is compressed or relayed, even for a
// large incompressible file; on a remote link (peer type 1) a text file is
// compressed on the wire and random bytes gain nothing from it.
TEST_F(PushTest, CompressionAndRelayByLinkKind) {
  std::string random = RandomBytes(12 * kMiB, 51);
  WriteFile(Src("random"), random);
  auto r = Push(Src("random"), Dst("lan"));
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.err, "");
  auto f = FileRequests(1);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].req.PeerType, 0);
  EXPECT_FALSE(f[0].req.Compress);
  EXPECT_FALSE(f[0].req.Relay.has_value());
  EXPECT_TRUE(ReadFile(Dst("lan")) == random);

  sender_->hooks.peerType = 1;
  sender_->Relay()->faults.canUse = false;  // the relay would carry part of the bytes
  struct Case {
    std::string name, data;
    bool smaller;
  } cases[] = {{"text.log", TextBytes(12 * kMiB), true}, {"random.bin", random, false}};
  for (const auto& c : cases) {
    Clear();
    WriteFile(Src(c.name), c.data);
    auto p = Push(Src(c.name), Dst(c.name));
    ASSERT_TRUE(p.done);
    EXPECT_EQ(p.err, "") << c.name;
    EXPECT_TRUE(ReadFile(Dst(c.name)) == c.data) << c.name;
    auto g = FileRequests(1);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].req.PeerType, 1);
    EXPECT_TRUE(g[0].req.Compress) << c.name;
    int64_t size = static_cast<int64_t>(c.data.size());
    if (c.smaller) {
      EXPECT_LT(g[0].in, size / 4) << c.name;
    } else {
      EXPECT_GE(g[0].in, size) << c.name;
    }
  }
}

// A stream over user one's link whose header names user two is refused,
// whatever its destination; the same request in user one's name is served.
TEST_F(PushTest, FromUserOtherThanTheLinksUserIsRefused) {
  std::filesystem::create_directories(dst_ / "root2");
  struct Case {
    std::string fromUser, dest, wantErr;
  } cases[] = {
      {kUser2, dst_ / "root2/x", "user not allowed"},
      {kUser2, Dst("x"), "user not allowed"},
      {kUser, Dst("x"), ""},
  };
  for (const auto& c : cases) {
    auto ps = sender_->Device().GetTransport()->OpenStream2(base::Background(), kUser, kReceiverId,
                                                            app::api::DeviceType::DeviceTypeUser, 511, 0);
    ASSERT_TRUE(ps) << ps.error().Text();
    base::ConnPtr s = ps->conn;
    ASSERT_TRUE(conn::PackConnMessage(*s, sdkbase::message::PrepareMessage("1.7.5", "/rsync/request", "POST",
                                                                          c.fromUser)));
    easyrsync::rsyncReq req;
    req.Version = "1.7.5";
    req.Command = "FastHash";
    req.Dest = c.dest;
    easyrsync::MsgBuf buf;
    ASSERT_TRUE(easyrsync::writeMsg(*s, req, buf.span()));
    easyrsync::rsyncResp resp;
    ASSERT_TRUE(easyrsync::readMsgTimeout(*s, resp, buf.span(), 10));
    EXPECT_EQ(resp.Err, c.wantErr) << c.fromUser << " " << c.dest;
    (void)s->Close();
  }
  EXPECT_FALSE(Exists(dst_ / "root2/x"));
}

// A top-level push reports its start and, after the receiver's
// confirmation, its close; a child of a directory push reports neither.
TEST_F(PushTest, ChildPushesRaiseNoEvents) {
  WriteFile(Src("ev"), RandomBytes(3 * kMiB, 81));
  struct Case {
    std::string parent;
    size_t reports;
  } cases[] = {{"", 1}, {"rsync:/" + std::string(kReceiverId) + Dst(""), 0}};
  for (const auto& c : cases) {
    Clear();
    PushArgs a;
    a.source = Src("ev");
    a.dest = Dst(c.parent.empty() ? "ev-top" : "ev-child");
    a.to = kReceiverId;
    a.parentKey = c.parent;
    auto r = sender_->Push(a);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.err, "");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sender_->ClosedReports().size() < c.reports && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(sender_->StartedReports().size(), c.reports) << c.parent;
    EXPECT_EQ(sender_->ClosedReports().size(), c.reports) << c.parent;
    if (c.reports == 1 && !sender_->ClosedReports().empty()) {
      EXPECT_EQ(sender_->ClosedReports()[0].Err, "");
      EXPECT_EQ(sender_->ClosedReports()[0].Progress, 100);
    }
  }
}

}  // namespace
}  // namespace quillora::tests::rsyncpeer
