/*
 * Checks the request signer against botocore and pins the percent-encoding it rests on. The
 * comparison test signs a table of requests with Authorization, writes the same requests as JSON
 * lines, has a Python script sign them and compares the two results line by line. Both sides
 * depend on the order of the table: the n-th line printed must belong to the n-th case. The second
 * test needs no Python and checks UriEncode and CanonicalQuery on literal values.
 */
#include "lib/sigv4/sigv4.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>

namespace quillora::sigv4 {
namespace {

// The reference signer: python3-botocore signs each request of the table
// (read as JSON lines) and prints one Authorization per line.
constexpr const char* kBotocore = R"PY(
import json, sys
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
for line in open(sys.argv[1]):
    c = json.loads(line)
    req = AWSRequest(method=c["method"], url=c["url"], data=c["body"].encode())
    for k, v in c["headers"].items():
        req.headers[k] = v
    auth = S3SigV4Auth(Credentials(c["ak"], c["sk"]), "s3", c["region"])
    req.context["timestamp"] = c["date"]
    cr = auth.canonical_request(req)
    sts = auth.string_to_sign(req, cr)
    sig = auth.signature(sts, req)
    scope = "/".join([c["date"][:8], c["region"], "s3", "aws4_request"])
    signed = ";".join(sorted(auth.headers_to_sign(req).keys()))
    print("AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s" % (c["ak"], scope, signed, sig))
)PY";

// Quotes s as a JSON string. Bytes from 0x80 up are copied unchanged, so UTF-8 text such as ü
// stays UTF-8. ch must be unsigned: as negative chars those bytes would land in the
// control-character branch.
std::string json(const std::string& s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20) {
      // The backslash, the u, four hex digits and the closing zero take 7 bytes, so 8 are enough.
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", ch);
      out += b;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

TEST(SigV4, SameAuthorizationAsBotocore) {
  if (std::system("python3 -c 'import botocore' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-botocore is not installed (scripts/packages/clouddrive.txt)";
  }
  struct Case {
    std::string method, bucket, key;
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> extra;  // lower-case names
    std::string body;
    // When set, the literal UNSIGNED-PAYLOAD is signed in place of the body's hash.
    bool unsignedPayload = false;
    std::string region = "us-east-1";
  } cases[] = {
      {"GET", "bk", "", {}, {}, ""},
      {"GET", "bk", "", {{"list-type", "2"}, {"delimiter", "/"}, {"prefix", "dir/ü sub/"}}, {}, ""},
      {"GET", "bk", "", {{"list-type", "2"}, {"continuation-token", "1a+b/c=="}, {"prefix", ""}}, {}, ""},
      {"PUT", "bk", "a b/ü+&=?.txt", {}, {{"content-type", "text/plain"}, {"x-amz-meta-mtime", "1700000000.5"}}, "data"},
      {"PUT", "bk", "~tilde-._/%percent*star", {}, {}, std::string(3000, 'z'), true},
      {"GET", "bk", "big.bin", {}, {{"range", "bytes=10-14"}}, ""},
      {"PUT", "bk", "copy of/ö", {}, {{"x-amz-copy-source", "/bk/src%20file/%C3%BC"}, {"x-amz-metadata-directive", "REPLACE"}}, ""},
      {"POST", "bk", "multi", {{"uploads", ""}}, {}, "", false, "eu-central-1"},
      {"PUT", "bk", "multi", {{"partNumber", "3"}, {"uploadId", "id/with+plus"}}, {}, "part", true},
      {"DELETE", "bk", "multi", {{"uploadId", "id/with+plus"}}, {}, ""},
      {"GET", "", "", {}, {}, ""},
  };
  const Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
  const std::string date = "20261216T120000Z";
  char dir[] = "/tmp/sigv4-XXXXXX";
  // mkdtemp fills in the X characters of dir in place, so the paths below can only be built after
  // it.
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string table = std::string(dir) + "/table.jsonl", script = std::string(dir) + "/sign.py";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before Python opens it.
  std::ofstream(script) << kBotocore;
  std::vector<std::string> ours;
  {
    // The enclosing block ends before the command runs, so the table is flushed and closed by
    // then.
    std::ofstream out(table);
    for (auto& c : cases) {
      SignInput in;
      in.method = c.method;
      // Slashes are escaped in the bucket but kept in the key: bk and "a b/ü+&=?.txt" give
      // /bk/a%20b/%C3%BC%2B%26%3D%3F.txt. An empty key adds no second slash, and an empty bucket
      // leaves just "/".
      in.canonicalURI = "/" + (c.bucket.empty() ? "" : UriEncode(c.bucket, true) + (c.key.empty() ? "" : "/" + UriEncode(c.key, false)));
      in.canonicalQuery = CanonicalQuery(c.query);
      in.amzDate = date;
      in.region = c.region;
      in.service = "s3";
      in.payloadHash = c.unsignedPayload ? "UNSIGNED-PAYLOAD" : Sha256Hex(c.body);
      in.headers = c.extra;
      in.headers["host"] = "127.0.0.1:9000";
      in.headers["x-amz-date"] = date;
      // The script passes this header on to botocore, which takes the payload hash from it, so
      // UNSIGNED-PAYLOAD enters both signatures.
      in.headers["x-amz-content-sha256"] = in.payloadHash;
      ours.push_back(Authorization(creds, in));
      std::string url = "http://127.0.0.1:9000" + in.canonicalURI + (in.canonicalQuery.empty() ? "" : "?" + in.canonicalQuery);
      out << "{\"method\":" << json(c.method) << ",\"url\":" << json(url) << ",\"body\":" << json(c.body)
          << ",\"ak\":" << json(creds.accessKeyId) << ",\"sk\":" << json(creds.secretAccessKey)
          << ",\"region\":" << json(c.region) << ",\"date\":" << json(date) << ",\"headers\":{";
      bool first = true;
      for (auto& [k, v] : in.headers) {
        if (k == "host") continue;  // botocore takes it from the URL
        out << (first ? "" : ",") << json(k) << ":" << json(v);
        first = false;
      }
      out << "}}\n";
    }
  }
  std::string cmd = "python3 " + script + " " + table;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) got.append(buf, n);
  int rc = ::pclose(p);
  // Removed after pclose has waited for the script, and before its status is asserted, so a
  // failing script leaves no directory behind.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(rc, 0) << got;
  std::istringstream lines(got);
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << "botocore answered " << i << " lines";
    EXPECT_EQ(ours[i], line) << "case " << i << ": " << cases[i].method << " /" << cases[i].bucket << "/" << cases[i].key;
  }
}

TEST(SigV4, UriEncodeKeepsOnlyUnreserved) {
  EXPECT_EQ(UriEncode("a b/ü~._-*", false), "a%20b/%C3%BC~._-%2A");
  EXPECT_EQ(UriEncode("a/b", true), "a%2Fb");
  // Pairs come out ordered by name, and a name with an empty value keeps its equals sign.
  EXPECT_EQ(CanonicalQuery({{"b", "2"}, {"a", "x y"}, {"uploads", ""}}), "a=x%20y&b=2&uploads=");
}

}  // namespace
}  // namespace quillora::sigv4
