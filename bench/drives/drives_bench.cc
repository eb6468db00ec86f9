// The SMB and SFTP drives against the standard clients, servers on
// loopback (the test smbd and sshd, in mount namespaces of their own, with
// a throwaway user): one file (64 MiB; 1 GiB with QUILLORA_LONG=1) got and
// put through the drive and through smbclient get/put and OpenSSH's sftp
// -b, a folder of 10,000 files listed through the drive and smbclient ls,
// and the file copied on the SFTP server by the drive and by ssh host cp.
// The SFTP get is also set beside cp from an sshfs mount of the server
// (mounted and unmounted in each iteration). Every iteration makes its
// connection anew, as each client run does. Every timed run, ours or the
// anchor's, starts with no dirty pages (all written back with sync) and
// with the target of a put or copy removed: otherwise the write-back of
// the previous run's gigabyte lands in whichever run comes next. The ratio
// lines print ours/anchor: throughput for get and put (target >= 0.8),
// time for the listing and the server copy (target <= 1.2); the sshfs line
// is reported only. Through B: the same get and put by a client A whose
// servers only the storage B reaches (tests/appnode/drivelab.h: a network
// lab, B an `appnode` process, A in this process), reported beside the
// drive's own loopback rows. Needs root (the servers' namespaces, the FUSE mount and
// the lab), smbd, sshd, smbclient, sftp, ssh and sshfs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/common/reporter.h"
#include "lib/base/conn.h"
#include "sftp/sftpfs.h"
#include "sftp/testsshd_test.h"
#include "smbfs/smbfs.h"
#include "smbfs/testsmbd_test.h"
#include "tests/appnode/drivelab.h"
#include "tests/appnode/pair.h"

namespace {

using namespace quillora;
using namespace std::chrono_literals;
namespace sfs = std::filesystem;

constexpr int kEntries = 10000;

int64_t BigSize() {
  const char* l = std::getenv("QUILLORA_LONG");
  return l && std::string(l) == "1" ? int64_t{1} << 30 : int64_t{64} << 20;
}

void WriteBig(const std::string& path) {
  std::string chunk(1 << 20, 'q');
  for (size_t i = 0; i < chunk.size(); i += 7) chunk[i] = static_cast<char>(i * 31);
  std::ofstream big(path, std::ios::binary);
  for (int64_t n = 0; n < BigSize(); n += static_cast<int64_t>(chunk.size())) big.write(chunk.data(), chunk.size());
}

// Streams straight to the server's address.
class Direct final : public app::api::VirtualTransport {
 public:
  app::api::App* GetApp() override { return nullptr; }
  base::Result<base::ConnPtr> OpenStream(std::string_view, std::string_view address) override {
    return base::Dial("tcp", std::string(address), 10s);
  }
  std::string UserUUID() override { return "bench"; }
};

// A local file as the source of an upload.
class FileReader final : public base::Reader {
 public:
  explicit FileReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileReader() override {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Result<size_t> Read(std::span<char> buf) override {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return base::Fail("read failed");
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
};

// The servers and what they serve: big.bin and many/ (10,000 small files)
// on the share "docs" and in the SFTP user's home.
struct Servers {
  std::unique_ptr<smbfs::testing::TestSmbd> smbd;
  std::unique_ptr<sftp::testing::TestSshd> sshd;
  std::string why, auth, askpass, local;
  Servers() {
    smbd = smbfs::testing::TestSmbd::Start(&why);
    if (!smbd) return;
    sshd = sftp::testing::TestSshd::Start(&why);
    if (!sshd) return;
    char t[] = "/tmp/drives-bench-XXXXXX";
    local = ::mkdtemp(t) ? t : "/tmp";
    WriteBig(local + "/big.bin");
    for (const std::string& dir : {smbd->Path("docs", ""), sshd->Path("")}) {
      sfs::copy_file(local + "/big.bin", dir + "/big.bin", sfs::copy_options::overwrite_existing);
      sfs::create_directories(dir + "/many");
      for (int i = 0; i < kEntries; ++i) std::ofstream(fmt::format("{}/many/entry-{:05}.txt", dir, i)) << i;
    }
    smbd->Put("docs", "owner.txt", "");  // hands the tree to the share's user
    sshd->ChownTree();
    // The clients' secrets stay in files of this folder.
    auth = local + "/smb.auth";
    std::ofstream(auth) << "username = " << smbd->user << "\npassword = " << smbd->password << "\n";
    askpass = local + "/askpass";
    std::ofstream(local + "/pw") << sshd->password;
    std::ofstream(askpass) << "#!/bin/sh\ncat '" << local << "/pw'\n";
    sfs::permissions(askpass, sfs::perms::owner_all);
  }
  ~Servers() {
    std::error_code ec;
    if (!local.empty() && local != "/tmp") sfs::remove_all(local, ec);
  }
  bool ok() const { return smbd && sshd; }
  smbfs::Dialer dialer() const { return {smbd->user, smbd->password, "WORKGROUP", 15s}; }
  std::shared_ptr<smbfs::SmbNetFileSystem> smb() const {
    return smbfs::SmbNetFileSystem::New("", "abs", "docs", "", true, smbd->addr, std::make_shared<Direct>(),
                                        dialer());
  }
  std::shared_ptr<sftp::SftpNetFileSystem> sftp() const {
    return sftp::SftpNetFileSystem::New(sshd->home, "abs", "", sshd->addr,
                                        sftp::Config{sshd->user, sshd->password, sshd->fingerprint},
                                        std::make_shared<Direct>());
  }
  std::string sshPort() const { return sshd->addr.substr(sshd->addr.rfind(':') + 1); }
  // The ssh clients' common part: the server's key is not checked (it is
  // the one the test made), the password comes from askpass.
  std::string sshEnv() const { return "SSH_ASKPASS='" + askpass + "' SSH_ASKPASS_REQUIRE=force DISPLAY=:0 "; }
  std::string sshOpts() const {
    return "-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "
           "-o PreferredAuthentications=password -o BatchMode=no ";
  }
};

Servers& TheServers() {
  static Servers s;
  return s;
}

// Writes every dirty page back, so that the run that follows pays only for
// its own writes, and removes what the run will write (empty for none).
// Untimed.
void Settle(benchmark::State& state, const std::string& target = "") {
  state.PauseTiming();
  std::error_code ec;
  if (!target.empty()) sfs::remove(target, ec);
  ::sync();
  state.ResumeTiming();
}

int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

int Smbclient(const std::string& cmds) {
  const Servers& s = TheServers();
  return Shell("cd '" + s.local + "' && smbclient -s /dev/null -p " + std::to_string(s.smbd->port) +
               " //127.0.0.1/docs -A '" + s.auth + "' -c '" + cmds + "'");
}

int Sftp(const std::string& batch) {
  const Servers& s = TheServers();
  std::ofstream(s.local + "/batch") << batch << "\n";
  return Shell("cd '" + s.local + "' && " + s.sshEnv() + "sftp " + s.sshOpts() + "-P " + s.sshPort() + " -b '" +
               s.local + "/batch' " + s.sshd->user + "@127.0.0.1");
}

// Mounts the SFTP user's home with sshfs at <local>/mnt, runs cmd there and
// unmounts; cmd's status, or -1 when the mount failed.
int ThroughSshfs(const std::string& cmd) {
  const Servers& s = TheServers();
  const std::string mnt = s.local + "/mnt";
  sfs::create_directories(mnt);
  if (Shell("sshfs -p " + s.sshPort() + " " + s.sshOpts() + "-o password_stdin " + s.sshd->user + "@127.0.0.1: '" +
            mnt + "' < '" + s.local + "/pw'") != 0) {
    return -1;
  }
  const int st = Shell("cd '" + mnt + "' && " + cmd);
  if (Shell("fusermount3 -u '" + mnt + "'") != 0) return -1;
  return st;
}

int Ssh(const std::string& cmd) {
  const Servers& s = TheServers();
  return Shell(s.sshEnv() + "ssh " + s.sshOpts() + "-p " + s.sshPort() + " " + s.sshd->user + "@127.0.0.1 '" + cmd +
               "'");
}

template <typename Drive>
bool ReadAllOf(Drive& d) {
  auto f = d.OpenNetFile(base::Background(), "abs/big.bin");
  if (!f) return false;
  std::string buf(1 << 20, '\0');
  int64_t got = 0;
  for (;;) {
    auto n = (*f)->Read(buf);
    if (!n) return false;
    if (*n == 0) break;
    got += static_cast<int64_t>(*n);
  }
  return (*f)->Close() && got == BigSize();
}

template <typename Drive>
bool PutOne(Drive& d, const std::string& name) {
  FileReader r(TheServers().local + "/big.bin");
  auto info = std::make_shared<netfs::SourceFileInfo>(0644, base::TimePoint{}, BigSize());
  return static_cast<bool>(d.UploadNetFile(base::Background(), "abs/" + name, false, nullptr, info, r));
}

void BM_SmbGet(benchmark::State& state, bool ours) {
  if (!TheServers().ok()) return state.SkipWithError(TheServers().why.c_str());
  for (auto _ : state) {
    Settle(state);
    if (ours) {
      auto d = TheServers().smb();
      if (!ReadAllOf(*d) || !d->Close()) return state.SkipWithError("drive get failed");
    } else if (Smbclient("get big.bin /dev/null") != 0) {
      return state.SkipWithError("smbclient get failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * BigSize());
}

void BM_SmbPut(benchmark::State& state, bool ours) {
  if (!TheServers().ok()) return state.SkipWithError(TheServers().why.c_str());
  const std::string name = ours ? "put-ours.bin" : "put-anchor.bin";
  for (auto _ : state) {
    Settle(state, TheServers().smbd->Path("docs", name));
    if (ours) {
      auto d = TheServers().smb();
      if (!PutOne(*d, name) || !d->Close()) return state.SkipWithError("drive put failed");
    } else if (Smbclient("put big.bin " + name) != 0) {
      return state.SkipWithError("smbclient put failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * BigSize());
}

void BM_SmbList(benchmark::State& state, bool ours) {
  if (!TheServers().ok()) return state.SkipWithError(TheServers().why.c_str());
  for (auto _ : state) {
    Settle(state);
    if (ours) {
      auto d = TheServers().smb();
      auto l = d->ListNetFile(base::Background(), "abs/many");
      if (!l || l->size() != kEntries || !d->Close()) return state.SkipWithError("drive listing failed");
    } else if (Smbclient("cd many; ls") != 0) {
      return state.SkipWithError("smbclient ls failed");
    }
  }
}

enum class Getter { kOurs, kSftp, kSshfs };

void BM_SftpGet(benchmark::State& state, Getter who) {
  if (!TheServers().ok()) return state.SkipWithError(TheServers().why.c_str());
  for (auto _ : state) {
    Settle(state);
    if (who == Getter::kOurs) {
      auto d = TheServers().sftp();
      if (!ReadAllOf(*d) || !d->Close()) return state.SkipWithError("drive get failed");
    } else if (who == Getter::kSftp) {
      if (Sftp("get big.bin /dev/null") != 0) return state.SkipWithError("sftp get failed");
    } else if (ThroughSshfs("cp big.bin /dev/null") != 0) {
      return state.SkipWithError("cp from the sshfs mount failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * BigSize());
}

void BM_SftpPut(benchmark::State& state, bool ours) {
  if (!TheServers().ok()) return state.SkipWithError(TheServers().why.c_str());
  const std::string name = ours ? "put-ours.bin" : "put-anchor.bin";
  for (auto _ : state) {
    Settle(state, TheServers().sshd->Path(name));
    if (ours) {
      auto d = TheServers().sftp();
      if (!PutOne(*d, name) || !d->Close()) return state.SkipWithError("drive put failed");
    } else if (Sftp("put big.bin " + name) != 0) {
      return state.SkipWithError("sftp put failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * BigSize());
}

void BM_SftpServerCopy(benchmark::State& state, bool ours) {
  if (!TheServers().ok()) return state.SkipWithError(TheServers().why.c_str());
  const std::string name = ours ? "copy-ours.bin" : "copy-anchor.bin";
  for (auto _ : state) {
    Settle(state, TheServers().sshd->Path(name));
    if (ours) {
      auto d = TheServers().sftp();
      if (!d->ServerCopy(base::Background(), "abs/big.bin", "abs/" + name) || !d->Close()) {
        return state.SkipWithError("drive server copy failed");
      }
    } else if (Ssh("cp big.bin " + name) != 0) {
      return state.SkipWithError("ssh cp failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * BigSize());
}

// ---- through B

std::unique_ptr<tests::appnode::DriveLab> lab;

// Starts the lab with big.bin on both of its servers (on the first row that
// needs it, from the main thread, which outlives it); the reason when it
// cannot.
std::string StartLab() {
  if (lab) return "";
  std::string skip;
  auto l = tests::appnode::DriveLab::Start("drives_bench", &skip);
  if (!l) return l.error().Text();
  lab = std::move(*l);
  const std::string& big = TheServers().local + "/big.bin";
  std::error_code ec;
  for (const std::string& to : {lab->smbd->Path("docs", "big.bin"), lab->sshd->Path("big.bin")}) {
    if (!sfs::copy_file(big, to, sfs::copy_options::overwrite_existing, ec)) return "copy to " + to + " failed";
  }
  lab->smbd->Put("docs", "owner.txt", "");
  lab->sshd->ChownTree();
  return "";
}

enum class ThroughB { kSmbGet, kSmbPut, kSftpGet, kSftpPut };

void BM_ThroughB(benchmark::State& state, ThroughB what) {
  static const std::string why = StartLab();
  if (!why.empty()) return state.SkipWithError(why.c_str());
  using tests::appnode::kPairStorage;
  const bool smb = what == ThroughB::kSmbGet || what == ThroughB::kSmbPut;
  const bool get = what == ThroughB::kSmbGet || what == ThroughB::kSftpGet;
  for (auto _ : state) {
    Settle(state, get ? "" : smb ? lab->smbd->Path("docs", "put-b.bin") : lab->sshd->Path("put-b.bin"));
    const bool ok = lab->ha->Thread().Run([&] {
      std::shared_ptr<netfs::NetFileSystem> d;
      if (smb) {
        d = smbfs::SmbNetFileSystem::New("", "abs", "docs", kPairStorage, false, lab->smbd->addr, lab->Transport(),
                                         smbfs::Dialer{lab->smbd->user, lab->smbd->password, "WORKGROUP", 15s});
      } else {
        d = sftp::SftpNetFileSystem::New(lab->sshd->home, "abs", kPairStorage, lab->sshd->addr,
                                         sftp::Config{lab->sshd->user, lab->sshd->password, lab->sshd->fingerprint},
                                         lab->Transport());
      }
      const bool done = get ? ReadAllOf(*d) : PutOne(*d, "put-b.bin");
      return d->Close() && done;
    });
    if (!ok) return state.SkipWithError("drive through B failed");
  }
  state.SetBytesProcessed(state.iterations() * BigSize());
}

#define ROW(fn, anchor)                                                                   \
  BENCHMARK_CAPTURE(fn, ours, true)->UseRealTime()->Unit(benchmark::kMillisecond);        \
  BENCHMARK_CAPTURE(fn, anchor, false)->UseRealTime()->Unit(benchmark::kMillisecond)

ROW(BM_SmbGet, smbclient);
ROW(BM_SmbPut, smbclient);
ROW(BM_SmbList, smbclient);
BENCHMARK_CAPTURE(BM_SftpGet, ours, Getter::kOurs)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SftpGet, sftp, Getter::kSftp)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SftpGet, sshfs_cp, Getter::kSshfs)->UseRealTime()->Unit(benchmark::kMillisecond);
ROW(BM_SftpPut, sftp);
ROW(BM_SftpServerCopy, ssh_cp);
BENCHMARK_CAPTURE(BM_ThroughB, smb_get, ThroughB::kSmbGet)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ThroughB, smb_put, ThroughB::kSmbPut)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ThroughB, sftp_get, ThroughB::kSftpGet)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ThroughB, sftp_put, ThroughB::kSftpPut)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root: the servers run in mount namespaces\n");
    return 1;
  }
  const bool median = quillora::bench::common::InitializeInterleaved(argc, argv, 5);
  if (!TheServers().ok()) {
    std::fprintf(stderr, "servers not available: %s\n", TheServers().why.c_str());
    return 1;
  }
  struct Reporter : quillora::bench::common::CounterReporter {
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
      CounterReporter::ReportRuns(runs);
    }
  } rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const std::string suffix = std::string("/real_time") + (median ? "_median" : "");
  auto find = [&](const std::map<std::string, double>& m, const std::string& name) {
    auto it = m.find(name + suffix);
    return it == m.end() ? 0.0 : it->second;
  };
  std::printf("file size %lld bytes, listing %d entries\n", static_cast<long long>(BigSize()), kEntries);
  struct Line {
    const char* row;
    const char* anchor;
    bool rate;  // throughput ratio (else time ratio)
    const char* target;
  } lines[] = {
      {"BM_SmbGet", "smbclient", true, ">= 0.80x smbclient get"},
      {"BM_SmbPut", "smbclient", true, ">= 0.80x smbclient put"},
      {"BM_SmbList", "smbclient", false, "<= 1.20x smbclient ls"},
      {"BM_SftpGet", "sftp", true, ">= 0.80x sftp -b get"},
      {"BM_SftpGet", "sshfs_cp", true, "none: cp from an sshfs mount, reported"},
      {"BM_SftpPut", "sftp", true, ">= 0.80x sftp -b put"},
      {"BM_SftpServerCopy", "ssh_cp", false, "<= 1.20x ssh host cp"},
  };
  for (const auto& l : lines) {
    const std::string ours = std::string(l.row) + "/ours", anchor = std::string(l.row) + "/" + l.anchor;
    double a = l.rate ? find(rep.rates, ours) : find(rep.times, ours);
    double b = l.rate ? find(rep.rates, anchor) : find(rep.times, anchor);
    if (a > 0 && b > 0) std::printf("ratio %-22s %.2fx of %-9s (target %s)\n", ours.c_str(), a / b, l.anchor, l.target);
  }
  // Through B: reported beside the same drive straight on loopback.
  for (auto [row, direct] : {std::pair{"smb_get", "BM_SmbGet"}, {"smb_put", "BM_SmbPut"}, {"sftp_get", "BM_SftpGet"},
                             {"sftp_put", "BM_SftpPut"}}) {
    double b = find(rep.rates, std::string("BM_ThroughB/") + row), d = find(rep.rates, std::string(direct) + "/ours");
    if (b > 0 && d > 0) {
      std::printf("through B %-9s %.1f MiB/s, %.2fx of the drive straight on loopback (reported)\n", row,
                  b / (1 << 20), b / d);
    }
  }
  lab.reset();
  return 0;
}
