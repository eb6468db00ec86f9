// Two relaynode processes and the S3 stand: a file of one read through the
// relay by the other, whole, with seeks, and under faults.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "chunkrelay/r2/r2.h"
#include "chunkrelay/r2/testing_s3.h"
#include "lib/tlsconn/testing_util.h"
#include "tests/netlab/process.h"

namespace quillora::tests::relaynode {
namespace {

using namespace std::chrono_literals;
namespace r2 = chunkrelay::r2;
namespace tt = tlsconn::testing;
using netlab::Program;

constexpr char kDomain[] = "relay.test";
constexpr int64_t MiB = 1 << 20;

std::string BucketHost() {
  return std::string(r2::kDefaultBucketName) + "." + std::string(r2::kDefaultAccountId) + "." + kDomain;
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
    ASSERT_TRUE(pki_->MakeCert("bucket", "ca", BucketHost(), "DNS:" + BucketHost() + ",IP:127.0.0.1"));
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    char tmpl[] = "/tmp/relaynode-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (auto d : {"/files", "/chunks-s", "/chunks-r"}) std::filesystem::create_directories(dir_ + d);
    stand_ = std::make_unique<r2::testing::S3Stand>(
        pki_->Pem("bucket"), pki_->Key("bucket"), BucketHost(),
        r2::Credentials{std::string(r2::kDefaultAccessKeyId), std::string(r2::kDefaultAccessKeySecret)});
    port_ = stand_->Port();
  }
  void TearDown() override {
    reader_.reset();
    sender_.reset();
    stand_.reset();
    // RELAYNODE_KEEP keeps the folder with both processes' logs.
    if (getenv("RELAYNODE_KEEP")) {
      std::cout << "kept " << dir_ << std::endl;
    } else {
      std::filesystem::remove_all(dir_);
    }
  }

  std::vector<std::string> Common(const std::string& id) {
    return {RELAYNODE_PROGRAM,
            "--id=" + id,
            "--dir=" + dir_ + "/files",
            "--chunk-dir=" + dir_ + "/chunks-" + id.substr(0, 1),
            "--s3-port=" + std::to_string(port_),
            "--s3-ca=" + pki_->Path("ca.pem"),
            std::string("--s3-domain=") + kDomain};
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
    reader_ = std::make_unique<Program>(argv, dir_ + "/reader.log");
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
  int port_ = 0;
  std::unique_ptr<Program> sender_, reader_;
};
tt::Pki* RelayNodes::pki_ = nullptr;

// The direct path held to a pace the bucket on loopback beats, so that the
// relay surely carries a share.
const std::string kSlowDirect = "--direct-rate=" + std::to_string(12 * MiB);

TEST_F(RelayNodes, HundredMiBReadThroughWithAShareFromTheBucketWhichEndsEmpty) {
  std::string data = AddFile("big file.bin", 100 * MiB);
  auto peer = StartSender();
  auto out = RunReader(peer, "big file.bin", {kSlowDirect});
  auto r = Line(out, "RESULT ");
  ASSERT_FALSE(r.empty()) << out;
  EXPECT_NE(r.find("sha256=" + Sha256Hex(data)), std::string::npos) << r;
  EXPECT_EQ(Field(r, "bytes"), 100 * MiB);
  EXPECT_GT(Field(r, "fetched"), 0) << "no chunk came through the bucket: " << r;
  EXPECT_EQ(Field(r, "rangers"), 0);
  EXPECT_TRUE(BucketEmpties()) << Objects() << " objects left: " << Keys();
  EXPECT_EQ(StopReader(), 0) << reader_->Output();
  std::cout << "relayed chunks: " << Field(r, "fetched") << " of 25, most objects at once " << MostObjects()
            << std::endl;
}

TEST_F(RelayNodes, SeeksBackAndForthReadTheSameBytes) {
  std::string data = AddFile("f.bin", 100 * MiB, 2);
  auto peer = StartSender();
  auto out = RunReader(peer, "f.bin", {kSlowDirect, "--mode=seeks"});
  auto r = Line(out, "RESULT ");
  ASSERT_FALSE(r.empty()) << out;
  EXPECT_NE(r.find("sha256=" + Sha256Hex(data)), std::string::npos) << r;
  EXPECT_TRUE(BucketEmpties()) << Objects() << " objects left";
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
  EXPECT_TRUE(BucketEmpties()) << Objects() << " objects left";
}

TEST_F(RelayNodes, EveryThirdMessageLostStillReadsTheFile) {
  std::string data = AddFile("f.bin", 48 * MiB, 7);
  auto peer = StartSender({"--drop-every=3"});
  auto out = RunReader(peer, "f.bin", {kSlowDirect, "--drop-every=3"});
  auto r = Line(out, "RESULT ");
  ASSERT_FALSE(r.empty()) << out;
  EXPECT_NE(r.find("sha256=" + Sha256Hex(data)), std::string::npos) << r;
  EXPECT_GT(Field(r, "dropped"), 0);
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

}  // namespace
}  // namespace quillora::tests::relaynode
