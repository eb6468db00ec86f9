#include "easyrsync/localfs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "easyrsync/receiver.h"
#include "easyrsync/wiretest.h"
#include "file_event/eventpath.h"

namespace quillora::easyrsync {
namespace {

namespace sfs = std::filesystem;
using base::Background;
using namespace wiretest;

// The change queue's paths while it lives.
class EventLog {
 public:
  EventLog() {
    file_event::SetEventPathConsumer([this](const std::string& p) {
      std::lock_guard g(mu_);
      seen_.insert(p);
    });
  }
  ~EventLog() { file_event::SetEventPathConsumer(nullptr); }
  // Waits (bounded) for p to come through the drain task.
  bool Saw(const std::string& p) {
    for (int i = 0; i < 1000; i++) {
      {
        std::lock_guard g(mu_);
        if (seen_.count(p)) return true;
      }
      usleep(5000);
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::set<std::string> seen_;
};

// A reader that fails after handing out some bytes.
class failingReader final : public base::Reader {
 public:
  explicit failingReader(size_t good) : good_(good) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (good_ == 0) return base::Fail("read: network error");
    size_t n = std::min(good_, buf.size());
    std::fill_n(buf.data(), n, 'x');
    good_ -= n;
    return n;
  }

 private:
  size_t good_;
};

netfs::NetFileInfoPtr srcOf(int64_t size, unsigned mode = 0640) {
  return std::make_shared<netfs::SourceFileInfo>(mode, base::TimePoint(std::chrono::seconds(1500000000)), size);
}

TEST(LocalNetFileSystem, PathMapping) {
  TempDir t;
  WriteFile(t / "a.txt", "x");
  sfs::create_directories(t / "docs");
  WriteFile(t / "docs/a.txt", "doc");
  auto fs = NewLocalNetFileSystem(t.path(), "home");
  struct Case {
    std::string view;
    std::string abs;  // "" when refused
  } cases[] = {
      {"/home/docs/a.txt", t / "docs/a.txt"},
      {"/home", t.path()},
      {"home/", t.path()},
      {"/home//docs/", t / "docs"},
      {"/home/../../etc/passwd", t / "etc/passwd"},  // stays under top
      {"/home/docs/../../..", t.path()},
      {"/homeX/a", ""},  // not the root's element
      {"/hom", ""},
      {"/other/home", ""},
  };
  for (const auto& c : cases) {
    auto a = fs->ToAbs({c.view});
    if (c.abs.empty()) {
      ASSERT_FALSE(a) << c.view;
      EXPECT_NE(a.error().Text().find("path not under root"), std::string::npos) << a.error().Text();
      EXPECT_FALSE(fs->StatNetFile(Background(), c.view)) << c.view;
    } else {
      ASSERT_TRUE(a) << c.view << ": " << a.error().Text();
      EXPECT_EQ(*a, c.abs) << c.view;
    }
  }
  std::string deep = "/home";
  for (int i = 0; i < 300; i++) deep += "/..";
  deep += "/etc/passwd";
  auto a = fs->ToAbs({deep});
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, t / "etc/passwd");
  EXPECT_FALSE(fs->OpenNetFile(Background(), deep));  // no such file below top
  EXPECT_EQ(*fs->ToAbs({"home", "docs", "a.txt"}), t / "docs/a.txt");

  auto st = fs->StatNetFile(Background(), "/home/docs/a.txt");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->Path(), "home/docs/a.txt");
  EXPECT_EQ((*st)->Name(), "a.txt");
  EXPECT_EQ((*st)->Size(), 3);

  auto whole = NewLocalNetFileSystem(t.path(), "");
  auto st2 = whole->StatNetFile(Background(), "/docs/a.txt");
  ASSERT_TRUE(st2);
  EXPECT_EQ((*st2)->Path(), "docs/a.txt");
  auto rootSt = whole->StatNetFile(Background(), "/");
  ASSERT_TRUE(rootSt);
  EXPECT_TRUE((*rootSt)->IsDir());
}

TEST(LocalNetFileSystem, ListingsAndLinks) {
  TempDir t;
  for (auto n : {"a", "b", "c", "d"}) WriteFile(t / n, n);
  sfs::create_symlink("a", t / "l");
  auto fs = NewLocalNetFileSystem(t.path(), "r");
  auto list = fs->ListNetFile(Background(), "/r");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 5u);
  for (const auto& e : *list) {
    EXPECT_EQ(e->Path(), "r/" + e->Name());
    if (e->Name() == "l") {
      EXPECT_TRUE(e->IsSymlink());
      EXPECT_EQ(e->Link(), "");  // only open directories read targets
    }
  }
  auto dir = fs->OpenNetFile(Background(), "/r");
  ASSERT_TRUE(dir);
  auto two = (*dir)->Readdir(2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  auto all = (*dir)->Readdir(0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 5u);
  for (const auto& e : *all) {
    if (e->Name() == "l") {
      EXPECT_EQ(e->Link(), "a");
    }
  }
  auto missing = fs->ListNetFile(Background(), "/r/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist()));
  // A listing fails as a whole when an entry cannot be looked up: covered
  // by the lstat of each name; here the directory itself is a file.
  EXPECT_FALSE(fs->ListNetFile(Background(), "/r/a"));
}

// A listing below the top: names that begin with dots, a link read relative
// to the listed directory (a same-named file at the top must not answer for
// it), a dangling link kept as a link, and each entry's path and hash those
// of its own file.
TEST(LocalNetFileSystem, SubdirectoryListing) {
  TempDir t;
  sfs::create_directories(t / "sub/inner");
  for (auto n : {"f", ".a", "..b", "..."}) WriteFile(t / (std::string("sub/") + n), std::string("in sub: ") + n);
  WriteFile(t / "f", "at the top");
  sfs::create_symlink("f", t / "sub/l");
  sfs::create_symlink("top-target", t / "l");  // the top's own link, never read here
  sfs::create_symlink("gone", t / "sub/dangling");
  struct Case {
    std::string root, view, prefix;
  } cases[] = {
      {"", "/sub", "sub/"},
      {"", "sub/", "sub/"},
      {"r", "/r/sub", "r/sub/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " " + c.view);
    auto fs = NewLocalNetFileSystem(t.path(), c.root);
    for (bool open : {false, true}) {
      netfs::NetFileInfos list;
      if (open) {
        auto dir = fs->OpenNetFile(Background(), c.view);
        ASSERT_TRUE(dir);
        auto all = (*dir)->Readdir(0);
        ASSERT_TRUE(all) << all.error().Text();
        list = *all;
      } else {
        auto all = fs->ListNetFile(Background(), c.view);
        ASSERT_TRUE(all) << all.error().Text();
        list = *all;
      }
      std::map<std::string, netfs::NetFileInfoPtr> byName;
      for (const auto& e : list) byName[e->Name()] = e;
      std::vector<std::string> names;
      for (const auto& [n, e] : byName) names.push_back(n);
      ASSERT_EQ(names, (std::vector<std::string>{"...", "..b", ".a", "dangling", "f", "inner", "l"}));
      for (const auto& [n, e] : byName) {
        EXPECT_EQ(e->Path(), c.prefix + n);
        if (e->IsSymlink()) continue;
        if (e->IsDir()) {
          EXPECT_EQ(n, "inner");
          continue;
        }
        EXPECT_EQ(e->Size(), static_cast<int64_t>(std::string("in sub: ").size() + n.size())) << n;
        auto want = fs->HashNetFile(Background(), "/" + e->Path(), "md5");
        ASSERT_TRUE(want) << e->Path();
        EXPECT_EQ(e->Hash("md5"), *want) << n;
      }
      ASSERT_TRUE(byName["l"]->IsSymlink());
      ASSERT_TRUE(byName["dangling"]->IsSymlink());
      EXPECT_EQ(byName["l"]->Link(), open ? "f" : "");
      EXPECT_EQ(byName["dangling"]->Link(), open ? "gone" : "");
      EXPECT_NE(byName["f"]->Hash("md5"), *fs->HashNetFile(Background(), c.root.empty() ? "/f" : "/r/f", "md5"));
    }
  }
}

TEST(LocalNetFileSystem, Hashes) {
  TempDir t;
  WriteFile(t / "f", "abc");
  auto fs = NewLocalNetFileSystem(t.path(), "");
  EXPECT_EQ(*fs->HashNetFile(Background(), "f", "md5"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(*fs->HashNetFile(Background(), "f", "sha1"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  auto bad = fs->HashNetFile(Background(), "f", "crc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "hash type not supported");
  auto st = fs->StatNetFile(Background(), "f");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->Hash("sha256"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ((*st)->Hash("SHA256"), "");
  EXPECT_FALSE(fs->HashNetFile(Background(), "none", "md5"));
}

TEST(LocalNetFileSystem, MakeRemoveRenameNotify) {
  TempDir t;
  EventLog events;
  auto fs = NewLocalNetFileSystem(t.path(), "");
  auto when = base::TimePoint(std::chrono::seconds(1400000000));
  ASSERT_TRUE(fs->MakeNetDir(Background(), "/x/y/z", 0750 | netfs::kModeDir, when));
  struct stat st;
  ASSERT_EQ(::stat((t / "x/y/z").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~[] { mode_t m = umask(0); umask(m); return m; }());
  // An existing directory only gets its times.
  ::chmod((t / "x/y/z").c_str(), 0700);
  ASSERT_TRUE(fs->MakeNetDir(Background(), "/x/y/z", 0755, when + std::chrono::seconds(5)));
  ASSERT_EQ(::stat((t / "x/y/z").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1400000005);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  WriteFile(t / "x/f", "f");
  ASSERT_TRUE(fs->Rename(Background(), "/x/f", "/x/g"));
  EXPECT_EQ(ReadFile(t / "x/g"), "f");
  EXPECT_TRUE(events.Saw(t / "x/g"));
  ASSERT_TRUE(fs->RemoveNetFile(Background(), "/x/y"));
  EXPECT_FALSE(Exists(t / "x/y"));
  EXPECT_TRUE(events.Saw(t / "x/y"));
  ASSERT_TRUE(fs->RemoveNetFile(Background(), "/nothing"));  // missing counts as removed
  EXPECT_TRUE(events.Saw(t / "nothing"));
  // The top is never removed or renamed.
  EXPECT_FALSE(fs->RemoveNetFile(Background(), "/"));
  EXPECT_FALSE(fs->Rename(Background(), "/", "/x/q"));
  EXPECT_TRUE(Exists(t / "x/g"));
}

TEST(LocalNetFileSystem, Upload) {
  TempDir t;
  EventLog events;
  auto fs = NewLocalNetFileSystem(t.path(), "home");
  struct Case {
    std::string name;
    std::string content;  // what the reader gives; "" with fail set: a failing reader
    int64_t size;
    bool failReader;
    std::string err;  // "" for success
  } cases[] = {
      {"exact", "hello", 5, false, ""},
      {"unknown size", "any length at all", -1, false, ""},
      {"empty", "", 0, false, ""},
      {"short", "hel", 5, false, "size not match"},
      {"long", "hello world", 5, false, "size not match"},
      {"broken", "", 100000, true, "network error"},
  };
  for (const auto& c : cases) {
    std::string p = t / c.name;
    base::StringReader sr(c.content);
    failingReader fr(70000);
    base::Reader& r = c.failReader ? static_cast<base::Reader&>(fr) : sr;
    auto s = fs->UploadNetFile(Background(), "/home/" + c.name, false, nullptr, srcOf(c.size), r);
    if (c.err.empty()) {
      ASSERT_TRUE(s) << c.name << ": " << s.error().Text();
      EXPECT_EQ(ReadFile(p), c.content);
      struct stat st;
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_mtim.tv_sec, 1500000000) << c.name;
      EXPECT_EQ(st.st_mode & 0777, 0640u & ~[] { mode_t m = umask(0); umask(m); return m; }());
      EXPECT_TRUE(events.Saw(p)) << c.name;
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_NE(s.error().Text().find(c.err), std::string::npos) << s.error().Text();
      EXPECT_FALSE(Exists(p)) << c.name << ": a partial file was installed";
    }
    EXPECT_FALSE(Exists(p + ".syn")) << c.name;
  }
  // An existing file is refused and stays as it was.
  base::StringReader again("other");
  auto s = fs->UploadNetFile(Background(), "/home/exact", false, nullptr, srcOf(5), again);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::ErrExist()));
  EXPECT_EQ(ReadFile(t / "exact"), "hello");
  // A leftover ".syn" of an ended upload does not block the next one.
  WriteFile(t / "left.syn", "stale bytes");
  base::StringReader fresh("new");
  ASSERT_TRUE(fs->UploadNetFile(Background(), "/home/left", false, nullptr, srcOf(3), fresh));
  EXPECT_EQ(ReadFile(t / "left"), "new");
  EXPECT_FALSE(Exists(t / "left.syn"));
  // A destination another writer holds is refused before anything is made.
  auto claim = ClaimDest(t / "busy");
  ASSERT_TRUE(claim);
  base::StringReader busy("b");
  auto b = fs->UploadNetFile(Background(), "/home/busy", false, nullptr, srcOf(1), busy);
  ASSERT_FALSE(b);
  EXPECT_FALSE(Exists(t / "busy"));
  EXPECT_FALSE(Exists(t / "busy.syn"));
  // A cancelled upload leaves nothing.
  auto [ctx, cancel] = base::WithCancel(Background());
  cancel();
  base::StringReader late("late");
  EXPECT_FALSE(fs->UploadNetFile(ctx, "/home/late", false, nullptr, srcOf(4), late));
  EXPECT_FALSE(Exists(t / "late"));
  EXPECT_FALSE(Exists(t / "late.syn"));
}

// A named pipe nobody writes to (or reads from) inside the root: opening it
// for its content or its hash answers at once instead of holding the
// request; its content reads as empty.
TEST(LocalNetFileSystem, NamedPipeDoesNotHoldTheCaller) {
  TempDir t;
  const std::string pipe = t / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
  auto fs = NewLocalNetFileSystem(t.path(), "r");
  // Runs fn on its own thread and waits a bounded time; a call still
  // blocked in open is let go by opening the other end.
  auto bounded = [&](const char* what, auto fn) {
    auto done = std::async(std::launch::async, fn);
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return done.get();
    ADD_FAILURE() << what << " still blocked after 10 s";
    for (int flags : {O_WRONLY | O_NONBLOCK, O_RDONLY | O_NONBLOCK}) {
      int fd = ::open(pipe.c_str(), flags | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    return done.get();
  };
  EXPECT_TRUE(bounded("read", [&] {
    auto f = fs->OpenNetFile(Background(), "/r/pipe");
    if (!f) return false;
    char buf[16];
    auto n = (*f)->Read(buf);
    return n && *n == 0 && (*f)->Close();
  }));
  EXPECT_TRUE(bounded("hash", [&] {
    auto h = fs->HashNetFile(Background(), "/r/pipe", "md5");
    return h && *h == "d41d8cd98f00b204e9800998ecf8427e";
  }));
  // Without a reader a pipe cannot take content: an error, not a wait.
  EXPECT_FALSE(bounded("write", [&] { return bool(fs->OpenWebDavFile(Background(), "/r/pipe", O_WRONLY, 0)); }));
}

TEST(LocalNetFileSystem, MimeAndFeature) {
  TempDir t;
  WriteFile(t / "p.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(1000, '\0'));
  WriteFile(t / "t.txt", "plain words");
  auto fs = NewLocalNetFileSystem(t.path(), "");
  auto f = fs->NetFileFeature();
  EXPECT_EQ(f, NewLocalNetFileSystem("/", "")->NetFileFeature());  // one shared record
  EXPECT_TRUE(f->IsLocal);
  EXPECT_FALSE(f->ServerFileCopyFn);
  ASSERT_TRUE(f->MimeTypeFn);
  EXPECT_EQ(f->MimeTypeFn(Background(), *fs, "p.png"), "image/png");
  EXPECT_EQ(f->MimeTypeFn(Background(), *fs, "t.txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(f->MimeTypeFn(Background(), *fs, "none"), "");
}

}  // namespace
}  // namespace quillora::easyrsync
