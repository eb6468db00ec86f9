// Item view of a HEIF file: which item is primary, what is known of an
// item, its bytes, and the EXIF block. Reads through a random-access source
// and only what it is asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pictorn/ormvale/heif/bmff/boxes.h"

namespace pictorn::ormvale::heif {

using quillora::base::Error;
using quillora::base::Result;

// Reads at arbitrary offsets. ReadAt gives fewer than n bytes only at the
// end of the data (0 past it).
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual Result<size_t> ReadAt(char* p, size_t n, int64_t off) = 0;
  // Total size of the data.
  virtual int64_t Size() const = 0;
};

// A ReaderAt over a file descriptor the caller owns.
class FileReaderAt : public ReaderAt {
 public:
  explicit FileReaderAt(int fd, int64_t size) : fd_(fd), size_(size) {}
  Result<size_t> ReadAt(char* p, size_t n, int64_t off) override;
  int64_t Size() const override { return size_; }

 private:
  int fd_;
  int64_t size_;
};

// A ReaderAt over bytes in memory.
class StringReaderAt : public ReaderAt {
 public:
  explicit StringReaderAt(std::string data) : data_(std::move(data)) {}
  Result<size_t> ReadAt(char* p, size_t n, int64_t off) override;
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }

 private:
  std::string data_;
};

// Largest item read from the file in one piece.
inline constexpr uint64_t kMaxItemSize = 200 << 20;

struct BoxMeta {
  std::shared_ptr<const bmff::FileTypeBox> FileType;
  std::shared_ptr<const bmff::HandlerBox> Handler;
  std::shared_ptr<const bmff::PrimaryItemBox> PrimaryItem;
  std::shared_ptr<const bmff::ItemInfoBox> ItemInfo;
  std::shared_ptr<const bmff::ItemPropertiesBox> Properties;
  std::shared_ptr<const bmff::ItemLocationBox> ItemLocation;
  std::shared_ptr<const bmff::ItemDataBox> ItemData;
  std::shared_ptr<const bmff::ItemReferenceBox> ItemReference;

  // ID of the first info entry of type "Exif", 0 when there is none.
  uint32_t EXIFItemID() const;
};

class File;

struct Item {
  File* f = nullptr;
  uint32_t ID = 0;
  std::shared_ptr<const bmff::ItemInfoEntry> Info;
  std::optional<bmff::ItemLocationBoxEntry> Location;
  std::vector<bmff::Box> Properties;  // parsed where the kind is known
  std::vector<bmff::ItemReferenceEntry> References;

  // Width and height of the first "ispe" property.
  std::optional<std::pair<uint32_t, uint32_t>> SpatialExtents() const;
  std::shared_ptr<const bmff::ItemHevcConfigBox> HevcConfig() const;
  // The first reference entry of a type, or null.
  const bmff::ItemReferenceEntry* Reference(bmff::BoxType t) const;
};

class File {
 public:
  // Nothing is read until a question is asked. `ra` must outlive the File.
  explicit File(ReaderAt* ra) : ra_(ra) {}

  Result<Item> PrimaryItem();
  Result<Item> ItemByID(uint32_t id);
  Result<std::string> GetItemData(const Item& it);
  // The data of the first "Exif" item without its 4-byte offset field.
  Result<std::string> EXIF();
  Result<const BoxMeta*> Meta() { return getMeta(); }

 private:
  Result<const BoxMeta*> getMeta();

  ReaderAt* ra_;
  std::optional<Error> metaErr_;
  std::unique_ptr<BoxMeta> meta_;
};

}  // namespace pictorn::ormvale::heif
