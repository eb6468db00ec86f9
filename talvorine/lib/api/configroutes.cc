// The configuration routes of the REST server: the live configuration of
// the instance, read and changed whole or by section. Every change goes
// through the wrapper (which serialises, validates and commits it) and is
// then saved; passwords are stored as bcrypt hashes.
#include <nlohmann/json.hpp>

#include "lib/base/conn.h"
#include "talvorine/lib/api/bcrypt.h"
#include "talvorine/lib/api/service.h"
#include "talvorine/lib/config/jsoncodec.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/logger/logger.h"

namespace talvorine::api {

namespace {

using httpserver::Params;
using httpserver::Request;
using httpserver::ResponseWriter;

template <typename T>
void sendRecord(ResponseWriter& w, const T& rec) {
  sendJSONText(w, config::EncodeJSON(T::FieldTable(), &rec));
}

// An empty list is sent as "[]", never as null.
template <typename T>
void sendRecords(ResponseWriter& w, const std::vector<T>& recs) {
  std::string out = "[";
  for (size_t i = 0; i < recs.size(); i++) {
    if (i) out += ",";
    out += config::EncodeJSON(T::FieldTable(), &recs[i]);
  }
  sendJSONText(w, out + "]");
}

// The whole body; a read error answers 400.
std::optional<std::string> readBody(ResponseWriter& w, Request& r) {
  auto body = base::ReadAll(r.Body());
  if (!body) {
    httpserver::Error(w, body.error().Text(), 400);
    return std::nullopt;
  }
  return std::move(*body);
}

// The body decoded over `into`: keys it lacks leave the fields as they
// are. 400 with the decoder's error otherwise.
template <typename T>
bool unmarshalTo(ResponseWriter& w, Request& r, T& into) {
  // When this returns false the error has already been sent, so the caller must return without
  // writing and without using the record. The record passed in decides what missing keys mean: PUT
  // handlers give a fresh one, PATCH handlers a copy of the current one.
  auto body = readBody(w, r);
  if (!body) return false;
  if (auto st = config::DecodeJSON(*body, T::FieldTable(), &into); !st) {
    httpserver::Error(w, st.error().Text(), 400);
    return false;
  }
  return true;
}

// A JSON array of records, each decoded onto an empty record.
template <typename T>
bool unmarshalList(ResponseWriter& w, Request& r, std::vector<T>& into, const char* typeName) {
  auto body = readBody(w, r);
  if (!body) return false;
  // With exceptions turned off, bad syntax comes back as a discarded value instead of being
  // thrown.
  auto doc = nlohmann::json::parse(*body, nullptr, false);
  if (doc.is_discarded()) {
    // The decoder's own syntax error text.
    T probe;
    // Decodes only to get the error text, and the probe is thrown away. Should this decoder accept
    // what the other parser refused, the fixed text is sent instead.
    auto st = config::DecodeJSON(*body, T::FieldTable(), &probe);
    httpserver::Error(w, st ? std::string("invalid JSON") : st.error().Text(), 400);
    return false;
  }
  // A null body counts as an empty list, and the vector stays as the caller passed it.
  if (doc.is_null()) return true;
  if (!doc.is_array()) {
    httpserver::Error(w, std::string("json: cannot unmarshal ") + doc.type_name() + " into Go value of type []" + typeName,
                      400);
    return false;
  }
  for (const auto& e : doc) {
    T rec;
    // The decoder takes text, so each element is written out again. The first bad one ends the
    // request, and as callers then return, no part of the list is applied.
    if (auto st = config::DecodeJSON(e.dump(), T::FieldTable(), &rec); !st) {
      httpserver::Error(w, st.error().Text(), 400);
      return false;
    }
    into.push_back(std::move(rec));
  }
  return true;
}

// Waits until every part of the engine has the change, then saves.
void finish(ResponseWriter& w, const config::WrapperPtr& cfg, const config::WaiterPtr& waiter) {
  // The request is held until the waiter is done, so a client that gets its 200 can rely on the
  // change being in force. If the save fails the answer is 500, but the change has been made by
  // then and is not taken back here.
  waiter->Wait();
  if (auto st = cfg->Save(); !st) {
    Log().Warnln("Saving config:", st.error().Text());
    httpserver::Error(w, st.error().Text(), 500);
    return;
  }
  w.WriteHeader(200);
}

// Applies fn and finishes; a refused change answers refusedStatus.
void apply(ResponseWriter& w, const config::WrapperPtr& cfg, const config::ModifyFunction& fn,
           int refusedStatus = 500) {
  // The functions passed in refer to local variables of the handlers, so they must not be kept for
  // use after the handler has returned.
  auto waiter = cfg->Modify(fn);
  if (!waiter) {
    httpserver::Error(w, waiter.error().Text(), refusedStatus);
    return;
  }
  finish(w, cfg, *waiter);
}

// What a posted GUI password becomes: the stored text when the client sent
// it back unchanged, nothing for an empty one (no password login), else
// the new password's hash.
base::Result<std::string> storedPassword(const std::string& old, const std::string& given) {
  // Hashing the stored text again would make a hash of the hash, and the old password would stop
  // working.
  if (given == old || given.empty()) return given;
  return BcryptHash(given);
}

// A change that sets the GUI password by the rule above; a password that
// cannot be hashed leaves the configuration as it was and answers 500.
void applyWithPassword(ResponseWriter& w, const config::WrapperPtr& cfg,
                       const std::function<void(config::Configuration&, const std::string&)>& set,
                       const std::string& given) {
  std::optional<base::Error> hashErr;
  // The posted password is compared inside the modification, so it is held against the one stored
  // at that moment and not against an earlier reading. The function returns nothing, so a hashing
  // error is carried out through hashErr.
  auto waiter = cfg->Modify([&](config::Configuration& c) {
    auto pw = storedPassword(c.GUI.Password, given);
    if (!pw) {
      hashErr = pw.error();
      // Returning before set runs leaves the configuration untouched.
      return;
    }
    set(c, *pw);
  });
  if (!waiter) {
    httpserver::Error(w, waiter.error().Text(), 500);
    return;
  }
  // Modify itself has succeeded here, but without a change, so there is nothing to wait for or
  // save.
  if (hashErr) {
    Log().Warnln("bcrypting password:", hashErr->Text());
    httpserver::Error(w, hashErr->Text(), 500);
    return;
  }
  finish(w, cfg, *waiter);
}

// The posted text replaces the whole configuration, so unlike the section routes it does not start
// from a record that is already there.
void postConfig(const config::WrapperPtr& cfg, const DeviceID& id, ResponseWriter& w, Request& r) {
  auto body = readBody(w, r);
  if (!body) return;
  auto to = config::ReadJSON(*body, id);
  if (!to) {
    Log().Warnln("Decoding posted config:", to.error().Text());
    httpserver::Error(w, to.error().Text(), 400);
    return;
  }
  // Copied out first, because the function below moves the posted configuration away.
  const std::string given = to->GUI.Password;
  applyWithPassword(
      w, cfg,
      [&to](config::Configuration& c, const std::string& pw) {
        // The assignment brings in the password as posted, perhaps in plain text, so the stored
        // form must be written after it. The comparison with the old password is already done,
        // since pw is worked out before this function is called.
        c = std::move(*to);
        c.GUI.Password = pw;
      },
      given);
}

// Sends an object with one field, such as {"configInSync":true}.
void sendInSync(ResponseWriter& w, const char* key, bool value) {
  sendJSON(w, nlohmann::json{{key, value}});
}

}  // namespace

// Dropping the kept text is not enough, because a Get may be building one from the older
// configuration right now. The new generation stops that text from being kept. Requests that
// already hold the old text share its ownership and can finish sending it.
void configBodyCache::Changed() {
  std::lock_guard g(mu_);
  gen_++;
  kept_.reset();
}

// While the cache is not live, each Get builds its own text and keeps none. The switch also starts
// a new generation, so a text begun before it is not kept afterwards.
void configBodyCache::SetLive(bool live) {
  std::lock_guard g(mu_);
  live_ = live;
  gen_++;
  kept_.reset();
}

// make() runs without the lock, so a slow encoding does not hold up Changed(). Requests that
// arrive together may therefore each build the text.
std::shared_ptr<const std::string> configBodyCache::Get(const std::function<std::string()>& make) {
  uint64_t gen;
  {
    std::lock_guard g(mu_);
    if (live_ && kept_ && keptGen_ == gen_) return kept_;
    gen = gen_;
  }
  // Read after the mark: a change marked before it is in what make() reads.
  auto made = std::make_shared<const std::string>(make());
  std::lock_guard g(mu_);
  // If a Get starts at generation 7 and a change raises it to 8 during make(), the two differ: the
  // text is returned to this caller but not kept for the next.
  if (live_ && gen_ == gen) {
    kept_ = made;
    keptGen_ = gen;
  }
  return made;
}

void registerConfigRoutes(httpserver::Router& router, const DeviceID& id, const config::WrapperPtr& cfg,
                          std::shared_ptr<configBodyCache> body) {
  // ---- the whole configuration ----
  auto getConfig = [cfg, body](ResponseWriter& w, Request&, const Params&) {
    // The reference to cfg is good because make is used only before this handler returns.
    auto make = [&cfg] { return jsonAnswer(config::MarshalJSON(cfg->RawCopy())); };
    // Without a cache the configuration is encoded afresh for each request.
    if (!body) {
      sendJSONAnswer(w, make());
      return;
    }
    sendJSONAnswer(w, *body->Get(make));
  };
  auto putConfig = [cfg, id](ResponseWriter& w, Request& r, const Params&) { postConfig(cfg, id, w, r); };
  // The same state as restart-required with the opposite sense: a pending restart gives false here
  // and true there.
  auto inSync = [cfg](ResponseWriter& w, Request&, const Params&) {
    sendInSync(w, "configInSync", !cfg->RequiresRestart());
  };
  router.GET("/rest/config", getConfig);
  router.PUT("/rest/config", putConfig);
  router.GET("/rest/config/insync", inSync);
  router.GET("/rest/config/restart-required", [cfg](ResponseWriter& w, Request&, const Params&) {
    sendInSync(w, "requiresRestart", cfg->RequiresRestart());
  });

  // ---- the folder and device lists: merged by ID ----
  router.GET("/rest/config/folders",
             [cfg](ResponseWriter& w, Request&, const Params&) { sendRecords(w, cfg->FolderList()); });
  // The whole list is decoded before Modify is called, and then goes in as one change with one
  // save.
  auto putFolders = [cfg](ResponseWriter& w, Request& r, const Params&) {
    std::vector<config::FolderConfiguration> fs;
    if (!unmarshalList(w, r, fs, "config.FolderConfiguration")) return;
    apply(w, cfg, [&fs](config::Configuration& c) { c.SetFolders(fs); });
  };
  // Also serves PUT on a single folder. The record starts from the type's own initial values, not
  // from the configured folder template.
  auto postFolder = [cfg](ResponseWriter& w, Request& r, const Params&) {
    config::FolderConfiguration f;
    if (!unmarshalTo(w, r, f)) return;
    apply(w, cfg, [&f](config::Configuration& c) { c.SetFolder(f); });
  };
  router.PUT("/rest/config/folders", putFolders);
  router.POST("/rest/config/folders", postFolder);

  router.GET("/rest/config/devices",
             [cfg](ResponseWriter& w, Request&, const Params&) { sendRecords(w, cfg->DeviceList()); });
  router.PUT("/rest/config/devices", [cfg](ResponseWriter& w, Request& r, const Params&) {
    std::vector<config::DeviceConfiguration> ds;
    if (!unmarshalList(w, r, ds, "config.DeviceConfiguration")) return;
    apply(w, cfg, [&ds](config::Configuration& c) { c.SetDevices(ds); });
  });
  router.POST("/rest/config/devices", [cfg](ResponseWriter& w, Request& r, const Params&) {
    config::DeviceConfiguration d;
    if (!unmarshalTo(w, r, d)) return;
    apply(w, cfg, [&d](config::Configuration& c) { c.SetDevice(d); });
  });

  // ---- one folder, one device ----
  router.GET("/rest/config/folders/:id", [cfg](ResponseWriter& w, Request&, const Params& p) {
    auto [f, ok] = cfg->Folder(p.ByName("id"));
    if (!ok) {
      httpserver::Error(w, "No folder with given ID", 404);
      return;
    }
    sendRecord(w, f);
  });
  // PUT starts from an empty record and is stored under the ID in the body.
  router.PUT("/rest/config/folders/:id", postFolder);
  // The folder named in the path supplies the starting values, and the body is laid over that
  // copy, so keys it lacks keep their current values. The result is stored under the ID the record
  // holds after decoding.
  router.PATCH("/rest/config/folders/:id", [cfg](ResponseWriter& w, Request& r, const Params& p) {
    auto [f, ok] = cfg->Folder(p.ByName("id"));
    if (!ok) {
      httpserver::Error(w, "No folder with given ID", 404);
      return;
    }
    if (!unmarshalTo(w, r, f)) return;
    apply(w, cfg, [&f](config::Configuration& c) { c.SetFolder(f); });
  });
  router.DELETE("/rest/config/folders/:id", [cfg](ResponseWriter& w, Request&, const Params& p) {
    // An error from the removal is answered with 400, where a refused change to a record gives
    // 500.
    auto waiter = cfg->RemoveFolder(p.ByName("id"));
    if (!waiter) {
      httpserver::Error(w, waiter.error().Text(), 400);
      return;
    }
    finish(w, cfg, *waiter);
  });

  // A malformed ID is answered here with 400, which keeps it apart from a well-formed but unknown
  // one, for which GET and PATCH answer 404. An empty result means the answer has been sent.
  auto deviceOf = [](ResponseWriter& w, const Params& p) -> std::optional<DeviceID> {
    auto id = protocol::DeviceIDFromString(p.ByName("id"));
    if (!id) {
      httpserver::Error(w, id.error().Text(), 400);
      return std::nullopt;
    }
    return *id;
  };
  router.GET("/rest/config/devices/:id", [cfg, deviceOf](ResponseWriter& w, Request&, const Params& p) {
    auto id = deviceOf(w, p);
    if (!id) return;
    auto [d, ok] = cfg->Device(*id);
    if (!ok) {
      httpserver::Error(w, "No device with given ID", 404);
      return;
    }
    sendRecord(w, d);
  });
  // The ID in the path is not read: the record is stored under the one in the body.
  router.PUT("/rest/config/devices/:id", [cfg](ResponseWriter& w, Request& r, const Params&) {
    config::DeviceConfiguration d;
    if (!unmarshalTo(w, r, d)) return;
    apply(w, cfg, [&d](config::Configuration& c) { c.SetDevice(d); });
  });
  router.PATCH("/rest/config/devices/:id", [cfg, deviceOf](ResponseWriter& w, Request& r, const Params& p) {
    auto id = deviceOf(w, p);
    if (!id) return;
    // A copy of the device, so a body that fails to decode leaves the configuration as it was.
    auto [d, ok] = cfg->Device(*id);
    if (!ok) {
      httpserver::Error(w, "No device with given ID", 404);
      return;
    }
    if (!unmarshalTo(w, r, d)) return;
    apply(w, cfg, [&d](config::Configuration& c) { c.SetDevice(d); });
  });
  // Makes no lookup of its own, so there is no 404 here; an error from the removal becomes a 400.
  router.DELETE("/rest/config/devices/:id", [cfg, deviceOf](ResponseWriter& w, Request&, const Params& p) {
    auto id = deviceOf(w, p);
    if (!id) return;
    auto waiter = cfg->RemoveDevice(*id);
    if (!waiter) {
      httpserver::Error(w, waiter.error().Text(), 400);
      return;
    }
    finish(w, cfg, *waiter);
  });

  // ---- the templates of new folders and devices: replaced, never merged ----
  router.GET("/rest/config/defaults/folder",
             [cfg](ResponseWriter& w, Request&, const Params&) { sendRecord(w, cfg->DefaultFolder()); });
  // The new template starts from a fresh record, so keys missing from the body return to the
  // type's initial values instead of keeping those of the old template.
  router.PUT("/rest/config/defaults/folder", [cfg](ResponseWriter& w, Request& r, const Params&) {
    config::FolderConfiguration f;
    if (!unmarshalTo(w, r, f)) return;
    apply(w, cfg, [&f](config::Configuration& c) { c.Defaults.Folder = f; });
  });
  router.PATCH("/rest/config/defaults/folder", [cfg](ResponseWriter& w, Request& r, const Params&) {
    // Starts from the current template, so only the keys in the body change.
    config::FolderConfiguration f = cfg->DefaultFolder();
    if (!unmarshalTo(w, r, f)) return;
    apply(w, cfg, [&f](config::Configuration& c) { c.Defaults.Folder = f; });
  });
  router.GET("/rest/config/defaults/device",
             [cfg](ResponseWriter& w, Request&, const Params&) { sendRecord(w, cfg->DefaultDevice()); });
  router.PUT("/rest/config/defaults/device", [cfg](ResponseWriter& w, Request& r, const Params&) {
    config::DeviceConfiguration d;
    if (!unmarshalTo(w, r, d)) return;
    apply(w, cfg, [&d](config::Configuration& c) { c.Defaults.Device = d; });
  });
  router.PATCH("/rest/config/defaults/device", [cfg](ResponseWriter& w, Request& r, const Params&) {
    // As with folders, the body is laid over the current template.
    config::DeviceConfiguration d = cfg->DefaultDevice();
    if (!unmarshalTo(w, r, d)) return;
    apply(w, cfg, [&d](config::Configuration& c) { c.Defaults.Device = d; });
  });

  // ---- sections: replaced whole ----
  router.GET("/rest/config/options",
             [cfg](ResponseWriter& w, Request&, const Params&) { sendRecord(w, cfg->Options()); });
  // Options that the body leaves out go back to their initial values; a client that wants to
  // change one alone uses PATCH.
  router.PUT("/rest/config/options", [cfg](ResponseWriter& w, Request& r, const Params&) {
    config::OptionsConfiguration o;
    if (!unmarshalTo(w, r, o)) return;
    apply(w, cfg, [&o](config::Configuration& c) { c.Options = o; });
  });
  router.PATCH("/rest/config/options", [cfg](ResponseWriter& w, Request& r, const Params&) {
    // The current options fill in whatever the body omits before the section is assigned whole.
    config::OptionsConfiguration o = cfg->Options();
    if (!unmarshalTo(w, r, o)) return;
    apply(w, cfg, [&o](config::Configuration& c) { c.Options = o; });
  });
  router.GET("/rest/config/ldap", [cfg](ResponseWriter& w, Request&, const Params&) { sendRecord(w, cfg->LDAP()); });
  router.PUT("/rest/config/ldap", [cfg](ResponseWriter& w, Request& r, const Params&) {
    config::LDAPConfiguration l;
    if (!unmarshalTo(w, r, l)) return;
    apply(w, cfg, [&l](config::Configuration& c) { c.LDAP = l; });
  });
  router.PATCH("/rest/config/ldap", [cfg](ResponseWriter& w, Request& r, const Params&) {
    // A copy of the current section, so that a partial body keeps the other LDAP settings.
    config::LDAPConfiguration l = cfg->LDAP();
    if (!unmarshalTo(w, r, l)) return;
    apply(w, cfg, [&l](config::Configuration& c) { c.LDAP = l; });
  });
  // Both GUI forms compare the posted password with the stored one, so that
  // a client that sends back what it read keeps the password.
  auto setGUI = [cfg](ResponseWriter& w, const config::GUIConfiguration& g) {
    applyWithPassword(
        w, cfg,
        [&g](config::Configuration& c, const std::string& pw) {
          // Order matters: the section carries the password as posted, and the line after it puts
          // the stored form in its place.
          c.GUI = g;
          c.GUI.Password = pw;
        },
        g.Password);
  };
  router.GET("/rest/config/gui", [cfg](ResponseWriter& w, Request&, const Params&) { sendRecord(w, cfg->GUI()); });
  router.PUT("/rest/config/gui", [setGUI](ResponseWriter& w, Request& r, const Params&) {
    // Starts from a fresh record, so a client must send the stored password text back to keep that
    // password.
    config::GUIConfiguration g;
    if (!unmarshalTo(w, r, g)) return;
    setGUI(w, g);
  });
  router.PATCH("/rest/config/gui", [cfg, setGUI](ResponseWriter& w, Request& r, const Params&) {
    // The copy already holds the stored hash, so a body without a password posts that hash back
    // and it is kept as it is.
    config::GUIConfiguration g = cfg->GUI();
    if (!unmarshalTo(w, r, g)) return;
    setGUI(w, g);
  });

  // ---- the older forms ----
  router.GET("/rest/system/config", getConfig);
  // The older path shares its handlers with the newer one, so the password rule and the cached
  // text apply here too. It takes POST where the newer path takes PUT.
  router.POST("/rest/system/config", putConfig);
  router.GET("/rest/system/config/insync", inSync);
}

}  // namespace talvorine::api
