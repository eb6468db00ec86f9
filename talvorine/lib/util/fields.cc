/*
 * Applies a field table to a record known only as void*: each operation loops over the table,
 * takes the field's address and acts through the hooks of its TypeOps. SetDefaults leaves lists of
 * text absent, and FillNilSlices later fills those still absent. FillNil marks lists present, so
 * running it before FillNilSlices would lose their defaults. A default or type that cannot be
 * handled ends the process through Fatal.
 */
#include "talvorine/lib/util/fields.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace talvorine::util {

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Accepts the text only when strtoll reaches its terminator: "21027" does, while "x1" leaves end
// at the 'x' and is fatal. The copy supplies that terminator, which a string_view need not have.
int64_t ParseInt(const Field& f, std::string_view text) {
  std::string s(text);
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a stale value would reject
  // good text.
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || errno != 0) {
    Fatal(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax (default of {})", text, f.name));
  }
  return v;
}

double ParseFloat(const Field& f, std::string_view text) {
  std::string s(text);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end != '\0' || errno != 0) {
    Fatal(fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax (default of {})", text, f.name));
  }
  return v;
}

void FillNilValue(const TypeOps* t, void* v, bool skip_deprecated);

}  // namespace

void Fatal(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::abort();
}

// A set restart flag wins over restart_tag, which shows through only when the flag is off.
std::string_view Field::Tag(std::string_view tag) const {
  if (tag == "default") return default_value;
  if (tag == "restart") return restart ? "true" : restart_tag;
  if (tag == "nodefault") return nodefault ? "true" : "";
  if (tag == "xml") return xml;
  if (tag == "json") return json;
  return "";
}

const Field* Table::Find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void SetDefaults(const Table& t, void* record) {
  for (const Field& f : t.Fields()) {
    void* v = f.Ptr(record);
    const TypeOps* type = f.type;
    if (!f.default_value.empty()) {
      // The type's own parser goes first, whatever the kind; without this a record with a default
      // would reach the switch and be fatal as unsupported.
      if (type->parse_default != nullptr) {
        if (auto st = type->parse_default(v, f.default_value); !st) Fatal(st.error().Text());
        continue;
      }
      switch (type->kind) {
        case Kind::String:
          type->set_string(v, f.default_value);
          break;
        case Kind::Int:
          type->set_int(v, ParseInt(f, f.default_value));
          break;
        case Kind::Uint:
          // The text is parsed as signed, so a default above the int64_t maximum is fatal even for
          // a uint64_t field.
          type->set_uint(v, static_cast<uint64_t>(ParseInt(f, f.default_value)));
          break;
        case Kind::Float:
          type->set_float(v, ParseFloat(f, f.default_value));
          break;
        case Kind::Bool:
          type->set_bool(v, f.default_value == "true");
          break;
        case Kind::List:
          // Lists of text take their default after decoding (FillNilSlices).
          if (type->elem->kind != Kind::String) Fatal(fmt::format("Unsupported type {}", type->name));
          break;
        default:
          Fatal(fmt::format("Unsupported type {}", type->name));
      }
      continue;
    }
    if (type->kind == Kind::Record && f.settable) SetDefaults(type->record(), v);
  }
}

void CopyMatchingTag(const Table& st, const void* src, const Table& dt, void* dst, std::string_view tag,
                     const std::function<bool(std::string_view)>& pred) {
  // One record type on both sides is what lets a field's address function and assign hook serve
  // src and dst alike.
  if (st.Type() != dt.Type()) Fatal(fmt::format("non equal types: {} != {}", st.Name(), dt.Name()));
  for (const Field& f : dt.Fields()) {
    if (!f.settable) continue;
    if (pred(f.Tag(tag))) f.type->assign(f.Ptr(dst), f.Ptr(src));
  }
}

namespace {

void FillNilValue(const TypeOps* t, void* v, bool skip_deprecated) {
  // Absent pointers, also chains of them, get a new zero target.
  while (t->kind == Kind::Pointer && t->is_nil(v)) {
    // The target must exist before deref can return it. For a pointer to a pointer to a record the
    // loop runs twice and ends with t as the record, whose own fields are then filled below.
    t->make_empty(v);
    v = t->deref(v);
    t = t->elem;
  }
  if ((t->kind == Kind::List || t->kind == Kind::Map) && t->is_nil(v)) {
    t->make_empty(v);
    return;
  }
  if (t->kind == Kind::List && t->elem->kind == Kind::Record) {
    for (size_t i = 0; i < t->size(v); i++) FillNil(t->elem->record(), t->at(v, i), skip_deprecated);
  } else if (t->kind == Kind::Record) {
    FillNil(t->record(), v, skip_deprecated);
  }
}

}  // namespace

void FillNil(const Table& t, void* record, bool skip_deprecated) {
  for (const Field& f : t.Fields()) {
    // Only containers, pointers and records have anything to fill.
    Kind k = f.type->kind;
    if (k != Kind::List && k != Kind::Map && k != Kind::Pointer && k != Kind::Record) continue;
    if (skip_deprecated && f.name.starts_with("Deprecated")) continue;
    if (!f.settable) continue;
    FillNilValue(f.type, f.Ptr(record), skip_deprecated);
  }
}

base::Status FillNilSlices(const Table& t, void* record) {
  for (const Field& f : t.Fields()) {
    if (f.default_value.empty()) continue;
    const TypeOps* type = f.type;
    if (type->kind != Kind::List || type->elem->kind != Kind::String) continue;
    void* v = f.Ptr(record);
    // A list that decoding left empty but present is not nil, so an explicit empty list keeps its
    // meaning.
    if (!type->is_nil(v)) continue;
    type->make_empty(v);
    std::string_view rest = f.default_value;
    while (true) {
      size_t comma = rest.find(',');
      // For "a, b" the first pass appends "a" and the second trims " b" to "b"; with no comma
      // left, substr takes the whole rest. The new slot is written at once because a later append
      // may move the elements.
      type->elem->set_string(type->append(v), TrimSpace(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return base::Ok();
}

}  // namespace talvorine::util
