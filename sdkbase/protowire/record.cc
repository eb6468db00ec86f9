/*
 * Builds the public encode, merge and text calls from the virtual methods of each generated
 * record. Encoding runs from the end of a buffer to its front, so the size must be known before
 * the first byte is written.
 */
#include "sdkbase/protowire/record.h"

#include <nlohmann/json.hpp>

#include "lib/base/json.h"
#include "sdkbase/protowire/text.h"

namespace quillora::sdkbase::protowire {

std::string Record::Marshal() const {
  // ByteSize must agree exactly with what EncodeBack writes, or the encoding would not begin at
  // the first byte.
  std::string out(ByteSize(), '\0');
  EncodeBack(out.data() + out.size(), false);
  return out;
}

std::string Record::MarshalDeterministic() const {
  std::string out(ByteSize(), '\0');
  EncodeBack(out.data() + out.size(), true);
  return out;
}

size_t Record::MarshalTo(char* buf) const {
  size_t n = ByteSize();
  EncodeBack(buf + n, false);
  return n;
}

size_t Record::MarshalToSizedBuffer(char* buf, size_t len) const {
  char* end = buf + len;
  // The length is the distance between the two ends: a 4-byte encoding in a 10-byte buffer starts
  // at offset 6 and returns 4.
  return static_cast<size_t>(end - EncodeBack(end, false));
}

size_t Record::XXX_Marshal(char* buf, bool deterministic) const {
  size_t n = ByteSize();
  EncodeBack(buf + n, deterministic);
  return n;
}

// The source is encoded in full before this record changes.
void Record::XXX_Merge(const Record& src) {
  // Merging is decoding the source's encoding into this record: scalars
  // that are set replace, nested records merge, lists and maps grow.
  std::string data = src.Marshal();
  (void)MergeFrom(data.data(), data.size());
}

std::string Record::String() const {
  TextWriter w;
  WriteText(w);
  return w.Take();
}

std::string Record::MarshalJson() const {
  base::JsonWriter w;
  WriteJson(w);
  return w.Take();
}

base::Status Record::UnmarshalJson(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Fail("invalid JSON");
  return ReadJson(j);
}

}  // namespace quillora::sdkbase::protowire
