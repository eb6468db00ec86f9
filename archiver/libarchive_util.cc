/*
 * Connects libarchive's C callbacks, error strings and locale handling to the Reader, Writer and
 * Error types used here. ReadCb pulls input in chunks and keeps recent ones in a queue that Bytes
 * can look into later, while WriteCb passes output on. ArchiveDataReader then serves the current
 * entry's content, either as plain bytes or as blocks with offsets.
 */
#include "archiver/libarchive_util.h"

namespace quillora::archiver {

namespace {
locale_t Utf8() {
  // Made once, on first use, and kept for the life of the process. Systems without C.UTF-8 fall
  // back to the plain C locale.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
    return l != nullptr ? l : newlocale(LC_ALL_MASK, "C", nullptr);
  }();
  return loc;
}
}  // namespace

// uselocale changes the calling thread alone, so the object must be destroyed on the thread that
// made it.
Utf8Locale::Utf8Locale() : old_(uselocale(Utf8())) {}
Utf8Locale::~Utf8Locale() { uselocale(old_); }

base::Error ArchiveError(struct archive* a, std::string_view fallback) {
  // The text belongs to the archive and is gone once that is freed, so callers build the error
  // first.
  const char* s = archive_error_string(a);
  return base::Error(s != nullptr ? std::string(s) : std::string(fallback));
}

la_ssize_t ArchiveInput::ReadCb(struct archive* a, void* self, const void** out) {
  constexpr size_t kChunk = 128 * 1024;
  auto* in = static_cast<ArchiveInput*>(self);
  // libarchive may still use the chunk it was given last; older ones go
  // once the history without them is long enough.
  Chunk c;
  // With a history of 512 KiB and five full 128 KiB chunks held, dropping the front leaves exactly
  // 512 KiB, so it goes; dropping another would leave 384 KiB, so the loop stops. The last chunk
  // dropped lends its buffer to the next read.
  while (in->chunks_.size() >= 2 && !in->pinned_ && in->held_ - in->chunks_.front().len >= in->history_) {
    c = std::move(in->chunks_.front());
    in->held_ -= c.len;
    in->chunks_.pop_front();
  }
  // Without a history a single buffer is used over and over.
  if (in->history_ == 0 && !in->chunks_.empty()) {
    c = std::move(in->chunks_.front());
    in->held_ = 0;
    in->chunks_.clear();
  }
  c.buf.resize(kChunk);
  auto n = in->r_.Read(std::span<char>(c.buf.data(), c.buf.size()));
  if (!n) {
    archive_set_error(a, EIO, "%s", n.error().Text().c_str());
    return -1;
  }
  c.start = in->offset_;
  // The buffer keeps its full size after a short read; len marks the part that holds data. A
  // length of 0 tells libarchive that the input has ended.
  c.len = *n;
  in->offset_ += static_cast<int64_t>(*n);
  in->held_ += c.len;
  in->chunks_.push_back(std::move(c));
  *out = in->chunks_.back().buf.data();
  return static_cast<la_ssize_t>(*n);
}

std::optional<std::string> ArchiveInput::Bytes(int64_t off, size_t n) const {
  if (chunks_.empty() || off < chunks_.front().start || off + static_cast<int64_t>(n) > offset_) return std::nullopt;
  std::string out;
  out.reserve(n);
  for (const auto& c : chunks_) {
    int64_t end = c.start + static_cast<int64_t>(c.len);
    // Passes over chunks that end before the range and, once n bytes are gathered, over the rest.
    // For off 90 and n 20 over chunks [0, 100) and [100, 200), the first gives 10 bytes from
    // position 90 and the second 10 from position 0.
    if (end <= off || out.size() == n) continue;
    auto from = static_cast<size_t>(off + static_cast<int64_t>(out.size()) - c.start);
    size_t take = std::min(n - out.size(), c.len - from);
    out.append(c.buf.data() + from, take);
  }
  return out;
}

la_ssize_t ArchiveOutput::WriteCb(struct archive* a, void* self, const void* buf, size_t n) {
  auto* o = static_cast<ArchiveOutput*>(self);
  auto r = o->w->Write(std::string_view(static_cast<const char*>(buf), n));
  if (!r) {
    archive_set_error(a, EIO, "%s", r.error().Text().c_str());
    return -1;
  }
  // A write that succeeds is taken to have accepted all n bytes.
  return static_cast<la_ssize_t>(n);
}

base::Result<size_t> ArchiveDataReader::Read(std::span<char> buf) {
  la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
  // Every negative result fails here, warnings included; 0 is the end of the entry.
  if (n < 0) return base::Fail(ArchiveError(a_, "reading entry data"));
  return static_cast<size_t>(n);
}

}  // namespace quillora::archiver

namespace quillora::archiver {

base::Result<BlockReader::Block> ArchiveDataReader::NextBlock() {
  const void* buf = nullptr;
  size_t n = 0;
  la_int64_t off = 0;
  int rc = archive_read_data_block(a_, &buf, &n, &off);
  if (rc == ARCHIVE_EOF) return base::Fail(base::ErrEOF());
  if (rc < ARCHIVE_WARN) return base::Fail(ArchiveError(a_, "reading entry data"));
  // The view points into libarchive's own buffer and holds until the next read on the archive. A
  // gap between one block's end and the next offset is a hole.
  return Block{off, std::string_view(static_cast<const char*>(buf), n)};
}

}  // namespace quillora::archiver
