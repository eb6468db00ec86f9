/*
 * Checks the asset lookup, the freshness rules of the result file, and the order in which FindIPs
 * falls back from saved results to a new selection. The FindIPs case runs real probes against a
 * loopback listener and replaces the download stage with a fake that counts its calls. It is one
 * long test because the remembered path lives as long as the process: each step relies on the
 * files and ages left by the step before. The probe port and the range list are global too, and
 * are put back at the end.
 */
#include "lib/findcfips/findcfips.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>

#include "lib/base/conn.h"
#include "lib/base/task.h"
#include "speedtest/task/task.h"

namespace quillora::findcfips {
namespace {

using namespace std::chrono_literals;

// mkdtemp fills in the X's in place, so the template must be a writable array. The caller removes
// the folder.
std::string TempDir() {
  char tmpl[] = "/tmp/findcfips-XXXXXX";
  EXPECT_NE(mkdtemp(tmpl), nullptr);
  return tmpl;
}
// Gives empty text for a missing file as well, so a comparison with "" does not prove that the
// file exists.
std::string Read(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}
// The temporary stream closes at the end of the statement, so the data is on file before the next
// step reads or ages it.
void Write(const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
// Moves a file's modification time back by age.
void Age(const std::string& p, std::chrono::seconds age) {
  // Counted from the present, not from the file's old time: ageing by 23h and later by 24h + 1s
  // leaves the file 24h + 1s old, not 47h.
  struct timeval tv[2];
  gettimeofday(&tv[0], nullptr);
  tv[0].tv_sec -= age.count();
  tv[1] = tv[0];
  ASSERT_EQ(utimes(p.c_str(), tv), 0);
}
int Mode(const std::string& p) {
  struct stat st;
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Asset, BuiltInRangeList) {
  auto a = Asset("ips/ips.txt");
  ASSERT_TRUE(a) << a.error().Text();
  auto b = Asset("ips\\ips.txt");
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(a->back(), '\n');  // no line end after the last line
  size_t candidates = 0, lines = 0;
  size_t start = 0;
  // Walks the CR LF lines. On the last one end is the size, so start becomes size + 2 and the loop
  // stops.
  while (start < a->size()) {
    size_t end = a->find("\r\n", start);
    if (end == std::string::npos) end = a->size();
    auto r = speedtest::task::IPRanges(a->substr(start, end - start));
    ASSERT_TRUE(r) << a->substr(start, end - start);
    candidates += r->size();
    ++lines;
    start = end + 2;
  }
  EXPECT_EQ(lines, 14u);
  EXPECT_EQ(candidates, 6980u);
  EXPECT_NE(a->find("104.16.0.0/12"), std::string::npos);

  auto e = Asset("ips/other.txt");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "Asset ips/other.txt not found");
}

TEST(FindExists, FreshnessAndContent) {
  std::string d = TempDir();
  EXPECT_EQ(FindExists(d).error().Text(), "file not found or too old");
  Write(d + "/ips-ret.txt", "1.2.3.4\nnot an address\n\n2001:db8::1\n5.6.7.8");
  Age(d + "/ips-ret.txt", 23h);
  auto r = FindExists(d);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"1.2.3.4", "2001:db8::1", "5.6.7.8"}));
  Age(d + "/ips-ret.txt", 24h + 1s);
  EXPECT_EQ(FindExists(d).error().Text(), "file not found or too old");
  // Rewriting also sets the modification time to now, so the file is fresh again and its emptiness
  // alone is under test.
  Write(d + "/ips-ret.txt", "");
  r = FindExists(d);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  std::filesystem::remove_all(d);
}

// Answers with the candidates it was given plus an IPv6 address that is
// faster, and counts its calls.
struct FakeTester : DownloadTestor {
  int calls = 0;
  std::vector<std::string> seen;
  int wanted = 0;
  // Makes GetSpeeds return nothing; the call is still counted.
  bool empty = false;
  speedtest::utils::DownloadSpeedSet GetSpeeds(speedtest::utils::PingDelaySet c, int n) override {
    ++calls;
    wanted = n;
    seen.clear();
    speedtest::utils::DownloadSpeedSet out;
    if (empty) return out;
    for (auto& d : c.items) {
      seen.push_back(d.ping->IP);
      d.DownloadSpeed = 1000;
      out.items.push_back(d);
    }
    speedtest::utils::CloudflareIPData v6;
    v6.ping->IP = "::1";
    // Above the 1000 given to the candidates, so after Sort "::1" must come first, although it was
    // added last.
    v6.DownloadSpeed = 5000;
    out.items.push_back(v6);
    out.Sort();
    return out;
  }
};

TEST(FindIPs, TestsOnlyWhenNoFreshResultIsAtHand) {
  // Called ahead of FindIPs so that the port set below is not put back to 443. The worker count is
  // checked before any selection, since one may raise it to 200.
  Init();
  EXPECT_EQ(speedtest::task::SpeedTestCount, 5);
  EXPECT_EQ(speedtest::task::ProbeWorkers, 100);
  auto builtin = Asset(kAssetName);
  ASSERT_TRUE(builtin);
  // Candidates on loopback only: 127.0.0.1 answers the probes, 127.0.0.2
  // refuses them and is dropped.
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  base::TaskGroup tg;
  // Accepts and closes connections until the listener itself is closed, so Close has to come
  // before Wait at the end.
  tg.Go([&] {
    while (auto c = (*l)->Accept()) (void)(*c)->Close();
  });
  auto a = (*l)->ListenAddr().address;
  int savedPort = speedtest::task::ProbePort;
  speedtest::task::ProbePort = std::stoi(a.substr(a.rfind(':') + 1));
  const std::string list = "127.0.0.1\r\n127.0.0.2";
  SetRangeList(list);

  std::string dirA = TempDir(), dirB = TempDir();
  FakeTester t;
  // The first FindIPs call here, which makes dirA's result the remembered one for the steps that
  // follow.
  auto r = FindIPs(dirA, false, &t);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (std::vector<std::string>{"::1", "127.0.0.1"}));
  EXPECT_EQ(t.calls, 1);
  EXPECT_EQ(t.seen, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(t.wanted, 5);
  EXPECT_EQ(Read(dirA + "/ips.txt"), list);
  EXPECT_EQ(Mode(dirA + "/ips.txt"), 0755);
  EXPECT_EQ(Read(dirA + "/ips-ret.txt"), "::1\n127.0.0.1");

  // Fresh: no test; the remembered result is written again, renewing it.
  Age(dirA + "/ips-ret.txt", 23h);
  r = FindIPs(dirA, false, &t);
  ASSERT_TRUE(r);
  EXPECT_EQ(t.calls, 1);
  EXPECT_TRUE(FindExists(dirA));
  // Two hours back, so that a renewal shows in whole seconds.
  Age(dirA + "/ips-ret.txt", 2h);
  struct stat before;
  stat((dirA + "/ips-ret.txt").c_str(), &before);
  ASSERT_TRUE(FindIPs(dirA, false, &t));
  struct stat after;
  stat((dirA + "/ips-ret.txt").c_str(), &after);
  EXPECT_GT(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  // A second folder gets the remembered result copied without a test.
  r = FindIPs(dirB, false, &t);
  ASSERT_TRUE(r);
  EXPECT_EQ(t.calls, 1);
  EXPECT_EQ(Read(dirB + "/ips-ret.txt"), "::1\n127.0.0.1");

  // The remembered result gone stale, the folder's own fresh one serves.
  Age(dirA + "/ips-ret.txt", 25h);
  ASSERT_TRUE(FindIPs(dirB, false, &t));
  EXPECT_EQ(t.calls, 1);

  // Both stale: a new test; force always tests; ips.txt is rewritten.
  Age(dirB + "/ips-ret.txt", 25h);
  Write(dirB + "/ips.txt", "10.0.0.0/8");
  // The new result goes to dirB only; dirA's remembered file stays stale, so from here on dirB's
  // own file decides.
  ASSERT_TRUE(FindIPs(dirB, false, &t));
  EXPECT_EQ(t.calls, 2);
  EXPECT_EQ(Read(dirB + "/ips.txt"), list);
  ASSERT_TRUE(FindIPs(dirB, true, &t));
  EXPECT_EQ(t.calls, 3);

  // A failing selection leaves the result alone.
  SetRangeList("127.0.0.1\r\nnot-a-range");
  // Forced, because dirB's fresh result would otherwise be returned before the bad range is read.
  auto e = FindIPs(dirB, true, &t);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "invalid CIDR address: not-a-range");
  EXPECT_EQ(Read(dirB + "/ips-ret.txt"), "::1\n127.0.0.1");

  // Nothing usable is no failure: an empty result, fresh for a day.
  SetRangeList(list);
  t.empty = true;
  r = FindIPs(dirB, true, &t);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(Read(dirB + "/ips-ret.txt"), "");
  // Confirms that the empty file is there and counts as a result, which the text comparison alone
  // cannot show.
  auto again = FindExists(dirB);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());

  (void)(*l)->Close();
  tg.Wait();
  speedtest::task::ProbePort = savedPort;
  SetRangeList(*builtin);
  std::filesystem::remove_all(dirA);
  std::filesystem::remove_all(dirB);
}

}  // namespace
}  // namespace quillora::findcfips
