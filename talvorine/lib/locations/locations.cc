/*
 * Builds the table of file locations from three base directories and answers lookups in it.
 * CreateLocations makes the directories absolute, puts them into the path templates and stores the
 * cleaned results. The "${timestamp}" mark stays in the stored path until GetTimestamped fills it
 * in on a copy.
 */
#include "talvorine/lib/locations/locations.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "talvorine/lib/fs/names.h"

namespace talvorine::locations {

namespace {

// The search resumes after the inserted text, so a replacement that contains the mark cannot loop.
// An empty `from` would match forever and must not be passed.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

base::Result<std::string> Absolute(std::string_view dir) {
  if (dir.starts_with('/')) return fs::Clean(dir);
  std::vector<char> buf(4096);
  if (::getcwd(buf.data(), buf.size()) == nullptr) return base::Fail(base::ErrnoError("getwd", errno));
  return fs::Join(buf.data(), dir);
}

}  // namespace

std::string LocationDirs::Get(LocationEnum name) const {
  auto it = loc_.find(name);
  return it == loc_.end() ? "" : it->second;
}

std::string LocationDirs::GetBaseDir(BaseDirEnum name) const {
  auto it = base_.find(name);
  return it == base_.end() ? "" : it->second;
}

// Local time decides the stamp: second 1700000000 gives "20231114-221320" in UTC. Paths without
// the mark come back unchanged.
std::string LocationDirs::GetTimestamped(LocationEnum name, base::Clock& clock) const {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&t, &tm);
  std::string stamp = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string path = Get(name);
  ReplaceAll(path, "${timestamp}", stamp);
  return path;
}

std::pair<std::optional<LocationDirs>, std::optional<base::Error>> CreateLocations(std::string_view home,
                                                                                  std::string_view config,
                                                                                  std::string_view data) {
  std::string dirs[3];
  std::string_view in[3] = {home, config, data};
  for (int i = 0; i < 3; i++) {
    auto abs = Absolute(in[i]);
    if (!abs) return {std::nullopt, abs.error()};
    dirs[i] = *abs;
  }
  LocationDirs l;
  l.base_ = {{std::string(UserHomeBaseDir), dirs[0]},
             {std::string(ConfigBaseDir), dirs[1]},
             {std::string(DataBaseDir), dirs[2]}};
  for (const auto& [name, tmpl] : kLocationTemplates) {
    std::string path(tmpl);
    // "timestamp" is no base name, so its mark survives this loop.
    for (const auto& [base_name, dir] : l.base_) ReplaceAll(path, "${" + base_name + "}", dir);
    auto expanded = fs::ExpandTilde(path);
    if (!expanded) return {std::move(l), expanded.error()};
    // With "/" as the configuration directory the template yields "//config.xml", which is cleaned
    // to "/config.xml".
    l.loc_[std::string(name)] = fs::Clean(*expanded);
  }
  return {std::move(l), std::nullopt};
}

}  // namespace talvorine::locations
