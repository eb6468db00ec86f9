/*
 * Checks the content and order of both lists and the moments at which they become due. A
 * hand-moved clock replaces real waiting, and doubles stand in for the user service and the
 * tunnel, so the answers are fixed in the tests. Within a test the steps build on each other: each
 * expectation depends on the stamps and clock advances before it.
 */
#include "app/devicecache.h"

#include <gtest/gtest.h>

#include "app/api/errors.h"
#include "app/tunnelclient.h"
#include "tests/testdevice/testdevice.h"
#include "tests/testdevice/userdouble.h"

namespace quillora::app {
namespace {

using namespace std::chrono_literals;
namespace msg = sdkbase::message;
using tests::testdevice::TestDevice;

msg::UserDevice Dev(std::string id, std::string name, bool online, int64_t type, std::vector<std::string> roots) {
  msg::UserDevice d;
  d.DeviceId = std::move(id);
  d.DeviceName = std::move(name);
  d.Online = online;
  d.DeviceType = type;
  for (auto& r : roots) d.RootPaths[r] = msg::DeviceRoot{};
  return d;
}

// Answers the list request from memory and notes the method, path, uuid and session of each call.
// The text in answer must be valid JSON before RequestObject runs, since parse throws otherwise.
class MonoTunnel final : public TunnelClient {
 public:
  MonoTunnel() : TunnelClient(TunnelClientOptions{"http://127.0.0.1:1", nullptr, ""}) {}
  std::string answer;
  std::vector<std::string> calls;
  base::Status RequestObject(std::string_view method, std::string_view path, std::string_view uuid,
                             std::string_view session, std::string_view, nlohmann::json* reply) override {
    calls.push_back(std::string(method) + " " + std::string(path) + " " + std::string(uuid) + " " +
                    std::string(session));
    *reply = nlohmann::json::parse(answer);
    return {};
  }
};

TEST(DeviceListCaches, StorageListAndItsNeed) {
  base::ManualClock clock;
  DeviceListCaches caches(clock);
  auto d = TestDevice::New();
  ASSERT_TRUE(d);
  tests::testdevice::UserServiceDouble users;
  users.sessions["s"] = "u";
  users.OnGetDevices = [](std::string_view) -> base::Result<std::vector<msg::UserDevice>> {
    // D1 and D2 share a name, so the id decides their order. OFF and VIRT are named "aaa" and
    // would come first if the filter let them through. D3 has its roots out of order and with
    // "cache" among them.
    return std::vector<msg::UserDevice>{
        Dev("D3", "beta", true, 0, {"share", "cache", "private"}),
        Dev("D1", "alpha", true, 1, {}),
        Dev("D2", "alpha", true, 0, {"cache"}),
        Dev("OFF", "aaa", false, 0, {}),
        Dev("VIRT", "aaa", true, 2, {}),
    };
  };
  (*d)->SetUserService(&users);
  auto list = caches.StorageDeviceList(**d, "s");
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<DeviceEntry> want = {{"D1", "alpha", {}}, {"D2", "alpha", {}}, {"D3", "beta", {"private", "share"}}};
  EXPECT_EQ(*list, want);
  EXPECT_FALSE(caches.StorageDeviceList(**d, "bad"));
  // Counted from the start, whatever was fetched; a change makes it due.
  EXPECT_FALSE(caches.StorageNeedUpdate(60s));
  clock.Advance(61s);
  EXPECT_TRUE(caches.StorageNeedUpdate(60s));
  EXPECT_TRUE(caches.StorageNeedUpdate(60s));
  // The same 61 s since the start lie within 120 s, and no change is recorded yet.
  EXPECT_FALSE(caches.StorageNeedUpdate(120s));
  // The clock stands 61 s past the start here, so the change is strictly later than start_ and
  // outweighs the long interval.
  caches.OnDeviceChanged("D1", 0);
  EXPECT_TRUE(caches.StorageNeedUpdate(120s));
  (void)(*d)->Close();
}

TEST(DeviceListCaches, MonopoliseListAndItsNeed) {
  base::ManualClock clock;
  DeviceListCaches caches(clock);
  auto d = TestDevice::New();
  ASSERT_TRUE(d);
  EXPECT_FALSE(caches.MonoDeviceList(**d, "uuid", "s"));  // offline
  auto t = std::make_shared<MonoTunnel>();
  // The devices come in reverse order, and M1 has no "rootPaths" at all, which must give an entry
  // with no roots.
  t->answer = R"({"result":[{"deviceId":"M2","deviceName":"b","rootPaths":{"cache":{},"x":{}}},
                            {"deviceId":"M1","deviceName":"a"}]})";
  (*d)->SetTunnelApi(t);
  clock.Advance(10s);
  auto list = caches.MonoDeviceList(**d, "uuid", "s");
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<DeviceEntry> want = {{"M1", "a", {}}, {"M2", "b", {"x"}}};
  EXPECT_EQ(*list, want);
  ASSERT_EQ(t->calls.size(), 1u);
  EXPECT_EQ(t->calls[0], "GET /api/device/monopolise/list/ uuid s");
  EXPECT_FALSE(caches.MonoNeedUpdate(60s));
  caches.OnDeviceChanged("M1", 0);  // the user's list: not this one
  EXPECT_FALSE(caches.MonoNeedUpdate(60s));
  // Without this step the change would carry the same time as the fetch, and the strict comparison
  // in MonoNeedUpdate would not see it.
  clock.Advance(1s);
  caches.OnDeviceChanged("M1", kMonopoliseListChanged);
  EXPECT_TRUE(caches.MonoNeedUpdate(60s));
  // Fetching at the very instant of the change is enough to clear it, as equal stamps do not count
  // as due.
  ASSERT_TRUE(caches.MonoDeviceList(**d, "uuid", "s"));
  EXPECT_FALSE(caches.MonoNeedUpdate(60s));
  clock.Advance(61s);
  EXPECT_TRUE(caches.MonoNeedUpdate(60s));
  // A string under "result" is neither null nor an array, so the parser refuses it instead of
  // giving an empty list.
  t->answer = R"({"result":"nonsense"})";
  EXPECT_FALSE(caches.MonoDeviceList(**d, "uuid", "s"));
  (void)(*d)->Close();
}

}  // namespace
}  // namespace quillora::app
