// Two relaynode processes and a bucket (the S3 stand of our tests, or the
// s3rver peer from the npm registry, changed from outside with s3cmd): a
// file of one read through the relay by the other, whole, with seeks, and
// under faults.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <set>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "chunkrelay/r2/r2.h"
#include "chunkrelay/r2/testing_s3.h"
#include "chunkrelay/types/types.h"
#include "lib/tlsconn/testing_util.h"
#include "tests/netlab/process.h"
#include "tests/relaynode/node.h"

namespace quillora::tests::relaynode {
namespace {

using namespace std::chrono_literals;
namespace r2 = chunkrelay::r2;
namespace types = chunkrelay::types;
namespace tt = tlsconn::testing;
using netlab::Program;

constexpr char kDomain[] = "relay.test";
// The name of the objects that keep s3rver's folders (see KeepS3rverFolder).
constexpr char kPlaceholder[] = "placeholder";
constexpr int64_t MiB = 1 << 20;

std::string BucketHost() {
  return std::string(r2::kDefaultBucketName) + "." + std::string(r2::kDefaultAccountId) + "." + kDomain;
}

// s3rver takes a bucket by virtual host under "s3." of its service endpoint:
// the nodes use "s3" as the account, and s3rver's built-in credentials.
constexpr char kS3rverAccount[] = "s3";
constexpr char kS3rverCredential[] = "S3RVER";
std::string S3rverBucketHost() {
  return std::string(r2::kDefaultBucketName) + "." + kS3rverAccount + "." + kDomain;
}

std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// Runs a command line; its exit status and standard output.
std::pair<int, std::string> Shell(const std::vector<std::string>& argv) {
  std::string cmd;
  for (auto& a : argv) cmd += ShellQuote(a) + " ";
  cmd += "2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = pclose(f);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

std::string Sha256Hex(std::string_view d) {
  unsigned char out[32];
  unsigned len = 0;
  EVP_Digest(d.data(), d.size(), out, &len, EVP_sha256(), nullptr);
  static const char x[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    s += x[out[i] >> 4];
    s += x[out[i] & 15];
  }
  return s;
}

std::string RandomBytes(int64_t size, uint64_t seed) {
  std::string s(size, '\0');
  std::mt19937_64 g(seed);
  for (int64_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = g();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

// A value "key=value" from a line of output.
int64_t Field(const std::string& line, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(key + "=(\\d+)"))) return -1;
  return std::stoll(m[1]);
}
std::string Line(const std::string& out, const std::string& head) {
  auto p = out.find(head);
  if (p == std::string::npos) return "";
  return out.substr(p, out.find('\n', p) - p);
}

class RelayNodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new tt::Pki();
    ASSERT_TRUE(pki_->MakeCa("ca"));
    ASSERT_TRUE(pki_->MakeCert("bucket", "ca", BucketHost(),
                                "DNS:" + BucketHost() + ",DNS:" + S3rverBucketHost() + ",IP:127.0.0.1"));
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    char tmpl[] = "/tmp/relaynode-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (auto d : {"/files", "/chunks-s", "/chunks-r", "/gate"}) std::filesystem::create_directories(dir_ + d);
    stand_ = std::make_unique<r2::testing::S3Stand>(
        pki_->Pem("bucket"), pki_->Key("bucket"), BucketHost(),
        r2::Credentials{std::string(r2::kDefaultAccessKeyId), std::string(r2::kDefaultAccessKeySecret)});
    port_ = stand_->Port();
  }
  void TearDown() override {
    reader_.reset();
    sender_.reset();
    stand_.reset();
    s3rver_.reset();
    // RELAYNODE_KEEP keeps the folder with both processes' logs.
    if (getenv("RELAYNODE_KEEP")) {
      std::cout << "kept " << dir_ << std::endl;
    } else {
      std::filesystem::remove_all(dir_);
    }
  }

  std::vector<std::string> Common(const std::string& id) {
    std::vector<std::string> argv = {RELAYNODE_PROGRAM,
                                     "--id=" + id,
                                     "--dir=" + dir_ + "/files",
                                     "--chunk-dir=" + dir_ + "/chunks-" + id.substr(0, 1),
                                     "--s3-port=" + std::to_string(port_),
                                     "--s3-ca=" + pki_->Path("ca.pem"),
                                     std::string("--s3-domain=") + kDomain};
    if (s3rver_) {
      argv.push_back(std::string("--s3-account=") + kS3rverAccount);
      argv.push_back(std::string("--s3-key-id=") + kS3rverCredential);
      argv.push_back(std::string("--s3-secret=") + kS3rverCredential);
    }
    return argv;
  }

  // Replaces the S3 stand with s3rver on a free loopback port over TLS, its
  // objects in a scratch folder; false (with why) when s3rver cannot be had.
  bool StartS3rver(std::string& why) {
    auto [rc, out] = Shell({RELAYNODE_S3RVER_SCRIPT, RELAYNODE_S3RVER_CACHE});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    if (rc != 0) {
      why = "s3rver is not available: " + out;
      return false;
    }
    const std::string bin = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
    stand_.reset();
    std::filesystem::create_directories(dir_ + "/s3rver");
    s3rver_ = std::make_unique<Program>(
        std::vector<std::string>{bin, "-d", dir_ + "/s3rver", "-a", "127.0.0.1", "-p", "0", "--key",
                                 pki_->Path("bucket.key"), "--cert", pki_->Path("bucket.pem"), "--service-endpoint",
                                 kDomain, "--configure-bucket", std::string(r2::kDefaultBucketName)},
        dir_ + "/s3rver.log");
    if (!s3rver_->WaitOutput("listening on", 120s)) {
      ADD_FAILURE() << "s3rver did not start: " << s3rver_->Output();
      return false;
    }
    const std::string log = s3rver_->Output();
    const std::string head = "listening on 127.0.0.1:";
    const size_t at = log.find(head);
    port_ = at == std::string::npos ? 0 : std::atoi(log.c_str() + at + head.size());
    if (port_ <= 0) {
      ADD_FAILURE() << "no port in: " << log;
      return false;
    }
    // s3cmd reaches the bucket by path on 127.0.0.1, checking the certificate.
    std::ofstream(dir_ + "/s3cfg") << "[default]\naccess_key = " << kS3rverCredential
                                    << "\nsecret_key = " << kS3rverCredential << "\nhost_base = 127.0.0.1:" << port_
                                    << "\nhost_bucket = 127.0.0.1:" << port_
                                    << "\nuse_https = True\ncheck_ssl_certificate = True\nca_certs_file = "
                                    << pki_->Path("ca.pem") << "\nsignature_v2 = False\n";
    return true;
  }
  std::pair<int, std::string> S3cmd(std::vector<std::string> args) {
    args.insert(args.begin(), {"s3cmd", "-c", dir_ + "/s3cfg"});
    return Shell(args);
  }
  std::string BucketURI(const std::string& key = "") {
    return "s3://" + std::string(r2::kDefaultBucketName) + "/" + key;
  }
  // The bucket's objects as s3cmd lists them (placeholders left out): key
  // and size.
  std::map<std::string, int64_t> S3rverObjects() {
    auto [rc, out] = S3cmd({"ls", "-r", BucketURI()});
    EXPECT_EQ(rc, 0) << out;
    // "date time size s3://bucket/key" per object.
    std::map<std::string, int64_t> objects;
    const std::string prefix = BucketURI();
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
      std::istringstream f(l);
      std::string date, time, uri;
      int64_t size = -1;
      if (f >> date >> time >> size >> uri && uri.rfind(prefix, 0) == 0) {
        std::string key = uri.substr(prefix.size());
        if (!key.ends_with(std::string("/") + kPlaceholder)) objects[key] = size;
      }
    }
    return objects;
  }
  // s3rver keeps each object as files in a folder named by the key's
  // prefix and removes that folder once its last object went; a put into
  // the folder at that moment cannot open its file, and s3rver ends on
  // that error. The relay puts and removes the chunks of one file under one
  // prefix at once all the time; a placeholder object keeps the folder of a
  // file's chunks for the test's length (for the day of the start and the
  // next: the prefix names the day the reader opened the file).
  void KeepS3rverFolder(const std::string& peer, const std::string& name) {
    auto [rc, head] = Shell({"curl", "-sS", "--noproxy", "*", "--max-time", "60", "-I",
                             peer + "/fileserve/" + kDeviceID + "/" + kRoot + "/" + name});
    ASSERT_EQ(rc, 0) << head;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(head, m, std::regex("[Ee][Tt][Aa][Gg]: *\"?([0-9A-Za-z]+)"))) << head;
    const std::string hash = m[1];
    const std::string file = dir_ + "/placeholder";
    std::ofstream(file) << "keeps the folder";
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    for (int64_t tick : {now, now + 86400}) {
      auto key = types::ChunkKey({0, 0, tick}, 0, name, hash);
      ASSERT_TRUE(key.has_value()) << key.error().Text();
      auto [prc, put] = S3cmd({"put", file, BucketURI(key->substr(0, key->rfind('/') + 1) + kPlaceholder)});
      ASSERT_EQ(prc, 0) << put;
    }
  }
  bool S3rverEmpties(std::chrono::seconds limit = 180s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (S3rverObjects().empty()) return true;
      std::this_thread::sleep_for(500ms);
    }
    return false;
  }
  // Lets the reader fetch key (or every key, for "all").
  void OpenGate(std::string key) {
    std::replace(key.begin(), key.end(), '/', '_');
    std::ofstream(dir_ + "/gate/" + key) << "go";
  }
  // The sender, serving the folder; answers its address.
  std::string StartSender(std::vector<std::string> extra = {}, bool trace = false) {
    auto argv = Common("sender");
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (trace) setenv("TVTRACE", "relay", 1);
    sender_ = std::make_unique<Program>(argv, dir_ + "/sender.log");
    if (trace) unsetenv("TVTRACE");
    EXPECT_TRUE(sender_->WaitOutput("LISTEN ", 60s)) << sender_->Output();
    return Line(sender_->Output(), "LISTEN ").substr(7);
  }
  // The reader of name; waits until its work is done and answers its output.
  std::string RunReader(const std::string& peer, const std::string& name, std::vector<std::string> extra = {}) {
    StartReader(peer, name, std::move(extra));
    EXPECT_TRUE(reader_->WaitOutput("WORK DONE", 600s)) << reader_->Output();
    return reader_->Output();
  }
  void StartReader(const std::string& peer, const std::string& name, std::vector<std::string> extra = {}) {
    auto argv = Common("reader");
    argv.push_back("--peer=" + peer);
    argv.push_back("--read=" + name);
    argv.insert(argv.end(), extra.begin(), extra.end());
    // A log of its own per reader: a log is appended to, and holds what an
    // earlier reader printed.
    reader_ = std::make_unique<Program>(argv, dir_ + "/reader" + (readers_++ ? std::to_string(readers_) : "") + ".log");
  }
  std::string AddFile(const std::string& name, int64_t size, uint64_t seed = 1) {
    std::string data = RandomBytes(size, seed);
    std::ofstream(dir_ + "/files/" + name, std::ios::binary) << data;
    return data;
  }
  size_t Objects() {
    std::lock_guard g(stand_->mu);
    return stand_->objects.size();
  }
  size_t MostObjects() {
    std::lock_guard g(stand_->mu);
    return stand_->mostObjects;
  }
  std::string Keys() {
    std::lock_guard g(stand_->mu);
    std::string s;
    for (auto& [k, v] : stand_->objects) s += k + " ";
    return s;
  }
  bool BucketEmpties(std::chrono::seconds limit = 180s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Objects() == 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return Objects() == 0;
  }
  int StopReader() { return reader_->Stop(30s); }

  static tt::Pki* pki_;
  std::string dir_;
  std::unique_ptr<r2::testing::S3Stand> stand_;
  std::unique_ptr<Program> s3rver_;
  int port_ = 0;
  int readers_ = 0;
  std::unique_ptr<Program> sender_, reader_;
};
tt::Pki* RelayNodes::pki_ = nullptr;

// The direct path held to a pace the bucket on loopback beats, so that the
// relay carries a share.
const std::string kSlowDirect = "--direct-rate=" + std::to_string(12 * MiB);
// Direct reads wait for a first chunk through the bucket, so that the relay
// surely carries one however loaded the machine is.
const std::string kDirectAfterAFetch = "--hold-direct=60";

TEST_F(RelayNodes, HundredMiBReadThroughWithAShareFromTheBucketWhichEndsEmpty) {
  std::string data = AddFile("big file.bin", 100 * MiB);
  auto peer = StartSender();
  auto out = RunReader(peer, "big file.bin", {kSlowDirect, kDirectAfterAFetch});
  auto r = Line(out, "RESULT ");
  ASSERT_FALSE(r.empty()) << out;
  EXPECT_NE(r.find("sha256=" + Sha256Hex(data)), std::string::npos) << r;
  EXPECT_EQ(Field(r, "bytes"), 100 * MiB);
  EXPECT_GT(Field(r, "fetched"), 0) << "no chunk came through the bucket: " << r;
  EXPECT_EQ(Field(r, "holdranout"), 0) << "no chunk came through the bucket while the direct reads were held: " << r;
  EXPECT_EQ(Field(r, "rangers"), 0);
  EXPECT_TRUE(BucketEmpties()) << Objects() << " objects left: " << Keys();
  EXPECT_EQ(StopReader(), 0) << reader_->Output();
  std::cout << "relayed chunks: " << Field(r, "fetched") << " of 25, most objects at once " << MostObjects()
            << std::endl;
}

TEST_F(RelayNodes, SeeksBackAndForthReadTheSameBytes) {
  std::string data = AddFile("f.bin", 100 * MiB, 2);
  auto peer = StartSender();
  auto out = RunReader(peer, "f.bin", {kSlowDirect, kDirectAfterAFetch, "--mode=seeks"});
  auto r = Line(out, "RESULT ");
  ASSERT_FALSE(r.empty()) << out;
  EXPECT_NE(r.find("sha256=" + Sha256Hex(data)), std::string::npos) << r;
  EXPECT_GT(Field(r, "fetched"), 0) << "no chunk came through the bucket: " << r;
  EXPECT_EQ(Field(r, "holdranout"), 0) << "no chunk came through the bucket while the direct reads were held: " << r;
  EXPECT_TRUE(BucketEmpties()) << Objects() << " objects left: " << Keys();
}

TEST_F(RelayNodes, BucketServerStoppedMidReadLeavesTheDirectPath) {
  std::string data = AddFile("f.bin", 48 * MiB, 3);
  auto peer = StartSender();
  StartReader(peer, "f.bin", {kSlowDirect});
  // Once the first object is in, the bucket server goes away.
  auto end = std::chrono::steady_clock::now() + 300s;
  while (std::chrono::steady_clock::now() < end && MostObjects() == 0 && reader_->Running()) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(MostObjects(), 0u) << "nothing reached the bucket";
  stand_.reset();
  ASSERT_TRUE(reader_->WaitOutput("WORK DONE", 600s)) << reader_->Output();
  auto r = Line(reader_->Output(), "RESULT ");
  ASSERT_FALSE(r.empty()) << reader_->Output();
  EXPECT_NE(r.find("sha256=" + Sha256Hex(data)), std::string::npos) << r;
}

TEST_F(RelayNodes, ReplacedObjectsAreNeverTakenAndTheirChunksReadDirectly) {
  std::string data = AddFile("f.bin", 48 * MiB, 4);
  auto peer = StartSender();
  StartReader(peer, "f.bin", {kSlowDirect});
  // Every object is replaced by other bytes of its size as soon as it is in.
  std::atomic<bool> stop{false};
  std::atomic<int> replaced{0};
  std::thread t([&] {
    std::set<std::string> done;
    while (!stop) {
      {
        std::lock_guard g(stand_->mu);
        for (auto& [k, v] : stand_->objects) {
          if (done.insert(k).second) {
            v = RandomBytes(v.size(), 77);
            ++replaced;
          }
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  bool done = reader_->WaitOutput("WORK DONE", 600s);
  stop = true;
  t.join();
  ASSERT_TRUE(done) << reader_->Output();
  auto r = Line(reader_->Output(), "RESULT ");
  ASSERT_FALSE(r.empty()) << reader_->Output();
  EXPECT_NE(r.find("sha256=" + Sha256Hex(data)), std::string::npos) << r;
  EXPECT_GT(replaced.load(), 0);
}

TEST_F(RelayNodes, GrownSenderFileIsReadDirectly) {
  std::string data = AddFile("f.bin", 40 * MiB, 5);
  auto peer = StartSender({}, /*trace=*/true);
  StartReader(peer, "f.bin", {kSlowDirect, "--go-file=" + dir_ + "/go"});
  ASSERT_TRUE(reader_->WaitOutput("OPENED ", 120s)) << reader_->Output();
  // The file grows after the reader learnt its size.
  std::ofstream(dir_ + "/files/f.bin", std::ios::binary | std::ios::app) << std::string(MiB, 'x');
  std::ofstream(dir_ + "/go") << "go";
  ASSERT_TRUE(reader_->WaitOutput("WORK DONE", 600s)) << reader_->Output();
  auto r = Line(reader_->Output(), "RESULT ");
  ASSERT_FALSE(r.empty()) << reader_->Output();
  EXPECT_NE(r.find("sha256=" + Sha256Hex(data)), std::string::npos) << r;
  EXPECT_EQ(Field(r, "fetched"), 0);
  EXPECT_NE(sender_->Output().find("chunk size mismatch"), std::string::npos) << "the uploader did not refuse";
  EXPECT_EQ(MostObjects(), 0u);
}

TEST_F(RelayNodes, ReaderClosingEarlyLeavesNoObject) {
  AddFile("f.bin", 64 * MiB, 6);
  auto peer = StartSender();
  auto out = RunReader(peer, "f.bin", {kSlowDirect, "--mode=bytes", "--read-bytes=" + std::to_string(24 * MiB)});
  auto r = Line(out, "RESULT ");
  ASSERT_FALSE(r.empty()) << out;
  EXPECT_EQ(Field(r, "bytes"), 24 * MiB);
  EXPECT_GT(MostObjects(), 0u) << "nothing reached the bucket before the close";
  EXPECT_TRUE(BucketEmpties()) << Objects() << " objects left: " << Keys();
}

TEST_F(RelayNodes, PutsStoredAfterTheirRemovalWasAskedAreRemovedToo) {
  // A slow bucket: a put whose whole body arrived is held until a removal of
  // its key was served (at most 20 s, under the client's 30 s wait for an
  // answer), and then stored all the same, as a server that already had the
  // body may do when the client gave up meanwhile.
  struct Slow {
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::string> removed;  // guarded by mu
    bool release = false;           // guarded by mu
    int held = 0, storedLate = 0;   // guarded by mu
  };
  auto slow = std::make_shared<Slow>();  // the stand's tasks may outlive the test's body
  stand_->afterServe = [slow](const httpserver::Request& req) {
    if (req.method != "DELETE") return;
    std::lock_guard g(slow->mu);
    slow->removed.insert(req.raw_path);
    slow->cv.notify_all();
  };
  stand_->beforeServe = [slow](const httpserver::Request& req) {
    std::unique_lock g(slow->mu);
    if (req.method == "PUT") {
      ++slow->held;
      bool woken = slow->cv.wait_for(g, 20s, [&] { return slow->release || slow->removed.count(req.raw_path) > 0; });
      if (woken && !slow->release) ++slow->storedLate;
      --slow->held;
    }
  };
  AddFile("f.bin", 64 * MiB, 9);
  auto peer = StartSender();
  StartReader(peer, "f.bin", {kSlowDirect, "--mode=bytes", "--read-bytes=" + std::to_string(24 * MiB)});
  ASSERT_TRUE(reader_->WaitOutput("WORK DONE", 600s)) << reader_->Output();
  {
    std::lock_guard g(slow->mu);
    EXPECT_GT(slow->held + slow->storedLate, 0) << "no put was under way while the reader read and closed";
    slow->release = true;
    slow->cv.notify_all();
  }
  auto r = Line(reader_->Output(), "RESULT ");
  ASSERT_FALSE(r.empty()) << reader_->Output();
  EXPECT_EQ(Field(r, "bytes"), 24 * MiB);
  EXPECT_TRUE(BucketEmpties()) << Objects() << " objects left: " << Keys();
  std::lock_guard g(slow->mu);
  std::cout << "puts stored after a removal of their key: " << slow->storedLate << std::endl;
}

TEST_F(RelayNodes, EveryThirdMessageLostStillReadsTheFile) {
  std::string data = AddFile("f.bin", 48 * MiB, 7);
  auto peer = StartSender({"--drop-every=3"});
  auto out = RunReader(peer, "f.bin", {kSlowDirect, kDirectAfterAFetch, "--drop-every=3"});
  auto r = Line(out, "RESULT ");
  ASSERT_FALSE(r.empty()) << out;
  EXPECT_NE(r.find("sha256=" + Sha256Hex(data)), std::string::npos) << r;
  EXPECT_GT(Field(r, "dropped"), 0);
  EXPECT_GT(Field(r, "fetched"), 0) << "no chunk came through the bucket: " << r;
  // Objects named only in lost messages go too.
  EXPECT_TRUE(BucketEmpties()) << Objects() << " objects left: " << Keys();
}

TEST_F(RelayNodes, ThousandFilesOpenedAndClosedLeaveNoRanger) {
  AddFile("f.bin", 16 * MiB, 8);
  auto peer = StartSender();
  auto out = RunReader(peer, "f.bin", {"--open-close=1000"});
  auto r = Line(out, "OPENCLOSE ");
  ASSERT_FALSE(r.empty()) << out;
  EXPECT_EQ(Field(r, "rangers"), 0);
  EXPECT_EQ(StopReader(), 0) << reader_->Output();
}

// The same reads with s3rver as the bucket, changed from outside with s3cmd.
#define START_S3RVER()                        \
  do {                                        \
    std::string why;                          \
    if (!StartS3rver(why)) {                  \
      if (HasFailure()) return;               \
      GTEST_SKIP() << why;                    \
    }                                         \
  } while (0)

TEST_F(RelayNodes, S3rverCarriesAShareOfAHundredMiBReadThroughThenWithSeeksAndEndsEmpty) {
  START_S3RVER();
  std::string data = AddFile("f.bin", 100 * MiB, 14);
  auto peer = StartSender();
  KeepS3rverFolder(peer, "f.bin");
  if (HasFatalFailure()) return;
  for (const std::string mode : {"full", "seeks"}) {
    SCOPED_TRACE(mode);
    auto out = RunReader(peer, "f.bin", {kSlowDirect, kDirectAfterAFetch, "--mode=" + mode});
    auto r = Line(out, "RESULT ");
    ASSERT_FALSE(r.empty()) << out;
    EXPECT_NE(r.find("sha256=" + Sha256Hex(data)), std::string::npos) << r;
    EXPECT_GT(Field(r, "fetched"), 0) << "no chunk came through the bucket: " << r;
    // The direct reads stood still until a chunk came through the bucket;
    // had the relay's exchange broken, they would have gone on only at the
    // hold's end, and a share would come by chance if at all.
    EXPECT_EQ(Field(r, "holdranout"), 0) << "no chunk came through the bucket while the direct reads were held: " << r;
    EXPECT_TRUE(S3rverEmpties()) << S3rverObjects().size() << " objects left";
    EXPECT_EQ(StopReader(), 0) << reader_->Output();
  }
}

TEST_F(RelayNodes, S3rverStoppedMidReadLeavesTheDirectPath) {
  START_S3RVER();
  std::string data = AddFile("f.bin", 48 * MiB, 12);
  auto peer = StartSender();
  StartReader(peer, "f.bin", {kSlowDirect, "--fetch-gate=" + dir_ + "/gate"});
  // The reader holds its fetches until s3rver is gone.
  ASSERT_TRUE(reader_->WaitOutput("GATE ", 300s)) << "no fetch of an object: " << reader_->Output();
  EXPECT_EQ(reader_->Output().find("WORK DONE"), std::string::npos) << "the read ended before s3rver stopped";
  s3rver_->Stop(10s);
  OpenGate("all");
  ASSERT_TRUE(reader_->WaitOutput("WORK DONE", 600s)) << reader_->Output();
  auto r = Line(reader_->Output(), "RESULT ");
  ASSERT_FALSE(r.empty()) << reader_->Output();
  EXPECT_NE(r.find("sha256=" + Sha256Hex(data)), std::string::npos) << r;
  EXPECT_EQ(Field(r, "fetched"), 0) << r;
}

TEST_F(RelayNodes, S3rverObjectsReplacedWithS3cmdAreNeverTakenAndTheirChunksReadDirectly) {
  START_S3RVER();
  std::string data = AddFile("f.bin", 48 * MiB, 13);
  auto peer = StartSender();
  StartReader(peer, "f.bin", {kSlowDirect, "--fetch-gate=" + dir_ + "/gate"});
  // Every object is overwritten by s3cmd with other bytes of its size before
  // the reader may fetch it.
  std::atomic<bool> stop{false};
  std::atomic<int> replaced{0};
  std::string failures;
  std::thread t([&] {
    std::set<std::string> done;
    while (!stop) {
      // The keys the reader waits to fetch.
      std::istringstream out(reader_->Output());
      std::map<std::string, int64_t> objects;
      for (std::string l; std::getline(out, l);) {
        if (l.rfind("GATE ", 0) == 0 && done.insert(l.substr(5)).second) {
          // A listing taken before the object showed, or one that failed on
          // a busy machine, is taken again (a few times at most).
          const std::string key = l.substr(5);
          auto it = objects.find(key);
          for (int attempt = 0; it == objects.end() && attempt < 5; attempt++) {
            objects = S3rverObjects();
            it = objects.find(key);
          }
          if (it != objects.end()) {
            const std::string file = dir_ + "/replacement";
            std::ofstream(file, std::ios::binary | std::ios::trunc) << RandomBytes(it->second, 77 + done.size());
            auto [rc, put] = S3cmd({"put", file, BucketURI(key)});
            if (rc == 0) {
              ++replaced;
            } else {
              failures += put;
            }
          }
          OpenGate(key);
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  bool finished = reader_->WaitOutput("WORK DONE", 600s);
  stop = true;
  t.join();
  ASSERT_TRUE(finished) << reader_->Output();
  auto r = Line(reader_->Output(), "RESULT ");
  ASSERT_FALSE(r.empty()) << reader_->Output();
  EXPECT_NE(r.find("sha256=" + Sha256Hex(data)), std::string::npos) << r;
  EXPECT_GT(replaced.load(), 0) << failures;
  EXPECT_GT(Field(r, "asked"), 0) << "no replaced object was fetched: " << r;
  EXPECT_EQ(Field(r, "fetched"), 0) << "a replaced object was taken: " << r;
}

}  // namespace
}  // namespace quillora::tests::relaynode
