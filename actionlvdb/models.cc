/*
 * Turns the recent-files and favourites records into JSON text. Each ToJson builds its own writer
 * and hands back the finished string, so a list reply serialises its entries one by one and
 * splices their text into its own "entries" array.
 */
#include "actionlvdb/models.h"

#include "lib/base/json.h"

namespace quillora::actionlvdb {
namespace {

// The writer must stand inside an open object, since this adds a key to it. An empty vector still
// gives "entries":[].
template <typename T>
void WriteEntries(base::JsonWriter& w, const std::vector<T>& entries) {
  w.Key("entries").BeginArray();
  // ToJson already returns finished JSON, so it goes in raw rather than as a string value.
  for (const auto& e : entries) w.Raw(e.ToJson());
  w.EndArray();
}

}  // namespace

// A record with nothing set comes out as {}; a Mode of 0 therefore looks the same to the reader as
// no mode at all.
std::string RecentAction::ToJson() const {
  base::JsonWriter w;
  w.BeginObject()
      .FieldOmit("createTime", CreateTime)
      .FieldOmit("fileType", FileType)
      .FieldOmit("iconType", IconType)
      .FieldOmit("id", Id)
      .FieldOmit("mode", static_cast<uint64_t>(Mode))
      .FieldOmit("modifiedTick", ModifiedTick)
      .FieldOmit("modifiedTime", ModifiedTime)
      .FieldOmit("name", Name)
      .FieldOmit("rights", Rights)
      .FieldOmit("rootPath", RootPath)
      .FieldOmit("size", Size)
      .EndObject();
  return w.Take();
}

std::string RecentActionGroup::ToJson() const {
  base::JsonWriter w;
  w.BeginObject().Field("action", Action);
  WriteEntries(w, Entries);
  // The count comes from its own field, not from Entries.size(), so whoever fills the group must
  // set both. These keys are written even when empty or zero.
  w.Field("entryCount", EntryCount)
      .Field("iconType", IconType)
      .Field("id", Id)
      .Field("rootPath", RootPath)
      .Field("title", Title)
      .EndObject();
  return w.Take();
}

std::string RecentActionListResponse::ToJson() const {
  base::JsonWriter w;
  w.BeginObject();
  // The envelope writes into the object just opened, which puts its keys beside "result", not
  // inside it.
  Envelope.WriteFields(w);
  w.Key("result").BeginObject();
  WriteEntries(w, Entries);
  // The first EndObject closes "result", the second the whole reply.
  w.FieldOmit("next", Next).EndObject().EndObject();
  return w.Take();
}

std::string RecentActionGroupListResponse::ToJson() const {
  base::JsonWriter w;
  w.BeginObject();
  Envelope.WriteFields(w);
  w.Key("result").BeginObject();
  WriteEntries(w, Entries);
  w.EndObject().EndObject();
  return w.Take();
}

std::string StarActionListResponse::ToJson() const {
  base::JsonWriter w;
  w.BeginObject();
  Envelope.WriteFields(w);
  w.Key("result").BeginObject();
  WriteEntries(w, Entries);
  w.FieldOmit("next", Next).EndObject().EndObject();
  return w.Take();
}

}  // namespace quillora::actionlvdb
