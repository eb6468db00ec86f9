/*
 * Writes configuration records as indented XML and reads them back, driven by the field tables of
 * util rather than by code for each record type. AppendXML walks a table twice per record,
 * attributes first and then text and child elements, while DecodeXML has pugixml build a tree and
 * fills the record from it field by field. Both directions treat a type with a text form of its
 * own as a leaf, and both keep a table of device IDs that lives for one call. AppendEscapedXML and
 * XMLReadBackText replace the same bytes, so they must change together.
 */
#include "talvorine/lib/config/xmlcodec.h"

#include <fmt/format.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "lib/base/quote.h"
#include "talvorine/lib/config/folderconfiguration.h"
#include "talvorine/lib/protocol/deviceid.h"

namespace talvorine::config {

namespace {

using util::Field;
using util::Kind;
using util::Table;
using util::TypeOps;
using util::XmlKind;

// ---- Writing ----

// The code point at s[i] and its length; an invalid sequence gives -1 and 1.
int32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  // Stays 1 on each failure, so that a caller steps over one bad byte and tries again at the next.
  len = 1;
  if (c < 0x80) return c;
  size_t n;
  int32_t r, min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + n > s.size()) return -1;
  for (size_t k = 1; k < n; k++) {
    if ((b(k) & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits. E2 82 AC starts with 2, becomes 130 and then 8364,
    // which is U+20AC.
    r = (r << 6) | (b(k) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past Unicode's end. E0 80 80 has well-formed
  // bytes but gives 0, below the 0x800 that three bytes must reach.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  len = n;
  return r;
}

bool InCharacterRange(int32_t r) {
  // The characters XML 1.0 allows. The -1 of a failed decode is outside as well.
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

void Indent(std::string& out, int depth) {
  // An empty string gets no newline, so a document starts on its first line.
  if (!out.empty()) out += '\n';
  out.append(static_cast<size_t>(depth) * 4, ' ');
}

void AppendInt(std::string& out, int64_t v) {
  // The longest value, the smallest int64_t, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// One writing of a record. A file names the same devices many times, and
// a device ID's text form is costly, so each is made once.
struct Encoder {
  std::string& out;
  std::unordered_map<protocol::DeviceID, std::string, DeviceIDHash> ids;
};

// The text form of a scalar value, appended escaped.
void AppendValue(Encoder& e, const TypeOps& t, const void* v) {
  std::string& out = e.out;
  // Types are told apart by the address of their operations. This test stands before to_text so
  // that device IDs go through the cache.
  if (&t == &util::TypeOf<protocol::DeviceID>()) {
    const auto& id = *static_cast<const protocol::DeviceID*>(v);
    auto it = e.ids.find(id);
    if (it == e.ids.end()) it = e.ids.emplace(id, id.String()).first;
    out += it->second;  // base32 and dashes: nothing to escape
    return;
  }
  // A text form of its own wins over the kind, so a type that is a record inside can still be
  // written as plain text.
  if (t.to_text != nullptr) {
    AppendEscapedXML(out, t.to_text(v));
    return;
  }
  switch (t.kind) {
    case Kind::String: AppendEscapedXML(out, t.get_string(v)); break;
    case Kind::Int: AppendInt(out, t.get_int(v)); break;
    case Kind::Uint: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, t.get_uint(v));
      out.append(buf, r.ptr);
      break;
    }
    case Kind::Float: {
      double d = t.get_float(v);
      // Whole numbers below a million are written as integers are.
      if (d == std::trunc(d) && std::fabs(d) < 1e6 && !(d == 0 && std::signbit(d))) {
        // 250.0 becomes 250. Minus zero is kept out because the cast would lose its sign. NaN
        // differs from its own trunc and infinity fails the bound, so the cast only sees values
        // that fit.
        AppendInt(out, static_cast<int64_t>(d));
      } else {
        out += base::FormatFloat(d);
      }
      break;
    }
    case Kind::Bool: out += t.get_bool(v) ? "true" : "false"; break;
    default: util::Fatal(fmt::format("xml: no text form for type {}", t.name));
  }
}

// Decides for writing and reading alike whether a value has child elements or is one piece of
// text; the two must agree or a file would not read back.
bool IsRecord(const TypeOps& t) { return t.kind == Kind::Record && t.to_text == nullptr; }

void AppendRecord(Encoder& e, const Table& t, const void* rec, std::string_view name, int depth);

void AppendElement(Encoder& e, const TypeOps& t, const void* v, std::string_view name, int depth) {
  if (IsRecord(t)) {
    AppendRecord(e, t.record(), v, name, depth);
    return;
  }
  std::string& out = e.out;
  Indent(out, depth);
  out += '<';
  out += name;
  out += '>';
  AppendValue(e, t, v);
  out += "</";
  out += name;
  out += '>';
}

void AppendRecord(Encoder& e, const Table& t, const void* rec, std::string_view name, int depth) {
  std::string& out = e.out;
  Indent(out, depth);
  out += '<';
  out += name;
  // Attributes need a pass of their own: they belong inside the start tag, wherever their fields
  // stand in the table.
  for (const Field& f : t.Fields()) {
    if (f.xml_kind != XmlKind::Attribute) continue;
    const void* v = f.Ptr(rec);
    if (f.xml_omit_empty && f.type->is_zero(v)) continue;
    out += ' ';
    out += f.xml;
    out += "=\"";
    AppendValue(e, *f.type, v);
    out += '"';
  }
  out += '>';
  bool children = false;
  for (const Field& f : t.Fields()) {
    const void* v = f.Ptr(rec);
    if (f.xml_kind == XmlKind::CharData) {
      // Written straight after the start tag or the last child, with no indentation, since added
      // white space would become part of the value.
      AppendValue(e, *f.type, v);
      continue;
    }
    if (f.xml_kind != XmlKind::Element) continue;
    const TypeOps& ft = *f.type;
    if (f.xml_omit_empty && ft.is_zero(v)) continue;
    if (ft.kind == Kind::List) {
      // The list operations take a mutable pointer; here they only read.
      void* l = const_cast<void*>(v);
      size_t n = ft.size(l);
      // Each entry becomes an element with the field's name and no element wraps the list, so an
      // empty list leaves no trace in the file.
      for (size_t i = 0; i < n; i++) AppendElement(e, *ft.elem, ft.at(l, i), f.xml, depth + 1);
      children = children || n > 0;
    } else if (ft.kind == Kind::Map) {
      // One empty element per entry, with key and value as attributes. Both go through
      // AppendValue, so map values must have a text form.
      ft.for_each(const_cast<void*>(v), [&](const void* key, void* val) {
        Indent(out, depth + 1);
        out += '<';
        out += f.xml;
        out += " key=\"";
        AppendValue(e, *ft.key, key);
        out += "\" val=\"";
        AppendValue(e, *ft.elem, val);
        out += "\"></";
        out += f.xml;
        out += '>';
        children = true;
      });
    } else {
      AppendElement(e, ft, v, f.xml, depth + 1);
      children = true;
    }
  }
  // Without children the end tag follows directly, as in <a></a>; otherwise it gets a line of its
  // own at the record's depth.
  if (children) Indent(out, depth);
  out += "</";
  out += name;
  out += '>';
}

// ---- Reading ----

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal integers: a sign ("-" only for signed types), then digits only.
template <typename T>
base::Status ParseInteger(std::string_view text, T& out, std::string_view what) {
  std::string_view s = TrimSpace(text);
  // An empty or blank text reads as zero and is not an error; ParseFloat and ParseBool treat it
  // the same way.
  if (s.empty()) {
    out = 0;
    return base::Ok();
  }
  std::string_view num = s;
  if (num.front() == '+') {
    num.remove_prefix(1);
    // from_chars takes no plus sign but does take a minus for signed types, so "+-5" would pass as
    // -5 once the plus is gone. Emptying the text turns it into a syntax error.
    if (num.starts_with('+') || num.starts_with('-')) num = {};
  }
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), out);
  if (ec == std::errc::result_out_of_range) {
    return base::Fail(fmt::format("strconv.{}: parsing {}: value out of range", what, base::Quote(s)));
  }
  // The end check refuses trailing characters: "12x" converts to 12 but stops before the x.
  if (num.empty() || ec != std::errc() || p != num.data() + num.size()) {
    return base::Fail(fmt::format("strconv.{}: parsing {}: invalid syntax", what, base::Quote(s)));
  }
  return base::Ok();
}

base::Status ParseFloat(std::string_view text, double& out) {
  std::string_view s = TrimSpace(text);
  if (s.empty()) {
    out = 0;
    return base::Ok();
  }
  // Plain decimal numbers directly; signs, infinities and the rest through
  // the C library.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Only a text used up to its end counts. "0x10" stops after the 0, is read again by strtod and
  // gives 16.
  if (ec == std::errc() && p == s.data() + s.size()) return base::Ok();
  std::string z(s);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(z.c_str(), &end);
  if (end != z.c_str() + z.size()) {
    return base::Fail(fmt::format("strconv.ParseFloat: parsing {}: invalid syntax", base::Quote(s)));
  }
  // strtod reports ERANGE for both ends. "1e999" comes back huge and is refused, while "1e-999"
  // comes back as next to nothing and is accepted.
  if (errno == ERANGE && (v > 1 || v < -1)) {
    return base::Fail(fmt::format("strconv.ParseFloat: parsing {}: value out of range", base::Quote(s)));
  }
  out = v;
  return base::Ok();
}

base::Status ParseBool(std::string_view text, bool& out) {
  std::string_view s = TrimSpace(text);
  if (s.empty() || s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return base::Ok();
  }
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return base::Ok();
  }
  return base::Fail(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", base::Quote(s)));
}

// One reading of a document. Device IDs come back many times, and their
// text form is costly to check, so each text is read once.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
struct Decoder {
  // Keyed by the text as it stands, so two spellings of one ID take two entries. The transparent
  // hash allows a lookup by string_view without building a string.
  std::unordered_map<std::string, protocol::DeviceID, TextHash, std::equal_to<>> ids;
};

base::Status SetScalar(Decoder& d, const TypeOps& t, void* v, std::string_view text) {
  if (&t == &util::TypeOf<protocol::DeviceID>()) {
    auto& id = *static_cast<protocol::DeviceID*>(v);
    if (auto it = d.ids.find(text); it != d.ids.end()) {
      id = it->second;
      return base::Ok();
    }
    // Only a text that was read without error gets into the cache; a bad one ends the decoding.
    if (auto st = id.UnmarshalText(text); !st) return st;
    d.ids.emplace(text, id);
    return base::Ok();
  }
  if (t.from_text != nullptr) return t.from_text(v, text);
  switch (t.kind) {
    case Kind::String: t.set_string(v, text); return base::Ok();
    case Kind::Int: {
      int64_t i;
      if (auto st = ParseInteger(text, i, "ParseInt"); !st) return st;
      t.set_int(v, i);
      return base::Ok();
    }
    case Kind::Uint: {
      uint64_t u;
      if (auto st = ParseInteger(text, u, "ParseUint"); !st) return st;
      t.set_uint(v, u);
      return base::Ok();
    }
    case Kind::Float: {
      double d;
      if (auto st = ParseFloat(text, d); !st) return st;
      t.set_float(v, d);
      return base::Ok();
    }
    case Kind::Bool: {
      bool b;
      if (auto st = ParseBool(text, b); !st) return st;
      t.set_bool(v, b);
      return base::Ok();
    }
    default: util::Fatal(fmt::format("xml: no text form for type {}", t.name));
  }
}

// The element's own text: its text and CDATA children, joined.
std::string_view OwnText(const pugi::xml_node& n, std::string& scratch) {
  pugi::xml_node c = n.first_child();
  if (!c) return {};
  pugi::xml_node next = c.next_sibling();
  if (!next) {
    // The common case, one child, needs no copy.
    pugi::xml_node_type t = c.type();
    if (t == pugi::node_pcdata || t == pugi::node_cdata) return c.value();
    return {};
  }
  scratch.clear();
  for (; c; c = c.next_sibling()) {
    pugi::xml_node_type t = c.type();
    if (t == pugi::node_pcdata || t == pugi::node_cdata) scratch += c.value();
  }
  return scratch;
}

// Whether the NUL-terminated name is exactly want.
bool SameName(const char* name, std::string_view want) {
  // strncmp stops at the end of a shorter name, so the byte after the match is read only when it
  // exists. "folders" matches "folder" for six characters and then fails on the s.
  return std::strncmp(name, want.data(), want.size()) == 0 && name[want.size()] == '\0';
}

// The field of a kind and name. Elements mostly come in field order, so
// the search starts with the field after the last match, then that one (a
// list's next entry), then goes round.
const Field* FindField(const Table& t, XmlKind kind, const char* name, size_t& hint) {
  const auto& fs = t.Fields();
  size_t n = fs.size();
  for (size_t k = 1; k <= n; k++) {
    size_t i = hint + k;
    if (k == n) i = hint;
    // With 5 fields and a hint of 4, k = 1 gives 5, which wraps to field 0.
    if (i >= n) i -= n;
    // The kind is part of the match, so an attribute and an element of the same name can belong to
    // different fields. The first character is compared ahead of the full name as a cheap way out.
    if (fs[i].xml_kind == kind && fs[i].xml[0] == name[0] && SameName(name, fs[i].xml)) {
      hint = i;
      return &fs[i];
    }
  }
  return nullptr;
}

base::Status DecodeRecord(Decoder& d, const pugi::xml_node& node, const Table& t, void* rec);

base::Status DecodeValue(Decoder& d, const pugi::xml_node& node, const TypeOps& t, void* v) {
  if (IsRecord(t)) return DecodeRecord(d, node, t.record(), v);
  std::string scratch;
  return SetScalar(d, t, v, OwnText(node, scratch));
}

base::Status DecodeRecord(Decoder& d, const pugi::xml_node& node, const Table& t, void* rec) {
  // Such a record starts from its defaults, and what it held before is gone. For the others,
  // fields that the document does not name keep their values.
  if (t.DecodesFromDefaults()) {
    for (const Field& f : t.Fields()) f.type->reset(f.Ptr(rec));
    util::SetDefaults(t, rec);
  }
  // For a table without fields this wraps to a huge number, which is never used as an index
  // because FindField's loop then has no rounds.
  const size_t last = t.Fields().size() - 1;
  size_t hint = last;  // the search starts at the first field
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    const Field* f = FindField(t, XmlKind::Attribute, a.name(), hint);
    // Names that no field has are passed over, attributes here and elements below, so a document
    // may hold more than the tables know.
    if (f == nullptr) continue;
    if (auto st = SetScalar(d, *f->type, f->Ptr(rec), a.value()); !st) return st;
  }
  hint = last;
  for (const Field& f : t.Fields()) {
    if (f.xml_kind != XmlKind::CharData) continue;
    std::string scratch;
    if (auto st = SetScalar(d, *f.type, f.Ptr(rec), OwnText(node, scratch)); !st) return st;
  }
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const Field* f = FindField(t, XmlKind::Element, c.name(), hint);
    if (f == nullptr) continue;
    const TypeOps& ft = *f->type;
    void* v = f->Ptr(rec);
    if (ft.kind == Kind::List) {
      // Done at the first entry only; with records already in the list the siblings are not
      // counted again.
      if (ft.size(v) == 0 && ft.elem->kind == Kind::Record) {
        // Room for all the entries at once: records are large to move.
        size_t n = 0;
        for (pugi::xml_node s = c; s; s = s.next_sibling()) n += SameName(s.name(), f->xml);
        ft.reserve(v, n);
      }
      ft.make_empty(v);
      if (auto st = DecodeValue(d, c, *ft.elem, ft.append(v)); !st) return st;
    } else if (ft.kind == Kind::Map) {
      ft.make_empty(v);
      // A missing attribute reads as an empty text, for the key as well as for the value. The key
      // is handed on as a std::string, so this branch serves maps with string keys.
      std::string key = c.attribute("key").value();
      void* slot = ft.slot(v, &key);
      if (auto st = SetScalar(d, *ft.elem, slot, c.attribute("val").value()); !st) return st;
    } else {
      if (auto st = DecodeValue(d, c, ft, v); !st) return st;
    }
  }
  return base::Ok();
}

// Where the first element of the document ends (just after its end tag),
// or npos when the text does not get that far.
size_t RootEnd(std::string_view d) {
  size_t pos = 0;
  int depth = 0;
  while (true) {
    size_t lt = d.find('<', pos);
    if (lt == std::string_view::npos) return lt;
    std::string_view rest = d.substr(lt);
    if (rest.starts_with("<!--")) {
      // Searches behind the opening mark, so that its own dashes in "<!-->" are not taken for the
      // end.
      size_t e = d.find("-->", lt + 4);
      if (e == std::string_view::npos) return e;
      pos = e + 3;
    } else if (rest.starts_with("<![CDATA[")) {
      size_t e = d.find("]]>", lt + 9);
      if (e == std::string_view::npos) return e;
      pos = e + 3;
    } else if (rest.starts_with("<?")) {
      size_t e = d.find("?>", lt + 2);
      if (e == std::string_view::npos) return e;
      pos = e + 2;
    } else if (rest.starts_with("<!")) {
      // A declaration, with an internal subset in brackets and quoted texts.
      int brackets = 0;
      char quote = 0;
      size_t i = lt + 2;
      for (; i < d.size(); i++) {
        char c = d[i];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '[') {
          brackets++;
        } else if (c == ']') {
          // In <!DOCTYPE a [<!ENTITY b ">">]> the first > after b is quoted, the next stands
          // inside the brackets, and only the last one ends the declaration.
          brackets--;
        } else if (c == '>' && brackets <= 0) {
          break;
        }
      }
      if (i >= d.size()) return std::string_view::npos;
      pos = i + 1;
    } else if (rest.starts_with("</")) {
      size_t e = d.find('>', lt);
      if (e == std::string_view::npos) return e;
      pos = e + 1;
      if (--depth <= 0) return pos;
    } else {
      // A > inside an attribute value does not end the tag, hence the tracking of quotes.
      char quote = 0;
      size_t i = lt + 1;
      for (; i < d.size(); i++) {
        char c = d[i];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      if (i >= d.size()) return std::string_view::npos;
      pos = i + 1;
      if (d[i - 1] == '/') {
        // A self-closing element at depth 0 is the whole root; deeper down it opens nothing and
        // leaves the depth alone.
        if (depth == 0) return pos;
      } else {
        depth++;
      }
    }
  }
}

}  // namespace

void AppendEscapedXML(std::string& out, std::string_view s) {
  // Unchanged stretches are copied in one go. For "a&b" the escape at index 1 first copies "a",
  // then plain moves to 2 and the final append brings "b".
  size_t plain = 0;  // start of the run not yet copied
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    size_t len = 1;
    if (c >= 0x20 && c < 0x80) {
      switch (c) {
        case '"': esc = "&#34;"; break;
        case '\'': esc = "&#39;"; break;
        case '&': esc = "&amp;"; break;
        case '<': esc = "&lt;"; break;
        case '>': esc = "&gt;"; break;
        default: i++; continue;
      }
    } else if (c == '\t') {
      esc = "&#x9;";
    } else if (c == '\n') {
      esc = "&#xA;";
    } else if (c == '\r') {
      // Written as a reference because a raw carriage return would come back as a newline: the
      // reader normalises line ends.
      esc = "&#xD;";
    } else {
      int32_t r = DecodeRune(s, i, len);
      if (r >= 0 && InCharacterRange(r)) {
        i += len;
        continue;
      }
      // U+FFFD in UTF-8. An invalid byte is replaced one at a time, while a well-formed character
      // outside the range, such as U+FFFE, is replaced as a whole.
      esc = "\xEF\xBF\xBD";
    }
    out.append(s.data() + plain, i - plain);
    out += esc;
    i += len;
    plain = i;
  }
  out.append(s.data() + plain, s.size() - plain);
}

// Gives the text that a string has after being written and read again: the replacements of
// AppendEscapedXML without its escapes, which reading undoes. A control byte 0x01 becomes U+FFFD
// while "<" stays.
std::string XMLReadBackText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    int32_t r = DecodeRune(s, i, len);
    if (r >= 0 && InCharacterRange(r)) {
      out.append(s.data() + i, len);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += len;
  }
  return out;
}

void AppendXML(std::string& out, const Table& t, const void* rec, std::string_view name, int depth) {
  Encoder e{out, {}};
  AppendRecord(e, t, rec, name, depth);
}

base::Status DecodeXML(std::string_view data, std::string_view root, const Table& t, void* rec) {
  // White space alone is kept when it is the element's only content, so a value of blanks survives
  // while the indentation between elements makes no nodes.
  constexpr unsigned kFlags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_ws_pcdata_single;
  pugi::xml_document doc;
  pugi::xml_parse_result res = doc.load_buffer(data.data(), data.size(), kFlags, pugi::encoding_utf8);
  if (!res && res.status != pugi::status_no_document_element) {
    // Nothing after the root's end tag is read: a fault there does not count.
    if (size_t end = RootEnd(data); end != std::string_view::npos && end < data.size()) {
      data = data.substr(0, end);
      doc.reset();
      res = doc.load_buffer(data.data(), data.size(), kFlags, pugi::encoding_utf8);
    }
  }
  // Empty input, or input with nothing but comments and declarations, ends up here and counts as
  // end of file, not as a syntax error.
  if (res.status == pugi::status_no_document_element) return base::Fail(base::ErrEOF());
  if (!res) {
    // The offset is clamped to the text before newlines are counted. After a second parse the text
    // is a prefix of the first, so line numbers still fit the caller's input.
    size_t off = std::min(static_cast<size_t>(std::max<ptrdiff_t>(res.offset, 0)), data.size());
    auto line = std::count(data.begin(), data.begin() + static_cast<ptrdiff_t>(off), '\n') + 1;
    return base::Fail(fmt::format("XML syntax error on line {}: {}", line, res.description()));
  }
  pugi::xml_node top = doc.document_element();
  if (top.name() != root) {
    return base::Fail(fmt::format("expected element type <{}> but have <{}>", root, top.name()));
  }
  Decoder d;
  // An error on the way leaves the fields read so far in rec, so a caller must not use the record
  // after a failure.
  return DecodeRecord(d, top, t, rec);
}

}  // namespace talvorine::config
