// The root index under the system's own watch limit: a root too large to
// watch whole is set aside while its subtrees are watched, its search
// status says it is not indexed automatically, and a retry after the limit
// was raised gives the tree and the status back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "file_event/fileevent.h"
#include "file_event/filewatch.h"
#include "fsindex/rootindex.h"
#include "lib/events/events.h"
#include "platform/fsevents/watchlimit_test.h"

namespace quillora::fsindex {
namespace {

using namespace std::chrono_literals;
using namespace platform::fsevents::testing;
namespace stdfs = std::filesystem;
namespace fe = file_event;

constexpr auto kLimitWait = 20s;

bool WaitUntil(const std::function<bool()>& cond) {
  for (auto until = std::chrono::steady_clock::now() + kLimitWait; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// A subscriber of one path, as an engine folder subscribes.
struct LimitSub {
  LimitSub(fe::FileWatchManager& m, const std::string& path) : ch(std::make_shared<base::Queue<fs::Event>>(512)) {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    m.AddWatch(fe::DoneOf(ctx), path, fe::zeroMatcher(), std::make_shared<fe::eventSender>(ch), nullptr);
  }
  ~LimitSub() { cancel(); }
  // Makes files in dir until one of them arrives with a name starting with
  // want.
  bool SeesFilesMadeIn(const std::string& dir, const std::string& want) {
    for (int i = 0; i < 100; i++) {
      std::ofstream(dir + "/f" + std::to_string(i)) << "1";
      auto e = ch->ReceiveFor(200ms);
      if (e && e->Name.starts_with(want)) return true;
    }
    return false;
  }
  std::shared_ptr<base::Queue<fs::Event>> ch;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
};

// Exit codes: 0 passed, kNoUserNamespaces skipped, others name the step.
int StatusUnderTheRealLimit(const std::string& tmp) {
  const std::string root = tmp + "/big";
  // Nine folders; six watches.
  if (!SetWatchLimit(6)) return kNoUserNamespaces;
  base::ManualClock clock;
  fe::FileWatchOptions wo;
  wo.clock = &clock;
  fe::FileWatchManager watches(wo);
  fe::FileEventOptions eo;
  eo.watches = &watches;
  fe::FileEventManager changes(eo);
  events::Logger bus;
  RootIndexOptions o;
  o.events = &changes;
  o.watches = &watches;
  o.runner.maker.sync = false;
  auto ri = NewRootIndex(base::Background(), "main", root, tmp + "/index/main", bus, nullptr, o);
  if (!ri) return 1;
  if (!(*ri)->SearchStatus().AutoIndexSupport) return 2;
  int rc = [&] {
    LimitSub d0(watches, root + "/d0");
    LimitSub big(watches, root);
    if (!WaitUntil([&] { return watches.StolenPaths().size() == 1; })) return 3;
    if (!WaitUntil([&] { return !(*ri)->SearchStatus().AutoIndexSupport; })) return 4;
    // The subtree is watched in the root's place.
    if (!WaitUntil([&] { return watches.TopLevelPaths() == std::vector<std::string>{root + "/d0/"}; })) return 5;
    if (!d0.SeesFilesMadeIn(root + "/d0", "f")) return 6;
    // The limit raised: the next retry gives the tree back.
    if (!SetWatchLimit(1000)) return 7;
    if (!clock.WaitForTimers(1, kLimitWait)) return 8;
    clock.Advance(60s);
    if (!WaitUntil([&] { return watches.StolenPaths().empty(); })) return 9;
    if (!(*ri)->SearchStatus().AutoIndexSupport) return 10;
    if (!WaitUntil([&] { return watches.TopLevelPaths() == std::vector<std::string>{root + "/"}; })) return 11;
    if (!big.SeesFilesMadeIn(root + "/d3", "d3/f")) return 12;
    return 0;
  }();
  if (!(*ri)->Close()) return 13;
  return rc;
}

TEST(RootIndexWatchLimit, StolenRootReportsNoAutoIndexUntilARetryGivesItBack) {
  RunBodyInFreshStart(StatusUnderTheRealLimit);
  std::string tmpl = (stdfs::temp_directory_path() / "rootidx-limit-XXXXXX").string();
  const std::string tmp = stdfs::canonical(::mkdtemp(tmpl.data())).string();
  for (int i = 0; i < 8; i++) stdfs::create_directories(tmp + "/big/d" + std::to_string(i));
  int rc = RunInOwnUserNamespace(tmp);
  stdfs::remove_all(tmp);
  if (rc == kNoUserNamespaces) GTEST_SKIP() << "no user namespaces here: the watch limit cannot be lowered";
  EXPECT_EQ(rc, 0) << "failed at step " << rc;
}

}  // namespace
}  // namespace quillora::fsindex
