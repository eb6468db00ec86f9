// The copy tables with the SMB drive as one side and as both, against an
// smbd the test starts, reached directly and through the loopback relay.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "smbfs/smbfs.h"
#include "smbfs/testsmbd_test.h"
#include "tests/memnetfs/drivetable.h"

namespace quillora::smbfs {
namespace {

using CopyTransport = tests::memnetfs::StraightTransport;

// The parameter is true when the drive goes through the relay and false when it dials smbd itself.
class SmbDriveCopyTable : public ::testing::TestWithParam<bool> {};

TEST_P(SmbDriveCopyTable, OnEitherSideAndBoth) {
  const bool relay = GetParam();
  std::string why;
  auto smbd = testing::TestSmbd::Start(&why);
  if (!smbd) GTEST_SKIP() << "smbd not available: " << why;
  // The share "docs" is the drive's home, so the callbacks below reach the same files on smbd's
  // disk without the drive.
  auto drive = SmbNetFileSystem::New("", "abs", "docs", "dev", !relay, smbd->addr, std::make_shared<CopyTransport>(),
                                     Dialer{smbd->user, smbd->password, "WORKGROUP", std::chrono::seconds(15)});
  testing::TestSmbd* s = smbd.get();
  tests::memnetfs::DriveSide side{
      drive, "abs", [s](const std::string& p, const std::string& c) { s->Put("docs", p, c); },
      [s](const std::string& p) -> std::optional<std::string> {
        // Nothing there, or a directory, counts as no file; Get is called for regular files alone.
        if (!std::filesystem::is_regular_file(s->Path("docs", p))) return std::nullopt;
        return s->Get("docs", p);
      },
      [s](const std::string& p) {
        std::filesystem::create_directories(s->Path("docs", p));
        // The whole tree is handed to smbd's user, parents made on the way included. lchown
        // changes a link itself and not its target, and a refused change is passed over.
        for (auto& e : std::filesystem::recursive_directory_iterator(s->dir + "/docs")) {
          if (::lchown(e.path().c_str(), testing::TestSmbd::kUid, testing::TestSmbd::kUid) != 0) continue;
        }
      }};
  tests::memnetfs::DriveCopyTable(side);
  tests::memnetfs::DriveDirTable(side);
  // Close fails on a second call, so this also shows that the tables left the drive open.
  EXPECT_TRUE(drive->Close());
}

INSTANTIATE_TEST_SUITE_P(Drive, SmbDriveCopyTable, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Relayed" : "Direct"; });

}  // namespace
}  // namespace quillora::smbfs
