/*
 * Checks hashing, the password file, the configuration text and the user update against fixed
 * values, exact text and awkward input. Several tests walk a table of inputs and wanted results
 * and print the failing input. SampleConfig and kGlobal form a pair: the first fills the settings,
 * the second is the exact text they must render to. Hashes in the other tests come from NtHash,
 * which has its own test against fixed values.
 */
#include "samba/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "samba/md4.h"

namespace quillora::samba {
namespace {

std::string Hex(const std::array<uint8_t, 16>& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) out += {kHex[b >> 4], kHex[b & 15]};
  return out;
}

// The lengths matter as much as the text. MD4 works in 64-byte blocks and appends a padding byte
// and an 8-byte length: the 62-byte input has no room left for them, so they spill into a second
// block, and the 80-byte input itself crosses a block.
TEST(Md4, Rfc1320Vectors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(Md4(c.in)), c.want) << c.in;
}

// UTF-16 goes into the hash low byte first: U+1F600 is D83D DE00 and is hashed as 3D D8 00 DE. The
// last two rows pass a byte count because a plain literal would end at its zero byte.
TEST(NtHash, KnownPasswords) {
  struct Case {
    std::string password, want;
  } cases[] = {
      // The empty password still has a hash (MD4 of nothing).
      {"", "31D6CFE0D16AE931B73C59D7E0C089C0"},
      {"password", "88710D362516B0F75D6E48043025A8D9"},
      // MS-NLMP's worked example.
      {"Password", "A4E95E29D8383AC9F976D93D529F1951"},
      // UTF-16, not UTF-8: one code unit for é, a surrogate pair for 😀.
      {"\xC3\xA9", Hex(Md4(std::string("\xE9\x00", 2)))},
      {"\xF0\x9F\x98\x80", Hex(Md4(std::string("\x3D\xD8\x00\xDE", 4)))},
  };
  for (auto& c : cases) {
    // Hex gives lower case and NtHash upper case; the cast keeps the argument of toupper from
    // being negative.
    for (char& ch : c.want) ch = char(std::toupper(uint8_t(ch)));
    EXPECT_EQ(NtHash(c.password), c.want) << c.password;
  }
}

// The second pair differs in its last digit only, so the whole length must be compared. An empty
// stored hash must match nothing.
TEST(HashEqual, IgnoresCaseAndLength) {
  EXPECT_TRUE(HashEqual("8846f7eaee8fb117ad06bdd830b7586c", "88710D362516B0F75D6E48043025A8D9"));
  EXPECT_FALSE(HashEqual("88710D362516B0F75D6E48043025A8D9", "889E90D19D64AD8334A400C0893538F1"));
  EXPECT_FALSE(HashEqual("", "88710D362516B0F75D6E48043025A8D9"));
}

TEST(SmbPasswd, LineOfAUser) {
  std::string h = NtHash("secret");
  EXPECT_EQ(GenSmbPasswd({{"ualice", "", h}}),
            "ualice:0:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:" + h + ":[U          ]:LCT-64D31922:\n");
  // Without a stored hash the plain password's hash is written; the plain
  // password itself never is.
  std::string out = GenSmbPasswd({{"ubob", "secret", ""}});
  EXPECT_NE(out.find(h), std::string::npos);
  EXPECT_EQ(out.find("secret"), std::string::npos);
}

// Five of the seven names hold a forbidden character, and uok has a good name but a malformed
// stored hash. Each of these users is dropped whole, not repaired, which leaves one line for the
// name with blanks.
TEST(SmbPasswd, NoNameAddsALine) {
  std::string h = NtHash("x");
  std::vector<SmbUser> users = {
      {"u a\nuevil:0:XX:" + h, "x", ""}, {"u:b", "x", ""}, {"u\"c", "x", ""}, {"u%d", "x", ""},
      {"u\\e", "x", ""},                {"uok", "", "not-a-hash\nuevil"}, {"u with blank", "x", ""},
  };
  std::string out = GenSmbPasswd(users);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_TRUE(out.starts_with("u with blank:0:")) << out;
}

// Five parts need at least four colons. ushort has three and is skipped; ufour has four, and its
// empty fifth part is enough; umany has more, and the surplus stays in the fifth part together
// with the carriage return.
TEST(SmbPasswd, Reading) {
  std::string h = NtHash("p");
  std::string text =
      "ualice:0:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:" + h + ":[U          ]:LCT-64D31922:\n"  // five+ colons
      "ushort:0:XX:" + h + "\n"                                                            // three colons
      "ufour:0:XX:" + h + ":\n"                                                            // exactly four
      "ubad:0:XX:nothex:\n"
      "\n"
      "umany:0:XX:" + h.substr(0, 16) + std::string(16, 'a') + ":a:b:c:d\r\n";
  auto users = ParseSmbPasswd(text);
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0].Name, "ualice");
  EXPECT_EQ(users[0].HashPasswd, h);
  EXPECT_EQ(users[0].Password, "");
  EXPECT_EQ(users[1].Name, "ufour");
  EXPECT_EQ(users[2].Name, "umany");
  EXPECT_EQ(users[2].HashPasswd, h.substr(0, 16) + std::string(16, 'A'));
  // A line longer than 64 KiB ends the reading.
  auto cut = ParseSmbPasswd(std::string(70 * 1024, 'x') + "\nualice:0:X:" + h + ":\n");
  // The long line stands first, so the well-formed ualice line behind it must not be reached: 70 *
  // 1024 is over 65536.
  EXPECT_TRUE(cut.empty());
  EXPECT_TRUE(LoadSmbPasswd("/nonexistent/smbpasswd").empty());
}

TEST(SmbPasswd, RoundTrip) {
  std::vector<SmbUser> users = {{"ualice", "a", ""}, {"ubob", "", NtHash("b")}};
  auto back = ParseSmbPasswd(GenSmbPasswd(users));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].HashPasswd, NtHash("a"));
  EXPECT_EQ(back[1].HashPasswd, NtHash("b"));
}

// Blanks and bytes from 0x80 up are allowed. A comparison of signed chars with 0x20 would take the
// UTF-8 bytes of the third name for control characters and refuse it.
TEST(UserNames, Validity) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"ualice", true}, {"u alice", true}, {"u\xC3\xA9t\xC3\xA9", true}, {"", false},
      {"u\n", false},   {"u\t", false},    {"u\x7f", false},             {"u:", false},
      {"u\"", false},   {"u%U", false},    {"DOM\\u", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidSmbUserName(c.name), c.ok) << c.name;
  EXPECT_EQ(SmbUserList({"ualice", "u bob", "uc,d"}), "ualice \"u bob\" \"uc,d\"");
  EXPECT_EQ(SmbUserList({}), "");
}

// Bytes are replaced one for one: the bracket, line break and bracket become three underscores,
// and é, two bytes in UTF-8, becomes two.
TEST(ShareNames, OnlySafeBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"photos", "photos"}, {"my-docs_2.old", "my-docs_2.old"}, {"a]\n[global", "a___global"},
      {"a b", "a_b"},       {"\xC3\xA9", "__"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeShareName(c.in), c.want) << c.in;
}

TEST(SharePaths, Validity) {
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {"/home/a/Photos", true}, {"/home/a/My Photos", true}, {"relative", false}, {"", false},
      {"/a\npath = /", false},  {"/a%U", false},             {"/a\x01", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeSharePath(c.in), c.ok) << c.in;
}

// Each value set here appears in kGlobal, so change the two together. Tests add the shares they
// need.
SmbConfig SampleConfig() {
  SmbConfig c;
  c.ConfigPath = "/data/samba/conf";
  c.Interface = "127.0.0.1 192.168.1.20";
  c.DisableSendFile = "#";
  c.Hiddens = ".quillora_data/.quillora_recycle";
  c.Port1 = 10045;
  c.Port2 = 10039;
  c.LogLevel = 1;
  return c;
}

// Compared byte for byte, so even the blank after the smbpasswd path counts. The "#" of
// DisableSendFile stands before the indent, and Hiddens follows the fixed veto names after a "/".
const char kGlobal[] =
    "[global]\n"
    "        netbios name = Quillora\n"
    "        interfaces = 127.0.0.1 192.168.1.20\n"
    "        server string = Samba on Quillora\n"
    "        unix charset = UTF-8\n"
    "        workgroup = WORKGROUP\n"
    "        deadtime = 15\n"
    "        enable core files = no\n"
    "        guest ok = no\n"
    "        security = user\n"
    "        passdb backend = smbpasswd\n"
    "        smb passwd file = /data/samba/conf/etc/samba/smbpasswd \n"
    "        socket options = IPTOS_LOWDELAY TCP_NODELAY SO_KEEPALIVE\n"
    "#        use sendfile = yes\n"
    "        load printers = No\n"
    "        printcap name = /dev/null\n"
    "        disable spoolss = yes\n"
    "        printing = bsd\n"
    "        disable netbios = Yes\n"
    "        veto files = /Thumbs.db/.DS_Store/._.DS_Store/.apdisk/.quillora_data/.quillora_recycle\n"
    "        delete veto files = yes\n"
    "        smb ports = 10045 10039\n"
    "        state directory = /data/samba/conf/var\n"
    "        log file = /data/samba/conf/var/log/smbd.log\n"
    "        log level = 1\n"
    "        lock directory = /data/samba/conf/var/lock\n"
    "        pid directory = /data/samba/conf/var/lock\n"
    "        private directory = /data/samba/conf/etc/samba\n"
    "        cache directory = /data/samba/conf/cache\n"
    "        ncalrpc dir = /data/samba/conf/var/run/samba\n";

TEST(SmbConf, GlobalOnlyWithoutShares) { EXPECT_EQ(GenSmbConfig(SampleConfig()), kGlobal); }

TEST(SmbConf, SharesByteForByte) {
  auto c = SampleConfig();
  c.DisableSendFile = "";
  c.Shares = {{"share", "/data/share", "ualice \"u bob\"", "", "ualice \"u bob\""},
              {"photos", "/home/a/Photos", "ualice", "\"u bob\"", "ualice"}};
  std::string want = kGlobal;
  // An empty DisableSendFile takes away the "#" alone; the indent behind it stays.
  want.replace(want.find("#        use"), 1, "");
  want +=
      "\n[share]\n"
      "        path = /data/share\n"
      "        create mask = 0666\n"
      "        directory mask = 0777\n"
      "        read only = yes\n"
      "        browseable = yes\n"
      "        inherit owner = yes\n"
      "        valid users = ualice \"u bob\"\n"
      "        write list = ualice \"u bob\"\n"
      "        fruit:encoding = native\n"
      "        fruit:metadata = stream\n"
      "        fruit:veto_appledouble = no\n"
      "        hide unreadable = Yes\n"
      "        access based share enum = Yes\n"
      "        vfs objects = catia fruit streams_xattr\n"
      "\n[photos]\n"
      "        path = /home/a/Photos\n"
      "        create mask = 0666\n"
      "        directory mask = 0777\n"
      "        read only = yes\n"
      "        browseable = yes\n"
      "        inherit owner = yes\n"
      "        valid users = ualice\n"
      "        write list = ualice\n"
      "        fruit:encoding = native\n"
      "        fruit:metadata = stream\n"
      "        fruit:veto_appledouble = no\n"
      "        hide unreadable = Yes\n"
      "        access based share enum = Yes\n"
      "        vfs objects = catia fruit streams_xattr\n"
      "        invalid users = \"u bob\"\n";
  EXPECT_EQ(GenSmbConfig(c), want);
}

// Whatever the shares hold, the file has the template's lines, one section
// per safe share and nothing else.
TEST(SmbConf, NoInputAddsALineOrSection) {
  // The first and last shares are kept, less their line breaks; the two between them have a path
  // with a line break or a "%" and are left out whole.
  auto c = SampleConfig();
  c.Shares = {{"a]\n[evil", "/ok", "ua\nguest ok = yes", "", "ua"},
              {"bad path", "/x\n[evil2]", "ua", "", "ua"},
              {"pct", "/x/%U", "ua", "", "ua"},
              {"fine", "/fine", "ua", "ub\rinclude = /etc/passwd", "ua"}};
  std::string out = GenSmbConfig(c);
  size_t sections = 0;
  for (size_t i = 0; i < out.size(); i++) {
    if (out[i] == '[' && (i == 0 || out[i - 1] == '\n')) sections++;
  }
  EXPECT_EQ(sections, 3u) << out;  // global, a___evil, fine
  // The added words may survive inside the value that carried them, but must not begin a line. The
  // template's own "guest ok" line is indented, so this search does not meet it.
  EXPECT_EQ(out.find("\nguest ok = yes"), std::string::npos);
  EXPECT_EQ(out.find("\ninclude"), std::string::npos);
  EXPECT_EQ(out.find("%U"), std::string::npos);
  EXPECT_NE(out.find("[a___evil]"), std::string::npos);
  // Each line is cut at its line break, so the loop needs a text whose last line ends in one.
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    EXPECT_TRUE(line.empty() || line.starts_with("[") || line.starts_with("        ") ||
                line.starts_with("#        "))
        << line;
  }
}

// ualice keeps the stored hash because there is no plain password to compute one from, ugone is
// not listed and goes, and ubob's plain password wins over the older stored hash.
TEST(UpdateSambaUsers, DropsAndRehashes) {
  SmbConfig c;
  c.Users = {{"ualice", "", NtHash("a")}, {"ugone", "", NtHash("g")}, {"ubob", "newb", NtHash("oldb")}};
  UpdateSambaUsers(c, {"ualice", "ubob"});
  ASSERT_EQ(c.Users.size(), 2u);
  EXPECT_EQ(c.Users[0].HashPasswd, NtHash("a"));  // loaded hashes stay while the name stays
  EXPECT_EQ(c.Users[1].HashPasswd, NtHash("newb"));
  // An empty list does not mean "no change": it drops every user.
  UpdateSambaUsers(c, {});
  EXPECT_TRUE(c.Users.empty());
}

}  // namespace
}  // namespace quillora::samba
