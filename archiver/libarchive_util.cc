#include "archiver/libarchive_util.h"

namespace quillora::archiver {

namespace {
locale_t Utf8() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
    return l != nullptr ? l : newlocale(LC_ALL_MASK, "C", nullptr);
  }();
  return loc;
}
}  // namespace

Utf8Locale::Utf8Locale() : old_(uselocale(Utf8())) {}
Utf8Locale::~Utf8Locale() { uselocale(old_); }

base::Error ArchiveError(struct archive* a, std::string_view fallback) {
  const char* s = archive_error_string(a);
  return base::Error(s != nullptr ? std::string(s) : std::string(fallback));
}

la_ssize_t ArchiveInput::ReadCb(struct archive* a, void* self, const void** out) {
  auto* in = static_cast<ArchiveInput*>(self);
  auto n = in->r_.Read(std::span<char>(in->buf_.data(), in->buf_.size()));
  if (!n) {
    archive_set_error(a, EIO, "%s", n.error().Text().c_str());
    return -1;
  }
  *out = in->buf_.data();
  return static_cast<la_ssize_t>(*n);
}

la_ssize_t ArchiveOutput::WriteCb(struct archive* a, void* self, const void* buf, size_t n) {
  auto* o = static_cast<ArchiveOutput*>(self);
  auto r = o->w->Write(std::string_view(static_cast<const char*>(buf), n));
  if (!r) {
    archive_set_error(a, EIO, "%s", r.error().Text().c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

base::Result<size_t> ArchiveDataReader::Read(std::span<char> buf) {
  la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
  if (n < 0) return base::Fail(ArchiveError(a_, "reading entry data"));
  return static_cast<size_t>(n);
}

}  // namespace quillora::archiver
