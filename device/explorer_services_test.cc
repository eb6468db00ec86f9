/*
 * Checks a device explorer against real files: hashing, ranged reads, folder listings, stars,
 * media hooks, search hooks, the sweep of leftovers and the WebDAV view. The fixture makes a
 * temporary folder with three roots and builds a test device and then an explorer over it; the
 * explorer goes first on the way down because it was built on the device. Tests lay out files
 * through disk paths and then ask for them through device paths, comparing bytes, error kinds and
 * what the doubles for cache and search were handed. The later tests concentrate on links and
 * swapped folders, where a read must end inside the user's roots or be refused.
 */
#include "device/explorer_services.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <tuple>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "actionlvdb/actiondb.h"
#include "app/api/errors.h"
#include "auto_close_db/db.h"
#include "device/explorer.h"
#include "easyrsync/localfs.h"
#include "easyrsync/mergedfs.h"
#include "lib/base/clock.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "lib/events/events.h"
#include "sdkbase/message/session.qpb.h"
#include "tests/durable/swapper.h"
#include "tests/testdevice/cachedouble.h"
#include "tests/testdevice/searchdouble.h"
#include "tests/testdevice/testdevice.h"

namespace quillora::device {
namespace {

namespace sfs = std::filesystem;
namespace td = tests::testdevice;
using namespace std::chrono_literals;

constexpr std::string_view kDev = "TD000001";
constexpr std::string_view kUser = "user-1";
// "0123456789hello world": the digests of "hello world" and "hello".
constexpr std::string_view kContent = "0123456789hello world";
constexpr std::string_view kMd5HelloWorld = "5eb63bbbe01eeed093cb22bb8f5acdc3";
constexpr std::string_view kSha1HelloWorld = "2aae6c35c94fcfb415dbe95f408b9ce91ee846ed";
constexpr std::string_view kSha256HelloWorld = "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9";
constexpr std::string_view kMd5Hello = "5d41402abc4b2a76b9719d911017c592";
constexpr std::string_view kMd5Content = "d8228f4e808887b4329038c718d98fe8";
// What a file outside the user's roots holds.
constexpr std::string_view kOutsideBytes = "bytes from outside the roots";

// Creates missing parent folders first, so a test can name a deep path directly. An existing file
// is truncated. The stream is a temporary that closes at the end of its statement, so the bytes
// are on disk before the next line of a test runs.
void WriteFile(const sfs::path& p, std::string_view data) {
  sfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Reads from the current position to the end, so after a Seek to 10 it gives the bytes from 10 on.
// A failed read is recorded as a test failure and yields an empty string; EXPECT is used because a
// fatal ASSERT cannot stand in a function that returns a value.
std::string ReadRest(base::Reader& r) {
  auto s = base::ReadAll(r);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? *s : std::string();
}

// A result without its value.
template <typename T>
base::Status StatusOf(const base::Result<T>& r) {
  if (r) return base::Ok();
  return base::Fail(r.error());
}

// Builds the path a caller sends, with the device ID as its first part: P("/home/a.txt") gives
// "/TD000001/home/a.txt" and P("") gives "/TD000001", the device itself. The argument needs its
// own leading slash.
std::string P(std::string_view rest) { return "/" + std::string(kDev) + std::string(rest); }

// Three roots ("home", "docs", "dl") in a temporary folder, served by an
// explorer over a test device of the given role.
class ExplorerServicesTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(api::DeviceType::DeviceTypeShare); }
  // The explorer is released before the device it was built on is closed. The folder goes last,
  // once neither uses it, and the error_code overload keeps a failed removal from throwing out of
  // the teardown.
  void TearDown() override {
    ex_.reset();
    if (app_) (void)app_->Close();
    std::error_code ec;
    sfs::remove_all(top_, ec);
  }

  // Can be called again in the middle of a test to change the role. The old explorer and device
  // are dropped and new ones made, so searchers, caches and stores set on the old explorer have to
  // be set again. It returns void because the ASSERT macros need that; a failed one leaves this
  // method, not the calling test body.
  void Build(api::DeviceType role) {
    ex_.reset();
    if (app_) (void)app_->Close();
    // The folder is made once per test and kept by later calls, so files written before a change
    // of role are still there afterwards.
    if (top_.empty()) {
      std::string t = "/tmp/exservices-XXXXXX";
      // mkdtemp replaces the six X characters in place, which is why it needs a writable string
      // and why t holds the final name afterwards.
      ASSERT_NE(mkdtemp(t.data()), nullptr);
      top_ = t;
    }
    td::Options o;
    o.device_id = std::string(kDev);
    o.device_type = role;
    auto app = td::TestDevice::New(o);
    ASSERT_TRUE(app) << app.error().Text();
    app_ = std::move(*app);
    api::RootMap roots;
    for (const char* name : {"home", "docs", "dl"}) {
      // The folder is made before the explorer sees the root, and the map key equals the root's
      // Name, the same word that follows the device ID in a request path.
      sfs::create_directories(top_ / name);
      sdkbase::message::DeviceRoot r;
      r.Name = name;
      r.AbsPath = (top_ / name).string();
      roots[name] = r;
    }
    ex_ = newDeviceExplorer(kUser, roots, false, *app_);
    ASSERT_NE(ex_, nullptr);
  }

  // The disk side of the same file that P names for a caller: Abs("home/a.txt") is the file that
  // P("/home/a.txt") asks for. The argument must not start with a slash, since joining an absolute
  // path would replace top_ altogether.
  sfs::path Abs(std::string_view root_rel) const { return top_ / std::string(root_rel); }

  // Through the local listener from this computer for "127.0.0.1", else
  // over a peer link.
  static base::ContextPtr From(std::string addr) {
    // The kind is worked out before addr is moved into the origin on the next line. The comparison
    // is exact, so another loopback spelling would count as a peer here.
    base::OriginKind k = addr == "127.0.0.1" ? base::OriginKind::kLocal : base::OriginKind::kPeer;
    return base::WithOrigin(base::Background(), {k, std::move(addr), {}});
  }

  sfs::path top_;
  std::unique_ptr<td::TestDevice> app_;
  // Declared after app_, so it is also destroyed before it if a test ends without the usual
  // teardown.
  std::shared_ptr<DeviceExplorer> ex_;
};

TEST_F(ExplorerServicesTest, HashOfFilesAndRanges) {
  WriteFile(Abs("home/a.txt"), kContent);
  sfs::create_directories(Abs("home/sub"));
  struct Case {
    std::string path, type;
    int64_t offset, length;
    std::string want;      // the digest, when no error is expected
    std::string want_err;  // the error text
  };
  // The content is 21 bytes long and "hello world" starts at offset 10. For a hash, both 0 and a
  // negative length mean "to the end", which is why 10+0 and 10+-1 cover the same 11 bytes. Type
  // names are matched by exact case, so "SHA256" is refused where "sha256" works, and the refusal
  // repeats the name as it was given.
  const std::vector<Case> cases = {
      {"/home/a.txt", "md5", 0, -1, std::string(kMd5Content), ""},
      {"/home/a.txt", "md5", 10, 0, std::string(kMd5HelloWorld), ""},
      {"/home/a.txt", "sha1", 10, -1, std::string(kSha1HelloWorld), ""},
      {"/home/a.txt", "sha256", 10, 0, std::string(kSha256HelloWorld), ""},
      {"/home/a.txt", "md5", 10, 5, std::string(kMd5Hello), ""},
      // Five bytes asked where three are left: the end of the file.
      {"/home/a.txt", "md5", 18, 5, "", "EOF"},
      {"/home/a.txt", "SHA256", 0, -1, "", "SHA256 not support"},
      {"/home/a.txt", "crc32", 0, -1, "", "crc32 not support"},
      {"/home/sub", "md5", 0, -1, "", "dir hash not support"},
      {"", "md5", 0, -1, "", "not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.type + " " + std::to_string(c.offset) + "+" + std::to_string(c.length));
    auto r = ex_->HashRange(base::Background(), P(c.path), c.type, c.offset, c.length);
    if (c.want_err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->hash, c.want);
      ASSERT_NE(r->info, nullptr);
      // The info describes the whole file, not the hashed range: with offset 10 and length 5 the
      // size is still 21.
      EXPECT_EQ(r->info->Size(), static_cast<int64_t>(kContent.size()));
      EXPECT_EQ(r->info->Name(), "a.txt");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want_err);
    }
  }
  auto whole = ex_->Hash(base::Background(), P("/home/a.txt"), "md5");
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(*whole, kMd5Content);

  // The text was compared in the table; this checks that the error is also the shared end-of-file
  // error, which callers can test for by identity. A range that runs past the end fails here
  // instead of giving the digest of the three bytes that are left.
  auto eof = ex_->HashRange(base::Background(), P("/home/a.txt"), "md5", 18, 5);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().Is(base::ErrEOF()));
  auto missing = ex_->Hash(base::Background(), P("/home/none.txt"), "md5");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist()));
  // The first part of a path must be this device's ID. The rest of the path names a file that
  // exists, so the error can come from the device part alone.
  auto other = ex_->Hash(base::Background(), "/OTHER/home/a.txt", "md5");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(api::ErrDeviceNotMatched()));
}

TEST_F(ExplorerServicesTest, OpenFileReadsTheRange) {
  WriteFile(Abs("home/a.txt"), kContent);
  struct Case {
    int64_t offset, length;
    std::string want;
  };
  // Lengths differ in meaning from those of HashRange: 0 reads nothing, and any negative number,
  // such as -7, reads to the end. Ranges are cut at the end of the file without an error, so 20+10
  // gives the one byte "d", and an offset of 30, past the 21 bytes, gives an empty read.
  const std::vector<Case> cases = {
      {0, -1, std::string(kContent)}, {10, 5, "hello"}, {10, 0, ""},   {10, -7, "hello world"},
      {0, 100, std::string(kContent)}, {30, -1, ""},    {20, 10, "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    auto r = ex_->OpenFile(base::Background(), P("/home/a.txt"), c.offset, c.length);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(ReadRest(**r), c.want);
    EXPECT_TRUE((*r)->Close());
  }
  // A negative offset is refused outright and not taken as 0 or counted from the end.
  auto neg = ex_->OpenFile(base::Background(), P("/home/a.txt"), -1, 5);
  ASSERT_FALSE(neg);
  auto missing = ex_->OpenFile(base::Background(), P("/home/none"), 0, -1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist()));
}

TEST_F(ExplorerServicesTest, OpenServesFilesFoldersAndTheRootList) {
  WriteFile(Abs("home/a.txt"), kContent);
  WriteFile(Abs("home/sub/b.txt"), "b");
  sfs::create_symlink("a.txt", Abs("home/link"));

  auto f = ex_->Open(P("/home/a.txt"));
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_TRUE((*f)->Seek(10, base::Whence::kStart));
  EXPECT_EQ(ReadRest(**f), "hello world");
  auto st = (*f)->Stat();
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->Name(), "a.txt");
  EXPECT_EQ((*st)->Size(), static_cast<int64_t>(kContent.size()));
  EXPECT_TRUE((*f)->Close());

  auto d = ex_->Open(P("/home"));
  ASSERT_TRUE(d) << d.error().Text();
  std::map<std::string, bool> names;  // name -> is a link
  // The folder has three entries and is read in parts of at most two, so the end comes as an
  // end-of-file error after the last part, not as an empty list. The bound of 10 rounds keeps a
  // listing that never ends from hanging the test. The map makes the check independent of the
  // order in which entries arrive.
  for (int i = 0; i < 10; i++) {
    auto part = (*d)->Readdir(2);
    if (!part) {
      EXPECT_TRUE(part.error().Is(base::ErrEOF())) << part.error().Text();
      break;
    }
    EXPECT_LE(part->size(), 2u);
    for (const auto& e : *part) names[e->Name()] = e->IsSymlink();
  }
  // The link is listed as a link of its own and not as the file it points to.
  EXPECT_EQ(names, (std::map<std::string, bool>{{"a.txt", false}, {"link", true}, {"sub", false}}));
  EXPECT_TRUE((*d)->Close());

  // The device itself: its roots as folders, no bytes.
  auto root = ex_->Open(P(""));
  ASSERT_TRUE(root) << root.error().Text();
  // A count of 0 asks for all entries in one call, so no end-of-file error is expected here,
  // unlike in the paged loop above.
  auto list = (*root)->Readdir(0);
  ASSERT_TRUE(list);
  std::vector<std::string> roots;
  for (const auto& e : *list) {
    EXPECT_TRUE(e->IsDir());
    roots.push_back(e->Name());
  }
  std::sort(roots.begin(), roots.end());
  EXPECT_EQ(roots, (std::vector<std::string>{"dl", "docs", "home"}));
  char buf[4];
  EXPECT_TRUE(!(*root)->Read(buf) && (*root)->Read(buf).error().Is(api::ErrNotSupported()));
  auto seek = (*root)->Seek(0, base::Whence::kStart);
  EXPECT_TRUE(!seek && seek.error().Is(api::ErrNotSupported()));

  struct Refusal {
    std::string path;
    const base::Error* want;
  };
  // A path without a leading slash is treated like an empty one. "/" has a slash but no device
  // part, so it fails as a device mismatch. An unknown root and an unknown file in a known root
  // give the same error.
  const std::vector<Refusal> refusals = {
      {"", &api::ErrEmptyPath()},
      {"home/a.txt", &api::ErrEmptyPath()},
      {"/OTHER/home/a.txt", &api::ErrDeviceNotMatched()},
      {"/", &api::ErrDeviceNotMatched()},
      {P("/nosuch/a.txt"), &base::ErrNotExist()},
      {P("/home/nosuch"), &base::ErrNotExist()},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.path);
    auto r = ex_->Open(c.path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Text();
  }
}

// A named pipe without a writer must not hold the request for good.
TEST_F(ExplorerServicesTest, ANamedPipeDoesNotHang) {
  const std::string fifo = Abs("home/pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The calls run on another thread because opening a pipe for reading normally blocks until a
  // writer appears, and the test has to be able to give up waiting. Only three flags come back, so
  // the handles are closed on that thread and the checks are made on this one.
  auto calls = std::async(std::launch::async, [&] {
    auto h = ex_->Hash(base::Background(), P("/home/pipe"), "md5");
    auto o = ex_->OpenFile(base::Background(), P("/home/pipe"), 0, -1);
    auto f = ex_->Open(P("/home/pipe"));
    return std::make_tuple(bool(h), bool(o), bool(f));
  });
  if (calls.wait_for(5s) != std::future_status::ready) {
    // Release each blocked open so that the test ends, then fail.
    for (int i = 0; i < 1000 && calls.wait_for(10ms) != std::future_status::ready; i++) {
      // Opening the write end without waiting fails at once when no reader is there, so the loop
      // never blocks itself. When it succeeds, a blocked open is let go, and the close that
      // follows gives its reader the end of the file.
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
    FAIL() << "an open of a named pipe blocked";
  }
  auto [h, o, f] = calls.get();
  EXPECT_TRUE(h);  // the digest of what the pipe held: nothing
  EXPECT_TRUE(o);
  EXPECT_TRUE(f);
}

// Opened without waiting, a named pipe is still read as usual: a read
// waits for the writer's bytes instead of failing at once.
TEST_F(ExplorerServicesTest, ANamedPipeIsReadAsUsual) {
  const std::string fifo = Abs("home/pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = ex_->Open(P("/home/pipe"));
  ASSERT_TRUE(f) << f.error().Text();
  auto o = ex_->OpenFile(base::Background(), P("/home/pipe"), 0, -1);
  ASSERT_TRUE(o) << o.error().Text();
  // This open succeeds because f and o already hold the read end. It must come before the reads:
  // with no writer at all, a read of a pipe reports the end of the file at once instead of
  // waiting. The descriptor stays open over both rounds for the same reason.
  const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(w, 0);
  // Both handles read the same pipe, so they take turns: each round consumes its five bytes before
  // the next one starts, and no bytes are left for the wrong reader.
  for (base::Reader* r : {static_cast<base::Reader*>(f->get()), static_cast<base::Reader*>(o->get())}) {
    auto got = std::async(std::launch::async, [r] {
      char buf[16];
      auto n = r->Read(buf);
      return n ? std::string(buf, *n) : "error: " + n.error().Text();
    });
    // Nothing written yet: the read waits (a read that does not wait ends
    // here with "resource temporarily unavailable").
    EXPECT_EQ(got.wait_for(50ms), std::future_status::timeout);
    ASSERT_EQ(::write(w, "hello", 5), 5);
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready) << "the read never ended";
    EXPECT_EQ(got.get(), "hello");
  }
  ::close(w);
}

// The status taken at the open answers the first Stat; later ones see the
// file as it is then.
TEST_F(ExplorerServicesTest, StatAfterTheFirstSeesTheFileNow) {
  WriteFile(Abs("home/grow.txt"), "abc");
  auto f = ex_->Open(P("/home/grow.txt"));
  ASSERT_TRUE(f) << f.error().Text();
  auto first = (*f)->Stat();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->Size(), 3);
  // Four bytes are appended to the three, which makes 7. The temporary stream is closed at the end
  // of the statement, so the file has grown before the second Stat.
  std::ofstream(Abs("home/grow.txt"), std::ios::app) << "defg";
  auto second = (*f)->Stat();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->Size(), 7);
}

TEST_F(ExplorerServicesTest, CleaningKeepsPathsInsideTheirRoot) {
  WriteFile(Abs("docs/a.txt"), "docs");
  WriteFile(top_ / "secret.txt", "secret");
  // '..' cannot climb above the device part, so no path reaches the
  // folder that holds the roots.
  auto f = ex_->OpenFile(base::Background(), P("/home/../docs/a.txt"), 0, -1);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(ReadRest(**f), "docs");
  EXPECT_TRUE((*f)->Close());
  // secret.txt lies beside the roots in top_. More ".." parts than there are folders to leave do
  // not bring a caller there, by either way of opening.
  for (const std::string& p : {P("/home/../../secret.txt"), P("/home/../../../secret.txt")}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(ex_->OpenFile(base::Background(), p, 0, -1));
    EXPECT_FALSE(ex_->Open(p));
  }
}

// On the client role a caller that is not a local access reaches only the
// root "dl", whatever the operation.
TEST_F(ExplorerServicesTest, ClientRoleLimitsRemoteCallersToDl) {
  Build(api::DeviceType::DeviceTypeUser);
  WriteFile(Abs("home/a.txt"), kContent);
  WriteFile(Abs("dl/d.txt"), kContent);
  const auto remote = From("10.9.8.7");
  const auto local = From("127.0.0.1");

  // The third context carries no origin at all and must be treated like the remote one: a caller
  // counts as local only when its origin says so.
  for (const auto& [ctx, home_ok] : std::vector<std::pair<base::ContextPtr, bool>>{
           {remote, false}, {local, true}, {base::Background(), false}}) {
    SCOPED_TRACE(home_ok ? "local" : "remote");
    auto h = ex_->Hash(ctx, P("/home/a.txt"), "md5");
    auto o = ex_->OpenFile(ctx, P("/home/a.txt"), 0, -1);
    auto op = OpenFor(*ex_, ctx, P("/home/a.txt"));
    auto t = ex_->RemoveTempFiles(ctx, {}, {P("/home/a.txt")});
    EXPECT_EQ(bool(h), home_ok);
    EXPECT_EQ(bool(o), home_ok);
    EXPECT_EQ(bool(op), home_ok);
    EXPECT_EQ(bool(t), home_ok);
    if (!home_ok) {
      // The refusal is the same error as for a path that does not exist, so a remote caller is not
      // told that the root is there.
      EXPECT_TRUE(h.error().Is(base::ErrNotExist()));
      EXPECT_TRUE(op.error().Is(base::ErrNotExist()));
    }
    if (o) {
      EXPECT_TRUE((*o)->Close());
    }
    EXPECT_TRUE(ex_->Hash(ctx, P("/dl/d.txt"), "md5"));
    auto dl = OpenFor(*ex_, ctx, P("/dl/d.txt"));
    EXPECT_TRUE(dl) << dl.error().Text();
  }
  // The methods without a request context count the caller as not local;
  // their variants with one follow the caller.
  auto s = std::make_shared<td::SearchRootDouble>();
  // The same double serves both roots, so a difference between the answers for home and dl can
  // only come from the rule on callers.
  ex_->SetSearcher("home", s);
  ex_->SetSearcher("dl", s);
  auto cache = std::make_shared<td::ImageCacheDouble>();
  // Failing with a text of its own marks a call that got as far as the cache. "made" cannot be
  // mistaken for the not-exist error of the rule.
  cache->OnGetImage = [](const api::MediaFile&, std::string_view, int, int) -> base::Result<api::HttpFilePtr> {
    return base::Fail("made");
  };
  ex_->SetImageCache(cache);
  for (const std::string root : {"home", "dl"}) {
    SCOPED_TRACE(root);
    const bool open = root == "dl";
    const std::string file = root == "dl" ? P("/dl/d.txt") : P("/home/a.txt");
    // The first six calls take no context and the last one carries the remote caller; the rule has
    // to treat them all alike. The list is filled before the first check, so each call has already
    // run when the loop starts.
    std::vector<base::Status> remote_calls = {
        StatusOf(ex_->Open(file)),
        StatusOf(ex_->GetCacheImage(file, 1, 1)),
        StatusOf(ex_->GetVideoFrame(file, "mov")),
        StatusOf(ex_->Search(root, "", "", "", "", "", 10)),
        StatusOf(ex_->Timeline(root, "image", "", 10)),
        StatusOf(ex_->SearchStatus(root)),
        ex_->IndexRoot(remote, root, ""),
    };
    for (size_t i = 0; i < remote_calls.size(); i++) {
      SCOPED_TRACE(i);
      const auto& r = remote_calls[i];
      // Past the rule, the doubles answer (or refuse) for themselves.
      EXPECT_EQ(!r && r.error().Is(base::ErrNotExist()), !open) << (r ? "ok" : r.error().Text());
    }
    EXPECT_TRUE(OpenFor(*ex_, local, file));
    EXPECT_TRUE(SearchFor(*ex_, local, root, "", "", "", "", "", 10));
    EXPECT_TRUE(TimelineFor(*ex_, local, root, "image", "", 10));
    EXPECT_TRUE(SearchStatusFor(*ex_, local, root));
    auto img = GetCacheImageFor(*ex_, local, file, 1, 1);
    EXPECT_EQ(img.error().Text(), "made");
  }
  // The storage role has no such rule.
  Build(api::DeviceType::DeviceTypeShare);
  EXPECT_TRUE(ex_->Open(P("/home/a.txt")));
  EXPECT_TRUE(ex_->Hash(remote, P("/home/a.txt"), "md5"));
}

// On the client role a caller from afar reaches "dl" alone, also through a
// link in "dl" that leads into another of the user's roots.
TEST_F(ExplorerServicesTest, ALinkInDlLeadsNowhereElseForARemoteCaller) {
  Build(api::DeviceType::DeviceTypeUser);
  WriteFile(Abs("home/a.txt"), kContent);
  sfs::create_directories(Abs("dl"));
  // The link's own path lies in dl and passes the check on the root's name. It is the place the
  // link leads to that decides, and so the error is "forbidden" and not "does not exist".
  sfs::create_symlink(Abs("home/a.txt"), Abs("dl/to_home"));
  auto remote = ex_->OpenFile(From("10.9.8.7"), P("/dl/to_home"), 0, -1);
  ASSERT_FALSE(remote);
  EXPECT_TRUE(remote.error().Is(api::ErrForbidden())) << remote.error().Text();
  EXPECT_FALSE(OpenFor(*ex_, From("10.9.8.7"), P("/dl/to_home")));
  EXPECT_FALSE(ex_->Stat(From("10.9.8.7"), {P("/dl/to_home")}));
  auto local = ex_->OpenFile(From("127.0.0.1"), P("/dl/to_home"), 0, -1);
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_EQ(ReadRest(**local), kContent);
  EXPECT_TRUE((*local)->Close());
}

// Adds a database-backed store of stars and recent items to the fixture. The store is given the
// explorer and the explorer is given the store, so the two have to be parted by hand in TearDown.
class ExplorerActionStoreTest : public ExplorerServicesTest {
 protected:
  void SetUp() override {
    // The base comes first: the database is placed inside top_, and the store needs the finished
    // ex_.
    ExplorerServicesTest::SetUp();
    auto db = auto_close_db::OpenDb((top_ / "db").string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    store_ = std::make_shared<actionlvdb::UserActionDB>(db_.get(), ex_, std::string(kDev), std::string(kUser), false,
                                                        clock_);
    // The explorer holds a plain pointer to clock_, a member of this fixture. That is sound
    // because the base teardown releases ex_ while the fixture, and so the clock, still exists.
    ex_->services_->clock = &clock_;
    ex_->SetActionDB(store_);
  }
  // The reverse of SetUp. The explorer lets go of the store first, then the store goes, and only
  // then the database, to which the store was given a raw pointer. The base teardown comes last
  // because it deletes the folder the database lives in.
  void TearDown() override {
    ex_->SetActionDB(nullptr);
    store_.reset();
    db_.reset();
    ExplorerServicesTest::TearDown();
  }

  // Lists the starred paths in the order the store returns them, which the callers compare as
  // well. A failed fetch is recorded as a test failure and gives an empty list.
  std::vector<std::string> StarPaths() {
    auto s = store_->FetchStars("", 100);
    EXPECT_TRUE(s) << s.error().Text();
    std::vector<std::string> out;
    if (s) {
      for (const auto& e : s->Entries) out.push_back(e.RootPath);
    }
    return out;
  }

  base::ManualClock clock_;
  std::unique_ptr<auto_close_db::DbWrapper> db_;
  std::shared_ptr<actionlvdb::UserActionDB> store_;
};

TEST_F(ExplorerActionStoreTest, StarsAndRecentItems) {
  WriteFile(Abs("home/a.txt"), "a");
  WriteFile(Abs("docs/b.txt"), "b");
  ASSERT_TRUE(ex_->AddStar(base::Background(), P("/home/a.txt")));
  // The path is cleaned before it is stored: "/docs/./x/../b.txt" becomes "/docs/b.txt", though no
  // folder x exists. The device part is dropped too, so a star is kept under the root's name.
  ASSERT_TRUE(ex_->AddStar(base::Background(), P("/docs/./x/../b.txt")));
  EXPECT_EQ(StarPaths(), (std::vector<std::string>{"/docs/b.txt", "/home/a.txt"}));
  ASSERT_TRUE(ex_->RemoveStar(base::Background(), P("/home/a.txt")));
  EXPECT_EQ(StarPaths(), (std::vector<std::string>{"/docs/b.txt"}));

  ASSERT_TRUE(ex_->AddRecent(base::Background(), "download", P("/home/a.txt")));
  auto recent = store_->FetchActions(0, 10);
  ASSERT_TRUE(recent) << recent.error().Text();
  ASSERT_EQ(recent->Entries.size(), 1u);
  EXPECT_EQ(recent->Entries[0].RootPath, "/home/a.txt");

  struct Refusal {
    std::string path;
    const base::Error* want;
  };
  // The device itself cannot be starred, with or without the slash at its end, and an unknown root
  // is refused. AddStar and AddRecent must agree on each of these errors.
  const std::vector<Refusal> refusals = {
      {"", &api::ErrEmptyPath()},
      {"/OTHER/home/a.txt", &api::ErrDeviceNotMatched()},
      {P(""), &api::ErrNotSupported()},
      {P("/"), &api::ErrNotSupported()},
      {P("/nosuch/a.txt"), &base::ErrNotExist()},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.path);
    auto s = ex_->AddStar(base::Background(), c.path);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(*c.want)) << s.error().Text();
    auto r = ex_->AddRecent(base::Background(), "open", c.path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Text();
  }
  // A star of a root that is gone can still be removed.
  EXPECT_TRUE(ex_->RemoveStar(base::Background(), P("/nosuch/a.txt")));
}

// No action store was set on this explorer. The file exists and its path is valid, so the refusal
// can only come from the missing store, also for the removal.
TEST_F(ExplorerServicesTest, StarsWithoutAStoreAreNotSupported) {
  Build(api::DeviceType::DeviceTypeUser);
  WriteFile(Abs("home/a.txt"), "a");
  for (auto s : {ex_->AddStar(base::Background(), P("/home/a.txt")),
                 ex_->RemoveStar(base::Background(), P("/home/a.txt")),
                 ex_->AddRecent(base::Background(), "open", P("/home/a.txt"))}) {
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(api::ErrNotSupported())) << s.error().Text();
  }
}

TEST_F(ExplorerServicesTest, RecentClickPostsItsEvent) {
  // The subscription is taken before the click, so the event cannot pass before anyone listens.
  // The file named below was never created: the click only reports the path it was given and does
  // not look it up.
  auto sub = app_->Logger().Subscribe(events::RecentClick);
  ex_->RecentClick(base::Background(), "upload", P("/home/a.txt"));
  auto ev = sub->Poll(10s);
  ASSERT_TRUE(ev) << ev.error().Text();
  EXPECT_EQ(ev->type, events::RecentClick);
  EXPECT_EQ(ev->data, (nlohmann::json{{"item", P("/home/a.txt")}, {"userToken", kUser}, {"action", "upload"}}));
  app_->Logger().Unsubscribe(sub);
}

// Stands for a finished picture from the cache. Its Stat always fails, so a modification time in
// an answer cannot have come from it and must be that of the source file.
class FakeHttpFile final : public api::HttpFile {
 public:
  base::Result<size_t> Read(std::span<char>) override { return size_t{0}; }
  base::Result<int64_t> Seek(int64_t, base::Whence) override { return int64_t{0}; }
  base::Status Close() override { return base::Ok(); }
  base::Result<std::vector<api::FileInfoPtr>> Readdir(int) override { return std::vector<api::FileInfoPtr>{}; }
  base::Result<api::FileInfoPtr> Stat() override { return base::Fail("no status"); }
};

TEST_F(ExplorerServicesTest, MediaHooksAskTheCache) {
  WriteFile(Abs("home/photos/a.jpg"), "jpg");
  sfs::create_directories(Abs("home/photos/sub"));
  struct stat st;
  ASSERT_EQ(::stat(Abs("home/photos/a.jpg").c_str(), &st), 0);

  // Asked before a cache is set: a valid picture still gets "not supported" until SetImageCache is
  // called.
  auto none = ex_->GetCacheImage(P("/home/photos/a.jpg"), 10, 20);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(api::ErrNotSupported()));

  auto cache = std::make_shared<td::ImageCacheDouble>();
  cache->OnGetImage = [](const api::MediaFile&, std::string_view, int, int) -> base::Result<api::HttpFilePtr> {
    return api::HttpFilePtr(std::make_unique<FakeHttpFile>());
  };
  cache->OnGetVideoFrame = [](const api::MediaFile&, std::string_view, std::string_view) {
    return base::Result<api::HttpFilePtr>(base::Fail("no frame"));
  };
  ex_->SetImageCache(cache);

  auto img = ex_->GetCacheImage(P("/home/photos/./a.jpg"), 10, 20);
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_NE(img->file, nullptr);
  // The time is the source file's, compared down to the nanosecond so that a value cut to whole
  // seconds would fail.
  EXPECT_EQ(img->mod_time.time_since_epoch(),
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  auto calls = cache->CallsOf("GetImage");
  ASSERT_EQ(calls.size(), 1u);
  // The cache gets the disk path, the cleaned path that starts at the root's name, and the two
  // sizes. The "./" of the request is in neither path.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{Abs("home/photos/a.jpg").string(), "home/photos/a.jpg", "10",
                                                     "20"}));

  auto frame = ex_->GetVideoFrame(P("/home/photos/a.jpg"), "mov");
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().Text(), "no frame");

  struct Refusal {
    std::string path;
    std::string want;
  };
  // The bare device path fails here as a device mismatch, unlike for stars, where it is "not
  // supported". Both media calls must refuse with the same text.
  const std::vector<Refusal> refusals = {
      {P("/home/photos/sub"), "dir not support"},
      {P(""), "device not matched"},
      {"/OTHER/home/photos/a.jpg", "device not matched"},
      {P("/nosuch/a.jpg"), "file does not exist"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.path);
    auto r = ex_->GetCacheImage(c.path, 1, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    auto v = ex_->GetVideoFrame(c.path, "mov");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Text(), c.want);
  }
  // Still the one call from the successful request: the four refused paths were turned away before
  // they reached the cache.
  EXPECT_EQ(cache->Count("GetImage"), 1u);

  cache->OnGetVideoFrame = [](const api::MediaFile&, std::string_view, std::string_view) -> base::Result<api::HttpFilePtr> {
    return api::HttpFilePtr(std::make_unique<FakeHttpFile>());
  };
  auto ok = ex_->GetVideoFrame(P("/home/photos/a.jpg"), "mov");
  ASSERT_TRUE(ok) << ok.error().Text();
  // The content type follows from the requested format, "mov", since the fake file offers no type
  // of its own.
  EXPECT_EQ(ok->content_type, "video/quicktime");
  EXPECT_EQ(cache->CallsOf("GetVideoFrame").back().args[2], "mov");
}

TEST(ExplorerServicesReduceSearchDir, Table) {
  struct Case {
    std::string dir, want;
  };
  // The device part is cut, and then the root's name if a slash follows it. Thus
  // "/TD000001/home/docs/2024" becomes "docs/2024", while "/TD000001/home" has no slash after the
  // root and stays "home". The slash also keeps "homework/x" whole, though it begins with "home".
  // The folder of another root keeps its root's name.
  const std::vector<Case> cases = {
      {"", ""},
      {"/TD000001", ""},
      {"/TD000001/", ""},
      {"/TD000001/home/", ""},
      {"/TD000001/home/docs/2024", "docs/2024"},
      {"/TD000001/home", "home"},
      {"/TD000001/homework/x", "homework/x"},
      {"/TD000001/other/x", "other/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReduceSearchDir("home", c.dir), c.want) << c.dir;
}

TEST_F(ExplorerServicesTest, SearchHooksUseTheRootsSearcher) {
  auto s = std::make_shared<td::SearchRootDouble>();
  std::string got_dir;
  s->OnSearch = [&](std::string_view, std::string_view, std::string_view, std::string_view dir, std::string_view,
                    int64_t) -> base::Result<api::SearchPage> {
    got_dir = dir;
    api::SearchPage p;
    p.total = 7;
    return p;
  };
  ex_->SetSearcher("home", s);
  auto r = ex_->Search("home", "image", "jpg", "cat", P("/home/docs/2024"), "", 10);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->total, 7);
  EXPECT_EQ(got_dir, "docs/2024");
  // got_dir still holds "docs/2024" from the search before, so an empty value proves that this
  // call reached the searcher with a folder reduced to nothing.
  ASSERT_TRUE(ex_->Search("home", "", "", "", P(""), "", 10));
  EXPECT_EQ(got_dir, "");

  // "docs" is a real root without a searcher and "nosuch" is no root at all; all four calls answer
  // both in the same way.
  for (const char* root : {"docs", "nosuch"}) {
    SCOPED_TRACE(root);
    auto a = ex_->Search(root, "", "", "", "", "", 10);
    auto b = ex_->Timeline(root, "image", "", 10);
    auto c = ex_->SearchStatus(root);
    auto d = ex_->IndexRoot(base::Background(), root, "");
    EXPECT_TRUE(!a && a.error().Is(api::ErrNotSupported()));
    EXPECT_TRUE(!b && b.error().Is(api::ErrNotSupported()));
    EXPECT_TRUE(!c && c.error().Is(api::ErrNotSupported()));
    EXPECT_TRUE(!d && d.error().Is(api::ErrNotSupported()));
  }

  std::string indexed;
  // IndexRoot does not index by itself but passes the work to this hook of the device, along with
  // the very searcher object that was set for the root.
  app_->hooks.IndexFsJob = [&](const base::ContextPtr&, std::string_view root, std::string_view,
                               api::SearchRootPtr searcher) {
    indexed = root;
    EXPECT_EQ(searcher, s);
    return base::Ok();
  };
  ASSERT_TRUE(ex_->IndexRoot(base::Background(), "home", "x"));
  EXPECT_EQ(indexed, "home");
}

TEST_F(ExplorerServicesTest, RemoveTempFilesSweepsLeftovers) {
  // These survive for different reasons: ".ops2" and plain names in the swept folder do not have a
  // leftover's ending, while "home/.syn" and the file in docs lie outside the folder that is
  // swept.
  const std::vector<std::string> kept = {"home/a/b.bin", "home/deep/keep.txt", "home/deep/.ops2", "home/.syn",
                                         "docs/c.syn.txt"};
  // A name counts by its ending, ".syn" or ".ops", whatever stands before it, as in
  // "r.pdf.4711.syn". The first two lie next to b.bin and go with the first call; the others need
  // the sweep of home/deep, which also enters its subfolders.
  const std::vector<std::string> gone = {"home/a/b.bin.syn", "home/a/b.bin.ops", "home/deep/x.syn",
                                         "home/deep/more/y.ops", "home/deep/r.pdf.4711.syn"};
  for (const auto& p : kept) WriteFile(Abs(p), "k");
  for (const auto& p : gone) WriteFile(Abs(p), "g");
  // A folder with a leftover's name must stay: the sweep removes files, not folders.
  sfs::create_directories(Abs("home/deep/dir.syn"));
  WriteFile(Abs("docs/other.ops"), "g");  // outside the swept folder
  WriteFile(Abs("docs/target.syn"), "t");
  // Puts docs within reach of the sweep by way of a link. The two leftovers written to docs above
  // would vanish if the sweep followed it.
  sfs::create_directory_symlink(Abs("docs"), Abs("home/deep/tolink"));

  // Only the leftovers of the named file.
  ASSERT_TRUE(ex_->RemoveTempFiles(base::Background(), {}, {P("/home/a/b.bin")}));
  EXPECT_FALSE(sfs::exists(Abs("home/a/b.bin.syn")));
  EXPECT_FALSE(sfs::exists(Abs("home/a/b.bin.ops")));
  EXPECT_TRUE(sfs::exists(Abs("home/a/b.bin")));
  EXPECT_TRUE(sfs::exists(Abs("home/deep/x.syn")));

  // The file in the last list does not exist and has no leftovers, which is not an error: there is
  // simply nothing to remove.
  ASSERT_TRUE(ex_->RemoveTempFiles(base::Background(), {P("/home/deep")}, {P("/home/nothing/there")}));
  for (const auto& p : gone) EXPECT_FALSE(sfs::exists(Abs(p))) << p;
  for (const auto& p : kept) EXPECT_TRUE(sfs::exists(Abs(p))) << p;
  EXPECT_TRUE(sfs::is_directory(Abs("home/deep/dir.syn")));
  // A link to a folder is not followed.
  EXPECT_TRUE(sfs::exists(Abs("docs/other.ops")));
  EXPECT_TRUE(sfs::exists(Abs("docs/target.syn")));

  // A folder entry that names a file is swept as that one entry.
  WriteFile(Abs("home/q.syn"), "g");
  // q.syn is removed because its own name has the ending. b.bin is given in the same way but is an
  // ordinary file, so it stays.
  ASSERT_TRUE(ex_->RemoveTempFiles(base::Background(), {P("/home/q.syn"), P("/home/a/b.bin")}, {}));
  EXPECT_FALSE(sfs::exists(Abs("home/q.syn")));
  EXPECT_TRUE(sfs::exists(Abs("home/a/b.bin")));

  // A whole root in a list is refused before anything is removed.
  WriteFile(Abs("home/z.syn"), "g");
  auto whole = ex_->RemoveTempFiles(base::Background(), {P("/home")}, {});
  ASSERT_FALSE(whole);
  EXPECT_TRUE(whole.error().Is(api::ErrNotSupported()));
  EXPECT_TRUE(sfs::exists(Abs("home/z.syn")));
  auto other = ex_->RemoveTempFiles(base::Background(), {}, {"/OTHER/home/a"});
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(api::ErrDeviceNotMatched()));

  // A folder that cannot be walked is reported; the others are still swept.
  WriteFile(Abs("docs/sub/w.ops"), "g");
  // The missing folder stands first on purpose: docs/sub must be swept although an error was
  // already met, and that error must still be the one returned.
  auto missing = ex_->RemoveTempFiles(base::Background(), {P("/home/nosuch"), P("/docs/sub")}, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist())) << missing.error().Text();
  EXPECT_FALSE(sfs::exists(Abs("docs/sub/w.ops")));
}

// Every read of the explorer reaches its path from the root it lands in: a
// link into another of the user's roots is followed there, one that leads
// out of all of them (as the entry itself or as a folder on the way) is
// refused ("forbidden"), and neither ".." nor a name that looks absolute
// leaves the root.
TEST_F(ExplorerServicesTest, ReadsStayInsideTheUsersRoots) {
  WriteFile(Abs("home/plain.txt"), "plain");
  WriteFile(Abs("home/sub/deep.txt"), "deep");
  WriteFile(Abs("docs/target.txt"), "in docs");
  WriteFile(Abs("outside/secret.txt"), kOutsideBytes);  // not a root
  sfs::create_symlink(Abs("docs/target.txt"), Abs("home/to_docs"));
  sfs::create_symlink("../docs/target.txt", Abs("home/to_docs_rel"));
  sfs::create_directory_symlink(Abs("docs"), Abs("home/docs_dir"));
  sfs::create_symlink(Abs("outside/secret.txt"), Abs("home/to_secret"));
  sfs::create_symlink("../outside/secret.txt", Abs("home/to_secret_rel"));
  sfs::create_directory_symlink(Abs("outside"), Abs("home/out"));
  sfs::create_directory_symlink(Abs("outside"), Abs("docs/out"));
  // A chain of two links: the first hop, from docs to home, stays within the roots, and the second
  // leads out. Looking at the first target alone would not be enough to refuse it.
  sfs::create_symlink(Abs("home/to_secret"), Abs("docs/chain"));

  auto cache = std::make_shared<td::ImageCacheDouble>();
  // The cache reads the file it is handed, through its descriptor.
  auto readGiven = [](const api::MediaFile& f) -> base::Result<api::HttpFilePtr> {
    std::ifstream in{"/proc/self/fd/" + std::to_string(f.fd), std::ios::binary};
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return base::Fail(base::Error("read:" + got));
  };
  cache->OnGetImage = [&](const api::MediaFile& f, std::string_view, int, int) { return readGiven(f); };
  cache->OnGetVideoFrame = [&](const api::MediaFile& f, std::string_view, std::string_view) {
    return readGiven(f);
  };
  ex_->SetImageCache(cache);
  const auto ctx = From("127.0.0.1");
  auto md5 = [](std::string_view data) {
    auto h = netfs::HashType("md5").New();
    EXPECT_TRUE(h->Write(data));
    return h->HexSum();
  };
  // Each read of a file as the bytes (or, for stat and hashes, what stands
  // for them) it hands out.
  using Read = std::function<base::Result<std::string>(const std::string&)>;
  auto bytes = [](base::Reader& r) -> base::Result<std::string> { return base::ReadAll(r); };
  // Brings six ways of reading to one shape, path in and text out, so that the loop below can
  // treat them alike. The names are used in the failure messages and also select the expected
  // value.
  const std::vector<std::pair<std::string, Read>> reads = {
      {"OpenFile",
       [&](const std::string& p) -> base::Result<std::string> {
         auto f = ex_->OpenFile(ctx, p, 0, -1);
         if (!f) return base::Fail(f.error());
         auto b = bytes(**f);
         (void)(*f)->Close();
         return b;
       }},
      {"OpenFor",
       [&](const std::string& p) -> base::Result<std::string> {
         auto f = OpenFor(*ex_, ctx, p);
         if (!f) return base::Fail(f.error());
         auto b = bytes(**f);
         (void)(*f)->Close();
         return b;
       }},
      {"HashRange",
       [&](const std::string& p) -> base::Result<std::string> {
         auto h = ex_->HashRange(ctx, p, "md5", 0, -1);
         if (!h) return base::Fail(h.error());
         return h->hash;
       }},
      {"Stat",
       [&](const std::string& p) -> base::Result<std::string> {
         auto st = ex_->Stat(ctx, {p});
         if (!st) return base::Fail(st.error());
         return "size " + (*st)[0].Size;
       }},
      {"thumbnail",
       [&](const std::string& p) -> base::Result<std::string> {
         auto r = GetCacheImageFor(*ex_, ctx, p, 120, 120);
         if (r) return base::Fail("the double makes no picture");
         // "read:" marks a call that reached the cache, and the text after those five characters
         // is what the cache read. Any other error came from the explorer and is passed on as a
         // refusal.
         if (!r.error().Text().starts_with("read:")) return base::Fail(r.error());
         return r.error().Text().substr(5);
       }},
      {"video frame",
       [&](const std::string& p) -> base::Result<std::string> {
         auto r = GetVideoFrameFor(*ex_, ctx, p, "mov");
         if (r) return base::Fail("the double makes no clip");
         if (!r.error().Text().starts_with("read:")) return base::Fail(r.error());
         return r.error().Text().substr(5);
       }},
  };
  // Turns a file's content into what each read should give. For "in docs" the hash reader gives
  // its md5 and Stat gives "size 7", which also shows that Stat describes the file a link leads to
  // and not the link.
  auto expected = [&](const std::string& read, const std::string& content) {
    if (read == "HashRange") return md5(content);
    if (read == "Stat") return "size " + std::to_string(content.size());
    return content;
  };

  struct Case {
    std::string path;
    std::string want;         // the file's content when it is read
    const base::Error* err;  // else the error, nullptr for any refusal
  };
  const std::string outsideAbs = Abs("outside/secret.txt").string();
  // Paths through a link that leads out are "forbidden" even when the file asked for is not there,
  // as with out/none.txt, so the answer does not tell what exists outside. The two ".." cases name
  // no root after cleaning, and there any refusal will do. "/home/" followed by an absolute path
  // is looked up below home, where nothing has that name.
  const std::vector<Case> cases = {
      {P("/home/plain.txt"), "plain", nullptr},
      {P("/home/sub/../sub/deep.txt"), "deep", nullptr},
      {P("/home/to_docs"), "in docs", nullptr},
      {P("/home/to_docs_rel"), "in docs", nullptr},
      {P("/home/docs_dir/target.txt"), "in docs", nullptr},
      {P("/home/to_secret"), "", &api::ErrForbidden()},
      {P("/home/to_secret_rel"), "", &api::ErrForbidden()},
      {P("/home/out/secret.txt"), "", &api::ErrForbidden()},
      {P("/home/docs_dir/out/secret.txt"), "", &api::ErrForbidden()},
      {P("/docs/chain"), "", &api::ErrForbidden()},
      {P("/home/out/none.txt"), "", &api::ErrForbidden()},
      {P("/home/../outside/secret.txt"), "", nullptr},
      {P("/home/../../outside/secret.txt"), "", nullptr},
      // A name that looks absolute is a name below the root.
      {P("/home/" + outsideAbs), "", &base::ErrNotExist()},
      {P("/home//" + outsideAbs), "", &base::ErrNotExist()},
      {P("/home/sub/nothere"), "", &base::ErrNotExist()},
  };
  for (const auto& c : cases) {
    for (const auto& [name, read] : reads) {
      SCOPED_TRACE(c.path + " by " + name);
      auto got = read(c.path);
      if (!c.want.empty()) {
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_EQ(*got, expected(name, c.want));
        continue;
      }
      ASSERT_FALSE(got) << *got;
      // The doubles return what they read as error text, so a refused call is also searched for
      // the outside bytes: an error must not carry them either.
      EXPECT_EQ(got.error().Text().find(kOutsideBytes), std::string::npos) << got.error().Text();
      if (c.err != nullptr) {
        EXPECT_TRUE(got.error().Is(*c.err)) << got.error().Text();
      }
    }
  }
  // The cache was handed the path a link leads to, inside the user's roots.
  for (const auto& call : cache->CallsOf("GetImage")) {
    EXPECT_EQ(call.args[0].find(Abs("outside").string()), std::string::npos) << call.args[0];
  }
}

// Listings and folder pages read the folder a path leads to the same way.
TEST_F(ExplorerServicesTest, FolderReadsStayInsideTheUsersRoots) {
  WriteFile(Abs("docs/target.txt"), "in docs");
  WriteFile(Abs("outside/secret.txt"), "secret");
  sfs::create_directory_symlink(Abs("docs"), Abs("home/docs_dir"));
  sfs::create_directory_symlink("../outside", Abs("home/out"));
  const auto ctx = From("127.0.0.1");
  struct Case {
    std::string path;
    std::vector<std::string> names;  // empty: refused ("forbidden")
  };
  // "/home/docs_dir/../out" is cleaned as text before links are followed, which gives "/home/out"
  // and so "forbidden". Following docs_dir first would make ".." the folder above docs, where
  // there is no "out".
  const std::vector<Case> cases = {
      {P("/home/docs_dir"), {"target.txt"}},
      {P("/home/docs_dir/."), {"target.txt"}},
      {P("/home/out"), {}},
      {P("/home/docs_dir/../out"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    sdkbase::models::FileBasicListRequest req;
    req.Path = c.path;
    auto list = ex_->ListDir(ctx, req);
    // Opening a folder has to reach the same decision as listing it, with the same names or the
    // same error.
    auto page = OpenFor(*ex_, ctx, c.path);
    if (c.names.empty()) {
      ASSERT_FALSE(list);
      EXPECT_TRUE(list.error().Is(api::ErrForbidden())) << list.error().Text();
      ASSERT_FALSE(page);
      EXPECT_TRUE(page.error().Is(api::ErrForbidden())) << page.error().Text();
      continue;
    }
    ASSERT_TRUE(list) << list.error().Text();
    std::vector<std::string> names;
    for (const auto& e : list->entries) names.push_back(e.Name);
    EXPECT_EQ(names, c.names);
    ASSERT_TRUE(page) << page.error().Text();
    auto entries = (*page)->Readdir(0);
    ASSERT_TRUE(entries);
    names.clear();
    for (const auto& e : *entries) names.push_back(e->Name());
    EXPECT_EQ(names, c.names);
  }
}

// A folder on the way swapped for a link that leads out, again and again,
// while it is read: no read ever hands out what lies outside.
TEST_F(ExplorerServicesTest, ReadsThroughASwappedFolderNeverLeave) {
  WriteFile(Abs("home/swap/f.txt"), "inside");
  WriteFile(Abs("outside/f.txt"), kOutsideBytes);
  sfs::create_directory_symlink(Abs("outside"), Abs("home/link"));
  // Started once both names exist: home/swap begins as the real folder and home/link as the link
  // that leads out. Both are read in each round, so the bytes inside can be met under either name.
  tests::durable::Swapper swapper(Abs("home/swap").string(), Abs("home/link").string());
  const auto ctx = From("127.0.0.1");
  int inside = 0;
  for (int i = 0; i < 500; i++) {
    for (const std::string& p : {P("/home/swap/f.txt"), P("/home/link/f.txt")}) {
      auto f = ex_->OpenFile(ctx, p, 0, -1);
      if (f) {
        auto got = ReadRest(**f);
        (void)(*f)->Close();
        ASSERT_EQ(got, "inside");
        inside++;
      }
      // A failure is fine (the folder was a link, or changing, right then);
      // only what lies outside must never come back.
      auto h = ex_->HashRange(ctx, p, "md5", 0, -1);
      if (h) {
        // HashRange is judged by size: the file inside has 6 bytes and the one outside has 28, so
        // a hash taken outside the roots would show here.
        ASSERT_EQ(h->info->Size(), 6);
      }
    }
  }
  // Guards against a loop that proves nothing: if each read had failed, the checks above would
  // never have run.
  EXPECT_GT(inside, 0);
}

// The same for the media cache: what it is handed is the file opened inside
// the root, whatever the path's folder leads to by the time it reads.
TEST_F(ExplorerServicesTest, MediaSourcesThroughASwappedFolderNeverLeave) {
  WriteFile(Abs("home/swap/a.jpg"), "inside");
  WriteFile(Abs("outside/a.jpg"), kOutsideBytes);
  sfs::create_directory_symlink(Abs("outside"), Abs("home/link"));
  auto cache = std::make_shared<td::ImageCacheDouble>();
  auto read = [](const api::MediaFile& f) -> base::Result<api::HttpFilePtr> {
    std::ifstream in{"/proc/self/fd/" + std::to_string(f.fd), std::ios::binary};
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return base::Fail(base::Error("read:" + got));
  };
  cache->OnGetImage = [&](const api::MediaFile& f, std::string_view, int, int) { return read(f); };
  cache->OnGetVideoFrame = [&](const api::MediaFile& f, std::string_view, std::string_view) { return read(f); };
  ex_->SetImageCache(cache);
  tests::durable::Swapper swapper(Abs("home/swap").string(), Abs("home/link").string());
  const auto ctx = From("127.0.0.1");
  int inside = 0;
  for (int i = 0; i < 300; i++) {
    for (const std::string& p : {P("/home/swap/a.jpg"), P("/home/link/a.jpg")}) {
      // Both media calls of a round are made before either status is looked at. Each must fail,
      // since the handlers above never return a file, so it is the error text that tells a
      // handed-over file from a refusal.
      for (const base::Status& r :
           {StatusOf(GetCacheImageFor(*ex_, ctx, p, 120, 120)), StatusOf(GetVideoFrameFor(*ex_, ctx, p, "mov"))}) {
        ASSERT_FALSE(r) << "the double makes nothing";
        // A refusal is fine (the folder was a link right then); only what
        // lies outside must never be handed over.
        if (!r.error().Text().starts_with("read:")) continue;
        ASSERT_EQ(r.error().Text(), "read:inside");
        inside++;
      }
    }
  }
  EXPECT_GT(inside, 0);
}

// The WebDAV view's file system over the explorer's own merged roots.
TEST_F(ExplorerServicesTest, WebDavFsForwardsToTheMergedRoots) {
  const sfs::path top = top_;
  base::ManualClock clock(base::TimePoint(std::chrono::seconds(1700000000)));
  // This view has no device part in its paths: a name starts directly with the root, as in
  // "/home/new".
  WebDavFs dav(ex_->LocalNetfs(), clock);
  const auto ctx = base::Background();

  ASSERT_TRUE(dav.Mkdir(ctx, "/home/new", 0755));
  struct stat st;
  // The folder is checked before anything is written into it, because adding a file would change
  // its modification time. The expected time is that of the manual clock, which shows that Mkdir
  // stamps the folder from the clock it was given.
  ASSERT_EQ(::stat((top / "home/new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);

  auto w = dav.OpenFile(ctx, "/home/new/a.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_TRUE((*w)->Write("data"));
  ASSERT_TRUE((*w)->Close());
  auto info = dav.Stat(ctx, "/home/new/a.txt");
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ((*info)->Size(), 4);
  EXPECT_FALSE((*info)->IsDir());

  // Moves a file from one root to another, so the merged view has to resolve the two names
  // separately. The data is then read back under the new name.
  ASSERT_TRUE(dav.Rename(ctx, "/home/new/a.txt", "/docs/b.txt"));
  EXPECT_FALSE(sfs::exists(top / "home/new/a.txt"));
  auto r = dav.OpenFile(ctx, "/docs/b.txt", O_RDONLY, 0);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(ReadRest(**r), "data");
  ASSERT_TRUE((*r)->Close());

  ASSERT_TRUE(dav.RemoveAll(ctx, "/home/new"));
  EXPECT_FALSE(sfs::exists(top / "home/new"));
  auto gone = dav.Stat(ctx, "/home/new");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(base::ErrNotExist())) << gone.error().Text();
  // The top of the view is no single folder on disk but the list of the merged roots, and it still
  // has to answer as a folder.
  auto root = dav.Stat(ctx, "/");
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_TRUE((*root)->IsDir());
}

}  // namespace
}  // namespace quillora::device
