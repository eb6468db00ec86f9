/*
 * Tests AppExtManager's dialling, GUI listeners and handler records, and registrations. A test
 * builds one or more Hosts, registers them under instance URLs with PutApp and dials from one of
 * those URLs. It then compares the error text, or what arrived at the far end that the recording
 * transport or the instance's queue holds. One test swaps the doubles for real transports on
 * loopback, and one drives the manager from many threads. Hosts lend raw pointers to their
 * devices, so a Host has to outlive its use by the manager.
 */
#include "zidov/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>

#include "app/api/transport.h"
#include "conn/pack.h"
#include "lib/base/conn.h"
#include "sdkbase/message/request.h"
#include "talvorine/lib/api/api.h"
#include "talvorine/lib/util/url.h"
#include "tests/testdevice/pathresolverdouble.h"
#include "tests/testdevice/testdevice.h"
#include "tests/testdevice/transportdouble.h"
#include "tests/testdevice/userdouble.h"
#include "transport/testing_util_test.h"

namespace quillora::zidov {
namespace {

namespace api = app::api;
namespace msg = sdkbase::message;
namespace td = tests::testdevice;
using namespace std::chrono_literals;
using talvorine::util::URL;

// Longest real-time wait for something another thread or the other end has to deliver, so that a
// lost message fails the test instead of hanging it.
constexpr base::Duration kBound = 10s;

// Fills every byte with b, so ID(1) and ID(2) differ throughout and a test can name a device by a
// small number.
DeviceID ID(uint8_t b) {
  std::array<uint8_t, DeviceID::kLen> raw{};
  raw.fill(b);
  return DeviceID(raw);
}

// A text that does not parse is a non-fatal failure and yields an empty URL: gtest's ASSERT macros
// return void and cannot be used in a function with a result.
URL U(const std::string& s) {
  auto u = talvorine::util::ParseURL(s);
  EXPECT_TRUE(u.has_value()) << s;
  return u ? *u : URL{};
}

// A transport that records what was asked and hands out one end of an
// in-process pair (or a scripted error); the far ends are kept for the test.
class RecordingTransport final : public td::TransportDouble {
 public:
  // Owns copies of the strings, because OpenStream receives views that need not outlive the call.
  struct Open {
    std::string token, device;
    api::DeviceType type;
    api::AccessType access;
  };
  std::mutex mu;
  std::vector<Open> opens;              // guarded by mu
  std::vector<base::ConnPtr> far;       // guarded by mu
  std::optional<base::Error> fail;      // guarded by mu
  // Has to be set before the dial starts, as the test writes it without taking mu.
  bool closedNear = false;              // the near end is closed before use

  base::Result<base::ConnPtr> OpenStream(const base::ContextPtr&, std::string_view token, std::string_view device,
                                         api::DeviceType type, api::AccessType access) override {
    std::lock_guard g(mu);
    // Recorded before the scripted error is looked at, so an open that fails counts in Opens()
    // too.
    opens.push_back({std::string(token), std::string(device), type, access});
    if (fail) return base::Fail(*fail);
    auto [mine, theirs] = base::ConnPair();
    // Kept so that a test can still read what the dialler wrote after Dial has returned.
    far.push_back(theirs);
    if (closedNear) (void)mine->Close();
    return mine;
  }
  // Needs at least one recorded open, since back() of an empty vector is undefined. The copy is
  // made under the lock and can be used after it.
  Open Last() {
    std::lock_guard g(mu);
    return opens.back();
  }
  // Needs an open that succeeded: a scripted error adds to opens but not to far, so the two
  // vectors can differ in length.
  base::ConnPtr LastFar() {
    std::lock_guard g(mu);
    return far.back();
  }
  size_t Opens() {
    std::lock_guard g(mu);
    return opens.size();
  }
};

// One application instance as the manager sees it.
struct Host {
  // Holds raw pointers to the doubles below and hooks that capture this, so a Host has to stay at
  // one address. Being declared first, the device is destroyed after those doubles.
  std::unique_ptr<td::TestDevice> dev;
  RecordingTransport transport;
  td::UserServiceDouble users;
  td::PathResolverDouble resolver;
  // The hooks read both IDs at each call, so a test may change them after construction. The backup
  // ID is empty unless a test sets it.
  std::string mainID = ID(1).String(), backupID;
  // The transparent comparison lets the token hook search with a string_view without building a
  // string.
  std::map<std::string, std::string, std::less<>> tokens;

  Host(const std::string& id, api::DeviceType type) {
    td::Options o;
    o.device_id = id;
    o.device_type = type;
    auto d = td::TestDevice::New(o);
    EXPECT_TRUE(d.has_value());
    dev = std::move(*d);
    dev->SetTransport(&transport);
    dev->SetUserService(&users);
    dev->SetPathResolver(&resolver);
    dev->hooks.TalvorineID = [this] { return mainID; };
    dev->hooks.TalvorineBackupID = [this] { return backupID; };
    // No entry gives nullopt rather than an empty token; DialRefusals expects "user not in zidov
    // userTokens" in that case.
    dev->hooks.GetZidovUserToken = [this](std::string_view d) -> std::optional<std::string> {
      auto it = tokens.find(d);
      if (it == tokens.end()) return std::nullopt;
      return it->second;
    };
    // A client's streams are opened with this UUID as their token, as the expected values in the
    // role test show.
    users.OnGetUser = [](std::string_view) -> base::Result<msg::User> {
      msg::User u;
      u.UUID = "uuid-of-the-user";
      return u;
    };
  }
  // Closes the device while the doubles it points to still exist.
  ~Host() { (void)dev->Close(); }
};

// Success gives the empty text, so comparing with an expected refusal also fails when a dial
// unexpectedly goes through.
std::string ErrText(const base::Result<base::ConnPtr>& r) { return r ? "" : r.error().Text(); }

// The refusals, in the order Dial checks them.
TEST(Manager, DialRefusals) {
  AppExtManager m;
  Host client("PC1", api::DeviceType::DeviceTypeUser);
  Host storage("NAS1", api::DeviceType::DeviceTypeShare);
  m.PutApp("quil2://endpoint.PC1.0", client.dev.get());
  m.PutApp("quil2://share.NAS1.0", storage.dev.get());
  struct Case {
    const char* name;
    std::string from, uri;
    DeviceID target;
    std::string want;
  } cases[] = {
      {"two labels, wrong scheme too", "quil2://endpoint.PC1.0", "tcp://share.NAS1", ID(2), "invalid uri"},
      {"three labels under tcp", "quil2://endpoint.PC1.0", "tcp://share.NAS1.0", ID(2), "invalid scheme"},
      {"unregistered dialler", "quil2://endpoint.PC9.0", "quil2://share.NAS1.0", ID(2), "invalid app"},
      {"remote backup", "quil2://endpoint.PC1.0", "quil2://share.NAS1.1", ID(2), "invalid device index"},
      {"local index 2", "quil2://share.NAS1.0", "quil2://share.NAS1.2", ID(1), "invalid device index"},
      {"local backup on a client", "quil2://endpoint.PC1.0", "quil2://endpoint.PC1.1", ID(3), "id not matched"},
      {"local backup, empty ID", "quil2://endpoint.PC1.0", "quil2://endpoint.PC1.1", DeviceID(), "id not matched"},
      {"local main, other ID", "quil2://share.NAS1.0", "quil2://share.NAS1.0", ID(9), "id not matched"},
      {"endpoint without its token", "quil2://share.NAS1.0", "quil2://endpoint.PC1.0", ID(2),
       "user not in zidov userTokens"},
      {"share without an admin token", "quil2://share.NAS1.0", "quil2://share.NAS2.0", ID(2),
       "admin user token is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrText(m.Dial(base::Background(), c.from, c.target, U(c.uri))), c.want);
  }
  // None of the refusals got as far as opening a stream on either host.
  EXPECT_EQ(client.transport.Opens() + storage.transport.Opens(), 0u);
  // The transport's and the user service's errors pass through.
  client.users.OnGetUser = [](std::string_view) -> base::Result<msg::User> { return base::Fail("no session"); };
  // A client takes its token from the user service, so the failure there ends the dial before the
  // transport is asked.
  EXPECT_EQ(ErrText(m.Dial(base::Background(), "quil2://endpoint.PC1.0", ID(2), U("quil2://share.NAS1.0"))),
            "no session");
  // Without an admin token this dial would stop at "admin user token is invalid" and never meet
  // the transport's scripted error.
  storage.resolver.admin_user_token = "admin";
  storage.transport.fail = base::Error("peer not found");
  EXPECT_EQ(ErrText(m.Dial(base::Background(), "quil2://share.NAS1.0", ID(2), U("quil2://share.NAS2.0"))),
            "peer not found");
}

// With a check set for the dialling instance, a remote dial goes only to a
// target configured as the URL's device; local dials are not checked.
TEST(Manager, ARemoteDialGoesOnlyToATargetConfiguredAsTheURLsDevice) {
  AppExtManager m;
  Host client("PC1", api::DeviceType::DeviceTypeUser);
  m.PutApp("quil2://endpoint.PC1.0", client.dev.get());
  std::vector<std::pair<std::string, std::string>> asked;
  // Accepts one pair only, ID(2) with NAS1, and notes every question so that the arguments can be
  // checked afterwards.
  m.SetDialCheck("quil2://endpoint.PC1.0", [&](const DeviceID& t, const std::string& device) {
    asked.emplace_back(t.String(), device);
    return t == ID(2) && device == "NAS1";
  });
  // The right ID with another device's URL is refused; the next dial has the right URL with
  // another ID. Neither half is enough alone.
  EXPECT_EQ(ErrText(m.Dial(base::Background(), "quil2://endpoint.PC1.0", ID(2), U("quil2://share.NAS2.0"))),
            "target not confirmed");
  EXPECT_EQ(ErrText(m.Dial(base::Background(), "quil2://endpoint.PC1.0", ID(3), U("quil2://share.NAS1.0"))),
            "target not confirmed");
  EXPECT_EQ(client.transport.Opens(), 0u);
  EXPECT_TRUE(m.Dial(base::Background(), "quil2://endpoint.PC1.0", ID(2), U("quil2://share.NAS1.0")).has_value());
  EXPECT_EQ(client.transport.Opens(), 1u);
  // Two refused dials and one allowed dial make three questions. The first carries "NAS2", the
  // middle label of share.NAS2.0.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], std::make_pair(ID(2).String(), std::string("NAS2")));
  // A null function takes the check away: the pair ID(2) and NAS2, refused above, now goes
  // through.
  m.SetDialCheck("quil2://endpoint.PC1.0", nullptr);
  EXPECT_TRUE(m.Dial(base::Background(), "quil2://endpoint.PC1.0", ID(2), U("quil2://share.NAS2.0")).has_value());
}

// The token a stream is opened for follows the dialling instance's role;
// the stream starts with the request Message and then carries raw bytes.
TEST(Manager, DialOpensAStreamForTheRolesTokenAndSendsTheRequest) {
  AppExtManager m;
  Host client("PC1", api::DeviceType::DeviceTypeUser);
  Host storage("NAS1", api::DeviceType::DeviceTypeShare);
  m.PutApp("quil2://endpoint.PC1.0", client.dev.get());
  m.PutApp("quil2://share.NAS1.0", storage.dev.get());
  // The same device is registered under index 0 and index 1, which lets the last row dial as the
  // backup.
  m.PutApp("quil2://share.NAS1.1", storage.dev.get());
  storage.resolver.admin_user_token = "admin-token";
  // Keyed by the endpoint that presented the token, not by the storage device that uses it.
  storage.tokens["PC2"] = "token-pc2";
  // The token, device and type are the values expected at the transport. A client uses its user's
  // UUID for both kinds of target, while the storage uses the endpoint's own token or, toward a
  // share, the admin token. The URL's first label gives the type and its second the device, so
  // share.NAS2.0:22000 opens NAS2 as a share.
  struct Case {
    const char* name;
    Host* host;
    std::string from, uri, token, device;
    api::DeviceType type;
  } cases[] = {
      {"client to a share", &client, "quil2://endpoint.PC1.0", "quil2://share.NAS1.0", "uuid-of-the-user", "NAS1",
       api::DeviceType::DeviceTypeShare},
      {"client to an endpoint", &client, "quil2://endpoint.PC1.0", "quil2://endpoint.PC2.0", "uuid-of-the-user", "PC2",
       api::DeviceType::DeviceTypeUser},
      {"storage to an endpoint that presented a token", &storage, "quil2://share.NAS1.0", "quil2://endpoint.PC2.0",
       "token-pc2", "PC2", api::DeviceType::DeviceTypeUser},
      {"storage to a share, port ignored", &storage, "quil2://share.NAS1.0", "quil2://share.NAS2.0:22000",
       "admin-token", "NAS2", api::DeviceType::DeviceTypeShare},
      {"the backup instance dials as the main one", &storage, "quil2://share.NAS1.1", "quil2://share.NAS2.0",
       "admin-token", "NAS2", api::DeviceType::DeviceTypeShare},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read before the dial, so that the id found in the request can be shown to differ from it.
    const uint32_t before = msg::RequestIdCounter.load();
    auto s = m.Dial(base::Background(), c.from, ID(2), U(c.uri));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    auto open = c.host->transport.Last();
    EXPECT_EQ(open.token, c.token);
    EXPECT_EQ(open.device, c.device);
    EXPECT_EQ(open.type, c.type);
    EXPECT_EQ(open.access, 511u);
    auto far = c.host->transport.LastFar();
    (void)far->SetDeadline(base::RealClock().Now() + kBound);
    msg::Message got;
    // Takes the whole request off the stream first. What follows is raw, so "hello" below would
    // not match if part of the request were left or too much were read.
    ASSERT_TRUE(conn::UnpackConnMessage(*far, got).has_value());
    EXPECT_EQ(got.Version, "1.7.5");
    EXPECT_EQ(got.Path, "/zidov/request");
    EXPECT_EQ(got.Action, "POST");
    EXPECT_EQ(got.FromUser, c.token);
    EXPECT_NE(got.RequestId, before) << "a fresh request id";
    // The main ID is expected in every row, including the one that dials from index 1.
    EXPECT_EQ(got.Extra, (std::unordered_map<std::string, std::string>{{"fromQuilloraId", c.host->dev->DeviceId()},
                                                             {"fromTalvorineId", c.host->mainID}}));
    // This thread both writes and reads, so the in-process pair has to hold the written bytes
    // until they are read.
    ASSERT_TRUE((*s)->Write("hello").has_value());
    char buf[5];
    ASSERT_TRUE(base::ReadFull(*far, buf).has_value());
    EXPECT_EQ(std::string(buf, 5), "hello");
    ASSERT_TRUE(far->Write("olleh").has_value());
    ASSERT_TRUE(base::ReadFull(**s, buf).has_value());
    EXPECT_EQ(std::string(buf, 5), "olleh");
  }
}

TEST(Manager, AFailedRequestWriteClosesTheStream) {
  AppExtManager m;
  Host client("PC1", api::DeviceType::DeviceTypeUser);
  m.PutApp("quil2://endpoint.PC1.0", client.dev.get());
  // The open itself succeeds but hands out an end that is already closed, so the dial fails at
  // writing the request and not at the transport.
  client.transport.closedNear = true;
  auto s = m.Dial(base::Background(), "quil2://endpoint.PC1.0", ID(2), U("quil2://share.NAS1.0"));
  ASSERT_FALSE(s.has_value());
  char b[1];
  (void)client.transport.LastFar()->SetReadDeadline(base::RealClock().Now() + kBound);
  // An error and a read of zero bytes both count as the end of the stream here.
  auto r = client.transport.LastFar()->Read(b);
  EXPECT_TRUE(!r || *r == 0) << "the far end sees the stream end";
}

// A dial toward the other instance of the same device is a pipe whose far
// end waits on that instance's queue, named by the dialling instance.
TEST(Manager, LocalDialHandsThePipeToTheOtherInstance) {
  AppExtManager m;
  Host storage("NAS1", api::DeviceType::DeviceTypeShare);
  storage.mainID = ID(1).String();
  // Without a backup ID a dial to index 1 is refused with "id not matched", as the refusal table
  // shows for a client.
  storage.backupID = ID(2).String();
  m.PutApp("quil2://share.NAS1.0", storage.dev.get());
  m.PutApp("quil2://share.NAS1.1", storage.dev.get());
  // The peer is the dialling instance's ID, not the target's: index 1 dialling index 0 aims at
  // ID(1), and the far end is named ID(2).
  struct Case {
    std::string from, to;
    DeviceID target;
    std::string peer;
  } cases[] = {
      {"quil2://share.NAS1.1", "quil2://share.NAS1.0", ID(1), ID(2).String()},
      {"quil2://share.NAS1.0", "quil2://share.NAS1.1", ID(2), ID(1).String()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    // Waits on its own thread, so the receive may begin before or after the hand-over. An empty
    // result after kBound is reported below as nothing having arrived.
    auto taken = std::async(std::launch::async, [&] { return m.ServerConns(c.to)->ReceiveFor(kBound); });
    auto s = m.Dial(base::Background(), c.from, c.target, U(c.to));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    auto got = taken.get();
    ASSERT_TRUE(got.has_value()) << "nothing arrived on " << c.to;
    appext::ConnPtr in = *got;
    EXPECT_EQ(in->ConnectionState().ServerName, c.peer);
    // The server name is the ID in text form, and GetDeviceID has to turn it back into the same
    // ID.
    EXPECT_EQ(m.GetDeviceID(in->ConnectionState()).value(), *talvorine::protocol::DeviceIDFromString(c.peer));
    ASSERT_TRUE((*s)->Write("ping").has_value());
    char buf[4];
    ASSERT_TRUE(base::ReadFull(*in, buf).has_value());
    EXPECT_EQ(std::string(buf, 4), "ping");
    ASSERT_TRUE(in->Write("pong").has_value());
    ASSERT_TRUE(base::ReadFull(**s, buf).has_value());
    EXPECT_EQ(std::string(buf, 4), "pong");
  }
  // Pipes between instances of one device never reach the transport.
  EXPECT_EQ(storage.transport.Opens(), 0u);
}

// Nobody takes the pipe's far end: after 10 s (of the manager's clock) it is
// closed and the dialler reads the end of the stream.
TEST(Manager, AnUntakenLocalHandOverEndsAfterTenSeconds) {
  // Time moves only through Advance. The clock is declared before the manager, which keeps a
  // reference to it and so has to be destroyed first.
  base::ManualClock clock;
  AppExtManager m(clock);
  Host storage("NAS1", api::DeviceType::DeviceTypeShare);
  storage.backupID = ID(2).String();
  // Only the backup is registered. The dial to index 0 still succeeds, and its far end is offered
  // on a queue that nobody reads.
  m.PutApp("quil2://share.NAS1.1", storage.dev.get());
  auto s = m.Dial(base::Background(), "quil2://share.NAS1.1", ID(1), U("quil2://share.NAS1.0"));
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // The hand-over runs apart from this thread. Advancing before its timer exists would start the
  // ten seconds late, and the end would not come at 10 s.
  ASSERT_TRUE(clock.WaitForTimers(1, kBound)) << "the hand-over never started its wait";
  // At 9 s the timer must still be pending; the further second reaches 10 s and fires it.
  clock.Advance(9s);
  EXPECT_EQ(clock.Pending(), 1u) << "still offered before 10 s";
  clock.Advance(1s);
  char b[1];
  // Blocks until the hand-over closes the far end. A successful read of zero bytes is the orderly
  // end, which the check keeps apart from an error.
  auto r = (*s)->Read(b);
  EXPECT_TRUE(r.has_value() && *r == 0) << (r ? "data" : r.error().Text());
  m.WaitHandOvers();
}

TEST(Manager, GuiListenerForThePortOfTheHost) {
  AppExtManager m;
  // Port 8384 gives ErrNext, an address without a port fails, and port 65431 gives an in-process
  // listener whose address is the host without its port.
  auto next = m.GetGuiListener("tcp", "x:8384");
  ASSERT_FALSE(next.has_value());
  EXPECT_TRUE(next.error().Is(appext::ErrNext()));
  EXPECT_FALSE(m.GetGuiListener("tcp", "no-port").has_value());
  auto l = m.GetGuiListener("tcp", "share.NAS1.0:65431");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ((*l)->ListenAddr(), (base::Addr{"quil2", "share.NAS1.0"}));
  // The task holds its own copy of the pointer, so the listener lives on for as long as Accept
  // runs.
  auto accepted = std::async(std::launch::async, [l = *l] { return l->Accept(); });
  // Shows that Accept blocks while the listener is open. A slow thread start can only make this
  // check pass, never fail.
  EXPECT_EQ(accepted.wait_for(50ms), std::future_status::timeout) << "Accept returned before Close";
  ASSERT_TRUE((*l)->Close().has_value());
  // Closing a second time has to succeed as well.
  ASSERT_TRUE((*l)->Close().has_value());
  auto r = accepted.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "closed");
}

// With TVGUIADDRESS set, the instance that claimed it listens by itself on
// it; every other one keeps its in-process address.
TEST(Manager, TheGuiAddressOverrideGoesToTheClaimingInstanceAlone) {
  AppExtManager m;
  // The first claim wins: another instance is turned down, while the holder may repeat its claim
  // and still gets true.
  EXPECT_TRUE(m.ClaimGuiAddress("quil2://endpoint.PC1.0"));
  EXPECT_FALSE(m.ClaimGuiAddress("quil2://share.NAS1.0"));
  EXPECT_TRUE(m.ClaimGuiAddress("quil2://endpoint.PC1.0"));
  // A claim alone changes nothing as long as the variable is not set.
  EXPECT_TRUE(m.GetGuiListener("tcp", "endpoint.PC1.0:65431").has_value()) << "no override: in-process";
  ::setenv("TVGUIADDRESS", "127.0.0.1:8384", 1);
  // The variable belongs to the whole process, so both lookups are made first and it is removed
  // before the assertions, which may leave the test early.
  auto own = m.GetGuiListener("tcp", "endpoint.PC1.0:65431");
  auto other = m.GetGuiListener("tcp", "share.NAS1.0:65431");
  ::unsetenv("TVGUIADDRESS");
  ASSERT_FALSE(own.has_value());
  // The claiming instance gets ErrNext instead of an in-process listener.
  EXPECT_TRUE(own.error().Is(appext::ErrNext()));
  EXPECT_TRUE(other.has_value());
}

TEST(Manager, GuiHandlersByInstanceURL) {
  AppExtManager m;
  auto rec = std::make_shared<talvorine::api::GuiHandler>();
  m.SetGuiHandler("share.NAS1.0", rec);  // no port: nothing kept
  auto none = m.GetGuiHandler("quil2://share.NAS1.0");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "not ready");
  m.SetGuiHandler("share.NAS1.0:65431", rec);
  EXPECT_EQ(m.GetGuiHandler("quil2://share.NAS1.0").value(), rec);
  // A second record for the same instance replaces the first.
  auto again = std::make_shared<talvorine::api::GuiHandler>();
  m.SetGuiHandler("share.NAS1.0:65431", again);
  EXPECT_EQ(m.GetGuiHandler("quil2://share.NAS1.0").value(), again);
}

TEST(Manager, RegistrationsAndMissingFolders) {
  AppExtManager m;
  Host a("NAS1", api::DeviceType::DeviceTypeShare), b("NAS2", api::DeviceType::DeviceTypeShare);
  a.mainID = ID(1).String();
  a.backupID = ID(2).String();
  b.mainID = ID(3).String();
  std::vector<std::string> seen;
  // The leading letter tells which host's hook was called. The hook receives the peer's ID and the
  // folder, while the first ID passed to the manager only selects the instance.
  a.dev->hooks.OnLocalFolderMissing = [&](std::string_view r, std::string_view f) {
    seen.push_back("a " + std::string(r) + " " + std::string(f));
  };
  b.dev->hooks.OnLocalFolderMissing = [&](std::string_view r, std::string_view f) {
    seen.push_back("b " + std::string(r) + " " + std::string(f));
  };
  m.PutApp("quil2://share.NAS1.0", a.dev.get());
  m.PutApp("quil2://share.NAS1.1", a.dev.get());
  m.PutApp("quil2://share.NAS2.0", b.dev.get());
  // ID(1) is the main ID of a and ID(3) that of b, so each notice reaches one host.
  m.OnLocalFolderMissing(ID(1), ID(7), "folder-1");
  m.OnLocalFolderMissing(ID(3), ID(8), "folder-2");
  m.OnLocalFolderMissing(ID(2), ID(9), "folder-3");  // the backup's: dropped
  EXPECT_EQ(seen, (std::vector<std::string>{"a " + ID(7).String() + " folder-1", "b " + ID(8).String() + " folder-2"}));

  m.RemoveApp("quil2://share.NAS2.0", a.dev.get());  // not the registered instance
  // The admin token takes the dial past the role check, so its outcome depends on the registration
  // alone.
  b.resolver.admin_user_token = "t";
  // Success here shows that the removal with the wrong device left the registration in place; the
  // removal with the right one below ends it.
  EXPECT_TRUE(m.Dial(base::Background(), "quil2://share.NAS2.0", ID(1), U("quil2://share.NAS1.0")).has_value());
  m.RemoveApp("quil2://share.NAS2.0", b.dev.get());
  EXPECT_EQ(ErrText(m.Dial(base::Background(), "quil2://share.NAS2.0", ID(1), U("quil2://share.NAS1.0"))),
            "invalid app");
}

// Two test devices with their real transports on loopback: the far device's
// peer-stream route gets the request and then the raw bytes both ways.
TEST(Manager, RemoteDialOverTheLoopbackTransport) {
  auto a = transport::NewDevice("PC0001");
  td::Options bo;
  bo.device_id = "NAS0001";
  bo.device_type = api::DeviceType::DeviceTypeShare;
  auto made = td::TestDevice::New(bo);
  ASSERT_TRUE(made.has_value());
  std::unique_ptr<td::TestDevice> b = std::move(*made);
  // This device is built from its own options to get the share type, so its keys are set by hand.
  // The user key is stored for kUser, the same user that the dialler's user service returns.
  b->SetServerKey(transport::kServerKey);
  b->SetUserKey(transport::kUser, transport::kTransKey);
  ASSERT_TRUE(a && b);
  for (auto* d : {a.get(), b.get()}) {
    // The pointer is captured by value because the loop variable does not outlive its turn. The
    // address is read at each call, and one that does not split reports port 0.
    d->hooks.GetLocalNetInfo = [d](msg::NetInfo& n) {
      n.LocalIpv4 = "127.0.0.1";
      auto hp = base::SplitHostPort(d->PortAddr().String());
      n.LocalPort = hp ? std::atoi(hp->second.c_str()) : 0;
      n.Version = "1.7.5";
      return base::Ok();
    };
  }
  td::UserServiceDouble users;
  users.OnGetUser = [](std::string_view) -> base::Result<msg::User> {
    msg::User u;
    u.UUID = transport::kUser;
    return u;
  };
  a->SetUserService(&users);
  a->hooks.TalvorineID = [] { return ID(1).String(); };
  td::TestDevice::Join(*a, *b);
  auto ta = transport::NewTransport(*a);
  auto tb = transport::NewTransport(*b);
  a->SetTransport(ta.get());
  b->SetTransport(tb.get());

  // Carries the request from the handler to this thread. A promise takes one value only, so the
  // route may be called just once.
  std::promise<msg::Message> got;
  b->GetP2PRouter().Handle("POST", "/zidov/request",
                           [&got](const base::ContextPtr&, const msg::Message& m, const base::ConnPtr& s,
                                  const msgrouter::Params&) -> base::Status {
                             got.set_value(m);
                             (void)s->SetDeadline(base::RealClock().Now() + kBound);
                             char buf[4];
                             // The route has already received the request as m, so the next four
                             // bytes are the dialler's raw data.
                             if (auto r = base::ReadFull(*s, buf); !r) return r;
                             // Anything but "ping" is answered with "what", so damaged bytes show
                             // up in the dialler's last comparison.
                             auto w = s->Write(std::string(buf, 4) == "ping" ? "pong" : "what");
                             (void)s->Close();
                             return w ? base::Ok() : base::Fail(w.error());
                           });
  AppExtManager m;
  m.PutApp("quil2://endpoint.PC0001.0", a.get());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kBound);
  auto s = m.Dial(ctx, "quil2://endpoint.PC0001.0", ID(2), U("quil2://share.NAS0001.0"));
  // The context limits only the dial. The stream is used after this cancel, so it must not depend
  // on the context once it is open.
  cancel();
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto f = got.get_future();
  // Waiting with a limit first keeps get() from blocking forever if the request never arrives.
  ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
  msg::Message m2 = f.get();
  EXPECT_EQ(m2.Version, "1.7.5");
  EXPECT_EQ(m2.Path, "/zidov/request");
  EXPECT_EQ(m2.Action, "POST");
  EXPECT_EQ(m2.FromUser, transport::kUser);
  EXPECT_EQ(m2.Extra.at("fromQuilloraId"), "PC0001");
  EXPECT_EQ(m2.Extra.at("fromTalvorineId"), ID(1).String());
  (void)(*s)->SetDeadline(base::RealClock().Now() + kBound);
  ASSERT_TRUE((*s)->Write("ping").has_value());
  char buf[4];
  ASSERT_TRUE(base::ReadFull(**s, buf).has_value());
  EXPECT_EQ(std::string(buf, 4), "pong");
  (void)(*s)->Close();
  (void)ta->Close();
  (void)tb->Close();
  (void)a->Close();
  (void)b->Close();
}

// Dials (local and remote), hand-overs, registrations and handler records
// from many tasks at once (a ThreadSanitizer run checks the locking).
TEST(Manager, ManyTasksAtOnce) {
  AppExtManager m;
  Host storage("NAS1", api::DeviceType::DeviceTypeShare);
  storage.mainID = ID(1).String();
  storage.backupID = ID(2).String();
  storage.resolver.admin_user_token = "admin";
  m.PutApp("quil2://share.NAS1.0", storage.dev.get());
  m.PutApp("quil2://share.NAS1.1", storage.dev.get());
  // Eight tasks of twenty rounds make 160 local and 160 remote dials.
  constexpr int kTasks = 8, kEach = 20;
  std::atomic<int> delivered{0};
  auto q = m.GetConns("quil2://share.NAS1.0");
  // Takes and closes the far ends of the local dials so that their hand-overs can finish. It stops
  // after the 160th, or when none arrives within kBound.
  std::thread taker([&] {
    while (delivered.load() < kTasks * kEach) {
      auto c = q->ReceiveFor(kBound);
      if (!c) return;
      (void)(*c)->Close();
      delivered++;
    }
  });
  std::vector<std::thread> tasks;
  std::atomic<int> failures{0};
  for (int t = 0; t < kTasks; t++) {
    // The task number is captured by value because the loop goes on changing t while the threads
    // run.
    tasks.emplace_back([&, t] {
      // Each task has its own URL, X0 to X7, so one task's RemoveApp cannot pull the registration
      // from under another's dial.
      const std::string mine = "quil2://share.X" + std::to_string(t) + ".0";
      for (int i = 0; i < kEach; i++) {
        m.PutApp(mine, storage.dev.get());
        // Index 1 to index 0 of the same device is a pipe for the taker; the next dial goes to
        // another device and opens a transport stream.
        if (!m.Dial(base::Background(), "quil2://share.NAS1.1", ID(1), U("quil2://share.NAS1.0"))) failures++;
        if (!m.Dial(base::Background(), mine, ID(3), U("quil2://share.NAS2.0"))) failures++;
        m.SetGuiHandler("share.X" + std::to_string(t) + ".0:65431", std::make_shared<talvorine::api::GuiHandler>());
        if (!m.GetGuiHandler(mine)) failures++;
        m.OnLocalFolderMissing(ID(1), ID(4), "folder-1");
        m.RemoveApp(mine, storage.dev.get());
      }
    });
  }
  // The dialling tasks end first, then the taker that empties their queue, then any hand-overs
  // still running. Only after that are the counters final.
  for (auto& th : tasks) th.join();
  taker.join();
  m.WaitHandOvers();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(delivered.load(), kTasks * kEach);
  // Only the remote dials count here: 8 times 20 is 160, and the local ones add nothing.
  EXPECT_EQ(storage.transport.Opens(), static_cast<size_t>(kTasks * kEach));
}

// Kind 1 becomes "endpoint" and kind 0 "share"; the last label is the instance index.
TEST(Manager, InstanceURLs) {
  EXPECT_EQ(InstanceURL(KindOf(1), "D", 0), "quil2://endpoint.D.0");
  EXPECT_EQ(InstanceURL(KindOf(0), "D", 1), "quil2://share.D.1");
}

}  // namespace
}  // namespace quillora::zidov
