// The media cache with the real converter and media tool, each reached
// through a wrapper in the first folder FindBinary looks in, which counts
// its runs: thumbnails of every picture format and of a clip, hits that run
// nothing, the preview's fit, the conversion limit with a slow stand-in,
// and the refusals.
#include "httpcache/imagecache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "app/api/errors.h"
#include "httpcache/diskcache.h"
#include "httpcache/picture.h"
#include "lib/fs/filesystem.h"
#include "pictorn/testing/fixture.h"
#include "platform/service/command.h"
#include "utils/hashmemo.h"

namespace quillora::httpcache {
namespace {

namespace sfs = std::filesystem;
namespace pt = pictorn::testing;

std::string readAll(api::HttpFile& f) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = f.Read(buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// The file at path handed to the cache as the explorer hands it: opened.
struct Opened {
  explicit Opened(const std::string& p) : path(p), fd(::open(p.c_str(), O_PATH | O_CLOEXEC)) {}
  ~Opened() {
    if (fd >= 0) ::close(fd);
  }
  api::MediaFile File() const { return api::MediaFile{fd, path}; }
  std::string path;
  int fd;
};

base::Result<api::HttpFilePtr> getImage(api::ImageCache& ic, const std::string& path, std::string_view feature,
                                        int w, int h) {
  Opened o(path);
  return ic.GetImage(o.File(), feature, w, h);
}

void writeScript(const std::string& path, const std::string& body) {
  pt::WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

class ImageCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pt::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (scripts/setup installs it)";
    dir_ = pt::TempDir();
    bin_ = dir_ + "/bin";
    cache_dir_ = dir_ + "/cache";
    sfs::create_directories(bin_);
    // Wrappers that note their arguments, then run the real programs.
    writeScript(bin_ + "/Pictorn", "echo \"$@\" >> '" + dir_ + "/pictorn.runs'\nexec '" PICTORN_BINARY "' \"$@\"\n");
    writeScript(bin_ + "/quillora-media", "echo \"$@\" >> '" + dir_ + "/media.runs'\nexec ffmpeg \"$@\"\n");
    cache_ = NewDiskCache(cache_dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) pt::RemoveDir(dir_);
  }

  std::shared_ptr<api::ImageCache> make(ImageCacheOptions o = {}) {
    auto [media, heif] = FindBinary(bin_, "");
    EXPECT_EQ(media, bin_ + "/quillora-media");
    EXPECT_EQ(heif, bin_ + "/Pictorn");
    return NewImageCache(media, heif, cache_, true, true, o);
  }
  size_t pictornRuns() { return lines(dir_ + "/pictorn.runs").size(); }
  size_t mediaRuns() { return lines(dir_ + "/media.runs").size(); }

  // A 640 by 480 picture of the media tool's test pattern.
  std::string picture(const std::string& name, const std::string& extra = "") {
    const std::string p = dir_ + "/" + name;
    const std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=640x480 -frames:v 1 " + extra + " '" +
                            p + "' </dev/null >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return p;
  }
  // A HEIC of w by h from the converter's fixtures; empty without x265.
  std::string heic(const std::string& name, int w, int h) {
    if (!pt::HaveTool("x265")) return "";
    auto coded = pt::X265(pt::Pattern(w, h, 420), dir_);
    if (!coded) return "";
    const std::string p = dir_ + "/" + name;
    pt::WriteFile(p, pt::SingleHeif(*coded, w, h));
    return p;
  }
  std::string clip(const std::string& name, const std::string& size = "320x240") {
    const std::string p = dir_ + "/" + name;
    const std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=" + size +
                            ":rate=10 -t 1 -c:v mpeg4 '" + p + "' </dev/null >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return p;
  }
  // The cache's files whose names end in suffix.
  std::vector<std::string> stored(const std::string& suffix) {
    std::vector<std::string> out;
    if (!sfs::exists(cache_dir_)) return out;
    for (auto& e : sfs::recursive_directory_iterator(cache_dir_)) {
      if (e.is_regular_file() && e.path().string().ends_with(suffix)) out.push_back(e.path().string());
    }
    return out;
  }
  static std::pair<int, int> jpegSize(const std::string& data) {
    auto p = DecodePicture(data);
    if (!p) return {-1, -1};
    return {p->Width, p->Height};
  }

  std::string dir_, bin_, cache_dir_;
  std::shared_ptr<api::Cache> cache_;
};

TEST_F(ImageCacheTest, ThumbnailsOfEveryFormatThenHitsRunNothing) {
  auto ic = make();
  std::vector<std::string> sources = {picture("a.jpg"), picture("a.png"), picture("a.gif"), picture("a.bmp"),
                                      picture("a.tif")};
  const std::string h = heic("a.heic", 640, 480);
  if (h.empty()) {
    std::cerr << "x265 missing: the HEIC thumbnail is left out\n";
  } else {
    sources.push_back(h);
  }
  for (const auto& src : sources) {
    SCOPED_TRACE(src);
    const size_t before = pictornRuns();
    auto f = getImage(*ic, src, sfs::path(src).filename().string(), 300, 300);
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(jpegSize(readAll(**f)), std::make_pair(300, 300));
    ASSERT_TRUE((*f)->Close());
    const bool is_heic = src.ends_with(".heic");
    ASSERT_EQ(pictornRuns(), before + (is_heic ? 1 : 0)) << "only HEIF goes to the converter";
    if (is_heic) {
      EXPECT_EQ(lines(dir_ + "/pictorn.runs").back(), "-mode mem -in /proc/self/fd/3 -width 300 -height 300");
    }
    auto again = getImage(*ic, src, sfs::path(src).filename().string(), 300, 300);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(jpegSize(readAll(**again)), std::make_pair(300, 300));
    (void)(*again)->Close();
    EXPECT_EQ(pictornRuns(), before + (is_heic ? 1 : 0)) << "a hit runs nothing";
  }
  EXPECT_EQ(stored("_300_300.jpg").size(), sources.size());
  EXPECT_EQ(mediaRuns(), 0u);
}

TEST_F(ImageCacheTest, HeifPreviewFitsAndIsNeverEnlarged) {
  auto ic = make();
  const std::string h = heic("b.heic", 640, 480);
  if (h.empty()) GTEST_SKIP() << "x265 is not installed";
  auto f = getImage(*ic, h, "b.heic", kPreviewSide, kPreviewSide);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(jpegSize(readAll(**f)), std::make_pair(640, 480)) << "a 4:3 photo keeps its shape";
  (void)(*f)->Close();
  EXPECT_EQ(lines(dir_ + "/pictorn.runs").back(), "-mode mem -in /proc/self/fd/3 -width 0 -height 0");

  // A width of 0 is no thumbnail: the converter's whole picture from
  // memory, named ".", and nothing stored for it.
  const size_t stored_before = stored(".jpg").size();
  auto whole = getImage(*ic, h, "b.heic", 0, 300);
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ((*(*whole)->Stat())->Name(), ".");
  EXPECT_EQ(jpegSize(readAll(**whole)), std::make_pair(640, 480));
  (void)(*whole)->Close();
  EXPECT_TRUE(lines(dir_ + "/pictorn.runs").back().starts_with("-mode mem -in /proc/self/fd/3 -width 0 "))
      << lines(dir_ + "/pictorn.runs").back();
  EXPECT_EQ(stored(".jpg").size(), stored_before);

  // Larger pictures shrink to fit, thumbnails fill and crop.
  struct {
    int w, h, rw, rh, ww, wh;
  } cases[] = {
      {4000, 3000, 2048, 2048, 2048, 1536}, {1000, 3000, 2048, 2048, 683, 2048}, {2048, 10, 2048, 2048, 2048, 10},
      {4000, 3000, 300, 300, 300, 300},     {640, 480, 0, 0, 640, 480},         {640, 480, 600, 600, 600, 600},
  };
  for (const auto& c : cases) {
    pictorn::image::RGBA p{c.w, c.h, std::string(static_cast<size_t>(c.w) * c.h * 4, '\x80')};
    auto out = SizePicture(std::move(p), c.rw, c.rh);
    ASSERT_TRUE(out);
    EXPECT_EQ(std::make_pair(out->Width, out->Height), std::make_pair(c.ww, c.wh)) << c.w << "x" << c.h;
  }
}

TEST_F(ImageCacheTest, VideoThumbnailKeepsItsClipForTheFrameRoute) {
  auto ic = make();
  const std::string v = clip("c.mp4");
  auto f = getImage(*ic, v, "c.mp4", 120, 120);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(jpegSize(readAll(**f)), std::make_pair(120, 120));
  ASSERT_TRUE((*f)->Close());
  EXPECT_EQ(stored("_120_120.jpg").size(), 1u);
  ASSERT_EQ(stored("_frame0.mov").size(), 1u);
  const size_t runs = mediaRuns();
  EXPECT_EQ(runs, 2u) << "the clip, then the frame";
  // The tool reads the opened file, handed to it as its descriptor 3.
  for (const auto& l : lines(dir_ + "/media.runs")) {
    EXPECT_TRUE(l.starts_with("-i /proc/self/fd/3 -map 0:v:0 -frames:v ")) << l;
  }

  Opened vo(v);
  auto frame = ic->GetVideoFrame(vo.File(), "c.mp4", "mov");
  ASSERT_TRUE(frame) << frame.error().Text();
  EXPECT_GT(readAll(**frame).size(), 0u);
  (void)(*frame)->Close();
  auto thumb = getImage(*ic, v, "c.mp4", 120, 120);
  ASSERT_TRUE(thumb);
  (void)(*thumb)->Close();
  EXPECT_EQ(mediaRuns(), runs) << "hits run nothing";
  EXPECT_EQ(pictornRuns(), 0u);

  auto img = VideoFrameToImage(bin_ + "/quillora-media", v, 64, 64);
  ASSERT_TRUE(img) << img.error().Text();
  auto st = (*img)->Stat();
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->Name(), "c.mp4");
  EXPECT_EQ(jpegSize(readAll(**img)), std::make_pair(64, 64));
}

// A thumbnail or clip gone from the cache is made again from the source's
// remembered hash: the source, not opened for a hit, is opened when it has
// to be read or handed to a child.
TEST_F(ImageCacheTest, GoneFromTheCacheMadeAgainWithTheRememberedHash) {
  auto ic = make();
  std::vector<std::string> sources = {picture("m.jpg"), clip("m.mp4")};
  if (const std::string h = heic("m.heic", 640, 480); !h.empty()) sources.push_back(h);
  for (const auto& src : sources) {
    SCOPED_TRACE(src);
    const std::string feature = sfs::path(src).filename().string();
    auto first = getImage(*ic, src, feature, 120, 120);
    ASSERT_TRUE(first) << first.error().Text();
    (void)(*first)->Close();
    for (const auto& f : stored("")) sfs::remove(f);
    const uint64_t misses = utils::HashMemoMisses();
    auto again = getImage(*ic, src, feature, 120, 120);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(jpegSize(readAll(**again)), std::make_pair(120, 120));
    (void)(*again)->Close();
    EXPECT_EQ(utils::HashMemoMisses(), misses) << "the hash was computed again";
  }
  // The frame route's clip, likewise.
  for (const auto& f : stored("")) sfs::remove(f);
  const uint64_t misses = utils::HashMemoMisses();
  Opened vo(sources[1]);
  auto frame = ic->GetVideoFrame(vo.File(), "m.mp4", "mov");
  ASSERT_TRUE(frame) << frame.error().Text();
  EXPECT_GT(readAll(**frame).size(), 0u);
  (void)(*frame)->Close();
  EXPECT_EQ(utils::HashMemoMisses(), misses);
}

// The cache, and the converter or media tool it runs, read the file it was
// handed opened, never the file its name leads to by then: each source is
// opened, another picture of another size takes its name, and the picture
// made has the opened one's size.
TEST_F(ImageCacheTest, ReadsTheOpenedFileNotItsName) {
  auto ic = make();
  struct Case {
    std::string name;  // the source's name (its kind)
    std::function<std::string(const std::string&, bool)> make;  // the opened one (true) or the other
    std::pair<int, int> want;
  };
  const std::vector<Case> cases = {
      {"p.jpg",
       [&](const std::string& n, bool first) { return picture(n, first ? "" : "-vf scale=320:240"); },
       {640, 480}},
      {"p.heic", [&](const std::string& n, bool first) { return heic(n, first ? 640 : 320, first ? 480 : 240); },
       {640, 480}},
      {"p.mp4", [&](const std::string& n, bool first) { return clip(n, first ? "320x240" : "160x120"); }, {320, 240}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string other = c.make("other-" + c.name, false);
    const std::string src = c.make(c.name, true);
    if (src.empty() || other.empty()) {
      std::cerr << c.name << ": no tool to make it, left out\n";
      continue;
    }
    Opened o(src);
    ASSERT_GE(o.fd, 0);
    ASSERT_EQ(::rename(other.c_str(), src.c_str()), 0);
    auto f = ic->GetImage(o.File(), c.name, 0, 0);
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(jpegSize(readAll(**f)), c.want);
    (void)(*f)->Close();
  }
  for (const auto& runs : {"/pictorn.runs", "/media.runs"}) {
    for (const auto& l : lines(dir_ + runs)) EXPECT_EQ(l.find(dir_ + "/p."), std::string::npos) << "named by path: " << l;
  }
}

TEST_F(ImageCacheTest, Refusals) {
  auto ic = make();
  const std::string jpg = picture("d.jpg");
  // A camera raw file, whatever the case of its extension, even one that
  // holds a picture we could decode.
  for (const char* name : {"e.CR2", "e.cr2", "e.Cr2"}) {
    pt::WriteFile(dir_ + "/" + name, pt::ReadFile(jpg));
    auto raw = getImage(*ic, dir_ + "/" + name, name, 300, 300);
    ASSERT_FALSE(raw) << name;
    EXPECT_TRUE(raw.error().Is(app::api::ErrNotSupported())) << name << ": " << raw.error().Text();
  }
  auto other = getImage(*ic, dir_ + "/notes.txt", "notes.txt", 300, 300);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(app::api::ErrNotSupported()));

  // A width of 0: the whole picture from memory, named ".", nothing stored.
  auto whole = getImage(*ic, jpg, "d.jpg", 0, 300);
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ((*(*whole)->Stat())->Name(), ".");
  EXPECT_EQ(jpegSize(readAll(**whole)), std::make_pair(640, 480));
  EXPECT_TRUE(stored(".jpg").empty());

  // A picture inside the cache folder is made but not stored.
  sfs::create_directories(cache_dir_ + "/x");
  sfs::copy_file(jpg, cache_dir_ + "/x/in.jpg");
  auto inside = getImage(*ic, cache_dir_ + "/x/in.jpg", "in.jpg", 120, 120);
  ASSERT_TRUE(inside) << inside.error().Text();
  EXPECT_EQ(jpegSize(readAll(**inside)), std::make_pair(120, 120));
  (void)(*inside)->Close();
  EXPECT_TRUE(stored("_120_120.jpg").empty());

  // Without the programs.
  auto none = NewImageCache("", "", cache_, true, true);
  pt::WriteFile(dir_ + "/f.heic", "not a picture of any kind");
  auto h = getImage(*none, dir_ + "/f.heic", "f.heic", 300, 300);
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().Is(ErrHeifNotSupported()));
  auto v = getImage(*none, dir_ + "/g.mp4", "g.mp4", 300, 300);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(app::api::ErrNotSupported()));
  EXPECT_TRUE(getImage(*none, jpg, "d.jpg", 120, 120)) << "pictures we decode need no converter";
  auto off = NewImageCache("", "", cache_, false, false);
  auto disabled = getImage(*off, jpg, "d.jpg", 120, 120);
  ASSERT_FALSE(disabled);
  EXPECT_TRUE(disabled.error().Is(app::api::ErrNotSupported()));

  // A picture above the cap stores nothing.
  SetMaxPicturePixels(640 * 480 - 1);
  const std::string big = picture("h.png");
  auto refused = getImage(*ic, big, "h.png", 300, 300);
  SetMaxPicturePixels(int64_t{1} << 27);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("exceeds the pixel limit"), std::string::npos);
}

TEST_F(ImageCacheTest, ConversionsBeyondTheLimitFailAtOnceWhileVideosRun) {
  // A converter that waits until the test lets it go.
  const std::string slow = dir_ + "/slow";
  sfs::create_directories(slow);
  writeScript(slow + "/Pictorn", "touch '" + dir_ + "/started'\ni=0\nwhile [ ! -e '" + dir_ +
                                     "/release' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n");
  auto ic = NewImageCache("ffmpeg", slow + "/Pictorn", cache_, true, true, {.max_threads = 1});
  pt::WriteFile(dir_ + "/1.heic", "heif stand-in one");
  pt::WriteFile(dir_ + "/2.heic", "heif stand-in two");
  base::Result<api::HttpFilePtr> first = base::Fail("not run");
  std::thread t([&] { first = getImage(*ic, dir_ + "/1.heic", "1.heic", 300, 300); });
  for (int i = 0; i < 300 && !sfs::exists(dir_ + "/started"); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(sfs::exists(dir_ + "/started")) << "the converter did not start within 30 s";
  auto second = getImage(*ic, dir_ + "/2.heic", "2.heic", 300, 300);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrMaxThreadsReach()));
  auto video = getImage(*ic, clip("v.mp4"), "v.mp4", 120, 120);
  EXPECT_TRUE(video) << video.error().Text();
  pt::WriteFile(dir_ + "/release", "");
  t.join();
  EXPECT_FALSE(first) << "the stand-in writes no picture";
  // The slot is free again.
  auto third = getImage(*ic, dir_ + "/2.heic", "2.heic", 300, 300);
  ASSERT_FALSE(third);
  EXPECT_FALSE(third.error().Is(ErrMaxThreadsReach()));
}

TEST(RunningCode, ChangesEvery65536Seconds) {
  auto at = [](int64_t s) { return genHashInput(base::TimePoint(std::chrono::seconds(s))); };
  const int64_t k = 27000;
  const std::string code = at(k * 65536);
  EXPECT_EQ(code.size(), 32u);
  EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(at(k * 65536 + 65535), code);
  EXPECT_EQ(at(k * 65536 + 12345), code);
  EXPECT_NE(at((k + 1) * 65536), code);
  EXPECT_NE(at(k * 65536 - 1), code);
  // The key is a setting.
  SetRunningCodeKey(std::string(16, 'k'));
  EXPECT_NE(at(k * 65536), code);
  SetRunningCodeKey(std::string_view("\x75\xb6\xd0\x8d\xfb\xbd\xb4\xef\xa6\xae\x48\xf9\xd6\x5e\x46\xfb", 16));
  EXPECT_EQ(at(k * 65536), code) << "the default key is the two tables combined";
}

TEST(FindBinaryTest, OrderOfPlaces) {
  const std::string d1 = pt::TempDir(), d2 = pt::TempDir();
  auto touch = [](const std::string& p) { pt::WriteFile(p, ""), ::chmod(p.c_str(), 0755); };
  // Our media tool only in the two folders; the others also on the path.
  auto [media0, heif0] = FindBinary(d1, d2);
  EXPECT_EQ(media0, platform::service::LookPath("ffmpeg"));
  touch(d2 + "/quillora-media");
  touch(d2 + "/Pictorn");
  EXPECT_EQ(FindBinary(d1, d2), std::make_pair(d2 + "/quillora-media", d2 + "/Pictorn"));
  touch(d1 + "/quillora-media");
  touch(d1 + "/Pictorn");
  EXPECT_EQ(FindBinary(d1, d2), std::make_pair(d1 + "/quillora-media", d1 + "/Pictorn"));
  EXPECT_EQ(findBinaryPath("ffmpeg", d1, d2, false), "");
  pt::RemoveDir(d1);
  pt::RemoveDir(d2);
}

}  // namespace
}  // namespace quillora::httpcache
