/*
 * Converts the records exchanged by the relay to and from JSON and builds the keys that chunks are
 * stored under. Writing goes straight through a JsonWriter in a fixed field order. Reading first
 * parses the text into a tree that must be an object, then fills a fresh record field by field
 * with the Read helpers, stopping at the first error. A key that is absent or null leaves the
 * field's default, and unknown keys are ignored because fields are looked up by name.
 */
#include "chunkrelay/types/types.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "lib/base/json.h"

namespace quillora::chunkrelay::types {

namespace {

// Shared by the standalone form and the nested fileInfo object. All three keys are written, even
// for a record left at its defaults.
void WriteInfo(base::JsonWriter& w, const StorageFileInfo& v) {
  w.BeginObject();
  w.Field("TotalSize", v.TotalSize);
  w.Key("ModTime").Time(v.ModTime);
  w.Field("Hash1", v.Hash1);
  w.EndObject();
}

// An empty list leaves out its key as well; ReadList takes a missing key as no entries, so the
// round trip still holds.
void WriteList(base::JsonWriter& w, std::string_view key, const std::vector<int64_t>& v) {
  if (v.empty()) return;
  w.Key(key).BeginArray();
  for (int64_t n : v) w.Int(n);
  w.EndArray();
}

// Only ever clears ok and never sets it, so a run of calls can share one flag that is tested once
// at the end. The bounds check comes first, which lets callers pass positions the text may not
// reach.
int Digits(std::string_view s, size_t at, size_t n, bool& ok) {
  int v = 0;
  if (at + n > s.size()) {
    ok = false;
    return 0;
  }
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "2006-01-02T15:04:05.999999999Z07:00" and its forms without a fraction.
base::Result<base::TimePoint> ParseTime(std::string_view s) {
  // The length test has to come first, as it guards the indexing after it. 20 is the shortest
  // form: 19 characters of date and time plus a Z.
  bool ok = s.size() >= 20 && s[4] == '-' && s[7] == '-' && (s[10] == 'T' || s[10] == 't') && s[13] == ':' &&
            s[16] == ':';
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
  tm.tm_year = Digits(s, 0, 4, ok) - 1900;
  tm.tm_mon = Digits(s, 5, 2, ok) - 1;
  tm.tm_mday = Digits(s, 8, 2, ok);
  tm.tm_hour = Digits(s, 11, 2, ok);
  tm.tm_min = Digits(s, 14, 2, ok);
  tm.tm_sec = Digits(s, 17, 2, ok);
  size_t i = 19;
  int64_t nanos = 0;
  if (ok && i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are consumed but dropped, so finer fractions are truncated, not
      // rounded.
      if (n < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++n;
      }
      ++i;
    }
    if (n == 0) ok = false;
    // Scales a short fraction up to nanoseconds: .25 gives 25 with n = 2, and seven more factors
    // of ten make 250000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  int64_t offset = 0;
  // A closing Z means UTC, so offset stays 0 and the branch has nothing to do; text after the Z
  // fails the test and ends in the error branch.
  if (ok && i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
  } else if (ok && i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    // +05:30 gives (5 * 60 + 30) * 60 = 19800 seconds. Digits may still clear ok here, which is
    // why ok is tested again below.
    offset = (Digits(s, i + 1, 2, ok) * 60 + Digits(s, i + 4, 2, ok)) * 60;
    if (s[i] == '-') offset = -offset;
  } else {
    ok = false;
  }
  if (!ok || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60) {
    return base::Fail(fmt::format("parsing time \"{}\": not an RFC 3339 time", s));
  }
  // timegm reads the fields as UTC, so the zone's offset is taken away: 12:00 at +05:30 becomes
  // 06:30 UTC. A second of 60 passes the check above and rolls over into the next minute.
  int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  return base::TimePoint(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos));
}

using Json = nlohmann::json;

// Expects j to be an object; Parse and ReadInfo make sure of that. Numbers written with a
// fraction, such as 5.0, and numbers in quotes are refused, not converted.
base::Status ReadInt(const Json& j, std::string_view key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return base::Ok();
  }
  return base::Fail(fmt::format("json: cannot unmarshal into field {} of type int64", key));
}

base::Status ReadU32(const Json& j, std::string_view key, uint32_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  // The parser stores a negative number as signed, so the first test refuses it; the second
  // refuses 4294967296 and above, which the cast would otherwise wrap.
  if (it->is_number_unsigned() && it->get<uint64_t>() <= UINT32_MAX) {
    out = static_cast<uint32_t>(it->get<uint64_t>());
    return base::Ok();
  }
  return base::Fail(fmt::format("json: cannot unmarshal into field {} of type uint32", key));
}

base::Status ReadBool(const Json& j, std::string_view key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (it->is_boolean()) {
    out = it->get<bool>();
    return base::Ok();
  }
  return base::Fail(fmt::format("json: cannot unmarshal into field {} of type bool", key));
}

base::Status ReadText(const Json& j, std::string_view key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (it->is_string()) {
    out = it->get<std::string>();
    return base::Ok();
  }
  return base::Fail(fmt::format("json: cannot unmarshal into field {} of type string", key));
}

base::Status ReadList(const Json& j, std::string_view key, std::vector<int64_t>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_array()) return base::Fail(fmt::format("json: cannot unmarshal into field {} of type []int64", key));
  // Appends to out, so callers pass an empty list. A bad element, null included, fails the whole
  // read; entries already added go away with the record the caller drops.
  for (const Json& e : *it) {
    if (!e.is_number_integer()) return base::Fail(fmt::format("json: cannot unmarshal into field {} of type int64", key));
    out.push_back(e.get<int64_t>());
  }
  return base::Ok();
}

// With an empty key j itself is the record; otherwise it is looked up under key, and a missing or
// null entry keeps the defaults.
base::Status ReadInfo(const Json& j, std::string_view key, StorageFileInfo& out) {
  const Json* o = &j;
  if (!key.empty()) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return base::Ok();
    o = &*it;
  }
  if (!o->is_object()) return base::Fail("json: cannot unmarshal into StorageFileInfo");
  if (auto s = ReadInt(*o, "TotalSize", out.TotalSize); !s) return s;
  if (auto s = ReadText(*o, "Hash1", out.Hash1); !s) return s;
  std::string t;
  if (auto s = ReadText(*o, "ModTime", t); !s) return s;
  // An absent, null or empty ModTime leaves the default time; any other text has to parse.
  if (!t.empty()) {
    auto tp = ParseTime(t);
    if (!tp) return base::Fail(tp.error());
    out.ModTime = *tp;
  }
  return base::Ok();
}

base::Result<Json> Parse(std::string_view text) {
  // The last argument turns exceptions off, so bad text comes back as a discarded value that the
  // next line turns into an error.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Fail("invalid JSON");
  if (!j.is_object()) return base::Fail("json: cannot unmarshal a non-object");
  return j;
}

}  // namespace

std::string ToJson(const StorageFileInfo& v) {
  base::JsonWriter w;
  WriteInfo(w, v);
  return w.Take();
}

std::string ToJson(const DownloaderUnique& v) {
  base::JsonWriter w;
  w.BeginObject().Field("RangerID", v.RangerID).Field("DownloaderID", v.DownloaderID).Field("RangerTick", v.RangerTick);
  w.EndObject();
  return w.Take();
}

std::string ToJson(const DataFromDownloader& v) {
  base::JsonWriter w;
  w.BeginObject();
  w.FieldOmit("requestID", uint64_t{v.RequestID});
  WriteList(w, "pendingChunks", v.PendingChunks);
  w.FieldOmit("readDone", v.ReadDone).FieldOmit("doneFrom", v.DoneFrom);
  w.FieldOmit("newCreated", v.NewCreated).FieldOmit("finished", v.Finished);
  w.FieldOmit("errStr", v.ErrStr).FieldOmit("sealKey", v.SealKey);
  w.Key("fileInfo");
  WriteInfo(w, v.FileInfo);
  w.EndObject();
  return w.Take();
}

// These keys must stay spelled as in DataFromUploaderFromJson: a mismatch raises no error there,
// it just leaves the field at its default.
std::string ToJson(const DataFromUploader& v) {
  base::JsonWriter w;
  w.BeginObject();
  w.FieldOmit("requestID", uint64_t{v.RequestID});
  WriteList(w, "dones", v.Dones);
  w.FieldOmit("uploadSpeed", v.UploadSpeed).FieldOmit("pendingFrom", v.PendingFrom);
  w.FieldOmit("relayIP", v.RelayIP).FieldOmit("errStr", v.ErrStr);
  w.Key("fileInfo");
  WriteInfo(w, v.FileInfo);
  w.EndObject();
  return w.Take();
}

base::Result<StorageFileInfo> StorageFileInfoFromJson(std::string_view text) {
  auto j = Parse(text);
  if (!j) return base::Fail(j.error());
  StorageFileInfo v;
  if (auto s = ReadInfo(*j, "", v); !s) return base::Fail(s.error());
  return v;
}

base::Result<DownloaderUnique> DownloaderUniqueFromJson(std::string_view text) {
  auto j = Parse(text);
  if (!j) return base::Fail(j.error());
  DownloaderUnique v;
  base::Status s = ReadU32(*j, "RangerID", v.RangerID);
  // Each step runs only while s is good, so the first error is kept and the later fields are
  // skipped.
  if (s) s = ReadU32(*j, "DownloaderID", v.DownloaderID);
  if (s) s = ReadInt(*j, "RangerTick", v.RangerTick);
  if (!s) return base::Fail(s.error());
  return v;
}

base::Result<DataFromDownloader> DataFromDownloaderFromJson(std::string_view text) {
  auto j = Parse(text);
  if (!j) return base::Fail(j.error());
  DataFromDownloader v;
  base::Status s = ReadU32(*j, "requestID", v.RequestID);
  if (s) s = ReadList(*j, "pendingChunks", v.PendingChunks);
  if (s) s = ReadInt(*j, "readDone", v.ReadDone);
  if (s) s = ReadInt(*j, "doneFrom", v.DoneFrom);
  if (s) s = ReadBool(*j, "newCreated", v.NewCreated);
  if (s) s = ReadBool(*j, "finished", v.Finished);
  if (s) s = ReadText(*j, "errStr", v.ErrStr);
  if (s) s = ReadText(*j, "sealKey", v.SealKey);
  if (s) s = ReadInfo(*j, "fileInfo", v.FileInfo);
  if (!s) return base::Fail(s.error());
  return v;
}

base::Result<DataFromUploader> DataFromUploaderFromJson(std::string_view text) {
  auto j = Parse(text);
  if (!j) return base::Fail(j.error());
  DataFromUploader v;
  base::Status s = ReadU32(*j, "requestID", v.RequestID);
  if (s) s = ReadList(*j, "dones", v.Dones);
  if (s) s = ReadInt(*j, "uploadSpeed", v.UploadSpeed);
  if (s) s = ReadInt(*j, "pendingFrom", v.PendingFrom);
  if (s) s = ReadText(*j, "relayIP", v.RelayIP);
  if (s) s = ReadText(*j, "errStr", v.ErrStr);
  if (s) s = ReadInfo(*j, "fileInfo", v.FileInfo);
  if (!s) return base::Fail(s.error());
  return v;
}

std::string EscapeKeyName(std::string_view name) {
  // A name made only of dots would act as a path step, so .. becomes %2E%2E, while a.txt keeps its
  // dot.
  bool dotsOnly = name.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(name.size());
  // The unsigned type keeps bytes from 0x80 up positive, so each is written as exactly two hex
  // digits.
  for (unsigned char c : name) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                 c == '-' || (c == '.' && !dotsOnly);
    // A slash becomes %2F, which keeps the name within one key segment, and % becomes %25, so two
    // different names cannot escape to the same text.
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

base::Result<std::string> ChunkKey(const DownloaderUnique& u, int64_t chunk, std::string_view name,
                                   std::string_view hash1) {
  // Refuses a hash shorter than the prefix, so the third segment is built from exactly kHashPrefix
  // characters.
  if (hash1.size() < kHashPrefix) return base::Fail(fmt::format("hash too short for a chunk key: {:?}", hash1));
  // Integer division groups keys by spans of 86400 ticks. Tick 172805, name a/b, chunk 3 and
  // DownloaderID 7 give 2/a%2Fb/, then the escaped hash prefix, then /3_7_172805.
  return fmt::format("{}/{}/{}/{}_{}_{}", u.RangerTick / 86400, EscapeKeyName(name),
                     EscapeKeyName(hash1.substr(0, kHashPrefix)), chunk, u.DownloaderID, u.RangerTick);
}

}  // namespace quillora::chunkrelay::types
