// Opens arbitrary bytes as a snapshot and uses it: the five files are cut
// from the input, opened by the reader, then a lookup, a whole iteration, a
// time search and a name search run on them. Damage must end in an error,
// never a read past a buffer or a hang.
//
// Input: four lengths (4 bytes each, little-endian, taken modulo what is
// left) of item.bin, name.bin, idx.ts and idx.asc; idx.desc is the rest.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "fsindex/reader.h"

namespace {

using namespace quillora;

const std::string& Dir() {
  static const std::string d = [] {
    char tmpl[] = "/tmp/quillora-fuzz-fsindex-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return d;
}

void Put(const char* name, std::string_view bytes) {
  std::ofstream f(Dir() + "/" + name, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const char* names[5] = {"item.bin", "name.bin", "idx.ts", "idx.asc", "idx.desc"};
  for (int i = 0; i < 4; ++i) {
    uint32_t n = 0;
    for (int k = 0; k < 4 && !in.empty(); ++k) {
      n |= static_cast<uint32_t>(static_cast<unsigned char>(in[0])) << (8 * k);
      in.remove_prefix(1);
    }
    n = in.empty() ? 0 : n % static_cast<uint32_t>(in.size() + 1);
    Put(names[i], in.substr(0, n));
    in.remove_prefix(n);
  }
  Put(names[4], in);

  auto d = fsindex::NewDiskIndexer(Dir(), nullptr);
  if (!d) return 0;
  auto bg = base::Background();
  (void)(*d)->Stat(bg, "docs/a.txt");
  (void)(*d)->Stat(bg, "docs");
  int64_t n = 0;
  auto it = (*d)->Iterator(bg, "", true);
  while (it->Next()) {
    // An entry never repeats an index: the walk moves forward.
    if (++n > (*d)->TotalItem()) std::abort();
  }
  it->Release();
  fsindex::FsQueryInfo q;
  q.AscText = "a";
  q.DescText = "t";
  fsindex::FsFrom from;
  fsindex::FsQueryResult res;
  (void)(*d)->QueryByName(bg, q, from, res);
  fsindex::FsQueryInfo tq;
  tq.Dir = "docs/";
  (void)(*d)->QueryByTime(bg, tq, from, res);
  fsindex::FsFrom from2;
  fsindex::FsQueryInfo all;
  (void)(*d)->QueryByTime(bg, all, from2, res);
  (void)(*d)->Close();
  return 0;
}
