// The tar format (ustar with PAX extended headers) and the compressed tar
// formats, which put a codec around the tar byte stream through three hooks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archiver/archiver.h"
#include "archiver/codec.h"

struct archive;

namespace quillora::archiver {

class ArchiveInput;
struct ArchiveOutput;

// The header of a tar entry as the record reader gives it.
struct TarHeader {
  char typeflag = '0';
  std::string name;
  std::string linkname;
  uint32_t mode = 0;
  int64_t size = 0;
  int64_t mtime = 0;
  // The header chain was gone before its names could be looked at, so a
  // name may have been cut at a NUL byte; extraction refuses the entry.
  bool unchecked = false;
};

class Tar final : public Format, public Archiver, public Unarchiver, public Options {
 public:
  Tar();
  ~Tar() override;
  Tar(const Tar&) = delete;
  Tar& operator=(const Tar&) = delete;

  base::Status CheckExt(std::string_view name) const override;
  std::string String() const override { return "tar"; }
  std::string TypeName() const override { return "*archiver.Tar"; }

  base::Status Archive(const std::vector<std::string>& sources, const std::string& destination) override;
  base::Status ArchiveAt(const std::vector<Place>& sources, const Place& destination) override;
  base::Status Unarchive(const std::string& source, const std::string& destination) override;
  base::Status UnarchiveAt(int source, const std::string& source_label, Destination& destination) override;
  base::Status Extract(const std::string& source, const std::string& target, const std::string& destination);
  base::Status Walk(const std::string& archive, const WalkFunc& fn);
  const Skipped& SkippedEntries() const override { return skipped_; }

  base::Status Create(base::Writer& out);
  base::Status Write(File& f);
  base::Status Open(base::Reader& in, int64_t size);
  // The end of the archive is base::ErrEOF().
  base::Result<File> Read();
  base::Status Close();

  // Whether the stream starts with a tar header; the position is kept.
  base::Result<bool> Match(base::ReadSeeker& in);

  // Hooks of the compressed formats.
  std::function<base::Result<base::Reader*>(base::Reader&)> readerWrapFn;
  std::function<base::Result<base::Writer*>(base::Writer&)> writerWrapFn;
  std::function<void()> cleanupWrapFn;

 private:
  base::Result<std::string> AddTopLevelFolder(const std::string& source, const std::string& destination);
  // The archive read from open_path (a path, or the descriptor's own
  // /proc path), named source, into dest.
  base::Status unarchiveFrom(const std::string& open_path, const std::string& source, Destination& dest);
  base::Status archiveInto(int fd, const std::string& destination, const std::vector<std::string>& names,
                           const std::function<base::Status(size_t, const std::string&)>& walk);
  base::Status UntarNext(const Destination& dest);
  base::Status UntarFile(File& f, const Destination& dest, const std::string& path, const EntryPathFunc& link_path);

  Skipped skipped_;
  struct archive* tw_ = nullptr;
  struct archive* tr_ = nullptr;
  std::unique_ptr<ArchiveOutput> out_;
  std::unique_ptr<ArchiveInput> in_;
};

// True when the 512-byte block is a tar header (its checksum matches).
bool HasTarHeader(std::string_view block);

// A tar stream inside one compressed stream.
class CompressedTar : public Format, public Archiver, public Unarchiver {
 public:
  std::shared_ptr<archiver::Tar> Tar;
  ~CompressedTar() override;

  base::Status CheckExt(std::string_view name) const override;
  base::Status Archive(const std::vector<std::string>& sources, const std::string& destination) override;
  base::Status ArchiveAt(const std::vector<Place>& sources, const Place& destination) override;
  base::Status Unarchive(const std::string& source, const std::string& destination) override;
  base::Status UnarchiveAt(int source, const std::string& source_label, Destination& destination) override;
  base::Status Extract(const std::string& source, const std::string& target, const std::string& destination);
  base::Status Walk(const std::string& archive, const WalkFunc& fn);
  const Skipped& SkippedEntries() const override { return Tar->SkippedEntries(); }
  base::Status Create(base::Writer& out);
  base::Status Open(base::Reader& in, int64_t size);
  base::Status Write(File& f) { return Tar->Write(f); }
  base::Result<File> Read() { return Tar->Read(); }
  base::Status Close() { return Tar->Close(); }
  base::Result<bool> Match(base::ReadSeeker& in) { return Tar->Match(in); }

 protected:
  CompressedTar(Codec codec, std::vector<std::string> exts, std::string name, std::string type);
  virtual int Level() const { return -1; }

 private:
  void WrapWriter();
  void WrapReader();
  Codec codec_;
  std::vector<std::string> exts_;
  std::string name_, type_;
  std::unique_ptr<WriteCloser> compressor_;
  std::unique_ptr<base::Reader> decompressor_;

 public:
  std::string String() const override { return name_; }
  std::string TypeName() const override { return type_; }
};

class TarGz final : public CompressedTar {
 public:
  TarGz();
  int CompressionLevel = -1;
  bool SingleThreaded = false;

 protected:
  int Level() const override { return CompressionLevel; }
};
class TarBz2 final : public CompressedTar {
 public:
  TarBz2();
  int CompressionLevel = 6;

 protected:
  int Level() const override { return CompressionLevel; }
};
class TarXz final : public CompressedTar {
 public:
  TarXz();
};
class TarLz4 final : public CompressedTar {
 public:
  TarLz4();
  int CompressionLevel = 9;

 protected:
  int Level() const override { return CompressionLevel; }
};
class TarSz final : public CompressedTar {
 public:
  TarSz();
};
class TarZstd final : public CompressedTar {
 public:
  TarZstd();
};
class TarBrotli final : public CompressedTar {
 public:
  TarBrotli();
  int Quality = 6;

 protected:
  int Level() const override { return Quality; }
};

}  // namespace quillora::archiver
