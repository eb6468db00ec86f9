/*
 * Runs the install on a temporary tree under /tmp in which smbd holds the text "old server" or
 * "new server", so reading one file tells which folder has the name. Each test builds a Fixture,
 * and those that need a zip call MakePackage before installing. The cases cover a full
 * replacement, two failures that must leave the old server and the zip alone, an install that is
 * first recorded and then killed, and refused targets.
 */
#include "utils/sambainstall.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/durable/kills.h"
#include "tests/durable/recorder.h"
#include "utils/archive.h"

namespace quillora::utils {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as "", which equals neither server text.
std::string Slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Owns the temporary tree: it starts with the old server installed and is removed whole on
// destruction. The install unpacks into app/samba, the parent of target.
struct Fixture {
  std::string root, source, target;
  Fixture() {
    // A writable array, since mkdtemp replaces the six X in place.
    char t[] = "/tmp/sambainstXXXXXX";
    root = mkdtemp(t);
    source = root + "/download";
    target = root + "/app/samba/bin";
    fs::create_directories(source);
    fs::create_directories(target);
    std::ofstream(target + "/smbd") << "old server";
  }
  ~Fixture() { fs::remove_all(root); }
  // The package: <arch>/bin/smbd, or something else when `good` is false.
  void MakePackage(bool good) {
    // Emptied on entry but left in place afterwards, so a test can add files to it and pack again.
    std::string stage = root + "/stage";
    fs::remove_all(stage);
    std::string dir = stage + "/" + kSambaArch + (good ? "/bin" : "/other");
    fs::create_directories(dir);
    std::ofstream(dir + "/smbd") << "new server";
    // On failure ASSERT_TRUE returns from this function only; the calling test goes on.
    ASSERT_TRUE(Archive({stage + "/" + kSambaArch}, source + "/" + kSambaArch + ".zip"));
  }
};

TEST(InstallSambaBinary, ReplacesTheServer) {
  Fixture f;
  f.MakePackage(true);
  auto s = InstallSambaBinary(nullptr, f.source, f.target);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(Slurp(f.target + "/smbd"), "new server");
  EXPECT_FALSE(fs::exists(f.source + "/" + kSambaArch + ".zip"));
  EXPECT_FALSE(fs::exists(f.target + ".old"));
}

TEST(InstallSambaBinary, FailedMoveKeepsTheOldServer) {
  Fixture f;
  f.MakePackage(false);
  // Without a "bin" under the architecture folder there is nothing to exchange, so the install
  // must stop with the old folder untouched.
  EXPECT_FALSE(InstallSambaBinary(nullptr, f.source, f.target));
  EXPECT_EQ(Slurp(f.target + "/smbd"), "old server");
  EXPECT_TRUE(fs::exists(f.source + "/" + kSambaArch + ".zip"));
}

TEST(InstallSambaBinary, AnEntryThatDidNotExtractKeepsTheOldServer) {
  Fixture f;
  f.MakePackage(true);
  // The same package with one more file that cannot be written: a folder
  // stands where the package puts "<arch>/bin/helper".
  std::string stage = f.root + "/stage";
  std::ofstream(stage + "/" + kSambaArch + "/bin/helper") << "helper";
  fs::remove(f.source + "/" + kSambaArch + ".zip");
  ASSERT_TRUE(Archive({stage + "/" + kSambaArch}, f.source + "/" + kSambaArch + ".zip"));
  // app/samba is where the install unpacks. The inner "busy" makes helper a folder with content,
  // which a plain file cannot replace.
  fs::create_directories(f.root + "/app/samba/" + kSambaArch + "/bin/helper/busy");
  auto s = InstallSambaBinary(nullptr, f.source, f.target);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("1 entry not extracted: "), std::string::npos) << s.error().Text();
  EXPECT_EQ(Slurp(f.target + "/smbd"), "old server");
  EXPECT_TRUE(fs::exists(f.source + "/" + kSambaArch + ".zip"));
}

// The new server takes the name in one step, its files synced before and
// the folder after; killed at any moment, the install leaves the old server
// or the new one at the name, never neither.
TEST(InstallSambaBinary, TheNameAlwaysHoldsAServer) {
  Fixture f;
  f.MakePackage(true);
  const std::string zip = f.source + "/" + kSambaArch + ".zip";
  // Read before the first install deletes the zip; setUp writes these bytes back.
  const std::string package = Slurp(zip);
  {
    tests::durable::Recorder rec;
    auto s = InstallSambaBinary(nullptr, f.source, f.target);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(rec.Faults(), std::vector<std::string>{});
    // Counts the recorded renames whose destination is target; a second one would mean that the
    // name changed hands twice.
    size_t onto = 0;
    for (const auto& step : rec.Steps()) onto += step.step == quillora::fs::DurableStep::kRename && step.to == f.target;
    EXPECT_EQ(onto, 1u) << "one rename puts the new server at the name";
  }
  EXPECT_EQ(Slurp(f.target + "/smbd"), "new server");
  EXPECT_FALSE(fs::exists(f.root + "/app/samba/" + kSambaArch + "/bin")) << "the old server is removed";

  tests::durable::KillCase c;
  c.setUp = [&] {
    // Dropping the whole app folder also clears whatever an interrupted install left unpacked
    // beside bin.
    fs::remove_all(f.root + "/app");
    fs::create_directories(f.target);
    std::ofstream(f.target + "/smbd") << "old server";
    std::ofstream(zip, std::ios::binary) << package;
  };
  c.run = [&] { return bool(InstallSambaBinary(nullptr, f.source, f.target)); };
  c.check = [&] {
    // A kill may fall before or after the exchange, so either text will do; an absent smbd gives
    // "" and fails.
    const std::string got = Slurp(f.target + "/smbd");
    EXPECT_TRUE(got == "old server" || got == "new server") << "the name holds \"" << got << "\"";
  };
  c.whole = [&] { EXPECT_EQ(Slurp(f.target + "/smbd"), "new server"); };
  // Seeded afresh, so the random numbers differ from one test run to the next.
  std::mt19937_64 rng(std::random_device{}());
  tests::durable::KillAtRandomPoints(c, tests::durable::KillCount(), rng);
}

TEST(InstallSambaBinary, RefusesOtherTargets) {
  Fixture f;
  // "/sbin" has no slash right before "bin", and the bare "bin" has none at all. No package is
  // made: the target must be refused before the zip is needed.
  for (const std::string& bad : std::vector<std::string>{f.root + "/sbin", "bin"}) {
    auto s = InstallSambaBinary(nullptr, f.source, bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().Text(), "target path error");
  }
}

}  // namespace
}  // namespace quillora::utils
