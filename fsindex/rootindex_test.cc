/*
 * Exercises query parsing as a plain table, and the root index end to end on a temporary tree. A
 * fixture supplies watch and change managers whose watches stay silent, so the index learns of
 * files either from a build or from a path signalled by the test. Index work runs on other
 * threads, so results are polled for up to 20 seconds instead of being expected at once. Files are
 * written first, then built or announced, then searched. The index borrows the managers by raw
 * pointer and has to go before they do.
 */
#include "fsindex/rootindex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "file_event/eventpath.h"
#include "lib/events/events.h"
#include "platform/fsevents/fsevents.h"

namespace quillora::fsindex {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
namespace fe = file_event;

// Each row gives the four arguments, then the expected fields in the order the loop checks them.
// An icon of 255 appears where neither a filter nor an extension settles the type.
TEST(NewQuery, TextForms) {
  struct Case {
    std::string filter, ext, text, dir;
    int icon;
    // The desc column is the text reversed, "abc" as "cba", and stays empty when the pattern does
    // not fix how the stem ends.
    std::string qext, asc, desc, regex, qdir;
    // In these rows the type is 2 for a plain text, bare or starred on both sides, 1 for a pattern
    // fixed at its start or end, and 0 when both asc and desc are empty.
    int type;
  } cases[] = {
      // A plain text: names that start with it or whose stem ends with it,
      // then (second phase) names that hold it.
      {"", "", "abc", "", 255, "", "abc", "cba", "", "", 2},
      {"", "", "*abc*", "", 255, "", "abc", "cba", "", "", 2},
      {"", "", "abc*", "d", 255, "", "abc", "", "", "d/", 1},
      {"", "", "*abc", "", 255, "", "", "cba", "", "", 1},
      {"", "", "a+*x", "", 255, "", "a+", "x", "^a\\+.*x$", "", 1},
      {"", "", "*a*b*", "", 255, "", "", "", ".*a.*b.*", "", 0},
      {"", "", "*", "", 255, "", "", "", ".*", "", 0},
      // Extensions: "*.jpg", ".jpg" as the text, or the argument.
      {"", "", "*.jpg", "pics", 1, "jpg", "", "", "", "pics/", 0},
      {"", "", ".jpg", "", 1, "jpg", "", "", "", "", 0},
      {"", ".mp3", "", "", 3, "mp3", "", "", "", "", 0},
      // Filters.
      {"image", "", "", "", 1, "", "", "", "", "", 0},
      {".doc", "", "", "", 4, "", "", "", "", "", 0},
      {"nothing", "", "", "", 255, "", "", "", "", "", 0},
      {"doc", "", "a*b", "", 4, "", "a", "b", "^a.*b$", "", 1},
      // A text ending in an extension: the name part is searched, the type
      // follows the extension rather than the filter.
      {"image", "", "photo.mp4", "", 2, "mp4", "photo", "otohp", "", "", 2},
      {"", "", "photo.", "", 255, "", "photo", "otohp", "", "", 2},
  };
  for (const auto& c : cases) {
    auto q = NewQuery(c.filter, c.ext, c.text, c.dir);
    // The checks below do not stop the loop, so the trace tells which row a failure belongs to.
    SCOPED_TRACE(c.filter + "|" + c.ext + "|" + c.text + "|" + c.dir + " -> " + q.String());
    EXPECT_EQ(q.IconType, c.icon);
    EXPECT_EQ(q.Ext, c.qext);
    EXPECT_EQ(q.AscText, c.asc);
    EXPECT_EQ(q.DescText, c.desc);
    EXPECT_EQ(q.RegexStr, c.regex);
    EXPECT_EQ(q.Dir, c.qdir);
    EXPECT_EQ(q.QueryType, c.type);
  }
}

// Stands in for the system's watches. Without an error it returns queues that nothing writes to;
// with one, each start fails with that error.
fe::WatchStarter QuietWatches(std::optional<base::Error> fail = std::nullopt) {
  return [fail](const base::ContextPtr&, const std::string&, fe::MatcherPtr) -> base::Result<fs::WatchQueues> {
    if (fail) return base::Fail(*fail);
    return fs::WatchQueues{std::make_shared<base::Queue<fs::Event>>(0), std::make_shared<base::Queue<base::Error>>(0),
                           nullptr};
  };
}

class RootIndexTest : public ::testing::Test {
 protected:
  // The temporary path is made canonical so that the paths signalled later have no symbolic link
  // in them. The index folder lies beside the root, not under it, and is left for NewRootIndex to
  // create.
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "rootidx-XXXXXX").string();
    tmp = stdfs::canonical(::mkdtemp(tmpl.data())).string();
    root = tmp + "/root";
    idx = tmp + "/index/main";
    stdfs::create_directories(root);
    fe::FileWatchOptions wo;
    wo.start = QuietWatches();
    watches = std::make_unique<fe::FileWatchManager>(wo);
    fe::FileEventOptions eo;
    // The change manager keeps a pointer to the watch manager, which therefore has to be created
    // first and destroyed last.
    eo.watches = watches.get();
    events = std::make_unique<fe::FileEventManager>(eo);
  }
  // Order matters: the index uses both managers, and the change manager uses the watch manager.
  // The files go last, once nothing has the database open.
  void TearDown() override {
    ri.reset();
    events.reset();
    watches.reset();
    stdfs::remove_all(tmp);
  }
  // Passes no allFiles function, so the index takes announced changes. The ASSERT macros return
  // from the enclosing function, which is why this helper returns void and hands the index over in
  // ri.
  void Open() {
    RootIndexOptions o;
    o.events = events.get();
    o.watches = watches.get();
    o.runner.maker.sync = false;
    auto r = NewRootIndex(base::Background(), "main", root, idx, bus, nullptr, o);
    ASSERT_TRUE(r) << r.error().Text();
    ri = *r;
  }
  // The default is one byte because the runner skips empty files when it indexes an announced
  // path. The stream is a temporary, so the file is closed before the function returns and before
  // a test can signal it.
  void Write(const std::string& rel, size_t size = 1) {
    stdfs::create_directories(stdfs::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel) << std::string(size, 'x');
  }
  // Waits for the end of a build, which the runner marks by closing ErrorCh after its clean-up. A
  // received value is a build error and the wait goes on; a failed receive means either closed,
  // the normal end, or timed out.
  void Build() {
    // One slot each is enough: the runner only tries to send and drops what does not fit, so the
    // unread TotalCount cannot block the build.
    app::api::IndexProgress p{std::make_shared<base::Queue<int64_t>>(1),
                              std::make_shared<base::Queue<base::Error>>(1)};
    ri->IndexFs(p);
    for (;;) {
      auto e = p.ErrorCh->ReceiveFor(60s);
      if (e) {
        ADD_FAILURE() << "build failed: " << e->Text();
        continue;
      }
      ASSERT_FALSE(e.error().Is(base::ErrTimeout())) << "the build did not end within 60 s";
      return;
    }
  }
  // Every root path a search finds, page by page, each page checked
  // against the page size; fails on an entry seen twice.
  std::vector<std::string> AllPages(const std::string& text, int64_t page, const std::string& filter = "") {
    std::vector<std::string> out;
    std::set<std::string> seen;
    std::string cursor;
    // The cap ends the loop if the cursor keeps changing. The largest case here, 21 matches at
    // page size 1, gains one new entry per page and stays far below 200.
    for (int i = 0; i < 200; i++) {
      auto r = ri->Search(filter, "", text, "", cursor, page);
      EXPECT_TRUE(r) << r.error().Text();
      if (!r) break;
      // A page may hold one entry more than asked for, since it also carries the entry its cursor
      // stands on.
      EXPECT_LE(static_cast<int64_t>(r->entries.size()), page + 1);
      for (const auto& e : r->entries) {
        if (!out.empty() && e.RootPath == out.back()) continue;  // the cursor's entry starts the next page
        EXPECT_TRUE(seen.insert(e.RootPath).second) << e.RootPath << " twice";
        out.push_back(e.RootPath);
      }
      // A cursor that no longer moves marks the last page, which may still repeat the entry it
      // started from.
      if (r->entries.empty() || r->next == cursor) break;
      cursor = r->next;
    }
    return out;
  }
  // Waits until a search for text finds rootPath (or, with gone, no longer
  // finds it).
  bool Eventually(const std::string& text, const std::string& rootPath, bool gone = false) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      auto all = AllPages(text, 50);
      bool has = std::find(all.begin(), all.end(), rootPath) != all.end();
      // With gone false this succeeds once the path is present, with gone true once it is absent.
      if (has != gone) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string tmp, root, idx;
  events::Logger bus;
  std::unique_ptr<fe::FileWatchManager> watches;
  std::unique_ptr<fe::FileEventManager> events;
  std::shared_ptr<RootIndex> ri;
};

TEST_F(RootIndexTest, IndexFolderIsPrivate) {
  Open();
  struct stat st {};
  ASSERT_EQ(::stat(idx.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ri->DataDir(), root);
  EXPECT_TRUE(ri->IconStats().empty());
}

TEST_F(RootIndexTest, SearchPagesThroughBothPhasesWithNoEntryTwice) {
  std::set<std::string> want;
  for (int i = 0; i < 7; i++) {
    Write("abc" + std::to_string(i) + ".txt");  // starts with the text
    want.insert("/main/abc" + std::to_string(i) + ".txt");
  }
  for (int i = 0; i < 5; i++) {
    Write("d/x" + std::to_string(i) + "abc.txt");  // the stem ends with it
    want.insert("/main/d/x" + std::to_string(i) + "abc.txt");
  }
  for (int i = 0; i < 9; i++) {
    Write("m/y" + std::to_string(i) + "abcz.txt");  // holds it elsewhere: second phase
    want.insert("/main/m/y" + std::to_string(i) + "abcz.txt");
  }
  // Neither name holds "abc", so finding one of them would make the result differ from the wanted
  // set.
  Write("other.txt");
  Write("ab.txt");
  Open();
  Build();
  // The first phase has 7 + 5 = 12 matches and the second 9. Small pages make the change of phase
  // fall at different places within the paging, while 50 takes all 21 at once.
  for (int64_t page : {1, 3, 4, 50}) {
    auto got = AllPages("abc", page);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want) << "page size " << page;
  }
  auto r = ri->Search("", "", "abc0.txt", "", "", 0);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->entries.empty());
  const auto& e = r->entries.front();
  EXPECT_EQ(e.Name, "abc0.txt");
  EXPECT_EQ(e.FileType, "file");
  EXPECT_EQ(e.Size, "1");
  EXPECT_EQ(e.IconType, "doc");
  EXPECT_EQ(e.RootPath, "/main/abc0.txt");
  EXPECT_EQ(e.Rights.front(), '-');
  EXPECT_FALSE(e.ModifiedTick.empty());
  EXPECT_EQ(e.ModifiedTime.size(), 19u);
  // A page size of 0 gives pages of 20 (plus one).
  r = ri->Search("", "", "abc", "", "", 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->entries.size(), 21u);
  // Only inside the folder asked for.
  r = ri->Search("", "", "abc", "m", "", 50);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->entries.size(), 9u);
  for (const auto& x : r->entries) EXPECT_TRUE(x.RootPath.starts_with("/main/m/")) << x.RootPath;
}

TEST_F(RootIndexTest, SearchFileTypeLeavesOutSmallMedia) {
  Write("small.jpg", 1000);
  // This is 512 * 1024 bytes, a size that is still listed, while the 1000-byte picture is not.
  Write("big.jpg", 524288);
  Write("notes.doc", 3);
  Write("song.mp3", 10);
  Open();
  Build();
  auto names = [&](const std::string& type) {
    std::set<std::string> out;
    auto r = ri->SearchFileType(type, "", 50);
    EXPECT_TRUE(r) << r.error().Text();
    if (r) {
      for (const auto& e : r->entries) out.insert(e.Name);
    }
    return out;
  };
  EXPECT_EQ(names("image"), std::set<std::string>{"big.jpg"});
  EXPECT_EQ(names(".image"), std::set<std::string>{"big.jpg"});
  // Three bytes are enough for a document, so the size limit does not apply to this type, unlike
  // the 10-byte song below.
  EXPECT_EQ(names("doc"), std::set<std::string>{"notes.doc"});
  EXPECT_TRUE(names("music").empty());
  // A name that is no type: every type, small ones included.
  auto all = names("nosuchtype");
  EXPECT_TRUE(all.count("small.jpg") && all.count("notes.doc") && all.count("song.mp3")) << all.size();
  auto r = ri->SearchFileType("image", "", 50);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->entries.size(), 1u);
  EXPECT_FALSE(r->entries[0].TimeTag.empty());
}

// No build runs here, so the signals alone bring the entry in and take it out.
TEST_F(RootIndexTest, AnnouncedWritesBecomeFindableAndRemovalsGo) {
  Open();
  Write("fresh/newfile.bin");
  events->Signal(root + "/fresh/newfile.bin");
  EXPECT_TRUE(Eventually("newfile", "/main/fresh/newfile.bin"));
  stdfs::remove(root + "/fresh/newfile.bin");
  // The signal carries just a path. The runner looks the path up on disk, finds it missing and
  // deletes its entry, so a removal is announced like a write.
  events->Signal(root + "/fresh/newfile.bin");
  EXPECT_TRUE(Eventually("newfile", "/main/fresh/newfile.bin", true));
}

// The process-wide managers: what the transfer engine and the explorer
// announce on the change queue reaches the index.
TEST_F(RootIndexTest, ChangeQueueFeedsTheProcessIndex) {
  // With no options given, the index subscribes to the process-wide manager, the one PostEventPath
  // reaches, and not to the fixture's.
  auto r = NewRootIndex(base::Background(), "main", root, idx, bus, nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  ri = *r;
  Write("queued/received.dat");
  file_event::PostEventPath(root + "/queued/received.dat");
  EXPECT_TRUE(Eventually("received", "/main/queued/received.dat"));
  EXPECT_TRUE(ri->SearchStatus().AutoIndexSupport);
  // The process-wide managers outlive the test, so the index is closed here and its result
  // checked.
  ASSERT_TRUE(ri->Close());
  ri.reset();
}

TEST_F(RootIndexTest, WholeFolderBatchMarksARefresh) {
  fe::FileEventOptions eo;
  eo.watches = watches.get();
  eo.backlog = 1;
  // Replaced before Open, because the index stays with the manager it was opened with.
  events = std::make_unique<fe::FileEventManager>(eo);
  Open();
  Build();
  // An index without a snapshot starts out marked for refresh. Clearing the mark after the build
  // ensures that one seen later comes from the flood.
  ri->Runner().setNeedRefresh(false);
  // The run task is busy with nothing; flood the backlog of one path so that
  // it turns into ".".
  for (int i = 0; i < 2000; i++) events->Signal(root + "/f" + std::to_string(i));
  bool marked = false;
  for (auto until = std::chrono::steady_clock::now() + 20s; !marked && std::chrono::steady_clock::now() < until;) {
    // Reads the bare mark; isNeedRefresh would also be true for an index with a single layer.
    marked = ri->Runner().getNeedRefresh();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(marked);
}

// The uses are counted per user: u1 goes 2, 1, 0 and u2 goes 1, 0. An unknown user changes
// nothing, and only the last removal of u1 closes the index.
TEST_F(RootIndexTest, UserRootsCloseTheIndexAfterTheLastUse) {
  Open();
  ri->AddUserRoot("u1", "main");
  ri->AddUserRoot("u1", "main");
  ri->AddUserRoot("u2", "main");
  ri->RemoveUserRoot("u1", "main");
  ri->RemoveUserRoot("u2", "main");
  ri->RemoveUserRoot("nobody", "main");
  EXPECT_FALSE(ri->IsClosed());
  EXPECT_TRUE(ri->Search("", "", "x", "", "", 5));
  ri->RemoveUserRoot("u1", "main");
  EXPECT_TRUE(ri->IsClosed());
  auto r = ri->Search("", "", "x", "", "", 5);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrAlreadyClosed())) << r.error().Text();
  // The last removal has already closed the index, so an explicit Close reports an error.
  EXPECT_EQ(ri->Close().error().Text(), "already die");
  ri->AddUserRoot("u1", "main");  // only counts
  EXPECT_TRUE(ri->IsClosed());
  // The subscription went with it.
  EXPECT_FALSE(events->ProcessEvent(0, root + "/x"));
}

TEST_F(RootIndexTest, ContextEndClosesTheIndex) {
  RootIndexOptions o;
  o.events = events.get();
  o.watches = watches.get();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto r = NewRootIndex(ctx, "main", root, idx, bus, nullptr, o);
  ASSERT_TRUE(r);
  cancel();
  bool closed = false;
  // The close may come some time after the cancel, so it is polled for.
  for (auto until = std::chrono::steady_clock::now() + 20s; !closed && std::chrono::steady_clock::now() < until;) {
    closed = (*r)->IsClosed();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ((*r)->Close().error().Text(), "already die");
}

TEST_F(RootIndexTest, StatusReportsNoAutoIndexWhileTheRootIsStolen) {
  fe::FileWatchOptions wo;
  // ENOSPC is what inotify returns when the user's watch limit is reached.
  wo.start = QuietWatches(platform::fsevents::WatchLimitError(root, ENOSPC));
  watches = std::make_unique<fe::FileWatchManager>(wo);
  fe::FileEventOptions eo;
  eo.watches = watches.get();
  events = std::make_unique<fe::FileEventManager>(eo);
  Open();
  // Opening the index starts no watch, so nothing has failed yet and the root still counts as
  // watchable.
  EXPECT_TRUE(ri->SearchStatus().AutoIndexSupport);
  auto ch = std::make_shared<fe::BatchQueue>(16);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // This separate subscription makes the manager try to watch the root. The attempt fails, and the
  // status changes for the index too, as both share the watch manager.
  events->AddEvent(root, true, ch, fe::DoneOf(ctx));
  for (auto until = std::chrono::steady_clock::now() + 20s;
       ri->SearchStatus().AutoIndexSupport && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(ri->SearchStatus().AutoIndexSupport);
  cancel();
}

TEST_F(RootIndexTest, BadIndexFolderFails) {
  // A regular file in the middle of the path makes it impossible to create the index folder, so
  // opening has to return an error.
  std::ofstream(tmp + "/file") << "x";
  RootIndexOptions o;
  o.events = events.get();
  o.watches = watches.get();
  auto r = NewRootIndex(base::Background(), "main", root, tmp + "/file/sub", bus, nullptr, o);
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace quillora::fsindex
