// The copy tables with the SFTP drive as one side and as both, against an
// sshd the test starts (within the drive, copies run on the server).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sftp/sftpfs.h"
#include "sftp/testsshd_test.h"
#include "tests/memnetfs/drivetable.h"

namespace quillora::sftp {
namespace {

using CopyTransport = tests::memnetfs::StraightTransport;

TEST(SftpDriveCopyTable, OnEitherSideAndBoth) {
  std::string why;
  auto sshd = testing::TestSshd::Start(&why);
  if (!sshd) GTEST_SKIP() << "sshd not available: " << why;
  auto drive = SftpNetFileSystem::New(sshd->home, "abs", "dev", sshd->addr,
                                      Config{sshd->user, sshd->password, sshd->fingerprint},
                                      std::make_shared<CopyTransport>());
  ASSERT_TRUE(drive->NetFileFeature()->ServerFileCopyFn) << "the server's copy tool was not found";
  testing::TestSshd* s = sshd.get();
  tests::memnetfs::DriveSide side{
      drive, "abs", [s](const std::string& p, const std::string& c) { s->Put(p, c); },
      [s](const std::string& p) -> std::optional<std::string> {
        if (!std::filesystem::is_regular_file(s->Path(p))) return std::nullopt;
        return s->Get(p);
      },
      [s](const std::string& p) {
        std::filesystem::create_directories(s->Path(p));
        s->ChownTree();
      }};
  tests::memnetfs::DriveCopyTable(side);
  tests::memnetfs::DriveDirTable(side);
  EXPECT_TRUE(drive->Close());
}

}  // namespace
}  // namespace quillora::sftp
