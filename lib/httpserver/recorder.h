// A reply kept in memory: the writer that tests and fuzz targets hand to a
// handler they call directly, without a server or a connection.
#pragma once

#include <string>
#include <string_view>

#include "lib/httpserver/response.h"

namespace quillora::httpserver {

class ResponseRecorder final : public ResponseWriter {
 public:
  base::Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  base::Result<size_t> Write(std::string_view b) override {
    WriteHeader(200);
    written_ += b.size();
    if (keep_body_) body_.append(b);
    return b.size();
  }
  base::Status Flush() override {
    WriteHeader(200);
    return base::Ok();
  }
  base::Result<base::ConnPtr> Hijack() override { return base::Fail("http: no connection to hijack"); }
  int Status() const override { return status_; }
  uint64_t Written() const override { return written_; }

  const std::string& Body() const { return body_; }
  // Counts the body without keeping it (large replies, fuzzing).
  void DiscardBody() { keep_body_ = false; }

 private:
  base::Headers header_;
  int status_ = 0;
  uint64_t written_ = 0;
  bool keep_body_ = true;
  std::string body_;
};

}  // namespace quillora::httpserver
