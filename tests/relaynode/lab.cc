/*
 * Builds a small network of three hosts, puts a pseudo-random file on one of them and measures how
 * another gets it, through relaynode or through socat. The constructor does the lasting work: it
 * shapes the links, makes the bucket's certificate, starts the S3 stand and writes the file, whose
 * digest it keeps. RelayRead starts the sender before the reader, which is given the sender's
 * address as its peer, and takes its figures from the text the reader prints. A relayed read is
 * judged by the digest, a socat copy by its byte count.
 */
#include "tests/relaynode/lab.h"

#include <openssl/evp.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "chunkrelay/r2/r2.h"
#include "tests/netlab/nsthread.h"
#include "tests/netlab/process.h"

namespace quillora::tests::relaynode {
namespace {

namespace r2 = chunkrelay::r2;
using namespace std::chrono_literals;

constexpr char kLabDomain[] = "relay.test";

std::string LabBucketHost() {
  return std::string(r2::kDefaultBucketName) + "." + std::string(r2::kDefaultAccountId) + "." + kLabDomain;
}

// Takes the first match in the output, so "fetched=12" gives 12; a missing field gives -1.
int64_t FieldOf(const std::string& out, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(key + "=(\\d+)"))) return -1;
  return std::stoll(m[1]);
}

// The kernel adds a child to this sum once it has ended and been waited for, so a difference means
// something only after the processes are stopped.
double ChildrenCpu() {
  struct rusage u {};
  getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

void ShapeTo(netlab::Namespace& ns, const std::vector<std::string>& to, int rateMbit) {
  ns.Exec({"tc", "qdisc", "replace", "dev", "eth0", "root", "handle", "1:", "htb", "default", "99"});
  ns.Exec({"tc", "class", "add", "dev", "eth0", "parent", "1:", "classid", "1:99", "htb", "rate", "10gbit"});
  int id = 10;
  for (const auto& a : to) {
    std::string cls = "1:" + std::to_string(id++);
    std::string rate = std::to_string(rateMbit) + "mbit";
    // The ceiling equals the rate, so a class cannot borrow what another leaves idle. Two
    // addresses get the classes 1:10 and 1:11.
    ns.Exec({"tc", "class", "add", "dev", "eth0", "parent", "1:", "classid", cls, "htb", "rate", rate, "ceil", rate});
    ns.Exec({"tc", "filter", "add", "dev", "eth0", "parent", "1:", "protocol", "ip", "u32", "match", "ip", "dst",
             a + "/32", "flowid", cls});
  }
}

std::string Sha256Of(std::string_view d) {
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

RelayLab::RelayLab(std::string_view name, std::string program, int rateMbit, int64_t fileSize)
    : lab_(name),
      sender_(lab_.AddPublicHost("sender")),
      reader_(lab_.AddPublicHost("reader")),
      bucket_(lab_.AddPublicHost("bucket")),
      program_(std::move(program)),
      size_(fileSize) {
  ShapeTo(sender_, {reader_.Address(), bucket_.Address()}, rateMbit);
  ShapeTo(bucket_, {reader_.Address(), sender_.Address()}, rateMbit);
  if (!pki_.MakeCa("ca") || !pki_.MakeCert("bucket", "ca", LabBucketHost(), "DNS:" + LabBucketHost())) {
    throw netlab::Error("relay lab: cannot make the bucket's certificate");
  }
  // A socket belongs to the network namespace of the thread that makes it, hence the bucket's own
  // thread. Port 0 lets the system choose; common() asks the stand for the result.
  stand_ = bucket_.Thread().Run([&] {
    return std::make_unique<r2::testing::S3Stand>(
        pki_.Pem("bucket"), pki_.Key("bucket"), LabBucketHost(),
        r2::Credentials{std::string(r2::kDefaultAccessKeyId), std::string(r2::kDefaultAccessKeySecret)},
        bucket_.Address() + ":0");
  });
  dir_ = lab_.Folder() + "/relay";
  for (auto d : {"/files", "/chunks-s", "/chunks-r"}) std::filesystem::create_directories(dir_ + d);
  std::string data(fileSize, '\0');
  std::mt19937_64 g(11);
  // The fixed seed gives the same file on each run. Only whole 8-byte words are filled: of 20
  // bytes, the last four stay zero.
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t v = g();
    std::memcpy(data.data() + i, &v, 8);
  }
  std::ofstream(dir_ + "/files/film.bin", std::ios::binary) << data;
  sha_ = Sha256Of(data);
}

RelayLab::~RelayLab() { stand_.reset(); }

void RelayLab::BucketUnreachable() {
  bucket_.Iptables({"-A", "INPUT", "-p", "tcp", "-j", "REJECT", "--reject-with", "tcp-reset"});
}

std::vector<std::string> RelayLab::common(const std::string& id, const std::string& self) {
  // The first letter of the id picks the chunk folder the constructor made: "sender" gets
  // chunks-s, "reader" gets chunks-r.
  return {program_,
          "--id=" + id,
          "--listen=" + self + ":7000",
          "--dir=" + dir_ + "/files",
          "--chunk-dir=" + dir_ + "/chunks-" + id.substr(0, 1),
          "--s3-ip=" + bucket_.Address(),
          "--s3-port=" + std::to_string(stand_->Port()),
          "--s3-ca=" + pki_.Path("ca.pem"),
          std::string("--s3-domain=") + kLabDomain};
}

ReadOutcome RelayLab::RelayRead(const std::vector<std::string>& extra) {
  ReadOutcome out;
  double cpu0 = ChildrenCpu();
  auto s = sender_.Start(common("sender", sender_.Address()));
  if (!s->WaitOutput("LISTEN ", 60s)) {
    out.output = "sender: " + s->Output();
    return out;
  }
  auto argv = common("reader", reader_.Address());
  argv.push_back("--peer=http://" + sender_.Address() + ":7000");
  argv.push_back("--read=film.bin");
  // These come last because the parser lets a later option replace an earlier one.
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto r = reader_.Start(argv);
  bool done = r->WaitOutput("WORK DONE", 600s);
  out.output = r->Output();
  r->Stop(30s);
  s->Stop(30s);
  out.senderOutput = s->Output();
  out.cpuSeconds = ChildrenCpu() - cpu0;
  // WORK DONE is printed after a failed read too, so the digest has to match as well.
  out.ok = done && out.output.find("sha256=" + sha_) != std::string::npos;
  out.fetched = FieldOf(out.output, "fetched");
  out.seconds = FieldOf(out.output, "ms") / 1000.0;
  return out;
}

double RelayLab::SocatCopy() {
  auto s = sender_.Start({"socat", "-u", "OPEN:" + dir_ + "/files/film.bin", "TCP-LISTEN:7100,reuseaddr"});
  // The listener is up once a connection gets through; socat serves one.
  std::string target = "TCP:" + sender_.Address() + ":7100,retry=100,interval=0.05";
  // The time includes any connection retries before socat's listener is up.
  auto t0 = std::chrono::steady_clock::now();
  auto got = reader_.Exec({"sh", "-c", "socat -u " + target + " - | wc -c"});
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  s->Stop(5s);
  if (std::stoll(got) != size_) return -1;
  return secs;
}

}  // namespace quillora::tests::relaynode
