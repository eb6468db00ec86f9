/*
 * Checks how a connection gets its device ID, and that the package functions pass their arguments
 * to the installed manager and bring its answer back. A fake manager records what it was given in
 * public fields and returns fixed answers for the tests to compare. A scope guard sets the
 * process-wide manager, so a case that needs none starts from null. The tests share that one slot
 * and cannot run side by side in one process.
 */
#include "talvorine/lib/appext/appext.h"

#include <gtest/gtest.h>

namespace talvorine::appext {
namespace {

DeviceID Dev(uint8_t b) {
  std::array<uint8_t, DeviceID::kLen> a{};
  a.fill(b);
  return DeviceID(a);
}

// A host that identifies its connections by the server name, as the
// application's manager does, and records what it was asked.
class testManager final : public Manager {
 public:
  base::Result<base::ConnPtr> Dial(const base::ContextPtr&, const std::string& from, const DeviceID& target,
                                   const util::URL& uri) override {
    // Joined with spaces so that one string comparison covers both the values and their order.
    dialled = from + " " + target.String() + " " + uri.String();
    return base::Fail(base::Error("invalid uri"));
  }
  base::Result<DeviceID> GetDeviceID(const TLSConnectionState& state) override {
    return protocol::DeviceIDFromString(state.ServerName);
  }
  base::Result<base::ListenerPtr> GetGuiListener(const std::string&, const std::string&) override {
    return base::Fail(ErrNext());
  }
  void OnLocalFolderMissing(const DeviceID&, const DeviceID&, const std::string& folder) override {
    missing = folder;
  }
  std::shared_ptr<ConnQueue> ServerConns(const std::string& uri) override {
    asked = uri;
    return queue;
  }
  void SetGuiHandler(const std::string& address, std::shared_ptr<GuiHandler>) override { gui = address; }

  std::string dialled, missing, asked, gui;
  // The test compares only the pointer; capacity 0 matches a hand-over without buffer.
  std::shared_ptr<ConnQueue> queue = std::make_shared<ConnQueue>(0);
};

// Installs a manager for one test and removes it afterwards.
class Installed {
 public:
  explicit Installed(std::shared_ptr<Manager> m) { SetMgr(std::move(m)); }
  // Resets to null and not to an earlier manager, so two guards must not be nested.
  ~Installed() { SetMgr(nullptr); }
};

TEST(GetDeviceID, CertificateRuleAndHostAnswer) {
  const std::string cert = "a DER certificate";
  const DeviceID certID = protocol::NewDeviceID(cert);
  const DeviceID named = Dev(7);
  struct Case {
    const char* name;
    bool manager;
    TLSConnectionState state;
    std::optional<DeviceID> want;  // nullopt: an error
    // Left empty where the failure matters but not its text.
    std::string err;
  };
  // The positional values follow the field order of TLSConnectionState. The first case carries
  // both a certificate and the name of device 7: with the handshake flag set, the certificate's
  // digest wins.
  std::vector<Case> cases = {
      {"tls, one certificate, name ignored", true, {true, 0x304, 0, {cert}, named.String(), ""}, certID, ""},
      {"tls, no certificate", true, {true, 0x304, 0, {}, named.String(), ""}, std::nullopt,
       "got peer  certificate list of length !=1"},
      {"tls, two certificates", true, {true, 0x304, 0, {cert, cert}, "", ""}, std::nullopt,
       "got peer  certificate list of length !=1"},
      {"host connection", true, {false, 0, 0, {}, named.String(), ""}, named, ""},
      {"host connection, empty name", true, {}, DeviceID(), ""},
      {"host connection, bad name", true, {false, 0, 0, {}, "not-an-id", ""}, std::nullopt, ""},
      {"no manager, host-style state", false, {false, 0, 0, {}, named.String(), ""}, std::nullopt,
       "got peer  certificate list of length !=1"},
      {"no manager, one certificate", false, {false, 0, 0, {cert}, "", ""}, certID, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop, so no manager carries over to the next case.
    Installed inst(c.manager ? std::make_shared<testManager>() : nullptr);
    auto got = GetDeviceID(c.state);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      if (!c.err.empty()) {
        EXPECT_EQ(got.error().Text(), c.err);
      }
    }
  }
}

TEST(Package, ForwardsToTheInstalledManager) {
  auto m = std::make_shared<testManager>();
  Installed inst(m);
  ASSERT_EQ(InstalledManager(), m.get());

  auto uri = util::ParseURL("quil2://share.ABC");
  ASSERT_TRUE(uri);
  auto c = Dial(base::Background(), "quil2://endpoint.XYZ.0", Dev(1), *uri);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "invalid uri");
  EXPECT_EQ(m->dialled, "quil2://endpoint.XYZ.0 " + Dev(1).String() + " quil2://share.ABC");

  EXPECT_EQ(ServerConns("quil2://share.ABC.0"), m->queue);
  EXPECT_EQ(m->asked, "quil2://share.ABC.0");

  auto l = GetGuiListener("tcp", "127.0.0.1:8384");
  ASSERT_FALSE(l);
  // The identity survives the way through Fail and the forwarder.
  EXPECT_TRUE(l.error().Is(ErrNext()));
  EXPECT_FALSE(base::Error("next").Is(ErrNext())) << "ErrNext is recognised by identity, not by text";

  OnLocalFolderMissing(Dev(1), Dev(2), "photos");
  EXPECT_EQ(m->missing, "photos");
  // A null handler will do, since the fake looks at the address alone.
  SetGuiHandler("127.0.0.1:8384", nullptr);
  EXPECT_EQ(m->gui, "127.0.0.1:8384");
}

}  // namespace
}  // namespace talvorine::appext
