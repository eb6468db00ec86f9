/*
 * Exercises CopyRange on real files in temporary directories: the bytes copied, the number of
 * steps, the errors past the end of the source and the texts of the methods. Files sets up a
 * filled source and an empty destination, and Counting can wrap a handle to show how a copy is cut
 * into steps. The clone method needs reflinks, so ReflinkMount builds such a file system on a loop
 * device or leaves a reason for skipping. Teardown order matters: the files must be released
 * before the mount, and the mount before its directory.
 */
#include "talvorine/lib/fs/copyrange.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "talvorine/lib/fs/basicfs.h"

namespace talvorine::fs {
namespace {

struct TempDir {
  std::string path;
  explicit TempDir(const std::string& base = "/tmp") {
    // mkdtemp replaces the six X in place, so t has to be a writable string of its own.
    std::string t = base + "/tvfs-XXXXXX";
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// The same n gives the same bytes on each run, from a linear congruential generator that wraps
// modulo 2^32. Bits 16 to 23 are taken because the low bits of such a generator repeat after short
// periods.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = char(x >> 16);
  }
  return s;
}

// Counts the positioned reads and writes that reach the file.
class Counting final : public File {
 public:
  explicit Counting(FilePtr f) : f_(std::move(f)) {}
  int reads = 0, writes = 0;
  base::Status Close() override { return f_->Close(); }
  std::string Name() const override { return f_->Name(); }
  base::Result<size_t> Read(std::span<char> b) override { return f_->Read(b); }
  base::Result<size_t> ReadAt(std::span<char> b, int64_t o) override {
    reads++;
    return f_->ReadAt(b, o);
  }
  base::Result<int64_t> Seek(int64_t o, int w) override { return f_->Seek(o, w); }
  base::Result<FileInfoPtr> Stat() override { return f_->Stat(); }
  base::Status Sync() override { return f_->Sync(); }
  base::Status Truncate(int64_t s) override { return f_->Truncate(s); }
  base::Result<size_t> Write(std::string_view d) override { return f_->Write(d); }
  base::Result<size_t> WriteAt(std::string_view d, int64_t o) override {
    writes++;
    return f_->WriteAt(d, o);
  }

 private:
  FilePtr f_;
};

constexpr int64_t kMiB = 1 << 20;

struct Files {
  TempDir d;
  std::shared_ptr<BasicFilesystem> fs = NewBasicFilesystem(d.path);
  // Init runs in the constructor's body because it writes data, which is declared further down and
  // is filled before the body starts.
  explicit Files(const std::string& base = "/tmp") : d(base), fs(NewBasicFilesystem(d.path)) { Init(); }
  void Init() {
    auto s = fs->Create("src");
    EXPECT_TRUE((*s)->Write(data));
    // A fresh handle starts at position 0, while the one that wrote data stands at its end; the
    // standard test checks for 0.
    src = *fs->Open("src");
    dst = *fs->Create("dst");
  }
  std::string data = Pattern(10 * kMiB);
  FilePtr src, dst;
  std::string Dst() {
    std::string out(size_t((*dst->Stat())->Size()), '\0');
    EXPECT_TRUE(dst->ReadAt(out, 0));
    return out;
  }
};


TEST(CopyRange, StandardMakesFourMiBSteps) {
  Files f;
  Counting src(f.src), dst(f.dst);
  // 10 MiB through a 4 MiB buffer makes steps of 4, 4 and 2 MiB, hence three reads and three
  // writes.
  ASSERT_TRUE(CopyRange(CopyRangeMethodStandard, src, dst, 0, 0, 10 * kMiB));
  EXPECT_EQ(src.reads, 3);
  EXPECT_EQ(dst.writes, 3);
  EXPECT_EQ(f.Dst(), f.data);
  // The files' own positions are untouched.
  EXPECT_EQ(*f.src->Seek(0, SEEK_CUR), 0);
}

// A small XFS image with reflinks, mounted for the clone method when the
// test runs as root with mkfs.xfs at hand (CI does).
struct ReflinkMount {
  TempDir holder;
  std::string dir;
  bool mounted = false;
  std::string why;
  ReflinkMount() {
    if (::geteuid() != 0) {
      why = "needs root to mount an XFS image";
      return;
    }
    if (std::system("command -v mkfs.xfs >/dev/null 2>&1") != 0) {
      why = "mkfs.xfs (xfsprogs) is not installed";
      return;
    }
    std::string img = holder.path + "/img", mnt = holder.path + "/mnt";
    std::filesystem::create_directory(mnt);
    std::string cmd = "truncate -s 320M " + img + " && mkfs.xfs -q -f -m reflink=1 " + img +
                      " >/dev/null 2>&1 && mount -o loop " + img + " " + mnt + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      why = "could not make and mount an XFS image";
      return;
    }
    mounted = true;
    dir = mnt;
  }
  // Unmounts in the body, before holder's destructor deletes the tree that contains the mount
  // point and the image.
  ~ReflinkMount() {
    if (mounted) (void)std::system(("umount " + dir).c_str());
  }
};

class EachMethod : public ::testing::TestWithParam<CopyRangeMethod> {};

// 10 MiB in three calls of 4, 4 and 2 MiB at matching offsets.
TEST_P(EachMethod, TenMiBInThreeSteps) {
  // Declared before f so that f is destroyed first on an early return as well; open files would
  // keep the mount busy and umount would fail.
  std::optional<ReflinkMount> xfs;
  if (GetParam() == CopyRangeMethodIoctl) {
    xfs.emplace();
    if (!xfs->mounted) GTEST_SKIP() << "clone needs a reflink file system: " << xfs->why;
  }
  std::optional<Files> f;
  if (xfs) f.emplace(xfs->dir);
  else f.emplace();
  int64_t off = 0;
  for (int64_t n : {4 * kMiB, 4 * kMiB, 2 * kMiB}) {
    auto r = CopyRange(GetParam(), *f->src, *f->dst, off, off, n);
    ASSERT_TRUE(r) << r.error().Text();
    off += n;
  }
  EXPECT_EQ(f->Dst(), f->data);
  f.reset();
}

// The duplicate-extents method is left out because EdgeCases expects ErrNotSupported from it.
INSTANTIATE_TEST_SUITE_P(Methods, EachMethod,
                         ::testing::Values(CopyRangeMethodStandard, CopyRangeMethodCopyFileRange,
                                           CopyRangeMethodSendFile, CopyRangeMethodIoctl,
                                           CopyRangeMethodAllWithFallback),
                         [](const auto& info) { return CopyRangeMethodString(info.param) == "copy_file_range"
                                                           ? std::string("copy_file_range")
                                                           : CopyRangeMethodString(info.param); });

TEST(CopyRange, EdgeCases) {
  Files f;
  ASSERT_TRUE(CopyRange(CopyRangeMethodStandard, *f.src, *f.dst, 0, 0, 0));
  EXPECT_EQ((*f.dst->Stat())->Size(), 0);
  // Asking past the end: the whole steps before it are written first.
  Counting dst(f.dst);
  auto r = CopyRange(CopyRangeMethodStandard, *f.src, dst, 0, 0, 11 * kMiB);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrUnexpectedEOF()));
  // The third step wants 3 MiB and finds 2, so it fails before its write: two writes, 8 MiB.
  EXPECT_EQ(dst.writes, 2);
  for (auto m : {CopyRangeMethodCopyFileRange, CopyRangeMethodSendFile}) {
    auto e = CopyRange(m, *f.src, *f.dst, 0, 0, 11 * kMiB);
    ASSERT_FALSE(e) << CopyRangeMethodString(m);
    EXPECT_TRUE(e.error().Is(base::ErrUnexpectedEOF()));
  }
  EXPECT_TRUE(CopyRange(CopyRangeMethodDuplicateExtents, *f.src, *f.dst, 0, 0, 1).error().Is(base::ErrNotSupported()));
}

TEST(CopyRange, KernelMethodsNeedDescriptors) {
  // A null file is enough here because the copy has to give up over the descriptor before any call
  // is forwarded to f_.
  Counting mem_like(nullptr);  // Fd() is -1
  Files f;
  EXPECT_TRUE(CopyRange(CopyRangeMethodSendFile, *f.src, mem_like, 0, 0, 1).error().Is(base::ErrNotSupported()));
}

TEST(CopyRangeMethod, Texts) {
  for (auto [text, m] : std::vector<std::pair<std::string, CopyRangeMethod>>{
           {"standard", CopyRangeMethodStandard}, {"", CopyRangeMethodStandard}, {"bogus", CopyRangeMethodStandard},
           {"all", CopyRangeMethodAllWithFallback}, {"ioctl", CopyRangeMethodIoctl},
           {"sendfile", CopyRangeMethodSendFile}, {"copy_file_range", CopyRangeMethodCopyFileRange},
           {"duplicate_extents", CopyRangeMethodDuplicateExtents}}) {
    EXPECT_EQ(ParseCopyRangeMethod(text), m) << text;
  }
  // The enum has a fixed underlying type, so casting 9 to it is well defined although no
  // enumerator has that value.
  EXPECT_EQ(CopyRangeMethodString(CopyRangeMethod(9)), "unknown");
}

}  // namespace
}  // namespace talvorine::fs
