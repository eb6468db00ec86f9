/*
 * Decodes the descriptor sets protoc produced into lookup tables of messages, enumerations and
 * files. GetSchema runs Parse once, and Parse takes each source through Fields, a walker over one
 * level of a protobuf message that hands varint and length-delimited fields to a callback;
 * ParseMessage and ParseEnum nest further walks inside those callbacks. Names are stored fully
 * qualified without a leading dot, and the lookups expect that form. Malformed bytes go to
 * util::Fatal, not to an error result.
 */
#include "talvorine/lib/config/schema.h"

#include <zlib.h>

#include <functional>

#include "sdkbase/protowire/wire.h"
#include "talvorine/lib/util/fields.h"

namespace talvorine::config::detail {

namespace {

namespace pw = quillora::sdkbase::protowire;

// Calls fn for each field of a descriptor message: its number, its varint
// value (varint fields) or its bytes (length-delimited fields). protoc wrote
// these bytes, so anything unexpected is a fault of the build.
void Fields(std::string_view msg, const std::function<void(int32_t, uint64_t, std::string_view)>& fn) {
  const char* d = msg.data();
  size_t l = msg.size();
  size_t i = 0;
  while (i < l) {
    uint64_t key;
    if (pw::ReadVarint(d, l, i, key) != pw::kVarintOk) util::Fatal("schema descriptor: bad key");
    int32_t number = static_cast<int32_t>(key >> 3);
    switch (key & 7) {
      case pw::kVarint: {
        uint64_t v;
        if (pw::ReadVarint(d, l, i, v) != pw::kVarintOk) util::Fatal("schema descriptor: bad varint");
        // A callback sees the field number but not the wire type: here the bytes are empty, and
        // for length-delimited fields the value is 0.
        fn(number, v, {});
        break;
      }
      case pw::kBytes: {
        size_t post;
        if (pw::ReadLength(d, l, i, post) != pw::kVarintOk) util::Fatal("schema descriptor: bad length");
        fn(number, 0, std::string_view(d + i, post - i));
        i = post;
        break;
      }
      default: {
        // The key is already read, but SkipField starts from it, so i goes back by the key's size.
        // This relies on the key having its shortest encoding, which is how protoc writes it.
        size_t start = i - pw::VarintSize(key);
        i = start;
        if (!pw::SkipField(d, l, i, l)) util::Fatal("schema descriptor: bad field");
      }
    }
  }
}

std::string Gzip(std::string_view in) {
  z_stream z{};
  // 15 is the largest window, and the added 16 asks zlib for a gzip header and trailer instead of
  // its own format.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    util::Fatal("schema descriptor: deflateInit2");
  }
  // With deflateBound's worst case as room, one deflate call with Z_FINISH can end the stream, so
  // the code needs no output loop.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) util::Fatal("schema descriptor: deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// FileDescriptorProto: name 1, package 2, message_type 4, enum_type 5.
// DescriptorProto: name 1, field 2, nested_type 3, options 7 (map_entry 7).
// FieldDescriptorProto: name 1, number 3, label 4, type 5, type_name 6.
// EnumDescriptorProto: name 1, value 2 (name 1, number 2).

SchemaEnum ParseEnum(std::string_view b, const std::string& prefix, const std::string& file) {
  SchemaEnum e;
  e.file = file;
  Fields(b, [&](int32_t n, uint64_t, std::string_view v) {
    if (n == 1) e.full_name = prefix + std::string(v);
    if (n == 2) {
      std::string name;
      int32_t number = 0;
      Fields(v, [&](int32_t vn, uint64_t x, std::string_view s) {
        if (vn == 1) name = s;
        // A negative number arrives as a 64-bit varint, and its low 32 bits give it back: 2^64 - 1
        // becomes -1.
        if (vn == 2) number = static_cast<int32_t>(x);
      });
      // emplace keeps the first name when two values share a number.
      e.names.emplace(number, name);
    }
  });
  return e;
}

bool IsMapEntry(std::string_view descriptor) {
  bool map_entry = false;
  Fields(descriptor, [&](int32_t n, uint64_t, std::string_view opts) {
    if (n != 7) return;
    Fields(opts, [&](int32_t on, uint64_t x, std::string_view) {
      if (on == 7) map_entry = x != 0;
    });
  });
  return map_entry;
}

void ParseMessage(std::string_view b, const std::string& prefix, const std::string& file, int index, Schema& s) {
  SchemaMessage m;
  m.file = file;
  m.index = index;
  // The name gets a pass of its own because the nested types below need full_name as their prefix,
  // wherever the name stands in the bytes.
  Fields(b, [&](int32_t n, uint64_t, std::string_view v) {
    if (n == 1) m.full_name = prefix + std::string(v);
  });
  Fields(b, [&](int32_t n, uint64_t, std::string_view v) {
    if (n == 2) {
      SchemaField f;
      Fields(v, [&](int32_t fn, uint64_t x, std::string_view t) {
        if (fn == 1) f.name = t;
        if (fn == 3) f.number = static_cast<int32_t>(x);
        if (fn == 4) f.repeated = x == 3;
        if (fn == 5) f.type = static_cast<int32_t>(x);
        if (fn == 6) f.type_name = t;
      });
      m.fields.push_back(std::move(f));
    }
    // The recursion stores the nested type in s under its own full name, with index -1 as it has
    // no place among the top-level messages; this message keeps just the names of those flagged as
    // map entries.
    if (n == 3) {
      // Nested types are the map entries of the map fields.
      ParseMessage(v, m.full_name + ".", file, -1, s);
      std::string nested;
      Fields(v, [&](int32_t nn, uint64_t, std::string_view t) {
        if (nn == 1) nested = m.full_name + "." + std::string(t);
      });
      if (IsMapEntry(v)) m.map_entries.push_back(nested);
    }
  });
  s.messages.emplace(m.full_name, std::move(m));
}

Schema Parse() {
  Schema s;
  for (const SchemaSource& src : SchemaSources()) {
    SchemaFile f;
    f.path = src.path;
    // The descriptor set holds the one file as field 1.
    Fields(src.descriptor_set, [&](int32_t n, uint64_t, std::string_view v) {
      if (n == 1) f.descriptor = v;
    });
    std::string package;
    Fields(f.descriptor, [&](int32_t n, uint64_t, std::string_view v) {
      if (n == 2) package = v;
    });
    const std::string prefix = package + ".";
    int index = 0;
    Fields(f.descriptor, [&](int32_t n, uint64_t, std::string_view v) {
      if (n == 4) {
        ParseMessage(v, prefix, f.path, index++, s);
        Fields(v, [&](int32_t mn, uint64_t, std::string_view name) {
          if (mn == 1) f.messages.push_back(prefix + std::string(name));
        });
      }
      if (n == 5) {
        SchemaEnum e = ParseEnum(v, prefix, f.path);
        // The name is recorded first because the next line moves e away.
        f.enums.push_back(e.full_name);
        s.enums.emplace(e.full_name, std::move(e));
      }
    });
    f.descriptor_gz = Gzip(f.descriptor);
    s.files.push_back(std::move(f));
  }
  return s;
}

}  // namespace

const SchemaField* SchemaMessage::Field(int32_t number) const {
  for (const SchemaField& f : fields) {
    if (f.number == number) return &f;
  }
  return nullptr;
}

const SchemaMessage* Schema::Message(std::string_view full_name) const {
  auto it = messages.find(full_name);
  return it == messages.end() ? nullptr : &it->second;
}

const SchemaEnum* Schema::Enum(std::string_view full_name) const {
  auto it = enums.find(full_name);
  return it == enums.end() ? nullptr : &it->second;
}

const SchemaFile* Schema::File(std::string_view path) const {
  for (const SchemaFile& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

// The static is built on the first call, with concurrent first callers waiting, and stays
// constant, so the pointers that Message, Enum, File and Field return remain valid while the
// program runs.
const Schema& GetSchema() {
  static const Schema s = Parse();
  return s;
}

}  // namespace talvorine::config::detail
