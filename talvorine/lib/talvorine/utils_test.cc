/*
 * Tests the start-up functions on real files in temporary folders. Home gives a test its own set
 * of folders and locations and removes them at the end; the ConfigAtStartup fixture adds a
 * certificate, since loading a configuration needs the device ID. The tests compare file names and
 * contents before and after a call, so they show what was kept, moved or rewritten and not just
 * what was returned. The case that relies on file permissions is left out when run as root.
 */
#include "talvorine/lib/talvorine/utils.h"

#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/tlsconn/tlsconn.h"
#include "talvorine/lib/config/config.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/db/backend/backend.h"
#include "talvorine/lib/events/events.h"
#include "talvorine/lib/protocol/deviceid.h"
#include "talvorine/lib/tlsutil/tlsutil.h"

namespace talvorine::app {
namespace {

namespace fsys = std::filesystem;

// Each object has a folder of its own, so two can exist side by side, as the case with another
// pair's key needs.
class Home {
 public:
  Home() {
    std::string tmpl = (fsys::temp_directory_path() / "tvapp-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    // Certificate, key and configuration live under cfg, the folder that Files() lists and Cfg()
    // builds paths in.
    auto [l, err] = locations::CreateLocations(dir_ + "/home", dir_ + "/cfg", dir_ + "/data");
    fsys::create_directories(dir_ + "/cfg");
    fsys::create_directories(dir_ + "/data");
    locs = *l;
  }
  ~Home() {
    std::error_code ec;
    // The access rights are restored first so that the removal can enter the folder. Errors go to
    // ec, because a destructor should not throw.
    fsys::permissions(dir_, fsys::perms::owner_all, ec);
    fsys::remove_all(dir_, ec);
  }
  std::string Cfg(const std::string& name) const { return dir_ + "/cfg/" + name; }
  // Names in the configuration folder, sorted.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(dir_ + "/cfg")) out.push_back(e.path().filename().string());
    // The iterator gives names in no fixed order; sorted, they can be compared with a literal
    // list.
    std::sort(out.begin(), out.end());
    return out;
  }
  locations::LocationDirs locs;

 private:
  std::string dir_;
};

// A file that cannot be opened gives an empty string, so an empty result alone does not prove that
// the file exists.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::vector<std::string> Matching(const std::vector<std::string>& names, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (StartsWith(n, prefix)) out.push_back(n);
  }
  return out;
}

// ---- certificate ----

TEST(LoadOrGenerateCertificate, MissingPairIsMadeAndThenKept) {
  Home h;
  auto first = LoadOrGenerateCertificate(h.locs);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  X509_NAME* subject = X509_get_subject_name((*first)->leaf());
  // The buffer starts zeroed, so it is a valid string even if no common name is found.
  char cn[64] = {};
  X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "talvorine");
  EXPECT_EQ(h.Files(), (std::vector<std::string>{"cert.pem", "key.pem"}));

  // Unchanged bytes after the second call show that the pair was read back and not made again with
  // the same name.
  const std::string certBefore = ReadFile(h.Cfg("cert.pem"));
  auto second = LoadOrGenerateCertificate(h.locs);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(CertificateID(**second), CertificateID(**first));
  EXPECT_EQ(ReadFile(h.Cfg("cert.pem")), certBefore);
  EXPECT_EQ(h.Files(), (std::vector<std::string>{"cert.pem", "key.pem"}));
}

// A pair that reads but is no usable pair is kept aside, then replaced; so
// is the half left of a pair.
TEST(LoadOrGenerateCertificate, UnusablePairIsMovedAsideBeforeANewOne) {
  // Each row damages the pair in one way and lists which files must then turn up aside.
  struct Case {
    const char* name;
    bool garbageCert, foreignKey, dropKey, dropCert;
    std::vector<std::string> aside;  // prefixes expected beside the new pair
  };
  const std::vector<Case> cases = {
      {"garbage certificate", true, false, false, false, {"cert.pem.broken-", "key.pem.broken-"}},
      {"key of another pair", false, true, false, false, {"cert.pem.broken-", "key.pem.broken-"}},
      {"key missing", false, false, true, false, {"cert.pem.broken-"}},
      {"certificate missing", false, false, false, true, {"key.pem.broken-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    auto old = LoadOrGenerateCertificate(h.locs);
    ASSERT_TRUE(old.has_value());
    const std::string oldCert = ReadFile(h.Cfg("cert.pem")), oldKey = ReadFile(h.Cfg("key.pem"));
    // The file still reads but does not parse, which must lead to moving it aside and not to a
    // read error.
    if (c.garbageCert) WriteFile(h.Cfg("cert.pem"), "-----BEGIN CERTIFICATE-----\nnot base64\n");
    if (c.foreignKey) {
      // The key from the second home is valid in itself, so both files parse and only the match
      // between them fails.
      Home other;
      ASSERT_TRUE(LoadOrGenerateCertificate(other.locs).has_value());
      WriteFile(h.Cfg("key.pem"), ReadFile(other.Cfg("key.pem")));
    }
    if (c.dropKey) fsys::remove(h.Cfg("key.pem"));
    if (c.dropCert) fsys::remove(h.Cfg("cert.pem"));
    // Taken after the damage, because the file moved aside must hold what the load found, not the
    // first pair. A dropped file counts as empty and is never compared, as its row names no aside
    // file for it.
    const std::string keptCert = c.dropCert ? "" : ReadFile(h.Cfg("cert.pem"));
    const std::string keptKey = c.dropKey ? "" : ReadFile(h.Cfg("key.pem"));

    auto fresh = LoadOrGenerateCertificate(h.locs);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
    // A new pair means a new device ID, which is why the old files are kept.
    EXPECT_NE(CertificateID(**fresh), CertificateID(**old));
    auto names = h.Files();
    for (const auto& prefix : c.aside) {
      auto found = Matching(names, prefix);
      // One match for each prefix. The prefix already ends in a dash, so 15 characters remain:
      // eight digits of date, a dash and six of time. A longer name would mean that a counter was
      // added.
      ASSERT_EQ(found.size(), 1u) << prefix;
      // <file>.broken-YYYYMMDD-HHMMSS, holding what was there.
      EXPECT_EQ(found[0].size(), prefix.size() + 15) << found[0];
      EXPECT_EQ(ReadFile(h.Cfg(found[0])), StartsWith(prefix, "cert") ? keptCert : keptKey);
    }
    // The new pair plus the files moved aside: four names when both halves were unusable, three
    // when one was missing.
    EXPECT_EQ(names.size(), 2 + c.aside.size());
  }
}

// A read failure other than a missing file changes nothing, so a passing
// fault never gives the device a new ID.
TEST(LoadOrGenerateCertificate, OtherReadErrorsFailAndTouchNothing) {
  {
    SCOPED_TRACE("certificate is a directory (EISDIR)");
    Home h;
    ASSERT_TRUE(LoadOrGenerateCertificate(h.locs).has_value());
    const std::string key = ReadFile(h.Cfg("key.pem"));
    fsys::remove(h.Cfg("cert.pem"));
    // A folder can be opened for reading, but read on it fails with EISDIR. The certificate is
    // thus neither missing nor loaded, which is the case that must change nothing.
    fsys::create_directory(h.Cfg("cert.pem"));
    auto r = LoadOrGenerateCertificate(h.locs);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find("directory"), std::string::npos) << r.error().Text();
    EXPECT_EQ(h.Files(), (std::vector<std::string>{"cert.pem", "key.pem"}));
    EXPECT_TRUE(fsys::is_directory(h.Cfg("cert.pem")));
    EXPECT_EQ(ReadFile(h.Cfg("key.pem")), key);
  }
  // Root may read a file whatever its mode, so the call would succeed and the case would prove
  // nothing.
  if (::geteuid() == 0) {
    GTEST_LOG_(INFO) << "running as root: the unreadable-key case (EACCES) needs a normal user, skipped";
    return;
  }
  {
    SCOPED_TRACE("key unreadable (EACCES)");
    Home h;
    ASSERT_TRUE(LoadOrGenerateCertificate(h.locs).has_value());
    const std::string cert = ReadFile(h.Cfg("cert.pem"));
    ::chmod(h.Cfg("key.pem").c_str(), 0);
    auto r = LoadOrGenerateCertificate(h.locs);
    ASSERT_FALSE(r.has_value());
    // The first letter is left out so that the check holds with a capital or a small p.
    EXPECT_NE(r.error().Text().find("ermission denied"), std::string::npos) << r.error().Text();
    EXPECT_EQ(h.Files(), (std::vector<std::string>{"cert.pem", "key.pem"}));
    EXPECT_EQ(ReadFile(h.Cfg("cert.pem")), cert);
  }
}

// ---- configuration ----

class ConfigAtStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = LoadOrGenerateCertificate(h.locs);
    ASSERT_TRUE(c.has_value());
    cert = *c;
    path = h.locs.Get(locations::ConfigFile);
  }
  // A configuration file in the current form with another version number.
  void WriteVersion(int64_t v) {
    // Save writes the current version, so the number is changed afterwards in the text. The rest
    // stays in the current form, and the tests therefore cover the handling of the number, not the
    // conversion of old content.
    auto c = config::New(CertificateID(*cert));
    c.Options.ReconnectIntervalS = 77;  // to see the content survive
    auto w = config::Wrap(path, c, CertificateID(*cert), ev);
    ASSERT_TRUE(w->Save().has_value());
    std::string text = ReadFile(path);
    const std::string from = "<configuration version=\"35\">";
    // Stops the test if the file does not begin as expected; the replacement below would otherwise
    // cut into other text.
    ASSERT_TRUE(StartsWith(text, from));
    text.replace(0, from.size(), "<configuration version=\"" + std::to_string(v) + "\">");
    WriteFile(path, text);
  }
  base::Result<config::WrapperPtr> Load(bool allowNewer, bool noDefaultFolder = true) {
    return LoadConfigAtStartup(path, *cert, ev, allowNewer, noDefaultFolder, h.locs);
  }

  Home h;
  tlsconn::CertificatePtr cert;
  std::string path;
  events::LoggerPtr ev = events::NewLogger();
};

TEST_F(ConfigAtStartup, FirstStartMakesSavesAndArchivesTheDefault) {
  for (bool noDefaultFolder : {true, false}) {
    SCOPED_TRACE(noDefaultFolder ? "no default folder" : "default folder");
    // Both passes must be first starts, so what the pass before left is removed. Removing a file
    // that is not there is no error.
    fsys::remove(path);
    fsys::remove(path + ".v0");
    auto w = Load(false, noDefaultFolder);
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    // The default is saved first and then archived as version 0, hence the second configuration
    // file.
    EXPECT_EQ(h.Files(), (std::vector<std::string>{"cert.pem", "config.xml", "config.xml.v0", "key.pem"}));
    // The file is loaded again, so the folder checks apply to what was saved and not to the object
    // in memory.
    auto reread = config::Load(path, CertificateID(*cert), ev);
    ASSERT_TRUE(reread.has_value());
    auto folders = (*reread)->FolderList();
    if (noDefaultFolder) {
      EXPECT_TRUE(folders.empty());
    } else {
      ASSERT_EQ(folders.size(), 1u);
      EXPECT_EQ(folders[0].ID, "default");
      EXPECT_EQ(folders[0].Label, "Default Folder");
      EXPECT_EQ(folders[0].Path, h.locs.Get(locations::DefFolder));
      EXPECT_EQ(folders[0].FilesystemType, fs::FilesystemTypeBasic);
    }
    EXPECT_EQ((*w)->MyID(), CertificateID(*cert));
  }
}

TEST_F(ConfigAtStartup, VersionsOtherThanTheCurrentAreArchivedThenRewritten) {
  struct Case {
    int64_t version;
    bool allowNewer;
    std::string err;  // empty: loads
  };
  // Version 35 is the current one and is left alone; 34 is older and needs no permission; 36 and
  // 1136 are newer and load only with allowNewer, as the last row shows by refusing 36.
  const std::vector<Case> cases = {
      {35, false, ""},
      {34, false, ""},
      {36, true, ""},
      {1136, true, ""},
      {36, false,
       "config file version (36) is newer than supported version (35). If this is expected, use "
       "-allow-newer-config to override."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Archives of earlier rows go too, or the checks for no archive would find them.
    for (const auto& n : h.Files()) {
      if (StartsWith(n, "config.xml")) fsys::remove(h.Cfg(n));
    }
    WriteVersion(c.version);
    const std::string before = ReadFile(path);
    auto w = Load(c.allowNewer);
    if (!c.err.empty()) {
      ASSERT_FALSE(w.has_value());
      EXPECT_EQ(w.error().Text(), c.err);
      // A refused file must stay byte for byte as it was, with no archive beside it.
      EXPECT_EQ(ReadFile(path), before);
      EXPECT_EQ(Matching(h.Files(), "config.xml.v").size(), 0u);
      continue;
    }
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    // Shows that the settings came through the load, and for a newer file through the change of
    // wrapper.
    EXPECT_EQ((*w)->Options().ReconnectIntervalS, 77);
    if (c.version == 35) {
      EXPECT_EQ(ReadFile(path), before);
      EXPECT_EQ(Matching(h.Files(), "config.xml.v").size(), 0u);
      continue;
    }
    const std::string archive = path + ".v" + std::to_string(c.version);
    // The archive is compared with the text from before the load, so a copy made after the rewrite
    // would fail here.
    EXPECT_EQ(ReadFile(archive), before);
    EXPECT_TRUE(StartsWith(ReadFile(path), "<configuration version=\"35\">"));
    struct stat st {};
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type; 0600 leaves the archive to its
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(ConfigAtStartup, EmptyAndBrokenFilesFail) {
  WriteFile(path, "");
  auto w = Load(true);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "failed to load config: unexpected end of file. Truncated or empty configuration?");
  // An empty file is not treated like a missing one: it is not replaced by the default.
  EXPECT_EQ(ReadFile(path), "");

  // The text breaks off inside a tag. Only the start of the message is compared, since the rest
  // comes from the parser.
  WriteFile(path, "<configuration version=\"35\"><device");
  w = Load(true);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(StartsWith(w.error().Text(), "failed to load config: ")) << w.error().Text();
  EXPECT_EQ(Matching(h.Files(), "config.xml.v").size(), 0u);
}

TEST_F(ConfigAtStartup, AnArchiveThatCannotBeWrittenFailsTheLoad) {
  WriteVersion(34);
  // A file cannot be renamed onto a folder, so the copy fails in its last step and the old
  // configuration is not rewritten.
  fsys::create_directory(path + ".v34");  // the archive's name is taken by a folder
  auto w = Load(false);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(StartsWith(w.error().Text(), "config archive: ")) << w.error().Text();
}

TEST(OpenDBBackend, OpensAndReopens) {
  Home h;
  const std::string p = h.locs.Get(locations::Database);
  auto be = OpenDBBackend(p, config::TuningAuto);
  ASSERT_TRUE(be.has_value()) << be.error().Text();
  // The first backend is closed before the second is opened, since LevelDB lets one opener at a
  // time hold a database.
  ASSERT_TRUE((*be)->Close().has_value());
  be = OpenDBBackend(p, config::TuningAuto);
  ASSERT_TRUE(be.has_value()) << be.error().Text();
  EXPECT_TRUE((*be)->Close().has_value());
}

}  // namespace
}  // namespace talvorine::app
