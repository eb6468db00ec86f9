// The glob dialect of ignore patterns, compiled once and matched by "/"
// rules: "*" is any run without "/", "**" any run, "?" one character other
// than "/", "[abc]", "[a-z]" and "[!...]" one character (which may be "/"),
// "{a,b}" alternatives that are globs themselves, and a backslash takes the
// next character literally. Characters are UTF-8 code points.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace talvorine::ignore {

namespace base = quillora::base;

class Glob {
 public:
  // Fails with "unexpected end of input", "expected close range character",
  // "could not read rune" (the pattern is not UTF-8) or "too many nested
  // braces" (more than 64 deep).
  static base::Result<Glob> Compile(std::string_view pattern);
  bool Match(std::string_view s) const;
  // The same answer from the general automaton alone, without the shortcuts
  // Match takes for common shapes (a cross-check for tests and fuzzing).
  bool MatchGeneral(std::string_view s) const { return Run(s); }

 private:
  // Shapes that need no automaton; kGeneral runs the program.
  enum class Shape : uint8_t {
    kExact,
    kAll,
    kNoSlash,
    kPrefix,
    kSuffix,
    kContains,
    kStarSuffix,
    kAnyOf,  // a few alternatives spelled out, each with its own shape
    kGeneral,
  };
  // One step of the program: runs over the text's code points, every live
  // position advanced together, so a match costs at most program size x
  // text length whatever the pattern.
  enum class Op : uint8_t { kRune, kAny, kClass, kStar, kSuperStar, kSplit, kJmp, kMatch };
  struct Instr {
    Op op;
    uint32_t a = 0;  // the rune, class index, or first branch
    uint32_t b = 0;  // the second branch of a split
  };
  struct Class {
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool Has(char32_t r) const;
  };
  struct Node;
  friend struct Compiler;

  bool Run(std::string_view s) const;
  // Shape and checks of a sequence without alternatives.
  void SetShape(const std::vector<Node>& seq);

  Shape shape_ = Shape::kGeneral;
  std::string lit_;  // the literal of the shapes that have one
  // Checks that reject most texts before the program runs.
  std::string prefix_, suffix_, inner_;
  std::vector<Instr> prog_;
  std::vector<Class> classes_;
  std::vector<Glob> any_of_;  // kAnyOf
};

}  // namespace talvorine::ignore
