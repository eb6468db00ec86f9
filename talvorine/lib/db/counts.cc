/*
 * Sums, compares and prints count records as plain values, without touching the store. String
 * takes the text of its last field from FlagsWord.
 */
#include "talvorine/lib/db/counts.h"

#include <fmt/format.h>

#include "talvorine/lib/protocol/fileinfo.h"

namespace talvorine::db {

Counts Add(const Counts& a, const Counts& b) {
  Counts c;
  c.Files = a.Files + b.Files;
  c.Directories = a.Directories + b.Directories;
  c.Symlinks = a.Symlinks + b.Symlinks;
  c.Deleted = a.Deleted + b.Deleted;
  c.Bytes = a.Bytes + b.Bytes;
  c.Sequence = a.Sequence + b.Sequence;
  // The operands may belong to different devices, so the sum takes neither one's ID.
  c.DeviceID = std::string(protocol::ZeroDeviceID().View());
  c.LocalFlags = a.LocalFlags | b.LocalFlags;
  return c;
}

bool Equal(const Counts& a, const Counts& b) {
  return a.Files == b.Files && a.Directories == b.Directories && a.Symlinks == b.Symlinks && a.Deleted == b.Deleted &&
         a.Bytes == b.Bytes;
}

std::string FlagsWord(uint32_t flags) {
  std::string w;
  if (flags & needCountsFlag) w += "Need";
  if (flags & protocol::LocalFlagIgnored) w += "Ignored";
  if (flags & protocol::LocalFlagMustRescan) w += "Rescan";
  if (flags & protocol::LocalFlagReceiveOnlyChanged) w += "Recvonly";
  if (flags & protocol::LocalFlagUnsupported) w += "Unsupported";
  // The whole value is printed, so a bit without a word above still shows. needCountsFlag alone
  // gives "Need(80000000)", while an unnamed bit gives just its hexadecimal.
  if (flags != 0) w += fmt::format("({:x})", flags);
  return w.empty() ? "---" : w;
}

std::string String(const Counts& c) {
  auto id = DeviceIDFromStored(c.DeviceID);
  // A stored ID that does not convert falls back to the zero device's text, so such a record can
  // still be printed.
  std::string dev = id ? id->String() : protocol::ZeroDeviceID().String();
  return fmt::format("{{Device:{}, Files:{}, Dirs:{}, Symlinks:{}, Del:{}, Bytes:{}, Seq:{}, Flags:{}}}", dev, c.Files,
                     c.Directories, c.Symlinks, c.Deleted, c.Bytes, c.Sequence, FlagsWord(c.LocalFlags));
}

}  // namespace talvorine::db
