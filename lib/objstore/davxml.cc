/*
 * Cuts a WebDAV multistatus body into its response elements as chunks arrive and turns each into a
 * Response. Feed collects bytes in buf_, uses findTag to locate an opening tag and its closing
 * tag, hands that span to parseOne, then erases it. Whatever is incomplete waits in buf_ for the
 * next chunk. Finish must be called after the last Feed, since only it can tell a complete body
 * from one that stopped early.
 */
#include "lib/objstore/davxml.h"

#include <pugixml.hpp>

#include <charconv>

namespace quillora::objstore::davxml {

namespace {

// One <response> is never this large; a body that says otherwise is refused
// instead of held.
constexpr size_t kMaxResponse = 1 << 20;

// Servers choose their own namespace prefixes, so "D:href" and "href" must both compare as "href".
std::string_view local(const char* name) {
  std::string_view n(name);
  size_t c = n.find(':');
  return c == std::string_view::npos ? n : n.substr(c + 1);
}

pugi::xml_node child(pugi::xml_node n, std::string_view name) {
  for (auto c : n.children()) {
    if (local(c.name()) == name) return c;
  }
  // The null node is usable: its child lookups find nothing and its child_value is "", so callers
  // chain lookups without checking each step.
  return {};
}

// The position of the next tag named (locally) name at or after from:
// opening ("<x:response" followed by space, ">" or "/") or closing.
size_t findTag(std::string_view s, size_t from, bool closing, size_t& end) {
  for (size_t p = s.find('<', from); p != std::string_view::npos; p = s.find('<', p + 1)) {
    size_t q = p + 1;
    if (closing != (q < s.size() && s[q] == '/')) continue;
    if (closing) ++q;
    size_t e = q;
    while (e < s.size() && s[e] != '>' && s[e] != ' ' && s[e] != '/' && s[e] != '\t' && s[e] != '\r' &&
           s[e] != '\n')
      ++e;
    if (e >= s.size()) return std::string_view::npos;  // incomplete tag name: wait for more
    std::string_view name = s.substr(q, e - q);
    size_t c = name.find(':');
    if (c != std::string_view::npos) name = name.substr(c + 1);
    // The whole local name is compared, so "responsedescription" does not match. A match is
    // returned only once its ">" has arrived, and end is set only then.
    if (name != "response") continue;
    size_t gt = s.find('>', e);
    if (gt == std::string_view::npos) return std::string_view::npos;
    end = gt + 1;
    return p;
  }
  return std::string_view::npos;
}

base::Result<Response> parseOne(std::string_view xml) {
  pugi::xml_document doc;
  // The fragment is parsed apart from its root element, where prefixes are usually declared. This
  // works because pugixml does not resolve namespaces.
  auto r = doc.load_buffer(xml.data(), xml.size());
  if (!r) return base::Fail(std::string("webdav: malformed multistatus: ") + r.description());
  pugi::xml_node resp = doc.first_child();
  Response out;
  out.href = child(resp, "href").child_value();
  for (auto ps : resp.children()) {
    if (local(ps.name()) != "propstat") continue;
    std::string_view status = child(ps, "status").child_value();
    // Properties a server cannot supply come in a propstat of their own with another status, such
    // as "HTTP/1.1 404 Not Found"; skipping it keeps its empty elements from overwriting real
    // values.
    if (status.find(" 200") == std::string_view::npos) continue;
    out.ok = true;
    pugi::xml_node prop = child(ps, "prop");
    if (child(child(prop, "resourcetype"), "collection")) out.isDir = true;
    std::string_view len = child(prop, "getcontentlength").child_value();
    // A missing or non-numeric length leaves size at 0.
    std::from_chars(len.data(), len.data() + len.size(), out.size);
    out.lastModified = child(prop, "getlastmodified").child_value();
    out.contentType = child(prop, "getcontenttype").child_value();
    out.etag = child(prop, "getetag").child_value();
  }
  if (out.href.empty()) return base::Fail("webdav: a response without href");
  return out;
}

}  // namespace

base::Status MultistatusParser::Feed(std::string_view chunk, std::vector<Response>& out) {
  buf_.append(chunk);
  if (!sawMultistatus_) {
    // Must run before the trimming below. A name split between chunks is still found, because the
    // tail from the last "<" is kept.
    if (buf_.find("multistatus") != std::string::npos) sawMultistatus_ = true;
  }
  for (;;) {
    size_t openEnd = 0, closeEnd = 0;
    size_t open = findTag(buf_, 0, false, openEnd);
    if (open == std::string::npos) break;
    if (buf_[openEnd - 2] == '/') {  // <response/>: nothing in it
      buf_.erase(0, openEnd);
      continue;
    }
    size_t close = findTag(buf_, openEnd, true, closeEnd);
    if (close == std::string::npos) {
      // Moves the unfinished response to the front, so the size check measures it alone and Finish
      // can find its opening tag.
      buf_.erase(0, open);
      if (buf_.size() > kMaxResponse) return base::Fail("webdav: a multistatus response is too large");
      return base::Ok();
    }
    auto r = parseOne(std::string_view(buf_).substr(open, closeEnd - open));
    // Responses completed before the malformed one remain in out.
    if (!r) return base::Fail(r.error());
    out.push_back(std::move(*r));
    buf_.erase(0, closeEnd);
  }
  // Keep only a tail that may hold the start of the next tag.
  size_t lt = buf_.rfind('<');
  // For example, "</d:propstat><d:resp" is cut down to "<d:resp", which the next chunk may
  // complete.
  buf_.erase(0, lt == std::string::npos ? buf_.size() : lt);
  if (buf_.size() > kMaxResponse) return base::Fail("webdav: a multistatus response is too large");
  return base::Ok();
}

base::Status MultistatusParser::Finish() {
  if (!sawMultistatus_) return base::Fail("webdav: the answer is no multistatus");
  size_t end = 0;
  // An opening tag still in buf_ means Feed was waiting for a closing tag that never came.
  if (findTag(buf_, 0, false, end) != std::string::npos) return base::Fail("webdav: multistatus cut short");
  return base::Ok();
}

base::Result<std::vector<Response>> ParseMultistatus(std::string_view body) {
  MultistatusParser p;
  std::vector<Response> out;
  if (auto st = p.Feed(body, out); !st) return base::Fail(st.error());
  if (auto st = p.Finish(); !st) return base::Fail(st.error());
  return out;
}

}  // namespace quillora::objstore::davxml
