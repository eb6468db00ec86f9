/*
 * Sizes, encodes, decodes and prints config records in protobuf form by walking their field
 * tables, with no separate codec per record type. A table is turned once into a Plan, a checked
 * and sorted list of its fields, which the four walks share. Size and Encode must leave out
 * exactly the same fields, because Encode fills a buffer of that size from its end towards its
 * start. Decode merges into the record it is given. The text form also needs the schema and the
 * global registry for names, so it runs RegisterSchema first.
 */
#include "talvorine/lib/config/proto.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "lib/base/json.h"
#include "sdkbase/protowire/registry.h"
#include "sdkbase/protowire/text.h"
#include "sdkbase/protowire/wire.h"
#include "talvorine/lib/config/config.h"
#include "talvorine/lib/config/jsoncodec.h"
#include "talvorine/lib/config/schema.h"
#include "talvorine/lib/protocol/schema.h"

namespace talvorine::config {

namespace pw = quillora::sdkbase::protowire;

namespace {

using util::Kind;
using util::ProtoType;
using Strings = util::List<std::string>;
using Params = util::Map<std::string, std::string>;

// How one field travels.
enum class PKind : uint8_t { Int, Enum, Bool, Double, String, Strings, DeviceID, Time, Record, Records, Map };

struct PField {
  // Points into the table's own field list, so a table and its fields must outlive the plan made
  // from them.
  const util::Field* f;
  PKind kind;
  int32_t number;
  uint32_t wire;      // the field's own wire type
  uint64_t key;       // number << 3 | wire
  // Bytes taken by the key as a varint: one for field numbers 1 to 15, two for 16 to 2047.
  size_t key_size;
  const util::Table* sub = nullptr;  // member records and lists of records
};

// A table's fields in field-number order, with what the codec needs of each.
struct Plan {
  const util::Table* table;
  std::vector<PField> fields;

  // Binary search, which relies on PlanOf having sorted the fields by number. Null means the table
  // has no such field, and Decode then skips it.
  const PField* Find(int32_t number) const {
    auto it = std::lower_bound(fields.begin(), fields.end(), number,
                               [](const PField& p, int32_t n) { return p.number < n; });
    return it != fields.end() && it->number == number ? &*it : nullptr;
  }
};

// Reports a field table that contradicts itself, which is a programming mistake and not bad input.
// It shows up when the table's plan is first made, before any record of it is encoded or decoded.
[[noreturn]] void TableFault(const util::Table& t, const util::Field& f, std::string_view what) {
  util::Fatal("config protobuf: " + std::string(t.Name()) + "." + std::string(f.name) + ": " + std::string(what));
}

// Checks that the declared protobuf type fits the C++ type of the member. Numbers and booleans
// need only the right kind, as they are read through the type's own accessors. Text, device IDs,
// times and maps must be the exact type, compared by the address of its TypeOps, because the codec
// later casts the member's pointer straight to that type.
PField MakeField(const util::Table& t, const util::Field& f) {
  PField p{&f, PKind::Int, f.proto, pw::kVarint, 0, 0};
  const util::TypeOps& ty = *f.type;
  switch (f.proto_type) {
    case ProtoType::Int32:
    case ProtoType::Int64:
      if (ty.kind != Kind::Int) TableFault(t, f, "integer field of another type");
      p.kind = PKind::Int;
      break;
    case ProtoType::Enum:
      if (ty.kind != Kind::Int) TableFault(t, f, "enumeration field of another type");
      p.kind = PKind::Enum;
      break;
    case ProtoType::Bool:
      if (ty.kind != Kind::Bool) TableFault(t, f, "boolean field of another type");
      p.kind = PKind::Bool;
      break;
    case ProtoType::Double:
      if (ty.kind != Kind::Float) TableFault(t, f, "double field of another type");
      p.kind = PKind::Double;
      p.wire = pw::kFixed64;
      break;
    case ProtoType::String:
      p.wire = pw::kBytes;
      if (&ty == &util::TypeOf<std::string>()) p.kind = PKind::String;
      else if (&ty == &util::TypeOf<Strings>()) p.kind = PKind::Strings;
      else TableFault(t, f, "string field of another type");
      break;
    case ProtoType::Bytes:
      if (&ty != &util::TypeOf<protocol::DeviceID>()) TableFault(t, f, "bytes field that is not a device ID");
      p.kind = PKind::DeviceID;
      p.wire = pw::kBytes;
      break;
    case ProtoType::Timestamp:
      if (&ty != &util::TypeOf<Time>()) TableFault(t, f, "timestamp field that is not a time");
      p.kind = PKind::Time;
      p.wire = pw::kBytes;
      break;
    case ProtoType::Message:
      p.wire = pw::kBytes;
      // A message field is either one record or a list of records. In both cases only the nested
      // table is noted here; its plan is looked up when a record is walked.
      if (ty.kind == Kind::Record) {
        p.kind = PKind::Record;
        p.sub = &ty.record();
      } else if (ty.kind == Kind::List && ty.elem->kind == Kind::Record) {
        p.kind = PKind::Records;
        p.sub = &ty.elem->record();
      } else {
        TableFault(t, f, "message field that is not a record");
      }
      break;
    case ProtoType::Map:
      if (&ty != &util::TypeOf<Params>()) TableFault(t, f, "map field that is not text to text");
      p.kind = PKind::Map;
      p.wire = pw::kBytes;
      break;
    default:
      TableFault(t, f, "protobuf type without a codec");
  }
  // The field number is widened before the shift so that a large one does not overflow. Field 5
  // with wire type 2 gives 5 << 3 | 2 = 42, a single byte.
  p.key = static_cast<uint64_t>(f.proto) << 3 | p.wire;
  p.key_size = pw::VarintSize(p.key);
  return p;
}

// Plans are never erased or changed after they are stored, and each has its own allocation, so the
// returned reference stays valid and readable once the lock is released. MakeField must not call
// PlanOf: the mutex is not recursive, and a table that contains itself would never finish.
const Plan& PlanOf(const util::Table& t) {
  static std::mutex mu;
  static std::unordered_map<const util::Table*, std::unique_ptr<Plan>> plans;
  std::lock_guard lk(mu);
  auto& slot = plans[&t];
  if (!slot) {
    auto p = std::make_unique<Plan>();
    p->table = &t;
    for (const util::Field& f : t.Fields()) {
      // Number 0 marks a member that has no place in the protobuf form.
      if (f.proto == 0) continue;
      p->fields.push_back(MakeField(t, f));
    }
    // Find needs this order for its binary search, and Encode and Text take their output order
    // from it.
    std::sort(p->fields.begin(), p->fields.end(), [](const PField& a, const PField& b) { return a.number < b.number; });
    slot = std::move(p);
  }
  return *slot;
}

// Plans are made once per table; a record's codec call looks its plan up
// once and passes nested plans down through this cache of the sub-tables.
struct Codec {
  static size_t Size(const Plan& p, const void* rec);
  static char* Encode(const Plan& p, const void* rec, char* end);
  static base::Status Decode(const Plan& p, void* rec, const char* d, size_t l);
};

// Cuts the value to 32 bits and sign-extends it again, so a negative enumeration value takes ten
// bytes: -1 becomes 64 set bits. Size and Encode both go through here, which keeps their byte
// counts equal.
inline uint64_t EnumWire(int64_t v) { return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v))); }

// Each 1 is the one-byte key of field 1 or field 2. The entry "a" to "bc" takes 1 + 2 + 1 + 3 = 7
// bytes. Empty texts are still counted, since Encode writes both fields in every entry.
size_t MapEntrySize(const std::string& k, const std::string& v) { return 1 + pw::LenSize(k.size()) + 1 + pw::LenSize(v.size()); }

// Mirrors Encode case by case; a change to one needs the same change in the other, or the message
// no longer fits its buffer. Zero numbers, false and empty single texts cost nothing. Device IDs,
// times and nested records are counted even when blank, and so are empty texts inside a list,
// since dropping one would shift the entries after it.
size_t Codec::Size(const Plan& p, const void* rec) {
  size_t n = 0;
  for (const PField& pf : p.fields) {
    const void* v = pf.f->Ptr(rec);
    const util::TypeOps& ty = *pf.f->type;
    switch (pf.kind) {
      case PKind::Int:
        // A negative number is sent as its 64-bit pattern, so -1 takes ten bytes after the key.
        if (int64_t x = ty.get_int(v); x != 0) n += pf.key_size + pw::VarintSize(static_cast<uint64_t>(x));
        break;
      case PKind::Enum:
        if (int64_t x = ty.get_int(v); x != 0) n += pf.key_size + pw::VarintSize(EnumWire(x));
        break;
      case PKind::Bool:
        if (ty.get_bool(v)) n += pf.key_size + 1;
        break;
      case PKind::Double:
        // Negative zero compares equal to 0 and is left out; a NaN compares unequal and is kept.
        if (ty.get_float(v) != 0) n += pf.key_size + 8;
        break;
      case PKind::String:
        if (size_t s = static_cast<const std::string*>(v)->size(); s != 0) n += pf.key_size + pw::LenSize(s);
        break;
      case PKind::Strings:
        for (const std::string& s : *static_cast<const Strings*>(v)) n += pf.key_size + pw::LenSize(s.size());
        break;
      case PKind::DeviceID:
        n += pf.key_size + pw::LenSize(protocol::DeviceID::kLen);
        break;
      case PKind::Time:
        n += pf.key_size + pw::LenSize(TimestampSize(*static_cast<const Time*>(v)));
        break;
      case PKind::Record:
        n += pf.key_size + pw::LenSize(Size(PlanOf(*pf.sub), v));
        break;
      case PKind::Records: {
        const Plan& sub = PlanOf(*pf.sub);
        // The list accessor takes a non-const pointer; the elements are only read here.
        void* list = const_cast<void*>(v);
        for (size_t i = 0, c = ty.size(v); i < c; i++) n += pf.key_size + pw::LenSize(Size(sub, ty.at(list, i)));
        break;
      }
      case PKind::Map:
        for (const auto& [k, val] : *static_cast<const Params*>(v)) n += pf.key_size + pw::LenSize(MapEntrySize(k, val));
        break;
    }
  }
  return n;
}

// Closes a length-delimited field whose body already lies between p and end. The length goes in
// front of the body and the key in front of the length: a 3-byte body under key 0x2a becomes 2a 03
// and then the body.
inline char* LenBack(char* p, char* end, uint64_t key) {
  p = pw::PutVarintBack(p, static_cast<uint64_t>(end - p));
  return pw::PutVarintBack(p, key);
}

// Writes the record so that it finishes just before end, and returns its first byte. Going
// backwards means a nested body is complete before its length is needed, so no size has to be
// computed again. Fields are visited from the highest number down, which leaves them ascending in
// the output. The caller must provide at least Size bytes in front of end.
char* Codec::Encode(const Plan& p, const void* rec, char* end) {
  char* q = end;
  for (auto it = p.fields.rbegin(); it != p.fields.rend(); ++it) {
    const PField& pf = *it;
    const void* v = pf.f->Ptr(rec);
    const util::TypeOps& ty = *pf.f->type;
    switch (pf.kind) {
      case PKind::Int:
        if (int64_t x = ty.get_int(v); x != 0) q = pw::PutVarintBack(pw::PutVarintBack(q, static_cast<uint64_t>(x)), pf.key);
        break;
      case PKind::Enum:
        if (int64_t x = ty.get_int(v); x != 0) q = pw::PutVarintBack(pw::PutVarintBack(q, EnumWire(x)), pf.key);
        break;
      case PKind::Bool:
        if (ty.get_bool(v)) {
          *--q = '\x01';
          q = pw::PutVarintBack(q, pf.key);
        }
        break;
      case PKind::Double:
        if (double x = ty.get_float(v); x != 0) q = pw::PutVarintBack(pw::PutFixed64Back(q, pw::DoubleBits(x)), pf.key);
        break;
      case PKind::String:
        if (const auto& s = *static_cast<const std::string*>(v); !s.empty()) {
          q = pw::PutVarintBack(pw::PutLenBytesBack(q, s), pf.key);
        }
        break;
      case PKind::Strings: {
        const auto& l = *static_cast<const Strings*>(v);
        // Runs from the last element to the first so that the list reads in its own order. The
        // test before the decrement lets the unsigned index stop at 0 without wrapping.
        for (size_t i = l.size(); i-- > 0;) q = pw::PutVarintBack(pw::PutLenBytesBack(q, l[i]), pf.key);
        break;
      }
      case PKind::DeviceID:
        q = pw::PutVarintBack(pw::PutLenBytesBack(q, static_cast<const protocol::DeviceID*>(v)->View()), pf.key);
        break;
      case PKind::Time: {
        // Keeps the end of the body, since q moves to its start and LenBack needs both to work out
        // the length.
        char* e = q;
        q = LenBack(PutTimestampBack(q, *static_cast<const Time*>(v)), e, pf.key);
        break;
      }
      case PKind::Record: {
        char* e = q;
        q = LenBack(Encode(PlanOf(*pf.sub), v, q), e, pf.key);
        break;
      }
      case PKind::Records: {
        const Plan& sub = PlanOf(*pf.sub);
        void* list = const_cast<void*>(v);
        for (size_t i = ty.size(v); i-- > 0;) {
          char* e = q;
          q = LenBack(Encode(sub, ty.at(list, i), q), e, pf.key);
        }
        break;
      }
      case PKind::Map: {
        const auto& m = *static_cast<const Params*>(v);
        for (auto mi = m.rbegin(); mi != m.rend(); ++mi) {
          char* e = q;
          // Value before key, because bytes are laid down backwards; a reader meets the key as
          // field 1 (0x0a) and then the value as field 2 (0x12).
          q = pw::PutLenBytesBack(q, mi->second);
          *--q = '\x12';
          q = pw::PutLenBytesBack(q, mi->first);
          *--q = '\x0a';
          q = LenBack(q, e, pf.key);
        }
        break;
      }
    }
  }
  return q;
}

// One map entry: the key as field 1 and the value as field 2, each taken
// as length-delimited whatever its wire type; other fields are skipped;
// a missing key or value is empty text.
base::Status DecodeMapEntry(Params& m, const char* d, size_t l, size_t& i, size_t post) {
  std::string k, v;
  while (i < post) {
    size_t pre = i;
    uint64_t ek;
    if (int r = pw::ReadVarint(d, l, i, ek)) return pw::CodeError(r);
    int32_t efn = static_cast<int32_t>(static_cast<uint32_t>(ek >> 3));
    if (efn == 1 || efn == 2) {
      size_t e;
      if (int r = pw::ReadLength(d, l, i, e)) return pw::CodeError(r);
      (efn == 1 ? k : v).assign(d + i, e - i);
      i = e;
    } else {
      // SkipField reads the key itself, so the position goes back to where that key began.
      i = pre;
      if (auto st = pw::SkipField(d, l, i, post); !st) return st;
    }
  }
  // When a key occurs in several entries, the last one read wins.
  m.insert_or_assign(std::move(k), std::move(v));
  i = post;
  return base::Ok();
}

// Merges the message into the record: fields missing from the input keep their value, a repeated
// single value takes the last one, and lists and maps grow. Pass a blank record to get the message
// alone. On an error the fields read so far stay changed, so a failed record should not be used.
base::Status Codec::Decode(const Plan& p, void* rec, const char* d, size_t l) {
  size_t i = 0;
  while (i < l) {
    size_t start = i;
    uint64_t key;
    if (int r = pw::ReadVarint(d, l, i, key)) return pw::CodeError(r);
    uint32_t wt = static_cast<uint32_t>(key & 7);
    int32_t fn = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
    // An end-group marker here closes a group that was never opened, as whole groups of unknown
    // fields are consumed by SkipField.
    if (wt == pw::kEndGroup) return base::Fail(pw::ErrEndGroup(p.table->Name()));
    if (fn <= 0) return base::Fail(pw::ErrIllegalTag(p.table->Name(), fn, wt));
    const PField* pf = p.Find(fn);
    if (pf == nullptr) {
      // Goes back to the key, which SkipField reads again. The unknown field is not stored
      // anywhere, so encoding the record afterwards loses it.
      i = start;
      if (auto st = pw::SkipField(d, l, i, l); !st) return st;
      continue;
    }
    // A known field must arrive with the wire type its plan gives it; anything else fails the
    // whole message instead of being skipped.
    if (wt != pf->wire) return base::Fail(pw::ErrWrongWireType(wt, pf->f->name));
    void* v = pf->f->Ptr(rec);
    const util::TypeOps& ty = *pf->f->type;
    if (pf->wire == pw::kVarint) {
      uint64_t x;
      if (int r = pw::ReadVarint(d, l, i, x)) return pw::CodeError(r);
      // Int keeps all 64 bits, so the ten-byte form of -1 comes back as -1. Enum keeps the low 32
      // bits and restores the sign, undoing EnumWire. For a Bool, any value but 0 is true.
      if (pf->kind == PKind::Int) ty.set_int(v, static_cast<int64_t>(x));
      else if (pf->kind == PKind::Enum) ty.set_int(v, static_cast<int32_t>(static_cast<uint32_t>(x)));
      else ty.set_bool(v, x != 0);
      continue;
    }
    if (pf->wire == pw::kFixed64) {
      if (l - i < 8) return base::Fail(pw::ErrUnexpectedEOF());
      ty.set_float(v, pw::BitsDouble(pw::LoadFixed64(d + i)));
      i += 8;
      continue;
    }
    size_t post;
    // From here on the field is length-delimited. post is the index just past its payload, and the
    // loop resumes there whichever case handled the bytes.
    if (int r = pw::ReadLength(d, l, i, post)) return pw::CodeError(r);
    std::string_view b(d + i, post - i);
    switch (pf->kind) {
      case PKind::String:
        static_cast<std::string*>(v)->assign(b);
        break;
      case PKind::Strings:
        static_cast<Strings*>(v)->emplace_back(b);
        break;
      case PKind::DeviceID:
        if (auto st = static_cast<protocol::DeviceID*>(v)->Unmarshal(b); !st) return st;
        break;
      case PKind::Time:
        if (auto st = DecodeTimestamp(*static_cast<Time*>(v), b.data(), b.size()); !st) return st;
        break;
      case PKind::Record:
        // Decodes into the member as it stands, so a record field sent in two pieces ends up with
        // both merged.
        if (auto st = Decode(PlanOf(*pf->sub), v, b.data(), b.size()); !st) return st;
        break;
      case PKind::Records:
        // The new element joins the list before it is decoded, and remains there if decoding
        // fails.
        if (auto st = Decode(PlanOf(*pf->sub), ty.append(v), b.data(), b.size()); !st) return st;
        break;
      case PKind::Map:
        if (auto st = DecodeMapEntry(*static_cast<Params*>(v), d, l, i, post); !st) return st;
        break;
      // Not reached: the varint and fixed64 kinds were dealt with above.
      default:
        break;
    }
    i = post;
  }
  return base::Ok();
}

// The schema's view of a table: its message, for names in the text form.
const detail::SchemaMessage& MessageOf(const util::Table& t) {
  const detail::SchemaMessage* m = detail::GetSchema().Message(ProtoTypeName(t));
  // A table without a message in the schema cannot be printed or described, so this is treated as
  // a programming mistake.
  if (m == nullptr) util::Fatal("config protobuf: no schema message for " + std::string(t.Name()));
  return *m;
}

std::string_view EnumValueName(const detail::SchemaField* sf, int32_t v) {
  // Type names carry a leading dot, which is cut off for the lookup; anything shorter than two
  // characters holds no name. An unknown enumeration or value gives an empty view, and the caller
  // passes the number to the writer as well.
  if (sf == nullptr || sf->type_name.size() < 2) return {};
  const auto* e = pw::Registry::Global().FindEnum(std::string_view(sf->type_name).substr(1));
  if (e == nullptr) return {};
  auto it = e->names.find(v);
  return it == e->names.end() ? std::string_view() : std::string_view(it->second);
}

// Follows the omission rules of Encode, so a field appears in the text exactly when it would be
// sent. Names come from the schema, with the table's own name as the fallback.
void Text(const Plan& p, const void* rec, pw::TextWriter& w) {
  const detail::SchemaMessage& m = MessageOf(*p.table);
  for (const PField& pf : p.fields) {
    const detail::SchemaField* sf = m.Field(pf.number);
    const std::string_view name = sf != nullptr ? std::string_view(sf->name) : pf.f->name;
    const void* v = pf.f->Ptr(rec);
    const util::TypeOps& ty = *pf.f->type;
    switch (pf.kind) {
      case PKind::Int:
        if (int64_t x = ty.get_int(v); x != 0) w.Int(name, x);
        break;
      case PKind::Enum:
        if (int64_t x = ty.get_int(v); x != 0) {
          int32_t e = static_cast<int32_t>(x);
          w.Enum(name, e, EnumValueName(sf, e));
        }
        break;
      case PKind::Bool:
        if (ty.get_bool(v)) w.Bool(name, true);
        break;
      case PKind::Double:
        if (double x = ty.get_float(v); x != 0) w.Double(name, x);
        break;
      case PKind::String:
        if (const auto& s = *static_cast<const std::string*>(v); !s.empty()) w.Bytes(name, s);
        break;
      case PKind::Strings:
        for (const std::string& s : *static_cast<const Strings*>(v)) w.Bytes(name, s);
        break;
      case PKind::DeviceID:
        w.Bytes(name, static_cast<const protocol::DeviceID*>(v)->View());
        break;
      case PKind::Time: {
        const Time& t = *static_cast<const Time*>(v);
        // A time prints as a nested block in which zero parts are left out, so the Unix epoch
        // itself gives an empty block.
        w.Begin(name);
        if (t.UnixSec() != 0) w.Int("seconds", t.UnixSec());
        if (t.Nanos() != 0) w.Int("nanos", t.Nanos());
        w.End();
        break;
      }
      case PKind::Record:
        w.Begin(name);
        Text(PlanOf(*pf.sub), v, w);
        w.End();
        break;
      case PKind::Records: {
        const Plan& sub = PlanOf(*pf.sub);
        void* list = const_cast<void*>(v);
        for (size_t i = 0, c = ty.size(v); i < c; i++) {
          w.Begin(name);
          Text(sub, ty.at(list, i), w);
          w.End();
        }
        break;
      }
      case PKind::Map:
        for (const auto& [k, val] : *static_cast<const Params*>(v)) {
          // Each map entry becomes a block of its own under the field's name, with key and value
          // printed even when empty.
          w.Begin(name);
          w.Bytes("key", k);
          w.Bytes("value", val);
          w.End();
        }
        break;
    }
  }
}

template <typename R>
std::unique_ptr<pw::Record> New() {
  return std::make_unique<ProtoRecord<R>>();
}

// The registry's factory of each record.
const std::unordered_map<std::string, pw::Registry::Factory>& Factories() {
  // RegisterSchema looks up each message of the schema here and stops the program if one is
  // absent, so a new message needs an entry under its full "config." name.
  static const std::unordered_map<std::string, pw::Registry::Factory> f = {
      {"config.Configuration", &New<Configuration>},
      {"config.Defaults", &New<Defaults>},
      {"config.Size", &New<Size>},
      {"config.FolderDeviceConfiguration", &New<FolderDeviceConfiguration>},
      {"config.FolderConfiguration", &New<FolderConfiguration>},
      {"config.DeviceConfiguration", &New<DeviceConfiguration>},
      {"config.GUIConfiguration", &New<GUIConfiguration>},
      {"config.LDAPConfiguration", &New<LDAPConfiguration>},
      {"config.OptionsConfiguration", &New<OptionsConfiguration>},
      {"config.VersioningConfiguration", &New<VersioningConfiguration>},
      {"config.ObservedFolder", &New<ObservedFolder>},
      {"config.ObservedDevice", &New<ObservedDevice>},
  };
  return f;
}

}  // namespace

const base::Error& ErrDestinationTooShort() {
  static const base::Error e("destination too short");
  return e;
}

std::string ProtoTypeName(const util::Table& t) { return "config." + std::string(t.Name()); }

size_t ProtoSize(const util::Table& t, const void* record) { return Codec::Size(PlanOf(t), record); }

// The message occupies the bytes from the returned pointer up to end. Size the buffer with
// ProtoSize, and do not change the record between the two calls.
char* ProtoEncodeBack(const util::Table& t, const void* record, char* end) {
  return Codec::Encode(PlanOf(t), record, end);
}

base::Status ProtoDecode(const util::Table& t, void* record, const char* d, size_t l) {
  return Codec::Decode(PlanOf(t), record, d, l);
}

std::string ProtoText(const util::Table& t, const void* record) {
  pw::TextWriter w;
  // Goes through WriteText and not straight to Text, so that the registry is filled before
  // enumeration names are looked up.
  detail::WriteText(t, record, w);
  return w.Take();
}

protowire::DescriptorRef ProtoDescriptor(const util::Table& t) {
  const detail::SchemaMessage& m = MessageOf(t);
  // The descriptor covers a whole schema file; the index picks this table's message within it.
  return {detail::GetSchema().File(m.file)->descriptor_gz, m.index};
}

// Can be called from several threads and as often as wanted: the first call does the work, and
// others wait until it has finished.
void RegisterSchema() {
  static std::once_flag once;
  std::call_once(once, [] {
    protocol::RegisterSchema();
    pw::Registry& r = pw::Registry::Global();
    const detail::Schema& s = detail::GetSchema();
    for (const detail::SchemaFile& f : s.files) {
      // The filesystem package's enumerations are registered here unless
      // that package registered them itself.
      bool foreign = !f.path.starts_with("lib/config/");
      for (const std::string& name : f.enums) {
        if (foreign && r.FindEnum(name) != nullptr) continue;
        pw::Registry::Enum e;
        for (const auto& [number, value] : s.Enum(name)->names) {
          // Stored in both directions; EnumValueName uses the one from number to name.
          e.names.emplace(number, value);
          e.values.emplace(value, number);
        }
        r.RegisterEnum(name, std::move(e));
      }
      for (const std::string& name : f.messages) {
        auto it = Factories().find(name);
        if (it == Factories().end()) util::Fatal("config protobuf: no record for " + name);
        r.RegisterType(name, it->second);
        // Map entries have a message type in the schema but no record of their own, hence the null
        // factory; the codec handles them inside the map field.
        for (const std::string& entry : s.Message(name)->map_entries) r.RegisterType(entry, nullptr);
      }
      r.RegisterFile(f.path, f.descriptor_gz);
    }
  });
}

namespace detail {

void WriteText(const util::Table& t, const void* record, protowire::TextWriter& w) {
  RegisterSchema();  // the enumerations' value names
  Text(PlanOf(t), record, w);
}

void WriteJson(const util::Table& t, const void* record, quillora::base::JsonWriter& w) {
  // The encoded text goes into the writer unchanged as one complete value.
  w.Raw(EncodeJSON(t, record));
}

base::Status ReadJson(const util::Table& t, void* record, const nlohmann::json& j) {
  // DecodeJSON takes text, so the parsed tree is written out and parsed again; this way nested and
  // top-level records follow the same decoding rules.
  return DecodeJSON(j.dump(), t, record);
}

}  // namespace detail

}  // namespace talvorine::config
