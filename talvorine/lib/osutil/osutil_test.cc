#include "talvorine/lib/osutil/osutil.h"

#include <gtest/gtest.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "talvorine/lib/fs/casefs.h"
#include "talvorine/lib/fs/fakefs.h"
#include "talvorine/lib/fs/newfs.h"

namespace talvorine::osutil {
namespace {

struct TempDir {
  std::string path;
  explicit TempDir(const std::string& base = "/tmp") {
    std::string t = base + "/tvos-XXXXXX";
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string Read(const std::string& rel) const {
    std::ifstream in(path + "/" + rel);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Write(const std::string& rel, const std::string& data) const { std::ofstream(path + "/" + rel) << data; }
  unsigned Perm(const std::string& rel) const {
    struct stat st;
    EXPECT_EQ(::stat((path + "/" + rel).c_str(), &st), 0);
    return st.st_mode & 0777;
  }
};

size_t TempsLeft(const TempDir& d) {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(d.path)) {
    if (e.path().filename().string().starts_with(".zidov.tmp.")) n++;
  }
  return n;
}

TEST(AtomicWriter, NewFileAndReplacedFileModes) {
  TempDir d;
  auto w = CreateAtomic(d.path + "/new");
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write("hello"));
  EXPECT_FALSE(std::filesystem::exists(d.path + "/new"));  // not before Close
  ASSERT_TRUE((*w)->Close());
  EXPECT_EQ(d.Read("new"), "hello");
  EXPECT_EQ(d.Perm("new"), 0600u);

  d.Write("old", "before");
  ::chmod((d.path + "/old").c_str(), 0640);
  auto r = CreateAtomic(d.path + "/old");
  ASSERT_TRUE((*r)->Write("after"));
  ASSERT_TRUE((*r)->Close());
  EXPECT_EQ(d.Read("old"), "after");
  EXPECT_EQ(d.Perm("old"), 0640u);
  EXPECT_EQ(TempsLeft(d), 0u);

  // After Close everything fails the same way.
  auto again = (*r)->Write("x");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "write to closed writer");
  EXPECT_EQ((*r)->Close().error().Text(), "write to closed writer");
}

TEST(AtomicWriter, TwoWritersUseDifferentTemporaryNames) {
  TempDir d;
  auto a = CreateAtomic(d.path + "/t");
  auto b = CreateAtomic(d.path + "/t");
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->TempName(), (*b)->TempName());
  EXPECT_TRUE((*a)->TempName().starts_with(".zidov.tmp."));
  EXPECT_EQ((*a)->TempName().size(), std::string(".zidov.tmp.").size() + 9);
  ASSERT_TRUE((*a)->Close());
  ASSERT_TRUE((*b)->Close());
}

TEST(AtomicWriter, FailedRenameKeepsTargetAndRemovesTemporary) {
  TempDir d;
  std::filesystem::create_directories(d.path + "/target/inside");  // a non-empty directory cannot be replaced
  auto w = CreateAtomic(d.path + "/target");
  ASSERT_TRUE((*w)->Write("x"));
  auto c = (*w)->Close();
  ASSERT_FALSE(c);
  EXPECT_TRUE(std::filesystem::is_directory(d.path + "/target/inside"));
  EXPECT_EQ(TempsLeft(d), 0u);
  EXPECT_EQ((*w)->Close().error().Text(), c.error().Text());  // sticky
}

TEST(AtomicWriter, FailedWriteLeavesNoTemporaryAndKeepsTarget) {
  TempDir d;
  d.Write("target", "old");
  auto w = CreateAtomic(d.path + "/target");
  ASSERT_TRUE(w);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = (*w)->Write(std::string(8192, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  // A short write may come back as a count or an error; either way Close fails.
  if (r && *r == 8192) GTEST_SKIP() << "file size limit not enforced here";
  auto c = (*w)->Close();
  ASSERT_FALSE(c);
  EXPECT_EQ(d.Read("target"), "old");
  EXPECT_EQ(TempsLeft(d), 0u);
}

// A symbolic link at the target is never replaced by a file of its own:
// a path is written through to the file the link leads to (which keeps
// its bits), a name in a folder filesystem is refused (a synchronised
// folder's links may lead anywhere), also when the link appears while the
// file is written, and a link that leads nowhere is refused.
TEST(AtomicWriter, SymbolicLinkTargets) {
  TempDir d;
  d.Write("real", "old");
  ASSERT_EQ(::chmod((d.path + "/real").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("real", (d.path + "/link").c_str()), 0);
  auto through = CreateAtomic(d.path + "/link");
  ASSERT_TRUE(through) << through.error().Text();
  ASSERT_TRUE((*through)->Write("new"));
  ASSERT_TRUE((*through)->Close());
  EXPECT_TRUE(std::filesystem::is_symlink(d.path + "/link"));
  EXPECT_EQ(d.Read("real"), "new");
  EXPECT_EQ(d.Perm("real"), 0644u);

  auto fsys = fs::NewFilesystem(fs::FilesystemTypeBasic, d.path);
  auto refused = CreateAtomicFilesystem(fsys, "link");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrTargetIsSymlink())) << refused.error().Text();

  auto late = CreateAtomicFilesystem(fsys, "late");
  ASSERT_TRUE(late);
  ASSERT_EQ(::symlink("real", (d.path + "/late").c_str()), 0);
  ASSERT_TRUE((*late)->Write("secret"));
  auto c = (*late)->Close();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrTargetIsSymlink())) << c.error().Text();
  EXPECT_TRUE(std::filesystem::is_symlink(d.path + "/late"));
  EXPECT_EQ(d.Read("real"), "new");

  ASSERT_EQ(::symlink("nowhere", (d.path + "/dangling").c_str()), 0);
  auto dangling = CreateAtomic(d.path + "/dangling");
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(dangling.error().Is(ErrTargetIsSymlink())) << dangling.error().Text();
  EXPECT_EQ(TempsLeft(d), 0u);
}

// Only a regular file's bits carry over; set permissions win over them.
TEST(AtomicWriter, ModeComesFromARegularFileOnly) {
  TempDir d;
  ASSERT_EQ(::mkfifo((d.path + "/fifo").c_str(), 0666), 0);
  auto w = CreateAtomic(d.path + "/fifo");
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write("x"));
  ASSERT_TRUE((*w)->Close());
  EXPECT_TRUE(std::filesystem::is_regular_file(d.path + "/fifo"));
  EXPECT_EQ(d.Perm("fifo"), 0600u);

  d.Write("shared", "x");
  ASSERT_EQ(::chmod((d.path + "/shared").c_str(), 0644), 0);
  auto s = CreateAtomic(d.path + "/shared");
  ASSERT_TRUE(s);
  (*s)->SetPermissions(0600);
  ASSERT_TRUE((*s)->Write("y"));
  ASSERT_TRUE((*s)->Close());
  EXPECT_EQ(d.Perm("shared"), 0600u);
}

// Forwards to a file whose data never reaches the disk: Sync fails.
class UnsyncableFile final : public fs::File {
 public:
  explicit UnsyncableFile(fs::FilePtr f) : f_(std::move(f)) {}
  base::Status Close() override { return f_->Close(); }
  std::string Name() const override { return f_->Name(); }
  base::Result<size_t> Read(std::span<char> b) override { return f_->Read(b); }
  base::Result<size_t> ReadAt(std::span<char> b, int64_t o) override { return f_->ReadAt(b, o); }
  base::Result<int64_t> Seek(int64_t o, int w) override { return f_->Seek(o, w); }
  base::Result<fs::FileInfoPtr> Stat() override { return f_->Stat(); }
  base::Status Sync() override { return base::Fail("sync: input/output error"); }
  base::Status Truncate(int64_t n) override { return f_->Truncate(n); }
  base::Result<size_t> Write(std::string_view b) override { return f_->Write(b); }
  base::Result<size_t> WriteAt(std::string_view b, int64_t o) override { return f_->WriteAt(b, o); }

 private:
  fs::FilePtr f_;
};

TEST(AtomicWriter, FailedSyncFailsTheSaveAndKeepsTheOldFile) {
  TempDir d;
  d.Write("target", "old");
  auto fsys = fs::NewFilesystem(fs::FilesystemTypeBasic, d.path);
  auto tmp = TempFile(*fsys, ".", std::string(kAtomicTempPrefix));
  ASSERT_TRUE(tmp);
  AtomicWriter w("target", std::make_shared<UnsyncableFile>(*tmp), fsys);
  ASSERT_TRUE(w.Write("new"));
  auto c = w.Close();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "sync: input/output error");
  EXPECT_EQ(d.Read("target"), "old");
  EXPECT_EQ(TempsLeft(d), 0u);
}

// Records the bits a folder is given.
class ChmodRecorder final : public fs::WrappingFilesystem {
 public:
  using fs::WrappingFilesystem::WrappingFilesystem;
  fs::WrapperType GetWrapperType() override { return fs::WrapperNone; }
  base::Status Chmod(const std::string& n, fs::FileMode m) override {
    calls.emplace_back(n, m & fs::ModePerm);
    return fs::WrappingFilesystem::Chmod(n, m);
  }
  std::vector<std::pair<std::string, fs::FileMode>> calls;
};

// A folder without owner write gets owner write alone for the copy, and
// its bits back after it.
TEST(RenameOrCopy, ReadOnlyFolderGetsOwnerWriteOnly) {
  TempDir d;
  std::filesystem::create_directories(d.path + "/src");
  std::filesystem::create_directories(d.path + "/dst/ro");
  std::ofstream(d.path + "/src/f") << "data";
  ASSERT_EQ(::chmod((d.path + "/dst/ro").c_str(), 0550), 0);
  auto src = fs::NewFilesystem(fs::FilesystemTypeBasic, d.path + "/src");
  auto dst = std::make_shared<ChmodRecorder>(fs::NewFilesystem(fs::FilesystemTypeBasic, d.path + "/dst"));
  ASSERT_TRUE(Copy(fs::CopyRangeMethodStandard, src, dst, "f", "ro/f"));
  EXPECT_EQ(dst->calls, (std::vector<std::pair<std::string, fs::FileMode>>{{"ro", 0750}, {"ro", 0550}}));
  EXPECT_EQ(d.Perm("dst/ro"), 0550u);
  ASSERT_EQ(::chmod((d.path + "/dst/ro").c_str(), 0755), 0);
}

TEST(RenameOrCopy, BetweenTmpfsAndDiskCopiesAndRemovesSource) {
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempDir shm("/dev/shm"), disk;
  shm.Write("src", std::string(3 << 20, 'q'));
  disk.Write("dst", "old");  // replaced
  auto from = fs::NewFilesystem(fs::FilesystemTypeBasic, shm.path);
  auto to = fs::NewFilesystem(fs::FilesystemTypeBasic, disk.path);
  for (auto m : {fs::CopyRangeMethodAllWithFallback}) {
    ASSERT_TRUE(RenameOrCopy(m, from, to, "src", "dst"));
  }
  EXPECT_EQ(disk.Read("dst"), std::string(3 << 20, 'q'));
  EXPECT_FALSE(std::filesystem::exists(shm.path + "/src"));
  // And back, by the standard method.
  ASSERT_TRUE(RenameOrCopy(fs::CopyRangeMethodStandard, to, from, "dst", "back"));
  EXPECT_EQ(shm.Read("back").size(), size_t(3 << 20));
  EXPECT_FALSE(std::filesystem::exists(disk.path + "/dst"));
}

TEST(RenameOrCopy, CommonParentRenames) {
  TempDir d;
  std::filesystem::create_directories(d.path + "/a");
  std::filesystem::create_directories(d.path + "/b");
  d.Write("a/f", "data");
  struct stat before;
  ASSERT_EQ(::stat((d.path + "/a/f").c_str(), &before), 0);
  auto a = fs::NewFilesystem(fs::FilesystemTypeBasic, d.path + "/a");
  auto b = fs::NewFilesystem(fs::FilesystemTypeBasic, d.path + "/b");
  ASSERT_TRUE(RenameOrCopy(fs::CopyRangeMethodStandard, a, b, "f", "g"));
  struct stat after;
  ASSERT_EQ(::stat((d.path + "/b/g").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // renamed, not copied
}

TEST(RenameOrCopy, InMemoryTreesCopy) {
  auto a = fs::NewFilesystem(fs::FilesystemTypeFake, "/roc-a?content=true");
  auto b = fs::NewFilesystem(fs::FilesystemTypeFake, "/roc-b?content=true");
  auto f = a->Create("f");
  ASSERT_TRUE((*f)->Write("payload"));
  ASSERT_TRUE(Copy(fs::CopyRangeMethodAllWithFallback, a, b, "f", "g"));
  std::string buf(7, '\0');
  ASSERT_TRUE((*b->Open("g"))->ReadAt(buf, 0));
  EXPECT_EQ(buf, "payload");
  EXPECT_TRUE(a->Lstat("f"));
}

TEST(IsDeleted, Cases) {
  TempDir d;
  auto fs = fs::NewFilesystem(fs::FilesystemTypeBasic, d.path);
  ASSERT_TRUE(fs->MkdirAll("real/sub", 0755));
  d.Write("real/sub/f", "x");
  d.Write("file", "x");
  ASSERT_TRUE(fs->CreateSymlink("real", "link"));
  EXPECT_FALSE(IsDeleted(*fs, "real/sub/f"));
  EXPECT_TRUE(IsDeleted(*fs, "missing"));
  EXPECT_TRUE(IsDeleted(*fs, "link/sub/f"));  // exists behind the link
  EXPECT_TRUE(IsDeleted(*fs, "file/x"));

  auto insens = fs::NewCaseFilesystem(fs::NewFilesystem(fs::FilesystemTypeFake, "/isdeleted?insens=true"));
  ASSERT_TRUE(insens->Create("Name"));
  EXPECT_TRUE(IsDeleted(*insens, "NAME"));
  EXPECT_FALSE(IsDeleted(*insens, "Name"));
}

// Over names in order, the pass's check answers as IsDeleted does name by
// name, also where a folder it cleared is followed by a link or a file;
// also under the case-checking layer, which lists a folder at its first
// name.
TEST(DeletionCheck, AgreesWithIsDeletedOverAPass) {
  TempDir d;
  auto fs = fs::NewFilesystem(fs::FilesystemTypeBasic, d.path);
  ASSERT_TRUE(fs->MkdirAll("a/sub", 0755));
  ASSERT_TRUE(fs->MkdirAll("real/sub", 0755));
  for (const char* n : {"a/1", "a/2", "a/sub/3", "real/sub/f", "file", "top", "Up"}) d.Write(n, "x");
  ASSERT_TRUE(fs->CreateSymlink("real", "link"));
  const std::vector<std::string> names{"a/1",        "a/2",        "a/gone",     "a/sub/3", "a/sub/gone", "file/x",
                                       "link/sub/f", "link/sub/g", "real/sub/f", "top",     "gone",       "top",
                                       "Up",         "up"};
  for (const auto& layer : {fs, fs::NewCaseFilesystem(fs)}) {
    DeletionCheck pass(*layer);
    for (const auto& n : names) EXPECT_EQ(pass.IsDeleted(n), IsDeleted(*layer, n)) << n;
  }
}

// A folder with more names in the pass than are looked at one by one is
// listed: names in it, names gone from it, a folder gone under its names,
// names in another case, and folders below it that take over and give back
// the turn all answer as IsDeleted does.
TEST(DeletionCheck, ListedFoldersAgreeWithIsDeleted) {
  TempDir d;
  auto fs = fs::NewFilesystem(fs::FilesystemTypeBasic, d.path);
  ASSERT_TRUE(fs->MkdirAll("big/sub", 0755));
  std::vector<std::string> names;
  const int n = 3 * DeletionCheck::kListAfter;
  for (int i = 0; i < n; ++i) {
    std::string name = "big/f" + std::to_string(100 + i);
    if (i % 5 != 3) d.Write(name, "x");  // every fifth is gone
    names.push_back(name);
    if (i == n / 2) {
      for (int j = 0; j < n; ++j) {
        std::string below = "big/sub/g" + std::to_string(100 + j);
        if (j % 4 != 1) d.Write(below, "x");
        names.push_back(below);
      }
    }
  }
  for (int i = 0; i < n; ++i) names.push_back("gonedir/h" + std::to_string(100 + i));
  DeletionCheck pass(*fs);
  for (const auto& name : names) EXPECT_EQ(pass.IsDeleted(name), IsDeleted(*fs, name)) << name;

  // Fake trees live as long as the process: a repeated run takes a new one.
  static int runs = 0;
  auto insens = fs::NewCaseFilesystem(
      fs::NewFilesystem(fs::FilesystemTypeFake, "/listedcheck" + std::to_string(++runs) + "?insens=true"));
  ASSERT_TRUE(insens->Mkdir("Dir", 0755));
  std::vector<std::string> cased;
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(insens->Create("Dir/N" + std::to_string(100 + i)));
    cased.push_back("Dir/" + std::string(i % 3 == 0 ? "n" : "N") + std::to_string(100 + i));
  }
  for (int i = 0; i < n; ++i) cased.push_back("DIR/N" + std::to_string(100 + i));
  DeletionCheck casePass(*insens);
  for (const auto& name : cased) EXPECT_EQ(casePass.IsDeleted(name), IsDeleted(*insens, name)) << name;
}

TEST(TraversesSymlink, Cases) {
  TempDir d;
  auto fs = fs::NewFilesystem(fs::FilesystemTypeBasic, d.path);
  d.Write("a", "x");
  ASSERT_TRUE(fs->Mkdir("dir", 0755));
  ASSERT_TRUE(fs->CreateSymlink("dir", "l"));
  EXPECT_TRUE(TraversesSymlink(*fs, "."));
  EXPECT_TRUE(TraversesSymlink(*fs, "nope/b"));
  EXPECT_TRUE(TraversesSymlink(*fs, "dir"));
  auto nd = TraversesSymlink(*fs, "a/b");
  ASSERT_FALSE(nd);
  ASSERT_NE(nd.error().As<NotADirectoryError>(), nullptr);
  EXPECT_EQ(nd.error().As<NotADirectoryError>()->path, "a");
  EXPECT_EQ(nd.error().Text(), "not a directory: a");
  auto ts = TraversesSymlink(*fs, "l/x");
  ASSERT_FALSE(ts);
  EXPECT_EQ(ts.error().Text(), "traverses symlink: l");
  EXPECT_EQ(TraversesSymlink(*fs, "../x").error().Text(), "not a relative path");
}

TEST(OpenFileLimit, Cases) {
  FileLimit cur{1024, ~uint64_t(0)};
  std::vector<FileLimit> sets;
  LimitOps ops{[&]() -> base::Result<FileLimit> { return cur; },
               [&](FileLimit l) -> base::Status {
                 sets.push_back(l);
                 cur = l;
                 return base::Ok();
               }};
  EXPECT_EQ(*MaximizeOpenFileLimitWith(ops), 10240u);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].hard, 10240u);
  cur = {4096, 4096};
  EXPECT_EQ(*MaximizeOpenFileLimitWith(ops), 4096u);
  EXPECT_EQ(sets.size(), 1u);
  EXPECT_TRUE(MaximizeOpenFileLimit());
}

int Niceness() {
  errno = 0;
  int n = ::getpriority(PRIO_PROCESS, 0);
  EXPECT_EQ(errno, 0);
  return n;
}

// The check starts from a niceness below 9 that it sets itself, so it
// cannot pass because the runner was already niced. On Linux niceness
// belongs to the calling thread: the test runs in a thread of its own and
// the rest of the binary keeps its priority.
TEST(Priority, LowersNicenessFromBelowNine) {
  std::string skip;
  std::thread t([&] {
    if (Niceness() >= 9 && ::setpriority(PRIO_PROCESS, 0, 0) != 0) {
      skip = "cannot lower the niceness below 9 to start from (needs root or CAP_SYS_NICE)";
      return;
    }
    int start = Niceness();
    ASSERT_LT(start, 9);
    ASSERT_TRUE(SetLowPriority());
    EXPECT_EQ(Niceness(), 9) << "from " << start;
    // Already at 9 or above: left alone (raising the niceness needs no privilege).
    ASSERT_EQ(::setpriority(PRIO_PROCESS, 0, 12), 0);
    EXPECT_TRUE(SetLowPriority());
    EXPECT_EQ(Niceness(), 12);
  });
  t.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
}

TEST(Filenames, NormalForms) {
#ifdef __APPLE__
  EXPECT_EQ(NativeNameForm(), NameForm::NFD);
#else
  EXPECT_EQ(NativeNameForm(), NameForm::NFC);
#endif
  struct Case {
    NameForm form;
    std::string in, native;
  } cases[] = {
      {NameForm::NFD, "\xc3\xa9", "e\xcc\x81"},
      {NameForm::NFD, "e\xcc\x81", "e\xcc\x81"},
      {NameForm::NFD, "plain", "plain"},
      {NameForm::NFC, "e\xcc\x81", "\xc3\xa9"},
      {NameForm::NFC, "\xc3\xa9", "\xc3\xa9"},
      {NameForm::NFC, "plain", "plain"},
  };
  const NameForm saved = NativeNameForm();
  for (const auto& c : cases) {
    SetNativeNameForm(c.form);
    EXPECT_EQ(NativeFilename(c.in), c.native) << c.in << " form " << int(c.form);
    // Form C does not follow the setting.
    EXPECT_EQ(NormalizedFilename(c.in), c.in == "plain" ? "plain" : "\xc3\xa9");
  }
  SetNativeNameForm(saved);
}

}  // namespace
}  // namespace talvorine::osutil

#include "lib/base/conn.h"
#include "talvorine/lib/osutil/net.h"

namespace talvorine::osutil {
namespace {

TEST(Net, TCPPingOpenAndClosedPorts) {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->ListenAddr().String();
  auto ok = TCPPing(base::Background(), addr);
  EXPECT_FALSE(ok.err);
  (void)(*l)->Close();
  auto closed = TCPPing(base::Background(), addr);
  ASSERT_TRUE(closed.err);
  auto viaurl = GetLatencyForURL(base::Background(), "relay://" + addr + "/?id=x");
  EXPECT_TRUE(viaurl.err);
  EXPECT_TRUE(GetLatencyForURL(base::Background(), "no scheme").err);
}

TEST(Net, LansIncludeLoopback) {
  auto lans = GetLans();
  ASSERT_TRUE(lans);
  EXPECT_NE(std::find(lans->begin(), lans->end(), "127.0.0.1/8"), lans->end());
}

}  // namespace
}  // namespace talvorine::osutil
