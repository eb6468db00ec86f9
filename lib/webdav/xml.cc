/*
 * Turns WebDAV request bodies into plain structs with pugixml and escapes text for XML. The
 * parsers hand the body to Root, which parses it, bounds its nesting, checks its prefixes and
 * matches the document element; they then walk the children themselves and skip elements they do
 * not know. Names are compared by resolved namespace and local part, so the prefix a client picks
 * makes no difference. A pugi node is a handle into its document, so the pugi::xml_document stays
 * a local of the parser while nodes are in use, and results are copied out as strings.
 */
#include "lib/webdav/xml.h"

#include <pugixml.hpp>

#include <cstring>
#include <map>
#include <optional>
#include <sstream>

namespace quillora::webdav {

namespace {

constexpr std::string_view kDAV = "DAV:";
constexpr std::string_view kXMLNS = "http://www.w3.org/XML/1998/namespace";

// The text before ':' of a qualified name, or "" without one.
std::string_view PrefixOf(std::string_view qname) {
  size_t c = qname.find(':');
  return c == std::string_view::npos ? std::string_view{} : qname.substr(0, c);
}
std::string_view LocalOf(std::string_view qname) {
  size_t c = qname.find(':');
  return c == std::string_view::npos ? qname : qname.substr(c + 1);
}

// The namespace bound to prefix ("" for the default one) at n; nullopt when
// unbound (the default namespace is then "").
std::optional<std::string> Lookup(pugi::xml_node n, std::string_view prefix) {
  // The prefix xml is bound by the namespaces standard itself and needs no declaration, so it is
  // answered before the walk.
  if (prefix == "xml") return std::string(kXMLNS);
  std::string attr = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
  // Walks from n outwards, so the nearest declaration wins; the document node above the root is
  // not an element and ends the loop.
  for (; n && n.type() == pugi::node_element; n = n.parent()) {
    if (auto a = n.attribute(attr.c_str())) return std::string(a.value());
  }
  if (prefix.empty()) return std::string();
  return std::nullopt;
}

// D:prop with D bound to DAV: gives {"DAV:", "prop"}. An unbound prefix would read as no
// namespace, which is why Root runs NamespacesValid before names are used.
XName NameOf(pugi::xml_node n) {
  std::string_view q = n.name();
  return XName{Lookup(n, PrefixOf(q)).value_or(""), std::string(LocalOf(q))};
}

// Every element and attribute prefix is declared, and no prefix is bound to
// the empty namespace (which XML namespaces forbid).
bool NamespacesValid(pugi::xml_node n) {
  for (pugi::xml_node e = n; e;) {
    if (e.type() == pugi::node_element) {
      for (auto a : e.attributes()) {
        std::string_view an = a.name();
        // Size 6 is "xmlns:" with no prefix after it.
        if (an.starts_with("xmlns:") && (an.size() == 6 || *a.value() == '\0')) return false;
        std::string_view ap = PrefixOf(an);
        // An attribute without a prefix is in no namespace, whatever the default one is, so it
        // needs no lookup.
        if (!ap.empty() && ap != "xmlns" && !Lookup(e, ap)) return false;
      }
      std::string_view p = PrefixOf(e.name());
      if (!p.empty() && !Lookup(e, p)) return false;
      if (LocalOf(e.name()).empty()) return false;
    }
    // Depth-first walk without recursion.
    if (e.first_child()) {
      e = e.first_child();
      continue;
    }
    while (e && e != n && !e.next_sibling()) e = e.parent();
    // Stopping at n keeps the walk inside its subtree; it also ends the walk when n has no
    // children.
    if (!e || e == n) break;
    e = e.next_sibling();
  }
  return true;
}

// Bodies nest no deeper than this: a prefix is looked up through every
// element above, so a deep body would cost the square of its size.
constexpr int kMaxDepth = 256;

bool TooDeep(pugi::xml_node n) {
  int depth = 0;
  for (pugi::xml_node e = n; e;) {
    if (e.first_child()) {
      e = e.first_child();
      // The start node is at depth 0, so a node 256 steps below it passes and one at 257 fails.
      // Text nodes count as steps too.
      if (++depth > kMaxDepth) return true;
      continue;
    }
    while (e && e != n && !e.next_sibling()) {
      e = e.parent();
      --depth;
    }
    if (!e || e == n) break;
    e = e.next_sibling();
  }
  return false;
}

// The returned node points into doc, which the caller must keep alive; want is a local name in the
// DAV: namespace.
base::Result<pugi::xml_node> Root(pugi::xml_document& doc, std::string_view body, std::string_view want) {
  // parse_ws_pcdata_single keeps whitespace that is an element's sole content, so a property value
  // of blanks survives.
  auto res = doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
                             pugi::encoding_utf8);
  if (!res) return base::Fail(std::string("invalid XML: ") + res.description());
  pugi::xml_node root = doc.document_element();
  // Must come before NamespacesValid, whose lookups climb through the ancestors of each prefixed
  // name.
  if (root && TooDeep(root)) return base::Fail("XML nested too deeply");
  if (!root || !NamespacesValid(root)) return base::Fail("invalid XML namespaces");
  if (NameOf(root) != XName{std::string(kDAV), std::string(want)}) return base::Fail("unexpected XML element");
  return root;
}

bool IsDAV(pugi::xml_node n, std::string_view local) {
  return n.type() == pugi::node_element && NameOf(n) == XName{std::string(kDAV), std::string(local)};
}

// The element as standalone XML: the namespace declarations in scope that
// it does not make itself are added to its copy.
std::string Standalone(pugi::xml_node n) {
  pugi::xml_document doc;
  // The copy has no ancestors, so prefixes declared further out would be unbound in it without the
  // steps below.
  pugi::xml_node copy = doc.append_copy(n);
  std::map<std::string, std::string> decls;
  for (pugi::xml_node p = n.parent(); p && p.type() == pugi::node_element; p = p.parent()) {
    for (auto a : p.attributes()) {
      std::string_view an = a.name();
      // emplace leaves an existing key alone, and the walk goes outwards, so the nearest
      // ancestor's binding of a prefix is the one kept.
      if (an == "xmlns" || an.starts_with("xmlns:")) decls.emplace(an, a.value());
    }
  }
  for (const auto& [name, value] : decls) {
    // A declaration on the element itself overrides the inherited one.
    if (!copy.attribute(name.c_str())) copy.append_attribute(name.c_str()).set_value(value.c_str());
  }
  std::ostringstream out;
  // Raw format adds no indentation that would alter the value, and an XML declaration could not
  // stand inside another document.
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

}  // namespace

base::Result<Propfind> ParsePropfind(std::string_view body) {
  Propfind pf;
  bool blank = true;
  for (char c : body) blank = blank && (c == ' ' || c == '\t' || c == '\r' || c == '\n');
  if (blank) return pf;
  pugi::xml_document doc;
  auto root = Root(doc, body, "propfind");
  if (!root) return base::Fail(root.error());
  bool seen = false;
  for (pugi::xml_node c : root->children()) {
    if (c.type() != pugi::node_element) continue;
    if (IsDAV(c, "allprop") || IsDAV(c, "propname") || IsDAV(c, "prop")) {
      // The three kinds exclude each other; a second one fails even when it repeats the first.
      if (seen) return base::Fail("more than one kind of PROPFIND");
      seen = true;
      if (IsDAV(c, "allprop")) {
        pf.kind = Propfind::kAllProp;
      } else if (IsDAV(c, "propname")) {
        pf.kind = Propfind::kPropName;
      } else {
        pf.kind = Propfind::kProp;
        for (pugi::xml_node p : c.children()) {
          if (p.type() == pugi::node_element) pf.props.push_back(NameOf(p));
        }
      }
    } else if (IsDAV(c, "include")) {
      // Gathered whatever the kind is and on either side of allprop, since the children may come
      // in any order.
      for (pugi::xml_node p : c.children()) {
        if (p.type() == pugi::node_element) pf.include.push_back(NameOf(p));
      }
    }
  }
  if (!seen) return base::Fail("empty PROPFIND");
  return pf;
}

base::Result<std::vector<PropPatchOp>> ParseProppatch(std::string_view body) {
  pugi::xml_document doc;
  auto root = Root(doc, body, "propertyupdate");
  if (!root) return base::Fail(root.error());
  std::vector<PropPatchOp> ops;
  for (pugi::xml_node c : root->children()) {
    if (c.type() != pugi::node_element) continue;
    bool remove = IsDAV(c, "remove");
    if (!remove && !IsDAV(c, "set")) continue;
    for (pugi::xml_node prop : c.children()) {
      if (!IsDAV(prop, "prop")) continue;
      for (pugi::xml_node p : prop.children()) {
        if (p.type() != pugi::node_element) continue;
        // One op for each property, so a set holding three properties gives three ops.
        PropPatchOp op{remove, NameOf(p), ""};
        if (!remove) op.xml = Standalone(p);
        ops.push_back(std::move(op));
      }
    }
  }
  // Also reached when the instructions are there but their prop elements hold nothing.
  if (ops.empty()) return base::Fail("empty PROPPATCH");
  return ops;
}

base::Result<LockInfo> ParseLockInfo(std::string_view body) {
  pugi::xml_document doc;
  auto root = Root(doc, body, "lockinfo");
  if (!root) return base::Fail(root.error());
  LockInfo li;
  // li.shared is false by default, which looks the same as exclusive, so whether a scope was given
  // is tracked apart.
  bool scope = false, type = false;
  for (pugi::xml_node c : root->children()) {
    if (IsDAV(c, "lockscope")) {
      for (pugi::xml_node s : c.children()) {
        if (IsDAV(s, "exclusive")) {
          scope = true;
          li.shared = false;
        } else if (IsDAV(s, "shared")) {
          scope = true;
          li.shared = true;
        }
      }
    } else if (IsDAV(c, "locktype")) {
      for (pugi::xml_node t : c.children()) {
        if (IsDAV(t, "write")) type = true;
      }
    } else if (IsDAV(c, "owner")) {
      li.owner_xml = Standalone(c);
    }
  }
  if (!scope || !type) return base::Fail("lockinfo without a scope or a write type");
  return li;
}

// Copies unescaped runs in one piece: from marks where the pending run starts. For a&b, "a" and
// the entity go out at i = 1, from becomes 2, and the last append adds "b". s must not point into
// out, whose buffer may move as it grows.
void AppendEscaped(std::string& out, std::string_view s) {
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char* rep;
    switch (s[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&quot;"; break;
      case '\'': rep = "&apos;"; break;
      // Continues the for loop, not the switch, so the character stays in the pending run.
      default: continue;
    }
    out.append(s.substr(from, i - from)).append(rep);
    from = i + 1;
  }
  out.append(s.substr(from));
}

std::string EscapeXml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s);
  return out;
}

}  // namespace quillora::webdav
