// Bounds on what one message of a peer may make us hold. A frame of a few
// kilobytes can decompress to gigabytes, and a record of two bytes on the
// wire takes hundreds in memory; the reader refuses such messages before
// it allocates for them, and the connection ends with the reason.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/base/error.h"
#include "talvorine/lib/protocol/messages.h"

namespace talvorine::protocol {

namespace base = quillora::base;

// The largest message, in encoded bytes after decompression. Far above
// what a block (16 MiB at most) or an index batch needs.
inline constexpr int64_t kDefaultMaxMessageSize = int64_t(64) << 20;
// The most file records one index or index update message may carry.
// Our senders send batches of about a thousand.
inline constexpr int64_t kDefaultMaxIndexRecords = 10000;
// The memory the decoded records of one message may take, as a multiple
// of the message size limit.
inline constexpr int64_t kDecodedSizeFactor = 4;

// Process-wide; set at start (at least 1).
void SetMaxMessageSize(int64_t n);
int64_t MaxMessageSize();
void SetMaxIndexRecords(int64_t n);
int64_t MaxIndexRecords();

// An upper estimate of the memory the message of type t encoded in body
// takes once decoded (its records, their lists and byte strings), and the
// file records it carries. Only the wire is read; a malformed body is
// measured up to where it breaks (the decoder then fails there).
struct DecodedSize {
  int64_t bytes = 0;
  int64_t records = 0;
};
DecodedSize EstimateDecodedSize(MessageType t, std::string_view body);

// Refuses a body that would decode to more than the limits allow.
base::Status CheckDecodedSize(MessageType t, std::string_view body);

}  // namespace talvorine::protocol
