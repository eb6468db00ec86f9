/*
 * Parses gateway XML with pugixml and walks it by element name without regard to namespace
 * prefixes. ParseXml hands over the document, and the nodes that RootElement and Path return are
 * only handles into it, so the document must outlive them.
 */
#include "lib/upnp/xmldoc.h"

#include <cstring>

namespace quillora::upnp {
namespace {

std::string_view LocalName(pugi::xml_node n) {
  std::string_view name = n.name();
  if (size_t colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return name;
}

}  // namespace

base::Result<std::unique_ptr<pugi::xml_document>> ParseXml(std::string_view text) {
  auto doc = std::make_unique<pugi::xml_document>();
  // Only the predefined and numeric character references are resolved.
  unsigned flags = pugi::parse_default | pugi::parse_doctype;
  pugi::xml_parse_result r = doc->load_buffer(text.data(), text.size(), flags, pugi::encoding_utf8);
  // This status would also fail the test below, so it has to be picked out first.
  if (r.status == pugi::status_no_document_element) return base::Fail(base::ErrEOF());
  if (!r) {
    return base::Fail("XML syntax error at offset " + std::to_string(r.offset) + ": " + r.description());
  }
  // Doctype nodes show up here only because of parse_doctype; the default flags skip them.
  for (pugi::xml_node n : doc->children()) {
    if (n.type() == pugi::node_doctype) return base::Fail("XML: document type declarations are not accepted");
  }
  return doc;
}

pugi::xml_node RootElement(const pugi::xml_document& doc) { return doc.document_element(); }

// Each step replaces the level by its matching children, so a step without a match leaves the
// result empty. An empty path returns `node` itself.
std::vector<pugi::xml_node> Path(pugi::xml_node node, std::string_view path) {
  std::vector<pugi::xml_node> level{node};
  while (!path.empty()) {
    size_t gt = path.find('>');
    std::string_view step = path.substr(0, gt);
    path = gt == std::string_view::npos ? std::string_view() : path.substr(gt + 1);
    std::vector<pugi::xml_node> next;
    for (pugi::xml_node n : level) {
      for (pugi::xml_node c : n.children()) {
        if (c.type() == pugi::node_element && LocalName(c) == step) next.push_back(c);
      }
    }
    level = std::move(next);
  }
  return level;
}

std::string Text(pugi::xml_node node) {
  std::string s;
  for (pugi::xml_node c : node.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) s += c.value();
  }
  return s;
}

}  // namespace quillora::upnp
