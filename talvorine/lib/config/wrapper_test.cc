// The live configuration: changes applied one at a time on the serving
// task, committers that reject and follow them, the coalesced save on the
// manual clock and the final save, the file's mode and an interrupted
// write, the bounded queue, answers after the serving task has stopped,
// and the secrets that debug lines never carry.
#include "talvorine/lib/config/wrapper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "talvorine/lib/config/log.h"
#include "talvorine/lib/config/testutil_test.h"

namespace talvorine::config {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Every wait of these tests ends within this, failing with a message.
constexpr auto kBound = std::chrono::seconds(20);

using testing::Id;
using testing::ReadFile;

// The own device of each test: the fixture's configuration and its wrapper get the same ID.
const DeviceID kMe = Id(0x11);

// A one-shot gate that tasks wait on, bounded.
class Latch {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // False when kBound passes first. The flag stays set, so a wait that begins after Open returns
  // at once and no wake-up can be missed.
  bool Wait() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kBound, [&] { return open_; });
  }
  bool IsOpen() {
    std::lock_guard lk(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The event hub as the wrapper sees it: counts ConfigSaved.
class Events final : public events::Logger {
 public:
  // Saves are logged from the serving task as well as from the test's own thread, so the count is
  // touched under mu_ only.
  void Log(events::EventType t, events::DataPtr data) override {
    std::lock_guard lk(mu_);
    if (t == events::ConfigSaved) {
      saved_++;
      last_ = data;
    }
    cv_.notify_all();
  }
  base::Status Serve(const base::ContextPtr&) override { return base::Ok(); }
  events::SubscriptionPtr Subscribe(events::EventType) override { return nullptr; }
  std::string String() const override { return "test events"; }

  int Saved() {
    std::lock_guard lk(mu_);
    return saved_;
  }
  // Waits until n saves have been logged.
  bool WaitSaved(int n) {
    std::unique_lock lk(mu_);
    // The count runs from the hub's creation and not from this call: a save that was logged
    // earlier already satisfies the wait.
    return cv_.wait_for(lk, kBound, [&] { return saved_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int saved_ = 0;
  events::DataPtr last_;
};

// Records what the wrapper asks; answers as told.
class Recorder final : public Committer {
 public:
  explicit Recorder(std::string name, std::vector<std::string>* order = nullptr) : name_(std::move(name)), order_(order) {}

  bool CommitConfiguration(const Configuration& from, const Configuration& to) override {
    // Waits before taking mu_. With the lock held here, Verifies and Commits would block the test
    // for as long as the commit is held.
    if (hold) hold->Wait();
    std::lock_guard lk(mu_);
    commits++;
    last_from = from;
    last_to = to;
    committed = true;
    // Answers are used up from the front and then default to true: {false, true} gives false,
    // true, true and so on.
    bool answer = commit_answers.empty() ? true : commit_answers.front();
    if (!commit_answers.empty()) commit_answers.erase(commit_answers.begin());
    return answer;
  }
  std::string String() const override { return name_; }
  base::Status VerifyConfiguration(const Configuration&, const Configuration&) override {
    std::lock_guard lk(mu_);
    verifies++;
    // The vector is shared by several recorders while each locks only its own mutex. That works
    // because verifies run one after another on the serving task and the tests look at the vector
    // between changes.
    if (order_ != nullptr) order_->push_back(name_);
    if (!reject.empty()) return base::Fail(reject);
    return base::Ok();
  }

  int Verifies() {
    std::lock_guard lk(mu_);
    return verifies;
  }
  int Commits() {
    std::lock_guard lk(mu_);
    return commits;
  }

  // Tests set the answers and read the copies below without this lock. They do so before
  // submitting a change or after its waiter has returned, when no commit is running.
  std::mutex mu_;
  int verifies = 0, commits = 0;
  std::string reject;
  std::vector<bool> commit_answers;
  Configuration last_from, last_to;
  std::atomic<bool> committed{false};
  // Not owned; when set, the latch must outlive the last commit.
  Latch* hold = nullptr;

 private:
  std::string name_;
  std::vector<std::string>* order_;
};

// One wrapper around a fresh configuration, with a manual clock, a counting event hub and a
// directory of its own. Nothing serves until a test calls Start, so a Modify before that stays
// queued and blocks its caller.
class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetHostnameFunc([]() -> std::string { return "testhost"; });
    // The process ID and the test's name keep test processes that run side by side out of each
    // other's files.
    dir_ = stdfs::temp_directory_path() /
           ("tvconfig_wrapper_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    path_ = (dir_ / "config.xml").string();
    // Kept beside the wrapper as the reference for tests that expect the record to be unchanged.
    initial_ = New(kMe);
    w_ = Wrap(path_, initial_, kMe, events_, clock_);
  }
  void TearDown() override {
    // Must come first: the serving thread uses w_ and writes a final save into dir_ as it ends.
    Stop();
    w_.reset();
    stdfs::remove_all(dir_);
    SetHostnameFunc(nullptr);
  }

  void Start() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    // The thread gets its own copy of the context pointer, as the local one ends with Start. It
    // writes serve_result_, which may be read only after Stop has joined it.
    serving_ = std::thread([this, ctx = ctx] { serve_result_ = w_->Serve(ctx); });
  }
  void Stop() {
    // Lets a test stop the wrapper itself before TearDown does so again. It also covers tests that
    // never started it, where cancel_ is empty and calling it would throw.
    if (!serving_.joinable()) return;
    cancel_();
    serving_.join();
  }

  // A change that sets the send limit.
  base::Result<WaiterPtr> SetSendKbps(int64_t v) {
    return w_->Modify([v](Configuration& c) { c.Options.MaxSendKbps = v; });
  }

  // Time stands still until a test calls Advance, so a delayed save cannot come in between by
  // itself.
  base::ManualClock clock_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  stdfs::path dir_;
  std::string path_;
  Configuration initial_;
  WrapperPtr w_;
  std::thread serving_;
  base::CancelFunc cancel_;
  std::optional<base::Status> serve_result_;
};

TEST_F(WrapperTest, AnUnchangedResultNotifiesNobodyAndSavesNothing) {
  Recorder r("r");
  w_->Subscribe(&r);
  Start();
  auto nothing = w_->Modify([](Configuration&) {});
  ASSERT_TRUE(nothing.has_value());
  // Compares pointers, so NoopWaiter has to hand out the same object on each call.
  EXPECT_EQ(*nothing, NoopWaiter());
  // Removing an ID that is not there is a success that changes nothing, not an error.
  auto unknown = w_->RemoveFolder("no-such-folder");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(*unknown, NoopWaiter());
  EXPECT_EQ(r.Verifies(), 0);
  EXPECT_EQ(r.Commits(), 0);
  EXPECT_EQ(clock_.Pending(), 0u);  // no save armed
  EXPECT_FALSE(stdfs::exists(path_));
  // The recorder is a local that dies before TearDown stops the serving task; an entry left behind
  // would point to a dead object.
  w_->Unsubscribe(&r);
}

TEST_F(WrapperTest, ARejectedChangeKeepsTheConfigurationAndSavesItLater) {
  Recorder r("picky");
  r.reject = "not now";
  w_->Subscribe(&r);
  Start();
  auto res = SetSendKbps(5);
  ASSERT_FALSE(res.has_value());
  // The committer's error reaches the caller of Modify as it is, with no text added.
  EXPECT_EQ(res.error().Text(), "not now");
  EXPECT_EQ(w_->RawCopy(), initial_);
  EXPECT_EQ(r.Commits(), 0);

  // A change that fails preparation comes back the same way.
  auto bad = w_->Modify([](Configuration& c) { c.Folders.push_back(FolderConfiguration{}); });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), ErrFolderIDEmpty());
  EXPECT_EQ(w_->RawCopy(), initial_);

  // The save armed by the first attempt writes the unchanged record.
  ASSERT_EQ(clock_.Pending(), 1u);
  // 4999 ms leaves the timer one millisecond short and the next step completes 5000 ms, which pins
  // the delay from both sides.
  clock_.Advance(4999ms);
  EXPECT_EQ(events_->Saved(), 0);
  clock_.Advance(1ms);
  ASSERT_TRUE(events_->WaitSaved(1)) << "no save 5 s after the change";
  EXPECT_EQ(ReadFile(path_), MarshalXML(initial_));
  w_->Unsubscribe(&r);
}

TEST_F(WrapperTest, ChangesWithinFiveSecondsGiveOneSave) {
  Start();
  for (int i = 1; i <= 3; i++) {
    auto res = SetSendKbps(i);
    ASSERT_TRUE(res.has_value());
    (*res)->Wait();
    // The changes fall at 0, 1 and 2 s. The 3 s below then reach 5 s after the first one; a timer
    // restarted by each change would be due only at 7 s.
    if (i < 3) clock_.Advance(1s);
  }
  EXPECT_EQ(clock_.Pending(), 1u);  // never pushed back
  clock_.Advance(3s);
  ASSERT_TRUE(events_->WaitSaved(1)) << "no save 5 s after the first change";
  auto saved = ReadXML(ReadFile(path_), kMe);
  ASSERT_TRUE(saved.has_value());
  // The save writes the record as it is when the timer fires, so it holds the last value and not
  // the one that armed it.
  EXPECT_EQ(saved->Options.MaxSendKbps, 3);
  EXPECT_EQ(clock_.Pending(), 0u);
  // Nothing is pending any more, so this minute adds no save; the second one counted below comes
  // from Stop.
  clock_.Advance(60s);
  Stop();
  EXPECT_EQ(events_->Saved(), 2);  // the delayed save and the final one
}

TEST_F(WrapperTest, StoppingWithoutChangesSavesOnce) {
  Start();
  Stop();
  // The optional shows that Serve returned at all, the status inside it that it returned with an
  // error.
  ASSERT_TRUE(serve_result_.has_value());
  ASSERT_FALSE(serve_result_->has_value());
  EXPECT_EQ(serve_result_->error(), base::ErrCanceled());
  EXPECT_EQ(events_->Saved(), 1);
  EXPECT_EQ(ReadFile(path_), MarshalXML(initial_));
}

TEST_F(WrapperTest, AChangeThatPreparationUndoesStillCounts) {
  Recorder r("r");
  w_->Subscribe(&r);
  Start();
  // Preparation drops kcp listen addresses again.
  auto res = w_->Modify([](Configuration& c) { c.Options.RawListenAddresses.push_back("kcp://0.0.0.0:22020"); });
  ASSERT_TRUE(res.has_value());
  // Whether something changed is judged on the edited copy before preparation. The round therefore
  // runs in full, although the committer then sees two equal configurations.
  EXPECT_NE(*res, NoopWaiter());
  (*res)->Wait();
  EXPECT_EQ(r.Verifies(), 1);
  EXPECT_EQ(r.Commits(), 1);
  EXPECT_EQ(r.last_to, r.last_from);
  EXPECT_EQ(w_->RawCopy(), initial_);
  EXPECT_EQ(clock_.Pending(), 1u);
  w_->Unsubscribe(&r);
}

TEST_F(WrapperTest, OneFalseCommitKeepsRequiresRestart) {
  Recorder r("needs-restart");
  r.commit_answers = {false, true};
  w_->Subscribe(&r);
  Start();
  EXPECT_FALSE(w_->RequiresRestart());
  // The values differ so that the second round is a real change. Its commit answers true, which
  // must not clear what the first answer set.
  for (int v : {1, 2}) {
    auto res = SetSendKbps(v);
    ASSERT_TRUE(res.has_value());
    (*res)->Wait();
    EXPECT_TRUE(w_->RequiresRestart()) << v;
  }
  // With no committers the waiter returns at once.
  w_->Unsubscribe(&r);
  auto res = SetSendKbps(3);
  ASSERT_TRUE(res.has_value());
  (*res)->Wait();
  // Still the two from the loop: the third change was applied without asking the recorder.
  EXPECT_EQ(r.Commits(), 2);
}

TEST_F(WrapperTest, CommittersInSubscriptionOrderAndOneSubscribedTwice) {
  std::vector<std::string> order;
  Recorder a("a", &order), b("b", &order), c("c", &order);
  w_->Subscribe(&a);
  w_->Subscribe(&b);
  w_->Subscribe(&c);
  w_->Subscribe(&b);
  Start();
  auto res = SetSendKbps(1);
  ASSERT_TRUE(res.has_value());
  (*res)->Wait();
  // A committer with two entries is asked once for each of them, in the places where it was
  // subscribed.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "b"}));
  EXPECT_EQ(b.Verifies(), 2);
  EXPECT_EQ(b.Commits(), 2);

  // One Unsubscribe removes one entry.
  w_->Unsubscribe(&b);
  order.clear();
  res = SetSendKbps(2);
  ASSERT_TRUE(res.has_value());
  (*res)->Wait();
  // Shows that the first entry of b went: had the last one been removed, the order would be a, b,
  // c. The one remaining entry brings its commits from 2 to 3.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(b.Commits(), 3);

  // A rejection stops the round: later committers are not asked.
  a.reject = "no";
  order.clear();
  EXPECT_FALSE(SetSendKbps(3).has_value());
  EXPECT_EQ(order, std::vector<std::string>{"a"});
  for (Recorder* r : {&a, &b, &c}) w_->Unsubscribe(r);
}

TEST_F(WrapperTest, UnsubscribeWaitsForARunningCommit) {
  Latch hold;
  Recorder r("slow");
  r.hold = &hold;
  w_->Subscribe(&r);
  Start();
  // Returns although the commit is held: Modify waits for the change to be applied, and only the
  // waiter waits for the commits.
  auto res = SetSendKbps(1);
  ASSERT_TRUE(res.has_value());

  std::atomic<bool> calling{false}, returned{false}, committed_at_return{false};
  std::thread t([&] {
    calling = true;
    w_->Unsubscribe(&r);
    // Read right after Unsubscribe returns, on the same thread. True here means that the held
    // commit had got past recording its copies by then.
    committed_at_return = r.committed.load();
    returned = true;
  });
  while (!calling) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);  // gives a faulty Unsubscribe the time to return early
  EXPECT_FALSE(returned);
  hold.Open();
  t.join();
  EXPECT_TRUE(committed_at_return);
  // An unknown committer removes nothing and still waits.
  Recorder stranger("stranger");
  w_->Unsubscribe(&stranger);
}

TEST_F(WrapperTest, SubscribeSeesTheChangeBeforeAndIsToldOfTheChangeAfter) {
  Start();
  auto before = SetSendKbps(7);
  ASSERT_TRUE(before.has_value());
  (*before)->Wait();
  Recorder r("late");
  // The returned copy and the first commit have to join without a gap: the change to 7 is seen
  // here and not committed to r, and the change to 8 starts from exactly this copy.
  Configuration seen = w_->Subscribe(&r);
  EXPECT_EQ(seen.Options.MaxSendKbps, 7);
  auto after = SetSendKbps(8);
  ASSERT_TRUE(after.has_value());
  (*after)->Wait();
  EXPECT_EQ(r.Commits(), 1);
  EXPECT_EQ(r.last_from, seen);
  EXPECT_EQ(r.last_to.Options.MaxSendKbps, 8);
  w_->Unsubscribe(&r);
}

TEST_F(WrapperTest, TheThousandAndFirstPendingChangeFails) {
  // Nothing serves yet: changes wait in the queue. 1001 submitters; one of
  // them finds the queue full and fails at once.
  constexpr int kSubmitters = 1001;
  std::mutex mu;
  std::condition_variable cv;
  int failed = 0, done = 0;
  std::string error;
  std::vector<std::thread> threads;
  for (int i = 0; i < kSubmitters; i++) {
    threads.emplace_back([&, i] {
      // Values repeat, so some of these changes may find nothing to alter once they are served;
      // that counts as success too.
      auto res = SetSendKbps(i % 7);
      // Taken only after Modify has returned, so the submitters that wait in the queue do not hold
      // mu and the failing one can report.
      std::lock_guard lk(mu);
      if (!res) {
        failed++;
        error = res.error().Text();
      }
      done++;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, kBound, [&] { return failed == 1; })) << "no submitter found the queue full";
    // The failing submitter is the only one that has returned; the other 1000 fill the queue and
    // are still blocked.
    EXPECT_EQ(done, 1);
  }
  EXPECT_EQ(error, "too many concurrent config modifications");
  Start();
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, kBound, [&] { return done == kSubmitters; })) << done << " of " << kSubmitters;
    EXPECT_EQ(failed, 1);
  }
  for (auto& t : threads) t.join();
}

TEST_F(WrapperTest, ChangesAfterTheStopFailAtOnce) {
  Latch inside, release;
  Start();
  std::thread first([&] {
    // Keeps the serving task busy inside the change until release opens, so that the stop falls
    // into a running change.
    auto res = w_->Modify([&](Configuration& c) {
      inside.Open();
      release.Wait();
      c.Options.MaxSendKbps = 1;
    });
    EXPECT_TRUE(res.has_value());
  });
  ASSERT_TRUE(inside.Wait());
  // Queued behind the running change, then the wrapper stops.
  std::promise<base::Result<WaiterPtr>> queued;
  std::thread second([&] { queued.set_value(SetSendKbps(2)); });
  // Cancelled before the running change is let go: the serving task finds the stop as soon as that
  // change is done. The second change gets the same error whether it was queued by then or arrives
  // later.
  cancel_();
  release.Open();
  auto fut = queued.get_future();
  ASSERT_EQ(fut.wait_for(kBound), std::future_status::ready) << "a change queued at the stop hangs";
  auto res = fut.get();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error(), ErrWrapperStopped());
  first.join();
  second.join();
  Stop();

  // Removing an unknown folder would be a successful no-op while serving; after the stop it fails
  // like the others.
  for (auto r : {SetSendKbps(3), w_->RemoveDevice(kMe), w_->RemoveFolder("x")}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "configuration wrapper stopped");
  }
  // The change that was running at the stop still took effect; 2 and 3 never did.
  EXPECT_EQ(w_->RawCopy().Options.MaxSendKbps, 1);
}

// The file holds the API key and the password hash: it is the owner's
// alone whatever its bits were, and a configuration that is a symbolic
// link is written through to the file it leads to (the link stays).
TEST_F(WrapperTest, TheFileIsTheOwnersOnlyWhateverWasThere) {
  auto mode = [](const std::string& p) {
    struct stat st {};
    // stat follows a symbolic link and so gives the mode of the file behind it; the lstat further
    // down looks at the link itself.
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  // Save does its work on the caller's thread and needs no serving task.
  ASSERT_TRUE(w_->Save().has_value());
  EXPECT_EQ(mode(path_), 0600u);
  EXPECT_EQ(events_->Saved(), 1);

  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  ASSERT_TRUE(w_->Save().has_value());
  EXPECT_EQ(mode(path_), 0600u);

  const std::string real = path_ + ".real";
  ASSERT_EQ(::rename(path_.c_str(), real.c_str()), 0);
  ASSERT_EQ(::chmod(real.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(real.c_str(), path_.c_str()), 0);
  Start();
  // Alters the content, so that the comparison with the real file proves a new write through the
  // link and not the old bytes.
  ASSERT_TRUE(SetSendKbps(77).has_value());
  ASSERT_TRUE(w_->Save().has_value());
  struct stat lst {};
  ASSERT_EQ(::lstat(path_.c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode)) << "the link was replaced";
  EXPECT_EQ(ReadFile(real), MarshalXML(w_->RawCopy()));
  EXPECT_EQ(mode(real), 0600u);
}

TEST_F(WrapperTest, AWriteThatFailsMidwayKeepsTheOldFile) {
  ASSERT_TRUE(w_->Save().has_value());
  const std::string old = ReadFile(path_);
  // A configuration of several pieces of 4096 bytes, and a file size limit
  // that the second piece passes.
  Start();
  auto res = w_->Modify([](Configuration& c) {
    for (int i = 0; i < 20; i++) c.Folders.push_back({.ID = "folder-" + std::to_string(i), .Path = "/data/" + std::to_string(i)});
  });
  ASSERT_TRUE(res.has_value());
  ASSERT_GT(MarshalXML(w_->RawCopy()).size(), 3 * 4096u);

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the limit raises this signal, which ends the process by default. Ignored, it
  // leaves the write to fail with "File too large".
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Lowers the soft limit only, which may be raised again up to the hard one. 6000 lets the first
  // 4096 bytes through and stops the write before 8192.
  small.rlim_cur = 6000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the handler hold for the whole process, so both are put back before an assertion
  // can leave the test. The clock stands still, so the delayed save armed by the change cannot run
  // into the limit.
  auto st = w_->Save();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("File too large"), std::string::npos) << st.error().Text();
  EXPECT_EQ(ReadFile(path_), old);
  EXPECT_EQ(events_->Saved(), 1);  // no event for the failed save
  ASSERT_TRUE(w_->Save().has_value());
  EXPECT_EQ(ReadFile(path_), MarshalXML(w_->RawCopy()));
}

TEST_F(WrapperTest, LoadReadsMigratesAndWraps) {
  {
    // The block closes the stream, so the text is in the file before Load opens it.
    std::ofstream out(path_);
    out << "<configuration version=\"30\"><folder id=\"f\" path=\"/data/f\"></folder></configuration>";
  }
  int64_t version = 0;
  auto w = Load(path_, kMe, events_, &version, clock_);
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  // The version the file held, while the record itself has already been migrated to the current
  // one.
  EXPECT_EQ(version, 30);
  EXPECT_EQ((*w)->RawCopy().Version, CurrentVersion);
  EXPECT_EQ((*w)->ConfigPath(), path_);
  EXPECT_EQ((*w)->MyID(), kMe);
  EXPECT_TRUE((*w)->Folder("f").second);

  auto missing = Load((dir_ / "missing.xml").string(), kMe, events_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Text().find("No such file or directory"), std::string::npos) << missing.error().Text();
  {
    std::ofstream out(path_, std::ios::trunc);
    out << "<configuration version=\"35\"><folder id=\"\" path=\"/x\"></folder></configuration>";
  }
  auto bad = Load(path_, kMe, events_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), ErrFolderIDEmpty());
}

TEST_F(WrapperTest, AccessorsGiveCopies) {
  const DeviceID other = Id(0x22);
  Start();
  // Capturing by reference is enough, as Modify does not return before the function has run or
  // been dropped.
  auto res = w_->Modify([&](Configuration& c) {
    DeviceConfiguration d;
    d.DeviceID = other;
    d.IgnoredFolders = {{.ID = "declined"}};
    c.SetDevice(d);
    FolderConfiguration f;
    f.ID = "f";
    f.Path = "/data/f";
    f.Devices = {{other, {}, "pw"}};
    c.SetFolder(f);
    c.IgnoredDevices = {{.ID = Id(0x33), .Name = "ignored"}};
  });
  ASSERT_TRUE(res.has_value());

  auto [dev, found] = w_->Device(other);
  ASSERT_TRUE(found);
  // Alters the returned copy only; the next call must give the untouched record again.
  dev.Name = "changed";
  EXPECT_EQ(w_->Device(other).first.Name, "");
  EXPECT_FALSE(w_->Device(Id(0x44)).second);
  EXPECT_EQ(w_->Device(Id(0x44)).first, DeviceConfiguration{});
  EXPECT_FALSE(w_->Folder("nope").second);
  auto folder = w_->Folder("f");
  ASSERT_TRUE(folder.second);
  folder.first.Devices.clear();
  EXPECT_EQ(w_->Folder("f").first.Devices.size(), 2u);  // the own device joined
  EXPECT_EQ(w_->FolderPasswords(other), (std::map<std::string, std::string>{{"f", "pw"}}));
  EXPECT_TRUE(w_->FolderPasswords(kMe).empty());
  EXPECT_TRUE(w_->IgnoredFolder(other, "declined"));
  EXPECT_FALSE(w_->IgnoredFolder(other, "f"));
  // A declined folder belongs to one device, so an unknown device gives false even for an ID that
  // another device declined.
  EXPECT_FALSE(w_->IgnoredFolder(Id(0x44), "declined"));
  EXPECT_TRUE(w_->IgnoredDevice(Id(0x33)));
  EXPECT_FALSE(w_->IgnoredDevice(other));
  EXPECT_EQ(w_->IgnoredDevices().size(), 1u);
  // The own device and the one added above; the ignored device is kept in a list of its own.
  EXPECT_EQ(w_->DeviceList().size(), 2u);
  EXPECT_EQ(w_->Devices().size(), 2u);
  EXPECT_EQ(w_->FolderList().size(), 1u);
  EXPECT_EQ(w_->Folders().count("f"), 1u);
  EXPECT_EQ(w_->DefaultFolder(), w_->RawCopy().Defaults.Folder);
  EXPECT_EQ(w_->DefaultDevice(), w_->RawCopy().Defaults.Device);
  EXPECT_EQ(w_->GUI(), w_->RawCopy().GUI);
  EXPECT_EQ(w_->Options(), w_->RawCopy().Options);

  auto removed = w_->RemoveDevice(other);
  ASSERT_TRUE(removed.has_value());
  EXPECT_FALSE(w_->Device(other).second);
  ASSERT_TRUE(w_->RemoveFolder("f").has_value());
  EXPECT_TRUE(w_->FolderList().empty());
}

// With debug lines of "config" and "events" on, the API key, the password
// hash and folder passwords reach subscribers of ConfigSaved and no line.
TEST_F(WrapperTest, SecretsReachSubscribersAndNoLogLine) {
  const std::string kAPIKey = "apikey-9f8e7d6c5b4a";
  const std::string kHash = "$2a$10$secrethashsecrethashsecrethashsecrethashsecrethash1";
  const std::string kFolderPassword = "folder-password-31337";
  // Both facilities are registered before their debug switches are set.
  (void)events::Facility();
  (void)Log();
  logger::Default().SetDebug("config", true);
  logger::Default().SetDebug("events", true);
  // A destructor, so that the switches are turned off even when an assertion leaves the test
  // early.
  struct Reset {
    ~Reset() {
      logger::Default().SetDebug("config", false);
      logger::Default().SetDebug("events", false);
    }
  } reset;
  testing::LogCapture log;

  auto hub = events::NewLogger(clock_);
  auto [hub_ctx, hub_cancel] = base::WithCancel(base::Background());
  std::thread hub_task([&, ctx = hub_ctx] { (void)hub->Serve(ctx); });
  // Subscribed before the wrapper starts, so that its save cannot be logged ahead of the
  // subscription.
  auto sub = hub->Subscribe(events::ConfigSaved);

  Configuration cfg = New(kMe);
  cfg.GUI.APIKey = kAPIKey;
  cfg.GUI.User = "admin";
  cfg.GUI.Password = kHash;
  FolderConfiguration f;
  f.ID = "secret-folder";
  f.Path = "/data/s";
  f.Devices = {{Id(0x22), {}, kFolderPassword}};
  cfg.SetFolder(f);
  cfg.SetDevice({.DeviceID = Id(0x22)});
  // Wrap expects a prepared configuration, and this one was altered by hand after New.
  ASSERT_TRUE(cfg.prepare(kMe).has_value());
  w_ = Wrap(path_, cfg, kMe, hub, clock_);
  Recorder r("watcher");
  w_->Subscribe(&r);
  Start();
  auto ok = SetSendKbps(1);
  ASSERT_TRUE(ok.has_value());
  (*ok)->Wait();
  // Sends the second change down the rejection path, so that its debug lines are searched for
  // secrets as well.
  r.reject = "rejected";
  EXPECT_FALSE(SetSendKbps(2).has_value());
  w_->Unsubscribe(&r);
  // The clock never moves in this test, so the event polled below comes from the final save.
  Stop();

  auto ev = sub->Poll(kBound);
  ASSERT_TRUE(ev.has_value()) << ev.error().Text();
  ASSERT_NE(ev->Data, nullptr);
  base::JsonWriter jw;
  ev->Data->WriteJSON(jw);
  // The same event data carries the secrets in its JSON form and must leave them out of its text
  // form.
  for (const std::string& s : {kAPIKey, kHash, kFolderPassword}) {
    EXPECT_NE(jw.str().find(s), std::string::npos) << s;
    EXPECT_EQ(ev->Data->String().find(s), std::string::npos) << s;
  }
  // The hub's task has ended before the log is taken, so the lines it wrote are all in.
  hub_cancel();
  hub_task.join();

  auto lines = log.Take();
  // Without these two checks the search below would also pass on an empty log.
  EXPECT_GT(log.Count(logger::LevelDebug, "watcher committing configuration"), 0u);
  EXPECT_GT(log.Count(logger::LevelDebug, "ConfigSaved"), 0u);
  for (const auto& l : lines) {
    for (const std::string& s : {kAPIKey, kHash, kFolderPassword}) {
      EXPECT_EQ(l.text.find(s), std::string::npos) << l.text;
    }
  }
}

}  // namespace
}  // namespace talvorine::config
