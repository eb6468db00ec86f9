/*
 * Supplies the small pieces that index layers share: two sentinel errors, a checker that forwards
 * to a file system, an iterator that has no entries, and the conversions for cursors, queries and
 * stored entries. A cursor travels as text: toFsFrom splits and parses it into FsFrom, and String
 * writes the fields back in the same colon-separated order, so the two must change together. Times
 * are handled as milliseconds since the epoch, both in Info and in StoredEntry.
 */
#include "fsindex/layer.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <optional>

#include "lib/base/json.h"

namespace quillora::fsindex {

const base::Error& ErrNextIndex() {
  static const base::Error e("next index");
  return e;
}

const base::Error& ErrBreak() {
  static const base::Error e("break");
  return e;
}

namespace {

class netFsChecker final : public FsChecker {
 public:
  explicit netFsChecker(netfs::NetFileSystemPtr fs) : fs_(std::move(fs)) {}
  base::Result<netfs::NetFileInfoPtr> StatNetFile(const base::ContextPtr& ctx, const std::string& path) override {
    return fs_->StatNetFile(ctx, path);
  }

 private:
  netfs::NetFileSystemPtr fs_;
};

class endedIterator final : public FsIterator {
 public:
  netfs::NetFileInfoPtr Entry() override { return nullptr; }
  bool Eof() override { return true; }
  int Idx() override { return idx_; }
  bool Next() override { return false; }
  const std::string& Path() override {
    static const std::string none;
    return none;
  }
  void Release() override {}
  void SetIdx(int idx) override { idx_ = idx; }

 private:
  int idx_ = -1;
};

// A decimal integer with an optional sign, as the whole text.
std::optional<int64_t> parseDecimal(std::string_view s) {
  // std::from_chars accepts a leading "-" but no "+", so the plus is cut off first. "+7" gives 7,
  // while "+-7" is refused instead of being read as -7.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The whole text must be consumed: "12x" stops at the x and fails, and a number beyond 64 bits
  // fails through ec.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

FsCheckerPtr NetFsChecker(netfs::NetFileSystemPtr fs) { return std::make_shared<netFsChecker>(std::move(fs)); }

FsIteratorPtr EndedIterator() { return std::make_unique<endedIterator>(); }

std::string FsQueryInfo::String() const {
  base::JsonWriter w;
  w.BeginObject()
      .Field("IconType", IconType)
      .Field("Ext", Ext)
      .Field("Dir", Dir)
      .Field("AscText", AscText)
      .Field("DescText", DescText)
      .Field("RegexStr", RegexStr)
      .Field("SizeFrom", SizeFrom)
      .Field("QueryType", QueryType)
      .EndObject();
  return w.Take();
}

std::string FsFrom::String() const { return fmt::format("{}:{}:{}:{}", QueryType, MergeIndex, IgnoreCount, SubFrom); }

FsFrom toFsFrom(std::string_view text, int64_t pageSize) {
  FsFrom f;
  f.PageSize = pageSize < 1 ? 20 : pageSize;
  std::string_view parts[3];
  std::string_view rest = text;
  // Cuts at the first three colons, leaving the remainder whole: "1:2:3:a:b" gives 1, 2 and 3,
  // with "a:b" in rest.
  for (auto& p : parts) {
    auto i = rest.find(':');
    if (i == std::string_view::npos) return f;  // fewer than four parts
    p = rest.substr(0, i);
    rest.remove_prefix(i + 1);
  }
  int64_t* fields[3] = {&f.QueryType, &f.MergeIndex, &f.IgnoreCount};
  for (int i = 0; i < 3; ++i) {
    auto v = parseDecimal(parts[i]);
    if (!v) return f;
    // A negative number also discards the fields already set: "1:-1:3:abc" loses its QueryType 1
    // and keeps the page size alone.
    if (*v < 0) {
      FsFrom start;
      start.PageSize = f.PageSize;
      return start;
    }
    *fields[i] = *v;
  }
  f.SubFrom = std::string(rest);
  return f;
}

StoredInfo FsIterator::Info() {
  auto e = Entry();
  if (!e) return {};
  return {e->Size(),
          std::chrono::duration_cast<std::chrono::milliseconds>(e->ModTime().time_since_epoch()).count(),
          e->Mode()};
}

netfs::NetFileInfoPtr StoredEntry(std::string_view path, int64_t size, int64_t unixMillis, uint32_t mode) {
  auto e = std::make_shared<netfs::SourceFile>();
  if (path.ends_with('/')) path.remove_suffix(1);
  e->FilePath = std::string(path);
  e->FileSize = size;
  e->FileTime = unixMillis;
  e->FileMode = mode;
  return e;
}

}  // namespace quillora::fsindex
