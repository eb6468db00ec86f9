#include "smbfs/smbfs.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <sys/wait.h>

#include "lib/base/conn.h"
#include "smbfs/explorer.h"
#include "sftp/drivepath.h"
#include "smbfs/relay.h"
#include "smbfs/testsmbd_test.h"
#include "sftp/killtrial_test.h"

namespace quillora::smbfs {
namespace {

using testing::TestSmbd;

// The programs that host a drive ignore SIGPIPE (the desktop program's
// signal set-up, the test nodes): a server dropping the connection during a
// write is an error of that write. The client library writes to its socket
// without asking for no signal, so this program does as its hosts do.
[[maybe_unused]] const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Streams to the address as this device sees it, or to a stand-in address
// while redirect is set.
class DialTransport final : public api::VirtualTransport {
 public:
  api::App* GetApp() override { return nullptr; }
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

class SmbDrive : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::string why;
    smbd_ = TestSmbd::Start(&why);
    if (!smbd_) GTEST_SKIP() << "smbd not available: " << why;
    transport_ = std::make_shared<DialTransport>();
  }
  Dialer dialer() const { return Dialer{smbd_->user, smbd_->password, "WORKGROUP", std::chrono::seconds(15)}; }
  // Direct (a drive of this device) or through the relay (the parameter).
  std::shared_ptr<SmbNetFileSystem> drive(std::string share = "docs", bool relay = false) {
    return SmbNetFileSystem::New("", "abs", share, "dev", !relay, smbd_->addr, transport_, dialer());
  }
  std::string read(SmbNetFileSystem& d, const std::string& p) {
    auto f = d.OpenNetFile(base::Background(), p);
    EXPECT_TRUE(f) << p << ": " << (f ? "" : f.error().Text());
    if (!f) return "";
    auto all = base::ReadAll(**f);
    EXPECT_TRUE(all);
    EXPECT_TRUE((*f)->Close());
    return all ? *all : "";
  }
  base::Status upload(SmbNetFileSystem& d, const std::string& p, const std::string& data, int64_t size = -1) {
    base::StringReader r(data);
    auto info = std::make_shared<netfs::SourceFileInfo>(0644, base::TimePoint{}, size);
    return d.UploadNetFile(base::Background(), p, false, nullptr, info, r);
  }
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(smbd_->dir + "/docs")) {
      if (e.path().string().ends_with(".syn")) out.push_back(e.path().string());
    }
    return out;
  }
  std::unique_ptr<TestSmbd> smbd_;
  std::shared_ptr<DialTransport> transport_;
};

TEST_P(SmbDrive, ListsReadsUploadsAndMovesOnTheShare) {
  const bool relay = GetParam();
  smbd_->Put("docs", "dir/a.txt", "hello");
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  smbd_->Put("docs", "dir/big.bin", big);
  auto d = drive("docs", relay);

  auto l = d->ListNetFile(base::Background(), "/abs/dir");
  ASSERT_TRUE(l) << l.error().Text();
  std::map<std::string, netfs::NetFileInfoPtr> by;
  for (auto& e : *l) by[e->Name()] = e;
  ASSERT_EQ(by.size(), 2u);
  EXPECT_EQ(by["a.txt"]->Path(), "abs/dir/a.txt");
  EXPECT_EQ(by["a.txt"]->Size(), 5);
  EXPECT_FALSE(by["a.txt"]->IsDir());
  auto root = d->ListNetFile(base::Background(), "abs");
  ASSERT_TRUE(root) << root.error().Text();
  ASSERT_EQ(root->size(), 1u);
  EXPECT_TRUE((*root)[0]->IsDir());
  EXPECT_EQ(read(*d, "abs/dir/big.bin"), big);

  // A seek inside a file, then a read from there.
  auto f = d->OpenNetFile(base::Background(), "abs/dir/big.bin");
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Seek(100, base::Whence::kStart));
  char buf[10];
  auto n = base::ReadFull(**f, std::span<char>(buf, sizeof buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, 10), big.substr(100, 10));
  ASSERT_TRUE((*f)->Close());

  // An upload replaces the old content; a short one keeps it.
  ASSERT_TRUE(upload(*d, "abs/dir/a.txt", "new content"));
  EXPECT_EQ(smbd_->Get("docs", "dir/a.txt"), "new content");
  auto bad = upload(*d, "abs/dir/a.txt", "123456789", 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "size not match");
  EXPECT_EQ(smbd_->Get("docs", "dir/a.txt"), "new content");
  EXPECT_TRUE(leftovers().empty());
  // A missing parent makes the upload fail.
  EXPECT_FALSE(upload(*d, "abs/nodir/x.txt", "x"));

  // Folders.
  ASSERT_TRUE(d->MakeNetDir(base::Background(), "abs/p/q/r", 0755, {}));
  EXPECT_TRUE(std::filesystem::is_directory(smbd_->Path("docs", "p/q/r")));
  EXPECT_TRUE(d->MakeNetDir(base::Background(), "abs/p/q", 0755, {}));
  auto nd = d->MakeNetDir(base::Background(), "abs/dir/a.txt", 0755, {});
  ASSERT_FALSE(nd);
  EXPECT_EQ(nd.error().Text(), "not dir");

  // Moves and copies stay on the share; neither replaces a file.
  ASSERT_TRUE(d->Rename(base::Background(), "abs/dir/a.txt", "abs/p/b.txt"));
  EXPECT_EQ(smbd_->Get("docs", "p/b.txt"), "new content");
  ASSERT_TRUE(d->ServerCopy(base::Background(), "abs/dir/big.bin", "abs/p/c.bin"));
  EXPECT_EQ(smbd_->Get("docs", "p/c.bin"), big);
  EXPECT_FALSE(d->ServerCopy(base::Background(), "abs/p/b.txt", "abs/p/c.bin"));
  EXPECT_FALSE(d->Rename(base::Background(), "abs/p/b.txt", "abs/p/c.bin"));
  EXPECT_EQ(smbd_->Get("docs", "p/c.bin"), big);

  // A folder goes with everything below it.
  ASSERT_TRUE(d->RemoveNetFile(base::Background(), "abs/p"));
  EXPECT_FALSE(std::filesystem::exists(smbd_->Path("docs", "p")));
  auto gone = d->StatNetFile(base::Background(), "abs/p");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(base::ErrNotExist())) << gone.error().Text();

  ASSERT_TRUE(d->Close());
  auto again = d->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "already die");
  EXPECT_FALSE(d->ListNetFile(base::Background(), "abs"));
}

// Work on paths of different slots runs on several connections at once:
// each call on its own client context, from its own thread.
TEST_P(SmbDrive, ConcurrentWorkOnSeveralConnections) {
  constexpr int kFiles = 10;
  auto content = [](int i) { return std::string(200000 + i, static_cast<char>('a' + i)); };
  for (int i = 0; i < kFiles; ++i) smbd_->Put("docs", "f" + std::to_string(i), content(i));
  auto d = drive("docs", GetParam());
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < kFiles; ++i) {
    ts.emplace_back([&, i] {
      const std::string p = "abs/f" + std::to_string(i);
      for (int k = 0; k < 3; ++k) {
        auto st = d->StatNetFile(base::Background(), p);
        if (!st || (*st)->Size() != static_cast<int64_t>(content(i).size())) return;
        auto f = d->OpenNetFile(base::Background(), p);
        if (!f) return;
        auto all = base::ReadAll(**f);
        if (!(*f)->Close() || !all || *all != content(i)) return;
        base::StringReader r(content(i));
        auto info = std::make_shared<netfs::SourceFileInfo>(0644, base::TimePoint{}, -1);
        if (!d->UploadNetFile(base::Background(), p, false, nullptr, info, r)) return;
        ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 3 * kFiles);
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(smbd_->Get("docs", "f" + std::to_string(i)), content(i)) << i;
  EXPECT_TRUE(leftovers().empty());
}

// Content in which a piece written at the wrong place or twice shows: each
// 8-byte group holds its own offset.
std::string Numbered(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i / 8) >> (8 * (i % 8)));
  return out;
}

// Uploads and server copies of several write pieces arrive whole.
TEST_P(SmbDrive, LargeUploadsAndCopiesArriveWhole) {
  smbd_->Put("docs", "big.bin", "old");
  auto d = drive("docs", GetParam());
  const std::string data = Numbered(17 * 1024 * 1024 + 5);
  ASSERT_TRUE(upload(*d, "abs/big.bin", data, static_cast<int64_t>(data.size())));
  EXPECT_TRUE(smbd_->Get("docs", "big.bin") == data);
  auto st = d->ServerCopy(base::Background(), "abs/big.bin", "abs/copy.bin");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(smbd_->Get("docs", "copy.bin") == data);
  EXPECT_TRUE(leftovers().empty());
}

TEST_P(SmbDrive, AnUploadWhoseConnectionDiesFailsAndTheNextOneLands) {
  smbd_->Put("docs", "a.bin", "old");
  auto d = drive("docs", GetParam());
  const std::string data = Numbered(20 * 1024 * 1024);
  sftp::testing::KillingReader<TestSmbd> r(data, *smbd_);
  auto info = std::make_shared<netfs::SourceFileInfo>(0644, base::TimePoint{}, static_cast<int64_t>(data.size()));
  ASSERT_FALSE(d->UploadNetFile(base::Background(), "abs/a.bin", false, nullptr, info, r));
  EXPECT_EQ(smbd_->Get("docs", "a.bin"), "old");
  auto st = upload(*d, "abs/a.bin", data, static_cast<int64_t>(data.size()));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(smbd_->Get("docs", "a.bin") == data);
}

INSTANTIATE_TEST_SUITE_P(DirectAndRelayed, SmbDrive, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Relayed" : "Direct"; });

TEST_F(SmbDrive, PathsAboveTheShareAndOddNamesStayOnIt) {
  smbd_->Put("docs", "in.txt", "in");
  smbd_->Put("media", "secret.txt", "secret");
  auto d = drive();
  // A backslash separates names on the share as a slash does, so a ".."
  // written with it climbs as well.
  for (std::string p : {"abs/..", "abs/../media/secret.txt", "abs/a/../../x", "/abs/../../etc/passwd",
                        "abs/..\\media\\secret.txt", "abs/a\\..\\..\\x", "abs/a/..\\../media/secret.txt"}) {
    auto r = d->OpenNetFile(base::Background(), p);
    EXPECT_FALSE(r) << p;
    EXPECT_FALSE(upload(*d, p, "x")) << p;
    auto abs = d->ToAbs({p});
    ASSERT_FALSE(abs) << p << " maps to " << *abs;
    EXPECT_TRUE(abs.error().Is(sftp::ErrOutsideRoot())) << p;
  }
  EXPECT_EQ(smbd_->Get("media", "secret.txt"), "secret");
  EXPECT_EQ(read(*d, "abs/x/../in.txt"), "in");
  EXPECT_EQ(read(*d, "abs/x\\..\\in.txt"), "in");
  // Names the share allows, with quotes, dollars, back quotes, semicolons,
  // blanks and escapes of the client's URLs.
  for (std::string name : {"it's $HOME `id`; x.txt", "a%20b#c.txt", "x; touch p"}) {
    ASSERT_TRUE(upload(*d, "abs/" + name, "data " + name)) << name;
    EXPECT_EQ(smbd_->Get("docs", name), "data " + name);
    ASSERT_TRUE(d->ServerCopy(base::Background(), "abs/" + name, "abs/copy of " + name)) << name;
    EXPECT_EQ(smbd_->Get("docs", "copy of " + name), "data " + name);
  }
  EXPECT_FALSE(std::filesystem::exists(smbd_->Path("docs", "p")));
}

TEST_F(SmbDrive, BrokenConnectionsReconnectAndLoginFailuresAreReported) {
  smbd_->Put("docs", "a.txt", "a");
  auto d = drive("docs", true);
  ASSERT_TRUE(d->StatNetFile(base::Background(), "abs/a.txt"));
  const int before = transport_->opened.load();
  ASSERT_GT(smbd_->KillClients(), 0);
  // The first attempt meets the dead connection, the second makes a new one.
  auto again = d->StatNetFile(base::Background(), "abs/a.txt");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_GT(transport_->opened.load(), before);

  struct Case {
    const char* name;
    std::string share, password;
  } cases[] = {{"wrong password", "docs", "wrong"}, {"missing share", "nosuch", smbd_->password}};
  for (const auto& c : cases) {
    Dialer dl = dialer();
    dl.password = c.password;
    auto st = VerifyShare(nullptr, "", true, smbd_->addr, c.share, dl);
    EXPECT_FALSE(st) << c.name;
  }
  EXPECT_TRUE(VerifyShare(transport_.get(), "dev", false, smbd_->addr, "docs", dialer()));
  auto shares = ShareList(transport_.get(), "dev", false, smbd_->addr, dialer());
  ASSERT_TRUE(shares) << shares.error().Text();
  std::sort(shares->begin(), shares->end());
  EXPECT_EQ(*shares, (std::vector<std::string>{"docs", "media"}));

  EXPECT_TRUE(CheckMountAt(smbd_->addr, smbd_->user, smbd_->password));
  EXPECT_FALSE(CheckMountAt(smbd_->addr, smbd_->user, "wrong"));
  EXPECT_FALSE(CheckMountAt("127.0.0.1:" + std::to_string(sftp::testing::FreePort()), smbd_->user, "x"));
}

TEST_F(SmbDrive, SilentServerTimesOutWithinTheBoundThenTheSlotRecovers) {
  smbd_->Put("docs", "a.txt", "a");
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  // Accepts and never answers.
  std::vector<base::ConnPtr> held;
  std::thread acceptor([&] {
    for (;;) {
      auto c = (*l)->Accept();
      if (!c) return;
      held.push_back(std::move(*c));
    }
  });
  {
    std::lock_guard g(transport_->mu);
    transport_->redirect = (*l)->ListenAddr().String();
  }
  Dialer dl = dialer();
  dl.connect_bound = std::chrono::seconds(2);
  auto d = SmbNetFileSystem::New("", "abs", "docs", "dev", false, smbd_->addr, transport_, dl);
  auto r = d->StatNetFile(base::Background(), "abs/a.txt");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("timeout"), std::string::npos) << r.error().Text();
  {
    std::lock_guard g(transport_->mu);
    transport_->redirect.clear();
  }
  auto ok = d->StatNetFile(base::Background(), "abs/a.txt");
  EXPECT_TRUE(ok) << ok.error().Text();
  ASSERT_TRUE((*l)->Close());
  acceptor.join();
}

TEST(Relay, TakesOnlyAConnectionOfThisProcess) {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  auto ours = base::Dial("tcp", (*l)->ListenAddr().String());
  ASSERT_TRUE(ours);
  auto accepted = (*l)->Accept();
  ASSERT_TRUE(accepted);
  auto addr_of = [](const std::string& s) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(s.substr(s.rfind(':') + 1))));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  };
  auto peer = addr_of((*accepted)->RemoteAddr().String());
  auto self = addr_of((*l)->ListenAddr().String());
  EXPECT_TRUE(FromThisProcess(peer, self));
  // Another process's connection.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  if (child == 0) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) ::_exit(1);
    char c;
    (void)!::read(fds[0], &c, 1);
    ::_exit(0);
  }
  auto theirs = (*l)->Accept();
  ASSERT_TRUE(theirs);
  // The child's socket is not ours, though a copy of the listener's
  // accepted one is; the check looks for the connecting end.
  EXPECT_FALSE(FromThisProcess(addr_of((*theirs)->RemoteAddr().String()), self));
  (void)!::write(fds[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace quillora::smbfs

namespace quillora::smbfs {
namespace {

// The helper process of the kill trial: uploads QKILL_CONTENT_SIZE bytes of
// 'n' over QKILL_PATH on the share of QKILL_ADDR. Runs only when the trial
// starts it.
TEST(SmbKillHelper, Upload) {
  const char* addr = std::getenv("QKILL_ADDR");
  if (addr == nullptr) GTEST_SKIP() << "started by the kill trial only";
  Dialer d{std::getenv("QKILL_USER"), std::getenv("QKILL_PW"), "WORKGROUP", std::chrono::seconds(15)};
  auto fs = SmbNetFileSystem::New("", "abs", "docs", "", true, addr, nullptr, d);
  ASSERT_NO_FATAL_FAILURE(sftp::testing::KillTrialUpload(*fs));
  ASSERT_TRUE(fs->Close());
}

// An upload over an existing file killed at random points: the old content
// is at the target or, between the two renames, under its aside name; the
// new content is whole or absent.
TEST(SmbKillTrial, OldContentSurvivesAKilledUpload) {
  std::string why;
  auto smbd = testing::TestSmbd::Start(&why);
  if (!smbd) GTEST_SKIP() << "smbd not available: " << why;
  const size_t size = 8 * 1024 * 1024;
  sftp::testing::RunKillTrial({.helper = "SmbKillHelper.Upload",
                               .env = {"QKILL_ADDR=" + smbd->addr, "QKILL_USER=" + smbd->user,
                                       "QKILL_PW=" + smbd->password, "QKILL_SIZE=" + std::to_string(size),
                                       "QKILL_PATH=t.bin"},
                               .dir = smbd->dir + "/docs",
                               .name = "t.bin",
                               .size = size,
                               .put_old = [&](const std::string& c) { smbd->Put("docs", "t.bin", c); }});
}

}  // namespace
}  // namespace quillora::smbfs
