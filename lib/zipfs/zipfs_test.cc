#include "lib/zipfs/zipfs.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace quillora::zipfs {
namespace {

namespace fs = std::filesystem;

// A zip file written by python3's zipfile: entries name -> content, a name
// ending in "/" is a stored folder entry.
class ZipFsTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / "zipfs-XXXXXX";
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Make(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string path = dir_ + "/" + name;
    std::string py = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n";
    for (auto& [n, c] : entries) py += "z.writestr(" + Quote(n) + ", " + Quote(c) + ")\n";
    py += "z.close()\n";
    std::ofstream(dir_ + "/make.py") << py;
    EXPECT_EQ(std::system(("python3 " + dir_ + "/make.py " + path).c_str()), 0);
    return path;
  }
  static std::string Quote(const std::string& s) {
    std::string o = "'";
    for (char c : s) {
      if (c == '\'' || c == '\\') o += '\\';
      o += c;
    }
    return o + "'";
  }
  std::string dir_;
};

std::vector<std::string> Names(const std::vector<FileInfo>& v) {
  std::vector<std::string> out;
  for (auto& i : v) out.push_back(i.name + (i.IsDir() ? "/" : ""));
  return out;
}

TEST_F(ZipFsTest, MadeUpFoldersAndNames) {
  auto z = ToFS(Make("web.zip", {{"index.html", "<p>hi</p>"}, {"js/app.js", "app()"}, {"js/lib/x.js", "x"}}));
  ASSERT_TRUE(z) << z.error().Text();
  auto top = (*z)->ReadDir(".");
  ASSERT_TRUE(top) << top.error().Text();
  EXPECT_EQ(Names(*top), (std::vector<std::string>{"index.html", "js/"}));
  auto js = (*z)->ReadDir("js");
  ASSERT_TRUE(js);
  EXPECT_EQ(Names(*js), (std::vector<std::string>{"app.js", "lib/"}));
  auto lib = (*z)->Open("js/lib");
  ASSERT_TRUE(lib);
  ASSERT_TRUE(lib->dir);
  EXPECT_EQ(lib->dir->Stat().name, "lib");
  EXPECT_TRUE(lib->dir->Stat().IsDir());
  char b[4];
  auto r = lib->dir->Read(std::span<char>(b, sizeof b));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "read js/lib: invalid argument");

  auto f = (*z)->ReadFile("js/lib/x.js");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(*f, "x");
  auto idx = (*z)->Stat("index.html");
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->size, 9);
  EXPECT_FALSE(idx->IsDir());

  for (const char* bad : {"css", "/index.html", "js/", "", "./index.html", "js/../index.html", "js//app.js"}) {
    auto o = (*z)->Open(bad);
    ASSERT_FALSE(o) << bad;
    EXPECT_EQ(o.error().Text(), std::string("open ") + bad + ": file does not exist") << bad;
  }
}

TEST_F(ZipFsTest, ReadDirCounts) {
  auto z = ToFS(Make("w.zip", {{"index.html", "i"}, {"d/a", "1"}, {"d/b", "2"}}));
  ASSERT_TRUE(z) << z.error().Text();
  auto o = (*z)->Open("d");
  ASSERT_TRUE(o && o->dir);
  auto one = o->dir->ReadDir(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(Names(*one), (std::vector<std::string>{"a"}));
  auto two = o->dir->ReadDir(1);
  ASSERT_TRUE(two);
  EXPECT_EQ(Names(*two), (std::vector<std::string>{"b"}));
  auto end = o->dir->ReadDir(1);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Text(), "EOF");
  auto rest = o->dir->ReadDir(0);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->empty());
}

TEST_F(ZipFsTest, StoredFolderEntriesAndLargeFiles) {
  std::string big(3 << 20, 'q');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  auto z = ToFS(Make("w.zip", {{"assets/", ""}, {"assets/big.bin", big}, {"index.html", "i"}}));
  ASSERT_TRUE(z) << z.error().Text();
  auto top = (*z)->ReadDir(".");
  ASSERT_TRUE(top);
  EXPECT_EQ(Names(*top), (std::vector<std::string>{"assets/", "index.html"}));
  auto got = (*z)->ReadFile("assets/big.bin");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(*got == big);
  // Many files open at once, each with its own reader.
  auto a = (*z)->Open("assets/big.bin");
  auto b = (*z)->Open("index.html");
  ASSERT_TRUE(a && a->file && b && b->file);
  char buf[2];
  auto n = b->file->Read(std::span<char>(buf, 2));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "i");
  auto m = a->file->Read(std::span<char>(buf, 2));
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string(buf, *m), big.substr(0, 2));
}

TEST_F(ZipFsTest, ToFSRefuses) {
  auto no_index = ToFS(Make("noindex.zip", {{"app.js", "x"}}));
  ASSERT_FALSE(no_index);
  EXPECT_NE(no_index.error().Text().find("open index.html: file does not exist"), std::string::npos)
      << no_index.error().Text();
  std::ofstream(dir_ + "/junk.zip") << "this is not a zip file at all";
  EXPECT_FALSE(ToFS(dir_ + "/junk.zip"));
  EXPECT_FALSE(ToFS(dir_ + "/missing.zip"));
}

}  // namespace
}  // namespace quillora::zipfs
