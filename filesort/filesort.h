// Ordering one directory's listing and cutting one page out of it. Paging is
// by value: a page ends with a position text describing its last entry, and
// the next call continues strictly after that entry in the same order.
//
// Entries are listing records with the text fields FileType ("dir" or
// "file"), Name, Size and ModifiedTick (decimal texts) and the signed 64-bit
// HeapIdx, handled by pointer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace quillora::filesort {

// Names with leading numbers by number ('2 apples' before '10 apples'),
// equal numbers by the rest; any other pair by bytes.
bool CompareName(std::string_view a, std::string_view b);

// A decimal int64; not a number is 0, out of range the nearest bound.
int64_t ParseInt64(std::string_view s);

// The lower-cased extension: from the last "." to the end, "" when none.
std::string Kind(std::string_view name);

// Whether a listing is ascending: "desc" no, "asc" yes, anything else
// descending for "date" and "size" and ascending for every other key.
bool AscendingFromOrderBy(std::string_view orderBy, std::string_view sortKey);

template <typename Entry>
bool lessByName(const Entry& x, const Entry& y) {
  if (x.FileType == y.FileType) return CompareName(x.Name, y.Name);
  return x.FileType == "dir";
}

template <typename Entry>
bool lessByTime(const Entry& x, const Entry& y) {
  if (x.FileType == y.FileType) {
    const int64_t tx = ParseInt64(x.ModifiedTick), ty = ParseInt64(y.ModifiedTick);
    if (tx != ty) return tx < ty;
    return x.Name < y.Name;
  }
  return y.FileType != "dir";
}

template <typename Entry>
bool lessBySize(const Entry& x, const Entry& y) {
  if (x.FileType == y.FileType) {
    if (x.FileType == "dir") return x.Name < y.Name;
    const int64_t sx = ParseInt64(x.Size), sy = ParseInt64(y.Size);
    if (sx != sy) return sx < sy;
    return x.Name < y.Name;
  }
  return y.FileType == "dir";
}

template <typename Entry>
bool lessByKind(const Entry& x, const Entry& y) {
  const std::string kx = Kind(x.Name), ky = Kind(y.Name);
  if (kx != ky) return kx < ky;
  if (x.FileType == y.FileType) return CompareName(x.Name, y.Name);
  return x.FileType == "dir";
}

// "0_" for a directory, "1_" otherwise, then size, tick and name.
template <typename Entry>
std::string fileEntryToPosition(const Entry& e) {
  std::string s = e.FileType == "dir" ? "0_" : "1_";
  s += e.Size;
  s += '_';
  s += e.ModifiedTick;
  s += '_';
  s += e.Name;
  return s;
}

// Split at "_" into at most four parts (the name keeps further "_"). False
// when the text has fewer than four parts.
template <typename Entry>
bool positionToFileEntry(std::string_view pos, Entry& e) {
  std::string_view parts[4];
  for (int i = 0; i < 3; ++i) {
    const size_t k = pos.find('_');
    if (k == std::string_view::npos) return false;
    parts[i] = pos.substr(0, k);
    pos.remove_prefix(k + 1);
  }
  parts[3] = pos;
  e.FileType = parts[0] == "0" ? "dir" : "file";
  e.Size = std::string(parts[1]);
  e.ModifiedTick = std::string(parts[2]);
  e.Name = std::string(parts[3]);
  return true;
}

template <typename Entry>
struct Page {
  std::span<Entry*> entries;  // a prefix of the list given
  std::string next;           // position of the last entry; "" when all is here
  int64_t total = 0;          // entries given, before the position filter
};

namespace internal {

template <typename Entry>
using Less = bool (*)(const Entry&, const Entry&);

template <typename Entry>
Less<Entry> LessFor(std::string_view sortKey) {
  if (sortKey == "date") return &lessByTime<Entry>;
  if (sortKey == "size") return &lessBySize<Entry>;
  if (sortKey == "filetype") return &lessByKind<Entry>;
  return &lessByName<Entry>;
}

// A binary heap of entries whose root comes first by `less`; every move
// writes the entry's place into HeapIdx, -1 once it has left.
template <typename Entry, typename LessFn>
class entryQueue {
 public:
  entryQueue(std::vector<Entry*> items, LessFn less) : items_(std::move(items)), less_(less) {
    for (size_t i = 0; i < items_.size(); ++i) items_[i]->HeapIdx = static_cast<int64_t>(i);
    for (size_t i = items_.size() / 2; i-- > 0;) Down(i, items_.size());
  }
  Entry* Root() const { return items_.front(); }
  void Push(Entry* e) {
    e->HeapIdx = static_cast<int64_t>(items_.size());
    items_.push_back(e);
    Up(items_.size() - 1);
  }
  Entry* Pop() {
    const size_t n = items_.size() - 1;
    Swap(0, n);
    Down(0, n);
    Entry* e = items_.back();
    items_.pop_back();
    e->HeapIdx = -1;
    return e;
  }

 private:
  void Swap(size_t i, size_t j) {
    std::swap(items_[i], items_[j]);
    items_[i]->HeapIdx = static_cast<int64_t>(i);
    items_[j]->HeapIdx = static_cast<int64_t>(j);
  }
  void Up(size_t j) {
    while (j > 0) {
      const size_t i = (j - 1) / 2;
      if (i == j || !less_(*items_[j], *items_[i])) break;
      Swap(i, j);
      j = i;
    }
  }
  void Down(size_t i, size_t n) {
    for (;;) {
      const size_t l = 2 * i + 1;
      if (l >= n) break;
      size_t j = l;
      if (l + 1 < n && less_(*items_[l + 1], *items_[l])) j = l + 1;
      if (!less_(*items_[j], *items_[i])) break;
      Swap(i, j);
      i = j;
    }
  }

  std::vector<Entry*> items_;
  LessFn less_;
};

}  // namespace internal

// Sorts entries by sortKey ("filename", "date", "size", "filetype"; any
// other text as "filename") and returns the page after position (empty for
// the first page) of at most pageSize entries. The list is reordered in
// place. A page size below 1 counts as 1; a position of fewer than four
// parts as the first page.
template <typename Entry>
Page<Entry> SortAndPage(std::vector<Entry*>& entries, std::string_view sortKey, std::string_view position,
                        int64_t pageSize, bool ascending) {
  const auto less = internal::LessFor<Entry>(sortKey);
  // Entries the key finds equivalent ('7.txt' and '007.txt' by name) are
  // put in the order of the fields a position holds, so that "strictly
  // after the position" passes over none of them at a page boundary.
  auto total = [less](const Entry& x, const Entry& y) {
    if (less(x, y)) return true;
    if (less(y, x)) return false;
    return std::tie(x.Name, x.FileType, x.Size, x.ModifiedTick) < std::tie(y.Name, y.FileType, y.Size, y.ModifiedTick);
  };
  auto order = [total, ascending](const Entry* x, const Entry* y) {
    return ascending ? total(*x, *y) : total(*y, *x);
  };
  if (pageSize < 1) pageSize = 1;

  Page<Entry> out;
  out.total = static_cast<int64_t>(entries.size());
  size_t r = entries.size();
  Entry p{};
  if (!position.empty() && positionToFileEntry(position, p)) {
    r = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (order(&p, entries[i])) entries[r++] = entries[i];
    }
  }
  const auto size = static_cast<size_t>(pageSize);
  if (size >= r) {
    // CompareName is not transitive for names whose leading digits overflow
    // ('3' < '10' < '2000...0' < '3'); a merge sort stays in bounds when an
    // order is inconsistent, where std::sort need not.
    std::stable_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(r), order);
    out.entries = std::span<Entry*>(entries.data(), r);
    return out;
  }

  // Select the page with a heap bounded to its size whose root is the entry
  // that comes last.
  auto reversed = [&order](const Entry& x, const Entry& y) { return order(&y, &x); };
  internal::entryQueue<Entry, decltype(reversed)> q(std::vector<Entry*>(entries.begin(), entries.begin() + size),
                                                     reversed);
  for (size_t i = size; i < r; ++i) {
    if (order(entries[i], q.Root())) {
      q.Pop();
      q.Push(entries[i]);
    }
  }
  for (size_t k = 1; k <= size; ++k) entries[size - k] = q.Pop();
  out.entries = std::span<Entry*>(entries.data(), size);
  out.next = fileEntryToPosition(*entries[size - 1]);
  return out;
}

}  // namespace quillora::filesort
