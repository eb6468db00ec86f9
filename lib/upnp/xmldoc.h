// Reading the XML of gateways (device descriptions, SOAP answers) the way
// their records are decoded: elements matched by local name along a path,
// text as written. Documents with a document type declaration are refused,
// so no entity is ever defined, let alone expanded.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "lib/base/error.h"

namespace quillora::upnp {

base::Result<std::unique_ptr<pugi::xml_document>> ParseXml(std::string_view text);

// The document's root element.
pugi::xml_node RootElement(const pugi::xml_document& doc);
// The elements under `node` along "a>b>c", each step by local name, in
// document order.
std::vector<pugi::xml_node> Path(pugi::xml_node node, std::string_view path);
// The character data directly inside an element.
std::string Text(pugi::xml_node node);

}  // namespace quillora::upnp
