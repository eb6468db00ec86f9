// Root kinds of a device with their listing order, and the roots' display
// names per language.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quillora::sdkbase::message {

// Root name to its order in a device's listing ("main" 1 ... "cache" 9).
const std::map<std::string, int, std::less<>>& RootKinds();

// Language tag ("en", "zh_CN"), then root name, then display name. "Local"
// names the local computer itself; "auto" has no display name.
using RootNameTable = std::map<std::string, std::string, std::less<>>;
const std::map<std::string, RootNameTable, std::less<>>& RootDisplayNames();

// The display name of rootName in lang (empty: the display language); an
// unknown language falls back to the display language's table, then to
// "en"; a root without a display name is its own name.
std::string DefaultPathByName2(std::string_view lang, std::string_view rootName);
// DefaultPathByName2 in the display language.
std::string DefaultPathByName(std::string_view rootName);

// DefaultPathByName2 with the display language given, not read.
std::string DefaultPathByNameIn(std::string_view displayLang, std::string_view lang, std::string_view rootName);

}  // namespace quillora::sdkbase::message
