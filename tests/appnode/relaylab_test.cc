// Transfers between two instances through the relay bucket in the network
// lab: the peer link rides the fake cloud's relay shaped to 20 Mbit/s, the
// bucket is not shaped, so both a push and a big-file download have reason
// to carry chunks through it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "tests/appnode/cluster.h"
#include "tests/appnode/relaylab.h"

namespace quillora::tests::appnode {
namespace {

using namespace std::chrono_literals;

constexpr char kMarker[] = "plaintext-marker-";

std::string MarkedText(int64_t size, int seed) {
  std::string s;
  s.reserve(size + 64);
  for (int64_t i = 0; static_cast<int64_t>(s.size()) < size; ++i) {
    s += kMarker + std::to_string(seed) + "-" + std::to_string(i) + "\n";
  }
  s.resize(size);
  return s;
}

// Reads every object of the bucket back over S3 with boto3 from the
// bucket's host and counts those holding the marker text. Answers
// "objects=N plain=M", or why it could not run.
const char kReadBucket[] = R"PY(
import json, socket, sys
import boto3
from botocore.config import Config
settings, host, ip, port, ca, marker = sys.argv[1:7]
s = json.load(open(settings))
real = socket.getaddrinfo
def lookup(name, *a, **k):
    return real(ip if name == host else name, *a, **k)
socket.getaddrinfo = lookup
c = boto3.client("s3", endpoint_url="https://%s.%s:%s" % (s["account"], s["domain"], port),
                 aws_access_key_id=s["keyId"], aws_secret_access_key=s["secret"], region_name="auto",
                 verify=ca, config=Config(s3={"addressing_style": "virtual"}))
n = plain = 0
for page in c.get_paginator("list_objects_v2").paginate(Bucket=s["bucket"]):
    for o in page.get("Contents", []):
        body = c.get_object(Bucket=s["bucket"], Key=o["Key"])["Body"].read()
        n += 1
        if marker.encode() in body:
            plain += 1
print("objects=%d plain=%d" % (n, plain))
)PY";

struct BucketRead {
  bool boto3 = false;
  int objects = -1, plain = -1;
  std::string output;
};

BucketRead ReadBucket(RelayPair& p) {
  BucketRead r;
  auto ns = p.BucketHostNs();
  std::vector<std::string> in{netlab::FindTool("ip"), "netns", "exec", ns->Name()};
  auto probe = in;
  probe.insert(probe.end(), {"python3", "-c", "import boto3"});
  r.boto3 = netlab::RunCommand(probe, 60s).status == 0;
  if (!r.boto3) {
    // Without boto3 the stand-in's own store is read.
    std::lock_guard lk(p.Bucket().mu);
    r.objects = r.plain = 0;
    for (const auto& [k, v] : p.Bucket().objects) {
      r.objects++;
      if (v.find(kMarker) != std::string::npos) r.plain++;
    }
    return r;
  }
  const std::string script = p.Dir() + "/read_bucket.py";
  std::ofstream(script) << kReadBucket;
  auto argv = in;
  argv.insert(argv.end(), {"python3", script, p.Dir() + "/relay.json", p.BucketHost(), p.BucketAddress(),
                           std::to_string(p.BucketPort()), p.CaFile(), kMarker});
  auto out = netlab::RunCommand(argv, 180s);
  r.output = out.output;
  if (sscanf(out.output.c_str(), "objects=%d plain=%d", &r.objects, &r.plain) != 2) r.objects = r.plain = -1;
  return r;
}

// Bucket requests and the keys each transfer stored, seen from the stand.
struct Watch {
  std::mutex mu;
  std::string phase;                                  // guarded by mu
  std::map<std::string, std::set<std::string>> put;   // phase -> key prefixes; guarded by mu
  std::map<std::string, int> puts, gets;              // per phase; guarded by mu
  std::set<std::string> seen;                         // objects looked at; guarded by the stand's mu
  std::atomic<bool> tamper{false}, holdDeletes{false}, holdSenderDeletes{false};
  void Phase(const std::string& ph) {
    std::lock_guard lk(mu);
    phase = ph;
  }
};

TEST(AppNodeRelayLab, PushAndDownloadThroughTheBucket) {
  NETLAB_SKIP_IF_UNAVAILABLE();
  base::ManualClock relayClock;
  Watch w;
  chunkrelay::r2::testing::S3Stand* bucket = nullptr;
  std::string storageAddr;  // guarded by w.mu
  auto hooks = [&](chunkrelay::r2::testing::S3Stand& stand) {
    bucket = &stand;
    // Runs under the stand's lock.
    stand.hook = [&](const httpserver::Request& r) -> chunkrelay::r2::testing::S3Stand::Answer {
      if (r.method != "DELETE") return {};
      if (w.holdSenderDeletes.load()) return {503, "SlowDown", "held"};
      if (!w.holdDeletes.load()) return {};
      std::lock_guard lk(w.mu);
      if (!storageAddr.empty() && r.remote_addr.starts_with(storageAddr + ":")) return {503, "SlowDown", "held"};
      return {};
    };
    stand.afterServe = [&](const httpserver::Request& r) {
      std::string key = r.raw_path.size() > 1 ? r.raw_path.substr(1) : "";
      {
        std::lock_guard lk(w.mu);
        if (r.method == "PUT" && !key.empty()) {
          w.puts[w.phase]++;
          w.put[w.phase].insert(key.substr(0, key.rfind('/')));
        }
        if (r.method == "GET" && !key.empty()) w.gets[w.phase]++;
      }
      if (r.method != "PUT") return;
      std::lock_guard lk(bucket->mu);
      for (auto& [k, v] : bucket->objects) {
        if (!w.seen.insert(k).second) continue;
        if (w.tamper.load() && !v.empty()) v[v.size() / 2] ^= 1;
      }
    };
  };
  RelayPair p({.lab = true, .name = "AppNodeRelayLab.Transfers", .peer_mbit = 20,
               .client_relay_clock = &relayClock, .bucket_hooks = hooks});
  auto st = p.Start();
  ASSERT_TRUE(st) << st.error().Text() << "\n" << p.StorageOutput();
  auto& stand = p.Bucket();
  {
    std::lock_guard lk(w.mu);
    storageAddr = p.StoragePublicAddress();
  }
  // The clean-up of the client's uploads waits for its first hour.
  ASSERT_TRUE(relayClock.WaitForTimers(1, 30s)) << "the relay clean-up never began its wait";

  // No hole through the symmetric NAT: the link rides a relay of the cloud.
  auto link = p.OnClient([&] {
    return p.Client().GetTransport()->OpenStream2(base::Background(), kPairUser, kPairStorage,
                                                  app::api::DeviceType::DeviceTypeShare, app::api::kAllPaths, 0);
  });
  ASSERT_TRUE(link) << link.error().Text();
  (void)link->conn->Close();
  EXPECT_TRUE(link->peer_type == app::api::kPeerForwarder0 || link->peer_type == app::api::kPeerForwarder1)
      << "link type " << link->peer_type;

  // A 64 MiB push from the client into the storage's root, the storage's
  // removals refused by the bucket so that every object the client
  // uploaded stays to be read, and to be removed by the client itself.
  const int64_t kSize = 64 << 20;
  {
    const std::string data = MarkedText(kSize, 1);
    WriteFile(p.ClientRoot() + "/push.bin", data);
    const std::string sha = Sha256Of(data);
    w.Phase("push");
    w.holdDeletes = true;
    // The client's sender, when it goes, removes what the storage never
    // took; held back too, so that the hourly clean-up has objects left.
    w.holdSenderDeletes = true;
    auto keys = p.OnClient([&] {
      return p.Client().Rsync(base::Background(), {p.ClientRootPath() + "/push.bin"}, "/" + kPairStorage + "/private",
                              "", "copy", kPairUser, false);
    });
    ASSERT_TRUE(keys) << keys.error().Text();
    const std::string target = p.StorageRoot() + "/push.bin";
    EXPECT_TRUE(Eventually([&] { return Sha256OfFile(target) == sha; }, 600s))
        << "the pushed file never arrived whole\n" << p.StorageOutput().substr(0, 4000);
  }
  {
    std::lock_guard lk(w.mu);
    EXPECT_GT(w.puts["push"], 0) << "the push stored nothing in the bucket";
    EXPECT_GT(w.gets["push"], 0) << "the storage read nothing from the bucket";
  }
  size_t held = 0;
  {
    std::lock_guard lk(stand.mu);
    held = stand.objects.size();
  }
  ASSERT_GT(held, 0u);
  BucketRead read = ReadBucket(p);
  std::cout << "bucket read " << (read.boto3 ? "with boto3" : "from the stand-in's store (no boto3)") << ": "
            << read.objects << " objects, " << read.plain << " with plain text" << std::endl;
  EXPECT_EQ(read.objects, static_cast<int>(held)) << read.output;
  EXPECT_EQ(read.plain, 0) << "objects hold the file's plain text";

  // The objects the client uploaded go one to two hours after their upload.
  relayClock.Advance(59min);
  std::this_thread::sleep_for(500ms);
  {
    std::lock_guard lk(stand.mu);
    EXPECT_EQ(stand.objects.size(), held) << "objects went before their hour";
  }
  w.holdSenderDeletes = false;
  relayClock.Advance(1min);
  ASSERT_TRUE(relayClock.WaitForTimers(1, 30s));
  relayClock.Advance(1h);
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lk(stand.mu);
    return stand.objects.empty();
  })) << "objects stayed past two hours";
  w.holdDeletes = false;

  // A 64 MiB download of a file of the storage through the big-file route.
  const std::string data = MarkedText(kSize, 2);
  WriteFile(p.StorageRoot() + "/down.bin", data);
  const std::string sha = Sha256Of(data);
  const std::string url = "/filedownload/" + kPairStorage + "/private/down.bin?size=" + std::to_string(kSize);
  w.Phase("download");
  Fetched got = p.Get(url);
  ASSERT_EQ(got.status, 200) << got.why;
  EXPECT_EQ(got.bytes, kSize);
  EXPECT_EQ(got.sha256, sha) << "the downloaded file differs";
  {
    std::lock_guard lk(w.mu);
    EXPECT_GT(w.puts["download"], 0) << "the download stored nothing in the bucket";
    EXPECT_GT(w.gets["download"], 0) << "the client read nothing from the bucket";
  }
  // Objects taken are removed.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lk(stand.mu);
    return stand.objects.empty();
  })) << "objects of the download stayed in the bucket";

  // Every object tampered with as it lands: none is taken, the file still
  // arrives whole over the peer link.
  w.Phase("tampered");
  w.tamper = true;
  got = p.Get(url);
  w.tamper = false;
  ASSERT_EQ(got.status, 200) << got.why;
  EXPECT_EQ(got.sha256, sha) << "a tampered object reached the file";
  {
    std::lock_guard lk(w.mu);
    EXPECT_GT(w.puts["tampered"], 0) << "nothing went through the bucket the second time";
    // No two transfers share a prefix in the bucket.
    std::set<std::string> all;
    size_t sum = 0;
    for (const auto& [ph, prefixes] : w.put) {
      sum += prefixes.size();
      all.insert(prefixes.begin(), prefixes.end());
    }
    EXPECT_EQ(all.size(), sum) << "two transfers used one prefix";
  }
}

}  // namespace
}  // namespace quillora::tests::appnode
