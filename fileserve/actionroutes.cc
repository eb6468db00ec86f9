// The routes of the explorer's optional abilities: the search index of a
// root (timelines, search, indexing, status), the recent actions and stars
// of the user, and the recycle bin. An explorer without the ability answers
// "not supported", or an empty reply where a list is asked for.

#include <algorithm>
#include <cctype>

#include "actionlvdb/actiondb.h"
#include "app/api/errors.h"
#include "fileserve/handlers.h"

namespace quillora::fileserve {

namespace models = sdkbase::models;
using base::Fail;
using base::Ok;
using base::Status;

namespace {

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which a plain char above 127 may have.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The index calls, through the caller-aware variants when the explorer
// has them (they apply its access rule to the caller).
base::Result<api::SearchPage> timeline(api::FileExplorer& ex, api::SearchExplorer& se, const base::ContextPtr& ctx,
                                       std::string_view root, std::string_view filter, std::string_view position,
                                       int64_t page_size) {
  // The cast starts from ex, since the caller-aware interface is a separate one that se's type
  // does not lead to.
  if (auto* c = dynamic_cast<api::CallerSearchExplorer*>(&ex)) {
    return c->TimelineFor(ctx, root, filter, position, page_size);
  }
  // The plain call takes no context, so nothing about the caller reaches the index on this path.
  return se.Timeline(root, filter, position, page_size);
}

// Sends the record's JSON text as the whole reply. On failure it writes nothing and hands the
// error back, so the route can return it like any other.
Status writeRecord(httpserver::ResponseWriter& w, const base::Result<std::string>& json) {
  if (!json) return Fail(json.error());
  sdkbase::message::RespJson(200, *json, w);
  return Ok();
}

// Joins a fetch and its conversion into one result, so a failed fetch skips ToJson and its error
// reaches writeRecord.
template <typename R>
base::Result<std::string> recordJson(base::Result<R> rec) {
  if (!rec) return Fail(rec.error());
  return rec->ToJson();
}

// Null has two causes: the explorer lacks the recycle interface, or it has it but returns no bin.
// The routes below answer both as not supported. They borrow the pointer and never free it.
api::ActionRecycle* recycleOf(api::FileExplorer& ex) {
  auto* re = dynamic_cast<api::RecycleExplorer*>(&ex);
  return re ? re->Recycle() : nullptr;
}

}  // namespace

// --- Search index ---

Status fileTimeline(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                    api::FileExplorer& ex) {
  // The body is decoded before the ability is looked up, so a malformed body gets its own error
  // even from an explorer without an index.
  auto req = decodeBody<models::FileBasicTimelineRequest>(r);
  if (!req) return Fail(req.error());
  auto* se = dynamic_cast<api::SearchExplorer*>(&ex);
  if (se == nullptr) return Fail(api::ErrNotSupported());
  auto page = timeline(ex, *se, requestContext(r), req->RootName, req->Filter, req->Position, req->PageSize);
  if (!page) return Fail(page.error());
  models::FileBasicTimelineResponseResult res;
  res.Entries = std::move(page->entries);
  res.Next = std::move(page->next);
  respondResult(w, std::move(res));
  return Ok();
}

Status imageTimeline(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                     api::FileExplorer& ex) {
  auto req = decodeBody<models::FileBasicTimelineRequest>(r);
  if (!req) return Fail(req.error());
  auto* se = dynamic_cast<api::SearchExplorer*>(&ex);
  if (se == nullptr) return Fail(api::ErrNotSupported());
  // The filter is fixed to "image" here; whatever Filter the request carries is ignored.
  auto page = timeline(ex, *se, requestContext(r), req->RootName, "image", req->Position, req->PageSize);
  if (!page) return Fail(page.error());
  models::FileImageTimelineResponseResult res;
  res.Entries = std::move(page->entries);
  res.Next = std::move(page->next);
  respondResult(w, std::move(res));
  return Ok();
}

Status fileSearch(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                  api::FileExplorer& ex) {
  auto req = decodeBody<models::FileBasicSearchRequest>(r);
  if (!req) return Fail(req.error());
  // An empty root is refused before the index is asked. The timeline routes have no such check and
  // pass the name on.
  if (req->RootName.empty()) return Fail("param invalid");
  auto* se = dynamic_cast<api::SearchExplorer*>(&ex);
  if (se == nullptr) return Fail(api::ErrNotSupported());
  // Filter and text are lower-cased, so "Beach" and "beach" search alike. Ext and Dir go on
  // exactly as sent.
  std::string filter = lower(req->Filter);
  std::string text = lower(req->Text);
  base::Result<api::SearchPage> page;
  // Just one of the two calls runs. Both get the same arguments, apart from the context that the
  // caller-aware one takes first.
  if (auto* c = dynamic_cast<api::CallerSearchExplorer*>(&ex)) {
    page = c->SearchFor(requestContext(r), req->RootName, filter, req->Ext, text, req->Dir, req->Position,
                        req->PageSize);
  } else {
    page = se->Search(req->RootName, filter, req->Ext, text, req->Dir, req->Position, req->PageSize);
  }
  if (!page) return Fail(page.error());
  models::FileBasicTimelineResponseResult res;
  res.Entries = std::move(page->entries);
  // Facets are filled in for a search alone; fileTimeline uses the same reply type and leaves them
  // at their default.
  res.Facets = std::move(page->facets);
  res.Next = std::move(page->next);
  respondResult(w, std::move(res));
  return Ok();
}

// Shares the search request's type but uses only RootName and Text. There is one variant of the
// call, and it is given the caller's context every time.
Status fileIndex(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                 api::FileExplorer& ex) {
  auto req = decodeBody<models::FileBasicSearchRequest>(r);
  if (!req) return Fail(req.error());
  auto* se = dynamic_cast<api::SearchExplorer*>(&ex);
  if (se == nullptr) return Fail(api::ErrNotSupported());
  if (auto s = se->IndexRoot(requestContext(r), req->RootName, req->Text); !s) return s;
  sdkbase::message::RespSuccess(w);
  return Ok();
}

Status fileSearchStatus(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                        api::FileExplorer& ex) {
  // Only RootName matters in this body; the other search fields are decoded and left unused.
  auto req = decodeBody<models::FileBasicSearchRequest>(r);
  if (!req) return Fail(req.error());
  auto* se = dynamic_cast<api::SearchExplorer*>(&ex);
  if (se == nullptr) return Fail(api::ErrNotSupported());
  base::Result<models::RootSearchStatus> st;
  if (auto* c = dynamic_cast<api::CallerSearchExplorer*>(&ex)) {
    st = c->SearchStatusFor(requestContext(r), req->RootName);
  } else {
    st = se->SearchStatus(req->RootName);
  }
  if (!st) return Fail(st.error());
  respondResult(w, std::move(*st));
  return Ok();
}

// --- Recent actions ---

Status recentActionGroupList(httpserver::ResponseWriter& w, httpserver::Request&, const httpserver::Params&,
                             api::FileExplorer& ex) {
  auto db = ex.ActionDB();
  // Without an action database the reply is a bare success, so a client showing recent actions
  // sees nothing to list instead of an error.
  if (!db) {
    sdkbase::message::RespSuccess(w);
    return Ok();
  }
  return writeRecord(w, recordJson(db->FetchRecentActionGroups()));
}

Status recentActionGroupDelete(httpserver::ResponseWriter& w, httpserver::Request&, const httpserver::Params& ps,
                               api::FileExplorer& ex) {
  // The id comes from the route's path, not from a body. It is checked and parsed before the
  // database is looked up, so a bad id is reported first.
  std::string id(ps.ByName("groupId"));
  if (id.empty()) return Fail("invalid param");
  auto n = parseInt64(id);
  if (!n) return Fail(n.error());
  auto db = ex.ActionDB();
  // A delete cannot pretend to have worked, so here a missing database is an error, unlike in the
  // two list routes.
  if (!db) return Fail(api::ErrNotSupported());
  if (auto s = db->DeleteByGroupId(static_cast<uint64_t>(*n)); !s) return s;
  sdkbase::message::RespSuccess(w);
  return Ok();
}

Status recentActionList(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                        api::FileExplorer& ex) {
  auto req = decodeBody<models::RecentActionListRequest>(r);
  if (!req) return Fail(req.error());
  auto db = ex.ActionDB();
  if (!db) {
    sdkbase::message::RespSuccess(w);
    return Ok();
  }
  // A Position above zero continues an earlier page; otherwise the group's id is the starting
  // point. Position 0 with ActionGroupId 42 starts at 42, and Position 17 with the same group
  // starts at 17.
  int64_t start = req->Position > 0 ? req->Position : req->ActionGroupId;
  // Clamped before narrowing to int: a PageSize of 5000000000 becomes 2147483647, where a bare
  // cast would wrap it to 705032704.
  int limit = static_cast<int>(std::clamp<int64_t>(req->PageSize, INT32_MIN, INT32_MAX));
  return writeRecord(w, recordJson(db->FetchActions(static_cast<uint64_t>(start), limit)));
}

// --- Stars ---

Status starActionAdd(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                     api::FileExplorer& ex) {
  auto req = decodeBody<models::StarAddRequest>(r);
  if (!req) return Fail(req.error());
  // Stars are written through the explorer with the caller's context, not straight to the action
  // database that starActionList reads.
  if (auto s = ex.AddStar(requestContext(r), req->Path); !s) return s;
  sdkbase::message::RespSuccess(w);
  return Ok();
}

Status starActionAddList(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                         api::FileExplorer& ex) {
  auto req = decodeBody<models::StarAddListRequest>(r);
  if (!req) return Fail(req.error());
  base::ContextPtr ctx = requestContext(r);
  // Paths are handled in order and the first failure ends the loop with nothing undone here. If b
  // fails in a, b, c, then a has been starred and c is not tried. An empty list succeeds.
  for (const std::string& p : req->Paths) {
    if (auto s = ex.AddStar(ctx, p); !s) return s;
  }
  sdkbase::message::RespSuccess(w);
  return Ok();
}

Status starActionRemoveList(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                            api::FileExplorer& ex) {
  // Removal reuses the request type of adding, as both need just the list of paths.
  auto req = decodeBody<models::StarAddListRequest>(r);
  if (!req) return Fail(req.error());
  base::ContextPtr ctx = requestContext(r);
  for (const std::string& p : req->Paths) {
    // Stops at the first failure as well, leaving the earlier removals in place.
    if (auto s = ex.RemoveStar(ctx, p); !s) return s;
  }
  sdkbase::message::RespSuccess(w);
  return Ok();
}

Status starActionList(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                      api::FileExplorer& ex) {
  auto db = ex.ActionDB();
  if (!db) {
    sdkbase::message::RespSuccess(w);
    return Ok();
  }
  httpserver::QueryValues q = r.Query();
  // The limit stays 0 when pageSize does not parse or does not fit an int: "50" gives 50, "abc"
  // and "5000000000" give 0. recentActionList clamps instead.
  int limit = 0;
  if (auto n = parseInt64(q.Get("pageSize")); n && *n >= INT32_MIN && *n <= INT32_MAX) limit = static_cast<int>(*n);
  return writeRecord(w, recordJson(db->FetchStars(q.Get("next"), limit)));
}

// --- Recycle bin ---

Status fileRecycleList(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                       api::FileExplorer& ex) {
  // The bin is looked up before the body is read, the reverse of the search routes, so an explorer
  // without a bin answers not supported whatever the body holds.
  api::ActionRecycle* bin = recycleOf(ex);
  if (bin == nullptr) return Fail(api::ErrNotSupported());
  auto req = decodeBody<models::FileBasicListRequest>(r);
  if (!req) return Fail(req.error());
  auto entries = bin->ListRecycles(requestContext(r), req->Path);
  if (!entries) return Fail(entries.error());
  models::FileBasicListResponseResult res;
  res.Entries = std::move(*entries);
  respondResult(w, std::move(res));
  return Ok();
}

Status fileRecycleClear(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                        api::FileExplorer& ex) {
  api::ActionRecycle* bin = recycleOf(ex);
  if (bin == nullptr) return Fail(api::ErrNotSupported());
  auto req = decodeBody<models::FileBasicListRequest>(r);
  if (!req) return Fail(req.error());
  // Takes the same request as the listing, but only its Path; the entries themselves are not
  // named.
  if (auto s = bin->ClearRecycle(requestContext(r), req->Path); !s) return s;
  sdkbase::message::RespSuccess(w);
  return Ok();
}

Status fileRecycleRestore(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                          api::FileExplorer& ex) {
  api::ActionRecycle* bin = recycleOf(ex);
  if (bin == nullptr) return Fail(api::ErrNotSupported());
  auto req = decodeBody<models::FileBasicRemoveRequest>(r);
  if (!req) return Fail(req.error());
  // The whole list goes to the bin in one call, so what happens when a single path fails is
  // decided there and not in a loop here.
  if (auto s = bin->RestoreRecycle(requestContext(r), req->Paths); !s) return s;
  sdkbase::message::RespSuccess(w);
  return Ok();
}

Status fileRecycleRemove(httpserver::ResponseWriter& w, httpserver::Request& r, const httpserver::Params&,
                         api::FileExplorer& ex) {
  api::ActionRecycle* bin = recycleOf(ex);
  if (bin == nullptr) return Fail(api::ErrNotSupported());
  auto req = decodeBody<models::FileBasicRemoveRequest>(r);
  if (!req) return Fail(req.error());
  // Deletes just the named entries, where fileRecycleClear works from one path.
  if (auto s = bin->DeleteRecycle(requestContext(r), req->Paths); !s) return s;
  sdkbase::message::RespSuccess(w);
  return Ok();
}

}  // namespace quillora::fileserve
