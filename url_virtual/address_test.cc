/*
 * Checks drive addresses from both ends. The first tests pin the exact text made for each of the
 * four drive kinds and what parsing fills in, the later ones feed awkward, broken and random
 * input. Settings mostly go through a create function and back through the matching parser, so a
 * change to one side has to keep the other in step. The random test runs on a fixed seed and
 * shares one template helper among the four kinds.
 */
#include "url_virtual/address.h"

#include <gtest/gtest.h>

#include <random>

#include "lib/base/jsonrec.h"

namespace quillora::url_virtual {
namespace {

TEST(SambaUrl, Examples) {
  DeviceVirtualAddSamba s;
  // Home names a server and a share, which become the first two path parts: \\nas\music gives
  // /nas/music. IP is separate from that server name and goes in the host position.
  s.Home = "\\\\nas\\music";
  s.IP = "10.0.0.5";
  s.Port = "445";
  s.RelativeDeviceID = "ABC";
  s.Domain = "WORKGROUP";
  std::string a = CreateSambaUrl(s);
  EXPECT_EQ(a, "smb://10.0.0.5:445/nas/music?rid=ABC&domain=WORKGROUP");
  auto p = ParseSambaUrlQs(a);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->settings.Home, "\\\\nas\\music");
  EXPECT_EQ(p->settings.IP, "10.0.0.5");
  EXPECT_EQ(p->settings.Port, "445");
  EXPECT_EQ(p->settings.RelativeDeviceID, "ABC");
  EXPECT_EQ(p->query.Get("rid"), "ABC");

  s.Home = "music";
  a = CreateSambaUrl(s);
  EXPECT_EQ(a, "smb://10.0.0.5:445/10.0.0.5/music?rid=ABC&domain=WORKGROUP");
  EXPECT_EQ(ParseSambaUrlQs(a)->settings.Home, "\\\\10.0.0.5\\music");

  // Forward slashes split Home just as backslashes do: server a, share b.
  s.Home = "/a/b/c";  // further parts are dropped
  s.Username = "bob";
  s.Password = "pw";
  EXPECT_EQ(CreateSambaUrl(s), "smb://bob:pw@10.0.0.5:445/a/b?rid=ABC&domain=WORKGROUP");
}

TEST(Addresses, DefaultsWhenParsing) {
  // The rows cover a missing port (445), an empty domain counting as a missing one, the first of
  // two domain parameters winning, and the brackets of an IPv6 host being removed.
  struct Case {
    std::string address, ip, port, domain, home;
  } smb[] = {
      {"smb://host/s/share", "host", "445", "WORKGROUP", "\\\\s\\share"},
      {"smb://u:p@host:1445/s/share?domain=", "host", "1445", "WORKGROUP", "\\\\s\\share"},
      {"smb://host:445/s/share?domain=CORP&domain=X", "host", "445", "CORP", "\\\\s\\share"},
      {"smb://[fe80::1]:445/s/share", "fe80::1", "445", "WORKGROUP", "\\\\s\\share"},
  };
  for (auto& c : smb) {
    auto p = ParseSambaUrlQs(c.address);
    ASSERT_TRUE(p) << c.address;
    EXPECT_EQ(p->settings.IP, c.ip) << c.address;
    EXPECT_EQ(p->settings.Port, c.port) << c.address;
    EXPECT_EQ(p->settings.Domain, c.domain) << c.address;
    EXPECT_EQ(p->settings.Home, c.home) << c.address;
  }
  // Without port, path and password the parser gives port 22, Home "/" and an empty password.
  auto f = ParseSftpUrlQs("sftp://me@host");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->settings.Port, "22");
  EXPECT_EQ(f->settings.IP, "host");
  EXPECT_EQ(f->settings.Home, "/");
  EXPECT_EQ(f->settings.Username, "me");
  EXPECT_EQ(f->settings.Password, "");

  DeviceVirtualAddSftp s;
  s.IP = "10.0.0.6";
  s.Port = "22";
  // The closing slash is dropped on the way in, so this Home would read back as /srv/data.
  s.Home = "/srv/data/";
  s.RelativeDeviceID = "R1";
  EXPECT_EQ(CreateSftpUrl(s), "sftp://10.0.0.6:22/srv/data?rid=R1");
  // The host key rides as a query parameter that older readers ignore.
  s.HostKey = "SHA256:ab+/c=";
  // The plus sign has to be escaped as %2B, since a query decoder commonly reads a bare one as a
  // space, which would change the fingerprint.
  EXPECT_EQ(CreateSftpUrl(s), "sftp://10.0.0.6:22/srv/data?rid=R1&hostkey=SHA256%3Aab%2B%2Fc%3D");
  auto k = ParseSftpUrlQs(CreateSftpUrl(s));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->settings.HostKey, "SHA256:ab+/c=");
  EXPECT_EQ(k->settings.RelativeDeviceID, "R1");
  // A query parameter that SMB does not use must not make the address fail.
  auto other = ParseSambaUrlQs("smb://h/share?rid=R1&hostkey=x");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->settings.RelativeDeviceID, "R1");
}

TEST(S3Url, EscapedValues) {
  DeviceVirtualAddS3 s;
  // The provider takes the host position, and every other setting travels in the query, with
  // BucketACL under the name bcl.
  s.Provider = "Minio";
  s.Region = "us-east-1";
  s.Endpoint = "https://10.0.0.7:9000";
  s.AccessKey = "AK";
  s.Password = "SK";
  s.ACL = "private";
  s.BucketACL = "private";
  std::string a = CreateS3Url(s);
  EXPECT_EQ(a,
            "s3://Minio?region=us-east-1&accessKey=AK&secretKey=SK&endpoint=https%3A%2F%2F10.0.0.7%3A9000"
            "&acl=private&bcl=private");
  auto p = ParseS3UrlQs(a);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->settings.Endpoint, "https://10.0.0.7:9000");
  EXPECT_EQ(p->settings.Region, "us-east-1");
  EXPECT_EQ(p->settings.Provider, "Minio");
  EXPECT_EQ(p->settings.Password, "SK");
  // The cloud's copy carries an empty secret.
  s.Password = "";
  // The parameter stays in place with an empty value; it is not left out.
  EXPECT_NE(CreateS3Url(s).find("&secretKey=&"), std::string::npos);
}

TEST(WebdavUrl, Forms) {
  DeviceVirtualAddWebdav s;
  s.RelativeDeviceID = "ABC";
  s.UserToken = "tok";
  s.URL = "http://10.0.0.9/dav";
  std::string a = CreateWebdavUrl(s);
  EXPECT_EQ(a, "webdav://VIRTUAL_WEBDAV_ABC.tok.10.0.0.9:80?l=http%3A%2F%2F10.0.0.9%2Fdav&u=&p=");
  auto p = ParseWebdavUrlQs(a);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->settings.RelativeDeviceID, "ABC");
  EXPECT_EQ(p->settings.UserToken, "tok");
  EXPECT_EQ(p->settings.Host, "10.0.0.9:80");
  EXPECT_EQ(p->settings.URL, "http://10.0.0.9/dav");

  // The port implied by https is 443, but one written in the URL wins.
  s.URL = "https://dav.example.org/x";
  EXPECT_EQ(ParseWebdavUrlQs(CreateWebdavUrl(s))->settings.Host, "dav.example.org:443");
  s.URL = "https://dav.example.org:8443/x";
  EXPECT_EQ(ParseWebdavUrlQs(CreateWebdavUrl(s))->settings.Host, "dav.example.org:8443");
  s.URL = "not a url";
  EXPECT_EQ(CreateWebdavUrl(s), "");

  // Without a relative device id there is no marker or token, and Host stands in the address as it
  // is.
  DeviceVirtualAddWebdav local;
  local.Host = "h:1";
  local.URL = "http://h:1/";
  EXPECT_EQ(CreateWebdavUrl(local), "webdav://h:1?l=http%3A%2F%2Fh%3A1%2F&u=&p=");
  EXPECT_EQ(ParseWebdavUrlQs(CreateWebdavUrl(local))->settings.Host, "h:1");

  // The marker is there but the token and host parts are not, which must be an error and not a
  // drive with empty fields.
  auto bad = ParseWebdavUrlQs("webdav://VIRTUAL_WEBDAV_ABC?l=x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "host not error");
}

TEST(Addresses, NotAnAddress) {
  // In order: empty text, no scheme, an empty scheme, an escape with no hex digits, an escape cut
  // short, and backslashes where the server name belongs.
  for (const char* a : {"", "nas/share", "://x", "smb://u:%zz@h/s", "smb://h/%4", "smb://\\nas/%5Cnas/"}) {
    EXPECT_FALSE(ParseSambaUrlQs(a)) << a;
  }
  // The lone percent sign before the @ is a bad escape inside the password, the case where an
  // error text could most easily quote it.
  auto e = ParseSftpUrlQs("sftp://u:secret%@h/");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text().find("secret"), std::string::npos) << "the error repeats the password";
}

// Every value comes back as it went in, whatever it holds.
TEST(Addresses, ValuesRoundTrip) {
  // The values hold the address's own delimiters, text outside ASCII, and text that already looks
  // escaped: decoding "a+b%20c" twice would turn its %20 into a space.
  const std::string odd[] = {":@/+&#%?= ", "a+b%20c", "пароль ü 密码", "%%41", "x&y=z#w"};
  for (const auto& v : odd) {
    DeviceVirtualAddSamba smb;
    smb.Username = v;
    smb.Password = v;
    smb.IP = "10.0.0.5";
    smb.Port = "445";
    smb.Home = "\\\\nas\\" + v;
    smb.RelativeDeviceID = v;
    smb.Domain = v;
    auto ps = ParseSambaUrlQs(CreateSambaUrl(smb));
    ASSERT_TRUE(ps) << v;
    EXPECT_EQ(ps->settings.Username, v);
    EXPECT_EQ(ps->settings.Password, v);
    EXPECT_EQ(ps->settings.RelativeDeviceID, v);
    EXPECT_EQ(ps->settings.Domain, v);
    // A slash inside the value would split the share into further parts, and those are dropped, so
    // Home is compared only for values without one.
    if (v.find('/') == std::string::npos) {
      EXPECT_EQ(ps->settings.Home, smb.Home) << v;
    }

    DeviceVirtualAddSftp sftp;
    sftp.Username = v;
    sftp.Password = v;
    sftp.IP = "h";
    sftp.Port = "22";
    sftp.Home = "/home/" + v;
    sftp.RelativeDeviceID = v;
    auto pf = ParseSftpUrlQs(CreateSftpUrl(sftp));
    ASSERT_TRUE(pf) << v;
    EXPECT_EQ(pf->settings.Username, v);
    EXPECT_EQ(pf->settings.Password, v);
    EXPECT_EQ(pf->settings.RelativeDeviceID, v);
    if (v.find("//") == std::string::npos) {
      EXPECT_EQ(pf->settings.Home, sftp.Home) << v;
    }

    DeviceVirtualAddS3 s3;
    s3.Provider = "Minio";
    s3.Region = v;
    s3.AccessKey = v;
    s3.Password = v;
    s3.Endpoint = v;
    s3.ACL = v;
    s3.BucketACL = v;
    auto p3 = ParseS3UrlQs(CreateS3Url(s3));
    ASSERT_TRUE(p3) << v;
    for (auto* f : {&p3->settings.Region, &p3->settings.AccessKey, &p3->settings.Password, &p3->settings.Endpoint,
                    &p3->settings.ACL, &p3->settings.BucketACL}) {
      EXPECT_EQ(*f, v);
    }

    // Host is set here because URL holds the odd value, from which no host could be taken.
    DeviceVirtualAddWebdav dav;
    dav.RelativeDeviceID = "ABC";
    dav.UserToken = "tok";
    dav.Host = "h:80";
    dav.URL = v;
    dav.Username = v;
    dav.Password = v;
    auto pw = ParseWebdavUrlQs(CreateWebdavUrl(dav));
    ASSERT_TRUE(pw) << v;
    EXPECT_EQ(pw->settings.URL, v);
    EXPECT_EQ(pw->settings.Username, v);
    EXPECT_EQ(pw->settings.Password, v);
  }
}

// The secret sits in a different place in each address: the secretKey parameter for S3, the part
// before the @ for SMB, and the p parameter for WebDAV.
TEST(Addresses, RedactKeepsNoSecret) {
  DeviceVirtualAddS3 s3;
  s3.Provider = "Minio";
  s3.Password = "topsecret";
  s3.AccessKey = "AK";
  DeviceVirtualAddSamba smb;
  smb.Username = "bob";
  smb.Password = "topsecret";
  smb.IP = "h";
  smb.Port = "445";
  smb.Home = "s/x";
  DeviceVirtualAddWebdav dav;
  dav.Host = "h";
  dav.Password = "topsecret";
  for (const auto& a : {CreateS3Url(s3), CreateSambaUrl(smb), CreateWebdavUrl(dav)}) {
    std::string r = RedactAddress(a);
    EXPECT_EQ(r.find("topsecret"), std::string::npos) << r;
    EXPECT_FALSE(r.empty());
  }
  // Redacting keeps what identifies the drive: user, host and port.
  EXPECT_NE(RedactAddress(CreateSambaUrl(smb)).find("bob@h:445"), std::string::npos);
}

// What the fuzz target checks, over seeded random addresses: whatever
// parses makes an address that, after at most one normalising round, parses
// back to the same settings and is made again unchanged.
template <typename S>
void FixedPoint(const std::string& text, base::Result<Parsed<S>> (*parse)(std::string_view),
                std::string (*create)(const S&)) {
  // A text that does not parse, or whose settings give no address, ends the check without failing.
  // From there on, each address made must parse.
  auto first = parse(text);
  if (!first) return;
  std::string a = create(first->settings);
  if (a.empty()) return;
  // One round may normalise (an SMB share path with a missing part gets
  // the host as its server); from then on nothing changes.
  auto second = parse(a);
  ASSERT_TRUE(second) << text << " -> " << a;
  std::string b = create(second->settings);
  auto third = parse(b);
  ASSERT_TRUE(third) << text << " -> " << b;
  ASSERT_EQ(create(third->settings), b) << text;
  auto fourth = parse(create(third->settings));
  ASSERT_TRUE(fourth);
  // The records are compared as JSON, which covers the fields that JsonFields lists.
  ASSERT_EQ(base::ToJson(fourth->settings), base::ToJson(third->settings)) << text;
}

TEST(Addresses, ParseCreateParseIsAFixedPoint) {
  const std::string alphabet = "ab:@/?#&=%+ .[]_-~\\AZ09";
  const char* heads[] = {"smb://", "sftp://", "s3://", "webdav://", "webdav://VIRTUAL_WEBDAV_", "x://"};
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // The 6 has to match the number of heads.
    std::string t = heads[rng() % 6];
    int n = static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) {
      if (rng() % 7 == 0) {
        // The first digit comes from 17 characters including z, so about one escape in 17 is
        // invalid, such as %z3. The mixed letter case checks that both cases of hex digits are
        // handled.
        t += "%" + std::string(1, "0123456789ABCDEFz"[rng() % 17]) + std::string(1, "0123456789abcdef"[rng() % 16]);
      } else {
        t += alphabet[rng() % alphabet.size()];
      }
    }
    // Each text goes to all four parsers whatever its scheme, so addresses of another kind are
    // tried as well.
    FixedPoint(t, &ParseSambaUrlQs, &CreateSambaUrl);
    FixedPoint(t, &ParseSftpUrlQs, &CreateSftpUrl);
    FixedPoint(t, &ParseS3UrlQs, &CreateS3Url);
    FixedPoint(t, &ParseWebdavUrlQs, &CreateWebdavUrl);
    // A failed ASSERT only leaves FixedPoint, so the loop has to stop itself at the first failing
    // text.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace quillora::url_virtual
