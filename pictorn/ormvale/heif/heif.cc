/*
 * Gives access to the items of a HEIF file through a source that can be read at any offset.
 * File::getMeta parses the ftyp and meta boxes on first use and keeps either the result or the
 * error; lookups by ID, the primary item and EXIF start from it. ItemByID gathers what the
 * separate boxes say about one ID into an Item, and GetItemData then fetches its bytes from the
 * idat box or from the file. An Item points back to its File, so the File must outlive it.
 */
#include "pictorn/ormvale/heif/heif.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pictorn::ormvale::heif {

using quillora::base::ErrnoError;
using quillora::base::ErrUnexpectedEOF;
using quillora::base::Fail;

// Repeats until n bytes are in or the file ends, so a count below n means the end was reached.
// pread leaves the descriptor's own position alone. If a later read fails, the bytes already read
// are not reported.
Result<size_t> FileReaderAt::ReadAt(char* p, size_t n, int64_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_, p + got, n - got, off + static_cast<int64_t>(got));
    if (r < 0) {
      // A signal interrupted the call before it read anything; the same range is simply asked for
      // again.
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

Result<size_t> StringReaderAt::ReadAt(char* p, size_t n, int64_t off) {
  if (off < 0) return Fail(std::string("negative offset"));
  // At or past the end the answer is 0 bytes, not an error. The test also keeps the subtraction
  // below from wrapping round.
  if (static_cast<uint64_t>(off) >= data_.size()) return size_t{0};
  // With 10 bytes of data, offset 8 and n of 4, only 2 are copied.
  size_t k = std::min(n, data_.size() - static_cast<size_t>(off));
  std::memcpy(p, data_.data() + off, k);
  return k;
}

namespace {

// The source from an offset, as a stream.
class SectionStream : public bmff::Stream {
 public:
  SectionStream(ReaderAt* ra, int64_t off, int64_t limit) : ra_(ra), off_(off), remain_(limit) {}
  Result<size_t> Read(char* p, size_t n) override {
    // Returning 0 is how the stream signals its end, here once the limit is used up.
    if (remain_ <= 0) return size_t{0};
    if (static_cast<uint64_t>(n) > static_cast<uint64_t>(remain_)) n = static_cast<size_t>(remain_);
    auto r = ra_->ReadAt(p, n, off_);
    // Position and remainder move by what was really read, and stay put when the read fails.
    if (r) {
      off_ += static_cast<int64_t>(*r);
      remain_ -= static_cast<int64_t>(*r);
    }
    return r;
  }

 private:
  ReaderAt* ra_;
  int64_t off_, remain_;
};

}  // namespace

uint32_t BoxMeta::EXIFItemID() const {
  // 0 stands for no EXIF item, which covers a file without an item info box. Otherwise the first
  // matching entry wins.
  if (!ItemInfo) return 0;
  for (const auto& e : ItemInfo->ItemInfos) {
    if (e->ItemType == "Exif") return e->ItemID;
  }
  return 0;
}

std::optional<std::pair<uint32_t, uint32_t>> Item::SpatialExtents() const {
  // Looks at results already parsed and starts no parsing itself; ItemByID has done that.
  // Properties of other kinds, or without a result, fail the cast and are passed over.
  for (const auto& b : Properties) {
    if (auto p = std::dynamic_pointer_cast<const bmff::ImageSpatialExtentsProperty>(b.Parsed())) {
      return std::make_pair(p->ImageWidth, p->ImageHeight);
    }
  }
  return std::nullopt;
}

std::shared_ptr<const bmff::ItemHevcConfigBox> Item::HevcConfig() const {
  for (const auto& b : Properties) {
    if (auto p = std::dynamic_pointer_cast<const bmff::ItemHevcConfigBox>(b.Parsed())) return p;
  }
  return nullptr;
}

// The pointer leads into this item's own list, so it is valid only while the item lives and the
// list is unchanged. Of several references of the type the first is returned.
const bmff::ItemReferenceEntry* Item::Reference(bmff::BoxType t) const {
  for (const auto& r : References) {
    if (r.type == t) return &r;
  }
  return nullptr;
}

Result<const BoxMeta*> File::getMeta() {
  // A failure is final: later calls return the same error without reading the source again.
  if (metaErr_) return Fail(*metaErr_);
  if (meta_) return meta_.get();
  auto fail = [&](Error e) -> Result<const BoxMeta*> {
    metaErr_ = e;
    return Fail(std::move(e));
  };
  // The limit is 5 TiB counted from the start of the source.
  SectionStream s(ra_, 0, int64_t{5} << 40);
  bmff::bufReader br(&s);
  bmff::Reader r(&br);
  auto meta = std::make_unique<BoxMeta>();
  auto ft = r.ReadAndParseBox("ftyp");
  if (!ft) return fail(ft.error());
  meta->FileType = std::dynamic_pointer_cast<const bmff::FileTypeBox>(*ft);
  // meta has to be the very next box after ftyp, since any other type in that place is an error.
  auto mb = r.ReadAndParseBox("meta");
  if (!mb) return fail(mb.error());
  auto m = std::dynamic_pointer_cast<const bmff::MetaBox>(*mb);
  for (const auto& c : m->Children) {
    auto p = c.Parse();
    if (!p) {
      // Kinds without a parser are skipped, but a known kind with a damaged payload fails the
      // whole file.
      if (p.error() == bmff::ErrUnknownBox()) continue;
      return fail(p.error());
    }
    const auto& pb = *p;
    // If a kind occurs twice the later box replaces the earlier one. Known kinds not listed here,
    // such as dinf, are parsed and then dropped.
    if (auto x = std::dynamic_pointer_cast<const bmff::HandlerBox>(pb)) {
      meta->Handler = x;
    } else if (auto x = std::dynamic_pointer_cast<const bmff::PrimaryItemBox>(pb)) {
      meta->PrimaryItem = x;
    } else if (auto x = std::dynamic_pointer_cast<const bmff::ItemInfoBox>(pb)) {
      meta->ItemInfo = x;
    } else if (auto x = std::dynamic_pointer_cast<const bmff::ItemPropertiesBox>(pb)) {
      meta->Properties = x;
    } else if (auto x = std::dynamic_pointer_cast<const bmff::ItemLocationBox>(pb)) {
      meta->ItemLocation = x;
    } else if (auto x = std::dynamic_pointer_cast<const bmff::ItemDataBox>(pb)) {
      meta->ItemData = x;
    } else if (auto x = std::dynamic_pointer_cast<const bmff::ItemReferenceBox>(pb)) {
      meta->ItemReference = x;
    }
  }
  // Stored only when everything has succeeded, so a half-filled result is never kept.
  meta_ = std::move(meta);
  return meta_.get();
}

Result<Item> File::PrimaryItem() {
  auto m = getMeta();
  if (!m) return Fail(m.error());
  if (!(*m)->PrimaryItem) return Fail(std::string("heif: HEIF file lacks primary item box"));
  return ItemByID((*m)->PrimaryItem->ItemID);
}

Result<Item> File::ItemByID(uint32_t id) {
  auto mr = getMeta();
  if (!mr) return Fail(mr.error());
  const BoxMeta& m = **mr;
  Item it;
  it.f = this;
  it.ID = id;
  if (m.ItemLocation) {
    for (const auto& e : m.ItemLocation->Items) {
      // The loop goes on after a match, so the last entry for an ID wins. A missing location is no
      // error until the data is asked for.
      if (e.ItemID == id) it.Location = e;
    }
  }
  if (m.ItemReference) {
    for (const auto& e : m.ItemReference->ItemRefs) {
      if (e.FromItemID == id) it.References.push_back(e);
    }
  }
  if (m.ItemInfo) {
    for (const auto& e : m.ItemInfo->ItemInfos) {
      if (e->ItemID == id) it.Info = e;
    }
  }
  // The info entry is what makes an ID known; a location or references alone are not enough.
  if (!it.Info) return Fail(std::string("heif: unknown item"));
  if (m.Properties) {
    const auto& props = m.Properties->PropertyContainer->Properties;
    for (const auto& ipma : m.Properties->Associations) {
      // The first association box that yields properties for the item is used and later ones are
      // ignored.
      if (!it.Properties.empty()) break;
      for (const auto& ent : ipma->Entries) {
        if (ent.ItemID != id) continue;
        for (const auto& a : ent.Associations) {
          // Indexes count from 1: with 3 properties, 1 to 3 are usable. 0 means none, and larger
          // values are passed over, which keeps the access below within the list.
          if (a.Index == 0 || a.Index > props.size()) continue;
          const bmff::Box& b = props[a.Index - 1];
          (void)b.Parse();  // unparsed kinds are kept as they are
          // Copied after the parse attempt, because the accessors of Item read the result through
          // Parsed().
          it.Properties.push_back(b);
        }
      }
    }
  }
  return it;
}

Result<std::string> File::GetItemData(const Item& it) {
  if (!it.Location) return Fail(std::string("heif: item has no location"));
  const auto& loc = *it.Location;
  if (loc.Extents.size() != 1) return Fail(fmt::format("heif: expected 1 section, saw {}", loc.Extents.size()));
  const auto& ext = loc.Extents[0];
  if (loc.ConstructionMethod == 1) {
    auto m = getMeta();
    if (!m) return Fail(m.error());
    if (!(*m)->ItemData) return Fail(std::string("heif: no idat for item"));
    const std::string& d = (*m)->ItemData->Data;
    // Testing the offset first keeps the subtraction from wrapping, and no sum is formed that
    // could overflow. With 10 bytes, offset 8 and length 3, 3 exceeds the 2 that are left.
    if (ext.Offset > d.size() || ext.Length > d.size() - ext.Offset) {
      return Fail(std::string("heif: idat out of bound"));
    }
    return d.substr(ext.Offset, ext.Length);
  }
  if (ext.Length > kMaxItemSize) {
    return Fail(fmt::format("heif: declared size {} exceeds threshold of {} bytes", ext.Length, kMaxItemSize));
  }
  if (ext.Length == 0) return std::string();
  // Check the extent against the file before allocating for it.
  uint64_t size = static_cast<uint64_t>(ra_->Size());
  // The order matters, as each test makes the next subtraction valid. With size 1000, base 900 and
  // offset 50, a length of 60 exceeds the remaining 50 and is refused.
  if (loc.BaseOffset > size || ext.Offset > size - loc.BaseOffset ||
      ext.Length > size - loc.BaseOffset - ext.Offset) {
    return Fail(std::string("heif: item data lies beyond the end of the file"));
  }
  std::string out(ext.Length, '\0');
  auto r = ra_->ReadAt(out.data(), out.size(), static_cast<int64_t>(loc.BaseOffset + ext.Offset));
  if (!r) return Fail(r.error());
  // The source reports its end as a short count and not as an error, so the count has to be
  // compared here.
  if (*r != out.size()) return Fail(ErrUnexpectedEOF());
  return out;
}

Result<std::string> File::EXIF() {
  auto m = getMeta();
  if (!m) return Fail(m.error());
  uint32_t id = (*m)->EXIFItemID();
  // A missing item gets this fixed text, while errors from the lookup or the data read below are
  // passed on unchanged.
  if (id == 0) return Fail(std::string("heif: no EXIF found"));
  auto it = ItemByID(id);
  if (!it) return Fail(it.error());
  auto d = GetItemData(*it);
  if (!d) return Fail(d.error());
  // Shorter than its offset field: treated like no EXIF at all.
  if (d->size() < 4) return Fail(std::string("heif: no EXIF found"));
  // Drops the 4-byte offset field, so 10 bytes of item data give 6. Exactly 4 bytes give an empty
  // string, not an error.
  return d->substr(4);
}

}  // namespace pictorn::ormvale::heif
