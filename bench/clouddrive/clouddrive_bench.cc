// The cloud drives against the tools a user would pick instead, on the same
// servers, all on loopback: one large object (64 MiB; 1 GiB with
// QUILLORA_LONG=1) read through the drive and uploaded through it with
// unknown length, beside curl's GET and PUT of the same bytes; S3 against
// s3rver from npm (plain HTTP; installed on first use into the build tree)
// and against the in-process stand (TLS, signatures checked); curl signs
// with --aws-sigv4; WebDAV against lighttpd. The listing of a folder of 10,000
// objects through the S3 drive beside Debian's `aws s3 ls`, and `cp` of the
// object out of an s3fs and a davfs2 mount (reported; they need root and
// /dev/fuse). Targets: throughput >= 0.8x curl's, the listing in <= 0.5x
// the time of awscli's.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "bench/common/reporter.h"
#include "chunkrelay/r2/testing_s3.h"
#include "clouddrive/config.h"
#include "clouddrive/s3rver_test.h"
#include "lib/objstore/testing_dav.h"
#include "lib/tlsconn/testing_util.h"

namespace {

using namespace quillora;
namespace sfs = std::filesystem;
using chunkrelay::r2::testing::S3Stand;

const sigv4::Credentials kCreds{"AKIDBENCH", "bench-secret"};

int64_t BigSize() {
  const char* l = std::getenv("QUILLORA_LONG");
  return l && std::string(l) == "1" ? int64_t{1} << 30 : int64_t{64} << 20;
}

std::string Chunk() {
  std::string c(1 << 20, 'q');
  for (size_t i = 0; i < c.size(); i += 7) c[i] = static_cast<char>(i * 31);
  return c;
}

// A source of BigSize() bytes of unknown length.
class Source final : public base::Reader {
 public:
  base::Result<size_t> Read(std::span<char> buf) override {
    static const std::string c = Chunk();
    if (left_ == 0) return 0;
    size_t n = std::min({buf.size(), static_cast<size_t>(left_), c.size() - off_});
    std::memcpy(buf.data(), c.data() + off_, n);
    off_ = (off_ + n) % c.size();
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  int64_t left_ = BigSize();
  size_t off_ = 0;
};

struct World {
  std::string dir;
  tlsconn::testing::Pki pki;
  std::unique_ptr<S3Stand> stand;
  std::shared_ptr<tlsconn::CertPool> roots;
  std::unique_ptr<objstore::testing::DavServer> dav;
  // s3rver and a drive on it; none when it cannot run (s3rverWhy says why).
  std::unique_ptr<clouddrive::testing::S3rver> s3rver;
  std::string s3rverWhy;
  std::shared_ptr<clouddrive::CloudNetFileSystem> s3, webdav, s3r;
  World() {
    char t[] = "/tmp/clouddrive-bench-XXXXXX";
    dir = ::mkdtemp(t);
    // davfs2 drops to its own user, which must reach its cache and mount
    // point in here.
    ::chmod(dir.c_str(), 0755);
    pki.MakeCa("ca");
    pki.MakeCert("srv", "ca", "s3.test", "DNS:s3.test,IP:127.0.0.1");
    stand = std::make_unique<S3Stand>(pki.Pem("srv"), pki.Key("srv"), "b.s3.test", kCreds);
    stand->multiBucket = true;
    std::string big;
    big.reserve(static_cast<size_t>(BigSize()));
    std::string c = Chunk();
    while (static_cast<int64_t>(big.size()) < BigSize()) big += c;
    {
      std::ofstream(dir + "/big.bin", std::ios::binary) << big;
      std::lock_guard lk(stand->mu);
      stand->buckets["bk"] = "2026-01-02T03:04:05.000Z";
      std::string sum = S3Stand::md5Hex(big);
      stand->stored["bk/big.bin"] = S3Stand::Stored{std::move(big), sum, {}};
      for (int i = 0; i < 10000; ++i) stand->stored[fmt::format("bk/many/o{:05}", i)] = S3Stand::Stored{"x", "e", {}};
    }
    roots = tlsconn::CertPool::New();
    roots->AppendPEM(pki.Pem("ca"));
    objstore::SetRootStore(roots->store());
    objstore::SetConfigGetter(clouddrive::configFileGet);
    dav = std::make_unique<objstore::testing::DavServer>("u", "p");
    sfs::copy_file(dir + "/big.bin", dav->Root() + "/open/big.bin");
    clouddrive::S3Record r;
    r.AccessKey = kCreds.accessKeyId;
    r.Password = kCreds.secretAccessKey;
    r.Endpoint = fmt::format("https://127.0.0.1:{}", stand->Port());
    sdkbase::message::UserDevice d;
    d.DeviceId = "VIRTUAL_S3_BENCH";
    s3 = *clouddrive::NewS3FileSystem("", "abs", r, d, nullptr);
    clouddrive::WebdavRecord w;
    w.URL = dav->Url("open");
    webdav = *clouddrive::NewWebdavFileSystem("", "abs", w, d, nullptr);
    s3rver = std::make_unique<clouddrive::testing::S3rver>();
    s3rverWhy = s3rver->Why();
    if (s3rverWhy.empty()) {
      std::ifstream in(dir + "/big.bin", std::ios::binary);
      if (!s3rver->Put("bk/big.bin", std::string(std::istreambuf_iterator<char>(in), {}))) {
        s3rverWhy = "s3rver did not take big.bin";
      }
    }
    if (s3rverWhy.empty()) {
      clouddrive::S3Record sr;
      sr.AccessKey = "S3RVER";  // s3rver's own login
      sr.Password = "S3RVER";
      sr.Endpoint = s3rver->Endpoint();
      auto fs = clouddrive::NewS3FileSystem("", "abs", sr, d, nullptr);
      if (fs) {
        s3r = *fs;
      } else {
        s3rverWhy = "no drive on s3rver: " + fs.error().Text();
      }
    }
  }
  ~World() {
    std::error_code ec;
    sfs::remove_all(dir, ec);
  }
  // Drops an uploaded object, so that the stand holds at most one at a time.
  void Forget(const std::string& key) {
    std::lock_guard lk(stand->mu);
    stand->stored.erase(key);
  }
  std::string S3Url(const std::string& key) const { return fmt::format("https://127.0.0.1:{}/bk/{}", stand->Port(), key); }
  std::string S3rverUrl(const std::string& key) const { return s3rver->Endpoint() + "/bk/" + key; }
};

// Made by main before the rows run and destroyed after them, which stops
// lighttpd and removes the scratch folder.
std::unique_ptr<World> gWorld;
World& W() { return *gWorld; }

// Runs a shell command, its output into `out`; its error output is kept for
// the row's message.
bool Run(benchmark::State& state, const std::string& cmd, const std::string& out = "/dev/null") {
  const std::string err = W().dir + "/cmd.err";
  if (std::system((cmd + " >" + out + " 2>" + err + " </dev/null").c_str()) == 0) return true;
  std::ifstream in(err);
  std::string first;
  std::getline(in, first);
  state.SkipWithError((cmd.substr(0, cmd.find(' ')) + " failed: " + first).c_str());
  return false;
}

std::string CurlS3(const sigv4::Credentials& creds = kCreds) {
  return fmt::format("curl -sS --fail --cacert {} --aws-sigv4 aws:amz:us-east-1:s3 --user {}:{}", W().pki.Path("ca.pem"),
                     creds.accessKeyId, creds.secretAccessKey);
}

void ReadThrough(benchmark::State& state, clouddrive::CloudNetFileSystem& fs, const std::string& path) {
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    auto f = fs.OpenNetFile(base::Background(), path);
    if (!f) {
      state.SkipWithError(f.error().Text().c_str());
      return;
    }
    int64_t total = 0;
    for (;;) {
      auto n = (*f)->Read(buf);
      if (!n || *n == 0) break;
      total += static_cast<int64_t>(*n);
    }
    (void)(*f)->Close();
    if (total != BigSize()) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * BigSize());
}

void BM_S3Get_drive(benchmark::State& state) { ReadThrough(state, *W().s3, "abs/bk/big.bin"); }
void BM_S3Get_curl(benchmark::State& state) {
  for (auto _ : state) {
    if (!Run(state, CurlS3() + " -o /dev/null " + W().S3Url("big.bin"))) return;
  }
  state.SetBytesProcessed(state.iterations() * BigSize());
}
void BM_S3Put_drive(benchmark::State& state) {
  for (auto _ : state) {
    Source src;
    if (!W().s3->UploadNetFile(base::Background(), "abs/bk/up.bin", false, nullptr, netfs::UnknownFileInfo(), src)) {
      state.SkipWithError("upload failed");
    }
  }
  W().Forget("bk/up.bin");
  state.SetBytesProcessed(state.iterations() * BigSize());
}
void BM_S3Put_curl(benchmark::State& state) {
  for (auto _ : state) {
    // curl 7.88 signs a file's body as if empty unless the hash header is
    // given; the stand answers no "100 Continue", which curl would wait for.
    if (!Run(state, CurlS3() + " -H x-amz-content-sha256:UNSIGNED-PAYLOAD -H Expect: -T " + W().dir + "/big.bin " +
                        W().S3Url("up-curl.bin"))) {
      return;
    }
  }
  W().Forget("bk/up-curl.bin");
  state.SetBytesProcessed(state.iterations() * BigSize());
}
// The same against s3rver, which takes any signature; curl signs anyway.
const sigv4::Credentials kS3rverCreds{"S3RVER", "S3RVER"};
bool S3rverUp(benchmark::State& state) {
  if (W().s3rverWhy.empty()) return true;
  state.SkipWithError(W().s3rverWhy.c_str());
  return false;
}
void BM_S3rverGet_drive(benchmark::State& state) {
  if (S3rverUp(state)) ReadThrough(state, *W().s3r, "abs/bk/big.bin");
}
void BM_S3rverGet_curl(benchmark::State& state) {
  if (!S3rverUp(state)) return;
  // s3rver wants the payload hash header, which curl 7.88 leaves out of a
  // GET unless given (it then signs it): the empty body's.
  const std::string cmd = CurlS3(kS3rverCreds) + " -H x-amz-content-sha256:" + std::string(sigv4::kEmptyPayloadHash) +
                          " -o /dev/null " + W().S3rverUrl("big.bin");
  for (auto _ : state) {
    if (!Run(state, cmd)) return;
  }
  state.SetBytesProcessed(state.iterations() * BigSize());
}
void BM_S3rverPut_drive(benchmark::State& state) {
  if (!S3rverUp(state)) return;
  for (auto _ : state) {
    Source src;
    if (!W().s3r->UploadNetFile(base::Background(), "abs/bk/up.bin", false, nullptr, netfs::UnknownFileInfo(), src)) {
      state.SkipWithError("upload failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * BigSize());
}
void BM_S3rverPut_curl(benchmark::State& state) {
  if (!S3rverUp(state)) return;
  for (auto _ : state) {
    if (!Run(state, CurlS3(kS3rverCreds) + " -H x-amz-content-sha256:UNSIGNED-PAYLOAD -H Expect: -T " + W().dir +
                        "/big.bin " + W().S3rverUrl("up-curl.bin"))) {
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * BigSize());
}

void BM_S3List10000_drive(benchmark::State& state) {
  for (auto _ : state) {
    auto l = W().s3->ListNetFile(base::Background(), "abs/bk/many");
    if (!l || l->size() != 10000) state.SkipWithError("listing failed");
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
// awscli reads the credentials and the path-style setting from files of
// the scratch folder, never from the user's own.
void BM_S3List10000_aws(benchmark::State& state) {
  if (::access("/usr/bin/aws", X_OK) != 0) {
    state.SkipWithError("/usr/bin/aws is missing (Debian's awscli, scripts/packages/clouddrive.txt)");
    return;
  }
  const std::string& d = W().dir;
  std::ofstream(d + "/aws.conf") << "[default]\nregion = us-east-1\ns3 =\n  addressing_style = path\n";
  std::ofstream(d + "/aws.cred") << "[default]\naws_access_key_id = " << kCreds.accessKeyId
                                  << "\naws_secret_access_key = " << kCreds.secretAccessKey << "\n";
  const std::string cmd = fmt::format(
      "env AWS_CONFIG_FILE={0}/aws.conf AWS_SHARED_CREDENTIALS_FILE={0}/aws.cred AWS_EC2_METADATA_DISABLED=true "
      "/usr/bin/aws s3 ls s3://bk/many/ --endpoint-url https://127.0.0.1:{1} --ca-bundle {2}",
      d, W().stand->Port(), W().pki.Path("ca.pem"));
  for (auto _ : state) {
    if (!Run(state, cmd, d + "/ls.out")) return;
    std::ifstream in(d + "/ls.out");
    size_t lines = 0;
    for (std::string l; std::getline(in, l);) ++lines;
    if (lines != 10000) {
      state.SkipWithError(fmt::format("aws listed {} lines", lines).c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}

// A FUSE mount of one of the tools, made and removed around each timed
// copy so that no cache of the tool serves a later round.
class Mount {
 public:
  // Empty when it mounted, else why not.
  static std::string Need() {
    if (::geteuid() != 0) return "mounts need root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "mounts need /dev/fuse";
    return "";
  }
  Mount(const std::string& point, const std::string& cmd) : point_(point) {
    sfs::create_directories(point);
    const std::string err = point + ".err";
    if (std::system((cmd + " >/dev/null 2>" + err + " </dev/null").c_str()) != 0) {
      std::ifstream in(err);
      std::getline(in, why_);
      why_ = "mount failed: " + why_;
      return;
    }
    // The tools mount before they go to the background; check, bounded.
    for (int i = 0; i < 300 && !mounted(); ++i) ::usleep(100 * 1000);
    if (!mounted()) why_ = "not mounted after 30 s";
  }
  ~Mount() {
    if (mounted()) (void)std::system(("umount " + point_ + " >/dev/null 2>&1").c_str());
  }
  const std::string& Why() const { return why_; }

 private:
  bool mounted() const {
    std::ifstream in("/proc/self/mounts");
    for (std::string l; std::getline(in, l);) {
      if (l.find(" " + point_ + " ") != std::string::npos) return true;
    }
    return false;
  }
  std::string point_, why_;
};

void CopyOutOfMount(benchmark::State& state, const std::function<std::unique_ptr<Mount>()>& mount) {
  if (auto why = Mount::Need(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto m = mount();
    state.ResumeTiming();
    if (!m->Why().empty()) {
      state.SkipWithError(m->Why().c_str());
      return;
    }
    if (!Run(state, "cp " + W().dir + "/mnt/big.bin " + W().dir + "/copied.bin")) return;
    state.PauseTiming();
    m.reset();
    sfs::remove(W().dir + "/copied.bin");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * BigSize());
}

// s3fs signs with the bench's keys and trusts the stand's CA.
void BM_S3Get_s3fscp(benchmark::State& state) {
  if (::access("/usr/bin/s3fs", X_OK) != 0) {
    state.SkipWithError("s3fs is missing (scripts/packages/clouddrive.txt)");
    return;
  }
  const std::string& d = W().dir;
  std::ofstream(d + "/s3fs.pw") << kCreds.accessKeyId << ":" << kCreds.secretAccessKey << "\n";
  sfs::permissions(d + "/s3fs.pw", sfs::perms::owner_read | sfs::perms::owner_write);
  const std::string cmd = fmt::format(
      "env CURL_CA_BUNDLE={2} s3fs bk {0}/mnt -o ro -o url=https://127.0.0.1:{1} -o use_path_request_style "
      "-o endpoint=us-east-1 -o passwd_file={0}/s3fs.pw",
      d, W().stand->Port(), W().pki.Path("ca.pem"));
  CopyOutOfMount(state, [&] { return std::make_unique<Mount>(d + "/mnt", cmd); });
}

// davfs2 runs as its own user: its cache lives in a folder it may enter.
void BM_DavGet_davfscp(benchmark::State& state) {
  if (::access("/usr/sbin/mount.davfs", X_OK) != 0) {
    state.SkipWithError("davfs2 is missing (scripts/packages/clouddrive.txt)");
    return;
  }
  const std::string& d = W().dir;
  std::ofstream(d + "/davfs2.secrets") << W().dav->Url("open") << " u p\n";
  sfs::permissions(d + "/davfs2.secrets", sfs::perms::owner_read | sfs::perms::owner_write);
  std::ofstream(d + "/davfs2.conf") << "cache_dir " << d << "/davcache\nsecrets " << d
                                    << "/davfs2.secrets\nuse_locks 0\n";
  const std::string cmd =
      fmt::format("mount.davfs {} {}/mnt -o ro,conf={}/davfs2.conf", W().dav->Url("open"), d, d);
  CopyOutOfMount(state, [&] {
    std::error_code ec;
    sfs::remove_all(d + "/davcache", ec);
    sfs::create_directory(d + "/davcache", ec);
    // As the package's own cache: root's, writable by the davfs2 group.
    if (const group* g = ::getgrnam("davfs2")) {
      if (::chown((d + "/davcache").c_str(), 0, g->gr_gid) != 0 || ::chmod((d + "/davcache").c_str(), 0775) != 0) {
        return std::make_unique<Mount>(d + "/mnt", "echo cannot prepare the davfs2 cache >&2; false");
      }
    }
    return std::make_unique<Mount>(d + "/mnt", cmd);
  });
}

void BM_DavGet_drive(benchmark::State& state) { ReadThrough(state, *W().webdav, "abs/big.bin"); }
void BM_DavGet_curl(benchmark::State& state) {
  for (auto _ : state) {
    if (!Run(state, "curl -sS --fail -o /dev/null " + W().dav->Url("open") + "big.bin")) return;
  }
  state.SetBytesProcessed(state.iterations() * BigSize());
}
// The file's length known (an upload of a local file), beside curl's PUT of
// the file; and unknown (a stream), sent chunked, beside curl's chunked PUT
// of the same file: lighttpd keeps a chunked body in a temporary file
// first, so each is compared with its own framing.
void DavPut(benchmark::State& state, bool known) {
  auto info = known ? std::make_shared<netfs::SourceFileInfo>(0644, base::TimePoint{}, BigSize())
                    : netfs::UnknownFileInfo();
  for (auto _ : state) {
    Source src;
    if (!W().webdav->UploadNetFile(base::Background(), "abs/up.bin", false, nullptr, info, src)) {
      state.SkipWithError("upload failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * BigSize());
}
void DavPutCurl(benchmark::State& state, const std::string& framing) {
  for (auto _ : state) {
    if (!Run(state, "curl -sS --fail " + framing + " -T " + W().dir + "/big.bin " + W().dav->Url("open") + "up-curl.bin")) {
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * BigSize());
}
void BM_DavPut_drive(benchmark::State& state) { DavPut(state, true); }
void BM_DavPut_curl(benchmark::State& state) { DavPutCurl(state, ""); }
void BM_DavPutUnknownLength_drive(benchmark::State& state) { DavPut(state, false); }
void BM_DavPutUnknownLength_curl(benchmark::State& state) { DavPutCurl(state, "-H 'Transfer-Encoding: chunked'"); }

BENCHMARK(BM_S3Get_drive)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_S3Get_curl)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_S3Put_drive)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_S3Put_curl)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_S3rverGet_drive)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_S3rverGet_curl)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_S3rverPut_drive)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_S3rverPut_curl)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_S3Get_s3fscp)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_S3List10000_drive)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_S3List10000_aws)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavGet_drive)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavGet_curl)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavGet_davfscp)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavPut_drive)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavPut_curl)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavPutUnknownLength_drive)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DavPutUnknownLength_curl)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!tlsconn::testing::HaveCommand("lighttpd") || !tlsconn::testing::HaveCommand("curl")) {
    std::fprintf(stderr, "lighttpd and curl are needed (scripts/packages/clouddrive.txt)\n");
    return 1;
  }
  (void)quillora::bench::common::InitializeInterleaved(argc, argv);
  gWorld = std::make_unique<World>();
  quillora::bench::common::CounterReporter rep({"bytes_per_second", "items_per_second"});
  benchmark::RunSpecifiedBenchmarks(&rep);
  // The median when there are repetitions, else the one run.
  auto rate = [&](const std::string& name) { return rep.Rate(name + "/"); };
  std::printf("object size %lld bytes\n", static_cast<long long>(BigSize()));
  for (const char* m :
       {"BM_S3rverGet", "BM_S3rverPut", "BM_S3Get", "BM_S3Put", "BM_DavGet", "BM_DavPut", "BM_DavPutUnknownLength"}) {
    double a = rate(std::string(m) + "_drive"), b = rate(std::string(m) + "_curl");
    if (a > 0 && b > 0) std::printf("ratio %-22s %.2fx of curl's throughput (target >= 0.80x)\n", m, a / b);
  }
  // Items per second: the drive's time over awscli's is the inverse ratio.
  double ld = rate("BM_S3List10000_drive"), la = rate("BM_S3List10000_aws");
  if (ld > 0 && la > 0) std::printf("ratio %-22s %.3fx of aws s3 ls's time (target <= 0.50x)\n", "BM_S3List", la / ld);
  for (const char* m : {"BM_S3Get_s3fscp", "BM_DavGet_davfscp"}) {
    if (double r = rate(m); r > 0) std::printf("reported %-18s %.1f MB/s\n", m, r / 1e6);
  }
  gWorld.reset();
  benchmark::Shutdown();
  return 0;
}
