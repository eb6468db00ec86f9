// The XML bodies of WebDAV requests (PROPFIND, PROPPATCH, LOCK), read with
// their namespaces resolved, and the escaping of the replies' texts.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace quillora::webdav {

// A property or element name: namespace URI and local part.
struct XName {
  std::string ns;
  std::string local;
  auto operator<=>(const XName&) const = default;
};

struct Propfind {
  enum Kind { kAllProp, kPropName, kProp };
  Kind kind = kAllProp;
  std::vector<XName> props;    // kProp: the names asked for
  std::vector<XName> include;  // kAllProp: the "include" names
};
// An empty body asks for all properties. A body that is not well-formed
// XML, uses an undeclared or empty prefix, or is not a DAV:propfind fails.
base::Result<Propfind> ParsePropfind(std::string_view body);

struct PropPatchOp {
  bool remove = false;
  XName name;
  // set: the property element itself as XML, carrying every namespace
  // declaration it needs, so it can be written back inside any reply.
  std::string xml;
};
// The set and remove instructions in document order.
base::Result<std::vector<PropPatchOp>> ParseProppatch(std::string_view body);

struct LockInfo {
  bool shared = false;
  // The "owner" element as XML (with its namespace declarations), or "".
  std::string owner_xml;
};
// A DAV:lockinfo body with a lockscope and a write locktype.
base::Result<LockInfo> ParseLockInfo(std::string_view body);

// Text escaped for XML content and attribute values.
std::string EscapeXml(std::string_view s);
// The same, appended to out.
void AppendEscaped(std::string& out, std::string_view s);

}  // namespace quillora::webdav
