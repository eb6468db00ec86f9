/*
 * Turns snapshot headers and item records into bytes and back, and reads, builds and clears the
 * directories they live in. Fields are written one at a time at fixed offsets, so neither struct
 * padding nor the host's byte order reaches the file. Unpack mirrors Pack offset by offset, so a
 * layout change has to be made in both.
 */
#include "fsindex/diskfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace quillora::fsindex {

const base::Error& ErrFileNotReady() {
  static const base::Error e("file not ready");
  return e;
}

const base::Error& ErrSnapshotDamaged() {
  static const base::Error e("snapshot damaged");
  return e;
}

// Layout: magic at 0, count at 8, word at 16, notReady at 20. A magic shorter than eight
// characters keeps its zero padding, a longer one is cut.
std::string FileHeader::Pack() const {
  std::string b(kHeaderSize, '\0');
  std::memcpy(b.data(), magic.data(), std::min<size_t>(magic.size(), 8));
  putU64(b.data() + 8, static_cast<uint64_t>(count));
  putU32(b.data() + 16, word);
  putU32(b.data() + 20, notReady);
  return b;
}

// Judges nothing: magic and notReady come back as read, for the caller to check.
FileHeader FileHeader::Unpack(std::string_view b) {
  FileHeader h;
  h.magic = std::string(b.substr(0, 8));
  h.count = static_cast<int64_t>(getU64(b.data() + 8));
  h.word = getU32(b.data() + 16);
  h.notReady = getU32(b.data() + 20);
  return h;
}

// Writes 40 bytes to out, which must have room for them; no length is checked.
void DiskSnapshotItem::PackTo(char* out) const {
  putU64(out, static_cast<uint64_t>(ParentIndex));
  putU64(out + 8, static_cast<uint64_t>(NamePos));
  putU64(out + 16, FileSize);
  putU64(out + 24, ModTime);
  putU32(out + 32, Mode);
  putU32(out + 36, Flag);
}

std::string DiskSnapshotItem::Pack() const {
  std::string b(kItemSize, '\0');
  PackTo(b.data());
  return b;
}

base::Result<DiskSnapshotItem> DiskSnapshotItem::Unpack(std::string_view b) {
  if (b.size() != static_cast<size_t>(kItemSize)) return base::Fail("error unpack disk snapshot item");
  DiskSnapshotItem it;
  it.ParentIndex = static_cast<int64_t>(getU64(b.data()));
  it.NamePos = static_cast<int64_t>(getU64(b.data() + 8));
  it.FileSize = getU64(b.data() + 16);
  it.ModTime = getU64(b.data() + 24);
  it.Mode = getU32(b.data() + 32);
  it.Flag = getU32(b.data() + 36);
  return it;
}

void DiskSnapshotItem::SetDeleteFlag(bool deleted) {
  if (deleted) {
    Flag |= 1u;
  } else {
    Flag &= ~1u;
  }
}

// The mask keeps the deleted bit: icon 5 on Flag 1 gives 1 | 10 = 11. Icons above 7 lose their
// high bits, so 9 is stored as 1.
void DiskSnapshotItem::SetFileIcon(int icon) { Flag = (Flag & ~0xEu) | ((static_cast<uint32_t>(icon) & 7u) << 1); }

std::string indexDayDirName(int64_t idx, int64_t day) { return fmt::format("{:x}_{:x}", idx, day); }

std::optional<indexDayFileName> parseIndexDayFileName(std::string_view name) {
  auto hex32 = [](std::string_view s) -> std::optional<uint32_t> {
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    // The whole part must be digits: "1g" stops early and "100000000" overflows 32 bits, so both
    // give none.
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
  };
  auto u = name.find('_');
  std::string_view first = name.substr(0, u);
  std::optional<std::string_view> second;
  if (u != std::string_view::npos) {
    second = name.substr(u + 1);
    if (second->find('_') != std::string_view::npos) return std::nullopt;
  }
  auto idx = hex32(first);
  if (!idx || *idx == 0) return std::nullopt;
  indexDayFileName f;
  f.Name = std::string(name);
  f.Idx = *idx;
  if (second) {
    if (auto d = hex32(*second)) f.Day = *d;
  }
  return f;
}

base::Status RemoveSnapshotFiles(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::ErrnoError("open " + dir, errno));
  // Names are gathered first, so that nothing is unlinked while readdir still walks the directory.
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  closedir(d);
  size_t removed = 0;
  for (const auto& n : names) {
    if (n == kTimeIndexFile || n == kAscIndexFile || n == kDescIndexFile || n == kItemFile || n == kNameFile ||
        std::string_view(n).ends_with(kRunSuffix)) {
      (void)unlink((dir + "/" + n).c_str());  // errors ignored: the next clean-up tries again
      ++removed;
    }
  }
  // Counts attempts, not successes: after a failed unlink rmdir fails too, and the directory
  // stays.
  if (removed == names.size()) (void)rmdir(dir.c_str());
  return base::Ok();
}

}  // namespace quillora::fsindex
