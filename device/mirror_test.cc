// Mirror listings over a real folder tree through the peer route, with the
// real listing delta on the peer's side (an empty earlier copy): the kinds
// of files listed, the data and recycle folders left out, the folder kept
// inside its root, and the user a link was made for.
#include "device/mirror.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/api/settings.h"
#include "app/api/transport.h"
#include "conn/pack.h"
#include "device/mirror_listing_test.h"
#include "device/users_util_test.h"
#include "easyrsync/syncpath.h"
#include "msgrouter/router.h"
#include "sdkbase/message/fi.qpb.h"
#include "sdkbase/message/objstream.h"
#include "tests/durable/swapper.h"

namespace quillora::device {
namespace {

using namespace testing;
namespace stdfs = std::filesystem;

struct Outcome {
  std::string err;  // the refusal's text
  bool head = false;
  std::vector<std::string> paths;  // listed, in order
  std::vector<msg::MirrorTransferFile> files;
  base::Status served = base::Ok();
};

msg::MirrorPathRequest Request(const std::string& root, const std::string& target, uint32_t icons) {
  msg::MirrorPathRequest req;
  msg::MirrorPath mp;
  mp.Root = root;
  mp.TargetPath = target;
  mp.IconVal = icons;
  req.MirrorPath = sdkbase::protowire::Box<msg::MirrorPath>(mp);
  return req;
}

// Runs serve on one end of a stream and reads the answer on the other as
// a peer does; the request is sent first when `send` is set (the route
// reads it, the service is handed it).
Outcome Exchange(const std::function<base::Status(const base::ConnPtr&)>& serve, const msg::MirrorPathRequest* send) {
  Outcome out;
  auto [c, s] = base::ConnPair(1 << 20);
  std::thread server([&, s = s] { out.served = serve(s); });
  (void)c->SetDeadline(base::RealClock().Now() + kBound);
  // A refusal may close the stream before the request is read.
  if (send) (void)conn::PackConnMessage(*c, *send);
  msg::MirrorPathMessage head;
  if (auto r = conn::UnpackConnMessage(*c, head); !r) {
    out.err = "no answer: " + r.error().Text();
  } else if (!head.Err.empty()) {
    out.err = head.Err;
  } else {
    out.head = head.ModTime > 0;
    mirrortest::Listing l = mirrortest::ReadListing(c, kBound);
    EXPECT_TRUE(l.sync) << l.sync.error().Text();
    EXPECT_TRUE(l.decoded);
    for (auto& f : l.files) out.paths.push_back(f.Path);
    out.files = std::move(l.files);
  }
  (void)c->Close();
  server.join();
  return out;
}

// Asks for root/target over the route as from_user on a link made for
// link_user.
Outcome Mirror(const msgrouter::MuxRouter& router, const std::string& link_user, const std::string& from_user,
               const std::string& root, const std::string& target, uint32_t icons) {
  msg::Message m;
  m.Path = "/filesync/mirror_path";
  m.Action = "POST";
  m.FromUser = from_user;
  msg::MirrorPathRequest req = Request(root, target, icons);
  return Exchange(
      [&](const base::ConnPtr& s) {
        return router.ServeMux(api::WithLinkUser(base::Background(), link_user), m, s);
      },
      &req);
}

void File(const std::string& path, std::string_view data = "x") {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path) << data;
}

struct Rig {
  std::unique_ptr<Local> l = NewLocal();
  msgrouter::MuxRouter router;
  std::string root;
  Rig() {
    if (!l) return;
    root = l->P("tree");
    File(root + "/a.jpg", "jpeg!");
    File(root + "/b.mp4");
    File(root + "/notes.txt");
    File(root + "/sub/c.png");
    File(root + "/sub/.quillora_data/hidden.jpg");
    File(root + "/.quillora_recycle/gone.jpg");
    File(root + "/sub/deep/.quillora_recycle/x/gone2.jpg");
    File(root + "/sub/deep/d.jpg");
    File(l->P("outside/secret.jpg"));
    stdfs::create_directory_symlink(l->P("outside"), root + "/out");
    EXPECT_TRUE(l->service->DeviceUserSetup(DeviceUserRec(1, "u1", {RootRec("main", root)}), nullptr));
    RegisterMirrorPathRoute(router, *l->app);
  }
};

TEST(Mirror, Listing) {
  Rig r;
  ASSERT_TRUE(r.l);
  struct Case {
    std::string name, target;
    uint32_t icons;
    std::vector<std::string> want;
  } cases[] = {
      {"images only", "", 2, {"a.jpg", "sub/c.png", "sub/deep/d.jpg"}},
      {"nothing asked", "", 0, {}},
      {"images and videos below a folder", "sub", 2 | 4, {"c.png", "deep/d.jpg"}},
      {"everything", "", 0x7f, {"a.jpg", "b.mp4", "notes.txt", "sub/c.png", "sub/deep/d.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Mirror(r.router, "u1", "u1", "main", c.target, c.icons);
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(o.head) << "the time comes first";
    EXPECT_EQ(o.paths, c.want);
    EXPECT_TRUE(o.served) << o.served.error().Text();
  }
  Outcome o = Mirror(r.router, "u1", "u1", "main", "", 2);
  ASSERT_FALSE(o.files.empty());
  EXPECT_EQ(o.files[0].FileSize, 5u);
  EXPECT_EQ(o.files[0].Mode & 0777, ModeOf(r.root + "/a.jpg") & 0777);
  struct stat st {};
  ASSERT_EQ(::stat((r.root + "/a.jpg").c_str(), &st), 0);
  EXPECT_EQ(o.files[0].ModTime, static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
}

// A folder swapped for a link that leads out of the root, again and again,
// while it is listed (as the folder asked for, or below it): nothing of what
// the link leads to is ever listed.
TEST(Mirror, ASwappedFolderNeverListsWhatLiesOutside) {
  Rig r;
  ASSERT_TRUE(r.l);
  int listed = 0;
  {
    tests::durable::Swapper swapper(r.root + "/sub", r.root + "/out");
    for (int i = 0; i < 150; ++i) {
      for (const std::string target : {"", "sub"}) {
        Outcome o = Mirror(r.router, "u1", "u1", "main", target, 2);
        for (const auto& p : o.paths) ASSERT_EQ(p.find("secret"), std::string::npos) << p;
        // A refusal is fine (the asked folder was the link, or changing,
        // right then); only what lies outside must never be listed.
        if (o.err.empty()) ++listed;
      }
    }
  }
  EXPECT_GT(listed, 0);
  EXPECT_EQ(Mirror(r.router, "u1", "u1", "main", "sub", 2).paths, (std::vector<std::string>{"c.png", "deep/d.jpg"}));
}

// Every refusal reaches the peer as the text of the first answer, and
// nothing is listed.
TEST(Mirror, Refusals) {
  Rig r;
  ASSERT_TRUE(r.l);
  const std::string system = api::GetCloudSettings().system_user_token;
  struct Case {
    std::string name, link, from, root, target, err;
  } cases[] = {
      {"climbing", "u1", "u1", "main", "../x", "forbidden"},
      {"climbing inside the path", "u1", "u1", "main", "sub/../../outside", "forbidden"},
      {"absolute path", "u1", "u1", "main", "/etc", "forbidden"},
      {"a link out of the root", "u1", "u1", "main", "out", "forbidden"},
      {"no such folder", "u1", "u1", "main", "nothing", "file does not exist"},
      {"a file", "u1", "u1", "main", "a.jpg", "file does not exist"},
      {"no such root", "u1", "u1", "photos", "", "file does not exist"},
      {"another user on the link", "u1", "u2", "main", "", "user not match"},
      {"no user on the link", "", "u1", "main", "", "user not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Mirror(r.router, c.link, c.from, c.root, c.target, 0x7f);
    EXPECT_EQ(o.err, c.err);
    EXPECT_TRUE(o.paths.empty());
    EXPECT_FALSE(o.served);
  }
  // The cloud's own user may ask for any user; a user without an instance
  // is not found.
  Outcome o = Mirror(r.router, system, "u1", "main", "", 2);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.paths.size(), 3u);
  o = Mirror(r.router, system, "u9", "main", "", 2);
  EXPECT_NE(o.err, "");
  EXPECT_TRUE(o.paths.empty());
}

// On the client role a peer sees only the download root, the one the
// explorer shows peers: "dl" is listed, while "abs" (the whole disk) and
// the other roots answer as if they did not exist, whether the stream came
// over a link or through a relay. A caller on this computer, handed to the
// service by its own listener, still reaches them.
TEST(Mirror, ClientRolePeersSeeOnlyTheDownloadRoot) {
  auto l = NewLocal({.type = api::DeviceType::DeviceTypeUser});
  ASSERT_TRUE(l);
  ASSERT_TRUE(l->service->DeviceUserSetup(
      DeviceUserRec(1, "u1", {RootRec("dl", ""), RootRec("abs", ""), RootRec("home", ""), RootRec("private", "")}),
      nullptr));
  auto roots = l->made->LastExplorer("u1")->roots;
  ASSERT_EQ(roots["abs"].AbsPath, "/");
  ASSERT_EQ(roots["dl"].AbsPath, l->P("root/u1/dl"));
  File(l->P("root/u1/dl/in-dl.jpg"));
  File(l->P("home/in-home.jpg"));
  File(l->P("root/u1/private/in-private.jpg"));
  File(l->P("elsewhere/anywhere.jpg"));
  // "abs" is asked for a small folder of the test's, so that a listing
  // given in error is short.
  const std::string elsewhere = l->P("elsewhere").substr(1);
  msgrouter::MuxRouter router;
  RegisterMirrorPathRoute(router, *l->app);

  struct Case {
    std::string name, root, target, err;
    std::vector<std::string> want;
  } cases[] = {
      {"the download root", "dl", "", "", {"in-dl.jpg"}},
      {"the whole disk", "abs", elsewhere, "file does not exist", {}},
      {"the home folder", "home", "", "file does not exist", {}},
      {"the private root", "private", "", "file does not exist", {}},
      {"the cache", "cache", "", "file does not exist", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Mirror(router, "u1", "u1", c.root, c.target, 0x7f);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.paths, c.want);
    EXPECT_EQ(bool(o.served), c.err.empty());
    // A relayed stream of the link's user is a peer's too.
    msg::Message m;
    m.Path = "/filesync/mirror_path";
    m.Action = "POST";
    m.FromUser = "u1";
    msg::MirrorPathRequest req = Request(c.root, c.target, 0x7f);
    Outcome relayed = Exchange(
        [&](const base::ConnPtr& s) {
          base::ContextPtr ctx = base::WithValue(base::Background(), "STREAMFORWARDER", true);
          return router.ServeMux(api::WithLinkUser(ctx, "u1"), m, s);
        },
        &req);
    EXPECT_EQ(relayed.err, c.err) << "relayed";
    EXPECT_EQ(relayed.paths, c.want) << "relayed";
  }

  // The same request from this computer's own listener.
  struct Near {
    std::string name, root, target;
    std::vector<std::string> want;
  } near[] = {
      {"the whole disk", "abs", elsewhere, {"anywhere.jpg"}},
      {"the home folder", "home", "", {"in-home.jpg"}},
      {"the download root", "dl", "", {"in-dl.jpg"}},
  };
  const base::ContextPtr here = base::WithOrigin(base::Background(), {base::OriginKind::kLocal, "127.0.0.1:4000", {}});
  const base::ContextPtr lan = base::WithOrigin(base::Background(), {base::OriginKind::kLan, "192.168.1.20:4000", {}});
  for (const auto& c : near) {
    SCOPED_TRACE(c.name);
    msg::MirrorPathRequest req = Request(c.root, c.target, 0x7f);
    Outcome o = Exchange(
        [&](const base::ConnPtr& s) {
          auto st = l->service->MirrorPathResponse(here, req, "u1", s);
          (void)s->Close();
          return st;
        },
        nullptr);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.paths, c.want);
    // A LAN host is no local caller.
    if (c.root != "dl") {
      Outcome far = Exchange(
          [&](const base::ConnPtr& s) {
            auto st = l->service->MirrorPathResponse(lan, req, "u1", s);
            (void)s->Close();
            return st;
          },
          nullptr);
      EXPECT_EQ(far.paths, std::vector<std::string>{}) << "from the LAN";
      EXPECT_FALSE(far.served) << "from the LAN";
    }
  }
}

}  // namespace
}  // namespace quillora::device
