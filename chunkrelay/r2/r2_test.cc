#include "chunkrelay/r2/r2.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "chunkrelay/r2/testing_s3.h"
#include "chunkrelay/range_transfer/range_transfer.h"
#include "lib/fs/basicfs.h"
#include "lib/tlsconn/testing_util.h"
#include "speedtest/task/task.h"

namespace quillora::chunkrelay::r2 {
namespace {

using namespace std::chrono_literals;
namespace tt = tlsconn::testing;

const Credentials kCreds{"0a1b2c3d4e5f60718293a4b5c6d7e8f9",
                         "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"};
constexpr char kAccount[] = "acct";
constexpr char kDomain[] = "r2.test";
constexpr char kBucket[] = "relay";
constexpr char kBucketHost[] = "relay.acct.r2.test";

// A test CA, the stand-in's certificate for the bucket's name (and
// 127.0.0.1), and one for another name.
class Fixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new tt::Pki();
    ASSERT_TRUE(pki_->MakeCa("ca"));
    ASSERT_TRUE(pki_->MakeCert("bucket", "ca", kBucketHost, std::string("DNS:") + kBucketHost + ",IP:127.0.0.1"));
    ASSERT_TRUE(pki_->MakeCert("other", "ca", "other.test", "DNS:other.test"));
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    stand_ = std::make_unique<testing::S3Stand>(pki_->Pem("bucket"), pki_->Key("bucket"), kBucketHost, kCreds);
  }
  Options Opts(int port) {
    Options o;
    o.endpointDomain = kDomain;
    o.port = port;
    o.roots = tlsconn::CertPool::New();
    EXPECT_TRUE(o.roots->AppendPEM(pki_->Pem("ca")));
    return o;
  }
  // A client pinned to the stand-in (the bucket's name never resolves).
  std::unique_ptr<R2StorageV1> Client(Options o) {
    auto s = NewR2StorageV1(kBucket, kAccount, kCreds.accessKeyId, kCreds.secretAccessKey, std::move(o));
    EXPECT_TRUE(s);
    (*s)->ChangeEndpointIP("127.0.0.1", 10ms);
    return std::move(*s);
  }
  std::unique_ptr<R2StorageV1> Client() { return Client(Opts(stand_->Port())); }

  static tt::Pki* pki_;
  std::unique_ptr<testing::S3Stand> stand_;
};
tt::Pki* Fixture::pki_ = nullptr;

// A reader without Seek.
struct PlainReader : base::Reader {
  base::StringReader r{"abc"};
  base::Result<size_t> Read(std::span<char> b) override { return r.Read(b); }
};

TEST(SigV4, KnownRequest) {
  // The published example of a signed GET of an object with a range.
  SignInput in;
  in.method = "GET";
  in.canonicalURI = "/test.txt";
  in.headers = {{"host", "examplebucket.s3.amazonaws.com"},
                {"range", "bytes=0-9"},
                {"x-amz-content-sha256", std::string(kEmptyPayloadHash)},
                {"x-amz-date", "20130524T000000Z"}};
  in.payloadHash = std::string(kEmptyPayloadHash);
  in.amzDate = "20130524T000000Z";
  in.region = "us-east-1";
  in.service = "s3";
  Credentials c{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
  EXPECT_EQ(Signature(c, in), "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(UriEncode("a b/c~d+e", false), "a%20b/c~d%2Be");
  EXPECT_EQ(CanonicalQuery({{"prefix", "a/b"}, {"list-type", "2"}}), "list-type=2&prefix=a%2Fb");
}

TEST_F(Fixture, ObjectsRoundTripAndErrors) {
  auto s = Client();
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + (i >> 9));
  base::StringReader body(big);
  ASSERT_TRUE(s->UploadFile(base::Background(), "day/file name+1/0", body));
  EXPECT_TRUE(stand_->Get("day/file name+1/0") == big);
  auto got = s->DownloadFile(base::Background(), "day/file name+1/0");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(*base::ReadAll(**got) == big);
  ASSERT_TRUE((*got)->Close());

  // An upload goes on from the reader's position.
  base::StringReader tail("0123456789");
  ASSERT_TRUE(tail.Seek(4, base::Whence::kStart));
  ASSERT_TRUE(s->UploadFile(base::Background(), "t", tail));
  EXPECT_EQ(stand_->Get("t"), "456789");

  EXPECT_EQ(*s->IsExists("t"), true);
  EXPECT_EQ(*s->IsExists("missing"), false);
  auto miss = s->DownloadFile(base::Background(), "missing");
  ASSERT_FALSE(miss);
  EXPECT_TRUE(miss.error().Is(base::ErrNotExist()));
  ASSERT_TRUE(s->RemoveFile("t"));
  EXPECT_FALSE(stand_->Get("t"));
  EXPECT_EQ(*s->IsExists("t"), false);

  PlainReader plain;
  size_t before = stand_->requests.size();
  auto e = s->UploadFile(base::Background(), "x", plain);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "file is not seekable");
  EXPECT_EQ(stand_->requests.size(), before);  // the bucket was not asked
  EXPECT_EQ(stand_->badSignatures, 0);
  // Requests after the first reuse the connection.
  EXPECT_EQ(stand_->accepted, 1);
}

TEST_F(Fixture, OtherErrorsAreWrapped) {
  auto s = Client();
  stand_->Put("k", "v");
  stand_->hook = [](const httpserver::Request&) { return testing::S3Stand::Answer{500, "InternalError", "boom"}; };
  struct Case {
    std::string prefix;
    std::function<std::optional<base::Error>()> call;
  } cases[] = {
      {"failed to get object: ", [&]() -> std::optional<base::Error> {
         auto r = s->DownloadFile(base::Background(), "k");
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"failed to put object: ", [&]() -> std::optional<base::Error> {
         base::StringReader b("x");
         auto r = s->UploadFile(base::Background(), "k", b);
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"failed to delete object: ", [&]() -> std::optional<base::Error> {
         auto r = s->RemoveFile("k");
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"failed to check object existence: ", [&]() -> std::optional<base::Error> {
         auto r = s->IsExists("k");
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"failed to list objects: ", [&]() -> std::optional<base::Error> {
         auto r = s->ListDir("/");
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"failed to list objects in directory: ", [&]() -> std::optional<base::Error> {
         auto r = s->RemoveAllInDir("a/");
         return r ? std::nullopt : std::optional(r.error());
       }},
  };
  for (auto& c : cases) {
    auto e = c.call();
    ASSERT_TRUE(e) << c.prefix;
    EXPECT_EQ(e->Text().rfind(c.prefix, 0), 0u) << e->Text();
    EXPECT_EQ(S3Code(*e), c.prefix.find("existence") != std::string::npos ? "500" : "InternalError") << e->Text();
  }
  // A missing object in a listing call is the not-found error.
  stand_->hook = [](const httpserver::Request&) { return testing::S3Stand::Answer{404, "NoSuchKey", "gone"}; };
  auto l = s->ListDir("/");
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Is(base::ErrNotExist()));
}

TEST_F(Fixture, ListAndRemoveAll) {
  auto s = Client();
  for (auto k : {"a/1", "a/2", "a/b/3", "a/c/4", "top", "z/5"}) stand_->Put(k, "x");
  for (std::string root : {"/", "."}) {
    auto r = s->ListDir(root);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<std::string>{"a/", "z/", "top"})) << root;
  }
  auto r = s->ListDir("a/");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"a/b/", "a/c/", "a/1", "a/2"}));

  stand_->maxKeys = 2;  // three pages
  ASSERT_TRUE(s->RemoveAllInDir("a/"));
  EXPECT_FALSE(stand_->Get("a/1"));
  EXPECT_FALSE(stand_->Get("a/c/4"));
  EXPECT_TRUE(stand_->Get("top"));
  EXPECT_TRUE(stand_->Get("z/5"));
  // A failing delete stops the loop and names its key.
  for (auto k : {"d/1", "d/2"}) stand_->Put(k, "x");
  stand_->hook = [](const httpserver::Request& q) {
    return q.method == "DELETE" ? testing::S3Stand::Answer{403, "AccessDenied", "no"} : testing::S3Stand::Answer{};
  };
  auto e = s->RemoveAllInDir("d/");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text().rfind("failed to delete object d/1: ", 0), 0u) << e.error().Text();
}

TEST(Pinning, LowerLatencyOnly) {
  base::ManualClock clock;
  ipResolver r("acct.r2.test", clock);
  EXPECT_EQ(r.Resolve("relay.acct.r2.test"), (std::pair<std::string, bool>{"relay.acct.r2.test", false}));
  r.ChangeIP("10.0.0.1", 50ms);
  auto t1 = r.IP().second;
  clock.Advance(1s);
  r.ChangeIP("10.0.0.2", 80ms);
  EXPECT_EQ(r.IP(), (std::pair<std::string, base::TimePoint>{"10.0.0.1", t1}));
  r.ChangeIP("10.0.0.9", 50ms);  // equal: no change
  EXPECT_EQ(r.IP().first, "10.0.0.1");
  r.ChangeIP("10.0.0.3", 20ms);
  EXPECT_EQ(r.IP().first, "10.0.0.3");
  EXPECT_EQ(r.IP().second, t1 + 1s);
  struct Case {
    const char* host;
    bool pinned;
  } cases[] = {{"acct.r2.test", true},   {"relay.acct.r2.test", true}, {"a.b.acct.r2.test", true},
               {"xacct.r2.test", false}, {"r2.test", false},           {"other.test", false}};
  for (auto& c : cases) {
    auto [to, pinned] = r.Resolve(c.host);
    EXPECT_EQ(pinned, c.pinned) << c.host;
    EXPECT_EQ(to, c.pinned ? "10.0.0.3" : c.host);
  }
}

TEST(Pinning, FailingAddressIsDroppedAndANewSelectionReplaces) {
  base::ManualClock clock;
  ipResolver r("acct.r2.test", clock);
  r.ChangeIP("10.0.0.1", 0ms);
  r.ChangeIP("10.0.0.2", 0ms);
  EXPECT_EQ(r.IP().first, "10.0.0.1");  // a latency-0 pin is never beaten
  r.ReplaceIP("10.0.0.2", 0ms);
  EXPECT_EQ(r.IP().first, "10.0.0.2");
  r.NoteDial("10.0.0.2", false);
  r.NoteDial("10.0.0.2", false);
  r.NoteDial("10.0.0.2", true);  // a success starts the count again
  r.NoteDial("10.0.0.2", false);
  r.NoteDial("10.0.0.9", false);  // another address's failures do not count
  r.NoteDial("10.0.0.2", false);
  EXPECT_EQ(r.IP().first, "10.0.0.2");
  r.NoteDial("10.0.0.2", false);
  EXPECT_EQ(r.IP().first, "");
  EXPECT_FALSE(r.Resolve("relay.acct.r2.test").second);
  r.ChangeIP("10.0.0.3", 90ms);
  EXPECT_EQ(r.IP().first, "10.0.0.3");
}

TEST_F(Fixture, PinnedAddressThatStopsAnsweringIsDropped) {
  auto o = Opts(stand_->Port());
  auto s = NewR2StorageV1(kBucket, kAccount, kCreds.accessKeyId, kCreds.secretAccessKey, o);
  ASSERT_TRUE(s);
  (*s)->ChangeEndpointIP("127.0.0.3", 1ms);  // nothing listens there
  for (int i = 0; i < 3; ++i) EXPECT_FALSE((*s)->IsExists("k"));
  EXPECT_EQ((*s)->EndpointIP().first, "");
  (*s)->ChangeEndpointIP("127.0.0.1", 50ms);
  EXPECT_EQ(*(*s)->IsExists("k"), false);
}

TEST_F(Fixture, PinnedConnectionSplitsItsFirstWriteAndKeepsTheName) {
  base::ManualClock clock(base::RealClock().Now());
  auto o = Opts(stand_->Port());
  o.clock = &clock;
  auto s = Client(o);
  stand_->Put("k", "value");
  base::Result<r2::ReadCloserPtr> got = base::Fail("not run");
  std::thread t([&] { got = s->DownloadFile(base::Background(), "k"); });
  ASSERT_TRUE(stand_->WaitFirstReads(1));
  EXPECT_LE(stand_->firstReads[0], 64u);
  ASSERT_TRUE(clock.WaitForTimers(1, 20s));  // the rest waits out the pause
  clock.Advance(100ms);
  t.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*base::ReadAll(**got), "value");
  EXPECT_EQ(stand_->serverNames.at(0), kBucketHost);

  // An address that is not the bucket's is dialled as it is, whole.
  auto c = s->DialTLS(base::Background(), "127.0.0.1:" + std::to_string(stand_->Port()));
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(stand_->WaitFirstReads(2));
  EXPECT_GT(stand_->firstReads[1], 64u);
  (void)(*c)->Close();
}

TEST_F(Fixture, PinnedServerWithAnotherNamesCertificateIsRefused) {
  testing::S3Stand wrong(pki_->Pem("other"), pki_->Key("other"), kBucketHost, kCreds);
  wrong.Put("k", "v");
  auto s = Client(Opts(wrong.Port()));
  auto got = s->DownloadFile(base::Background(), "k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text().rfind("failed to get object: ", 0), 0u) << got.error().Text();
  EXPECT_TRUE(wrong.requests.empty());
}

TEST_F(Fixture, CurlSignsAsWeDo) {
  if (!tt::HaveCommand("curl")) GTEST_SKIP() << "curl is not installed";
  auto s = Client();
  std::string port = std::to_string(stand_->Port());
  std::string url = std::string("https://") + kBucketHost + ":" + port + "/from-curl/obj";
  std::string file = pki_->Path("upload.bin");
  std::string data(200000, 'q');
  data += "end";
  std::ofstream(file, std::ios::binary) << data;
  std::vector<std::string> base = {"curl", "-sS", "--fail", "--cacert", pki_->Path("ca.pem"), "--resolve",
                                   std::string(kBucketHost) + ":" + port + ":127.0.0.1", "--aws-sigv4",
                                   "aws:amz:auto:s3", "--user", kCreds.accessKeyId + ":" + kCreds.secretAccessKey};
  auto put = base;
  // This curl hashes no uploaded file: it signs the body as unsigned when told so.
  put.insert(put.end(), {"-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-T", file, url});
  std::string out;
  ASSERT_EQ(tt::Run(put, &out), 0) << out << stand_->lastCanonical;
  EXPECT_EQ(stand_->badSignatures, 0);
  auto got = s->DownloadFile(base::Background(), "from-curl/obj");
  ASSERT_TRUE(got);
  EXPECT_TRUE(*base::ReadAll(**got) == data);

  base::StringReader mine("written by us");
  ASSERT_TRUE(s->UploadFile(base::Background(), "ours", mine));
  auto get = base;
  get.push_back(std::string("https://") + kBucketHost + ":" + port + "/ours");
  out.clear();
  ASSERT_EQ(tt::Run(get, &out), 0) << out;
  EXPECT_EQ(out, "written by us");
  EXPECT_EQ(stand_->badSignatures, 0);
}

TEST_F(Fixture, CommandLineClientReadsOursAndWeReadItsObjects) {
  if (!tt::HaveCommand("aws")) GTEST_SKIP() << "the aws command is not installed";
  auto s = Client();
  std::string port = std::to_string(stand_->Port());
  std::string file = pki_->Path("cli-upload.bin"), out = pki_->Path("cli-download.bin");
  std::string data;
  for (int i = 0; i < 300000; ++i) data += static_cast<char>(i * 7);
  std::ofstream(file, std::ios::binary) << data;
  // Credentials and settings only from here; no checksums of its own.
  std::vector<std::string> base = {"env", "AWS_ACCESS_KEY_ID=" + kCreds.accessKeyId,
                                   "AWS_SECRET_ACCESS_KEY=" + kCreds.secretAccessKey, "AWS_DEFAULT_REGION=auto",
                                   "AWS_CONFIG_FILE=/dev/null", "AWS_SHARED_CREDENTIALS_FILE=/dev/null",
                                   "AWS_EC2_METADATA_DISABLED=true", "AWS_REQUEST_CHECKSUM_CALCULATION=when_required",
                                   "AWS_RESPONSE_CHECKSUM_VALIDATION=when_required", "aws", "--endpoint-url",
                                   "https://127.0.0.1:" + port, "--ca-bundle", pki_->Path("ca.pem"), "s3api"};
  auto put = base;
  put.insert(put.end(), {"put-object", "--bucket", kBucket, "--key", "from-cli/obj", "--body", file});
  std::string log;
  ASSERT_EQ(tt::Run(put, &log), 0) << log << stand_->lastCanonical;
  EXPECT_EQ(stand_->badSignatures, 0);
  auto got = s->DownloadFile(base::Background(), "from-cli/obj");
  ASSERT_TRUE(got);
  EXPECT_TRUE(*base::ReadAll(**got) == data);

  base::StringReader mine(data + "ours");
  ASSERT_TRUE(s->UploadFile(base::Background(), "ours", mine));
  auto get = base;
  get.insert(get.end(), {"get-object", "--bucket", kBucket, "--key", "ours", out});
  log.clear();
  ASSERT_EQ(tt::Run(get, &log), 0) << log << stand_->lastCanonical;
  EXPECT_TRUE(tt::ReadText(out) == data + "ours");
  EXPECT_EQ(stand_->badSignatures, 0);
}

TEST_F(Fixture, WholeFileRelayThroughTheBucket) {
  const int64_t size = 6 * range_transfer::kChunkSize + 1234;
  std::string src(static_cast<size_t>(size), '\0');
  uint32_t x = 99;
  for (auto& c : src) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  std::string sp = pki_->Path("relay-src"), dp = pki_->Path("relay-dst");
  std::ofstream(sp, std::ios::binary) << src;
  int dfd = open(dp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(dfd, 0);
  ASSERT_EQ(ftruncate(dfd, size), 0);
  auto dst = fs::FileFromFd(dfd, dp);
  std::shared_ptr<R2StorageV1> bucket = Client();
  const std::string key = range_transfer::NewRelayKey();
  range_transfer::Sender s(fs::FileFromFd(open(sp.c_str(), O_RDONLY | O_CLOEXEC), sp), bucket, "relay/7", size,
                           base::RealClock(), key);
  range_transfer::Receiver r(*dst, bucket, "relay/7", size, base::RealClock(), key);
  ASSERT_TRUE(s.SendFile(base::Background(), size, nullptr));
  ASSERT_TRUE(r.ReceiveFile(base::Background(), size, nullptr));
  // Bounded: the receiver's done offset reaches 0 once chunk 0 is in.
  bool done = false;
  for (int i = 0; i < 1200 && !done; ++i) {
    done = r.DoneOffset().second == 0;
    if (!done) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(done) << "the relay did not finish within a minute";
  EXPECT_TRUE(r.Close());
  auto sc = s.Close();
  EXPECT_TRUE(sc || sc.error().Is(base::ErrCanceled())) << sc.error().Text();
  EXPECT_TRUE(tt::ReadText(dp) == src);
  EXPECT_LE(stand_->mostObjects, 5u);
  auto left = bucket->ListDir("relay/7/");
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  EXPECT_EQ(stand_->badSignatures, 0);
}

TEST(Tcping, ProbesAndMean) {
  int saved = speedtest::task::ProbesPerAddress;
  speedtest::task::ProbesPerAddress = 4;
  std::vector<std::string> addrs;
  auto dialer = [&](std::vector<int> delaysMs) {
    return [&addrs, delaysMs, i = std::make_shared<size_t>(0)](const std::string& a, base::Duration t)
               -> base::Result<base::ConnPtr> {
      EXPECT_EQ(t, 1s);
      addrs.push_back(a);
      int d = delaysMs[(*i)++ % delaysMs.size()];
      if (d < 0) return base::Fail("refused");
      std::this_thread::sleep_for(std::chrono::milliseconds(d));
      return base::ConnPair().first;
    };
  };
  const std::string v4("\x01\x02\x03\x04", 4);
  auto one = Tcping(v4, dialer({5, -1, -1, -1}));
  EXPECT_FALSE(one.first);
  EXPECT_EQ(one.second, base::Duration::zero());
  EXPECT_EQ(addrs.at(0), "1.2.3.4:443");
  auto two = Tcping(v4, dialer({20, -1, 40, -1}));
  EXPECT_TRUE(two.first);
  EXPECT_GE(two.second, 30ms);
  EXPECT_LT(two.second, 1s);
  speedtest::task::ProbesPerAddress = saved;

  const std::string mapped("\0\0\0\0\0\0\0\0\0\0\xff\xff\x7f\0\0\x01", 16);
  EXPECT_EQ(TcpingAddress(mapped, 443), "127.0.0.1:443");
  const std::string v6("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16);
  EXPECT_EQ(TcpingAddress(v6, 443), "[2001:db8::1]:443");
}

TEST_F(Fixture, DownloaderKeepsFastCandidatesFastestFirst) {
  stand_->Put(std::string(kSpeedTestObject), std::string(2 * 1024 * 1024, 's'));
  Downloader d(kBucket, kAccount, kCreds.accessKeyId, kCreds.secretAccessKey, Opts(stand_->Port()));
  speedtest::utils::PingDelaySet in;
  for (auto ip : {"127.0.0.2", "127.0.0.1", "127.0.0.1"}) {
    speedtest::utils::CloudflareIPData c;
    c.ping->IP = ip;
    c.ping->Sended = 4;
    c.ping->Received = 4;
    in.items.push_back(c);
  }
  auto out = d.GetSpeeds(in, 1);
  ASSERT_EQ(out.items.size(), 1u);  // stops at the first fast one; the dead one is skipped
  EXPECT_EQ(out.items[0].ping->IP, "127.0.0.1");
  EXPECT_GT(out.items[0].DownloadSpeed, 307200);
  EXPECT_EQ(stand_->accepted, 1);
}

}  // namespace
}  // namespace quillora::chunkrelay::r2
