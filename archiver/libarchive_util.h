// Glue between libarchive and our streams, shared by the tar, zip and rar
// formats.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <string>
#include <vector>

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

// Feeds a libarchive reader from a base::Reader.
class ArchiveInput {
 public:
  explicit ArchiveInput(base::Reader& r) : r_(r), buf_(128 * 1024) {}
  static la_ssize_t ReadCb(struct archive* a, void* self, const void** out);
  base::Reader& reader() { return r_; }

 private:
  base::Reader& r_;
  std::vector<char> buf_;
};

// Drains libarchive's writes into a base::Writer.
struct ArchiveOutput {
  base::Writer* w;
  static la_ssize_t WriteCb(struct archive* a, void* self, const void* buf, size_t n);
};

// The content of the current entry of a libarchive reader.
class ArchiveDataReader final : public base::Reader {
 public:
  explicit ArchiveDataReader(struct archive* a) : a_(a) {}
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  struct archive* a_;
};

}  // namespace quillora::archiver
