// Connection and HTTP header wrappers of the forwarding code: idle deadlines
// renewed by every read and write, end-to-end header copies, and a reply
// writer that keeps only its headers.
#pragma once

#include <memory>

#include "lib/base/conn.h"
#include "lib/base/http.h"

namespace quillora::utils {

// A connection whose every Read starts a read deadline of read_idle seconds
// and every Write a write deadline of write_idle seconds (0: none).
base::ConnPtr NewIdleConn(int write_idle, int read_idle, base::ConnPtr conn);

// Appends every end-to-end header of upstream to w's headers.
void CopyResponseHeader(base::ResponseWriter& w, const base::Headers& upstream);

class discardResposeWriter final : public base::ResponseWriter {
 public:
  base::Headers& Header() override { return header_; }
  void WriteHeader(int) override {}
  base::Result<size_t> Write(std::string_view body) override { return body.size(); }

 private:
  base::Headers header_;
};

}  // namespace quillora::utils
