// State kept per directory along a depth-first walk, so that something read
// once for a directory (its records in a database, say) serves every entry
// listed in it instead of one read per entry.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvorine::fs {

template <typename T>
class DirStack {
 public:
  struct Level {
    std::string dir;
    bool loaded = false;  // set by the user once value holds the directory's state
    T value{};
  };

  // The level of path's parent when the walk entered that parent (Enter),
  // else null: the walk's own root, or an entry reached other than through
  // its parent's listing. Levels the walk has left are dropped.
  Level* Parent(std::string_view path) {
    while (!levels_.empty() && !Inside(path, levels_.back().dir)) levels_.pop_back();
    if (levels_.empty()) return nullptr;
    size_t slash = path.rfind('/');
    std::string_view parent = slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
    return levels_.back().dir == parent ? &levels_.back() : nullptr;
  }

  // path is a directory whose entries the walk lists next; its new level.
  Level& Enter(std::string path) {
    (void)Parent(path);
    levels_.push_back(Level{std::move(path)});
    return levels_.back();
  }

 private:
  static bool Inside(std::string_view path, std::string_view dir) {
    if (dir == ".") return path != ".";
    return path.size() > dir.size() && path[dir.size()] == '/' && path.starts_with(dir);
  }
  std::vector<Level> levels_;
};

}  // namespace talvorine::fs
