#include "lib/fs/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace quillora::fs {
namespace {

namespace sfs = std::filesystem;

// A root "r" beside a folder "outside" that nothing may reach from it.
class BeneathTree {
 public:
  BeneathTree() {
    char tmpl[] = "/tmp/quillora-beneath-XXXXXX";
    top_ = ::mkdtemp(tmpl);
    sfs::create_directories(root() + "/d/e");
    sfs::create_directories(top_ + "/outside");
    Write("r/f", "file");
    Write("r/d/e/g", "deep");
    Write("outside/secret", "secret");
    Link("d", "r/in");                          // relative, inside
    Link(root() + "/d/e/g", "r/abs_in");        // absolute, inside
    Link("../f", "r/d/up");                     // climbs, stays inside
    Link(top_ + "/outside", "r/out");           // absolute, outside
    Link("../outside/secret", "r/dotdot");      // relative, outside
    Link("d/e/../../../outside", "r/sneaky");   // climbs out through folders
    Link("in/e/g", "r/chain");                  // a link through a link
    Link("loop2", "r/loop1");
    Link("loop1", "r/loop2");
    Link("nothing-here", "r/dangling");
  }
  ~BeneathTree() { sfs::remove_all(top_); }
  std::string root() const { return top_ + "/r"; }
  std::string top() const { return top_; }
  void Write(const std::string& rel, const std::string& data) const { std::ofstream(top_ + "/" + rel) << data; }
  void Link(const std::string& target, const std::string& rel) const {
    sfs::create_symlink(target, top_ + "/" + rel);
  }

 private:
  std::string top_;
};

std::string ReadFd(int fd) {
  std::string out(64, '\0');
  ssize_t n = ::pread(fd, out.data(), out.size(), 0);
  out.resize(n > 0 ? n : 0);
  return out;
}

class BeneathModes : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { SetOpenat2(GetParam()); }
  void TearDown() override { SetOpenat2(true); }
};

// Every lookup by both ways (openat2 and the element walk): links inside
// are followed, anything that leads out is refused as outside the root.
TEST_P(BeneathModes, LookupTable) {
  BeneathTree t;
  RootDir root(t.root());
  struct Case {
    const char* rel;
    int flags;
    const char* content;  // nullptr: refused as outside; "" : another error
  };
  const Case cases[] = {
      {"f", O_RDONLY, "file"},
      {"/f", O_RDONLY, "file"},
      {"d/e/g", O_RDONLY, "deep"},
      {"in/e/g", O_RDONLY, "deep"},
      {"abs_in", O_RDONLY, "deep"},
      {"d/up", O_RDONLY, "file"},
      {"chain", O_RDONLY, "deep"},
      {"d/../f", O_RDONLY, "file"},
      {"out/secret", O_RDONLY, nullptr},
      {"out", O_RDONLY | O_DIRECTORY, nullptr},
      {"dotdot", O_RDONLY, nullptr},
      {"sneaky/secret", O_RDONLY, nullptr},
      {"../outside/secret", O_RDONLY, nullptr},
      {"d/../../outside/secret", O_RDONLY, nullptr},
      {"out/new", O_WRONLY | O_CREAT, nullptr},
      {"loop1", O_RDONLY, ""},
      {"dangling", O_RDONLY, ""},
      {"missing", O_RDONLY, ""},
      {"dotdot", O_RDONLY | O_NOFOLLOW, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto fd = root.Open(c.rel, c.flags, 0600);
    if (c.content == nullptr) {
      ASSERT_FALSE(fd);
      EXPECT_TRUE(fd.error().Is(ErrOutsideRoot())) << fd.error().Text();
    } else if (*c.content == '\0') {
      ASSERT_FALSE(fd);
      EXPECT_FALSE(fd.error().Is(ErrOutsideRoot())) << fd.error().Text();
    } else {
      ASSERT_TRUE(fd) << fd.error().Text();
      EXPECT_EQ(ReadFd(fd->Get()), c.content);
    }
  }
  EXPECT_FALSE(sfs::exists(t.top() + "/outside/new"));
  // The link itself can be opened as a place.
  EXPECT_TRUE(root.Open("out", O_PATH | O_NOFOLLOW));
  // The root itself.
  auto d = root.OpenDir("");
  ASSERT_TRUE(d) << d.error().Text();
  struct stat a, b;
  ASSERT_EQ(::fstat(d->fd.Get(), &a), 0);
  ASSERT_EQ(::stat(t.root().c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  // A dangling link inside is followed by a creation, as the system does.
  auto made = root.Open("dangling", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(sfs::exists(t.root() + "/nothing-here"));
}

TEST_P(BeneathModes, ParentOfTheLastElement) {
  BeneathTree t;
  RootDir root(t.root());
  std::string last;
  auto p = root.OpenParent("in/e/new", &last);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(last, "new");
  EXPECT_EQ(p->label, t.root() + "/in/e");
  ASSERT_EQ(::mkdirat(p->fd.Get(), last.c_str(), 0700), 0);
  EXPECT_TRUE(sfs::is_directory(t.root() + "/d/e/new"));
  auto out = root.OpenParent("out/x", &last);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(ErrOutsideRoot()));
  EXPECT_FALSE(root.OpenParent("", &last));
}

INSTANTIATE_TEST_SUITE_P(Both, BeneathModes, ::testing::Values(true, false),
                         [](const auto& i) { return i.param ? "openat2" : "walk"; });

// A root removed and made anew is found again by its path.
TEST(Beneath, RootMadeAnew) {
  BeneathTree t;
  RootDir root(t.root());
  ASSERT_TRUE(root.Open("f", O_RDONLY));
  sfs::remove_all(t.root());
  sfs::create_directory(t.root());
  t.Write("r/f2", "again");
  auto fd = root.Open("f2", O_RDONLY);
  ASSERT_TRUE(fd) << fd.error().Text();
  EXPECT_EQ(ReadFd(fd->Get()), "again");
}

// A helper swaps a folder of the path for a link out of the root, over and
// over, while files are created through it: nothing ever lands outside.
TEST_P(BeneathModes, SwappedParentNeverLeadsOut) {
  BeneathTree t;
  RootDir root(t.root());
  const std::string w = t.root() + "/w";
  const std::string aside = t.root() + "/w.real";
  sfs::create_directory(w);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) {
      ::rename(w.c_str(), aside.c_str());
      ::symlink((t.top() + "/outside").c_str(), w.c_str());
      ::unlink(w.c_str());
      ::rename(aside.c_str(), w.c_str());
    }
  });
  int made = 0, refused = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < until; ++i) {
    auto fd = root.Open("w/n" + std::to_string(i), O_WRONLY | O_CREAT | O_EXCL, 0600);
    fd ? ++made : ++refused;
  }
  stop = true;
  swapper.join();
  int outside = 0;
  for (const auto& e : sfs::directory_iterator(t.top() + "/outside")) {
    if (e.path().filename() != "secret") ++outside;
  }
  EXPECT_EQ(outside, 0) << made << " made, " << refused << " refused";
}

}  // namespace
}  // namespace quillora::fs
