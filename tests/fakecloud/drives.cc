// The fake cloud's list of the users' drives: the program creates or updates
// an entry when a drive is added or edited, removes it when the drive is
// deleted, and passes the user's list through. Every call is made in a live
// session of the entry's owner.
#include <algorithm>

#include "lib/base/io.h"
#include "tests/fakecloud/internal.h"

namespace quillora::tests::fakecloud {

void Cloud::SetupDriveList() {
  auto& rt = *api_router_;
  auto reply = [](base::ResponseWriter& w, const json& j) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(j.dump());
  };
  // The uid of the session the request carries; 0 without a live one.
  auto owner = [this](httpserver::Request& r) -> int64_t {
    const std::string sid = r.header.Get(session_header_);
    if (sid.empty()) return 0;
    for (const auto& u : users_) {
      if (u.sessions.count(sid)) return u.uid;
    }
    return 0;
  };
  auto body = [](httpserver::Request& r) {
    auto text = base::ReadAll(r.Body(), 1 << 20);
    return json::parse(text ? *text : "", nullptr, false);
  };
  auto number = [](const json& j) -> int64_t {
    auto it = j.is_object() ? j.find("id") : j.end();
    return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };

  // An entry without a known "id" of the caller gets a new one.
  rt.POST("/api/device/virtual/update/",
          [=, this](base::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&) {
            json e = body(r);
            if (!e.is_object()) return reply(w, {{"success", -1}, {"error", "bad json body"}});
            std::lock_guard lk(mu_);
            int64_t uid = owner(r);
            if (uid == 0) return reply(w, {{"success", -101}, {"error", "session not live"}});
            int64_t id = number(e);
            auto it = std::find_if(drives_.begin(), drives_.end(), [&](const DriveEntry& d) {
              return id != 0 && d.owner == uid && number(d.entry) == id;
            });
            if (it == drives_.end()) {
              id = ++next_drive_id_;
              e["id"] = id;
              drives_.push_back({uid, e});
            } else {
              it->entry = e;
            }
            reply(w, {{"success", 0}, {"result", {{"id", id}}}});
          });
  rt.POST("/api/device/virtual/remove/",
          [=, this](base::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&) {
            int64_t id = number(body(r));
            std::lock_guard lk(mu_);
            int64_t uid = owner(r);
            if (uid == 0) return reply(w, {{"success", -101}, {"error", "session not live"}});
            auto n = std::erase_if(drives_, [&](const DriveEntry& d) { return d.owner == uid && number(d.entry) == id; });
            if (n == 0) return reply(w, {{"success", -1}, {"error", "device not found"}});
            reply(w, {{"success", 0}});
          });
  rt.GET("/api/device/virtual/list/", [=, this](base::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&) {
    std::lock_guard lk(mu_);
    int64_t uid = owner(r);
    if (uid == 0) return reply(w, {{"success", -101}, {"error", "session not live"}});
    json list = json::array();
    for (const auto& d : drives_) {
      if (d.owner == uid) list.push_back(d.entry);
    }
    reply(w, {{"success", 0}, {"result", list}});
  });
}

}  // namespace quillora::tests::fakecloud
