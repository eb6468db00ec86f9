// The WebDAV handler of the client A over the storage B's files, the way the
// LAN views serve another device: the remote device file system with a
// directory cache and a file cache, the handler on a loopback port of this
// process, and curl's library as the WebDAV client. B runs in an `appnode`
// process; what reaches B is counted by the file system's request hook and
// checked on B's disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "app/api/errors.h"
#include "app/api/user.h"
#include "app/netdircache.h"
#include "app/netfilecache.h"
#include "app/remotefs.h"
#include "lib/base/error.h"
#include "lib/httpclient/client.h"
#include "lib/httpserver/request.h"
#include "lib/httpserver/server.h"
#include "lib/webdav/fromnetfs.h"
#include "lib/webdav/webdav.h"
#include "tests/appnode/pair.h"

namespace quillora::tests::appnode {
namespace {
namespace webdav_over_b {

namespace sfs = std::filesystem;

// The handler is mounted under this prefix, so request URLs and the Destination header of a MOVE
// must both carry it; base_ already does.
const std::string kPrefix = "/dav";

// Each step of the generator yields eight bytes, and the loop stops when fewer than eight remain.
// For n = 13 it fills bytes 0 to 7, and the tail loop below fills 8 to 12 from the seed and the
// index. The same n and seed give the same bytes, and no short cycle hides a chunk served from the
// wrong place.
std::string Pattern(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull ^ seed;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(s.data() + i, &x, 8);
  }
  for (size_t i = n & ~size_t{7}; i < n; ++i) s[i] = static_cast<char>(seed + i);
  return s;
}

// A /fileserve request of B as the hook saw it: the first byte its range asks.
struct FileServe {
  // A start of -1 stands for a request without a "bytes=" range.
  std::string path;
  int64_t start = -1;
};

// A request goes from client_ over loopback to server_, then through handler_ to fs_, which
// answers from its caches or asks B. The tests look at both ends: the HTTP response on one side,
// and B's disk or the list of recorded requests on the other.
class WebDavOverB : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = StartPair();
    ASSERT_TRUE(p) << p.error().Text();
    pair_ = std::move(*p);
    auto d = pair_->a->app->GetUserService()->GetDevice(kPairSession, kPairStorage);
    ASSERT_TRUE(d) << d.error().Text();
    sdkbase::message::UserDevice dev = *d;
    dev.DeviceId = kPairStorage;
    // The file system is built here and not taken from the sign-in device, so the caches and the
    // hook set below belong to this fixture's object. It is given A's application by dereferencing
    // the pair's pointer, which is why the pair must outlive it.
    fs_ = std::make_shared<app::RemoteNetFileSystem>(*pair_->a->app, kPairSession, kPairUser, "1", dev);
    // The directory cache is handed to the file system it calls back into. A shared_ptr captured
    // here would keep the file system alive for as long as its own cache lives; with the weak one,
    // a call after its end gets an error instead.
    std::weak_ptr<app::RemoteNetFileSystem> w = fs_;
    auto dirs = std::make_shared<app::NetDirCache>(
        [w]() -> base::Result<std::shared_ptr<app::NetCacheSystem>> {
          auto f = w.lock();
          if (!f) return base::Fail("file system gone");
          return std::shared_ptr<app::NetCacheSystem>(f);
        },
        10);
    auto files = app::NetFileCache::New(pair_->dir + "/filecache", "webdav-%x", kPairStorage, 604800);
    ASSERT_TRUE(files) << files.error().Text();
    files_ = *files;
    fs_->SetCache(dirs, files_);
    // The hook and the test body both touch served_, so the hook takes mu_. Requests other than
    // /fileserve/ are ignored, since only those count as reads of file content.
    fs_->SetRequestHook([this](const httpserver::Request& r) {
      std::lock_guard<std::mutex> l(mu_);
      if (!r.path.starts_with("/fileserve/")) return;
      FileServe s{r.path};
      const std::string range = r.header.Get("Range");
      // stoll stops at the dash, so "bytes=4194304-8388607" is recorded as 4194304 and the end of
      // the range is dropped.
      if (range.starts_with("bytes=")) s.start = std::stoll(range.substr(6));
      served_.push_back(s);
    });
    // Locks are kept in memory, and errors the handler reports are gathered in errors_, so that a
    // failed PUT can print the cause beside its bare status.
    handler_ = std::make_shared<webdav::Handler>(kPrefix, webdav::FromNetFs(fs_), webdav::NewMemLS(),
                                                 [this](const httpserver::Request& r, const base::Error& e) {
                                                   std::lock_guard<std::mutex> l(mu_);
                                                   errors_ += r.method + " " + r.path + ": " + e.Text() + "\n";
                                                 });
    server_ = std::make_unique<httpserver::Server>(webdav::AsHandlerFunc(handler_));
    // Port 0 lets the system choose a free port. The address must be read before the listener is
    // moved into Start, because afterwards this pointer is empty.
    auto l = base::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Text();
    base_ = "http://" + (*l)->ListenAddr().String() + kPrefix + "/private/";
    server_->Start(std::move(*l));
    root_ = pair_->b->dir + "/" + kPairUser + "/private";
  }
  // This goes from the outside in: the server stops taking requests before the handler goes, then
  // the file system and its cache, and last the pair whose application they use. The server may be
  // null if SetUp stopped early.
  void TearDown() override {
    if (server_) (void)server_->Close();
    handler_.reset();
    fs_.reset();
    files_.reset();
    pair_.reset();
  }

  // Reading also empties the list, so each call returns just the requests since the one before.
  std::vector<FileServe> TakeServed() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(served_, {});
  }
  // The file is written straight to B's disk, so neither of A's caches is told of it.
  void PutOnB(const std::string& rel, const std::string& c) {
    sfs::create_directories(sfs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel, std::ios::binary) << c;
  }
  // A nullopt means no regular file at that path, which the tests use to tell a deleted or unmade
  // file from an empty one.
  std::optional<std::string> OnB(const std::string& rel) {
    if (!sfs::is_regular_file(root_ + "/" + rel)) return std::nullopt;
    std::ifstream f(root_ + "/" + rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // An error result means that the exchange itself failed. An HTTP refusal such as 404 is still a
  // successful result, and the caller must check its status.
  base::Result<httpclient::Response> Do(std::string method, const std::string& rel, std::string body = "",
                                        std::vector<std::pair<std::string, std::string>> fields = {}) {
    httpclient::Request r{std::move(method), base_ + rel, {}, std::move(body)};
    for (auto& [k, v] : fields) r.headers.Set(k, std::move(v));
    r.timeout = std::chrono::seconds(120);
    return client_.Do(r);
  }
  // The SHA-256 of a GET's body, read as it arrives; the status in *status.
  std::string GetDigest(const std::string& rel, int* status, int64_t* size) {
    httpclient::Request r{"GET", base_ + rel, {}, {}};
    r.timeout = std::chrono::seconds(300);
    // The body is read as a stream in pieces of up to 1 MiB. The 300 MiB file is far beyond the 64
    // MiB max_body that client_ is set up with, and it need not be held in memory a second time.
    auto resp = client_.Open(r);
    // On this path *status and *size are left untouched, so callers set them to 0 first.
    if (!resp) {
      ADD_FAILURE() << resp.error().Text();
      return "";
    }
    *status = (*resp)->status;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 20);
    *size = 0;
    for (;;) {
      auto n = (*resp)->Body().Read(std::span<char>(buf.data(), buf.size()));
      // A read error ends the loop but not the function: the digest then covers only the bytes
      // received, and *size is short, which the caller's size check catches.
      if (!n) {
        ADD_FAILURE() << "GET " << rel << " after " << *size << " bytes: " << n.error().Text();
        break;
      }
      // A read of zero bytes marks the end of the body.
      if (*n == 0) break;
      EVP_DigestUpdate(md, buf.data(), *n);
      *size += static_cast<int64_t>(*n);
    }
    unsigned char out[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(md, out, &len);
    EVP_MD_CTX_free(md);
    // The digest is returned as 32 raw bytes, not hex, in the same form as Sha256 below, so the
    // two compare directly.
    return std::string(reinterpret_cast<char*>(out), len);
  }
  static std::string Sha256(std::string_view d) {
    unsigned char out[32];
    unsigned len = 0;
    EVP_Digest(d.data(), d.size(), out, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(out), len);
  }

  std::unique_ptr<Pair> pair_;
  std::shared_ptr<app::RemoteNetFileSystem> fs_;
  std::shared_ptr<app::NetFileCache> files_;
  std::shared_ptr<webdav::Handler> handler_;
  std::unique_ptr<httpserver::Server> server_;
  httpclient::Client client_{httpclient::Options{.max_body = 64 << 20}};
  std::string base_;
  std::string root_;
  // The hook and the error callback may run on other threads than the test body, so what they fill
  // is read only through TakeServed and Errors, which lock this.
  std::mutex mu_;
  std::vector<FileServe> served_;  // guarded by mu_
  std::string errors_;             // what the handler failed with; guarded by mu_
  std::string Errors() {
    std::lock_guard<std::mutex> l(mu_);
    return errors_;
  }
};

// The steps build on one another: the folder made first holds both files, the small one is later
// moved, and the large one is read in part before it is deleted, so the last GET asks for a path A
// has already dealt with.
TEST_F(WebDavOverB, PutRangedGetPropfindMoveAndDeleteReachB) {
  // A small body and one of several upload pieces.
  const std::string small = "hello from A\n";
  const std::string large = Pattern(9 << 20, 3);
  auto mk = Do("MKCOL", "up/");
  ASSERT_TRUE(mk) << mk.error().Text();
  ASSERT_EQ(mk->status, 201) << mk->body;
  for (const auto& [name, body] : {std::pair<std::string, std::string>{"small.txt", small}, {"large.bin", large}}) {
    auto put = Do("PUT", "up/" + name, body);
    ASSERT_TRUE(put) << put.error().Text();
    // 201 is the answer for a newly created resource, so this holds only because neither name
    // existed before.
    ASSERT_EQ(put->status, 201) << name << ": " << put->body << "\n" << Errors();
    auto got = OnB("up/" + name);
    ASSERT_TRUE(got) << name << " is not on B";
    EXPECT_TRUE(*got == body) << name << ": " << got->size() << " bytes of " << body.size();
  }
  // No leftover of the handler's temporary names on B.
  for (const auto& e : sfs::directory_iterator(root_ + "/up")) {
    EXPECT_FALSE(e.path().string().ends_with(".syn")) << e.path();
  }

  // A range across the border of two 4 MiB chunks of the file cache.
  const int64_t from = (4 << 20) - 1000, to = (4 << 20) + 999;
  // Both ends of a byte range are inclusive. Here it runs from 4193304 to 4195303, which is 2000
  // bytes: 1000 from the end of the first chunk and 1000 from the start of the second. The + 1 in
  // the substr below accounts for that.
  auto part = Do("GET", "up/large.bin", "", {{"Range", "bytes=" + std::to_string(from) + "-" + std::to_string(to)}});
  ASSERT_TRUE(part) << part.error().Text();
  EXPECT_EQ(part->status, 206);
  EXPECT_TRUE(part->body == large.substr(from, to - from + 1)) << part->body.size() << " bytes";
  // The total after the slash is the size of the whole file, 9437184, and not of the part sent.
  EXPECT_EQ(part->headers.Get("Content-Range"),
            "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(large.size()));

  // Depth 1 asks for the folder and its direct children, enough to list both files.
  auto props = Do("PROPFIND", "up/", "", {{"Depth", "1"}});
  ASSERT_TRUE(props) << props.error().Text();
  EXPECT_EQ(props->status, 207) << props->body;
  for (const char* n : {"small.txt", "large.bin"}) {
    EXPECT_NE(props->body.find(n), std::string::npos) << n << " not listed:\n" << props->body;
  }
  // Matching from the property's local name up to the next tag keeps the check independent of the
  // namespace prefix the handler writes, and finds the size as a whole number and not as part of a
  // longer one.
  EXPECT_NE(props->body.find("getcontentlength>" + std::to_string(large.size()) + "<"), std::string::npos)
      << props->body;

  // Destination is a full URL, prefix included. Nothing is at the target yet, hence 201 and not
  // 204.
  auto mv = Do("MOVE", "up/small.txt", "", {{"Destination", base_ + "up/moved.txt"}});
  ASSERT_TRUE(mv) << mv.error().Text();
  EXPECT_EQ(mv->status, 201) << mv->body;
  EXPECT_FALSE(OnB("up/small.txt"));
  EXPECT_EQ(OnB("up/moved.txt").value_or("<none>"), small);
  // Reading under the new name shows that the move is visible through A's caches as well as on B's
  // disk.
  auto moved = Do("GET", "up/moved.txt");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 200);
  EXPECT_EQ(moved->body, small);

  auto del = Do("DELETE", "up/large.bin");
  ASSERT_TRUE(del) << del.error().Text();
  EXPECT_EQ(del->status, 204) << del->body;
  EXPECT_FALSE(OnB("up/large.bin"));
  // This must be 404 although part of the file was read through the cache earlier; a stale
  // directory entry or cached chunk must not answer for it.
  auto gone = Do("GET", "up/large.bin");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404) << "the directory cache still knows a deleted file";
}

// A 300 MiB file: its first 256 MiB are cached in 64 chunks by the first
// read, so the second read asks B only for what lies beyond.
TEST_F(WebDavOverB, ALargeFileReadTwiceComesFromTheCacheTheSecondTime) {
  const int64_t size = int64_t{300} << 20;
  const std::string data = Pattern(static_cast<size_t>(size), 11);
  PutOnB("big.bin", data);
  // The expected digest is computed from memory, so both passes are held against the original
  // bytes and not against each other.
  const std::string want = Sha256(data);
  for (int pass = 1; pass <= 2; ++pass) {
    int status = 0;
    int64_t got = 0;
    std::string digest = GetDigest("big.bin", &status, &got);
    ASSERT_EQ(status, 200) << "pass " << pass;
    ASSERT_EQ(got, size) << "pass " << pass;
    EXPECT_TRUE(digest == want) << "pass " << pass << ": the bytes differ";
    auto served = TakeServed();
    int below = 0, beyond = 0;
    // A request counts as below when its range starts inside the part that can be cached. A start
    // exactly at kCacheMaxSize counts as beyond, and so does a request without a range, whose
    // start is -1.
    for (const auto& s : served) (s.start >= 0 && s.start < app::kCacheMaxSize ? below : beyond)++;
    if (pass == 1) {
      EXPECT_GT(below, 0);
      // Chunks are checked against B on the cache's own task.
      ASSERT_TRUE(files_->WaitVerified(std::chrono::seconds(120))) << "chunks still unchecked after 120 s";
      // The size must equal the limit exactly: the file is larger than the limit, so the cache
      // fills up and the last 44 MiB stay out. The wait before this also matters for the second
      // pass, which should not begin while chunks are still unchecked.
      EXPECT_EQ(files_->GetCacheSize(), app::kCacheMaxSize) << "not every chunk verified";
    } else {
      // TakeServed emptied the list after the first pass, so these counts come from the second
      // read alone.
      EXPECT_EQ(below, 0) << "the second read asked B for cached bytes";
      EXPECT_GT(beyond, 0) << "the bytes beyond 256 MiB come from B";
    }
  }
}

// Through the handler's file system, the open forms B's file API cannot
// express are refused and leave B's file as it was; the ones it can are
// mapped onto stat, create and read-write.
TEST_F(WebDavOverB, OpeningForWritingKeepsWhatTheDeviceCannotDo) {
  PutOnB("keep/there.txt", "old");
  // The adapter is called directly and not over HTTP, because a WebDAV request has no way to state
  // open flags such as O_APPEND or O_EXCL.
  auto dav = webdav::FromNetFs(fs_);
  const auto ctx = base::Background();
  // The refused cases all aim at the existing file, so a wrongly accepted open could damage it;
  // the cases that create use names not yet on B.
  struct Case {
    const char* what;
    std::string name;
    int flags;
    // Empty: opened; else the error it gives.
    std::optional<base::Error> refused;
  } cases[] = {
      {"exclusive create of an existing file", "private/keep/there.txt", O_WRONLY | O_CREAT | O_EXCL, base::ErrExist()},
      {"append", "private/keep/there.txt", O_WRONLY | O_APPEND, app::api::ErrNotSupported()},
      {"create without truncation", "private/keep/there.txt", O_WRONLY | O_CREAT, app::api::ErrNotSupported()},
      {"read-only create", "private/keep/there.txt", O_RDONLY | O_CREAT, app::api::ErrNotSupported()},
      {"exclusive create of a new file", "private/keep/new.syn", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, std::nullopt},
      {"create and truncate a missing file", "private/keep/made.txt", O_WRONLY | O_CREAT | O_TRUNC, std::nullopt},
      {"read-only open", "private/keep/there.txt", O_RDONLY, std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = dav->OpenFile(ctx, c.name, c.flags, 0644);
    if (c.refused) {
      ASSERT_FALSE(f) << c.what << " was opened";
      EXPECT_TRUE(f.error().Is(*c.refused)) << c.what << ": " << f.error().Text();
    } else {
      ASSERT_TRUE(f) << c.what << ": " << f.error().Text();
      // The file is closed without a write before B's disk is looked at, and a failing Close fails
      // the case.
      EXPECT_TRUE((*f)->Close()) << c.what;
    }
    // The old content is checked after each case, also those that open another file, so the
    // message names the first case that changed it.
    EXPECT_EQ(OnB("keep/there.txt").value_or("<none>"), "old") << c.what;
  }
  EXPECT_EQ(OnB("keep/new.syn").value_or("<none>"), "") << "the exclusive create made no empty file on B";
  EXPECT_EQ(OnB("keep/made.txt").value_or("<none>"), "");
}

}  // namespace webdav_over_b
}  // namespace
}  // namespace quillora::tests::appnode
