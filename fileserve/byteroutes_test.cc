// The byte routes over an explorer double: what each route asks of the
// explorer, the sizes, the refusals and the plain-text failures, the view
// records, the HEIF preview and the directory page.
#include <gtest/gtest.h>

#include <map>

#include "app/api/errors.h"
#include "fileserve/fileserve_util_test.h"
#include "fileserve/router.h"
#include "lib/fs/filesystem.h"
#include "tests/testdevice/explorerdouble.h"

namespace quillora::fileserve {
namespace {

using namespace testing;
namespace td = tests::testdevice;

// A status that is either a folder or a regular file, never both and never a link, which is the
// choice the routes branch on.
class InfoStub final : public fs::FileInfo {
 public:
  InfoStub(std::string name, int64_t size, bool dir) : name_(std::move(name)), size_(size), dir_(dir) {}
  int64_t Group() const override { return -1; }
  bool IsDir() const override { return dir_; }
  bool IsRegular() const override { return !dir_; }
  bool IsSymlink() const override { return false; }
  // A fixed time, 1700000000, unlike the 1600000000 of the thumbnails below, so a Last-Modified
  // header shows which of the two was used.
  base::TimePoint ModTime() const override { return base::TimePoint(std::chrono::seconds(1700000000)); }
  // Carries permission bits only, so code under test has to learn about folders from IsDir.
  fs::FileMode Mode() const override { return fs::FileMode(dir_ ? 0755 : 0644); }
  std::string Name() const override { return name_; }
  int64_t Owner() const override { return -1; }
  int64_t Size() const override { return size_; }

 private:
  std::string name_;
  int64_t size_;
  bool dir_;
};

// A file or folder held in memory.
class MemFile final : public api::HttpFile {
 public:
  // The size is read from content after r_ is built from it, so content must not be moved into r_:
  // the size would then come from a moved-from string.
  MemFile(std::string name, std::string content, std::vector<api::FileInfoPtr> entries = {}, bool dir = false)
      : name_(std::move(name)), r_(content), size_(static_cast<int64_t>(content.size())),
        entries_(std::move(entries)), dir_(dir) {}
  base::Result<size_t> Read(std::span<char> b) override { return r_.Read(b); }
  base::Result<int64_t> Seek(int64_t off, base::Whence wh) override { return r_.Seek(off, wh); }
  // Closing has no effect, so a file may be closed more than once; these tests do not check that
  // the routes close what they open.
  base::Status Close() override { return base::Ok(); }
  // Ignores the count and returns the entries in the order given, which leaves the sorting to
  // dirList.
  base::Result<std::vector<api::FileInfoPtr>> Readdir(int) override { return entries_; }
  base::Result<api::FileInfoPtr> Stat() override {
    return api::FileInfoPtr(std::make_shared<InfoStub>(name_, size_, dir_));
  }

 private:
  std::string name_;
  base::StringReader r_;
  int64_t size_;
  std::vector<api::FileInfoPtr> entries_;
  bool dir_;
};

// Files by path; folders end in "/" in the map's keys.
struct Files {
  std::map<std::string, std::string> files;
  std::map<std::string, std::vector<std::pair<std::string, bool>>> dirs;
  // Looks among the files first, then the folders. The slash is added when absent, so "/D/p/site"
  // and "/D/p/site/" find the same folder. Anything else fails with ENOENT, which the routes
  // answer with 404.
  base::Result<api::HttpFilePtr> Open(std::string_view p) const {
    std::string path(p);
    if (auto it = files.find(path); it != files.end()) {
      // The name is the last segment, "a.txt" for "/D/p/a.txt". Without a slash, npos + 1 wraps to
      // 0 and the whole path is kept.
      return api::HttpFilePtr(std::make_unique<MemFile>(path.substr(path.rfind('/') + 1), it->second));
    }
    std::string key = path.ends_with("/") ? path : path + "/";
    if (auto it = dirs.find(key); it != dirs.end()) {
      std::vector<api::FileInfoPtr> es;
      for (auto& [n, d] : it->second) es.push_back(std::make_shared<InfoStub>(n, 1, d));
      return api::HttpFilePtr(std::make_unique<MemFile>("dir", "", es, true));
    }
    return base::Fail(base::ErrnoError("open " + path, ENOENT));
  }
};

// Offers frames through the plain interface only, so media::frame finds no caller variant and
// falls to its second cast.
class FramesDouble : public td::FileExplorerDouble, public api::VideoFrame {
 public:
  base::Result<api::VideoFrameFile> GetVideoFrame(std::string_view path, std::string_view format) override {
    // Recorded before the failure below, so a missing clip still counts as a call.
    Rec("GetVideoFrame", path, format);
    if (path.ends_with("missing.mov")) return base::Fail(base::ErrnoError("open", ENOENT));
    return api::VideoFrameFile{std::make_unique<MemFile>("f.mov", "moov"), {}, "video/quicktime"};
  }
};

// The caller-aware variants beside the plain calls.
class CallerDouble : public td::FileExplorerDouble, public api::CallerMediaExplorer {
 public:
  base::Result<api::HttpFilePtr> OpenFor(const base::ContextPtr& ctx, std::string_view path) override {
    const std::string* a = ctx ? ctx->ValueAs<std::string>("REMOTEADDR") : nullptr;
    Rec("OpenFor", a ? *a : "<none>", path);
    // Each variant here fails, which is enough: the test asks which method was called, not what it
    // returned.
    return base::Fail(base::ErrnoError("open", ENOENT));
  }
  base::Result<api::CachedImage> GetCacheImageFor(const base::ContextPtr&, std::string_view path, int w,
                                                  int h) override {
    Rec("GetCacheImageFor", path, w, h);
    return base::Fail(api::ErrNotSupported());
  }
  base::Result<api::VideoFrameFile> GetVideoFrameFor(const base::ContextPtr&, std::string_view path,
                                                     std::string_view f) override {
    Rec("GetVideoFrameFor", path, f);
    return base::Fail(api::ErrNotSupported());
  }
};

// The explorer, the router over it and the files it serves. The handler is built from ex, so ex
// must stay declared before it; ex also keeps the double alive for the router.
template <typename D = td::FileExplorerDouble>
struct Bytes {
  std::shared_ptr<D> ex = std::make_shared<D>();
  api::HttpHandler h = NewFileRouter(false, ex);
  Files files;
  Bytes() {
    // Looks into files at the time of each request, so tests may fill the maps after construction.
    // It holds this, so a fixture must not be copied or moved.
    ex->OnOpen = [this](std::string_view p) { return files.Open(p); };
    // The picture is one 'j' for each pixel of the width asked for, so the length of a reply's
    // body tells the size the route chose.
    ex->OnGetCacheImage = [](std::string_view, int w, int) -> base::Result<api::CachedImage> {
      return api::CachedImage{std::make_unique<MemFile>("t.jpg", std::string(static_cast<size_t>(w), 'j')),
                              base::TimePoint(std::chrono::seconds(1600000000))};
    };
  }
  Reply Get(const std::string& target, std::vector<std::pair<std::string, std::string>> h = {},
            std::string method = "GET") {
    // this-> is needed because the parameter h, the headers, hides the handler of the same name.
    return Serve(this->h, MakeRequest(method, target, "", std::move(h)));
  }
};

TEST(ByteRoutes, PathsWithDotDotAreRefused) {
  Bytes b;
  // Two dots inside a name are not a parent step, so this file has to be served.
  b.files.files["/D/p/a..b"] = "dots";
  // The second target uses a backslash, which must count as a separator too.
  for (const char* target : {"/fileserve/D/p/../x", "/imageonline/small/D/p/..\\x", "/videoframe/mov/D/../p"}) {
    Reply r = b.Get(target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body, "invalid URL path\n") << target;
  }
  Reply r = b.Get("/fileserve/D/p/a..b");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "dots");
  EXPECT_EQ(b.ex->Count("GetCacheImage"), 0u);
}

// Only the first viewFrom value decides. An absent key or "normal" records the view; a key that is
// present but empty does not, as "" is not "normal". HEAD and range requests count like a plain
// GET.
TEST(ByteRoutes, ViewsAreRecordedUnlessViewFromSaysOtherwise) {
  struct Case {
    std::string query;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool recorded;
  };
  const Case cases[] = {
      {"", "GET", {}, true},
      {"?viewFrom=normal", "GET", {}, true},
      {"?viewFrom=normal&viewFrom=x", "HEAD", {}, true},
      {"?viewFrom=", "GET", {}, false},
      {"?viewFrom=list", "GET", {}, false},
      {"?viewFrom=x&viewFrom=normal", "GET", {}, false},
      {"", "GET", {{"Range", "bytes=0-1"}}, true},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, so the count of recorded calls starts from zero.
    Bytes b;
    b.files.files["/D/p/a.txt"] = "hello";
    Reply r = b.Get("/fileserve/D/p/a.txt" + c.query, c.headers, c.method);
    EXPECT_LT(r.status, 300) << c.query;
    auto calls = b.ex->CallsOf("RecentClick");
    ASSERT_EQ(calls.size(), c.recorded ? 1u : 0u) << c.query;
    if (c.recorded) {
      EXPECT_EQ(calls[0].args, (std::vector<std::string>{"view", "/D/p/a.txt"}));
    }
  }
}

// The file's extension is matched in any case, but the query value must be exactly "yes".
TEST(ByteRoutes, HeifPreviewOnlyForYes) {
  Bytes b;
  b.files.files["/D/p/IMG.HEIC"] = "heif bytes";
  Reply r = b.Get("/fileserve/D/p/IMG.HEIC?heic=yes&noetag=true");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "image/jpeg");
  // 32 characters of hash and two quotes make 34; a failed hash would leave just the quotes. The
  // tag is there despite noetag=true, since serveMedia sets it without looking at the query.
  EXPECT_EQ(r.header.Get("Etag").size(), 34u) << r.header.Get("Etag");
  EXPECT_EQ(r.body, std::string(2048, 'j'));
  auto img = b.ex->CallsOf("GetCacheImage");
  ASSERT_EQ(img.size(), 1u);
  EXPECT_EQ(img[0].args, (std::vector<std::string>{"/D/p/IMG.HEIC", "2048", "2048"}));
  // A range of the preview.
  Reply part = b.Get("/fileserve/D/p/IMG.HEIC?heic=yes", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body.size(), 100u);
  for (const char* q : {"?heic=YES", "", "?heic=no"}) {
    Reply raw = b.Get(std::string("/fileserve/D/p/IMG.HEIC") + q);
    EXPECT_EQ(raw.body, "heif bytes") << q;
    EXPECT_EQ(raw.header.Get("Etag"), "") << q;  // this router hashes nothing
  }
  // The whole preview and its range make two; the three raw replies never asked for a picture.
  EXPECT_EQ(b.ex->Count("GetCacheImage"), 2u);
  // The extension in lower case is a HEIF file too.
  b.files.files["/D/p/img.heic"] = "heif bytes";
  Reply lower = b.Get("/fileserve/D/p/img.heic?heic=yes&noetag=true");
  EXPECT_EQ(lower.header.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(lower.header.Get("Etag").size(), 34u) << lower.header.Get("Etag");
  EXPECT_EQ(lower.body, std::string(2048, 'j'));
  EXPECT_EQ(b.Get("/fileserve/D/p/img.heic").body, "heif bytes");
}

// Sends the same range to three sources that reach ServeContent in different ways, and compares
// each part with the start of its whole reply.
TEST(ByteRoutes, TheFirstHundredBytesOfAFileAThumbnailAndAPreview) {
  struct Case {
    std::string target;
    std::string total;
  };
  const Case cases[] = {
      {"/fileserve/D/p/a.bin", "300"},
      {"/imageonline/x/D/p/a.jpg", "300"},
      {"/fileserve/D/p/IMG.HEIC?heic=yes", "2048"},
  };
  for (const Case& c : cases) {
    Bytes b;
    std::string content(300, '\0');
    // The letters repeat every 26 bytes, so a part read from a slightly wrong offset would differ.
    // Thumbnails and previews are all 'j', where only the lengths tell.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    b.files.files["/D/p/a.bin"] = content;
    b.files.files["/D/p/IMG.HEIC"] = "heif bytes";
    Reply whole = b.Get(c.target);
    ASSERT_EQ(whole.status, 200) << c.target;
    Reply r = b.Get(c.target, {{"Range", "bytes=0-99"}});
    EXPECT_EQ(r.status, 206) << c.target;
    EXPECT_EQ(r.body, whole.body.substr(0, 100)) << c.target;
    EXPECT_EQ(r.header.Get("Content-Range"), "bytes 0-99/" + c.total) << c.target;
    EXPECT_EQ(r.header.Get("Content-Length"), "100") << c.target;
  }
}

TEST(ByteRoutes, ThumbnailSizesAndFailures) {
  struct Case {
    std::string kind;
    int size;
  };
  // The kind is matched by exact case, so "SMALL" gets the default of 300 just as "x" does.
  for (const Case& c : {Case{"small", 120}, Case{"big", 600}, Case{"SMALL", 300}, Case{"x", 300}}) {
    Bytes b;
    Reply r = b.Get("/imageonline/" + c.kind + "/D/p/a.jpg");
    EXPECT_EQ(r.status, 200) << c.kind;
    EXPECT_EQ(r.body.size(), static_cast<size_t>(c.size)) << c.kind;
    EXPECT_EQ(r.header.Get("Content-Type"), "image/jpeg");
    // This is 1600000000, the time given with the cached image, not the one in the picture file's
    // own status.
    EXPECT_EQ(r.header.Get("Last-Modified"), "Sun, 13 Sep 2020 12:26:40 GMT");
    auto calls = b.ex->CallsOf("GetCacheImage");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"/D/p/a.jpg", std::to_string(c.size), std::to_string(c.size)}));
  }
  // A HEAD with the thumbnail's tag: still the same.
  {
    Bytes b;
    Reply r = b.Get("/imageonline/small/D/p/a.jpg");
    Reply head = b.Get("/imageonline/small/D/p/a.jpg", {}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header.Get("Etag"), r.header.Get("Etag"));
    // The tag matches, so the answer is 304 for a HEAD as it would be for a GET.
    EXPECT_EQ(b.Get("/imageonline/small/D/p/a.jpg", {{"If-None-Match", r.header.Get("Etag")}}, "HEAD").status, 304);
  }
  struct Fail {
    base::Error err;
    int status;
    std::string body;
  };
  // Not supported has its own text and 400. The others go through toHTTPError, which keeps "boom"
  // out of the reply and gives a general 500.
  for (const Fail& f : {Fail{api::ErrNotSupported(), 400, "not support\n"},
                        Fail{base::ErrnoError("open", ENOENT), 404, "404 page not found\n"},
                        Fail{base::ErrnoError("open", EACCES), 403, "403 Forbidden\n"},
                        Fail{base::Error("boom"), 500, "500 Internal Server Error\n"}}) {
    Bytes b;
    b.ex->OnGetCacheImage = [&](auto&&...) -> base::Result<api::CachedImage> { return base::Fail(f.err); };
    Reply r = b.Get("/imageonline/small/D/p/a.jpg");
    EXPECT_EQ(r.status, f.status) << f.body;
    EXPECT_EQ(r.body, f.body);
    EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(ByteRoutes, VideoFrames) {
  Bytes<FramesDouble> b;
  // The kind in the route is what must be "mov"; the source's own extension, here ".mp4", plays no
  // part.
  Reply ok = b.Get("/videoframe/mov/D/p/clip.mp4");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "moov");
  EXPECT_EQ(ok.header.Get("Content-Type"), "video/quicktime");
  Reply missing = b.Get("/videoframe/mov/D/p/missing.mov");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  Reply head = b.Get("/videoframe/mov/D/p/clip.mp4", {{"If-None-Match", ok.header.Get("Etag")}}, "HEAD");
  EXPECT_EQ(head.status, 304);
  Reply other = b.Get("/videoframe/mp4/D/p/clip.mp4");
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.body, "not support\n");
  // The good clip, the missing one and the HEAD make three. The "mp4" kind is refused before the
  // explorer is asked.
  EXPECT_EQ(b.ex->Count("GetVideoFrame"), 3u);
  // An explorer without frames.
  Bytes none;
  // The plain double has no frame interface, so frame returns nullopt and the route falls through
  // to its last line.
  EXPECT_EQ(none.Get("/videoframe/mov/D/p/clip.mp4").body, "not support\n");
}

TEST(ByteRoutes, TheCallersVariantsComeFirst) {
  Bytes<CallerDouble> b;
  EXPECT_EQ(b.Get("/fileserve/D/p/a.txt").status, 404);
  EXPECT_EQ(b.Get("/imageonline/big/D/p/a.jpg").body, "not support\n");
  EXPECT_EQ(b.Get("/videoframe/mov/D/p/a.mov").body, "not support\n");
  // The full list of calls shows that no plain variant ran as well, and that a file which failed
  // to open left no view record.
  EXPECT_EQ(b.ex->Methods(), (std::vector<std::string>{"OpenFor", "GetCacheImageFor", "GetVideoFrameFor"}));
  EXPECT_EQ(b.ex->CallsOf("OpenFor")[0].args, (std::vector<std::string>{std::string(kLocalCaller), "/D/p/a.txt"}));
}

TEST(ByteRoutes, DirectoriesIndexesAndPages) {
  Bytes b;
  b.files.dirs["/D/p/site/"] = {{"index.html", false}};
  b.files.files["/D/p/site/index.html"] = "<html>home</html>";
  // The names are given out of order and chosen for their marks: HTML characters, a space, a colon
  // and a capital letter.
  b.files.dirs["/D/p/list/"] = {{"b<&>.txt", false}, {"a dir", true}, {"c:d", false}, {"B", false}};

  Reply moved = b.Get("/fileserve/D/p/site");
  EXPECT_EQ(moved.status, 301);
  // The double slash is expected: the filepath parameter keeps its leading slash and is joined to
  // "/fileserve/".
  EXPECT_EQ(moved.header.Get("Location"), "/fileserve//D/p/site/");
  Reply index = b.Get("/fileserve/D/p/site/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<html>home</html>");
  EXPECT_EQ(index.header.Get("Content-Type"), "text/html; charset=utf-8");
  Reply to_dot = b.Get("/fileserve/D/p/site/index.html");
  EXPECT_EQ(to_dot.status, 301);
  EXPECT_TRUE(to_dot.header.Get("Location").ends_with("/site/")) << to_dot.header.Get("Location");

  // Credential keys are dropped whatever their case, so both deviceToken and SESSIONID must
  // vanish. The keys left are sorted, the two values of a keep their order, and its space is
  // written as "+".
  Reply page = b.Get("/fileserve/D/p/list/?z=1&deviceToken=secret&a=x%20y&a=2&SESSIONID=s");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");
  // Sorting is by byte, so "B" comes before "a dir/". "c:d" gains "./" because a browser would
  // take "c:" for a scheme.
  EXPECT_EQ(page.body,
            "<pre>\n"
            "<a href=\"B?a=x+y&a=2&z=1\">B</a>\n"
            "<a href=\"a%20dir/?a=x+y&a=2&z=1\">a dir/</a>\n"
            "<a href=\"b%3C&%3E.txt?a=x+y&a=2&z=1\">b&lt;&amp;&gt;.txt</a>\n"
            "<a href=\"./c:d?a=x+y&a=2&z=1\">c:d</a>\n"
            "</pre>\n");
  // Only the request that named a file ("index.html", sent on to "./")
  // counts as a view.
  EXPECT_EQ(b.ex->Count("RecentClick"), 1u);
}

}  // namespace
}  // namespace quillora::fileserve
