// The copy of one file between file systems, over every pair of the two
// stand-ins.
#include "easyrsync/netcopy.h"

#include <gtest/gtest.h>

#include "easyrsync/receiver.h"
#include "tests/memnetfs/copytest.h"

namespace quillora::tests::memnetfs {
namespace {

using easyrsync::JobOf;
using easyrsync::NewNetFileJob;

// The value depends on the index in two ways, so that misplaced data shows up: i * 7 repeats after
// 256 bytes, while i / 251 shifts the pattern as it goes on. With seed 'a' the text starts 'a',
// 'h', 'o', and byte 256 is 'b', not 'a' again. Two seeds give strings that differ at every index.
std::string bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(seed + i * 7 + i / 251);
  return s;
}

// Holds factories, not sides, so that a case makes its own two sides on the spot and can use the
// same paths as the case before it.
struct Pair {
  std::function<Side()> from, to;
};
const Pair kPairs[] = {
    {Side::Local, Side::Local},
    {Side::Local, [] { return Side::Mem(); }},
    {[] { return Side::Mem(); }, Side::Local},
    {[] { return Side::Mem(); }, [] { return Side::Mem(); }},
};

std::string label(const Side& a, const Side& b) { return std::string(a.name()) + "->" + b.name(); }

// Runs the 7 cases over the 4 pairs, 28 jobs in all, on one manager.
TEST(NetFileJob, CopyAndMoveTable) {
  Manager m;
  struct Case {
    std::string name;
    std::string content;
    // The marker is needed because an empty string would mean a destination file with no content.
    std::string existing;  // "-": no destination file
    std::string action;
  } cases[] = {
      {"fresh", bytes(300000, 'a'), "-", "copy"},
      {"empty source", "", "-", "copy"},
      {"over an older file", bytes(5000, 'b'), "old content", "copy"},
      {"identical destination", bytes(5000, 'c'), bytes(5000, 'c'), "copy"},
      {"move", bytes(70000, 'd'), "-", "move"},
      {"move onto identical", bytes(100, 'e'), bytes(100, 'e'), "move"},
      {"rsync copies", "r", "-", "rsync"},
  };
  // Runs on across the pairs, so that no two jobs given to the shared manager have the same key.
  int k = 0;
  for (const auto& pair : kPairs) {
    for (const auto& c : cases) {
      Side from = pair.from(), to = pair.to();
      std::string what = label(from, to) + " " + c.name;
      from.put("src/f", c.content);
      // A job without a parent key does not make the missing directory of its destination, so it
      // has to be there first.
      to.mkdir("dst");
      if (c.existing != "-") to.put("dst/f", c.existing);
      // Taken after the setup, so that only uploads made by the job itself show as a difference.
      // It stays 0 for a local side, where mem() is null.
      int uploads = to.mem() ? to.mem()->Calls("upload") : 0;
      auto job = NewNetFileJob(from.fs(), to.fs(), nullptr, "/src/f", "/dst/f", c.action,
                               JobInfoOf("k" + std::to_string(k++)));
      auto err = RunJob(*m.mgr, JobOf(job));
      ASSERT_FALSE(err) << what << ": " << err->Text();
      EXPECT_EQ(to.get("dst/f"), c.content) << what;
      EXPECT_EQ(job->Progress(), 100) << what;
      // A move has to remove its source even when the destination already held the same content
      // and nothing was sent.
      EXPECT_EQ(from.exists("src/f"), c.action != "move") << what;
      EXPECT_FALSE(to.exists("dst/f.ops")) << what;
      // An identical file on a non-local destination is not sent again.
      if (to.mem() && c.existing == c.content) {
        EXPECT_EQ(to.mem()->Calls("upload"), uploads) << what;
      }
      auto info = job->GetInfo();
      EXPECT_EQ(info.TotalSize, c.content.size()) << what;
      EXPECT_FALSE(info.IsDir);
      EXPECT_EQ(info.CopySubAction, c.action);
    }
  }
}

// The action is "move" throughout, so a failure can be checked at both ends: the old destination
// has to stay, and the source must not be removed.
TEST(NetFileJob, FailuresLeaveTheDestination) {
  Manager m;
  struct Case {
    std::string name;
    std::function<void(Side& from, Side& to)> setup;
    std::string err;          // a part of the error text
    // Set where the setup injects its fault through from.mem(), which is null for a local side.
    bool memSourceOnly = false;
  } cases[] = {
      {"missing source", [](Side& from, Side&) { (void)from; }, "such file"},
      {"source shrinks", [](Side& from, Side&) { from.mem()->ShortRead("src/f", 1000); }, "size not match", true},
      {"network error while reading",
       [](Side& from, Side&) { from.mem()->Inject("read", "src/f", base::Error("read tcp: network error"), -1, 4096); },
       "", true},
      {"source open fails", [](Side& from, Side&) { from.mem()->Inject("open", "src/f", base::Error("i/o timeout")); },
       "i/o timeout", true},
  };
  int k = 0;
  for (const auto& pair : kPairs) {
    for (const auto& c : cases) {
      Side from = pair.from(), to = pair.to();
      // Local sources run just the missing source case, mem sources all four: 2 pairs * 1 + 2
      // pairs * 4 = 10 jobs.
      if (c.memSourceOnly && from.local()) continue;
      std::string what = label(from, to) + " " + c.name;
      if (c.name != "missing source") from.put("src/f", bytes(20000, 'x'));
      // An older file has to be in place, since a copy that wrote straight into the destination
      // would damage it before the failure is noticed.
      to.put("dst/f", "keep me");
      c.setup(from, to);
      auto job = NewNetFileJob(from.fs(), to.fs(), nullptr, "/src/f", "/dst/f", "move",
                               JobInfoOf("f" + std::to_string(k++)));
      auto err = RunJob(*m.mgr, JobOf(job));
      ASSERT_TRUE(err) << what;
      EXPECT_NE(err->Text().find(c.err), std::string::npos) << what << ": " << err->Text();
      EXPECT_EQ(to.get("dst/f"), "keep me") << what;
      EXPECT_FALSE(to.exists("dst/f.ops")) << what;
      if (c.name != "missing source") {
        EXPECT_TRUE(from.exists("src/f")) << what << ": a failed move removed its source";
      }
    }
  }
}

// The pair of sides picks the way of copying, and the error text tells which way was taken.
TEST(NetFileJob, SizeMismatchTexts) {
  Manager m;
  // The creator's information says more than the file holds.
  struct Case {
    std::function<Side()> from, to;
    std::string err;
  } cases[] = {
      {Side::Local, Side::Local, "size not matched"},                // plain copy
      {[] { return Side::Mem(); }, Side::Local, "size not match"},  // verified copy
      {Side::Local, [] { return Side::Mem(); }, "size not match"},  // upload
  };
  int k = 0;
  for (auto& c : cases) {
    Side from = c.from(), to = c.to();
    from.put("f", "12345");
    // States 9 bytes for a file that holds 5, so the copy ends short of the size it was promised.
    auto info = std::make_shared<netfs::SourceFileInfo>(0644, base::TimePoint{}, 9);
    auto job = NewNetFileJob(from.fs(), to.fs(), info, "f", "g", "copy", JobInfoOf("s" + std::to_string(k++)));
    auto err = RunJob(*m.mgr, JobOf(job));
    ASSERT_TRUE(err);
    // Compared as a whole, not searched for: "size not match" is the beginning of "size not
    // matched", and a search would accept the text of the plain copy for the other two ways.
    EXPECT_EQ(err->Text(), c.err);
    EXPECT_FALSE(to.exists("g"));
    EXPECT_FALSE(to.exists("g.ops"));
  }
}

TEST(NetFileJob, NoSourceDigest) {
  Manager m;
  // Entries without a digest and a source that cannot hash: the local
  // destination is written by the verified copy without the final check,
  // the non-local one always uploaded.
  for (bool localDest : {true, false}) {
    Side from = Side::Mem();
    Side to = localDest ? Side::Local() : Side::Mem();
    from.put("f", "same");
    to.put("f", "same");
    // Leaving the digest out of the entry is not enough, because the source could still be asked
    // for one.
    from.mem()->Inject("hash", "f", base::Error("hash failed"));
    auto info = std::make_shared<netfs::SourceFile>();
    info->FilePath = "f";
    info->FileSize = 4;
    info->FileMode = 0644;
    int uploads = to.mem() ? to.mem()->Calls("upload") : 0;
    auto job = NewNetFileJob(from.fs(), to.fs(), info, "f", "f", "copy", JobInfoOf(localDest ? "a" : "b"));
    auto err = RunJob(*m.mgr, JobOf(job));
    ASSERT_FALSE(err) << err->Text();
    EXPECT_EQ(to.get("f"), "same");
    if (to.mem()) {
      // The contents are equal, yet one upload is expected: without a digest the job cannot tell
      // that the destination is up to date. With a digest, CopyAndMoveTable expects no upload for
      // such a file.
      EXPECT_EQ(to.mem()->Calls("upload"), uploads + 1);
    }
  }
}

// Leftover ".ops" files of a local destination, from a mem source (the
// verified copy with a digest), a local source (the plain copy) and a mem
// source without a digest.
TEST(NetFileJob, LeftoverOpsFiles) {
  base::ManualClock clock;  // outlives the manager, which samples the jobs
  Manager m;
  const std::string content = bytes(200000, 'q');
  const std::string half = content.substr(0, 100000);
  struct Case {
    std::string name;
    bool memSource;
    bool digest;
    std::string leftover;
    // With 200,000 bytes of content, a matching first half leaves 100,000 to read. A first half
    // from other content costs those 100,000 and then the whole file again, 300,000 in all. A
    // leftover that is not used costs exactly 200,000.
    int64_t wantRead;  // bytes read from the source; -1: not checked
  } cases[] = {
      {"resume the first half", true, true, half, 100000},
      {"a receiver record", true, true, "{\"Offset\":100,\"Hash\":\"abc\"}", -1},
      {"an older source's first half", true, true, bytes(100000, 'z'), 300000},
      {"longer than the source", true, true, content + "tail", -1},
      {"no digest: start fresh", true, false, bytes(100000, 'z'), 200000},
      {"plain copy replaces it", false, false, bytes(100000, 'z'), 200000},
  };
  int k = 0;
  for (const auto& c : cases) {
    Side from = c.memSource ? Side::Mem() : Side::Local();
    Side to = Side::Local();
    from.put("f", content);
    to.put("f.ops", c.leftover);
    netfs::NetFileInfoPtr info;
    // The entry is built by hand with no digest, and a mem source also fails to hash, so the job
    // has nothing to check the leftover against and must not build on it.
    if (!c.digest) {
      if (from.mem()) from.mem()->Inject("hash", "f", base::Error("hash failed"));
      auto s = std::make_shared<netfs::SourceFile>();
      s->FilePath = "f";
      s->FileSize = static_cast<int64_t>(content.size());
      s->FileMode = 0644;
      info = s;
    }
    auto job = NewNetFileJob(from.fs(), to.fs(), info, "f", "f", "copy", JobInfoOf("o" + std::to_string(k++)), clock);
    auto err = RunJob(*m.mgr, JobOf(job));
    // A leftover of 200,004 bytes cannot be the start of a 200,000 byte source. The job fails
    // instead of starting over, but removes the leftover, so it cannot stand in the way of another
    // run.
    if (c.name == "longer than the source") {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Text(), "size not match");
      EXPECT_FALSE(to.exists("f"));
      EXPECT_FALSE(to.exists("f.ops")) << "the leftover is discarded";
      continue;
    }
    ASSERT_FALSE(err) << c.name << ": " << err->Text();
    EXPECT_EQ(to.get("f"), content) << c.name;
    EXPECT_FALSE(to.exists("f.ops")) << c.name;
    if (c.wantRead >= 0) {
      // The bytes read reach ReadTotal only when a speed window closes. As SpeedSamples shows, 50
      // ms is too short for that, so the clock goes well past the window before the sample is
      // taken.
      clock.Advance(std::chrono::seconds(1));
      job->updateSpeed();
      EXPECT_EQ(job->GetInfo().ReadTotal, static_cast<uint64_t>(c.wantRead)) << c.name;
    }
  }
}

// The claim on the destination path is what keeps two writers apart. The first part holds it by
// hand, the second lets two jobs compete for it.
TEST(NetFileJob, TwoCopiesToOneDestination) {
  Manager m;
  Side from = Side::Mem(), to = Side::Local();
  from.put("f", "new");
  to.put("f", "old");
  // Another writer (a receiver, or a copy) holds the destination.
  auto claim = easyrsync::ClaimDest(to.abs("f"));
  ASSERT_TRUE(claim);
  auto job = NewNetFileJob(from.fs(), to.fs(), nullptr, "f", "f", "copy", JobInfoOf("busy"));
  auto err = RunJob(*m.mgr, JobOf(job));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "destination busy");
  EXPECT_EQ(to.get("f"), "old");
  claim->Release();
  // Two at once: each ends with the whole file or "destination busy".
  from.put("g", bytes(3 << 20, 'g'));
  auto a = NewNetFileJob(from.fs(), to.fs(), nullptr, "g", "g", "copy", JobInfoOf("ga"));
  auto b = NewNetFileJob(from.fs(), to.fs(), nullptr, "g", "g", "copy", JobInfoOf("gb"));
  // Both jobs are added before either is waited for, so they can overlap. Err() is read only after
  // Closed() has fired for both.
  ASSERT_TRUE(m.mgr->AddJob(JobOf(a)));
  ASSERT_TRUE(m.mgr->AddJob(JobOf(b)));
  ASSERT_TRUE(JobOf(a)->Closed().WaitFor(std::chrono::seconds(30)));
  ASSERT_TRUE(JobOf(b)->Closed().WaitFor(std::chrono::seconds(30)));
  for (auto& j : {a, b}) {
    auto e = JobOf(j)->Err();
    if (e) {
      EXPECT_EQ(e->Text(), "destination busy");
    }
  }
  // Both may succeed if one started after the other had finished, but both being refused would
  // mean that nobody held the claim to the end.
  EXPECT_TRUE(!JobOf(a)->Err() || !JobOf(b)->Err());
  EXPECT_EQ(to.get("g"), bytes(3 << 20, 'g'));
  EXPECT_FALSE(to.exists("g.ops"));
}

TEST(NetFileJob, ChildOfATreeMakesItsDirectory) {
  Manager m;
  for (const auto& pair : kPairs) {
    Side from = pair.from(), to = pair.to();
    from.put("f", "x");
    auto info = JobInfoOf("tree/f");
    // The parent key alone makes the difference here: it marks the job as part of a tree, and such
    // a job makes the missing a/b itself.
    info.ParentKey = "tree";
    auto job = NewNetFileJob(from.fs(), to.fs(), nullptr, "f", "a/b/f", "copy", info);
    auto err = RunJob(*m.mgr, JobOf(job));
    ASSERT_FALSE(err) << label(from, to) << ": " << err->Text();
    EXPECT_EQ(to.get("a/b/f"), "x");
    // Without a parent the missing directory is an error.
    auto top = NewNetFileJob(from.fs(), to.fs(), nullptr, "f", "c/d/f", "copy", JobInfoOf("top"));
    EXPECT_TRUE(RunJob(*m.mgr, JobOf(top))) << label(from, to);
  }
}

// The manual clock stands still during the copy, so the rates below depend only on the Advance
// calls.
TEST(NetFileJob, SpeedSamples) {
  base::ManualClock clock;
  Manager m;
  Side from = Side::Mem(), to = Side::Mem();
  from.put("f", bytes(50000, 's'));
  auto job = NewNetFileJob(from.fs(), to.fs(), nullptr, "f", "g", "copy", JobInfoOf("speed"), clock);
  job->updateSpeed();  // nothing before the transfer
  EXPECT_EQ(job->GetSpeed().first, 0);
  ASSERT_FALSE(RunJob(*m.mgr, JobOf(job)));
  clock.Advance(std::chrono::milliseconds(50));
  job->updateSpeed();  // 50,000 bytes over 51 ms; the window stays
  // The divisor is the time gone by plus one millisecond, 50 + 1, which gives 980,392 bytes per
  // second.
  EXPECT_EQ(job->GetSpeed().first, 50000 * 1000 / 51);
  // The window is still open, so its 50,000 bytes are not in the total yet.
  EXPECT_EQ(job->GetInfo().ReadTotal, 0u);
  clock.Advance(std::chrono::milliseconds(149));
  job->updateSpeed();  // over the longer window of 200 ms; now it restarts
  // Still measured from the start of the transfer: 50 + 149 + 1 = 200 ms, which gives 250,000
  // bytes per second. Closing the window also moves its bytes into ReadTotal.
  EXPECT_EQ(job->GetSpeed().first, 50000 * 1000 / 200);
  EXPECT_EQ(job->GetInfo().ReadTotal, 50000u);
  EXPECT_EQ(job->GetSpeed().second, job->GetSpeed().first);
  EXPECT_EQ(job->Progress(), 100);
}

}  // namespace
}  // namespace quillora::tests::memnetfs
