/*
 * Exercises the radix tree on its own first, then the two routers built on it, and last the abort
 * on a bad route. The tree tests add routes, walk the nodes with CheckNode to verify their
 * structure, and look paths up through Find. The router tests run over connection pairs, where one
 * end can show what a handler or the router did to the other.
 */
#include "msgrouter/router.h"

#include <gtest/gtest.h>

#include <map>

#include "conn/testing_util.h"

namespace quillora::msgrouter {
namespace {

// The routers call only GetAction and GetPath on a request, so this small type can replace the
// full message envelope.
struct Req {
  std::string action, path;
  const std::string& GetAction() const { return action; }
  const std::string& GetPath() const { return path; }
};

struct Match {
  int handle;
  std::map<std::string, std::string> params;
};

// Copies keys and values into owned strings, because Params holds only views into the tree's
// labels and the looked-up path. A repeated name would keep its last value here, whereas ByName
// returns the first.
Match Find(const Tree& t, std::string_view path) {
  Params p;
  Match m{t.Lookup(path, p), {}};
  for (auto& kv : p) m.params[std::string(kv.Key)] = std::string(kv.Value);
  return m;
}

// Checks the invariants on every node: static children or one wildcard
// child, children in descending priority, indices in step with static
// children (a parameter's one child and the catch-all node are reached
// without an index byte).
void CheckNode(const Tree::Node& n) {
  // A wildcard child excludes siblings. Lookup relies on this when it takes children[0] without a
  // search and never backs up to try another branch.
  if (n.wild_child) {
    EXPECT_EQ(n.children.size(), 1u) << n.path;
  } else if (n.n_type != Tree::kCatchAll && n.n_type != Tree::kParam) {
    EXPECT_EQ(n.indices.size(), n.children.size()) << n.path;
  }
  for (size_t i = 0; i < n.children.size(); ++i) {
    if (i > 0) {
      EXPECT_GE(n.children[i - 1]->priority, n.children[i]->priority) << n.path;
    }
    // The catch-all node is skipped because its own label is empty: the parent indexes it by '/',
    // so there is no first byte to compare.
    if (!n.wild_child && n.n_type != Tree::kParam && n.children[i]->n_type != Tree::kCatchAll) {
      EXPECT_EQ(n.indices[i], n.children[i]->path[0]);
    }
    CheckNode(*n.children[i]);
  }
}

TEST(Tree, Lookups) {
  Tree t;
  const std::vector<std::string> routes = {
      "/transport/echo", "/transport/nat_reverse", "/device/usersession", "/device/checkAddr", "/rsync/request",
      "/proxy/request",  "/user/:name",            "/a/:b/c",             "/files/*rest",      "/x/:y/z/:w",
      "/",               "/transport/e",
  };
  // The position in the list is the handle, so "/" gets 10 and "/transport/e" gets 11. The latter
  // arrives when "echo" is already a label and splits it into "e" and "cho".
  for (size_t i = 0; i < routes.size(); ++i) {
    auto s = t.AddRoute(routes[i], static_cast<int>(i));
    ASSERT_TRUE(s) << routes[i] << ": " << s.error().Text();
  }
  CheckNode(t.Root());
  // AddRoute raises the root's priority once per call, so twelve routes must give 12.
  EXPECT_EQ(t.Root().priority, routes.size());

  // A handle of -1 marks a miss. "/user/" ends on the node "user/", which holds no handle, while
  // "/a//c" matches because a parameter may be empty. A catch-all value keeps its leading slash,
  // so "/files/" yields "/", but "/files" stops before that slash and misses.
  struct Case {
    std::string path;
    int handle;
    std::map<std::string, std::string> params;
  } cases[] = {
      {"/transport/echo", 0, {}},
      {"/transport/echo/", -1, {}},
      {"/transport/Echo", -1, {}},
      {"/transport/e", 11, {}},
      {"/transport/nat_reverse", 1, {}},
      {"/device/checkAddr", 3, {}},
      {"/device/check", -1, {}},
      {"/user/alice", 6, {{"name", "alice"}}},
      {"/user/", -1, {}},
      {"/user/alice/x", -1, {}},
      {"/a//c", 7, {{"b", ""}}},
      {"/a/bee/c", 7, {{"b", "bee"}}},
      {"/a/bee/d", -1, {}},
      {"/files/x/y", 8, {{"rest", "/x/y"}}},
      {"/files/", 8, {{"rest", "/"}}},
      {"/files", -1, {}},
      {"/x/1/z/2", 9, {{"y", "1"}, {"w", "2"}}},
      {"/", 10, {}},
      {"", -1, {}},
      {"/nope", -1, {}},
  };
  for (const auto& c : cases) {
    Match m = Find(t, c.path);
    EXPECT_EQ(m.handle, c.handle) << c.path;
    // Parameters are compared on hits only, since a miss can leave some behind: "/a/bee/d" records
    // b=bee before the walk fails at "/d".
    if (c.handle >= 0) {
      EXPECT_EQ(m.params, c.params) << c.path;
    }
  }
}

TEST(Tree, RegistrationFailures) {
  // The routes in before must register cleanly; only the last one may fail. With "/user/new"
  // present, "/user/:name" splits the label after "/user/", and the wildcard is then refused
  // because that node already has the child "new".
  struct Case {
    std::vector<std::string> before;
    std::string route;
    std::string error;
  } cases[] = {
      {{"/user/:name"}, "/user/:id",
       "':id' in new path '/user/:id' conflicts with existing wildcard ':name' in existing prefix '/user/:name'"},
      {{"/user/:name"}, "/user/new",
       "'new' in new path '/user/new' conflicts with existing wildcard ':name' in existing prefix '/user/:name'"},
      {{"/user/new"}, "/user/:name", "wildcard route ':name' conflicts with existing children in path '/user/:name'"},
      {{"/echo"}, "/echo", "a handle is already registered for path '/echo'"},
      {{"/files/*rest"}, "/files/*rest", "a handle is already registered for path '/files/*rest'"},
      {{}, "/a/:b:c", "only one wildcard per path segment is allowed, has: ':b:c' in path '/a/:b:c'"},
      {{}, "/a/:/c", "wildcards must be named with a non-empty name in path '/a/:/c'"},
      {{}, "/a/*rest/x", "catch-all routes are only allowed at the end of the path in path '/a/*rest/x'"},
      {{"/files/*rest"}, "/files/*rest/more",
       "catch-all routes are only allowed at the end of the path in path '/files/*rest/more'"},
      {{}, "/a/b*rest", "no / before catch-all in path '/a/b*rest'"},
      {{"/src/"}, "/src/*path", "catch-all conflicts with existing handle for the path segment root in path '/src/*path'"},
      {{"/src/*path"}, "/src/*other",
       "'/*other' in new path '/src/*other' conflicts with existing wildcard '/*path' in existing prefix '/src/*path'"},
  };
  for (const auto& c : cases) {
    // Each case needs its own tree, because a refused route is not rolled back: priorities, and
    // possibly a split, stay changed.
    Tree t;
    int h = 0;
    for (const auto& r : c.before) ASSERT_TRUE(t.AddRoute(r, h++)) << r;
    auto s = t.AddRoute(c.route, h);
    ASSERT_FALSE(s) << c.route;
    EXPECT_EQ(s.error().Text(), c.error);
  }
}

// After "/a" and "/b1" both children have priority 1 and the indices read "ab". "/b2" raises the b
// branch to 2, which moves it to the front, and "/b3" raises it to 3. The lookups confirm that
// children and index bytes moved together.
TEST(Tree, BusiestChildComesFirst) {
  Tree t;
  ASSERT_TRUE(t.AddRoute("/a", 0));
  ASSERT_TRUE(t.AddRoute("/b1", 1));
  ASSERT_TRUE(t.AddRoute("/b2", 2));
  ASSERT_TRUE(t.AddRoute("/b3", 3));
  CheckNode(t.Root());
  EXPECT_EQ(t.Root().path, "/");
  EXPECT_EQ(t.Root().indices, "ba");
  EXPECT_EQ(Find(t, "/b2").handle, 2);
  EXPECT_EQ(Find(t, "/a").handle, 0);
}

TEST(Params, ByName) {
  Params p;
  p.push_back({"name", "alice"});
  // The second entry under the same name must stay hidden, and an unknown name gives an empty view
  // instead of an error.
  p.push_back({"name", "bob"});
  EXPECT_EQ(p.ByName("name"), "alice");
  EXPECT_EQ(p.ByName("missing"), "");
}

TEST(MuxRouter, DispatchesByActionThenPath) {
  BasicMuxRouter<Req> r;
  std::string seen;
  r.Handle("POST", "/transport/echo", [&](const base::ContextPtr&, const Req& m, const base::ConnPtr& c,
                                          const Params& p) -> base::Status {
    // This route has no parameter x, so ByName gives "" and the recorded text ends in a bare
    // space.
    seen = m.path + " " + std::string(p.ByName("x"));
    if (auto n = c->Write("handled"); !n) return base::Fail(n.error());
    return base::Ok();
  });
  r.Handle("PUT", "/item/:x", [&](const base::ContextPtr&, const Req&, const base::ConnPtr&,
                                  const Params& p) -> base::Status {
    seen = "item " + std::string(p.ByName("x"));
    return base::Fail("handler error");
  });
  auto ctx = base::Background();

  auto [a, b] = base::ConnPair();
  ASSERT_TRUE(r.ServeMux(ctx, Req{"POST", "/transport/echo"}, a));
  EXPECT_EQ(seen, "/transport/echo ");
  EXPECT_EQ(conn::testing::ReadN(*b, 7), "handled");

  // The same connection serves again because the router closes it only when no route matches;
  // after a hit that is left to the handler.
  auto s = r.ServeMux(ctx, Req{"PUT", "/item/42"}, a);
  EXPECT_EQ(s.error().Text(), "handler error");  // passed through
  EXPECT_EQ(seen, "item 42");

  // GET has no tree: the stream is closed and "path not found" returned.
  s = r.ServeMux(ctx, Req{"GET", "/transport/echo"}, a);
  EXPECT_EQ(s.error().Text(), "path not found");
  char buf[1];
  EXPECT_EQ(*b->Read(buf), 0u);  // the peer sees the close

  // A new pair is needed, as the previous miss closed the first one. Here the action does have a
  // tree and only the trailing slash makes the path unknown.
  auto [c, d] = base::ConnPair();
  EXPECT_TRUE(r.ServeMux(ctx, Req{"POST", "/transport/echo/"}, c).error().Is(ErrPathNotFound()));
  EXPECT_EQ(*d->Read(buf), 0u);
}

TEST(MsgRouter, HandsTheHeaderReaderToTheHandler) {
  const std::string key(56, 'k');
  auto [a, b] = base::ConnPair();
  // The writer takes the 56-byte key in three pieces, 32 + 8 + 16, while the reader below is given
  // it whole.
  auto w = conn::NewMessageHeaderWriter(key.substr(0, 32), key.substr(32, 8), key.substr(40, 16), a);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->WriteMessageData(conn::testing::RawBody("envelope"), conn::testing::RawBody("request body")));
  auto reader = conn::NewMessageReader(key, b);
  conn::testing::RawBody env;
  // The envelope is consumed before dispatch, which leaves the body as the next thing the handler
  // gets from ReadData.
  ASSERT_TRUE(reader->ReadMessage(env));

  BasicMsgRouter<Req> r;
  std::string body;
  r.Handle("POST", "/rsync/request", [&](const base::ContextPtr&, const Req&, conn::MessageHeaderReader& hr,
                                         const Params&) -> base::Status {
    conn::testing::RawBody rb;
    auto s = hr.ReadData(rb);
    body = rb.bytes;
    return s;
  });
  ASSERT_TRUE(r.ServeMessage(base::Background(), Req{"POST", "/rsync/request"}, *reader));
  EXPECT_EQ(body, "request body");
  // Only POST has a tree, so this request misses and the router closes the connection underneath
  // the header reader.
  EXPECT_TRUE(r.ServeMessage(base::Background(), Req{"PUT", "/rsync/request"}, *reader).error().Is(ErrPathNotFound()));
  char buf[1];
  EXPECT_FALSE(a->Write("x"));  // the raw connection was closed
  (void)buf;
}

// Uses the application's own MuxRouter type, so this also checks that a real Message offers the
// accessors the template needs and that Action and Path survive packing.
TEST(MuxRouter, RoutesMessageEnvelopesReadFromAStream) {
  MuxRouter r;
  std::string got;
  r.Handle("POST", "/rsync/request", [&](const base::ContextPtr&, const sdkbase::message::Message& m,
                                         const base::ConnPtr&, const Params&) -> base::Status {
    got = m.Extra.at("deviceId");
    return base::Ok();
  });
  auto [a, b] = base::ConnPair();
  sdkbase::message::Message out;
  out.Action = "POST";
  out.Path = "/rsync/request";
  out.Extra["deviceId"] = "dev-1";
  ASSERT_TRUE(conn::PackConnMessage(*a, out));
  sdkbase::message::Message in;
  ASSERT_TRUE(conn::UnpackConnMessage(*b, in));
  ASSERT_TRUE(r.ServeMux(base::Background(), in, b));
  EXPECT_EQ(got, "dev-1");
}

// EXPECT_DEATH runs its statement in a child process, so the abort does not end the test and
// routes added there do not reach this router. "/echo" must therefore be registered outside the
// macro before the duplicate is tried.
TEST(MuxRouterDeathTest, InvalidRoutesStopTheProgram) {
  BasicMuxRouter<Req> r;
  auto h = [](const base::ContextPtr&, const Req&, const base::ConnPtr&, const Params&) { return base::Ok(); };
  EXPECT_DEATH(r.Handle("POST", "echo", h), "path must begin with '/' in path 'echo'");
  r.Handle("POST", "/echo", h);
  EXPECT_DEATH(r.Handle("POST", "/echo", h), "a handle is already registered for path '/echo'");
  r.Handle("PUT", "/echo", h);  // another action, another tree
}

}  // namespace
}  // namespace quillora::msgrouter
