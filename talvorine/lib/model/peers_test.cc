/*
 * Drives the model through the life of a peer connection: the decision on the hello, registration,
 * replacement and close. Each test adjusts the raw configuration, starts the model, and then
 * either calls the hello methods directly or connects fake peers over loopback. Results are
 * checked through the model's lookups, the event stream and the calls the fake peer recorded.
 * Since messages and configuration commits arrive on other threads, checks that depend on them
 * wait instead of looking once.
 */
#include "talvorine/lib/model/peers_test.h"

#include <gtest/gtest.h>

namespace talvorine::model::testing {
namespace {

TEST_F(PeerTest, HelloRefusalsInOrder) {
  config::ObservedDevice ign;
  ign.ID = TestDev(4);
  // Device 4 is ignored but has no device record, so this case also shows that the ignore list is
  // consulted before the unknown check.
  raw.IgnoredDevices.push_back(ign);
  auto paused = Device(5);
  paused.Paused = true;
  paused.AllowedNetworks = {"10.0.0.0/8"};  // paused is checked first
  raw.Devices.push_back(paused);
  auto netted = Device(6);
  netted.AllowedNetworks = {"10.0.0.0/8", "192.168.0.0/16"};
  raw.Devices.push_back(netted);
  raw.Options.ConnectionLimitMax = 1;
  Start();
  // Subscribed after Start, so events from the startup do not count. The mask includes rejections,
  // pending devices and failures to show that a refused hello raises none of them.
  auto sub = hub.ev->Subscribe(events::DeviceConnected | events::DeviceDisconnected | events::DeviceRejected |
                               events::PendingDevicesChanged | events::Failure);
  // The first address lies in device 6's second range, the other in neither of its ranges.
  const base::Addr lan{"tcp", "192.168.1.2:22000"};
  const base::Addr wan{"tcp", "8.8.8.8:22000"};
  struct Case {
    uint8_t dev;
    base::Addr addr;
    std::string want;  // "" accepts
  };
  // With no connection yet, the limit of 1 does not interfere (0 >= 1 is false). Device 2 has no
  // network list and is accepted from the outside address.
  const std::vector<Case> before{
      {4, lan, "device is ignored"},   {9, lan, "unknown device"}, {5, lan, "device is paused"},
      {6, wan, "network not allowed"}, {6, lan, ""},               {2, wan, ""},
  };
  for (const auto& c : before) {
    auto st = m->OnHello(TestDev(c.dev), c.addr, protocol::Hello{});
    EXPECT_EQ(st ? "" : st.error().Text(), c.want) << int(c.dev) << " " << c.addr.address;
  }
  // The unknown device left no trace.
  ExpectNothingBefore(*hub.ev, *sub);
  EXPECT_FALSE(wrapper->Device(TestDev(9)).second);
  auto pending = m->PendingDevices();
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());

  // This peer uses up the limit of 1, so the hello of device 3, which has a valid record, now
  // fails on the limit alone.
  auto p = Connect(2);
  auto st = m->OnHello(TestDev(3), lan, protocol::Hello{});
  EXPECT_EQ(st ? "" : st.error().Text(), "connection limit reached");
  // Zero lifts the limit while device 2 is still connected, so the same hello now passes.
  EXPECT_TRUE(Commit([](config::Configuration& c) { c.Options.ConnectionLimitMax = 0; }));
  EXPECT_TRUE(m->OnHello(TestDev(3), lan, protocol::Hello{}));
}

TEST_F(PeerTest, HelloCarriesOurNameOnlyToKnownDevices) {
  // Our own record has to carry a name, or the known and the unknown device would both see an
  // empty one.
  for (auto& d : raw.Devices) {
    if (d.DeviceID == TestDev(1)) d.Name = "me";
  }
  Start();
  auto known = m->GetHello(TestDev(2));
  EXPECT_EQ(known.DeviceName, "me");
  EXPECT_EQ(known.ClientName, "zidov");
  EXPECT_EQ(known.ClientVersion, "v1.17.0");
  auto unknown = m->GetHello(TestDev(9));
  EXPECT_EQ(unknown.DeviceName, "");
  EXPECT_EQ(unknown.ClientName, "zidov");
}

TEST_F(PeerTest, ConnectedPeerGetsEventTheFirstClusterConfigAndStatistics) {
  raw.Folders.push_back(Folder("shared", {2}));
  // Shared with device 3 only, so it must not show up in what device 2 receives.
  raw.Folders.push_back(Folder("other", {3}));
  Start();
  auto sub = hub.ev->Subscribe(events::DeviceConnected | events::DeviceDisconnected);
  protocol::Hello hello;
  hello.DeviceName = "dev2";
  hello.ClientName = "zidov";
  hello.ClientVersion = "v1.17.0";
  auto p = Connect(2, hello);
  auto e = Next(*sub);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, events::DeviceConnected);
  const auto& data = MapOf(*e);
  EXPECT_EQ(Text(data, "id"), TestDev(2).String());
  EXPECT_EQ(Text(data, "deviceName"), "dev2");
  EXPECT_EQ(Text(data, "clientName"), "zidov");
  EXPECT_EQ(Text(data, "clientVersion"), "v1.17.0");
  EXPECT_EQ(Text(data, "type"), "tcp-client");
  EXPECT_EQ(Text(data, "addr"), p->ours->RemoteAddr().address);
  // The first cluster configuration lists only what is shared with it.
  ASSERT_TRUE(p->fm->WaitCount(Call::kClusterConfig, 1));
  // The message crosses a real TCP connection, so it is read only after the wait has seen it
  // arrive.
  auto cc = p->Configs().front();
  ASSERT_EQ(cc.Folders.size(), 1u);
  EXPECT_EQ(cc.Folders[0].ID, "shared");
  EXPECT_EQ(m->NumConnections(), 1);
  auto [c, ok] = m->Connection(TestDev(2));
  EXPECT_TRUE(ok);
  EXPECT_EQ(c, p->ours);
  auto stats = m->DeviceStatistics();
  ASSERT_TRUE(stats);
  // Both AddConnection and the Connection lookup above record the device as seen, so the time must
  // have moved past the default value.
  EXPECT_GT((*stats)[TestDev(2)].LastSeen, base::TimePoint{});

  // The far end hangs up, so the model learns of the close from the connection and not from a call
  // by the test.
  p->fm->CloseAll();
  e = Next(*sub);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, events::DeviceDisconnected);
  EXPECT_EQ(Text(MapOf(*e), "id"), TestDev(2).String());
  EXPECT_TRUE(WaitFor([&] { return m->NumConnections() == 0; }));
  EXPECT_FALSE(m->Connection(TestDev(2)).second);
  // Closed clears its maps under the lock before it logs the event, so the per-connection state is
  // already gone. The last check matters because Connect had waited for that very entry to appear.
  EXPECT_EQ(m->indexSenders(TestDev(2)), nullptr);
  EXPECT_EQ(m->downloadState(TestDev(2)), nullptr);
  EXPECT_FALSE(m->remotePausedFolders(TestDev(2)).has_value());
  // Closed for a device without a connection does nothing.
  m->Closed(TestDev(2), base::Error("again"));
  ExpectNothingBefore(*hub.ev, *sub, events::DeviceConnected);
}

TEST_F(PeerTest, ConnectionOfAnUnknownDeviceIsNotRegistered) {
  Start();
  auto sub = hub.ev->Subscribe(events::DeviceConnected | events::DeviceDisconnected);
  // Not synced: AddConnection returns before starting a connection of an unknown device, so the
  // peer's cluster configuration would never be handled and the wait would time out.
  auto p = Connect(9, {}, false);
  EXPECT_EQ(m->NumConnections(), 0);
  ExpectNothingBefore(*hub.ev, *sub, events::DeviceDisconnected);
}

TEST_F(PeerTest, ReplacementEndsTheOldConnectionFirst) {
  Start();
  auto sub = hub.ev->Subscribe(events::DeviceConnected | events::DeviceDisconnected);
  auto first = Connect(2);
  auto e = Next(*sub);
  ASSERT_TRUE(e);
  ASSERT_EQ(e->Type, events::DeviceConnected);
  // AddConnection closes the first connection and waits for its Closed before registering this
  // one, which fixes the order of events to connected, disconnected, connected.
  auto second = Connect(2);
  e = Next(*sub);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, events::DeviceDisconnected);
  EXPECT_EQ(Text(MapOf(*e), "error"), "replacing connection");
  e = Next(*sub);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, events::DeviceConnected);
  EXPECT_EQ(m->Connection(TestDev(2)).first, second->ours);
  EXPECT_TRUE(first->ours->Closed());
  // The far end heard why.
  ASSERT_TRUE(first->fm->WaitCount(Call::kClosed, 1));
  // Only part of the reason is matched, so other text around it does not fail the test.
  EXPECT_NE(first->fm->CallsOf(Call::kClosed)[0].reason.find("replacing connection"), std::string::npos)
      << first->fm->CallsOf(Call::kClosed)[0].reason;
}

TEST_F(PeerTest, PerConnectionRequestBudgetFromTheDeviceRecord) {
  struct Case {
    uint8_t dev;
    int64_t kib;
    int64_t want;  // -1: none
  };
  // Zero takes the default of 33554432 bytes, 100 KiB becomes 100 * 1024 = 102400, and -1 gives no
  // limiter at all.
  const std::vector<Case> cases{{2, 0, 32 << 20}, {3, 100, 102400}, {4, -1, -1}};
  raw.Devices.push_back(Device(4));
  // Set before Start because AddConnection reads the value from the device record when it picks
  // the limiter.
  for (auto& d : raw.Devices) {
    for (const auto& c : cases) {
      if (d.DeviceID == TestDev(c.dev)) d.MaxRequestKiB = c.kib;
    }
  }
  Start();
  for (const auto& c : cases) {
    auto p = Connect(c.dev);
    auto lim = m->connRequestLimiter(TestDev(c.dev));
    if (c.want < 0) {
      EXPECT_EQ(lim, nullptr) << c.kib;
    } else {
      ASSERT_NE(lim, nullptr) << c.kib;
      EXPECT_EQ(lim->capacity(), c.want) << c.kib;
    }
  }
}

TEST_F(PeerTest, NameAdoptedFromTheHello) {
  struct Case {
    uint8_t dev;
    std::string recorded;
    std::string hello;
    std::string want;
  };
  // Without, then with OverwriteRemoteDevNames.
  const std::vector<Case> keep{{2, "", "laptop", "laptop"}, {3, "desk", "laptop", "desk"}, {4, "", "", ""}};
  // With the option set, "laptop" replaces "desk", but an empty name in the hello still leaves
  // "desk" in place.
  const std::vector<Case> overwrite{{5, "desk", "laptop", "laptop"}, {6, "desk", "", "desk"}};
  // Devices 2 and 3 come from the fixture; the others need records of their own, or AddConnection
  // would turn them away.
  for (uint8_t d : {4, 5, 6}) raw.Devices.push_back(Device(d));
  for (auto& d : raw.Devices) {
    for (const auto& c : keep) {
      if (d.DeviceID == TestDev(c.dev)) d.Name = c.recorded;
    }
    for (const auto& c : overwrite) {
      if (d.DeviceID == TestDev(c.dev)) d.Name = c.recorded;
    }
  }
  Start();
  const auto check = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      protocol::Hello h;
      h.DeviceName = c.hello;
      auto p = Connect(c.dev, h);
      // Refusals are decided before AddConnection returns; an adoption
      // commits later.
      EXPECT_TRUE(WaitFor([&] { return wrapper->Device(TestDev(c.dev)).first.Name == c.want; }))
          << int(c.dev) << ": name " << wrapper->Device(TestDev(c.dev)).first.Name;
    }
  };
  check(keep);
  // Committed before devices 5 and 6 connect, because whether to adopt a name is decided when a
  // connection is added.
  EXPECT_TRUE(Commit([](config::Configuration& c) { c.Options.OverwriteRemoteDevNames = true; }));
  check(overwrite);
}

}  // namespace
}  // namespace talvorine::model::testing
