// The WebDAV handler: the thirteen methods over the file system, the lock
// checks of the "If" header, and dead properties kept in memory.
#include <fcntl.h>
#include <unistd.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "lib/base/conn.h"
#include "lib/base/path.h"
#include "lib/fs/install.h"
#include "lib/httpserver/date.h"
#include "lib/httpserver/url.h"
#include "lib/logger/logger.h"
#include "lib/webdav/headers.h"
#include "lib/webdav/webdav.h"
#include "lib/webdav/xml.h"

namespace quillora::webdav {

// One shared error value that callers recognise with Is(). It is allocated once and not freed, so
// it stays usable while other statics are being destroyed at exit.
const base::Error& ErrNoOneStep() {
  static const auto* e = new base::Error("no one-step form");
  return *e;
}

// The default declines without touching anything. Upload relies on that: on this error it goes on
// to Rename the same temporary file.
base::Status FileSystem::Install(const base::ContextPtr&, const std::string&, const std::string&) {
  return base::Fail(ErrNoOneStep());
}

// Declines likewise. CopyMove then clears the destination itself and calls Rename.
base::Status FileSystem::MoveReplacing(const base::ContextPtr&, const std::string&, const std::string&, bool) {
  return base::Fail(ErrNoOneStep());
}

// Declines likewise. CopyMove then clears the destination itself and runs CopyTree.
base::Status FileSystem::CopyReplacing(const base::ContextPtr&, const std::string&, const std::string&, bool) {
  return base::Fail(ErrNoOneStep());
}

namespace {

// 4 MiB. ReadXmlBody holds the whole body in memory, so this bounds what one request can take.
constexpr size_t kMaxXmlBody = 4 << 20;
// 256 KiB, the buffer that each running CopyStream or GET allocates for itself.
constexpr size_t kCopyBuffer = 256 << 10;
constexpr netfs::FileMode kFilePerm = 0666;
constexpr netfs::FileMode kDirPerm = 0777;
// A lock without a "Timeout" header lasts this long.
constexpr base::Duration kDefaultLockTimeout = std::chrono::hours(1);
// The lists differ by what can work on the target: MKCOL needs a free name, so it is left out for
// a file and for a directory, and PUT is left out for a directory.
constexpr const char* kAllowFile =
    "OPTIONS, GET, HEAD, POST, PUT, DELETE, COPY, MOVE, PROPFIND, PROPPATCH, LOCK, UNLOCK";
constexpr const char* kAllowDir = "OPTIONS, GET, HEAD, POST, DELETE, COPY, MOVE, PROPFIND, PROPPATCH, LOCK, UNLOCK";
constexpr const char* kAllowMissing = "OPTIONS, PUT, MKCOL, LOCK";
const XName kResourceType{"DAV:", "resourcetype"};
const XName kDisplayName{"DAV:", "displayname"};
const XName kContentLength{"DAV:", "getcontentlength"};
const XName kLastModified{"DAV:", "getlastmodified"};
const XName kContentType{"DAV:", "getcontenttype"};
const XName kETag{"DAV:", "getetag"};
const XName kSupportedLock{"DAV:", "supportedlock"};
const XName kLockDiscovery{"DAV:", "lockdiscovery"};

// The reply chosen for a request: status, and an error for the log when it
// failed.
struct Outcome {
  int status = 0;
  // When set, ServeHTTP logs it, and sends a plain reply for status if the method has not replied
  // yet.
  std::optional<base::Error> err;
};
Outcome Done(int status) { return {status, std::nullopt}; }
Outcome Failed(int status, base::Error e) { return {status, std::move(e)}; }
Outcome Failed(int status, std::string text) { return {status, base::Error(std::move(text))}; }

// The status of a file system error.
int StatusOf(const base::Error& e) {
  // A copy or move that placed its result but skipped entries or kept its
  // source did not do what was asked.
  if (e.Is(fs::ErrSkipped()) || e.Is(fs::ErrSourceStayed())) return 500;
  // Reached only when the two checks above fail, so an error that also matches one of these kinds
  // still gives 500 there.
  if (e.Is(base::ErrNotExist())) return 404;
  if (e.Is(base::ErrPermission())) return 403;
  // 405 is what MKCOL must answer for a taken name. Put maps this code to 500 for itself.
  if (e.Is(base::ErrExist())) return 405;
  return 500;
}

// Expects an absolute name without a trailing slash: "/a/b" gives "/a", "/a" gives "/", and the
// root is its own parent.
std::string Parent(const std::string& name) {
  if (name == "/") return "/";
  size_t s = name.rfind('/');
  return s == 0 ? "/" : name.substr(0, s);
}

// The root has no last part and gives "", which becomes an empty displayname.
std::string BaseName(const std::string& name) {
  if (name == "/") return "";
  return name.substr(name.rfind('/') + 1);
}

// True for root itself and for names below it. The character after the common part must be a
// slash: "/a/bc" starts with "/a/b" but is not within it.
bool Within(std::string_view name, std::string_view root) {
  if (root == "/") return true;
  if (name.size() < root.size() || name.substr(0, root.size()) != root) return false;
  return name.size() == root.size() || name[root.size()] == '/';
}

// The root already ends in its slash, so adding another would give "//x" for a member x.
std::string JoinName(const std::string& dir, std::string_view base) {
  return dir == "/" ? "/" + std::string(base) : dir + "/" + std::string(base);
}

// HTTP dates have whole seconds, so the fraction is dropped.
std::string HttpDate(base::TimePoint t) {
  return httpserver::FormatHttpDate(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Builds the tag from modification time and size, so a change to either gives a new one. Both are
// written in hex, one after the other, between quotes: a time count of 255 and a size of 16 give
// "ff10".
std::string ETagOf(const netfs::NetFileInfo& fi) {
  auto ns = fi.ModTime().time_since_epoch().count();
  // Two quotes and two 64-bit numbers of at most 16 hex digits each.
  char b[2 + 2 * 16];
  char* p = b;
  *p++ = '"';
  // The cast to unsigned keeps a time before the epoch free of a minus sign, which the buffer has
  // no room for.
  p = std::to_chars(p, b + sizeof b, static_cast<uint64_t>(ns), 16).ptr;
  // An unknown, negative size counts as 0.
  p = std::to_chars(p, b + sizeof b, static_cast<uint64_t>(std::max<int64_t>(fi.Size(), 0)), 16).ptr;
  *p++ = '"';
  return std::string(b, static_cast<size_t>(p - b));
}

// Goes by the extension alone and never opens the file, so PROPFIND can call it for each member of
// a listing.
std::string ContentTypeOf(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {"css", "text/css; charset=utf-8"}, {"gif", "image/gif"},       {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"}, {"jpeg", "image/jpeg"},   {"jpg", "image/jpeg"},
      {"js", "text/javascript; charset=utf-8"}, {"json", "application/json"}, {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"}, {"pdf", "application/pdf"},               {"png", "image/png"},
      {"svg", "image/svg+xml"}, {"txt", "text/plain; charset=utf-8"}, {"xml", "text/xml; charset=utf-8"},
      {"zip", "application/zip"},
  };
  size_t dot = name.rfind('.');
  // A dot followed by a slash belongs to a directory: "/v1.2/readme" has no extension and gets the
  // default type.
  if (dot != std::string_view::npos && name.find('/', dot) == std::string_view::npos) {
    std::string ext(name.substr(dot + 1));
    // Table keys are in lower case, so "PHOTO.JPG" is found as "jpg". The cast to unsigned char is
    // needed because tolower is undefined for negative values.
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto it = types.find(ext); it != types.end()) return it->second;
  }
  return "application/octet-stream";
}

// The "If" header's verdict for one request.
struct IfState {
  bool ok = true;                 // the header holds (or is absent)
  std::set<std::string> tokens;  // the lock tokens the client submitted
};

// Copies r to w until the end of r, writing whole buffers (a request body
// arrives in small reads).
base::Status CopyStream(base::Reader& r, base::Writer& w, const base::ContextPtr& ctx) {
  std::string buf(kCopyBuffer, '\0');
  for (bool end = false; !end;) {
    // Cancellation is noticed once per buffer, not in the middle of filling one.
    if (ctx && ctx->Err()) return base::Fail(*ctx->Err());
    size_t fill = 0;
    // Fills the buffer before writing: a body of 300 KiB leaves in two writes, 256 KiB and 44 KiB,
    // however small its reads are.
    while (fill < buf.size()) {
      auto n = r.Read(std::span<char>(buf.data() + fill, buf.size() - fill));
      if (!n) {
        // Bytes gathered in this round are dropped on a failure. The callers discard or report the
        // target anyway.
        if (!n.error().Is(base::ErrEOF())) return base::Fail(n.error());
        end = true;
        break;
      }
      // A read of zero bytes counts as the end too; otherwise this loop could spin forever.
      if (*n == 0) {
        end = true;
        break;
      }
      fill += *n;
    }
    // A body of exactly 512 KiB takes two full rounds and finds its end in a third with nothing to
    // write.
    if (fill == 0) break;
    if (auto m = w.Write(std::string_view(buf.data(), fill)); !m) return base::Fail(m.error());
  }
  return base::Ok();
}

}  // namespace

// The state behind a Handler. The constructor fills in all but the properties, and requests only
// read those fields afterwards; props changes while requests run and therefore has its own mutex.
struct Handler::Impl {
  std::string prefix;
  std::string href_prefix;  // the prefix escaped, without a trailing "/"
  FileSystemPtr fs;
  LockSystemPtr ls;
  Logger logger;

  // Dead properties by name; guarded by props_mu.
  std::mutex props_mu;
  // Each value is a complete XML element that goes into replies as it stands. A name without
  // properties left has no entry.
  std::map<std::string, std::map<XName, std::string>> props;

  // ---- helpers ----

  std::string Href(const std::string& name, bool dir) const {
    // href_prefix is empty for the prefix "/", so the slash that starts name is never doubled.
    // With prefix "/dav" the root becomes "/dav/".
    std::string h = href_prefix + (name == "/" ? "/" : httpserver::EscapePath(name));
    // Collections end in a slash; the root has one already.
    if (dir && h.back() != '/') h += '/';
    return h;
  }

  base::Result<FileInfoPtr> Stat(const base::ContextPtr& ctx, const std::string& name) { return fs->Stat(ctx, name); }

  // The ETag of name, or "" when it does not exist.
  std::string ETag(const base::ContextPtr& ctx, const std::string& name) {
    auto fi = fs->Stat(ctx, name);
    // Any other failure of Stat gives "" as well, and EvalIf lets that match no tag.
    return fi ? ETagOf(**fi) : "";
  }

  // Evaluates the "If" header against the current state. nullopt: malformed.
  std::optional<IfState> EvalIf(httpserver::Request& r, const std::string& name) {
    // The header holds when at least one list holds, and a list holds when all its conditions do.
    // Tokens are gathered separately, because Unlocked needs them whichever list decides.
    IfState st;
    std::string v = r.header.Get("If");
    // Without the header the request may go on, but with no tokens, so any lock it meets will stop
    // it.
    if (v.empty()) return st;
    auto lists = ParseIf(v);
    if (!lists) return std::nullopt;
    st.ok = false;
    for (const auto& l : *lists) {
      for (const auto& c : l.conditions) {
        // A negated token says that the lock is absent, so it does not count as submitted. All
        // lists are scanned before the evaluation, which stops at the first that holds.
        if (!c.negate && !c.token.empty()) st.tokens.insert(c.token);
      }
    }
    for (const auto& l : *lists) {
      // A list without a resource of its own speaks about the request's target.
      std::string res = name;
      if (!l.resource.empty()) {
        auto n = ParseDestination(l.resource, prefix);
        // A resource that does not map below the prefix cannot be checked, so its list does not
        // hold, but a later one still may.
        if (!n) continue;
        res = *n;
      }
      std::vector<ActiveLock> locks = ls->Locks(res, false);
      // Read at most once per list, and only when a condition asks for it, which saves a Stat for
      // lists of tokens alone.
      std::optional<std::string> etag;
      bool all = true;
      for (const auto& c : l.conditions) {
        bool match;
        if (!c.token.empty()) {
          match = std::any_of(locks.begin(), locks.end(), [&](const ActiveLock& a) { return a.token == c.token; });
        } else {
          if (!etag) etag = ETag(r.ctx, res);
          // Weak comparison: W/"ff10" and "ff10" are the same tag here.
          auto strip = [](std::string_view e) { return e.starts_with("W/") ? e.substr(2) : e; };
          // A missing resource has no tag and matches nothing, so a negated tag holds for it.
          match = !etag->empty() && strip(*etag) == strip(c.etag);
        }
        // A condition fails when match equals negate. "Not" with a token that is not on the
        // resource has match false and negate true, so it holds.
        if (match == c.negate) {
          all = false;
          break;
        }
      }
      if (all) {
        st.ok = true;
        break;
      }
    }
    return st;
  }

  // Whether every lock on the names (with subtree: also below them) has its
  // token among the submitted ones.
  bool Unlocked(const IfState& st, std::initializer_list<std::pair<std::string, bool>> names) {
    // Works on the tokens CheckIf has put into st, so it must run after it. A name without locks
    // passes.
    for (const auto& [n, subtree] : names) {
      // With subtree a lock deep inside counts too, which matters when the whole tree is about to
      // be removed, moved or overwritten.
      for (const auto& l : ls->Locks(n, subtree)) {
        if (!st.tokens.contains(l.token)) return false;
      }
    }
    return true;
  }

  // The lock checks shared by the changing methods: the outcome to answer,
  // or nullopt to go on.
  std::optional<Outcome> CheckIf(httpserver::Request& r, const std::string& name, IfState& st) {
    // Fills st for the later calls of Unlocked. The 400 and 412 outcomes carry no reply, so
    // ServeHTTP writes it.
    auto s = EvalIf(r, name);
    if (!s) return Failed(400, "malformed If header");
    st = std::move(*s);
    if (!st.ok) return Failed(412, "If header does not hold");
    return std::nullopt;
  }

  // Sends the complete reply. Callers then return Failed(423), and ServeHTTP sees the status
  // already set and only logs it.
  void WriteLocked(httpserver::ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/xml; charset=utf-8");
    w.WriteHeader(423);
    (void)w.Write(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:error xmlns:D=\"DAV:\"><D:lock-token-submitted/></D:error>");
  }

  std::string ActiveLockXml(const ActiveLock& l) const {
    std::string s = "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>";
    s += l.details.shared ? "<D:shared/>" : "<D:exclusive/>";
    s += "</D:lockscope><D:depth>";
    s += l.details.zero_depth ? "0" : "infinity";
    s += "</D:depth>";
    // This is XML already, taken from the client's lockinfo, so escaping it would turn its
    // elements into text.
    s += l.details.owner_xml;
    s += "<D:timeout>";
    // Zero or less stands for a lock that does not run out.
    if (l.details.duration <= base::Duration::zero()) {
      s += "Infinite";
    } else {
      // Cut to whole seconds: 90.7 s is shown as Second-90.
      s += fmt::format("Second-{}", std::chrono::duration_cast<std::chrono::seconds>(l.details.duration).count());
    }
    s += "</D:timeout><D:locktoken><D:href>" + EscapeXml(l.token) + "</D:href></D:locktoken>";
    s += "<D:lockroot><D:href>" + EscapeXml(Href(l.details.root, false)) + "</D:href></D:lockroot>";
    s += "</D:activelock>";
    return s;
  }

  // ---- properties ----

  // Appends the element of the live property p of fi (empty with
  // value false); false when fi has no such property.
  bool AppendLive(std::string& out, const std::string& name, const netfs::NetFileInfo& fi, const XName& p,
                  bool value) {
    // Anything outside DAV: is left to the dead properties. Whenever this method returns false it
    // has appended nothing, and PropResponse relies on that.
    if (p.ns != "DAV:") return false;
    const std::string& l = p.local;
    bool dir = fi.IsDir();
    if (!value) {
      // A collection has no length or content type. This test must agree with the branches below,
      // or propname would list a property that a request by name then reports as missing.
      bool has = IsLiveName(p) && (!dir || (l != "getcontentlength" && l != "getcontenttype"));
      if (has) out.append("<D:").append(l).append("/>");
      return has;
    }
    if (l == "resourcetype") {
      out.append(dir ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>");
    } else if (l == "displayname") {
      out.append("<D:displayname>");
      // Names can hold characters such as "&" that would break the XML.
      AppendEscaped(out, BaseName(name));
      out.append("</D:displayname>");
    } else if (l == "getlastmodified") {
      out.append("<D:getlastmodified>").append(HttpDate(fi.ModTime())).append("</D:getlastmodified>");
    } else if (l == "getetag") {
      out.append("<D:getetag>");
      AppendEscaped(out, ETagOf(fi));
      out.append("</D:getetag>");
    } else if (l == "supportedlock") {
      out.append(
          "<D:supportedlock><D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/>"
          "</D:locktype></D:lockentry><D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/>"
          "</D:locktype></D:lockentry></D:supportedlock>");
    } else if (l == "lockdiscovery") {
      out.append("<D:lockdiscovery>");
      // Includes only locks that apply to name, not those on members below it.
      for (const auto& a : ls->Locks(name, false)) out.append(ActiveLockXml(a));
      out.append("</D:lockdiscovery>");
    } else if (!dir && l == "getcontentlength") {
      fmt::format_to(std::back_inserter(out), "<D:getcontentlength>{}</D:getcontentlength>",
                     std::max<int64_t>(fi.Size(), 0));
    } else if (!dir && l == "getcontenttype") {
      out.append("<D:getcontenttype>");
      AppendEscaped(out, ContentTypeOf(name));
      out.append("</D:getcontenttype>");
    } else {
      // Unknown DAV: names end here, as do the length and type of a collection; the caller then
      // looks among the dead properties.
      return false;
    }
    return true;
  }

  // Proppatch uses this to refuse changes to computed properties. A new live property has to be
  // added here, to the list in PropResponse and to AppendLive.
  static bool IsLiveName(const XName& p) {
    static const std::set<XName> names = {kResourceType, kDisplayName, kContentLength, kLastModified,
                                          kContentType,  kETag,        kSupportedLock, kLockDiscovery};
    return names.contains(p);
  }

  // An empty property element.
  static std::string Element(const XName& p) {
    // Properties outside DAV: get a prefix of their own ("" namespace: none).
    if (p.ns == "DAV:") return "<D:" + p.local + "/>";
    // The empty xmlns states outright that the name has no namespace.
    if (p.ns.empty()) return "<" + p.local + " xmlns=\"\"/>";
    // The prefix is declared on the element itself, so it can stand anywhere: color in urn:x gives
    // <X:color xmlns:X="urn:x"/>.
    return "<X:" + p.local + " xmlns:X=\"" + EscapeXml(p.ns) + "\"/>";
  }

  // One DAV:response of a PROPFIND.
  void PropResponse(std::string& out, const Propfind& pf, const std::string& name, const netfs::NetFileInfo& fi) {
    // The same names as in IsLiveName, as a vector, so that replies list them in this order.
    static const std::vector<XName> live = {kResourceType, kDisplayName, kContentLength, kLastModified,
                                            kContentType,  kETag,        kSupportedLock, kLockDiscovery};
    std::map<XName, std::string> dead;
    {
      // Copies the properties out so that the mutex is not held while the reply is built, which
      // also asks the lock system.
      std::lock_guard lk(props_mu);
      if (auto it = props.find(name); it != props.end()) dead = it->second;
    }
    out.append("<D:response><D:href>");
    AppendEscaped(out, Href(name, fi.IsDir()));
    out.append("</D:href><D:propstat><D:prop>");
    // Marks where the found properties begin, to tell below whether any were added.
    size_t start = out.size();
    std::string missing;
    if (pf.kind == Propfind::kPropName) {
      for (const auto& p : live) AppendLive(out, name, fi, p, false);
      // Only names are wanted, so each stored element is replaced by an empty one.
      for (const auto& [p, x] : dead) out.append(Element(p));
    } else if (pf.kind == Propfind::kAllProp) {
      // The result is ignored on purpose: under allprop, a collection without a length is not
      // reported as missing one.
      for (const auto& p : live) AppendLive(out, name, fi, p, true);
      for (const auto& [p, x] : dead) out.append(x);
      for (const auto& p : pf.include) {
        // Included names that are live or dead were dealt with by the loops above; only unknown
        // ones go to the 404 group.
        if (std::find(live.begin(), live.end(), p) == live.end() && !dead.contains(p)) missing += Element(p);
      }
    } else {
      for (const auto& p : pf.props) {
        // Live properties win over dead ones of the same name.
        if (AppendLive(out, name, fi, p, true)) continue;
        if (auto it = dead.find(p); it != dead.end()) {
          out.append(it->second);
        } else {
          missing += Element(p);
        }
      }
    }
    // Takes back the 20 characters of the opened group, since an empty 200 group before the 404
    // one would say nothing. If nothing is missing either, the empty 200 group stays, so the
    // response still has a propstat.
    if (out.size() == start && !missing.empty()) {
      // Nothing found: only the 404 group.
      out.resize(start - std::string_view("<D:propstat><D:prop>").size());
    } else {
      out.append("</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>");
    }
    if (!missing.empty()) {
      out.append("<D:propstat><D:prop>").append(missing).append(
          "</D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>");
    }
    out.append("</D:response>");
  }

  // Dead properties follow their resources.
  void PropsRemoveTree(const std::string& name) {
    std::lock_guard lk(props_mu);
    // Takes the entry of name itself and those of everything below it.
    std::erase_if(props, [&](const auto& kv) { return Within(kv.first, name); });
  }
  // Gives the tree at to the properties of the one at from; with move the source loses its own.
  // CopyMove has ruled out that one tree lies within the other, so clearing the destination cannot
  // hit the source.
  void PropsCopyTree(const std::string& from, const std::string& to, bool move) {
    std::lock_guard lk(props_mu);
    // Properties of an overwritten destination must not show up on the new content.
    std::erase_if(props, [&](const auto& kv) { return Within(kv.first, to); });
    std::map<std::string, std::map<XName, std::string>> moved;
    for (const auto& [n, ps] : props) {
      // Swaps the leading part of the name: from "/a" to "/b", "/a/x" becomes "/b" + "/x". The
      // copies are collected apart so that the loop does not walk over entries it has just added.
      if (Within(n, from)) moved[to + n.substr(from == "/" ? 0 : from.size())] = ps;
    }
    // Must follow the collecting loop, which reads these entries.
    if (move) std::erase_if(props, [&](const auto& kv) { return Within(kv.first, from); });
    for (auto& [n, ps] : moved) props[n] = std::move(ps);
  }

  // ---- methods ----

  Outcome Options(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& name) {
    auto fi = Stat(r.ctx, name);
    // A failed Stat of any kind counts as a free name. The reply is 200 even then, as the client
    // is only asking what is possible.
    w.Header().Set("Allow", !fi ? kAllowMissing : (*fi)->IsDir() ? kAllowDir : kAllowFile);
    // Class 2 announces lock support.
    w.Header().Set("DAV", "1, 2");
    w.Header().Set("MS-Author-Via", "DAV");
    w.Header().Set("Content-Length", "0");
    w.WriteHeader(200);
    return Done(200);
  }

  // Serves files, and hands directories to Listing. Once the header is written a failure can no
  // longer change the reply, so later errors return the status already sent and are merely logged.
  Outcome Get(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& name, bool head) {
    auto f = fs->OpenFile(r.ctx, name, O_RDONLY, 0);
    if (!f) return Failed(StatusOf(f.error()), f.error());
    // Asks the open file, not the name, so size, tag and body belong to the same file even if the
    // name is replaced meanwhile.
    auto fi = (*f)->Stat();
    if (!fi) {
      (void)(*f)->Close();
      return Failed(500, fi.error());
    }
    if ((*fi)->IsDir()) {
      auto st = Listing(w, r, name, **f, head);
      (void)(*f)->Close();
      return st;
    }
    int64_t size = (*fi)->Size();
    w.Header().Set("ETag", ETagOf(**fi));
    w.Header().Set("Last-Modified", HttpDate((*fi)->ModTime()));
    w.Header().Set("Content-Type", ContentTypeOf(name));
    w.Header().Set("Accept-Ranges", "bytes");
    // A negative size means unknown: no Content-Length is sent, ranges are not considered, and the
    // body runs to the end of the file.
    int64_t start = 0, len = size;
    int status = 200;
    if (auto range = r.header.Get("Range"); !range.empty() && size >= 0) {
      auto rg = ParseRange(range, size);
      if (!rg) {
        (void)(*f)->Close();
        // This header stays on the plain reply that ServeHTTP writes, and tells the client the
        // real size.
        w.Header().Set("Content-Range", fmt::format("bytes */{}", size));
        return Failed(416, "invalid range");
      }
      // A first value of -1 means the range is ignored, and the whole file goes out with 200.
      if (rg->first >= 0) {
        start = rg->first;
        len = rg->second;
        status = 206;
        // The last position is inclusive: start 200 and length 100 of 1000 give "bytes
        // 200-299/1000".
        w.Header().Set("Content-Range", fmt::format("bytes {}-{}/{}", start, start + len - 1, size));
      }
    }
    if (len >= 0) w.Header().Set("Content-Length", std::to_string(len));
    w.WriteHeader(status);
    // HEAD has sent the same headers as GET and stops before the body.
    if (head) {
      (void)(*f)->Close();
      return Done(status);
    }
    if (start > 0) {
      if (auto s = (*f)->Seek(start, base::Whence::kStart); !s) {
        (void)(*f)->Close();
        return Failed(status, s.error());
      }
    }
    std::string buf(kCopyBuffer, '\0');
    int64_t left = len < 0 ? INT64_MAX : len;
    while (left > 0) {
      // Never reads past the announced length, so a file that grows meanwhile does not overrun
      // Content-Length.
      auto n = (*f)->Read(std::span<char>(buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size()))));
      if (!n) {
        if (n.error().Is(base::ErrEOF())) break;
        (void)(*f)->Close();
        return Failed(status, n.error());
      }
      // A file that has shrunk ends the loop early, with fewer bytes sent than announced.
      if (*n == 0) break;
      if (auto m = w.Write(std::string_view(buf.data(), *n)); !m) {
        (void)(*f)->Close();
        return Failed(status, m.error());
      }
      left -= static_cast<int64_t>(*n);
    }
    (void)(*f)->Close();
    return Done(status);
  }

  // One "bytes=a-b" range of a body of size: (start, length); (-1, 0) when
  // the header is to be ignored (several ranges, other units); nullopt when
  // the range cannot be satisfied.
  static std::optional<std::pair<int64_t, int64_t>> ParseRange(std::string_view v, int64_t size) {
    constexpr std::pair<int64_t, int64_t> ignore{-1, 0};
    // A list of ranges would need a multipart reply, so the whole file is sent instead.
    if (!v.starts_with("bytes=") || v.find(',') != std::string_view::npos) return ignore;
    v.remove_prefix(6);
    size_t dash = v.find('-');
    if (dash == std::string_view::npos) return ignore;
    auto num = [](std::string_view s, int64_t& out) {
      // Eighteen digits fit in int64_t, so the loop below cannot overflow. An empty or longer
      // number is treated as unreadable.
      if (s.empty() || s.size() > 18) return false;
      out = 0;
      for (char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
      }
      return true;
    };
    int64_t a = 0, b = 0;
    std::string_view sa = v.substr(0, dash), sb = v.substr(dash + 1);
    // The suffix form asks for the last b bytes: of 1000, "bytes=-500" gives (500, 500), and
    // "bytes=-2000" is cut to (0, 1000).
    if (sa.empty()) {
      if (!num(sb, b)) return ignore;
      // No bytes can be served, whether none were asked for or the file is empty.
      if (b == 0 || size == 0) return std::nullopt;
      b = std::min(b, size);
      return std::pair{size - b, b};
    }
    if (!num(sa, a)) return ignore;
    // For an empty file this is true of every start, 0 included.
    if (a >= size) return std::nullopt;
    // An open end runs to the last byte: "bytes=200-" of 1000 gives (200, 800).
    if (sb.empty()) return std::pair{a, size - a};
    if (!num(sb, b) || b < a) return ignore;
    // An end past the file is drawn in: "bytes=900-1999" of 1000 gives b = 999 and (900, 100).
    b = std::min(b, size - 1);
    return std::pair{a, b - a + 1};
  }

  // Get keeps ownership of dir and closes it after this returns, also on failure.
  Outcome Listing(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& name, File& dir,
                  bool head) {
    auto infos = dir.ReaddirCtx(r.ctx);
    if (!infos) return Failed(500, infos.error());
    // Sorted so that the page has a steady order, whatever order the directory is read in.
    std::sort(infos->begin(), infos->end(), [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
    // The page is built whole even for HEAD, because its length goes into the header.
    std::string body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + EscapeXml(name) +
                       "</title></head><body><pre>\n";
    for (const auto& fi : *infos) {
      std::string n = fi->Name() + (fi->IsDir() ? "/" : "");
      // Two escapes in order: Href makes the name fit for a URL, then EscapeXml makes that URL fit
      // for the attribute.
      body += "<a href=\"" + EscapeXml(Href(JoinName(name, fi->Name()), fi->IsDir())) + "\">" + EscapeXml(n) +
              "</a>\n";
    }
    body += "</pre></body></html>\n";
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    if (!head) (void)w.Write(body);
    return Done(200);
  }

  // Writes the body to a new temporary file beside name; its name, or the
  // failure (the temporary file removed). Leftovers of a crash end in
  // ".syn", which the sweep of transfer leftovers removes.
  base::Result<std::string> Receive(httpserver::Request& r, const std::string& name, netfs::FileMode perm) {
    // Shared by all handlers of the process. Together with the process id it keeps parallel
    // uploads to the same name apart.
    static std::atomic<uint64_t> seq{0};
    // The temporary name must fit wherever the name itself fits.
    std::string base = BaseName(name);
    // With the dot, a process id of at most 10 digits, a counter of at most 20 and ".syn", the
    // result stays within 235 bytes, below the usual limit of 255. Two names that become equal by
    // the cut still differ in the counter.
    if (base.size() > 200) base.resize(200);
    // In the target's own directory, so that the later rename does not have to cross file systems.
    const std::string stem = JoinName(Parent(name), base);
    std::string tmp;
    FilePtr f;
    // A name that is taken costs one try and the next counter value is used. After 17 tries, or on
    // any other error, the upload fails.
    for (int i = 0; !f; ++i) {
      tmp = fmt::format("{}.{}{}.syn", stem, ::getpid(), seq.fetch_add(1));
      // O_EXCL ensures that the file is new, and O_NOFOLLOW that no link is written through. A
      // perm of 0 stands for the default.
      auto o = fs->OpenFile(r.ctx, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, perm ? perm : kFilePerm);
      if (o) {
        f = std::move(*o);
      } else if (!o.error().Is(base::ErrExist()) || i >= 16) {
        return base::Fail(o.error());
      }
    }
    auto copied = CopyStream(r.Body(), *f, r.ctx);
    // Closed before the checks: a delayed write error may surface only here, and the file must be
    // closed before it is removed.
    auto closed = f->Close();
    if (!copied || !closed) {
      (void)fs->RemoveAll(r.ctx, tmp);
      // When both fail, the copy error is returned, as it came first.
      return base::Fail(!copied ? copied.error() : closed.error());
    }
    return tmp;
  }

  // Receives the body beside name and puts it at name once complete (synced
  // where the file system can): a failed or cut upload leaves an existing
  // file as it was.
  base::Status Upload(httpserver::Request& r, const std::string& name, netfs::FileMode perm, bool exists) {
    auto tmp = Receive(r, name, perm);
    if (!tmp) return base::Fail(tmp.error());
    base::Status moved = fs->Install(r.ctx, *tmp, name);
    // Only this error leads to the fallback. Any other means that the file system tried and
    // failed, and a second attempt by Rename could hide that.
    if (!moved && moved.error().Is(ErrNoOneStep())) {
      moved = fs->Rename(r.ctx, *tmp, name);
      // Removal is tried only if the client's file was there at the start and the rename was
      // refused for that reason. If the removal fails, the rename's error is the one reported.
      if (!moved && exists && moved.error().Is(base::ErrExist())) {
        // A file system that does not replace on rename.
        if (fs->RemoveAll(r.ctx, name)) moved = fs->Rename(r.ctx, *tmp, name);
      }
    }
    // Whatever step failed, the temporary file must not stay beside the target.
    if (!moved) {
      (void)fs->RemoveAll(r.ctx, *tmp);
      return base::Fail(moved.error());
    }
    return base::Ok();
  }

  // A link is written through, as it was, but only once the whole body has
  // arrived: a cut upload leaves the file it leads to untouched. A link
  // that leads out of the file system's root is refused by its open.
  base::Status WriteThrough(httpserver::Request& r, const std::string& name) {
    auto tmp = Receive(r, name, kFilePerm);
    if (!tmp) return base::Fail(tmp.error());
    // Removes the temporary file on every way out below. It holds references to the context and to
    // tmp, so it must be declared after them.
    struct Drop {
      Handler::Impl* h;
      const base::ContextPtr& ctx;
      const std::string& tmp;
      ~Drop() { (void)h->fs->RemoveAll(ctx, tmp); }
    } drop{this, r.ctx, *tmp};
    // Opened before the target, so a failure here happens while the target still has its content.
    auto src = fs->OpenFile(r.ctx, *tmp, O_RDONLY, 0);
    if (!src) return base::Fail(src.error());
    // O_TRUNC empties the target at this point, which is why the body had to be complete first.
    // There is no O_CREAT, so a link that leads nowhere is an error and makes no new file.
    auto f = fs->OpenFile(r.ctx, name, O_WRONLY | O_TRUNC, kFilePerm);
    if (!f) {
      (void)(*src)->Close();
      return base::Fail(f.error());
    }
    auto copied = CopyStream(**src, **f, r.ctx);
    (void)(*src)->Close();
    auto closed = (*f)->Close();
    // The copy error comes first; if the copy went well, the result of closing decides.
    return copied ? closed : copied;
  }

  Outcome Put(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& name) {
    // Everything up to the receiving of the body is a check that changes nothing, so a refused PUT
    // leaves the tree as it was.
    if (name == "/") return Failed(405, "PUT on the root");
    IfState st;
    if (auto o = CheckIf(r, name, st)) return *o;
    auto fi = Stat(r.ctx, name);
    bool exists = fi.has_value();
    if (exists && (*fi)->IsDir()) return Failed(405, "PUT on a collection");
    if (!exists) {
      auto pi = Stat(r.ctx, Parent(name));
      // WebDAV wants 409 here: missing collections are not made on the way.
      if (!pi || !(*pi)->IsDir()) return Failed(409, "no parent collection");
    }
    // A new file changes its parent's list of members, so the parent's lock counts as well;
    // overwriting a file leaves that list alone.
    if (!Unlocked(st, {{name, false}}) || (!exists && !Unlocked(st, {{Parent(name), false}}))) {
      WriteLocked(w);
      return Failed(423, "locked");
    }
    // Upload would put a plain file in place of the link itself.
    if (exists && (*fi)->IsSymlink()) {
      if (auto s = WriteThrough(r, name); !s) {
        int code = StatusOf(s.error());
        return Failed(code == 403 || code == 404 ? code : 500, s.error());
      }
    } else if (auto s = Upload(r, name, exists ? (*fi)->Mode() & netfs::kModePerm : kFilePerm, exists); !s) {
      // The parent was there a moment ago, so a 404 now means that it has gone and is answered as
      // 409, like the check above.
      int code = StatusOf(s.error());
      return Failed(code == 404 ? 409 : code == 403 ? 403 : 500, s.error());
    }
    // Asks again, because the write changed time and size. If that fails the upload still stands
    // and only the header is left out.
    if (auto ni = Stat(r.ctx, name); ni) w.Header().Set("ETag", ETagOf(**ni));
    int status = exists ? 204 : 201;
    w.Header().Set("Content-Length", "0");
    w.WriteHeader(status);
    return Done(status);
  }

  Outcome Delete(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& name) {
    // Deleting a collection takes its members too, so the only depth accepted is infinity, which
    // is also the default.
    if (ParseDepth(r.header.Get("Depth"), kDepthInfinity) != kDepthInfinity) return Failed(400, "bad Depth");
    if (name == "/") return Failed(403, "DELETE of the root");
    IfState st;
    if (auto o = CheckIf(r, name, st)) return *o;
    auto fi = Stat(r.ctx, name);
    if (!fi) return Failed(StatusOf(fi.error()), fi.error());
    // All that lies below goes too, so each lock there needs its token, and the parent loses a
    // member.
    if (!Unlocked(st, {{name, true}, {Parent(name), false}})) {
      WriteLocked(w);
      return Failed(423, "locked");
    }
    if (auto s = fs->RemoveAll(r.ctx, name); !s) return Failed(StatusOf(s.error()), s.error());
    // Properties and locks go only after the files have: had the removal failed, the resource
    // would still need them.
    PropsRemoveTree(name);
    ls->RemoveTree(name);
    w.WriteHeader(204);
    return Done(204);
  }

  Outcome Mkcol(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& name) {
    // MKCOL with a body asks for something this server does not know.
    if (r.content_length > 0 || r.chunked) {
      // One byte is enough to know. A chunked request without content reads nothing and is let
      // through.
      char c;
      auto n = r.Body().Read(std::span<char>(&c, 1));
      if (n && *n > 0) return Failed(415, "MKCOL with a body");
    }
    IfState st;
    if (auto o = CheckIf(r, name, st)) return *o;
    // The root is stopped here too, since it exists.
    if (auto fi = Stat(r.ctx, name); fi) return Failed(405, "MKCOL of an existing name");
    auto pi = Stat(r.ctx, Parent(name));
    if (!pi || !(*pi)->IsDir()) return Failed(409, "no parent collection");
    // The parent gains a member, so a lock on it applies.
    if (!Unlocked(st, {{name, false}, {Parent(name), false}})) {
      WriteLocked(w);
      return Failed(423, "locked");
    }
    if (auto s = fs->Mkdir(r.ctx, name, kDirPerm); !s) return Failed(StatusOf(s.error()), s.error());
    w.Header().Set("Content-Length", "0");
    w.WriteHeader(201);
    return Done(201);
  }

  // Copies the tree at from to to (which does not exist); depth 0 copies a
  // collection without its members.
  base::Status CopyTree(const base::ContextPtr& ctx, const std::string& from, const std::string& to,
                        const netfs::NetFileInfo& fi, bool deep) {
    if (fi.IsDir()) {
      // A source that reports no permission bits gets the default mode.
      if (auto s = fs->Mkdir(ctx, to, fi.Mode() & netfs::kModePerm ? fi.Mode() & netfs::kModePerm : kDirPerm); !s) {
        return s;
      }
      if (!deep) return base::Ok();
      auto d = fs->OpenFile(ctx, from, O_RDONLY, 0);
      if (!d) return base::Fail(d.error());
      // The listing is read whole and the directory closed before going down, so open directories
      // do not add up with the depth of the tree.
      auto infos = (*d)->ReaddirCtx(ctx);
      (void)(*d)->Close();
      if (!infos) return base::Fail(infos.error());
      for (const auto& c : *infos) {
        // Stops at the first failure; what has been copied by then stays. The listing's own info
        // about each member spares a Stat.
        if (auto s = CopyTree(ctx, JoinName(from, c->Name()), JoinName(to, c->Name()), *c, true); !s) return s;
      }
      return base::Ok();
    }
    auto src = fs->OpenFile(ctx, from, O_RDONLY, 0);
    if (!src) return base::Fail(src.error());
    auto dst = fs->OpenFile(ctx, to, O_WRONLY | O_CREAT | O_TRUNC, kFilePerm);
    if (!dst) {
      (void)(*src)->Close();
      return base::Fail(dst.error());
    }
    auto s = CopyStream(**src, **dst, ctx);
    (void)(*src)->Close();
    // Closed even after a failed copy. Its error counts, as written data may be refused only at
    // this point.
    auto c = (*dst)->Close();
    if (!s) return s;
    return c;
  }

  // Checks the request in full before changing anything, then places the result, and last brings
  // locks and properties in line. That order keeps both unchanged when the file system fails.
  Outcome CopyMove(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& name, bool move) {
    std::string dv = r.header.Get("Destination");
    if (dv.empty()) return Failed(400, "no Destination");
    auto dst = ParseDestination(dv, prefix, r.host);
    // A destination outside what this server handles gives 502, a malformed one 400.
    if (!dst) return Failed(dst.error().Is(ErrOutsidePrefix()) ? 502 : 400, dst.error());
    std::string ov = r.header.Get("Overwrite");
    if (!ov.empty() && ov != "T" && ov != "F") return Failed(400, "bad Overwrite");
    // Without the header overwriting is allowed.
    bool overwrite = ov != "F";
    int depth = ParseDepth(r.header.Get("Depth"), kDepthInfinity);
    // A move takes the whole tree, so its depth must be infinity. A copy may also use 0, for the
    // collection alone; 1 is refused for both.
    if (move ? depth != kDepthInfinity : (depth != 0 && depth != kDepthInfinity)) return Failed(400, "bad Depth");
    // Must come before the Within check, which is true for equal names as well and would give the
    // wrong reason.
    if (*dst == name) return Failed(403, "source and destination are the same");
    if (name == "/" || *dst == "/") return Failed(403, "the root cannot be copied or moved");
    // Copying "/a" to "/a/b" would make the tree contain itself.
    if (Within(*dst, name)) return Failed(403, "destination below the source");
    // Overwriting removes the destination first, and with it a source below it.
    if (Within(name, *dst)) return Failed(403, "destination above the source");
    IfState st;
    if (auto o = CheckIf(r, name, st)) return *o;
    auto fi = Stat(r.ctx, name);
    if (!fi) return Failed(StatusOf(fi.error()), fi.error());
    auto pi = Stat(r.ctx, Parent(*dst));
    if (!pi || !(*pi)->IsDir()) return Failed(409, "no parent collection at the destination");
    auto di = Stat(r.ctx, *dst);
    bool exists = di.has_value();
    if (exists && !overwrite) return Failed(412, "destination exists");
    // The destination counts with its subtree, as overwriting clears it. The source's locks matter
    // only for a move, since a copy does not change it.
    bool unlocked = Unlocked(st, {{*dst, true}, {Parent(*dst), false}}) &&
                    (!move || Unlocked(st, {{name, true}, {Parent(name), false}}));
    if (!unlocked) {
      WriteLocked(w);
      return Failed(423, "locked");
    }
    // In one step where the file system can: the destination holds its old
    // content or the whole new one at every moment, and a moved source goes
    // only once its copy is durable.
    base::Status done = move                                   ? fs->MoveReplacing(r.ctx, name, *dst, exists)
                        : depth != 0 || !(*fi)->IsDir() ? fs->CopyReplacing(r.ctx, name, *dst, exists)
                                                               : base::Fail(ErrNoOneStep());
    // Reached when the file system has no one-step form, and for a copy of a collection at depth
    // 0, which skips CopyReplacing because that takes no depth.
    if (!done && done.error().Is(ErrNoOneStep())) {
      // CopyTree expects a free name, and a rename may refuse a taken one.
      if (exists) {
        if (auto s = fs->RemoveAll(r.ctx, *dst); !s) return Failed(StatusOf(s.error()), s.error());
      }
      done = move ? fs->Rename(r.ctx, name, *dst) : CopyTree(r.ctx, name, *dst, **fi, depth != 0);
    }
    if (!done) return Failed(StatusOf(done.error()), done.error());
    // Locks belong to the place and not to the content: those of an overwritten destination end,
    // and a moved resource does not take its own along.
    if (exists) ls->RemoveTree(*dst);
    if (move) ls->RemoveTree(name);
    PropsCopyTree(name, *dst, move);
    int status = exists ? 204 : 201;
    w.Header().Set("Content-Length", "0");
    w.WriteHeader(status);
    return Done(status);
  }

  base::Result<std::string> ReadXmlBody(httpserver::Request& r) {
    // Asks for one byte more than allowed: exactly 4 MiB passes, and the extra byte shows that a
    // body is too long instead of cutting it silently.
    auto body = base::ReadAll(r.Body(), kMaxXmlBody + 1);
    if (!body) return base::Fail(body.error());
    if (body->size() > kMaxXmlBody) return base::Fail("XML body too large");
    return body;
  }

  // For replies held whole in memory, with their length announced; inner is finished XML.
  void WriteMultistatus(httpserver::ResponseWriter& w, const std::string& inner) {
    static constexpr std::string_view head =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";
    static constexpr std::string_view tail = "</D:multistatus>";
    w.Header().Set("Content-Type", "application/xml; charset=utf-8");
    w.Header().Set("Content-Length", std::to_string(head.size() + inner.size() + tail.size()));
    w.WriteHeader(207);
    // Each write depends on the one before, so nothing more is sent once the client has gone.
    if (w.Write(head) && w.Write(inner)) (void)w.Write(tail);
  }

  Outcome PropfindM(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& name) {
    // A request without Depth counts as infinite and is therefore refused below.
    int depth = ParseDepth(r.header.Get("Depth"), kDepthInfinity);
    if (depth == kDepthInvalid) return Failed(400, "bad Depth");
    if (depth == kDepthInfinity) {
      // A whole tree in one reply could be a whole disk: members are listed
      // one level at a time.
      std::string e = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>";
      w.Header().Set("Content-Type", "application/xml; charset=utf-8");
      w.Header().Set("Content-Length", std::to_string(e.size()));
      w.WriteHeader(403);
      (void)w.Write(e);
      return Failed(403, "PROPFIND of infinite depth");
    }
    auto fi = Stat(r.ctx, name);
    if (!fi) return Failed(StatusOf(fi.error()), fi.error());
    auto body = ReadXmlBody(r);
    if (!body) return Failed(400, body.error());
    auto pf = ParsePropfind(*body);
    if (!pf) return Failed(400, pf.error());
    // Stays empty for a file, for depth 0 and for an empty collection, and the reply is then sent
    // in one piece.
    netfs::NetFileInfos members;
    if ((*fi)->IsDir() && depth == 1) {
      auto d = fs->OpenFile(r.ctx, name, O_RDONLY, 0);
      if (!d) return Failed(StatusOf(d.error()), d.error());
      auto infos = (*d)->ReaddirCtx(r.ctx);
      (void)(*d)->Close();
      if (!infos) return Failed(StatusOf(infos.error()), infos.error());
      members = std::move(*infos);
    }
    std::string out;
    PropResponse(out, *pf, name, **fi);
    if (members.empty()) {
      WriteMultistatus(w, out);
      return Done(207);
    }
    // A long listing goes out while it is being written (chunked).
    w.Header().Set("Content-Type", "application/xml; charset=utf-8");
    // From here on the status is out, so a failed write can only be logged. No Content-Length is
    // set, as the size is not known yet.
    w.WriteHeader(207);
    out.insert(0, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">");
    constexpr size_t kPiece = 128 << 10;
    // The extra 4096 bytes leave room for the response that takes the text over the mark, so that
    // the buffer rarely has to grow.
    out.reserve(kPiece + 4096);
    for (const auto& c : members) {
      // Uses what the directory listing returned, so a large collection does not cost a Stat per
      // member.
      PropResponse(out, *pf, JoinName(name, c->Name()), *c);
      // Pieces of 128 KiB keep memory level however many members there are.
      if (out.size() >= kPiece) {
        if (auto n = w.Write(out); !n) return Failed(207, n.error());
        out.clear();
      }
    }
    out.append("</D:multistatus>");
    if (auto n = w.Write(out); !n) return Failed(207, n.error());
    return Done(207);
  }

  Outcome Proppatch(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& name) {
    IfState st;
    if (auto o = CheckIf(r, name, st)) return *o;
    // Properties are kept by name alone, so this check is what keeps them from being set on a
    // resource that does not exist.
    auto fi = Stat(r.ctx, name);
    if (!fi) return Failed(StatusOf(fi.error()), fi.error());
    if (!Unlocked(st, {{name, false}})) {
      WriteLocked(w);
      return Failed(423, "locked");
    }
    auto body = ReadXmlBody(r);
    if (!body) return Failed(400, body.error());
    auto ops = ParseProppatch(*body);
    if (!ops) return Failed(400, ops.error());
    // All or nothing: a protected property fails the whole request.
    bool refused = std::any_of(ops->begin(), ops->end(), [](const PropPatchOp& o) { return IsLiveName(o.name); });
    std::string ok, forbidden, failed;
    if (!refused) {
      // Held across all operations, so another request sees either none or all of them.
      std::lock_guard lk(props_mu);
      // Creates an entry if there is none; the check after the loop removes it again if it stays
      // empty.
      auto& mine = props[name];
      // In the order of the request: a property set and then removed ends up absent. Removing one
      // that is not there succeeds.
      for (const auto& o : *ops) {
        if (o.remove) {
          mine.erase(o.name);
        } else {
          mine[o.name] = o.xml;
        }
        ok += Element(o.name);
      }
      if (mine.empty()) props.erase(name);
    } else {
      // Protected names get 403; the others would have worked and get 424, as they failed only
      // because of them.
      for (const auto& o : *ops) (IsLiveName(o.name) ? forbidden : failed) += Element(o.name);
    }
    std::string out = "<D:response><D:href>" + EscapeXml(Href(name, (*fi)->IsDir())) + "</D:href>";
    // A group without properties is left out of the reply.
    auto propstat = [&](const std::string& p, const char* status) {
      if (!p.empty()) out += "<D:propstat><D:prop>" + p + "</D:prop><D:status>HTTP/1.1 " + status + "</D:status></D:propstat>";
    };
    propstat(ok, "200 OK");
    propstat(forbidden, "403 Forbidden");
    propstat(failed, "424 Failed Dependency");
    out += "</D:response>";
    WriteMultistatus(w, out);
    return Done(207);
  }

  // Makes a new lock from a lockinfo body, or refreshes one when the body is blank. Both ways end
  // in the same reply, which describes the lock as it now is.
  Outcome Lock(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& name) {
    auto timeout = ParseTimeout(r.header.Get("Timeout"), kDefaultLockTimeout);
    if (!timeout) return Failed(400, "bad Timeout");
    auto body = ReadXmlBody(r);
    if (!body) return Failed(400, body.error());
    IfState st;
    if (auto o = CheckIf(r, name, st)) return *o;
    // True for an empty body as well, which is the usual form of a refresh.
    bool blank = std::all_of(body->begin(), body->end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
    ActiveLock lock;
    int status = 200;
    if (blank) {
      // A refresh: the If header names the lock, which must cover name.
      std::optional<ActiveLock> found;
      for (const auto& t : st.tokens) {
        for (const auto& l : ls->Locks(name, false)) {
          // The token must be submitted and also belong to a lock on name; one that is valid
          // elsewhere refreshes nothing here.
          if (l.token == t) found = l;
        }
      }
      if (!found) return Failed(412, "no lock to refresh");
      auto l = ls->Refresh(found->token, *timeout);
      // The lock can have run out since it was found, so this needs its own check.
      if (!l) return Failed(412, l.error());
      lock = *l;
    } else {
      int depth = ParseDepth(r.header.Get("Depth"), kDepthInfinity);
      // A lock covers the resource alone or its whole tree; there is no depth 1.
      if (depth != 0 && depth != kDepthInfinity) return Failed(400, "bad Depth");
      auto li = ParseLockInfo(*body);
      if (!li) return Failed(400, li.error());
      auto fi = Stat(r.ctx, name);
      if (!fi) {
        auto pi = Stat(r.ctx, Parent(name));
        if (!pi || !(*pi)->IsDir()) return Failed(409, "no parent collection");
        // The new member changes its collection, as a PUT would.
        if (!Unlocked(st, {{Parent(name), false}})) {
          WriteLocked(w);
          return Failed(423, "locked");
        }
      }
      // The fields are filled by position: root, duration, owner, zero depth, shared. Swapping the
      // last two would compile and make a different lock.
      LockDetails d{name, *timeout, li->owner_xml, depth == 0, li->shared};
      auto l = ls->Create(d);
      // A lock that cannot be granted, as when it conflicts with another, is answered with 423.
      if (!l) {
        WriteLocked(w);
        return Failed(423, l.error());
      }
      lock = *l;
      if (!fi) {
        // A lock on an unmapped name makes an empty resource.
        // Never emptying a file that appeared meanwhile (a PUT that just
        // finished): that one is the resource.
        auto f = fs->OpenFile(r.ctx, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kFilePerm);
        // 201 tells the client that the resource was made here. If the file turned up meanwhile,
        // the lock stands and the status stays 200.
        if (f) {
          (void)(*f)->Close();
          status = 201;
        } else if (!f.error().Is(base::ErrExist())) {
          (void)ls->Unlock(lock.token, name);
          // The lock was taken before the file was made, so it is given back first; otherwise it
          // would block a name the client was told it did not get.
          return Failed(StatusOf(f.error()), f.error());
        }
      }
      // Sent for a new lock only; a client that refreshes knows its token.
      w.Header().Set("Lock-Token", "<" + lock.token + ">");
    }
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" +
                      ActiveLockXml(lock) + "</D:lockdiscovery></D:prop>";
    w.Header().Set("Content-Type", "application/xml; charset=utf-8");
    w.Header().Set("Content-Length", std::to_string(out.size()));
    w.WriteHeader(status);
    (void)w.Write(out);
    return Done(status);
  }

  Outcome Unlock(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& name) {
    std::string t = r.header.Get("Lock-Token");
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.erase(0, 1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
    // The shortest accepted form is "<x>", three characters; the angle brackets are stripped next.
    if (t.size() < 3 || t.front() != '<' || t.back() != '>') return Failed(400, "bad Lock-Token");
    t = t.substr(1, t.size() - 2);
    // The token has to fit a lock on name. Any failure is a 409, and the lock stays.
    if (auto s = ls->Unlock(t, name); !s) return Failed(409, s.error());
    w.WriteHeader(204);
    return Done(204);
  }

  // Picks the method after turning the path into a name below the prefix. Methods that change
  // something run CheckIf themselves, because they need the tokens afterwards.
  Outcome Serve(httpserver::ResponseWriter& w, httpserver::Request& r) {
    auto name = NameBelow(r.path, prefix);
    if (!name) return Failed(404, "not below the prefix");
    const std::string& m = r.method;
    if (m == "OPTIONS") return Options(w, r, *name);
    if (m == "GET" || m == "HEAD") {
      IfState st;
      // Reading honours the header's conditions but not the locks, which hold back only changes.
      if (auto o = CheckIf(r, *name, st)) return *o;
      return Get(w, r, *name, m == "HEAD");
    }
    if (m == "PUT") return Put(w, r, *name);
    if (m == "DELETE") return Delete(w, r, *name);
    if (m == "MKCOL") return Mkcol(w, r, *name);
    if (m == "COPY") return CopyMove(w, r, *name, false);
    if (m == "MOVE") return CopyMove(w, r, *name, true);
    if (m == "PROPFIND") return PropfindM(w, r, *name);
    if (m == "PROPPATCH") return Proppatch(w, r, *name);
    if (m == "LOCK") return Lock(w, r, *name);
    if (m == "UNLOCK") return Unlock(w, r, *name);
    if (m == "POST") {
      // Nothing here takes a POST; say what does.
      auto fi = Stat(r.ctx, *name);
      w.Header().Set("Allow", !fi ? kAllowMissing : (*fi)->IsDir() ? kAllowDir : kAllowFile);
      return Failed(405, "POST is not supported");
    }
    return Failed(501, "method not implemented");
  }
};

Handler::Handler(std::string prefix, FileSystemPtr fs, LockSystemPtr ls, Logger logger)
    : prefix_(base::CleanPath(prefix.empty() ? "/" : prefix)), impl_(std::make_unique<Impl>()) {
  impl_->prefix = prefix_;
  // Empty for the root, because names bring their own leading slash.
  impl_->href_prefix = prefix_ == "/" ? "" : httpserver::EscapePath(prefix_);
  impl_->fs = std::move(fs);
  impl_->ls = std::move(ls);
  impl_->logger = std::move(logger);
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
Handler::~Handler() = default;

void Handler::ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) {
  Outcome o = impl_->Serve(w, r);
  if (!o.err) return;
  // Zero means that no header has been sent. The 423 and finite-depth replies, and a GET that
  // broke off, have a status by now and must not get a second one.
  if (w.Status() == 0) {
    // Errors without a reply of their own get a plain one.
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    std::string text = fmt::format("{} {}\n", o.status, httpserver::StatusText(o.status));
    w.Header().Set("Content-Length", std::to_string(text.size()));
    w.WriteHeader(o.status);
    (void)w.Write(text);
  }
  // The logger may be empty. It runs after the reply and is called for failures only.
  if (impl_->logger) impl_->logger(r, *o.err);
}

std::function<void(httpserver::ResponseWriter&, httpserver::Request&)> AsHandlerFunc(std::shared_ptr<Handler> h) {
  // The function shares ownership, so the handler lives as long as any copy of it.
  return [h = std::move(h)](httpserver::ResponseWriter& w, httpserver::Request& r) { h->ServeHTTP(w, r); };
}

Logger DebugLogger(logger::Logger& facility) {
  // Keeps a reference to facility, which must outlive the returned logger.
  return [&facility](const httpserver::Request& r, const base::Error& err) {
    facility.Debugln("webdav r=", r.target, "err=", err.Text());
  };
}

}  // namespace quillora::webdav
