/*
 * Runs the download folder setting against a key-value store in a temporary directory, and its
 * route over HTTP against a test device. A setting reads the stored record when it is built, so
 * the tests check what was persisted by building another one over the same store. The route test
 * drives the same setting through GET and POST and counts the resetups recorded by the device
 * service double.
 */
#include "app/downloaddir.h"

#include <gtest/gtest.h>

#include "app/coreroutes.h"
#include "auto_close_db/db.h"
#include "auto_close_db/testdir_test.h"
#include "lib/httpclient/client.h"
#include "tests/testdevice/devicedouble.h"
#include "tests/testdevice/testdevice.h"
#include "tests/testdevice/userdouble.h"

namespace quillora::app {
namespace {

using namespace std::chrono_literals;
using tests::testdevice::TestDevice;

// A fresh store per instance. The members are destroyed in reverse order, so kv goes before the db
// it points to, and the directory goes last.
struct Store {
  auto_close_db::testing::TempDir dir;
  std::unique_ptr<auto_close_db::DbWrapper> db;
  std::unique_ptr<auto_close_db::KVDB> kv;
  Store() {
    auto d = auto_close_db::OpenDb(dir.Join("db"));
    EXPECT_TRUE(d) << d.error().Text();
    db = std::move(*d);
    auto k = auto_close_db::NewKVDB(db.get());
    EXPECT_TRUE(k) << k.error().Text();
    kv = std::move(*k);
  }
};

TEST(DownloadDirSetting, DefaultStoredAndKeptBesideOtherSettings) {
  Store s;
  // Another part's member of the record survives.
  BasicSettings other;
  // BasicSettings has no accessor for this member, so it stands for one written by other code. It
  // is looked up again after Set to show that the record was changed and not replaced.
  other.fields["webdavPassword"] = "kept";
  ASSERT_TRUE(s.kv->Set(kBasicSettingsPrefix, other));

  DownloadDirSetting d("PC1", s.kv.get());
  EXPECT_EQ(d.Get(), "/PC1/cache/download");
  ASSERT_TRUE(d.Set("/PC1/abs/tmp/dl"));
  EXPECT_EQ(d.Get(), "/PC1/abs/tmp/dl");
  DownloadDirSetting again("PC1", s.kv.get());
  EXPECT_EQ(again.Get(), "/PC1/abs/tmp/dl");
  auto rec = LoadBasicSettings(*s.kv);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->fields["webdavPassword"], "kept");

  struct Bad {
    std::string dir;
  };
  // In turn: no leading device, another device, a device without a folder, the bare root, and a
  // NUL inside. The last needs its explicit length (14 characters, the NUL and "y" make 16), as a
  // plain literal would end at the NUL and give the acceptable "/PC1/abs/tmp/x".
  for (const Bad& b : std::vector<Bad>{
           {"relative/dl"}, {"/OTHER/cache/dl"}, {"/PC1"}, {"/"}, {std::string("/PC1/abs/tmp/x\0y", 16)}}) {
    EXPECT_FALSE(d.Set(b.dir)) << b.dir;
    EXPECT_EQ(d.Get(), "/PC1/abs/tmp/dl") << b.dir;
  }
  ASSERT_TRUE(d.Set(""));
  EXPECT_EQ(DownloadDirSetting("PC1", s.kv.get()).Get(), "/PC1/cache/download");
  // The instance's start-up value is the default.
  EXPECT_EQ(DownloadDirSetting("PC1", s.kv.get(), "/PC1/abs/home/me/Downloads").Get(), "/PC1/abs/home/me/Downloads");

  // A record that is not an object is refused and the default stays.
  struct Raw final : auto_close_db::KVValue {
    int64_t ID() const override { return 0; }
    void SetID(int64_t) override {}
    // Valid JSON, but an array, so the parse succeeds and the object check has to refuse it.
    base::Result<std::string> Marshal() const override { return std::string("[1]"); }
  };
  ASSERT_TRUE(s.kv->Set(kBasicSettingsPrefix, Raw()));
  EXPECT_FALSE(LoadBasicSettings(*s.kv));
  EXPECT_EQ(DownloadDirSetting("PC1", s.kv.get()).Get(), "/PC1/cache/download");
  // The folder itself is acceptable here; the unusable stored record makes Set fail.
  EXPECT_FALSE(DownloadDirSetting("PC1", s.kv.get()).Set("/PC1/cache/x"));
}

// A stored folder is held to the rules of a new one: one holding a NUL
// (which the system would cut it at: "/PC1/abs/etc\0/tmp/dl" is "/PC1/abs/etc"
// there), another device's or a relative one is not used, and the
// default is in force.
TEST(DownloadDirSetting, StoredFoldersSetWouldRefuseAreNotUsed) {
  for (const std::string& stored : {std::string("/PC1/abs/etc\0/tmp/dl", 20), std::string("\0", 1),
                                    std::string("/OTHER/cache/dl"), std::string("relative/dl"), std::string("/PC1")}) {
    SCOPED_TRACE(nlohmann::json(stored).dump());
    Store s;
    BasicSettings rec;
    // SetDownloadDir stores the string unchecked, which is how a folder that Set refuses gets into
    // the store.
    rec.SetDownloadDir(stored);
    ASSERT_TRUE(s.kv->Set(kBasicSettingsPrefix, rec));
    DownloadDirSetting d("PC1", s.kv.get());
    EXPECT_EQ(d.Get(), "/PC1/cache/download");
    // A good one replaces it.
    ASSERT_TRUE(d.Set("/PC1/abs/tmp/dl"));
    EXPECT_EQ(DownloadDirSetting("PC1", s.kv.get()).Get(), "/PC1/abs/tmp/dl");
  }
}

TEST(DownloadDirRoute, ChangeSetsTheAppUserUpAgain) {
  auto dev = TestDevice::New({"PC1"});
  ASSERT_TRUE(dev);
  tests::testdevice::UserServiceDouble users;
  tests::testdevice::DeviceServiceDouble devs;
  // Maps the session to the user token that the resetup is later expected to receive.
  users.sessions["sess-1"] = "utok-1";
  (*dev)->SetUserService(&users);
  (*dev)->SetDeviceService(&devs);
  Store s;
  DownloadDirSetting setting("PC1", s.kv.get());
  RegisterCoreRoutes(**dev, (*dev)->GetHttpRouter(), {.download_dir = &setting});
  httpclient::Client client;
  auto call = [&](const std::string& method, const std::string& body, const std::string& session) {
    httpclient::Request req;
    req.method = method;
    req.url = "http://" + (*dev)->ApiAddr() + std::string(kDownloadDirPath);
    req.body = body;
    if (!session.empty()) req.headers.Set("SESSIONID", session);
    req.timeout = 10s;
    auto r = client.Do(req);
    EXPECT_TRUE(r) << r.error().Text();
    // Parsing without exceptions turns a body that is not JSON into a discarded value instead of
    // ending the test with a throw.
    return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
  };
  EXPECT_EQ(call("GET", "", "sess-1")["result"]["downloadDir"], "/PC1/cache/download");
  EXPECT_EQ(call("POST", R"({"downloadDir":"/PC1/abs/srv/dl"})", "sess-1"), nlohmann::json::object());
  EXPECT_EQ(call("GET", "", "sess-1")["result"]["downloadDir"], "/PC1/abs/srv/dl");
  auto resetups = devs.CallsOf("AppUserResetup");
  // Both GETs have run by now, so a count of one also shows that reading sets nobody up.
  ASSERT_EQ(resetups.size(), 1u);
  EXPECT_EQ(resetups[0].args, std::vector<std::string>{"utok-1"});

  // Refusals change nothing and set nobody up.
  for (auto [body, session] : std::vector<std::pair<std::string, std::string>>{
           {R"({"downloadDir":"/PC2/cache/x"})", "sess-1"},
           {R"({"downloadDir":"/PC1/abs/etc\u0000/tmp/dl"})", "sess-1"},
           {R"({"downloadDir":7})", "sess-1"},
           {"not json", "sess-1"},
           {R"({"downloadDir":"/PC1/cache/x"})", ""}}) {
    auto r = call("POST", body, session);
    // A reply without "success" reads as 0 and fails the check, so a refusal must carry a non-zero
    // code.
    EXPECT_NE(r.value("success", 0), 0) << body << ": " << r;
  }
  EXPECT_EQ(setting.Get(), "/PC1/abs/srv/dl");
  EXPECT_EQ(devs.Count("AppUserResetup"), 1u);
  (void)(*dev)->Close();
}

}  // namespace
}  // namespace quillora::app
