// The request and reply records of the file API's JSON routes: the bodies
// of the file operations, searches, timelines and stars, and the "result"
// objects of their replies. Every reply is the envelope's keys and "result"
// (ResultResponse).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/base/json.h"
#include "lib/base/jsonrec.h"
#include "sdkbase/models/listing.h"
#include "sdkbase/models/response.h"

namespace quillora::sdkbase::models {

// A false Force and an empty Paths are both left out of the JSON, so a reader cannot tell them
// from keys that were never sent and has to treat a missing key as the default.
struct FileBasicRemoveRequest {
  std::vector<std::string> Paths;
  bool Force = false;
  // Ties each JSON key to its member; the order of the tuple is the order in which the keys are
  // written. A new member also needs an entry here, or it stays out of the JSON. JsonField and
  // kOmitEmpty can be used unqualified because listing.h brings them into this namespace.
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("paths", &FileBasicRemoveRequest::Paths, kOmitEmpty),
                      JsonField("force", &FileBasicRemoveRequest::Force, kOmitEmpty));
  }
};

struct FileBasicCreateFolderRequest {
  std::string Path;
  // Mode 0 is left out when written, so a request for mode 0 looks the same as one that gives no
  // mode.
  uint32_t Mode = 0;
  bool Force = false;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("path", &FileBasicCreateFolderRequest::Path, kOmitEmpty),
                      JsonField("mode", &FileBasicCreateFolderRequest::Mode, kOmitEmpty),
                      JsonField("force", &FileBasicCreateFolderRequest::Force, kOmitEmpty));
  }
};

// Both ends of the link are plain strings, so swapping them still compiles; the keys path and link
// are what tells them apart for the receiver.
struct FileBasicCreateSymlinkRequest {
  std::string Path;  // the link to make
  std::string Link;  // what it points to
  bool Force = false;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("path", &FileBasicCreateSymlinkRequest::Path, kOmitEmpty),
                      JsonField("link", &FileBasicCreateSymlinkRequest::Link, kOmitEmpty),
                      JsonField("force", &FileBasicCreateSymlinkRequest::Force, kOmitEmpty));
  }
};

// Copy, move and download.
struct FileBasicCopyRequest {
  std::vector<std::string> Paths;
  std::string Destination;
  // One name cannot serve several items, so it has a meaning only when Paths holds a single
  // element; left empty, the key is not sent.
  std::string SingleFileName;  // the new name when one item is copied
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("paths", &FileBasicCopyRequest::Paths, kOmitEmpty),
                      JsonField("destination", &FileBasicCopyRequest::Destination, kOmitEmpty),
                      JsonField("singleFileName", &FileBasicCopyRequest::SingleFileName, kOmitEmpty));
  }
};

struct FileBasicCopyResponseResult {
  std::vector<FileJobKey> Jobs;  // always written
  // There is no omit rule here, unlike in the requests, so a client finds the key jobs even when
  // no job was started.
  static constexpr auto JsonFields() { return std::tuple(JsonField("jobs", &FileBasicCopyResponseResult::Jobs)); }
};

// JSON numbers are decimal, so the octal mode 0755 travels as 493 (7 * 64 + 5 * 8 + 5). One Mode
// and one Recursive flag apply to the whole of Paths.
struct FileBasicChmodRequest {
  std::vector<std::string> Paths;
  uint32_t Mode = 0;
  bool Recursive = false;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("paths", &FileBasicChmodRequest::Paths, kOmitEmpty),
                      JsonField("mode", &FileBasicChmodRequest::Mode, kOmitEmpty),
                      JsonField("recursive", &FileBasicChmodRequest::Recursive, kOmitEmpty));
  }
};

struct FileBasicStatRequest {
  std::vector<std::string> Paths;
  static constexpr auto JsonFields() { return std::tuple(JsonField("paths", &FileBasicStatRequest::Paths, kOmitEmpty)); }
};

// The two numbers are decimal text, which lets an empty value differ from zero: a FileSize of "0"
// is a non-empty string and is written, while an integer 0 would be dropped by the omit rule. Text
// also keeps large values exact in readers that hold JSON numbers as doubles.
struct FileBasicCheckModTimeRequest {
  std::string Path;
  std::string ModifiedTick;  // Unix milliseconds, decimal
  std::string FileSize;      // bytes, decimal; empty: any size
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("path", &FileBasicCheckModTimeRequest::Path, kOmitEmpty),
                      JsonField("modifiedTick", &FileBasicCheckModTimeRequest::ModifiedTick, kOmitEmpty),
                      JsonField("fileSize", &FileBasicCheckModTimeRequest::FileSize, kOmitEmpty));
  }
};

// A false answer leaves its key out, so the reply then carries an empty result object. A client
// has to read the missing key as false, not as a failed check.
struct FileBasicCheckModTimeResponseResult {
  bool NeedModified = false;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("needModified", &FileBasicCheckModTimeResponseResult::NeedModified, kOmitEmpty));
  }
};

// The range is given as text so that empty and zero stay distinct. Offset "1024" with an empty
// Length covers byte 1024 to the end, whereas a Length of "0" is sent as such. The strings are not
// parsed or checked here; that is left to the code that uses the record.
struct FileBasicHashRequest {
  std::string Path;
  std::string HashType;
  std::string Offset;  // decimal; empty: 0
  std::string Length;  // decimal; empty: to the end
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("path", &FileBasicHashRequest::Path, kOmitEmpty),
                      JsonField("hashType", &FileBasicHashRequest::HashType, kOmitEmpty),
                      JsonField("offset", &FileBasicHashRequest::Offset, kOmitEmpty),
                      JsonField("length", &FileBasicHashRequest::Length, kOmitEmpty));
  }
};

// hashValue is written even when empty. The other two keys vanish when unset, so a client must not
// count on them after hashing a whole file.
struct FileBasicHashResponseResult {
  std::string HashValue;
  std::string ModifiedTick;  // ranged hashes only
  std::string FileSize;      // ranged hashes only
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("hashValue", &FileBasicHashResponseResult::HashValue),
                      JsonField("modifiedTick", &FileBasicHashResponseResult::ModifiedTick, kOmitEmpty),
                      JsonField("fileSize", &FileBasicHashResponseResult::FileSize, kOmitEmpty));
  }
};

// SingleFileName names the output here, so unlike in the copy request it applies however many
// items Paths holds.
struct FileBasicCompressRequest {
  std::vector<std::string> Paths;
  std::string Destination;
  std::string SingleFileName;  // the archive's name
  std::string CompressType;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("paths", &FileBasicCompressRequest::Paths, kOmitEmpty),
                      JsonField("destination", &FileBasicCompressRequest::Destination, kOmitEmpty),
                      JsonField("singleFileName", &FileBasicCompressRequest::SingleFileName, kOmitEmpty),
                      JsonField("compressType", &FileBasicCompressRequest::CompressType, kOmitEmpty));
  }
};

struct FileBasicDecompressRequest {
  std::string Path;  // the archive
  std::string Destination;
  // When this is empty the key is not sent, and the record names no default character set.
  std::string Encoding;  // character set of the names inside
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("path", &FileBasicDecompressRequest::Path, kOmitEmpty),
                      JsonField("destination", &FileBasicDecompressRequest::Destination, kOmitEmpty),
                      JsonField("encoding", &FileBasicDecompressRequest::Encoding, kOmitEmpty));
  }
};

// Total is a number here but text in the timeline results: 12 entries give 12 in this reply and
// "12" in those. A zero total is dropped here, while a text of "0" would be written there, so the
// two cannot share one parser without care.
struct FileBasicListResponseResult {
  std::vector<FileBasicEntry> Entries;  // always written
  std::string Next;
  int64_t Total = 0;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("entries", &FileBasicListResponseResult::Entries),
                      JsonField("next", &FileBasicListResponseResult::Next, kOmitEmpty),
                      JsonField("total", &FileBasicListResponseResult::Total, kOmitEmpty));
  }
};

// A PageSize of 0 is left out, so zero and no page size are the same request. The record sets no
// default or upper limit of its own.
struct FileBasicTimelineRequest {
  std::string RootName;
  std::string Filter;  // file type word
  std::string Position;
  int64_t PageSize = 0;
  std::string Order;
  std::string OrderBy;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("rootName", &FileBasicTimelineRequest::RootName, kOmitEmpty),
                      JsonField("filter", &FileBasicTimelineRequest::Filter, kOmitEmpty),
                      JsonField("position", &FileBasicTimelineRequest::Position, kOmitEmpty),
                      JsonField("pageSize", &FileBasicTimelineRequest::PageSize, kOmitEmpty),
                      JsonField("order", &FileBasicTimelineRequest::Order, kOmitEmpty),
                      JsonField("orderBy", &FileBasicTimelineRequest::OrderBy, kOmitEmpty));
  }
};

// An empty page still has the key entries, while facets, next and total disappear when empty.
// Total is text, so a known total of zero can be sent as "0" and differs from an unset one.
struct FileBasicTimelineResponseResult {
  std::vector<FileBasicEntry> Entries;  // always written
  std::vector<Facet> Facets;
  std::string Next;
  std::string Total;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("entries", &FileBasicTimelineResponseResult::Entries),
                      JsonField("facets", &FileBasicTimelineResponseResult::Facets, kOmitEmpty),
                      JsonField("next", &FileBasicTimelineResponseResult::Next, kOmitEmpty),
                      JsonField("total", &FileBasicTimelineResponseResult::Total, kOmitEmpty));
  }
};

// Writes the same JSON as the general timeline result does when that one has no facets.
struct FileImageTimelineResponseResult {
  std::vector<FileBasicEntry> Entries;  // always written
  std::string Next;
  std::string Total;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("entries", &FileImageTimelineResponseResult::Entries),
                      JsonField("next", &FileImageTimelineResponseResult::Next, kOmitEmpty),
                      JsonField("total", &FileImageTimelineResponseResult::Total, kOmitEmpty));
  }
};

// Position is text here but a number in RecentActionListRequest, so a position from one route does
// not fit the other. All keys are optional on the wire, and an unset criterion is simply not sent.
struct FileBasicSearchRequest {
  std::string RootName;
  std::string Filter;
  std::string Ext;
  std::string Text;
  std::string Dir;
  std::string Position;
  int64_t PageSize = 0;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("rootName", &FileBasicSearchRequest::RootName, kOmitEmpty),
                      JsonField("filter", &FileBasicSearchRequest::Filter, kOmitEmpty),
                      JsonField("ext", &FileBasicSearchRequest::Ext, kOmitEmpty),
                      JsonField("text", &FileBasicSearchRequest::Text, kOmitEmpty),
                      JsonField("dir", &FileBasicSearchRequest::Dir, kOmitEmpty),
                      JsonField("position", &FileBasicSearchRequest::Position, kOmitEmpty),
                      JsonField("pageSize", &FileBasicSearchRequest::PageSize, kOmitEmpty));
  }
};

// Zero is dropped for all three numbers, so position 0 and no position look alike to the receiver.
struct RecentActionListRequest {
  int64_t ActionGroupId = 0;
  int64_t Position = 0;
  int64_t PageSize = 0;
  static constexpr auto JsonFields() {
    return std::tuple(JsonField("actionGroupId", &RecentActionListRequest::ActionGroupId, kOmitEmpty),
                      JsonField("position", &RecentActionListRequest::Position, kOmitEmpty),
                      JsonField("pageSize", &RecentActionListRequest::PageSize, kOmitEmpty));
  }
};

struct StarAddRequest {
  std::string Path;
  static constexpr auto JsonFields() { return std::tuple(JsonField("path", &StarAddRequest::Path, kOmitEmpty)); }
};

// Uses the key paths with an array where StarAddRequest uses path with a string; one body cannot
// stand in for the other.
struct StarAddListRequest {
  std::vector<std::string> Paths;
  static constexpr auto JsonFields() { return std::tuple(JsonField("paths", &StarAddListRequest::Paths, kOmitEmpty)); }
};

// A reply: the envelope's keys, then "result" (left out when absent).
template <typename R>
struct ResultResponse {
  // Held as a member, but its keys are written straight into the reply object, beside result and
  // not nested under a key of their own.
  JSONResponse Envelope;
  // Absent and default are different replies: without a value there is no result key, while a
  // default value still writes the key with whatever fields have no omit rule.
  std::optional<R> Result;
  void WriteJson(base::JsonWriter& w) const {
    w.BeginObject();
    // Needs the object to be open already, and runs before the result so that the envelope's keys
    // come first.
    Envelope.WriteFields(w);
    // For a modification check that answers false, Result is set and this writes "result":{}; with
    // no Result the reply ends after the envelope's keys.
    if (Result) {
      w.Key("result");
      base::WriteJsonValue(w, *Result);
    }
    w.EndObject();
  }
};

using FileBasicListResponse = ResultResponse<FileBasicListResponseResult>;
using FileBasicCopyResponse = ResultResponse<FileBasicCopyResponseResult>;
using FileBasicCheckModTimeResponse = ResultResponse<FileBasicCheckModTimeResponseResult>;
using FileBasicHashResponse = ResultResponse<FileBasicHashResponseResult>;
using FileBasicTimelineResponse = ResultResponse<FileBasicTimelineResponseResult>;
using FileImageTimelineResponse = ResultResponse<FileImageTimelineResponseResult>;
using RootSearchStatusResponse = ResultResponse<RootSearchStatus>;

}  // namespace quillora::sdkbase::models
