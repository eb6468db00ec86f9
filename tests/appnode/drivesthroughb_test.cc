// An SMB and an SFTP drive of the client A whose servers only the storage
// B reaches: smbd and sshd run on a host of the lab that A's own rules keep
// it from, so every connection of the drives goes through B (the SMB client
// over the one-connection loopback relay, the SFTP client over its socket
// pair). B refuses to proxy to its own loopback, so the servers sit beside
// it rather than on it. Through B the drives are verified (a wrong password
// refused), listed, read, uploaded to and copied on the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/drivecreators.h"
#include "sftp/sftpfs.h"
#include "smbfs/smbfs.h"
#include "tests/appnode/drivelab.h"
#include "tests/appnode/pair.h"
#include "url_virtual/address.h"

namespace quillora::tests::appnode {
namespace {
// Its own namespace: the test files of this folder compile in batches.
namespace drives_through_b {

using namespace std::chrono_literals;

std::string Pattern(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(s.data() + i, &x, 8);
  }
  return s;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// What A did with one drive, checked outside A's namespace task.
struct Outcome {
  std::string failed;  // the first step that failed, with its error
  std::string wrong_password;  // the verification's error with a wrong password
  std::vector<std::string> listed;
  std::string read;
};

// List, read, upload and server-copy on a drive; "there.txt" is on the
// server already, "up.bin" is uploaded and copied to "copy.bin".
template <typename Drive>
void Work(Drive& fs, const std::string& data, Outcome& o) {
  auto step = [&](const std::string& what, const base::Status& st) {
    if (!st && o.failed.empty()) o.failed = what + ": " + st.error().Text();
    return static_cast<bool>(st);
  };
  const auto ctx = base::Background();
  if (auto f = fs.OpenNetFile(ctx, "abs/there.txt"); f) {
    auto all = base::ReadAll(**f);
    if (all) {
      o.read = *all;
    } else {
      step("read", base::Fail(all.error()));
    }
    step("close", (*f)->Close());
  } else {
    step("open", base::Fail(f.error()));
  }
  auto info = std::make_shared<netfs::SourceFileInfo>(0644, base::TimePoint{}, static_cast<int64_t>(data.size()));
  base::StringReader in(data);
  if (!step("upload", fs.UploadNetFile(ctx, "abs/up.bin", false, nullptr, info, in))) return;
  if (!step("server copy", fs.ServerCopy(ctx, "abs/up.bin", "abs/copy.bin"))) return;
  if (auto l = fs.ListNetFile(ctx, "abs"); l) {
    for (const auto& e : *l) o.listed.push_back(e->Name());
    std::sort(o.listed.begin(), o.listed.end());
  } else {
    step("list", base::Fail(l.error()));
  }
}

TEST(DrivesThroughB, SmbAndSftpServersOnlyTheStorageReaches) {
  std::string skip;
  auto started = DriveLab::Start("DrivesThroughB.SmbAndSftpServersOnlyTheStorageReaches", &skip);
  if (!started && !skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(started) << started.error().Text();
  DriveLab& l = **started;
  auto& sshd = l.sshd;
  auto& smbd = l.smbd;
  sshd->Put("there.txt", "from sftp");
  smbd->Put("docs", "there.txt", "from smb");
  for (const std::string& addr : {sshd->addr, smbd->addr}) {
    EXPECT_TRUE(l.hb->Thread().Run([&] { return base::Dial("tcp", addr, 5s).has_value(); }))
        << "B does not reach " << addr;
    EXPECT_FALSE(l.ha->Thread().Run([&] { return base::Dial("tcp", addr, 2s).has_value(); }))
        << "A reaches " << addr << " itself";
  }

  const std::string smb_data = Pattern((3 << 20) + 1234, 0x9e3779b97f4a7c15ull);
  const std::string sftp_data = Pattern((3 << 20) + 4321, 0x2545f4914f6cdd1dull);
  Outcome smb, sftp_out;
  l.ha->Thread().Run([&] {
    app::api::App& app = *l.a->app;
    auto transport = l.Transport();

    // SMB: the add's check, then the drive through the relay.
    url_virtual::DeviceVirtualAddSamba srec;
    srec.IP = smbd->host;
    srec.Port = std::to_string(smbd->port);
    srec.Home = "docs";
    srec.Username = smbd->user;
    srec.Password = "not the password";
    srec.RelativeDeviceID = kPairStorage;
    auto wrong = app::VerifySamba(app, kPairUser, kPairStorage, srec);
    smb.wrong_password = wrong ? "(verified)" : wrong.error().Text();
    srec.Password = smbd->password;
    if (auto v = app::VerifySamba(app, kPairUser, kPairStorage, srec); !v) {
      smb.failed = "verify: " + v.error().Text();
    } else {
      auto fs = smbfs::SmbNetFileSystem::New("", "abs", "docs", kPairStorage, false, smbd->addr, transport,
                                             smbfs::Dialer{smbd->user, smbd->password, "WORKGROUP", 15s});
      Work(*fs, smb_data, smb);
      if (auto c = fs->Close(); !c && smb.failed.empty()) smb.failed = "close: " + c.error().Text();
    }

    // SFTP: the add's check pins the key it met; the drive then takes only
    // that key.
    url_virtual::DeviceVirtualAddSftp frec;
    frec.IP = l.hs->Address();
    frec.Port = l.SftpPort();
    frec.Home = sshd->home;
    frec.Username = sshd->user;
    frec.Password = "not the password";
    frec.RelativeDeviceID = kPairStorage;
    auto wrong_sftp = app::VerifySftp(app, kPairUser, kPairStorage, frec);
    sftp_out.wrong_password = wrong_sftp ? "(verified)" : wrong_sftp.error().Text();
    frec.Password = sshd->password;
    frec.HostKey.clear();
    if (auto v = app::VerifySftp(app, kPairUser, kPairStorage, frec); !v) {
      sftp_out.failed = "verify: " + v.error().Text();
    } else if (frec.HostKey != sshd->fingerprint) {
      sftp_out.failed = "verify pinned " + frec.HostKey + ", not the server's key";
    } else {
      auto fs = sftp::SftpNetFileSystem::New(sshd->home, "abs", kPairStorage, sshd->addr,
                                             sftp::Config{sshd->user, sshd->password, frec.HostKey}, transport);
      Work(*fs, sftp_data, sftp_out);
      if (auto c = fs->Close(); !c && sftp_out.failed.empty()) sftp_out.failed = "close: " + c.error().Text();
    }
  });

  const std::vector<std::string> listed = {"copy.bin", "there.txt", "up.bin"};
  struct Check {
    const char* kind;
    const Outcome& out;
    std::string read, up, copy, data;
  } checks[] = {
      {"SMB", smb, "from smb", smbd->Path("docs", "up.bin"), smbd->Path("docs", "copy.bin"), smb_data},
      {"SFTP", sftp_out, "from sftp", sshd->Path("up.bin"), sshd->Path("copy.bin"), sftp_data},
  };
  for (const auto& c : checks) {
    EXPECT_EQ(c.out.failed, "") << c.kind << "\n" << l.b->program->Output();
    EXPECT_NE(c.out.wrong_password, "(verified)") << c.kind << ": a wrong password was taken";
    EXPECT_FALSE(c.out.wrong_password.empty()) << c.kind;
    EXPECT_EQ(c.out.read, c.read) << c.kind;
    EXPECT_EQ(c.out.listed, listed) << c.kind;
    EXPECT_TRUE(ReadFile(c.up) == c.data) << c.kind << ": the server holds other uploaded bytes";
    EXPECT_TRUE(ReadFile(c.copy) == c.data) << c.kind << ": the server's copy holds other bytes";
  }
}

}  // namespace drives_through_b
}  // namespace
}  // namespace quillora::tests::appnode
