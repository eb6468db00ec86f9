/*
 * Maps root names to a listing order and to display names per language. The lookups all end in
 * DefaultPathByNameIn, which works on the languages it is given; the other two functions read the
 * process-wide display language first.
 */
#include "sdkbase/message/rootnames.h"

#include "sdkbase/message/reply.h"

namespace quillora::sdkbase::message {

const std::map<std::string, int, std::less<>>& RootKinds() {
  // Built on first use and never destroyed, so the returned reference stays valid until the
  // process ends, even during static destruction.
  static const auto* kinds = new std::map<std::string, int, std::less<>>{
      {"main", 1}, {"private", 2}, {"share", 3}, {"dl", 4}, {"desktop", 5},
      {"home", 6}, {"abs", 7},     {"auto", 8},  {"cache", 9},
  };
  return *kinds;
}

const std::map<std::string, RootNameTable, std::less<>>& RootDisplayNames() {
  static const auto* names = new std::map<std::string, RootNameTable, std::less<>>{
      {"en",
       {{"private", "Personal"},
        {"share", "Share"},
        {"cache", "Temp"},
        {"abs", "AllPaths"},
        {"dl", "Downloads"},
        {"home", "Home"},
        {"desktop", "Desktop"},
        {"Local", "Local"},
        {"main", "MainDir"}}},
      {"zh_CN",
       {{"private", "个人目录"},
        {"share", "共享目录"},
        {"cache", "临时文件"},
        {"abs", "全部"},
        {"dl", "下载"},
        {"home", "用户"},
        {"desktop", "桌面"},
        {"Local", "本机"},
        {"main", "初始目录"}}},
  };
  return *names;
}

std::string DefaultPathByName2(std::string_view lang, std::string_view rootName) {
  return DefaultPathByNameIn(DisplayLanguage(), lang, rootName);
}

std::string DefaultPathByNameIn(std::string_view display, std::string_view lang, std::string_view rootName) {
  const auto& tables = RootDisplayNames();
  if (lang.empty()) lang = display;
  auto t = tables.find(lang);
  // With lang "fr" and display "zh_CN" the Chinese table is used; if display has no table either,
  // for example because it is still empty, "en" is. That table must exist, since its iterator is
  // used without a check.
  if (t == tables.end()) t = tables.find(display);
  if (t == tables.end()) t = tables.find("en");
  auto n = t->second.find(rootName);
  // "auto" has no entry, so it comes back as "auto".
  if (n == t->second.end()) return std::string(rootName);
  return n->second;
}

std::string DefaultPathByName(std::string_view rootName) { return DefaultPathByName2(DisplayLanguage(), rootName); }

}  // namespace quillora::sdkbase::message
