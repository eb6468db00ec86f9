// File bytes between two processes: every request goes to the client A's
// local port and names the storage B with "?deviceId=", so it crosses the
// peer link and is answered by B's byte routes from B's disk. B runs the
// converter and the media tool through wrappers that count their runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <openssl/evp.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "httpcache/picture.h"
#include "lib/httpclient/client.h"
#include "pictorn/testing/fixture.h"
#include "tests/appnode/pair.h"

namespace quillora::tests::appnode {
namespace {

using namespace std::chrono_literals;
namespace sfs = std::filesystem;
namespace pt = pictorn::testing;

constexpr int64_t kBig = int64_t{256} << 20;

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Byte i of the big file.
char BigByte(int64_t i) { return static_cast<char>((i * 2654435761u) >> 13); }

size_t Lines(const std::string& path) {
  std::ifstream f(path);
  size_t n = 0;
  for (std::string l; std::getline(f, l);) n++;
  return n;
}

class FileBytesPair : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pt::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (scripts/setup installs it)";
    char t[] = "/tmp/filebytes-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
    const std::string bin = dir_ + "/bin";
    sfs::create_directories(bin);
    auto script = [&](const std::string& name, const std::string& real) {
      const std::string p = bin + "/" + name;
      std::ofstream(p) << "#!/bin/sh\necho \"$@\" >> '" << dir_ << "/" << name << ".runs'\nexec '" << real
                       << "' \"$@\"\n";
      ::chmod(p.c_str(), 0755);
    };
    script("Pictorn", PICTORN_BINARY);
    script("quillora-media", "ffmpeg");
    auto p = StartPair(bin);
    ASSERT_TRUE(p) << p.error().Text();
    pair_ = std::move(*p);
    session_.Set("SESSIONID", kPairSession);
  }
  void TearDown() override {
    pair_.reset();
    if (!dir_.empty()) sfs::remove_all(dir_);
  }

  // B's "private" folder of the pair's user, found by a marker uploaded
  // through the file API.
  std::string PrivateFolder() {
    const std::string body =
        "--b0\r\nContent-Disposition: form-data; name=\"destination\"\r\n\r\n/" + kPairStorage +
        "/private\r\n--b0\r\nContent-Disposition: form-data; name=\"files\"; filename=\"marker-7f3a.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\nmarker\r\n--b0--\r\n";
    base::Headers h = session_;
    h.Set("Content-Type", "multipart/form-data; boundary=b0");
    auto r = http_.Do({"POST", pair_->AUrl("/api/file/basic/upload/?deviceId=" + kPairStorage), h, body});
    if (!r) return "";
    for (auto& e : sfs::recursive_directory_iterator(pair_->b->dir)) {
      if (e.path().filename() == "marker-7f3a.txt") return e.path().parent_path().string();
    }
    return "";
  }
  httpclient::Response Get(const std::string& path, std::vector<std::pair<std::string, std::string>> extra = {},
                           const std::string& method = "GET") {
    base::Headers h = session_;
    for (auto& [k, v] : extra) h.Set(k, v);
    const std::string sep = path.find('?') == std::string::npos ? "?" : "&";
    auto r = http_.Do({method, pair_->AUrl(path + sep + "deviceId=" + kPairStorage), h, ""}, size_t{300} << 20);
    if (!r) {
      ADD_FAILURE() << path << ": " << r.error().Text();
      return {};
    }
    return *r;
  }
  static std::pair<int, int> Size(const std::string& jpeg) {
    auto p = httpcache::DecodePicture(jpeg);
    return p ? std::make_pair(p->Width, p->Height) : std::make_pair(-1, -1);
  }
  size_t Runs() { return Lines(dir_ + "/Pictorn.runs") + Lines(dir_ + "/quillora-media.runs"); }
  // Files below A's folder holding exactly bytes (A's kept copies).
  size_t KeptOnA(const std::string& bytes) {
    size_t n = 0;
    for (auto& e : sfs::recursive_directory_iterator(pair_->a->dir)) {
      if (!e.is_regular_file() || e.file_size() != bytes.size()) continue;
      std::ifstream f(e.path(), std::ios::binary);
      std::string got(bytes.size(), '\0');
      f.read(got.data(), static_cast<std::streamsize>(got.size()));
      if (got == bytes) n++;
    }
    return n;
  }
  static bool MakePicture(const std::string& path, const std::string& source) {
    return std::system(("ffmpeg -loglevel error -y -f lavfi -i " + source + " -frames:v 1 '" + path +
                        "' </dev/null >/dev/null 2>&1")
                           .c_str()) == 0;
  }

  std::string dir_;
  std::unique_ptr<Pair> pair_;
  base::Headers session_;
  httpclient::Client http_{httpclient::Options{.timeout = 120s, .max_body = size_t{300} << 20}};
};

TEST_F(FileBytesPair, BytesRangesTagsThumbnailsPreviewsAndFrames) {
  const std::string priv = PrivateFolder();
  ASSERT_FALSE(priv.empty()) << "the marker did not reach B's disk";
  const std::string root = "/fileserve/" + kPairStorage + "/private";

  // A 256 MiB file of B, written on B's disk.
  std::string big(static_cast<size_t>(kBig), '\0');
  for (int64_t i = 0; i < kBig; i++) big[i] = BigByte(i);
  std::ofstream(priv + "/big.bin", std::ios::binary).write(big.data(), kBig);
  const std::string want = Sha256Hex(big);

  auto whole = Get(root + "/big.bin");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), big.size());
  EXPECT_EQ(Sha256Hex(whole.body), want);
  const std::string tag = whole.headers.Get("Etag");
  ASSERT_EQ(tag.size(), 34u) << "the quoted identity hash";
  whole.body.clear();
  whole.body.shrink_to_fit();

  auto one = Get(root + "/big.bin", {{"Range", "bytes=100000000-199999999"}});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.headers.Get("Content-Range"), "bytes 100000000-199999999/268435456");
  EXPECT_EQ(Sha256Hex(one.body), Sha256Hex(std::string_view(big).substr(100000000, 100000000)));

  const std::vector<std::pair<int64_t, int64_t>> ranges = {{0, 99}, {5000000, 5999999}, {kBig - 100, kBig - 1}};
  auto multi = Get(root + "/big.bin", {{"Range", "bytes=0-99,5000000-5999999,268435356-268435455"}});
  ASSERT_EQ(multi.status, 206);
  const std::string type = multi.headers.Get("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  const std::string boundary = "--" + type.substr(type.find('=') + 1);
  size_t at = 0;
  for (const auto& [a, b] : ranges) {
    at = multi.body.find(boundary, at);
    ASSERT_NE(at, std::string::npos);
    const size_t head_end = multi.body.find("\r\n\r\n", at);
    ASSERT_NE(multi.body.substr(at, head_end - at).find(fmt::format("Content-Range: bytes {}-{}/{}", a, b, kBig)),
              std::string::npos);
    const std::string part = multi.body.substr(head_end + 4, static_cast<size_t>(b - a + 1));
    EXPECT_EQ(Sha256Hex(part), Sha256Hex(std::string_view(big).substr(a, b - a + 1))) << a;
    at = head_end + 4 + part.size();
  }
  big.clear();
  big.shrink_to_fit();

  auto same = Get(root + "/big.bin", {{"If-None-Match", tag}});
  EXPECT_EQ(same.status, 304);
  EXPECT_TRUE(same.body.empty());

  // Pictures and a clip on B.
  const std::string jpg = priv + "/p.jpg", clip = priv + "/c.mp4";
  ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=800x600 -frames:v 1 '" + jpg +
                         "' </dev/null >/dev/null 2>&1")
                            .c_str()),
            0);
  ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=10 -t 1 -c:v mpeg4 '" +
                         clip + "' </dev/null >/dev/null 2>&1")
                            .c_str()),
            0);
  bool heic = false;
  if (auto coded = pt::HaveTool("x265") ? pt::X265(pt::Pattern(640, 480, 420), dir_) : std::nullopt) {
    pt::WriteFile(priv + "/h.heic", pt::SingleHeif(*coded, 640, 480));
    heic = true;
  } else {
    std::cerr << "x265 missing: the HEIC thumbnail and preview are left out\n";
  }
  struct Ask {
    std::string path;
    std::pair<int, int> size;  // {-1, -1}: a clip, not a picture
    std::string type;
  };
  std::vector<Ask> asks = {
      {"/imageonline/small/" + kPairStorage + "/private/p.jpg", {120, 120}, "image/jpeg"},
      {"/imageonline/big/" + kPairStorage + "/private/p.jpg", {600, 600}, "image/jpeg"},
      {"/imageonline/other/" + kPairStorage + "/private/c.mp4", {300, 300}, "image/jpeg"},
      {"/videoframe/mov/" + kPairStorage + "/private/c.mp4", {-1, -1}, "video/quicktime"},
  };
  if (heic) {
    asks.push_back({"/imageonline/small/" + kPairStorage + "/private/h.heic", {120, 120}, "image/jpeg"});
    asks.push_back({root + "/h.heic?heic=yes", {640, 480}, "image/jpeg"});
  }
  for (const Ask& a : asks) {
    SCOPED_TRACE(a.path);
    auto r = Get(a.path);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_EQ(r.headers.Get("Content-Type"), a.type);
    EXPECT_EQ(r.headers.Get("Etag").size(), 34u);
    if (a.size.first > 0) {
      EXPECT_EQ(Size(r.body), a.size);
    } else {
      EXPECT_GT(r.body.size(), 100u);
    }
    auto first100 = Get(a.path, {{"Range", "bytes=0-99"}});
    EXPECT_EQ(first100.status, 206);
    EXPECT_EQ(first100.body, r.body.substr(0, 100));
    // The HEIC asks come last: until then the converter never ran.
    if (a.path.find(".heic") == std::string::npos) {
      EXPECT_EQ(Lines(dir_ + "/Pictorn.runs"), 0u) << "a JPEG or a frame was made with the converter";
    }
  }
  // Each HEIC picture went through it (a range asked for while the first
  // answer is still being stored may convert once more).
  EXPECT_GE(Lines(dir_ + "/Pictorn.runs"), heic ? 2u : 0u);
  EXPECT_GE(Lines(dir_ + "/quillora-media.runs"), 2u);

  // Everything again: hits, no child on B.
  const size_t runs = Runs();
  for (const Ask& a : asks) {
    auto r = Get(a.path);
    EXPECT_EQ(r.status, 200) << a.path;
  }
  EXPECT_EQ(Runs(), runs);
}

// A's HTTP cache on the road to B: a thumbnail of B is kept on A, later
// requests revalidate it with B over a new peer stream (a HEAD carrying the
// kept copy's hash) and get it from A, ranges included; a changed picture
// brings the new thumbnail in its place, a removed one removes A's copy. A
// range asked first is relayed and kept nowhere.
TEST_F(FileBytesPair, ThumbnailsOfTheStorageKeptAndRevalidatedByTheClient) {
  const std::string priv = PrivateFolder();
  ASSERT_FALSE(priv.empty()) << "the marker did not reach B's disk";
  ASSERT_TRUE(MakePicture(priv + "/p.jpg", "testsrc=size=800x600"));
  const std::string path = "/imageonline/small/" + kPairStorage + "/private/p.jpg";

  auto part = Get(path, {{"Range", "bytes=0-99"}});
  ASSERT_EQ(part.status, 206);
  EXPECT_EQ(part.body.size(), 100u);
  EXPECT_EQ(KeptOnA(part.body), 0u) << "a range is kept nowhere";

  auto first = Get(path);
  ASSERT_EQ(first.status, 200) << first.body.substr(0, 200);
  EXPECT_EQ(Size(first.body), std::make_pair(120, 120));
  EXPECT_EQ(first.body.substr(0, 100), part.body);
  EXPECT_EQ(KeptOnA(first.body), 1u);

  const size_t runs = Runs();
  auto again = Get(path);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body);
  auto kept_part = Get(path, {{"Range", "bytes=100-199"}});
  EXPECT_EQ(kept_part.status, 206);
  EXPECT_EQ(kept_part.body, first.body.substr(100, 100));
  EXPECT_EQ(Runs(), runs);
  EXPECT_EQ(KeptOnA(first.body), 1u);

  // Another picture under the same name.
  ASSERT_TRUE(MakePicture(priv + "/p.jpg", "smptebars=size=640x480"));
  auto changed = Get(path);
  ASSERT_EQ(changed.status, 200);
  EXPECT_EQ(Size(changed.body), std::make_pair(120, 120));
  EXPECT_NE(changed.body, first.body);
  EXPECT_EQ(KeptOnA(changed.body), 1u);
  EXPECT_EQ(KeptOnA(first.body), 0u);

  sfs::remove(priv + "/p.jpg");
  auto gone = Get(path);
  EXPECT_EQ(gone.status, 404);
  EXPECT_TRUE(gone.body.empty());
  EXPECT_EQ(KeptOnA(changed.body), 0u);
}

}  // namespace
}  // namespace quillora::tests::appnode
