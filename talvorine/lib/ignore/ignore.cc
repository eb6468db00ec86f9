/*
 * Turns the text of an ignore file and its includes into an ordered list of compiled patterns and
 * answers for a path with the first pattern that hits. Load and Parse both take mut_ and go
 * through ParseLocked, which collects patterns by way of ParseFile, ParseLine and, recursively,
 * Include, and swaps them in only when their hash differs from the current one. Match reads that
 * list under the same mutex and may keep its answers in a cache. A sweeper thread, woken by a
 * timer, drops idle answers until Stop joins it. The change detector serves twice: it lets Load
 * skip an unchanged file, and it lets Include spot a file read before in the same parse.
 */
#include "talvorine/lib/ignore/ignore.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>

#include "lib/base/quote.h"
#include "talvorine/lib/fs/names.h"
#include "talvorine/lib/osutil/osutil.h"
#include "talvorine/lib/sha256/sha256.h"

namespace talvorine::ignore {

namespace {

std::atomic<bool> fold_case{kDefaultFoldCase};

// Longest line of an ignore file.
constexpr size_t kMaxLine = 64 << 10;

// Carries no data: its type alone marks an error, so IsParseError can find it through wrapping
// errors without comparing texts.
struct ParseErrorTag {};

using ReadFn = std::function<base::Result<size_t>(std::span<char>)>;

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Every line of the input, trimmed; lines read so far on failure.
base::Status ReadLines(const ReadFn& read, std::vector<std::string>& out) {
  static const base::Error too_long("token too long");
  // Holds the piece of a line that a read cut off, so a line may span several buffers.
  std::string cur;
  std::vector<char> buf(32 << 10);
  for (;;) {
    auto n = read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      if (n.error().Is(base::ErrEOF())) break;
      return base::Fail(n.error());
    }
    // A read of zero bytes ends the input just like the end-of-file error; Load relies on this
    // when it parses an empty reader.
    if (*n == 0) break;
    std::string_view chunk(buf.data(), *n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      // Checked before appending and before trimming, so blanks at the ends count towards the
      // limit and cur never grows past it.
      if (cur.size() + part.size() > kMaxLine) return base::Fail(too_long);
      cur.append(part);
      if (nl == std::string_view::npos) break;
      out.emplace_back(TrimSpace(cur));
      cur.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line need not end in a newline.
  if (!cur.empty()) out.emplace_back(TrimSpace(cur));
  return base::Ok();
}

// Unicode lower case, rune by rune; ASCII needs no table.
std::string ToLower(std::string_view s) {
  std::string out(s);
  size_t i = 0;
  for (; i < out.size(); ++i) {
    auto c = uint8_t(out[i]);
    if (c >= 0x80) break;
    if (c >= 'A' && c <= 'Z') out[i] = char(c + 32);
  }
  // Pure ASCII text is finished here. Otherwise the lowered part before the first byte of 0x80 or
  // more is kept and the rest is rebuilt in a second string, since a lowered rune can take a
  // different number of bytes.
  if (i == out.size()) return out;
  std::string rest;
  rest.reserve(out.size());
  rest.append(out, 0, i);
  while (i < s.size()) {
    utf8proc_int32_t r = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i), utf8proc_ssize_t(s.size() - i),
                              &r);
    if (n <= 0 || r < 0) {
      rest.push_back(s[i++]);  // not UTF-8: left as it is
      continue;
    }
    utf8proc_uint8_t enc[4];
    auto k = utf8proc_encode_char(utf8proc_tolower(r), enc);
    rest.append(reinterpret_cast<const char*>(enc), size_t(k));
    i += size_t(n);
  }
  return rest;
}

// "a/b/x" gives "a/b", and a name without a slash gives ".", so an include resolves beside the
// file that names it.
std::string DirOf(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string(".") : name.substr(0, slash);
}

// Whether a pattern leaves ignored directories free to be skipped: every
// ignoring pattern does; an un-ignoring one only when it names an item at
// the top of the folder.
bool AllowsSkipping(const Pattern& p) {
  if (p.result.IsIgnored()) return true;
  std::string_view t = p.pattern;
  // A second slash means the pattern reaches below the top level: un-ignoring "/foo" passes,
  // "/foo/bar" does not, and neither does a pattern without a leading slash.
  if (!t.starts_with('/') || t.find('/', 1) != std::string_view::npos) return false;
  if (t.ends_with("**")) t.remove_suffix(2);
  return t.find("**") == std::string_view::npos;
}

}  // namespace

void SetFoldCase(bool on) { fold_case.store(on); }
bool FoldCase() { return fold_case.load(); }
Result DefaultResult() { return Result(Result::kIgnored | (FoldCase() ? Result::kFoldCase : 0)); }

// Each prefix goes in front of the previous ones, so an un-ignoring "foo" with both flags reads
// "(?d)(?i)!foo". ParseLocked hashes this text, so a change of flags alone also counts as a new
// pattern set.
std::string Pattern::String() const {
  std::string s = pattern;
  if (!result.IsIgnored()) s = "!" + s;
  if (result.IsCaseFolded()) s = "(?i)" + s;
  if (result.Bits() & Result::kDeletable) s = "(?d)" + s;
  return s;
}

base::Error ParseError(base::Error inner) {
  std::string text = "parse error: " + inner.Text();
  return base::Error::WithDetail(std::move(text), ParseErrorTag{}, std::move(inner));
}
bool IsParseError(const base::Error& e) { return e.As<ParseErrorTag>() != nullptr; }

const base::Error& ErrIncludeOutside() {
  static const base::Error e("include outside the folder");
  return e;
}

// ---- Change detection ----

bool ModtimeChecker::Changed() {
  // With nothing remembered the answer is false, which is why Load asks Seen first.
  for (const auto& [key, e] : modtimes_) {
    auto st = e.fs->Stat(key.second);
    if (!st || (*st)->ModTime() != e.modtime) return true;
  }
  return false;
}

void ModtimeChecker::Remember(const fs::FilesystemPtr& fs, const std::string& name, base::TimePoint modtime) {
  modtimes_[{fs.get(), name}] = Entry{fs, modtime};
}

bool ModtimeChecker::Seen(const fs::FilesystemPtr& fs, const std::string& name) {
  return modtimes_.contains({fs.get(), name});
}

// ---- Options and construction ----

Option WithCache(bool on) {
  return [on](Matcher& m) { m.with_cache_ = on; };
}
Option WithChangeDetector(std::unique_ptr<ChangeDetector> cd) {
  // A std::function must be copyable and a unique_ptr is not, so the detector travels in a shared
  // holder. The first matcher the option is applied to takes it out.
  auto shared = std::make_shared<std::unique_ptr<ChangeDetector>>(std::move(cd));
  return [shared](Matcher& m) { m.detector_ = std::move(*shared); };
}
Option WithClock(base::Clock& clock) {
  // Only the address is kept, so the clock must outlive the matcher.
  return [&clock](Matcher& m) { m.clock_ = &clock; };
}

Matcher::Matcher(fs::FilesystemPtr fs) : fs_(std::move(fs)), mut_(sync::NewMutex()) {}

MatcherPtr New(fs::FilesystemPtr fs, std::vector<Option> options) {
  MatcherPtr m(new Matcher(std::move(fs)));
  for (auto& o : options) o(*m);
  // Runs after the options, so the default fills in only where none of them supplied a detector.
  if (!m->detector_) m->detector_ = std::make_unique<ModtimeChecker>();
  if (m->with_cache_) {
    m->cache_ = std::make_unique<Matcher::Cache>();
    {
      std::lock_guard lk(*m->mut_);
      m->ArmSweepLocked();
    }
    // The thread gets a raw pointer on purpose: a shared one would keep the matcher alive and its
    // destructor, which ends the thread, would never run.
    m->sweeper_ = std::thread([raw = m.get()] { raw->SweeperLoop(); });
  }
  return m;
}

Matcher::~Matcher() { Stop(); }

// The join comes before mut_ is taken, because a running Sweep needs that mutex to finish. Once
// the thread is gone nothing arms another timer, so the one stopped here is the last.
void Matcher::Stop() {
  std::call_once(stopped_, [this] {
    wake_.TrySend(false);
    wake_.Close();
    if (sweeper_.joinable()) sweeper_.join();
    std::lock_guard lk(*mut_);
    if (sweep_timer_) sweep_timer_->Stop();
    sweep_timer_.reset();
  });
}

// The caller holds mut_, which guards sweep_timer_. The callback only posts to the queue, so the
// sweep and its locking happen on the sweeper thread.
void Matcher::ArmSweepLocked() {
  // Half the age: an entry lives at most one and a half times kCacheMaxAge.
  sweep_timer_ = clock_->AfterFunc(kCacheMaxAge / 2, [this] { wake_.TrySend(true); });
}

void Matcher::SweeperLoop() {
  while (auto w = wake_.Receive()) {
    if (!*w) return;
    Sweep();
  }
}

void Matcher::Sweep() {
  std::lock_guard lk(*mut_);
  // Stop closes the queue before it joins, so a sweep that is late neither erases anything nor
  // arms a new timer.
  if (wake_.Closed()) return;
  if (cache_) {
    const int64_t now = clock_->Now().time_since_epoch().count();
    const int64_t max_age = std::chrono::duration_cast<std::chrono::nanoseconds>(kCacheMaxAge).count();
    // An answer exactly two hours old stays; it must be older to go. Match renews the access time
    // on each cache hit.
    std::erase_if(*cache_, [&](const auto& kv) { return now - kv.second.access > max_age; });
  }
  ArmSweepLocked();
}

// ---- Parsing ----

struct Matcher::ParseState {
  // Line texts handled in this parse, across the file and its includes.
  std::set<std::string> seen;
  // Read once per parse, so a switch of the process-wide setting midway cannot split one pattern
  // set.
  Result def = DefaultResult();
};

base::Status Matcher::Load(const std::string& name) {
  std::lock_guard lk(*mut_);
  if (!fs_) return base::Fail(base::ErrNotExist());
  // Both tests are needed: Seen tells that this file was loaded, and Changed covers it together
  // with its includes.
  if (detector_->Seen(fs_, name) && !detector_->Changed()) return base::Ok();
  auto empty = [](std::span<char>) -> base::Result<size_t> { return size_t(0); };
  auto f = fs_->Open(name);
  if (!f) {
    (void)ParseLocked(empty, name);
    return base::Fail(f.error());
  }
  auto st = (*f)->Stat();
  if (!st) {
    (void)(*f)->Close();
    (void)ParseLocked(empty, name);
    return base::Fail(st.error());
  }
  // Must precede the parse, or includes remembered by the previous load would be refused as
  // repeated.
  detector_->Reset();
  auto file = *f;
  auto r = ParseLocked([&](std::span<char> b) { return file->Read(b); }, name);
  // Remembered only after a good parse, so a faulty file is read again by the next Load. The time
  // was taken before reading, so a later write that alters it shows up as a change.
  if (r) detector_->Remember(fs_, name, (*st)->ModTime());
  (void)file->Close();
  return r;
}

base::Status Matcher::Parse(base::Reader& r, const std::string& name) {
  std::lock_guard lk(*mut_);
  // Includes read by an earlier load are not "multiple" ones here.
  detector_->Reset();
  return ParseLocked([&](std::span<char> b) { return r.Read(b); }, name);
}

// The caller holds mut_. On failure the pattern set becomes empty rather than partial, while
// lines_ still receives the text that was read, so Lines can show the faulty file.
base::Status Matcher::ParseLocked(const ReadFn& read, const std::string& name) {
  ParseState st;
  std::vector<std::string> lines;
  std::vector<Pattern> patterns;
  auto err = ParseFile(st, read, name, &lines, patterns);
  if (!err) patterns.clear();
  lines_ = std::move(lines);

  auto h = sha256::NewSHA256();
  for (const auto& p : patterns) {
    h->Write(p.String());
    // The separator keeps the patterns "a", "b" apart from a single "ab" in the hash.
    h->Write("\n");
  }
  std::string hash = sha256::Hex(h->Sum());
  // The same set keeps its compiled patterns and cached answers; the status of this parse is still
  // returned.
  if (hash == cur_hash_) return err;

  bool skip = true;
  const std::string* prev = nullptr;
  for (const auto& p : patterns) {
    if (prev != nullptr && p.pattern.size() > 3 && p.pattern.size() == prev->size() + 3 &&
        p.pattern.starts_with(*prev)) {
      continue;  // the "/**" companion of the pattern before
    }
    if (!AllowsSkipping(p)) {
      skip = false;
      break;
    }
    prev = &p.pattern;
  }
  skip_ignored_dirs_ = skip;
  cur_hash_ = std::move(hash);
  patterns_ = std::move(patterns);
  // Answers from the old patterns no longer hold, so the cache starts afresh.
  if (with_cache_) cache_ = std::make_unique<Cache>();
  return err;
}

// Appends to out in file order, which matters because the first hit wins in Match. Includes pass
// null for lines, so only the top file's text is reported. The whole input is read before any line
// is parsed, so a read error adds no patterns.
base::Status Matcher::ParseFile(ParseState& st, const ReadFn& read, const std::string& name,
                                std::vector<std::string>* lines, std::vector<Pattern>& out) {
  std::vector<std::string> all;
  auto rs = ReadLines(read, all);
  if (!rs) {
    if (lines) *lines = std::move(all);
    return rs;
  }
  for (const auto& line : all) {
    // A repeated line is dropped even when its first copy stood in another file of the same parse.
    // An include line is entered before it is followed, so meeting the same text again inside the
    // included file does not recurse.
    if (!st.seen.insert(line).second) continue;
    if (line.empty() || line.starts_with("//")) continue;
    if (line.starts_with("#include")) {
      size_t sp = line.find(' ');
      // Everything after the first space is the name, so it may contain spaces itself.
      std::string file = sp == std::string::npos ? "" : std::string(TrimSpace(std::string_view(line).substr(sp + 1)));
      if (file.empty()) {
        if (lines) *lines = std::move(all);
        return base::Fail(ParseError(base::Error("failed to parse #include line: no file?")));
      }
      if (auto r = Include(st, fs::Join(DirOf(name), file), out); !r) {
        if (lines) *lines = std::move(all);
        return r;
      }
      continue;
    }
    if (auto r = ParseLine(st, line, out); !r) {
      if (lines) *lines = std::move(all);
      return r;
    }
  }
  if (lines) *lines = std::move(all);
  return base::Ok();
}

base::Status Matcher::Include(ParseState& st, const std::string& path, std::vector<Pattern>& out) {
  auto fail = [&](const base::Error& cause) {
    return base::Fail(ParseError(base::Error(fmt::format("failed to load include file {}: {}", path, cause.Text()), cause)));
  };
  // Only files inside the folder, reached without passing a symbolic link,
  // may feed its patterns: nothing outside the folder is ever read.
  if (!fs_) return fail(base::ErrNotExist());
  auto canon = fs::Canonicalize(path);
  if (!canon) return fail(ErrIncludeOutside());
  // Only a symbolic link is refused here; other failures, such as a missing file, are left for
  // Open to report.
  if (auto t = osutil::TraversesSymlink(*fs_, *canon); !t && t.error().As<osutil::TraversesSymlinkError>()) {
    return fail(ErrIncludeOutside());
  }
  if (detector_->Seen(fs_, *canon)) {
    return base::Fail(ParseError(base::Error("multiple include of ignore file " + base::Quote(*canon))));
  }
  auto f = fs_->Open(*canon);
  if (!f) return fail(f.error());
  auto file = *f;
  auto stat = file->Stat();
  if (!stat) {
    (void)file->Close();
    return fail(stat.error());
  }
  // Must precede parsing the file: an include further down that leads back to this path then fails
  // as repeated instead of recursing.
  detector_->Remember(fs_, *canon, (*stat)->ModTime());
  std::vector<Pattern> inc;
  auto r = ParseFile(st, [&](std::span<char> b) { return file->Read(b); }, *canon, nullptr, inc);
  (void)file->Close();
  if (!r) return fail(r.error());
  // The included patterns take the place of the include line, ahead of those from later lines.
  out.insert(out.end(), std::make_move_iterator(inc.begin()), std::make_move_iterator(inc.end()));
  return base::Ok();
}

base::Status Matcher::ParseLine(ParseState& st, const std::string& line, std::vector<Pattern>& out) {
  // The item and everything below it, or a directory's contents only.
  std::vector<std::string> texts;
  if (line.ends_with("/**")) {
    texts = {line};
  } else if (line.ends_with("/")) {
    texts = {line + "**"};
  } else {
    texts = {line, line + "/**"};
  }
  for (const auto& text : texts) {
    std::string_view rest = text;
    Result res = st.def;
    bool seen_not = false, seen_i = false, seen_d = false;
    // Prefixes may come in any order but count once each; in "!!a" the second "!" belongs to the
    // pattern.
    for (;;) {
      if (!seen_not && rest.starts_with('!')) {
        seen_not = true;
        // Clears the ignored bit and leaves the others: 2 becomes 0, and 10, with case folding on,
        // becomes 8.
        res = Result(res.Bits() ^ Result::kIgnored);
        rest.remove_prefix(1);
      } else if (!seen_i && rest.starts_with("(?i)")) {
        seen_i = true;
        res = Result(res.Bits() | Result::kFoldCase);
        rest.remove_prefix(4);
      } else if (!seen_d && rest.starts_with("(?d)")) {
        seen_d = true;
        res = Result(res.Bits() | Result::kDeletable);
        rest.remove_prefix(4);
      } else {
        break;
      }
    }
    auto invalid = [&](const base::Error& cause) {
      base::Error pe = ParseError(cause);
      // The parse error is also attached as the cause, so IsParseError still recognises the outer
      // message.
      return base::Fail(
          base::Error(fmt::format("invalid pattern {} in ignore file: {}", base::Quote(text), pe.Text()), pe));
    };
    // Reached by a line of prefixes alone, such as "!" or "(?i)".
    if (rest.empty()) return invalid(base::Error("missing pattern"));
    // Patterns and names meet in form C, the form the database keeps: a
    // line typed in either form matches a name in either form.
    std::string nfc = osutil::NormalizedFilename(rest);
    // Match lowers the name in the same way for such a pattern, so both sides must go through
    // ToLower.
    std::string pat = res.IsCaseFolded() ? ToLower(nfc) : std::move(nfc);

    std::vector<std::pair<std::string, std::string>> variants;  // (stored text, glob)
    if (pat.starts_with('/')) {
      // The glob drops the leading slash because it is matched against paths relative to the
      // folder, while the stored text keeps it for AllowsSkipping to test.
      variants.emplace_back(pat, pat.substr(1));
    } else if (pat.starts_with("**/")) {
      variants.emplace_back(pat, pat);
      variants.emplace_back(pat.substr(3), pat.substr(3));
    } else {
      variants.emplace_back(pat, pat);
      variants.emplace_back("**/" + pat, "**/" + pat);
    }
    for (auto& [stored, glob] : variants) {
      auto g = Glob::Compile(glob);
      if (!g) return invalid(g.error());
      out.push_back(Pattern{std::move(stored), std::move(*g), res});
    }
  }
  return base::Ok();
}

// ---- Queries ----

Result Matcher::Match(std::string_view name) const {
  if (name == ".") return Result();
  std::string nfc;
  // ASCII text is already in form C, so the normalising copy is made only for other names. nfc is
  // declared outside because name goes on pointing into it.
  if (!std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    nfc = osutil::NormalizedFilename(name);
    name = nfc;
  }
  std::lock_guard lk(*mut_);
  if (patterns_.empty()) return Result();
  if (cache_) {
    if (auto it = cache_->find(name); it != cache_->end()) {
      it->second.access = clock_->Now().time_since_epoch().count();
      return it->second.result;
    }
  }
  Result res;
  // Lowered at the first folding pattern and reused for the rest.
  std::optional<std::string> lower;
  for (const auto& p : patterns_) {
    bool hit;
    if (p.result.IsCaseFolded()) {
      if (!lower) lower = ToLower(name);
      hit = p.match.Match(*lower);
    } else {
      hit = p.match.Match(name);
    }
    if (hit) {
      // The first hit decides, un-ignoring ones included: "!a.txt" must stand before "*.txt" to
      // rescue that file.
      res = p.result;
      break;
    }
  }
  if (cache_) {
    // Misses are cached too, under the normalised name, so both forms of a name share one entry.
    cache_->insert_or_assign(std::string(name), CacheEntry{res, clock_->Now().time_since_epoch().count()});
  }
  return res;
}

bool Matcher::ShouldIgnore(std::string_view name) const {
  // The name checks come first, so no "!" pattern can bring back a temporary or internal name, and
  // such names never reach the cache from here.
  return fs::IsTemporary(name) || fs::IsInternal(name) || Match(name).IsIgnored();
}

bool Matcher::SkipIgnoredDirs() const {
  std::lock_guard lk(*mut_);
  return skip_ignored_dirs_;
}

std::vector<std::string> Matcher::Lines() const {
  std::lock_guard lk(*mut_);
  return lines_;
}

std::vector<std::string> Matcher::Patterns() const {
  std::lock_guard lk(*mut_);
  std::vector<std::string> out;
  out.reserve(patterns_.size());
  for (const auto& p : patterns_) out.push_back(p.String());
  return out;
}

std::string Matcher::Hash() const {
  std::lock_guard lk(*mut_);
  return cur_hash_;
}

std::string Matcher::String() const {
  std::lock_guard lk(*mut_);
  std::string list;
  for (const auto& p : patterns_) {
    if (!list.empty()) list += ' ';
    list += p.String();
  }
  return fmt::format("Matcher/[{}]@{}", list, static_cast<const void*>(this));
}

size_t Matcher::CacheSize() const {
  std::lock_guard lk(*mut_);
  // Counts expired answers as well until the next sweep removes them.
  return cache_ ? cache_->size() : 0;
}

// ---- Writing ----

base::Status WriteIgnores(const fs::FilesystemPtr& fs, const std::string& name, const std::vector<std::string>& lines) {
  if (lines.empty()) {
    auto r = fs->Remove(name);
    // Only a failure other than a missing file is passed on.
    if (!r && !fs::IsNotExist(r.error())) return r;
    return base::Ok();
  }
  auto w = osutil::CreateAtomicFilesystem(fs, name);
  if (!w) return base::Fail(w.error());
  for (const auto& l : lines) {
    if (auto r = (*w)->Write(l + "\n"); !r) break;  // the error is sticky; Close reports it
  }
  // A failed write surfaces here, and the file is then not hidden. The outcome of hiding is
  // dropped, since the lines are already written.
  if (auto r = (*w)->Close(); !r) return r;
  (void)fs->Hide(name);
  return base::Ok();
}

}  // namespace talvorine::ignore
