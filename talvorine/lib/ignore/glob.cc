/*
 * Compiles glob patterns and matches names against them. A recursive parser turns the pattern into
 * a tree of nodes, from which Compile emits a program and picks a shape. Common shapes are
 * answered by plain string tests, and a pattern with few brace alternatives becomes a list of
 * simple globs tried in turn. The rest passes some cheap literal checks and then Run, which
 * follows all live program positions at once, without backtracking. Run keeps its working sets per
 * thread, so matching does not change the compiled glob.
 */
#include "talvorine/lib/ignore/glob.h"

#include <utf8proc.h>

#include <algorithm>
#include <memory>

namespace talvorine::ignore {

namespace {

const base::Error& ErrUnexpectedEnd() {
  static const base::Error e("unexpected end of input");
  return e;
}
const base::Error& ErrCloseRange() {
  static const base::Error e("expected close range character");
  return e;
}
const base::Error& ErrRune() {
  static const base::Error e("could not read rune");
  return e;
}
const base::Error& ErrNesting() {
  static const base::Error e("too many nested braces");
  return e;
}

// Braces inside braces this deep are refused, so that a hostile pattern
// cannot exhaust the stack of the task that compiles it.
constexpr int kMaxNesting = 64;

// The code point at s[pos] and its length; a byte that does not start a
// valid sequence stands for U+FFFD and is one byte long.
inline std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t pos) {
  auto c = uint8_t(s[pos]);
  if (c < 0x80) return {c, 1};
  utf8proc_int32_t r = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos), utf8proc_ssize_t(s.size() - pos),
                            &r);
  // The length is at least 1 even for a broken byte, which keeps the loop in Run moving.
  if (n <= 0 || r < 0) return {0xFFFD, 1};
  return {char32_t(r), size_t(n)};
}

void AppendUTF8(std::string& out, char32_t r) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(utf8proc_int32_t(r), buf);
  out.append(reinterpret_cast<const char*>(buf), size_t(n));
}

}  // namespace

// One parsed piece of a pattern. The kind decides which fields count; alts holds one sequence per
// brace alternative, so nested braces form a tree. Emit reads runes and SetShape reads bytes, so
// both must be extended together.
struct Glob::Node {
  enum Kind : uint8_t { kLit, kAny, kClass, kStar, kSuperStar, kAlt } kind;
  std::u32string runes;  // kLit
  std::string bytes;     // kLit, as UTF-8
  uint32_t cls = 0;      // kClass
  std::vector<std::vector<Node>> alts;
};

// Parser state: pos is the cursor shared by the nested calls, and depth counts the open braces.
// Nodes refer to classes by index, so the order of that list must not change.
struct Compiler {
  std::string_view src;
  size_t pos = 0;
  std::vector<Glob::Class>& classes;
  int depth = 0;

  bool Eof() const { return pos >= src.size(); }
  // Callers must check Eof first. Unlike DecodeRune this refuses broken UTF-8: such a pattern does
  // not compile, while a name with bad bytes can still be matched.
  base::Result<std::pair<char32_t, size_t>> Peek() const {
    auto c = uint8_t(src[pos]);
    if (c < 0x80) return std::pair<char32_t, size_t>{c, 1};
    utf8proc_int32_t r = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(src.data() + pos),
                              utf8proc_ssize_t(src.size() - pos), &r);
    if (n <= 0 || r < 0) return base::Fail(ErrRune());
    return std::pair<char32_t, size_t>{char32_t(r), size_t(n)};
  }
  base::Result<char32_t> Next() {
    if (Eof()) return base::Fail(ErrUnexpectedEnd());
    auto p = Peek();
    if (!p) return base::Fail(p.error());
    pos += p->second;
    return p->first;
  }

  static void AddRune(std::vector<Glob::Node>& seq, char32_t r) {
    // Neighbouring characters share one literal node, so that SetShape sees "abc" as a single
    // kLit.
    if (seq.empty() || seq.back().kind != Glob::Node::kLit) seq.push_back(Glob::Node{Glob::Node::kLit});
    seq.back().runes.push_back(r);
    AppendUTF8(seq.back().bytes, r);
  }

  base::Result<std::vector<Glob::Node>> Seq(bool in_brace) {
    std::vector<Glob::Node> seq;
    while (!Eof()) {
      auto p = Peek();
      if (!p) return base::Fail(p.error());
      char32_t r = p->first;
      // The separator stays unread, so that the caller can tell ',' from '}'. Outside braces both
      // are ordinary characters.
      if (in_brace && (r == ',' || r == '}')) break;
      pos += p->second;
      switch (r) {
        case '\\': {
          auto c = Next();
          if (!c) return base::Fail(c.error());
          AddRune(seq, *c);
          break;
        }
        case '*': {
          bool super = false;
          // Two or more stars in a row make one kSuperStar, so "***" equals "**".
          while (!Eof() && src[pos] == '*') {
            ++pos;
            super = true;
          }
          seq.push_back(Glob::Node{super ? Glob::Node::kSuperStar : Glob::Node::kStar});
          break;
        }
        case '?':
          seq.push_back(Glob::Node{Glob::Node::kAny});
          break;
        case '[': {
          auto c = ClassBody();
          if (!c) return base::Fail(c.error());
          Glob::Node n{Glob::Node::kClass};
          // The index is taken before the push, so it is that of the class about to be added.
          n.cls = uint32_t(classes.size());
          classes.push_back(std::move(*c));
          seq.push_back(std::move(n));
          break;
        }
        case '{': {
          // Seq calls itself only below this check, which therefore bounds the recursion. Errors
          // leave depth raised, which does not matter because an error ends the whole compile.
          if (depth >= kMaxNesting) return base::Fail(ErrNesting());
          ++depth;
          Glob::Node n{Glob::Node::kAlt};
          for (;;) {
            auto alt = Seq(true);
            if (!alt) return base::Fail(alt.error());
            n.alts.push_back(std::move(*alt));
            // Seq also stops at the end of the pattern; Next then fails, and so an unclosed brace
            // is reported. "{a,}" gives two alternatives, the second empty.
            auto sep = Next();
            if (!sep) return base::Fail(sep.error());
            if (*sep == '}') break;
          }
          --depth;
          seq.push_back(std::move(n));
          break;
        }
        default:
          AddRune(seq, r);
      }
    }
    return seq;
  }

  // One character of a class, a backslash taking the next literally.
  base::Result<char32_t> ClassChar() {
    auto c = Next();
    if (!c) return c;
    if (*c == '\\') return Next();
    return c;
  }

  // After "[": a list of characters or one range, then "]".
  base::Result<Glob::Class> ClassBody() {
    Glob::Class cl;
    if (Eof()) return base::Fail(ErrUnexpectedEnd());
    // The mark negates only in first place; in "[a!]" it is a member of the class.
    if (src[pos] == '!') {
      cl.negated = true;
      ++pos;
    }
    if (Eof()) return base::Fail(ErrUnexpectedEnd());
    // An empty class is accepted: "[]" matches no character and "[!]" matches any.
    if (src[pos] == ']') {
      ++pos;
      return cl;
    }
    auto lo = ClassChar();
    if (!lo) return base::Fail(lo.error());
    // A '-' right after the first character makes a range, and only "]" may follow its end:
    // "[a-z]" compiles, "[a-z0]" fails. Further on it is an ordinary member, as in "[ab-]".
    if (!Eof() && src[pos] == '-') {
      ++pos;
      auto hi = ClassChar();
      if (!hi) return base::Fail(hi.error());
      auto close = Next();
      if (!close) return base::Fail(close.error());
      if (*close != ']') return base::Fail(ErrCloseRange());
      // The bounds are not put in order, so "[z-a]" holds no character.
      cl.ranges.emplace_back(*lo, *hi);
      return cl;
    }
    cl.ranges.emplace_back(*lo, *lo);
    for (;;) {
      auto c = Next();
      if (!c) return base::Fail(c.error());
      if (*c == ']') return cl;
      if (*c == '\\') {
        c = Next();
        if (!c) return base::Fail(c.error());
      }
      cl.ranges.emplace_back(*c, *c);
    }
  }

// Up to this many spelled-out alternatives a pattern with braces is matched
// as that many simple patterns.
static constexpr size_t kMaxSpelledOut = 16;

// Appends a node, merging literals and runs of stars.
static void Append(std::vector<Glob::Node>& seq, const Glob::Node& n) {
  using K = Glob::Node::Kind;
  if (!seq.empty()) {
    auto& b = seq.back();
    // Joining literals across a brace gives simpler shapes: "a{b,c}" spells out as "ab" and "ac",
    // two exact matches.
    if (b.kind == K::kLit && n.kind == K::kLit) {
      b.runes += n.runes;
      b.bytes += n.bytes;
      return;
    }
    bool b_star = b.kind == K::kStar || b.kind == K::kSuperStar;
    bool n_star = n.kind == K::kStar || n.kind == K::kSuperStar;
    if (b_star && n_star) {
      // Next to a super star a plain star adds nothing, so the wider kind wins.
      if (n.kind == K::kSuperStar) b.kind = K::kSuperStar;
      return;
    }
  }
  seq.push_back(n);
}

// Every spelling of seq without braces; false when there would be more
// than kMaxSpelledOut.
static bool SpellOut(const std::vector<Glob::Node>& seq, std::vector<std::vector<Glob::Node>>& out) {
  // Begins with one empty spelling. A plain node extends each spelling, and a brace multiplies
  // them: "{a,b}{c,d}" goes from 1 to 2 to 4.
  out.assign(1, {});
  for (const auto& n : seq) {
    if (n.kind != Glob::Node::kAlt) {
      for (auto& o : out) Append(o, n);
      continue;
    }
    std::vector<std::vector<Glob::Node>> alts;
    for (const auto& alt : n.alts) {
      std::vector<std::vector<Glob::Node>> spelled;
      if (!SpellOut(alt, spelled)) return false;
      alts.insert(alts.end(), spelled.begin(), spelled.end());
    }
    // Tested before the product is built: four pairs in a row give 16 and pass, a fifth would give
    // 32 and is refused.
    if (out.size() * alts.size() > kMaxSpelledOut) return false;
    std::vector<std::vector<Glob::Node>> next;
    for (const auto& o : out) {
      for (const auto& a : alts) {
        auto s = o;
        for (const auto& an : a) Append(s, an);
        next.push_back(std::move(s));
      }
    }
    out = std::move(next);
  }
  return true;
}

  // Lays the nodes out one behind the other, so that the position after a matched instruction is
  // pc + 1, as Run expects.
  static void Emit(const std::vector<Glob::Node>& seq, std::vector<Glob::Instr>& prog) {
    using Op = Glob::Op;
    for (const auto& n : seq) {
      switch (n.kind) {
        case Glob::Node::kLit:
          for (char32_t r : n.runes) prog.push_back({Op::kRune, uint32_t(r)});
          break;
        case Glob::Node::kAny:
          prog.push_back({Op::kAny});
          break;
        case Glob::Node::kClass:
          prog.push_back({Op::kClass, n.cls});
          break;
        case Glob::Node::kStar:
          prog.push_back({Op::kStar});
          break;
        case Glob::Node::kSuperStar:
          prog.push_back({Op::kSuperStar});
          break;
        case Glob::Node::kAlt: {
          std::vector<size_t> to_end;
          for (size_t i = 0; i < n.alts.size(); ++i) {
            // The last alternative needs neither split nor jump, since it runs straight on into
            // what follows.
            if (i + 1 == n.alts.size()) {
              Emit(n.alts[i], prog);
              break;
            }
            // Targets are kept as indexes because growing prog can move its elements. At the start
            // of a program "{a,b}" becomes 0 split to 1 or 3, 1 rune a, 2 jump to 4, 3 rune b.
            size_t split = prog.size();
            prog.push_back({Op::kSplit, uint32_t(split + 1)});
            Emit(n.alts[i], prog);
            to_end.push_back(prog.size());
            prog.push_back({Op::kJmp});
            prog[split].b = uint32_t(prog.size());
          }
          for (size_t j : to_end) prog[j].a = uint32_t(prog.size());
          break;
        }
      }
    }
  }
};

bool Glob::Class::Has(char32_t r) const {
  bool in = false;
  for (const auto& [lo, hi] : ranges) {
    if (r >= lo && r <= hi) {
      in = true;
      break;
    }
  }
  // A slash gets no special treatment here, so "[!a]" matches '/', which '?' does not.
  return in != negated;
}

void Glob::SetShape(const std::vector<Node>& s) {
  using K = Node::Kind;
  // Compares the number and kinds of nodes, so a branch that matched may index s up to that
  // number.
  auto is = [&](std::initializer_list<K> kinds) {
    return s.size() == kinds.size() && std::equal(kinds.begin(), kinds.end(), s.begin(),
                                                  [](K k, const Node& n) { return n.kind == k; });
  };
  if (s.empty()) {
    // lit_ is left empty, so an empty pattern matches the empty name alone.
    shape_ = Shape::kExact;
  } else if (is({K::kLit})) {
    shape_ = Shape::kExact;
    lit_ = s[0].bytes;
  } else if (is({K::kSuperStar})) {
    shape_ = Shape::kAll;
  } else if (is({K::kStar})) {
    shape_ = Shape::kNoSlash;
  } else if (is({K::kLit, K::kSuperStar})) {
    shape_ = Shape::kPrefix;
    lit_ = s[0].bytes;
  } else if (is({K::kSuperStar, K::kLit})) {
    shape_ = Shape::kSuffix;
    lit_ = s[1].bytes;
  } else if (is({K::kSuperStar, K::kLit, K::kSuperStar})) {
    shape_ = Shape::kContains;
    lit_ = s[1].bytes;
  } else if (is({K::kStar, K::kLit}) && s[1].bytes.find('/') == std::string::npos) {
    shape_ = Shape::kStarSuffix;
    lit_ = s[1].bytes;
  } else {
    shape_ = Shape::kGeneral;
    if (s.front().kind == K::kLit) prefix_ = s.front().bytes;
    if (s.size() > 1 && s.back().kind == K::kLit) suffix_ = s.back().bytes;
    // The longest literal has to occur somewhere in a matching name. For "a*b?cde" the prefix is
    // "a", and "cde" is both suffix and inner_.
    for (const auto& n : s) {
      if (n.kind == K::kLit && n.bytes.size() > inner_.size()) inner_ = n.bytes;
    }
  }
}

base::Result<Glob> Glob::Compile(std::string_view pattern) {
  Glob g;
  Compiler c{pattern, 0, g.classes_};
  auto seq = c.Seq(false);
  if (!seq) return base::Fail(seq.error());
  const auto& s = *seq;
  Compiler::Emit(s, g.prog_);
  g.prog_.push_back({Op::kMatch});

  // Looking at the top level is enough, since nested braces lie inside a kAlt there.
  bool braces = std::any_of(s.begin(), s.end(), [](const Node& n) { return n.kind == Node::kAlt; });
  std::vector<std::vector<Node>> spelled;
  if (!braces) {
    g.SetShape(s);
  } else if (Compiler::SpellOut(s, spelled)) {
    g.shape_ = Shape::kAnyOf;
    for (const auto& one : spelled) {
      Glob sub;
      // The whole list is copied, so the class indexes in the nodes keep their meaning.
      sub.classes_ = g.classes_;
      sub.SetShape(one);
      // Only the general shape reaches Run, so the other spellings need no program.
      if (sub.shape_ == Shape::kGeneral) {
        Compiler::Emit(one, sub.prog_);
        sub.prog_.push_back({Op::kMatch});
      }
      g.any_of_.push_back(std::move(sub));
    }
  } else {
    g.shape_ = Shape::kGeneral;  // the automaton alone
  }
  return g;
}

bool Glob::Match(std::string_view s) const {
  switch (shape_) {
    case Shape::kExact:
      return s == lit_;
    case Shape::kAll:
      return true;
    case Shape::kNoSlash:
      return s.find('/') == std::string_view::npos;
    case Shape::kPrefix:
      return s.starts_with(lit_);
    case Shape::kSuffix:
      return s.ends_with(lit_);
    case Shape::kContains:
      return s.find(lit_) != std::string_view::npos;
    case Shape::kStarSuffix:
      return s.ends_with(lit_) && s.find('/') == std::string_view::npos;
    case Shape::kAnyOf:
      for (const auto& g : any_of_) {
        if (g.Match(s)) return true;
      }
      return false;
    case Shape::kGeneral:
      break;
  }
  // These tests only refuse early, and Run decides the rest. "aba" begins with "ab" and ends with
  // "ba", yet the length test finds it too short for "ab?ba".
  if (s.size() < prefix_.size() + suffix_.size() || !s.starts_with(prefix_) || !s.ends_with(suffix_)) return false;
  if (!inner_.empty() && s.find(inner_) == std::string_view::npos) return false;
  return Run(s);
}

namespace {

// The live positions of the program: a sparse set, cleared in constant time.
struct StateSet {
  // dense lists the members in order of arrival, and sparse tells where in dense a position
  // stands.
  std::vector<uint32_t> dense, sparse;
  size_t n = 0;
  void Reset(size_t size) {
    // The arrays only grow, since one scratch serves globs of different sizes.
    if (sparse.size() < size) {
      sparse.resize(size);
      dense.resize(size);
    }
    n = 0;
  }
  // Entries from n on are left over from earlier use, so a slot counts only if it is live and
  // points back to pc.
  bool Has(uint32_t pc) const { return sparse[pc] < n && dense[sparse[pc]] == pc; }
  void Add(uint32_t pc) {
    sparse[pc] = uint32_t(n);
    dense[n++] = pc;
  }
};

struct Scratch {
  StateSet a, b;
  std::vector<uint32_t> stack;
};

}  // namespace

bool Glob::Run(std::string_view s) const {
  // Reused from call to call, so that matching allocates only while the arrays still grow. Run
  // does not call itself, so one scratch per thread is enough.
  thread_local Scratch scratch;
  StateSet* cur = &scratch.a;
  StateSet* next = &scratch.b;
  auto& stack = scratch.stack;
  const size_t size = prog_.size();
  cur->Reset(size);
  next->Reset(size);

  // Adds pc with everything reachable from it without reading a character.
  auto add = [&](StateSet* set, uint32_t start) {
    stack.clear();
    stack.push_back(start);
    while (!stack.empty()) {
      uint32_t pc = stack.back();
      stack.pop_back();
      // Each position enters a set at most once, which bounds the work per character and keeps
      // dense from overflowing.
      if (set->Has(pc)) continue;
      set->Add(pc);
      const Instr& in = prog_[pc];
      switch (in.op) {
        case Op::kSplit:
          stack.push_back(in.b);
          stack.push_back(in.a);
          break;
        case Op::kJmp:
          stack.push_back(in.a);
          break;
        case Op::kStar:
        case Op::kSuperStar:
          // A star may match nothing, so the position behind it is live at once.
          stack.push_back(pc + 1);
          break;
        default:
          break;
      }
    }
  };

  add(cur, 0);
  for (size_t pos = 0; pos < s.size();) {
    auto [r, len] = DecodeRune(s, pos);
    pos += len;
    // Both sets were sized for this program above, so setting the count to zero is enough.
    next->n = 0;
    for (size_t i = 0; i < cur->n; ++i) {
      uint32_t pc = cur->dense[i];
      const Instr& in = prog_[pc];
      switch (in.op) {
        case Op::kRune:
          if (r == in.a) add(next, pc + 1);
          break;
        case Op::kAny:
          if (r != '/') add(next, pc + 1);
          break;
        case Op::kClass:
          if (classes_[in.a].Has(r)) add(next, pc + 1);
          break;
        case Op::kStar:
          // The star stays live at its own position, and add brings the one behind it along again.
          if (r != '/') add(next, pc);
          break;
        case Op::kSuperStar:
          add(next, pc);
          break;
        default:
          break;
      }
    }
    std::swap(cur, next);
    // With no live position left, no later character can bring the match back.
    if (cur->n == 0) return false;
  }
  // kMatch has to be live after the last character. The loop above does not carry it over, so a
  // match that ends earlier in the name does not count.
  for (size_t i = 0; i < cur->n; ++i) {
    if (prog_[cur->dense[i]].op == Op::kMatch) return true;
  }
  return false;
}

}  // namespace talvorine::ignore
