// Message routers: dispatch a request to the handler registered for its
// action and path, with one radix tree per action. MuxRouter serves requests
// read from a stream (the handler gets the stream); MsgRouter serves
// requests read with an encrypted header (the handler gets the header
// reader). Routes are added at start-up; dispatch only reads.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "conn/header.h"
#include "lib/base/conn.h"
#include "lib/base/context.h"
#include "msgrouter/tree.h"
#include "sdkbase/message/msg.qpb.h"

namespace quillora::msgrouter {

// "path not found": no route for the request's action and path.
const base::Error& ErrPathNotFound();

// Registration failures are programming errors: report and stop.
[[noreturn]] void FatalRoute(const base::Error& e);

// One tree per action and the handlers it points to.
template <typename Handler>
class Routes {
 public:
  void Handle(std::string_view action, std::string_view path, Handler h) {
    if (path.empty() || path[0] != '/') {
      FatalRoute(base::Error("path must begin with '/' in path '" + std::string(path) + "'"));
    }
    // Route texts live as long as the router: parameter keys are views of them.
    routes_.push_back(std::make_unique<std::string>(path));
    handlers_.push_back(std::move(h));
    auto& tree = trees_[std::string(action)];
    if (auto s = tree.AddRoute(*routes_.back(), static_cast<int>(handlers_.size() - 1)); !s) FatalRoute(s.error());
  }
  // The handler for action and path, or nullptr.
  const Handler* Find(std::string_view action, std::string_view path, Params& params) const {
    auto it = trees_.find(action);
    if (it == trees_.end()) return nullptr;
    int h = it->second.Lookup(path, params);
    return h < 0 ? nullptr : &handlers_[h];
  }
  // Calls fn(action) for every action that has routes, in ascending order.
  template <typename F>
  void ForEachAction(F&& fn) const {
    for (const auto& [action, tree] : trees_) fn(std::string_view(action));
  }

 private:
  std::map<std::string, Tree, std::less<>> trees_;
  std::vector<std::unique_ptr<std::string>> routes_;
  std::vector<Handler> handlers_;
};

// Msg is the request envelope: anything with GetAction() and GetPath().
template <typename Msg>
class BasicMuxRouter {
 public:
  using MuxHandle =
      std::function<base::Status(const base::ContextPtr&, const Msg&, const base::ConnPtr&, const Params&)>;

  void Handle(std::string_view action, std::string_view path, MuxHandle h) {
    routes_.Handle(action, path, std::move(h));
  }
  // Calls the route's handler, which then owns the connection; without a
  // route the connection is closed and "path not found" returned.
  base::Status ServeMux(const base::ContextPtr& ctx, const Msg& msg, const base::ConnPtr& conn) const {
    Params params;
    const MuxHandle* h = routes_.Find(msg.GetAction(), msg.GetPath(), params);
    if (!h) {
      (void)conn->Close();
      return base::Fail(ErrPathNotFound());
    }
    return (*h)(ctx, msg, conn, params);
  }

 private:
  Routes<MuxHandle> routes_;
};

template <typename Msg>
class BasicMsgRouter {
 public:
  using MsgHandle =
      std::function<base::Status(const base::ContextPtr&, const Msg&, conn::MessageHeaderReader&, const Params&)>;

  void Handle(std::string_view action, std::string_view path, MsgHandle h) {
    routes_.Handle(action, path, std::move(h));
  }
  base::Status ServeMessage(const base::ContextPtr& ctx, const Msg& msg, conn::MessageHeaderReader& r) const {
    Params params;
    const MsgHandle* h = routes_.Find(msg.GetAction(), msg.GetPath(), params);
    if (!h) {
      (void)r.OrigConn()->Close();
      return base::Fail(ErrPathNotFound());
    }
    return (*h)(ctx, msg, r, params);
  }

 private:
  Routes<MsgHandle> routes_;
};

// The routers of the application: requests framed as Message envelopes.
using MuxRouter = BasicMuxRouter<sdkbase::message::Message>;
using MsgRouter = BasicMsgRouter<sdkbase::message::Message>;
using MuxHandle = MuxRouter::MuxHandle;
using MsgHandle = MsgRouter::MsgHandle;

}  // namespace quillora::msgrouter
