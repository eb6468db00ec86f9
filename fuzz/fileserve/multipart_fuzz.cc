// Reads arbitrary bodies as multipart: the parts and their contents must
// be the same whatever the sizes of the body's reads and of the part
// reads, and the reader never hands out more than the body held.
//
// Input: the boundary (first line), then the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/multipart/multipart.h"

namespace {

using namespace quillora;

class StepReader final : public base::Reader {
 public:
  StepReader(std::string_view data, size_t step) : data_(data), step_(step) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  size_t step_;
};

// Every part as name, file name and content, then the end's error text.
std::vector<std::string> Walk(std::string_view body, const std::string& boundary, size_t step, size_t piece) {
  StepReader r(body, step);
  multipart::Reader mr(r, boundary, 1024);
  std::vector<std::string> out;
  size_t total = 0;
  while (true) {
    auto p = mr.NextPart();
    if (!p) {
      out.push_back("end:" + p.error().Text());
      break;
    }
    std::string s = (*p)->FormName() + "|" + (*p)->FileName().value_or("<none>") + "|";
    std::vector<char> buf(piece);
    bool failed = false;
    while (true) {
      auto n = (*p)->Read(buf);
      if (!n) {
        out.push_back("part-error:" + n.error().Text());
        failed = true;
        break;
      }
      if (*n == 0) break;
      total += *n;
      s.append(buf.data(), *n);
    }
    if (total > body.size()) std::abort();
    if (failed) break;
    out.push_back(s);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos || nl == 0 || nl > 70) return 0;
  std::string boundary(in.substr(0, nl));
  std::string_view body = in.substr(nl + 1);
  auto whole = Walk(body, boundary, 1 << 20, 1 << 16);
  if (Walk(body, boundary, 1, 3) != whole) std::abort();
  if (Walk(body, boundary, 13, 1) != whole) std::abort();
  return 0;
}
