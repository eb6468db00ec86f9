// The remote device file system against another device's file router
// served on loopback over scratch roots: the requests it writes, what it
// makes of the answers (also of canned odd ones), its open files and the
// remote explorer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/api/errors.h"
#include "app/netdircache.h"
#include "app/netfilecache.h"
#include "app/remotefs.h"
#include "device/explorer.h"
#include "lib/httpserver/recorder.h"
#include "lib/httpserver/server.h"
#include <thread>
#include "sdkbase/errscope/errscope.h"
#include "tests/testdevice/pathresolverdouble.h"
#include "tests/testdevice/testdevice.h"
#include "tests/testdevice/transportdouble.h"

namespace quillora::app {
namespace remotefs_test {

namespace td = tests::testdevice;
namespace fsys = std::filesystem;
using nlohmann::json;

// Device B's id. It heads each remote path the file system builds, so "private/a" becomes
// "/TDREMOTEB/private/a", and LoopTransport expects every stream to be asked for under it.
constexpr std::string_view kB = "TDREMOTEB";

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void WriteFile(const std::string& p, std::string_view data) {
  fsys::create_directories(fsys::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Fills n bytes from a linear congruential sequence, so the same n and seed give the same data on
// every run. The top byte is taken because the low bits of such a sequence modulo 2^32 repeat
// after few steps.
std::string Pattern(size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Lowercase hex, high nibble first: the byte 0xAF becomes "af". It works out the digest apart from
// the device, so a hash from the device can be checked against it.
std::string Sha256Hex(std::string_view d) {
  unsigned char md[32];
  unsigned n = 0;
  EVP_Digest(d.data(), d.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// A scratch folder, removed at the end.
struct TempDir {
  // Empty when the folder could not be made; mkdtemp writes the final name into its argument,
  // which is why the constructor keeps a writable string.
  std::string path;
  TempDir() {
    std::string t = (fsys::temp_directory_path() / "remotefs-XXXXXX").string();
    path = ::mkdtemp(t.data()) ? t : "";
  }
  // The error_code form keeps a failed removal from throwing out of the destructor.
  ~TempDir() {
    std::error_code ec;
    fsys::remove_all(path, ec);
  }
};

// Streams to B are plain TCP connections to B's router.
class LoopTransport final : public td::TransportDouble {
 public:
  // Filled in by SetUp once the listener is bound, since the system picks the port.
  std::string addr;
  // Counts the streams handed out; a refused one is not counted. Compared with Total(), it shows
  // whether each request had a stream of its own.
  std::atomic<int> opened{0};
  std::atomic<bool> refuse{false};

  base::Result<base::ConnPtr> OpenStream(const base::ContextPtr&, std::string_view user, std::string_view id,
                                         api::DeviceType, api::AccessType access) override {
    // Checked before the expectations and the counter, so a refused stream leaves no trace but its
    // error.
    if (refuse.load()) return base::Fail("no link");
    EXPECT_EQ(user, "user-1");
    EXPECT_EQ(id, kB);
    EXPECT_EQ(access, 511u);
    ++opened;
    return base::Dial("tcp", addr);
  }
};

// Builds both ends in one process. Device B gets an explorer over two scratch roots, and its file
// router is served on a loopback port; device A gets the transport that dials that port and the
// file system under test. Requests thus cross a real connection, and a test can look at the
// request counts, at B's disk or at the result A hands back. Canned() cuts B's router out and
// leaves the rest in place.
class RemoteFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = td::TestDevice::New(td::Options{.device_id = std::string(kB)});
    ASSERT_TRUE(b) << b.error().Text();
    b_ = std::move(*b);
    b_->SetPathResolver(&resolver_);
    // Each root's name is also its folder's name under the scratch folder, so the remote path
    // "/private/x" lies on disk at Abs("private/x").
    for (const char* name : {"private", "dl"}) {
      fsys::create_directories(fsys::path(tmp_.path) / name);
      sdkbase::message::DeviceRoot r;
      r.Name = name;
      r.AbsPath = (fsys::path(tmp_.path) / name).string();
      r.DisplayName = name;
      roots_[name] = r;
    }
    // Moves inside B are plain renames here.
    b_->hooks.LocalMove = [](const base::ContextPtr&, const std::vector<std::string>& sources, std::string_view dest,
                             std::string_view, std::string_view name) -> base::Result<api::FileJobKeys> {
      // An empty name keeps the source's own file name: "/r/private/f" moved to "/r/dl" ends as
      // "/r/dl/f", and with the name "g" as "/r/dl/g". Both roots share one scratch folder, so a
      // plain rename can move between them.
      for (const std::string& s : sources) {
        std::string to = std::string(dest) + "/" + (name.empty() ? fsys::path(s).filename().string() : std::string(name));
        std::error_code ec;
        fsys::rename(s, to, ec);
        if (ec) return base::Fail(ec.message());
      }
      return api::FileJobKeys{};
    };
    ex_ = device::newDeviceExplorer("user-1", roots_, false, *b_);
    ASSERT_TRUE(ex_);
    api::HttpHandler inner = ex_->FileRouter();
    // Each request is recorded before it is answered, canned ones included. By the time a client
    // call has its answer, the counts and the last headers already hold that request.
    server_ = std::make_unique<httpserver::Server>([this, inner](httpserver::ResponseWriter& w, httpserver::Request& r) {
      {
        // The handler runs while the test's own thread may be reading the counters, so they are
        // changed under the lock. The block ends before the answer is made, so the lock is not
        // held during file work.
        std::lock_guard<std::mutex> l(mu_);
        counts_[r.method + " " + r.path]++;
        ++total_;
        last_headers_ = r.header;
        last_query_ = r.raw_query;
      }
      if (canned_ && canned_(w, r)) return;
      inner(w, r);
    });
    // Port 0 lets the system choose a free port. The address has to be read before the listener is
    // moved into Start.
    auto l = base::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Text();
    tr_.addr = (*l)->ListenAddr().String();
    httpserver::ConnOptions opts;
    opts.origin = [](const base::Conn& c) {
      return base::Origin{base::OriginKind::kLocal, c.RemoteAddr().String(), {}};
    };
    server_->Start(std::move(*l), opts);

    auto a = td::TestDevice::New(td::Options{.device_id = "TDLOCALA"});
    ASSERT_TRUE(a) << a.error().Text();
    a_ = std::move(*a);
    // A gets a pointer to a fixture member, and TearDown closes A while that member still exists.
    a_->SetTransport(&tr_);
    dev_.DeviceId = std::string(kB);
    dev_.DeviceHash = "hash-b";
    // The roots carry B's absolute paths. The stream upload's destination and the remote
    // explorer's ToAbs are expected to come out as such paths.
    dev_.RootPaths = roots_;
    fs_ = std::make_shared<RemoteNetFileSystem>(*a_, "sess", "user-1", "1", dev_);
  }
  // Takes things down from the client side: first the file system, then the server, then the
  // explorer whose router the server calls, and the devices last. The pointers are tested because
  // TearDown also runs after SetUp has stopped at a failed assertion.
  void TearDown() override {
    fs_.reset();
    if (server_) (void)server_->Close();
    ex_.reset();
    if (a_) (void)a_->Close();
    if (b_) (void)b_->Close();
  }

  // The key is the method, a space and the path without its query, such as "POST
  // /api/file/basic/list/". A key not seen yet counts as 0.
  int Count(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    return counts_[key];
  }
  int Total() {
    std::lock_guard<std::mutex> l(mu_);
    return total_;
  }
  std::string Abs(const std::string& rel) { return tmp_.path + "/" + rel; }
  // Answers every request with status and body.
  void Canned(int status, std::string body, base::Headers h = {}) {
    // The lambda keeps its own copies, so it can answer any number of requests. Headers go in
    // before WriteHeader, which sends the head off. Returning true keeps the request from B's
    // router; a later call replaces the answer.
    canned_ = [=](httpserver::ResponseWriter& w, httpserver::Request&) {
      for (const auto& [k, vs] : h) {
        for (const auto& v : vs) w.Header().Add(k, v);
      }
      w.WriteHeader(status);
      (void)w.Write(body);
      return true;
    };
  }

  // Declared first and so destroyed last: the folder is removed after all that works on it is
  // gone.
  TempDir tmp_;
  // B holds a pointer to it, so it stands before b_ and outlives it.
  td::PathResolverDouble resolver_;
  std::unique_ptr<td::TestDevice> b_;
  std::unique_ptr<td::TestDevice> a_;
  api::RootMap roots_;
  std::shared_ptr<device::DeviceExplorer> ex_;
  std::unique_ptr<httpserver::Server> server_;
  LoopTransport tr_;
  sdkbase::message::UserDevice dev_;
  std::shared_ptr<RemoteNetFileSystem> fs_;
  // Empty by default. When set, it sees each request first, and a false result passes the request
  // on to B's router.
  std::function<bool(httpserver::ResponseWriter&, httpserver::Request&)> canned_;
  // Guards the counters and the last_ fields, which the server's handler writes.
  std::mutex mu_;
  std::map<std::string, int> counts_;
  int total_ = 0;
  base::Headers last_headers_;
  std::string last_query_;
};

// Checks the rule that a path may climb with ".." as long as its root stays in it.
// "private/a/../b" drops "a" and is fine, while "private/a/../../dl" loses "private" on the way
// and is invalid, though it would end in a real root. An empty path, or one of slashes alone,
// means the device itself.
TEST_F(RemoteFsTest, PathsBecomeOneRemoteFormAndNeverClimbAboveTheirRoot) {
  struct Case {
    std::string in;
    std::string want;  // "" : invalid path
  };
  const std::string d = "/" + std::string(kB);
  for (const Case& c : std::vector<Case>{{"/private/a/", d + "/private/a"},
                                         {"private/a", d + "/private/a"},
                                         {"private//a/./b", d + "/private/a/b"},
                                         {"private/a/../b", d + "/private/b"},
                                         {"///", d},
                                         {"", d},
                                         {"private/..", ""},
                                         {"../x", ""},
                                         {"private/a/../../dl", ""},
                                         {"/private/../../OTHER/x", ""}}) {
    auto r = fs_->remotePath(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.in << " gave " << *r;
      EXPECT_TRUE(r.error().Is(ErrInvalidPath())) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  // Refused before any request.
  auto st = fs_->StatNetFile(base::Background(), "private/../../OTHER/secret");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrInvalidPath()));
  EXPECT_FALSE(fs_->RemoveNetFile(base::Background(), "private/.."));
  // Both refusals above were made on this side: nothing reached B.
  EXPECT_EQ(Total(), 0);
}

// Walks one file through its life on B, from folder and upload to move and removal. After most
// steps it looks at B's disk or at the recorded request, so an operation that merely reports
// success does not pass. The steps build on each other and cannot be reordered.
TEST_F(RemoteFsTest, EveryOperationIsOneRequestOfTheFileApi) {
  const auto ctx = base::Background();
  const std::string data = Pattern(100000);
  // create folder, upload
  ASSERT_TRUE(fs_->MakeNetDir(ctx, "/private/up", 0755, {}));
  EXPECT_TRUE(fsys::is_directory(Abs("private/up")));
  EXPECT_EQ(Count("POST /api/file/basic/createFolder/"), 1);
  EXPECT_EQ(last_query_, "deviceId=" + std::string(kB));
  EXPECT_EQ(last_headers_.Get("REQUESTDEVICE"), "TDLOCALA");
  // Kept to show that the upload further down carries another token.
  const std::string token1 = last_headers_.Get("DEVICETOKEN");
  EXPECT_NE(token1, "");

  auto info = std::make_shared<netfs::SourceFile>();
  // The announced size has to equal what the reader yields; a shorter body is an error, as a later
  // test shows.
  info->FileSize = static_cast<int64_t>(data.size());
  // Milliseconds since the epoch; the stat below must return this very time.
  info->FileTime = 1600000000000;
  base::StringReader r(data);
  ASSERT_TRUE(fs_->UploadNetFile(ctx, "/private/up/f.bin", false, nullptr, info, r));
  EXPECT_EQ(ReadFile(Abs("private/up/f.bin")), data);
  EXPECT_EQ(Count("POST /api/file/basic/upload/"), 1);
  EXPECT_NE(last_headers_.Get("DEVICETOKEN"), token1) << "a fresh token per request";

  // stat, list, hash, range hash
  auto st = fs_->StatNetFile(ctx, "/private/up/f.bin");
  ASSERT_TRUE(st) << st.error().Text();
  // The result keeps the path as the caller wrote it, leading slash included and without the
  // device id. The listing further down is asked for without the slash, and its entry comes back
  // without one too.
  EXPECT_EQ((*st)->Path(), "/private/up/f.bin");
  EXPECT_EQ((*st)->Size(), static_cast<int64_t>(data.size()));
  EXPECT_EQ((*st)->ModTime(), base::TimePoint(std::chrono::milliseconds(1600000000000)));
  EXPECT_FALSE((*st)->IsDir());
  auto list = fs_->ListNetFile(ctx, "private/up");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]->Path(), "private/up/f.bin");
  auto roots = fs_->ListNetFile(ctx, "/");
  ASSERT_TRUE(roots) << roots.error().Text();
  // Listing "/" yields the device's roots, here "private" and "dl".
  EXPECT_EQ(roots->size(), 2u);
  auto h = fs_->HashNetFile(ctx, "private/up/f.bin", netfs::kHashSHA256);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(*h, Sha256Hex(data));
  // The two numbers are offset and length, not offset and end: the hash covers bytes 10 to 109, as
  // the substr below does.
  auto ri = fs_->rangeInfo(ctx, "private/up/f.bin", 10, 100);
  ASSERT_TRUE(ri) << ri.error().Text();
  EXPECT_EQ(ri->fileSize, std::to_string(data.size()));
  EXPECT_EQ(ri->hashValue, Sha256Hex(std::string_view(data).substr(10, 100)));

  // ranged read and header request
  auto rr = fs_->openRangeFile(ctx, "private/up/f.bin", 1000, 5000, static_cast<int64_t>(data.size()));
  ASSERT_TRUE(rr) << rr.error().Text();
  auto got = base::ReadAll(**rr);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, data.substr(1000, 5000));
  // A Range header names its last byte inclusively, so offset 1000 with length 5000 ends at 1000 +
  // 5000 - 1 = 5999.
  EXPECT_EQ(last_headers_.Get("Range"), "bytes=1000-5999");
  (void)(*rr)->Close();
  auto et = fs_->etagFile(ctx, "private/up/f.bin");
  ASSERT_TRUE(et) << et.error().Text();
  // The served path has the device id in front, although the caller gave none.
  EXPECT_EQ(Count("HEAD /fileserve/" + std::string(kB) + "/private/up/f.bin"), 1);

  // move, remove
  ASSERT_TRUE(fs_->Rename(ctx, "private/up/f.bin", "dl/g.bin"));
  EXPECT_EQ(ReadFile(Abs("dl/g.bin")), data);
  EXPECT_FALSE(fsys::exists(Abs("private/up/f.bin")));
  ASSERT_TRUE(fs_->RemoveNetFile(ctx, "dl/g.bin"));
  EXPECT_FALSE(fsys::exists(Abs("dl/g.bin")));

  // a symlink sends nothing
  const int before = Total();
  EXPECT_TRUE(fs_->CreateNetSymlink(ctx, "private/l", "x"));
  EXPECT_EQ(Total(), before);
  // One stream for each request: none is used again, and none is opened without a request.
  EXPECT_EQ(tr_.opened.load(), Total());
}


// What odd answers of a device become.
TEST_F(RemoteFsTest, AnswersOfTheDeviceBecomeTheirErrors) {
  const auto ctx = base::Background();
  // One canned answer, the operation run against it and the error that must come out.
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::function<base::Status()> op;
    std::string want;  // "" : success; else the error's text contains it
    // Compared, like the scope, just for the rows that name a scope.
    int64_t code = 0;
    std::string scope;
  };
  // Drops the value and keeps the error, so that operations with different result types fit into
  // one table.
  auto status = [](const auto& r) -> base::Status {
    if (!r) return base::Fail(r.error());
    return {};
  };
  std::function<base::Status()> stat = [&] { return status(fs_->StatNetFile(ctx, "private/x")); };
  std::function<base::Status()> list = [&] { return status(fs_->ListNetFile(ctx, "private")); };
  std::function<base::Status()> hash = [&] { return status(fs_->HashNetFile(ctx, "private/x", "md5")); };
  std::function<base::Status()> remove = [&] { return fs_->RemoveNetFile(ctx, "private/x"); };
  // This one reply serves two rows. From a stat it has to become ErrNotExist; from a listing it
  // stays a scoped error with code -3 and must not count as ErrNotExist, though its text says the
  // same.
  const std::string missing = R"({"error":"stat x: file does not exist","success":-3,"scope":"filebasic"})";
  // A success code without an error text is no failure, so 7 passes. With both texts present, the
  // detail has to show up in the error. 4294967296 is 2^32, the first value that no longer fits 32
  // bits, while 420.0 is a whole number despite its spelling and is accepted.
  for (const Case& c : std::vector<Case>{
           {"stat of a missing file", 200, missing, stat, "file does not exist"},
           {"list with the same reply", 200, missing, list, "file does not exist", -3, "filebasic"},
           {"success code without error", 200, R"({"success":7})", remove, ""},
           {"remove failing", 200, R"({"error":"busy","detail":"d1","success":-9,"scope":"s"})", remove, "d1", -9, "s"},
           {"no result", 200, R"({})", stat, "response result empty"},
           {"no result for a list", 200, R"({})", list, "response result empty"},
           {"no result for a hash", 200, R"({})", hash, "response result empty"},
           {"bad time", 200, R"({"result":{"entries":[{"name":"x","size":"3","modifiedTick":"12x"}]}})", stat, "invalid"},
           {"no time", 200, R"({"result":{"entries":[{"name":"x","size":"3"}]}})", stat, ""},
           {"bad size fails the list", 200,
            R"({"result":{"entries":[{"name":"a","size":"1","modifiedTick":"5"},{"name":"b","size":"z","modifiedTick":"5"}]}})",
            list, "invalid syntax"},
           // A mode that is no 32-bit whole number is refused, never cast.
           {"fractional mode in a list", 200,
            R"({"result":{"entries":[{"name":"a","size":"1","modifiedTick":"5","mode":420.5}]}})", list, "mode"},
           {"huge mode in a list", 200,
            R"({"result":{"entries":[{"name":"a","size":"1","modifiedTick":"5","mode":1e300}]}})", list, "mode"},
           {"negative mode in a stat", 200,
            R"({"result":{"entries":[{"name":"x","size":"1","modifiedTick":"5","mode":-1}]}})", stat, "mode"},
           {"mode past 32 bits in a stat", 200,
            R"({"result":{"entries":[{"name":"x","size":"1","modifiedTick":"5","mode":4294967296}]}})", stat, "mode"},
           {"whole mode written as a fraction", 200,
            R"({"result":{"entries":[{"name":"x","size":"1","modifiedTick":"5","mode":420.0}]}})", stat, ""},
           {"not JSON", 200, "<html>", stat, "invalid"},
           {"status with a body", 502, "bad gateway here", stat, "bad gateway here"},
           {"status without a body", 500, "", stat, "request error:500"},
       }) {
    // No cache is set in this test, so each operation really asks for the new answer.
    Canned(c.status, c.body);
    auto st = c.op();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    // Looks for a part of the text, so wording around it may change without breaking the table.
    EXPECT_NE(st.error().Text().find(c.want), std::string::npos) << c.name << ": " << st.error().Text();
    if (c.name == "stat of a missing file") {
      EXPECT_TRUE(st.error().Is(base::ErrNotExist())) << c.name;
    }
    if (!c.scope.empty()) {
      // The scoped error is searched for within the returned one, so it may be wrapped.
      auto* se = sdkbase::errscope::FindScopeErr(st.error());
      ASSERT_NE(se, nullptr) << c.name;
      EXPECT_EQ(se->code, c.code) << c.name;
      EXPECT_EQ(se->scope, c.scope) << c.name;
      EXPECT_FALSE(st.error().Is(base::ErrNotExist())) << c.name;
    }
  }
}

// A name ending in ".syn" is dropped from a listing when the entry is a file. "d.syn" stays
// because its mode marks it as a folder, so the filter has to look at the mode as well as the
// name.
TEST_F(RemoteFsTest, ListingsLeaveOutResumeFilesButNotFoldersSoNamed) {
  Canned(200, R"({"result":{"entries":[
      {"name":"a.syn","size":"3","modifiedTick":"5","mode":420},
      {"name":"d.syn","size":"0","modifiedTick":"5","mode":2147484141},
      {"name":"b","size":"","modifiedTick":"5","mode":420}]}})");
  auto l = fs_->ListNetFile(base::Background(), "private");
  ASSERT_TRUE(l) << l.error().Text();
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0]->Name(), "d.syn");
  EXPECT_TRUE((*l)[0]->IsDir());
  EXPECT_EQ((*l)[1]->Name(), "b");
  // An empty size reads as 0. Text that is no number, such as the "z" in the table above, fails
  // the whole listing instead.
  EXPECT_EQ((*l)[1]->Size(), 0);
}

// Offset 10 and length 100 are asked of a file of 50 bytes, so the request is cut to bytes 10 to
// 49, which is 40 bytes. The answer has to name just that range and the total 50. Letter case and
// blanks do not matter; another start, an unknown total or a missing header is refused.
TEST_F(RemoteFsTest, ARangedReadTakesOnlyTheExactContentRange) {
  struct Case {
    std::string contentRange;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"bytes 10-49/50", true},
                                         {"BYTES 10 - 49 / 50", true},
                                         {"bytes 0-49/50", false},
                                         {"bytes 10-49/*", false},
                                         {"", false}}) {
    base::Headers h;
    if (!c.contentRange.empty()) h.Set("Content-Range", c.contentRange);
    // The body has the right 40 bytes in every case, so the header alone decides.
    Canned(206, std::string(40, 'x'), h);
    auto r = fs_->openRangeFile(base::Background(), "private/f", 10, 100, 50);
    // Holds for the refused cases too, as the request is sent before the answer can be judged.
    EXPECT_EQ(last_headers_.Get("Range"), "bytes=10-49");
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.contentRange;
    if (!c.ok) {
      EXPECT_TRUE(r.error().Is(ErrRangeNotSupported())) << r.error().Text();
      continue;
    }
    auto all = base::ReadAll(**r);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 40u);
  }
}

// Announces 100 bytes and delivers 90. The caller has to get an error, and B must not keep the
// partial file under its final name.
TEST_F(RemoteFsTest, AnUploadShorterThanAnnouncedFailsAndLeavesNoFile) {
  auto info = std::make_shared<netfs::SourceFile>();
  info->FileSize = 100;
  base::StringReader r(std::string(90, 'a'));
  auto st = fs_->UploadNetFile(base::Background(), "private/short.bin", false, nullptr, info, r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrSizeNotMatch())) << st.error().Text();
  // Give the device the time to finish whatever it had started.
  for (int i = 0; i < 50 && server_->ActiveConns() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The wait above lasts at most 50 times 20 ms, one second. Without it this check could pass
  // simply because B had not got round to writing yet.
  EXPECT_FALSE(fsys::exists(Abs("private/short.bin")));
}

// The transport's own error has to come through with its text unchanged.
TEST_F(RemoteFsTest, NoStreamIsTheError) {
  tr_.refuse = true;
  auto st = fs_->StatNetFile(base::Background(), "private");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no link");
}

TEST_F(RemoteFsTest, AFolderOfManyEntriesIsListedWhole) {
  fsys::create_directories(Abs("private/many"));
  for (int i = 0; i < 1000; ++i) WriteFile(Abs("private/many/f" + std::to_string(i)), "x");
  auto l = fs_->ListNetFile(base::Background(), "private/many");
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(l->size(), 1000u);
  // The size alone would not notice one entry listed twice and another missing; 1000 different
  // names rule that out.
  std::set<std::string> names;
  for (auto& e : *l) names.insert(e->Name());
  EXPECT_EQ(names.size(), 1000u);
  EXPECT_TRUE(fs_->StatNetFile(base::Background(), "private/many/f999"));
}

// Counts the list requests to see what the cache answers by itself. Two listings of one folder
// cost a single request. A rename inside the folder makes the next listing the second, the first
// look at "dl/b" is the third, and a rename across folders makes both be fetched again, five in
// all.
TEST_F(RemoteFsTest, ChangesFlushTheListingsTheyTouch) {
  auto dc = std::make_shared<NetDirCache>(
      [w = std::weak_ptr<RemoteNetFileSystem>(fs_)]() -> base::Result<std::shared_ptr<NetCacheSystem>> {
        // The file system holds the cache, so the cache gets a weak pointer back; a shared one
        // would keep both alive for good.
        auto fs = w.lock();
        if (!fs) return base::Fail("gone");
        return std::shared_ptr<NetCacheSystem>(fs);
      },
      10);
  fs_->SetCache(dc, nullptr);
  const auto ctx = base::Background();
  WriteFile(Abs("private/a/one"), "1");
  fsys::create_directories(Abs("dl/b"));
  const std::string lists = "POST /api/file/basic/list/";
  ASSERT_TRUE(fs_->ListNetFile(ctx, "private/a"));
  ASSERT_TRUE(fs_->ListNetFile(ctx, "private/a"));
  EXPECT_EQ(Count(lists), 1);
  // Within one folder: that folder is listed again.
  ASSERT_TRUE(fs_->Rename(ctx, "private/a/one", "private/a/two"));
  auto l = fs_->ListNetFile(ctx, "private/a");
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0]->Name(), "two");
  EXPECT_EQ(Count(lists), 2);
  // Across folders: both.
  ASSERT_TRUE(fs_->ListNetFile(ctx, "dl/b"));
  EXPECT_EQ(Count(lists), 3);
  ASSERT_TRUE(fs_->Rename(ctx, "private/a/two", "dl/b/two"));
  ASSERT_TRUE(fs_->ListNetFile(ctx, "private/a"));
  l = fs_->ListNetFile(ctx, "dl/b");
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ(Count(lists), 5);
  // A root is found through the cache.
  auto root = fs_->StatNetFile(ctx, "/private");
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_TRUE((*root)->IsDir());
  // A root that B does not have is an error, not an empty folder.
  EXPECT_FALSE(fs_->StatNetFile(ctx, "/nothere"));
}

// --- open files

TEST_F(RemoteFsTest, FilesReadSeekAndListThroughTheDevice) {
  // Five MiB, of which the fourth is read. An offset that is ignored or lost between two reads
  // would give different bytes.
  const std::string data = Pattern(5 << 20, 3);
  WriteFile(Abs("private/big.bin"), data);
  for (int i = 0; i < 5; ++i) WriteFile(Abs("private/d/f" + std::to_string(i)), "x");
  auto f = fs_->OpenNetFile(base::Background(), "private/big.bin");
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_TRUE((*f)->Seek(3 << 20, base::Whence::kStart));
  std::string got(1 << 20, '\0');
  size_t n = 0;
  // One Read may return less than the buffer holds, so the loop goes on until it is full. A result
  // of 0 fails the test at once, as the loop would otherwise never end.
  while (n < got.size()) {
    auto r = (*f)->Read(std::span<char>(got.data() + n, got.size() - n));
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_GT(*r, 0u);
    n += *r;
  }
  EXPECT_EQ(got, data.substr(3 << 20, 1 << 20));
  EXPECT_TRUE((*f)->Readdir(0).error().Is(api::ErrNotSupported()));
  ASSERT_TRUE((*f)->Close());

  auto d = fs_->OpenNetFile(base::Background(), "private/d");
  ASSERT_TRUE(d) << d.error().Text();
  char b[4];
  // The counterpart of the file above: a folder can be listed but not read, a file read but not
  // listed.
  EXPECT_TRUE((*d)->Read(std::span<char>(b, 4)).error().Is(api::ErrNotSupported()));
  auto two = (*d)->Readdir(2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  // Reading two entries first does not use them up: a count of 0 still returns all five.
  auto all = (*d)->Readdir(0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 5u);
}

TEST_F(RemoteFsTest, OpenForWritingCreatesAMissingFileOnly) {
  const auto ctx = base::Background();
  // Without O_TRUNC a missing file is not created but refused. With it, the file stands on B,
  // empty, as soon as the open returns.
  EXPECT_TRUE(fs_->OpenWebDavFile(ctx, "private/x", O_WRONLY | O_CREAT, 0644).error().Is(api::ErrNotSupported()));
  auto f = fs_->OpenWebDavFile(ctx, "private/new.txt", O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_TRUE(fsys::exists(Abs("private/new.txt")));
  EXPECT_EQ(fsys::file_size(Abs("private/new.txt")), 0u);
}

// Truncation takes effect even when nothing is written: an empty body put
// over a file, or an empty file copied onto it, must leave it empty.
TEST_F(RemoteFsTest, AnExistingFileOpenedToBeTruncatedEndsEmptyWithoutAWrite) {
  // Uses a cache on purpose. An emptied file has to be empty on B's disk, and the size A reports
  // must follow, which fails if the old listing survives the truncation.
  const auto ctx = base::Background();
  fs_->SetCache(std::make_shared<NetDirCache>(
                    [w = std::weak_ptr<RemoteNetFileSystem>(fs_)]() -> base::Result<std::shared_ptr<NetCacheSystem>> {
                      auto fs = w.lock();
                      if (!fs) return base::Fail("gone");
                      return std::shared_ptr<NetCacheSystem>(fs);
                    },
                    10),
                nullptr);
  struct Case {
    int flags;
    std::string want;
  };
  const Case cases[] = {
      {O_WRONLY | O_TRUNC, ""},
      {O_RDWR | O_TRUNC, ""},
      {O_WRONLY | O_CREAT | O_TRUNC, ""},
      {O_RDWR | O_CREAT | O_TRUNC, ""},
      {O_WRONLY | O_TRUNC | O_NOFOLLOW, ""},
      {O_RDWR, "keep"},
      {O_RDONLY, "keep"},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("flags " + std::to_string(c.flags));
    // A folder per case: B's disk is written behind the listing's back.
    const std::string name = "private/t" + std::to_string(k++) + "/old.txt";
    WriteFile(Abs(name), "keep");
    // Puts the old size of 4 into the cache, so that a stale entry would show in the last check of
    // the loop.
    ASSERT_TRUE(fs_->StatNetFile(ctx, name));
    auto f = fs_->OpenWebDavFile(ctx, name, c.flags, 0644);
    ASSERT_TRUE(f) << f.error().Text();
    // A file opened for writing alone cannot be read, so the access mode is masked out and tested
    // first.
    if ((c.flags & O_ACCMODE) != O_WRONLY) {
      char b[8];
      auto n = (*f)->Read(std::span<char>(b, sizeof b));
      ASSERT_TRUE(n) << n.error().Text();
      EXPECT_EQ(std::string(b, *n), c.want.substr(0, *n)) << "a truncated file reads empty";
      // Completes the line above, which compares a prefix only: the read has to deliver all 4
      // bytes of "keep", or 0 after a truncation.
      EXPECT_EQ(*n, c.want.size());
    }
    ASSERT_TRUE((*f)->Close());
    EXPECT_EQ(ReadFile(Abs(name)), c.want);
    auto st = fs_->StatNetFile(ctx, name);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ((*st)->Size(), static_cast<int64_t>(c.want.size())) << "the listing still holds the old size";
  }
  // A write after the truncating open is the whole new content: one upload,
  // no emptying on top of it.
  std::string uploaded;
  // Stands in for the stream upload and writes straight to B's disk; dest is an absolute path
  // there. No upload request results from it, so such a request after Close could only come from a
  // separate emptying.
  fs_->SetStreamUploader([&](const base::ContextPtr&, easyrsync::StreamFactory&, base::Reader& r, int64_t, bool,
                             const std::string& dest) -> base::Result<int64_t> {
    auto all = base::ReadAll(r);
    if (!all) return base::Fail(all.error());
    uploaded = *all;
    WriteFile(dest, *all);
    return static_cast<int64_t>(all->size());
  });
  WriteFile(Abs("private/old.txt"), "keep");
  auto f = fs_->OpenWebDavFile(ctx, "private/old.txt", O_WRONLY | O_TRUNC, 0644);
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_TRUE((*f)->Write("new"));
  // Taken after the write and before Close, so the comparison below covers just what Close sends.
  const int uploads = Count("POST /api/file/basic/upload/");
  ASSERT_TRUE((*f)->Close());
  EXPECT_EQ(uploaded, "new");
  EXPECT_EQ(ReadFile(Abs("private/old.txt")), "new");
  EXPECT_EQ(Count("POST /api/file/basic/upload/"), uploads);
}

// Uploads through Write go to the content-defined upload; a stand-in here.
TEST_F(RemoteFsTest, CloseAfterWriteWaitsForTheUploadAndAnswersItsError) {
  struct Upload {
    std::string data;
    std::string dest;
  };
  auto seen = std::make_shared<Upload>();
  // Captured by reference and still empty in the first half; setting it later turns the same
  // uploader into a failing one.
  std::optional<base::Error> fail;
  fs_->SetStreamUploader([&, seen](const base::ContextPtr&, easyrsync::StreamFactory&, base::Reader& r, int64_t num,
                                   bool, const std::string& dest) -> base::Result<int64_t> {
    EXPECT_GT(num, 0);
    auto all = base::ReadAll(r);
    if (!all) return base::Fail(all.error());
    // Slow on purpose: Close must wait for this.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Stored after the delay. Were Close to return early, the checks behind it would find these
    // fields empty.
    seen->data = *all;
    seen->dest = dest;
    if (fail) return base::Fail(*fail);
    return static_cast<int64_t>(all->size());
  });
  WriteFile(Abs("private/w.txt"), "");
  {
    auto f = fs_->OpenWebDavFile(base::Background(), "private/w.txt", O_RDWR, 0);
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_TRUE((*f)->Write("first,"));
    ASSERT_TRUE((*f)->Write("second"));
    char b[2];
    // Once writing has begun, the file can no longer be read.
    EXPECT_TRUE((*f)->Read(std::span<char>(b, 2)).error().Is(ErrInvalidState()));
    EXPECT_TRUE((*f)->Close());
    // Two writes reach the uploader as one stream, in order.
    EXPECT_EQ(seen->data, "first,second");
    // The root's name has been replaced by its absolute path on B.
    EXPECT_EQ(seen->dest, Abs("private/w.txt"));
    auto st = (*f)->Stat();
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)->Size(), 12);
  }
  fail = base::Error("device full");
  auto f = fs_->OpenWebDavFile(base::Background(), "private/w.txt", O_RDWR, 0);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write("x"));
  auto c = (*f)->Close();
  ASSERT_FALSE(c) << "a failed upload is never reported as success";
  EXPECT_EQ(c.error().Text(), "device full");
}

// An upload that gives up in the middle: the Write that finds nobody reading
// answers why the upload ended, not merely that the pipe closed.
TEST_F(RemoteFsTest, AWriteAfterTheUploadFailedAnswersTheUploadsError) {
  fs_->SetStreamUploader([](const base::ContextPtr&, easyrsync::StreamFactory&, base::Reader& r, int64_t, bool,
                            const std::string&) -> base::Result<int64_t> {
    char b[3];
    (void)r.Read(std::span<char>(b, sizeof b));
    return base::Fail("signature stream refused");
  });
  WriteFile(Abs("private/cut.txt"), "");
  auto f = fs_->OpenWebDavFile(base::Background(), "private/cut.txt", O_RDWR, 0);
  ASSERT_TRUE(f) << f.error().Text();
  // Starts as a success so that the loop is entered; the first failed write ends it and leaves its
  // error here.
  base::Result<size_t> w = size_t{0};
  // The first writes may land before the upload gives up; a bounded number
  // of them must end with its error.
  for (int i = 0; i < 1000 && w; ++i) w = (*f)->Write("0123456789");
  ASSERT_FALSE(w) << "writes go on after the upload failed";
  EXPECT_EQ(w.error().Text(), "signature stream refused");
  // Close repeats the upload's error even though a Write has already returned it.
  auto c = (*f)->Close();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "signature stream refused");
}

TEST_F(RemoteFsTest, AnUploadOutsideTheDevicesRootsIsRefused) {
  // Fails the test if it is ever called, so the refusal has to come before an upload starts.
  fs_->SetStreamUploader([](const base::ContextPtr&, easyrsync::StreamFactory&, base::Reader&, int64_t, bool,
                            const std::string&) -> base::Result<int64_t> {
    ADD_FAILURE() << "no upload expected";
    return 0;
  });
  // Makes the open succeed by reporting that the file exists. The root is still not among the
  // device's roots, so no absolute destination can be formed for it.
  Canned(200, R"({"result":{"entries":[{"name":"x","size":"0","modifiedTick":"5","mode":420}]}})");
  auto f = fs_->OpenWebDavFile(base::Background(), "norootlikethis/x", O_RDWR, 0);
  ASSERT_TRUE(f) << f.error().Text();
  (void)(*f)->Write("data");
  // The write's own result is left open above; what counts is that Close reports the invalid path.
  auto c = (*f)->Close();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrInvalidPath())) << c.error().Text();
}

// --- the explorer

TEST_F(RemoteFsTest, TheRemoteExplorerCopiesAndMovesThroughTheTransferEngine) {
  // What the engine was asked to do, copied out because the hook receives views.
  struct Call {
    std::vector<std::string> sources;
    std::string dest, name, action, user;
    bool direct;
  };
  std::vector<Call> calls;
  // Set on A, not on B: the transfer is run by the device on which the explorer lives. The hook
  // only records, so no file moves.
  a_->hooks.Rsync = [&](const base::ContextPtr&, const std::vector<std::string>& s, std::string_view d,
                        std::string_view n, std::string_view a, std::string_view u,
                        bool direct) -> base::Result<api::FileJobKeys> {
    calls.push_back({s, std::string(d), std::string(n), std::string(a), std::string(u), direct});
    return api::FileJobKeys{};
  };
  auto ex = CreateRemoteExplorer(*a_, "sess", "user-1", "1", dev_);
  // The explorer goes by a prefixed id of its own, while RelativeDeviceId gives the real one.
  EXPECT_EQ(ex->DeviceId(), "VIRTUAL_REMOTE_" + std::string(kB));
  EXPECT_EQ(ex->RelativeDeviceId(), kB);
  EXPECT_EQ(ex->UserDevice().DeviceId, "VIRTUAL_REMOTE_" + std::string(kB));
  EXPECT_EQ(ex->UserDevice().RootPaths.size(), 2u);
  EXPECT_EQ(ex->ToAbs({}), "");
  // The first part has to name a root of the device. An unknown root, like an empty list, gives ""
  // instead of a guessed path.
  EXPECT_EQ(ex->ToAbs({"nope", "a"}), "");
  EXPECT_EQ(ex->ToAbs({"private", "a", "b"}), Abs("private/a/b"));
  const std::string src = "/" + std::string(kB) + "/private/a";
  ASSERT_TRUE(ex->FileExplorer()->Copy(base::Background(), {src}, "/TDLOCALA/dl", "n", true));
  ASSERT_TRUE(ex->FileExplorer()->Move(base::Background(), {src}, "/TDLOCALA/dl", "", false));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].sources, std::vector<std::string>{src});
  EXPECT_EQ(calls[0].dest, "/TDLOCALA/dl");
  EXPECT_EQ(calls[0].name, "n");
  EXPECT_EQ(calls[0].action, "copy");
  EXPECT_EQ(calls[0].user, "user-1");
  EXPECT_TRUE(calls[0].direct);
  // Copy and Move share the one engine call and differ in the action word.
  EXPECT_EQ(calls[1].action, "move");
  // Everything else answers "not supported", also through the router.
  auto* fe = ex->FileExplorer();
  EXPECT_TRUE(fe->Mkdir(base::Background(), src, 0).error().Is(api::ErrNotSupported()));
  EXPECT_TRUE(fe->Delete(base::Background(), {src}, true).error().Is(api::ErrNotSupported()));
  EXPECT_TRUE(fe->Stat(base::Background(), {src}).error().Is(api::ErrNotSupported()));
  EXPECT_TRUE(fe->Open(src).error().Is(api::ErrNotSupported()));
  httpserver::Request req;
  req.method = "POST";
  req.path = req.raw_path = req.target = "/api/file/basic/stat/";
  req.body = httpserver::BodyFromString(json{{"paths", {src}}}.dump());
  req.content_length = -1;
  req.ctx = base::Background();
  httpserver::ResponseRecorder w;
  ex->FileRouter()(w, req);
  // Parses without exceptions: a broken body gives a discarded value, which the next check reports
  // together with the text.
  json j = json::parse(w.Body(), nullptr, false);
  ASSERT_TRUE(j.is_object()) << w.Body();
  // The router puts the refusal into the "success" field. The default 0 makes a missing field fail
  // as well.
  EXPECT_EQ(j.value("success", 0), -1005) << w.Body();
}

}  // namespace remotefs_test
}  // namespace quillora::app
