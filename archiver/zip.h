// The zip format: entries deflated or stored, names decoded from a legacy
// charset when the archive does not mark them as UTF-8.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archiver/archiver.h"

struct archive;

namespace quillora::archiver {

struct ArchiveOutput;

// The zip entry header as read from the archive.
struct ZipHeader {
  std::string name;  // bytes as stored (or decoded, for entries a walk hands on)
  std::string comment;
  bool non_utf8 = false;
  uint16_t flags = 0;
  uint16_t method = 0;  // 0 stored, 8 deflated
  uint32_t mode = 0;
  int64_t mtime = 0;
  int64_t size = 0;
};

// Decodes bytes from a charset of the table into UTF-8: "charset not found!"
// for a name the table lacks.
base::Result<std::string> Decode(std::string_view in, std::string_view charset);

class Zip final : public Format, public Archiver, public Unarchiver {
 public:
  Zip();
  ~Zip() override;
  Zip(const Zip&) = delete;
  Zip& operator=(const Zip&) = delete;

  int CompressionLevel = -1;
  bool OverwriteExisting = false;
  bool MkdirAll = false;
  bool SelectiveCompression = false;
  bool ImplicitTopLevelFolder = false;
  bool ContinueOnError = false;
  std::string FilenameEncoding;

  base::Status CheckExt(std::string_view name) const override;
  std::string String() const override { return "zip"; }
  std::string TypeName() const override { return "*archiver.Zip"; }

  base::Status Archive(const std::vector<std::string>& sources, const std::string& destination) override;
  base::Status ArchiveAt(const std::vector<Place>& sources, const Place& destination) override;
  base::Status Unarchive(const std::string& source, const std::string& destination) override;
  base::Status UnarchiveAt(int source, const std::string& source_label, Destination& destination) override;
  base::Status Walk(const std::string& archive, const WalkFunc& fn);
  base::Status Extract(const std::string& source, const std::string& target, const std::string& destination);
  const Skipped& SkippedEntries() const override { return skipped_; }

  base::Status Create(base::Writer& out);
  base::Status Write(File& f);
  base::Status Open(base::ReaderAt& in, int64_t size);
  base::Result<File> Read();
  base::Status Close();
  base::Result<bool> Match(base::ReadSeeker& in);

  std::string DecodeFileName(const ZipHeader& h) const;

 private:
  base::Status ExtractFile(File& f, const Destination& dest, const std::string& path);
  // The archive opened as fd (named source) into dest.
  base::Status unarchiveFrom(int fd, const std::string& source, Destination& dest);
  // The archive written to fd (made as destination) from the walks of walk.
  base::Status archiveInto(int fd, const std::string& destination, const std::vector<std::string>& names,
                           const std::function<base::Status(size_t, const std::string&)>& walk, size_t count);

  struct Reader;
  Skipped skipped_;
  struct archive* zw_ = nullptr;
  std::unique_ptr<ArchiveOutput> out_;
  std::unique_ptr<Reader> zr_;
};

}  // namespace quillora::archiver
