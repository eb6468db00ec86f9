// The directory push job on a manager with a manual clock: the path list
// goes to a receiver served in-process, and the child file pushes are
// scripted (their transfers and confirmations), so every retry, pause and
// pass runs without a network.
#include "easyrsync/dir_job.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "easyrsync/receiver.h"
#include "easyrsync/scripted_test.h"
#include "easyrsync/task_manager.h"
#include "easyrsync/wire.h"
#include "easyrsync/wiretest.h"
#include "lib/fs/passthroughfs.h"
#include "lib/fs/sortwalkfs.h"

namespace quillora::easyrsync {
namespace {

using namespace testing;
namespace stdfs = std::filesystem;
using wiretest::Exists;
using wiretest::TempDir;
using wiretest::WriteFile;

// What the scripted children do, by relative path and attempt: "" succeeds,
// "block" waits for its context, any other text fails with it.
struct Script {
  // Guards the maps and the records, since the manager's workers run several children at once
  // while the tests poll the counts.
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> transfer, confirm;
  std::map<std::string, int> transfers, confirms;
  std::vector<JobInfo> records;
  std::atomic<int> blocked{0};

  // Takes the text for the next attempt and counts that attempt. The last text repeats once the
  // list is used up: {"network error", ""} fails attempt 0 and succeeds from attempt 1 on, while
  // {"disk error"} fails every time. A path without a script succeeds.
  std::string Next(std::map<std::string, std::vector<std::string>>& m, std::map<std::string, int>& n,
                   const std::string& rel) {
    std::lock_guard lk(mu);
    int i = n[rel]++;
    auto it = m.find(rel);
    if (it == m.end() || it->second.empty()) return "";
    return it->second[std::min<size_t>(i, it->second.size() - 1)];
  }
  int Transfers(const std::string& rel) {
    std::lock_guard lk(mu);
    return transfers[rel];
  }
};

// A child push that moves no data: Run plays the next transfer text of its path, finished() the
// next confirmation text. The attempt counts live in the shared Script, so a new child for the
// same path goes on where the last one stopped.
class ScriptedChild final : public RsyncJobDetail, public std::enable_shared_from_this<ScriptedChild> {
 public:
  ScriptedChild(std::string rel, JobInfo rec, Script& s)
      : jobBase(kJobTypeFilePush, this), rel_(std::move(rel)), rec_(std::move(rec)), s_(s) {}
  RsyncJobBase jobBase;

  RsyncJobInfo GetInfo() override {
    RsyncJobInfo i;
    i.Key = rec_.Key;
    i.ParentKey = rec_.ParentKey;
    return i;
  }
  const JobInfo& GetJobInfo() const override { return rec_; }
  std::string GetKey() const override { return rec_.Key; }
  std::string GetParentKey() const override { return rec_.ParentKey; }
  RsyncJobPtr Job() override { return JobOf(shared_from_this()); }
  void Run(const base::ContextPtr& ctx, RsyncTaskManager&) override {
    std::string out = s_.Next(s_.transfer, s_.transfers, rel_);
    if (out == "block") {
      // Counted before the wait, so a test that sees the count knows the child has begun and a
      // cancel will meet it there.
      s_.blocked++;
      ctx->Done().Wait();
      jobBase.setErrOnly(base::ErrCanceled());
    } else if (!out.empty()) {
      jobBase.setErrOnly(base::Error(out));
    }
  }
  void UpdateProgress(int64_t) override {}
  bool needFinCheck() const override { return true; }
  // The confirmation settles when the collector asks for it, after the
  // worker has read the transfer's outcome.
  const base::StopSignal* finished() const override {
    // Once, because a second call must not use up another confirmation text. The error is set
    // before the signal closes, so whoever wakes on it finds the outcome in place.
    once_.Do([&] {
      std::string c = s_.Next(s_.confirm, s_.confirms, rel_);
      if (!c.empty()) const_cast<RsyncJobBase&>(jobBase).SetErr(base::Error(c));
      fin_.Close();
    });
    return &fin_;
  }

 private:
  std::string rel_;
  JobInfo rec_;
  Script& s_;
  mutable base::Once once_;
  mutable base::StopSignal fin_;
};

// Streams to the receiver: each is served by ServerConn in-process.
class LoopTransport final : public RsyncTransport {
 public:
  explicit LoopTransport(RsyncUser user) : user_(std::move(user)) {}
  // The serving tasks use user_ and lateReply of this object, so they must end before the members
  // go.
  ~LoopTransport() override { tasks_.Wait(); }
  std::shared_ptr<RelayFactory> GetRelayFactory() override { return nullptr; }
  base::Result<TransferStream> OpenStream(const base::ContextPtr&, const std::string&, const std::string&, DeviceType,
                                          TransportControl, bool) override {
    if (failOpen) return base::Fail(base::Error("no route"));
    auto [c, s] = base::ConnPair(1 << 20);
    tasks_.Go([this, s = s] {
      // Without a lateReply the real receiver code serves the stream, so folders, links and
      // removals really happen below the test's root.
      if (lateReply.empty()) {
        (void)ServerConn(base::Background(), s, nullptr, &user_);
        return;
      }
      // Reads the request and the list, then fails.
      MsgBuf mb;
      rsyncReq req;
      (void)readMsgTimeout(*s, req, mb.span(), 10);
      (void)readPaths(*s, mb.span(), [](pathInfo) { return base::Ok(); });
      // The reply goes out after the list was read, so the job meets this error at the end of its
      // list and not while writing it.
      rsyncResp resp;
      resp.Err = lateReply;
      (void)writeMsg(*s, resp, mb.span());
      (void)s->Close();
    });
    return TransferStream{c, 1};
  }
  std::atomic<bool> failOpen{false};
  std::string lateReply;

 private:
  RsyncUser user_;
  base::TaskGroup tasks_;
};

// Start() must come before Job(), which takes its clock from the harness.
class DirJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = dir_ / "src";
    // SetUp creates the parent, which is also the user's one root, but not dst: unless a test
    // makes it, the receiver has to.
    dest_ = dir_ / "root/dst";
    stdfs::create_directories(src_);
    stdfs::create_directories(dir_ / "root");
    transport_ = std::make_shared<LoopTransport>(RsyncUser{"u", {dir_ / "root"}});
  }
  void Start() { h_ = std::make_unique<Harness>(RsyncTaskManager::TestHooks{}, true, transport_); }
  // A job of the tree; a later job of a test takes another key, so that
  // children of a cancelled one still leaving the manager never collide.
  RsyncDirJobPtr Job(const std::string& sub, const std::string& keySuffix = "") {
    JobInfo ji;
    ji.Key = "rsync:/BBBB0002/main/dst" + keySuffix;
    ji.FromRelPath = "main/src";
    ji.ToRelPath = "main/dst";
    ji.BasicInfo = std::make_shared<JobBasicInfo>();
    ji.BasicInfo->ToDevice = "BBBB0002";
    ji.BasicInfo->UserToken = "user-1";
    auto job = NewDirJob(src_, dest_, sub, ji, h_->clock);
    // Called for each push, so records holds one entry per attempt and not per file. The child
    // gets the context made for it, through which a cancel of the job reaches a blocked one.
    job->SetChildFactory([this](const std::string& rel, JobInfo rec, base::ContextPtr ctx, base::CancelFunc cancel) {
      {
        std::lock_guard lk(script_.mu);
        script_.records.push_back(rec);
      }
      auto c = std::make_shared<ScriptedChild>(rel, std::move(rec), script_);
      c->jobBase.SetContext(std::move(ctx), std::move(cancel));
      return JobOf(c);
    });
    return job;
  }
  // Runs the job to its end; its error text.
  std::string RunToEnd(const RsyncDirJobPtr& job) {
    // Waits for the job to close and then to leave the manager, so that a later job of the same
    // test does not meet it there. An empty result means success.
    EXPECT_TRUE(h_->mgr->AddJob(job->Job()));
    EXPECT_TRUE(Fired(job->jobBase.Closed())) << "the job never ended";
    EXPECT_TRUE(h_->WaitLeft(job->GetKey()));
    return Text(job->jobBase.Err());
  }
  // Seven entries: the folders /a, /a/b and /empty, the files /f1, /a/f2 and /a/b/f3, and the link
  // /ln. Only the three files become children.
  void Tree() {
    stdfs::create_directories(src_ + "/a/b");
    stdfs::create_directories(src_ + "/empty");
    WriteFile(src_ + "/f1", "1");
    WriteFile(src_ + "/a/f2", "2");
    WriteFile(src_ + "/a/b/f3", "3");
    stdfs::create_symlink("f1", src_ + "/ln");
  }

  TempDir dir_;
  std::string src_, dest_;
  Script script_;  // outlives the manager, whose workers run the children
  std::shared_ptr<LoopTransport> transport_;
  std::unique_ptr<Harness> h_;
};

// The scripted children write nothing, so what the destination holds afterwards came from the path
// list alone: the folders, the empty one included, and the link.
TEST_F(DirJobTest, CopyPushesTheListAndOneChildPerFile) {
  Tree();
  Start();
  auto job = Job("copy");
  EXPECT_EQ(RunToEnd(job), "");
  // The receiver made the folders and the link; files come from children.
  EXPECT_TRUE(stdfs::is_directory(dest_ + "/a/b"));
  EXPECT_TRUE(stdfs::is_directory(dest_ + "/empty"));
  EXPECT_EQ(stdfs::read_symlink(dest_ + "/ln"), "f1");
  std::vector<std::string> keys;
  for (const auto& r : script_.records) {
    keys.push_back(r.Key);
    EXPECT_EQ(r.ParentKey, "rsync:/BBBB0002/main/dst");
    // What follows the job's own key is the entry's path: ".../main/dst/a/f2" leaves "/a/f2", so
    // the child's source is "main/src/a/f2".
    EXPECT_EQ(r.FromRelPath, "main/src" + r.Key.substr(std::string("rsync:/BBBB0002/main/dst").size()));
    EXPECT_EQ(r.BasicInfo.get(), job->GetJobInfo().BasicInfo.get());
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"rsync:/BBBB0002/main/dst/a/b/f3", "rsync:/BBBB0002/main/dst/a/f2",
                                            "rsync:/BBBB0002/main/dst/f1"}));
  auto info = job->GetInfo();
  EXPECT_EQ(info.Progress, 100);
  EXPECT_EQ(info.DirTransfer, 7);  // a, empty, f1, ln, a/b, a/f2, a/b/f3
  EXPECT_EQ(info.DirCount, 7);
  EXPECT_TRUE(info.IsDir);
  EXPECT_EQ(h_->mgr->Stats().FileJobs, 0);
}

TEST_F(DirJobTest, EmptyFolderAndProgress) {
  Start();
  auto job = Job("rsync");
  EXPECT_EQ(job->GetInfo().Progress, 0);
  EXPECT_EQ(RunToEnd(job), "");
  EXPECT_TRUE(stdfs::is_directory(dest_));
  EXPECT_TRUE(script_.records.empty());
  // DirCount stays 0 for an empty tree, so this 100 cannot be a ratio of the counts; it comes with
  // the end of the job.
  EXPECT_EQ(job->GetInfo().Progress, 100);
  EXPECT_EQ(job->GetInfo().DirCount, 0);
  auto running = Job("copy");
  running->setCounts(30, 60);
  EXPECT_EQ(running->GetInfo().Progress, 49);
  EXPECT_EQ(job->GetAcceptSize(), 17592186023936);
  stdfs::remove_all(src_);
  WriteFile(src_, "file");
  EXPECT_EQ(RunToEnd(Job("copy", "#2")), "not dir");
}

// Each script has one text, which repeats, so no retry helps and the job ends with the child's own
// error. The link stays too, although it went with the list: a failed move removes nothing.
TEST_F(DirJobTest, MoveKeepsTheSourceAfterThreeFailures) {
  Tree();
  script_.transfer["/a/f2"] = {"disk error"};
  script_.transfer["/a/b/f3"] = {"disk error"};
  script_.transfer["/f1"] = {"disk error"};
  Start();
  auto job = Job("move");
  EXPECT_EQ(RunToEnd(job), "disk error");
  EXPECT_TRUE(Exists(src_ + "/a/b/f3"));
  EXPECT_TRUE(Exists(src_ + "/f1"));
  EXPECT_TRUE(Exists(src_ + "/ln"));
}

TEST_F(DirJobTest, KeyAlreadyTakenCountsAsFailure) {
  WriteFile(src_ + "/f", "f");
  Start();
  // Holds the key that the child of /f would get, so the manager refuses each push of it. The
  // refusal counts as a failure and its text becomes the job's error.
  auto holder = ScriptedJob::New("rsync:/BBBB0002/main/dst/f");
  ASSERT_TRUE(h_->mgr->AddJob(holder->job()));
  ASSERT_TRUE(Fired(holder->started));
  EXPECT_EQ(RunToEnd(Job("copy")), "task already exist");
  holder->Release();
}

TEST_F(DirJobTest, NetworkFailurePausesEightSecondsThenRetries) {
  WriteFile(src_ + "/f", "f");
  script_.transfer["/f"] = {"network error", ""};
  Start();
  auto job = Job("copy");
  // Closed by the hook once the timer is armed. Moving the manual clock before that would not
  // count towards the pause, and the outcome would depend on thread timing.
  base::StopSignal armed;
  job->SetPauseHook([&] { armed.Close(); });
  ASSERT_TRUE(h_->mgr->AddJob(job->Job()));
  // The pause is on the manager's clock: nothing happens before 8 s.
  ASSERT_TRUE(Fired(armed));
  EXPECT_EQ(script_.Transfers("/f"), 1);
  // This stops 100 ms short of the pause. The wait below is in real time and lets a retry that
  // came too early show itself; the next 100 ms complete the 8000.
  h_->clock.Advance(std::chrono::milliseconds(7900));
  EXPECT_FALSE(job->jobBase.Closed().WaitFor(std::chrono::milliseconds(100)));
  EXPECT_EQ(script_.Transfers("/f"), 1);
  h_->clock.Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(Fired(job->jobBase.Closed()));
  EXPECT_EQ(Text(job->jobBase.Err()), "");
  EXPECT_EQ(script_.Transfers("/f"), 2);
}

// The transfers succeed here and the confirmations fail, which sends the file once more. /f passes
// then; /g fails twice and is named in the job's error, with a general text in place of "bad
// hash".
TEST_F(DirJobTest, SecondPassForFailedConfirmations) {
  WriteFile(src_ + "/f", "f");
  WriteFile(src_ + "/g", "g");
  script_.confirm["/f"] = {"bad hash", ""};      // confirmed on the second pass
  script_.confirm["/g"] = {"bad hash", "bad hash"};
  Start();
  EXPECT_EQ(RunToEnd(Job("move")), "/g: error occurred");
  EXPECT_EQ(script_.Transfers("/f"), 2);
  EXPECT_EQ(script_.Transfers("/g"), 2);
  EXPECT_TRUE(Exists(src_ + "/f"));  // nothing removed by a failed move
}

TEST_F(DirJobTest, CancelMidTree) {
  Tree();
  script_.transfer["/f1"] = {"block"};
  script_.transfer["/a/f2"] = {"block"};
  Start();
  auto job = Job("move");
  ASSERT_TRUE(h_->mgr->AddJob(job->Job()));
  // Waits until both children block, so that the cancel falls among running transfers. /a/b/f3 is
  // free to finish, yet its source must stay as well.
  ASSERT_TRUE(Eventually([&] { return script_.blocked.load() == 2; }));
  ASSERT_TRUE(h_->mgr->CancelJob(job->GetKey(), false));
  ASSERT_TRUE(Fired(job->jobBase.Closed()));
  EXPECT_EQ(Text(job->jobBase.Err()), "context canceled");
  ASSERT_TRUE(h_->WaitLeft(job->GetKey()));
  EXPECT_TRUE(Exists(src_ + "/f1"));
  EXPECT_TRUE(Exists(src_ + "/a/b/f3"));
}

TEST_F(DirJobTest, FailingLateReplyAndNoStream) {
  Tree();
  // No child fails here. The receiver's answer to the list alone must fail the move and keep the
  // files.
  transport_->lateReply = "unexpected closed";
  Start();
  auto job = Job("move");
  EXPECT_EQ(RunToEnd(job), "unexpected closed");
  EXPECT_TRUE(Exists(src_ + "/f1"));
  transport_->lateReply.clear();
  transport_->failOpen = true;
  EXPECT_EQ(RunToEnd(Job("copy", "#2")), "network error");
}

// Ignored entries stay, and so do the folders above them: /a and /a/b outlive their sent files
// because of part.syn and keep.log. The .gitignore file is itself sent and removed.
TEST_F(DirJobTest, MoveRemovesOnlyWhatWasSent) {
  Tree();
  stdfs::create_directories(src_ + "/.quillora_data/db");
  stdfs::create_directories(src_ + "/build");
  WriteFile(src_ + "/.quillora_data/db/x", "x");
  WriteFile(src_ + "/a/part.syn", "s");
  WriteFile(src_ + "/a/b/keep.log", "l");
  WriteFile(src_ + "/build/out", "o");
  WriteFile(src_ + "/.gitignore", "*.log\nbuild/\n");
  Start();
  EXPECT_EQ(RunToEnd(Job("move")), "");
  std::vector<std::string> left;
  for (auto it = stdfs::recursive_directory_iterator(src_); it != stdfs::recursive_directory_iterator(); ++it) {
    left.push_back(it->path().string().substr(src_.size()));
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"/.quillora_data", "/.quillora_data/db", "/.quillora_data/db/x", "/a",
                                            "/a/b", "/a/b/keep.log", "/a/part.syn", "/build", "/build/out"}));
  // "rsync" keeps the receiver's copies of what the sender ignores.
  stdfs::create_directories(dest_ + "/build");
  WriteFile(dest_ + "/build/mine", "m");
  WriteFile(dest_ + "/x.log", "m");
  WriteFile(dest_ + "/stale", "s");
  // The move took .gitignore along, so it is written again. Without its patterns build/mine and
  // x.log would be as unprotected as stale, which the list lacks too.
  WriteFile(src_ + "/.gitignore", "*.log\nbuild/\n");
  EXPECT_EQ(RunToEnd(Job("rsync", "#2")), "");
  EXPECT_TRUE(Exists(dest_ + "/build/mine"));
  EXPECT_TRUE(Exists(dest_ + "/x.log"));
  EXPECT_FALSE(Exists(dest_ + "/stale"));
}

// A file system whose listing of one folder fails.
class FailDirFs final : public fs::PassthroughFilesystem {
 public:
  FailDirFs(fs::FilesystemPtr f, std::string bad) : PassthroughFilesystem(std::move(f)), bad_(std::move(bad)) {}
  // Compares the full path, so the listing of one folder fails while its parent and its siblings
  // are still listed by the wrapped file system.
  base::Result<std::vector<std::string>> DirNames(std::string_view name) override {
    if (name == bad_) return base::Fail(base::Error("permission denied"));
    return PassthroughFilesystem::DirNames(name);
  }

 private:
  std::string bad_;
};

TEST_F(DirJobTest, UnreadableSourceFolder) {
  Tree();
  stdfs::create_directories(dest_ + "/a/b");
  WriteFile(dest_ + "/a/theirs", "t");
  WriteFile(dest_ + "/a/b/theirs", "t");
  WriteFile(dest_ + "/zz", "t");
  Start();
  auto walker = std::make_shared<fs::sortWalkFilesystem>(std::make_shared<FailDirFs>(LocalFs(), src_ + "/a"));
  auto rs = Job("rsync");
  rs->SetWalker(walker);
  // With /a unlisted the list ends without its end record. The receiver then cannot tell a missing
  // entry from an unsent one, so the files below /a stay.
  EXPECT_EQ(RunToEnd(rs), "unexpected closed");
  EXPECT_TRUE(Exists(dest_ + "/a/theirs"));
  EXPECT_TRUE(Exists(dest_ + "/a/b/theirs"));
  // The "rsync" run may have pushed /f1 already, so the check below compares with this count and
  // not with 0.
  int before = script_.Transfers("/f1");
  auto cp = Job("move", "#2");
  cp->SetWalker(walker);
  EXPECT_EQ(RunToEnd(cp), "/a: cannot read the folder");
  EXPECT_TRUE(Exists(src_ + "/f1"));  // a failed move removes nothing
  EXPECT_GT(script_.Transfers("/f1"), before);  // the rest went
}

TEST_F(DirJobTest, IgnorePatternsTooLargeFailBeforeAnyRemoval) {
  WriteFile(src_ + "/f", "f");
  std::string patterns;
  while (patterns.size() < 20000) patterns += "pattern-" + std::to_string(patterns.size()) + "\n";
  // Each line carries the length so far ("pattern-0", "pattern-10"), so the lines differ and none
  // matches f. At 20000 bytes or more the patterns do not fit the request's buffer, and the job
  // fails before anything is compared.
  WriteFile(src_ + "/.gitignore", patterns);
  stdfs::create_directories(dest_);
  WriteFile(dest_ + "/theirs", "t");
  Start();
  EXPECT_EQ(RunToEnd(Job("rsync")), "buffer too small");
  EXPECT_TRUE(Exists(dest_ + "/theirs"));
}

}  // namespace
}  // namespace quillora::easyrsync
