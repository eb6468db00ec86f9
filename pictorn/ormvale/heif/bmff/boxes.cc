/*
 * Turns box payloads into typed objects. ParsePayload looks the box type up in a fixed table and
 * calls the matching parser, which creates its kind with make, reads the fields in stored order
 * and checks br.ok() after a run of reads before trusting them. Containers load their children
 * into memory through parseAppendBoxes; most keep them unparsed for the caller, while iinf and
 * iprp parse theirs at once and iref reads its entries itself. Counts and sizes from the payload
 * are treated as claims, so loops stop at the first failed read, and totals that few bytes could
 * inflate are capped.
 */
#include "pictorn/ormvale/heif/bmff/boxes.h"

#include <fmt/format.h>

#include <functional>
#include <map>

#include "lib/base/quote.h"

namespace pictorn::ormvale::heif::bmff {

using quillora::base::ErrEOF;
using quillora::base::Fail;
using quillora::base::Quote;

namespace {

using Parsed = Result<std::shared_ptr<const ParsedBox>>;

// Caps on what a box can make us hold: real files use a handful of each.
constexpr size_t kMaxExtents = 1 << 20;
// Counts the IDs of all entries of one iref box together. An entry can announce 65535 IDs in a few
// bytes and the room is made before they are read, so this bounds the memory to about 4 MiB.
constexpr size_t kMaxReferences = 1 << 20;

// Creates the object of a kind and copies the header of its box into it, so a parser has to fill
// in only the payload fields.
template <typename T>
std::shared_ptr<T> make(const Box& b) {
  auto p = std::make_shared<T>();
  p->type = b.Type();
  p->size = b.Size();
  return p;
}

// Reads the 4 bytes that open a versioned box. It doesn't report failure; the caller must check
// br.ok() before it acts on the version or flags.
void readFullBox(FullBox& fb, bufReader& br) {
  fb.Version = br.readUint8();
  // Two separate statements fix the order of the reads, which operands of one expression would
  // not. The 24-bit flags are put together from 1 and 2 bytes: 00 00 01 gives 1.
  uint32_t hi = br.readUint8();
  uint32_t lo = br.readUint16();
  fb.Flags = hi << 16 | lo;
}

// Returns the four bytes as they are, with no check that they are printable.
std::string readType(bufReader& br) {
  std::string s = br.readBytes(4);
  return s;
}

// The children of a container, each with its payload in memory.
Result<std::vector<Box>> parseAppendBoxes(bufReader& br) {
  std::vector<Box> out;
  // Reading starts where br stands, so a caller must take its own fields off first.
  Reader r(&br);
  for (;;) {
    auto b = r.ReadBox();
    if (!b) {
      // Plain EOF means the payload ended exactly between two children, the one normal way out. A
      // partly present header gives a different error and fails the container.
      if (b.error().Is(ErrEOF())) return out;
      br.setErr(b.error());
      return Fail(b.error());
    }
    // The children share one sequential source, so the payload is copied out before the next
    // ReadBox moves on. The limit holds for each child separately.
    auto payload = ReadAllLimited(b->Body(), kMaxInMemoryBox);
    if (!payload) {
      br.setErr(payload.error());
      return Fail(payload.error());
    }
    // The declared size is kept even when the payload is shorter or the size is 0, so it must not
    // be used as the payload length.
    out.push_back(Box::FromBytes(b->Type(), b->Size(), std::move(*payload)));
  }
}

Parsed parseFtyp(const Box& b, bufReader& br) {
  auto p = make<FileTypeBox>(b);
  p->MajorBrand = readType(br);
  p->MinorVersion = readType(br);
  if (!br.ok()) return Fail(br.err());
  auto rest = ReadAllLimited(br, kMaxInMemoryBox);
  if (!rest) return Fail(rest.error());
  // Takes whole groups of four only: with 10 bytes left it reads at 0 and 4 and leaves the last
  // two.
  for (size_t i = 0; i + 4 <= rest->size(); i += 4) p->Compatible.push_back(rest->substr(i, 4));
  return p;
}

Parsed parseMeta(const Box& b, bufReader& br) {
  auto p = make<MetaBox>(b);
  readFullBox(*p, br);
  if (!br.ok()) return Fail(br.err());
  auto ch = parseAppendBoxes(br);
  if (!ch) return Fail(ch.error());
  // The children stay unparsed, so a child of an unknown kind does not fail the meta box; the
  // caller decides what to do with it.
  p->Children = std::move(*ch);
  return p;
}

Parsed parseHdlr(const Box& b, bufReader& br) {
  auto p = make<HandlerBox>(b);
  readFullBox(*p, br);
  // The skipped runs of 4 and 12 bytes are not kept, but they must be passed over for the handler
  // type and the name to line up.
  br.discard(4);
  p->HandlerType = readType(br);
  br.discard(12);
  p->Name = br.readString();
  if (!br.ok()) return Fail(br.err());
  return p;
}

Parsed parseDinf(const Box& b, bufReader& br) {
  auto p = make<DataInformationBox>(b);
  auto ch = parseAppendBoxes(br);
  if (!ch) return Fail(ch.error());
  p->Children = std::move(*ch);
  return p;
}

Parsed parseDref(const Box& b, bufReader& br) {
  auto p = make<DataReferenceBox>(b);
  readFullBox(*p, br);
  // Kept as declared and not compared with the children, whose number depends on the payload
  // alone.
  p->EntryCount = br.readUint32();
  if (!br.ok()) return Fail(br.err());
  auto ch = parseAppendBoxes(br);
  if (!ch) return Fail(ch.error());
  p->Children = std::move(*ch);
  return p;
}

Parsed parsePitm(const Box& b, bufReader& br) {
  auto p = make<PrimaryItemBox>(b);
  readFullBox(*p, br);
  p->ItemID = br.readUint16();
  if (!br.ok()) return Fail(br.err());
  return p;
}

Parsed parseIinf(const Box& b, bufReader& br) {
  auto p = make<ItemInfoBox>(b);
  readFullBox(*p, br);
  // Versions 0 and 1 store the count in 16 bits, later ones in 32. A wrong width would shift the
  // start of the first child.
  p->Count = p->Version < 2 ? br.readUint16() : br.readUint32();
  if (!br.ok()) return Fail(br.err());
  auto ch = parseAppendBoxes(br);
  if (!ch) return Fail(ch.error());
  for (const Box& c : *ch) {
    auto e = c.Parse();
    // One child that can't be parsed fails the whole box, and that includes a child of an unknown
    // kind.
    if (!e) return Fail(fmt::format("error parsing ItemInfoEntry in ItemInfoBox: {}", e.error().Text()));
    // A child that parses as some other known kind is left out silently, so ItemInfos may be
    // shorter than Count.
    if (auto infe = std::dynamic_pointer_cast<const ItemInfoEntry>(*e)) p->ItemInfos.push_back(infe);
  }
  return p;
}

Parsed parseInfe(const Box& b, bufReader& br) {
  auto p = make<ItemInfoEntry>(b);
  readFullBox(*p, br);
  // Checked before the version, so that a cut header is reported as a read error and not as an
  // unsupported version.
  if (!br.ok()) return Fail(br.err());
  if (p->Version != 2) {
    return Fail(fmt::format("TODO: found version {} infe box. Only 2 is supported now.", p->Version));
  }
  p->ItemID = br.readUint16();
  p->ProtectionIndex = br.readUint16();
  p->ItemType = readType(br);
  p->Name = br.readString();
  if (p->ItemType == "mime") {
    p->ContentType = br.readString();
    // The encoding may be absent. Reading it at the end of the payload would record an error and
    // fail an otherwise complete entry.
    if (br.anyRemain()) p->ContentEncoding = br.readString();
  } else if (p->ItemType == "uri ") {
    p->ItemURIType = br.readString();
  }
  if (!br.ok()) return Fail(br.err());
  return p;
}

Parsed parseIloc(const Box& b, bufReader& br) {
  auto p = make<ItemLocationBox>(b);
  readFullBox(*p, br);
  // Two bytes hold four field widths, counted in bytes, one per nibble: 0x48 means 4-byte offsets
  // and 8-byte lengths.
  uint8_t x = br.readUint8();
  p->offsetSize = x >> 4;
  p->lengthSize = x & 15;
  x = br.readUint8();
  p->baseOffsetSize = x >> 4;
  p->indexSize = p->Version > 0 ? (x & 15) : 0;
  p->ItemCount = br.readUint16();
  if (!br.ok()) return Fail(br.err());
  size_t extents = 0;
  for (int i = 0; i < p->ItemCount && br.ok(); i++) {
    ItemLocationBoxEntry ent;
    ent.ItemID = br.readUint16();
    // Version 0 has no such field, and its items keep method 0. From version 1 on, the low 4 of
    // the 16 bits are the method.
    if (p->Version > 0) ent.ConstructionMethod = br.readUint16() & 15;
    ent.DataReferenceIndex = br.readUint16();
    // A width of 0 reads nothing and leaves the base offset at 0.
    if (p->baseOffsetSize == 4) {
      ent.BaseOffset = br.readUint32();
    } else if (p->baseOffsetSize == 8) {
      ent.BaseOffset = br.readUint64();
    }
    ent.ExtentCount = br.readUint16();
    if (!br.ok()) break;
    for (int j = 0; j < ent.ExtentCount; j++) {
      OffsetLength ol;
      // readUintN takes bits, hence the factor 8. A 3-byte width asks for 24 bits and is refused
      // with an error.
      ol.Offset = br.readUintN(p->offsetSize * 8);
      ol.Length = br.readUintN(p->lengthSize * 8);
      if (!br.ok()) return Fail(br.err());
      // Counted over all items of the box. Widths of 0 take no bytes from the payload, so without
      // this cap the loops would be bounded only by the counts in the data.
      if (++extents > kMaxExtents) return Fail(std::string("iloc: too many extents"));
      ent.Extents.push_back(ol);
    }
    p->Items.push_back(std::move(ent));
  }
  if (!br.ok()) return Fail(br.err());
  return p;
}

Parsed parseIref(const Box& b, bufReader& br) {
  auto p = make<ItemReferenceBox>(b);
  readFullBox(*p, br);
  if (!br.ok()) return Fail(br.err());
  Reader r(&br);
  size_t refs = 0;
  for (;;) {
    auto c = r.ReadBox();
    if (!c) {
      if (c.error().Is(ErrEOF())) break;
      return Fail(c.error());
    }
    // A reader of its own over the child's body keeps a short entry from running into the next
    // one, and keeps its read error out of br.
    bufReader cr(&c->Body());
    ItemReferenceEntry e;
    e.type = c->Type();
    e.size = c->Size();
    e.FromItemID = p->Version == 0 ? cr.readUint16() : cr.readUint32();
    e.Count = cr.readUint16();
    // The total is checked before the resize below, so an excessive count is refused before memory
    // is taken for it.
    refs += e.Count;
    if (refs > kMaxReferences) return Fail(std::string("iref: too many references"));
    // A truncated entry keeps zeros for the IDs it lacks.
    e.ToItemIDs.resize(e.Count);
    for (int i = 0; i < e.Count && cr.ok(); i++) {
      e.ToItemIDs[i] = p->Version == 0 ? cr.readUint16() : cr.readUint32();
    }
    p->ItemRefs.push_back(std::move(e));
  }
  if (!br.ok()) return Fail(br.err());
  return p;
}

Parsed parseIprp(const Box& b, bufReader& br) {
  auto p = make<ItemPropertiesBox>(b);
  auto ch = parseAppendBoxes(br);
  if (!ch) return Fail(ch.error());
  if (ch->size() < 2) {
    return Fail(fmt::format("expect at least 2 boxes in children; got {}", p->Associations.size()));
  }
  // The first child must be the property container and the rest associations, since the
  // associations point into it by position.
  auto first = (*ch)[0].Parse();
  if (!first) {
    return Fail(fmt::format("failed to parse first box, {}: {}", Quote((*ch)[0].Type().String()),
                            first.error().Text()));
  }
  p->PropertyContainer = std::dynamic_pointer_cast<const ItemPropertyContainerBox>(*first);
  // Past this check the container is never null in a successfully parsed box. Item lookup
  // dereferences it without testing.
  if (!p->PropertyContainer) {
    return Fail(fmt::format("unexpected type {} for ItemPropertieBox.PropertyContainer", (*first)->KindName()));
  }
  for (size_t i = 1; i < ch->size(); i++) {
    auto a = (*ch)[i].Parse();
    // Here too an unknown kind is a failure, and because the error is turned into text the caller
    // can't recognise it as an unknown box and skip it.
    if (!a) return Fail(fmt::format("failed to parse association box: {}", a.error().Text()));
    auto ipma = std::dynamic_pointer_cast<const ItemPropertyAssociation>(*a);
    if (!ipma) {
      return Fail(fmt::format("unexpected box {} instead of ItemPropertyAssociation",
                              Quote((*ch)[i].Type().String())));
    }
    p->Associations.push_back(ipma);
  }
  return p;
}

Parsed parseIpco(const Box& b, bufReader& br) {
  auto p = make<ItemPropertyContainerBox>(b);
  auto ch = parseAppendBoxes(br);
  if (!ch) return Fail(ch.error());
  // Order and number are preserved, unknown kinds included, because associations refer to
  // properties by position. Dropping one would shift the indexes after it.
  p->Properties = std::move(*ch);
  return p;
}

Parsed parseIpma(const Box& b, bufReader& br) {
  auto p = make<ItemPropertyAssociation>(b);
  readFullBox(*p, br);
  p->EntryCount = br.readUint32();
  // Every entry takes bytes, so a truncated box ends the loop early.
  for (uint32_t i = 0; i < p->EntryCount && br.ok(); i++) {
    ItemPropertyAssociationItem it;
    it.ItemID = p->Version == 0 ? br.readUint16() : br.readUint32();
    it.AssociationsCount = br.readUint8();
    for (int j = 0; j < it.AssociationsCount && br.ok(); j++) {
      ItemProperty ip;
      // Flag bit 0 chooses the width. The top bit is the essential mark and the rest the index:
      // 0x81 in the narrow form and 0x8001 in the wide one both mean essential, index 1.
      if (p->Flags & 1) {
        uint16_t v = br.readUint16();
        ip.Essential = v >> 15;
        ip.Index = v & 0x7fff;
      } else {
        uint8_t v = br.readUint8();
        ip.Essential = v >> 7;
        ip.Index = v & 0x7f;
      }
      it.Associations.push_back(ip);
    }
    if (br.ok()) p->Entries.push_back(std::move(it));
  }
  if (!br.ok()) return Fail(br.err());
  return p;
}

Parsed parseIspe(const Box& b, bufReader& br) {
  auto p = make<ImageSpatialExtentsProperty>(b);
  readFullBox(*p, br);
  p->ImageWidth = br.readUint32();
  p->ImageHeight = br.readUint32();
  if (!br.ok()) return Fail(br.err());
  return p;
}

Parsed parseIrot(const Box& b, bufReader& br) {
  auto p = make<ImageRotation>(b);
  // Only the low two bits count, so the value is 0 to 3, in quarter turns.
  p->Angle = br.readUint8() & 3;
  if (!br.ok()) return Fail(br.err());
  return p;
}

Parsed parseImir(const Box& b, bufReader& br) {
  auto p = make<ImageMirror>(b);
  p->Mirror = br.readUint8() & 1;
  if (!br.ok()) return Fail(br.err());
  return p;
}

Parsed parseIdat(const Box& b, bufReader& br) {
  auto p = make<ItemDataBox>(b);
  auto d = ReadAllLimited(br, kMaxInMemoryBox);
  if (!d) return Fail(d.error());
  p->Data = std::move(*d);
  return p;
}

Parsed parseHvcC(const Box& b, bufReader& br) {
  auto p = make<ItemHevcConfigBox>(b);
  hevcConfig& c = p->config;
  c.version = br.readUint8();
  // One byte split into 2, 1 and 5 bits, from the top down.
  uint8_t x = br.readUint8();
  c.generalProfileSpace = x >> 6;
  c.generalTierFlag = (x >> 5) & 1;
  c.generalProfileIdc = x & 31;
  c.generalProfileCompatibilityFlags = br.readUint32();
  // These 6 bytes are not kept. Together with the fields around them they make up the 22 bytes
  // ahead of the array count.
  br.discard(6);
  c.generalLevelIdc = br.readUint8();
  c.minSpatialSegmentationIdc = br.readUint16();
  c.parallelismType = br.readUint8();
  c.chromaFormat = br.readUint8();
  c.bitDepthLuma = br.readUint8();
  c.bitDepthChroma = br.readUint8();
  c.avgFrameRate = br.readUint16();
  // Split from the top into 2, 3 and 1 bits; the lowest two bits are not kept.
  x = br.readUint8();
  c.constantFrameRate = x >> 6;
  c.numTemporalLayers = (x >> 3) & 7;
  c.temporalIdNested = (x >> 2) & 1;
  int arrays = br.readUint8();
  // The array count is used only once the whole fixed part is known to be there.
  if (!br.ok()) return Fail(br.err());
  for (int i = 0; i < arrays; i++) {
    hevcNalArray a;
    x = br.readUint8();
    a.completeness = x >> 7;
    a.unitType = x & 63;
    int n = br.readUint16();
    for (int j = 0; j < n && br.ok(); j++) {
      int len = br.readUint16();
      std::string u = br.readBytes(len);
      // A unit cut short fails the box before it is stored, so no partial unit reaches AsHeader.
      if (!br.ok()) return Fail(br.err());
      // Empty units are skipped, as AsHeader would write them as a length of zero with nothing
      // behind it.
      if (len > 0) a.units.push_back(std::move(u));
    }
    if (!br.ok()) return Fail(br.err());
    p->nalArray.push_back(std::move(a));
  }
  return p;
}

// Orders types by their four raw bytes. They have no terminating zero and may contain one, so
// string comparison would not do.
struct TypeLess {
  bool operator()(const BoxType& a, const BoxType& b) const { return std::memcmp(a.c, b.c, 4) < 0; }
};
using parserFunc = Parsed (*)(const Box&, bufReader&);

// Built on the first call and shared from then on. A new kind needs a parser, an entry here and a
// struct derived from ParsedBox; without the entry its boxes count as unknown.
const std::map<BoxType, parserFunc, TypeLess>& parsers() {
  static const std::map<BoxType, parserFunc, TypeLess> m = {
      {"ftyp", parseFtyp}, {"meta", parseMeta}, {"hdlr", parseHdlr}, {"dinf", parseDinf},
      {"dref", parseDref}, {"pitm", parsePitm}, {"iinf", parseIinf}, {"infe", parseInfe},
      {"iloc", parseIloc}, {"iref", parseIref}, {"iprp", parseIprp}, {"ipco", parseIpco},
      {"ipma", parseIpma}, {"ispe", parseIspe}, {"irot", parseIrot}, {"imir", parseImir},
      {"idat", parseIdat}, {"hvcC", parseHvcC},
  };
  return m;
}

}  // namespace

// One shared object, so that callers can compare an error with it and skip boxes of unknown kinds
// instead of failing.
const Error& ErrUnknownBox() {
  static const Error e("heif: unknown box");
  return e;
}

Result<std::shared_ptr<const ParsedBox>> ParsePayload(const Box& b, bufReader& br) {
  auto it = parsers().find(b.Type());
  if (it == parsers().end()) return Fail(ErrUnknownBox());
  return it->second(b, br);
}

// Writes the units in stored order, array by array, without the array's type or completeness.
// "VPS" becomes 00 00 00 03 followed by its three bytes, and with no units the result is empty.
std::string ItemHevcConfigBox::AsHeader() const {
  std::string out;
  for (const auto& a : nalArray) {
    for (const auto& u : a.units) {
      uint32_t n = static_cast<uint32_t>(u.size());
      char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
      out.append(len, 4);
      out += u;
    }
  }
  return out;
}

}  // namespace pictorn::ormvale::heif::bmff
