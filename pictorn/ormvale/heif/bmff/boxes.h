// The box kinds a HEIF still image needs, parsed from their payloads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pictorn/ormvale/heif/bmff/box.h"

namespace pictorn::ormvale::heif::bmff {

// Common part of every parsed kind: the header of the box it came from.
struct ParsedBox {
  // Parsed boxes are passed around as pointers to this base and cast down with
  // dynamic_pointer_cast, which needs a polymorphic type.
  virtual ~ParsedBox() = default;
  // Names the kind in error messages, such as the one for a wrong first child of iprp.
  virtual std::string_view KindName() const = 0;
  BoxType type;
  // The size as declared in the header, which may be 0 for a box running to the end or more than
  // the bytes really present.
  int64_t size = 0;
};

// Base of the kinds whose payload opens with a version byte and 24 bits of flags. Several parsers
// choose field widths by these.
struct FullBox : ParsedBox {
  uint8_t Version = 0;
  uint32_t Flags = 0;
};

// Returns the spelling of the argument, so the name given must be that of the enclosing struct.
#define PICTORN_KIND(name) \
  std::string_view KindName() const override { return #name; }

struct FileTypeBox : ParsedBox {
  PICTORN_KIND(FileTypeBox)
  std::string MajorBrand, MinorVersion;
  // Four characters each, in stored order; an incomplete group at the end is left out.
  std::vector<std::string> Compatible;
};

// Holds its children unparsed; they are parsed one by one when the file's metadata is collected.
struct MetaBox : FullBox {
  PICTORN_KIND(MetaBox)
  std::vector<Box> Children;
};

struct HandlerBox : FullBox {
  PICTORN_KIND(HandlerBox)
  std::string HandlerType, Name;
};

struct DataInformationBox : ParsedBox {
  PICTORN_KIND(DataInformationBox)
  std::vector<Box> Children;
};

struct DataReferenceBox : FullBox {
  PICTORN_KIND(DataReferenceBox)
  uint32_t EntryCount = 0;
  // May differ in number from EntryCount, which is only the declared value.
  std::vector<Box> Children;
};

struct PrimaryItemBox : FullBox {
  PICTORN_KIND(PrimaryItemBox)
  uint16_t ItemID = 0;
};

struct ItemInfoEntry : FullBox {
  PICTORN_KIND(ItemInfoEntry)
  uint16_t ItemID = 0, ProtectionIndex = 0;
  // ContentType and ContentEncoding are filled only for the item type "mime", and ItemURIType only
  // for "uri " with its trailing space. Otherwise they stay empty.
  std::string ItemType, Name, ContentType, ContentEncoding, ItemURIType;
};

struct ItemInfoBox : FullBox {
  PICTORN_KIND(ItemInfoBox)
  uint32_t Count = 0;
  // Only children that parsed as item entries, so the size can differ from Count.
  std::vector<std::shared_ptr<const ItemInfoEntry>> ItemInfos;
};

// For data in the file the offset is added to the item's BaseOffset. Both values come straight
// from the payload and must be checked against the source before use.
struct OffsetLength {
  uint64_t Offset = 0, Length = 0;
};

struct ItemLocationBoxEntry {
  uint16_t ItemID = 0;
  // 1 places the data in the idat box; 0, also the value for version 0 boxes, in the file itself.
  uint8_t ConstructionMethod = 0;
  uint16_t DataReferenceIndex = 0;
  uint64_t BaseOffset = 0;
  uint16_t ExtentCount = 0;
  // As many as ExtentCount in a successfully parsed box, since a missing extent fails it.
  std::vector<OffsetLength> Extents;
};

struct ItemLocationBox : FullBox {
  PICTORN_KIND(ItemLocationBox)
  uint8_t offsetSize = 0, lengthSize = 0, baseOffsetSize = 0, indexSize = 0;
  uint16_t ItemCount = 0;
  std::vector<ItemLocationBoxEntry> Items;
};

struct ItemReferenceEntry {
  BoxType type;  // the reference type, e.g. "dimg"
  int64_t size = 0;
  uint32_t FromItemID = 0;
  uint16_t Count = 0;
  // Always Count elements after parsing. A zero may stand for an ID that the entry announced but
  // did not contain.
  std::vector<uint32_t> ToItemIDs;
};

struct ItemReferenceBox : FullBox {
  PICTORN_KIND(ItemReferenceBox)
  std::vector<ItemReferenceEntry> ItemRefs;
};

struct ItemPropertyContainerBox : ParsedBox {
  // Unparsed, in stored order; ItemProperty::Index refers to these positions.
  PICTORN_KIND(ItemPropertyContainerBox)
  std::vector<Box> Properties;
};

struct ItemProperty {
  bool Essential = false;
  // Counts from 1, so 3 means the third property and 0 means none. At most 0x7fff, or 0x7f in the
  // narrow form, and not checked against the container while parsing.
  uint16_t Index = 0;
};

struct ItemPropertyAssociationItem {
  // Wide enough for both forms: 16 bits in version 0 and 32 in later versions.
  uint32_t ItemID = 0;
  int AssociationsCount = 0;
  std::vector<ItemProperty> Associations;
};

struct ItemPropertyAssociation : FullBox {
  PICTORN_KIND(ItemPropertyAssociation)
  uint32_t EntryCount = 0;
  std::vector<ItemPropertyAssociationItem> Entries;
};

// After a successful parse PropertyContainer is set and Associations has at least one element.
struct ItemPropertiesBox : ParsedBox {
  PICTORN_KIND(ItemPropertiesBox)
  std::shared_ptr<const ItemPropertyContainerBox> PropertyContainer;
  std::vector<std::shared_ptr<const ItemPropertyAssociation>> Associations;
};

struct ImageSpatialExtentsProperty : FullBox {
  PICTORN_KIND(ImageSpatialExtentsProperty)
  uint32_t ImageWidth = 0, ImageHeight = 0;
};

struct ImageRotation : ParsedBox {
  PICTORN_KIND(ImageRotation)
  uint8_t Angle = 0;
};

struct ImageMirror : ParsedBox {
  PICTORN_KIND(ImageMirror)
  uint8_t Mirror = 0;
};

struct ItemDataBox : ParsedBox {
  // The whole payload, copied. Items with construction method 1 are cut out of it by offset and
  // length.
  PICTORN_KIND(ItemDataBox)
  std::string Data;
};

// The fixed part ahead of the arrays. Fields that share a byte are already split and shifted down,
// so they hold small plain numbers.
struct hevcConfig {
  uint8_t version = 0, generalProfileSpace = 0, generalTierFlag = 0, generalProfileIdc = 0;
  uint32_t generalProfileCompatibilityFlags = 0;
  uint8_t generalLevelIdc = 0;
  uint16_t minSpatialSegmentationIdc = 0;
  uint8_t parallelismType = 0, chromaFormat = 0, bitDepthLuma = 0, bitDepthChroma = 0;
  uint16_t avgFrameRate = 0;
  uint8_t constantFrameRate = 0, numTemporalLayers = 0, temporalIdNested = 0;
};

// Units of one type; empty ones are dropped while parsing, so a stored unit has at least one byte.
struct hevcNalArray {
  uint8_t completeness = 0, unitType = 0;
  std::vector<std::string> units;
};

struct ItemHevcConfigBox : ParsedBox {
  PICTORN_KIND(ItemHevcConfigBox)
  hevcConfig config;
  std::vector<hevcNalArray> nalArray;
  // The parameter-set units, each after its length as 4 bytes big-endian.
  std::string AsHeader() const;
};

#undef PICTORN_KIND

// Parses a box of a known kind from its payload; "heif: unknown box" when
// the kind has no parser.
Result<std::shared_ptr<const ParsedBox>> ParsePayload(const Box& b, bufReader& br);

// The error of a kind without a parser.
const Error& ErrUnknownBox();

}  // namespace pictorn::ormvale::heif::bmff
