// Glue between libarchive and our streams, shared by the tar, zip and rar
// formats.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "archiver/archiver.h"
#include "lib/base/error.h"
#include "lib/base/io.h"

namespace quillora::archiver {

// Entry names are bytes to us; under a UTF-8 locale libarchive passes UTF-8
// names through unchanged and keeps other bytes as they are stored.
class Utf8Locale {
 public:
  Utf8Locale();
  ~Utf8Locale();
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t old_ = nullptr;
};

base::Error ArchiveError(struct archive* a, std::string_view fallback = "archive error");

// Feeds a libarchive reader from a base::Reader. With a history it keeps
// the latest bytes it handed out (at least `history` of them before the
// newest chunk, and all of them while pinned), so a format can look at the
// raw bytes of a header libarchive has just read.
class ArchiveInput {
 public:
  explicit ArchiveInput(base::Reader& r, size_t history = 0) : r_(r), history_(history) {}
  static la_ssize_t ReadCb(struct archive* a, void* self, const void** out);
  base::Reader& reader() { return r_; }

  // While pinned no byte is dropped from the history.
  void Pin(bool on) { pinned_ = on; }
  // The bytes [off, off + n) of the stream, when they are still held.
  std::optional<std::string> Bytes(int64_t off, size_t n) const;

 private:
  struct Chunk {
    std::vector<char> buf;
    int64_t start = 0;
    size_t len = 0;
  };
  base::Reader& r_;
  const size_t history_;
  bool pinned_ = false;
  std::deque<Chunk> chunks_;
  size_t held_ = 0;     // bytes in chunks_
  int64_t offset_ = 0;  // bytes read so far
};

// Drains libarchive's writes into a base::Writer.
struct ArchiveOutput {
  base::Writer* w;
  static la_ssize_t WriteCb(struct archive* a, void* self, const void* buf, size_t n);
};

// The content of the current entry of a libarchive reader. A sparse entry
// is also read as blocks, so that its holes stay holes on disk.
class ArchiveDataReader final : public BlockReader {
 public:
  explicit ArchiveDataReader(struct archive* a, bool sparse = false, int64_t size = 0)
      : a_(a), sparse_(sparse), size_(size) {}
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Result<Block> NextBlock() override;
  bool Sparse() const override { return sparse_; }
  int64_t Size() const override { return size_; }

 private:
  struct archive* a_;
  bool sparse_;
  int64_t size_;
};

}  // namespace quillora::archiver
