// The database and folder routes of the REST server: completion, status,
// the global tree, the need and change lists, one file's records, ignore
// patterns, scans, priorities, override and revert, versions, folder errors
// and the pending devices and folders. They only ask the model and the
// folder summary service.
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "lib/base/conn.h"
#include "lib/base/json.h"
#include "talvorine/lib/api/service.h"
#include "talvorine/lib/config/wrapper.h"
#include "talvorine/lib/db/fileintf.h"
#include "talvorine/lib/db/versionlist.h"
#include "talvorine/lib/ignore/ignore.h"
#include "talvorine/lib/logger/logger.h"
#include "talvorine/lib/model/folder_summary.h"
#include "talvorine/lib/model/model.h"

namespace talvorine::api {

namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

// Reads a whole decimal number: "12" and "-1" pass, while "12x", "+5", " 5", an empty text and a
// value beyond 64 bits give nothing.
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Pages count from 1, and these values apply when the query gives no usable ones.
struct paging {
  int page = 1, perpage = 65536;
};

// A missing, unreadable, zero or negative value takes the default.
paging getPagingParams(const httpserver::QueryValues& q) {
  paging p;
  auto read = [&](const char* name, int& into) {
    auto v = parseInt(q.Get(name));
    // The upper bound keeps the cast to int exact. A page of 3000000000 is readable as 64 bits but
    // does not fit, so the default stays.
    if (v && *v > 0 && *v <= std::numeric_limits<int>::max()) into = static_cast<int>(*v);
  };
  read("page", p.page);
  read("perpage", p.perpage);
  return p;
}

// Writes the values in use, not the ones sent: a request with page=0 is answered with page 1.
void putPaging(base::JsonWriter& j, const paging& p) {
  j.Field("page", p.page);
  j.Field("perpage", p.perpage);
}

// The model's errors of a folder that is not there to ask, wrapped or not.
bool isFolderMissing(const base::Error& e) {
  return e.Is(model::ErrFolderMissing()) || e.Is(model::ErrFolderPaused()) || e.Is(model::ErrFolderNotRunning());
}

// An error written as a plain value shows no fields.
void putErrorValue(base::JsonWriter& j, const std::optional<base::Error>& e) {
  if (e) {
    j.Raw("{}");
  } else {
    j.Null();
  }
}

// The JSON form of a file record; numBlocks is the full record's block
// count, or null for a record without blocks.
void putFile(base::JsonWriter& j, const db::FileIntf& f) {
  j.BeginObject();
  j.Field("name", f.FileName());
  // MarshalJSON already returns JSON text, so it goes in raw. Written as a string it would be
  // quoted twice.
  j.Key("type").Raw(protocol::MarshalJSON(f.FileType()));
  j.Field("size", f.FileSize());
  j.Field("deleted", f.IsDeleted());
  j.Field("invalid", f.IsInvalid());
  j.Field("ignored", f.IsIgnored());
  j.Field("mustRescan", f.MustRescan());
  j.Field("noPermissions", !f.HasPermissionBits());
  const base::TimePoint mod = f.ModTime();
  // Uses the local offset that applied at the modification time, which can differ from today's,
  // for instance across a daylight saving change.
  j.Key("modified").Time(mod, base::LocalOffset(mod));
  j.Field("modifiedBy", protocol::ShortIDString(f.FileModifiedBy()));
  j.Field("sequence", f.SequenceNo());
  j.Key("version").BeginArray();
  // Each counter becomes one text of the short device ID, a colon and the value.
  for (const auto& c : f.FileVersion().Counters) j.String(fmt::format("{}:{}", protocol::ShortIDString(c.ID), c.Value));
  j.EndArray();
  j.Field("localFlags", f.FileLocalFlags());
  // Octal with a leading zero, so mode bits 420 appear as "0644". A record without permission bits
  // has no such field, and noPermissions above is true.
  if (f.HasPermissionBits()) j.Field("permissions", fmt::format("{:#o}", f.FilePermissions()));
  if (const auto* full = f.AsFileInfo()) {
    j.Field("numBlocks", static_cast<int64_t>(full->Blocks.size()));
  } else {
    j.Key("numBlocks").Null();
  }
  j.EndObject();
}

void putFiles(base::JsonWriter& j, const std::vector<db::FileInfoTruncated>& fs) {
  j.BeginArray();
  for (const auto& f : fs) putFile(j, db::FileRef<db::FileInfoTruncated>(f));
  j.EndArray();
}

// Calls itself for each directory's children. An entry with none has no "children" key at all, so
// an empty directory and one cut off by the level limit look alike here.
void putTree(base::JsonWriter& j, const std::vector<model::TreeEntry>& entries) {
  j.BeginArray();
  for (const auto& e : entries) {
    j.BeginObject();
    j.Field("name", e.Name);
    j.Key("modTime").Time(e.ModTime, base::LocalOffset(e.ModTime));
    j.Field("size", e.Size);
    j.Key("type").Raw(protocol::MarshalJSON(e.Type));
    if (!e.Children.empty()) {
      j.Key("children");
      putTree(j, e.Children);
    }
    j.EndObject();
  }
  j.EndArray();
}

// A failed lookup does not fail the request: the error is shown as a value, and a default mapping
// fills in the times so that the answer keeps its shape.
void putMtime(base::JsonWriter& j, const base::Result<fs::MtimeMapping>& m) {
  j.Key("mtime").BeginObject();
  j.Key("err");
  putErrorValue(j, m ? std::nullopt : std::optional<base::Error>(m.error()));
  fs::MtimeMapping v = m ? *m : fs::MtimeMapping{};
  j.Key("value").BeginObject();
  // The mapping carries its own offset for each time, so the local one is not used here.
  j.Key("real").Time(v.Real.t, std::chrono::seconds(v.Real.offset));
  j.Key("virtual").Time(v.Virtual.t, std::chrono::seconds(v.Virtual.offset));
  j.EndObject();
  j.EndObject();
}

// The device parameter: an empty text is the empty ID.
base::Result<protocol::DeviceID> deviceParam(const std::string& text) {
  if (text.empty()) return protocol::DeviceID();
  return protocol::DeviceIDFromString(text);
}

// Also the answer of postDBPrio. The model does the paging itself, and each error it returns
// becomes 404.
void getDBNeed(const std::shared_ptr<model::model>& m, ResponseWriter& w, Request& r) {
  auto q = r.Query();
  const paging p = getPagingParams(q);
  auto res = m->NeedFolderFiles(q.Get("folder"), p.page, p.perpage);
  if (!res) {
    httpserver::Error(w, res.error().Text(), 404);
    return;
  }
  base::JsonWriter j;
  j.BeginObject();
  j.Key("progress");
  putFiles(j, res->progress);
  j.Key("queued");
  putFiles(j, res->queued);
  j.Key("rest");
  putFiles(j, res->rest);
  putPaging(j, p);
  j.EndObject();
  sendJSONText(w, j.str());
}

void getDBIgnores(const std::shared_ptr<model::model>& m, ResponseWriter& w, Request& r) {
  auto [lines, patterns, err] = m->LoadIgnores(r.Query().Get("folder"));
  // Patterns that do not parse are still an answer: the lines go out with the error text beside
  // them, so a client can show and correct them. Other errors end in 500.
  if (err && !ignore::IsParseError(*err)) {
    httpserver::Error(w, err->Text(), 500);
    return;
  }
  base::JsonWriter j;
  j.BeginObject();
  j.Key("ignore").BeginArray();
  for (const auto& l : lines) j.String(l);
  j.EndArray();
  j.Key("expanded").BeginArray();
  for (const auto& l : patterns) j.String(l);
  j.EndArray();
  j.Key("error");
  if (err) {
    j.String(err->Text());
  } else {
    j.Null();
  }
  j.EndObject();
  sendJSONText(w, j.str());
}

// A body of a JSON object; 500 with the error otherwise.
std::optional<nlohmann::json> readJSONObject(ResponseWriter& w, Request& r) {
  auto body = base::ReadAll(r.Body());
  if (!body) {
    httpserver::Error(w, body.error().Text(), 500);
    return std::nullopt;
  }
  auto doc = nlohmann::json::parse(*body, nullptr, false);
  // A JSON null passes as well, so callers check is_object before looking for fields. An empty
  // body is not JSON and is refused.
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) {
    httpserver::Error(w, "invalid JSON body: an object expected", 500);
    return std::nullopt;
  }
  return doc;
}

}  // namespace

// Turns a page counted from 1 into a half-open index range. With size 10 and perpage 4, page 2
// gives 4 to 8, page 3 gives 8 to 10, and page 4 starts at 12 and gives nothing. A size of 0 never
// has a page.
std::optional<std::pair<size_t, size_t>> pageWindow(size_t size, int page, int perpage) {
  if (page < 1 || perpage < 1) return std::nullopt;
  // Multiplied as 64 bits: two values near the int limit give a product below 2^62, which an int
  // could not hold.
  const uint64_t start = static_cast<uint64_t>(page - 1) * static_cast<uint64_t>(perpage);
  if (start >= size) return std::nullopt;
  return std::make_pair(static_cast<size_t>(start), static_cast<size_t>(std::min<uint64_t>(size, start + perpage)));
}

// Fills the map with one handler for each route name. The handlers capture shared pointers by
// value, so they stay usable after this function has returned.
void addDBRoutes(const std::shared_ptr<service>& s, std::map<std::string, HandlerFunc>& h) {
  const std::shared_ptr<model::model> m = s->deps().model;
  if (!m) return;  // a service without a model answers 501 for these

  // ---- pending devices and folders ----
  h["getPendingDevices"] = [m](ResponseWriter& w, Request&) {
    auto devs = m->PendingDevices();
    if (!devs) {
      httpserver::Error(w, devs.error().Text(), 500);
      return;
    }
    base::JsonWriter j;
    j.BeginObject();
    // The device ID is the key, and each entry brings its own finished JSON text.
    for (const auto& [id, od] : *devs) j.Key(id.String()).Raw(od.MarshalJson());
    j.EndObject();
    sendJSONText(w, j.str());
  };
  h["getPendingFolders"] = [m](ResponseWriter& w, Request& r) {
    // Without a device parameter the empty ID goes to the model. Text that is not an ID is the
    // client's error, hence 400 here and 500 for a failed lookup.
    auto dev = deviceParam(r.Query().Get("device"));
    if (!dev) {
      httpserver::Error(w, dev.error().Text(), 400);
      return;
    }
    auto folders = m->PendingFolders(*dev);
    if (!folders) {
      httpserver::Error(w, folders.error().Text(), 500);
      return;
    }
    base::JsonWriter j;
    j.BeginObject();
    for (const auto& [id, pf] : *folders) j.Key(id).Raw(pf.MarshalJSON());
    j.EndObject();
    sendJSONText(w, j.str());
  };

  // ---- completion, status and tree ----
  h["getDBCompletion"] = [m](ResponseWriter& w, Request& r) {
    auto q = r.Query();
    // Without a device parameter the question is about the local view, unlike the routes using
    // deviceParam, where it becomes the empty ID.
    protocol::DeviceID dev = protocol::LocalViewDeviceID();
    if (const std::string text = q.Get("device"); !text.empty()) {
      auto id = protocol::DeviceIDFromString(text);
      if (!id) {
        httpserver::Error(w, id.error().Text(), 400);
        return;
      }
      dev = *id;
    }
    auto c = m->Completion(dev, q.Get("folder"));
    if (!c) {
      // A missing, paused or stopped folder is 404, so a client can tell it from a failure of the
      // query.
      httpserver::Error(w, c.error().Text(), isFolderMissing(c.error()) ? 404 : 500);
      return;
    }
    base::JsonWriter j;
    j.BeginObject();
    j.Field("completion", c->CompletionPct);
    j.Field("globalBytes", c->GlobalBytes);
    j.Field("needBytes", c->NeedBytes);
    j.Field("globalItems", c->GlobalItems);
    j.Field("needItems", c->NeedItems);
    j.Field("needDeletes", c->NeedDeletes);
    j.Field("sequence", c->Sequence);
    j.EndObject();
    sendJSONText(w, j.str());
  };
  auto fss = s->deps().fss;
  h["getDBStatus"] = [fss](ResponseWriter& w, Request& r) {
    // The summary service can be absent although the model is there. The route still exists then
    // and answers 404.
    if (!fss) {
      httpserver::Error(w, "no folder summaries", 404);
      return;
    }
    auto sum = fss->Summary(r.Query().Get("folder"));
    if (!sum) {
      httpserver::Error(w, sum.error().Text(), 404);
      return;
    }
    base::JsonWriter j;
    model::WriteSummaryJSON(j, *sum);
    sendJSONText(w, j.str());
  };
  h["getDBBrowse"] = [m](ResponseWriter& w, Request& r) {
    auto q = r.Query();
    // A missing or unreadable number, or one that does not fit an int, leaves -1. Negative numbers
    // that fit are passed on as sent.
    int levels = -1;
    if (auto v = parseInt(q.Get("levels")); v && *v >= std::numeric_limits<int>::min() &&
                                            *v <= std::numeric_limits<int>::max()) {
      levels = static_cast<int>(*v);
    }
    // Any text for dirsonly switches it on, "false" and "0" included; only a missing or empty
    // value leaves it off.
    auto tree = m->GlobalDirectoryTree(q.Get("folder"), q.Get("prefix"), levels, !q.Get("dirsonly").empty());
    if (!tree) {
      httpserver::Error(w, tree.error().Text(), 500);
      return;
    }
    base::JsonWriter j;
    putTree(j, *tree);
    sendJSONText(w, j.str());
  };

  // ---- file lists ----
  h["getDBNeed"] = [m](ResponseWriter& w, Request& r) { getDBNeed(m, w, r); };
  // An unreadable device ID answers 500 and an error from the model 404.
  h["getDBRemoteNeed"] = [m](ResponseWriter& w, Request& r) {
    auto q = r.Query();
    const paging p = getPagingParams(q);
    auto dev = deviceParam(q.Get("device"));
    if (!dev) {
      httpserver::Error(w, dev.error().Text(), 500);
      return;
    }
    auto files = m->RemoteNeedFolderFiles(q.Get("folder"), *dev, p.page, p.perpage);
    if (!files) {
      httpserver::Error(w, files.error().Text(), 404);
      return;
    }
    base::JsonWriter j;
    j.BeginObject().Key("files");
    putFiles(j, *files);
    putPaging(j, p);
    j.EndObject();
    sendJSONText(w, j.str());
  };
  // Same form as the remote need list, with the paging again done by the model.
  h["getDBLocalChanged"] = [m](ResponseWriter& w, Request& r) {
    auto q = r.Query();
    const paging p = getPagingParams(q);
    auto files = m->LocalChangedFolderFiles(q.Get("folder"), p.page, p.perpage);
    if (!files) {
      httpserver::Error(w, files.error().Text(), 404);
      return;
    }
    base::JsonWriter j;
    j.BeginObject().Key("files");
    putFiles(j, *files);
    putPaging(j, p);
    j.EndObject();
    sendJSONText(w, j.str());
  };
  // Moves the file first and then answers with the need list from the same query, so the client
  // sees the new order. Folder and paging come from the same parameters, and an error of the list
  // decides the status.
  h["postDBPrio"] = [m](ResponseWriter& w, Request& r) {
    auto q = r.Query();
    m->BringToFront(q.Get("folder"), q.Get("file"));
    getDBNeed(m, w, r);
  };

  // ---- one file ----
  h["getDBFile"] = [m](ResponseWriter& w, Request& r) {
    auto q = r.Query();
    const std::string folder = q.Get("folder"), file = q.Get("file");
    auto [gf, gfOk, gErr] = m->CurrentGlobalFile(folder, file);
    if (gErr) {
      httpserver::Error(w, gErr->Text(), isFolderMissing(*gErr) ? 404 : 500);
      return;
    }
    auto [lf, lfOk, lErr] = m->CurrentFolderFile(folder, file);
    if (lErr) {
      httpserver::Error(w, lErr->Text(), isFolderMissing(*lErr) ? 404 : 500);
      return;
    }
    // One side is enough. If just the global or just the local record exists, both are still
    // written, and the other is whatever the lookup returned with its false flag.
    if (!gfOk && !lfOk) {
      httpserver::Error(w, "No such object in the index", 404);
      return;
    }
    auto av = m->Availability(folder, gf, protocol::BlockInfo{});
    if (!av) {
      httpserver::Error(w, av.error().Text(), 500);
      return;
    }
    // Kept as a result and not checked, since putMtime writes a failure into the answer.
    auto mtime = m->GetMtimeMapping(folder, file);
    base::JsonWriter j;
    j.BeginObject();
    j.Key("global");
    putFile(j, db::FileRef<protocol::FileInfo>(gf));
    j.Key("local");
    putFile(j, db::FileRef<protocol::FileInfo>(lf));
    j.Key("availability").BeginArray();
    for (const auto& a : *av) {
      j.BeginObject().Field("id", a.ID.String()).Field("fromTemporary", a.FromTemporary).EndObject();
    }
    j.EndArray();
    putMtime(j, mtime);
    j.EndObject();
    sendJSONText(w, j.str());
  };
  // Does not look at the found flags, so a file unknown to the index still gets an answer here,
  // where getDBFile says 404.
  h["getDebugFile"] = [m](ResponseWriter& w, Request& r) {
    auto q = r.Query();
    const std::string folder = q.Get("folder"), file = q.Get("file");
    auto snap = m->DBSnapshot(folder);
    if (!snap) {
      httpserver::Error(w, snap.error().Text(), 404);
      return;
    }
    auto mtime = m->GetMtimeMapping(folder, file);
    // These four reads share one snapshot and therefore describe the same state of the database.
    // They are copied into locals before the snapshot is released, and the answer is built
    // afterwards.
    auto [lf, lfOk] = (*snap)->Get(protocol::LocalViewDeviceID(), file);
    auto [gf, gfOk] = (*snap)->GetGlobal(file);
    auto av = (*snap)->Availability(file);
    auto vl = (*snap)->DebugGlobalVersions(file);
    (*snap)->Release();
    base::JsonWriter j;
    j.BeginObject();
    j.Key("global");
    putFile(j, db::FileRef<protocol::FileInfo>(gf));
    j.Key("local");
    putFile(j, db::FileRef<protocol::FileInfo>(lf));
    j.Key("availability").BeginArray();
    for (const auto& id : av) j.String(id.String());
    j.EndArray();
    j.Field("globalVersions", db::String(vl));
    putMtime(j, mtime);
    j.EndObject();
    sendJSONText(w, j.str());
  };

  // ---- ignore patterns ----
  h["getDBIgnores"] = [m](ResponseWriter& w, Request& r) { getDBIgnores(m, w, r); };
  h["postDBIgnores"] = [m](ResponseWriter& w, Request& r) {
    auto doc = readJSONObject(w, r);
    if (!doc) return;
    // Stays empty when the body is null or has no "ignore" list, and SetIgnores is then called
    // with no lines.
    std::vector<std::string> lines;
    if (doc->is_object() && doc->contains("ignore") && !(*doc)["ignore"].is_null()) {
      const auto& list = (*doc)["ignore"];
      if (!list.is_array()) {
        httpserver::Error(w, "json: \"ignore\" is not a list of texts", 500);
        return;
      }
      for (const auto& l : list) {
        // The whole list is checked before SetIgnores, so one entry that is not a text leaves the
        // stored patterns alone.
        if (!l.is_string()) {
          httpserver::Error(w, "json: \"ignore\" is not a list of texts", 500);
          return;
        }
        lines.push_back(l.get<std::string>());
      }
    }
    if (auto st = m->SetIgnores(r.Query().Get("folder"), lines); !st) {
      httpserver::Error(w, st.error().Text(), 500);
      return;
    }
    // The answer is loaded again from the model, which shows what was stored and how it expands,
    // not an echo of the body.
    getDBIgnores(m, w, r);
  };

  // ---- scans and folder commands ----
  h["postDBScan"] = [m](ResponseWriter& w, Request& r) {
    auto q = r.Query();
    const std::string folder = q.Get("folder");
    if (folder.empty()) {
      // Without a folder all of them are scanned. Folders that failed are listed after the first
      // line of the error text, each ID with an empty object in place of its error.
      auto errs = m->ScanFolders();
      if (!errs.empty()) {
        base::JsonWriter j;
        j.BeginObject();
        for (const auto& [id, _] : errs) j.Key(id).Raw("{}");
        j.EndObject();
        httpserver::Error(w, "Error scanning folders\n" + j.str(), 500);
        return;
      }
      w.WriteHeader(200);
      return;
    }
    std::vector<std::string> subs;
    // The parameter may be repeated, one value for each subfolder. Without it the list stays
    // empty.
    if (const auto* v = q.Values("sub")) subs = *v;
    if (auto st = m->ScanFolderSubdirs(folder, subs); !st) {
      httpserver::Error(w, st.error().Text(), 500);
      return;
    }
    // Reached only after a successful scan. Values from 0 to 100 years (3153600000 seconds) are
    // taken, others ignored without an error; the LL suffix is needed because that product does
    // not fit a 32-bit int.
    if (auto next = parseInt(q.Get("next")); next && *next >= 0 && *next <= 100LL * 365 * 24 * 3600) {
      m->DelayScan(folder, std::chrono::seconds(*next));
    }
    w.WriteHeader(200);
  };
  // Override and revert run on the service's tasks; the answer does not
  // wait for them.
  auto background = [s, m](bool revert) {
    return [s, m, revert](ResponseWriter& w, Request& r) {
      const std::string folder = r.Query().Get("folder");
      // The task can outlive the request, so it gets the folder and the model by value. The 200
      // says only that the task was handed over.
      s->Go([m, folder, revert] {
        if (revert) {
          m->Revert(folder);
        } else {
          m->Override(folder);
        }
      });
      w.WriteHeader(200);
    };
  };
  h["postDBOverride"] = background(false);
  h["postDBRevert"] = background(true);

  // ---- versions and errors ----
  h["getFolderVersions"] = [m](ResponseWriter& w, Request& r) {
    auto vs = m->GetFolderVersions(r.Query().Get("folder"));
    if (!vs) {
      httpserver::Error(w, vs.error().Text(), 500);
      return;
    }
    base::JsonWriter j;
    j.BeginObject();
    // One list for each path, with every version writing its own JSON.
    for (const auto& [path, list] : *vs) {
      j.Key(path).BeginArray();
      for (const auto& v : list) v.WriteJSON(j);
      j.EndArray();
    }
    j.EndObject();
    sendJSONText(w, j.str());
  };
  h["postFolderVersionsRestore"] = [m](ResponseWriter& w, Request& r) {
    auto doc = readJSONObject(w, r);
    if (!doc) return;
    std::map<std::string, base::TimePoint> versions;
    if (doc->is_object()) {
      for (const auto& [path, v] : doc->items()) {
        // A value that is not a text is treated like an unreadable time. All times are parsed
        // before the model is called, so one bad entry means that nothing is restored.
        auto t = v.is_string() ? parseRFC3339(v.get<std::string>()) : std::nullopt;
        if (!t) {
          httpserver::Error(w, fmt::format("parsing time for {}: not an RFC 3339 time", path), 500);
          return;
        }
        versions[path] = *t;
      }
    }
    auto res = m->RestoreFolderVersions(r.Query().Get("folder"), versions);
    if (!res) {
      httpserver::Error(w, res.error().Text(), 500);
      return;
    }
    base::JsonWriter j;
    j.BeginObject();
    // Every requested path gets an entry: the error text if the model reported one, null if it did
    // not.
    for (const auto& [path, _] : versions) {
      j.Key(path);
      if (auto it = res->find(path); it != res->end()) {
        j.String(it->second.Text());
      } else {
        j.Null();
      }
    }
    // Errors of paths that were not asked for (none expected) are shown too.
    for (const auto& [path, e] : *res) {
      if (!versions.contains(path)) j.Key(path).String(e.Text());
    }
    j.EndObject();
    sendJSONText(w, j.str());
  };
  h["getFolderErrors"] = [m](ResponseWriter& w, Request& r) {
    auto q = r.Query();
    const std::string folder = q.Get("folder");
    const paging p = getPagingParams(q);
    auto errs = m->FolderErrors(folder);
    if (!errs) {
      httpserver::Error(w, errs.error().Text(), 404);
      return;
    }
    base::JsonWriter j;
    j.BeginObject();
    j.Field("folder", folder);
    j.Key("errors");
    // FolderErrors returns the whole list, so the page is cut out here. A page past the end gives
    // null instead of a list, and so does a folder without errors.
    if (auto win = pageWindow(errs->size(), p.page, p.perpage)) {
      j.BeginArray();
      for (size_t i = win->first; i < win->second; i++) {
        j.BeginObject().Field("path", (*errs)[i].Path).Field("error", (*errs)[i].Err).EndObject();
      }
      j.EndArray();
    } else {
      j.Null();
    }
    putPaging(j, p);
    j.EndObject();
    sendJSONText(w, j.str());
  };

  // ---- peer completion (behind the debugging switch) ----
  auto cfg = s->deps().cfg;
  // Averages the completion of each device over the folders it shares, asking the model only for
  // devices that are connected. The first failing query ends the request with 500.
  h["getPeerCompletion"] = [m, cfg](ResponseWriter& w, Request&) {
    std::map<protocol::DeviceID, double> total;
    std::map<protocol::DeviceID, int> count;
    for (const auto& f : cfg->FolderList()) {
      for (const auto& d : f.Devices) {
        if (m->Connection(d.DeviceID).second) {
          auto c = m->Completion(d.DeviceID, f.ID);
          if (!c) {
            httpserver::Error(w, c.error().Text(), 500);
            return;
          }
          total[d.DeviceID] += c->CompletionPct;
        } else {
          // Enters the device with 0, so that one without a connection still appears in the
          // answer.
          total[d.DeviceID] = 0;
        }
        count[d.DeviceID]++;
      }
    }
    base::JsonWriter j;
    j.BeginObject();
    // Folders at 100 and 50 give 150 / 2 = 75, and the cast drops any fraction, so 99.9 shows as
    // 99. The divisor is at least 1, because each device that enters total is counted in the same
    // step.
    for (const auto& [id, t] : total) j.Field(id.String(), static_cast<int64_t>(t / count[id]));
    j.EndObject();
    sendJSONText(w, j.str());
  };
}

}  // namespace talvorine::api
