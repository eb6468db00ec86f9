// The configuration file's XML form, for every record through its field
// table: one writer and one reader, no codec per record.
//
// Writing: no declaration; four spaces of indentation per level; a record's
// attributes in field order in its start tag, then its child elements in
// field order; an element with text only, or nothing, on one line with a
// start and an end tag (never self-closing); a list gives one element per
// entry; a map one "param" element per entry (attributes "key" and "val",
// keys in byte order); fields marked so are left out when empty, zero or
// false. Texts are escaped (&amp; &lt; &gt; &#34; &#39; &#x9; &#xA; &#xD;),
// and characters XML does not allow, like bytes that are not UTF-8, become
// U+FFFD. Floating-point numbers take their shortest form (1e+06).
//
// Reading: the root must carry the given name; elements and attributes are
// matched to fields by name and unknown ones ignored; a list gets one entry
// per element, starting from a zero record; a record element is decoded over
// what the field holds, except for records that decode from their defaults.
// Nothing after the root's end tag is read.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "talvorine/lib/util/fields.h"

namespace talvorine::config {

namespace base = quillora::base;

// Appends the record as the element `name` at nesting depth `depth` (0 for
// the root), without a line feed after it.
void AppendXML(std::string& out, const util::Table& t, const void* record, std::string_view name, int depth = 0);

// Decodes the document into the record. An input without any element fails
// with base::ErrEOF(); malformed XML with "XML syntax error on line N: ...";
// another root with "expected element type <root> but have <name>"; a value
// that does not parse with the parser's error.
base::Status DecodeXML(std::string_view data, std::string_view root, const util::Table& t, void* record);

// Appends text escaped for element content and attribute values.
void AppendEscapedXML(std::string& out, std::string_view text);

// The text as the file gives it back: characters XML cannot hold, and
// bytes that are not UTF-8, replaced by U+FFFD.
std::string XMLReadBackText(std::string_view text);

}  // namespace talvorine::config
