/*
 * Reads multipart bodies through one fixed buffer and parses the media-type texts that describe
 * them. NextPart skips what is left of the current part, steps over the delimiter, reads the
 * header block and parses its disposition; the part's Read and ReadView then call back into the
 * reader. Both hand out content only as far as findDelimiter has ruled out a delimiter, and call
 * fill when they need more, so they all work on the same start_, end_ and clean_. A single Part
 * object is refilled for each part, so parts must be used one after another.
 */
#include "lib/multipart/multipart.h"

#include <algorithm>
#include <cstring>
#include <string.h>

namespace quillora::multipart {

namespace {

// The body is read in pieces of this size; a part's content is handed out
// from the same buffer.
constexpr size_t kBufferSize = 256 << 10;
// Unread bytes move to the front of the buffer only when less room than
// this is left behind them, so that lent content is rarely moved and each
// read of the body asks for a large piece.
constexpr size_t kMinRoom = 64 << 10;

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower takes only unsigned char values and EOF; without the cast, bytes above 127 would be
    // negative where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// RFC 2045 token characters.
bool isTokenChar(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  // strchr would also match the string's closing NUL, but a zero byte has already been refused
  // above.
  return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An RFC 5987 extended value: charset'language'percent-encoded.
std::optional<std::string> decodeExtended(std::string_view v) {
  // For "UTF-8''%C3%A9" the quotes are at 5 and 6, the language between them is empty and ignored,
  // and %C3 becomes 12 * 16 + 3 = 195.
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = lower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  for (size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] == '%') {
      // Two digits must follow the percent sign: a value ending in "%4" is refused here, before
      // v[i + 2] would be read past the end.
      if (i + 2 >= v.size()) return std::nullopt;
      int hi = hexValue(v[i + 1]);
      int lo = hexValue(v[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

}  // namespace

const base::Error& ErrNotMultipart() {
  static const base::Error e("request Content-Type isn't multipart/form-data");
  return e;
}

const base::Error& ErrNoBoundary() {
  static const base::Error e("no multipart boundary param in Content-Type");
  return e;
}

const base::Error& ErrHeaderTooLarge() {
  static const base::Error e("multipart: part header too large");
  return e;
}

// Names are stored in lower case and compared exactly, so name must be lower case too. An absent
// and an empty parameter both give ""; Has tells them apart.
std::string MediaType::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return "";
}

bool MediaType::Has(std::string_view name) const {
  return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
}

// Consumes rest from the front, one "key=value" and its semicolon per round. A trailing semicolon
// is accepted, since the next round finds rest empty, but an empty entry between two semicolons
// has no key and fails.
base::Result<MediaType> ParseMediaType(std::string_view text) {
  MediaType mt;
  size_t semi = text.find(';');
  mt.type = lower(trim(text.substr(0, semi)));
  if (mt.type.empty()) return base::Fail("mime: no media type");
  std::vector<std::pair<std::string, std::string>> extended;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
  while (true) {
    rest = trim(rest);
    if (rest.empty()) break;
    size_t i = 0;
    while (i < rest.size() && isTokenChar(rest[i])) ++i;
    std::string key = lower(rest.substr(0, i));
    if (key.empty() || i >= rest.size() || rest[i] != '=') return base::Fail("mime: invalid media parameter");
    rest.remove_prefix(i + 1);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      size_t j = 1;
      bool closed = false;
      for (; j < rest.size(); ++j) {
        char c = rest[j];
        // A backslash takes the next character literally, so an escaped quote does not close the
        // value.
        if (c == '\\' && j + 1 < rest.size()) {
          value.push_back(rest[++j]);
        } else if (c == '"') {
          closed = true;
          ++j;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return base::Fail("mime: invalid media parameter");
      rest.remove_prefix(j);
    } else {
      size_t j = 0;
      while (j < rest.size() && isTokenChar(rest[j])) ++j;
      // An unquoted value needs at least one character; an empty one must be written as "".
      if (j == 0) return base::Fail("mime: invalid media parameter");
      value = std::string(rest.substr(0, j));
      rest.remove_prefix(j);
    }
    rest = trim(rest);
    if (!rest.empty()) {
      if (rest.front() != ';') return base::Fail("mime: invalid media parameter");
      rest.remove_prefix(1);
    }
    // Extended values are held back until the loop ends, so they win over the plain parameter
    // whichever comes first. One that can't be decoded is dropped and the plain value stays. They
    // skip the duplicate check: of two, the later one wins.
    if (key.size() > 1 && key.back() == '*') {
      if (auto d = decodeExtended(value)) extended.emplace_back(key.substr(0, key.size() - 1), std::move(*d));
      continue;
    }
    bool dup = std::any_of(mt.params.begin(), mt.params.end(), [&](const auto& p) { return p.first == key; });
    if (dup) return base::Fail("mime: duplicate parameter name");
    mt.params.emplace_back(std::move(key), std::move(value));
  }
  for (auto& [k, v] : extended) {
    auto it = std::find_if(mt.params.begin(), mt.params.end(), [&](const auto& p) { return p.first == k; });
    if (it != mt.params.end()) {
      it->second = std::move(v);
    } else {
      mt.params.emplace_back(std::move(k), std::move(v));
    }
  }
  return mt;
}

base::Result<std::string> BoundaryOf(std::string_view content_type) {
  auto mt = ParseMediaType(content_type);
  // A content type that can't be parsed is reported as not multipart too: "boundary=" with nothing
  // after it ends here, while an empty quoted boundary reaches ErrNoBoundary below.
  if (!mt || (mt->type != "multipart/form-data" && mt->type != "multipart/mixed")) {
    return base::Fail(ErrNotMultipart());
  }
  std::string b = mt->Param("boundary");
  if (b.empty() || b.size() > 70) return base::Fail(ErrNoBoundary());
  return b;
}

// --- Part ---

std::string Part::Header(std::string_view name) const {
  for (const auto& [k, v] : header) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

// The plain comparison ignores case because ParseMediaType has lowered the type. Without a
// disposition that could be parsed, this is false and FormName is empty.
bool Part::IsFormData() const { return disposition_ && disposition_->type == "form-data"; }

std::string Part::FormName() const { return disposition_ ? disposition_->Param("name") : ""; }

std::optional<std::string> Part::FileName() const {
  if (!disposition_) return std::nullopt;
  std::string f = disposition_->Param("filename");
  // Tested before the folders are cut off, so "a/" is still a file, with an empty name. A name
  // such as ".." has no separator and comes back unchanged.
  if (f.empty()) return std::nullopt;
  size_t slash = f.find_last_of("/\\");
  if (slash != std::string::npos) f.erase(0, slash + 1);
  return f;
}

base::Result<size_t> Part::Read(std::span<char> buf) { return r_->readContent(buf); }

base::Result<std::string_view> Part::ReadView(size_t max) { return r_->viewContent(max); }

// --- Reader ---

Reader::Reader(base::Reader& body, std::string boundary, size_t max_header)
    : body_(body), delim_("\r\n--" + boundary), maxHeader_(max_header), buf_(kBufferSize) {
  // A line end in front of the body lets the first delimiter, which may
  // open the body, be found like every other.
  buf_[0] = '\r';
  buf_[1] = '\n';
  end_ = 2;
}

base::Result<bool> Reader::fill() {
  // Nothing is unread, so the whole buffer is free again without a move. Views lent earlier may be
  // overwritten from here on.
  if (start_ == end_) {
    start_ = end_ = clean_ = 0;
  } else if (start_ > 0 && buf_.size() - end_ < kMinRoom) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    // Positions shift with the bytes: start_ 200000 and clean_ 200010 become 0 and 10. A clean_
    // behind start_ says nothing about unread bytes and becomes 0.
    clean_ = clean_ > start_ ? clean_ - start_ : 0;
    start_ = 0;
  }
  // A full buffer with start_ above 0 was moved just now, so this means the unread bytes alone
  // fill it, as when endless blanks follow a delimiter.
  if (end_ == buf_.size()) return base::Fail("multipart: malformed delimiter");
  if (eof_) return false;
  auto n = body_.Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
  if (!n) {
    if (n.error().Is(base::ErrEOF())) {
      eof_ = true;
      return false;
    }
    return base::Fail(n.error());
  }
  // An empty read counts as the end of the body, just like ErrEOF.
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  end_ += *n;
  return true;
}

// Leaves start_ alone and only records in clean_ how far it has searched. On npos, need_more tells
// the caller whether another read could settle the matter; when it is false, the body has ended
// inside the part.
size_t Reader::findDelimiter(size_t& safe, bool& need_more) {
  const char* b = buf_.data();
  // Bytes before clean_ were searched before: no delimiter starts there.
  size_t pos = std::max(start_, clean_);
  need_more = false;
  while (true) {
    const char* hit =
        pos < end_ ? static_cast<const char*>(::memmem(b + pos, end_ - pos, delim_.data(), delim_.size())) : nullptr;
    if (hit == nullptr) {
      // The last bytes may begin a delimiter that the next read completes.
      size_t keep = eof_ ? 0 : std::min(delim_.size() - 1, end_ - pos);
      safe = std::max(start_, end_ - keep);
      clean_ = safe;
      need_more = !eof_;
      return std::string_view::npos;
    }
    size_t p = static_cast<size_t>(hit - b);
    // Stays at the candidate, so that if its ending is still undecided, the next call examines it
    // again from its first byte.
    clean_ = p;
    size_t i = p + delim_.size();
    // A delimiter is followed by "--" (the last) or by blanks and a line
    // end; anything else is content that happens to look like one.
    bool decided = false;
    bool valid = false;
    if (i < end_ && b[i] == '-') {
      if (i + 1 < end_) {
        decided = true;
        valid = b[i + 1] == '-';
      }
    } else {
      while (i < end_ && (b[i] == ' ' || b[i] == '\t')) ++i;
      // Two bytes are needed to see a whole line end. A single last byte settles the question only
      // when it isn't "\r"; a lone "\r" or nothing but blanks leaves it open.
      if (i + 1 < end_) {
        decided = true;
        valid = b[i] == '\r' && b[i + 1] == '\n';
      } else if (i < end_ && b[i] != '\r') {
        decided = true;
      }
    }
    if (!decided) {
      if (eof_) {
        // The body ends in what could only have been a delimiter.
        safe = p;
        return std::string_view::npos;
      }
      safe = p;
      need_more = true;
      return std::string_view::npos;
    }
    if (valid) {
      safe = p;
      return p;
    }
    // Rejected, as in "\r\n--XyZa": the search goes on one byte later, and the rejected bytes are
    // handed out as content.
    pos = p + 1;
  }
}

// Content in front of a delimiter goes out first, over several calls if out is small. Only when
// start_ has reached the delimiter does the part end; the delimiter itself stays in the buffer for
// NextPart.
base::Result<size_t> Reader::readContent(std::span<char> out) {
  if (!inPart_ || out.empty()) return size_t{0};
  while (true) {
    size_t safe = 0;
    bool need_more = false;
    size_t at = findDelimiter(safe, need_more);
    if (safe > start_) {
      size_t n = std::min(out.size(), safe - start_);
      std::memcpy(out.data(), buf_.data() + start_, n);
      start_ += n;
      return n;
    }
    if (at != std::string_view::npos) {
      inPart_ = false;
      return size_t{0};
    }
    if (!need_more) return base::Fail(base::ErrUnexpectedEOF());
    auto more = fill();
    if (!more) return base::Fail(more.error());
  }
}

// Works like readContent but returns a view into buf_, which the next fill may move or overwrite,
// so the caller must use it before reading on.
base::Result<std::string_view> Reader::viewContent(size_t max) {
  if (!inPart_ || max == 0) return std::string_view{};
  while (true) {
    size_t safe = 0;
    bool need_more = false;
    size_t at = findDelimiter(safe, need_more);
    const size_t held = safe > start_ ? safe - start_ : 0;
    // While the part goes on, more is read behind what is held until max
    // bytes are or the buffer's room runs short: the consumer then gets
    // few, large runs whatever sizes the body's reads come in.
    const bool gather = need_more && held < max && buf_.size() - end_ >= kMinRoom;
    if (held > 0 && !gather) {
      const size_t n = std::min(max, held);
      std::string_view v(buf_.data() + start_, n);
      start_ += n;
      return v;
    }
    if (held == 0 && at != std::string_view::npos) {
      inPart_ = false;
      return std::string_view{};
    }
    if (held == 0 && !need_more) return base::Fail(base::ErrUnexpectedEOF());
    auto more = fill();
    if (!more) return base::Fail(more.error());
  }
}

// Takes lines up to and including the blank one, leaving start_ at the first content byte. Line
// ends count towards the limit.
base::Result<size_t> Reader::readHeaderBlock() {
  part_.header.clear();
  part_.disposition_.reset();
  size_t used = 0;
  while (true) {
    std::string_view avail(buf_.data() + start_, end_ - start_);
    size_t eol = avail.find("\r\n");
    if (eol == std::string_view::npos) {
      // Unfinished lines count as well: with a limit of 256, 50 bytes used and 210 waiting without
      // a line end are refused at once, rather than buffering a line that may never end.
      if (used + avail.size() > maxHeader_) return base::Fail(ErrHeaderTooLarge());
      auto more = fill();
      if (!more) return base::Fail(more.error());
      if (!*more) return base::Fail(base::ErrUnexpectedEOF());
      continue;
    }
    used += eol + 2;
    if (used > maxHeader_) return base::Fail(ErrHeaderTooLarge());
    std::string_view line = avail.substr(0, eol);
    start_ += eol + 2;
    if (line.empty()) return used;
    // A folded line continues the field before it: "X: a" followed by "  b" gives the value "a b".
    if ((line.front() == ' ' || line.front() == '\t') && !part_.header.empty()) {
      std::string& v = part_.header.back().second;
      v += ' ';
      v += trim(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return base::Fail("multipart: malformed MIME header line: " + std::string(line.substr(0, 64)));
    }
    part_.header.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
}

base::Result<Part*> Reader::NextPart() {
  if (finished_) return base::Fail(base::ErrEOF());
  // What is left of the current part (or the preamble) is skipped.
  while (inPart_) {
    auto v = viewContent(buf_.size());
    if (!v) return base::Fail(v.error());
  }
  // start_ is at a delimiter that was seen whole with what follows it.
  start_ += delim_.size();
  // No fill is needed here or for the blanks below: findDelimiter accepts a delimiter only once
  // its "--" or its line end is in the buffer, which also stops the loop over blanks.
  if (end_ - start_ >= 2 && buf_[start_] == '-' && buf_[start_ + 1] == '-') {
    start_ += 2;
    finished_ = true;
    return base::Fail(base::ErrEOF());
  }
  while (buf_[start_] == ' ' || buf_[start_] == '\t') ++start_;
  start_ += 2;  // the line end
  auto h = readHeaderBlock();
  if (!h) return base::Fail(h.error());
  std::string cd = part_.Header("Content-Disposition");
  if (!cd.empty()) {
    // A disposition that can't be parsed is no error: the part is still delivered, with an empty
    // form name and no file name.
    if (auto mt = ParseMediaType(cd)) part_.disposition_ = std::move(*mt);
  }
  inPart_ = true;
  // The same address each time; the next call clears the header fields of the part returned
  // before.
  return &part_;
}

}  // namespace quillora::multipart
