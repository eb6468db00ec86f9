/*
 * Checks the shared job base, the entry of an incoming file and the stream factory of a file push.
 * The JobBase tests drive scripted jobs, mostly through a task manager, and compare the error a
 * job keeps, its closed and finished signals and what the close callback reports. Workers run the
 * jobs concurrently, so the tests wait for a signal or a report before they look at state. The
 * last two tests need no worker: times and transport are passed in by hand.
 */
#include "easyrsync/job.h"

#include <gtest/gtest.h>

#include <map>

#include "easyrsync/scripted_test.h"
#include "sdkbase/message/taskinfo.h"

namespace quillora::easyrsync {
namespace {

using namespace testing;

// The first error recorded is the one that stays, whatever the cancel,
// the stop or the failing work record afterwards.
TEST(JobBase, FirstErrorStays) {
  struct Case {
    const char* name;
    bool firstStop;
    bool secondStop;
    std::optional<base::Error> workFails;  // what the work records after the cancel
    const char* want;
  };
  const Case cases[] = {
      {"cancel twice", false, false, std::nullopt, "context canceled"},
      {"stop twice", true, true, std::nullopt, "task stopped"},
      {"stop, then cancel", true, false, std::nullopt, "task stopped"},
      {"stop, then a network failure", true, true, base::ErrnoError("write", ECONNRESET), "task stopped"},
      {"cancel, then a network failure", false, false, base::Error("network error"), "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto j = ScriptedJob::New("rsync:/BBBB0002/main/a");
    j->failWith = c.workFails;
    ASSERT_TRUE(h.mgr->AddJob(j->job()));
    // Waiting for the start makes the cancel hit running work; a job still queued would not show
    // that the cancel reaches the work's context.
    ASSERT_TRUE(Fired(j->started));
    EXPECT_TRUE(h.mgr->CancelJob(j->rec.Key, c.firstStop));
    // The second cancel goes straight to the job base and finds it closed, so it must change
    // nothing, even when its stop flag differs from the first.
    auto second = j->jobBase.Cancel(*h.mgr, c.secondStop);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), ErrAlreadyClosed());
    EXPECT_TRUE(j->jobBase.Closed().Closed());
    // The cancel reached the work through its context.
    ASSERT_TRUE(Fired(j->RunCtx()->Done()));
    ASSERT_TRUE(h.WaitClosedReports(1));
    // Both places must agree: in "stop, then a network failure" the stop records "task stopped",
    // and the later ECONNRESET may show up neither in the job's error nor in the report.
    EXPECT_EQ(Text(j->jobBase.Err()), c.want);
    EXPECT_EQ(h.Closed()[0].Err, c.want);
  }
}

TEST(JobBase, SetErrBeforeRunReleasesWaitersAndSkipsTheWork) {
  Harness h;
  auto j = ScriptedJob::New("rsync:/BBBB0002/main/b");
  // SetErr closes the job although no manager has seen it, which frees whoever waits on it. Run
  // then has to notice the closed state itself and return before it calls the work, hence zero
  // runs.
  j->jobBase.SetErr(base::Error("refused"));
  EXPECT_TRUE(j->jobBase.Closed().Closed());
  EXPECT_TRUE(j->jobBase.Finished().Closed());
  j->jobBase.SetErr(base::Error("second"));
  auto r = j->jobBase.Run(base::Background(), *h.mgr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrAlreadyClosed());
  EXPECT_EQ(j->runs, 0);
  EXPECT_EQ(Text(j->jobBase.Err()), "refused");
}

TEST(JobBase, FinishedIsTheClosedSignalWithoutAFinishCheck) {
  auto j = ScriptedJob::New("k");
  // Addresses are compared, so this asks for the very same signal object: without a finish check,
  // closing is finishing. Once the job needs one, Finished must hand out the job kind's own
  // signal.
  EXPECT_EQ(&j->jobBase.Finished(), &j->jobBase.Closed());
  j->needFin = true;
  EXPECT_EQ(&j->jobBase.Finished(), &j->finCh);
  EXPECT_EQ(j->jobBase.String(), "jobbase:k");
  EXPECT_EQ(j->GetAcceptSize(), (int64_t{1} << 44) - 20480);
}

TEST(JobBase, WorkThatThrowsStillClosesAndReports) {
  Harness h;
  auto j = ScriptedJob::New("rsync:/BBBB0002/main/c");
  j->throwInRun = true;
  ASSERT_TRUE(h.mgr->AddJob(j->job()));
  ASSERT_TRUE(h.WaitClosedReports(1));
  EXPECT_EQ(h.Closed()[0].Err, "job failed: scripted failure");
  EXPECT_TRUE(j->jobBase.Closed().Closed());
  // A failed top-level job stays readable.
  auto info = h.mgr->GetJobByKey(j->rec.Key);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Err, "job failed: scripted failure");
}

// The application's close callback records closed top-level jobs in the
// task history, except those the user stopped.
TEST(JobBase, CloseReportsFeedTheTaskHistoryWithoutStoppedJobs) {
  sdkbase::message::TaskHistoryRing ring;
  base::ManualClock clock;
  auto mgr = NewRsyncTaskManager(nullptr, nullptr, [&](const RsyncJobInfo& i) { ring.Add(i); }, clock);
  mgr->Start(base::Background());
  auto ok = ScriptedJob::New("rsync:/B/main/ok");
  auto failed = ScriptedJob::New("rsync:/B/main/failed");
  failed->failWith = base::Error("disk full");
  auto stopped = ScriptedJob::New("rsync:/B/main/stopped");
  auto cancelled = ScriptedJob::New("rsync:/B/main/cancelled");
  auto child = ScriptedJob::New("rsync:/B/main/ok/x", kJobTypeNetFile, "rsync:/B/main/ok");
  for (auto& j : {ok, failed, stopped, cancelled, child}) ASSERT_TRUE(mgr->AddJob(j->job()));
  for (auto& j : {ok, failed, stopped, cancelled, child}) ASSERT_TRUE(Fired(j->started));
  ASSERT_TRUE(mgr->CancelJob(stopped->rec.Key, true));
  ASSERT_TRUE(mgr->CancelJob(cancelled->rec.Key, false));
  for (auto& j : {ok, failed, child}) j->Release();
  for (auto& j : {ok, failed, stopped, cancelled, child}) ASSERT_TRUE(Eventually([&] {
    auto r = mgr->getJobs(j->rec.Key);
    return r && r->empty() && j->jobBase.Closed().Closed();
  }));
  mgr->Stop();
  mgr.reset();  // joins the workers: every report has been made
  std::map<std::string, std::string> got;  // key -> error
  for (const auto& t : ring.Take().TaskList) got[t.Key] = t.Err;
  // Three of the five jobs are left: the stopped one and the child are missing, and the successful
  // one carries an empty error.
  EXPECT_EQ(got, (std::map<std::string, std::string>{{ok->rec.Key, ""},
                                                     {failed->rec.Key, "disk full"},
                                                     {cancelled->rec.Key, "context canceled"}}));
}

// A job object kept after it ended (by its creator, a parent, a list) does
// not keep its run's context, which watches the manager's life.
TEST(JobBase, AnEndedJobLetsItsContextGo) {
  Harness h;
  auto j = ScriptedJob::New("rsync:/B/main/kept");
  j->waitRelease = false;
  // The scripted job must not hold the context itself, or the weak pointer below could not expire.
  // j stays alive throughout, so what is tested is the base letting go.
  j->keepRunCtx = false;
  ASSERT_TRUE(h.mgr->AddJob(j->job()));
  ASSERT_TRUE(h.WaitClosedReports(1));
  ASSERT_TRUE(Eventually([&] { return j->RunCtxWeak().expired(); }));
}

TEST(FileRecvJob, SpeedAndProgress) {
  base::TimePoint t0 = base::TimePoint(std::chrono::seconds(1000));
  JobInfo rec;
  rec.Key = "rsync:/BBBB0002/main/in";
  rec.BasicInfo = std::make_shared<JobBasicInfo>();
  rec.BasicInfo->FromDevice = "A";
  rec.BasicInfo->ToDevice = "B";
  rec.BasicInfo->UserToken = "u";

  // A source of size 0 never changes speed or progress.
  fileRecvJob empty(rec, 0, t0);
  empty.AddRead(500);
  empty.updateSpeed(t0 + 1s);
  EXPECT_EQ(empty.GetInfo().Progress, 0);
  EXPECT_EQ(empty.GetInfo().UploadSpeed, 0);

  fileRecvJob e(rec, 10000, t0);
  e.AddRead(2000);
  e.updateSpeed(t0 + 999ms);  // m = 1000 ms: 2000 B/s, the baseline moves
  EXPECT_EQ(e.GetInfo().UploadSpeed, 2000);
  EXPECT_EQ(e.GetInfo().Progress, 20);
  e.AddRead(100);
  e.updateSpeed(t0 + 999ms + 49ms);  // m = 50: measured from the moved baseline, which stays
  EXPECT_EQ(e.GetInfo().UploadSpeed, 100 * 1000 / 50);
  e.AddRead(7900);
  e.updateSpeed(t0 + 999ms + 199ms);  // m = 200 from the same baseline
  // The baseline still stands at 2000 bytes, so 100 + 7900 = 8000 bytes over 200 ms give 40000
  // B/s. Had the 50 ms call moved it, only 7900 bytes would count here.
  EXPECT_EQ(e.GetInfo().UploadSpeed, 8000 * 1000 / 200);
  RsyncJobInfo i = e.GetInfo();
  EXPECT_EQ(i.Progress, 100);
  EXPECT_EQ(i.Key, rec.Key);
  EXPECT_EQ(i.FromDevice, "A");
  EXPECT_EQ(i.ToDevice, "B");
  EXPECT_EQ(i.UserToken, "u");
  EXPECT_EQ(i.TotalSize, 10000u);
  EXPECT_EQ(i.DownloadSpeed, 0);
}

// Writes down each OpenStream call as one line of text, so a test can compare all arguments and
// the order of calls at once. The peer type 3 it returns is a mark to find again in the factory's
// result.
class RecordingTransport final : public RsyncTransport {
 public:
  std::shared_ptr<RelayFactory> GetRelayFactory() override { return nullptr; }
  base::Result<TransferStream> OpenStream(const base::ContextPtr&, const std::string& userToken,
                                          const std::string& deviceId, DeviceType deviceType,
                                          TransportControl control, bool big) override {
    calls.push_back(userToken + "|" + deviceId + "|" + std::to_string(static_cast<int>(deviceType)) + "|" +
                    std::to_string(control) + "|" + (big ? "big" : "small"));
    return TransferStream{base::ConnPair().first, 3};
  }
  std::vector<std::string> calls;
};

TEST(FileStreamFactory, OpensTowardTheJobsDestination) {
  auto t = std::make_shared<RecordingTransport>();
  base::ManualClock clock;
  RsyncTaskManager mgr(t, nullptr, nullptr, clock);
  auto basic = std::make_shared<JobBasicInfo>();
  basic->UserToken = "user-7";
  basic->ToDevice = "CAFE0001";
  basic->ToDeviceType = 2;
  fileStreamFactory f(basic, mgr);
  auto s2 = f.OpenStream2(base::Background(), 1, true);
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->peerType, 3);
  // The plain form asks for control 0 and a small stream, as the second recorded line shows;
  // OpenStream2 passes the caller's 1 and big through.
  ASSERT_TRUE(f.OpenStream(base::Background()));
  EXPECT_EQ(f.GetRelayFactory(), nullptr);
  EXPECT_EQ(t->calls, (std::vector<std::string>{"user-7|CAFE0001|2|1|big", "user-7|CAFE0001|2|0|small"}));
}

}  // namespace
}  // namespace quillora::easyrsync
