// The WebDAV view over the local file system under hostile callers and
// kills: every name holds its old or its whole new content, a moved source
// goes only after its copy is whole, nothing outside the root changes and
// nothing waits for good.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "easyrsync/localfs.h"
#include "easyrsync/wiretest.h"
#include "lib/httpserver/recorder.h"
#include "lib/webdav/fromnetfs.h"
#include "lib/webdav/webdav.h"
#include "tests/durable/recorder.h"

namespace quillora::webdav {
namespace {

using easyrsync::wiretest::ReadFile;
using easyrsync::wiretest::TempDir;
using easyrsync::wiretest::WriteFile;
namespace sfs = std::filesystem;

constexpr const char* kPrefix = "/webdav/dev1";

// A body that gives its bytes and then fails, as a cut connection does.
class CutBody final : public base::Reader {
 public:
  explicit CutBody(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= data_.size()) return base::Fail(base::ErrUnexpectedEOF());
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A root folder beside an outside folder, served by a handler.
struct Dav {
  TempDir dir;
  const std::string root = dir / "root", outside = dir / "outside";
  std::unique_ptr<Handler> h;

  Dav() {
    sfs::create_directories(root);
    sfs::create_directories(outside);
    WriteFile(outside + "/secret", "secret");
    h = std::make_unique<Handler>(kPrefix, FromNetFs(easyrsync::NewLocalNetFileSystem(root, "")), NewMemLS());
  }

  int Do(const std::string& method, const std::string& name, std::string body = "",
         std::vector<std::pair<std::string, std::string>> headers = {}, std::shared_ptr<base::Reader> reader = {}) {
    httpserver::Request r;
    r.method = method;
    r.target = r.raw_path = r.path = std::string(kPrefix) + name;
    r.host = "127.0.0.1";
    for (auto& [k, v] : headers) r.header.Set(k, v);
    r.content_length = static_cast<int64_t>(body.size());
    r.body = reader ? reader : httpserver::BodyFromString(std::move(body));
    r.ctx = base::Background();
    httpserver::ResponseRecorder w;
    h->ServeHTTP(w, r);
    return w.Status();
  }
  static std::pair<std::string, std::string> To(const std::string& name) {
    return {"Destination", "http://127.0.0.1" + std::string(kPrefix) + name};
  }
  // The outside folder's names and the secret, unchanged.
  void OutsideUntouched() const {
    std::vector<std::string> names;
    for (const auto& e : sfs::directory_iterator(outside)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"secret"});
    EXPECT_EQ(ReadFile(outside + "/secret"), "secret");
  }
};

// Links that lead out of the root, met in every place a request can meet
// them: nothing outside changes and nothing succeeds through them; links
// that stay inside still work.
TEST(WebDavRoot, LinksLeadingOutAreRefused) {
  Dav d;
  sfs::create_directory_symlink(d.outside, d.root + "/out");
  sfs::create_symlink(d.outside + "/secret", d.root + "/f");
  sfs::create_directories(d.root + "/real");
  WriteFile(d.root + "/real/t", "t");
  sfs::create_directory_symlink("real", d.root + "/in");
  struct Case {
    const char* method;
    const char* name;
    const char* dest;  // COPY and MOVE
  };
  const Case cases[] = {
      {"PUT", "/out/new", nullptr},   {"PUT", "/f", nullptr},          {"PUT", "/out/secret", nullptr},
      {"GET", "/out/secret", nullptr}, {"GET", "/f", nullptr},          {"DELETE", "/out/secret", nullptr},
      {"MKCOL", "/out/d", nullptr},   {"LOCK", "/out/l", nullptr},     {"COPY", "/real/t", "/out/c"},
      {"MOVE", "/real/t", "/out/m"},  {"COPY", "/out/secret", "/stolen"}, {"MOVE", "/out/secret", "/stolen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.name);
    std::vector<std::pair<std::string, std::string>> hs;
    if (c.dest != nullptr) hs = {Dav::To(c.dest), {"Overwrite", "T"}};
    int st = d.Do(c.method, c.name, "evil", hs);
    EXPECT_GE(st, 400);
    d.OutsideUntouched();
    EXPECT_FALSE(sfs::exists(d.root + "/stolen") && ReadFile(d.root + "/stolen") == "secret");
  }
  // Inside, through a link to a folder of the root.
  EXPECT_EQ(d.Do("PUT", "/in/t", "new"), 204);
  EXPECT_EQ(ReadFile(d.root + "/real/t"), "new");
  EXPECT_TRUE(sfs::is_symlink(d.root + "/in"));
}

// A helper swaps a folder of the root for a link out of it, over and over,
// while uploads go into it: none of them lands outside.
TEST(WebDavRoot, SwappedParentNeverLeadsOut) {
  Dav d;
  sfs::create_directories(d.root + "/sub");
  sfs::create_directory_symlink(d.outside, d.root + "/spare");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string a = d.root + "/sub", b = d.root + "/spare";
    while (!stop.load()) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  for (int i = 0; i < 300; ++i) (void)d.Do("PUT", "/sub/x" + std::to_string(i), "evil");
  stop = true;
  swapper.join();
  d.OutsideUntouched();
}

// A body cut short leaves the file a link leads to as it was; a whole one
// is written through the link, which stays.
TEST(WebDavRoot, UploadThroughALinkOnlyWhenComplete) {
  Dav d;
  WriteFile(d.root + "/t", "old content");
  sfs::create_symlink("t", d.root + "/l");
  int st = d.Do("PUT", "/l", std::string(100000, 'x'), {}, std::make_shared<CutBody>(std::string(50000, 'x')));
  EXPECT_GE(st, 400);
  EXPECT_EQ(ReadFile(d.root + "/t"), "old content");
  EXPECT_EQ(d.Do("PUT", "/l", "new"), 204);
  EXPECT_EQ(ReadFile(d.root + "/t"), "new");
  EXPECT_TRUE(sfs::is_symlink(d.root + "/l"));
  std::vector<std::string> names;
  for (const auto& e : sfs::directory_iterator(d.root)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"l", "t"})) << "a temporary file stayed";
}

// A LOCK of a name that a PUT filled meanwhile keeps what the PUT wrote.
TEST(WebDavRoot, LockNeverEmptiesAFile) {
  Dav d;
  for (int i = 0; i < 50; ++i) {
    const std::string name = "/r" + std::to_string(i);
    auto put = std::async(std::launch::async, [&] { return d.Do("PUT", name, "content"); });
    int lock = d.Do("LOCK", name,
                    "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:shared/></D:lockscope>"
                    "<D:locktype><D:write/></D:locktype></D:lockinfo>");
    int p = put.get();
    EXPECT_LT(lock, 300);
    if (p < 300) {
      EXPECT_EQ(ReadFile(d.root + name), "content") << "lock " << lock << " put " << p;
    }
  }
}

// A second volume mounted inside the root, for moves across volumes.
struct Volume {
  explicit Volume(const std::string& at) : path(at) {
    sfs::create_directories(at);
    mounted = ::geteuid() == 0 && ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64m") == 0;
  }
  ~Volume() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  std::string path;
  bool mounted = false;
};

bool setImmutable(const std::string& p, bool on) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// Named pipes in a copied tree are skipped without waiting on them; a move
// whose source cannot be removed keeps it and says so.
TEST(WebDavDurable, PipesAndSourcesThatStay) {
  Dav d;
  sfs::create_directories(d.root + "/tree");
  WriteFile(d.root + "/tree/f", "f");
  ASSERT_EQ(::mkfifo((d.root + "/tree/pipe").c_str(), 0644), 0);
  auto copy = std::async(std::launch::async, [&] { return d.Do("COPY", "/tree", "", {Dav::To("/copy")}); });
  if (copy.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    int w = ::open((d.root + "/tree/pipe").c_str(), O_WRONLY | O_NONBLOCK);
    FAIL() << "COPY waited on a named pipe";
    ::close(w);
  }
  EXPECT_EQ(copy.get(), 500);
  EXPECT_EQ(ReadFile(d.root + "/copy/f"), "f");

  Volume vol(d.root + "/vol");
  if (!vol.mounted) GTEST_SKIP() << "needs root to mount a tmpfs inside the root";
  sfs::create_directories(d.root + "/stuck");
  WriteFile(d.root + "/stuck/f", "data");
  if (!setImmutable(d.root + "/stuck/f", true)) GTEST_SKIP() << "cannot make a file immutable here";
  int st = d.Do("MOVE", "/stuck", "", {Dav::To("/vol/stuck")});
  setImmutable(d.root + "/stuck/f", false);
  EXPECT_EQ(st, 500);
  EXPECT_EQ(ReadFile(d.root + "/stuck/f"), "data");
  EXPECT_EQ(ReadFile(vol.path + "/stuck/f"), "data");
}

// Every publishing request syncs its file before the rename and the folder
// after it, before a moved source goes.
TEST(WebDavDurable, SyncOrder) {
  Dav d;
  Volume vol(d.root + "/vol");
  sfs::create_directories(d.root + "/tree/sub");
  WriteFile(d.root + "/tree/sub/a", "a");
  WriteFile(d.root + "/old", "old");
  tests::durable::Recorder rec;
  EXPECT_EQ(d.Do("PUT", "/new", "n"), 201);
  EXPECT_EQ(d.Do("PUT", "/old", "o2"), 204);
  EXPECT_EQ(d.Do("COPY", "/new", "", {Dav::To("/old"), {"Overwrite", "T"}}), 204);
  EXPECT_EQ(d.Do("COPY", "/tree", "", {Dav::To("/tree2")}), 201);
  EXPECT_EQ(d.Do("COPY", "/new", "", {Dav::To("/tree2"), {"Overwrite", "T"}}), 204);
  if (vol.mounted) {
    EXPECT_EQ(d.Do("MOVE", "/tree", "", {Dav::To("/vol/tree")}), 201);
  }
  EXPECT_EQ(rec.Faults(), std::vector<std::string>{});
  EXPECT_GE(rec.Count(fs::DurableStep::kSyncFile), 4u);
  if (vol.mounted) {
    EXPECT_EQ(rec.Count(fs::DurableStep::kRemoveSource), 1u);
  }
  EXPECT_EQ(ReadFile(d.root + "/tree2"), "n");
}

// What a request leaves when the process is killed at a random moment:
// the destination holds its old content or the whole new one, and a source
// is gone only when its copy is whole.
TEST(WebDavDurable, KillTable) {
  const bool longRun = std::getenv("QUILLORA_LONG") != nullptr && std::string_view(std::getenv("QUILLORA_LONG")) == "1";
  const int total = longRun ? 500 : 50;
  const std::string oldData(64 * 1024, 'o'), newData(3 * 1024 * 1024, 'n');
  constexpr int kTreeFiles = 6;
  struct Case {
    const char* name;
    const char* method;
    bool tree;       // the new content is a tree of kTreeFiles files
    bool overwrite;  // an old destination stands there
    bool otherVolume;
  };
  const Case cases[] = {
      {"PUT over a file", "PUT", false, true, false},
      {"COPY file, Overwrite", "COPY", false, true, false},
      {"COPY tree, Overwrite", "COPY", true, true, false},
      {"COPY tree, new name", "COPY", true, false, false},
      {"MOVE file across volumes, Overwrite", "MOVE", false, true, true},
      {"MOVE tree across volumes, Overwrite", "MOVE", true, true, true},
      {"MOVE tree across volumes, new name", "MOVE", true, false, true},
  };
  std::mt19937 rng(std::random_device{}());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dav d;
    Volume vol(d.root + "/vol");
    if (c.otherVolume && !vol.mounted) {
      std::cout << "skipped " << c.name << ": needs root to mount a tmpfs inside the root\n";
      continue;
    }
    const std::string srcName = "/src", dstName = c.otherVolume ? "/vol/dst" : "/dst";
    const std::string src = d.root + srcName, dst = d.root + dstName;
    auto setUp = [&] {
      std::error_code ec;
      sfs::remove_all(src, ec);
      sfs::remove_all(dst, ec);
      for (const auto& e : sfs::directory_iterator(sfs::path(dst).parent_path())) {
        if (e.path().filename().string().ends_with(".syn")) sfs::remove_all(e.path(), ec);
      }
      if (c.tree) {
        sfs::create_directories(src);
        for (int i = 0; i < kTreeFiles; ++i) WriteFile(src + "/f" + std::to_string(i), newData);
      } else {
        WriteFile(src, newData);
      }
      if (c.overwrite) {
        sfs::create_directories(dst);
        WriteFile(dst + "/old", oldData);
        if (!c.tree) {
          sfs::remove_all(dst);
          WriteFile(dst, oldData);
        }
      }
    };
    auto run = [&] {
      std::vector<std::pair<std::string, std::string>> hs{Dav::To(dstName), {"Overwrite", "T"}};
      int st = std::string_view(c.method) == "PUT" ? d.Do("PUT", dstName, newData) : d.Do(c.method, srcName, "", hs);
      ::_exit(st < 300 ? 0 : 1);
    };
    auto isNew = [&] {
      if (!c.tree) return sfs::is_regular_file(dst) && ReadFile(dst) == newData;
      if (!sfs::is_directory(dst) || sfs::exists(dst + "/old")) return false;
      for (int i = 0; i < kTreeFiles; ++i) {
        if (ReadFile(dst + "/f" + std::to_string(i)) != newData) return false;
      }
      return std::distance(sfs::directory_iterator(dst), {}) == kTreeFiles;
    };
    auto isOld = [&] {
      if (!c.overwrite) return !sfs::exists(sfs::symlink_status(dst));
      if (!c.tree) return sfs::is_regular_file(dst) && ReadFile(dst) == oldData;
      return sfs::is_directory(dst) && ReadFile(dst + "/old") == oldData &&
             std::distance(sfs::directory_iterator(dst), {}) == 1;
    };
    auto sourceWhole = [&] {
      if (!c.tree) return sfs::is_regular_file(src) && ReadFile(src) == newData;
      for (int i = 0; i < kTreeFiles; ++i) {
        if (ReadFile(src + "/f" + std::to_string(i)) != newData) return false;
      }
      return true;
    };
    // How long an undisturbed run takes, to spread the kills over it.
    setUp();
    auto t0 = std::chrono::steady_clock::now();
    pid_t p = ::fork();
    ASSERT_GE(p, 0);
    if (p == 0) run();
    int ws = 0;
    ASSERT_EQ(::waitpid(p, &ws, 0), p);
    ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "the undisturbed request failed";
    ASSERT_TRUE(isNew());
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    const int rounds = total / static_cast<int>(std::size(cases)) + 1;
    for (int i = 0; i < rounds; ++i) {
      setUp();
      const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, span.count())(rng));
      p = ::fork();
      ASSERT_GE(p, 0);
      if (p == 0) run();
      std::this_thread::sleep_for(delay);
      ::kill(p, SIGKILL);
      ASSERT_EQ(::waitpid(p, &ws, 0), p);
      SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " us");
      const bool now = isNew(), before = isOld();
      EXPECT_TRUE(now || before) << "the destination holds neither its old nor its whole new content";
      if (std::string_view(c.method) == "MOVE" && !sfs::exists(sfs::symlink_status(src))) {
        EXPECT_TRUE(now) << "the source went before its copy was whole";
      }
      if (std::string_view(c.method) == "MOVE" && before) {
        EXPECT_TRUE(sourceWhole()) << "the source lost content while the destination kept the old one";
      }
    }
  }
}

}  // namespace
}  // namespace quillora::webdav
