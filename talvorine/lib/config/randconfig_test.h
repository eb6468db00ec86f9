// Records filled with random values through their field tables, for the
// protobuf tests: every field of every record reachable from the given one,
// lists and maps with a few entries (empty texts among them).
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "talvorine/lib/config/config.h"
#include "talvorine/lib/config/schema.h"

namespace talvorine::config::testing {

// Walks a record's field table and overwrites the fields that have a protobuf number with random
// values, descending into nested records and lists of records. Make starts from a default record
// and hands it to Fill, which picks the generator by the field's protobuf type. Every draw comes
// from the one rng, so adding, dropping or reordering a draw changes the values after it for a
// given seed. Set schema_ranges before filling, since Int and Text consult it as they draw.
struct RandomFill {
  std::mt19937_64 rng;
  // Integers within int32 and texts of valid UTF-8, as libprotobuf's own
  // codec needs them; otherwise any 64-bit integer and any bytes.
  bool schema_ranges = true;

  explicit RandomFill(uint64_t seed) : rng(seed) {}

  uint64_t U(uint64_t n) { return n == 0 ? 0 : rng() % n; }

  int64_t Int() {
    // One draw in four is 0 and one in four lies between -100 and 199, so zero, small and negative
    // values stay common beside the wide ones.
    switch (U(4)) {
      case 0: return 0;
      case 1: return static_cast<int64_t>(U(300)) - 100;
      default:
        if (schema_ranges) return static_cast<int32_t>(static_cast<uint32_t>(rng()));
        return static_cast<int64_t>(rng());
    }
  }

  std::string Text() {
    static const char* const kPieces[] = {"a", "Z", "0", " ", "\"", "\\", "\n", "<&>", "é", "€", "日本", "😀", "%"};
    std::string s;
    // Empty comes up in 5 of 16 texts: 1/4 from the first draw, and 3/4 * 1/12 when the second
    // gives 0.
    size_t n = U(4) == 0 ? 0 : U(12);
    for (size_t i = 0; i < n; i++) {
      if (!schema_ranges && U(5) == 0) {
        // A lone byte can be NUL or break a UTF-8 sequence, whereas whole pieces keep the text
        // valid.
        s += static_cast<char>(U(256));
      } else {
        s += kPieces[U(std::size(kPieces))];
      }
    }
    return s;
  }

  double Double() {
    if (U(3) == 0) return 0;
    std::uniform_real_distribution<double> d(-1e12, 1e12);
    double v = d(rng);
    return v == 0 ? 1 : v;
  }

  int32_t EnumValue(const util::Table& t, const util::Field& f) {
    const auto* m = detail::GetSchema().Message("config." + std::string(t.Name()));
    const auto* sf = m != nullptr ? m->Field(f.proto) : nullptr;
    // Type names in the schema start with a dot (".config.Size") and the keys of the enum map do
    // not, hence substr(1).
    const auto* e = sf != nullptr && !sf->type_name.empty() ? detail::GetSchema().Enum(sf->type_name.substr(1)) : nullptr;
    if (e == nullptr) return static_cast<int32_t>(U(3));  // the block exchange schema's compression: 0 to 2
    auto it = e->names.begin();
    std::advance(it, static_cast<long>(U(e->names.size())));
    return it->first;
  }

  void Fill(const util::Table& t, void* rec, int depth = 0) {
    for (const util::Field& f : t.Fields()) {
      if (f.proto == 0) continue;
      void* v = f.Ptr(rec);
      const util::TypeOps& ty = *f.type;
      switch (f.proto_type) {
        case util::ProtoType::Int32:
          ty.set_int(v, Int());
          break;
        case util::ProtoType::Enum:
          ty.set_int(v, EnumValue(t, f));
          break;
        case util::ProtoType::Bool:
          ty.set_bool(v, U(2) == 0);
          break;
        case util::ProtoType::Double:
          ty.set_float(v, Double());
          break;
        case util::ProtoType::String:
          if (ty.kind == util::Kind::String) {
            ty.set_string(v, Text());
          } else {
            auto& l = *static_cast<util::List<std::string>*>(v);
            for (size_t i = 0, n = U(4); i < n; i++) l.push_back(Text());
          }
          break;
        case util::ProtoType::Bytes: {
          std::array<uint8_t, 32> b{};
          for (auto& x : b) x = static_cast<uint8_t>(U(256));
          if (U(4) == 0) b.fill(0);
          *static_cast<protocol::DeviceID*>(v) = protocol::DeviceID(b);
          break;
        }
        case util::ProtoType::Timestamp: {
          // kZeroUnix is below zero, so the unsigned subtraction wraps to the full span of
          // seconds; the result stays within what DecodeTimestamp accepts.
          int64_t sec = Time::kZeroUnix + static_cast<int64_t>(U(253402300799ULL - Time::kZeroUnix));
          *static_cast<Time*>(v) = U(4) == 0 ? Time() : Time::Unix(sec, static_cast<int32_t>(U(1000000000)));
          break;
        }
        case util::ProtoType::Message:
          if (ty.kind == util::Kind::Record) {
            Fill(ty.record(), v, depth + 1);
          } else {
            // From depth 3 on a list gets at most one entry instead of three, which curbs the
            // growth of nested lists. Each entry is filled before the next append, so no pointer
            // into the list is held across one.
            for (size_t i = 0, n = depth > 2 ? U(2) : U(4); i < n; i++) Fill(ty.elem->record(), ty.append(v), depth + 1);
          }
          break;
        case util::ProtoType::Map: {
          auto& m = *static_cast<util::Map<std::string, std::string>*>(v);
          for (size_t i = 0, n = U(4); i < n; i++) m[Text()] = Text();
          break;
        }
        default:
          break;
      }
    }
  }

  template <util::Record R>
  R Make() {
    R r;
    Fill(R::FieldTable(), &r);
    return r;
  }
};

}  // namespace talvorine::config::testing
