// The router over an explorer double: the route table's rules, the error
// envelope, each JSON route's call and reply, the optional abilities and
// the upload's part handling.
#include "fileserve/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <span>

#include "app/api/errors.h"
#include "fileserve/fileserve_util_test.h"
#include "lib/base/conn.h"
#include "lib/fs/filesystem.h"
#include "sdkbase/errscope/errscope.h"
#include "sdkbase/models/listing.h"
#include "tests/testdevice/explorerdouble.h"
#include "utils/timetext.h"

namespace quillora::fileserve {
namespace {

using namespace testing;
namespace td = tests::testdevice;
namespace models = sdkbase::models;

std::string CtxText(const base::ContextPtr& ctx, std::string_view key) {
  const std::string* v = ctx ? ctx->ValueAs<std::string>(key) : nullptr;
  return v ? *v : "<none>";
}

// The double with every optional ability: bin, search, caller-aware search
// and ranged hashing; each call recorded with its arguments.
class FullDouble : public td::FileExplorerDouble,
                   public api::RecycleExplorer,
                   public api::ActionRecycle,
                   public api::SearchExplorer,
                   public api::RangeHasher {
 public:
  using Ctx = const base::ContextPtr&;
  // The double is its own bin, so the bin calls land in the same call record and the same list of
  // contexts as the other operations. That lets one test compare bin, search and hash calls in a
  // single order.
  api::ActionRecycle* Recycle() override { return this; }
  base::Status ClearRecycle(Ctx ctx, std::string_view path) override {
    seen.push_back(ctx);
    Rec("ClearRecycle", path);
    return base::Ok();
  }
  base::Status DeleteRecycle(Ctx ctx, const std::vector<std::string>& paths) override {
    seen.push_back(ctx);
    Rec("DeleteRecycle", paths);
    return base::Ok();
  }
  // Answers one fixed entry whatever the path is. The bin test compares the reply with this name,
  // so changing it here changes the expected JSON there.
  base::Result<api::FileEntries> ListRecycles(Ctx ctx, std::string_view path) override {
    seen.push_back(ctx);
    Rec("ListRecycles", path);
    models::FileBasicEntry e;
    e.Name = "gone.txt";
    return api::FileEntries{e};
  }
  base::Status RestoreRecycle(Ctx ctx, const std::vector<std::string>& paths) override {
    seen.push_back(ctx);
    Rec("RestoreRecycle", paths);
    return base::Ok();
  }
  base::Status IndexRoot(Ctx ctx, std::string_view root, std::string_view text) override {
    seen.push_back(ctx);
    Rec("IndexRoot", root, text);
    return base::Ok();
  }
  // This plain variant has no context parameter, so it can add nothing to the list of seen
  // contexts. A test about the caller has to use CallerDouble, whose variants record one.
  base::Result<api::SearchPage> Search(std::string_view root, std::string_view filter, std::string_view ext,
                                       std::string_view text, std::string_view dir, std::string_view position,
                                       int64_t page_size) override {
    Rec("Search", root, filter, ext, text, dir, position, page_size);
    return page;
  }
  base::Result<models::RootSearchStatus> SearchStatus(std::string_view root) override {
    Rec("SearchStatus", root);
    models::RootSearchStatus s;
    s.Indexing = true;
    return s;
  }
  base::Result<api::SearchPage> Timeline(std::string_view root, std::string_view filter, std::string_view position,
                                         int64_t page_size) override {
    Rec("Timeline", root, filter, position, page_size);
    return page;
  }
  // The digest is fixed and the file information comes from the info field. With info set, the
  // hash reply also shows a time and a size. The caller test leaves info null and still expects a
  // reply without an error, so a null info has to remain an accepted answer.
  base::Result<api::RangeHash> HashRange(Ctx ctx, std::string_view path, std::string_view type, int64_t offset,
                                         int64_t length) override {
    seen.push_back(ctx);
    Rec("HashRange", path, type, offset, length);
    return api::RangeHash{"abc123", info};
  }

  // The one answer shared by the search and timeline calls, plain and caller-aware. A test fills
  // it before it posts; left alone, it is an empty page.
  api::SearchPage page;
  fs::FileInfoPtr info;
  // The context of every call that takes one, in order.
  std::vector<base::ContextPtr> seen;
};

// The caller-aware search variants beside the plain ones.
class CallerDouble : public FullDouble, public api::CallerSearchExplorer {
 public:
  // The caller's address goes into the record ahead of the real arguments. Tests rely on it being
  // args[0], so a new leading argument here, or in the two variants below, would break their
  // check.
  base::Result<api::SearchPage> SearchFor(Ctx ctx, std::string_view root, std::string_view filter,
                                          std::string_view ext, std::string_view text, std::string_view dir,
                                          std::string_view position, int64_t page_size) override {
    seen.push_back(ctx);
    Rec("SearchFor", CtxText(ctx, "REMOTEADDR"), root, filter, ext, text, dir, position, page_size);
    return page;
  }
  base::Result<models::RootSearchStatus> SearchStatusFor(Ctx ctx, std::string_view root) override {
    seen.push_back(ctx);
    Rec("SearchStatusFor", CtxText(ctx, "REMOTEADDR"), root);
    return models::RootSearchStatus{};
  }
  base::Result<api::SearchPage> TimelineFor(Ctx ctx, std::string_view root, std::string_view filter,
                                            std::string_view position, int64_t page_size) override {
    seen.push_back(ctx);
    Rec("TimelineFor", CtxText(ctx, "REMOTEADDR"), root, filter, position, page_size);
    return page;
  }
};

// File information with recognisable values for the ranged hash test: the size 4242 and the time
// reappear in the reply as the texts "4242" and "1700000000123". The other overrides just complete
// the interface.
class FileInfoStub final : public fs::FileInfo {
 public:
  int64_t Group() const override { return -1; }
  bool IsDir() const override { return false; }
  bool IsRegular() const override { return true; }
  bool IsSymlink() const override { return false; }
  // The time ends in 123 milliseconds on purpose of the check: a reply that cut it to whole
  // seconds would end in 000 and fail the comparison.
  base::TimePoint ModTime() const override { return base::TimePoint(std::chrono::milliseconds(1700000000123)); }
  fs::FileMode Mode() const override { return fs::FileMode(0644); }
  std::string Name() const override { return "a.bin"; }
  int64_t Owner() const override { return -1; }
  int64_t Size() const override { return 4242; }
};

// An explorer double together with a router over it. The router holds the explorer weakly, so ex
// is the strong hold that keeps it alive while requests are served. The order of the fields
// matters too: ex must be built before h, whose initializer uses it.
template <typename D>
struct Routed {
  std::shared_ptr<D> ex = std::make_shared<D>();
  api::HttpHandler h = NewFileRouter(false, ex);
};

// --- The route table's rules ---

TEST(FileRouter, RedirectsMethodsAndUnknownPaths) {
  Routed<td::FileExplorerDouble> r;
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* header;  // name
    const char* value;
  };
  // The rows go from near misses to a plain miss. A path without its final slash, in another
  // letter case, or with "//" and "/./" in it is redirected to the registered spelling. POST gets
  // 307, which makes the client repeat the method and body, and GET gets 301. A known path with
  // the wrong method gets 405 and the list of allowed methods, and an unknown path gets 404.
  const Case cases[] = {
      {"POST", "/api/file/basic/list", 307, "Location", "/api/file/basic/list/"},
      {"GET", "/api/star/action/list", 301, "Location", "/api/star/action/list/"},
      {"POST", "/API/File/Basic/List/", 307, "Location", "/api/file/basic/list/"},
      {"POST", "/api/file//basic/./stat/", 307, "Location", "/api/file/basic/stat/"},
      {"GET", "/api/file/basic/list/", 405, "Allow", "POST, OPTIONS"},
      {"OPTIONS", "/api/file/basic/list/", 200, "Allow", "POST, OPTIONS"},
      {"DELETE", "/api/star/action/list/", 405, "Allow", "GET, HEAD, OPTIONS"},
      {"GET", "/api/file/basic/nothing/", 404, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    Reply rep = Serve(r.h, MakeRequest(c.method, c.path, ""));
    EXPECT_EQ(rep.status, c.status) << c.method << " " << c.path;
    if (c.header) {
      EXPECT_EQ(rep.header.Get(c.header), c.value) << c.method << " " << c.path;
    }
    if (c.status == 404) {
      EXPECT_EQ(rep.body, "404 page not found\n");
    }
    // The method is a C string, so one side is turned into std::string to compare the characters
    // and not the pointers.
    if (c.method == std::string("OPTIONS")) {
      EXPECT_EQ(rep.body, "");
    }
  }
  // The redirects, the OPTIONS answer and the refusals are settled in the route table, so the
  // explorer must have recorded nothing after the whole loop.
  EXPECT_TRUE(r.ex->Calls().empty());
}

TEST(FileRouter, FailuresAreTheEnvelopeWithStatus200) {
  Routed<td::FileExplorerDouble> r;
  r.ex->OnMkdir = [](auto&&...) -> base::Status { return base::Fail(api::ErrDeviceNotMatched()); };
  // An error made from bare text has no code of its own, so the envelope falls back to -10000. The
  // Mkdir hook above is the contrast: its error brings -1003, and that code must survive into the
  // reply.
  r.ex->OnDelete = [](auto&&...) -> base::Status { return base::Fail("disk on fire"); };
  struct Case {
    const char* path;
    const char* body;
    int64_t code;
    const char* scope;
    const char* error_prefix;
  };
  // The first five rows fail while decoding and the last two inside the explorer. An empty body
  // and one of blanks both count as EOF, while well-formed JSON of the wrong shape, such as "[1]"
  // or a string in place of the path list, gets the decoder's own text after "param invalid: ".
  const Case cases[] = {
      {"/api/file/basic/remove/", "not json", -10000, "filebasic", "param invalid: "},
      {"/api/file/basic/remove/", "", -10000, "filebasic", "param invalid: EOF"},
      {"/api/file/basic/remove/", "  \n", -10000, "filebasic", "param invalid: EOF"},
      {"/api/file/basic/remove/", "[1]", -10000, "filebasic", "param invalid: json: cannot unmarshal"},
      {"/api/file/basic/remove/", R"({"paths":"notalist"})", -10000, "filebasic", "param invalid: json: "},
      {"/api/file/basic/remove/", R"({"paths":["/D/a"]})", -10000, "filebasic", "disk on fire"},
      {"/api/file/basic/createFolder/", R"({"path":"/OTHER/private/x"})", -1003, "filebasic", "device not matched"},
  };
  for (const Case& c : cases) {
    Reply rep = Post(r.h, c.path, c.body);
    EXPECT_EQ(rep.status, 200) << c.body;
    EXPECT_EQ(rep.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(rep.Code(), c.code) << c.body << " -> " << rep.body;
    EXPECT_EQ(rep.Scope(), c.scope) << c.body;
    EXPECT_TRUE(rep.Error().starts_with(c.error_prefix)) << c.body << " -> " << rep.body;
  }
  // Text after the first JSON value is not read.
  Reply trailing = Post(r.h, "/api/file/basic/remove/", R"({"paths":["/D/a"]} trailing junk)");
  // Seeing the Delete hook's error, not a parameter error, proves that decoding succeeded and the
  // call was made although the body goes on after the object.
  EXPECT_EQ(trailing.Error(), "disk on fire");
}

TEST(FileRouter, TheLanguageHeaderInAnyCasePicksTheTexts) {
  Routed<td::FileExplorerDouble> r;
  r.ex->OnListDir = [](auto&&...) -> base::Result<api::ListPage> { return base::Fail(base::ErrNotExist()); };
  // Stat has to fail as well. When a listing finds nothing, the list route asks Stat about the
  // first two parts of the path, here "/D1/gone". The code expected below, -1000, is the one for a
  // missing root; if Stat succeeded, it would be -1001.
  r.ex->OnStat = [](auto&&...) -> base::Result<api::FileEntries> { return base::Fail(base::ErrNotExist()); };
  const std::string body = R"({"path":"/D1/gone/x"})";
  Reply own = Post(r.h, "/api/file/basic/list/", body, {{"Lang", "en"}});
  EXPECT_EQ(own.Code(), -1000);
  EXPECT_EQ(own.Error(), "file does not exist");
  // The translated text is not spelled out. The test asks that it differs from the English one
  // while "detail" keeps the English, so rewording the translation does not break it.
  for (const char* name : {"Lang", "lang", "LANG"}) {
    Reply rep = Post(r.h, "/api/file/basic/list/", body, {{name, "zh_CN"}});
    EXPECT_EQ(rep.Code(), -1000) << name;
    EXPECT_NE(rep.Error(), "file does not exist") << name;
    EXPECT_EQ(rep.Json()["detail"], "file does not exist") << name;
  }
}

TEST(FileRouter, AGoneExplorerAnswersNotFound) {
  auto ex = std::make_shared<td::FileExplorerDouble>();
  api::HttpHandler h = NewFileRouter(false, ex);
  // Drops the last strong hold while the handler lives on. The request below therefore finds its
  // weak pointer expired and gets an envelope, with status 200 like other JSON failures, and not a
  // plain 404.
  ex.reset();
  Reply rep = Post(h, "/api/file/basic/list/", "{}");
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.Code(), -1005);
  EXPECT_EQ(rep.Error(), "not found");
}

TEST(ToHTTPError, MissingRefusedAndOther) {
  struct Case {
    base::Error err;
    std::string text;
    int status;
  };
  // The depth of the cause decides. ErrnoError("open /x", ENOENT) carries ENOENT one step down, so
  // it gives 404. Wrapping that once more with "outer" moves ENOENT two steps down, out of reach,
  // and the answer becomes 500.
  const Case cases[] = {
      {base::ErrNotExist(), "404 page not found", 404},
      {base::ErrnoError("open /x", ENOENT), "404 page not found", 404},
      {base::ErrnoError("open /x", EACCES), "403 Forbidden", 403},
      {api::ErrForbidden(), "403 Forbidden", 403},
      {api::ErrNotSupported(), "500 Internal Server Error", 500},
      // Only the error and the one it carries directly count.
      {base::Wrap("outer", base::ErrnoError("open /x", ENOENT)), "500 Internal Server Error", 500},
  };
  for (const Case& c : cases) {
    auto [text, status] = toHTTPError(c.err);
    EXPECT_EQ(text, c.text) << c.err.Text();
    EXPECT_EQ(status, c.status) << c.err.Text();
  }
}

// --- File operation routes ---

TEST(FileList, PageSizeDefaultAndTheCallersAddress) {
  Routed<td::FileExplorerDouble> r;
  models::FileBasicListRequest seen;
  std::string addr;
  base::Origin origin;
  // The hook copies what it was given out to the locals above, so the checks can look at the
  // decoded request, the address and the origin after the reply has come back.
  r.ex->OnListDir = [&](const base::ContextPtr& ctx, const models::FileBasicListRequest& req) {
    seen = req;
    addr = CtxText(ctx, "REMOTEADDR");
    origin = base::OriginOf(ctx);
    models::FileBasicEntry e;
    e.Name = "a";
    return base::Result<api::ListPage>(api::ListPage{{e}, "next-1", 7});
  };
  struct Case {
    const char* body;
    int64_t page_size;
  };
  // A missing page size and an explicit 0 decode to the same value, and both become 601. Other
  // numbers pass unchanged: 20 stays 20, and even -3 reaches the explorer as it is.
  for (const Case& c : {Case{"{}", 601}, Case{R"({"pageSize":0})", 601}, Case{R"({"pageSize":20})", 20},
                        Case{R"({"pageSize":-3})", -3}}) {
    Reply rep = Post(r.h, "/api/file/basic/list/", c.body);
    EXPECT_EQ(seen.PageSize, c.page_size) << c.body;
    EXPECT_EQ(seen.Path, "");
    EXPECT_EQ(rep.Json()["result"]["next"], "next-1");
    EXPECT_EQ(rep.Json()["result"]["total"], 7);
    EXPECT_EQ(rep.Json()["result"]["entries"][0]["name"], "a");
  }
  EXPECT_EQ(addr, kLocalCaller);
  EXPECT_TRUE(origin.Local());
}

// Tells a missing folder from a missing root. When ListDir reports that the path does not exist,
// the route asks Stat about the first two parts of the path: a root that exists gives -1001, a
// missing one -1000. A path with fewer than two parts gives -1001 without a Stat call.
TEST(FileList, MissingFolderCodes) {
  Routed<td::FileExplorerDouble> r;
  bool root_exists = true;
  base::Error list_err = base::ErrnoError("open /x", ENOENT);
  // The lambda holds list_err by reference, so assigning another error after the loop changes what
  // the same hook returns. The Stat hook reads root_exists in the same way, which is how each row
  // sets it.
  r.ex->OnListDir = [&](auto&&...) -> base::Result<api::ListPage> { return base::Fail(list_err); };
  r.ex->OnStat = [&](auto&&, const std::vector<std::string>&) -> base::Result<api::FileEntries> {
    if (root_exists) return api::FileEntries{models::FileBasicEntry{}};
    return base::Fail(base::ErrnoError("stat", ENOENT));
  };
  struct Case {
    const char* path;
    bool root_exists;
    int64_t code;
    const char* stat;  // the path asked of Stat, or "" when none
  };
  // In the second row "/D1/gone/missing/deeper" is cut to "/D1/gone", Stat finds nothing there and
  // the code is -1000. In the fourth, "/D1" has one part, so nothing is asked and the code is
  // -1001 although root_exists is false.
  const Case cases[] = {
      {"/D1/private/missing", true, -1001, "/D1/private"},
      {"/D1/gone/missing/deeper", false, -1000, "/D1/gone"},
      {"/D1/gone", false, -1000, "/D1/gone"},
      {"/D1", false, -1001, ""},
      {"", false, -1001, ""},
  };
  for (const Case& c : cases) {
    root_exists = c.root_exists;
    // Without this, Stat calls recorded for earlier rows would still be counted, and the checks
    // for exactly one call, or none, would fail.
    r.ex->ResetCalls();
    Reply rep = Post(r.h, "/api/file/basic/list/", nlohmann::json{{"path", c.path}}.dump());
    EXPECT_EQ(rep.Code(), c.code) << c.path;
    EXPECT_EQ(rep.Scope(), "filebasic") << c.path;
    auto stats = r.ex->CallsOf("Stat");
    if (*c.stat) {
      ASSERT_EQ(stats.size(), 1u) << c.path;
      EXPECT_EQ(stats[0].args[0], c.stat) << c.path;
    } else {
      EXPECT_TRUE(stats.empty()) << c.path;
    }
  }
  // Another error passes with its own code and scope.
  list_err = api::ErrDeviceNotMatched();
  Reply rep = Post(r.h, "/api/file/basic/list/", R"({"path":"/D9/private"})");
  EXPECT_EQ(rep.Code(), -1003);
  EXPECT_EQ(rep.Scope(), "filebasic");
}

TEST(FileRoutes, EachRouteMakesItsCall) {
  Routed<td::FileExplorerDouble> r;
  // The parameter pack lets this one lambda stand in for hooks with different signatures. The
  // arguments need no capture here, because the double records them itself and the loop compares
  // that record.
  auto ok = [](auto&&...) -> base::Status { return base::Ok(); };
  r.ex->OnDelete = ok;
  r.ex->OnMkdir = ok;
  r.ex->OnCreateSymlink = ok;
  r.ex->OnChmod = ok;
  r.ex->OnCompress = ok;
  r.ex->OnDecompress = ok;
  // Two blank entries, which the reply shows as "{},{}": the fields of an entry that hold nothing
  // are left out of the JSON.
  r.ex->OnStat = [](auto&&...) -> base::Result<api::FileEntries> { return api::FileEntries{{}, {}}; };
  struct Case {
    const char* path;
    const char* body;
    const char* method;
    std::vector<std::string> args;
    const char* reply;
  };
  // Modes travel as decimal numbers: 448 is octal 0700 and 384 is octal 0600. Path lists are
  // recorded joined by commas in the order sent, so "/D/p/b,/D/p/a" also shows that the route does
  // not sort them.
  const Case cases[] = {
      {"/api/file/basic/remove/", R"({"paths":["/D/p/b","/D/p/a"],"force":true})", "Delete",
       {"/D/p/b,/D/p/a", "true"}, "{}\n"},
      {"/api/file/basic/createFolder/", R"({"path":"/D/p/n","mode":448,"force":true})", "Mkdir", {"/D/p/n", "448"},
       "{}\n"},
      {"/api/file/basic/createSymlink/", R"({"path":"/D/p/l","link":"../t"})", "CreateSymlink", {"/D/p/l", "../t"},
       "{}\n"},
      {"/api/file/basic/chmod/", R"({"paths":["/D/p/a"],"mode":384,"recursive":true})", "Chmod",
       {"/D/p/a", "384", "true"}, "{}\n"},
      {"/api/file/basic/compress/", R"({"paths":["/D/p/a"],"destination":"/D/p","singleFileName":"a.zip"})",
       "Compress", {"/D/p/a", "/D/p", "a.zip"}, "{}\n"},
      {"/api/file/basic/decompress/", R"({"path":"/D/p/a.zip","destination":"/D/p/x","encoding":"gbk"})",
       "Decompress", {"/D/p/a.zip", "/D/p/x", "gbk"}, "{}\n"},
      {"/api/file/basic/stat/", R"({"paths":["/D/p/a","/D/p/b"]})", "Stat", {"/D/p/a,/D/p/b"},
       "{\"result\":{\"entries\":[{},{}]}}\n"},
  };
  for (const Case& c : cases) {
    r.ex->ResetCalls();
    Reply rep = Post(r.h, c.path, c.body);
    EXPECT_EQ(rep.body, c.reply) << c.path;
    auto calls = r.ex->CallsOf(c.method);
    ASSERT_EQ(calls.size(), 1u) << c.path;
    EXPECT_EQ(calls[0].args, c.args) << c.path;
  }
}

TEST(FileStat, AMissingFileIsThePlainText) {
  Routed<td::FileExplorerDouble> r;
  // Held by reference in the hook, so the second half of the test can swap the error. The error's
  // text names the path "/r/a", and the reply must carry the plain "file does not exist" without
  // it.
  base::Error err = base::ErrnoError("lstat /r/a", ENOENT);
  r.ex->OnStat = [&](auto&&...) -> base::Result<api::FileEntries> { return base::Fail(err); };
  EXPECT_EQ(Post(r.h, "/api/file/basic/stat/", R"({"paths":["/D/p/a"]})").Error(), "file does not exist");
  err = api::ErrDeviceNotMatched();
  EXPECT_EQ(Post(r.h, "/api/file/basic/stat/", R"({"paths":["/X/p/a"]})").Code(), -1003);
}

TEST(FileCopy, CopyMoveAndDownloadWithTheTransferContext) {
  Routed<td::FileExplorerDouble> r;
  std::map<std::string, std::string> ctxSeen;
  auto jobs = [&](const base::ContextPtr& ctx, auto&&...) -> base::Result<api::FileJobKeys> {
    for (const char* k : {"TARGETDEVICE", "SESSIONID", "SOURCEDEVICE", "REMOTEADDR"}) ctxSeen[k] = CtxText(ctx, k);
    models::FileJobKey a{"D", "job-1"}, b{"D", "job-2"};
    return api::FileJobKeys{a, b};
  };
  r.ex->OnCopy = jobs;
  r.ex->OnMove = jobs;
  const std::string body = R"({"paths":["/D/p/a","/D/p/b"],"destination":"/E/dl","singleFileName":""})";
  struct Case {
    const char* path;
    const char* method;
    std::vector<std::pair<std::string, std::string>> header;
    std::map<std::string, std::string> ctx;
  };
  // In the second row the session comes from the cookie "sessionid=s-2", not from a header, and it
  // still keeps SOURCEDEVICE out of the context. The same row shows that a download reaches the
  // explorer as a Copy. In the last row there is no session, so SOURCEDEVICE "S" gets through.
  const Case cases[] = {
      {"/api/file/basic/copy/",
       "Copy",
       {{"TARGETDEVICE", "E"}, {"SESSIONID", "s-1"}, {"SOURCEDEVICE", "S"}},
       {{"TARGETDEVICE", "E"}, {"SESSIONID", "s-1"}, {"SOURCEDEVICE", "<none>"}}},
      {"/api/file/basic/download/",
       "Copy",
       {{"Cookie", "sessionid=s-2"}, {"SOURCEDEVICE", "S"}},
       {{"TARGETDEVICE", "<none>"}, {"SESSIONID", "s-2"}, {"SOURCEDEVICE", "<none>"}}},
      {"/api/file/basic/move/",
       "Move",
       {{"SOURCEDEVICE", "S"}},
       {{"TARGETDEVICE", "<none>"}, {"SESSIONID", "<none>"}, {"SOURCEDEVICE", "S"}}},
  };
  for (const Case& c : cases) {
    r.ex->ResetCalls();
    Reply rep = Post(r.h, c.path, body, c.header);
    EXPECT_EQ(rep.body, "{\"result\":{\"jobs\":[{\"deviceId\":\"D\",\"jobKey\":\"job-1\"},"
                        "{\"deviceId\":\"D\",\"jobKey\":\"job-2\"}]}}\n")
        << c.path;
    auto calls = r.ex->CallsOf(c.method);
    ASSERT_EQ(calls.size(), 1u) << c.path;
    // The body has no force, so the recorded flag is "false". The empty singleFileName is passed
    // on as an empty string.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"/D/p/a,/D/p/b", "/E/dl", "", "false"})) << c.path;
    for (const auto& [k, v] : c.ctx) EXPECT_EQ(ctxSeen[k], v) << c.path << " " << k;
    EXPECT_EQ(ctxSeen["REMOTEADDR"], kLocalCaller);
  }
}

// The two numbers of this request are sent as text and treated differently. The time must parse,
// or the request is refused before the explorer is called. The size is lenient and falls back to a
// value in range.
TEST(FileCheckModTime, TimeAndSizeTexts) {
  Routed<td::FileExplorerDouble> r;
  base::TimePoint seenTime{};
  r.ex->OnCheckModTime = [&](auto&&, auto&&, base::TimePoint t, int64_t) -> base::Result<bool> {
    seenTime = t;
    return true;
  };
  struct Case {
    const char* body;
    const char* size;  // as recorded; nullptr: refused before the call
    const char* error;
  };
  // A size that is absent or not a number becomes 0. One too large for a signed 64-bit integer is
  // held at the nearest end: "99999999999999999999" arrives as 9223372036854775807, and its
  // negative as -9223372036854775808.
  const Case cases[] = {
      {R"({"path":"/D/p/a","modifiedTick":"1700000000123","fileSize":"42"})", "42", ""},
      {R"({"path":"/D/p/a","modifiedTick":"1700000000123"})", "0", ""},
      {R"({"path":"/D/p/a","modifiedTick":"1700000000123","fileSize":"abc"})", "0", ""},
      {R"({"path":"/D/p/a","modifiedTick":"1700000000123","fileSize":"99999999999999999999"})",
       "9223372036854775807", ""},
      {R"({"path":"/D/p/a","modifiedTick":"1700000000123","fileSize":"-99999999999999999999"})",
       "-9223372036854775808", ""},
      {R"({"path":"/D/p/a","modifiedTick":"soon"})", nullptr, "param invalid: "},
      {R"({"path":"/D/p/a"})", nullptr, "param invalid: "},
  };
  for (const Case& c : cases) {
    r.ex->ResetCalls();
    Reply rep = Post(r.h, "/api/file/basic/checkModTime/", c.body);
    auto calls = r.ex->CallsOf("CheckModTime");
    if (c.size == nullptr) {
      EXPECT_TRUE(calls.empty()) << c.body;
      EXPECT_TRUE(rep.Error().starts_with(c.error)) << rep.body;
      EXPECT_EQ(rep.Code(), -10000);
      continue;
    }
    ASSERT_EQ(calls.size(), 1u) << c.body;
    EXPECT_EQ(calls[0].args[1], c.size) << c.body;
    // The time is compared through its text form, which must return the sent "1700000000123"
    // unchanged, milliseconds included.
    EXPECT_EQ(utils::TimeToString(seenTime), "1700000000123");
    EXPECT_EQ(rep.body, "{\"result\":{\"needModified\":true}}\n");
  }
}

TEST(FileHash, RangedWhenTheExplorerCanAndNumbersChecked) {
  Routed<FullDouble> full;
  // Must be set before the request: the time and size in the expected reply are read from this
  // stub.
  full.ex->info = std::make_shared<FileInfoStub>();
  Reply ranged = Post(full.h, "/api/file/basic/hash/", R"({"path":"/D/p/a","hashType":"sha256","offset":"10"})");
  EXPECT_EQ(ranged.body,
            "{\"result\":{\"hashValue\":\"abc123\",\"modifiedTick\":\"1700000000123\",\"fileSize\":\"4242\"}}\n");
  // The offset "10" arrives as a number, and the length missing from the body arrives as -1.
  EXPECT_EQ(full.ex->CallsOf("HashRange")[0].args, (std::vector<std::string>{"/D/p/a", "sha256", "10", "-1"}));
  // Unlike the size in checkModTime, a range number that does not parse is an error here. The
  // message quotes the text that failed, and it comes without the "param invalid: " prefix.
  Reply bad = Post(full.h, "/api/file/basic/hash/", R"({"path":"/D/p/a","offset":"ten"})");
  EXPECT_EQ(bad.Code(), -10000);
  EXPECT_EQ(bad.Error(), "parsing \"ten\": invalid syntax");
  EXPECT_EQ(Post(full.h, "/api/file/basic/hash/", R"({"length":"1x"})").Error(), "parsing \"1x\": invalid syntax");

  Routed<td::FileExplorerDouble> plain;
  plain.ex->OnHash = [](auto&&...) -> base::Result<std::string> { return std::string("d41d8"); };
  // This double has no ranged hashing, so the route falls back to Hash. The offset and length sent
  // here have no effect: Hash gets the path and the type, and the reply has neither time nor size.
  Reply whole = Post(plain.h, "/api/file/basic/hash/", R"({"path":"/D/p/a","hashType":"md5","offset":"5",
                                                          "length":"9"})");
  EXPECT_EQ(whole.body, "{\"result\":{\"hashValue\":\"d41d8\"}}\n");
  EXPECT_EQ(plain.ex->CallsOf("Hash")[0].args, (std::vector<std::string>{"/D/p/a", "md5"}));
}

// --- Search, action and recycle routes ---

TEST(OptionalRoutes, WithoutTheAbilityNotSupportedAfterOrBeforeDecoding) {
  Routed<td::FileExplorerDouble> r;
  struct Case {
    const char* path;
    const char* body;
    int64_t code;
    const char* error_prefix;
  };
  // "{bad" shows which check comes first: on a timeline route it gives a parameter error, on the
  // bin's list route "not supported". Search also refuses an empty rootName as a parameter error,
  // while a timeline without one gets as far as the missing ability.
  const Case cases[] = {
      // Search routes decode first.
      {"/api/file/basic/timeline/", "{bad", -10000, "param invalid: "},
      {"/api/file/basic/timeline/", "{}", -1005, "not supported"},
      {"/api/file/image/timeline/", "{}", -1005, "not supported"},
      {"/api/file/basic/search/", R"({"rootName":""})", -10000, "param invalid"},
      {"/api/file/basic/search/", R"({"rootName":"private"})", -1005, "not supported"},
      {"/api/file/basic/index/", "{}", -1005, "not supported"},
      {"/api/file/search/status/", "{bad", -10000, "param invalid: "},
      // The bin routes check the ability first.
      {"/api/file/basic/recycle/list/", "{bad", -1005, "not supported"},
      {"/api/file/basic/recycle/clear/", "{}", -1005, "not supported"},
      {"/api/file/basic/recycle/restore/", "", -1005, "not supported"},
      {"/api/file/basic/recycle/remove/", R"({"paths":["/D/p/a"]})", -1005, "not supported"},
  };
  for (const Case& c : cases) {
    Reply rep = Post(r.h, c.path, c.body);
    EXPECT_EQ(rep.Code(), c.code) << c.path << " " << c.body << " -> " << rep.body;
    EXPECT_TRUE(rep.Error().starts_with(c.error_prefix)) << c.path << " -> " << rep.body;
    // The missing ability brings its own scope, "device", in place of the default "filebasic".
    if (c.code == -1005) {
      EXPECT_EQ(rep.Scope(), "device");
    }
  }
  // No action store: lists are empty envelopes, a group deletion is refused.
  EXPECT_EQ(Serve(r.h, MakeRequest("GET", "/api/recent/actionGroup/list/", "")).body, "{}\n");
  EXPECT_EQ(Post(r.h, "/api/recent/action/list/", R"({"actionGroupId":7})").body, "{}\n");
  // A page size that is not a number does not fail this listing; with no action store the answer
  // is the same empty envelope.
  EXPECT_EQ(Serve(r.h, MakeRequest("GET", "/api/star/action/list/?pageSize=x", "")).body, "{}\n");
  EXPECT_EQ(Serve(r.h, MakeRequest("DELETE", "/api/recent/actionGroup/12/", "")).Code(), -1005);
  // The id is parsed before the store is looked for. That is why "abc" gives the parse error with
  // -10000, while 12 above gets as far as -1005.
  Reply nan = Serve(r.h, MakeRequest("DELETE", "/api/recent/actionGroup/abc/", ""));
  EXPECT_EQ(nan.Code(), -10000);
  EXPECT_EQ(nan.Error(), "parsing \"abc\": invalid syntax");
  EXPECT_TRUE(r.ex->Calls().empty());
}

TEST(OptionalRoutes, SearchTimelineIndexAndStatus) {
  Routed<FullDouble> r;
  models::FileBasicEntry e;
  e.Name = "x.jpg";
  // The page is filled completely so that the replies show what is left out. The leading 99
  // appears in none of them, and the facet appears in the search reply but not in the timelines.
  r.ex->page = api::SearchPage{99, "n2", {e}, {models::Facet{"image", 3}}};
  Reply tl = Post(r.h, "/api/file/basic/timeline/", R"({"rootName":"private","filter":"video","position":"p",
                                                       "pageSize":5,"order":"x"})");
  EXPECT_EQ(tl.body, "{\"result\":{\"entries\":[{\"name\":\"x.jpg\"}],\"next\":\"n2\"}}\n");
  // The image route sets the filter itself: "video" is sent here, yet the recorded call has
  // "image".
  Reply img = Post(r.h, "/api/file/image/timeline/", R"({"rootName":"private","filter":"video"})");
  EXPECT_EQ(img.body, "{\"result\":{\"entries\":[{\"name\":\"x.jpg\"}],\"next\":\"n2\"}}\n");
  Reply se = Post(r.h, "/api/file/basic/search/",
                  R"({"rootName":"private","filter":"IMAGE","ext":"JPG","text":"Holiday","dir":"/D/private/A",
                      "position":"P1"})");
  EXPECT_EQ(se.body,
            "{\"result\":{\"entries\":[{\"name\":\"x.jpg\"}],\"facets\":[{\"name\":\"image\",\"count\":3}],"
            "\"next\":\"n2\"}}\n");
  EXPECT_EQ(Post(r.h, "/api/file/basic/index/", R"({"rootName":"private","text":"t"})").body, "{}\n");
  EXPECT_EQ(Post(r.h, "/api/file/search/status/", R"({"rootName":"private"})").body,
            "{\"result\":{\"indexing\":true}}\n");
  // Flattens each recorded call into its method name followed by its arguments, so one comparison
  // covers the order of the calls as well as their contents.
  auto calls = r.ex->Calls();
  std::vector<std::vector<std::string>> args;
  for (const auto& c : calls) {
    std::vector<std::string> a{c.method};
    a.insert(a.end(), c.args.begin(), c.args.end());
    args.push_back(a);
  }
  // The third row shows what search normalises: "IMAGE" and "Holiday" become lower case, while the
  // extension "JPG", the folder and the position "P1" keep theirs. The 0 at its end is the page
  // size the body did not give; the default of 601 belongs to the folder listing.
  EXPECT_EQ(args, (std::vector<std::vector<std::string>>{
                      {"Timeline", "private", "video", "p", "5"},
                      {"Timeline", "private", "image", "", "0"},
                      {"Search", "private", "image", "JPG", "holiday", "/D/private/A", "P1", "0"},
                      {"IndexRoot", "private", "t"},
                      {"SearchStatus", "private"},
                  }));
}

// CallerDouble offers both the plain and the caller-aware searches, and the router must prefer the
// latter. A plain "Search" or "Timeline" in the list of methods would mean that the caller's
// origin was lost on the way.
TEST(OptionalRoutes, TheCallerAwareSearchGetsTheRequestContext) {
  Routed<CallerDouble> r;
  Post(r.h, "/api/file/basic/timeline/", R"({"rootName":"dl"})", {}, /*local=*/false);
  Post(r.h, "/api/file/image/timeline/", R"({"rootName":"dl"})", {}, false);
  Post(r.h, "/api/file/basic/search/", R"({"rootName":"dl","text":"A"})", {}, false);
  Post(r.h, "/api/file/search/status/", R"({"rootName":"dl"})", {}, false);
  EXPECT_EQ(r.ex->Methods(),
            (std::vector<std::string>{"TimelineFor", "TimelineFor", "SearchFor", "SearchStatusFor"}));
  for (const auto& c : r.ex->Calls()) EXPECT_EQ(c.args[0], "203.0.113.7:4000") << c.method;
}

TEST(OptionalRoutes, RecycleBin) {
  Routed<FullDouble> r;
  EXPECT_EQ(Post(r.h, "/api/file/basic/recycle/list/", R"({"path":"/D/private","pageSize":3})").body,
            "{\"result\":{\"entries\":[{\"name\":\"gone.txt\"}]}}\n");
  EXPECT_EQ(Post(r.h, "/api/file/basic/recycle/clear/", R"({"path":"/D/private"})").body, "{}\n");
  EXPECT_EQ(Post(r.h, "/api/file/basic/recycle/restore/", R"({"paths":["/D/b","/D/a"]})").body, "{}\n");
  EXPECT_EQ(Post(r.h, "/api/file/basic/recycle/remove/", R"({"paths":["/D/c"]})").body, "{}\n");
  EXPECT_TRUE(Post(r.h, "/api/file/basic/recycle/remove/", "{bad").Error().starts_with("param invalid: "));
  // Four names for five requests: the undecodable remove before this line never reached the bin,
  // because with a bin present the body is decoded before the call.
  EXPECT_EQ(r.ex->Methods(),
            (std::vector<std::string>{"ListRecycles", "ClearRecycle", "RestoreRecycle", "DeleteRecycle"}));
  EXPECT_EQ(r.ex->CallsOf("RestoreRecycle")[0].args[0], "/D/b,/D/a");
}

// Starring a list goes path by path and gives up at the first error. With three paths and a
// failure on the second, AddStar is called twice and "/D/p/3" is not tried.
TEST(Stars, AListStopsAtTheFirstFailure) {
  Routed<td::FileExplorerDouble> r;
  r.ex->OnAddStar = [](auto&&, std::string_view p) -> base::Status {
    if (p == "/D/p/2") return base::Fail("cannot star");
    return base::Ok();
  };
  r.ex->OnRemoveStar = [](auto&&...) -> base::Status { return base::Ok(); };
  Reply rep = Post(r.h, "/api/star/action/add_list/", R"({"paths":["/D/p/1","/D/p/2","/D/p/3"]})");
  EXPECT_EQ(rep.Error(), "cannot star");
  auto adds = r.ex->CallsOf("AddStar");
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(adds[0].args[0], "/D/p/1");
  EXPECT_EQ(Post(r.h, "/api/star/action/add/", R"({"path":"/D/p/1"})").body, "{}\n");
  EXPECT_EQ(Post(r.h, "/api/star/action/rm_list/", R"({"paths":["/D/p/3","/D/p/1"]})").body, "{}\n");
  auto rms = r.ex->CallsOf("RemoveStar");
  // The two removals are those of rm_list, in the order sent. A third would mean that the failed
  // add_list had tried to take back the star on "/D/p/1"; what was starred before the failure
  // stays.
  ASSERT_EQ(rms.size(), 2u);
  EXPECT_EQ(rms[0].args[0], "/D/p/3");
}

// --- Upload ---

struct Stored {
  std::string dest, name, content;
  bool force;
};

// A router whose explorer keeps uploaded files in memory. The hooks capture this object's address,
// so it must stay where it was built and not be copied or moved. Tests build a new one for each
// upload, so that stored files do not mix.
struct UploadDouble {
  Routed<td::FileExplorerDouble> r;
  std::vector<Stored> stored;
  std::vector<std::pair<std::string, std::string>> times;  // path, millis
  UploadDouble() {
    r.ex->OnUploadFile = [this](auto&&, std::string_view dest, std::string_view name, bool force,
                                base::Reader& data) -> base::Status {
      // Reads the part to its end while the call lasts. A read error is returned as the hook's own
      // error, so a body that breaks inside a file fails the upload, and nothing is stored for
      // that file.
      auto all = base::ReadAll(data);
      if (!all) return base::Fail(all.error());
      stored.push_back({std::string(dest), std::string(name), *all, force});
      return base::Ok();
    };
    r.ex->OnChangeModTime = [this](auto&&, std::string_view p, base::TimePoint t) -> base::Status {
      times.emplace_back(std::string(p), utils::TimeToString(t));
      return base::Ok();
    };
  }
};

TEST(Upload, FieldsFilesAndTimes) {
  const FormPart dest{"destination", "", " /D/private/up "};
  const FormPart force{"force", "", "TRUE"};
  const FormPart when{"createdTime", "", "1600000000000"};
  const FormPart a{"file", "a.txt", "aaa"};
  // The content holds "\r\n--BOUNDARYq", one character short of the delimiter that ends in "qz".
  // The parser has to give these bytes back as content, not swallow them as the start of a
  // boundary.
  const FormPart b{"file", "b.txt", "bb\r\n--BOUNDARYq"};
  struct Case {
    const char* what;
    std::vector<FormPart> parts;
    std::string query;
    std::string reply_error;  // "" for success
    std::vector<std::string> stored;  // "dest|name|content|force"
    std::vector<std::string> times;
  };
  // The first part is taken as the destination. Then come up to two parts for force and time, in
  // either order; a file among them is stored at once and ends that phase. With destination, time,
  // a, b, the file a is stored without a time and b gets it. With a first and "dest" in the query,
  // a takes up the destination's place and is not stored, while b is.
  const Case cases[] = {
      {"force, time and two files",
       {dest, force, when, a, b},
       "",
       "",
       {"/D/private/up|a.txt|aaa|1", "/D/private/up|b.txt|bb\r\n--BOUNDARYq|1"},
       {"/D/private/up/a.txt=1600000000000", "/D/private/up/b.txt=1600000000000"}},
      {"a file in the field phase gets no time", {dest, when, a, b}, "", "",
       {"/D/private/up|a.txt|aaa|0", "/D/private/up|b.txt|bb\r\n--BOUNDARYq|0"},
       {"/D/private/up/b.txt=1600000000000"}},
      {"force, time, then the file", {dest, force, when, a}, "", "", {"/D/private/up|a.txt|aaa|1"},
       {"/D/private/up/a.txt=1600000000000"}},
      {"a file first and dest in the query", {a, b}, "?dest=%2FD%2Fq", "", {"/D/q|b.txt|bb\r\n--BOUNDARYq|0"}, {}},
      {"a file first without dest", {a, b}, "", "should be destination first", {}, {}},
      {"a blank destination", {{"destination", "", "  \t "}, a}, "", "destination is empty", {}, {}},
      {"destination and one file", {dest, a}, "", "", {"/D/private/up|a.txt|aaa|0"}, {}},
      {"the body ends in the field phase", {dest, force}, "", "EOF", {}, {}},
      {"the body ends after the two fields", {dest, force, when}, "", "", {}, {}},
      {"folders of a file name are dropped",
       {dest, {"file", "x/y\\\\z.txt", "z"}},
       "",
       "",
       {"/D/private/up|z.txt|z|0"},
       {}},
      {"a time that is not a number", {dest, {"createdTime", "", "noon"}, force, a}, "", "",
       {"/D/private/up|a.txt|aaa|1"}, {}},
      {"late fields are skipped", {dest, a, force, {"file", "c", "c"}}, "", "",
       {"/D/private/up|a.txt|aaa|0", "/D/private/up|c|c|0"}, {}},
  };
  for (const Case& c : cases) {
    UploadDouble u;
    Reply rep = Upload(u.r.h, c.parts, c.query);
    EXPECT_EQ(rep.status, 200) << c.what;
    if (c.reply_error.empty()) {
      EXPECT_EQ(rep.body, "{}\n") << c.what;
    } else {
      EXPECT_EQ(rep.Error(), c.reply_error) << c.what;
      EXPECT_EQ(rep.Code(), -10000) << c.what;
    }
    std::vector<std::string> stored, times;
    // Joins a stored file into one string, with force as 1 or 0, so a row can list what it expects
    // in plain text and a mismatch prints legibly.
    for (const Stored& s : u.stored) stored.push_back(s.dest + "|" + s.name + "|" + s.content + "|" + (s.force ? "1" : "0"));
    for (const auto& [p, t] : u.times) times.push_back(p + "=" + t);
    EXPECT_EQ(stored, c.stored) << c.what;
    EXPECT_EQ(times, c.times) << c.what;
  }
}

TEST(Upload, NamesThatNameNoFileAreRefusedBeforeAnyWrite) {
  // The check applies to what is left once the folders are dropped: "sub/" leaves an empty name
  // and the backslash case leaves "..". The last name needs the explicit length 3, since a plain
  // literal would end at its zero byte.
  for (std::string name : std::vector<std::string>{".", "..", "sub/", "a\\\\..", std::string("a\0b", 3)}) {
    UploadDouble u;
    Reply rep = Upload(u.r.h, {{"destination", "", "/D/p"}, {"file", "ok", "1"}, {"file", name, "2"}});
    EXPECT_EQ(rep.Code(), -10000) << name;
    EXPECT_EQ(rep.Error(), "invalid file name") << name;
    // The file before it stays stored.
    ASSERT_EQ(u.stored.size(), 1u) << name;
    EXPECT_EQ(u.stored[0].name, "ok");
  }
}

TEST(Upload, CapsOnFieldsAndPartHeaders) {
  Limits old = GetLimits();
  // The limits are shared by the requests that follow, so they are made small here and put back at
  // the end. Use EXPECT and not ASSERT in this test: a failed ASSERT returns early and would leave
  // the small limits to later tests.
  SetLimits({.json_body = 64, .upload_field = 16, .part_header = 256});
  struct Case {
    const char* what;
    std::string body;
    size_t stored;
  };
  const std::string big(300, 'h');
  // Writes a part by hand, because the header case needs an extra header line within the part's
  // block.
  auto part = [](std::string hdr, std::string content) {
    return "--BOUNDARYqz\r\n" + hdr + "\r\n\r\n" + content + "\r\n";
  };
  const std::string d = part("Content-Disposition: form-data; name=\"destination\"", "/D/p");
  const std::string f = part("Content-Disposition: form-data; name=\"f\"; filename=\"a\"", "1");
  // The two field rows send 17 bytes against a cap of 16, one too many. In the last row the
  // destination and the file "a" are fine, then a header line of over 300 bytes breaks the cap of
  // 256: the request fails, but the file already stored stays, hence the count of 1.
  const Case cases[] = {
      {"a long destination", part("Content-Disposition: form-data; name=\"destination\"", std::string(17, 'd')), 0},
      {"a long force field", d + part("Content-Disposition: form-data; name=\"force\"", std::string(17, 't')), 0},
      {"a long header block after a file", d + f + part("Content-Disposition: form-data; name=\"g\"\r\nX: " + big, "2"),
       1},
  };
  for (const Case& c : cases) {
    UploadDouble u;
    Reply rep = Post(u.r.h, "/api/file/basic/upload/", c.body + "--BOUNDARYqz--\r\n",
                     {{"Content-Type", "multipart/form-data; boundary=BOUNDARYqz"}});
    EXPECT_TRUE(rep.Error().starts_with("param invalid")) << c.what << ": " << rep.body;
    EXPECT_EQ(u.stored.size(), c.stored) << c.what;
  }
  // The JSON cap: a body past it is refused unless its first value ends
  // within it.
  Routed<td::FileExplorerDouble> r;
  r.ex->OnMkdir = [](auto&&...) -> base::Status { return base::Ok(); };
  EXPECT_TRUE(Post(r.h, "/api/file/basic/createFolder/", R"({"path":")" + std::string(100, 'p') + "\"}")
                  .Error()
                  .starts_with("param invalid"));
  // The object is 15 bytes long and ends well within the cap of 64. The 100 blanks after it take
  // the body past the cap without harm, because reading stops at the end of the first value.
  EXPECT_EQ(Post(r.h, "/api/file/basic/createFolder/", R"({"path":"/D/p"})" + std::string(100, ' ')).body, "{}\n");
  SetLimits(old);
}

// Two ways the Content-Type can rule out an upload: another media type, and the right type without
// a boundary. The texts are compared whole, so neither may gain the "param invalid: " prefix.
TEST(Upload, NotMultipart) {
  UploadDouble u;
  EXPECT_EQ(Post(u.r.h, "/api/file/basic/upload/", "{}", {{"Content-Type", "application/json"}}).Error(),
            "request Content-Type isn't multipart/form-data");
  EXPECT_EQ(Post(u.r.h, "/api/file/basic/upload/", "", {{"Content-Type", "multipart/form-data"}}).Error(),
            "no multipart boundary param in Content-Type");
}

// --- Who calls ---

// Every explorer call of every JSON route carries the caller: its address
// under "REMOTEADDR" and the origin its connection was accepted with, so
// the explorer's rule for callers from elsewhere holds for each operation.
TEST(CallerContext, EveryRoutesExplorerCallsCarryTheCaller) {
  using Ctx = const base::ContextPtr&;
  // A complete upload with a time, so that storing the file is followed by a ChangeModTime call.
  // That makes the upload row expect two contexts and checks both calls.
  const std::string form =
      FormBody({{"destination", "", "/D/p"}, {"force", "", "true"}, {"createdTime", "", "1600000000000"},
                {"file", "a.txt", "a"}});
  struct Case {
    const char* path;
    std::string body;
    size_t calls;  // explorer calls that take a context
  };
  const Case cases[] = {
      {"/api/file/basic/list/", R"({"path":"/D/p"})", 1},
      {"/api/file/basic/remove/", R"({"paths":["/D/p/a"]})", 1},
      {"/api/file/basic/createFolder/", R"({"path":"/D/p/n"})", 1},
      {"/api/file/basic/createSymlink/", R"({"path":"/D/p/l","link":"a"})", 1},
      {"/api/file/basic/copy/", R"({"paths":["/D/p/a"],"destination":"/D/q"})", 1},
      {"/api/file/basic/move/", R"({"paths":["/D/p/a"],"destination":"/D/q"})", 1},
      {"/api/file/basic/download/", R"({"paths":["/D/p/a"],"destination":"/D/q"})", 1},
      {"/api/file/basic/chmod/", R"({"paths":["/D/p/a"],"mode":420})", 1},
      {"/api/file/basic/stat/", R"({"paths":["/D/p/a"]})", 1},
      {"/api/file/basic/checkModTime/", R"({"path":"/D/p/a","modifiedTick":"1"})", 1},
      {"/api/file/basic/hash/", R"({"path":"/D/p/a","hashType":"md5"})", 1},
      {"/api/file/basic/compress/", R"({"paths":["/D/p/a"],"destination":"/D/p","singleFileName":"a.zip"})", 1},
      {"/api/file/basic/decompress/", R"({"path":"/D/p/a.zip","destination":"/D/p"})", 1},
      {"/api/file/basic/upload/", form, 2},
      {"/api/file/basic/timeline/", R"({"rootName":"p"})", 1},
      {"/api/file/image/timeline/", R"({"rootName":"p"})", 1},
      {"/api/file/basic/search/", R"({"rootName":"p"})", 1},
      {"/api/file/basic/index/", R"({"rootName":"p"})", 1},
      {"/api/file/search/status/", R"({"rootName":"p"})", 1},
      {"/api/file/basic/recycle/list/", R"({"path":"/D/p"})", 1},
      {"/api/file/basic/recycle/clear/", R"({"path":"/D/p"})", 1},
      {"/api/file/basic/recycle/restore/", R"({"paths":["/D/p/a"]})", 1},
      {"/api/file/basic/recycle/remove/", R"({"paths":["/D/p/a"]})", 1},
      {"/api/star/action/add/", R"({"path":"/D/p/a"})", 1},
      {"/api/star/action/add_list/", R"({"paths":["/D/p/a","/D/p/b"]})", 2},
      {"/api/star/action/rm_list/", R"({"paths":["/D/p/a"]})", 1},
  };
  for (bool local : {true, false}) {
    Routed<CallerDouble> r;
    // Refers to the double's own list. The hooks below and the double's overrides for bin, search
    // and hash thus append to the same place, and the counts in the table hold whichever of them
    // answers.
    std::vector<base::ContextPtr>& seen = r.ex->seen;
    auto ok = [&seen](Ctx c, auto&&...) -> base::Status {
      seen.push_back(c);
      return base::Ok();
    };
    auto jobs = [&seen](Ctx c, auto&&...) -> base::Result<api::FileJobKeys> {
      seen.push_back(c);
      return api::FileJobKeys{};
    };
    r.ex->OnListDir = [&seen](Ctx c, auto&&) -> base::Result<api::ListPage> {
      seen.push_back(c);
      return api::ListPage{};
    };
    r.ex->OnStat = [&seen](Ctx c, auto&&) -> base::Result<api::FileEntries> {
      seen.push_back(c);
      return api::FileEntries{};
    };
    r.ex->OnCheckModTime = [&seen](Ctx c, auto&&...) -> base::Result<bool> {
      seen.push_back(c);
      return true;
    };
    r.ex->OnUploadFile = [&seen](Ctx c, auto&&, auto&&, bool, base::Reader& data) -> base::Status {
      seen.push_back(c);
      return base::ReadAll(data).has_value() ? base::Ok() : base::Fail("read");
    };
    r.ex->OnDelete = ok;
    r.ex->OnMkdir = ok;
    r.ex->OnCreateSymlink = ok;
    r.ex->OnChmod = ok;
    r.ex->OnCompress = ok;
    r.ex->OnDecompress = ok;
    r.ex->OnChangeModTime = ok;
    r.ex->OnAddStar = ok;
    r.ex->OnRemoveStar = ok;
    r.ex->OnCopy = jobs;
    r.ex->OnMove = jobs;
    const std::string addr = local ? std::string(kLocalCaller) : "203.0.113.7:4000";
    for (const Case& c : cases) {
      // The double is shared by the rows of one pass, so contexts left from the row before must
      // go, or the count would be wrong.
      seen.clear();
      std::vector<std::pair<std::string, std::string>> header;
      if (std::string_view(c.path) == "/api/file/basic/upload/") {
        header.emplace_back("Content-Type", "multipart/form-data; boundary=BOUNDARYqz");
      }
      Reply rep = Post(r.h, c.path, c.body, header, local);
      EXPECT_EQ(rep.Code(), 0) << c.path << ": " << rep.body;
      // An ASSERT, because the loop below checks nothing when no context was seen; the count makes
      // sure that there is something to check.
      ASSERT_EQ(seen.size(), c.calls) << c.path << (local ? " local" : " peer");
      for (const base::ContextPtr& ctx : seen) {
        EXPECT_EQ(CtxText(ctx, "REMOTEADDR"), addr) << c.path;
        EXPECT_EQ(base::OriginOf(ctx).Local(), local) << c.path;
      }
    }
  }
}

// A body that arrives in pieces: every read gives at most `step` bytes,
// and the first read ends at `split`.
class PiecewiseBody final : public base::Reader {
 public:
  PiecewiseBody(std::string data, size_t step, size_t split = 0)
      : data_(std::move(data)), step_(step), split_(split) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // Zero bytes without an error mark the end of the body, which is how the parser learns that
    // nothing more will come.
    if (pos_ >= data_.size()) return size_t{0};
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    // Until the split is reached, a read may not cross it. With 10 bytes of data, a step of 10 and
    // a split at 3, the reads give 3 and then 7 bytes. If the caller's buffer is smaller than the
    // split, more reads come first, but one still ends exactly there. A split of 0 turns this off.
    if (pos_ < split_) n = std::min(n, split_ - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t step_, split_;
  size_t pos_ = 0;
};

// The upload stores the same files however the body is cut into reads:
// one byte at a time, and in two reads split at every offset (so each
// delimiter, header block and near-delimiter in a file's content is split
// at each of its bytes).
TEST(Upload, TheSameFilesWhereverTheReadsSplitTheBody) {
  // The contents are chosen to resemble the delimiter. The first file holds it one character
  // short, and then complete but followed by another "z", which must not count as a boundary. The
  // second holds a zero byte and loose pieces of a delimiter; its explicit length 8 keeps the zero
  // byte from ending the string.
  const std::string body =
      FormBody({{"destination", "", "/D/up"},
                {"force", "", "true"},
                {"createdTime", "", "1600000000000"},
                {"file", "a.txt", "\r\n--BOUNDARYq\r\n--BOUNDARYqzz"},
                {"file", "dir/b.bin", std::string("\0\r\n-\r\n--", 8)}});
  const std::vector<std::string> want = {"/D/up|a.txt|\r\n--BOUNDARYq\r\n--BOUNDARYqzz|1",
                                         "/D/up|b.bin|" + std::string("\0\r\n-\r\n--", 8) + "|1"};
  auto upload = [&](size_t step, size_t split) {
    UploadDouble u;
    auto r = MakeRequest("POST", "/api/file/basic/upload/", "",
                         {{"Content-Type", "multipart/form-data; boundary=BOUNDARYqz"}});
    // Replaces the empty body of the built request. The Content-Type was given above, since the
    // parser needs the boundary from it.
    r.body = std::make_shared<PiecewiseBody>(body, step, split);
    Reply rep = Serve(u.r.h, std::move(r));
    EXPECT_EQ(rep.body, "{}\n") << "step " << step << " split " << split;
    std::vector<std::string> stored;
    for (const Stored& s : u.stored) stored.push_back(s.dest + "|" + s.name + "|" + s.content + "|" + (s.force ? "1" : "0"));
    EXPECT_EQ(stored, want) << "step " << step << " split " << split;
    // Force and time fill the two field places, so both files come after them and each must get
    // its time, wherever the cut falls.
    EXPECT_EQ(u.times.size(), 2u) << "step " << step << " split " << split;
  };
  upload(1, 0);
  // The step is the whole length, so the split is the sole cut the body imposes. Running from 1 to
  // the length less one leaves at least one byte on both sides.
  for (size_t at = 1; at < body.size(); ++at) upload(body.size(), at);
}

}  // namespace
}  // namespace quillora::fileserve
