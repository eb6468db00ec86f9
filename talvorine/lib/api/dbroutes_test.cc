#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "talvorine/lib/api/enginepair_test.h"
#include "talvorine/lib/api/service.h"
#include "talvorine/lib/model/model.h"

namespace talvorine::api {
namespace {

using enginepair::Node;
using nlohmann::json;

json J(const httpserver::ResponseRecorder& w) { return json::parse(w.Body(), nullptr, false); }

// Two engine instances A and B over the test host: "shared" (A, B and a
// device C that never connects), "both" and the empty "third" (A and B),
// "onlya" (A's, shared with B, which does not have it) and "recv"
// (receive-only on A alone).
class DBRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    appext::SetMgr(host);
    host->peers->Register(a.url, a.id);
    host->peers->Register(b.url, b.id);
    std::array<uint8_t, protocol::DeviceID::kLen> raw{};
    raw.fill(7);
    cID = protocol::DeviceID(raw);

    a.AddDevice(b);
    b.AddDevice(a);
    auto cDev = config::New(cID).Devices[0];
    cDev.DeviceID = cID;
    cDev.Addresses = {"quil2://share.APIC.0"};
    a.c.Devices.push_back(cDev);
    a.AddFolder("shared", {a.id, b.id, cID});
    b.AddFolder("shared", {a.id, b.id});
    for (const char* f : {"both", "third"}) {
      a.AddFolder(f, {a.id, b.id});
      b.AddFolder(f, {a.id, b.id});
    }
    a.AddFolder("onlya", {a.id, b.id});
    a.AddFolder("recv", {a.id});
    a.c.Folders.back().Type = config::FolderTypeReceiveOnly;
    a.c.GUI.Debugging = true;

    a.Write("shared", "dir/exec", std::string(300, 'x'));
    ::chmod((a.dir + "/shared/dir/exec").c_str(), 0755);
    a.Write("shared", "plain", "p");
    b.Write("shared", "fromB", "b");
    a.Write("both", "x", std::string(1000, 'x'));
    a.Write("onlya", "y", std::string(1000, 'y'));
    a.Write("recv", "edited", "e");
  }
  void TearDown() override {
    a.app.reset();
    b.app.reset();
    appext::SetMgr(nullptr);
  }
  appext::HttpHandler Handler(Node& n) {
    auto rec = host->Record(n.guiAddress);
    return rec ? rec->GetHttpHandle() : appext::HttpHandler();
  }
  httpserver::ResponseRecorder GetA(const std::string& target) {
    return enginepair::Call(Handler(a), "key-A", "GET", target);
  }
  httpserver::ResponseRecorder DoA(const std::string& method, const std::string& target,
                                   const std::string& body = "") {
    return enginepair::Call(Handler(a), "key-A", method, target, body);
  }
  void StartBoth() {
    a.Start();
    b.Start();
    for (auto* n : {&a, &b}) {
      for (const auto& f : n->cfg->FolderList()) ASSERT_TRUE(n->app->Model()->ScanFolder(f.ID).has_value()) << f.ID;
    }
  }

  std::shared_ptr<enginepair::pairHost> host = std::make_shared<enginepair::pairHost>();
  Node a{"A", 18384}, b{"B", 18385};
  protocol::DeviceID cID;
};

TEST_F(DBRoutes, APairsRecordsListsAndCompletion) {
  StartBoth();
  // B gets A's files and A learns that B has them.
  ASSERT_TRUE(enginepair::Eventually([&] {
    auto c = J(GetA("/rest/db/completion?folder=shared&device=" + b.id.String()));
    auto own = J(GetA("/rest/db/completion?folder=shared"));
    return c.is_object() && c["completion"] == 100 && own.is_object() && own["completion"] == 100 &&
           own["globalItems"] == 4;
  })) << GetA("/rest/db/completion?folder=shared").Body();

  // ---- completion ----
  struct Case {
    std::string target;
    int status;
    std::string body;  // checked when not empty
  };
  const std::vector<Case> failures = {
      {"/rest/db/completion?folder=nope", 404, "no such folder\n"},
      {"/rest/db/completion?folder=shared&device=garbage", 400, ""},
      {"/rest/db/file?folder=nope&file=plain", 404, "no such folder\n"},
      {"/rest/db/file?folder=shared&file=nothing/here", 404, "No such object in the index\n"},
      {"/rest/db/need?folder=nope", 404, ""},
      {"/rest/db/remoteneed?folder=shared&device=garbage", 500, ""},
      {"/rest/db/localchanged?folder=nope", 404, ""},
      {"/rest/db/status?folder=nope", 404, ""},
      {"/rest/folder/errors?folder=nope", 404, ""},
      {"/rest/cluster/pending/folders?device=garbage", 400, ""},
      {"/rest/db/browse?folder=nope", 500, ""},
  };
  for (const auto& c : failures) {
    auto w = GetA(c.target);
    EXPECT_EQ(w.Status(), c.status) << c.target << ": " << w.Body();
    if (!c.body.empty()) {
      EXPECT_EQ(w.Body(), c.body) << c.target;
    }
  }

  // ---- one file: a full record with its blocks and permission bits ----
  auto f = J(GetA("/rest/db/file?folder=shared&file=dir/exec"));
  ASSERT_TRUE(f.is_object()) << f;
  EXPECT_EQ(f["global"]["name"], "dir/exec");
  EXPECT_EQ(f["global"]["type"], "FILE_INFO_TYPE_FILE");
  EXPECT_EQ(f["global"]["size"], 300);
  EXPECT_EQ(f["global"]["permissions"], "0755");
  EXPECT_EQ(f["global"]["noPermissions"], false);
  EXPECT_EQ(f["global"]["numBlocks"], 1);
  EXPECT_EQ(f["global"]["version"].size(), 1u);
  EXPECT_EQ(f["local"]["sequence"], f["global"]["sequence"]);
  ASSERT_EQ(f["availability"].size(), 1u) << f;
  EXPECT_EQ(f["availability"][0]["id"], b.id.String());
  EXPECT_EQ(f["mtime"]["err"], nullptr);
  // A name only the peer had: here as well, after the pull.
  auto fromB = J(GetA("/rest/db/file?folder=shared&file=fromB"));
  EXPECT_EQ(fromB["global"]["modifiedBy"], fromB["local"]["modifiedBy"]);

  // ---- lists: paging read leniently and echoed ----
  auto need = J(GetA("/rest/db/need?folder=shared&page=0&perpage=-5"));
  EXPECT_EQ(need["page"], 1);
  EXPECT_EQ(need["perpage"], 65536);
  EXPECT_EQ(need["progress"], json::array());
  EXPECT_EQ(need["rest"], json::array());
  auto rneed = J(GetA("/rest/db/remoteneed?folder=shared&device=" + b.id.String() + "&perpage=3"));
  EXPECT_EQ(rneed["files"], json::array());
  EXPECT_EQ(rneed["perpage"], 3);
  // A receive-only folder's own edit: a record without blocks.
  auto changed = J(GetA("/rest/db/localchanged?folder=recv"));
  ASSERT_EQ(changed["files"].size(), 1u) << changed;
  EXPECT_EQ(changed["files"][0]["name"], "edited");
  EXPECT_EQ(changed["files"][0]["numBlocks"], nullptr);
  EXPECT_TRUE(changed["files"][0].contains("permissions"));

  // ---- tree, status, errors, statistics ----
  auto tree = J(GetA("/rest/db/browse?folder=shared"));
  ASSERT_TRUE(tree.is_array()) << tree;
  bool dirSeen = false;
  for (const auto& e : tree) {
    if (e["name"] != "dir") continue;
    dirSeen = true;
    EXPECT_EQ(e["type"], "FILE_INFO_TYPE_DIRECTORY");
    ASSERT_EQ(e["children"].size(), 1u);
    EXPECT_EQ(e["children"][0]["name"], "exec");
  }
  EXPECT_TRUE(dirSeen) << tree;
  auto dirsOnly = J(GetA("/rest/db/browse?folder=shared&dirsonly=1&levels=0"));
  ASSERT_EQ(dirsOnly.size(), 1u) << dirsOnly;
  EXPECT_FALSE(dirsOnly[0].contains("children"));
  auto status = J(GetA("/rest/db/status?folder=shared"));
  EXPECT_EQ(status["globalFiles"], 3) << status;
  auto errs = J(GetA("/rest/folder/errors?folder=shared"));
  EXPECT_EQ(errs["folder"], "shared");
  EXPECT_EQ(errs["errors"], nullptr);
  EXPECT_EQ(GetA("/rest/folder/pullerrors?folder=shared").Body(), GetA("/rest/folder/errors?folder=shared").Body());
  EXPECT_TRUE(J(GetA("/rest/stats/device")).contains(b.id.String()));
  EXPECT_TRUE(J(GetA("/rest/stats/folder")).contains("shared"));
  EXPECT_TRUE(J(GetA("/rest/system/connections"))["connections"].contains(b.id.String()));

  // ---- peer completion: B has all of "shared", "both" and "third" and
  // nothing of "onlya"; C never connected; A is never connected to itself ----
  ASSERT_TRUE(enginepair::Eventually([&] {
    auto p = J(GetA("/rest/debug/peerCompletion"));
    return p.is_object() && p[b.id.String()] == 75;
  })) << GetA("/rest/debug/peerCompletion").Body();
  auto peers = J(GetA("/rest/debug/peerCompletion"));
  EXPECT_EQ(peers[cID.String()], 0);
  EXPECT_EQ(peers[a.id.String()], 0);

  // ---- pending records: the host, not the model, keeps offers of folders
  // missing here ----
  EXPECT_EQ(J(GetA("/rest/cluster/pending/folders")), json::object());
  EXPECT_EQ(J(GetA("/rest/cluster/pending/folders?device=" + b.id.String())), json::object());
  EXPECT_EQ(J(GetA("/rest/cluster/pending/devices")), json::object());

  // ---- the debug view of the raw records ----
  auto dbg = J(GetA("/rest/debug/file?folder=shared&file=plain"));
  EXPECT_EQ(dbg["global"]["name"], "plain");
  EXPECT_EQ(dbg["availability"].size(), 2u) << dbg;
  EXPECT_TRUE(dbg["globalVersions"].is_string());
}

TEST_F(DBRoutes, IgnoresScansAndFolderCommands) {
  StartBoth();
  // A pattern that does not parse: the lines, and the error as text.
  a.Write("shared", ".tvignore", "ok\n[bad\n");
  auto ign = J(GetA("/rest/db/ignores?folder=shared"));
  EXPECT_EQ(ign["ignore"], json::parse(R"(["ok","[bad"])")) << ign;
  EXPECT_TRUE(ign["error"].is_string()) << ign;

  auto set = DoA("POST", "/rest/db/ignores?folder=shared", R"({"ignore":["plain","dir/*"]})");
  ASSERT_EQ(set.Status(), 200) << set.Body();
  EXPECT_EQ(J(set)["ignore"], json::parse(R"(["plain","dir/*"])"));
  EXPECT_EQ(J(set)["error"], nullptr);
  EXPECT_EQ(DoA("POST", "/rest/db/ignores?folder=shared", "{nope").Status(), 500);

  auto scan = DoA("POST", "/rest/db/scan?folder=shared&sub=dir&next=10");
  EXPECT_EQ(scan.Status(), 200);
  EXPECT_EQ(scan.Body(), "");
  EXPECT_EQ(DoA("POST", "/rest/db/scan").Status(), 200);
  EXPECT_EQ(DoA("POST", "/rest/db/scan").Body(), "");
  EXPECT_EQ(DoA("POST", "/rest/db/scan?folder=nope").Status(), 500);

  auto prio = DoA("POST", "/rest/db/prio?folder=shared&file=plain");
  EXPECT_EQ(prio.Status(), 200);
  EXPECT_TRUE(J(prio).contains("queued"));
  // Override of a send-receive folder and revert run on a task; both answer
  // at once.
  EXPECT_EQ(DoA("POST", "/rest/db/revert?folder=recv").Status(), 200);
  EXPECT_EQ(DoA("POST", "/rest/db/override?folder=shared").Status(), 200);
  EXPECT_TRUE(enginepair::Eventually([&] { return !std::filesystem::exists(a.dir + "/recv/edited"); }))
      << "the revert removed nobody's file";

  EXPECT_EQ(GetA("/rest/folder/versions?folder=shared").Status(), 500) << "no versioner";
  EXPECT_EQ(DoA("POST", "/rest/folder/versions?folder=shared", R"({"plain":"not a time"})").Status(), 500);
}

TEST(PageWindow, Table) {
  struct Case {
    size_t size;
    int page, perpage;
    std::optional<std::pair<size_t, size_t>> want;
  };
  const Case cases[] = {
      {25, 3, 10, std::make_pair(20, 25)}, {25, 4, 10, std::nullopt}, {25, 1, 65536, std::make_pair(0, 25)},
      {0, 1, 10, std::nullopt},            {10, 2, 5, std::make_pair(5, 10)}, {10, 3, 5, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pageWindow(c.size, c.page, c.perpage), c.want) << c.size << " " << c.page << " " << c.perpage;
  }
}

}  // namespace
}  // namespace talvorine::api
