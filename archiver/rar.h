// Reading rar archives (versions 1.5 to 5); rar archives are never written.
#pragma once

#include <memory>
#include <string>

#include "archiver/archiver.h"

// Declares a reader that takes rar archives by path, by open descriptor or from a stream, and
// offers both whole-archive operations and a manual OpenFile or Open, Read, Close sequence.
// Between those calls the state is rr_, with in_ beside it for streams. The options are plain
// public fields, to be set before the call they should affect. libarchive's struct is declared in
// the global namespace, where its own header puts it.
struct archive;

namespace quillora::archiver {

class ArchiveInput;

struct RarHeader {
  std::string name;  // full path inside the archive
  bool is_dir = false;
  int64_t size = 0;
  uint32_t mode = 0;
  int64_t mtime = 0;
};

class Rar final : public Format, public Unarchiver {
 public:
  Rar();
  ~Rar() override;
  Rar(const Rar&) = delete;
  Rar& operator=(const Rar&) = delete;

  // Applies to files; existing directories are accepted either way.
  bool OverwriteExisting = false;
  bool MkdirAll = false;
  // Adds a folder named after the archive when its entries have more than one top level.
  bool ImplicitTopLevelFolder = false;
  bool ContinueOnError = false;
  std::string Password;

  base::Status CheckExt(std::string_view name) const override;
  std::string String() const override { return "rar"; }
  std::string TypeName() const override { return "*archiver.Rar"; }

  base::Status Unarchive(const std::string& source, const std::string& destination) override;
  base::Status UnarchiveAt(int source, const std::string& source_label, Destination& destination) override;
  base::Status Walk(const std::string& archive, const WalkFunc& fn);
  base::Status Extract(const std::string& source, const std::string& target, const std::string& destination);
  const Skipped& SkippedEntries() const override { return skipped_; }

  base::Status OpenFile(const std::string& path);
  base::Status Open(base::Reader& in, int64_t size);
  base::Result<File> Read();
  base::Status Close();
  base::Result<bool> Match(base::ReadSeeker& in);

 private:
  base::Result<std::string> AddTopLevelFolder(const std::string& source, const std::string& destination);
  base::Status UnrarFile(File& f, const Destination& dest, const std::string& path);
  base::Status unarchiveFrom(const std::string& open_path, const std::string& source, Destination& dest);
  struct archive* NewReader();

  Skipped skipped_;
  struct archive* rr_ = nullptr;
  // Set by Open alone; after OpenFile it stays null because libarchive reads the file itself.
  std::unique_ptr<ArchiveInput> in_;
};

}  // namespace quillora::archiver
