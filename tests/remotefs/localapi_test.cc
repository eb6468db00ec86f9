// Copies that A's own file API hands to A's transfer engine with B as one
// side: A owns a WebDAV drive (a lighttpd server on loopback), and a copy
// asked of that drive's file API between the drive and B runs on A, reading
// or writing B through the remote device file system made at sign-in. (A
// copy between B and A's own roots is forwarded to B, which pushes it; the
// remote file system is not on that road.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/api/user.h"
#include "app/clouddrivecreators.h"
#include "lib/httpclient/client.h"
#include "lib/objstore/testing_dav.h"
#include "tests/appnode/pair.h"

namespace quillora::tests::appnode {
namespace {
// Its own namespace: the test files of this folder compile in batches.
namespace through_a_api {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kDavUser = "dave";
const std::string kDavPassword = "dav-pw-1";
// The application the drives' storage layer dials through.
std::atomic<app::api::App*> current{nullptr};

std::string bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(seed + i * 13 + i / 509);
  return s;
}

std::optional<std::string> readFile(const std::string& p) {
  if (!sfs::is_regular_file(p)) return std::nullopt;
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Waits (bounded) until path holds want; what it last held.
std::optional<std::string> waitFor(const std::string& path, const std::string& want, std::chrono::seconds limit) {
  std::optional<std::string> got;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (sfs::exists(path) && sfs::file_size(path) == want.size()) {
      got = readFile(path);
      if (got == want) return got;
    }
    std::this_thread::sleep_for(100ms);
  }
  return got;
}

class CopyThroughAsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!objstore::testing::DavServer::Available()) GTEST_SKIP() << "lighttpd is not installed";
    app::InstallCloudLayer([]() -> app::api::App* { return current.load(); });
    app::RegisterCloudDriveCreators();
    auto p = StartPair();
    ASSERT_TRUE(p) << p.error().Text();
    pair_ = std::move(*p);
    current = pair_->a->app.get();
    bRoot_ = pair_->b->dir + "/" + kPairUser + "/private";
    // A reaches B's files (the peer link is up) before anything else.
    auto d = pair_->a->app->GetUserService()->GetRemoteDevice(kPairSession, kPairStorage);
    ASSERT_TRUE(d && *d) << "sign-in made no remote device for B";
    putB("up/.keep", "");
    auto st = (*d)->NetFileSystem()->StatNetFile(base::Background(), "private/up");
    ASSERT_TRUE(st) << "B's files: " << st.error().Text();
    dav_ = std::make_unique<objstore::testing::DavServer>(kDavUser, kDavPassword);
    json added = Do("/api/device/virtual/add/webdav/",
                    {{"deviceName", "dav"}, {"url", dav_->Url("basic")}, {"username", kDavUser}, {"password", kDavPassword}});
    ASSERT_TRUE(added.contains("result")) << added;
    drive_ = added["result"].value("deviceId", "");
    ASSERT_TRUE(drive_.starts_with("VIRTUAL_WEBDAV_" + kPairClient)) << added;
  }
  void TearDown() override {
    current = nullptr;
    pair_.reset();
    dav_.reset();
  }

  json Do(const std::string& path, const json& body) {
    httpclient::Request req{"POST", pair_->AUrl(path), {}, body.dump()};
    req.headers.Set("SESSIONID", kPairSession);
    auto r = http_.Do(req);
    if (!r) return json(r.error().Text());
    json j = json::parse(r->body, nullptr, false);
    return j.is_discarded() ? json(r->body) : j;
  }
  void putB(const std::string& rel, const std::string& data) {
    sfs::create_directories(sfs::path(bRoot_ + "/" + rel).parent_path());
    std::ofstream(bRoot_ + "/" + rel, std::ios::binary) << data;
  }

  std::unique_ptr<Pair> pair_;
  std::unique_ptr<objstore::testing::DavServer> dav_;
  std::string drive_;
  std::string bRoot_;
  httpclient::Client http_{httpclient::Options{.timeout = 60s}};
};

TEST_F(CopyThroughAsApi, AFileOfBCopiedIntoADriveOfAAndBackArrivesIntact) {
  // Larger than one ranged read and one upload piece.
  const std::string data = bytes((9 << 20) + 4321, 'r');
  putB("cp/x.bin", data);
  json keys = Do("/api/file/basic/copy/?deviceId=" + drive_,
                 {{"paths", {"/" + kPairStorage + "/private/cp/x.bin"}}, {"destination", "/" + drive_ + "/abs"}});
  ASSERT_TRUE(keys.contains("result")) << keys;
  EXPECT_EQ(keys.value("success", 0), 0) << keys;
  ASSERT_EQ(keys["result"]["jobs"].size(), 1u) << keys;
  EXPECT_EQ(keys["result"]["jobs"][0].value("deviceId", ""), kPairClient) << "the job runs on A: " << keys;
  auto got = waitFor(dav_->Root() + "/basic/x.bin", data, 60s);
  ASSERT_TRUE(got) << "the copy never reached the drive: " << keys;
  EXPECT_TRUE(*got == data) << "the drive holds other bytes (" << got->size() << ")";
  EXPECT_TRUE(readFile(bRoot_ + "/cp/x.bin") == data) << "a copy keeps its source";

  // And back: the drive's file moved into B, written through the remote
  // file system's upload.
  sfs::create_directories(bRoot_ + "/back");
  json moved = Do("/api/file/basic/move/?deviceId=" + drive_,
                  {{"paths", {"/" + drive_ + "/abs/x.bin"}}, {"destination", "/" + kPairStorage + "/private/back"},
                   {"singleFileName", "y.bin"}});
  ASSERT_TRUE(moved.contains("result")) << moved;
  auto back = waitFor(bRoot_ + "/back/y.bin", data, 60s);
  ASSERT_TRUE(back) << "the move never reached B: " << moved;
  EXPECT_TRUE(*back == data) << "B holds other bytes (" << back->size() << ")";
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (sfs::exists(dav_->Root() + "/basic/x.bin") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(sfs::exists(dav_->Root() + "/basic/x.bin")) << "a move removes its source";
}

}  // namespace through_a_api
}  // namespace
}  // namespace quillora::tests::appnode
