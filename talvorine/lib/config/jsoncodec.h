// The configuration's JSON form (what the REST service reads and shows),
// for every record through its field table: one object per record with the
// JSON keys in field order; absent lists and maps as null, present ones as
// arrays and objects; enumerations, device IDs and times as their texts.
// Fields without a JSON key are never written or read.
//
// Reading matches keys without regard to letter case (an exact match
// first) and ignores unknown keys; an object decodes over what the record
// holds; an array replaces a list, each element starting from a zero
// record; null makes a list or map absent and leaves other fields alone.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "talvorine/lib/util/fields.h"

namespace talvorine::config {

namespace base = quillora::base;

std::string EncodeJSON(const util::Table& t, const void* record);

// Fails with the JSON reader's syntax error, or with "json: cannot
// unmarshal <kind> into <field> of type <type>" for a value of the wrong
// kind, or with a text form's own error.
base::Status DecodeJSON(std::string_view data, const util::Table& t, void* record);

}  // namespace talvorine::config
