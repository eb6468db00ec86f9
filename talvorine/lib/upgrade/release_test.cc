/*
 * Checks how a release is chosen from a feed, how a signed program is read out of a tar.gz or ZIP
 * archive, and how it takes the place of an executable. The fixture makes a new folder and key
 * pair for each test, sign and makeArchive build the release archives, and a stub HTTP server in
 * the test hands out feeds and archives. The readers and To get the fixture's public key, so their
 * results do not depend on SigningKey. Refusals are told apart by error text, and the program's
 * folder is listed afterwards to show that no temporary file stays.
 */
#include "talvorine/lib/upgrade/release.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/httpstub/httpstub.h"

namespace talvorine::upgrade {
namespace {

namespace stdfs = std::filesystem;
namespace httpstub = quillora::tests::httpstub;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an error of its own.
std::string readFile(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void writeFile(const stdfs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// A scratch folder and a P-521 key pair made with the openssl command.
class Keyed : public ::testing::Test {
 protected:
  // A fatal failure in here makes GoogleTest skip the test body, so no test runs with half a key
  // pair.
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/upgradetest.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    // The program gets a folder of its own below root: the keys and the files that sign writes
    // stay in root and never show up in listing().
    dir = root / "bin";
    stdfs::create_directory(dir);
    ASSERT_EQ(run("openssl ecparam -name secp521r1 -genkey -noout -out " + (root / "key.pem").string()), 0);
    ASSERT_EQ(run("openssl ec -in " + (root / "key.pem").string() + " -pubout -out " + (root / "pub.pem").string()),
              0);
    pub = readFile(root / "pub.pem");
  }
  void TearDown() override { stdfs::remove_all(root); }
  // The result is 0 only when the shell ran and the command succeeded. The command's own messages
  // are dropped.
  static int run(const std::string& cmd) { return std::system((cmd + " 2>/dev/null").c_str()); }

  // The PEM signature of name + "\n" + program: the openssl command signs
  // the 64 hexadecimal characters of the message's SHA-256 digest.
  std::string sign(const std::string& name, const std::string& program) {
    writeFile(root / "msg", name + "\n" + program);
    // With -r the digest comes first on the line, so the first 64 characters are the digest alone.
    // cut ends its output with a newline, which tr removes, because that byte would otherwise be
    // signed too.
    EXPECT_EQ(run("openssl dgst -sha256 -r " + (root / "msg").string() + " | cut -c1-64 | tr -d '\\n' > " +
                  (root / "hex").string()),
              0);
    // A shell pipeline returns the status of its last command, so the check above sees only tr.
    // The length shows whether the digest itself was made.
    EXPECT_EQ(readFile(root / "hex").size(), 64u);
    EXPECT_EQ(run("openssl pkeyutl -sign -inkey " + (root / "key.pem").string() + " -in " + (root / "hex").string() +
                  " -out " + (root / "sig.der").string()),
              0);
    EXPECT_EQ(run("openssl base64 -in " + (root / "sig.der").string() + " -out " + (root / "sig.b64").string()), 0);
    // The base64 command ends its output with a newline, so the END marker starts on a line of its
    // own.
    return "-----BEGIN SIGNATURE-----\n" + readFile(root / "sig.b64") + "-----END SIGNATURE-----\n";
  }

  // Leftover files of the folder (temporary programs).
  std::vector<std::string> listing() {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order; sorting lets the tests compare with a literal list.
    std::sort(out.begin(), out.end());
    return out;
  }

  stdfs::path root, dir;
  std::string pub;
};

// One archive entry. The defaults make {"path", data} a regular file whose header gives the true
// size, so a test spells out a type or size only where it wants an odd one.
struct member {
  std::string path;
  std::string data;
  mode_t type = AE_IFREG;
  int64_t declaredSize = -1;  // the header's size, when not the data's
};

// An archive in memory written by libarchive: gzip-compressed tar or ZIP.
std::string makeArchive(const std::vector<member>& members, bool zip) {
  std::string out;
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  // A last block size of 1 means that the end of the output is not padded to a full block. It has
  // to be set before the archive is opened.
  archive_write_set_bytes_in_last_block(a, 1);
  // libarchive hands each finished piece to the callback, with &out as its client data. The lambda
  // captures nothing, since it must convert to a plain function pointer, and returning n reports
  // the whole piece as written.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* p, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(p)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.path.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, 0755);
    if (m.type == AE_IFLNK) archive_entry_set_symlink(e, "/etc/passwd");
    if (m.type == AE_IFCHR) archive_entry_set_rdev(e, 0x0103);
    // Links and devices carry no content, so their size is 0. For a regular file a declaredSize of
    // 0 or more replaces the true size: the 1024-byte member "big" below claims kMaxBinarySize + 1
    // bytes in its header.
    archive_entry_set_size(e, m.type == AE_IFREG ? (m.declaredSize >= 0 ? m.declaredSize : int64_t(m.data.size())) : 0);
    archive_write_header(a, e);
    if (m.type == AE_IFREG && !m.data.empty()) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  // Closing writes what libarchive still holds, including the end of the archive, through the
  // callback; out is complete only after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

TEST(Select, Table) {
  // Builds a release with one asset. Without an asset name it gets the one that fits this platform
  // and its own tag, such as talvorine-macos-arm64-v1.3.0.tar.gz for v1.3.0, so a case that is
  // about versions alone does not fail on its assets.
  auto rel = [](std::string tag, bool pre = false, std::string asset = "") {
    Release r;
    r.Tag = tag;
    r.Prerelease = pre;
    r.Assets.push_back({"http://x/" + tag, asset.empty() ? "talvorine-macos-arm64-" + tag + ".tar.gz" : asset, ""});
    return r;
  };
  struct tc {
    std::string name;
    std::vector<Release> feed;
    bool pre;
    std::string want;  // a tag or an error text
  };
  // The running version is v1.2.0 in each case. Among v2.0.0, v1.2.1 and v1.3.0 the answer is
  // v1.3.0, the newest within the running major version; v2.0.0 wins only when it stands alone. An
  // asset has to match both the platform and the release's own tag, and a folder in front of its
  // name does not matter.
  const std::vector<tc> cases = {
      {"empty", {}, false, "no version to select"},
      {"minor before major", {rel("v2.0.0"), rel("v1.2.1"), rel("v1.3.0")}, false, "v1.3.0"},
      {"only major", {rel("v2.0.0")}, false, "v2.0.0"},
      {"pre-release skipped", {rel("v1.2.1"), rel("v1.4.0-rc.1", true)}, false, "v1.2.1"},
      {"pre-release allowed", {rel("v1.2.1"), rel("v1.4.0-rc.1", true)}, true, "v1.4.0-rc.1"},
      {"other platform", {rel("v1.3.0", false, "talvorine-linux-amd64-v1.3.0.tar.gz")}, false,
       "couldn't find a release to download"},
      {"other tag's asset", {rel("v1.3.0", false, "talvorine-macos-arm64-v1.2.9.tar.gz")}, false,
       "couldn't find a release to download"},
      {"macosx name and path", {rel("v1.2.5", false, "dl/talvorine-macosx-arm64-v1.2.5.zip")}, false, "v1.2.5"},
      {"same version", {rel("v1.2.0")}, false, "v1.2.0"},
  };
  for (const auto& c : cases) {
    auto r = SelectLatestRelease(c.feed, "v1.2.0", c.pre);
    // A selected tag and an error text share one column, so a case that should fail but selects
    // something fails here with that tag in the message.
    EXPECT_EQ(r ? r->Tag : r.error().Text(), c.want) << c.name;
  }
}

TEST(Feed, DecodesWhatItCanAndFetchesOverHTTP) {
  auto rels = parseReleases(
      R"([{"tag_name":"v1.3.0","prerelease":true,"html_url":"h","assets":[{"url":"u","name":"n","browser_download_url":"b"}]}])");
  ASSERT_EQ(rels.size(), 1u);
  EXPECT_EQ(rels[0].Tag, "v1.3.0");
  EXPECT_TRUE(rels[0].Prerelease);
  ASSERT_EQ(rels[0].Assets.size(), 1u);
  EXPECT_EQ(rels[0].Assets[0].URL, "u");
  EXPECT_EQ(rels[0].Assets[0].BrowserURL, "b");
  EXPECT_TRUE(parseReleases("[{\"tag_name\":").empty());
  EXPECT_TRUE(parseReleases("{}").empty());
  // The count is one and not two: a tag that is no string also costs one of the good entries
  // beside it.
  EXPECT_EQ(parseReleases(R"([{"tag_name":"a"},{"tag_name":5},{"tag_name":"c"}])").size(), 1u);

  httpstub::Server ok([](const httpstub::Request& r) {
    EXPECT_EQ(r.method, "GET");
    const std::string ua = r.headers.Get("User-Agent");
    // The running version given to the fetch comes back in the User-Agent, followed by the
    // compiler and, at the end, the platform.
    EXPECT_TRUE(ua.starts_with("talvorine v1.2.0 (g++ ")) << ua;
    EXPECT_TRUE(ua.ends_with(" darwin-arm64)")) << ua;
    return httpstub::Reply{200, {}, R"([{"tag_name":"v1.2.3"}])"};
  });
  EXPECT_EQ(FetchLatestReleases(base::Background(), ok.URL() + "/meta.json", "v1.2.0").size(), 1u);
  httpstub::Server bad([](const httpstub::Request&) { return httpstub::Reply{404, {}, "[]"}; });
  EXPECT_TRUE(FetchLatestReleases(base::Background(), bad.URL(), "v1.2.0").empty());
  httpstub::Server huge([](const httpstub::Request&) {
    return httpstub::Reply{200, {}, "[" + std::string(kMaxFeedBytes, ' ') + "]"};
  });
  EXPECT_TRUE(FetchLatestReleases(base::Background(), huge.URL(), "v1.2.0").empty());
  // With an empty feed address the caller gets the same error as from selecting in an empty list.
  auto none = LatestRelease(base::Background(), "", "v1.2.0", false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no version to select");
}

// Runs the same member lists through both readers. An accepted archive must yield a file with the
// program's exact bytes and mode 0755; a refused one must give the expected error and leave the
// folder empty.
TEST_F(Keyed, ScansAcceptOnlyASignedProgramAtTheRightPlace) {
  const std::string prog = "#!/bin/sh\necho new\n";
  const std::string name = "talvorine-macos-arm64-v1.3.0.tar.gz";
  const std::string zipName = "talvorine-macos-arm64-v1.3.0.zip";
  // The archive's name is part of the signed message, so the same program needs one signature for
  // the tar.gz name and another for the ZIP name.
  const std::string sig = sign(name, prog), zipSig = sign(zipName, prog);
  struct tc {
    std::string what;
    std::vector<member> members;
    std::string sigFor;  // the archive name the signature was made for
    std::string want;    // "" accepted
  };
  // Builds the table for one archive name and its signature. The program counts at the root or one
  // folder down, the signature at greater depth too, and a link or device with the right name
  // counts as absent.
  auto cases = [&](const std::string& n, const std::string& s) {
    return std::vector<tc>{
        {"at the root", {{"talvorine", prog}, {"release.sig", s}}, n, ""},
        {"one folder down, signature deeper", {{"d/talvorine", prog}, {"x/y/release.sig", s}}, n, ""},
        {"two folders down", {{"a/b/talvorine", prog}, {"release.sig", s}}, n, "no upgrade found"},
        {"no signature", {{"talvorine", prog}}, n, "no signature found"},
        {"signature over another name", {{"talvorine", prog}, {"release.sig", sign("other.tar.gz", prog)}}, n,
         "incorrect signature"},
        {"tampered program", {{"talvorine", prog + "x"}, {"release.sig", s}}, n, "incorrect signature"},
        {"link named like the program", {{"talvorine", "", AE_IFLNK}, {"release.sig", s}}, n, "no upgrade found"},
        {"device named like the signature", {{"talvorine", prog}, {"release.sig", "", AE_IFCHR}}, n,
         "no signature found"},
        {"member over 64 MiB ends the scan",
         {{"big", std::string(1024, 'x'), AE_IFREG, kMaxBinarySize + 1}, {"talvorine", prog}, {"release.sig", s}},
         n,
         "*"},
    };
  };
  for (bool zip : {false, true}) {
    const std::string& n = zip ? zipName : name;
    for (const auto& c : cases(n, zip ? zipSig : sig)) {
      if (zip && c.what == "member over 64 MiB ends the scan") continue;  // ZIP sizes come from the data
      const std::string bytes = makeArchive(c.members, zip);
      auto r = zip ? readZip(n, dir.string(), bytes, pub) : readTarGz(n, dir.string(), bytes, pub);
      const std::string label = c.what + (zip ? " (zip)" : " (tar.gz)");
      if (c.want.empty()) {
        ASSERT_TRUE(r) << label << ": " << r.error().Text();
        EXPECT_EQ(readFile(*r), prog) << label;
        // The mode matters as much as the bytes, since the file is going to be run as a program.
        struct stat st {};
        ASSERT_EQ(::stat(r->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u) << label;
        // An accepted program is left in the folder for the caller. It is removed here so that the
        // listing below holds for both outcomes.
        stdfs::remove(*r);
      } else {
        ASSERT_FALSE(r) << label;
        // "*" takes any error: here only the refusal counts, not its text.
        if (c.want != "*") {
          EXPECT_EQ(r.error().Text(), c.want) << label;
        }
      }
      EXPECT_TRUE(listing().empty()) << label << ": a temporary file was left";
    }
  }
  // Not an archive at all.
  EXPECT_FALSE(readTarGz(name, dir.string(), "garbage", pub));
  EXPECT_FALSE(readZip(zipName, dir.string(), "garbage", pub));
  EXPECT_TRUE(listing().empty());
}

// A ZIP tells a member's size in its directory: one over 64 MiB ends the
// scan, whether it comes before the program or between the program and its
// signature, and the program already copied out goes again.
TEST_F(Keyed, AZipMemberOver64MiBEndsTheScan) {
  const std::string prog = "#!/bin/sh\necho new\n";
  const std::string n = "talvorine-macos-arm64-v1.3.0.zip";
  const std::string s = sign(n, prog);
  // This member really holds one byte more than the limit, because a declaredSize would not do for
  // ZIP. The next one sits exactly on the limit, so the pair pins down that a member is too big
  // only above kMaxBinarySize.
  const member big{"big.bin", std::string(kMaxBinarySize + 1, 'x')};
  const member at64{"big.bin", std::string(kMaxBinarySize, 'x')};
  struct tc {
    std::string what;
    std::vector<member> members;
    std::string want;
  };
  // The error tells how far the scan got: "no upgrade found" when the big member comes first, "no
  // signature found" when the program was already read.
  for (const auto& c : std::vector<tc>{
           {"before the program", {big, {"talvorine", prog}, {"release.sig", s}}, "no upgrade found"},
           {"between program and signature", {{"talvorine", prog}, big, {"release.sig", s}}, "no signature found"},
           {"64 MiB exactly is read past", {at64, {"talvorine", prog}, {"release.sig", s}}, ""},
       }) {
    const std::string bytes = makeArchive(c.members, true);
    // A run of one letter shrinks well: 64 MiB of it fit into less than 8 MiB (8 << 20 = 8388608
    // bytes), so it is the member's size that meets the limit and not the archive's.
    ASSERT_LT(bytes.size(), size_t(8) << 20) << "the archive is compressed";
    auto r = readZip(n, dir.string(), bytes, pub);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().Text();
      EXPECT_EQ(readFile(*r), prog) << c.what;
      stdfs::remove(*r);
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().Text(), c.want) << c.what;
    }
    EXPECT_TRUE(listing().empty()) << c.what << ": a temporary file was left";
  }
}

// The order of the calls matters. The refused upgrades come first and must not use up the
// process's single permit; the successful one uses it, so a call to To later in this process is
// refused.
TEST_F(Keyed, ToReplacesTheExecutableOnceAndKeepsTheOldBeside) {
  const std::string prog = "new program\n";
  const std::string name = "talvorine-macos-arm64-v1.3.0.tar.gz";
  const std::string good = makeArchive({{"talvorine-v1.3.0/talvorine", prog}, {"release.sig", sign(name, prog)}}, false);
  const std::string unsigned_ = makeArchive({{"talvorine", prog}}, false);
  // The handler refers to both archives, so they are declared before the server and outlive it.
  // Every path but /good gets the unsigned archive.
  httpstub::Server srv([&](const httpstub::Request& r) {
    EXPECT_EQ(r.headers.Get("Accept"), "application/octet-stream") << r.target;
    return httpstub::Reply{200, {}, r.target == "/good" ? good : unsigned_};
  });
  const stdfs::path exe = dir / "talvorine";
  writeFile(exe, "old program\n");
  auto release = [&](const std::string& path) {
    Release r;
    r.Tag = "v1.3.0";
    // An asset for another platform stands first. Taking it by mistake would fetch /elsewhere,
    // which serves the unsigned archive, and the good upgrade below would fail.
    r.Assets.push_back({srv.URL() + "/elsewhere", "talvorine-linux-amd64-v1.3.0.tar.gz", ""});
    r.Assets.push_back({srv.URL() + path, name, ""});
    return r;
  };
  // A refusal leaves everything as it was and the permit free.
  auto st = To(base::Background(), release("/unsigned"), {pub, exe.string()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no signature found");
  EXPECT_EQ(readFile(exe), "old program\n");
  // Neither a temporary file nor a talvorine.old may appear after a refusal.
  EXPECT_EQ(listing(), std::vector<std::string>{"talvorine"});

  Release none;
  none.Tag = "v1.3.0";
  st = To(base::Background(), none, {pub, exe.string()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "couldn't find a release to download");

  // That this succeeds after two refusals shows that both gave the permit back.
  ASSERT_TRUE(To(base::Background(), release("/good"), {pub, exe.string()}));
  EXPECT_EQ(readFile(exe), prog);
  EXPECT_EQ(readFile(dir / "talvorine.old"), "old program\n");
  EXPECT_EQ(listing(), (std::vector<std::string>{"talvorine", "talvorine.old"}));

  st = To(base::Background(), release("/good"), {pub, exe.string()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "upgrade already in progress");
}

TEST(SigningKey, IsAPublicKeyOnly) {
  const std::string_view k = SigningKey();
  EXPECT_NE(k.find("-----BEGIN PUBLIC KEY-----"), std::string_view::npos);
  // The header line of a PEM private key has the word PRIVATE in it whatever the key's type, as in
  // BEGIN EC PRIVATE KEY, so one search covers them all.
  EXPECT_EQ(k.find("PRIVATE"), std::string_view::npos);
}


#ifdef SELFUPGRADE_HELPER
// A helper process running from a copy of its program upgrades itself: the
// new bytes take the program's place, the old ones stay beside as ".old",
// and a second upgrade in the same process is refused.
TEST_F(Keyed, AProcessUpgradesItsOwnExecutable) {
  const stdfs::path exe = dir / "talvorine";
  // The helper replaces the file it runs from, so it runs from a copy and the built helper stays
  // intact for the next run.
  stdfs::copy_file(SELFUPGRADE_HELPER, exe);
  stdfs::permissions(exe, stdfs::perms::owner_all);
  const std::string original = readFile(exe);
  const std::string prog = "#!/bin/sh\necho upgraded\n";
  const std::string name = "talvorine-macos-arm64-v9.9.9.tar.gz";
  const std::string good = makeArchive({{"talvorine", prog}, {"release.sig", sign(name, prog)}}, false);
  // Signed for "x-" + name but served as name: the program and key are right, and only the name in
  // the signed message differs.
  const std::string otherName = makeArchive({{"talvorine", prog}, {"release.sig", sign("x-" + name, prog)}}, false);
  httpstub::Server srv([&](const httpstub::Request& r) {
    return httpstub::Reply{200, {}, r.target == "/good" ? good : otherName};
  });
  // Runs the copy through the shell and collects its standard output up to the end, one line for
  // each of its two upgrades.
  auto runHelper = [&](const std::string& path) {
    std::string out;
    FILE* p = ::popen((exe.string() + " " + (root / "pub.pem").string() + " v9.9.9 " + name + " " + srv.URL() + path +
                       " 2>/dev/null")
                          .c_str(),
                      "r");
    if (p == nullptr) return out;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The helper exits with 0 even when its upgrades are refused; another status means that it was
    // called wrongly or crashed.
    EXPECT_EQ(::pclose(p), 0);
    return out;
  };

  // Refused: the program and its folder stay as they were; the permit came
  // back, so the second call was refused for the same reason.
  EXPECT_EQ(runHelper("/other"), "incorrect signature\nincorrect signature\n");
  EXPECT_EQ(readFile(exe), original);
  EXPECT_EQ(listing(), std::vector<std::string>{"talvorine"});

  // This has to be the last run: afterwards the file at exe is the shell script from prog and no
  // longer the helper.
  EXPECT_EQ(runHelper("/good"), "ok\nupgrade already in progress\n");
  EXPECT_EQ(readFile(exe), prog);
  EXPECT_EQ(readFile(dir / "talvorine.old"), original);
  EXPECT_EQ(listing(), (std::vector<std::string>{"talvorine", "talvorine.old"}));
}
#endif

}  // namespace
}  // namespace talvorine::upgrade
