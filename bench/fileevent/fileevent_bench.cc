// Shared watching against inotifywait: watching a tree of 10^4 folders
// (10^5 with QUILLORA_LONG=1) until events can arrive, against
// `inotifywait -m -r` until "Watches established." (target <= 1.2x); a file
// made until a subscriber has it, against inotifywait's line (p50 target
// <= 1.5x); the watches held by 8 nested subscribers against 8 inotifywait
// processes (reported); a file written and announced by the application
// (as a received push announces it) until the root's index finds it
// (reported).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "file_event/fileevent.h"
#include "file_event/eventpath.h"
#include "file_event/filewatch.h"
#include "fsindex/rootindex.h"
#include "lib/events/events.h"

namespace {

using namespace quillora;
using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

// The benchmarks leave their figures here and main reads them after the run. Reading a key no
// benchmark set yields 0, which main takes as "did not run". Watch counts are stored as doubles
// too and cast back to int for printing.
std::map<std::string, double> results;

// The folder tree the benchmarks share, built on disk by the constructor. Nothing here deletes it;
// main does that at the end.
struct Tree {
  std::string root;
  int folders = 0;
  Tree() {
    const char* v = std::getenv("QUILLORA_LONG");
    // Only the exact value "1" selects the long tree; unset or anything else gives 10000.
    const int n = v && std::string(v) == "1" ? 100000 : 10000;
    char tmpl[] = "/tmp/quillora-bench-fevent-XXXXXX";
    // mkdtemp fills in the X's of tmpl in place. The tree sits one level below the temporary
    // folder, which leaves room beside it for files that must not lie under the watched root, such
    // as the search index.
    root = stdfs::canonical(::mkdtemp(tmpl)).string() + "/tree";
    // 100 folders of n/100 folders each.
    for (int i = 0; i < 100; i++) {
      for (int j = 0; j < n / 100 - 1; j++) {
        stdfs::create_directories(root + "/d" + std::to_string(i) + "/e" + std::to_string(j));
      }
    }
    // The root, the 100 d folders and their e folders. For n = 10000 that is 1 + 100 + 100 * 99 =
    // 10001.
    folders = 1 + 100 * (n / 100);
  }
};

// Built on the first call and then shared. main calls it before running the benchmarks, so making
// the folders is not part of a measured time.
Tree& TheTree() {
  static auto* t = new Tree;
  return *t;
}

// A child running argv with stdout and stderr on one pipe.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
  // The parent closes its copy of the write end, so out reaches its end once the child is gone. If
  // execvp fails the child exits with 127, and WaitFor then returns false.
  explicit Child(std::vector<std::string> argv) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      // execvp needs an array of char pointers ended by a null; these point into argv, which must
      // outlive the call.
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      ::execvp(a[0], a.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out = ::fdopen(fds[0], "r");
  }
  // Reads lines until one holds text; false at the end of the output.
  bool WaitFor(const std::string& text) {
    char line[4096];
    while (std::fgets(line, sizeof line, out) != nullptr) {
      if (std::string(line).find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The signal comes first because inotifywait -m does not end by itself, and waitpid would
  // otherwise block. Waiting also reaps the child, so no zombie is left.
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (out) std::fclose(out);
  }
};

// Counts the inotify watches a process holds: the kernel lists each as a line starting with
// "inotify wd:" in the fdinfo of its descriptor. All descriptors are summed. Entries that cannot
// be read as files, such as "." and "..", add nothing, and a process whose folder cannot be opened
// counts as 0.
int InotifyWatches(pid_t pid) {
  int n = 0;
  std::string base = "/proc/" + std::to_string(pid) + "/fdinfo";
  DIR* d = ::opendir(base.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    std::ifstream in(base + "/" + e->d_name);
    std::string line;
    while (std::getline(in, line)) n += line.starts_with("inotify wd:");
  }
  ::closedir(d);
  return n;
}

// One subscriber of a path: events arrive in ch, and the destructor cancels the context whose end
// was handed to AddWatch. Declare it after its manager, so that it is destroyed first.
struct Sub {
  std::shared_ptr<base::Queue<fs::Event>> ch = std::make_shared<base::Queue<fs::Event>>(4096);
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  Sub(file_event::FileWatchManager& m, const std::string& path) {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    m.AddWatch(file_event::DoneOf(ctx), path, file_event::zeroMatcher(),
               std::make_shared<file_event::eventSender>(ch), nullptr);
  }
  ~Sub() { cancel(); }
};

// Times from adding the watch to the first event received. The manager is made before the clock
// starts, and the subscriber is torn down after the time is set, so neither counts.
void BM_WatchTree_ours(benchmark::State& state) {
  auto& t = TheTree();
  for (auto _ : state) {
    file_event::FileWatchManager m;
    auto t0 = Clock::now();
    Sub s(m, t.root);
    // The watch reads only once the whole tree is watched: the first event
    // of a probe touched again and again marks that moment.
    for (int i = 0;; i++) {
      std::ofstream(t.root + "/probe") << i;
      if (s.ch->ReceiveFor(std::chrono::milliseconds(1))) break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    // Counted while the subscriber still lives. It covers this whole process, and each iteration
    // overwrites the last.
    results["watch_ours_wd"] = InotifyWatches(::getpid());
  }
}

// The time includes starting the process, but not ending it: the Child is destroyed after the time
// is set.
void BM_WatchTree_inotifywait(benchmark::State& state) {
  auto& t = TheTree();
  for (auto _ : state) {
    auto t0 = Clock::now();
    Child c({"inotifywait", "-m", "-r", t.root});
    if (!c.WaitFor("Watches established.")) state.SkipWithError("inotifywait failed");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}

// The sample at rank q, rounded down, without interpolation. With 200 samples, q = 0.5 gives index
// 99 (from 99.5) and q = 0.99 gives 197 (from 197.01). The vector is taken by value so sorting
// leaves the caller's order alone; no samples give 0.
double P(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

constexpr int kFiles = 200;

void BM_Delivery_ours(benchmark::State& state) {
  auto& t = TheTree();
  file_event::FileWatchManager m;
  Sub s(m, t.root);
  for (int i = 0;; i++) {
    std::ofstream(t.root + "/probe") << i;
    if (s.ch->ReceiveFor(std::chrono::milliseconds(5))) break;
  }
  // Drains what the probes left behind until 50 ms pass without an event, so that the first sample
  // does not have to read through them.
  while (s.ch->ReceiveFor(std::chrono::milliseconds(50))) {
  }
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < kFiles; i++) {
      // Relative to the root, the form in which it is compared with the event's Name below.
      std::string name = "d7/e3/ours" + std::to_string(i);
      // The clock starts before the file exists. The braces close the stream, so creating, writing
      // and closing are all done before the wait begins.
      auto t0 = Clock::now();
      { std::ofstream(t.root + "/" + name) << "x"; }
      for (;;) {
        auto e = s.ch->ReceiveFor(std::chrono::seconds(10));
        if (!e) break;
        // Events with other names are passed over.
        if (e->Name == name) break;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  results["delivery_ours_p50"] = P(ms, 0.5);
  results["delivery_ours_p99"] = P(ms, 0.99);
}

void BM_Delivery_inotifywait(benchmark::State& state) {
  auto& t = TheTree();
  // Limited to create events, a new file gives one line, and "%w%f" prints its full path, which is
  // what WaitFor looks for.
  Child c({"inotifywait", "-m", "-r", "-e", "create", "--format", "%w%f", t.root});
  // After an error set here the loop below does not run, so both percentiles become 0 and main
  // leaves the ratio out.
  if (!c.WaitFor("Watches established.")) state.SkipWithError("inotifywait failed");
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < kFiles; i++) {
      // A different name from the other delivery benchmark's files in the same folder: a file that
      // already existed would raise no create event.
      std::string name = t.root + "/d7/e3/theirs" + std::to_string(i);
      auto t0 = Clock::now();
      { std::ofstream(name) << "x"; }
      // A substring match is enough, because files are made in rising order: "theirs1" is awaited
      // before "theirs10" exists.
      c.WaitFor(name);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  results["delivery_inotifywait_p50"] = P(ms, 0.5);
  results["delivery_inotifywait_p99"] = P(ms, 0.99);
}

// Watches held by 8 subscribers of nested paths against 8 inotifywait
// processes over the same paths.
void BM_NestedWatches(benchmark::State& state) {
  auto& t = TheTree();
  for (auto _ : state) {
    // Watches this process already holds are subtracted, so that only those of the 8 subscribers
    // are reported.
    const int before = InotifyWatches(::getpid());
    std::vector<std::string> paths = {t.root};
    for (int i = 0; i < 7; i++) paths.push_back(t.root + "/d" + std::to_string(i));
    {
      file_event::FileWatchManager m;
      std::vector<std::unique_ptr<Sub>> subs;
      for (auto& p : paths) subs.push_back(std::make_unique<Sub>(m, p));
      // Only the root's subscriber is polled; the other seven paths, d0 to d6, lie inside its
      // tree.
      for (int i = 0;; i++) {
        std::ofstream(t.root + "/probe") << i;
        if (subs[0]->ch->ReceiveFor(std::chrono::milliseconds(1))) break;
      }
      // Must be read inside this block, while the subscribers still hold their watches.
      results["nested_ours_wd"] = InotifyWatches(::getpid()) - before;
    }
    // Separate processes share nothing, so overlapping folders count again. With 10^4 folders, the
    // root's 10001 and 100 for each of the seven subfolders make about 10701.
    int theirs = 0;
    std::vector<std::unique_ptr<Child>> cs;
    for (auto& p : paths) {
      cs.push_back(std::make_unique<Child>(std::vector<std::string>{"inotifywait", "-m", "-r", p}));
      cs.back()->WaitFor("Watches established.");
      theirs += InotifyWatches(cs.back()->pid);
    }
    results["nested_inotifywait_wd"] = theirs;
  }
}

// A file written and announced on the process-wide change queue (as the
// transfer engine announces a received push) until a search of the root's
// index finds it; the root holds the bench tree's 10^4 folders.
void BM_AnnouncedToSearchable(benchmark::State& state) {
  auto& t = TheTree();
  // Beside the tree rather than in it, so that the index's own files do not fall under the root
  // being indexed. main removes it together with the tree.
  const std::string idx = stdfs::path(t.root).parent_path().string() + "/index";
  stdfs::create_directories(stdfs::path(t.root) / "pushed");
  events::Logger bus;
  auto ri = fsindex::NewRootIndex(base::Background(), "main", t.root, idx, bus, nullptr);
  if (!ri) {
    state.SkipWithError(ri.error().Text().c_str());
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < 200; i++) {
      const std::string name = "arrived" + std::to_string(i) + "x.bin";
      const std::string path = t.root + "/pushed/" + name;
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before the clock starts and the path is announced.
      std::ofstream(path) << i;
      auto start = Clock::now();
      file_event::PostEventPath(path);
      bool found = false;
      // Searches again without a pause. A failed search and an empty page both mean "not yet",
      // until 30 s have gone by.
      while (!found && Clock::now() - start < std::chrono::seconds(30)) {
        auto page = (*ri)->Search("", "", name, "", "", 20);
        found = page && !page->entries.empty();
      }
      if (!found) {
        state.SkipWithError("an announced file was not found within 30 s");
        break;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  (void)(*ri)->Close();
  // With no samples the keys stay unset, and main prints no line for this benchmark.
  if (ms.empty()) return;
  results["searchable_p50"] = P(ms, 0.5);
  results["searchable_p99"] = P(ms, 0.99);
}

// Manual time makes the library use the values from SetIterationTime, leaving setup and teardown
// out of the result.
BENCHMARK(BM_WatchTree_ours)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WatchTree_inotifywait)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
// One iteration is enough, since the loop inside takes kFiles samples itself.
BENCHMARK(BM_Delivery_ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Delivery_inotifywait)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_NestedWatches)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_AnnouncedToSearchable)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Prints as the console reporter does and also keeps each run's time, so that main can compare two
// benchmarks afterwards.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) time_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  // Matches by prefix because the library appends settings to the name, such as
  // "/iterations:3/manual_time". Returns 0 when no such benchmark ran, for instance when a filter
  // left it out.
  double Time(const std::string& prefix) const {
    for (const auto& [n, v] : time_) {
      if (n.starts_with(prefix)) return v;
    }
    return 0;
  }

 private:
  std::map<std::string, double> time_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Checked before the tree is built, so this early return leaves nothing on disk to remove.
  if (std::system("command -v inotifywait >/dev/null") != 0) {
    std::fprintf(stderr, "inotifywait is not installed (scripts/setup)\n");
    return 1;
  }
  std::printf("tree: %d folders\n", TheTree().folders);
  file_event::Start();
  Reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  double a = rep.Time("BM_WatchTree_ours"), b = rep.Time("BM_WatchTree_inotifywait");
  // Both times are needed for a ratio; this also avoids dividing by zero.
  if (a > 0 && b > 0) {
    std::printf("ratio BM_WatchTree %.2fx of inotifywait's time (target <= 1.20x); %d watches for %d folders\n", a / b,
                static_cast<int>(results["watch_ours_wd"]), TheTree().folders);
  }
  double o = results["delivery_ours_p50"], t = results["delivery_inotifywait_p50"];
  if (o > 0 && t > 0) {
    std::printf("ratio BM_Delivery p50 %.3f ms %.2fx of inotifywait's %.3f ms (target <= 1.50x); p99 %.3f ms against "
                "%.3f ms\n",
                o, o / t, t, results["delivery_ours_p99"], results["delivery_inotifywait_p99"]);
  }
  std::printf("report BM_NestedWatches 8 nested subscribers hold %d watches; 8 inotifywait processes %d\n",
              static_cast<int>(results["nested_ours_wd"]), static_cast<int>(results["nested_inotifywait_wd"]));
  if (results["searchable_p50"] > 0) {
    std::printf("report BM_AnnouncedToSearchable an announced file is searchable after p50 %.3f ms, p99 %.3f ms\n",
                results["searchable_p50"], results["searchable_p99"]);
  }
  benchmark::Shutdown();
  // The parent is the folder mkdtemp made, so this removes the tree and the index next to it.
  stdfs::remove_all(stdfs::path(TheTree().root).parent_path());
  return 0;
}
