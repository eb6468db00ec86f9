// What the drive tests read back: a reader drained to a string, and a
// listing's names sorted, folders marked with a trailing "/".
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "lib/base/io.h"
#include "lib/netfs/netfs.h"

namespace quillora::clouddrive::testing {

inline std::string Drain(base::Reader& r) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = r.Read(buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

inline std::vector<std::string> Names(const netfs::NetFileInfos& l) {
  std::vector<std::string> out;
  for (auto& e : l) out.push_back(e->Name() + (e->IsDir() ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quillora::clouddrive::testing
