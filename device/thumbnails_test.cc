// Thumbnail jobs on the manual clock: a job is handled once it is 10
// seconds old, never before; arrivals every 5 s are handled 10 s after
// each, arrivals every 9 s keep re-arming the timer; videos ask for a "mov"
// frame, everything else for a 120x120 picture; the workers end with the
// application.
#include <gtest/gtest.h>

#include <filesystem>

#include "device/users_util_test.h"

namespace quillora::device {
namespace {

using namespace testing;

struct Rig {
  std::unique_ptr<Local> l;
  std::shared_ptr<UserExplorerDouble> ex;
  explicit Rig(int workers = 1) {
    l = NewLocal({.setup = [workers](Local&, ServiceOptions& so) { so.thumbnail_workers = workers; }});
    if (!l) return;
    std::filesystem::create_directories(l->P("main"));
    EXPECT_TRUE(l->service->DeviceUserSetup(DeviceUserRec(1, "u1", {RootRec("main", l->P("main"))}), nullptr));
    ex = l->made->LastExplorer("u1");
  }
  deviceService& svc() { return l->svc(); }
  void Queue(const std::string& rel) { svc().DoThumbnailCache({{"u1", {"main"}}}, rel); }
  // Waits until the workers took n items / finished n passes.
  bool Taken(int64_t n) {
    return Eventually([&] { return svc().thumbnailsTaken.load() >= n; });
  }
  bool Passes(int64_t n) {
    return Eventually([&] { return svc().thumbnailPasses.load() >= n; });
  }
  // The paths asked for so far, as "image <path> 120x120" or "frame <path> mov".
  std::vector<std::string> Asked() {
    std::vector<std::string> out;
    for (const auto& c : ex->ex->Calls()) {
      if (c.method == "GetCacheImage") out.push_back("image " + c.args[0] + " " + c.args[1] + "x" + c.args[2]);
      if (c.method == "GetVideoFrame") out.push_back("frame " + c.args[0] + " " + c.args[1]);
    }
    return out;
  }
  std::string Path(const std::string& rel) { return "/" + std::string(kStorage) + "/main/" + rel; }
};

TEST(Thumbnails, NeverBeforeTenSeconds) {
  Rig r;
  ASSERT_TRUE(r.l && r.ex);
  r.Queue("a.jpg");
  r.Queue("clip.mp4");
  r.Queue("nobody-else.jpg");
  r.svc().DoThumbnailCache({{"ghost", {"main"}}}, "skipped.jpg");  // no such user
  ASSERT_TRUE(r.Taken(3));
  r.l->clock.Advance(9s);
  EXPECT_TRUE(r.Asked().empty());
  r.l->clock.Advance(1s);
  ASSERT_TRUE(r.Passes(1));
  EXPECT_EQ(r.Asked(), (std::vector<std::string>{"image " + r.Path("a.jpg") + " 120x120",
                                                 "frame " + r.Path("clip.mp4") + " mov",
                                                 "image " + r.Path("nobody-else.jpg") + " 120x120"}));
  // Handled once.
  r.l->clock.Advance(30s);
  EXPECT_EQ(r.Asked().size(), 3u);
}

// One job every 5 s: each is handled when it turns 10 s old.
TEST(Thumbnails, EveryFiveSeconds) {
  Rig r;
  ASSERT_TRUE(r.l && r.ex);
  int64_t taken = 0, passes = 0;
  for (int i = 0; i < 5; ++i) {
    r.Queue("p" + std::to_string(i) + ".jpg");
    ASSERT_TRUE(r.Taken(++taken));
    r.l->clock.Advance(5s);
    // From the second interval on, a pass runs every 5 s and handles the
    // job queued 10 s before.
    if (i >= 1) {
      ASSERT_TRUE(r.Passes(++passes));
      EXPECT_EQ(r.Asked().size(), static_cast<size_t>(i)) << "at " << (i + 1) * 5 << " s";
    } else {
      EXPECT_TRUE(r.Asked().empty());
    }
  }
}

// One job every 9 s: every arrival re-arms the timer, so nothing runs
// until the jobs stop; then all of them at once.
TEST(Thumbnails, EveryNineSeconds) {
  Rig r;
  ASSERT_TRUE(r.l && r.ex);
  for (int i = 0; i < 4; ++i) {
    r.l->clock.Advance(9s);
    r.Queue("p" + std::to_string(i) + ".jpg");
    ASSERT_TRUE(r.Taken(i + 1));
  }
  EXPECT_EQ(r.svc().thumbnailPasses.load(), 0);
  EXPECT_TRUE(r.Asked().empty());
  r.l->clock.Advance(10s);
  ASSERT_TRUE(r.Passes(1));
  EXPECT_EQ(r.Asked().size(), 4u);
}

// The workers end with the application; a producer waiting on a full
// queue returns.
TEST(Thumbnails, WorkersEndOnDie) {
  Rig r(3);
  ASSERT_TRUE(r.l && r.ex);
  r.Queue("a.jpg");
  ASSERT_TRUE(r.Taken(1));
  (void)r.l->app->Close();  // closes the die channel
  // Nobody takes jobs any more: more than the queue holds returns.
  for (int i = 0; i < 40; ++i) r.Queue("x" + std::to_string(i) + ".jpg");
  r.l->clock.Advance(20s);
  EXPECT_TRUE(r.Asked().empty());
  ASSERT_TRUE(r.l->service->Close());
}

}  // namespace
}  // namespace quillora::device
