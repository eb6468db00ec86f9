// Ignore rules of a directory listing: the built-in rule that leaves out the
// application's data folders and the receiver's sidecar files, and a matcher
// of ".gitignore" pattern files of our own (it needs no repository).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::easyrsync {

// Asked with a path (as the caller's listing names it) and whether it is a
// directory.
class IgnoreRule {
 public:
  virtual ~IgnoreRule() = default;
  virtual bool Match(std::string_view path, bool isDir) const = 0;
};
using IgnoreRulePtr = std::shared_ptr<const IgnoreRule>;

// The name of the application's hidden data folder.
inline constexpr std::string_view kDataDirName = ".quillora_data";

// A directory whose last element is ".quillora_data"; a non-directory whose
// name ends in ".ops" or ".syn".
class zeroIgnore final : public IgnoreRule {
 public:
  bool Match(std::string_view path, bool isDir) const override;
};
// The process's one zeroIgnore.
IgnoreRulePtr ZeroIgnore();

// True for the receiver's sidecar names (".ops", ".syn").
bool IsSidecarName(std::string_view name);

// The patterns of one ".gitignore" file whose folder is top: blank lines and
// "#" comments skipped, trailing unescaped spaces dropped, "!" re-includes,
// a trailing "/" matches folders only, a "/" at the start or in the middle
// anchors the pattern to top (otherwise it matches the last element at any
// depth), "*", "?", "[...]" never match "/", "**/" at the start, "/**/" in
// the middle and "/**" at the end span folders, "\" escapes. The last
// matching pattern decides, and a path inside an ignored folder is ignored
// (it cannot be re-included).
class GitIgnore final : public IgnoreRule {
 public:
  GitIgnore(std::string top, std::string_view text);
  // path: absolute, inside top; anything else is not matched.
  bool Match(std::string_view path, bool isDir) const override;
  // The same for a path relative to top ("a/b", no leading "/").
  bool MatchRel(std::string_view rel, bool isDir) const;
  bool Empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    std::string glob;
    bool negate = false;
    bool dirOnly = false;
    bool anchored = false;
  };
  // The verdict of the patterns for rel alone: 1 ignored, 0 re-included,
  // -1 no pattern matched.
  int verdict(std::string_view rel, bool isDir) const;

  std::string top_;
  std::vector<Pattern> patterns_;
};

// A rule that ignores what any of its rules ignores.
class anyIgnore final : public IgnoreRule {
 public:
  explicit anyIgnore(std::vector<IgnoreRulePtr> rules) : rules_(std::move(rules)) {}
  bool Match(std::string_view path, bool isDir) const override;

 private:
  std::vector<IgnoreRulePtr> rules_;
};

// Glob matching of one pattern (the syntax above) against a "/"-separated
// path; exposed for tests.
bool GlobMatch(std::string_view pattern, std::string_view text);

}  // namespace quillora::easyrsync
